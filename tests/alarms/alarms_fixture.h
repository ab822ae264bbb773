// A private configuration for the alarm and security services: an alarm
// database that keeps three records a queue, alarm 42 in queue "PUMPQ", a
// message file and a user store, all in a temporary directory.
#ifndef PVN_TESTS_ALARMS_ALARMS_FIXTURE_H
#define PVN_TESTS_ALARMS_ALARMS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/config/config.h"

namespace pvn::test {

// Each test writes its own configuration into a temporary directory named after the test, points
// PVN_CONFIG at it and reloads, so the services read these settings. Derived fixtures can append
// sections through extra_config.
class AlarmServices : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pvn_alarms_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run of a test with the same name left behind, such as an alarms.db
    // that already holds records, before the directory is made again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "messages.txt") << "# number, value, text\n"
                                            "12\t3\tPump started\n"
                                            "65535\t5\tHigh level\n";
    // Whatever extra_config returns is written after the security section, so a derived fixture
    // can add sections of its own.
    std::ofstream(dir_ / "pvn.toml") << "[alarms]\n"
                                        "database = \"alarms.db\"\n"
                                        "keep = 3\n"
                                        "busy_timeout_ms = 100\n"
                                        "messages = \"messages.txt\"\n"
                                        "[alarms.numbers]\n"
                                        "42 = \"PUMPQ\"\n"
                                        "[intl]\n"
                                        "sDate = \"-\"\n"
                                        "[security]\n"
                                        "users = \"users.db\"\n"
                                     << extra_config();
    // The variable has to be set before config::reload, because the reload is what takes up the
    // new file.
    setenv("PVN_CONFIG", (dir_ / "pvn.toml").c_str(), 1);
    config::reload();
  }
  void TearDown() override {
    // Unsetting and reloading before the directory is removed means later tests do not read
    // settings that point into a deleted directory.
    unsetenv("PVN_CONFIG");
    config::reload();
    std::filesystem::remove_all(dir_);
  }
  // Empty by default. PrivilegedWrites, for example, returns the node sections it needs.
  virtual std::string extra_config() const { return {}; }
  // Matches the database entry under [alarms] in the written configuration.
  std::string database() const { return (dir_ / "alarms.db").string(); }

  std::filesystem::path dir_;
};

}  // namespace pvn::test

#endif
