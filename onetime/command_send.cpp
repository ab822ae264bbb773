// The sending half of a command write. A command is a DDE execute: only a
// DDE application carries it, through its kind's send_command operation;
// every other kind sends nothing and answers 100.
#include "onetime/onetime.h"

#include "core/group.h"

namespace pvn {

uint16_t onetime_send_command(Group *group, uint32_t handle) {
  return on_item(group, handle, uint16_t{PVN_E_BAD_ARGUMENT},
                 [](const NodeOps &ops, NodeHead *n, int item) { return ops.send_command(n, item); });
}

}  // namespace pvn
