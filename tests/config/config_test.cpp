/*
 * Tests the configuration loader end to end. load_file turns a TOML text into a Config, or into an
 * error that begins with the file's path, line and column; unknown keys become warnings but stay
 * readable by dotted path. The ConfigFiles fixture gives each test a private temporary directory
 * and records the environment variables that the search order and the demo read, then restores
 * them afterwards. Its load helper writes dir_/pvn.toml each time, so relative paths in a test's
 * text resolve against dir_. Further tests cover the search order, the demo configuration and its
 * working copy, the result kept by current() until reload, and limits on file kind, size and
 * nesting depth.
 */
#include "services/config/config.h"
#include "services/config/config_file.h"
#include "services/config/toml_shape.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using pvn::config::Config;
using pvn::config::LoadResult;

namespace {

// A private temporary directory with the environment the search order reads.
class ConfigFiles : public ::testing::Test {
 protected:
  // The directory name joins the run's random seed and the test's name, so each test of the
  // fixture gets its own directory. Removing it first clears whatever an earlier run with the same
  // seed and name left behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pvn_config_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Each variable a test may change is recorded before any change, so TearDown can put back
    // either the value or the absence it had.
    save("PVN_CONFIG");
    save("XDG_CONFIG_HOME");
    save("HOME");
    save("PVN_NLSPATH");
    save("XDG_STATE_HOME");
    // The demo's working copy goes to this test's own directory.
    setenv("XDG_STATE_HOME", (dir_ / "xdg-state").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before the test is unset again, not set to an empty string.
    for (auto &[name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // This runs after the environment is restored. A directory a test made unwritable must get its
    // permissions back first, as the demo test does, or the removal cannot delete its contents.
    fs::remove_all(dir_);
  }
  // Keeps nullopt rather than an empty string for an unset variable, so unset and empty stay
  // distinct on restore.
  void save(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // Parent directories are made first so nested names such as xdg/pvn/pvn.toml work. The temporary
  // stream truncates any earlier file and is closed, flushing the text, at the end of its
  // statement, before the path is returned.
  std::string write(const std::string &name, const std::string &text) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
  }
  // Every call rewrites the same dir_/pvn.toml, so relative paths in the text resolve against dir_
  // and error messages name that path.
  LoadResult load(const std::string &text) { return pvn::config::load_file(write("pvn.toml", text)); }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ConfigFiles, ReadsEveryKeyAndResolvesPathsFromTheFile) {
  const LoadResult result = load(R"(
[node]
name = "ALPHA"
startup_flag = 3
physical_name = "alpha-host"
machine_name = "ALPHAMACH"

[nodes.ZETA]
address = "127.0.0.1:7420"
physical_name = "zeta-phys"

[nodes.alpha]
local = true
legacy = true
database = "db/alpha.pdb"
shared_memory = 4096
startup_flag = 1

[transports]
local = "plugins/local.so"
remote = "/opt/remote.so"

[paths]
nls = "../messages"

[intl]
sDate = "."

[dde]
start_offer = "no"
applications = "apps"
read_timeout_ms = 250

[pdb]
admin_key = 4711
max_memory = "512 MiB"
)");
  ASSERT_TRUE(result.ok()) << result.error;
  const Config &c = *result.config;
  EXPECT_FALSE(c.demo);
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(c.own_node, "ALPHA");
  EXPECT_EQ(c.startup_flag, 3);
  EXPECT_EQ(c.physical_name, "alpha-host");
  EXPECT_EQ(c.machine_name, "ALPHAMACH");
  ASSERT_EQ(c.nodes.size(), 2u);
  EXPECT_EQ(c.nodes[0].name, "alpha");  // sorted without regard to case
  EXPECT_EQ(c.nodes[1].name, "ZETA");
  // find_node matches without regard to case: "ALPHA" finds the node written as nodes.alpha, and
  // "zeta" finds ZETA.
  const pvn::config::NodeConfig *alpha = c.find_node("ALPHA");
  ASSERT_NE(alpha, nullptr);
  EXPECT_TRUE(alpha->local);
  EXPECT_TRUE(alpha->legacy);
  // A relative path is joined to the file's directory: db/alpha.pdb becomes dir_/db/alpha.pdb.
  EXPECT_EQ(alpha->database, (dir_ / "db" / "alpha.pdb").string());
  EXPECT_EQ(alpha->shared_memory, 4096);
  EXPECT_EQ(alpha->startup_flag, 1);
  const pvn::config::NodeConfig *zeta = c.find_node("zeta");
  ASSERT_NE(zeta, nullptr);
  EXPECT_FALSE(zeta->local);
  EXPECT_EQ(zeta->address, "127.0.0.1:7420");
  EXPECT_EQ(zeta->physical_name, "zeta-phys");
  EXPECT_EQ(c.find_node("OMEGA"), nullptr);
  EXPECT_EQ(c.transport_local, (dir_ / "plugins" / "local.so").string());
  // An absolute path is kept as written.
  EXPECT_EQ(c.transport_remote, "/opt/remote.so");
  // The ".." is folded away: ../messages ends as the parent of dir_ plus messages, not
  // dir_/../messages.
  EXPECT_EQ(c.nls_path, (dir_.parent_path() / "messages").string());
  EXPECT_EQ(c.date_separator, ".");
  EXPECT_EQ(c.start_offer, pvn::config::StartOffer::kNo);
  EXPECT_EQ(c.dde_applications, (dir_ / "apps").string());
  EXPECT_EQ(c.dde_read_timeout_ms, 250u);
  EXPECT_EQ(c.admin_key, 4711u);
  // 512 MiB is 512 << 20 = 536870912 bytes.
  EXPECT_EQ(c.max_memory, uint64_t{512} << 20);
}

TEST_F(ConfigFiles, DefaultsOfAnEmptyFile) {
  const LoadResult result = load("");
  ASSERT_TRUE(result.ok()) << result.error;
  const Config &c = *result.config;
  EXPECT_TRUE(c.own_node.empty());
  EXPECT_TRUE(c.nodes.empty());
  // The transport defaults are bare library names, not joined to any directory, while the default
  // NLS path lies under the shipped data directory.
  EXPECT_EQ(c.transport_local, "libpvn_localdb.so");
  EXPECT_EQ(c.transport_remote, "libpvn_remotedb.so");
  EXPECT_EQ(c.nls_path, (fs::path(pvn::config::data_directory()) / "nls").string());
  EXPECT_EQ(c.date_separator, "/");
  EXPECT_EQ(c.start_offer, pvn::config::StartOffer::kAsk);
  // admin_key stays empty when unset, and max_memory defaults to 1 GiB, 1 << 30 bytes.
  EXPECT_FALSE(c.admin_key.has_value());
  EXPECT_EQ(c.max_memory, uint64_t{1} << 30);
}

TEST_F(ConfigFiles, RejectsBrokenFilesWithFileLineAndColumn) {
  struct Case {
    const char *text;
    const char *position;  // ":line:column:"
    const char *words;     // part of the message
  };
  // Columns count from 1 at the offending token. In name = "TOOLONGNAME" the quote stands at
  // column 8, after the 7 characters of "name = ". In [nodes.NINEBYTES] the name begins at column
  // 8, after "[nodes.". An empty words entry matches any message, so those cases check only the
  // place.
  const Case cases[] = {
      {"[node]\nname = \"A\"\nname = \"B\"\n", ":3:", ""},  // TOML itself
      {"[nodes.DEMO\nlocal = true\n", ":1:", ""},
      {"[node]\nname = \"TOOLONGNAME\"\n", ":2:8:", "node.name 'TOOLONGNAME' is longer than 8 bytes"},
      {"[nodes.NINEBYTES]\nlocal = true\n", ":1:8:", "nodes.NINEBYTES"},
      {"[nodes.demo]\nlocal = true\n[nodes.DEMO]\nlocal = true\n", ":3:", "configured twice"},
      {"[nodes.\"=APP\"]\nlocal = true\n", ":1:", "must not begin with '='"},
      {"[nodes.\"A B\"]\nlocal = true\n", ":1:", "blank"},
      {"[nodes.P]\nshared_memory = 0\n", ":1:", "neither local"},
      {"[nodes.P]\naddress = \"h:1\"\nsocket = \"/s\"\n", ":1:", "has a socket but is not local"},
      {"[nodes.P]\naddress = \"h:1\"\ntls = true\ntls_cert = \"c.pem\"\n", ":1:", "go together"},
      {"[nodes.P]\naddress = \"h:1\"\ntls_cert = \"c.pem\"\ntls_key = \"k.pem\"\n", ":1:", "no TLS"},
      {"[nodes.P]\naddress = \"localhost\"\n", ":2:", "host:port"},
      {"[nodes.P]\naddress = \"localhost:70000\"\n", ":2:", "between 1 and 65535"},
      {"[nodes.P]\naddress = \"localhost:x1\"\n", ":2:", "must be a number"},
      {"[nodes.P]\nlocal = true\nshared_memory = 65536\n", ":3:", "between 0 and 65535"},
      {"[nodes.P]\nlocal = \"yes\"\n", ":2:", "nodes.P.local must be true or false"},
      {"[nodes.P]\nlocal = true\nphysical_name = \"ABCDEFGHIJKLMNOPQ\"\n", ":3:", "longer than 16"},
      {"[node]\nstartup_flag = -1\n", ":2:", "node.startup_flag"},
      {"nodes = 5\n", ":1:", "'nodes' must be a table"},
      {"[nodes]\nP = 1\n", ":2:", "'P' must be a table"},
      {"[dde]\nstart_offer = \"maybe\"\n", ":2:", "\"ask\", \"yes\" or \"no\""},
      {"[dde]\nread_timeout_ms = 0\n", ":2:", "between 1 and 3600000"},
      {"[dde]\nread_timeout_ms = \"1s\"\n", ":2:", "must be an integer"},
      {"[intl]\nsDate = \"\"\n", ":2:", "1 to 3 bytes"},
      {"[pdb]\nadmin_key = 1.5\n", ":2:", "pdb.admin_key must be a number from 0 to 4294967295"},
      {"[pdb]\nidentity_areas = [1, 300]\n", ":2:", "area numbers (0 to 255)"},
      {"[pdb]\nidentity_areas = 3\n", ":2:", "area numbers (0 to 255)"},
      {"[paths]\nnls = \"\"\n", ":2:", "must not be empty"},
  };
  // Each case overwrites the same pvn.toml, so every message starts with the same path.
  for (const Case &c : cases) {
    const std::string path = write("pvn.toml", c.text);
    const LoadResult result = pvn::config::load_file(path);
    EXPECT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.config, nullptr);
    // rfind from position 0 matches only at the start, so the message must begin with the path
    // followed by the case's ":line:" or ":line:column:".
    EXPECT_EQ(result.error.rfind(path + c.position, 0), 0u) << c.text << " -> " << result.error;
    EXPECT_NE(result.error.find(c.words), std::string::npos) << c.text << " -> " << result.error;
  }
}

TEST_F(ConfigFiles, UnknownKeysAreWarningsAndReadableRaw) {
  const LoadResult result = load(R"(
[extension]
port = 7420
bind = "127.0.0.1"
[nodes.A]
local = true
mode = "daemon"
[node]
name = "B"
colour = true
)");
  ASSERT_TRUE(result.ok()) << result.error;
  const Config &c = *result.config;
  // extension, nodes.A.mode, node.colour, and the own node without a table.
  ASSERT_EQ(c.warnings.size(), 4u);
  EXPECT_NE(c.warnings[0].find(":2:2: unknown key 'extension'"), std::string::npos) << c.warnings[0];
  // Unknown keys are still kept: the get_ accessors read them by the same dotted path the warning
  // names.
  EXPECT_EQ(c.get_integer("extension.port"), 7420);
  EXPECT_EQ(c.get_string("extension.bind"), "127.0.0.1");
  EXPECT_EQ(c.get_string("nodes.A.mode"), "daemon");
  EXPECT_EQ(c.get_bool("node.colour"), true);
  // A value of another type reads as nullopt, the same as a missing key.
  EXPECT_FALSE(c.get_string("extension.port").has_value());  // wrong type
  EXPECT_FALSE(c.get_integer("extension.missing").has_value());
}

TEST_F(ConfigFiles, ServerAndRemoteNodeKeys) {
  const LoadResult good = load(R"(
[nodes.A]
address = "10.1.2.3:7420"
timeout_ms = 250
[server]
listen = ["127.0.0.1:7421", "[::1]:7421"]
allow = ["127.0.0.1", "10.0.0.0/8", "::1"]
max_connections = 8
max_frame_bytes = 65536
max_connections_per_peer = 4
idle_timeout_s = 0
tls_cert = "c.pem"
tls_key = "k.pem"
tls_ca = "ca.pem"
admin_requires_client_cert = true
metrics = "127.0.0.1:9420"
)");
  ASSERT_TRUE(good.ok()) << good.error;
  const Config &c = *good.config;
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(c.find_node("A")->timeout_ms, 250u);
  EXPECT_EQ(c.server.listen.size(), 2u);
  EXPECT_EQ(c.server.allow.size(), 3u);
  EXPECT_EQ(c.server.max_connections, 8u);
  EXPECT_EQ(c.server.max_frame_bytes, 65536u);
  EXPECT_EQ(c.server.max_connections_per_peer, 4u);
  // An idle timeout of 0 is accepted, while 0 for max_connections or max_connections_per_peer is
  // refused below.
  EXPECT_EQ(c.server.idle_timeout_s, 0u);
  EXPECT_TRUE(c.server.admin_requires_client_cert);
  EXPECT_EQ(c.server.metrics, "127.0.0.1:9420");
  // A file with only one local node shows the server defaults: one listen address, 32 connections
  // per peer, a 600-second idle timeout, no client-certificate rule and no metrics address.
  const LoadResult plain = load("[nodes.A]\nlocal = true\n");
  ASSERT_TRUE(plain.ok()) << plain.error;
  const Config &defaults = *plain.config;
  EXPECT_EQ(defaults.server.listen, std::vector<std::string>{"127.0.0.1:7420"});
  EXPECT_EQ(defaults.server.max_connections_per_peer, 32u);
  EXPECT_EQ(defaults.server.idle_timeout_s, 600u);
  EXPECT_FALSE(defaults.server.admin_requires_client_cert);
  EXPECT_EQ(defaults.server.metrics, "");

  const struct {
    const char *text;
    const char *words;
  } bad[] = {
      {"[server]\nallow = [\"everyone\"]\n", "not an address"},
      {"[server]\nallow = [\"10.0.0.0/33\"]\n", "not an address"},
      {"[server]\nlisten = [\"127.0.0.1\"]\n", "host:port"},
      {"[server]\nlisten = \"127.0.0.1:1\"\n", "list of strings"},
      {"[server]\nmax_connections = 0\n", "between"},
      {"[server]\ntls_cert = \"c.pem\"\n", "go together"},
      {"[server]\nadmin_requires_client_cert = true\n", "needs server.tls_ca"},
      {"[server]\nmax_connections_per_peer = 0\n", "between"},
      {"[server]\nmetrics = \"127.0.0.1\"\n", "host:port"},
      {"[server]\nmetrics = \"127.0.0.1:0\"\n", "between 1 and 65535"},
      {"[server]\nmetrics = [\"127.0.0.1:9420\"]\n", "string"},
      {"[nodes.A]\naddress = \"h:1\"\ntimeout_ms = 0\n", "between"},
  };
  // Only the words of each refusal are checked here, not its place.
  for (const auto &c : bad) {
    const LoadResult result = load(c.text);
    EXPECT_FALSE(result.ok()) << c.text;
    EXPECT_NE(result.error.find(c.words), std::string::npos) << c.text << " -> " << result.error;
  }
}

TEST_F(ConfigFiles, ServerLogIsADestinationAndALevel) {
  const struct {
    const char *text;
    const char *log;    // as read; null: the file is refused
    const char *level;  // as read, or the words of the refusal
  } cases[] = {
      {"", "", "info"},
      {"log = \"journal\"\nlog_level = \"debug\"\n", "journal", "debug"},
      {"log = \"syslog\"\nlog_level = \"error\"\n", "syslog", "error"},
      {"log = \"stderr\"\nlog_level = \"warning\"\n", "stderr", "warning"},
      {"log = \"/var/log/pvnd.log\"\n", "/var/log/pvnd.log", "info"},
      {"log = \"logs/pvnd.log\"\n", "FILE_DIR/logs/pvnd.log", "info"},
      // A word that is no destination is not taken for a file's name.
      {"log = \"jornal\"\n", nullptr, "none of \"journal\""},
      {"log = \"\"\n", nullptr, "none of \"journal\""},
      {"log = 1\n", nullptr, "must be a string"},
      {"log_level = \"verbose\"\n", nullptr, "none of \"error\""},
      {"log_level = \"INFO\"\n", nullptr, "none of \"error\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const LoadResult result = load(std::string("[server]\n") + c.text);
    // A null log marks a refused file; the level field then holds words of the refusal.
    if (c.log == nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error.find(c.level), std::string::npos) << result.error;
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error;
    std::string log = c.log;
    // "FILE_DIR/" is 9 characters long; the rest is joined to dir_, as the loader does with a
    // relative log file.
    if (log.rfind("FILE_DIR/", 0) == 0) log = (dir_ / log.substr(9)).string();
    EXPECT_EQ(result.config->server.log, log);
    EXPECT_EQ(result.config->server.log_level, c.level);
  }
}

TEST_F(ConfigFiles, ShippedExampleLoadsCleanly) {
  // PVN_SOURCE_DIR comes from the build. The shipped file's relative database path resolves
  // against data/ in the source tree, where the file lies.
  const LoadResult result = pvn::config::load_file(std::string(PVN_SOURCE_DIR) + "/data/pvn.toml");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_TRUE(result.config->warnings.empty());
  EXPECT_EQ(result.config->own_node, "DEMO");
  const pvn::config::NodeConfig *demo = result.config->find_node("DEMO");
  ASSERT_NE(demo, nullptr);
  EXPECT_EQ(demo->database, std::string(PVN_SOURCE_DIR) + "/data/demo.pdb");
}

TEST_F(ConfigFiles, MissingOrUnreadableFileIsAnError) {
  // Nothing was written under that name, so the file is absent from the test's fresh directory.
  const LoadResult result = pvn::config::load_file((dir_ / "absent.toml").string());
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find("absent.toml: no such configuration file"), std::string::npos);
  EXPECT_FALSE(pvn::config::load_file(dir_.string()).ok());  // a directory
}

TEST_F(ConfigFiles, SearchOrder) {
  const std::string named = write("named.toml", "[node]\nname = \"NAMED\"\n");
  write("xdg/pvn/pvn.toml", "[node]\nname = \"XDG\"\n");
  setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  setenv("PVN_CONFIG", named.c_str(), 1);
  // PVN_CONFIG is taken before XDG_CONFIG_HOME, even though both name existing files.
  EXPECT_EQ(pvn::config::find_file(), named);
  LoadResult result = pvn::config::load_default();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.config->own_node, "NAMED");

