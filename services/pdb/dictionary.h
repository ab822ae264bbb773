// Block types and their field dictionaries, and the pseudo-fields that the
// engine answers. A field's name starts with a letter that gives its machine
// type: A_ text, F_ 32-bit float, E_ 64-bit float, L_ 64-bit integer,
// B_ bytes. Fields of one type with the same name after the letter (F_CV,
// E_CV, L_CV, A_CV) are forms of one value and always agree.
#ifndef PVN_SERVICES_PDB_DICTIONARY_H
#define PVN_SERVICES_PDB_DICTIONARY_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/pdb/name_index.h"

namespace pvn::pdb {

inline constexpr int kMaxTypes = 150;               // block types 0..149; 0 reserved
inline constexpr std::size_t kMaxTypeName = 4;
inline constexpr std::size_t kMaxTagLength = 30;
inline constexpr std::size_t kTagFieldSize = 31;    // tag and chain links: 30 bytes and NUL
inline constexpr std::size_t kMaxFieldName = 19;    // field names fit 20-byte slots
inline constexpr uint16_t kMaxBlockSize = 1836;     // a whole block fits the legacy image
inline constexpr int16_t kMaxEntries = 32767;
inline constexpr int16_t kDefaultEntries = 1000;
inline constexpr uint8_t kSystemType = 255;         // TYPE of node-wide pseudo-field addresses
inline constexpr int16_t kBlockFid = -1;            // FID of the address of a whole block
inline constexpr int16_t kSpecialFid = 8192;        // first FID of the special fields
inline constexpr uint16_t kSegmentSize = 1024;
inline constexpr uint16_t kNoSlot = 0xFFFF;

// Machine types (the low 4 bits of MACH). 1 marks raw bytes.
enum Mach : uint8_t { kMachText = 0, kMachBytes = 1, kMachFloat = 4, kMachDouble = 5, kMachInt64 = 9 };

enum FieldFlag : uint8_t {
  kFieldReadOnly = 1,  // never written by a request (A_TAG, A_PREV)
  kFieldAdmin = 2,     // written only with the block-administration key
  kFieldLink = 4,      // A_NEXT: a chain link to another tag
};

// The field that holds a block's security area (a number 0 to 255) in the
// block types that define it.
inline constexpr std::string_view kAreaField = "B_AREA";

struct FieldDef {
  char name[kMaxFieldName + 1] = {};
  uint8_t name_length = 0;
  uint8_t mach = 0;
  uint8_t flags = 0;
  int8_t family = -1;  // index into BlockType::families
  uint16_t size = 0;
  uint16_t offset = 0;
  std::string_view view() const { return {name, name_length}; }
  char letter() const { return name[0]; }
};

// The forms of one value: FIDs of its E_, F_, L_ and A_ fields (-1 none).
struct Family {
  int16_t e = -1, f = -1, l = -1, a = -1;
};

// What the scan does with a block of the type.
enum class Behaviour : uint8_t {
  kNone,
  kAnalogInput,
  kAnalogOutput,
  kDigitalInput,
  kDigitalOutput,
  kAnalogRegister,
  kDigitalRegister,
  kCalc,
  kText
};

// Per-block state flags kept beside the field values.
enum BlockFlag : uint8_t { kBlockLocked = 1, kBlockScanInit = 2 };

// FIDs every type has, in this order.
enum CommonFid : int16_t {
  kFidTag = 0,    // A_TAG
  kFidDesc = 1,   // A_DESC
  kFidScan = 2,   // B_SCAN
  kFidScanTime = 3,  // F_SCANT
  kFidNext = 4,   // A_NEXT
  kFidPrev = 5,   // A_PREV
  kCommonFields = 6
};

struct BlockType {
  uint8_t number = 0;
  char name[kMaxTypeName + 1] = {};
  bool standard = false;
  Behaviour behaviour = Behaviour::kNone;
  int16_t entries = kDefaultEntries;
  uint16_t block_size = 0;
  std::vector<FieldDef> fields;
  // Per field, what a read checks and where the value lies: SIZE and MACH
  // in one word (size | mach << 16), and the offset in the block.
  struct FieldKey {
    uint32_t key;
    uint32_t offset;
  };
  std::vector<FieldKey> field_keys;
  std::vector<Family> families;
  std::vector<uint8_t> defaults;  // the image of a new block
  NameIndex field_index;

