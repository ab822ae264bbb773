// Dictionary queries: the block-type tables and the PDBSN of a node's
// database through pseudo-fields of the tag "SYSTEM", the size of a block,
// and the legacy dictionary header for nodes that know none of these.
// Every query works on a private one-node group and keeps nothing.
#include <cstring>

#include "core/group.h"
#include "database/admin.h"
#include "onetime/onetime.h"
#include "platform/settings.h"

namespace pvn {

namespace {

constexpr const char *kSystemTag = "SYSTEM";
constexpr size_t kHeaderTypes = 40;
constexpr size_t kHeaderPdbsnOffset = 2;
constexpr size_t kHeaderRecordsOffset = 20;
constexpr size_t kHeaderRecordSize = 26;
constexpr size_t kRecordEntries = 0;
constexpr size_t kRecordUsed = 2;
constexpr size_t kRecordBlockSize = 8;
constexpr size_t kRecordName = 10;

// A private one-node group, deleted with its owner.
class PrivateGroup {
 public:
  PrivateGroup() : group_(pvn_define_group(1, 0)) {}
  PrivateGroup(const PrivateGroup &) = delete;
  PrivateGroup &operator=(const PrivateGroup &) = delete;
  ~PrivateGroup() { pvn_delete_group(group_); }
  Group *get() const { return group_; }

 private:
  Group *group_;
};

// The legacy dictionary header: the PDBSN and records of block types 0 to
// 39 (the last record ends at the header's end, two bytes short).
struct Header {
  uint8_t bytes[kHeaderSize] = {};

