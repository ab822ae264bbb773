// The pieces of the pvn tool that need no node: item names, value text,
// strict numbers, shell words, the administration key, image files, the
// time format, and the exit codes of bad command lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tools/pvn/admin_key.h"
#include "tools/pvn/admin_text.h"
#include "tools/pvn/block_file.h"
#include "tools/pvn/cli_app.h"
#include "tools/pvn/item_ref.h"
#include "tools/pvn/local_file.h"
#include "tools/pvn/time_text.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

// The zone for as long as this lives (TZ as POSIX spells a rule, so that
// no zone database is needed).
class ZoneAs {
 public:
  // Copies TZ only when it is set. The destructor can then tell a TZ that was absent from one that
  // was present, and restore exactly that state.
  explicit ZoneAs(const char *zone) {
    if (const char *old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // tzset runs again after TZ is restored or removed, so that later local-time conversions in the
  // process follow the caller's zone instead of the rule a test set.
  ~ZoneAs() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Left empty when TZ was unset at construction; the destructor then unsets TZ instead of setting
  // it to a value.
  std::optional<std::string> saved_;
};

// Each case sets the zone for one iteration and checks that format_time gives local wall time,
// exactly three millisecond digits, and the offset in force at that instant as a signed HH:MM.
TEST(TimeText, LocalTimeWithMillisecondsAndTheZonesOffset) {
  using std::chrono::milliseconds;
  // 2026-12-13T20:41:07.250Z and 2026-07-01T12:00:00Z.
  const TimePoint winter = std::chrono::system_clock::from_time_t(1797194467) + milliseconds(250);
  // A whole second with no milliseconds added, so the summer cases must still print ".000".
  const TimePoint summer = std::chrono::system_clock::from_time_t(1782907200);
  // A POSIX rule: standard time one hour east of UTC (POSIX writes eastern offsets with a minus
  // sign), and daylight time from the last Sunday of March to the last Sunday of October, ending
  // at 03:00.
  const char *const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  // zone is a POSIX TZ string, when is the instant to format, and text is the exact expected
  // output.
  const struct {
    const char *zone;
    TimePoint when;
    const char *text;
  } cases[] = {
      {"UTC0", winter, "2026-12-13T20:41:07.250+00:00"},
      {kBerlin, winter, "2026-12-13T21:41:07.250+01:00"},
      {kBerlin, summer, "2026-07-01T14:00:00.000+02:00"},  // daylight saving time
      {"<-0330>3:30", winter, "2026-12-13T17:11:07.250-03:30"},
      {"<+0545>-5:45", summer, "2026-07-01T17:45:00.000+05:45"},
      // Before 1970 the milliseconds still count forward from the second.
      {"UTC0", std::chrono::system_clock::from_time_t(0) - milliseconds(750), "1969-12-31T23:59:59.250+00:00"},
  };
  // "<-0330>3:30" quotes a numeric abbreviation in angle brackets and lies three and a half hours
  // west, so 20:41:07.250 UTC prints as 17:11:07.250-03:30; "<+0545>-5:45" lies 5:45 east, so
  // 12:00 UTC prints as 17:45.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.zone);
    // ZoneAs lives for one iteration only, so each case starts again from the caller's TZ and no
    // zone carries over to the next case.
    ZoneAs zone(c.zone);
    // For the pre-1970 case the instant is 750 ms before the epoch; splitting by flooring gives
    // second -1 (23:59:59) plus 250 ms, where truncation toward zero would give second 0 and a
    // negative fraction.
    EXPECT_EQ(format_time(c.when), c.text);
  }
}

// An alarm record holds local calendar time: the zone's rules for its date
// give its offset.
TEST(TimeText, LocalCalendarTimeTakesTheOffsetOfItsDate) {
  // Same Berlin rule as above, so summer dates take +02:00 and winter dates take +01:00.
  ZoneAs zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 14:00:00.500 local lies inside the daylight period, so the offset is +02:00 and the
  // milliseconds pass through unchanged.
  EXPECT_EQ(format_time(local_time_point(2026, 7, 1, 14, 0, 0, 500)), "2026-07-01T14:00:00.500+02:00");
  EXPECT_EQ(format_time(local_time_point(2026, 12, 13, 21, 41, 7, 990)), "2026-12-13T21:41:07.990+01:00");
  // 21:41:07 local at +01:00 is 20:41:07 UTC, the same instant as the winter point of the previous
  // test; with zero milliseconds, local_time_point must land on that whole second exactly.
  EXPECT_EQ(local_time_point(2026, 12, 13, 21, 41, 7, 0), std::chrono::system_clock::from_time_t(1797194467));
}

// Expected parts of an item name that parse_item must accept.
struct GoodItem {
  const char *text;
  const char *node;
  const char *tag;
  const char *field;
};

// The cases include names at exactly the limits (8-byte node, 30-byte tag, 19-byte field); the
// next test is one byte past each limit and is refused.
TEST(ItemParsing, GoodNamesSplitIntoNodeTagAndField) {
  const GoodItem cases[] = {
      {"DEMO:FT101.F_CV", "DEMO", "FT101", "F_CV"},
      {"FT101.F_CV", "OWN", "FT101", "F_CV"},               // own node
      {"plant2:ft101.f_cv", "plant2", "ft101", "f_cv"},     // case kept
      {"DEMO:.A_DBNAM", "DEMO", "", "A_DBNAM"},             // node-wide pseudo-field
      {".A_DBNAM", "OWN", "", "A_DBNAM"},
      {"DEMO:A.B.F_CV", "DEMO", "A.B", "F_CV"},             // field after the last '.'
      {"ABCDEFGH:T.F", "ABCDEFGH", "T", "F"},               // 8-byte node
      {"N:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.F", "N", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "F"},  // 30-byte tag
      {"N:T.FFFFFFFFFFFFFFFFFFF", "N", "T", "FFFFFFFFFFFFFFFFFFF"},                        // 19-byte field
      {"=EXCEL:[Book1.xlsx]Sheet1.R1C1", "=EXCEL", "[Book1.xlsx]Sheet1", "R1C1"},         // DDE
      {"=LONGAPPLICATION:topic:with:colons.item", "=LONGAPPLICATION", "topic:with:colons", "item"},
      // Apostrophe-quoted runs belong to the tag, with blanks, ':' and '.'.
      {"DEMO:'MY TAG'.A_DESC", "DEMO", "'MY TAG'", "A_DESC"},
      {"'A:B.C'.F_CV", "OWN", "'A:B.C'", "F_CV"},
      {"DEMO:X'Y:Z'.F_CV", "DEMO", "X'Y:Z'", "F_CV"},
      {"DEMO:'IT''S'.F", "DEMO", "'IT''S'", "F"},
  };
  for (const GoodItem &c : cases) {
    SCOPED_TRACE(c.text);
    // "OWN" is the own node; it becomes the node of every item written without a ':'.
    ItemParse parsed = parse_item(c.text, "OWN");
    // ASSERT rather than EXPECT, because the following lines dereference the optional item.
    ASSERT_TRUE(parsed.item.has_value()) << parsed.error;
    EXPECT_EQ(parsed.item->node, c.node);
    EXPECT_EQ(parsed.item->tag, c.tag);
    EXPECT_EQ(parsed.item->field, c.field);
    // A successful parse leaves no error text behind.
    EXPECT_TRUE(parsed.error.empty());
  }
}

// A name parse_item must refuse, with a fragment of the message it must give.
struct BadItem {
  const char *text;
  const char *reason;  // a piece of the message
};

// Each case breaks one rule: one byte past a length limit, a second ':', a blank or tab outside
// apostrophes, a '.' in the node, an apostrophe run left open or followed by text, or a control
// byte inside a quoted run.
TEST(ItemParsing, BadNamesAreRefusedWithAReason) {
  const BadItem cases[] = {
      {"", "empty item"},
      {"DEMO:FT101", "no field"},
      {"FT101", "no field"},
      {":FT101.F_CV", "empty node"},
      {"DEMO:FT101.", "empty field"},
      {"ABCDEFGHI:T.F", "at most 8"},
      {"N:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.F", "at most 30"},
      {"N:T.FFFFFFFFFFFFFFFFFFFF", "at most 19"},
      {"DEMO:X:Y.F_CV", "more than one ':'"},
      {"DEMO:FT 101.F_CV", "blank"},
      {"DE MO:FT101.F_CV", "blank"},
      {"DEMO:FT101.F\tCV", "blank"},
      {"=:topic.item", "empty DDE application"},
      {"DE.MO:FT101.F_CV", "holds a '.'"},
      {"DEMO:'OPEN.F_CV", "left open"},
      {"DEMO:'MY' TAG.F_CV", "blanks"},
      {"DEMO:'A\x01B'.F_CV", "control"},
  };
  for (const BadItem &c : cases) {
    SCOPED_TRACE(c.text);
    ItemParse parsed = parse_item(c.text, "OWN");
    EXPECT_FALSE(parsed.item.has_value());
    // Only a fragment of the message is compared, so the wording around it can change without
    // failing this test.
    EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
  }
}

// item_names_node looks for a ':' outside apostrophe runs only, so the colon inside 'A:B' names no
// node.
TEST(ItemParsing, NodeIsNamedByAColonOutsideQuotedRuns) {
  EXPECT_TRUE(item_names_node("DEMO:FT101.F_CV"));
  EXPECT_TRUE(item_names_node("=EXCEL:Sheet1.R1C1"));
  EXPECT_FALSE(item_names_node("FT101.F_CV"));
  EXPECT_FALSE(item_names_node("'A:B'.F_CV"));
  // canonical_item upper-cases the tag of an ordinary node even inside an apostrophe run.
  EXPECT_EQ(canonical_item(ItemRef{"DEMO", "'my tag'", "a_desc"}, "DEMO").tag, "'MY TAG'");
  // A node starting with '=' is DDE, and its field keeps its lower case.
  EXPECT_EQ(canonical_item(ItemRef{"=excel", "Sheet1", "r1c1"}, "=excel").field, "r1c1");  // DDE as it is
}

// check_node_name returns an empty string when the name is good and a message otherwise; both an
// empty name and a 9-byte name fail.
TEST(ItemParsing, OwnNodeIsCheckedLikeAnyNode) {
  EXPECT_EQ(check_node_name("DEMO"), "");
  EXPECT_NE(check_node_name("NINEBYTES"), "");
  EXPECT_NE(check_node_name(""), "");
  // An item without a node takes the own node's limits too.
  EXPECT_FALSE(parse_item("FT101.F_CV", "NINEBYTES").item.has_value());
  // item_text joins the parts back as NODE:TAG.FIELD, the inverse of parse_item for a name with a
  // node.
  EXPECT_EQ(item_text(ItemRef{"DEMO", "FT101", "F_CV"}), "DEMO:FT101.F_CV");
}

TEST(ValueText, FormatsEachMachineType) {
  // Floats print in their shortest round-trip form, non-finite values as lowercase words, and byte
  // vectors as two-digit lowercase hex with blanks between bytes.
  const std::pair<Value, const char *> cases[] = {
      {Value{std::string("Flow transmitter")}, "Flow transmitter"},
      {Value{std::string()}, ""},
      {Value{12.5f}, "12.5"},
      {Value{0.1f}, "0.1"},                 // shortest form of the float, not 0.100000001
      {Value{-0.0f}, "-0"},
      {Value{0.1}, "0.1"},
      {Value{1e20}, "1e+20"},
      {Value{int64_t{-3}}, "-3"},
      {Value{std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {Value{std::vector<uint8_t>{0x0a, 0xff, 0x00}}, "0a ff 00"},
      {Value{std::vector<uint8_t>{}}, ""},
      {Value{std::numeric_limits<float>::quiet_NaN()}, "nan"},
      {Value{-std::numeric_limits<double>::infinity()}, "-inf"},
  };
  // Each pair is unpacked into the value and the exact text expected from format_value.
  for (const auto &[value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_value(value), text);
  }
}

// JSON has no literal for NaN or infinity, so json_value quotes those as strings, and also quotes
// byte vectors; finite numbers stay bare.
TEST(ValueText, JsonLiteralsAreNumbersOrEscapedStrings) {
  EXPECT_EQ(json_value(Value{12.5f}), "12.5");
  EXPECT_EQ(json_value(Value{int64_t{42}}), "42");
  EXPECT_EQ(json_value(Value{std::numeric_limits<double>::quiet_NaN()}), "\"nan\"");
  EXPECT_EQ(json_value(Value{std::vector<uint8_t>{1, 2}}), "\"01 02\"");
  // A double quote, a backslash and a newline are each escaped with a backslash inside the JSON
  // string.
  EXPECT_EQ(json_value(Value{std::string("say \"hi\"\\\n")}), "\"say \\\"hi\\\"\\\\\\n\"");
  EXPECT_EQ(json_string(std::string("a\x01z", 3)), "\"a\\u0001z\"");
  EXPECT_EQ(json_string("\xc3\xa9"), "\"\xc3\xa9\"");  // well-formed UTF-8 passes as it is
}

// Each byte that cannot start or continue well-formed UTF-8 becomes U+FFFD (EF BF BD). The encoded
// surrogate yields three replacements, one per byte; the valid four-byte sequence passes
// unchanged.
TEST(ValueText, JsonStringsAreAlwaysValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xffz", "\"a\xef\xbf\xbdz\""},                   // a byte that begins nothing
      {"\xe9t\xe9", "\"\xef\xbf\xbdt\xef\xbf\xbd\""},  // Latin-1 text
      {"\xc3", "\"\xef\xbf\xbd\""},                       // a sequence cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},     // an overlong '/'
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // four bytes, well-formed
  };
  // Each invalid input is paired with the JSON literal json_string must give for it.
  for (const auto &[text, json] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json_string(text), json);
  }
}

