// The pieces of the pvn tool that need no node: item names, value text,
// strict numbers, shell words, and the exit codes of bad command lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "tools/pvn/admin_text.h"
#include "tools/pvn/cli_app.h"
#include "tools/pvn/item_ref.h"
#include "tools/pvn/local_file.h"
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
      {Args{"tags", "DEMO"}, "type"},
      {Args{"tags", "DEMO", "0"}, "0 is reserved"},
      {Args{"tags", "DEMO", "150"}, "1 to 149"},
      {Args{"tags", "DEMO", "ABCDE"}, "at most 4"},
      {Args{"tags", "TOOLONGNODE", "AI"}, "at most 8"},
      {Args{"tags", "=EXCEL", "AI"}, "DDE application"},
      {Args{"tags", "DEMO", "AI", "--piece", "0"}, "piece"},
      {Args{"tags", "DEMO", "AI", "--piece", "1001"}, "piece"},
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
      {Args{"save"}, "node"},
      {Args{"save", "DEMO", std::string(260, 'f')}, "at most 259"},
      {Args{"reload", "DEMO", "a\nb.pdb"}, "control character"},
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
  EXPECT_EQ(run_shell(context, in, true), kExitBadInput);
  EXPECT_NE(out.str().find("quit"), std::string::npos);        // the help text
  EXPECT_NE(err.str().find("no field"), std::string::npos);    // the bad item
  EXPECT_NE(err.str().find("unterminated"), std::string::npos);
  EXPECT_EQ(err.str().find("NEVER"), std::string::npos);       // nothing after quit
  EXPECT_EQ(err.str().find("pvn> "), std::string::npos);       // quiet: no prompt
}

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
    EXPECT_EQ(arg.good(), *c.error == '\0');
    EXPECT_NE(arg.error.find(c.error), std::string::npos) << arg.error;
    EXPECT_EQ(arg.number.has_value(), c.number != 0);
    if (arg.number) {
      EXPECT_EQ(*arg.number, c.number);
    }
    EXPECT_EQ(arg.name, c.name);
  }
}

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
  char names[600] = {};
  uint16_t entries[150] = {}, sizes[150] = {}, used[150] = {};
  std::memcpy(names + 4 * 1, "AI", 2);
  std::memcpy(names + 4 * 7, "CALC", 4);  // four bytes, no NUL
  std::memcpy(names + 4 * 149, "LAST", 4);
  entries[1] = 1000, sizes[1] = 208, used[1] = 6;
  entries[7] = 50, sizes[7] = 204, used[7] = 0;
  entries[149] = 0xFFFF, sizes[149] = 1, used[149] = 65535;
  entries[2] = 9;  // a count without a name is no type
  std::vector<BlockTypeRow> rows = block_type_rows(names, entries, sizes, used);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].number, 7);
  EXPECT_EQ(rows[1].name, "CALC");
  EXPECT_EQ(block_type_name(names, 7), "CALC");
  EXPECT_EQ(block_type_name(names, 2), "");
  EXPECT_EQ(block_type_name(names, 150), "");
  EXPECT_EQ(format_block_types(rows),
            "TYPE  NAME  ENTRIES   SIZE   USED\n"
            "   1  AI       1000    208      6\n"
            "   7  CALC       50    204      0\n"
            " 149  LAST    65535      1  65535\n");
  EXPECT_EQ(json_block_type("DEMO", rows[0]),
            "{\"node\":\"DEMO\",\"type\":1,\"name\":\"AI\",\"entries\":1000,\"size\":208,\"used\":6}");
}

NodeEntry node_entry(const char *name, const char *physical, const char *machine) {
  NodeEntry entry{};  // byte 8 of each slot stays NUL, as the library leaves it
  std::memcpy(entry.names[0], name, strnlen(name, 8));
  std::memcpy(entry.names[1], physical, strnlen(physical, 8));
  std::memcpy(entry.names[2], machine, strnlen(machine, 8));
  return entry;
}

