// Sleeping on a 32-bit word until another thread moves it on, and the
// non-blocking send of a connected socket: what the node client's waits
// and its sends from the caller's thread need from the system.
#ifndef PVN_PLATFORM_WAIT_WORD_H
#define PVN_PLATFORM_WAIT_WORD_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pvn::os {

// Sleeps while word still holds seen (returns at once when it does not;
// may return early).
void wait_word(std::atomic<uint32_t> &word, uint32_t seen);
// Wakes every thread sleeping on word.
void wake_word(std::atomic<uint32_t> &word);

// Whether send_now works on this platform; when not, every send goes
// through the event loop.
bool can_send_now();
// Sends what the socket takes without blocking and without a signal.
// The bytes sent (0 when it would block); -1 on an error of the
// connection, whose system error number goes to error.
long send_now(intptr_t socket, const uint8_t *data, std::size_t size, int &error);

}  // namespace pvn::os

#endif
