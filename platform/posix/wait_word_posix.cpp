// Waits on a word with the futex of Linux, and sends with MSG_NOSIGNAL and
// MSG_DONTWAIT.
#include "platform/wait_word.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace pvn::os {

// The futex call takes the address of a plain 32-bit word, so the atomic must have exactly that
// size and need no lock.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

// The kernel sleeps only while word still holds seen, so a change made just before the call is not
// missed. The call can also return without a wake, for example on a signal.
void wait_word(std::atomic<uint32_t> &word, uint32_t seen) {
  ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// INT_MAX wakes every waiter. The private flag limits waiters to this process.
void wake_word(std::atomic<uint32_t> &word) {
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool can_send_now() { return true; }

long send_now(intptr_t socket, const uint8_t *data, std::size_t size, int &error) {
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE, and MSG_DONTWAIT keeps send
    // from blocking.
    const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // A full socket buffer counts as 0 bytes sent, not as a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = errno;
    return -1;
  }
}

}  // namespace pvn::os