TEST(NodeListing, PiecesAreJoinedAndTheOwnNodeIsMarkedOnce) {
  NodeRows rows;
  const NodeEntry first[] = {node_entry("PLANT2", "SRV-A", "MACH-A"), node_entry("DEMO", "HOST", "HOST")};
  EXPECT_EQ(rows.add_piece(first, 2, false).size(), 2u);
  // The library's last piece: one more node, then the own node (DEMO again).
  const NodeEntry last[] = {node_entry("EIGHTBYT", "P", "M"), node_entry("demo", "demo", "demo")};
  std::vector<NodeRow> added = rows.add_piece(last, 2, true);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].name, "EIGHTBYT");
  ASSERT_EQ(rows.rows().size(), 3u);
  EXPECT_FALSE(rows.rows()[0].own);
  EXPECT_TRUE(rows.rows()[1].own);  // the own node keeps the names the services gave it
  EXPECT_EQ(rows.rows()[1].physical, "HOST");
  EXPECT_EQ(format_node_header() + format_node_row(rows.rows()[0]) + format_node_row(rows.rows()[1]),
            "NODE      PHYSICAL  MACHINE\n"
            "PLANT2    SRV-A     MACH-A\n"
            "DEMO      HOST      HOST      own node\n");
  EXPECT_EQ(json_node(rows.rows()[1]), "{\"node\":\"DEMO\",\"physical\":\"HOST\",\"machine\":\"HOST\",\"own\":true}");

  // A piece of only the own node (the services had nothing more).
  NodeRows alone;
  const NodeEntry own[] = {node_entry("SOLO", "SOLO", "SOLO")};
  alone.add_piece(own, 1, true);
  ASSERT_EQ(alone.rows().size(), 1u);
  EXPECT_TRUE(alone.rows()[0].own);
}

TEST(DatabaseFileNames, TheNodeGetsThemWhole) {
  EXPECT_EQ(check_database_file_name(""), "");  // the database's own file
  EXPECT_EQ(check_database_file_name("copy.pdb"), "");
  EXPECT_EQ(check_database_file_name("../x.pdb"), "");  // the node decides where files may go
  EXPECT_EQ(check_database_file_name(std::string(259, 'f')), "");
  EXPECT_NE(check_database_file_name(std::string(260, 'f')).find("at most 259"), std::string::npos);
  EXPECT_NE(check_database_file_name("a\x01.pdb"), "");
}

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
    EXPECT_EQ(out.str(), "\r" + std::string(17, ' ') + "\r");
    out.str("");
    progress.show(5, "tags");
  }
  // The end of the listing clears the line.
  EXPECT_EQ(out.str(), "\rDEMO AI: 5 tags\r" + std::string(15, ' ') + "\r");

  Progress nowhere(nullptr, "x: ");
  nowhere.show(1, "tags");  // a null stream: no terminal, or JSON
  nowhere.clear();
}

class LocalFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pvn_cli_files_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

TEST_F(LocalFiles, WrittenThroughATemporaryFileAndReadBackExactly) {
  const std::string path = (dir_ / "image.blk").string();
  std::ofstream(path) << "old content that is longer";
  const std::vector<uint8_t> bytes = {0, 1, 2, 0xFF, 0};
  EXPECT_EQ(write_file_replacing(path, bytes), "");
  // Only the target is there: the temporary file became it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
  FileSize size = regular_file_size(path);
  ASSERT_TRUE(size.size.has_value()) << size.error;
  EXPECT_EQ(*size.size, 5u);
  FileBytes back = read_file_exactly(path, 5);
  ASSERT_TRUE(back.bytes.has_value()) << back.error;
  EXPECT_EQ(*back.bytes, bytes);
  EXPECT_FALSE(read_file_exactly(path, 4).bytes.has_value());  // longer than expected
  EXPECT_FALSE(read_file_exactly(path, 6).bytes.has_value());  // shorter

  EXPECT_EQ(write_file_replacing(path, {}), "");
  EXPECT_EQ(*regular_file_size(path).size, 0u);
}

TEST_F(LocalFiles, FailuresSayWhyAndLeaveNothingBehind) {
  std::string why = write_file_replacing((dir_ / "no" / "such" / "x.blk").string(), {1});
  EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
  // A directory in the target's place: the rename fails, the temporary goes.
  std::filesystem::create_directories(dir_ / "taken" / "inside");
  why = write_file_replacing((dir_ / "taken").string(), {1});
  EXPECT_NE(why.find("cannot write"), std::string::npos) << why;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);

  EXPECT_NE(regular_file_size((dir_ / "taken").string()).error.find("not a regular file"), std::string::npos);
  EXPECT_NE(regular_file_size((dir_ / "missing").string()).error.find("cannot read"), std::string::npos);
  EXPECT_NE(read_file_exactly((dir_ / "missing").string(), 1).error.find("cannot read"), std::string::npos);
}

}  // namespace
}  // namespace pvn::cli
