/*
 * Exercises the node services' C calls on a configuration written for each test into a private
 * directory. The calls cover resolving names into address blocks and reading their flags, shared
 * memory sizes, the entry, record, index and stamps chain fed by per-transport stamp sources, the
 * own node's identity, cursor listings, paths, a broken configuration, and reloads under
 * concurrent callers. Outputs are prefilled with 7, 0xAA or 'x', so each test can tell which
 * statuses and bytes a call actually wrote. Each configuration change takes effect through
 * nodehost_reload.
 */
#include "platform/nodehost.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// HOME is the own node: local, with a database and shared memory. ALPHA is remote over IPv4 with
// its own names and startup flag, and BETA is a legacy node over IPv6. GAMMA's host is longer than
// the block's host field. The relative transport path resolves against this file's directory.
constexpr const char *kConfig = R"(
[node]
name = "HOME"
startup_flag = 5
physical_name = "home-physical"
machine_name = "homebox"

[nodes.HOME]
local = true
database = "home.pdb"
shared_memory = 2048

[nodes.ALPHA]
address = "127.0.0.1:7420"
physical_name = "alpha-phys-name"
machine_name = "AMACH"
startup_flag = 9

[nodes.BETA]
address = "[::1]:7421"
legacy = true

[nodes.GAMMA]
address = "a-very-long-host-name-that-does-not-fit-the-block.example:7422"

[transports]
local = "plugins/local.so"
)";

// Every test runs the services on the configuration above, written to a
// private directory and named by PVN_CONFIG.
class NodeServices : public ::testing::Test {
 protected:
  // The directory is named after the running test, so tests never share a configuration file.
  // PVN_LOCALDB and PVN_REMOTEDB are cleared because they override the transport paths, as
  // PathsAndTransports shows.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pvn_nodehost_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
    use(kConfig);
    pvn::test_env::unset("PVN_LOCALDB");
    pvn::test_env::unset("PVN_REMOTEDB");
  }
  void TearDown() override {
    pvn::test_env::unset("PVN_CONFIG");
    nodehost_reload();
    fs::remove_all(dir_);
  }
  // Writes the text, names it in PVN_CONFIG and reloads; this is how a test switches configuration
  // midway.
  void use(const std::string &text) {
    std::ofstream(dir_ / "pvn.toml") << text;
    pvn::test_env::set("PVN_CONFIG", (dir_ / "pvn.toml").string().c_str(), 1);
    nodehost_reload();
  }
  // status starts at 7, so a call that leaves it unwritten fails the check instead of passing as
  // 0.
  static uint16_t resolve(const char *node, uint8_t *block) {
    uint16_t status = 7;
    nodehost_resolve_address(&status, node, block);
    return status;
  }
  static uint16_t flags(const uint8_t *block, uint8_t &node_flag, uint8_t &local) {
    uint16_t status = 7;
    nodehost_address_flags(&status, block, &node_flag, &local);
    return status;
  }
  // The whole stamp chain; the third value, or 0 with the failing status.
  static uint16_t stamp(const char *node, uint32_t &third) {
    uint8_t entry[NODEHOST_ENTRY_SIZE];
    uint8_t record[NODEHOST_RECORD_SIZE];
    uint16_t index = 0;
    uint32_t first = 0, second = 0;
    third = 0;
    // The chain stops at the first step that returns a nonzero status, and returns that status.
    if (uint16_t s = nodehost_node_entry(node, entry)) return s;
    if (uint16_t s = nodehost_node_record(entry, record)) return s;
    if (uint16_t s = nodehost_node_index(record, &index)) return s;
    return nodehost_node_stamps(index, &first, &second, &third);
  }
  // Pages through a listing, max slots at a time. A name slot is 9 bytes; an entry slot is 27,
  // holding three 9-byte fields at 0, 9 and 18, which are joined here with '|'. Each call must set
  // more to 1 exactly when it delivered names. The guard ends the loop after 100 calls, so a
  // cursor that never runs out fails instead of hanging.
  static std::vector<std::string> list_all(uint16_t max, bool entries) {
    std::vector<std::string> names;
    uint32_t cursor = 0;
    for (int guard = 0; guard < 100; ++guard) {
      std::vector<char> buffer(static_cast<size_t>(max) * (entries ? 27 : 9), 'x');
      uint16_t status = 7, more = 7, count = 7;
      if (entries) {
        nodehost_list_node_entries(&status, max, &cursor, &more, buffer.data(), &count);
      } else {
        nodehost_list_nodes(&status, max, &cursor, &more, buffer.data(), &count);
      }
      EXPECT_EQ(status, 0);
      EXPECT_EQ(more, count > 0 ? 1 : 0);
      if (more == 0) break;
      for (uint16_t i = 0; i < count; ++i) {
        const char *slot = buffer.data() + i * (entries ? 27 : 9);
        std::string text = slot;
        if (entries) text += std::string("|") + (slot + 9) + "|" + (slot + 18);
        names.push_back(text);
      }
    }
    return names;
  }

  fs::path dir_;
};

