// Runs the pvn program against the embedded demo node. Every test works on
// its own copy of the demo database, named by a configuration file of its
// own, so the shipped data/demo.pdb is never written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kProgram = PVN_CLI_PROGRAM;
const std::string kLocalTransport = PVN_LOCAL_TRANSPORT;
const fs::path kSourceDir = PVN_SOURCE_DIR;

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class PvnProgram : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("pvn_cli_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(random()));
    fs::create_directories(dir_);
    shipped_ = read_file(kSourceDir / "data" / "demo.pdb");
    ASSERT_FALSE(shipped_.empty());
    fs::copy_file(kSourceDir / "data" / "demo.pdb", dir_ / "demo.pdb");
    write_file(dir_ / "pvn.toml",
               "[node]\nname = \"DEMO\"\n\n"
               "[nodes.DEMO]\nlocal = true\ndatabase = \"demo.pdb\"\n\n"
               "[paths]\nnls = \"" + (kSourceDir / "data" / "nls").string() + "\"\n");
  }

  void TearDown() override {
    // Whatever the test wrote went to its own copy.
    EXPECT_EQ(read_file(kSourceDir / "data" / "demo.pdb"), shipped_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs "pvn ARGS" (ARGS as shell words) with input on standard input.
  // environment is put before the program, e.g. "PVN_NODE=demo".
  Outcome pvn(const std::string &args, const std::string &input = "", const std::string &environment = "") {
    write_file(dir_ / "in", input);
    return finish("cd '" + dir_.string() + "' && " + base_environment() + " " + environment + " '" + kProgram +
                  "' " + args + " <in >out 2>err; echo $? >rc");
  }

  // The test's configuration and transport, and nothing from the caller's
  // environment. The transport is named by path: under the sanitizers the
  // loader does not search next to libpvn.so (see the test below).
  std::string base_environment() const {
    return "env -u PVN_REMOTEDB -u PVN_NLSPATH -u PVN_NODE PVN_CONFIG='" + (dir_ / "pvn.toml").string() +
           "' PVN_LOCALDB='" + kLocalTransport + "'";
  }

  Outcome finish(const std::string &command) {
    Outcome result;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    result.out = read_file(dir_ / "out");
    result.err = read_file(dir_ / "err");
    std::string code = read_file(dir_ / "rc");
    result.code = code.empty() ? -1 : std::stoi(code);
    return result;
  }

  fs::path dir_;
  std::string shipped_;
};

// Shell words that wait (at most 10 s) until the program has printed two
// lines, so that its interrupt handler is in place.
const std::string kAfterTwoLines =
    "for i in $(seq 100); do [ \"$(wc -l <out)\" -ge 2 ] && break; sleep 0.1; done; ";

const std::regex kNumber("-?[0-9][0-9.e+-]*|-?inf|nan");

TEST_F(PvnProgram, ReadPrintsOneLinePerItem) {
  Outcome result = pvn("read DEMO:FT101.F_CV LT101.A_DESC");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  std::smatch value;
  ASSERT_TRUE(std::regex_match(lines[0], value, std::regex("DEMO:FT101\\.F_CV = (.*)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(value[1].str(), kNumber)) << lines[0];
  // A node-less item belongs to the own node.
  EXPECT_EQ(lines[1], "DEMO:LT101.A_DESC = Tank T-101 level");
}

TEST_F(PvnProgram, FindsTheTransportNextToTheLibrary) {
  Outcome result = finish("cd '" + dir_.string() + "' && " + base_environment() + " env -u PVN_LOCALDB '" +
                          kProgram + "' read DEMO:LT101.A_DESC </dev/null >out 2>err; echo $? >rc");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "DEMO:LT101.A_DESC = Tank T-101 level\n");
}

TEST_F(PvnProgram, OwnNodeComesFromTheEnvironment) {
  Outcome result = pvn("read LT101.A_DESC", "", "PVN_NODE=demo");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "demo:LT101.A_DESC = Tank T-101 level\n");

  Outcome bad = pvn("read LT101.A_DESC", "", "PVN_NODE=TOOLONGNODE");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("PVN_NODE"), std::string::npos) << bad.err;
}

TEST_F(PvnProgram, UnknownTagGivesItsStatusAndExitOne) {
  Outcome result = pvn("read DEMO:FT101.F_CV DEMO:NOSUCH.F_CV");
  EXPECT_EQ(result.code, 1);
  EXPECT_NE(result.out.find("DEMO:FT101.F_CV = "), std::string::npos) << result.out;  // the good item still prints
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.err, match, std::regex("pvn: DEMO:NOSUCH\\.F_CV: status ([0-9]+): (.+)\n")))
      << result.err;
  EXPECT_NE(match[1].str(), "0");

  Outcome json = pvn("--json read DEMO:NOSUCH.F_CV");
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out, "{\"node\":\"DEMO\",\"tag\":\"NOSUCH\",\"field\":\"F_CV\",\"value\":null,\"status\":" +
                          match[1].str() + ",\"error\":\"" + match[2].str() + "\"}\n");
}