// display_text writes control characters as visible escapes: ESC, BEL and DEL as \xNN, and tab, LF
// and CR as \t, \n and \r. C1 controls are escaped both as raw bytes and as two-byte UTF-8. A
// backslash is doubled, so no input can print something that looks like an escape.
TEST(ValueText, DisplayTextCannotControlTheTerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"Feed flow", "Feed flow"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},   // a title change
      {"\x1b[2J", "\\x1b[2J"},                       // clear the screen
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"C:\\dir", "C:\\\\dir"},                     // a backslash is doubled, so nothing is ambiguous
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "1m", "\\xc2\\x9b" "1m"},           // C1 CSI as UTF-8
      {"\x9b", "\\x9b"},                               // and as a raw byte
      {"caf\xc3\xa9", "caf\xc3\xa9"},                   // letters beyond ASCII stay
  };
  // Each text is paired with what display_text must show for it.
  for (const auto &[text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(display_text(text), shown);
  }
  // display_value escapes text values the same way and leaves numbers as format_value prints them.
  EXPECT_EQ(display_value(Value{std::string("\x1b")}), "\\x1b");
  EXPECT_EQ(display_value(Value{12.5f}), "12.5");
}

// Only the low four bits of the type code count: 0x15 is read as 5 (double) and 0xF9 as 9 (int64).
// A code with no name prints as "type N".
TEST(ValueText, MachineTypeNamesUseTheLowFourBits) {
  EXPECT_EQ(machine_type_name(0), "text");
  EXPECT_EQ(machine_type_name(4), "float");
  EXPECT_EQ(machine_type_name(0x15), "double");
  EXPECT_EQ(machine_type_name(0xF9), "int64");
  EXPECT_EQ(machine_type_name(7), "type 7");
}