TEST_F(NodeServices, ResolvesConfiguredNodesIntoTheBlock) {
  uint8_t block[NODEHOST_ADDRESS_BLOCK_SIZE];
  uint8_t node_flag = 9, local = 9;

  // Prefilled with 0xAA, so block[55] reading 0 shows that resolving wrote it.
  std::memset(block, 0xAA, sizeof block);
  ASSERT_EQ(resolve("home", block), 0);  // without regard to case
  uint32_t magic;
  // The magic is in bytes 0 to 3, the upper-cased name from byte 4, and the kind at byte 13.
  std::memcpy(&magic, block, 4);
  EXPECT_EQ(magic, NODEHOST_BLOCK_MAGIC);
  EXPECT_STREQ(reinterpret_cast<char *>(block + 4), "HOME");
  EXPECT_EQ(block[13], NODEHOST_KIND_LOCAL);
  EXPECT_EQ(block[55], 0);
  EXPECT_EQ(flags(block, node_flag, local), 0);
  EXPECT_EQ(node_flag, 0);
  EXPECT_EQ(local, 1);

  ASSERT_EQ(resolve("ALPHA", block), 0);
  EXPECT_EQ(block[13], NODEHOST_KIND_REMOTE);
  uint16_t port;
  // The port is read as a native uint16 from bytes 18 and 19; the host text starts at byte 20.
  std::memcpy(&port, block + 18, 2);
  EXPECT_EQ(port, 7420);
  EXPECT_STREQ(reinterpret_cast<char *>(block + 20), "127.0.0.1");
  EXPECT_EQ(flags(block, node_flag, local), 0);
  EXPECT_EQ(local, 0);

  ASSERT_EQ(resolve("GAMMA", block), 0);  // host too long for the block
  // GAMMA still resolves, but its host field is left empty; nodehost_node_address gives the full
  // text instead.
  EXPECT_EQ(block[20], 0);
  char address[128];
  EXPECT_EQ(nodehost_node_address("gamma", address, sizeof address), 0);
  EXPECT_STREQ(address, "a-very-long-host-name-that-does-not-fit-the-block.example:7422");

  uint16_t status = 7;
  nodehost_confirm_address(&status, "GAMMA", block);
  EXPECT_EQ(status, 0);
  // Confirming checks the block against the named node, so a block resolved for GAMMA fails for
  // ALPHA.
  nodehost_confirm_address(&status, "ALPHA", block);  // the block is GAMMA's
  EXPECT_EQ(status, NODEHOST_E_NOT_RESOLVED);
}

