// A compact hash index from upper-case names to 32-bit values: open
// addressing with linear probing, 8 bytes a slot, the names themselves kept
// by the caller (the index asks for a value's name when it compares).
#ifndef PVN_SERVICES_PDB_NAME_INDEX_H
#define PVN_SERVICES_PDB_NAME_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace pvn::pdb {

// ASCII upper case of one byte; other bytes are left as they are.
inline char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Copies name upper-cased into out (capacity bytes, no terminator).
// Returns false when the name does not fit.
inline bool upper_copy(std::string_view name, char *out, std::size_t capacity) {
  if (name.size() > capacity) return false;
  for (std::size_t i = 0; i < name.size(); ++i) out[i] = upper_ascii(name[i]);
  return true;
}

// FNV-1a over the bytes; never 0 (0 marks an empty slot).
inline uint32_t hash_name(std::string_view upper) {
  uint32_t h = 2166136261u;
  for (char c : upper) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

class NameIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  std::size_t size() const { return count_; }
  std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

  // The value whose name (name_of(value)) equals upper, or kNone.
  template <class NameOf>
  uint32_t find(std::string_view upper, NameOf &&name_of) const {
    if (slots_.empty()) return kNone;
    const uint32_t h = hash_name(upper);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot &s = slots_[i];
      if (s.hash == 0) return kNone;
      if (s.hash == h && name_of(s.value) == upper) return s.value;
    }
  }

  // Adds a value under a name that is not in the index yet.
  void insert(std::string_view upper, uint32_t value) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(hash_name(upper), value);
    ++count_;
  }

  // Removes the slot holding value under this name (backward-shift deletion).
  void erase(std::string_view upper, uint32_t value) {
    if (slots_.empty()) return;
    const uint32_t h = hash_name(upper);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      if (slots_[i].hash == 0) return;
      if (slots_[i].hash == h && slots_[i].value == value) break;
    }
    std::size_t hole = i;
    for (std::size_t j = (hole + 1) & mask; slots_[j].hash != 0; j = (j + 1) & mask) {
      const std::size_t home = slots_[j].hash & mask;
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

  // Replaces the value stored for a name (same name, new value).
  void replace(std::string_view upper, uint32_t old_value, uint32_t new_value) {
    const uint32_t h = hash_name(upper);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask; slots_[i].hash != 0; i = (i + 1) & mask) {
      if (slots_[i].hash == h && slots_[i].value == old_value) {
        slots_[i].value = new_value;
        return;
      }
    }
  }

  void clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    count_ = 0;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t value = 0;
  };

  void place(uint32_t h, uint32_t value) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = Slot{h, value};
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot &s : old) {
      if (s.hash != 0) place(s.hash, s.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace pvn::pdb

#endif
