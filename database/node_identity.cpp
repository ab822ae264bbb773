// The name of a node's database, and the names the node services report
// for the own node and machine.
#include "core/names.h"
#include "include/pvn.h"
#include "platform/nodehost.h"

namespace {

constexpr int16_t kPdbNameMinimum = 260;

}  // namespace

extern "C" {

uint16_t pvn_get_pdb_name(const char *node, char *buffer, int16_t size) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (buffer == nullptr || size < kPdbNameMinimum) return PVN_E_BAD_ARGUMENT;
  return pvn_one_time_read(node, "", "A_DBNAM", buffer, "A");
}

uint16_t pvn_get_myname(char *name) {
  if (name == nullptr) return PVN_E_BAD_ARGUMENT;
  uint16_t status = 0;
  nodehost_my_node_name(&status, name);
  return status;
}

uint16_t pvn_get_my_physical_name(char *name) {
  if (name == nullptr) return PVN_E_BAD_ARGUMENT;
  uint16_t status = 0;
  nodehost_physical_node_name(&status, name);
  return status;
}

uint16_t pvn_get_machine_name(uint32_t value1, uint32_t value2) {
  uint16_t status = 0;
  nodehost_machine_name(&status, value1, value2);
  return status;
}

}  // extern "C"
