// A compact hash index from folded (upper-case) names to 32-bit values: open
// addressing with linear probing, 8 bytes a slot, the names themselves kept
// by the caller (the index asks for a value's name when it compares).
#ifndef PVN_SERVICES_PDB_NAME_INDEX_H
#define PVN_SERVICES_PDB_NAME_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/name_fold.h"

namespace pvn::pdb {

// Copies name folded to upper case (the names rule, common/name_fold.h)
// into out (capacity bytes, no terminator); the folded name has the same
// length. Returns false when the name does not fit.
inline bool upper_copy(std::string_view name, char *out, std::size_t capacity) {
  return names::fold_copy(name, out, capacity);
}

// A hash of a name, 8 bytes at a time; never 0 (0 marks an empty slot).
inline uint32_t hash_name(std::string_view upper) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ upper.size();
  const char *p = upper.data();
  std::size_t n = upper.size();
  while (n > 0) {
    uint64_t chunk = 0;
    const std::size_t take = n < 8 ? n : 8;
    std::memcpy(&chunk, p, take);
    h = (h ^ chunk) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += take;
    n -= take;
  }
  h *= 0x94D049BB133111EBull;
  const auto out = static_cast<uint32_t>(h ^ (h >> 32));
  return out == 0 ? 1 : out;
}

// Each slot keeps, beside the value, the name's hash and length and its
// first 8 bytes, so that a name of at most 8 bytes is recognised from the
// slot alone and a longer one is compared only when all of these agree.
class NameIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  std::size_t size() const { return count_; }
  std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

  // A name to search for, with what the search compares made once.
  struct Query {
    std::string_view upper;
    uint32_t key = 0;
    uint64_t prefix = 0;
  };
  static Query query(std::string_view upper) { return Query{upper, key_of(upper), prefix_of(upper)}; }

  // The value whose name is upper, or kNone. is_named(value) is asked only
  // for names longer than 8 bytes.
  template <class IsNamed>
  uint32_t find(std::string_view upper, IsNamed &&is_named) const {
    return find(query(upper), is_named);
  }
  template <class IsNamed>
  uint32_t find(const Query &q, IsNamed &&is_named) const {
    if (slots_.empty() || q.upper.empty()) return kNone;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (q.key >> 8) & mask;; i = (i + 1) & mask) {
      const Slot &s = slots_[i];
      if (s.key == 0) return kNone;
      if (s.key == q.key && s.prefix == q.prefix && (q.upper.size() <= 8 || is_named(s.value))) {
        return s.value;
      }
    }
  }

  // Starts fetching the slot where a search for this name begins.
  void prefetch(const Query &q) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[(q.key >> 8) & (slots_.size() - 1)]);
  }

  // Adds a value under a name (not empty) that is not in the index yet.
  void insert(std::string_view upper, uint32_t value) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(Slot{prefix_of(upper), key_of(upper), value});
    ++count_;
  }

  // Removes the slot holding value under this name (backward-shift deletion).
  void erase(std::string_view upper, uint32_t value) {
    if (slots_.empty() || upper.empty()) return;
    const uint32_t key = key_of(upper);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (key >> 8) & mask;
    for (;; i = (i + 1) & mask) {
      if (slots_[i].key == 0) return;
      if (slots_[i].key == key && slots_[i].value == value) break;
    }
    std::size_t hole = i;
    for (std::size_t j = (hole + 1) & mask; slots_[j].key != 0; j = (j + 1) & mask) {
      const std::size_t home = (slots_[j].key >> 8) & mask;
      // Move j into the hole when its home does not lie in (hole, j].
      const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!between) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --count_;
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
  }

 private:
  struct Slot {
    uint64_t prefix = 0;  // the first 8 bytes, NUL-padded
    uint32_t key = 0;     // hash above, length in the low 8 bits; 0: empty
    uint32_t value = 0;
  };

  static uint32_t key_of(std::string_view upper) {
    const std::size_t length = upper.size() < 255 ? upper.size() : 255;
    return (hash_name(upper) & 0xFFFFFF00u) | static_cast<uint32_t>(length);
  }

  static uint64_t prefix_of(std::string_view upper) {
    uint64_t p = 0;
    std::memcpy(&p, upper.data(), upper.size() < 8 ? upper.size() : 8);
    return p;
  }

  void place(const Slot &slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (slot.key >> 8) & mask;
    while (slots_[i].key != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot &s : old) {
      if (s.key != 0) place(s);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace pvn::pdb

#endif
