// Message files of the error text library: paths, opening, message texts
// and the fatal exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <string>

#include "platform/path.h"
#include "tests/support/test_env.h"
#include "tests/support/test_text.h"
#include "tests/text/nls_fixture.h"
#include "text/fls.h"
#include "text/mb_text.h"

namespace pvn {
namespace {

using testing::g_boxes;
using testing::NlsTest;

struct PathCase {
  const char *directory;
  const char *name;
  const char *extension;
  int16_t size;
  uint16_t status;
  const char *path;
};

TEST(FlsBuildPath, JoinsDirectoryNameAndExtension) {
  const PathCase cases[] = {
      {"/nls", "PVNERROR", ".DLL", 260, 0, "/nls|PVNERROR.DLL"},
      {"/nls/", "PVNERROR", ".DLL", 260, 0, "/nls/PVNERROR.DLL"},  // no doubled separator
      {"/nls", "koruerror", "DLL", 260, 0, "/nls|koruerror.DLL"},   // the dot is added
      {"/nls", "y.dll", ".DLL", 260, 0, "/nls|y.dll"},              // a dotted name keeps its own
      {"/nls", "/x/y", ".DLL", 260, 0, "/x/y.DLL"},                 // a rooted name drops the directory
      {"/nls", "a", "", 260, 0, "/nls|a"},
      {nullptr, "a", nullptr, 260, 0, "a"},
      {"", "", "", 1, 0, ""},
      {"/d", "n", ".x", 7, 0, "/d|n.x"},                            // exactly fits with its zero
      {"/d", "n", ".x", 6, 1301, ""},
      {"/d", "n", "x", 6, 1301, ""},                                // the added dot counts
      {"/d", "n", "x", 0, 1301, nullptr},                           // nothing may be written
      {"/d", "n", "x", -5, 1301, nullptr},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(std::string(c.directory ? c.directory : "(null)") + " + " + c.name);
    char out[300];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(fls_build_path(out, c.directory, c.name, c.extension, c.size), c.status);
    if (c.path != nullptr) {
      // | is the separator the library puts between folder and name.
      std::string expected = c.path;
      std::replace(expected.begin(), expected.end(), '|', os_path_separator());
      EXPECT_EQ(std::string(out), expected);
    } else {
      EXPECT_EQ(out[0], 'Z');
    }
  }
  EXPECT_EQ(fls_build_path(nullptr, "/d", "n", "x", 10), 100);
}

TEST_F(NlsTest, OpenFindsNamesInTheMessageDirectory) {
  nls.write("PVNERROR.DLL", "1\tfrom PVNERROR\n");
  nls.write("y.dll", "1\tfrom y\n");
  testing::TempDir other;
  other.write("z.dll", "1\tfrom z\n");

  struct {
    std::string name;
    const char *text;
  } cases[] = {
      {"PVNERROR", "from PVNERROR"},    // NAME.DLL in the message directory
      {"y.dll", "from y"},              // a bare name with a dot, as it is
      {other.file("z.dll"), "from z"},  // a path as it stands
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t handle = 0;
    ASSERT_EQ(fls_open_text(c.name.c_str(), &handle), nullptr);
    EXPECT_NE(handle, 0u);
    char text[64];
    EXPECT_EQ(fls_get_text(handle, 1, text, sizeof text, 0), 0);
    EXPECT_STREQ(text, c.text);
    fls_close_text(handle);
  }
}

TEST_F(NlsTest, OpenFailureTextNamesThePath) {
  uint32_t handle = 77;
  const char *failure = fls_open_text("MISSING", &handle);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(std::string(failure), "TEXT ERROR(" + nls.file("MISSING.DLL") + "): Unable to open file");
  EXPECT_EQ(handle, 77u);

  // A name whose path does not fit 260 bytes is opened as an empty path.
  const std::string long_name(300, 'n');
  EXPECT_STREQ(fls_open_text(long_name.c_str(), &handle), "TEXT ERROR(): Unable to open file");

  // A path given as it stands is shown cut to 259 bytes.
  const std::string long_path = "/no/such/" + std::string(300, 'p') + ".dll";
  failure = fls_open_text(long_path.c_str(), &handle);
  EXPECT_EQ(std::strlen(failure), 259u);
  EXPECT_EQ(std::string(failure), ("TEXT ERROR(" + long_path).substr(0, 259));
}

TEST_F(NlsTest, OpenFailureTextIsCutOnACharacterBoundary) {
  ASSERT_NE(std::setlocale(LC_CTYPE, test_text::kMultibyteLocale), nullptr);
  // "TEXT ERROR(" is 11 bytes: 124 two-byte characters end at byte 259.
  std::string name = "/x/";
  for (int i = 0; i < 200; ++i) name += test_text::kTwoByteCharacter;
  name += ".dll";
  const char *failure = fls_open_text(name.c_str(), nullptr);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(std::strlen(failure), 258u);  // "TEXT ERROR(/x/" (14) + 122 × 2
}

TEST_F(NlsTest, SeverityPutsPrefixAndNumberBeforeTheText) {
  nls.write("M.DLL", "7\tseven\n12345\tbig\n-5\tnegative\n");
  uint32_t handle = 0;
  ASSERT_EQ(fls_open_text("M", &handle), nullptr);
  struct {
    uint8_t severity;
    int16_t number;
    const char *text;
  } cases[] = {
      {0, 7, "seven"},
      {1, 7, "WARNING-0007: seven"},
      {2, 7, "ERROR-0007: seven"},
      {3, 7, "STATUS-0007: seven"},
      {4, 7, "FATAL-0007: seven"},
      {5, 7, "seven"},
      {2, 12345, "ERROR-12345: big"},
      {2, -5, "ERROR--5: negative"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char text[64];
    EXPECT_EQ(fls_get_text(handle, c.number, text, sizeof text, c.severity), 0);
    EXPECT_STREQ(text, c.text);
  }
  // The prefix is cut to what fits, and ": " needs three bytes.
  char text[12];
  fls_get_text(handle, 7, text, 11, 2);
  EXPECT_STREQ(text, "ERROR-0007");
  fls_get_text(handle, 7, text, 7, 2);
  EXPECT_STREQ(text, "ERROR-");
  fls_close_text(handle);
}

TEST_F(NlsTest, MissingMessageWritesTheFlsErrorText) {
  // The file name is longer than the reason, so that the reason alone can fit.
  const std::string path = nls.write("LONG_MESSAGE_FILE_NAME_FOR_THE_TEST.DLL", "1\tone\n");
  uint32_t handle = 0;
  ASSERT_EQ(fls_open_text("LONG_MESSAGE_FILE_NAME_FOR_THE_TEST", &handle), nullptr);
  const std::string heading = "FLS ERROR ";
  const std::string file = "(" + path + "):";
  const std::string reason = "Message not available for number4711";

  char text[512];
  EXPECT_EQ(fls_get_text(handle, 4711, text, sizeof text, 0), 100);
  EXPECT_EQ(std::string(text), heading + file + reason);

  // With a prefix the text follows it.
  EXPECT_EQ(fls_get_text(handle, 4711, text, sizeof text, 1), 100);
  EXPECT_EQ(std::string(text), "WARNING-4711: " + heading + file + reason);

  // A piece goes in only when more than its length and terminator remain.
  struct {
    std::size_t size;
    std::string text;
  } cases[] = {
      {heading.size() + 1, ""},
      {heading.size() + 2, heading},
      {heading.size() + reason.size() + 2, heading + reason},
      {heading.size() + file.size() + 1, heading + reason},  // the file name is left out
      {heading.size() + file.size() + 2, heading + file},
      {heading.size() + file.size() + reason.size() + 1, heading + file},
      {heading.size() + file.size() + reason.size() + 2, heading + file + reason},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    std::memset(text, 'Z', sizeof text);
    EXPECT_EQ(fls_get_text(handle, 4711, text, static_cast<int16_t>(c.size), 0), 100);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(text[c.size], 'Z');
  }
  EXPECT_EQ(fls_get_text(handle, 4711, nullptr, 10, 0), 100);
  fls_close_text(handle);

  // A closed file has no module name.
  EXPECT_EQ(fls_get_text(handle, 1, text, sizeof text, 0), 100);
  EXPECT_EQ(std::string(text), "FLS ERROR ():Message not available for number1");
}

TEST_F(NlsTest, MessageTextIsCutOnACharacterBoundary) {
  nls.write("M.DLL", "1\tTemp\xC3\xA9rature\n");
  uint32_t handle = 0;
  ASSERT_EQ(fls_open_text("M", &handle), nullptr);
  char text[8];
  EXPECT_EQ(fls_get_text(handle, 1, text, 6, 0), 0);
  EXPECT_STREQ(text, "Temp");  // "é" would need bytes 4 and 5
  EXPECT_EQ(fls_get_text(handle, 1, text, 7, 0), 0);
  EXPECT_STREQ(text, "Temp\xC3\xA9");
  fls_close_text(handle);
}

TEST(MbText, CutsFollowTheProcessCodePage) {
  const std::string a_two_z = std::string("a") + test_text::kTwoByteCharacter + "z";
  const char *text = a_two_z.c_str();
  ASSERT_NE(std::setlocale(LC_CTYPE, test_text::kMultibyteLocale), nullptr);
  EXPECT_EQ(mb_fit(text, 2), 1u);
  EXPECT_EQ(mb_fit(text, 3), 3u);
  char out[3];
  MbWriter writer(out, sizeof out);
  EXPECT_FALSE(writer.append(text));
  EXPECT_STREQ(out, "a");
  // In the C locale every byte is a character.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  EXPECT_EQ(mb_fit(text, 2), 2u);
}

using FlsFatalError = NlsTest;

TEST_F(FlsFatalError, ShowsTheProductCaptionAndEndsTheProcess) {
  nls.write("koruerror.DLL", "100\tPlant fatal error\n");
  os_test_set_message_box_hook(nullptr);
  // The journal's entry reaches stderr only when asked for; the box always.
  pvn::test_env::unset("PVN_LOG_STDERR");
  EXPECT_EXIT(fls_fatal_error("\nAllocation of Shareable Memory Failed"),
              ::testing::ExitedWithCode(1),
              test_text::box_text("^pvn: Plant fatal error: \nAllocation of Shareable Memory Failed\n$"));
  pvn::test_env::set("PVN_LOG_STDERR", "1", 1);
  EXPECT_EXIT(fls_fatal_error("\nAllocation of Shareable Memory Failed"),
              ::testing::ExitedWithCode(1),
              test_text::box_text("pvn error 0xC0020000: \nAllocation of Shareable Memory Failed(.|\n)*"
                                  "Plant fatal error: \nAllocation of Shareable Memory Failed"));
  pvn::test_env::unset("PVN_LOG_STDERR");
}

TEST_F(FlsFatalError, WithoutTheProductFileTheCaptionIsBuiltIn) {
  os_test_set_message_box_hook(nullptr);
  EXPECT_EXIT(fls_fatal_error("boom"), ::testing::ExitedWithCode(1),
              test_text::box_text("KORU INTERNAL ERROR: boom"));
}

}  // namespace
}  // namespace pvn
