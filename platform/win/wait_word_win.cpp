// Waits on a word with WaitOnAddress. Sockets of the event loop are not
// in non-blocking mode here, so every send goes through the loop.
#include "platform/wait_word.h"

#include <windows.h>

namespace pvn::os {

void wait_word(std::atomic<uint32_t> &word, uint32_t seen) {
  WaitOnAddress(&word, &seen, sizeof seen, INFINITE);
}

void wake_word(std::atomic<uint32_t> &word) { WakeByAddressAll(&word); }

bool can_send_now() { return false; }

long send_now(intptr_t, const uint8_t *, std::size_t, int &error) {
  error = ERROR_NOT_SUPPORTED;
  return -1;
}

}  // namespace pvn::os
