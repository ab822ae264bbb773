// Runs the pvn program against the embedded demo node. Every test works on
// its own copy of the demo database, named by a configuration file of its
// own, so the shipped data/demo.pdb is never written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// kProgram is the pvn executable every command runs, kLocalTransport the transport that
// base_environment names through PVN_LOCALDB, and kSourceDir the tree holding data/demo.pdb and
// data/nls.
const std::string kProgram = PVN_CLI_PROGRAM;
const std::string kLocalTransport = PVN_LOCAL_TRANSPORT;
const fs::path kSourceDir = PVN_SOURCE_DIR;

// A file that cannot be opened reads as an empty string; finish() relies on this for rc, out and
// err.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Opens with truncation, so each call replaces the file's whole content.
void write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Splits on '\n' without keeping it. A trailing newline adds no empty entry, but an empty line
// inside the text does: "a\n\n" gives {"a", ""}.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A loopback port that nothing listens on (bound, then let go).
int unused_port() {
  // The zeroed address has port 0, so bind lets the kernel choose a free port, and getsockname
  // reads that choice back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback port";
  }
  // Closing the socket frees the port again, so a connection to it finds no listener. If any call
  // failed, the value returned may be 0.
  if (fd >= 0) close(fd);
  return ntohs(address.sin_port);
}

// Result of one pvn run. code comes from the file rc and stays -1 when rc is empty; out and err
// are the whole of the redirected standard output and standard error.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class PvnProgram : public testing::Test {
 protected:
  // Each test gets a fresh directory under the temporary directory. Its name joins the test's name
  // with a random number, so concurrent runs of the same test do not share files.
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("pvn_cli_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(random()));
    fs::create_directories(dir_);
    // The shipped database is kept in memory so that TearDown can prove it is unchanged.
    shipped_ = read_file(kSourceDir / "data" / "demo.pdb");
    ASSERT_FALSE(shipped_.empty());
    fs::copy_file(kSourceDir / "data" / "demo.pdb", dir_ / "demo.pdb");
    fs::create_directories(dir_ / "old");
    // A second copy serves the node OLD, so changes made through one node never reach the other's
    // file.
    fs::copy_file(kSourceDir / "data" / "demo.pdb", dir_ / "old" / "demo.pdb");
    // OLD answers only the legacy pseudo-fields; PLANT2 is a remote node
    // that nothing here asks, only lists.
    write_file(dir_ / "pvn.toml",
               "[node]\nname = \"DEMO\"\n\n"
               "[nodes.DEMO]\nlocal = true\ndatabase = \"demo.pdb\"\n\n"
               "[nodes.OLD]\nlocal = true\ndatabase = \"old/demo.pdb\"\nlegacy = true\n\n"
               "[nodes.PLANT2]\naddress = \"127.0.0.1:7420\"\n\n"
               "[alarms]\ndatabase = \"alarms.db\"\n[alarms.numbers]\n42 = \"PUMPQ\"\n\n"
               "[security]\nusers = \"users.db\"\n\n"
               "[paths]\nnls = \"" + (kSourceDir / "data" / "nls").string() + "\"\n");
  }

  // remove_all is given an error_code, so a directory that cannot be removed does not throw out of
  // TearDown.
  void TearDown() override {
    // Whatever the test wrote went to its own copy.
    EXPECT_EQ(read_file(kSourceDir / "data" / "demo.pdb"), shipped_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs "pvn ARGS" (ARGS as shell words) with input on standard input.
  // environment is put before the program, e.g. "PVN_NODE=demo".
  Outcome pvn(const std::string &args, const std::string &input = "", const std::string &environment = "") {
    // The input file is written on every call, even when empty, so the program never reads from
    // the caller's terminal.
    write_file(dir_ / "in", input);
    // environment comes after base_environment's assignments inside the same env call, so a
    // caller's NAME=VALUE is applied later and wins over an earlier assignment of the same name.
    // Redirections inside args, such as "3<pw", apply to the program.
    return finish("cd '" + dir_.string() + "' && " + base_environment() + " " + environment + " '" + kProgram +
                  "' " + args + " <in >out 2>err; echo $? >rc");
  }

  // The test's configuration and transport, and nothing from the caller's
  // environment. The transport is named by path: under the sanitizers the
  // loader does not search next to libpvn.so (see the test below).
  std::string base_environment() const {
    // env -u drops any PVN_REMOTEDB, PVN_NLSPATH and PVN_NODE inherited from the caller before the
    // test's own PVN_CONFIG and PVN_LOCALDB are set.
    return "env -u PVN_REMOTEDB -u PVN_NLSPATH -u PVN_NODE PVN_CONFIG='" + (dir_ / "pvn.toml").string() +
           "' PVN_LOCALDB='" + kLocalTransport + "'";
  }

  // std::system is expected to return 0 because every command ends in "echo $? >rc". The program's
  // own status is read back from rc, and -1 stands for an rc that was never written.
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

// The first alternative accepts decimal and exponent forms such as "-1.5e+03"; the others accept
// infinities and NaN. It is used with regex_match, so the whole value must fit.
const std::regex kNumber("-?[0-9][0-9.e+-]*|-?inf|nan");

// A time as pvn writes it, up to its zone's offset; and a zone of an
// uncommon offset (TZ as POSIX spells a rule), in which every time shows
// "+05:45".
const std::string kTime = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
// The value is single-quoted so that the shell does not take '<' and '>' as redirections.
const std::string kNepal = "TZ='<+0545>-5:45'";

// The library's own lines stay off stderr unless -v asks for them; a
// configuration that does not load is told by the tool, with the line at
// fault.
TEST_F(PvnProgram, LibraryLinesStayOffStderrAndABadConfigurationIsToldWithItsLine) {
  // The bracket of [nodes.DEMO is left open on the third line, so the message must point at
  // pvn.toml:3.
  write_file(dir_ / "pvn.toml", "[node]\nname = \"DEMO\"\n[nodes.DEMO\nlocal = true\n");
  const Outcome quiet = pvn("read DEMO:FT101.F_CV");
  EXPECT_EQ(quiet.code, 1);
  // Exactly two lines and nothing else: the status line, then the tool's explanation naming the
  // file and line.
  EXPECT_TRUE(std::regex_match(quiet.err, std::regex("pvn: DEMO:FT101\\.F_CV: status 1628: [^\n]+\n"
                                                     "pvn: DEMO:FT101\\.F_CV: the configuration could not be "
                                                     "loaded: [^\n]*pvn\\.toml:3:[^\n]+\n")))
      << quiet.err;
  // With -v the node services' own line reaches stderr as well.
  const Outcome verbose = pvn("-v read DEMO:FT101.F_CV");
  EXPECT_EQ(verbose.code, 1);
  EXPECT_NE(verbose.err.find("pvn node services: configuration not loaded: "), std::string::npos) << verbose.err;

  // A database that cannot be loaded: the transport's reason goes to the
  // journal, and stderr has the tool's lines alone.
  write_file(dir_ / "pvn.toml", "[node]\nname = \"DEMO\"\n[nodes.DEMO]\nlocal = true\ndatabase = \"gone.pdb\"\n");
  const Outcome missing = pvn("read DEMO:FT101.F_CV");
  EXPECT_EQ(missing.code, 1);
  // Stderr may hold one or more lines, but each must be a pvn line for the item.
  EXPECT_TRUE(std::regex_match(missing.err, std::regex("(pvn: DEMO:FT101\\.F_CV: [^\n]+\n)+"))) << missing.err;
  // With -v the transport's own reason shows, under its "pvn_localdb: " prefix.
  EXPECT_NE(pvn("-v read DEMO:FT101.F_CV").err.find("pvn_localdb: "), std::string::npos);
}

TEST_F(PvnProgram, ReadPrintsOneLinePerItem) {
  // One item with a node and one without, in a single read.
  Outcome result = pvn("read DEMO:FT101.F_CV LT101.A_DESC");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  std::smatch value;
  ASSERT_TRUE(std::regex_match(lines[0], value, std::regex("DEMO:FT101\\.F_CV = (.*)"))) << lines[0];
  // Only the form of the value is checked, so the test does not depend on the value the demo
  // database holds.
  EXPECT_TRUE(std::regex_match(value[1].str(), kNumber)) << lines[0];
  // A node-less item belongs to the own node.
  EXPECT_EQ(lines[1], "DEMO:LT101.A_DESC = Tank T-101 level");
}

TEST_F(PvnProgram, FindsTheTransportNextToTheLibrary) {
  // The second env removes PVN_LOCALDB again after base_environment set it, so the program has to
  // find its transport without the variable.
  Outcome result = finish("cd '" + dir_.string() + "' && " + base_environment() + " env -u PVN_LOCALDB '" +
                          kProgram + "' read DEMO:LT101.A_DESC </dev/null >out 2>err; echo $? >rc");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "DEMO:LT101.A_DESC = Tank T-101 level\n");
}

TEST_F(PvnProgram, OwnNodeComesFromTheEnvironment) {
  // Names are printed as the node holds them: the configured node name,
  // the tag and the field in upper case.
  Outcome result = pvn("read lt101.a_desc", "", "PVN_NODE=demo");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "DEMO:LT101.A_DESC = Tank T-101 level\n");

  // A node name the tool refuses (the same name is refused as an item's node in
  // MalformedItemsExitWithTwo) is bad input, exit 2, and the message names the variable.
  Outcome bad = pvn("read LT101.A_DESC", "", "PVN_NODE=TOOLONGNODE");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("PVN_NODE"), std::string::npos) << bad.err;
}

