/*
 * Stores the node's blocks and finds them by tag or by type and IPN. Each BlockType keeps its
 * blocks as fixed-size images packed by slot, with slot_of_ipn and ipn_of_slot mapping IPNs and
 * slots both ways. One NameIndex maps each upper-case tag to a packed reference: type number in
 * the high 16 bits, IPN in the low 16. A tag lookup goes tag, then reference, then type and IPN,
 * then slot, then data. add_block and delete_block keep the tables and the index in step, so a
 * BlockRef's slot and pointer hold only until the next add or delete.
 */
#include "services/pdb/database.h"

#include <algorithm>
#include <cstring>

#include "services/pdb/values.h"

namespace pvn::pdb {

std::string_view BlockRef::tag() const {
  // An empty BlockRef has no type, so its tag is empty instead of a read through null.
  return data ? field_text(data, type->fields[kFidTag]) : std::string_view{};
}

Database::Database() {
  // Each type goes at its own number, so unused numbers, including 0, stay empty.
  for (auto &t : make_standard_types()) {
    const uint8_t n = t->number;
    types_[n] = std::move(t);
  }
}

// Names are compared byte for byte, so the caller must pass the name already upper-cased.
BlockType *Database::type_by_name(std::string_view upper) const {
  for (const auto &t : types_) {
    if (t && t->name_view() == upper) return t.get();
  }
  return nullptr;
}

void Database::add_type(std::unique_ptr<BlockType> type) {
  const uint8_t n = type->number;
  types_[n] = std::move(type);
}

bool Database::make_query(std::string_view tag, TagQuery &out) {
  // upper_copy fails when the tag does not fit out.upper, so a 31-byte tag gives false.
  if (tag.empty() || !upper_copy(tag, out.upper, sizeof out.upper)) return false;
  // Takes the length from tag.size(), since out.upper has no NUL when the tag fills all 30 bytes.
  out.query = NameIndex::query(std::string_view(out.upper, tag.size()));
  return true;
}

BlockRef Database::find_tag(std::string_view tag) const {
  TagQuery q;
  return make_query(tag, q) ? find_tag(q) : BlockRef{};
}

BlockRef Database::find_tag(const TagQuery &q) const {
  // A stored tag is NUL-terminated within its 31 bytes, so it is this tag
  // when its first bytes are these and the byte after them is NUL.
  const std::string_view key = q.query.upper;
  // Several references can share a hash. The lambda unpacks each candidate into type (high 16
  // bits) and IPN (low 16). It then checks the tag bytes stored in that block.
  const uint32_t ref = tags_.find(q.query, [this, key](uint32_t r) {
    const BlockType &t = *types_[r >> 16];
    const uint8_t *stored = t.block_data(t.slot_of_ipn[r & 0xFFFF]) + t.fields[kFidTag].offset;
    return std::memcmp(stored, key.data(), key.size()) == 0 && stored[key.size()] == 0;
  });
  if (ref == NameIndex::kNone) return {};
  // Goes back through block_at to fill in the slot and the data pointer.
  return block_at(static_cast<int>(ref >> 16), static_cast<int16_t>(ref & 0xFFFF));
}

BlockRef Database::block_at(int type_number, int16_t ipn) const {
  BlockType *t = type(type_number);
  if (t == nullptr) return {};
  // slot() gives kNoSlot for a negative IPN or one past the table, so these give an empty ref.
  const uint16_t slot = t->slot(ipn);
  if (slot == kNoSlot) return {};
  return BlockRef{t, ipn, slot, t->block_data(slot)};
}

// Starts at free_hint, since no lower IPN is free. When every mapped IPN is used, the IPN just
// past the table is free while the table is below entries. For example, 5 used of 1000 gives 5,
// and 1000 used gives -1.
int16_t Database::free_ipn(const BlockType &t) const {
  const std::size_t n = t.slot_of_ipn.size();
  for (std::size_t i = t.free_hint; i < n; ++i) {
    if (t.slot_of_ipn[i] == kNoSlot) return static_cast<int16_t>(i);
  }
  return n < static_cast<std::size_t>(t.entries) ? static_cast<int16_t>(n) : int16_t{-1};
}

BlockRef Database::add_block(BlockType &t, int16_t ipn, std::string_view upper_tag) {
  // A new block always takes the next slot at the end, which keeps storage dense.
  const std::size_t slot = t.ipn_of_slot.size();
  // Grow every array first, so that a failed allocation changes nothing.
  const std::size_t need = (slot + 1) * t.block_size;
  // Reserves a quarter extra so repeated adds rarely reallocate. For example, an 11th block of 100
  // bytes needs 1100 and reserves 1375.
  if (t.storage.capacity() < need) t.storage.reserve(need + need / 4);
  t.ipn_of_slot.reserve(slot + 1);
  t.block_flags.reserve(slot + 1);
  // The table grows only for an IPN past its end; the gap is marked kNoSlot.
  if (t.slot_of_ipn.size() <= static_cast<std::size_t>(ipn)) {
    t.slot_of_ipn.resize(static_cast<std::size_t>(ipn) + 1, kNoSlot);
  }
  // The new block's image is a copy of the type's default image.
  t.storage.insert(t.storage.end(), t.defaults.begin(), t.defaults.end());
  t.ipn_of_slot.push_back(ipn);
  t.block_flags.push_back(0);
  // Once this IPN is mapped, the loop below moves free_hint past it and past any used IPNs that
  // follow.
  t.slot_of_ipn[ipn] = static_cast<uint16_t>(slot);
  while (t.free_hint < t.slot_of_ipn.size() && t.slot_of_ipn[t.free_hint] != kNoSlot) ++t.free_hint;
  BlockRef ref{&t, ipn, static_cast<uint16_t>(slot), t.block_data(static_cast<uint16_t>(slot))};
  // The tag is written over the default A_TAG and indexed under the packed type and IPN.
  store_text(ref.data, t.fields[kFidTag], upper_tag);
  tags_.insert(upper_tag, ref_of(t, ipn));
  return ref;
}

void Database::delete_block(const BlockRef &block) {
  BlockType &t = *block.type;
  // The index entry goes first, while block.tag() still reads this block's own bytes.
  tags_.erase(block.tag(), ref_of(t, block.ipn));
  const uint16_t last = static_cast<uint16_t>(t.ipn_of_slot.size() - 1);
  // The last block's image, IPN and flags move into the freed slot, and its IPN is remapped. A
  // BlockRef held for that moved block becomes stale.
  if (block.slot != last) {
    std::memcpy(t.block_data(block.slot), t.block_data(last), t.block_size);
    const int16_t moved = t.ipn_of_slot[last];
    t.ipn_of_slot[block.slot] = moved;
    t.block_flags[block.slot] = t.block_flags[last];
    t.slot_of_ipn[moved] = block.slot;
  }
  // Lowering free_hint to the deleted IPN lets free_ipn hand it out again.
  t.slot_of_ipn[block.ipn] = kNoSlot;
  t.free_hint = std::min(t.free_hint, static_cast<std::size_t>(block.ipn));
  t.ipn_of_slot.pop_back();
  t.block_flags.pop_back();
  // Storage drops the last image's bytes but keeps its capacity. The trim below cuts trailing
  // kNoSlot entries, so the table ends at the highest used IPN, as free_ipn expects.
  t.storage.resize(std::size_t{last} * t.block_size);
  while (!t.slot_of_ipn.empty() && t.slot_of_ipn.back() == kNoSlot) t.slot_of_ipn.pop_back();
}

// Counts capacity, not size, so reserved spare room is included.
uint64_t Database::memory_bytes() const {
  uint64_t bytes = tags_.memory_bytes();
  for (const auto &t : types_) {
    if (!t) continue;
    bytes += t->storage.capacity() + t->slot_of_ipn.capacity() * sizeof(uint16_t) +
             t->ipn_of_slot.capacity() * sizeof(int16_t) + t->block_flags.capacity();
  }
  return bytes;
}

// shrink_to_fit is only a request to the library.
void Database::shrink() {
  for (auto &t : types_) {
    if (!t) continue;
    t->storage.shrink_to_fit();
    t->slot_of_ipn.shrink_to_fit();
    t->ipn_of_slot.shrink_to_fit();
    t->block_flags.shrink_to_fit();
  }
}

// This is 32-bit FNV-1a. It goes over types in number order and mixes the number, the whole name
// buffer and the field names. Then, for each used IPN, it mixes the IPN's size_t bytes and the
// tag. Slots and values are left out, so a slot move on delete or a value write leaves the hash as
// it is.
uint32_t Database::structure_hash() const {
  uint32_t h = 2166136261u;
  auto mix = [&h](const void *p, std::size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 16777619u;
    }
  };
  for (const auto &t : types_) {
    if (!t) continue;
    mix(&t->number, 1);
    mix(t->name, sizeof t->name);
    for (const FieldDef &f : t->fields) mix(f.name, f.name_length);
    for (std::size_t ipn = 0; ipn < t->slot_of_ipn.size(); ++ipn) {
      const uint16_t slot = t->slot_of_ipn[ipn];
      if (slot == kNoSlot) continue;
      mix(&ipn, sizeof ipn);
      const std::string_view tag = field_text(t->block_data(slot), t->fields[kFidTag]);
      mix(tag.data(), tag.size());
    }
  }
  // A result of 0 becomes 1, because a PDBSN is never 0.
  return h == 0 ? 1 : h;
}

}  // namespace pvn::pdb
