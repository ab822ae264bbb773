// Seams: the points where a test program takes over an OS call of the
// platform, to make it fail or to answer it itself. Every seam is null in
// a shipped program, and the call is then made as usual; only the tests'
// support code sets them (tests/support/platform_faults.cpp), in programs
// that hold the platform's objects themselves. Plain function pointers
// rather than weak symbols: the same code serves the shared objects on
// Linux and the DLLs on Windows.
#ifndef PVN_PLATFORM_SEAMS_H
#define PVN_PLATFORM_SEAMS_H

#include <atomic>

#include "platform/msgbox.h"

namespace pvn::seams {

// Asked before the call it guards; true makes that call fail.
using FailPoint = bool (*)();

extern std::atomic<FailPoint> fail_alloc;   // os_zalloc, os_realloc: NULL
extern std::atomic<FailPoint> fail_thread;  // os_start_thread: non-zero
extern std::atomic<FailPoint> fail_map;     // the osext map calls
// Every message box goes here instead, which gives the answer.
using MessageBox = int32_t (*)(OsWindow owner, const char *text, const char *caption,
                               uint32_t style);
extern std::atomic<MessageBox> message_box;

inline bool fails(const std::atomic<FailPoint> &point) {
  const FailPoint ask = point.load(std::memory_order_relaxed);
  return ask != nullptr && ask();
}

}  // namespace pvn::seams

#endif
