// The console dump of a group: the group's lines, then each node's part,
// which its kind's table writes. This platform has no console of the
// process's own, so the dump goes to the standard error stream; every line
// keeps its carriage return and line feed.
#include <cstdarg>
#include <cstdio>

#include "core/group.h"
#include "text/console.h"

namespace pvn {

void console_print(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void console_puts(const char *text) { std::fputs(text, stderr); }

void console_flush() { std::fflush(stderr); }

}  // namespace pvn

using namespace pvn;

extern "C" void pvn_dump(Group *group) {
  if (group == nullptr) return;
  console_print("Dumping PVN Group - Handle=%p\r\n", static_cast<void *>(group));
  console_print(" Nodes in this group:%d \r\n", int{group->slot_count});
  console_puts("\r\n");
  for (unsigned s = 0; s < group->slot_count; ++s) {
    const NodeHead *node = group->slots[s];
    node_ops(node).dump(node, s);
  }
  console_flush();
}
