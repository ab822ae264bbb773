// The names the node services report for the own node and machine.
#include "include/pvn.h"
#include "platform/nodehost.h"

extern "C" {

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
