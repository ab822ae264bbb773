// What the engine keeps beside a SCADA node record: never seen by the
// transport, which receives only the record.
#ifndef PVN_SCADA_NODE_EXTRA_H
#define PVN_SCADA_NODE_EXTRA_H

#include <cstddef>
#include <cstdint>

#include "include/pvn.h"

namespace pvn {

struct NodeExtra {
  int32_t reserved;      // entries allocated in every item array (>= capacity)
  int32_t next_unused;   // entries from here up have never held an item
  int16_t *free_heap;    // min-heap of released entries below next_unused
  int32_t free_count;
  int32_t free_capacity;
  int32_t repeat_depth;  // a read repeated after 1762 is repeated only once
  int32_t lost_release;  // a release the heap could not record: scan once
};

struct alignas(16) ScadaNodeImpl {
  NodeExtra extra;
  alignas(16) ScadaNode record;
};

inline NodeExtra &node_extra(ScadaNode *node) {
  auto *impl = reinterpret_cast<ScadaNodeImpl *>(reinterpret_cast<char *>(node) -
                                                 offsetof(ScadaNodeImpl, record));
  return impl->extra;
}

}  // namespace pvn

#endif
