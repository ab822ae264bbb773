// pvn_get_fls: error numbers to texts from the message file "PVNERROR".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "include/pvn.h"
#include "tests/text/nls_fixture.h"

namespace pvn {
namespace {

using GetFls = testing::NlsTest;

std::string text_of(int16_t number, int32_t expected_result = 1) {
  char text[256];
  std::strcpy(text, "untouched");
  EXPECT_EQ(pvn_get_fls(number, text, sizeof text), expected_result) << number;
  return text;
}

TEST_F(GetFls, FirstCallOpensTheFileAndLaterCallsReuseIt) {
  nls.write("PVNERROR.DLL", "1750\tItem not looked up\n1601\tConnection lost\n");
  EXPECT_EQ(text_of(1750), "Item not looked up");
  // The file stays open: its texts remain after it is gone from the disk.
  nls.remove("PVNERROR.DLL");
  EXPECT_EQ(text_of(1601), "Connection lost");
}

TEST_F(GetFls, NumberZeroWithSizeZeroClosesTheFile) {
  nls.write("PVNERROR.DLL", "1750\tfirst version\n");
  EXPECT_EQ(text_of(1750), "first version");
  EXPECT_EQ(pvn_get_fls(0, nullptr, 0), 1);
  // The next call opens the file again and sees its new content.
  nls.write("PVNERROR.DLL", "1750\tsecond version\n");
  EXPECT_EQ(text_of(1750), "second version");
}

TEST_F(GetFls, NumberZeroWithSizeZeroOpensWhenNothingIsOpen) {
  nls.write("PVNERROR.DLL", "0\tSuccess\n1750\tItem not looked up\n");
  char text[4] = "abc";
  EXPECT_EQ(pvn_get_fls(0, text, 0), 1);
  EXPECT_STREQ(text, "abc");
  nls.remove("PVNERROR.DLL");
  EXPECT_EQ(text_of(1750), "Item not looked up");  // opened by the call above
}

TEST_F(GetFls, MissingFileGivesZeroAndIsTriedAgain) {
  EXPECT_EQ(text_of(1750, 0), "untouched");
  EXPECT_EQ(text_of(1750, 0), "untouched");
  EXPECT_TRUE(testing::g_boxes.empty());
  nls.write("PVNERROR.DLL", "1750\tItem not looked up\n");
  EXPECT_EQ(text_of(1750), "Item not looked up");
}

TEST_F(GetFls, NumberNotInTheFileGivesTheFlsErrorText) {
  const std::string path = nls.write("PVNERROR.DLL", "1750\tItem not looked up\n");
  EXPECT_EQ(text_of(4711), "FLS ERROR (" + path + "):Message not available for number4711");
  // Empty and malformed files open, and have no messages.
  for (const char *content : {"", "no tab here\n\xFF\xFE\n12x\tbad number\n"}) {
    EXPECT_EQ(pvn_get_fls(0, nullptr, 0), 1);
    nls.write("PVNERROR.DLL", content);
    EXPECT_EQ(text_of(1750), "FLS ERROR (" + path + "):Message not available for number1750");
  }
}

TEST_F(GetFls, StatusesAboveInt16ArriveNegativeAndStillFindTheirText) {
  nls.write("PVNERROR.DLL", "65535\tReported as changed\n");
  EXPECT_EQ(text_of(static_cast<int16_t>(65535)), "Reported as changed");
}

TEST_F(GetFls, SmallBuffersAndBadArguments) {
  nls.write("PVNERROR.DLL", "1750\tItem not looked up\n");
  char text[5];
  EXPECT_EQ(pvn_get_fls(1750, text, sizeof text), 1);
  EXPECT_STREQ(text, "Item");
  EXPECT_EQ(pvn_get_fls(1750, nullptr, 10), PVN_E_BAD_ARGUMENT);
  std::strcpy(text, "abc");
  EXPECT_EQ(pvn_get_fls(1750, text, -3), 1);
  EXPECT_STREQ(text, "abc");
}

}  // namespace
}  // namespace pvn