// A good number may have blanks around it and needs no digit before or after the point. The whole
// text must be used up, so any trailing character, a comma, hex, nan, inf or a doubled sign is
// refused.
TEST(StrictNumbers, FloatsAcceptOnlyAWholeFiniteNumber) {
  for (const char *good : {"12.5", " 12.5 ", "+3", "-3", "1e3", "0", "-0", ".5", "3."}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(parse_float(good).has_value());
    EXPECT_TRUE(parse_double(good).has_value());
  }
  // A trailing tab counts as a surrounding blank, like a space.
  EXPECT_EQ(*parse_float(" +12.5\t"), 12.5f);
  EXPECT_EQ(*parse_double("-1e-3"), -1e-3);
  for (const char *bad : {"", " ", "12.5x", "x", "1,5", "0x10", "nan", "inf", "-inf", "--3", "+-3", "++3",
                          "1 2", "1e", "e5", "+"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_float(bad).has_value());
    EXPECT_FALSE(parse_double(bad).has_value());
  }
  // Out of range or denormal for the type: the library would refuse them.
  EXPECT_FALSE(parse_float("1e39").has_value());
  // 1e-40 lies below the smallest normal float (about 1.18e-38), so it would be denormal and is
  // refused.
  EXPECT_FALSE(parse_float("1e-40").has_value());
  // 1e39 is too large for a float but fits a double.
  EXPECT_TRUE(parse_double("1e39").has_value());
  // 1e-310 lies below the smallest normal double (about 2.2e-308), and 1e309 exceeds the largest
  // double.
  EXPECT_FALSE(parse_double("1e-310").has_value());
  EXPECT_FALSE(parse_double("1e309").has_value());
}

// Both int64 bounds are accepted exactly; one past the maximum is refused instead of wrapping, and
// so are a decimal point, an exponent, hex and a blank between sign and digits.
TEST(StrictNumbers, IntegersAcceptOnlyAWholeInt64) {
  EXPECT_EQ(*parse_int64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*parse_int64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*parse_int64(" +17 "), 17);
  for (const char *bad : {"9223372036854775808", "1.0", "1e3", "", "12a", "0x1f", "- 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_int64(bad).has_value());
  }
}

// The second argument is the exact number of bytes required. Blanks between pairs are optional and
// hex digits may be in either case; a lone half byte, too few or too many bytes, or a non-hex
// digit is refused.
TEST(StrictNumbers, HexBytesMustMatchTheSize) {
  EXPECT_EQ(*parse_hex_bytes("0a ff", 2), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(*parse_hex_bytes("0AfF", 2), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(*parse_hex_bytes("", 0), std::vector<uint8_t>{});
  EXPECT_FALSE(parse_hex_bytes("0a f", 2).has_value());
  EXPECT_FALSE(parse_hex_bytes("0a", 2).has_value());
  EXPECT_FALSE(parse_hex_bytes("0a ff 00", 2).has_value());
  EXPECT_FALSE(parse_hex_bytes("zz", 1).has_value());
}

// parse_value takes the type code, the item's size in bytes and the text. The code picks the
// alternative the Value holds; text items keep their blanks.
TEST(StrictNumbers, WriteValuesFollowTheItemsType) {
  EXPECT_EQ(std::get<float>(*parse_value(4, 4, "12.5").value), 12.5f);
  EXPECT_EQ(std::get<double>(*parse_value(5, 8, "-2").value), -2.0);
  EXPECT_EQ(std::get<int64_t>(*parse_value(9, 8, "7").value), 7);
  EXPECT_EQ(std::get<std::string>(*parse_value(0, 5, "abcd").value), "abcd");
  EXPECT_EQ(std::get<std::string>(*parse_value(0, 5, " 12 ").value), " 12 ");  // text as it is
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*parse_value(7, 2, "01 02").value), (std::vector<uint8_t>{1, 2}));

  ValueParse too_long = parse_value(0, 5, "abcde");  // 5 bytes and the terminating zero
  EXPECT_FALSE(too_long.value.has_value());
  // With a size of 5, the message gives 4 as the longest text allowed.
  EXPECT_NE(too_long.error.find("at most 4"), std::string::npos) << too_long.error;
  // A trailing unit makes the number text invalid.
  EXPECT_FALSE(parse_value(4, 4, "12.5 kg").value.has_value());
  // An int64 item refuses a fraction.
  EXPECT_FALSE(parse_value(9, 8, "7.5").value.has_value());
  // One byte given for a 2-byte item is refused, as parse_hex_bytes requires the exact count.
  EXPECT_FALSE(parse_value(7, 2, "01").value.has_value());

  // Each refusal says what is wrong with the number.
  EXPECT_NE(parse_value(4, 4, "1e39").error.find("outside the range of a 32-bit float"), std::string::npos);
  // Each failure kind has its own wording: out of the type's range, denormal ("too small"), not
  // finite, or not a number at all.
  EXPECT_NE(parse_value(5, 8, "1e309").error.find("outside the range of a 64-bit float"), std::string::npos);
  EXPECT_NE(parse_value(4, 4, "1e-40").error.find("too small"), std::string::npos);
  EXPECT_NE(parse_value(5, 8, "inf").error.find("not finite"), std::string::npos);
  EXPECT_NE(parse_value(4, 4, "abc").error.find("not a number"), std::string::npos);
  // 1e308 is below the largest double (about 1.8e308), and 1e30 is below the largest float (about
  // 3.4e38); both are accepted.
  EXPECT_TRUE(parse_value(5, 8, "1e308").value.has_value());
  EXPECT_TRUE(parse_value(4, 4, "1e30").value.has_value());
}

// parse_option_number takes the option name, the text, an inclusive range and whether only whole
// numbers count. A refusal starts with the option name, quotes the text, and states the accepted
// range.
TEST(StrictNumbers, OptionNumbersSayWhatIsWrong) {
  struct Case {
    const char *text;
    double min, max;
    bool whole;
    std::optional<double> value;
    const char *error;
  };
  const Case cases[] = {
      {"5", 1, 1e9, true, 5, ""},
      {" +7 ", 1, 1e9, true, 7, ""},
      {"-5", 1, 1e9, true, std::nullopt, "'-5' is out of range; expected a whole number from 1 to 1000000000"},
      {"0", 1, 1e9, true, std::nullopt, "out of range"},
      {"99999999999999999999", 1, 1e9, true, std::nullopt, "out of range"},  // beyond 64 bits: no wrap
      {"2.5", 1, 1e9, true, std::nullopt, "not a whole number"},
      {"abc", 1, 1e9, true, std::nullopt, "not a number"},
      {"0.25", 0.001, 86400, false, 0.25, ""},
      {"abc", 0.001, 86400, false, std::nullopt, "'abc' is not a number; expected a number from 0.001 to 86400"},
      {"", 0.001, 86400, false, std::nullopt, "not a number"},
      {"0", 0.001, 86400, false, std::nullopt, "out of range"},
      {"-1", 0.001, 86400, false, std::nullopt, "out of range"},
      {"1e999", 0.001, 86400, false, std::nullopt, "out of range"},
      {"nan", 0.001, 86400, false, std::nullopt, "out of range"},
  };
  // "nan" and "1e999" are reported as out of range, not as "not a number": their text parses, but
  // the range check fails.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The option name "--x" must open every error message, which the check below confirms.
    OptionNumber parsed = parse_option_number("--x", c.text, c.min, c.max, c.whole);
    EXPECT_EQ(parsed.value, c.value);
    // A good case has an empty expected fragment, and find("") always returns 0, so this line also
    // passes when the error is empty.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
    if (!c.value) {
      // rfind with a start position of 0 can only match at the front, so this checks that the
      // message begins with the option name.
      EXPECT_EQ(parsed.error.rfind("--x: ", 0), 0u) << parsed.error;
    }
  }
}

