// Faults and answers that a test program puts into the platform's OS calls
// through its seams (platform/seams.h). Only programs that hold the
// platform's objects themselves (not libpvn.so or pvn.dll) can use them,
// and they link tests/support/platform_faults.cpp.
#ifndef PVN_TESTS_SUPPORT_PLATFORM_FAULTS_H
#define PVN_TESTS_SUPPORT_PLATFORM_FAULTS_H

#include <stdint.h>

#include "platform/msgbox.h"

// The Nth following allocation (os_zalloc, os_realloc) fails; 0: none.
void os_test_fail_alloc(unsigned nth);
// Non-zero: every thread start fails until this is called with 0.
void os_test_fail_thread(int fail);
// The Nth following shareable-memory map call fails; 0: none.
void osext_test_fail_map(unsigned nth);
// Every message box goes to hook, which gives the answer (NULL: boxes are
// shown again).
typedef int32_t (*os_message_box_hook)(OsWindow owner, const char *text, const char *caption,
                                       uint32_t style);
void os_test_set_message_box_hook(os_message_box_hook hook);

#endif
