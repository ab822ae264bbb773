// The start offer answered Yes: the library starts the server program from
// the configured directory of DDE applications and connects to it in the
// same lookup, and the offer's line says so. Runs with a configuration
// whose offer answers Yes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "include/pvn.h"
#include "platform/ddeml.h"
#include "tests/text/temp_dir.h"

namespace {

// The process that serves a socket, by the socket's peer credentials.
pid_t server_of(const std::string &socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  pid_t pid = -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

TEST(DdeStartOffer, YesStartsTheProgramAndConnects) {
  pvn::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  pvn_set_hInstance(1);
  Group *group = pvn_define_group(1, 0);
  const uint32_t note = pvn_define_ntf(group, "=PVNDEMO", "PLANT", "NOTE", nullptr);
  ::testing::internal::CaptureStderr();
  pvn_lookup(group);
  // The offer names the program as it is here, and says that the
  // configuration answered it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pvn: Error: PVNDEMO is not running. Do you want to start it? [answered yes, as configured]\n");
  const pid_t server = server_of(dir.path() + "/pvn-dde/PVNDEMO.dde");
  EXPECT_GT(server, 0);
  EXPECT_EQ(pvn_get_error(group, note), PVN_E_DDE_ADVISE);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (pvn_get_error(group, note) != 0 && std::chrono::steady_clock::now() < end) DdePumpMessages(20);
  char text[16] = "";
  EXPECT_EQ(pvn_get_ascii(group, note, text, sizeof text), 0);
  EXPECT_STREQ(text, "demo");
  pvn_delete_group(group);
  // The program belongs to nobody here: stop it by its process id.
  if (server > 0) ::kill(server, SIGTERM);
}

}  // namespace
