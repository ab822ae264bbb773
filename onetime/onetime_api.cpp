// The exported one-time functions: argument checks, then the one-time
// operations. A null pointer where a name, a value, a destination or a type
// is needed gives 100 before anything is created or sent, and so does an
// unknown type letter or write type code.
#include "core/names.h"
#include "include/pvn.h"
#include "onetime/onetime.h"

using namespace pvn;

namespace {

// True only when all three name pointers are non-null; empty names still pass, and what they mean
// is left to the one-time operations.
bool names_given(const char *node, const char *tag, const char *field) {
  return node != nullptr && tag != nullptr && field != nullptr;
}

}  // namespace

extern "C" {

uint16_t pvn_one_time_read(const char *node, const char *tag, const char *field, void *dest,
                           const char *type) {
  // The node name's own status from pvn::node_name_status is checked before the null checks, so
  // any non-zero verdict there is returned instead of 100.
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (!names_given(node, tag, field) || dest == nullptr || type == nullptr)
    return PVN_E_BAD_ARGUMENT;
  // Only the first character of type selects the getter, in either case: "Float" gives 'F' and
  // kFloat, while "X" gives kUnknown and 100, before any group is created.
  ValueLetter letter = value_letter(type[0]);
  if (letter == ValueLetter::kUnknown) return PVN_E_BAD_ARGUMENT;
  return onetime_read(node, tag, field, dest, letter);
}

uint16_t pvn_one_time_write(const char *node, const char *tag, const char *field,
                            const void *value, int16_t type, uintptr_t key) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (!names_given(node, tag, field) || value == nullptr) return PVN_E_BAD_ARGUMENT;
  // Codes 3 and above 6 are refused here. Code 2, the command write, maps to the ASCII setter, so
  // its value is read as text.
  if (write_type_letter(type) == ValueLetter::kUnknown) return PVN_E_BAD_ARGUMENT;
  // key goes on unchanged. For a command write, onetime_write reads a non-zero key as the address
  // of the caller's CommandHandle, which then receives the group.
  return onetime_write(node, tag, field, value, type, key);
}

uint16_t pvn_get_one_ascii(const char *node, const char *tag, const char *field, char *dest) {
  return pvn_one_time_read(node, tag, field, dest, "A");
}

// The field name doubles as the type text. A field beginning with 'B' reads binary, one beginning
// with 'F' reads a float into dest, and an unmapped first letter gives 100.
uint16_t pvn_get_one_binary(const char *node, const char *tag, const char *field, void *dest) {
  // The field's own letter chooses the getter.
  return pvn_one_time_read(node, tag, field, dest, field);
}

uint16_t pvn_get_one_double(const char *node, const char *tag, const char *field,
                            double *value) {
  return pvn_one_time_read(node, tag, field, value, "E");
}

uint16_t pvn_get_one_float(const char *node, const char *tag, const char *field, float *value) {
  return pvn_one_time_read(node, tag, field, value, "F");
}

uint16_t pvn_get_one_long(const char *node, const char *tag, const char *field,
                          int64_t *value) {
  return pvn_one_time_read(node, tag, field, value, "L");
}

uint16_t pvn_set_one_ascii(const char *node, const char *tag, const char *field,
                           const char *text, uint32_t key) {
  // key_or_default turns 0 into 0x0000FFFF and never returns 0. A non-command write to a SCADA
  // node therefore always calls pvn_set_key.
  return pvn_one_time_write(node, tag, field, text, kWriteAscii, key_or_default(key));
}

uint16_t pvn_set_one_float(const char *node, const char *tag, const char *field,
                           const float *value, uint32_t key) {
  return pvn_one_time_write(node, tag, field, value, kWriteFloat, key_or_default(key));
}

uint16_t pvn_set_one_binary(const char *node, const char *tag, const char *field,
                            const void *bytes, uint32_t key) {
  return pvn_one_time_write(node, tag, field, bytes, kWriteBinary, key_or_default(key));
}

uint16_t pvn_set_one_double(const char *node, const char *tag, const char *field,
                            const double *value, uint32_t key) {
  return pvn_one_time_write(node, tag, field, value, kWriteDouble, key_or_default(key));
}

uint16_t pvn_set_one_long(const char *node, const char *tag, const char *field,
                          const int64_t *value, uint32_t key) {
  return pvn_one_time_write(node, tag, field, value, kWriteInt64, key_or_default(key));
}

uint16_t pvn_one_time_lookup(const char *node, DbAddress *address, char *tag, char *field,
                             uint32_t *pdbsn) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  // tag and field must be non-null even when empty: a lookup with both empty writes the names
  // found back into them. address and pdbsn may be null, and those results are then skipped.
  if (!names_given(node, tag, field)) return PVN_E_BAD_ARGUMENT;
  return onetime_lookup(node, address, tag, field, pdbsn);
}

uint16_t pvn_one_time_VSP_read(const char *node, const char *tag, const char *field, void *dest,
                               const char *type, const DbAddress *address,
                               const uint32_t *pdbsn) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (node[0] == '\0') return PVN_E_BAD_ARGUMENT;
  // pdbsn is required because onetime_vsp_read passes it to pvn_set_pdbsn. address is not checked
  // and reaches pvn_define_ntf as given.
  if (!names_given(node, tag, field) || dest == nullptr || type == nullptr || pdbsn == nullptr)
    return PVN_E_BAD_ARGUMENT;
  ValueLetter letter = value_letter(type[0]);
  if (letter == ValueLetter::kUnknown) return PVN_E_BAD_ARGUMENT;
  return onetime_vsp_read(node, tag, field, dest, letter, address, pdbsn);
}

uint16_t pvn_one_time_VSP_write(const char *node, const char *tag, const char *field,
                                const void *value, const char *type, uint32_t key,
                                const DbAddress *address, const uint32_t *pdbsn) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (node[0] == '\0') return PVN_E_BAD_ARGUMENT;
  if (!names_given(node, tag, field) || value == nullptr || type == nullptr || pdbsn == nullptr)
    return PVN_E_BAD_ARGUMENT;
  ValueLetter letter = value_letter(type[0]);
  if (letter == ValueLetter::kUnknown) return PVN_E_BAD_ARGUMENT;
  // Unlike the pvn_set_one_* calls, key is not defaulted: 0 here means pvn_set_key is never called
  // for this write.
  return onetime_vsp_write(node, tag, field, value, letter, key, address, pdbsn);
}

}  // extern "C"
