// The SCADA node record is the interface with the transports: on a 32-bit
// build every offset and the 379-byte size are fixed; on 64 bits the fields
// keep their order, packed, and each pointer takes 8 bytes. Each check
// names the 32-bit offset and the number of pointers before the field.
#include <cstddef>

#include "include/pvn.h"

namespace {

constexpr size_t kExtra = sizeof(void *) - 4;

#define PVN_AT(type, field, offset32, pointers_before) \
  static_assert(offsetof(type, field) == (offset32) + kExtra * (pointers_before), #field)

PVN_AT(DbAddress, MACH, 0, 0);
PVN_AT(DbAddress, TYPE, 1, 0);
PVN_AT(DbAddress, IPN, 2, 0);
PVN_AT(DbAddress, FID, 4, 0);
PVN_AT(DbAddress, INDEX, 6, 0);
PVN_AT(DbAddress, SIZE, 8, 0);
static_assert(sizeof(DbAddress) == 10);

PVN_AT(FmsList, count, 6, 0);
PVN_AT(FmsList, tag_names, 8, 0);
PVN_AT(FmsList, field_names, 12, 1);
PVN_AT(FmsList, addresses, 16, 2);
PVN_AT(FmsList, data, 20, 3);
PVN_AT(FmsList, bufsize, 24, 4);
PVN_AT(FmsList, errors, 28, 4);
PVN_AT(FmsList, pdbsn, 32, 5);
PVN_AT(FmsList, key, 36, 5);
PVN_AT(FmsList, refresh, 40, 5);
static_assert(sizeof(FmsList) == 42 + kExtra * 5);

PVN_AT(ScadaNode, status, 0, 0);
PVN_AT(ScadaNode, capacity, 4, 0);
PVN_AT(ScadaNode, in_use, 6, 0);
PVN_AT(ScadaNode, request, 8, 0);
PVN_AT(ScadaNode, flags, 9, 0);
PVN_AT(ScadaNode, kbit, 10, 0);
PVN_AT(ScadaNode, transport_byte, 12, 0);
PVN_AT(ScadaNode, data_valid, 13, 0);
PVN_AT(ScadaNode, values, 14, 0);
PVN_AT(ScadaNode, errors, 18, 1);
PVN_AT(ScadaNode, need_lookup, 22, 2);
PVN_AT(ScadaNode, kind, 23, 2);
PVN_AT(ScadaNode, name, 24, 2);
PVN_AT(ScadaNode, address_block, 33, 2);
PVN_AT(ScadaNode, node_flag, 37, 3);
PVN_AT(ScadaNode, local, 38, 3);
PVN_AT(ScadaNode, done, 39, 3);
PVN_AT(ScadaNode, large, 40, 3);
PVN_AT(ScadaNode, read_plan, 41, 3);
static_assert(sizeof(ScadaNode::read_plan) == 4);
PVN_AT(ScadaNode, record_mark, 45, 3);
PVN_AT(ScadaNode, shm_handle_a, 57, 3);
PVN_AT(ScadaNode, shm_handle_b, 61, 3);
PVN_AT(ScadaNode, shm_size, 65, 3);
PVN_AT(ScadaNode, shm_base, 69, 3);
PVN_AT(ScadaNode, use_counts, 81, 4);
PVN_AT(ScadaNode, detect_changes, 85, 5);
PVN_AT(ScadaNode, previous_data, 87, 5);
PVN_AT(ScadaNode, previous_errors, 91, 6);
PVN_AT(ScadaNode, fms, 95, 7);
PVN_AT(ScadaNode, admin_key, 359, 12);
PVN_AT(ScadaNode, node_stamp, 363, 12);
PVN_AT(ScadaNode, limit, 375, 12);
static_assert(sizeof(ScadaNode) == 379 + kExtra * 12);

#undef PVN_AT

}  // namespace