  const uint8_t *record(size_t k) const {
    return bytes + kHeaderRecordsOffset + kHeaderRecordSize * k;
  }
  uint16_t u16(size_t k, size_t offset) const {
    uint16_t v;
    std::memcpy(&v, record(k) + offset, sizeof v);
    return v;
  }
  // Record k's type name: at most 4 bytes, never beyond the header.
  size_t name_length(size_t k) const {
    const uint8_t *name = record(k) + kRecordName;
    size_t room = static_cast<size_t>(bytes + kHeaderSize - name);
    return strnlen(reinterpret_cast<const char *>(name), room < kTypeNameSlot ? room : kTypeNameSlot);
  }
  uint32_t pdbsn() const {
    uint32_t v;
    std::memcpy(&v, bytes + kHeaderPdbsnOffset, sizeof v);
    return v;
  }
};

uint16_t read_header(Group *group, const char *node, Header &header) {
  return read_db_field(group, node, kSystemTag, header.bytes, kHeaderSize, "A_CDHDR", "B",
                       nullptr);
}

// The SIZE the library gives a segment pseudo-field that the node left 0.
int16_t default_size(const char *field) {
  if (tags_equal(field, "B_NSEGZ") || tags_equal(field, "B_NSEGS")) return 2;
  if (tags_equal(field, "B_SEG")) return static_cast<int16_t>(kSegmentSize);
  return 0;
}

uint16_t take_value(Group *group, uint32_t handle, ValueLetter letter, void *buffer,
                    uint16_t buffer_length) {
  switch (letter) {
    case ValueLetter::kAscii: {
      int16_t length = buffer_length > 32767 ? int16_t{32767} : static_cast<int16_t>(buffer_length);
      return pvn_get_ascii(group, handle, static_cast<char *>(buffer), length);
    }
    case ValueLetter::kBinary:
      return get_binary_bounded(group, handle, buffer, buffer_length);
    case ValueLetter::kFloat:
      if (buffer_length < sizeof(float)) return PVN_E_BUFFER_TOO_SMALL;
      break;
    case ValueLetter::kDouble:
    case ValueLetter::kInt64:
      if (buffer_length < sizeof(double)) return PVN_E_BUFFER_TOO_SMALL;
      break;
    case ValueLetter::kUnknown:
      return PVN_E_UNKNOWN_TYPE_LETTER;
  }
  return get_by_letter(group, handle, letter, buffer, 0, PVN_E_UNKNOWN_TYPE_LETTER);
}

}  // namespace

uint16_t read_db_field(Group *group, const char *node, const char *tag, void *buffer,
                       uint16_t buffer_length, const char *field, const char *type_letter,
                       DbAddress *address) {
  const ValueLetter letter =
      type_letter == nullptr ? ValueLetter::kUnknown : value_letter(type_letter[0]);
  if (letter == ValueLetter::kUnknown) return PVN_E_UNKNOWN_TYPE_LETTER;
  uint32_t handle = pvn_define_ntf(group, node, tag, field, address);
  if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  // A block added or deleted by another caller between the lookup and the
  // read makes the read's PDBSN stale (1762), and the read looks up and
  // reads once more by itself; while the database keeps changing, the
  // field is looked up and read again, as often as other repeated
  // requests are.
  const uint32_t attempts = settings_repeat_attempts();
  bool field_alone = false;
  uint16_t status = PVN_E_LOOKUP_AGAIN;
  for (uint32_t n = 0; status == PVN_E_LOOKUP_AGAIN && n < attempts; ++n) {
    pvn_lookup(group);
    pvn_wait(group);
    if (!field_alone && pvn_get_error(group, handle) == PVN_E_NOT_LOOKED_UP) {
      // The tag may not be resolvable on this node: the field alone then.
      field_alone = true;
      pvn_delete_ntf(group, handle);
      handle = pvn_define_ntf(group, node, "", field, address);
      if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
      pvn_lookup(group);
      pvn_wait(group);
    }
    if (address != nullptr) {
      pvn_query_ntf(group, handle, nullptr, nullptr, nullptr, address);
      if (address->SIZE == 0) address->SIZE = default_size(field);
      if (address->SIZE > 0) set_item_address(group, handle, address);
    }
    status = pvn_get_error(group, handle);
    if (status == PVN_OK) {
      pvn_read1(group, handle);
      status = take_value(group, handle, letter, buffer, buffer_length);
    }
  }
  pvn_delete_ntf(group, handle);
  return status == PVN_E_LOOKUP_AGAIN ? uint16_t{PVN_E_TRY_AGAIN} : status;
}

uint16_t dictionary_read_names(const char *node, char *buffer, int16_t size) {
  if (size < static_cast<int16_t>(kNameTableSize)) return PVN_E_BUFFER_TOO_SMALL;
  PrivateGroup group;
  if (group.get() == nullptr) return PVN_E_NO_MEMORY;
  std::memset(buffer, 0, static_cast<size_t>(size));
  const auto length = static_cast<uint16_t>(size);
  uint16_t status =
      read_db_field(group.get(), node, kSystemTag, buffer, length, "B_NAMEZ", "B", nullptr);
  if (is_unknown_pseudo(status) || status == PVN_E_NOT_LOOKED_UP)
    status = read_db_field(group.get(), node, kSystemTag, buffer, length, "B_NAMES", "B", nullptr);
  if (!is_unknown_pseudo(status)) return status;
  Header header;
  status = read_header(group.get(), node, header);
  if (status != PVN_OK) return status;
  for (size_t k = 0; k < kHeaderTypes; ++k) {
    char *slot = buffer + kTypeNameSlot * k;
    std::memset(slot, 0, kTypeNameSlot);
    std::memcpy(slot, header.record(k) + kRecordName, header.name_length(k));
  }
  return PVN_OK;
}

uint16_t dictionary_read_counts(const char *node, CountTable table, uint16_t *buffer,
                                int16_t size) {
  if (size < static_cast<int16_t>(kCountTableSize)) return PVN_E_BUFFER_TOO_SMALL;
  PrivateGroup group;
  if (group.get() == nullptr) return PVN_E_NO_MEMORY;
  const char *field = "B_USED";
  size_t offset = kRecordUsed;
  if (table == CountTable::kEntries) {
    for (size_t k = 0; k < kBlockTypes; ++k) buffer[k] = 0xFFFF;
    field = "B_ENTRS";
    offset = kRecordEntries;
  } else {
    std::memset(buffer, 0, static_cast<size_t>(size));
    if (table == CountTable::kSizes) {
      field = "B_SIZES";
      offset = kRecordBlockSize;
    }
  }
  uint16_t status = read_db_field(group.get(), node, kSystemTag, buffer,
                                  static_cast<uint16_t>(size), field, "B", nullptr);
  if (!is_unknown_pseudo(status)) return status;
  Header header;
  status = read_header(group.get(), node, header);
  if (status != PVN_OK) return status;
  for (size_t k = 0; k < kHeaderTypes; ++k) buffer[k] = header.u16(k, offset);
  return PVN_OK;
}

uint16_t dictionary_read_pdbsn(const char *node, uint32_t *pdbsn) {
  PrivateGroup group;
  if (group.get() == nullptr) return PVN_E_NO_MEMORY;
  uint16_t status = read_db_field(group.get(), node, kSystemTag, pdbsn, sizeof *pdbsn, "B_PDBSN",
                                  "B", nullptr);
  if (!is_unknown_pseudo(status)) return status;
  Header header;
  status = read_header(group.get(), node, header);
  if (status == PVN_OK) *pdbsn = header.pdbsn();
  return status;
}

uint16_t dictionary_sizeof_block(const char *node, const DbAddress *block, uint32_t *size) {
  PrivateGroup group;
  if (group.get() == nullptr) return PVN_E_NO_MEMORY;
  DbAddress work = *block;
  int16_t count = 0;
  uint16_t status = read_db_field(group.get(), node, "", &count, sizeof count, "B_NSEGZ", "B",
                                  &work);
  if (is_unknown_pseudo(status)) {
    work = *block;
    status = read_db_field(group.get(), node, "", &count, sizeof count, "B_NSEGS", "B", &work);
  }
  if (status == PVN_OK) {
    // A negative count names no image at all.
    *size = count > 0 ? static_cast<uint32_t>(count) * kSegmentSize : 0;
  } else if (is_unknown_pseudo(status)) {
    *size = kLegacyBlockSize;
    status = PVN_OK;
  }
  return status;
}

uint16_t dictionary_type_to_index(const char *node, const char *type_name) {
  char table[kNameTableSize];
  if (dictionary_read_names(node, table, static_cast<int16_t>(sizeof table)) != PVN_OK) return 0;
  for (size_t k = 0; k < kBlockTypes; ++k) {
    char slot[kTypeNameSlot + 1] = {};
    std::memcpy(slot, table + kTypeNameSlot * k, kTypeNameSlot);
    if (tags_equal(slot, type_name)) return static_cast<uint16_t>(k);
  }
  return 0;
}

void dictionary_bufsiz(FmsList *list) {
  uint32_t total = 0;
  if (list->addresses != nullptr) {
    for (int i = 0; i < list->count; ++i) {
      // The data buffer holds no bytes for a negative SIZE.
      int16_t size = list->addresses[i].SIZE;
      if (size > 0) total += static_cast<uint32_t>(size);
    }
  }
  list->bufsize = total;
}

}  // namespace pvn