TEST_F(NodeServices, RefusesBadNamesAndPointers) {
  uint8_t block[NODEHOST_ADDRESS_BLOCK_SIZE];
  std::memset(block, 0xAA, sizeof block);
  EXPECT_EQ(resolve("NOSUCH", block), NODEHOST_E_UNKNOWN_NODE);
  // A failed resolve zeroes the block, so flags on it report NOT_RESOLVED and local 0.
  EXPECT_EQ(block[0], 0);  // zeroed: not resolved
  uint8_t node_flag = 9, local = 9;
  EXPECT_EQ(flags(block, node_flag, local), NODEHOST_E_NOT_RESOLVED);
  EXPECT_EQ(local, 0);
  EXPECT_EQ(resolve("NINEBYTES", block), NODEHOST_E_NAME_TOO_LONG);
  EXPECT_EQ(resolve(nullptr, block), NODEHOST_E_BAD_ARGUMENT);
  EXPECT_EQ(resolve("HOME", nullptr), NODEHOST_E_BAD_ARGUMENT);
  nodehost_resolve_address(nullptr, "HOME", block);  // no status: still filled
  EXPECT_EQ(block[13], NODEHOST_KIND_LOCAL);
  EXPECT_EQ(flags(nullptr, node_flag, local), NODEHOST_E_BAD_ARGUMENT);
  uint16_t status = 7;
  nodehost_address_flags(&status, block, nullptr, &local);
  EXPECT_EQ(status, NODEHOST_E_BAD_ARGUMENT);
  nodehost_shared_memory_size(&status, "HOME", nullptr);
  EXPECT_EQ(status, NODEHOST_E_BAD_ARGUMENT);
  nodehost_my_node_name(&status, nullptr);
  EXPECT_EQ(status, NODEHOST_E_BAD_ARGUMENT);
  nodehost_startup_flag(&status, nullptr, nullptr);
  EXPECT_EQ(status, NODEHOST_E_BAD_ARGUMENT);
  nodehost_physical_node_name(&status, nullptr);
  EXPECT_EQ(status, NODEHOST_E_BAD_ARGUMENT);
  EXPECT_EQ(nodehost_own_node(nullptr), 0);
  EXPECT_EQ(nodehost_node_entry("HOME", nullptr), NODEHOST_E_BAD_ARGUMENT);
  EXPECT_EQ(nodehost_node_entry("LONGERNAME", block), NODEHOST_E_NAME_TOO_LONG);
  EXPECT_EQ(nodehost_node_record(nullptr, block), NODEHOST_E_BAD_ARGUMENT);
  EXPECT_EQ(nodehost_node_index(nullptr, nullptr), NODEHOST_E_BAD_ARGUMENT);
  EXPECT_EQ(nodehost_node_stamps(1, nullptr, nullptr, nullptr), NODEHOST_E_BAD_ARGUMENT);
  EXPECT_EQ(nodehost_transport_path(0, nullptr, 10), NODEHOST_E_BAD_ARGUMENT);
  EXPECT_EQ(nodehost_database_path(nullptr, reinterpret_cast<char *>(block), 10),
            NODEHOST_E_BAD_ARGUMENT);
  // This call has no status to report through; the test only requires that it returns.
  nodehost_machine_name(nullptr, 1, 2);
}

TEST_F(NodeServices, FlagsFollowTheNodeNotTheBlock) {
  uint8_t block[NODEHOST_ADDRESS_BLOCK_SIZE];
  uint8_t node_flag = 9, local = 9;
  ASSERT_EQ(resolve("ALPHA", block), 0);
  // The configuration changes under the block: ALPHA is now local and its
  // stamp is not watched.
  std::string changed = kConfig;
  changed.replace(changed.find("address = \"127.0.0.1:7420\""), 26,
                  "local = true\nwatch_stamp = false");
  use(changed);
  // Flags are looked up in the current configuration by the block's node, not read from the block,
  // which still says remote.
  EXPECT_EQ(flags(block, node_flag, local), 0);
  EXPECT_EQ(local, 1);
  EXPECT_EQ(node_flag, 1);
  // A node that is gone reports the block's own values.
  use("[nodes.HOME]\nlocal = true\n");
  EXPECT_EQ(flags(block, node_flag, local), NODEHOST_E_UNKNOWN_NODE);
  EXPECT_EQ(local, 0);
  EXPECT_EQ(node_flag, 0);
}

TEST_F(NodeServices, SharedMemorySizes) {
  struct Case {
    const char *node;
    uint16_t status;
    uint16_t size;
  } cases[] = {
      {"HOME", 0, 2048},
      {"ALPHA", NODEHOST_E_NO_SHARED_MEMORY, 0},
      {"NOSUCH", NODEHOST_E_UNKNOWN_NODE, 0},
      {"NINEBYTES", NODEHOST_E_NAME_TOO_LONG, 0},
  };
  // size starts at 7 and reads 0 after each failure, so failing calls clear it; only HOME
  // configures shared_memory.
  for (const Case &c : cases) {
    uint16_t status = 7, size = 7;
    nodehost_shared_memory_size(&status, c.node, &size);
    EXPECT_EQ(status, c.status) << c.node;
    EXPECT_EQ(size, c.size) << c.node;
  }
}

