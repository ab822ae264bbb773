// Message boxes on POSIX: there are no windows, so a box is a line on
// stderr, kept in the event journal too. A box that asks is asked on the
// terminal only when the answer is to be asked for and stdin is a
// terminal; otherwise the configured answer (No when it is "ask") is
// taken, and the line says which answer was taken and why.
#include "platform/msgbox.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/journal_echo.h"
#include "platform/os.h"
#include "platform/seams.h"

namespace {

std::atomic<int> g_answer{OS_ANSWER_ASK};

bool asks(uint32_t style) { return (style & 0xFu) == OS_MB_YESNO; }

// The box's line: on stderr once (the journal's own copy there, when it
// writes one, is that line), and in the journal.
void show(const std::string &line) {
  if (!pvn::journal_echo_to_stderr()) {
    std::fprintf(stderr, "pvn: %s\n", line.c_str());
    std::fflush(stderr);
  }
  os_event_log("pvn", line.c_str());
}

// Asks on the terminal; anything but an answer beginning with y is No.
int32_t ask_terminal(const std::string &line) {
  std::fprintf(stderr, "pvn: %s [y/N] ", line.c_str());
  std::fflush(stderr);
  char typed[32];
  const bool yes = std::fgets(typed, sizeof typed, stdin) != nullptr && (typed[0] == 'y' || typed[0] == 'Y');
  os_event_log("pvn", (line + (yes ? " [answered yes on the terminal]" : " [answered no on the terminal]")).c_str());
  return yes ? OS_IDYES : OS_IDNO;
}

}  // namespace

extern "C" {

int32_t os_message_box(OsWindow owner, const char *text, const char *caption, uint32_t style) {
  if (const pvn::seams::MessageBox answer = pvn::seams::message_box.load())
    return answer(owner, text, caption, style);
  std::string line = (caption != nullptr && caption[0] != '\0') ? caption : "Error";
  line += ": ";
  line += text != nullptr ? text : "";
  if (!asks(style)) {
    show(line);
    return OS_IDOK;
  }
  switch (g_answer.load()) {
    case OS_ANSWER_YES:
      show(line + " [answered yes, as configured]");
      return OS_IDYES;
    case OS_ANSWER_NO:
      show(line + " [answered no, as configured]");
      return OS_IDNO;
    default:
      if (isatty(STDIN_FILENO) != 0) return ask_terminal(line);
      show(line + " [answered no: standard input is not a terminal to ask on]");
      return OS_IDNO;
  }
}

void os_message_box_set_answer(int answer) { g_answer.store(answer); }

OsWindow os_active_window(void) { return nullptr; }
OsWindow os_focus_window(void) { return nullptr; }
OsWindow os_top_window(OsWindow) { return nullptr; }

}  // extern "C"
