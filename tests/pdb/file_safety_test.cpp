// The database file under hostile or careless conditions: FIFOs and other
// non-regular files, files too large or too hungry for memory, files cut
// short, saves that must load again, keep their mode, stay out of links,
// clean up after killed saves and never overwrite another program's save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "services/localdb/record_shell.h"
#include "services/pdb/engine.h"
#include "tests/pdb/pdb_test_util.h"
#include "tests/pdb/record.h"

namespace pvn::pdb {
namespace {

namespace fs = std::filesystem;
using test::Record;

void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

mode_t mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs f, which must not block on a FIFO; if it does, opens the FIFO's
// other end so that it returns, and fails.
template <class F>
auto without_blocking(const std::string &fifo, F f) {
  auto result = std::async(std::launch::async, f);
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return result.get();
}

class FileSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    own_ = dir_.path() + "/plant.pdb";
    fs::copy_file(test::demo_path(), own_);
    engine_ = make_engine();
    ASSERT_EQ(engine_->load_file(own_).status, kOk);
  }

  std::unique_ptr<Engine> make_engine(uint64_t max_memory = kDefaultMaxMemory) const {
    EngineOptions options;
    options.directory = dir_.path();
    options.max_memory = max_memory;
    auto engine = std::make_unique<Engine>(options);
    return engine;
  }

  static uint16_t request(Engine &engine, uint8_t code, const std::string &name) {
    Record r(1);
    r.set_file("PDB", name);
    r.node()->request = code;
    return localdb::handle_record(engine, r.node());
  }
  static uint16_t save(Engine &engine, const std::string &name = "") { return request(engine, PVN_REQ_SAVE, name); }
  static uint16_t reload(Engine &engine, const std::string &name = "") {
    // Begin (9), load (8), put in place (10).
    if (const uint16_t s = request(engine, 9, name); s != kOk) return s;
    if (const uint16_t s = request(engine, 8, name); s != kOk) return s;
    return request(engine, 10, name);
  }