// Stamps of the test's two transports: local nodes 500, remote ones 900,
// and ALPHA's database refuses to answer.
uint16_t local_stamps(const char *, uint32_t *stamp) {
  *stamp = 500;
  return 0;
}
// ALPHA's status is passed through the stamp chain unchanged, and no stamp is written for it.
uint16_t remote_stamps(const char *node, uint32_t *stamp) {
  if (std::string_view(node) == "ALPHA") return 1611;
  *stamp = 900;
  return 0;
}

TEST_F(NodeServices, StampsComeFromTheTransportThatServesTheNode) {
  uint32_t after = 0;
  EXPECT_EQ(stamp("HOME", after), NODEHOST_E_NO_STAMP);  // no transport loaded
  // Slot 0 serves local nodes and slot 1 remote ones: home is local, so it gets 500, and BETA is
  // remote, so it gets 900.
  nodehost_set_stamp_source(0, local_stamps);
  nodehost_set_stamp_source(1, remote_stamps);
  ASSERT_EQ(stamp("home", after), 0);
  EXPECT_EQ(after, 500u);
  ASSERT_EQ(stamp("BETA", after), 0);
  EXPECT_EQ(after, 900u);
  EXPECT_EQ(stamp("ALPHA", after), 1611);
  EXPECT_EQ(stamp("NOSUCH", after), NODEHOST_E_UNKNOWN_NODE);
  // A null source removes it, and the chain reports NO_STAMP again.
  nodehost_set_stamp_source(0, nullptr);
  nodehost_set_stamp_source(1, nullptr);
  EXPECT_EQ(stamp("BETA", after), NODEHOST_E_NO_STAMP);

  // The entry begins with the node's name as a C string.
  uint8_t entry[NODEHOST_ENTRY_SIZE];
  ASSERT_EQ(nodehost_node_entry("beta", entry), 0);
  // Asked for in lower case, the entry holds the name upper-cased.
  EXPECT_STREQ(reinterpret_cast<char *>(entry), "BETA");
}

TEST_F(NodeServices, StampChainRejectsForeignInput) {
  uint8_t entry[NODEHOST_ENTRY_SIZE];
  uint8_t record[NODEHOST_RECORD_SIZE];
  uint16_t index = 0;
  ASSERT_EQ(nodehost_node_entry("ALPHA", entry), 0);
  ASSERT_EQ(nodehost_node_record(entry, record), 0);
  ASSERT_EQ(nodehost_node_index(record, &index), 0);

  struct Patch {
    size_t offset;
    uint8_t value;
  };
  // Changing any one of these bytes in a valid entry, or in the record below, makes the next step
  // refuse it with BAD_ENTRY. The intact entry is accepted again right after.
  for (Patch p : {Patch{17, 0}, Patch{18, 0}, Patch{19, 0x7F}, Patch{0, 'Z'}, Patch{16, 'X'}}) {
    uint8_t bad[NODEHOST_ENTRY_SIZE];
    std::memcpy(bad, entry, sizeof bad);
    bad[p.offset] = p.value;
    EXPECT_EQ(nodehost_node_record(bad, record), NODEHOST_E_BAD_ENTRY) << p.offset;
  }
  ASSERT_EQ(nodehost_node_record(entry, record), 0);
  for (Patch p : {Patch{0, 0}, Patch{4, 0x7F}, Patch{6, 0}, Patch{8, 'Z'}}) {
    uint8_t bad[NODEHOST_RECORD_SIZE];
    std::memcpy(bad, record, sizeof bad);
    bad[p.offset] = p.value;
    EXPECT_EQ(nodehost_node_index(bad, &index), NODEHOST_E_BAD_ENTRY) << p.offset;
  }
  uint32_t a, b, c;
  EXPECT_EQ(nodehost_node_stamps(0, &a, &b, &c), NODEHOST_E_BAD_ENTRY);
  EXPECT_EQ(nodehost_node_stamps(999, &a, &b, &c), NODEHOST_E_BAD_ENTRY);
}

