// The sending half of a command write. A command is a DDE execute: only a
// DDE application can carry it, through the DDE engine's single-item write
// with mode 2. No DDE application can be defined in a group yet (the DDE
// engine is not part of the library so far), so every slot that reaches
// this holds a SCADA node, for which that write sends nothing and answers
// 100. When the DDE engine arrives, this becomes its mode-2 write.
#include "onetime/onetime.h"

#include "core/group.h"

namespace pvn {

uint16_t onetime_send_command(Group *group, uint32_t handle) {
  NodeRecord *record = nullptr;
  if (!slot_of(group, handle, &record)) return PVN_E_BAD_ARGUMENT;
  return PVN_E_BAD_ARGUMENT;  // not a DDE application: nothing to execute
}

}  // namespace pvn
