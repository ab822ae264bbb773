// Commands: the end of a command write. The command's state lives in the
// node of its handle's slot: request stays 1 until the execute completes,
// and status then holds its outcome (0 accepted, 100 refused).
#include <cstddef>

#include "core/group.h"
#include "include/pvn.h"

using namespace pvn;

extern "C" {

int16_t pvn_command_complete(CommandHandle *command, uint16_t *status) {
  if (command == nullptr || status == nullptr || command->group == nullptr) return 0;
  Group *group = command->group;
  const uint16_t slot = handle_slot(command->handle);
  if (slot >= group->slot_count) return 0;
  NodeHead *node = group->slots[slot];
  if (node == nullptr || head::get<uint8_t>(node, offsetof(NodeHead, request)) != 0) return 0;
  *status = node_status(node);
  pvn_delete_group(group);
  command->group = nullptr;
  return 1;
}

void pvn_kill_command(CommandHandle *command) {
  if (command == nullptr || command->group == nullptr) return;
  pvn_delete_group(command->group);
  command->group = nullptr;
}

}  // extern "C"
