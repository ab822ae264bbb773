// Message boxes on Windows: MessageBoxA, owned by the window given. A box
// that asks is answered by the configured answer when one is set, and
// shown otherwise.
#include "platform/msgbox.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/os.h"
#include "platform/seams.h"

namespace {

std::atomic<int> g_answer{OS_ANSWER_ASK};

bool asks(uint32_t style) { return (style & 0xFu) == OS_MB_YESNO; }

}  // namespace

extern "C" {

int32_t os_message_box(OsWindow owner, const char *text, const char *caption, uint32_t style) {
  if (const pvn::seams::MessageBox answer = pvn::seams::message_box.load())
    return answer(owner, text, caption, style);
  const char *title = (caption != nullptr && caption[0] != '\0') ? caption : "Error";
  std::string line = std::string(title) + ": " + (text != nullptr ? text : "");
  os_event_log("pvn", line.c_str());
  if (asks(style)) {
    switch (g_answer.load()) {
      case OS_ANSWER_YES:
        return OS_IDYES;
      case OS_ANSWER_NO:
        return OS_IDNO;
      default:
        break;
    }
  }
  const int answer = MessageBoxA(static_cast<HWND>(owner), text != nullptr ? text : "", title, style);
  // No box could be shown (no desktop): a box that asks is answered No.
  if (answer == 0) return asks(style) ? OS_IDNO : OS_IDOK;
  return answer;
}

void os_message_box_set_answer(int answer) { g_answer.store(answer); }

OsWindow os_active_window(void) { return GetActiveWindow(); }
OsWindow os_focus_window(void) { return GetFocus(); }
OsWindow os_top_window(OsWindow parent) { return GetTopWindow(static_cast<HWND>(parent)); }

}  // extern "C"