TEST_F(PvnProgram, UnknownTagGivesItsStatusAndExitOne) {
  // One good item and one unknown item: exit 1, yet the good one is read and printed.
  Outcome result = pvn("read DEMO:FT101.F_CV DEMO:NOSUCH.F_CV");
  EXPECT_EQ(result.code, 1);
  EXPECT_NE(result.out.find("DEMO:FT101.F_CV = "), std::string::npos) << result.out;  // the good item still prints
  std::smatch match;
  // Captures the status number and its text, so the JSON run below can be checked against the same
  // pair.
  ASSERT_TRUE(std::regex_search(result.err, match, std::regex("pvn: DEMO:NOSUCH\\.F_CV: status ([0-9]+): (.+)\n")))
      << result.err;
  EXPECT_NE(match[1].str(), "0");

  Outcome json = pvn("--json read DEMO:NOSUCH.F_CV");
  EXPECT_EQ(json.code, 1);
  // The JSON object must carry exactly the status and error text of the text run, so both forms
  // report a failure alike.
  EXPECT_EQ(json.out, "{\"node\":\"DEMO\",\"tag\":\"NOSUCH\",\"field\":\"F_CV\",\"value\":null,\"status\":" +
                          match[1].str() + ",\"error\":\"" + match[2].str() + "\"}\n");
}

TEST_F(PvnProgram, JsonReadGivesOneObjectPerItem) {
  // --json is accepted after the command as well as before it.
  Outcome result = pvn("read --json DEMO:FT101.F_CV DEMO:LT101.A_EGU");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("\\{\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"F_CV\",\"value\":-?[0-9][0-9.e+-]*,"
                           "\"status\":0,\"error\":\"\"\\}")))
      << lines[0];
  // A text value is quoted, unlike the bare number in the first object.
  EXPECT_EQ(lines[1],
            "{\"node\":\"DEMO\",\"tag\":\"LT101\",\"field\":\"A_EGU\",\"value\":\"m\",\"status\":0,\"error\":\"\"}");
}

TEST_F(PvnProgram, ShellWritesAndReadsBackInOneProcess) {
  // Six commands in one process; the fifth gives a value that is not a number.
  Outcome result = pvn("shell --quiet",
                      "write DEMO:FT101.A_DESC \"Feed flow, north line\"\n"
                      "read DEMO:FT101.A_DESC\n"
                      "write DEMO:FT101.F_HILIM 150.5\n"
                      "read DEMO:FT101.F_HILIM\n"
                      "write DEMO:FT101.F_HILIM 12abc\n"
                      "read DEMO:FT101.F_HILIM\n");
  // The shell exits with the highest code of its commands. With a 0 and a 2 here it is 2;
  // MessagesSayWhatDidNotResolve shows a 1 and a 2 giving 2 as well.
  EXPECT_EQ(result.code, 2) << result.err;  // the worst command: the bad number
  // The bad fifth command prints nothing to stdout, and the sixth still reads the 150.5 of the
  // third.
  EXPECT_EQ(result.out,
            "DEMO:FT101.A_DESC <- Feed flow, north line\n"
            "DEMO:FT101.A_DESC = Feed flow, north line\n"
            "DEMO:FT101.F_HILIM <- 150.5\n"
            "DEMO:FT101.F_HILIM = 150.5\n"
            "DEMO:FT101.F_HILIM = 150.5\n");
  EXPECT_NE(result.err.find("pvn: line 5: DEMO:FT101.F_HILIM: '12abc' is not a number"), std::string::npos)
      << result.err;
}

TEST_F(PvnProgram, UsersWriteUnderTheirIdentityAndTheAuditTrailShowsIt) {
  // Passwords reach the program through descriptor 3, which the shell opens on these files
  // ("3<pw").
  write_file(dir_ / "pw", "s3cret!\n");
  write_file(dir_ / "bad", "guess\n");
  Outcome added = pvn("user add OPER1 --password-fd 3 3<pw");
  EXPECT_EQ(added.code, 0) << added.err;
  // A second add of the same name fails with exit 1, unlike a malformed call (2).
  EXPECT_EQ(pvn("user add OPER1 --password-fd 3 3<pw").code, 1);
  EXPECT_EQ(pvn("user list").out, "OPER1\n");
  // Descriptor 9 is not open, so the password cannot be read: bad input, exit 2.
  EXPECT_EQ(pvn("user add OPER2 --password-fd 9").code, 2);  // not an open descriptor

  // A wrong password writes nothing; the right one writes.
  Outcome refused = pvn("shell -q 3<bad",
                        "write --user OPER1 --password-fd 3 DEMO:FT101.A_DESC intruder\n"
                        "read DEMO:FT101.A_DESC\n");
  EXPECT_EQ(refused.code, 1);
  // The description is still the demo value, so the refused write changed nothing.
  EXPECT_EQ(refused.out, "DEMO:FT101.A_DESC = Feed flow\n");
  EXPECT_NE(refused.err.find("wrong user or password"), std::string::npos) << refused.err;
  // The wrong password must not be echoed in the message.
  EXPECT_EQ(refused.err.find("guess"), std::string::npos) << refused.err;
  Outcome written = pvn("shell -q 3<pw",
                        "write --user OPER1 --password-fd 3 DEMO:FT101.A_DESC 'by OPER1'\n"
                        "read DEMO:FT101.A_DESC\n");
  EXPECT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(written.out, "DEMO:FT101.A_DESC <- by OPER1\nDEMO:FT101.A_DESC = by OPER1\n");

  // The trail's times are local, with the zone's offset.
  Outcome audit = pvn("audit", "", kNepal);
  EXPECT_EQ(audit.code, 0) << audit.err;
  std::vector<std::string> lines = lines_of(audit.out);
  ASSERT_EQ(lines.size(), 2u) << audit.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTime + "\\+05:45  OPER1  DEMO:FT101\\.A_DESC  refused 7301")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTime + "\\+05:45  OPER1  DEMO:FT101\\.A_DESC  written")))
      << lines[1];
  Outcome json = pvn("--json audit", "", kNepal);
  EXPECT_TRUE(std::regex_search(json.out, std::regex("^\\{\"time\":\"" + kTime + "\\+05:45\",\"user\":\"OPER1\"")))
      << json.out;
  // Neither store may hold the password as written.
  for (const char *file : {"users.db", "alarms.db"}) {
    EXPECT_EQ(read_file(dir_ / file).find("s3cret!"), std::string::npos) << file;
  }

  // Deleting removes the user from the list; a second delete of the same name fails with exit 1.
  EXPECT_EQ(pvn("user delete OPER1").code, 0);
  EXPECT_EQ(pvn("user list").out, "");
  EXPECT_EQ(pvn("user delete OPER1").code, 1);
}

// A write under a user's identity when the user store cannot be opened (a
// folder where its file should be, as a build without a store has none):
// no password could have been right, and the hint says so.
TEST_F(PvnProgram, IdentityWriteWithoutAUserStoreSaysNoUserCanBeChecked) {
  // A directory where users.db should be stands for a store that cannot be opened.
  fs::create_directories(dir_ / "users.db");
  write_file(dir_ / "pw", "s3cret!\n");
  Outcome refused = pvn("write --user OPER1 --password-fd 3 DEMO:FT101.A_DESC intruder 3<pw");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("the user store cannot be opened (status 7303)"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("wrong user or password"), std::string::npos) << refused.err;
  // The refused write left the description at its demo value.
  EXPECT_EQ(pvn("read DEMO:FT101.A_DESC").out, "DEMO:FT101.A_DESC = Feed flow\n");
}

// pvn user refuses a name with a blank or control character before it reads
// a password (descriptor 9 is not open), and an empty password, saying why;
// a name in another case is the same user, for administration and writes.
TEST_F(PvnProgram, UserNamesFoldAndBadNamesAndEmptyPasswordsAreRefused) {
  write_file(dir_ / "pw", "s3cret!\n");
  write_file(dir_ / "empty", "\n");
  // OPER1 exists before the cases run, so the last case meets it as "oper1".
  ASSERT_EQ(pvn("user add OPER1 --password-fd 3 3<pw").code, 0);
  struct Case {
    const char *args;
    int code;
    const char *says;
  };
  // Blanks inside or before a name and a tab all fail with "must be one word"; a password file
  // holding only a newline counts as empty; "oper1" collides with OPER1 and so exists already
  // (exit 1, not 2).
  const Case cases[] = {
      {"user add 'OPER 2' --password-fd 9", 2, "user name 'OPER 2' must be one word"},
      {"user add ' OPER2' --password-fd 9", 2, "must be one word"},
      {"user add 'OPER\t2' --password-fd 9", 2, "must be one word"},
      {"user passwd 'OPER 1' --password-fd 9", 2, "must be one word"},
      {"user add OPER2 --password-fd 3 3<empty", 2, "the password must not be empty"},
      {"user passwd OPER1 --password-fd 3 3<empty", 2, "the password must not be empty"},
      {"user add oper1 --password-fd 3 3<pw", 1, "exists already"},
  };
  // Each case runs in its own process; both the code and the reason in stderr are checked.
  for (const Case &c : cases) {
    const Outcome refused = pvn(c.args);
    EXPECT_EQ(refused.code, c.code) << c.args << "\n" << refused.err;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << c.args << "\n" << refused.err;
  }
  // None of the refused calls added a user.
  EXPECT_EQ(pvn("user list").out, "OPER1\n");

  // The lower-case name writes with OPER1's password, so it is the same user.
  Outcome written = pvn("write --user oper1 --password-fd 3 DEMO:FT101.A_DESC 'by oper1' 3<pw");
  EXPECT_EQ(written.code, 0) << written.err;
  write_file(dir_ / "new", "n3w\n");
  // Changing the password through "Oper1" changes OPER1's: the old password then fails with exit
  // 1.
  EXPECT_EQ(pvn("user passwd Oper1 --password-fd 3 3<new").code, 0);
  EXPECT_EQ(pvn("write --user OPER1 --password-fd 3 DEMO:FT101.A_DESC again 3<pw").code, 1);
  // Deleting through "oPER1" removes the one user, so the list is empty again.
  EXPECT_EQ(pvn("user delete oPER1").code, 0);
  EXPECT_EQ(pvn("user list").out, "");
}

