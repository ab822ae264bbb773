// A hand-built SCADA node record for driving the engine or a transport:
// item names, addresses, errors and a data buffer laid out as the library
// lays it out (item i at the sum of the SIZE of the items before it).
#ifndef PVN_TESTS_PDB_RECORD_H
#define PVN_TESTS_PDB_RECORD_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "include/pvn.h"
#include "services/pdb/status.h"

namespace pvn::pdb::test {

class Record {
 public:
  explicit Record(uint16_t capacity = 8, const char *node = "TEST")
      : tags_(capacity), fields_(capacity), tag_ptrs_(capacity), field_ptrs_(capacity),
        addresses_(capacity), errors_(capacity, PVN_E_NOT_LOOKED_UP) {
    std::memset(&node_, 0, sizeof node_);
    node_.capacity = capacity;
    node_.kind = PVN_KIND_SCADA;
    node_.record_mark = PVN_RECORD_MARK;
    std::strncpy(node_.name, node, 8);
    for (uint16_t i = 0; i < capacity; ++i) {
      tags_[i] = std::make_unique<char[]>(kNameSize);
      fields_[i] = std::make_unique<char[]>(kNameSize);
      tag_ptrs_[i] = tags_[i].get();
      field_ptrs_[i] = fields_[i].get();
    }
    node_.fms.tag_names = tag_ptrs_.data();
    node_.fms.field_names = field_ptrs_.data();
    node_.fms.addresses = addresses_.data();
    node_.fms.errors = errors_.data();
    node_.errors = errors_.data();
    node_.fms.key = 0xFFFF;
  }

  // Defines the next item; returns its index.
  int add(const char *tag, const char *field, const DbAddress *address = nullptr) {
    const int i = node_.fms.count;
    std::strncpy(tags_[i].get(), tag, kNameSize - 1);
    std::strncpy(fields_[i].get(), field, kNameSize - 1);
    addresses_[i] = address ? *address : DbAddress{};
    node_.fms.count = static_cast<int16_t>(i + 1);
    node_.in_use = static_cast<uint16_t>(i + 1);
    return i;
  }

  // Lays the data buffer out by the items' SIZE (zeroed), as before a read.
  void layout() {
    std::size_t total = 0;
    for (int i = 0; i < node_.fms.count; ++i) total += static_cast<uint16_t>(addresses_[i].SIZE);
    data_.assign(total, 0);
    node_.fms.data = data_.empty() ? nullptr : data_.data();
    node_.fms.bufsize = static_cast<uint32_t>(total);
  }

  uint8_t *value(int i) {
    std::size_t offset = 0;
    for (int k = 0; k < i; ++k) offset += static_cast<uint16_t>(addresses_[k].SIZE);
    return data_.data() + offset;
  }
  template <class T>
  T get(int i) {
    T v{};
    std::memcpy(&v, value(i), sizeof v);
    return v;
  }
  template <class T>
  void set(int i, T v) {
    std::memcpy(value(i), &v, sizeof v);
  }
  std::string text(int i) {
    const char *p = reinterpret_cast<const char *>(value(i));
    return std::string(p, strnlen(p, static_cast<uint16_t>(addresses_[i].SIZE)));
  }
  void set_text(int i, const std::string &s) {
    const std::size_t size = static_cast<uint16_t>(addresses_[i].SIZE);
    std::memset(value(i), 0, size);
    std::memcpy(value(i), s.data(), std::min(s.size(), size ? size - 1 : 0));
  }

  DbAddress &address(int i) { return addresses_[i]; }
  uint16_t error(int i) const { return errors_[i]; }
  std::string tag(int i) const { return tags_[i].get(); }
  std::string field(int i) const { return fields_[i].get(); }
  ScadaNode *node() { return &node_; }

  void set_key(uint32_t key) { node_.fms.key = key; }
  void set_pdbsn(uint32_t pdbsn) { node_.fms.pdbsn = pdbsn; }
  uint32_t pdbsn() const { return node_.fms.pdbsn; }

  // The save and reload parameter block, where the FMS list starts, and
  // the administration key after it (the built-in one unless given).
  void set_file(const char *type, const std::string &name, uint32_t key = ::pvn::pdb::kDefaultAdminKey) {
    auto *p = reinterpret_cast<uint8_t *>(&node_) + offsetof(ScadaNode, fms);
    std::memset(p, 0, 264);
    std::memcpy(p, type, strnlen(type, 3));
    std::memcpy(p + 4, name.data(), std::min<std::size_t>(name.size(), 259));
    node_.admin_key = key;
  }

  static constexpr std::size_t kNameSize = 33;

 private:
  ScadaNode node_;
  std::vector<std::unique_ptr<char[]>> tags_;
  std::vector<std::unique_ptr<char[]>> fields_;
  std::vector<char *> tag_ptrs_;
  std::vector<char *> field_ptrs_;
  std::vector<DbAddress> addresses_;
  std::vector<uint16_t> errors_;
  std::vector<uint8_t> data_;
};

}  // namespace pvn::pdb::test

#endif