TEST_F(NodeServices, OwnNodeIdentity) {
  char name17[NODEHOST_NAME_BUFFER];
  // Filled with 'x' so the test sees the terminator the call writes at index 16.
  std::memset(name17, 'x', sizeof name17);
  uint16_t status = 7, flag = 7;
  nodehost_my_node_name(&status, name17);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(name17, "HOME");
  EXPECT_EQ(name17[16], 0);
  nodehost_startup_flag(&status, "home", &flag);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(flag, 5);
  nodehost_startup_flag(&status, "ALPHA", &flag);
  EXPECT_EQ(flag, 9);
  // An unknown node clears the flag to 0 as well as reporting UNKNOWN_NODE.
  nodehost_startup_flag(&status, "NOSUCH", &flag);
  EXPECT_EQ(status, NODEHOST_E_UNKNOWN_NODE);
  EXPECT_EQ(flag, 0);
  nodehost_physical_node_name(&status, name17);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(name17, "home-physical");
  char text[32];
  EXPECT_EQ(nodehost_machine_name_text(text, sizeof text), 0);
  EXPECT_STREQ(text, "homebox");
  // "homebox" is 7 characters and needs 8 bytes with its terminator, so a 7-byte buffer is
  // refused.
  EXPECT_EQ(nodehost_machine_name_text(text, 7), NODEHOST_E_PATH_TOO_LONG);
  nodehost_machine_name(&status, 0xDEADBEEF, 42);
  EXPECT_EQ(status, 0);
  char name9[9];
  // Returns 1 and the name when an own node is configured, and 0 with an empty name when none is,
  // as checked at the end.
  EXPECT_EQ(nodehost_own_node(name9), 1);
  EXPECT_STREQ(name9, "HOME");

  // Another own node; the physical name then follows the node name.
  use("[node]\nname = \"other\"\nstartup_flag = 1\n[nodes.other]\nlocal = true\n");
  nodehost_my_node_name(&status, name17);
  EXPECT_STREQ(name17, "other");
  nodehost_startup_flag(&status, "OTHER", &flag);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(flag, 1);
  nodehost_physical_node_name(&status, name17);
  EXPECT_STREQ(name17, "other");

  // No own node at all.
  use("[nodes.HOME]\nlocal = true\n");
  nodehost_my_node_name(&status, name17);
  EXPECT_EQ(status, NODEHOST_E_NO_LOCAL_NODE);
  EXPECT_STREQ(name17, "");
  nodehost_physical_node_name(&status, name17);
  EXPECT_EQ(status, NODEHOST_E_NO_LOCAL_NODE);
  nodehost_machine_name(&status, 1, 2);
  EXPECT_EQ(status, NODEHOST_E_NO_LOCAL_NODE);
  EXPECT_EQ(nodehost_own_node(name9), 0);
  EXPECT_EQ(name9[0], 0);
}