TEST_F(PvnProgram, MessagesGoToTheQueuesAndAreListed) {
  // One free text, then sender 5 with message number 12; both go to the queues without output
  // checks.
  EXPECT_EQ(pvn("send-text 'Tank low'").code, 0);
  EXPECT_EQ(pvn("send-msg 5 12").code, 0);
  Outcome listed = pvn("alarms --json", "", kNepal);
  EXPECT_EQ(listed.code, 0) << listed.err;
  std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 2u) << listed.out;
  // The free text comes first, on the queue AlmUserQ, with a local time in the Nepal zone.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^\\{\"queue\":\"AlmUserQ\",\"time\":\"" + kTime + "\\+05:45\",")))
      << lines[0];
  Outcome text = pvn("alarms", "", kNepal);
  // The text listing shows the time and the text separated by two blanks.
  EXPECT_TRUE(std::regex_match(lines_of(text.out).at(0), std::regex(kTime + "\\+05:45  Tank low"))) << text.out;
  EXPECT_NE(lines[0].find("\"text\":\"Tank low\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"sender\":5"), std::string::npos) << lines[1];
  // The numbered message is listed with its text filled in, not only its number.
  EXPECT_NE(lines[1].find("\"text\":\"Pump started.\""), std::string::npos) << lines[1];
  // PUMPQ is configured (number 42) but nothing was sent to it, so its listing is empty.
  EXPECT_EQ(pvn("alarms PUMPQ").out, "");
  // An unconfigured queue fails with exit 1 and names status 7201.
  Outcome unknown = pvn("alarms NOSUCHQ");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("7201"), std::string::npos) << unknown.err;
  // Sender 0 and message 70000 are refused as bad input, exit 2, before anything is filed.
  EXPECT_EQ(pvn("send-msg 0 12").code, 2);
  EXPECT_EQ(pvn("send-msg 5 70000").code, 2);
}

// Input that would file an empty message, or that cannot be read, is
// refused with the reason, and nothing is filed.
TEST_F(PvnProgram, EmptyMessagesAndUnreadableItemFilesAreRefusedWithTheReason) {
  // All three inputs must be refused as bad input (exit 2), each with its own reason.
  const struct {
    const char *arguments;
    const char *reason;
  } cases[] = {
      {"send-text ''", "the text is empty"},
      {"send-msg 5 65000", "message 65000 has no text: an empty message is not filed"},
      {"read -f /nonexistent/items", "cannot read the item file /nonexistent/items: No such file or directory"},
  };
  for (const auto &c : cases) {
    const Outcome o = pvn(c.arguments);
    EXPECT_EQ(o.code, 2) << c.arguments;
    EXPECT_NE(o.err.find(c.reason), std::string::npos) << c.arguments << ": " << o.err;
  }
  // No case filed anything, so the JSON listing of the queues is empty.
  EXPECT_EQ(pvn("alarms --json").out, "");
}

TEST_F(PvnProgram, AlarmsFollowShowsNewRecords) {
  // One record exists before the follow starts, so its first line comes from what is already
  // filed.
  ASSERT_EQ(pvn("send-text first").code, 0);
  // Like kAfterTwoLines, but it waits for one line: the record that was already there.
  const std::string after_one = "for i in $(seq 100); do [ \"$(wc -l <out)\" -ge 1 ] && break; sleep 0.1; done; ";
  // The follow runs in the background; a second process files "second", and once two lines are out
  // the follow is interrupted. wait hands its exit status to rc.
  std::string command = "cd '" + dir_.string() + "' && { " + base_environment() + " '" + kProgram +
                        "' alarms --follow </dev/null >out 2>err & pid=$!; " + after_one + base_environment() +
                        " '" + kProgram + "' send-text second; " + kAfterTwoLines +
                        "kill -INT $pid; wait $pid; echo $? >rc; }";
  // An interrupted follow must end with exit 0 after printing both records.
  Outcome result = finish(command);
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_NE(lines[0].find("  first"), std::string::npos);
  EXPECT_NE(lines[1].find("  second"), std::string::npos);
}

TEST_F(PvnProgram, WriteChecksTheValueAgainstTheItemsType) {
  // An in-range number is written and echoed with "<-".
  Outcome good = pvn("write DEMO:FT101.F_HILIM 99");
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.out, "DEMO:FT101.F_HILIM <- 99\n");

  // 1e39 exceeds the largest 32-bit float, 3.4028235e+38, so the tool refuses it as bad input and
  // prints nothing.
  Outcome out_of_range = pvn("write DEMO:FT101.F_HILIM 1e39");
  EXPECT_EQ(out_of_range.code, 2);
  EXPECT_EQ(out_of_range.out, "");

  // An unknown tag fails at the node with exit 1 and a status line.
  Outcome unknown = pvn("write DEMO:NOSUCH.F_HILIM 1");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("pvn: DEMO:NOSUCH.F_HILIM: status "), std::string::npos) << unknown.err;

}

TEST_F(PvnProgram, WriteReportsEveryItemAndWritesWhatResolves) {
  // An unknown item in the middle: the others are written all the same,
  // and every item is reported.
  Outcome text = pvn("shell -q",
                     "write DEMO:FT101.F_HILIM 7 DEMO:NOSUCH.F_HILIM 1 DEMO:LT101.A_DESC level\n"
                     "read DEMO:FT101.F_HILIM DEMO:LT101.A_DESC\n");
  // Exit 1 for the unknown item, though the two good items were written.
  EXPECT_EQ(text.code, 1);
  // The unknown item has no stdout line; the read afterwards proves both good values landed.
  EXPECT_EQ(text.out,
            "DEMO:FT101.F_HILIM <- 7\n"
            "DEMO:LT101.A_DESC <- level\n"
            "DEMO:FT101.F_HILIM = 7\n"
            "DEMO:LT101.A_DESC = level\n");
  EXPECT_TRUE(std::regex_search(text.err, std::regex("pvn: line 1: DEMO:NOSUCH\\.F_HILIM: status 1750: .+\n")))
      << text.err;

  // In JSON every item of the write is reported, the failing one too, with value null.
  Outcome json = pvn("--json shell -q",
                     "write DEMO:FT101.F_HILIM 7 DEMO:NOSUCH.F_HILIM 1\n"
                     "read DEMO:FT101.F_HILIM\n");
  EXPECT_EQ(json.code, 1);
  std::vector<std::string> lines = lines_of(json.out);
  // Two objects for the write and one for the read.
  ASSERT_EQ(lines.size(), 3u) << json.out;
  EXPECT_EQ(lines[0], "{\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"F_HILIM\",\"value\":7,"
                      "\"status\":0,\"error\":\"\"}");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\{\"node\":\"DEMO\",\"tag\":\"NOSUCH\",\"field\":"
                                                    "\"F_HILIM\",\"value\":null,\"status\":1750,.*")))
      << lines[1];
  EXPECT_EQ(lines[2], "{\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"F_HILIM\",\"value\":7,"
                      "\"status\":0,\"error\":\"\"}");

  // A value the node refuses is reported as not written (null).
  Outcome refused = pvn("--json write DEMO:FT101.E_CV 1e308");
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(std::regex_match(refused.out, std::regex(".*\"value\":null,\"status\":1321,.*\n"))) << refused.out;
}

TEST_F(PvnProgram, WatchTakesTheCountedSamples) {
  // Two items over two samples: one header line and one line per sample.
  Outcome result = pvn("watch DEMO:FT101.F_CV DEMO:LT101.F_CV --count 2 --interval 0.1");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  // The header pads "time" to the width of a time column. kTime is 23 characters and the offset
  // "+hh:mm" 6, so 29; with the two separating blanks that is 31, which is 4 for "time" plus the
  // 27 blanks.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("time {27}DEMO:FT101\\.F_CV  DEMO:LT101\\.F_CV"))) << lines[0];
  // Each value is preceded by a mark, '*' or a blank; the captures are mark and value for each of
  // the two items.
  const std::regex sample(kTime + "[+-][0-9]{2}:[0-9]{2}  ([* ])(\\S+) +([* ])(\\S+)");
  std::smatch first;
  ASSERT_TRUE(std::regex_match(lines[1], first, sample)) << lines[1];
  EXPECT_EQ(first[1].str(), "*");  // the first sample is new data
  EXPECT_EQ(first[3].str(), "*");
  EXPECT_TRUE(std::regex_match(first[2].str(), kNumber)) << lines[1];
  // The second sample only has to keep the form; its marks depend on whether the flow changed.
  EXPECT_TRUE(std::regex_match(lines[2], sample)) << lines[2];
}

TEST_F(PvnProgram, WatchInJsonMarksChanges) {
  // A constant text, and a tag that does not exist: the failing item must
  // not make the good one look changed.
  Outcome result = pvn("--json watch DEMO:FT101.A_DESC DEMO:NOSUCH.A_DESC --count 2 --interval 0.05", "", kNepal);
  EXPECT_EQ(result.code, 1);  // an item failed in the last sample
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  const std::string good =
      "\\{\"time\":\"" + kTime + "\\+05:45\","
      "\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"A_DESC\","
      "\"value\":\"Feed flow\",\"status\":0,\"error\":\"\",\"changed\":";
  const std::string bad =
      "\\{\"time\":\"" + kTime + "\\+05:45\",\"node\":\"DEMO\",\"tag\":\"NOSUCH\",\"field\":\"A_DESC\","
      "\"value\":null,\"status\":1750,\"error\":\".+\",\"changed\":(true|false)\\}";
  // The constant text is marked changed in the first sample and unchanged in the second.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(good + "true\\}"))) << lines[0];
  // The failing item may be marked either way; the point is that the good item stays false.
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
  // An interrupted watch exits 0.
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 2u) << result.out;
  // The last byte written is a newline, so the interrupt never cut a line in half.
  EXPECT_EQ(result.out.back(), '\n');  // no half line
}

