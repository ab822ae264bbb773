// The language library: number texts, formatting within a width, UTF-8
// texts and the name-letter class.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/langapi.h"

namespace {

struct NumberCase {
  const char *text;
  bool number;
  double value;
};

const NumberCase kNumberCases[] = {
    {"1.5", true, 1.5},
    {"  -2.25\t", true, -2.25},
    {"\n+3\r\n", true, 3},
    {"1e3", true, 1000},
    {"2.5E-1", true, 0.25},
    {".5", true, 0.5},
    {"5.", true, 5},
    {"007", true, 7},
    {"-0", true, 0},
    {"", false, 0},
    {"   ", false, 0},
    {"1.5x", false, 0},
    {"x1", false, 0},
    {"1 2", false, 0},
    {"1,5", false, 0},
    {"0x10", false, 0},
    {"inf", false, 0},
    {"nan", false, 0},
    {"1e", false, 0},
    {"1e+", false, 0},
    {"-", false, 0},
    {".", false, 0},
    {"e5", false, 0},
    {"+-1", false, 0},
    {"1e400", false, 0},  // does not fit a double
};

TEST(LangapiTextToNumber, WholeTextMustBeOneNumber) {
  for (const NumberCase &c : kNumberCases) {
    SCOPED_TRACE(c.text);
    double d = -99;
    float f = -99;
    if (c.number) {
      EXPECT_EQ(langapi_text_to_double(c.text, &d), 0);
      EXPECT_EQ(d, c.value);
      EXPECT_EQ(langapi_text_to_float(c.text, &f), 0);
      EXPECT_EQ(f, static_cast<float>(c.value));
    } else {
      EXPECT_EQ(langapi_text_to_double(c.text, &d), LANGAPI_E_NOT_A_NUMBER);
      EXPECT_EQ(d, -99);  // untouched
      EXPECT_EQ(langapi_text_to_float(c.text, &f), LANGAPI_E_NOT_A_NUMBER);
      EXPECT_EQ(f, -99);
    }
  }
}

TEST(LangapiTextToNumber, FloatRangeAndRounding) {
  float f = 0;
  EXPECT_EQ(langapi_text_to_float("0.1", &f), 0);
  EXPECT_EQ(f, 0.1f);  // rounded once, to the nearest float
  EXPECT_EQ(langapi_text_to_float("3.4e38", &f), 0);
  EXPECT_EQ(langapi_text_to_float("1e39", &f), LANGAPI_E_NOT_A_NUMBER);
  double d = 0;
  EXPECT_EQ(langapi_text_to_double("1e39", &d), 0);
  EXPECT_EQ(langapi_text_to_double(nullptr, &d), LANGAPI_E_BAD_ARGUMENT);
  EXPECT_EQ(langapi_text_to_double("1", nullptr), LANGAPI_E_BAD_ARGUMENT);
  EXPECT_EQ(langapi_text_to_float(nullptr, &f), LANGAPI_E_BAD_ARGUMENT);
}

struct FormatCase {
  double value;
  unsigned decimals;
  unsigned width;
  const char *text;  // nullptr: cannot be shown
};

TEST(LangapiFormatDouble, NeverWritesPastTheWidth) {
  const FormatCase cases[] = {
      {3.14159, 6, 8, "3.141590"},
      {3.14159, 3, 80, "3.142"},
      {0.0, 3, 80, "0.000"},
      {-1.5, 4, 7, "-1.5000"},
      {-1.5, 12, 15, "-1.500000000000"},
      {123456.7, 6, 8, "123456.7"},   // fewer decimals when they do not fit
      {12345678, 6, 8, "12345678"},
      {9.96, 1, 3, "10"},             // rounding carries into a new digit
      {9.96, 1, 4, "10.0"},
      {5, 255, 2, "5"},               // a wrapped decimals count
      {123456789, 6, 8, "1.23e+08"},  // too large for fixed notation
      {-3.4e38, 6, 9, "-3.40e+38"},
      {1e300, 5, 4, nullptr},
      {-123, 0, 3, nullptr},
      {1, 3, 0, nullptr},
      {std::numeric_limits<double>::quiet_NaN(), 3, 10, nullptr},
      {std::numeric_limits<double>::infinity(), 3, 10, nullptr},
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " width " + std::to_string(c.width));
    char text[1100];
    std::memset(text, 'Z', sizeof text);
    const uint16_t status = langapi_format_double(c.value, static_cast<uint8_t>(c.decimals),
                                                  static_cast<uint16_t>(c.width), text);
    if (c.text != nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_STREQ(text, c.text);
    } else {
      EXPECT_EQ(status, LANGAPI_E_NOT_A_NUMBER);
      EXPECT_EQ(text[0], 'Z');  // untouched
    }
    EXPECT_EQ(text[c.width + 1], 'Z');
  }
  // The longest fixed text: sign, 309 digits, point and 255 decimals.
  char longest[1100];
  EXPECT_EQ(langapi_format_double(-std::numeric_limits<double>::max(), 255, 1000, longest), 0);
  EXPECT_EQ(std::strlen(longest), 566u);
  EXPECT_EQ(langapi_format_double(1, 1, 5, nullptr), LANGAPI_E_BAD_ARGUMENT);
}

