// The shipped message files of data/nls: every status the library and its
// components report has a text, and every file is well-formed.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "common/status.h"
#include "include/pvn.h"
#include "platform/textres.h"
#include "services/textres/message_file.h"
#include "tests/support/test_env.h"
#include "tests/text/nls_fixture.h"
#include "text/fls.h"

namespace pvn {
namespace {

// The shipped files are read where they live in the source tree, in data/nls under PVN_SOURCE_DIR.
const std::string kSource = PVN_SOURCE_DIR;
const std::string kNls = kSource + "/data/nls/";

// A file that cannot be opened yields an empty string rather than an error, so callers then find
// no constants or lines.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The values of every constant PREFIX_E_NAME = number in a header.
std::set<int64_t> status_constants(const std::string &header, const std::string &prefix) {
  const std::string text = read_file(kSource + "/" + header);
  const std::string start = prefix + "_E_";
  std::set<int64_t> values;
  // Each occurrence of PREFIX_E_ is a candidate; the search resumes at at + 1, so overlapping or
  // skipped candidates cannot stall the loop.
  for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
    // A match inside a longer identifier, such as XPVN_E_, is skipped, because the character
    // before it is a letter, digit or underscore.
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) {
      continue;
    }
    // The name runs over upper-case letters, digits and underscores. Blanks may follow, then =
    // must come, so uses such as PVN_E_X) or PVN_E_X; are not counted as definitions.
    std::size_t end = at + start.size();
    while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) ||
                                 std::isdigit(static_cast<unsigned char>(text[end])) ||
                                 text[end] == '_')) {
      ++end;
    }
    while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end >= text.size() || text[end] != '=') continue;
    // Only a value starting with a digit counts. PVN_E_A = PVN_E_B or a minus sign adds nothing,
    // and stoll takes the leading digits, so "1750," gives 1750.
    const std::size_t digits = text.find_first_not_of(" \t", end + 1);
    if (digits != std::string::npos && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      values.insert(std::stoll(text.substr(digits)));
    }
  }
  return values;
}

// The values of the enumerators of `enum Status` in a header (none when
// the header is not there).
std::set<int64_t> status_enum(const std::string &header) {
  const std::string text = read_file(kSource + "/" + header);
  // Only the first enum Status is read, up to the next "};". Each = followed by a digit gives a
  // value, so enumerators without an explicit value are not collected.
  const std::size_t start = text.find("enum Status");
  std::set<int64_t> values;
  if (start == std::string::npos) return values;
  const std::string body = text.substr(start, text.find("};", start) - start);
  for (std::size_t at = body.find('='); at != std::string::npos; at = body.find('=', at + 1)) {
    const std::size_t digits = body.find_first_not_of(" \t", at + 1);
    if (digits != std::string::npos && std::isdigit(static_cast<unsigned char>(body[digits]))) {
      values.insert(std::stoll(body.substr(digits)));
    }
  }
  return values;
}

// Parses a shipped file with the library's own parser. An unreadable file records a failure and
// yields an empty MessageFile, so the test can go on.
textres::MessageFile shipped(const std::string &name) {
  const std::optional<textres::MessageFile> file = textres::read_message_file(kNls + name);
  EXPECT_TRUE(file.has_value()) << name;
  return file.value_or(textres::MessageFile{});
}