  // A named file that does not exist is an error, not a fall-through.
  setenv("PVN_CONFIG", (dir_ / "gone.toml").c_str(), 1);
  EXPECT_FALSE(pvn::config::load_default().ok());

  // A pvn.toml in the working directory would be found instead of the XDG file, so the rest of the
  // test cannot run there.
  if (fs::exists("pvn.toml")) GTEST_SKIP() << "a pvn.toml lies in the working directory";
  unsetenv("PVN_CONFIG");
  result = pvn::config::load_default();
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.config->own_node, "XDG");

  // Without XDG_CONFIG_HOME the search looks in $HOME/.config.
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", dir_.c_str(), 1);
  write(".config/pvn/pvn.toml", "[node]\nname = \"HOMECFG\"\n");
  EXPECT_EQ(pvn::config::load_default().config->own_node, "HOMECFG");

  // A system-wide file would be found once no user file exists, so the empty case can only be
  // tested without it.
  if (fs::exists("/etc/pvn/pvn.toml")) GTEST_SKIP() << "/etc/pvn/pvn.toml exists";
  // HOME now names a directory that does not exist, so no user file is found.
  setenv("HOME", (dir_ / "empty").c_str(), 1);
  EXPECT_EQ(pvn::config::find_file(), "");
  result = pvn::config::load_default();
  ASSERT_TRUE(result.ok());
  // With no file found, load_default succeeds with the built-in demo configuration rather than
  // failing.
  EXPECT_TRUE(result.config->demo);
}

