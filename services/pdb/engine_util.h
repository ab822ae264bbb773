// Small helpers shared by the engine's source files.
#ifndef PVN_SERVICES_PDB_ENGINE_UTIL_H
#define PVN_SERVICES_PDB_ENGINE_UTIL_H

#include <cstring>
#include <optional>
#include <string_view>

#include "include/pvn.h"
#include "services/pdb/database.h"
#include "services/pdb/values.h"

namespace pvn::pdb {

// A name from a record: at most 255 bytes are looked at.
inline std::string_view bounded(const char *s) {
  return s == nullptr ? std::string_view{} : std::string_view(s, strnlen(s, 255));
}

// Writes a resolved name into a record's name string (the library's
// strings hold at least 33 bytes).
inline void put_name(char *out, std::string_view name, std::size_t max) {
  if (out == nullptr) return;
  const std::size_t n = name.size() < max ? name.size() : max;
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
}

inline DbAddress block_address(const BlockRef &b) {
  return DbAddress{kMachBytes, b.type->number, b.ipn, kBlockFid, 0, 0};
}

inline DbAddress system_address() { return DbAddress{kMachBytes, kSystemType, 0, kBlockFid, 0, 0}; }

inline DbAddress field_address(const BlockRef &b, int16_t fid) {
  const FieldDef &f = b.type->fields[fid];
  return DbAddress{f.mach, b.type->number, b.ipn, fid, 0, static_cast<int16_t>(f.size)};
}

// Stores a number into a family; the CV of a digital type becomes 0 or 1.
inline uint16_t store_value(const BlockType &t, uint8_t *block, int family, double v,
                            std::optional<int64_t> exact) {
  if (family == t.value_family) {
    if (t.behaviour == Behaviour::kDigitalInput || t.behaviour == Behaviour::kDigitalOutput ||
        t.behaviour == Behaviour::kDigitalRegister) {
      return set_block_value(t, block, v);
    }
  }
  return store_family(t, block, family, v, exact);
}

}  // namespace pvn::pdb

#endif
