// The text-resource component: message file format, open files,
// dictionary overlays, the code table and the event journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/codetable.h"
#include "platform/eventjrnl.h"
#include "platform/textres.h"
#include "services/textres/message_file.h"
#include "tests/support/test_env.h"
#include "tests/text/temp_dir.h"

namespace pvn::textres {
namespace {

using pvn::testing::TempDir;

// Each line is parsed alone with a line feed added. A case with a null text must be the first and
// only malformed line; any other must give exactly that text for that number. Leading blanks, a
// kept trailing blank, a stripped CR, tabs after the first one and negative numbers are all
// accepted. A blank before the tab, a missing or signless number, an oversize number and invalid
// or overlong UTF-8 are not.
TEST(MessageFileFormat, LinesAreNumberTabText) {
  struct {
    const char *line;
    int64_t number;  // -1000000: the line is skipped as malformed
    const char *text;
  } cases[] = {
      {"12\tText", 12, "Text"},
      {"  12\tLeading blanks", 12, "Leading blanks"},
      {"12\tRUN  ", 12, "RUN  "},                      // trailing blanks are kept
      {"12\tWindows line end\r", 12, "Windows line end"},
      {"12\ttab\tinside", 12, "tab\tinside"},
      {"12\t", 12, ""},
      {"65535\tlast status", 65535, "last status"},
      {"-1\tnegative", -1, "negative"},
      {"12\t\xC3\xA9l\xC3\xA9vation", 12, "\xC3\xA9l\xC3\xA9vation"},
      {"12 no tab", -1000000, nullptr},
      {"12 \tblank before the tab", -1000000, nullptr},
      {"x12\tnot a number", -1000000, nullptr},
      {"\tno number", -1000000, nullptr},
      {"-\tsign only", -1000000, nullptr},
      {"99999999999\ttoo large", -1000000, nullptr},
      {"12\tbad \xFF UTF-8", -1000000, nullptr},
      {"12\tover\xC0\xAFlong", -1000000, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const MessageFile file = parse_message_text(std::string(c.line) + "\n");
    if (c.text == nullptr) {
      EXPECT_TRUE(file.texts.empty());
      EXPECT_EQ(file.malformed, 1u);
      EXPECT_EQ(file.first_malformed_line, 1u);
    } else {
      EXPECT_EQ(file.malformed, 0u);
      ASSERT_NE(file.find(c.number), nullptr);
      EXPECT_EQ(*file.find(c.number), c.text);
    }
  }
}

TEST(MessageFileFormat, CommentsBlankLinesDuplicatesAndOddInput) {
  const MessageFile file = parse_message_text(
      "\xEF\xBB\xBF# comment\n"
      "\n"
      "   \n"
      "  # indented comment\n"
      "1\tfirst\n"
      "broken line\n"
      "1\tsecond\n"
      "2\tno final line feed");
  EXPECT_EQ(file.texts.size(), 2u);
  EXPECT_EQ(*file.find(1), "first");
  EXPECT_EQ(*file.find(2), "no final line feed");
  EXPECT_EQ(file.malformed, 1u);
  EXPECT_EQ(file.first_malformed_line, 6u);

  // Built with an explicit length so the embedded NUL stays in the string. The line holding it is
  // dropped, while the following line still parses.
  const std::string with_nul("3\tbefore\0after\n4\tok\n", 21);
  const MessageFile binary = parse_message_text(with_nul);
  EXPECT_EQ(binary.find(3), nullptr);
  EXPECT_EQ(*binary.find(4), "ok");
  EXPECT_TRUE(parse_message_text("").texts.empty());
}

// A negative status also matches the unsigned number it comes from: -1 finds 65535, and 40000 -
// 65536 = -25536 finds 40000. -2 is found as written, and -3 matches neither form.
TEST(MessageFileFormat, NegativeNumbersFindTheirSixteenBitStatus) {
  const MessageFile file = parse_message_text("65535\tchanged\n40000\tforty\n-2\texact\n");
  EXPECT_EQ(*file.find(-1), "changed");
  EXPECT_EQ(*file.find(40000 - 65536), "forty");
  EXPECT_EQ(*file.find(-2), "exact");
  EXPECT_EQ(file.find(-3), nullptr);
}

class TextFiles : public ::testing::Test {
 protected:
  TempDir dir;
};

// Each open of the same file gets its own nonzero handle; the calls take the handle by address.
TEST_F(TextFiles, OpenGetAndClose) {
  const std::string path = dir.write("M.DLL", "1\tone\n2\ttwo\n");
  uint32_t first = 0, second = 0;
  ASSERT_NE(trs_txtopen(path.c_str(), &first), 0);
  ASSERT_NE(trs_txtopen(path.c_str(), &second), 0);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);

  char text[16];
  // Functions return nonzero on success. An absent number, size 0 and a null buffer each give 0.
  EXPECT_NE(trs_txtget(&first, 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "two");
  EXPECT_EQ(trs_txtget(&first, 3, text, sizeof text), 0);
  EXPECT_EQ(trs_txtget(&first, 1, text, 0), 0);
  EXPECT_EQ(trs_txtget(&first, 1, nullptr, 5), 0);
  // The module name is the path as opened, cut to size - 1 = 15 bytes plus the terminator.
  EXPECT_NE(trs_getModuleName(&first, text, sizeof text), 0);
  EXPECT_EQ(std::string(path).substr(0, 15), text);  // cut to the buffer

  EXPECT_NE(trs_txtclose(&first), 0);
  // A second close fails. The closed handle no longer gets texts or a name, and the name buffer is
  // emptied.
  EXPECT_EQ(trs_txtclose(&first), 0);
  EXPECT_EQ(trs_txtget(&first, 1, text, sizeof text), 0);
  EXPECT_EQ(trs_getModuleName(&first, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_NE(trs_txtget(&second, 1, text, sizeof text), 0);  // the other handle is still open
  EXPECT_NE(trs_txtclose(&second), 0);
  EXPECT_EQ(trs_txtclose(nullptr), 0);
}

// A missing file, a directory and an empty path each fail and leave the handle at 99.
TEST_F(TextFiles, UnreadableFilesDoNotOpen) {
  uint32_t handle = 99;
  std::filesystem::create_directory(dir.file("DIR.DLL"));
  for (const std::string &path : {dir.file("MISSING.DLL"), dir.file("DIR.DLL"), std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(trs_txtopen(path.c_str(), &handle), 0);
    EXPECT_EQ(handle, 99u);
  }
  EXPECT_EQ(trs_txtopen(nullptr, &handle), 0);
  EXPECT_EQ(trs_txtopen(dir.write("E.DLL", "1\tx\n").c_str(), nullptr), 0);
  // A FIFO is refused at once: nothing waits for a writer that never comes.
  const std::string fifo = dir.file("FIFO.DLL");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The open runs on another thread, so a blocking open shows as a timeout instead of hanging the
  // test.
  auto opened = std::async(std::launch::async, [&] {
    uint32_t h = 99;
    return trs_txtopen(fifo.c_str(), &h);
  });
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "opening a FIFO as a message file blocks";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the open return
  }
  EXPECT_EQ(opened.get(), 0);
  // An empty file opens, with no messages.
  ASSERT_NE(trs_txtopen(dir.write("EMPTY.DLL", "").c_str(), &handle), 0);
  char text[8];
  EXPECT_EQ(trs_txtget(&handle, 0, text, sizeof text), 0);
  trs_txtclose(&handle);
}

TEST_F(TextFiles, NamesMatchWithoutRegardToCase) {
  dir.write("koruerror.DLL", "100\tcaption\n");
  uint32_t handle = 0;
  // KORUERROR.dll opens koruerror.DLL, and the module name gives the name as it is on disk.
  ASSERT_NE(trs_txtopen(dir.file("KORUERROR.dll").c_str(), &handle), 0);
  char name[300];
  trs_getModuleName(&handle, name, sizeof name);
  EXPECT_EQ(std::string(name), dir.file("koruerror.DLL"));
  trs_txtclose(&handle);
}

TEST_F(TextFiles, TextsAreCutOnACharacterBoundary) {
  // Each € is three bytes, so the text is six. A size s leaves s - 1 bytes, and the cut never
  // splits a character: sizes 1 and 3 give nothing, 4 and 6 give one €, and 7 gives both.
  const std::string path = dir.write("M.DLL", "1\t\xE2\x82\xAC\xE2\x82\xAC\n");  // €€
  uint32_t handle = 0;
  ASSERT_NE(trs_txtopen(path.c_str(), &handle), 0);
  char text[8];
  const struct {
    int32_t size;
    const char *text;
  } cases[] = {{1, ""}, {3, ""}, {4, "\xE2\x82\xAC"}, {6, "\xE2\x82\xAC"}, {7, "\xE2\x82\xAC\xE2\x82\xAC"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    // The Z fill shows that a terminator was written in each case.
    std::memset(text, 'Z', sizeof text);
    EXPECT_NE(trs_txtget(&handle, 1, text, c.size), 0);
    EXPECT_STREQ(text, c.text);
  }
  trs_txtclose(&handle);
}

TEST_F(TextFiles, OpenFilesAreLimited) {
  const std::string path = dir.write("M.DLL", "1\tone\n");
  std::vector<uint32_t> handles;
  uint32_t handle = 0;
  while (handles.size() < 1000 && trs_txtopen(path.c_str(), &handle) != 0) handles.push_back(handle);
  EXPECT_EQ(handles.size(), 64u);
  // Closing one handle frees a slot that the next open takes.
  trs_txtclose(&handles.back());
  EXPECT_NE(trs_txtopen(path.c_str(), &handle), 0);
  handles.back() = handle;
  for (uint32_t h : handles) EXPECT_NE(trs_txtclose(&h), 0);
}

TEST_F(TextFiles, OverlayReplacesTheTextsOfKnownNumbers) {
  const std::string path =
      dir.write("d_t.DLL", "1\tone\n3\tthree\n7\tunknown\n2\t\n65535\tterminator\nbad\n");
  // Entries are attribute 6, text 0 and a number. The return counts entries given a dictionary
  // text: 1 and 3 get one; 2 has an empty text, 7 has no entry, 65535 is the terminator, and "bad"
  // is malformed.
  MessageEntry entries[] = {{6, 0, 1}, {6, 0, 2}, {6, 0, 3}, {0, 0, 65535}};
  EXPECT_EQ(trs_overlay_dct(entries, path.c_str()), 2);
  ASSERT_NE(uint32_t{entries[0].text}, 0u);
  // text is a 32-bit reference that trs_text_address turns into the string.
  EXPECT_STREQ(trs_text_address(entries[0].text), "one");
  EXPECT_EQ(uint32_t{entries[1].text}, 0u);  // an empty text is ignored
  EXPECT_STREQ(trs_text_address(entries[2].text), "three");
  EXPECT_EQ(uint32_t{entries[3].text}, 0u);  // the terminator keeps its text
  EXPECT_EQ(uint16_t{entries[0].attribute}, 6);
  EXPECT_EQ(uint16_t{entries[0].number}, 1);

  // Texts stay valid after later overlays; a missing dictionary changes nothing.
  const uint32_t one = entries[0].text;
  MessageEntry again[] = {{6, 0, 1}, {0, 0, 65535}};
  EXPECT_EQ(trs_overlay_dct(again, path.c_str()), 1);
  EXPECT_STREQ(trs_text_address(one), "one");
  // A missing dictionary or null entries give -1 and change nothing. References 0 and all ones
  // resolve to null.
  EXPECT_EQ(trs_overlay_dct(entries, dir.file("none.DLL").c_str()), -1);
  EXPECT_EQ(uint32_t{entries[0].text}, one);
  EXPECT_EQ(trs_overlay_dct(nullptr, path.c_str()), -1);
  EXPECT_EQ(trs_text_address(0), nullptr);
  EXPECT_EQ(trs_text_address(0xFFFFFFFFu), nullptr);
}

TEST(CodeTable, MessageDirectoryComesFromTheEnvironmentFirst) {
  // NLSPATH comes from PVN_NLSPATH, for the lower-case key too, and is read again on each call.
  // Other keys and null give null.
  pvn::test_env::set("PVN_NLSPATH", "/opt/plant/nls", 1);
  EXPECT_STREQ(codetable_lookup_path("NLSPATH"), "/opt/plant/nls");
  EXPECT_STREQ(codetable_lookup_path("nlspath"), "/opt/plant/nls");
  pvn::test_env::set("PVN_NLSPATH", "/elsewhere", 1);
  EXPECT_STREQ(codetable_lookup_path("NLSPATH"), "/elsewhere");  // looked up afresh
  EXPECT_EQ(codetable_lookup_path("OTHER"), nullptr);
  EXPECT_EQ(codetable_lookup_path(nullptr), nullptr);
  pvn::test_env::unset("PVN_NLSPATH");
}

TEST(CodeTable, MessageDirectoryComesFromTheConfiguration) {
  TempDir dir;
  // Without the environment variable, [paths] nls from the file named by PVN_CONFIG is used. The
  // relative "texts" resolves against the directory of that file.
  const std::string file = dir.write("pvn.toml", "[paths]\nnls = \"texts\"\n");
  pvn::test_env::unset("PVN_NLSPATH");
  pvn::test_env::set("PVN_CONFIG", file.c_str(), 1);
  const char *directory = codetable_lookup_path("NLSPATH");
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(std::filesystem::path(directory), std::filesystem::path(dir.file("texts")));
  pvn::test_env::unset("PVN_CONFIG");
}

// Entries go to syslog; standard error sees them only when PVN_LOG_STDERR
// asks for them.
TEST(EventJournal, EntriesReachStderrOnlyWhenAskedFor) {
  // Entries are echoed to stderr unless PVN_LOG_STDERR is unset, empty or "0". The zero-argument
  // entry shows no bracket, while the second lists 1 2 3 4. A null text returns 0 and writes
  // nothing.
  const struct {
    const char *echo;  // nullptr: not set
    const char *seen;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"0", ""},
      {"1", "pvn error 0xC0020000: disk full\npvn warning 0x80000005 [1 2 3 4]: odd\n"},
      {"yes", "pvn error 0xC0020000: disk full\npvn warning 0x80000005 [1 2 3 4]: odd\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.echo ? c.echo : "(unset)");
    if (c.echo != nullptr) {
      pvn::test_env::set("PVN_LOG_STDERR", c.echo, 1);
    } else {
      pvn::test_env::unset("PVN_LOG_STDERR");
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OstraEventLog(EVENTJRNL_FATAL_ERROR, 0, 0, 0, "disk full", 0), 1);
    EXPECT_EQ(OstraEventLog(EVENTJRNL_SEVERITY_WARNING | 5, 1, 2, 3, "odd", 4), 1);
    EXPECT_EQ(OstraEventLog(EVENTJRNL_FATAL_ERROR, 0, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.seen);
  }
  pvn::test_env::unset("PVN_LOG_STDERR");
}

}  // namespace
}  // namespace pvn::textres
