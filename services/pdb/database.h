// The process database of one node: the block types with their tables of
// blocks, the tag index, the PDBSN and the node-wide settings.
#ifndef PVN_SERVICES_PDB_DATABASE_H
#define PVN_SERVICES_PDB_DATABASE_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "services/pdb/dictionary.h"

namespace pvn::pdb {

// A block found in the database. Valid until the next structure change.
struct BlockRef {
  BlockType *type = nullptr;
  int16_t ipn = -1;
  uint16_t slot = kNoSlot;
  uint8_t *data = nullptr;
  explicit operator bool() const { return data != nullptr; }
  std::string_view tag() const;
};

class Database {
 public:
  // A database with the standard block types and no blocks.
  Database();

  BlockType *type(int number) const {
    return (number > 0 && number < kMaxTypes) ? types_[number].get() : nullptr;
  }
  BlockType *type_by_name(std::string_view upper) const;
  // Adds a type of the node's own; its number must be free.
  void add_type(std::unique_ptr<BlockType> type);

  // A tag to search for, upper-cased and hashed once.
  struct TagQuery {
    char upper[kMaxTagLength] = {};
    NameIndex::Query query;
  };
  // Makes the query of a tag: false when it is empty or longer than 30 bytes.
  static bool make_query(std::string_view tag, TagQuery &out);

  // Finds a block by tag (any case; at most 30 bytes).
  BlockRef find_tag(std::string_view tag) const;
  BlockRef find_tag(const TagQuery &q) const;
  BlockRef block_at(int type, int16_t ipn) const;
  // Starts fetching what find_tag will need for this tag.
  void prefetch_tag(const TagQuery &q) const { tags_.prefetch(q.query); }

  // Lowest free IPN of a type, or -1 when its table is full.
  int16_t free_ipn(const BlockType &type) const;
  // Adds a block with the type's default values under an upper-case tag
  // that is checked and free, at a free IPN. The block starts unlocked.
  BlockRef add_block(BlockType &type, int16_t ipn, std::string_view upper_tag);
  // Removes a block; the last block of its type moves into its slot.
  void delete_block(const BlockRef &block);

  std::size_t block_count() const { return tags_.size(); }
  // Memory the blocks, their tables and the tag index take.
  uint64_t memory_bytes() const;
  // Releases spare capacity (after loading).
  void shrink();
  // Structure changes move the PDBSN on (never 0).
  void bump_pdbsn() {
    if (++pdbsn == 0) pdbsn = 1;
  }
  // A hash of the structure (types, tags, IPNs), never 0: the PDBSN of a
  // freshly loaded database.
  uint32_t structure_hash() const;

  template <class F>
  void for_each_type(F &&f) const {
    for (const auto &t : types_) {
      if (t) f(*t);
    }
  }

  uint32_t pdbsn = 1;
  bool scan_running = true;  // "A_SACST": RUN or STOP
  bool legacy = false;       // answer only the legacy pseudo-fields
  std::string file;          // the file this database was loaded from

 private:
  static uint32_t ref_of(const BlockType &t, int16_t ipn) {
    return (uint32_t{t.number} << 16) | static_cast<uint16_t>(ipn);
  }

  std::array<std::unique_ptr<BlockType>, kMaxTypes> types_;
  NameIndex tags_;
};

}  // namespace pvn::pdb

#endif
