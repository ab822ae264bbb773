// The block-administration key that the tool's own administrative writes
// carry ("A_LOCK", "A_SACST", "A_NEXT", ...). It is a shared secret of the
// library and the node's engine ([pdb] admin_key), so it is never taken
// from the command line, where every process listing would show it: it
// comes from a key file (--key-file FILE), else from the environment
// (PVN_ADMIN_KEY), else it is the default key.
#ifndef PVN_TOOLS_PVN_ADMIN_KEY_H
#define PVN_TOOLS_PVN_ADMIN_KEY_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pvn::cli {

// The key a node's engine takes when its configuration sets none.
inline constexpr uint32_t kDefaultAdminKey = 0x06176D69u;

// A key as text: a decimal number, or hexadecimal after "0x" (a leading
// zero does not make it octal); blanks and line ends around it are
// ignored. At most 32 bits. Empty when the text is no key.
std::optional<uint32_t> parse_admin_key(std::string_view text);

struct AdminKey {
  uint32_t key = kDefaultAdminKey;
  std::string source = "the default key";  // where it came from, for messages
  std::string error;                        // set when the given key is unusable
};

// The key from key_file (when not empty), else from $PVN_ADMIN_KEY (when
// set), else the default. A key file must be a regular file of at most 64
// bytes that other users can neither read nor write. Messages never show
// the key.
AdminKey load_admin_key(const std::string &key_file);

// What a node's 1775 for a key means, and how to give the right one.
std::string key_refused_hint(const AdminKey &key);

}  // namespace pvn::cli

#endif
