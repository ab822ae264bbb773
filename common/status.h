// The statuses of common/status_list.h for C++: a constant for each
// (status::kLost), the connection class, and the table itself for the
// checks of what else carries the numbers (include/pvn.h, python/).
#ifndef PVN_COMMON_STATUS_H
#define PVN_COMMON_STATUS_H

#include <cstdint>
#include <string_view>

#include "common/status_list.h"

namespace pvn::status {

#define PVN_STATUS_CODE(cxx, NAME, number, in_pvn_h, connection, text) cxx = number,
enum Code : uint16_t { PVN_STATUS_LIST(PVN_STATUS_CODE) };
#undef PVN_STATUS_CODE

struct Entry {
  uint16_t number;
  std::string_view name;  // as in the list: "BAD_ARGUMENT"
  bool in_pvn_h;          // include/pvn.h names it PVN_E_<name>
  bool connection;        // of the connection class
  std::string_view text;  // for docs and comments; the library shows the message files' texts
};

#define PVN_STATUS_ENTRY(cxx, NAME, number, in_pvn_h, connection, text) \
  Entry{number, #NAME, in_pvn_h != 0, connection != 0, text},
inline constexpr Entry kTable[] = {PVN_STATUS_LIST(PVN_STATUS_ENTRY)};
#undef PVN_STATUS_ENTRY

// The connection class, in the list's order.
#define PVN_STATUS_CONNECTION_0(number)
#define PVN_STATUS_CONNECTION_1(number) number,
#define PVN_STATUS_CONNECTION(cxx, NAME, number, in_pvn_h, connection, text) PVN_STATUS_CONNECTION_##connection(number)
inline constexpr uint16_t kConnectionClass[] = {PVN_STATUS_LIST(PVN_STATUS_CONNECTION)};
#undef PVN_STATUS_CONNECTION
#undef PVN_STATUS_CONNECTION_0
#undef PVN_STATUS_CONNECTION_1

// A read that ends with a status of the connection class has lost its data.
constexpr bool is_connection(uint16_t status) {
  for (const uint16_t s : kConnectionClass) {
    if (s == status) return true;
  }
  return false;
}

// The list's entry of a status; null when it is not listed.
constexpr const Entry *find(uint16_t status) {
  for (const Entry &e : kTable) {
    if (e.number == status) return &e;
  }
  return nullptr;
}

}  // namespace pvn::status

#endif