TEST_F(PvnProgram, InterruptEndsTheWatchButNotTheShell) {
  // The watch has no count and runs until interrupted; the read follows it on the next line.
  write_file(dir_ / "in", "watch DEMO:FT101.F_CV --interval 0.05\nread DEMO:LT101.A_DESC\n");
  Outcome result = finish("cd '" + dir_.string() + "' && { " + base_environment() + " '" + kProgram +
                          "' shell -q <in >out 2>err & pid=$!; " + kAfterTwoLines + "kill -INT $pid; wait $pid; echo $? >rc; }");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  // At least the header, one sample and the read line.
  ASSERT_GE(lines.size(), 3u) << result.out;  // the header, samples, then the read
  EXPECT_EQ(lines.back(), "DEMO:LT101.A_DESC = Tank T-101 level");
}

TEST_F(PvnProgram, DumpShowsAddressStatusAndValue) {
  Outcome result = pvn("dump DEMO:FT101.F_CV");
  EXPECT_EQ(result.code, 0) << result.err;
  // The address part lists node, tag, field and MACH with its type name, in this order.
  EXPECT_NE(result.out.find("\n  node    DEMO\n  tag     FT101\n  field   F_CV\n  MACH    4 (float)\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\n  SIZE    4\n  status  0\n  value   "), std::string::npos) << result.out;
  // TYPE shows the block type the lookup found, never 0.
  EXPECT_EQ(result.out.find("  TYPE    0\n"), std::string::npos) << result.out;  // resolved to a block type

  // An unknown item still yields an address object and a null value, with exit 1.
  Outcome json = pvn("--json dump DEMO:NOSUCH.F_CV");
  EXPECT_EQ(json.code, 1);
  EXPECT_NE(json.out.find("\"address\":{\"MACH\":"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"value\":null"), std::string::npos) << json.out;
}

TEST_F(PvnProgram, ErrorGivesTheTextOfAStatus) {
  // Two statuses, one line each, in the order asked.
  Outcome result = pvn("error 1750 0");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("1750: .+"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("0: .+"))) << lines[1];

  // 65536 is refused as bad input, exit 2.
  Outcome bad = pvn("error 65536");
  EXPECT_EQ(bad.code, 2);
}

TEST_F(PvnProgram, MalformedItemsExitWithTwo) {
  // A node name too long, an item without a field, and a 20-character field name are each refused
  // before any lookup.
  for (const char *item : {"TOOLONGNODE:FT101.F_CV", "DEMO:FT101", "DEMO:FT101.FIELDNAMEOFTWENTYBYT"}) {
    SCOPED_TRACE(item);
    Outcome result = pvn(std::string("read ") + item);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.out, "");
    // The message comes on stderr under the "pvn: " prefix.
    EXPECT_NE(result.err.find("pvn: "), std::string::npos);
  }
}

TEST_F(PvnProgram, OutputThatCannotBeWrittenIsAnError) {
  // Without /dev/full the full-disk case cannot be made, so the whole test is skipped.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char *name;
    std::string redirect;
    const char *reason;
  } cases[] = {
      {"full disk", ">/dev/full", "No space left on device"},
      {"closed", ">&-", "standard output is closed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A read, a JSON tag listing and a status text: each output path must report the failed write.
    for (const char *args : {"read DEMO:FT101.F_CV", "--json tags DEMO AI", "error 1750"}) {
      SCOPED_TRACE(args);
      Outcome result = finish("cd '" + dir_.string() + "' && " + base_environment() + " '" + kProgram + "' " + args +
                              " </dev/null " + c.redirect + " 2>err; echo $? >rc");
      EXPECT_EQ(result.code, 1);
      // Stderr holds this single line and nothing else, and the exit code is 1.
      EXPECT_EQ(result.err, std::string("pvn: cannot write the results: ") + c.reason + "\n");
    }
  }
  // A watch into a full disk ends at its first sample instead of running on.
  Outcome watch = finish("cd '" + dir_.string() + "' && " + base_environment() + " timeout 20 '" + kProgram +
                         "' watch DEMO:FT101.F_CV --interval 0.01 </dev/null >/dev/full 2>err; echo $? >rc");
  EXPECT_EQ(watch.code, 1);
  EXPECT_EQ(watch.err, "pvn: cannot write the results: No space left on device\n");
}

TEST_F(PvnProgram, MessagesSayWhatDidNotResolve) {
  // Three unresolved items and one good one. Each bad item brings two stderr lines, a status line
  // and then a hint, so six lines with the hints at indices 1, 3 and 5.
  Outcome result = pvn("read DEMO:FT101.NOSUCH DEMO:NOSUCH.F_CV DEMO:.NOSUCH DEMO:FT101.F_CV");
  EXPECT_EQ(result.code, 1);
  std::vector<std::string> errors = lines_of(result.err);
  ASSERT_EQ(errors.size(), 6u) << result.err;
  EXPECT_EQ(errors[1], "pvn: DEMO:FT101.NOSUCH: the tag FT101 exists, but NOSUCH is not a field of its block type "
                       "AI; `pvn fields DEMO AI` lists them");
  EXPECT_EQ(errors[3], "pvn: DEMO:NOSUCH.F_CV: the node DEMO has no tag NOSUCH; `pvn tags DEMO TYPE` lists the "
                       "tags of a block type");
  EXPECT_EQ(errors[5], "pvn: DEMO:.NOSUCH: NOSUCH is not a pseudo-field of the node DEMO; `pvn fields DEMO TYPE` "
                       "lists the fields of a block type");
  EXPECT_NE(result.out.find("DEMO:FT101.F_CV = "), std::string::npos) << result.out;  // the others are read

  // A node that is not configured: the node services' status, for save
  // and reload as for any request.
  Outcome save = pvn("shell -q", "save NOSUCH\nreload nosuch x.pdb\n");
  EXPECT_EQ(save.code, 1);
  std::vector<std::string> saves = lines_of(save.err);
  ASSERT_EQ(saves.size(), 2u) << save.err;
  EXPECT_TRUE(std::regex_match(saves[0], std::regex("pvn: line 1: NOSUCH: save to its own database file: status "
                                                    "1604: .+")))
      << saves[0];
  EXPECT_TRUE(std::regex_match(saves[1], std::regex("pvn: line 2: NOSUCH: reload from x\\.pdb: status 1604: .+")))
      << saves[1];

  // A number the node refuses for its field, and one that is no float.
  Outcome range = pvn("shell -q", "write DEMO:FT101.E_CV 1e308\nwrite DEMO:FT101.F_HILIM 1e39\n");
  EXPECT_EQ(range.code, 2);
  std::vector<std::string> ranges = lines_of(range.err);
  ASSERT_EQ(ranges.size(), 3u) << range.err;
  EXPECT_EQ(ranges[1], "pvn: line 1: DEMO:FT101.E_CV: the node refuses 1e+308 for this field: it lies outside what "
                       "the field can hold");
  EXPECT_EQ(ranges[2], "pvn: line 2: DEMO:FT101.F_HILIM: '1e39' is outside the range of a 32-bit float (largest "
                       "3.4028235e+38)");

  // A number without a text is no status.
  Outcome error = pvn("error 12345 1750");
  EXPECT_EQ(error.code, 1);
  EXPECT_TRUE(std::regex_match(error.out, std::regex("1750: .+\n"))) << error.out;
  EXPECT_EQ(error.err, "pvn: 12345: no such status (the message file has no text for it)\n");
  Outcome json = pvn("--json error 12345");
  EXPECT_EQ(json.code, 1);
  // JSON gives null for the text of a status the message file lacks.
  EXPECT_EQ(json.out, "{\"status\":12345,\"error\":null}\n");
}

TEST_F(PvnProgram, AdministrativeWritesCarryTheAdministrationKey) {
  // The node's engine takes its own key; the tool's key must match it.
  std::ofstream(dir_ / "pvn.toml", std::ios::app) << "\n[pdb]\nadmin_key = 4660\n";
  write_file(dir_ / "key", "0x1234\n");
  // "key" is owner-only; "open-key" may also be read by others and must be refused for that.
  fs::permissions(dir_ / "key", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir_ / "open-key", "0x1234\n");
  fs::permissions(dir_ / "open-key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  // Without a key the default key is used; the node refuses it with 1775, and a second line says
  // where the key can come from.
  Outcome none = pvn("write DEMO:FT101.A_LOCK ''");
  EXPECT_EQ(none.code, 1);
  std::vector<std::string> errors = lines_of(none.err);
  ASSERT_EQ(errors.size(), 2u) << none.err;
  EXPECT_TRUE(std::regex_match(errors[0], std::regex("pvn: DEMO:FT101\\.A_LOCK: status 1775: .+"))) << errors[0];
  EXPECT_EQ(errors[1], "pvn: DEMO:FT101.A_LOCK: the node refused the administration key from the default key; give "
                       "the node's [pdb] admin_key in a key file (--key-file FILE) or in PVN_ADMIN_KEY");

  Outcome env = pvn("shell -q", "write DEMO:FT101.A_LOCK ''\nread DEMO:FT101.A_LOCK\nwrite DEMO:FT101.F_HILIM 3\n",
                    "PVN_ADMIN_KEY=0x1234");
  EXPECT_EQ(env.code, 1);  // the ordinary write finds the block locked
  EXPECT_EQ(env.out, "DEMO:FT101.A_LOCK <- \nDEMO:FT101.A_LOCK = LOCKED\n");
  EXPECT_TRUE(std::regex_match(env.err, std::regex("pvn: line 3: DEMO:FT101\\.F_HILIM: status 1776: .+\n")))
      << env.err;

  // PVN_ADMIN_KEY=1 is wrong, yet the write succeeds: the key file given by --key-file takes
  // precedence over the variable.
  Outcome file = pvn("--key-file key write DEMO:FT101.A_LOCK ''", "", "PVN_ADMIN_KEY=1");
  EXPECT_EQ(file.code, 0) << file.err;
  EXPECT_EQ(file.out, "DEMO:FT101.A_LOCK <- \n");

  // The file readable by others is refused as bad input (exit 2) before anything is written, and
  // the key does not appear in the message.
  Outcome open = pvn("write DEMO:FT101.A_LOCK '' --key-file open-key");
  EXPECT_EQ(open.code, 2);
  EXPECT_NE(open.err.find("may be read or changed by other users"), std::string::npos) << open.err;
  EXPECT_EQ(open.err.find("1234"), std::string::npos) << open.err;
  EXPECT_EQ(open.out, "");
}

TEST_F(PvnProgram, UnlockReleasesALockedBlockWithTheKey) {
  // No [pdb] key is configured yet, so the default key both locks and unlocks. The tag is given in
  // lower case to unlock and printed in upper case.
  Outcome locked = pvn("shell -q",
                       "write DEMO:FT101.A_LOCK ''\n"
                       "write DEMO:FT101.F_HILIM 3\n"
                       "unlock DEMO ft101\n"
                       "write DEMO:FT101.F_HILIM 3\n"
                       "--json unlock DEMO NOSUCH\n");
  EXPECT_EQ(locked.code, 1);
  EXPECT_EQ(locked.out, "DEMO:FT101.A_LOCK <- \nDEMO:FT101 unlocked\nDEMO:FT101.F_HILIM <- 3\n"
                        "{\"node\":\"DEMO\",\"tag\":\"NOSUCH\",\"status\":1750,\"error\":"
                        "\"The item has not been looked up yet, or its tag or field does not exist.\"}\n")
      << locked.out;
  EXPECT_TRUE(std::regex_search(locked.err, std::regex("line 2: DEMO:FT101\\.F_HILIM: status 1776"))) << locked.err;

  // A node with its own key: without it the unlock is refused, and says how.
  std::ofstream(dir_ / "pvn.toml", std::ios::app) << "\n[pdb]\nadmin_key = 4660\n";
  Outcome refused = pvn("unlock DEMO FT101");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("PVN_ADMIN_KEY"), std::string::npos) << refused.err;
  // The key in decimal, 4660, is accepted as well as its hexadecimal form.
  EXPECT_EQ(pvn("unlock DEMO FT101", "", "PVN_ADMIN_KEY=4660").code, 0);
}