// Blanks and tabs separate words; double quotes allow backslash escapes, single quotes take their
// text literally, and a backslash outside quotes escapes the next character. '#' starts a comment
// only at the start of a word; an empty pair of quotes still gives an empty word.
TEST(ShellWords, SplitLikeAShell) {
  using Words = std::vector<std::string>;
  const std::pair<const char *, Words> cases[] = {
      {"read DEMO:FT101.F_CV", {"read", "DEMO:FT101.F_CV"}},
      {"  read\tA.B   C.D  ", {"read", "A.B", "C.D"}},
      {"write X.A_DESC \"two words\"", {"write", "X.A_DESC", "two words"}},
      {"write X.A_DESC 'say \"hi\"'", {"write", "X.A_DESC", "say \"hi\""}},
      {"write X.A_DESC \"a\\\"b\"", {"write", "X.A_DESC", "a\"b"}},
      {"write X.A_DESC a\\ b", {"write", "X.A_DESC", "a b"}},
      {"write X.A_DESC \"\"", {"write", "X.A_DESC", ""}},
      {"write X.A_DESC a#b", {"write", "X.A_DESC", "a#b"}},
      {"read X.F # the flow", {"read", "X.F"}},
      {"# a comment", {}},
      {"", {}},
  };
  for (const auto &[line, words] : cases) {
    SCOPED_TRACE(line);
    // split_words returns either words or an error; ASSERT keeps *split.words from being read when
    // it failed.
    WordSplit split = split_words(line);
    ASSERT_TRUE(split.words.has_value()) << split.error;
    EXPECT_EQ(*split.words, words);
  }
  // An unclosed double quote is refused.
  EXPECT_FALSE(split_words("write X.A \"open").words.has_value());
  // A backslash at the end of the line has nothing to escape and is refused.
  EXPECT_FALSE(split_words("read X.F\\").words.has_value());
}

