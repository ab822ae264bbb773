// Message boxes on this platform: a line on stderr (kept in the event
// journal too), and a box that asks is asked on the terminal only when the
// answer is "ask" and stdin is a terminal; otherwise the line says which
// answer was taken and why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/msgbox.h"

namespace {

// Standard input is fd for as long as this lives.
class StdinAs {
 public:
  explicit StdinAs(int fd) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    std::clearerr(stdin);
  }
  ~StdinAs() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    std::clearerr(stdin);
  }

 private:
  int saved_;
};

// A pseudo-terminal whose far side has typed a line.
struct Terminal {
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
      slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
  }
  ~Terminal() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  void type(const std::string &line) const {
    EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  int master = -1;
  int slave = -1;
};

TEST(MessageBox, AsksOnlyOnATerminalAndOtherwiseSaysWhichAnswerItTook) {
  const int null_input = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_input, 0);
  Terminal terminal;
  ASSERT_GE(terminal.slave, 0);
  ::unsetenv("PVN_LOG_STDERR");
  const std::string asked = "pvn: Plant: Start it? [y/N] ";
  struct {
    uint32_t style;
    int answer;
    bool on_terminal;
    const char *typed;
    int32_t result;
    std::string line;
  } cases[] = {
      {OS_MB_OK | OS_MB_ICONEXCLAMATION, OS_ANSWER_NO, false, "", OS_IDOK, "pvn: Plant: Start it?\n"},
      {OS_MB_SYSTEMMODAL | OS_MB_ICONSTOP, OS_ANSWER_ASK, true, "", OS_IDOK, "pvn: Plant: Start it?\n"},
      {OS_MB_YESNO, OS_ANSWER_YES, false, "", OS_IDYES, "pvn: Plant: Start it? [answered yes, as configured]\n"},
      {OS_MB_YESNO, OS_ANSWER_NO, false, "", OS_IDNO, "pvn: Plant: Start it? [answered no, as configured]\n"},
      {OS_MB_YESNO, OS_ANSWER_ASK, false, "",  OS_IDNO,
       "pvn: Plant: Start it? [answered no: standard input is not a terminal to ask on]\n"},
      // A configured answer is taken on a terminal too, without asking.
      {OS_MB_YESNO, OS_ANSWER_NO, true, "y\n", OS_IDNO, "pvn: Plant: Start it? [answered no, as configured]\n"},
      {OS_MB_YESNO, OS_ANSWER_ASK, true, "y\n", OS_IDYES, asked},
      {OS_MB_YESNO, OS_ANSWER_ASK, true, "Yes please\n", OS_IDYES, asked},
      {OS_MB_YESNO, OS_ANSWER_ASK, true, "\n", OS_IDNO, asked},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line + " typed " + c.typed);
    os_message_box_set_answer(c.answer);
    StdinAs input(c.on_terminal ? terminal.slave : null_input);
    if (c.typed[0] != '\0') terminal.type(c.typed);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(os_message_box(os_active_window(), "Start it?", "Plant", c.style), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    if (c.answer != OS_ANSWER_ASK && c.typed[0] != '\0') {
      // Not asked: the typed line is still there to be read.
      char left[32] = "";
      ASSERT_NE(std::fgets(left, sizeof left, stdin), nullptr);
      EXPECT_STREQ(left, c.typed);
    }
  }
  ::close(null_input);
  os_message_box_set_answer(OS_ANSWER_ASK);
}

TEST(MessageBox, ShowsItsLineOnceWhateverTheJournalShows) {
  os_message_box_set_answer(OS_ANSWER_ASK);
  for (const char *echo : {"0", "1"}) {
    SCOPED_TRACE(echo);
    ::setenv("PVN_LOG_STDERR", echo, 1);
    ::testing::internal::CaptureStderr();
    os_message_box(os_focus_window(), "no caption", nullptr, OS_MB_OK);
    os_message_box(os_top_window(nullptr), nullptr, "", OS_MB_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pvn: Error: no caption\npvn: Error: \n");
  }
  ::unsetenv("PVN_LOG_STDERR");
}

}  // namespace
