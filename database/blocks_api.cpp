// The exported block functions: argument checks, then block
// administration. A null node or tag name gives 100 and sends nothing.
#include "core/names.h"
#include "database/admin.h"
#include "include/pvn.h"

using namespace pvn;

extern "C" {

// A nonzero status from the node-name check is returned unchanged. The key goes onto the private
// group that sends the off-scan write. While the node's scan processing reports the stop word,
// PVN_OK comes back and nothing is written.
uint16_t pvn_block_offscan2(const char *node, const char *tag, uint32_t key) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (tag == nullptr) return PVN_E_BAD_ARGUMENT;
  return block_offscan(node, tag, key);
}

// This uses kDefaultKey, whereas block locking and deleting take the block off scan with the
// administration key or kDeleteOffscanKey.
uint16_t pvn_block_offscan(const char *node, const char *tag) {
  return pvn_block_offscan2(node, tag, kDefaultKey);
}

// The block is taken off scan, then locked. If the following B_SINIT write fails, it is unlocked
// again, so a failed call leaves no lock behind.
uint16_t pvn_block_lock(const char *node, const char *tag) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (tag == nullptr) return PVN_E_BAD_ARGUMENT;
  return block_lock(node, tag);
}


// The tag is looked up first, and a block that already has it gives 1715 before anything is added.
uint16_t pvn_add_block(const char *node, const char *tag, uint8_t block_type) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (tag == nullptr) return PVN_E_BAD_ARGUMENT;
  return block_add(node, tag, block_type, true);
}

// The lookup for an existing tag is skipped, but the tag is still upper-cased and its name
// checked.
uint16_t pvn_add_block_no_tagname_lookup(const char *node, const char *tag, uint8_t block_type) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (tag == nullptr) return PVN_E_BAD_ARGUMENT;
  return block_add(node, tag, block_type, false);
}

// Only a relink value of exactly 1 repairs the chain; 2 or any other nonzero value deletes without
// relinking.
uint16_t pvn_delete_block(const char *node, const char *tag, uint8_t relink) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (tag == nullptr) return PVN_E_BAD_ARGUMENT;
  return block_delete(node, tag, relink == 1);
}


// The size is passed on unchecked. With an address given, the tag may be null.
uint16_t pvn_read_block(const char *node, const char *tag, const DbAddress *address,
                        void *buffer, uint32_t size) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  // The tag is needed only when no address names the block.
  if (buffer == nullptr || (address == nullptr && tag == nullptr))
    return PVN_E_BAD_ARGUMENT;
  return block_image_read(node, tag, address, static_cast<uint8_t *>(buffer), size);
}

uint16_t pvn_write_block(const char *node, const char *tag, const DbAddress *address,
                         const void *buffer, uint32_t size) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (buffer == nullptr || (address == nullptr && tag == nullptr))
    return PVN_E_BAD_ARGUMENT;
  return block_image_write(node, tag, address, static_cast<const uint8_t *>(buffer), size);
}

}  // extern "C"