// Bad command lines end with exit code 2 and a message before any node is
// asked.
TEST(CommandLine, BadInputExitsWithTwo) {
  using Args = std::vector<std::string>;
  // Each argument list is paired with a fragment of the message that must appear on err.
  const std::pair<Args, const char *> cases[] = {
      {Args{}, "subcommand"},
      {Args{"bogus"}, "bogus"},
      {Args{"read"}, "items"},
      {Args{"read", "TOOLONGNODE:FT101.F_CV"}, "at most 8"},
      {Args{"read", "DEMO:FT101"}, "no field"},
      {Args{"dump", "DEMO:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.F_CV"}, "at most 30"},
      {Args{"watch", "DEMO:FT101.F_CV", "--count", "0"}, "count"},
      {Args{"watch", "DEMO:FT101.F_CV", "--interval", "0"}, "interval"},
      {Args{"watch", "DEMO:FT101.F_CV", "--interval", "soon"}, "--interval: 'soon' is not a number"},
      {Args{"watch", "DEMO:FT101.F_CV", "--count", "-5"}, "--count: '-5' is out of range"},
      {Args{"watch", "DEMO:FT101.F_CV", "--count", "2.5"}, "not a whole number"},
      {Args{"--timeout", "0", "read", "DEMO:FT101.F_CV"}, "--timeout: '0' is out of range"},
      {Args{"read", "DEMO:FT101.F_CV", "--timeout", "x"}, "--timeout: 'x' is not a number"},
      {Args{"--json", "-t", "read", "DEMO:FT101.F_CV"}, "exclude each other"},
      {Args{"read", "-f", "/nonexistent/items"}, "cannot read the item file"},
      {Args{"read", "DEMO:'OPEN.F_CV"}, "left open"},
      {Args{"write", "DEMO:FT101.F_CV"}, "pairs"},
      {Args{"write", "DEMO:FT101.F_CV", "1", "DEMO:LT101.F_CV"}, "pairs"},
      {Args{"error", "70000"}, "70000"},
      {Args{"error", "-1"}, "-1"},
      {Args{"error", "12x"}, "12x"},
      {Args{"tags", "DEMO"}, "type"},
      {Args{"tags", "DEMO", "0"}, "0 is reserved"},
      {Args{"tags", "DEMO", "150"}, "1 to 149"},
      {Args{"tags", "DEMO", "ABCDE"}, "at most 4"},
      {Args{"tags", "TOOLONGNODE", "AI"}, "at most 8"},
      {Args{"tags", "=EXCEL", "AI"}, "DDE application"},
      {Args{"tags", "DEMO", "AI", "--piece", "0"}, "--piece: '0' is out of range"},
      {Args{"tags", "DEMO", "AI", "--piece", "1001"}, "--piece: '1001' is out of range"},
      {Args{"nodes", "--piece", "-1"}, "--piece: '-1' is out of range"},
      {Args{"tags", "DEMO", "AI", "--filter", std::string(64, 'F')}, "at most 63"},
      {Args{"fields", "DEMO", "A I"}, "blank"},
      {Args{"types"}, "node"},
      {Args{"nodes", "DEMO"}, "DEMO"},
      {Args{"lookup"}, "items"},
      {Args{"lookup", "DEMO:FT101"}, "no field"},
      {Args{"lookup", "=EXCEL:Sheet1.R1C1"}, "DDE application"},
      {Args{"add-block", "DEMO", "NEW1"}, "type"},
      {Args{"add-block", "DEMO", "NEW1", "-"}, "-"},
      {Args{"delete-block", "DEMO", ""}, "empty tag"},
      {Args{"delete-block", "DEMO", std::string(31, 'T')}, "at most 30"},
      {Args{"block"}, "subcommand"},
      {Args{"block", "copy", "DEMO", "FT101", "f"}, "block commands: export, import"},
      {Args{"block", "export", "DEMO", "FT101"}, "file"},
      {Args{"block", "import", "DEMO", "FT 101", "f"}, "blank"},
      {Args{"block", "export", "DEMO", "FT101", ""}, "empty file"},
      {Args{"block", "export", "DEMO", "'FT101", "f"}, "left open"},
      {Args{"save"}, "node"},
      {Args{"save", "DEMO", std::string(260, 'f')}, "at most 259"},
      {Args{"reload", "DEMO", "a\nb.pdb"}, "control character"},
  };
  // Fresh streams and a fresh Context for each case, so no output or state from one case can reach
  // the next.
  for (const auto &[args, reason] : cases) {
    std::ostringstream out, err;
    std::istringstream in;
    Context context;
    context.out = &out;
    context.err = &err;
    context.own_node = OwnNode{"DEMO", 0};
    std::string joined;
    // The joined words serve only to name the case in the trace.
    for (const std::string &a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(run_arguments(args, context, in), kExitBadInput);
    EXPECT_NE(err.str().find(reason), std::string::npos) << err.str();
    // Nothing reaches out: the refusal comes before any result is written.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(CommandLine, OwnNodeIsCheckedWhenAnItemNeedsIt) {
  std::ostringstream out, err;
  std::istringstream in;
  Context context;
  context.out = &out;
  context.err = &err;
  context.own_node = OwnNode{"NINEBYTES", 0};
  // The own node "NINEBYTES" is too long, and the message names PVN_NODE.
  EXPECT_EQ(run_arguments({"read", "FT101.F_CV"}, context, in), kExitBadInput);
  EXPECT_NE(err.str().find("PVN_NODE"), std::string::npos) << err.str();

  // Without an own node, a node-less item is refused with the status.
  err.str("");
  // An empty own node carries a status instead; a node-less item then fails with that status as
  // kExitFailed, not as bad input.
  context.own_node = OwnNode{"", 1607};
  EXPECT_EQ(run_arguments({"read", "FT101.F_CV"}, context, in), kExitFailed);
  EXPECT_NE(err.str().find("no own node: status 1607"), std::string::npos) << err.str();
}

TEST(CommandLine, HelpListsEveryCommand) {
  std::ostringstream out, err;
  std::istringstream in;
  Context context;
  context.out = &out;
  context.err = &err;
  context.own_node = OwnNode{"DEMO", 0};
  // Help goes to out and ends with kExitOk.
  EXPECT_EQ(run_arguments({"--help"}, context, in), kExitOk);
  for (const char *command : {"read", "write", "watch", "dump", "error", "shell", "--json", "tags", "fields",
                              "nodes", "types", "lookup", "add-block", "delete-block", "block", "save",
                              "reload"}) {
    EXPECT_NE(out.str().find(command), std::string::npos) << command;
  }
}

TEST(CommandLine, ShellKeepsGoingAfterBadLinesAndReportsTheWorst) {
  std::ostringstream out, err;
  std::istringstream in("help\n\n# nothing\nread DEMO:FT101\nwrite X.A \"open\nquit\nread NEVER:RUN.F\n");
  Context context;
  context.out = &out;
  context.err = &err;
  context.own_node = OwnNode{"DEMO", 0};
  // StreamLines reads from a stream that is no terminal, so run_shell writes no prompt.
  StreamLines lines(in);
  EXPECT_EQ(run_shell(context, lines, false), kExitBadInput);
  EXPECT_NE(out.str().find("quit"), std::string::npos);  // the help text
  // A script's errors name their line.
  EXPECT_NE(err.str().find("pvn: line 4: 'DEMO:FT101': no field"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("pvn: line 5: unterminated"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("NEVER"), std::string::npos);  // nothing after quit
  EXPECT_EQ(err.str().find("pvn> "), std::string::npos);  // no terminal: no prompt
}

// A terminal's lines, as a person would type them.
class TypedLines : public LineSource {
 public:
  // Each entry is a typed line; std::nullopt stands for an interrupt such as Ctrl-C.
  explicit TypedLines(std::vector<std::optional<std::string>> lines) : lines_(std::move(lines)) {}
  // Returns kEnd after the last entry and kInterrupted for a nullopt entry. Otherwise it fills
  // line; line is left untouched on the other two results.
  Read read_line(std::string &line) override {
    if (next_ == lines_.size()) return Read::kEnd;
    const std::optional<std::string> &typed = lines_[next_++];
    if (!typed) return Read::kInterrupted;
    line = *typed;
    return Read::kLine;
  }
  // Claims a terminal, so run_shell prompts and reports errors without line numbers.
  bool terminal() const override { return true; }

 private:
  std::vector<std::optional<std::string>> lines_;
  // Index of the next entry to hand out; it only grows.
  std::size_t next_ = 0;
};

TEST(CommandLine, InterruptAtThePromptGivesANewPrompt) {
  std::ostringstream out, err;
  Context context;
  context.out = &out;
  context.err = &err;
  context.own_node = OwnNode{"DEMO", 0};
  // An interrupt, a bad line, another interrupt, then the end of input.
  TypedLines typed({std::nullopt, std::string("read DEMO:FT101"), std::nullopt});
  // The session ends normally, yet the one bad line makes the exit code bad input.
  EXPECT_EQ(run_shell(context, typed, false), kExitBadInput);
  // A prompt, Ctrl-C: a new line and a new prompt; the bad line's error
  // names no line number; at the end a last line feed.
  EXPECT_EQ(err.str(), "pvn> \npvn> pvn: 'DEMO:FT101': no field; expected NODE:TAG.FIELD\npvn> \npvn> \n");

  std::ostringstream quiet_err;
  context.err = &quiet_err;
  TypedLines again({std::nullopt});
  // With true as the third argument, a session of just one interrupt writes nothing to err and
  // ends with kExitOk.
  EXPECT_EQ(run_shell(context, again, true), kExitOk);
  EXPECT_EQ(quiet_err.str(), "");
}

// A stream whose every write fails, as on a full disk.
class FullDisk : public std::streambuf {
 protected:
  // Returning eof from overflow and 0 from xsputn makes every write fail, so the ostream sets
  // badbit.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char *, std::streamsize) override { return 0; }
};

TEST(CommandLine, OutputThatCannotBeWrittenIsAnError) {
  FullDisk full;
  std::ostream out(&full);
  std::ostringstream err;
  std::istringstream in;
  Context context;
  context.out = &out;
  context.err = &err;
  // Even --help fails when its output cannot be written: kExitFailed and a message on err.
  EXPECT_EQ(run_arguments({"--help"}, context, in), kExitFailed);
  EXPECT_NE(err.str().find("pvn: cannot write the results: "), std::string::npos) << err.str();

  // A closed standard output is refused before any node is asked.
  std::ostringstream fine, closed_err;
  context.out = &fine;
  context.err = &closed_err;
  // The caller sets output_problem; any command is then refused with exactly that text after the
  // fixed prefix.
  context.output_problem = "standard output is closed";
  EXPECT_EQ(run_arguments({"read", "NEVER:RUN.F"}, context, in), kExitFailed);
  EXPECT_EQ(closed_err.str(), "pvn: cannot write the results: standard output is closed\n");
}

TEST(CommandLine, ItemFilesGiveOneItemPerLine) {
  std::vector<std::string> items{"FIRST.F"};
  // Blank lines and '#' lines are skipped, and leading and trailing whitespace, including a CR, is
  // trimmed.
  std::istringstream in("DEMO:FT101.F_CV\n# a comment\n\n  LT101.A_DESC \r\n\tDEMO:'MY TAG'.A_DESC\n");
  // "-" reads the given stream. Items are appended after what the vector already holds, and
  // success returns an empty string.
  EXPECT_EQ(read_item_file("-", in, items), "");
  EXPECT_EQ(items, (std::vector<std::string>{"FIRST.F", "DEMO:FT101.F_CV", "LT101.A_DESC",
                                             "DEMO:'MY TAG'.A_DESC"}));
  // Any other path is opened as a file, and the given stream is ignored.
  EXPECT_NE(read_item_file("/nonexistent/items", in, items).find("cannot read"), std::string::npos);

  std::string many;
  // i runs from 0 to 100000 inclusive, which gives 100001 lines, one more than the limit.
  for (int i = 0; i <= 100000; ++i) many += "T.F\n";
  std::istringstream flood(many);
  std::vector<std::string> none;
  EXPECT_NE(read_item_file("-", flood, none).find("more than 100000 items"), std::string::npos);
}

// A text of digits is a type number from 1 to 149, leading zeros allowed; anything else is a name
// of at most 4 non-blank bytes, kept as typed.
TEST(BlockTypeArguments, NumbersAndNamesAreTold) {
  struct Case {
    const char *text;
    int number;        // 0: not a number
    const char *name;  // when a name
    const char *error; // a piece of the message, "" when good
  };
  const Case cases[] = {
      {"AI", 0, "AI", ""},
      {"calc", 0, "calc", ""},          // case kept: the node compares without it
      {"1", 1, "", ""},
      {"149", 149, "", ""},
      {"007", 7, "", ""},
      {"0", 0, "", "0 is reserved"},
      {"150", 0, "", "1 to 149"},
      {"99999999999999999999", 0, "", "1 to 149"},
      {"", 0, "", "empty block type"},
      {"ABCDE", 0, "", "at most 4"},
      {"A I", 0, "", "blank"},
      {"A\tI", 0, "", "blank"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    BlockTypeArg arg = parse_block_type(c.text);
    // good() holds exactly when the error is empty.
    EXPECT_EQ(arg.good(), *c.error == '\0');
    // find("") always returns 0, so good cases pass this line too.
    EXPECT_NE(arg.error.find(c.error), std::string::npos) << arg.error;
    // number is set only for numeric text; 0 in the table means no number.
    EXPECT_EQ(arg.number.has_value(), c.number != 0);
    if (arg.number) {
      EXPECT_EQ(*arg.number, c.number);
    }
    EXPECT_EQ(arg.name, c.name);
  }
}

// '*' matches any run, including an empty one, and '?' matches exactly one character; the match
// ignores case and must cover the whole tag.
TEST(TagPatterns, StarAndQuestionMarkWithoutRegardToCase) {
  struct Case {
    const char *pattern;
    const char *tag;
    bool match;
  };
  const Case cases[] = {
      {"FT*", "FT101", true},     {"ft*", "FT101", true},     {"*1", "LT101", true},
      {"*1", "LT102", false},     {"F?101", "FT101", true},   {"F?101", "FT1011", false},
      {"F?101", "F101", false},   {"*T*0*", "FT101", true},   {"A*B*C", "AXXBYYC", true},
      {"A*B*C", "AXXBYY", false}, {"A*B*C", "ABCBC", true},   {"**", "X", true},
      {"*", "", true},            {"", "", true},             {"", "A", false},
      {"?", "", false},           {"FT101", "ft101", true},   {"FT101", "FT10", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.tag);
    EXPECT_EQ(tag_matches(c.pattern, c.tag), c.match);
  }
}

TEST(BlockTypeTable, NamedSlotsBecomeRowsInNumberOrder) {
  // names holds 150 slots of 4 bytes, indexed by type number; the three arrays hold 150 counts in
  // the same order.
  char names[600] = {};
  uint16_t entries[150] = {}, sizes[150] = {}, used[150] = {};
  std::memcpy(names + 4 * 1, "AI", 2);
  std::memcpy(names + 4 * 7, "CALC", 4);  // four bytes, no NUL
  std::memcpy(names + 4 * 149, "LAST", 4);
  entries[1] = 1000, sizes[1] = 208, used[1] = 6;
  entries[7] = 50, sizes[7] = 204, used[7] = 0;
  // 0xFFFF must show as 65535, an unsigned value.
  entries[149] = 0xFFFF, sizes[149] = 1, used[149] = 65535;
  entries[2] = 9;  // a count without a name is no type
  // Only the three named slots become rows, in number order; slot 2 has a count but no name.
  std::vector<BlockTypeRow> rows = block_type_rows(names, entries, sizes, used);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].number, 7);
  EXPECT_EQ(rows[1].name, "CALC");
  EXPECT_EQ(block_type_name(names, 7), "CALC");
  EXPECT_EQ(block_type_name(names, 2), "");
  // Slot 150 is past the end of the table, so no name comes back.
  EXPECT_EQ(block_type_name(names, 150), "");
  // Number and counts are right-aligned under their headings; the name is left-aligned.
  EXPECT_EQ(format_block_types(rows),
            "TYPE  NAME  ENTRIES   SIZE   USED\n"
            "   1  AI       1000    208      6\n"
            "   7  CALC       50    204      0\n"
            " 149  LAST    65535      1  65535\n");
  EXPECT_EQ(json_block_type("DEMO", rows[0]),
            "{\"node\":\"DEMO\",\"type\":1,\"name\":\"AI\",\"entries\":1000,\"size\":208,\"used\":6}");
}

// Builds a NodeEntry whose three name slots hold node, physical and machine names. strnlen caps
// each copy at 8 bytes, so an 8-byte name fills its slot with no terminator inside.
NodeEntry node_entry(const char *name, const char *physical, const char *machine) {
  NodeEntry entry{};  // byte 8 of each slot stays NUL, as the library leaves it
  std::memcpy(entry.names[0], name, strnlen(name, 8));
  std::memcpy(entry.names[1], physical, strnlen(physical, 8));
  std::memcpy(entry.names[2], machine, strnlen(machine, 8));
  return entry;
}

// add_piece takes entries, a count and whether this is the last piece, and returns the rows it
// added. In the last piece the final entry is the own node.
TEST(NodeListing, PiecesAreJoinedAndTheOwnNodeIsMarkedOnce) {
  NodeRows rows;
  const NodeEntry first[] = {node_entry("PLANT2", "SRV-A", "MACH-A"), node_entry("DEMO", "HOST", "HOST")};
  EXPECT_EQ(rows.add_piece(first, 2, false).size(), 2u);
  // The library's last piece: one more node, then the own node (DEMO again).
  const NodeEntry last[] = {node_entry("EIGHTBYT", "P", "M"), node_entry("demo", "demo", "demo")};
  // "demo" matches the existing DEMO row regardless of case, so only EIGHTBYT is added and DEMO is
  // marked own instead.
  std::vector<NodeRow> added = rows.add_piece(last, 2, true);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].name, "EIGHTBYT");
  ASSERT_EQ(rows.rows().size(), 3u);
  EXPECT_FALSE(rows.rows()[0].own);
  EXPECT_TRUE(rows.rows()[1].own);  // the own node keeps the names the services gave it
  EXPECT_EQ(rows.rows()[1].physical, "HOST");
  // These are copies, so setting kind and address below leaves the stored rows unchanged.
  NodeRow plant2 = rows.rows()[0], demo = rows.rows()[1];
  plant2.kind = "remote/tls";
  plant2.address = "10.1.2.3:7420";
  demo.kind = "local";
  demo.address = "/srv/demo.pdb";
  // Columns are padded to fixed widths, and the own node's row ends with "own node".
  EXPECT_EQ(format_node_header() + format_node_row(plant2) + format_node_row(demo),
            "NODE      PHYSICAL  MACHINE   KIND        ADDRESS\n"
            "PLANT2    SRV-A     MACH-A    remote/tls  10.1.2.3:7420\n"
            "DEMO      HOST      HOST      local       /srv/demo.pdb  own node\n");
  EXPECT_EQ(json_node(demo), "{\"node\":\"DEMO\",\"physical\":\"HOST\",\"machine\":\"HOST\",\"own\":true,"
                             "\"kind\":\"local\",\"address\":\"/srv/demo.pdb\"}");
  // Checked: a round trip, or the status of a node that did not answer.
  plant2.checked = demo.checked = true;
  // A nonzero check status prints as "status N" and, in JSON, gives answers false and rtt_ms null.
  plant2.check_status = 1603;
  // 0.0421 ms prints with three decimals as 0.042; further down, 12.34 prints as 12.3 and 1.5 as
  // 1.50, so fewer decimals are shown as the time grows.
  demo.rtt_ms = 0.0421;
  EXPECT_EQ(format_node_header(true) + format_node_row(plant2) + format_node_row(demo),
            "NODE      PHYSICAL  MACHINE   KIND        CHECK         ADDRESS\n"
            "PLANT2    SRV-A     MACH-A    remote/tls  status 1603   10.1.2.3:7420\n"
            "DEMO      HOST      HOST      local       0.042 ms      /srv/demo.pdb  own node\n");
  EXPECT_NE(json_node(plant2).find(",\"answers\":false,\"status\":1603,\"rtt_ms\":null}"), std::string::npos);
  EXPECT_NE(json_node(demo).find(",\"answers\":true,\"status\":0,\"rtt_ms\":0.042}"), std::string::npos);
  // Checked with -v: who serves each node, as its server said; a server
  // that does not say is unknown; an embedded node has none.
  NodeRow older = plant2;
  // OLD answered and was greeted but never told its server, so its SERVER column reads "unknown"
  // and its uptime "-". DEMO was asked but never greeted, so it shows "-" in both.
  older.name = "OLD";
  older.check_status = 0;
  older.rtt_ms = 1.5;
  for (NodeRow *r : {&plant2, &demo, &older}) r->asked_server = true;
  plant2.check_status = 0;
  plant2.rtt_ms = 12.34;
  plant2.greeted = plant2.told = true;
  plant2.server = "pvnd 1.0.0";
  // 90061 = 86400 + 3600 + 60 + 1, which prints as "1d 01:01:01".
  plant2.uptime_s = 90061;
  older.greeted = true;
  EXPECT_EQ(format_node_header(true, true) + format_node_row(plant2) + format_node_row(older) + format_node_row(demo),
            "NODE      PHYSICAL  MACHINE   KIND        CHECK         SERVER        UPTIME        ADDRESS\n"
            "PLANT2    SRV-A     MACH-A    remote/tls  12.3 ms       pvnd 1.0.0    1d 01:01:01   10.1.2.3:7420\n"
            "OLD       SRV-A     MACH-A    remote/tls  1.50 ms       unknown       -             10.1.2.3:7420\n"
            "DEMO      HOST      HOST      local       0.042 ms      -             -             /srv/demo.pdb  own node\n");
  EXPECT_NE(json_node(plant2).find(",\"server\":\"pvnd 1.0.0\",\"uptime_s\":90061}"), std::string::npos);
  EXPECT_NE(json_node(older).find(",\"server\":null,\"uptime_s\":null}"), std::string::npos);
  // Below one day there is no day part; from one day on, the days come first.
  EXPECT_EQ(uptime_text(0), "00:00:00");
  EXPECT_EQ(uptime_text(86399), "23:59:59");
  EXPECT_EQ(uptime_text(86400 * 400 + 3600), "400d 01:00:00");

  // A piece of only the own node (the services had nothing more).
  NodeRows alone;
  const NodeEntry own[] = {node_entry("SOLO", "SOLO", "SOLO")};
  alone.add_piece(own, 1, true);
  ASSERT_EQ(alone.rows().size(), 1u);
  EXPECT_TRUE(alone.rows()[0].own);
}

// An empty string and relative or parent paths are passed on; only the length (at most 259) and
// control bytes are checked here.
TEST(DatabaseFileNames, TheNodeGetsThemWhole) {
  EXPECT_EQ(check_database_file_name(""), "");  // the database's own file
  EXPECT_EQ(check_database_file_name("copy.pdb"), "");
  EXPECT_EQ(check_database_file_name("../x.pdb"), "");  // the node decides where files may go
  EXPECT_EQ(check_database_file_name(std::string(259, 'f')), "");
  EXPECT_NE(check_database_file_name(std::string(260, 'f')).find("at most 259"), std::string::npos);
  EXPECT_NE(check_database_file_name("a\x01.pdb"), "");
}

// show writes a carriage return, the prefix and the count, so each call overwrites the line. clear
// overwrites the last text with as many blanks, then returns to the line's start.
TEST(ListingProgress, ShowsACountOnOneLineAndClearsIt) {
  std::ostringstream out;
  {
    Progress progress(&out, "DEMO AI: ");
    progress.clear();  // nothing shown yet: nothing to clear
    EXPECT_EQ(out.str(), "");
    progress.show(100, "tags");
    progress.show(200, "tags");
    EXPECT_EQ(out.str(), "\rDEMO AI: 100 tags\rDEMO AI: 200 tags");
    out.str("");
    progress.clear();
    // 17 blanks: "DEMO AI: " is 9 characters and "200 tags" is 8.
    EXPECT_EQ(out.str(), "\r" + std::string(17, ' ') + "\r");
    out.str("");
    progress.show(5, "tags");
  }
  // The end of the listing clears the line.
  EXPECT_EQ(out.str(), "\rDEMO AI: 5 tags\r" + std::string(15, ' ') + "\r");

  // With a null stream, show and clear write nothing.
  Progress nowhere(nullptr, "x: ");
  nowhere.show(1, "tags");  // a null stream: no terminal, or JSON
  nowhere.clear();
}

class LocalFiles : public testing::Test {
 protected:
  void SetUp() override {
    // A random suffix gives each test its own directory under the system temporary path.
    dir_ = std::filesystem::temp_directory_path() / ("pvn_cli_files_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing if the removal fails.
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

TEST_F(LocalFiles, WrittenThroughATemporaryFileAndReadBackExactly) {
  const std::string path = (dir_ / "image.blk").string();
  std::ofstream(path) << "old content that is longer";
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xFF, 0};
  // Writes through a temporary file, then a rename; success returns an empty string. The longer
  // old content must not survive past the new 5 bytes.
  EXPECT_EQ(write_file_replacing(path, bytes), "");
  // Only the target is there: the temporary file became it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
  FileSize size = regular_file_size(path);
  ASSERT_TRUE(size.size.has_value()) << size.error;
  EXPECT_EQ(*size.size, 5u);
  // read_file_exactly needs the file to hold exactly the given count: 4 and 6 both fail for a
  // 5-byte file.
  FileBytes back = read_file_exactly(path, 5);
  ASSERT_TRUE(back.bytes.has_value()) << back.error;
  EXPECT_EQ(*back.bytes, bytes);
  EXPECT_FALSE(read_file_exactly(path, 4).bytes.has_value());  // longer than expected
  EXPECT_FALSE(read_file_exactly(path, 6).bytes.has_value());  // shorter

  // An empty vector gives a zero-length file.
  EXPECT_EQ(write_file_replacing(path, {}), "");
  EXPECT_EQ(*regular_file_size(path).size, 0u);
}

TEST_F(LocalFiles, ReplacingKeepsTheModeAndSparesWhatIsNoRegularFile) {
  const std::string path = (dir_ / "private.blk").string();
  std::ofstream(path) << "old";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(write_file_replacing(path, {1, 2}), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 07777 keeps the permission, setuid, setgid and sticky bits, so any other mode the replacement
  // gave would show here.
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // not widened by the replacement

  // A symbolic link: refused, and with force the link itself is replaced,
  // never the file it points to.
  const std::string target = (dir_ / "target").string();
  const std::string link = (dir_ / "link.blk").string();
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Without force, an existing non-regular target is refused, and the message says which kind it
  // is.
  std::string why = write_file_replacing(link, {9});
  EXPECT_NE(why.find("exists and is not a regular file (a symbolic link); --force replaces it"), std::string::npos)
      << why;
  EXPECT_EQ(write_file_replacing(link, {9}, true), "");
  // symlink_status does not follow links, so this shows the link path itself is now a regular
  // file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link)));
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

  // A FIFO: refused (writing into it would hang), also unless forced.
  const std::string fifo = (dir_ / "fifo.blk").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(write_file_replacing(fifo, {1}).find("(a FIFO)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  // Reading a FIFO is refused as well.
  EXPECT_NE(read_file_exactly(fifo, 1).error.find("not a regular file"), std::string::npos);  // and not read
  // No temporary file is left beside the targets.
  for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
    // The test takes ".pvn-" in a file name to mark a left-over temporary file.
    EXPECT_EQ(entry.path().filename().string().find(".pvn-"), std::string::npos) << entry.path();
  }
}

TEST_F(LocalFiles, FailuresSayWhyAndLeaveNothingBehind) {
  // Missing parent directories make the write fail with "cannot write".
  std::string why = write_file_replacing((dir_ / "no" / "such" / "x.blk").string(), {1});
  EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
  // A directory in the target's place: the rename fails, the temporary goes.
  std::filesystem::create_directories(dir_ / "taken" / "inside");
  // A directory standing at the target path makes the rename fail. The directory count then shows
  // that only "taken" remains, with no temporary file beside it.
  why = write_file_replacing((dir_ / "taken").string(), {1});
  EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

  // A directory has a size query error of its own, distinct from a missing path.
  EXPECT_NE(regular_file_size((dir_ / "taken").string()).error.find("not a regular file"), std::string::npos);
  EXPECT_NE(regular_file_size((dir_ / "missing").string()).error.find("cannot read"), std::string::npos);
  EXPECT_NE(read_file_exactly((dir_ / "missing").string(), 1).error.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace pvn::cli

namespace pvn::cli {
namespace {

// A key is decimal, or hex after 0x or 0X, with surrounding whitespace allowed. A leading zero
// still means decimal; values over 32 bits, a sign, a bare "0x" and trailing letters are refused.
TEST(AdminKey, TextIsADecimalOrHexNumberOf32Bits) {
  const std::pair<const char *, std::optional<uint32_t>> cases[] = {
      {"0x06176D69", 0x06176D69u},
      {"0X06176d69\n", 0x06176D69u},
      {"102198633", 102198633u},
      {" 4294967295 ", 4294967295u},
      {"010", 10u},  // a leading zero is no octal
      {"4294967296", std::nullopt},
      {"0x100000000", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"12ab", std::nullopt},
      {"key", std::nullopt},
  };
  for (const auto &[text, key] : cases) {
    SCOPED_TRACE(text);
    // parse_admin_key returns an optional, so a refusal compares equal to std::nullopt.
    EXPECT_EQ(parse_admin_key(text), key);
  }
}

class AdminKeyFile : public testing::Test {
 protected:
  // PVN_ADMIN_KEY is cleared at the start and end of each test, so the environment of the run
  // cannot change which source wins.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pvn_cli_key_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    ::unsetenv("PVN_ADMIN_KEY");
  }
  void TearDown() override {
    ::unsetenv("PVN_ADMIN_KEY");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Writes the text, then sets the mode; the chmod result is not checked here.
  std::string key_file(const std::string &text, mode_t mode) {
    const std::string path = (dir_ / "key").string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(AdminKeyFile, FileOverEnvironmentOverTheDefault) {
  // An empty path with no variable set falls back to kDefaultAdminKey, with no error.
  AdminKey none = load_admin_key("");
  EXPECT_EQ(none.key, kDefaultAdminKey);
  EXPECT_EQ(none.error, "");

  ::setenv("PVN_ADMIN_KEY", "0x1234", 1);
  AdminKey env = load_admin_key("");
  EXPECT_EQ(env.key, 0x1234u);
  EXPECT_EQ(env.source, "PVN_ADMIN_KEY");

  // PVN_ADMIN_KEY is still 0x1234 here, so the file wins over the environment.
  AdminKey file = load_admin_key(key_file("0xBEEF\n", 0600));
  EXPECT_EQ(file.key, 0xBEEFu);
  EXPECT_EQ(file.error, "");
  EXPECT_NE(file.source.find("key file"), std::string::npos);
}

// Each refusal must name the problem without repeating any part of the key text.
TEST_F(AdminKeyFile, UnusableKeysAreRefusedWithoutShowingThem) {
  struct Case {
    const char *name;
    std::string text;
    mode_t mode;
    const char *reason;
  } cases[] = {
      {"others may read", "0x5EC2E7", 0644, "may be read or changed by other users"},
      {"group may write", "0x5EC2E7", 0660, "may be read or changed by other users"},
      {"no number", "0x5EC2E7Z", 0600, "holds no key"},
      {"too large", std::string(65, '1'), 0600, "larger than 64 bytes"},
  };
  // 0644 lets others read and 0660 lets the group write, and both are refused; 65 bytes is one
  // past the 64-byte limit.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AdminKey key = load_admin_key(key_file(c.text, c.mode));
    EXPECT_NE(key.error.find(c.reason), std::string::npos) << key.error;
    // The error must not contain the key text given in these cases.
    EXPECT_EQ(key.error.find("5EC2E7"), std::string::npos) << key.error;  // the secret stays secret
  }
  EXPECT_NE(load_admin_key((dir_ / "missing").string()).error.find("cannot read the key file"), std::string::npos);
  // A directory path is refused as not a regular file.
  EXPECT_NE(load_admin_key(dir_.string()).error.find("not a regular file"), std::string::npos);

  ::setenv("PVN_ADMIN_KEY", "secret words", 1);
  AdminKey env = load_admin_key("");
  // An unusable variable is named in the error, but its value is not.
  EXPECT_NE(env.error.find("PVN_ADMIN_KEY holds no key"), std::string::npos);
  EXPECT_EQ(env.error.find("secret"), std::string::npos);
}

TEST(BlockFiles, HeaderNamesTheTypeAndTheImageFollows) {
  // The image holds a NUL, 0xFF and two newlines, and these must come back byte for byte after the
  // header.
  const std::vector<uint8_t> image = {'F', 'T', 0, 0xFF, '\n', '\n'};
  // The header gives node, tag, type number, type name and image size.
  std::vector<uint8_t> file = make_block_file(BlockFileHeader{"DEMO", "'MY TAG'", 1, "AI", 6}, image);
  const std::string text(file.begin(), file.end());
  // The header is text lines ending in a blank line; the image bytes follow it with nothing after
  // them.
  EXPECT_EQ(text.substr(0, text.size() - image.size()),
            "pvn block image 1\nnode DEMO\ntag 'MY TAG'\ntype 1 AI\nbytes 6\n\n");
  BlockFile parsed = parse_block_file(file);
  ASSERT_TRUE(parsed.header.has_value()) << parsed.error;
  EXPECT_EQ(parsed.header->tag, "'MY TAG'");
  EXPECT_EQ(parsed.header->type, 1);
  EXPECT_EQ(parsed.header->type_name, "AI");
  EXPECT_EQ(parsed.image, image);

  // A raw image (an older export) has no header: all of it is the image.
  BlockFile raw = parse_block_file(image);
  // Without the header's first line, the whole input is taken as the image, with no error.
  EXPECT_FALSE(raw.header.has_value());
  EXPECT_EQ(raw.error, "");
  EXPECT_EQ(raw.image, image);
}

TEST(BlockFiles, MalformedHeadersAreRefused) {
  // Turns header text into the byte vector that parse_block_file reads.
  auto bytes = [](const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  // In order: the announced size differs from the bytes that follow; the type line is missing;
  // type 0; a type without a name; a negative size; a line with no blank after its key; a header
  // with no ending blank line in the first 600 bytes.
  const std::pair<std::string, const char *> cases[] = {
      {"pvn block image 1\nnode DEMO\ntag T\ntype 1 AI\nbytes 5\n\nabc", "announces 5 bytes, but 3 follow"},
      {"pvn block image 1\nnode DEMO\ntag T\nbytes 0\n\n", "lacks"},
      {"pvn block image 1\nnode DEMO\ntag T\ntype 0 AI\nbytes 0\n\n", "malformed block type"},
      {"pvn block image 1\nnode DEMO\ntag T\ntype 1\nbytes 0\n\n", "malformed block type"},
      {"pvn block image 1\nnode DEMO\ntag T\ntype 1 AI\nbytes -1\n\n", "malformed size"},
      {"pvn block image 1\nnodeDEMO\n\n", "malformed header line"},
      {"pvn block image 1\n" + std::string(600, 'x'), "does not end"},
  };
  for (const auto &[text, reason] : cases) {
    SCOPED_TRACE(reason);
    BlockFile parsed = parse_block_file(bytes(text));
    // No case may yield a header; the error gives the reason.
    EXPECT_FALSE(parsed.header.has_value());
    EXPECT_NE(parsed.error.find(reason), std::string::npos) << parsed.error;
  }
}

}  // namespace
}  // namespace pvn::cli
