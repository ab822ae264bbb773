// Tests of the error text library: a message directory of their own
// (PVN_NLSPATH), boxes captured instead of shown, and the library's
// process-wide state put back afterwards.
#ifndef PVN_TESTS_TEXT_NLS_FIXTURE_H
#define PVN_TESTS_TEXT_NLS_FIXTURE_H

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "platform/msgbox.h"
#include "tests/support/platform_faults.h"
#include "tests/support/test_env.h"
#include "tests/text/fls_reset.h"
#include "tests/text/temp_dir.h"
#include "text/fls.h"

namespace pvn::testing {

struct Box {
  std::string text;
  std::string caption;  // "(null)" for a NULL caption
  uint32_t style;
};

inline std::vector<Box> g_boxes;

inline int32_t capture_box(OsWindow, const char *text, const char *caption, uint32_t style) {
  g_boxes.push_back({text ? text : "", caption ? caption : "(null)", style});
  return OS_IDOK;
}

class NlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pvn::test_env::set("PVN_NLSPATH", nls.path().c_str(), 1);
    g_boxes.clear();
    os_test_set_message_box_hook(capture_box);
    fls_test_reset();
  }
  void TearDown() override {
    fls_test_reset();
    os_test_set_message_box_hook(nullptr);
    pvn::test_env::unset("PVN_NLSPATH");
    std::setlocale(LC_CTYPE, "C");
  }

  TempDir nls;
};

}  // namespace pvn::testing

#endif
