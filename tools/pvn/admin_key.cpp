/*
 * Reads the block-administration key from a key file, else from PVN_ADMIN_KEY, and otherwise
 * leaves AdminKey holding its default key. A key file is first checked through
 * os::check_private_file for its kind, permissions and size, then read whole and parsed by
 * parse_admin_key. Each failure fills AdminKey::error with a message that names the source, and no
 * message built here quotes the key text.
 */
#include "tools/pvn/admin_key.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/user_file.h"

namespace pvn::cli {
namespace {

// Largest key file accepted. It is checked against the reported size before reading, and it also
// caps the text handed to the parser.
constexpr std::size_t kMaxKeyFile = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // A digit outside the base is rejected as well. For example, 'a' in base 10 gives 10, which is
  // not below 10, so the result is -1.
  return v < base ? v : -1;
}

const char *const kHowToGive = "give the node's [pdb] admin_key as a decimal number or as 0x followed by hex digits";

}  // namespace

std::optional<uint32_t> parse_admin_key(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  int base = 10;
  // Requiring more than two characters leaves a bare "0x" in base 10, where 'x' then fails the
  // digit check.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checking after every digit keeps value at or below 0xFFFFFFFF before the next multiply, so
    // the 64-bit sum cannot wrap. For example, "0x100000000" fails at its ninth hex digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string key_refused_hint(const AdminKey &key) {
  return "the node refused the administration key from " + key.source +
         "; give the node's [pdb] admin_key in a key file (--key-file FILE) or in PVN_ADMIN_KEY";
}

AdminKey load_admin_key(const std::string &key_file) {
  AdminKey result;
  if (!key_file.empty()) {
    result.source = "the key file " + key_file;
    const os::PrivateFile file = os::check_private_file(key_file);
    if (file.state == os::PrivateFile::State::kFailed) {
      result.error = "cannot read the key file " + key_file + ": " + file.error.message();
      return result;
    }
    if (file.state == os::PrivateFile::State::kNotRegular) {
      result.error = "the key file " + key_file + " is not a regular file";
      return result;
    }
    if (file.state == os::PrivateFile::State::kShared) {
      result.error = "the key file " + key_file + " may be read or changed by other users; it holds a shared secret (" +
                     file.remedy + ")";
      return result;
    }
    if (file.size > kMaxKeyFile) {
      result.error = "the key file " + key_file + " is larger than " + std::to_string(kMaxKeyFile) +
                     " bytes; it holds one key";
      return result;
    }
    std::ifstream in(key_file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file sets eof, so only a failure without eof counts as a read error.
    if (!in.good() && !in.eof()) {
      result.error = "cannot read the key file " + key_file;
      return result;
    }
    std::optional<uint32_t> key = parse_admin_key(text.substr(0, kMaxKeyFile));
    if (!key) {
      result.error = "the key file " + key_file + " holds no key: " + kHowToGive;
      return result;
    }
    result.key = *key;
    return result;
  }
  // A set but empty variable counts as unset, so the default key and its source stay in place.
  if (const char *env = std::getenv("PVN_ADMIN_KEY"); env != nullptr && *env != '\0') {
    result.source = "PVN_ADMIN_KEY";
    std::optional<uint32_t> key = parse_admin_key(env);
    if (!key) {
      result.error = "PVN_ADMIN_KEY holds no key: " + std::string(kHowToGive);
      return result;
    }
    result.key = *key;
  }
  return result;
}

}  // namespace pvn::cli
