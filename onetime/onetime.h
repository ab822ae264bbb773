// One-time access: a single value of one node, tag and field in one call,
// through a temporary one-node group driven with the exported group calls.
// The shell (onetime_api.cpp) checks the arguments; the operations here
// take them as checked: names and buffers are not null.
#ifndef PVN_ONETIME_ONETIME_H
#define PVN_ONETIME_ONETIME_H

#include <cstddef>
#include <cstdint>

#include "include/pvn.h"

namespace pvn {

// Size of the text that a one-time ASCII read delivers, terminator included.
constexpr size_t kOneTimeTextSize = 256;

// The value getter or setter that a type letter selects: the first
// character, in either case.
enum class ValueLetter { kAscii, kBinary, kDouble, kFloat, kInt64, kUnknown };
ValueLetter value_letter(char first);

// The getter of a letter on one item of a group: pvn_get_ascii with
// ascii_length, pvn_get_binary, pvn_get_double, pvn_get_float or
// pvn_get_int64. kUnknown gives unknown_status.
uint16_t get_by_letter(Group *group, uint32_t handle, ValueLetter letter, void *dest,
                       int16_t ascii_length, uint16_t unknown_status);
// The setter of a letter; kUnknown gives 100.
uint16_t set_by_letter(Group *group, uint32_t handle, ValueLetter letter, const void *src);

// Write type codes of pvn_one_time_write and the setters they choose.
constexpr int16_t kWriteAscii = 0;
constexpr int16_t kWriteFloat = 1;
constexpr int16_t kWriteCommand = 2;
constexpr int16_t kWriteBinary = 4;
constexpr int16_t kWriteDouble = 5;
constexpr int16_t kWriteInt64 = 6;
// The setter of a write type code; kUnknown for 3 and every other code.
ValueLetter write_type_letter(int16_t type);

// The key a pvn_set_one_* call passes on: 0 means the default key.
inline uint32_t key_or_default(uint32_t key) { return key == 0 ? 0x0000FFFFu : key; }

uint16_t onetime_read(const char *node, const char *tag, const char *field, void *dest,
                      ValueLetter letter);
uint16_t onetime_write(const char *node, const char *tag, const char *field, const void *value,
                       int16_t type, uintptr_t key);
uint16_t onetime_lookup(const char *node, DbAddress *address, char *tag, char *field,
                        uint32_t *pdbsn);
uint16_t onetime_vsp_read(const char *node, const char *tag, const char *field, void *dest,
                          ValueLetter letter, const DbAddress *address, const uint32_t *pdbsn);
uint16_t onetime_vsp_write(const char *node, const char *tag, const char *field,
                           const void *value, ValueLetter letter, uint32_t key,
                           const DbAddress *address, const uint32_t *pdbsn);

// Sends the command of a command write (type code 2) on the item of a
// temporary group: the DDE execute of the item's application, started
// without waiting. A slot that holds no DDE application sends nothing and
// gives 100. The command write does not use the result.
uint16_t onetime_send_command(Group *group, uint32_t handle);

}  // namespace pvn

#endif