// The shipped data is found from where the configuration library itself
// lies (the build tree's share/pvn, a copy of data/), never from the
// source tree, so an installed or moved tree keeps its data.
TEST(DataDirectory, IsBesideTheLibraryAndHoldsTheShippedFiles) {
  const fs::path data = pvn::config::data_directory();
  EXPECT_EQ(data.filename(), "pvn");
  EXPECT_EQ(data.parent_path().filename(), "share");
  EXPECT_TRUE(fs::is_regular_file(data / "demo.pdb"));
  EXPECT_TRUE(fs::is_regular_file(data / "nls" / "PVNERROR.DLL"));
  const std::string source = fs::weakly_canonical(PVN_SOURCE_DIR).string() + "/data";
  // weakly_canonical on both sides keeps symbolic links or ".." in either path from hiding a data
  // directory that lies under the source tree's data/.
  EXPECT_NE(fs::weakly_canonical(data).string().rfind(source, 0), 0u) << data;
}

TEST_F(ConfigFiles, DemoIsOneLocalNodeOnAWorkingCopyOfTheShippedDatabase) {
  // A state directory of this test alone; make_demo_copy creates it, demo() does not.
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  const std::string shipped = (fs::path(pvn::config::data_directory()) / "demo.pdb").string();
  // Reads a whole file in binary mode, so the copy and the shipped database compare byte for byte.
  auto slurp = [](const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto demo = pvn::config::demo();
  EXPECT_TRUE(demo->demo);
  EXPECT_EQ(demo->own_node, "DEMO");
  ASSERT_EQ(demo->nodes.size(), 1u);
  EXPECT_EQ(demo->nodes[0].name, "DEMO");
  EXPECT_TRUE(demo->nodes[0].local);
  EXPECT_EQ(demo->transport_local, "libpvn_localdb.so");
  EXPECT_TRUE(demo->warnings.empty());
  // The node's database is a copy in the state directory, made on first use
  // in a directory private to the user, and kept once it is there.
  const std::string copy = (dir_ / "state" / "pvn" / "demo.pdb").string();
  EXPECT_EQ(demo->nodes[0].database, copy);
  // demo() only names the copy. make_demo_copy creates it and returns an empty string on success.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(pvn::config::make_demo_copy(copy), "");
  EXPECT_EQ(slurp(copy), slurp(shipped));
  // owner_all is mode 0700, so the directory is private to the user.
  EXPECT_EQ(fs::status(dir_ / "state" / "pvn").permissions(), fs::perms::owner_all);
  std::ofstream(copy, std::ios::app) << "# changed by the node\n";
  // A second call leaves an existing copy alone: the appended line survives, and the directory
  // still holds one file.
  EXPECT_EQ(pvn::config::make_demo_copy(copy), "");
  EXPECT_NE(slurp(copy).find("# changed by the node"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "state" / "pvn"), fs::directory_iterator{}), 1);
  fs::create_directory(dir_ / "locked");
  // Read and search permission but no write, so the copy cannot be created inside.
  fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Root ignores permission bits and could write there, so the refusal is checked only for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_NE(pvn::config::make_demo_copy((dir_ / "locked" / "demo.pdb").string()).find("no working copy"),
              std::string::npos);
  }
  // Write permission is given back so TearDown's remove_all can delete the directory.
  fs::permissions(dir_ / "locked", fs::perms::owner_all);

  // Without XDG_STATE_HOME: under HOME (only absolute settings count); with
  // neither, no database (and a warning), never the shipped file.
  setenv("XDG_STATE_HOME", "relative/state", 1);
  setenv("HOME", (dir_ / "home").c_str(), 1);
  // A relative XDG_STATE_HOME is ignored, so the copy goes under HOME/.local/state/pvn.
  EXPECT_EQ(pvn::config::demo()->nodes[0].database,
            (dir_ / "home" / ".local" / "state" / "pvn" / "demo.pdb").string());
  unsetenv("XDG_STATE_HOME");
  unsetenv("HOME");
  const auto homeless = pvn::config::demo();
  EXPECT_EQ(homeless->nodes[0].database, "");
  ASSERT_EQ(homeless->warnings.size(), 1u);
  EXPECT_NE(homeless->warnings[0].find("neither XDG_STATE_HOME nor HOME"), std::string::npos);
}

