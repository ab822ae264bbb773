// Message boxes on this platform: written to stderr and the event journal,
// answered by the configured answer.
#include <gtest/gtest.h>

#include "platform/msgbox.h"

namespace {

TEST(MessageBox, ShowsOnStderrAndAnswersAsConfigured) {
  struct {
    uint32_t style;
    int answer;
    int32_t result;
  } cases[] = {
      {OS_MB_OK | OS_MB_ICONEXCLAMATION, OS_ANSWER_NO, OS_IDOK},
      {OS_MB_SYSTEMMODAL | OS_MB_ICONSTOP, OS_ANSWER_YES, OS_IDOK},
      {OS_MB_YESNO, OS_ANSWER_YES, OS_IDYES},
      {OS_MB_YESNO, OS_ANSWER_NO, OS_IDNO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.style);
    os_message_box_set_answer(c.answer);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(os_message_box(os_active_window(), "Start it?", "Plant", c.style), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pvn: Plant: Start it?\n");
  }
  ::testing::internal::CaptureStderr();
  os_message_box(os_focus_window(), "no caption", nullptr, OS_MB_OK);
  os_message_box(os_top_window(nullptr), nullptr, "", OS_MB_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "pvn: Error: no caption\npvn: Error: \n");
  os_message_box_set_answer(OS_ANSWER_ASK);
}

}  // namespace
