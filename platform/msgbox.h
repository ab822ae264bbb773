// Message boxes and the windows that own them. This platform has no
// windows: the owner operations return NULL, and a box is a line
// ("pvn: CAPTION: TEXT") on stderr, kept in the event journal too. A box
// that asks (Yes/No) is answered by the answer set with
// os_message_box_set_answer: yes, no, or ask. It is asked on the terminal
// only when the answer is "ask" and stdin is a terminal; otherwise the
// answer is taken without asking (No for "ask") and the line ends with the
// answer taken and why ("[answered no, as configured]").
#ifndef PVN_PLATFORM_MSGBOX_H
#define PVN_PLATFORM_MSGBOX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *OsWindow;

// Styles (combine one button set, one icon and the modality).
#define OS_MB_OK 0x0u
#define OS_MB_YESNO 0x4u
#define OS_MB_ICONSTOP 0x10u
#define OS_MB_ICONEXCLAMATION 0x30u
#define OS_MB_SYSTEMMODAL 0x1000u

// Answers.
#define OS_IDOK 1
#define OS_IDYES 6
#define OS_IDNO 7

// How boxes that ask are answered.
enum { OS_ANSWER_ASK = 0, OS_ANSWER_YES = 1, OS_ANSWER_NO = 2 };

// Shows text with caption (NULL: the default caption "Error") and style;
// returns the answer: OS_IDOK for a box with an OK button.
int32_t os_message_box(OsWindow owner, const char *text, const char *caption, uint32_t style);
void os_message_box_set_answer(int answer);

OsWindow os_active_window(void);
OsWindow os_focus_window(void);
// The first child of parent (NULL: the desktop).
OsWindow os_top_window(OsWindow parent);

#ifdef __cplusplus
}
#endif

#endif