  // FIDs of fields the scan uses (-1 when the type has none).
  int16_t value_family = -1;  // index of the CV family
  int16_t fid_sim = -1, fid_period = -1, fid_low = -1, fid_high = -1, fid_gain = -1,
          fid_bias = -1, fid_text = -1;

  // Storage: the blocks of the type, densely packed by slot; IPN -> slot.
  std::vector<uint8_t> storage;
  std::vector<uint16_t> slot_of_ipn;  // kNoSlot where no block is
  std::vector<int16_t> ipn_of_slot;
  std::vector<uint8_t> block_flags;   // BlockFlag bits, by slot
  std::size_t free_hint = 0;          // no IPN below this one is free

  std::string_view name_view() const;
  int16_t find_field(std::string_view upper) const;  // -1 when unknown
  uint16_t used() const { return static_cast<uint16_t>(ipn_of_slot.size()); }
  uint16_t slot(int16_t ipn) const {
    return (ipn >= 0 && static_cast<std::size_t>(ipn) < slot_of_ipn.size()) ? slot_of_ipn[ipn]
                                                                           : kNoSlot;
  }
  uint8_t *block_data(uint16_t slot) { return storage.data() + std::size_t{slot} * block_size; }
  const uint8_t *block_data(uint16_t slot) const {
    return storage.data() + std::size_t{slot} * block_size;
  }
  uint16_t segments() const {
    return static_cast<uint16_t>((block_size + kSegmentSize - 1) / kSegmentSize);
  }
};

// Builds a block type field by field. The common fields come first.
class TypeBuilder {
 public:
  TypeBuilder(uint8_t number, std::string_view name, Behaviour behaviour, bool standard);
  // Adds a field; size is required for A_ and B_ fields and must be 0 (or
  // the machine size) for the others. Returns an empty string or the reason.
  std::string add_field(std::string_view name, uint16_t size, uint8_t flags = 0);
  // Sets a field's default (text for A_, a number for the others).
  void set_default(std::string_view field, std::string_view value);
  std::unique_ptr<BlockType> finish();

 private:
  std::unique_ptr<BlockType> type_;
  std::vector<std::pair<std::string, std::string>> defaults_;
};

// Checks a type name (1..4 bytes, a letter and then letters, digits or _).
bool valid_type_name(std::string_view upper);
// Checks a field name (letter A F E L B, "_", then letters, digits or _).
bool valid_field_name(std::string_view upper);

// The standard types: AI 1, AO 2, DI 3, DO 4, AR 5, DR 6, CALC 7, TX 8.
std::vector<std::unique_ptr<BlockType>> make_standard_types();

// --- Pseudo-fields ----------------------------------------------------------

enum class Pseudo : uint8_t {
  kLock, kUnlock, kScanInit, kBlock, kSegmentsZ, kSegmentsS, kSegment, kPart,
  kFind, kTags, kFields, kFilter,
  kScanState, kDatabaseName, kNamesZ, kNamesS, kEntries, kSizes, kUsed, kPdbsn, kHeader
};

// Where a pseudo-field is addressed: on a block, on a block type (the
// address's TYPE), or on the node (tag "SYSTEM" or no tag).
enum class Scope : uint8_t { kBlock, kType, kNode };

struct PseudoDef {
  const char *name;
  Pseudo id;
  int16_t fid;
  Scope scope;
  uint8_t mach;
  int16_t size;          // reply size; 0 for replies sized by the request
  uint16_t legacy_status; // 0: known in legacy mode; else what legacy mode answers
};

const PseudoDef *find_pseudo(std::string_view upper);
const PseudoDef *pseudo_by_fid(int16_t fid);
// The block pseudo-fields in FID order (they follow a type's fields in
// listings): those a node in this mode knows.
std::vector<const PseudoDef *> block_pseudo_fields(bool legacy);

inline constexpr int16_t kFindFid = 8256;  // "A_FIND"
inline constexpr int16_t kLegacyBlockSize = 1836;
inline constexpr int16_t kHeaderSize = 1058;

}  // namespace pvn::pdb

#endif