// Gathers every status the headers declare, the status table lists and the node is known to send.
// Each needs a text of at least 10 characters, and no two may share one.
TEST(ShippedMessages, EveryStatusHasAText) {
  const textres::MessageFile messages = shipped("PVNERROR.DLL");
  EXPECT_EQ(messages.malformed, 0u) << "first malformed line " << messages.first_malformed_line;

  std::set<int64_t> statuses = status_constants("include/pvn.h", "PVN");
  // Thirty or more values show that the header was found and parsed, since a missing file reads as
  // empty.
  ASSERT_GE(statuses.size(), 30u);  // the header was read
  const std::set<int64_t> node_services = status_constants("platform/nodehost.h", "NODEHOST");
  statuses.insert(node_services.begin(), node_services.end());
  const std::set<int64_t> language = status_constants("platform/langapi.h", "LANGAPI");
  statuses.insert(language.begin(), language.end());
  for (const auto &[header, prefix] : {std::pair{"platform/alarmsvc.h", "ALARMSVC"},
                                       std::pair{"platform/secsvc.h", "SECSVC"}}) {
    const std::set<int64_t> service = status_constants(header, prefix);
    // These two service headers must contribute constants; the other headers may contribute none.
    EXPECT_FALSE(service.empty()) << header;
    statuses.insert(service.begin(), service.end());
  }
  const std::set<int64_t> database = status_enum("services/pdb/status.h");
  statuses.insert(database.begin(), database.end());
  // Every status of the list, the connection class among them.
  for (const status::Entry &e : status::kTable) statuses.insert(e.number);
  // What the node answers and the library interprets.
  for (int64_t code : {1207, 1208, 1209, 1210, 1709, 331, 1764, 1960, 1754, 1785}) {
    statuses.insert(code);
  }
  std::set<std::string> texts;
  for (int64_t status : statuses) {
    const std::string *text = messages.find(status);
    ASSERT_NE(text, nullptr) << "no text for status " << status;
    EXPECT_GE(text->size(), 10u) << status;
    texts.insert(*text);
  }
  // texts is a set, so a size below that of statuses means two statuses map to one text.
  EXPECT_EQ(texts.size(), statuses.size()) << "two statuses share a text";
}

TEST(ShippedMessages, NoNumberIsListedTwice) {
  for (const char *name : {"PVNERROR.DLL", "koruerror.DLL", "flsglob_prefix.DLL",
                           "flsglob_text.DLL"}) {
    // Raw lines are checked rather than parsed ones: the number is everything before the first
    // tab, only lines starting with # are comments, and each file must list at least one number.
    std::istringstream lines(read_file(kNls + name));
    std::set<std::string> numbers;
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      EXPECT_TRUE(numbers.insert(line.substr(0, line.find('\t'))).second) << name << ": " << line;
    }
    EXPECT_FALSE(numbers.empty()) << name;
  }
}

TEST(ShippedMessages, ProductFileHoldsTheStartQuestionAndTheFatalCaption) {
  const textres::MessageFile koru = shipped("koruerror.DLL");
  EXPECT_EQ(koru.malformed, 0u);
  const std::string *question = koru.find(4302);
  ASSERT_NE(question, nullptr);
  // A printf format with the program name as its one argument, read into 81 bytes.
  EXPECT_LT(question->size(), 81u);
  const std::size_t format = question->find("%s");
  ASSERT_NE(format, std::string::npos);
  std::string rest = *question;
  rest.erase(format, 2);
  EXPECT_EQ(rest.find('%'), std::string::npos);
  const std::string *caption = koru.find(100);
  ASSERT_NE(caption, nullptr);
  EXPECT_FALSE(caption->empty());
}

// Each dictionary must hold exactly the numbers of its built-in table, with texts equal to the
// built-in ones.
TEST(ShippedMessages, DictionariesNameOnlyNumbersOfTheirTables) {
  struct {
    const char *file;
    MessageTable &table;
  } dictionaries[] = {{"flsglob_prefix.DLL", fls_prefix_table()},
                      {"flsglob_text.DLL", fls_text_table()}};
  for (const auto &d : dictionaries) {
    const textres::MessageFile dictionary = shipped(d.file);
    EXPECT_EQ(dictionary.malformed, 0u) << d.file;
    // With every table number found, equal counts leave no room for extra numbers in the file.
    EXPECT_EQ(dictionary.texts.size(), d.table.text_count) << d.file;
    for (std::size_t i = 0; i < d.table.text_count; ++i) {
      const std::string *text = dictionary.find(d.table.entries[i].number);
      ASSERT_NE(text, nullptr) << d.file << " " << i;
      EXPECT_EQ(*text, d.table.texts[i]) << d.file;  // the examples restate the built-in texts
    }
  }
}

using ShippedDirectory = testing::NlsTest;

TEST_F(ShippedDirectory, GetFlsReadsTheShippedFile) {
  // Points the message directory at the source data, replacing the fixture's temporary one;
  // TearDown unsets it again.
  pvn::test_env::set("PVN_NLSPATH", kNls.c_str(), 1);
  char text[256];
  EXPECT_EQ(pvn_get_fls(PVN_E_NOT_LOOKED_UP, text, sizeof text), 1);
  EXPECT_EQ(std::string(text), *shipped("PVNERROR.DLL").find(PVN_E_NOT_LOOKED_UP));
}

}  // namespace
}  // namespace pvn