TEST_F(ConfigFiles, CurrentIsKeptUntilReload) {
  const std::string path = write("pvn.toml", "[node]\nname = \"ONE\"\n");
  setenv("PVN_CONFIG", path.c_str(), 1);
  // reload reads the file that PVN_CONFIG names and replaces what current() returns.
  pvn::config::reload();
  EXPECT_EQ(pvn::config::current().config->own_node, "ONE");
  write("pvn.toml", "[node]\nname = \"TWO\"\n");
  // Changing the file alone changes nothing: current() keeps the last loaded result.
  EXPECT_EQ(pvn::config::current().config->own_node, "ONE");
  pvn::config::reload();
  EXPECT_EQ(pvn::config::current().config->own_node, "TWO");
  write("pvn.toml", "[node\n");
  pvn::config::reload();
  // A file that fails to load also replaces the kept result, so current() then holds the error,
  // not the earlier TWO config.
  EXPECT_FALSE(pvn::config::current().ok());
  EXPECT_FALSE(pvn::config::current().error.empty());
  pvn::config::reload();
}

TEST_F(ConfigFiles, NlsPathEnvironmentOverride) {
  const LoadResult result = load("[paths]\nnls = \"msgs\"\n");
  ASSERT_TRUE(result.ok());
  unsetenv("PVN_NLSPATH");
  EXPECT_EQ(pvn::config::nls_path(*result.config), (dir_ / "msgs").string());
  setenv("PVN_NLSPATH", "/elsewhere", 1);
  // The environment variable wins over [paths] nls and is returned exactly as written.
  EXPECT_EQ(pvn::config::nls_path(*result.config), "/elsewhere");
}

