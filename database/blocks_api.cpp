// The exported block functions: argument checks, then block
// administration. A null node or tag name gives 100 and sends nothing.
#include "database/admin.h"
#include "include/pvn.h"

using namespace pvn;

extern "C" {

uint16_t pvn_block_offscan2(const char *node, const char *tag, uint32_t key) {
  if (node == nullptr || tag == nullptr) return PVN_E_BAD_ARGUMENT;
  return block_offscan(node, tag, key);
}

uint16_t pvn_block_offscan(const char *node, const char *tag) {
  return pvn_block_offscan2(node, tag, kDefaultKey);
}

uint16_t pvn_block_lock(const char *node, const char *tag) {
  if (node == nullptr || tag == nullptr) return PVN_E_BAD_ARGUMENT;
  return block_lock(node, tag);
}

}  // extern "C"
