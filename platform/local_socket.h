// Local stream sockets and the wait over several of them: what the DDE
// layer needs from the system (services/ddeml/). A socket is named by a
// path in a directory of the user's own; every call that moves bytes
// returns at once.
#ifndef PVN_PLATFORM_LOCAL_SOCKET_H
#define PVN_PLATFORM_LOCAL_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pvn::os {

// A local socket: a file descriptor here. kNoSocket: none.
using LocalSocket = intptr_t;
inline constexpr LocalSocket kNoSocket = -1;

// The directory of this user's sockets called name: under the user's
// runtime directory when there is one, else in the temporary directory
// with the user's number appended. Created when missing (mode 0700), and
// given only when it is a directory of this user that nobody else can
// enter; empty otherwise.
std::string private_socket_directory(const std::string &name);

// kNoAddress: path is too long for a socket's address.
enum class ListenError { kNone, kNoAddress, kInUse, kSystem };
// A socket listening at path (mode 0600, not blocking). A socket file
// left there by a listener that died is replaced; one that answers is
// not (kInUse). kNoSocket on an error, with its kind in error.
LocalSocket listen_local(const std::string &path, ListenError &error);
// Stops listening and removes the socket's file.
void stop_listening(LocalSocket listener, const std::string &path);
// The next waiting connection of listener (not blocking), or kNoSocket.
LocalSocket accept_local(LocalSocket listener);

// A connection to the listener at path (not blocking once connected), or
// kNoSocket when nobody listens there or (system_error set) when the
// system gives no socket.
LocalSocket connect_local(const std::string &path, bool &system_error);
// Whether a listener at path takes a connection.
bool local_listener_answers(const std::string &path);

// The bytes sent, 0 when the socket takes nothing now, -1 when the
// connection is broken. Never raises a signal.
long send_local(LocalSocket socket, const char *data, std::size_t size);
// The bytes received, 0 when none are there now, -1 when the peer has
// closed or the connection is broken.
long receive_local(LocalSocket socket, char *buffer, std::size_t size);
void close_local(LocalSocket socket);

// One socket of a wait: what to wait for, and on return what happened.
struct LocalWait {
  LocalSocket socket = kNoSocket;
  bool want_write = false;
  bool readable = false;  // bytes, the peer's close or an error
  bool writable = false;
  bool woke = false;      // anything at all, including a closed socket
};
// Waits up to timeout_ms (0: not at all) until one of the sockets can go
// on. The number that can, 0 when none, -1 when the wait was cut short
// (a signal) or failed.
int wait_local(std::span<LocalWait> sockets, int timeout_ms);

}  // namespace pvn::os

#endif