TEST_F(ConfigFiles, AdminKeyIsA32BitNumberOrTheFileIsRefused) {
  struct Case {
    const char *value;
    std::optional<uint32_t> key;  // nothing: the file is refused
  };
  // Decimal, hex, and either form written as a string give the same key, since 102198633 is
  // 0x06176D69. The range is 0 to 4294967295 (2^32 - 1). One past it, negatives, blanks, booleans
  // and non-digits each refuse the file.
  const Case cases[] = {
      {"0x06176D69", 0x06176D69u},
      {"102198633", 0x06176D69u},
      {"\"102198633\"", 0x06176D69u},
      {"\"0x06176d69\"", 0x06176D69u},
      {"\"010\"", 10u},  // a leading zero is no octal
      {"0o10", 8u},       // unless TOML says so
      {"0", 0u},
      {"4294967295", 0xFFFFFFFFu},
      {"\"s3cret\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"0x\"", std::nullopt},
      {"\" 12\"", std::nullopt},
      {"-1", std::nullopt},
      {"\"-1\"", std::nullopt},
      {"4294967296", std::nullopt},
      {"\"4294967296\"", std::nullopt},
      {"\"0x100000000\"", std::nullopt},
      {"\"99999999999999999999999\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case &c : cases) {
    const LoadResult result = load(std::string("[pdb]\nadmin_key = ") + c.value + "\n");
    EXPECT_EQ(result.ok(), c.key.has_value()) << c.value << " -> " << result.error;
    if (result.ok()) {
      EXPECT_EQ(result.config->admin_key, c.key) << c.value;
    } else {
      // Column 13 is where the value starts, after the 12 characters of "admin_key = ".
      EXPECT_NE(result.error.find(":2:13: pdb.admin_key must be a number"), std::string::npos) << result.error;
    }
  }
}

TEST_F(ConfigFiles, MaxMemoryIsBytesOrANumberWithAUnit) {
  struct Case {
    const char *value;
    uint64_t bytes;  // 0: the file is refused
  };
  // The floor is 1 MiB, so 1048575 bytes and 64 KiB fall below it. "1 GB" is refused while MiB and
  // GiB are taken, and a size that overflows 64 bits is refused as well.
  const Case cases[] = {
      {"1048576", 1u << 20},   {"\"1 MiB\"", 1u << 20},   {"\"2GiB\"", uint64_t{2} << 30},
      {"\"64 KiB\"", 0},      {"1048575", 0},             {"-1", 0},
      {"\"1 GB\"", 0},        {"\"lots\"", 0},            {"\"99999999999999999 TiB\"", 0},
      {"1.5", 0},
  };
  for (const Case &c : cases) {
    const LoadResult result = load(std::string("[pdb]\nmax_memory = ") + c.value + "\n");
    EXPECT_EQ(result.ok(), c.bytes != 0) << c.value << " -> " << result.error;
    if (result.ok()) {
      EXPECT_EQ(result.config->max_memory, c.bytes) << c.value;
    } else {
      // Column 14 follows the 13 characters of "max_memory = ". Every refusal here, whatever its
      // cause, gives this same message.
      EXPECT_NE(result.error.find(":2:14: pdb.max_memory must be at least 1 MiB"), std::string::npos)
          << result.error;
    }
  }
}

TEST_F(ConfigFiles, FifosAndOversizedFilesAreRefusedWithoutWaiting) {
  const std::string fifo = (dir_ / "fifo.toml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The load runs on its own thread, so a blocking open of the FIFO cannot hang the test.
  auto loaded = std::async(std::launch::async, [&] { return pvn::config::load_file(fifo); });
  // If the loader is stuck, opening the write end without blocking lets its open return and its
  // read see end of file, so get() below can finish.
  if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO as the configuration blocks";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  const LoadResult result = loaded.get();
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find("fifo.toml: is not a regular file"), std::string::npos) << result.error;

  std::string big = "[node]\nname = \"A\"\n";
  // The comment line alone holds kMaxConfigFile bytes, so the whole file exceeds the limit, which
  // the message states as 1048576 bytes.
  big += "# " + std::string(pvn::config::kMaxConfigFile, 'x') + "\n";
  const LoadResult too_big = load(big);
  EXPECT_FALSE(too_big.ok());
  EXPECT_NE(too_big.error.find("bytes long; a configuration file holds at most 1048576 bytes"), std::string::npos)
      << too_big.error;
}

}  // namespace