TEST_F(PvnProgram, TerseChangesAndItemFiles) {
  // A comment line, an empty line and an indented item are allowed. The node-less item takes the
  // own node, and the last item does not exist.
  write_file(dir_ / "items", "# the flow\nDEMO:FT101.A_DESC\n\n  LT101.A_EGU\nDEMO:NOSUCH.A_DESC\n");
  Outcome terse = pvn("read -t -f items");
  EXPECT_EQ(terse.code, 1);
  // Three items give three lines; the failing one prints an empty line.
  EXPECT_EQ(terse.out, "Feed flow\nm\n\n");  // one line per item, empty for the one that failed
  // "-f -" reads items from standard input; the item on the command line prints before the one
  // read from input.
  Outcome input = pvn("--terse read -f - DEMO:FT101.F_HILIM", "DEMO:LT101.A_DESC\n");
  EXPECT_EQ(input.code, 0) << input.err;
  EXPECT_EQ(input.out, "120\nTank T-101 level\n");

  // A constant value: with --changes only the first sample is printed.
  Outcome changes = pvn("watch DEMO:FT101.A_DESC DEMO:LT101.A_EGU --count 3 --interval 0.01 --changes -t");
  EXPECT_EQ(changes.code, 0) << changes.err;
  EXPECT_EQ(changes.out, "Feed flow\tm\n");
  Outcome json = pvn("--json watch DEMO:FT101.A_DESC --count 3 --interval 0.01 --changes");
  // JSON with --changes also gives only the first sample.
  EXPECT_EQ(lines_of(json.out).size(), 1u) << json.out;

  Outcome version = pvn("--version");
  EXPECT_EQ(version.code, 0) << version.err;
  // The version line is followed by the absolute path of the loaded libpvn.so.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("pvn [0-9]+\\.[0-9]+\\.[0-9]+\nlibrary: /.*/libpvn\\.so[.0-9]*\n")))
      << version.out;
}

TEST_F(PvnProgram, TextValuesCannotControlTheTerminal) {
  // A description holding a title change and a screen clear.
  const std::string evil = "Flow\x1b]0;owned\x07\x1b[2J";
  Outcome result = pvn("shell -q", "write DEMO:FT101.A_DESC \"" + evil + "\"\nread DEMO:FT101.A_DESC\n"
                       "--json read DEMO:FT101.A_DESC\n-t read DEMO:FT101.A_DESC\n");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out,
            "DEMO:FT101.A_DESC <- Flow\\x1b]0;owned\\x07\\x1b[2J\n"
            "DEMO:FT101.A_DESC = Flow\\x1b]0;owned\\x07\\x1b[2J\n"
            "{\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"A_DESC\",\"value\":\"Flow\\u001b]0;owned\\u0007"
            "\\u001b[2J\",\"status\":0,\"error\":\"\"}\n"
            "Flow\\x1b]0;owned\\x07\\x1b[2J\n");
  // No raw ESC byte reaches stdout in any form.
  EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

TEST_F(PvnProgram, InterruptAtThePromptClearsTheLine) {
  // script(1) gives the program a real terminal; without it the test is skipped.
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to make a terminal";
  // On a terminal: a prompt; a half-typed line and Ctrl-C (the terminal
  // drops the line and sends SIGINT); then a whole line. Each step waits
  // for the prompt that the step before it brings.
  const std::string wait_prompts = "n=$1; for i in $(seq 100); do [ \"$(grep -o 'pvn> ' tty | wc -l)\" -ge $n ] && "
                                   "break; sleep 0.1; done; ";
  // feed.sh types half an item, waits 0.2 s, then sends byte 003 (Ctrl-C). After the second prompt
  // it sends a whole read, after the third "quit".
  write_file(dir_ / "feed.sh", "wait_for() { set -- $1; " + wait_prompts + "}\n"
                               "wait_for 1; printf 'read DEMO:NOS'; sleep 0.2; printf '\\003';\n"
                               "wait_for 2; printf 'read DEMO:LT101.A_DESC\\n';\n"
                               "wait_for 3; printf 'quit\\n';\n");
  // script(1) runs the command through $SHELL; exec leaves no shell that
  // the Ctrl-C could kill (dash, unlike bash, dies of it while it waits).
  Outcome result = finish("cd '" + dir_.string() + "' && : >tty && sh feed.sh | script -qefc \"exec " +
                          base_environment() + " '" + kProgram + "' shell\" /dev/null >tty 2>err; echo $? >rc");
  EXPECT_EQ(result.code, 0) << result.err;
  const std::string tty = read_file(dir_ / "tty");
  EXPECT_NE(tty.find("DEMO:LT101.A_DESC = Tank T-101 level"), std::string::npos) << tty;
  // Ctrl-C brought a new line and a new prompt at once.
  EXPECT_NE(tty.find("NOS^C\r\npvn> read DEMO:LT101.A_DESC"), std::string::npos) << tty;
  // The half-typed item never appears followed by a '.', and no status line shows that it was run.
  EXPECT_EQ(tty.find("NOS."), std::string::npos) << tty;  // the dropped line never ran
  EXPECT_EQ(tty.find("status"), std::string::npos) << tty;
}

// The block type AI of the demo node, in the order of its table.
const std::string kDemoInputs = "FT101\nLT101\nTT101\nPT101\nFT102\nAT101\n";

TEST_F(PvnProgram, TagsOfATypeByNameOrNumberInAnyPieces) {
  // By name, no terminal, default piece size.
  Outcome result = pvn("tags DEMO AI");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, kDemoInputs);
  // No terminal: no progress, whatever the number of pieces.
  EXPECT_EQ(result.err, "");
  // Lower-case name and type number 1 both work, and pieces of 1, 4 or 6 give the same listing.
  for (const char *args : {"tags DEMO ai --piece 1", "tags DEMO 1 --piece 4", "tags DEMO AI --piece 6"}) {
    SCOPED_TRACE(args);
    Outcome pieces = pvn(args);
    EXPECT_EQ(pieces.code, 0) << pieces.err;
    EXPECT_EQ(pieces.out, kDemoInputs);
    EXPECT_EQ(pieces.err, "");
  }
}

TEST_F(PvnProgram, ProgressShowsOnlyOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to make a terminal";
  // script(1) gives the program a terminal as standard error (and input);
  // what reaches that terminal lands in the file tty.
  auto on_terminal = [&](const std::string &args) {
    // Inside script the program's stdout goes to out while its stderr is the terminal recorded in
    // tty.
    return finish("cd '" + dir_.string() + "' && script -qec \"exec " + base_environment() + " '" + kProgram + "' " +
                  args + " >out\" /dev/null >tty 2>err </dev/null; echo $? >rc");
  };
  Outcome text = on_terminal("tags DEMO AI --piece 2");
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, kDemoInputs);  // the listing itself is untouched
  const std::string tty = read_file(dir_ / "tty");
  // Six tags in pieces of 2 show progress after 2, then 4.
  EXPECT_NE(tty.find("\rDEMO AI: 2 tags"), std::string::npos) << tty;
  EXPECT_NE(tty.find("\rDEMO AI: 4 tags"), std::string::npos) << tty;
  // The last byte on the terminal is '\r', so the progress line was cleared.
  EXPECT_EQ(tty.substr(tty.size() - 1), "\r") << tty;  // cleared at the end

  // With --json no progress is shown even on a terminal.
  Outcome json = on_terminal("--json tags DEMO AI --piece 2");
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(lines_of(json.out).size(), 6u);
  EXPECT_EQ(read_file(dir_ / "tty").find("tags"), std::string::npos);
}

