// The one list of statuses against what else carries their numbers: the
// public header's names (at compile time), its comment of the connection
// class, and the Python package's constants.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/status.h"
#include "include/pvn.h"
#include "platform/nodehost.h"
#include "platform/transport.h"

namespace pvn::status {
namespace {

// Every status the list says include/pvn.h names has its number there.
static_assert(PVN_OK == 0 && kOk == 0);
#define PVN_STATUS_IN_PVN_H_0(NAME, number)
#define PVN_STATUS_IN_PVN_H_1(NAME, number) static_assert(int{PVN_E_##NAME} == number, "PVN_E_" #NAME);
#define PVN_STATUS_IN_PVN_H(cxx, NAME, number, in_pvn_h, connection, text) PVN_STATUS_IN_PVN_H_##in_pvn_h(NAME, number)
PVN_STATUS_LIST(PVN_STATUS_IN_PVN_H)
// The C names of the list's numbers, which the services' C interfaces
// give under names of their own, are the list's.
static_assert(int{PVN_S_NEEDS_SECURE_CONNECTION} == kNeedsSecureConnection && int{PVN_S_ITEM_CHANGED} == 65535);
static_assert(int{TRANSPORT_E_NEEDS_TLS} == kNeedsSecureConnection);
static_assert(int{NODEHOST_E_UNKNOWN_NODE} == kNoSuchNode);

std::string slurp(const char *path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StatusList, NumbersAndNamesAreEachListedOnceInOrder) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    EXPECT_TRUE(names.insert(kTable[i].name).second) << kTable[i].name;
    EXPECT_FALSE(kTable[i].text.empty()) << kTable[i].name;
    if (i > 0) {
      EXPECT_LT(kTable[i - 1].number, kTable[i].number) << kTable[i].name;
    }
  }
  EXPECT_EQ(find(1601)->name, "LOST");
  EXPECT_EQ(find(1604)->connection, false);
  EXPECT_EQ(find(1234), nullptr);
}

// The public header lists the connection class in a comment, for its
// readers: the same statuses as the list.
TEST(StatusList, TheConnectionClassIsThePublicHeadersList) {
  const std::string header = slurp(PVN_PUBLIC_HEADER);
  const std::size_t begin = header.find("The connection-class statuses");
  const std::size_t end = header.find("Other statuses of the node services");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string comment = header.substr(begin, end - begin);
  std::set<uint16_t> documented;
  const std::regex line(R"(\n \*   (1[0-9]{3}) )");
  for (auto it = std::sregex_iterator(comment.begin(), comment.end(), line); it != std::sregex_iterator(); ++it) {
    documented.insert(static_cast<uint16_t>(std::stoi((*it)[1])));
  }
  const std::set<uint16_t> listed(std::begin(kConnectionClass), std::end(kConnectionClass));
  EXPECT_EQ(documented, listed);
  EXPECT_NE(comment.find(std::to_string(listed.size())), std::string::npos) << "the comment counts them";
  for (const uint16_t s : {1600, 1601, 1625, 1679}) EXPECT_TRUE(is_connection(s)) << s;
  for (const uint16_t s : {0, 100, 1602, 1604, 1632, 1637, 1639}) EXPECT_FALSE(is_connection(s)) << s;
}

// The Python package keeps its constants in its own file (it loads the
// library with ctypes and reads no header): each one named like a listed
// status has the list's number.
TEST(StatusList, ThePythonConstantsAreTheListsNumbers) {
  const std::string source = slurp(PVN_PYTHON_CONSTANTS);
  ASSERT_FALSE(source.empty()) << PVN_PYTHON_CONSTANTS;
  const std::regex constant(R"(([A-Z][A-Z0-9_]*) = ([0-9]+))");
  int checked = 0;
  std::istringstream lines(source);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, constant)) continue;
    for (const Entry &e : kTable) {
      if (e.name != m[1].str()) continue;
      EXPECT_EQ(std::stoul(m[2]), e.number) << e.name;
      ++checked;
    }
  }
  EXPECT_GE(checked, 6) << "the package's status constants were not found";
}

}  // namespace
}  // namespace pvn::status