TEST_F(NodeServices, ListingsWalkWithACursorAndLeaveOutTheOwnNode) {
  const std::vector<std::string> expected = {"ALPHA", "BETA", "GAMMA"};
  // The same three names come back at page sizes 1, 2 and 10, in name order and without HOME, the
  // own node. In entries, alpha-phys-name is cut to alpha-ph, while BETA and GAMMA, which set
  // neither name, repeat the node name.
  EXPECT_EQ(list_all(1, false), expected);
  EXPECT_EQ(list_all(2, false), expected);
  EXPECT_EQ(list_all(10, false), expected);
  // Entries: node, physical, machine; each cut to 8 bytes.
  EXPECT_EQ(list_all(2, true), (std::vector<std::string>{"ALPHA|alpha-ph|AMACH", "BETA|BETA|BETA",
                                                         "GAMMA|GAMMA|GAMMA"}));
  // A node added to the file takes its place by name.
  use(std::string(kConfig) + "[nodes.ADDED]\nlocal = true\n");
  EXPECT_EQ(list_all(10, false),
            (std::vector<std::string>{"ADDED", "ALPHA", "BETA", "GAMMA"}));
  use(kConfig);

  // One call by hand: cursor 0 counts as 1 and advances; slots are zeroed.
  char names[5 * 9];
  std::memset(names, 'x', sizeof names);
  uint32_t cursor = 0;
  uint16_t status = 7, more = 7, count = 7;
  nodehost_list_nodes(&status, 2, &cursor, &more, names, &count);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(cursor, 3u);
  EXPECT_EQ(std::string(names, 9), std::string("ALPHA\0\0\0\0", 9));
  EXPECT_EQ(names[18], 'x');  // beyond the delivered slots: untouched
  // A cursor past the last node gives an empty page with more 0 and status 0, not an error.
  cursor = 99;
  nodehost_list_nodes(&status, 2, &cursor, &more, names, &count);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(more, 0);

  // A null cursor or a null output buffer is refused.
  nodehost_list_nodes(&status, 2, nullptr, &more, names, &count);
  EXPECT_EQ(status, NODEHOST_E_BAD_ARGUMENT);
  nodehost_list_node_entries(&status, 2, &cursor, &more, nullptr, &count);
  EXPECT_EQ(status, NODEHOST_E_BAD_ARGUMENT);
}

TEST_F(NodeServices, PathsAndTransports) {
  char path[512];
  EXPECT_EQ(nodehost_database_path("home", path, sizeof path), 0);
  // The relative database name resolves against the configuration file's directory.
  EXPECT_EQ(path, (dir_ / "home.pdb").string());
  EXPECT_EQ(nodehost_database_path("ALPHA", path, sizeof path), NODEHOST_E_NO_DATABASE);
  EXPECT_EQ(nodehost_database_path("NOSUCH", path, sizeof path), NODEHOST_E_UNKNOWN_NODE);
  // Five bytes cannot hold the path, so it is refused and the buffer is left as an empty string.
  EXPECT_EQ(nodehost_database_path("HOME", path, 5), NODEHOST_E_PATH_TOO_LONG);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(nodehost_node_address("HOME", path, sizeof path), NODEHOST_E_NO_ADDRESS);
  EXPECT_EQ(nodehost_node_address("BETA", path, sizeof path), 0);
  EXPECT_STREQ(path, "[::1]:7421");
  uint8_t legacy = 7;
  EXPECT_EQ(nodehost_node_legacy("BETA", &legacy), 0);
  EXPECT_EQ(legacy, 1);
  EXPECT_EQ(nodehost_node_legacy("ALPHA", &legacy), 0);
  EXPECT_EQ(legacy, 0);

  EXPECT_EQ(nodehost_transport_path(0, path, sizeof path), 0);
  EXPECT_EQ(path, (dir_ / "plugins" / "local.so").string());
  EXPECT_EQ(nodehost_transport_path(1, path, sizeof path), 0);
  // With no remote transport in the file, the built-in PVN_REMOTE_TRANSPORT_FILE is given.
  EXPECT_STREQ(path, PVN_REMOTE_TRANSPORT_FILE);
  // The environment overrides both the configured and the built-in paths.
  pvn::test_env::set("PVN_LOCALDB", "/x/local.so", 1);
  pvn::test_env::set("PVN_REMOTEDB", "/x/remote.so", 1);
  EXPECT_EQ(nodehost_transport_path(0, path, sizeof path), 0);
  EXPECT_STREQ(path, "/x/local.so");
  EXPECT_EQ(nodehost_transport_path(1, path, sizeof path), 0);
  EXPECT_STREQ(path, "/x/remote.so");
  // "/x/remote.so" is 12 characters; 13 bytes hold it with its terminator, while 12 and 0 do not.
  EXPECT_EQ(nodehost_transport_path(1, path, 13), 0);  // exactly fits
  EXPECT_EQ(nodehost_transport_path(1, path, 12), NODEHOST_E_PATH_TOO_LONG);
  EXPECT_EQ(nodehost_transport_path(1, path, 0), NODEHOST_E_PATH_TOO_LONG);
}