TEST_F(PvnProgram, JsonReadGivesOneObjectPerItem) {
  Outcome result = pvn("read --json DEMO:FT101.F_CV DEMO:LT101.A_EGU");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("\\{\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"F_CV\",\"value\":-?[0-9][0-9.e+-]*,"
                           "\"status\":0,\"error\":\"\"\\}")))
      << lines[0];
  EXPECT_EQ(lines[1],
            "{\"node\":\"DEMO\",\"tag\":\"LT101\",\"field\":\"A_EGU\",\"value\":\"m\",\"status\":0,\"error\":\"\"}");
}

TEST_F(PvnProgram, ShellWritesAndReadsBackInOneProcess) {
  Outcome result = pvn("shell --quiet",
                      "write DEMO:FT101.A_DESC \"Feed flow, north line\"\n"
                      "read DEMO:FT101.A_DESC\n"
                      "write DEMO:FT101.F_HILIM 150.5\n"
                      "read DEMO:FT101.F_HILIM\n"
                      "write DEMO:FT101.F_HILIM 12abc\n"
                      "read DEMO:FT101.F_HILIM\n");
  EXPECT_EQ(result.code, 2) << result.err;  // the worst command: the bad number
  EXPECT_EQ(result.out,
            "DEMO:FT101.A_DESC <- Feed flow, north line\n"
            "DEMO:FT101.A_DESC = Feed flow, north line\n"
            "DEMO:FT101.F_HILIM <- 150.5\n"
            "DEMO:FT101.F_HILIM = 150.5\n"
            "DEMO:FT101.F_HILIM = 150.5\n");
  EXPECT_NE(result.err.find("pvn: DEMO:FT101.F_HILIM: '12abc' is not a 32-bit float"), std::string::npos) << result.err;
}

TEST_F(PvnProgram, WriteChecksTheValueAgainstTheItemsType) {
  Outcome good = pvn("write DEMO:FT101.F_HILIM 99");
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.out, "DEMO:FT101.F_HILIM <- 99\n");

  Outcome out_of_range = pvn("write DEMO:FT101.F_HILIM 1e39");
  EXPECT_EQ(out_of_range.code, 2);
  EXPECT_EQ(out_of_range.out, "");

  Outcome unknown = pvn("write DEMO:NOSUCH.F_HILIM 1");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("pvn: DEMO:NOSUCH.F_HILIM: status "), std::string::npos) << unknown.err;

  // With one unknown item nothing is written, and a script sees why.
  Outcome json = pvn("--json shell -q",
                     "write DEMO:FT101.F_HILIM 7 DEMO:NOSUCH.F_HILIM 1\n"
                     "read DEMO:FT101.F_HILIM\n");
  EXPECT_EQ(json.code, 1);
  std::vector<std::string> lines = lines_of(json.out);
  ASSERT_EQ(lines.size(), 2u) << json.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\{\"node\":\"DEMO\",\"tag\":\"NOSUCH\",\"field\":"
                                                    "\"F_HILIM\",\"value\":null,\"status\":[1-9][0-9]*,.*")))
      << lines[0];
  EXPECT_EQ(lines[1], "{\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"F_HILIM\",\"value\":120,"
                      "\"status\":0,\"error\":\"\"}");
}

