// The pieces of the pvn tool that need no node: item names, value text,
// strict numbers, shell words, and the exit codes of bad command lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "tools/pvn/cli_app.h"
#include "tools/pvn/item_ref.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

struct GoodItem {
  const char *text;
  const char *node;
  const char *tag;
  const char *field;
};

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
  };
  for (const GoodItem &c : cases) {
    SCOPED_TRACE(c.text);
    ItemParse parsed = parse_item(c.text, "OWN");
    ASSERT_TRUE(parsed.item.has_value()) << parsed.error;
    EXPECT_EQ(parsed.item->node, c.node);
    EXPECT_EQ(parsed.item->tag, c.tag);
    EXPECT_EQ(parsed.item->field, c.field);
    EXPECT_TRUE(parsed.error.empty());
  }
}

struct BadItem {
  const char *text;
  const char *reason;  // a piece of the message
};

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
  };
  for (const BadItem &c : cases) {
    SCOPED_TRACE(c.text);
    ItemParse parsed = parse_item(c.text, "OWN");
    EXPECT_FALSE(parsed.item.has_value());
    EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
  }
}

TEST(ItemParsing, OwnNodeIsCheckedLikeAnyNode) {
  EXPECT_EQ(check_node_name("DEMO"), "");
  EXPECT_NE(check_node_name("NINEBYTES"), "");
  EXPECT_NE(check_node_name(""), "");
  // An item without a node takes the own node's limits too.
  EXPECT_FALSE(parse_item("FT101.F_CV", "NINEBYTES").item.has_value());
  EXPECT_EQ(item_text(ItemRef{"DEMO", "FT101", "F_CV"}), "DEMO:FT101.F_CV");
}

TEST(ValueText, FormatsEachMachineType) {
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
  for (const auto &[value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_value(value), text);
  }
}

TEST(ValueText, JsonLiteralsAreNumbersOrEscapedStrings) {
  EXPECT_EQ(json_value(Value{12.5f}), "12.5");
  EXPECT_EQ(json_value(Value{int64_t{42}}), "42");
  EXPECT_EQ(json_value(Value{std::numeric_limits<double>::quiet_NaN()}), "\"nan\"");
  EXPECT_EQ(json_value(Value{std::vector<uint8_t>{1, 2}}), "\"01 02\"");
  EXPECT_EQ(json_value(Value{std::string("say \"hi\"\\\n")}), "\"say \\\"hi\\\"\\\\\\n\"");
  EXPECT_EQ(json_string(std::string("a\x01z", 3)), "\"a\\u0001z\"");
  EXPECT_EQ(json_string("\xc3\xa9"), "\"\xc3\xa9\"");  // bytes above 127 pass as they are
}

TEST(ValueText, MachineTypeNamesUseTheLowFourBits) {
  EXPECT_EQ(machine_type_name(0), "text");
  EXPECT_EQ(machine_type_name(4), "float");
  EXPECT_EQ(machine_type_name(0x15), "double");
  EXPECT_EQ(machine_type_name(0xF9), "int64");
  EXPECT_EQ(machine_type_name(7), "type 7");
}

TEST(StrictNumbers, FloatsAcceptOnlyAWholeFiniteNumber) {
  for (const char *good : {"12.5", " 12.5 ", "+3", "-3", "1e3", "0", "-0", ".5", "3."}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(parse_float(good).has_value());
    EXPECT_TRUE(parse_double(good).has_value());
  }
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
  EXPECT_FALSE(parse_float("1e-40").has_value());
  EXPECT_TRUE(parse_double("1e39").has_value());
  EXPECT_FALSE(parse_double("1e-310").has_value());
  EXPECT_FALSE(parse_double("1e309").has_value());
}