TEST_F(NodeServices, BrokenConfigurationStopsEveryCall) {
  // maybe is not a boolean, so the file fails to parse, and the message names the file and the
  // offending line.
  use("[nodes.DEMO]\nlocal = maybe\n");
  char message[256];
  EXPECT_EQ(nodehost_config_error(message, sizeof message), NODEHOST_E_CONFIG);
  EXPECT_NE(std::string(message).find("pvn.toml:2:"), std::string::npos) << message;
  uint8_t block[NODEHOST_ADDRESS_BLOCK_SIZE];
  // While the error stands, each call below answers NODEHOST_E_CONFIG, and the name output is
  // cleared.
  EXPECT_EQ(resolve("DEMO", block), NODEHOST_E_CONFIG);
  uint16_t status = 7;
  char name17[NODEHOST_NAME_BUFFER];
  nodehost_my_node_name(&status, name17);
  EXPECT_EQ(status, NODEHOST_E_CONFIG);
  EXPECT_STREQ(name17, "");
  uint32_t third;
  EXPECT_EQ(stamp("DEMO", third), NODEHOST_E_CONFIG);
  uint32_t cursor = 1;
  uint16_t more, count;
  nodehost_list_nodes(&status, 1, &cursor, &more, name17, &count);
  EXPECT_EQ(status, NODEHOST_E_CONFIG);
  char path[64];
  EXPECT_EQ(nodehost_transport_path(0, path, sizeof path), NODEHOST_E_CONFIG);

  // A good configuration clears the error and empties its message.
  use(kConfig);
  EXPECT_EQ(nodehost_config_error(message, sizeof message), 0);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(resolve("HOME", block), 0);
}

TEST_F(NodeServices, WithoutAFileTheDemoRuns) {
  // A file in the working directory or in /etc would be found before the built-in demo, so the
  // test cannot run then.
  if (fs::exists("pvn.toml") || fs::exists("/etc/pvn/pvn.toml")) {
    GTEST_SKIP() << "a configuration file lies in the search path";
  }
  // The user's folders, on POSIX and on Windows.
  pvn::test_env::Scoped env;
  env.unset("PVN_CONFIG");
  // Every home and state folder points into the test's directory, so the search finds no file and
  // falls back to the DEMO node.
  for (const char *name : {"XDG_CONFIG_HOME", "HOME", "APPDATA"}) env.set(name, dir_.string());
  for (const char *name : {"XDG_STATE_HOME", "LOCALAPPDATA"}) env.set(name, (dir_ / "state").string());
  nodehost_reload();
  uint16_t status = 7;
  char name17[NODEHOST_NAME_BUFFER];
  nodehost_my_node_name(&status, name17);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(name17, "DEMO");
  uint8_t block[NODEHOST_ADDRESS_BLOCK_SIZE];
  uint8_t node_flag, local;
  EXPECT_EQ(resolve("DEMO", block), 0);
  EXPECT_EQ(flags(block, node_flag, local), 0);
  EXPECT_EQ(local, 1);
  char path[512];
  EXPECT_EQ(nodehost_database_path("DEMO", path, sizeof path), 0);
  // The node works on a copy of the shipped database, made on first use.
  EXPECT_EQ(fs::path(path), dir_ / "state" / "pvn" / "demo.pdb");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_GT(fs::file_size(path), 0u);
}

// Callers on several threads, while the configuration is read again: every
// call answers from a whole table and reaches the stamp source.
TEST_F(NodeServices, ConcurrentCallersSeeAWholeTable) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  nodehost_set_stamp_source(0, local_stamps);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot.
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < kRounds; ++i) {
        uint32_t third = 0;
        uint8_t block[NODEHOST_ADDRESS_BLOCK_SIZE];
        uint16_t status = 7;
        nodehost_resolve_address(&status, "ALPHA", block);
        if (stamp("HOME", third) == 0 && third == 500 && status == 0) ++good[t];
        // Thread 0 reloads every 50th round, ten times in all, while the others keep calling. A
        // round counts only if resolve succeeds and stamp returns 500, so the stamp source must
        // survive each reload.
        if (t == 0 && i % 50 == 0) nodehost_reload();
      }
    });
  }
  for (std::thread &t : threads) t.join();
  nodehost_set_stamp_source(0, nullptr);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kRounds) << t;
}

}  // namespace