  static uint16_t write_desc(Engine &engine, const char *tag, const char *text) {
    Record r(1);
    r.add(tag, "A_DESC");
    r.node()->request = PVN_REQ_LOOKUP;
    EXPECT_EQ(localdb::handle_record(engine, r.node()), kOk);
    r.layout();
    r.set_text(0, text);
    r.node()->request = PVN_REQ_WRITE;
    EXPECT_EQ(localdb::handle_record(engine, r.node()), kOk);
    return r.error(0);
  }
  static std::string read_desc(Engine &engine, const char *tag) {
    Record r(1);
    r.add(tag, "A_DESC");
    r.node()->request = PVN_REQ_LOOKUP;
    EXPECT_EQ(localdb::handle_record(engine, r.node()), kOk);
    r.layout();
    r.node()->request = PVN_REQ_READ;
    EXPECT_EQ(localdb::handle_record(engine, r.node()), kOk);
    return r.error(0) == kOk ? r.text(0) : "<error>";
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  std::string own_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(FileSafety, FifosAndOtherNonRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir_.path() + "/pipe.pdb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_.path() + "/folder.pdb");

  // As the database file of a node.
  const LoadResult loaded = without_blocking(fifo, [&] { return make_engine()->load_file(fifo); });
  EXPECT_EQ(loaded.status, kNotRegularFile);
  EXPECT_NE(loaded.message.find("not a regular file"), std::string::npos) << loaded.message;
  std::string text;
  EXPECT_EQ(read_file("/dev/null", text), kNotRegularFile);
  EXPECT_EQ(read_file(dir_.path() + "/folder.pdb", text), kNotRegularFile);

  // As the file of a reload, and as the target of a save: refused, and the
  // FIFO is not replaced by a regular file.
  EXPECT_EQ(without_blocking(fifo, [&] { return reload(*engine_, "pipe.pdb"); }), kNotRegularFile);
  EXPECT_EQ(without_blocking(fifo, [&] { return save(*engine_, "pipe.pdb"); }), kNotRegularFile);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(save(*engine_, "folder.pdb"), kPathRefused);
  EXPECT_EQ(read_desc(*engine_, "FT101"), "Feed flow");
}

TEST_F(FileSafety, ASaveKeepsTheModeOfTheFileItReplacesAndNewFilesFollowTheUmask) {
  for (const mode_t mode : {0600, 0640, 0664}) {
    ASSERT_EQ(::chmod(own_.c_str(), mode), 0);
    ASSERT_EQ(save(*engine_), kOk);
    EXPECT_EQ(mode_of(own_), mode);
  }
  for (const mode_t mask : {022, 077}) {
    const mode_t before = ::umask(mask);
    const std::string name = "new" + std::to_string(mask) + ".pdb";
    EXPECT_EQ(save(*engine_, name), kOk);
    ::umask(before);
    EXPECT_EQ(mode_of(dir_.path() + "/" + name), 0666 & ~mask);
  }
}

TEST_F(FileSafety, AnOwnFileThatIsALinkElsewhereIsSavedAndReloadedWithoutWritingThroughIt) {
  test::TempDir elsewhere;
  const std::string real = elsewhere.path() + "/real.pdb";
  fs::copy_file(test::demo_path(), real);
  const std::string link = dir_.path() + "/linked.pdb";
  fs::create_symlink(real, link);
  auto engine = make_engine();
  ASSERT_EQ(engine->load_file(link).status, kOk);
  ASSERT_EQ(write_desc(*engine, "FT101", "changed"), kOk);
  EXPECT_EQ(save(*engine), kOk);
  // The link was replaced by the saved file; the file it named is untouched.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(test::file_contents(real), test::file_contents(test::demo_path()));
  EXPECT_EQ(reload(*engine), kOk);
  EXPECT_EQ(read_desc(*engine, "FT101"), "changed");
  EXPECT_EQ(reload(*engine, "linked.pdb"), kOk);
}

TEST_F(FileSafety, TemporariesOfKilledSavesAreRemovedByTheNextSave) {
  test::TempDir elsewhere;
  put(dir_.path() + "/plant.pdb.pvn-save.Ab12Cd", "half a save");
  put(dir_.path() + "/plant.pdb.pvn-save.zzzzzz", "another");
  put(dir_.path() + "/other.pdb.pvn-save.Ab12Cd", "a save of another file");
  put(dir_.path() + "/plant.pdb.pvn-save.notmine", "not of this form");
  put(elsewhere.path() + "/target", "kept");
  fs::create_symlink(elsewhere.path() + "/target", dir_.path() + "/plant.pdb.pvn-save.linked");
  ASSERT_EQ(save(*engine_), kOk);
  const std::vector<std::string> expected = {"other.pdb.pvn-save.Ab12Cd", "plant.pdb",
                                             "plant.pdb.pvn-save.linked", "plant.pdb.pvn-save.notmine"};
  EXPECT_EQ(listing(), expected);
  EXPECT_EQ(test::file_contents(elsewhere.path() + "/target"), "kept");
}

TEST_F(FileSafety, ASaveNeverOverwritesAFileChangedSinceThisNodeReadOrWroteIt) {
  auto other = make_engine();
  ASSERT_EQ(other->load_file(own_).status, kOk);
  ASSERT_EQ(write_desc(*engine_, "FT101", "first"), kOk);
  ASSERT_EQ(write_desc(*other, "FT101", "second"), kOk);
  ASSERT_EQ(save(*engine_), kOk);
  std::string logged;
  other->set_log([&](const std::string &m) { logged = m; });
  EXPECT_EQ(save(*other), kFileChanged);
  EXPECT_NE(logged.find(own_), std::string::npos) << logged;
  EXPECT_NE(logged.find("changed by another program"), std::string::npos) << logged;
  EXPECT_EQ(save(*engine_), kOk);  // its own save is no change to it
  // Saving elsewhere, or reloading first, is the way on.
  EXPECT_EQ(save(*other, "mine.pdb"), kOk);
  ASSERT_EQ(reload(*other), kOk);
  EXPECT_EQ(read_desc(*other, "FT101"), "first");
  EXPECT_EQ(save(*other), kOk);
  // A hand edit counts as a change too.
  put(own_, test::file_contents(own_) + "\n# edited\n");
  EXPECT_EQ(save(*other), kFileChanged);
  EXPECT_NE(test::file_contents(own_).find("# edited"), std::string::npos);
}

TEST_F(FileSafety, OfTwoProcessesSavingOneLoadedVersionOnlyOneWins) {
  // Each round: two processes load the same version, wait for each other,
  // then both save. The directory lock makes the check and the rename one
  // step, so exactly one of them succeeds and the other is told.
  for (int round = 0; round < 10; ++round) {
    int loaded[2], go[2];
    ASSERT_EQ(::pipe(loaded), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (pid_t &child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto engine = make_engine();
        if (engine->load_file(own_).status != kOk) ::_exit(100);
        char byte = 'L';
        if (::write(loaded[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(101);
        const uint16_t s = save(*engine);
        ::_exit(s == kOk ? 0 : s == kFileChanged ? 1 : 102);
      }
    }
    char bytes[2];
    for (int got = 0; got < 2;) {
      const ssize_t n = ::read(loaded[0], bytes, sizeof bytes - static_cast<std::size_t>(got));
      ASSERT_GT(n, 0);
      got += static_cast<int>(n);
    }
    ASSERT_EQ(::write(go[1], "GG", 2), 2);
    for (const int fd : {loaded[0], loaded[1], go[0], go[1]}) ::close(fd);
    int winners = 0, refused = 0;
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == 1) << code;
      (code == 0 ? winners : refused) += 1;
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(refused, 1) << "round " << round;
  }
}

TEST_F(FileSafety, TooLargeFilesAreRefusedSayingSo) {
  const std::string big = dir_.path() + "/big.pdb";
  {
    std::ofstream out(big);
    out << "# padding\n";
  }
  fs::resize_file(big, kMaxDatabaseFile + 1);
  std::string logged;
  engine_->set_log([&](const std::string &m) { logged = m; });
  EXPECT_EQ(reload(*engine_, "big.pdb"), kFileUnreadable);
  EXPECT_NE(logged.find(std::to_string(kMaxDatabaseFile + 1) + " bytes long"), std::string::npos) << logged;
  EXPECT_NE(logged.find("64 MiB"), std::string::npos) << logged;

  // A save that would not fit a database file is refused before writing.
  std::string why;
  EXPECT_EQ(check_saved_text(std::string(kMaxDatabaseFile + 1, '#'), 0, {}, why), kFileWriteFailed);
  EXPECT_NE(why.find("64 MiB"), std::string::npos) << why;
}

TEST_F(FileSafety, ASaveChecksThatWhatItWritesLoadsAgain) {
  const std::string saved = engine_->inspect([](const Database &db) { return serialize_database(db); });
  const uint32_t structure = engine_->inspect([](const Database &db) { return db.structure_hash(); });
  std::string why;
  EXPECT_EQ(check_saved_text(saved, structure, {}, why), kOk) << why;
  EXPECT_EQ(check_saved_text(saved.substr(0, saved.size() / 2), structure, {}, why), kFileWriteFailed);
  EXPECT_NE(why.find("does not load again"), std::string::npos) << why;
  EXPECT_EQ(check_saved_text(saved, structure + 1, {}, why), kFileWriteFailed);
  EXPECT_NE(why.find("another database"), std::string::npos) << why;
}

TEST_F(FileSafety, MemoryLimitRefusesLoadsReloadsAndAdds) {
  // 2000 blocks of a type of 1836 bytes from a file of some 70 KB.
  std::string text = "[types.BIG]\nnumber = 20\nentries = 5000\nfields = [\"B_A:1024\", \"A_B:600\"]\n";
  for (int i = 0; i < 2000; ++i) text += "[[block]]\ntag = \"T" + std::to_string(i) + "\"\ntype = \"BIG\"\n";
  const LoadResult refused = parse_database(text, "big.pdb", LoadLimits{2u << 20});
  EXPECT_EQ(refused.status, kOverMemoryLimit);
  EXPECT_EQ(refused.database, nullptr);
  EXPECT_NE(refused.message.find("big.pdb: the database would take about"), std::string::npos) << refused.message;
  EXPECT_NE(refused.message.find("limit of 2 MiB ([pdb] max_memory)"), std::string::npos) << refused.message;
  EXPECT_EQ(parse_database(text, "big.pdb", LoadLimits{16u << 20}).status, kOk);
  // The parsed text alone is counted before it is parsed.
  EXPECT_EQ(parse_database(text, "big.pdb", LoadLimits{64u << 10}).status, kOverMemoryLimit);

  // A reload beyond the limit leaves the database as it was.
  put(dir_.path() + "/big.pdb", text);
  auto engine = make_engine(2u << 20);
  ASSERT_EQ(engine->load_file(own_).status, kOk);
  const uint32_t pdbsn = engine->pdbsn();
  EXPECT_EQ(reload(*engine, "big.pdb"), kOverMemoryLimit);
  EXPECT_EQ(engine->pdbsn(), pdbsn);
  EXPECT_EQ(make_engine(2u << 20)->load_file(dir_.path() + "/big.pdb").status, kOverMemoryLimit);

  // Blocks added one by one stop at the limit too.
  auto small = make_engine(256u << 10);
  ASSERT_EQ(small->load_text("[types.BIG]\nnumber = 20\nentries = 5000\nfields = [\"B_A:1024\", \"A_B:600\"]\n", "t.pdb")
                .status,
            kOk);
  uint16_t status = kOk;
  int added = 0;
  for (; added < 1000 && status == kOk; ++added) {
    Record r(1);
    DbAddress a{};
    a.TYPE = 20;
    a.IPN = -1;
    r.add(("B" + std::to_string(added)).c_str(), "", &a);
    r.set_key(kDefaultAdminKey);
    r.node()->request = PVN_REQ_ADD_BLOCK;
    status = localdb::handle_record(*small, r.node());
  }
  EXPECT_EQ(status, kOverMemoryLimit);
  EXPECT_GT(added, 10);
  EXPECT_LT(added, 1000);
}

}  // namespace
}  // namespace pvn::pdb