TEST(StrictNumbers, IntegersAcceptOnlyAWholeInt64) {
  EXPECT_EQ(*parse_int64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(*parse_int64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*parse_int64(" +17 "), 17);
  for (const char *bad : {"9223372036854775808", "1.0", "1e3", "", "12a", "0x1f", "- 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_int64(bad).has_value());
  }
}

TEST(StrictNumbers, HexBytesMustMatchTheSize) {
  EXPECT_EQ(*parse_hex_bytes("0a ff", 2), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(*parse_hex_bytes("0AfF", 2), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(*parse_hex_bytes("", 0), std::vector<uint8_t>{});
  EXPECT_FALSE(parse_hex_bytes("0a f", 2).has_value());
  EXPECT_FALSE(parse_hex_bytes("0a", 2).has_value());
  EXPECT_FALSE(parse_hex_bytes("0a ff 00", 2).has_value());
  EXPECT_FALSE(parse_hex_bytes("zz", 1).has_value());
}

TEST(StrictNumbers, WriteValuesFollowTheItemsType) {
  EXPECT_EQ(std::get<float>(*parse_value(4, 4, "12.5").value), 12.5f);
  EXPECT_EQ(std::get<double>(*parse_value(5, 8, "-2").value), -2.0);
  EXPECT_EQ(std::get<int64_t>(*parse_value(9, 8, "7").value), 7);
  EXPECT_EQ(std::get<std::string>(*parse_value(0, 5, "abcd").value), "abcd");
  EXPECT_EQ(std::get<std::string>(*parse_value(0, 5, " 12 ").value), " 12 ");  // text as it is
  EXPECT_EQ(std::get<std::vector<uint8_t>>(*parse_value(7, 2, "01 02").value), (std::vector<uint8_t>{1, 2}));

  ValueParse too_long = parse_value(0, 5, "abcde");  // 5 bytes and the terminating zero
  EXPECT_FALSE(too_long.value.has_value());
  EXPECT_NE(too_long.error.find("at most 4"), std::string::npos) << too_long.error;
  EXPECT_FALSE(parse_value(4, 4, "12.5 kg").value.has_value());
  EXPECT_FALSE(parse_value(9, 8, "7.5").value.has_value());
  EXPECT_FALSE(parse_value(7, 2, "01").value.has_value());
}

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
    WordSplit split = split_words(line);
    ASSERT_TRUE(split.words.has_value()) << split.error;
    EXPECT_EQ(*split.words, words);
  }
  EXPECT_FALSE(split_words("write X.A \"open").words.has_value());
  EXPECT_FALSE(split_words("read X.F\\").words.has_value());
}

// Bad command lines end with exit code 2 and a message before any node is
// asked.
TEST(CommandLine, BadInputExitsWithTwo) {
  using Args = std::vector<std::string>;
  const std::pair<Args, const char *> cases[] = {
      {Args{}, "subcommand"},
      {Args{"bogus"}, "bogus"},
      {Args{"read"}, "items"},
      {Args{"read", "TOOLONGNODE:FT101.F_CV"}, "at most 8"},
      {Args{"read", "DEMO:FT101"}, "no field"},
      {Args{"dump", "DEMO:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.F_CV"}, "at most 30"},
      {Args{"watch", "DEMO:FT101.F_CV", "--count", "0"}, "count"},
      {Args{"watch", "DEMO:FT101.F_CV", "--interval", "0"}, "interval"},
      {Args{"watch", "DEMO:FT101.F_CV", "--interval", "soon"}, "interval"},
      {Args{"write", "DEMO:FT101.F_CV"}, "pairs"},
      {Args{"write", "DEMO:FT101.F_CV", "1", "DEMO:LT101.F_CV"}, "pairs"},
      {Args{"error", "70000"}, "70000"},
      {Args{"error", "-1"}, "-1"},
      {Args{"error", "12x"}, "12x"},
  };
  for (const auto &[args, reason] : cases) {
    std::ostringstream out, err;
    std::istringstream in;
    Context context;
    context.out = &out;
    context.err = &err;
    context.own_node = OwnNode{"DEMO", 0};
    std::string joined;
    for (const std::string &a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(run_arguments(args, context, in), kExitBadInput);
    EXPECT_NE(err.str().find(reason), std::string::npos) << err.str();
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
  EXPECT_EQ(run_arguments({"read", "FT101.F_CV"}, context, in), kExitBadInput);
  EXPECT_NE(err.str().find("PVN_NODE"), std::string::npos) << err.str();

  // Without an own node, a node-less item is refused with the status.
  err.str("");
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
  EXPECT_EQ(run_arguments({"--help"}, context, in), kExitOk);
  for (const char *command : {"read", "write", "watch", "dump", "error", "shell", "--json"}) {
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
  EXPECT_EQ(run_shell(context, in, true), kExitBadInput);
  EXPECT_NE(out.str().find("quit"), std::string::npos);        // the help text
  EXPECT_NE(err.str().find("no field"), std::string::npos);    // the bad item
  EXPECT_NE(err.str().find("unterminated"), std::string::npos);
  EXPECT_EQ(err.str().find("NEVER"), std::string::npos);       // nothing after quit
  EXPECT_EQ(err.str().find("pvn> "), std::string::npos);       // quiet: no prompt
}

}  // namespace
}  // namespace pvn::cli
