// The pvn program with DDE items, against pvn-dde-demo on a socket
// directory of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/dde/demo_server.h"
#include "tests/text/temp_dir.h"

namespace {

// Result of one pvn run. code is read back from the file rc and stays -1 when that file is empty;
// out and err hold the whole of standard output and standard error.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file byte for byte. A file that cannot be opened yields an empty string, which
// pvn() turns into code -1 for rc.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PvnDde : public ::testing::Test {
 protected:
  // XDG_RUNTIME_DIR is set in this process before demo_.start, so the demo server started here
  // sees the same directory that pvn() later passes on each command line. The directory is made
  // owner-only first.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    dir_.write("pvn.toml", "[node]\nname = \"DEMO\"\n\n[nodes.DEMO]\nlocal = true\n\n[dde]\nstart_offer = \"no\"\n");
    ASSERT_TRUE(demo_.start("CLIDDE"));
  }
  // Runs "pvn ARGS" (shell words) in the test's directory.
  Outcome pvn(const std::string &args, const std::string &timeout = "5") {
    // The shell's own exit status is that of the final echo, so std::system reports 0 even when
    // pvn fails; pvn's status travels through the file rc instead.
    const std::string command = "cd '" + dir_.path() + "' && env PVN_CONFIG=pvn.toml XDG_RUNTIME_DIR='" +
                                dir_.path() + "' '" + PVN_CLI_PROGRAM + "' --timeout " + timeout + " " + args +
                                " >out 2>err; echo $? >rc";
    Outcome result;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    result.out = read_file(dir_.file("out"));
    result.err = read_file(dir_.file("err"));
    const std::string rc = read_file(dir_.file("rc"));
    // For example, rc holding "1\n" gives 1, because std::stoi stops at the newline.
    result.code = rc.empty() ? -1 : std::stoi(rc);
    return result;
  }
  // dir_ is declared before demo_, so it is constructed first and destroyed last: the server stops
  // while its directory still exists.
  pvn::testing::TempDir dir_;
  pvn::testing::DemoServer demo_;
};

TEST_F(PvnDde, ReadWriteAndReadBack) {
  Outcome read = pvn("read =CLIDDE:PLANT.NOTE");
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.out, "=CLIDDE:PLANT.NOTE = demo\n");
  // A poke is not acknowledged: the tool says it was sent, no more.
  Outcome write = pvn("write =CLIDDE:PLANT.NOTE 'a new note'");
  EXPECT_EQ(write.code, 0) << write.err;
  EXPECT_EQ(write.out, "=CLIDDE:PLANT.NOTE <- a new note  (sent; DDE does not confirm a poke)\n");
  Outcome json = pvn("--json write =CLIDDE:PLANT.NOTE 'a new note'");
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find(",\"confirmed\":false}"), std::string::npos) << json.out;
  // Lower-case names still find the item, and -t prints the value alone. It shows the note written
  // by the two writes above.
  EXPECT_EQ(pvn("-t read =clidde:plant.note").out, "a new note\n");
  Outcome missing = pvn("read =NOSERVER:PLANT.FLOW");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("pvn: =NOSERVER:PLANT.FLOW: status 1750"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("no DDE server NOSERVER is running: start it"), std::string::npos)
      << missing.err;
  // A timeout of one second instead of five; the read must fail with exit 1 and name status 1212.
  Outcome slow = pvn("read =CLIDDE:PLANT.SLOW", "1");
  EXPECT_EQ(slow.code, 1);
  EXPECT_NE(slow.err.find("1212"), std::string::npos) << slow.err;
}

TEST_F(PvnDde, WatchPumpsBetweenSamples) {
  // Three samples 1.1 s apart span 2.2 s, so under a level that rises every second the first and
  // last lines must differ.
  Outcome watch = pvn("-t watch =CLIDDE:PLANT.LEVEL --interval 1.1 --count 3");
  EXPECT_EQ(watch.code, 0) << watch.err;
  std::istringstream lines(watch.out);
  std::string first, line, last;
  std::getline(lines, first);
  while (std::getline(lines, line)) last = line;
  EXPECT_FALSE(first.empty()) << watch.out;
  EXPECT_NE(first, last) << watch.out;  // the level rises every second
}

TEST_F(PvnDde, ExecIsAcceptedOrRefused) {
  Outcome accepted = pvn("exec =CLIDDE:PLANT '[RESET]'");
  EXPECT_EQ(accepted.code, 0) << accepted.err;
  EXPECT_EQ(accepted.out, "=CLIDDE:PLANT accepted [RESET]\n");
  Outcome refused = pvn("exec =CLIDDE:PLANT '[BOOM]'");
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
  // Without the leading '=' the item is refused as bad input (exit 2).
  EXPECT_EQ(pvn("exec CLIDDE:PLANT '[RESET]'").code, 2);
  Outcome missing = pvn("exec =NOSERVER:PLANT '[RESET]'");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("1750"), std::string::npos) << missing.err;
}

TEST_F(PvnDde, DumpShowsTheLibrarysApplicationBlock) {
  Outcome dump = pvn("dump =CLIDDE:PLANT.NOTE");
  EXPECT_EQ(dump.code, 0) << dump.err;
  // The dump text arrives on standard error with CRLF line ends, so the expected lines carry
  // "\r\n".
  EXPECT_NE(dump.err.find("  Dumping DDE application [CLIDDE] \r\n"), std::string::npos) << dump.err;
  EXPECT_NE(dump.err.find("   PLANT       NOTE      5       0      demo\r\n"), std::string::npos) << dump.err;
}

}  // namespace