TEST(LangapiConvertText, LeavesUtf8AndRepairsTheRest) {
  const struct {
    std::string text;
    uint16_t size;
    std::string converted;
  } cases[] = {
      {"plain", 256, "plain"},
      {"\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", 256, "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"abc\xFF" "def", 256, "abc?def"},
      {"caf\xE9 noir", 256, "caf? noir"},     // Latin-1 e acute: not UTF-8
      {"ab\xE2\x82", 256, "ab"},              // a character cut by the end
      {"abcdef", 4, "abc"},                   // no terminator within the size
      {"ab\xC3\xA9", 4, "ab"},                // the cut leaves half a character
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.converted);
    char buffer[300];
    std::memset(buffer, 'Z', sizeof buffer);
    std::memcpy(buffer, c.text.c_str(), c.text.size() + (c.size > c.text.size() ? 1 : 0));
    EXPECT_EQ(langapi_convert_text(buffer, c.size), 0);
    EXPECT_EQ(std::string(buffer), c.converted);
  }
  char one[1] = {'x'};
  EXPECT_EQ(langapi_convert_text(one, 1), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(langapi_convert_text(nullptr, 10), LANGAPI_E_BAD_ARGUMENT);
  EXPECT_EQ(langapi_convert_text(one, 0), LANGAPI_E_BAD_ARGUMENT);
}

TEST(LangCharInClass, NameLettersAreUnderscoreAndLettersBeyondAscii) {
  const struct {
    const char *text;
    int16_t in_class;
  } cases[] = {
      {"_", 1},
      {"\xC3\xA9", 1},          // é
      {"\xC3\x9F", 1},          // ß
      {"\xD0\x96", 1},          // Ж
      {"\xE4\xB8\xAD", 1},      // 中
      {"\xC3\xA9tat", 1},       // the character at the position counts
      {"A", 0},                 // ASCII letters and digits are tested apart
      {"7", 0},
      {"-", 0},
      {".", 0},
      {"", 0},
      {"\xE2\x82\xAC", 0},      // €
      {"\xC3\x97", 0},          // ×
      {"\xA9", 0},              // a trail byte does not begin a character
      {"\xC3", 0},              // half a character
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lang_char_in_class(c.text, LANG_CLASS_NAME_LETTER), c.in_class);
  }
  EXPECT_EQ(lang_char_in_class("_", 1234), 0);
  EXPECT_EQ(lang_char_in_class(nullptr, LANG_CLASS_NAME_LETTER), 0);
}

}  // namespace
