// The exported dictionary queries: argument checks, then the queries. A
// null node name, buffer or result pointer gives 100 and sends nothing.
#include "core/names.h"
#include "database/admin.h"
#include "include/pvn.h"

using namespace pvn;

extern "C" {

// The size must cover the whole name table. The buffer is cleared before it is filled, so unused
// slots read as empty.
uint16_t pvn_read_blk_names(const char *node, char *buffer, int16_t size) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (buffer == nullptr) return PVN_E_BAD_ARGUMENT;
  return dictionary_read_names(node, buffer, size);
}

// Every block type's entry is preset to 0xFFFF before the read, and the other count tables are
// preset to 0.
uint16_t pvn_read_blk_entries(const char *node, uint16_t *buffer, int16_t size) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (buffer == nullptr) return PVN_E_BAD_ARGUMENT;
  return dictionary_read_counts(node, CountTable::kEntries, buffer, size);
}

uint16_t pvn_read_blk_sizes(const char *node, uint16_t *buffer, int16_t size) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (buffer == nullptr) return PVN_E_BAD_ARGUMENT;
  return dictionary_read_counts(node, CountTable::kSizes, buffer, size);
}

uint16_t pvn_read_blk_used(const char *node, uint16_t *buffer, int16_t size) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (buffer == nullptr) return PVN_E_BAD_ARGUMENT;
  return dictionary_read_counts(node, CountTable::kUsed, buffer, size);
}

// The PDBSN comes from B_PDBSN, or from the legacy header's bytes 2 to 5 on nodes without it.
uint16_t pvn_read_actual_pdbsn(const char *node, uint32_t *pdbsn) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (pdbsn == nullptr) return PVN_E_BAD_ARGUMENT;
  return dictionary_read_pdbsn(node, pdbsn);
}

// Example: a count of 3 gives 3 times kSegmentSize; a count of 0 or below gives 0.
// kLegacyBlockSize is used when neither segment pseudo-field is known.
uint16_t pvn_read_sizeof_block(const char *node, const DbAddress *block_address,
                               uint32_t *size) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (block_address == nullptr || size == nullptr) return PVN_E_BAD_ARGUMENT;
  return dictionary_sizeof_block(node, block_address, size);
}

// A 0 result is ambiguous: bad arguments, a failed name read, no match and type 0 itself all
// return 0.
uint16_t pvn_type_to_index(const char *node, const char *type_name) {
  if (node_name_status(node) != 0 || type_name == nullptr) return 0;
  return dictionary_type_to_index(node, type_name);
}

// A null list is ignored. Entries with a negative SIZE add nothing to bufsize.
void pvn_bufsiz(FmsList *list) {
  if (list != nullptr) dictionary_bufsiz(list);
}

}  // extern "C"