TEST_F(PvnProgram, TagsThroughAFilter) {
  // 'ft*' matches without regard to case and yields the two FT tags.
  Outcome result = pvn("tags DEMO AI --filter 'ft*' --piece 1");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "FT101\nFT102\n");

  Outcome none = pvn("tags DEMO AI --filter 'NOSUCH*'");
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");

  // '?' stands for one character: ?T1?2 fits only FT102, since the other five tags end in 1.
  Outcome json = pvn("--json tags DEMO AI --filter '?T1?2'");
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"node\":\"DEMO\",\"type\":1,\"tag\":\"FT102\"}\n");

  // A node that knows no list pseudo-fields is listed number by number,
  // where the library applies no pattern: the tool does.
  Outcome legacy = pvn("tags OLD AI --filter '*1' --piece 2");
  EXPECT_EQ(legacy.code, 0) << legacy.err;
  EXPECT_EQ(legacy.out, "FT101\nLT101\nTT101\nPT101\nAT101\n");
  Outcome legacy_all = pvn("tags OLD AI");
  EXPECT_EQ(legacy_all.out, kDemoInputs);
}

TEST_F(PvnProgram, FieldsOfAType) {
  Outcome result = pvn("fields DEMO AI");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> fields = lines_of(result.out);
  // Only some fields are checked, each by presence anywhere in the listing.
  for (const char *field : {"A_TAG", "A_DESC", "F_CV", "A_NEXT", "F_HILIM"}) {
    EXPECT_NE(std::find(fields.begin(), fields.end(), field), fields.end()) << field << " in " << result.out;
  }
  // Type number 1 in pieces of 3 lists the same fields in the same order.
  Outcome pieces = pvn("fields DEMO 1 --piece 3");
  EXPECT_EQ(pieces.code, 0) << pieces.err;
  EXPECT_EQ(pieces.out, result.out);

  Outcome json = pvn("fields DEMO AI --json --piece 2");
  EXPECT_EQ(json.code, 0) << json.err;
  std::vector<std::string> objects = lines_of(json.out);
  ASSERT_EQ(objects.size(), fields.size());
  // The JSON objects follow the text listing's order, starting with its first field.
  EXPECT_EQ(objects[0], "{\"node\":\"DEMO\",\"type\":1,\"field\":\"" + fields[0] + "\"}");

  Outcome legacy = pvn("fields OLD AI");
  EXPECT_EQ(legacy.code, 0) << legacy.err;
  // The legacy node lists F_CV among its fields.
  EXPECT_NE(legacy.out.find("\nF_CV\n"), std::string::npos) << legacy.out;
}

TEST_F(PvnProgram, NodesListTheConfiguredNodesAndTheOwnNodeOnce) {
  Outcome result = pvn("nodes");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  // A header and one line per configured node: the own node is not listed twice.
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[0], "NODE      PHYSICAL  MACHINE   KIND        ADDRESS");
  std::vector<std::string> rest(lines.begin() + 1, lines.end());
  // Only the header's position is fixed; the node lines are sorted before comparing.
  std::sort(rest.begin(), rest.end());
  const std::string dir = dir_.string();
  EXPECT_EQ(rest, (std::vector<std::string>{"DEMO      DEMO      DEMO      local       " + dir + "/demo.pdb  own node",
                                            "OLD       OLD       OLD       local       " + dir + "/old/demo.pdb",
                                            "PLANT2    PLANT2    PLANT2    remote      127.0.0.1:7420"}));

  // In pieces of one the cursor goes through the same nodes.
  Outcome json = pvn("--json nodes --piece 1");
  EXPECT_EQ(json.code, 0) << json.err;
  std::vector<std::string> objects = lines_of(json.out);
  // Pieces of one: the JSON objects are sorted too before comparing.
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(objects, (std::vector<std::string>{
                         "{\"node\":\"DEMO\",\"physical\":\"DEMO\",\"machine\":\"DEMO\",\"own\":true,"
                         "\"kind\":\"local\",\"address\":\"" + dir + "/demo.pdb\"}",
                         "{\"node\":\"OLD\",\"physical\":\"OLD\",\"machine\":\"OLD\",\"own\":false,"
                         "\"kind\":\"local\",\"address\":\"" + dir + "/old/demo.pdb\"}",
                         "{\"node\":\"PLANT2\",\"physical\":\"PLANT2\",\"machine\":\"PLANT2\",\"own\":false,"
                         "\"kind\":\"remote\",\"address\":\"127.0.0.1:7420\"}"}));

  // --check asks each node: the local ones answer, PLANT2 (a port nobody
  // listens on) does not, and that fails the command with its status.
  std::string config = read_file(dir_ / "pvn.toml");
  config.replace(config.find("127.0.0.1:7420"), 14, "127.0.0.1:" + std::to_string(unused_port()));
  write_file(dir_ / "pvn.toml", config);
  Outcome checked = pvn("--json nodes --check");
  EXPECT_EQ(checked.code, 1) << checked.err;
  // Stderr ends with PLANT2's status line and the hint about pvnd.
  EXPECT_TRUE(std::regex_search(checked.err, std::regex("(^|\n)pvn: PLANT2: status 1605: [^\n]+\n"
                                                        "pvn: PLANT2: nothing answers at the address of PLANT2: "
                                                        "is its node server \\(pvnd\\) running there\\?[^\n]*\n$")))
      << checked.err;
  ASSERT_EQ(lines_of(checked.out).size(), 3u) << checked.out;
  for (const std::string &line : lines_of(checked.out)) {
    // Local nodes answer with status 0 and a round-trip time; PLANT2 does not, with 1605.
    if (line.find("\"kind\":\"local\"") != std::string::npos) {
      EXPECT_NE(line.find("\"answers\":true,\"status\":0,\"rtt_ms\":"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find("\"answers\":false,\"status\":1605,"), std::string::npos) << line;
    }
  }

  // Every node answering is a success.
  config.erase(config.find("[nodes.PLANT2]"), config.find("[alarms]") - config.find("[nodes.PLANT2]"));
  write_file(dir_ / "pvn.toml", config);
  // With every node answering the check exits 0 and writes nothing to stderr.
  Outcome good = pvn("nodes --check");
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_EQ(good.err, "");
  EXPECT_EQ(lines_of(good.out).size(), 3u) << good.out;
}

TEST_F(PvnProgram, ConfigOptionBeforeTheCommandNamesTheConfiguration) {
  fs::create_directories(dir_ / "alt");
  fs::copy_file(dir_ / "demo.pdb", dir_ / "alt" / "alt.pdb");
  // The alternative configuration knows only the node ALT, backed by a copy of the demo database.
  write_file(dir_ / "alt" / "alt.toml", "[node]\nname = \"ALT\"\n\n[nodes.ALT]\nlocal = true\ndatabase = \"alt.pdb\"\n");
  // $PVN_CONFIG names pvn.toml, which has no ALT; the option wins, and
  // its relative paths are taken from its own directory.
  for (std::string option : {"--config alt/alt.toml", "--config=alt/alt.toml", "-t --config alt/alt.toml"}) {
    // The node-less item resolves to ALT; the DEMO item fails, since the alternative configuration
    // has no DEMO, hence exit 1.
    Outcome read = pvn(option + " read FT101.A_TAG DEMO:FT101.A_TAG");
    EXPECT_EQ(read.code, 1) << option << ": " << read.err;
    // option[1] is 't' only for "-t --config ...", whose terse output is the value alone.
    EXPECT_EQ(lines_of(read.out).at(0), option[1] == 't' ? "FT101" : "ALT:FT101.A_TAG = FT101") << option;
    EXPECT_NE(read.err.find("DEMO:FT101.A_TAG"), std::string::npos) << option << ": " << read.err;
  }
  Outcome nodes = pvn("--config alt/alt.toml nodes");
  EXPECT_EQ(nodes.code, 0) << nodes.err;
  EXPECT_EQ(lines_of(nodes.out).size(), 2u) << nodes.out;
  // The database path is resolved against alt/, the directory of alt.toml.
  EXPECT_NE(nodes.out.find("alt/alt.pdb  own node"), std::string::npos) << nodes.out;

  // A file that cannot be used is bad input, with the reason.
  Outcome missing = pvn("--config nonexistent.toml read FT101.A_TAG");
  // A configuration that cannot be read is bad input: exit 2 and nothing on stdout.
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("pvn: --config: nonexistent.toml: "), std::string::npos) << missing.err;
  write_file(dir_ / "bad.toml", "[nodes.X\n");
  Outcome bad = pvn("--config bad.toml nodes");
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("pvn: --config: bad.toml:1:"), std::string::npos) << bad.err;
  // After the command the library has been set up already.
  Outcome late = pvn("read FT101.A_TAG --config alt/alt.toml");
  // After the command --config is refused with this one line.
  EXPECT_EQ(late.code, 2);
  EXPECT_EQ(late.err, "pvn: --config goes before the command\n");
}

TEST_F(PvnProgram, AReaderThatGoesAwayEndsTheCommandWithExitCodeOne) {
  // head takes the first line and leaves; the next sample cannot be written.
  Outcome result = finish("cd '" + dir_.string() + "' && { " + base_environment() + " '" + kProgram +
                          "' watch FT101.F_CV --interval 0.05 2>err; echo $? >rc; } | head -1 >out");
  EXPECT_EQ(result.code, 1) << result.err;
  // Only the first line of output got through head.
  EXPECT_EQ(lines_of(result.out).size(), 1u) << result.out;
  EXPECT_NE(result.err.find("pvn: cannot write the results: "), std::string::npos) << result.err;
}

TEST_F(PvnProgram, TypesShowTheBlockTypeTable) {
  Outcome result = pvn("types DEMO");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 3u) << result.out;
  // The table's header line.
  EXPECT_EQ(lines[0], "TYPE  NAME  ENTRIES   SIZE   USED");
  // Six AI blocks in the demo.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("   1  AI   +[1-9][0-9]*  +[1-9][0-9]*  +6"))) << lines[1];
  // CALC is type 7, with plain numbers in every column.
  EXPECT_TRUE(std::regex_search(result.out, std::regex("\n   7  CALC +[0-9]+ +[0-9]+ +[0-9]+\n"))) << result.out;

  Outcome json = pvn("--json types DEMO");
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(std::regex_search(
      json.out, std::regex("^\\{\"node\":\"DEMO\",\"type\":1,\"name\":\"AI\",\"entries\":[0-9]+,\"size\":[0-9]+,"
                           "\"used\":6\\}\n")))
      << json.out;
  // One JSON object per type: the text lines without the header.
  EXPECT_EQ(lines_of(json.out).size(), lines.size() - 1);

  // Through the legacy dictionary header, the same table.
  Outcome legacy = pvn("types OLD");
  EXPECT_EQ(legacy.code, 0) << legacy.err;
  // The legacy node prints exactly the same table.
  EXPECT_EQ(legacy.out, result.out);

  Outcome unknown = pvn("types NOSUCH");
  EXPECT_EQ(unknown.code, 1);
  // An unknown node fails with a nonzero status for the block types request.
  EXPECT_TRUE(std::regex_search(unknown.err, std::regex("pvn: NOSUCH: block types: status [1-9][0-9]*: .+")))
      << unknown.err;
}

