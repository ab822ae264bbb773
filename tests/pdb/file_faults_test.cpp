// A save that meets a failing disk (tests/pdb/faulty_env.h) loses nothing:
// the status says the file could not be written, the file saved before
// stays whole, no temporary file is left, and the next save works.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "services/localdb/record_shell.h"
#include "services/pdb/engine.h"
#include "tests/pdb/faulty_env.h"
#include "tests/pdb/pdb_test_util.h"
#include "tests/pdb/record.h"
#include "tests/pdb/record_run.h"

namespace pvn::pdb {
namespace {

using test::Fault;
using test::file_contents;
using test::Record;
using test::run;
using test::write_float;

std::vector<std::string> files_in(const std::string &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(test::demo_path(), file_);
    EngineOptions options;
    options.directory = dir_.path();
    options.env = &env_;
    engine_ = std::make_unique<Engine>(options);
    ASSERT_EQ(engine_->load_file(file_).status, kOk);
  }

  // Saves the database over its own file.
  uint16_t save() {
    Record r(1);
    r.set_file("PDB", "");
    r.node()->request = 7;
    RequestContext context;
    context.session = 1;
    return localdb::handle_record(*engine_, r.node(), context);
  }

  test::TempDir dir_;
  const std::string file_ = dir_.path() + "/plant.pdb";
  test::FaultyEnv env_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(FileFaults, AFailedSaveKeepsThePreviousFileWhole) {
  write_float(*engine_, "SP101", 11.5f);
  ASSERT_EQ(save(), kOk);
  const std::string saved = file_contents(file_);
  int value = 12;
  for (Fault fault : {Fault::kShortWrite, Fault::kDiskFull, Fault::kFailedSync, Fault::kFailedRename}) {
    SCOPED_TRACE(static_cast<int>(fault));
    write_float(*engine_, "SP101", static_cast<float>(value++) + 0.5f);
    const int taken = env_.taken();
    env_.arm(fault);
    EXPECT_EQ(save(), kFileWriteFailed);
    EXPECT_EQ(env_.taken(), taken + 1);
    EXPECT_EQ(file_contents(file_), saved);
    EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"plant.pdb"});
    EXPECT_NE(engine_->last_message().find("plant.pdb: cannot be written"), std::string::npos)
        << engine_->last_message();
  }
  // The disk is well again: the next save writes the values of now.
  ASSERT_EQ(save(), kOk);
  EXPECT_NE(file_contents(file_), saved);
  Engine reloaded;
  ASSERT_EQ(reloaded.load_file(file_).status, kOk);
  Record r(1);
  r.add("SP101", "F_CV");
  ASSERT_EQ(run(reloaded, r, PVN_REQ_LOOKUP), kOk);
  r.layout();
  ASSERT_EQ(run(reloaded, r, PVN_REQ_READ), kOk);
  EXPECT_EQ(r.get<float>(0), 15.5f);
}

}  // namespace
}  // namespace pvn::pdb
