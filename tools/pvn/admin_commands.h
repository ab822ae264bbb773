// The listing and administration commands of the pvn tool: tags, fields
// and nodes in pieces, the block-type table, item addresses, blocks added,
// deleted and imaged, and a node's database saved and reloaded. Each
// writes to the context's streams and returns the exit code.
#ifndef PVN_TOOLS_PVN_ADMIN_COMMANDS_H
#define PVN_TOOLS_PVN_ADMIN_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pvn/commands.h"

namespace pvn::cli {

inline constexpr uint16_t kDefaultNamePiece = 100;  // tags or fields per library call
inline constexpr uint16_t kDefaultNodePiece = 20;   // nodes per library call
inline constexpr uint16_t kMaxPiece = 1000;

struct ListOptions {
  std::string filter;  // tags only; empty: every tag
  uint16_t piece = 0;  // names per library call; 0: the command's default
  bool check = false;  // nodes only: ask each node and time its answer
  bool server = false; // nodes --check only (-v): ask each node's server who it is
};

// type: a block-type name (AI) or number (1-149).
int run_tags(const Context &context, const std::string &node, const std::string &type, const ListOptions &options);
int run_fields(const Context &context, const std::string &node, const std::string &type,
               const ListOptions &options);
int run_nodes(const Context &context, const ListOptions &options);
int run_types(const Context &context, const std::string &node);
// items: NODE:TAG.FIELD, or TAG.FIELD for the own node.
int run_lookup(const Context &context, const std::vector<std::string> &items);
int run_add_block(const Context &context, const std::string &node, const std::string &tag, const std::string &type);
int run_delete_block(const Context &context, const std::string &node, const std::string &tag, bool relink);
// Unlocks a block ("A_UNLOC") with the administration key (admin_key.h): a
// block that an interrupted administration left locked.
int run_unlock(const Context &context, const std::string &node, const std::string &tag);
// The file holds a header that names the block's type, then the image
// (block_file.h). force: replace a FILE that is not a regular file.
int run_block_export(const Context &context, const std::string &node, const std::string &tag,
                     const std::string &file, bool force);
// Refuses an image of another block type or size; force: write an image
// without a header (which names no type) all the same.
int run_block_import(const Context &context, const std::string &node, const std::string &tag,
                     const std::string &file, bool force);
// file: a name the node takes in its database directory; empty: the
// database's own file.
int run_save(const Context &context, const std::string &node, const std::string &file);
int run_reload(const Context &context, const std::string &node, const std::string &file);

}  // namespace pvn::cli

#endif