TEST_F(PvnProgram, LookupGivesTheAddressAndThePdbsn) {
  Outcome result = pvn("lookup DEMO:FT101.F_CV LT101.A_DESC");
  EXPECT_EQ(result.code, 0) << result.err;
  std::smatch match;
  // Two items, the second without a node, each followed by its address fields; both PDBSN values
  // are captured.
  ASSERT_TRUE(std::regex_match(result.out, match,
                               std::regex("DEMO:FT101\\.F_CV\n  MACH    4 \\(float\\)\n  TYPE    1\n  IPN     0\n"
                                          "  FID     [0-9]+\n  INDEX   0\n  SIZE    4\n  PDBSN   ([0-9]+)\n"
                                          "DEMO:LT101\\.A_DESC\n  MACH    0 \\(text\\)\n  TYPE    1\n"
                                          "  IPN     1\n  FID     [0-9]+\n  INDEX   0\n  SIZE    [1-9][0-9]*\n"
                                          "  PDBSN   ([0-9]+)\n")))
      << result.out;
  // Both items live in the same database and report the same PDBSN, which is not 0.
  EXPECT_EQ(match[1].str(), match[2].str());
  EXPECT_NE(match[1].str(), "0");

  Outcome json = pvn("--json lookup DEMO:FT101.F_CV DEMO:NOSUCH.F_CV");
  EXPECT_EQ(json.code, 1);
  std::vector<std::string> objects = lines_of(json.out);
  ASSERT_EQ(objects.size(), 2u) << json.out;
  // The JSON object holds the same address and the PDBSN of the text run.
  EXPECT_TRUE(std::regex_match(objects[0],
                               std::regex("\\{\"node\":\"DEMO\",\"tag\":\"FT101\",\"field\":\"F_CV\",\"address\":"
                                          "\\{\"MACH\":4,\"TYPE\":1,\"IPN\":0,\"FID\":[0-9]+,\"INDEX\":0,\"SIZE\":4\\},"
                                          "\"type\":\"float\",\"pdbsn\":" + match[1].str() +
                                          ",\"status\":0,\"error\":\"\"\\}")))
      << objects[0];
  // The unknown item has a null address and status 1750.
  EXPECT_TRUE(std::regex_match(objects[1], std::regex("\\{\"node\":\"DEMO\",\"tag\":\"NOSUCH\",.*\"address\":null,"
                                                      ".*\"status\":1750,\"error\":\".+\"\\}")))
      << objects[1];
}

TEST_F(PvnProgram, AddedBlockIsListedAndDeletedOneIsNot) {
  // The embedded engine lives in the process: one shell sees its changes.
  Outcome result = pvn("shell -q",
                       "add-block DEMO new-ai1 AI\n"
                       "tags DEMO AI --filter NEW*\n"
                       "add-block DEMO NEW-AI1 1\n"
                       "delete-block DEMO NEW-AI1\n"
                       "tags DEMO AI --filter NEW*\n"
                       "tags DEMO AI\n"
                       "delete-block DEMO NEW-AI1\n");
  // Exit 1 for the failed add and the failed delete.
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out,
            "DEMO:NEW-AI1 added, block type 1 (AI)\n"
            "NEW-AI1\n"
            "DEMO:NEW-AI1 deleted\n" + kDemoInputs);
  std::vector<std::string> errors = lines_of(result.err);
  ASSERT_EQ(errors.size(), 3u) << result.err;
  EXPECT_TRUE(std::regex_match(errors[0], std::regex("pvn: line 3: DEMO:NEW-AI1: status 1715: .+"))) << errors[0];
  EXPECT_TRUE(std::regex_match(errors[1], std::regex("pvn: line 7: DEMO:NEW-AI1: status 1750: .+"))) << errors[1];
  EXPECT_EQ(errors[2], "pvn: line 7: DEMO:NEW-AI1: the node DEMO has no tag NEW-AI1; `pvn tags DEMO TYPE` lists "
                       "the tags of a block type");

  // The tag "12.5" is refused with 1205; the JSON object still names the type as number 1.
  Outcome json = pvn("--json add-block DEMO 12.5 AI");
  EXPECT_EQ(json.code, 1);
  EXPECT_TRUE(std::regex_match(json.out, std::regex("\\{\"node\":\"DEMO\",\"tag\":\"12\\.5\",\"type\":1,"
                                                    "\"status\":1205,\"error\":\".+\"\\}\n")))
      << json.out;
}

TEST_F(PvnProgram, DeleteWithRelinkJoinsTheChain) {
  // The level chain: LT101 -> LIC101 -> LV101.
  Outcome result = pvn("shell -q",
                       "delete-block DEMO LIC101 --relink\n"
                       "read DEMO:LT101.A_NEXT DEMO:LV101.A_PREV\n"
                       "--json delete-block DEMO FV101 --relink\n");
  EXPECT_EQ(result.code, 0) << result.err;
  // The relinking delete prints the previous block's new A_NEXT after its own line, so
  // LT101.A_NEXT appears twice; FV101 had no next block, hence "next":"".
  EXPECT_EQ(result.out,
            "DEMO:LIC101 deleted\n"
            "DEMO:LT101.A_NEXT = LV101\n"
            "DEMO:LT101.A_NEXT = LV101\n"
            "DEMO:LV101.A_PREV = LT101\n"
            "{\"node\":\"DEMO\",\"tag\":\"FV101\",\"relink\":true,\"chain\":{\"previous\":\"FIC101\",\"next\":\"\"},"
            "\"status\":0,\"error\":\"\"}\n");

  // Without --relink the chain ends at the block before the deleted one.
  Outcome plain = pvn("shell -q", "delete-block DEMO LIC101\nread DEMO:LT101.A_NEXT\n");
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "DEMO:LIC101 deleted\nDEMO:LT101.A_NEXT = \n");
}

TEST_F(PvnProgram, BlockImageRoundTrips) {
  // Export, change, import the old image, read, export again: the import brings back the
  // description written before the change.
  Outcome result = pvn("shell -q",
                       "block export DEMO FT101 ft101.blk\n"
                       "write DEMO:FT101.A_DESC changed\n"
                       "block import DEMO FT101 ft101.blk\n"
                       "read DEMO:FT101.A_DESC\n"
                       "block export DEMO FT101 ft101.blk\n");
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out,
            "DEMO:FT101: 1024 bytes written to ft101.blk\n"
            "DEMO:FT101.A_DESC <- changed\n"
            "DEMO:FT101: 1024 bytes from ft101.blk written\n"
            "DEMO:FT101.A_DESC = Feed flow\n"
            "DEMO:FT101: 1024 bytes written to ft101.blk\n");
  // The file names the block and its type, then holds the image.
  const std::string file = read_file(dir_ / "ft101.blk");
  // The header ends in an empty line; then come 1024 bytes of image, which begin with the tag and
  // a NUL byte.
  const std::string header = "pvn block image 1\nnode DEMO\ntag FT101\ntype 1 AI\nbytes 1024\n\n";
  ASSERT_EQ(file.size(), header.size() + 1024u);
  EXPECT_EQ(file.substr(0, header.size()), header);
  EXPECT_EQ(file.substr(header.size(), 6), std::string("FT101\0", 6));
  // Nothing but the image was left beside it.
  for (const auto &entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".ft101.blk"), std::string::npos) << entry.path();
  }

  // On a legacy node the image is the whole block in one piece.
  Outcome legacy = pvn("--json block export OLD FT101 old.blk");
  EXPECT_EQ(legacy.code, 0) << legacy.err;
  // The legacy node's image is 1836 bytes long, not 1024.
  EXPECT_EQ(legacy.out, "{\"node\":\"OLD\",\"tag\":\"FT101\",\"file\":\"old.blk\",\"bytes\":1836,\"status\":0,"
                        "\"error\":\"\"}\n");
  const std::string old_file = read_file(dir_ / "old.blk");
  const std::string old_header = "pvn block image 1\nnode OLD\ntag FT101\ntype 1 AI\nbytes 1836\n\n";
  EXPECT_EQ(old_file.substr(0, old_header.size()), old_header);
  EXPECT_EQ(old_file.size(), old_header.size() + 1836u);
}

