// Message boxes on POSIX: there are no windows, so a box is written to
// stderr and the event journal, and a box that asks is answered by the
// configured answer or on the terminal.
#include "platform/msgbox.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os.h"

namespace {

std::atomic<int> g_answer{OS_ANSWER_ASK};
std::atomic<os_message_box_hook> g_hook{nullptr};

bool asks(uint32_t style) { return (style & 0xFu) == OS_MB_YESNO; }

// Asks on the terminal; anything but an answer beginning with y is No.
int32_t ask_terminal() {
  if (isatty(STDIN_FILENO) == 0) return OS_IDNO;
  std::fputs("[y/N] ", stderr);
  std::fflush(stderr);
  char line[32];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return OS_IDNO;
  return (line[0] == 'y' || line[0] == 'Y') ? OS_IDYES : OS_IDNO;
}

}  // namespace

extern "C" {

int32_t os_message_box(OsWindow owner, const char *text, const char *caption, uint32_t style) {
  if (os_message_box_hook hook = g_hook.load()) return hook(owner, text, caption, style);
  std::string line = (caption != nullptr && caption[0] != '\0') ? caption : "Error";
  line += ": ";
  line += text != nullptr ? text : "";
  os_event_log("pvn", line.c_str());
  if (!asks(style)) return OS_IDOK;
  switch (g_answer.load()) {
    case OS_ANSWER_YES:
      return OS_IDYES;
    case OS_ANSWER_NO:
      return OS_IDNO;
    default:
      return ask_terminal();
  }
}

void os_message_box_set_answer(int answer) { g_answer.store(answer); }

OsWindow os_active_window(void) { return nullptr; }
OsWindow os_focus_window(void) { return nullptr; }
OsWindow os_top_window(OsWindow) { return nullptr; }

void os_test_set_message_box_hook(os_message_box_hook hook) { g_hook.store(hook); }

}  // extern "C"
