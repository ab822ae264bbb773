// libFuzzer target: a peer of the DDE layer sends any bytes to a server
// instance of this process. Each input is what one connection sends: the
// server pumps until it has taken all of it, then sees the connection
// end. Whatever arrives, the layer answers, ends the conversation or
// waits for more; it never reads past what it received, and the server
// instance stays usable for the next input.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ddeml.h"

namespace {

uint32_t instance = 0;
std::string directory, socket_path;

HDDEDATA callback(uint32_t type, uint32_t format, HCONV, HSZ, HSZ item, HDDEDATA, uintptr_t, uintptr_t) {
  static const uint8_t kValue[] = "42.5";
  switch (type) {
    case XTYP_CONNECT:
    case XTYP_ADVSTART:
      return 1;
    case XTYP_REQUEST:
    case XTYP_ADVREQ:
      return DdeCreateDataHandle(instance, kValue, sizeof kValue, 0, item, format, 0);
    case XTYP_POKE:
    case XTYP_EXECUTE:
      return DDE_FACK;
    default:
      return 0;
  }
}

bool start() {
  // A directory of the fuzzer's own, as the layer requires (mode 0700).
  char dir[] = "/tmp/pvn-ddeml-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return false;
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  if (DdeInitializeA(&instance, callback, APPCLASS_STANDARD, 0) != 0) return false;
  const HSZ service = DdeCreateStringHandleA(instance, "FUZZ", CP_WINANSI);
  if (DdeNameService(instance, service, 0, DNS_REGISTER) == 0) return false;
  directory = dir;
  socket_path = directory + "/pvn-dde/FUZZ.dde";
  // The server's socket and the directories go when the fuzzer ends.
  std::atexit([] {
    DdeUninitialize(instance);
    ::unlink(socket_path.c_str());
    ::rmdir((directory + "/pvn-dde").c_str());
    ::rmdir(directory.c_str());
  });
  return true;
}

// Reads and drops what the server sent back.
void drain(int s) {
  char buffer[4096];
  while (::recv(s, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = start();
  if (!ready) __builtin_trap();
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) __builtin_trap();
  std::size_t sent = 0;
  for (int round = 0; round < 64 && sent < size; ++round) {
    const ssize_t n = ::send(s, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    DdePumpMessages(0);
    drain(s);
  }
  for (int round = 0; round < 4; ++round) {
    DdePumpMessages(0);
    drain(s);
  }
  ::close(s);
  DdePumpMessages(0);
  DdePumpMessages(0);
  return 0;
}