TEST_F(PvnProgram, BlockImportRefusesAnImageOfAnotherTypeOrSize) {
  // LT101 is an AI block like FT101; TY101 is a CALC block.
  Outcome exported = pvn("block export DEMO FT101 ft101.blk");
  ASSERT_EQ(exported.code, 0) << exported.err;
  // 1023 zero bytes with no header; it is refused even with LT101 of type AI.
  write_file(dir_ / "short.blk", std::string(1023, '\0'));
  // The last 1024 bytes of the export: the image without its header.
  write_file(dir_ / "raw.blk", read_file(dir_ / "ft101.blk").substr(read_file(dir_ / "ft101.blk").size() - 1024));
  std::string torn = read_file(dir_ / "ft101.blk");
  // The export less its last byte: the header still announces 1024 bytes but 1023 follow.
  write_file(dir_ / "torn.blk", torn.substr(0, torn.size() - 1));
  Outcome result = pvn("shell -q",
                       "block import DEMO TY101 ft101.blk\n"
                       "block import DEMO LT101 short.blk\n"
                       "block import DEMO LT101 raw.blk\n"
                       "block import DEMO LT101 torn.blk\n"
                       "read DEMO:TY101.A_DESC DEMO:LT101.A_DESC\n"
                       "block import DEMO LT101 raw.blk --force\n"
                       "read DEMO:LT101.A_DESC\n");
  // The refusals are bad input, so exit 2.
  EXPECT_EQ(result.code, 2);
  std::vector<std::string> errors = lines_of(result.err);
  ASSERT_EQ(errors.size(), 4u) << result.err;
  EXPECT_EQ(errors[0], "pvn: line 1: ft101.blk holds an image of block type AI (DEMO:FT101), but DEMO:TY101 is of "
                       "block type CALC; nothing was written");
  EXPECT_EQ(errors[1], "pvn: line 2: short.blk is an image without a header, which names no block type; --force "
                       "writes it into DEMO:LT101 (block type AI) as it is");
  EXPECT_EQ(errors[2], "pvn: line 3: raw.blk is an image without a header, which names no block type; --force "
                       "writes it into DEMO:LT101 (block type AI) as it is");
  EXPECT_EQ(errors[3], "pvn: line 4: torn.blk: the header announces 1024 bytes, but 1023 follow it; nothing was "
                       "written");
  // Nothing was written until the raw image was forced into a block of
  // its size.
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  // TY101 did not receive FT101's image.
  EXPECT_NE(lines[0], "DEMO:TY101.A_DESC = Feed flow");
  EXPECT_EQ(lines[1], "DEMO:LT101.A_DESC = Tank T-101 level");
  EXPECT_EQ(lines[2], "DEMO:LT101: 1024 bytes from raw.blk written");
  // The forced raw image carried FT101's description into LT101.
  EXPECT_EQ(lines[3], "DEMO:LT101.A_DESC = Feed flow");

  // A file that cannot be read fails with exit 1.
  Outcome missing = pvn("block import DEMO FT101 missing.blk");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("pvn: cannot read missing.blk: "), std::string::npos) << missing.err;

  // Exporting an unknown tag fails and leaves no file behind.
  Outcome unknown = pvn("block export DEMO NOSUCH x.blk");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(std::regex_match(unknown.err, std::regex("pvn: DEMO:NOSUCH: status 1750: .+\n"
                                                       "pvn: DEMO:NOSUCH: the node DEMO has no tag NOSUCH; .+\n")))
      << unknown.err;
  EXPECT_FALSE(fs::exists(dir_ / "x.blk"));
}

TEST_F(PvnProgram, BlockExportSparesWhatIsNoRegularFileAndKeepsTheMode) {
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere" / "target", "keep");
  // link.blk points into elsewhere, whose file must survive every export.
  fs::create_symlink(dir_ / "elsewhere" / "target", dir_ / "link.blk");
  ASSERT_EQ(std::system(("mkfifo '" + (dir_ / "fifo.blk").string() + "'").c_str()), 0);
  write_file(dir_ / "private.blk", "old");
  // An existing owner-only file, whose mode the export must keep.
  fs::permissions(dir_ / "private.blk", fs::perms::owner_read | fs::perms::owner_write);

  Outcome link = pvn("block export DEMO FT101 link.blk");
  EXPECT_EQ(link.code, 1);
  EXPECT_EQ(link.err, "pvn: link.blk exists and is not a regular file (a symbolic link); --force replaces it\n");
  Outcome fifo = pvn("block export DEMO FT101 fifo.blk");
  EXPECT_EQ(fifo.code, 1);
  EXPECT_EQ(fifo.err, "pvn: fifo.blk exists and is not a regular file (a FIFO); --force replaces it\n");
  // The FIFO is left in place.
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.blk"));

  Outcome forced = pvn("block export DEMO FT101 link.blk --force");
  EXPECT_EQ(forced.code, 0) << forced.err;
  // symlink_status looks at link.blk itself, which is now a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "link.blk")));  // the link was replaced,
  EXPECT_EQ(read_file(dir_ / "elsewhere" / "target"), "keep");             // not what it named

  Outcome kept = pvn("block export DEMO FT101 private.blk");
  EXPECT_EQ(kept.code, 0) << kept.err;
  // Replacing private.blk's content kept its owner-only mode.
  EXPECT_EQ(fs::status(dir_ / "private.blk").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PvnProgram, EveryTagTheNodeAcceptsIsReachable) {
  // Apostrophe-quoted runs of a tag may hold blanks, ':' and '.'.
  Outcome result = pvn("shell -q",
                       "add-block DEMO \"'my tag'\" AI\n"
                       "add-block DEMO \"A'B:C.D'\" AI\n"
                       "write \"DEMO:'MY TAG'.A_DESC\" first \"A'B:C.D'.A_DESC\" second\n"
                       "read \"'my tag'.A_DESC\" \"DEMO:A'B:C.D'.A_DESC\"\n"
                       "block export DEMO \"'MY TAG'\" tag.blk\n"
                       "block import DEMO \"A'B:C.D'\" tag.blk\n"
                       "lookup \"DEMO:A'B:C.D'.A_DESC\"\n"
                       "read \"A'B:C.D'.A_DESC\"\n"
                       "delete-block DEMO \"'MY TAG'\"\n"
                       "tags DEMO AI --filter '*'\"'\"'*'\n");
  EXPECT_EQ(result.code, 0) << result.err;
  std::vector<std::string> lines = lines_of(result.out);
  // At least the twelve lines checked by index and the last line.
  ASSERT_GE(lines.size(), 12u) << result.out;
  EXPECT_EQ(lines[0], "DEMO:'MY TAG' added, block type 1 (AI)");
  EXPECT_EQ(lines[1], "DEMO:A'B:C.D' added, block type 1 (AI)");
  EXPECT_EQ(lines[2], "DEMO:'MY TAG'.A_DESC <- first");
  EXPECT_EQ(lines[3], "DEMO:A'B:C.D'.A_DESC <- second");
  EXPECT_EQ(lines[4], "DEMO:'MY TAG'.A_DESC = first");
  EXPECT_EQ(lines[5], "DEMO:A'B:C.D'.A_DESC = second");
  EXPECT_EQ(lines[6], "DEMO:'MY TAG': 1024 bytes written to tag.blk");
  EXPECT_EQ(lines[7], "DEMO:A'B:C.D': 1024 bytes from tag.blk written");
  EXPECT_EQ(lines[8], "DEMO:A'B:C.D'.A_DESC");
  EXPECT_EQ(lines.back(), "A'B:C.D'");  // the listing after the delete
  // After the import A'B:C.D' holds 'MY TAG''s description; the delete follows.
  EXPECT_NE(result.out.find("\nDEMO:A'B:C.D'.A_DESC = first\nDEMO:'MY TAG' deleted\n"), std::string::npos)
      << result.out;

  // An apostrophe left open is bad input.
  Outcome open = pvn("read \"DEMO:'MY TAG.A_DESC\"");
  EXPECT_EQ(open.code, 2);
  EXPECT_NE(open.err.find("left open"), std::string::npos) << open.err;
}

TEST_F(PvnProgram, SaveStaysInTheDatabaseDirectoryAndReloadReadsItBack) {
  // copy.pdb is written in the database's directory, dir_, and holds the added block.
  Outcome saved = pvn("shell -q", "add-block DEMO SAVED1 AI\nsave DEMO copy.pdb\n");
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out, "DEMO:SAVED1 added, block type 1 (AI)\nDEMO: database saved to copy.pdb\n");
  EXPECT_NE(read_file(dir_ / "copy.pdb").find("SAVED1"), std::string::npos);

  // A fresh process starts from demo.pdb, without SAVED1; after the reload the filter finds it.
  Outcome reloaded = pvn("shell -q", "tags DEMO AI --filter SAVED*\nreload DEMO copy.pdb\ntags DEMO AI --filter SAVED*\n");
  EXPECT_EQ(reloaded.code, 0) << reloaded.err;
  EXPECT_EQ(reloaded.out, "DEMO: database reloaded from copy.pdb\nSAVED1\n");

  // A path leading out of the database's directory is refused with 1783 and writes nothing there.
  Outcome outside = pvn("save DEMO ../x.pdb");
  EXPECT_EQ(outside.code, 1);
  EXPECT_TRUE(std::regex_match(outside.err, std::regex("pvn: DEMO: save to \\.\\./x\\.pdb: status 1783: .+\n")))
      << outside.err;
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.pdb"));

  // Reloading a missing file fails with a nonzero status in the JSON object.
  Outcome json = pvn("--json reload DEMO missing.pdb");
  EXPECT_EQ(json.code, 1);
  EXPECT_TRUE(std::regex_match(json.out, std::regex("\\{\"node\":\"DEMO\",\"file\":\"missing\\.pdb\","
                                                    "\"status\":[1-9][0-9]*,\"error\":\".+\"\\}\n")))
      << json.out;
}

TEST_F(PvnProgram, UnknownBlockTypesAreBadInput) {
  // An unknown type name or number is bad input; the message lists the node's types by name and
  // number.
  for (const char *args : {"tags DEMO XX", "fields DEMO 20", "add-block DEMO NEW1 XX"}) {
    SCOPED_TRACE(args);
    Outcome result = pvn(args);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("; its types: AI (1), AO (2), "), std::string::npos) << result.err;
  }
  // Nothing was added under the bad type.
  Outcome tags = pvn("shell -q", "add-block DEMO NEW1 XX\ntags DEMO AI --filter NEW*\n");
  EXPECT_EQ(tags.code, 2);
  EXPECT_EQ(tags.out, "");

  // An unknown node fails with exit 1, not 2.
  Outcome node = pvn("tags NOSUCH AI");
  EXPECT_EQ(node.code, 1);
  EXPECT_TRUE(std::regex_match(node.err, std::regex("pvn: NOSUCH: block types: status [1-9][0-9]*: .+\n")))
      << node.err;
}

}  // namespace
