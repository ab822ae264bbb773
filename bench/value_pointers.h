// Where the values of a group's items lie in an engine that holds the same
// database: the pointers that a plain gather reads through, the cost that
// any database pays.
#ifndef PVN_BENCH_VALUE_POINTERS_H
#define PVN_BENCH_VALUE_POINTERS_H

#include <cstdint>
#include <vector>

#include "include/pvn.h"
#include "services/pdb/engine.h"

namespace pvn::bench {

// One pointer for each of the group's first count items (looked up);
// empty when an item has none.
inline std::vector<const uint8_t *> value_pointers(Group *g, int count, const pvn::pdb::Engine &engine) {
  std::vector<const uint8_t *> pointers(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    DbAddress a;
    pvn_query_ntf(g, static_cast<uint32_t>(i), nullptr, nullptr, nullptr, &a);
    pointers[static_cast<std::size_t>(i)] = engine.value_pointer(a);
    if (pointers[static_cast<std::size_t>(i)] == nullptr) return {};
  }
  return pointers;
}

}  // namespace pvn::bench

#endif