TEST_F(PvnProgram, WatchTakesTheCountedSamples) {
  Outcome result = pvn("watch DEMO:FT101.F_CV DEMO:LT101.F_CV --count 2 --interval 0.1");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("time +DEMO:FT101\\.F_CV  DEMO:LT101\\.F_CV"))) << lines[0];
  const std::regex sample("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  ([* ])(\\S+) +([* ])(\\S+)");
  std::smatch first;
  ASSERT_TRUE(std::regex_match(lines[1], first, sample)) << lines[1];
  EXPECT_EQ(first[1].str(), "*");  // the first sample is new data
  EXPECT_EQ(first[3].str(), "*");
  EXPECT_TRUE(std::regex_match(first[2].str(), kNumber)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], sample)) << lines[2];
}

TEST_F(PvnProgram, WatchInJsonMarksChanges) {
  // A constant text, and a tag that does not exist: the failing item must
  // not make the good one look changed.
  Outcome result = pvn("--json watch DEMO:FT101.A_DESC DEMO:NOSUCH.A_DESC --count 2 --interval 0.05");
  EXPECT_EQ(result.code, 1);  // an item failed in the last sample
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  const std::string good =
      "\\{\"time\":\"[0-9 :.-]+\",\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"A_DESC\","
      "\"value\":\"Feed flow\",\"status\":0,\"error\":\"\",\"changed\":";
  const std::string bad =
      "\\{\"time\":\"[0-9 :.-]+\",\"node\":\"DEMO\",\"tag\":\"NOSUCH\",\"field\":\"A_DESC\","
      "\"value\":null,\"status\":1750,\"error\":\".+\",\"changed\":(true|false)\\}";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(good + "true\\}"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(bad))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(good + "false\\}"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(bad))) << lines[3];
}

TEST_F(PvnProgram, WatchEndsCleanlyOnInterrupt) {
  // Job control is off in sh -c, so the background job ignores SIGINT
  // unless the program catches it itself, as it must.
  std::string command = "cd '" + dir_.string() + "' && { " + base_environment() + " '" + kProgram +
                        "' watch DEMO:FT101.F_CV --interval 0.05 </dev/null >out 2>err & pid=$!; " +
                        kAfterTwoLines + "kill -INT $pid; wait $pid; echo $? >rc; }";
  Outcome result = finish(command);
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 2u) << result.out;
  EXPECT_EQ(result.out.back(), '\n');  // no half line
}

TEST_F(PvnProgram, InterruptEndsTheWatchButNotTheShell) {
  write_file(dir_ / "in", "watch DEMO:FT101.F_CV --interval 0.05\nread DEMO:LT101.A_DESC\n");
  Outcome result = finish("cd '" + dir_.string() + "' && { " + base_environment() + " '" + kProgram +
                          "' shell -q <in >out 2>err & pid=$!; " + kAfterTwoLines + "kill -INT $pid; wait $pid; echo $? >rc; }");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 3u) << result.out;  // the header, samples, then the read
  EXPECT_EQ(lines.back(), "DEMO:LT101.A_DESC = Tank T-101 level");
}

TEST_F(PvnProgram, DumpShowsAddressStatusAndValue) {
  Outcome result = pvn("dump DEMO:FT101.F_CV");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find("\n  node    DEMO\n  tag     FT101\n  field   F_CV\n  MACH    4 (float)\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n  SIZE    4\n  status  0\n  value   "), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("  TYPE    0\n"), std::string::npos) << result.out;  // resolved to a block type

  Outcome json = pvn("--json dump DEMO:NOSUCH.F_CV");
  EXPECT_EQ(json.code, 1);
  EXPECT_NE(json.out.find("\"address\":{\"MACH\":"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"value\":null"), std::string::npos) << json.out;
}

TEST_F(PvnProgram, ErrorGivesTheTextOfAStatus) {
  Outcome result = pvn("error 1750 0");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("1750: .+"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("0: .+"))) << lines[1];

  Outcome bad = pvn("error 65536");
  EXPECT_EQ(bad.code, 2);
}

TEST_F(PvnProgram, MalformedItemsExitWithTwo) {
  for (const char *item : {"TOOLONGNODE:FT101.F_CV", "DEMO:FT101", "DEMO:FT101.FIELDNAMEOFTWENTYBYT"}) {
    SCOPED_TRACE(item);
    Outcome result = pvn(std::string("read ") + item);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("pvn: "), std::string::npos);
  }
}

}  // namespace