namespace {

// Joins n copies of part with the separator only between them: repeat("a", 3, ".") is "a.a.a", and
// n = 0 gives an empty string.
std::string repeat(const std::string &part, std::size_t n, const std::string &separator) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? separator : "") + part;
  return out;
}

TEST(TomlShape, NestingIsCountedOverKeysHeadersArraysAndInlineTables) {
  using pvn::config::toml_shape;
  struct Case {
    std::string text;
    std::size_t depth;  // the deepest level, or 0 when it is refused
  };
  // Each key part, header part, array and inline table adds one level; a = [[1], [2, [3]]] is the
  // key plus three arrays, 4 in all. With a limit of 64, 64 dotted parts pass and 65 are refused;
  // x = followed by 64 brackets is 65 levels, and 70 nested inline tables make 71.
  const Case cases[] = {
      {"a = 1\n", 1},
      {"a.b.c = 1\n", 3},
      {"[a.b]\nc = 1\n", 3},
      {"[[a.b]]\nc = 1\n", 4},                          // the array, then its table
      {"a = [[1], [2, [3]]]\n", 4},
      {"a = { b = { c.d = [ {e = 1} ] } }\n", 6},
      {"\"a.b.c\" = 'x.y' # a.b.c.d\n", 1},             // dots in strings and comments
      {"a = \"\"\"[[[\n{{{\"\"\"\nb = '''\n[[['''\n", 1},  // brackets in multi-line strings
      {"a = [\n  1, # ]\n  [2],\n]\nb.c = 1\n", 3},      // an array over several lines
      {repeat("a", 64, ".") + " = 1\n", 64},
      {repeat("a", 65, ".") + " = 1\n", 0},
      {"[" + repeat("a", 65, ".") + "]\n", 0},
      {"x = " + std::string(64, '[') + std::string(64, ']') + "\n", 0},
      {"x = " + repeat("{a=", 70, "") + "1" + std::string(70, '}') + "\n", 0},
  };
  for (const Case &c : cases) {
    const pvn::config::TomlShape shape = toml_shape(c.text);
    // Depth is compared only for accepted texts; for refused ones only the flag is checked.
    EXPECT_EQ(shape.too_deep, c.depth == 0) << c.text;
    if (c.depth != 0) {
      EXPECT_EQ(shape.depth, c.depth) << c.text;
    }
  }
  // The place named is where the level beyond the limit begins.
  const pvn::config::TomlShape deep = toml_shape("a = 1\nb = " + std::string(80, '['));
  ASSERT_TRUE(deep.too_deep);
  EXPECT_EQ(deep.line, 2u);
  EXPECT_EQ(deep.column, 5u + 63u);
}

TEST_F(ConfigFiles, DeepNestingIsRefusedWithItsPlace) {
  // A dotted key of 50,000 parts, a header as deep, arrays as deep: each
  // would overflow the parser's stack.
  const std::string texts[] = {
      "[node]\nname = \"A\"\n" + repeat("a", 50000, ".") + " = 1\n",
      "[node]\nname = \"A\"\n[" + repeat("a", 50000, ".") + "]\n",
      "[node]\nname = \"A\"\nx = " + std::string(50000, '[') + "\n",
  };
  for (const std::string &text : texts) {
    const LoadResult result = load(text);
    EXPECT_FALSE(result.ok());
    // substr keeps the failure output short in case the message quotes the very long text.
    EXPECT_NE(result.error.find("pvn.toml:3:"), std::string::npos) << result.error.substr(0, 200);
    EXPECT_NE(result.error.find("deeper than 64 levels"), std::string::npos) << result.error.substr(0, 200);
  }
}

}  // namespace
