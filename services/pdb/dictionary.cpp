/*
 * Builds block-type dictionaries and holds the fixed table of pseudo-fields. TypeBuilder first
 * adds six common fields, then lays each added field right after the previous one, checking its
 * name, its size and the block-size limit. finish groups the forms of one value into families,
 * works out each field's read key and the FIDs the scan uses, and builds the default image of a
 * new block. make_standard_types drives TypeBuilder from templates joined out of shared field
 * lists. Calls go constructor, then add_field and set_default, then finish once, since finish
 * moves the type out.
 */
#include "services/pdb/dictionary.h"

#include <cstring>

#include "common/name_fold.h"
#include "services/pdb/values.h"

namespace pvn::pdb {

namespace {

// Underscore counts, so names like F_SIMPER pass.
bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// B and any unlisted letter give raw bytes.
uint8_t mach_of(char letter) {
  switch (letter) {
    case 'A': return kMachText;
    case 'F': return kMachFloat;
    case 'E': return kMachDouble;
    case 'L': return kMachInt64;
    default: return kMachBytes;
  }
}

// 0 means the caller must give the size, as for A_ and B_ fields.
uint16_t fixed_size(char letter) {
  switch (letter) {
    case 'F': return 4;
    case 'E':
    case 'L': return 8;
    default: return 0;
  }
}

// The pseudo-fields. Block pseudo-fields known in legacy mode come first so
// that a listing by number in legacy mode ends where the newer ones begin.
constexpr PseudoDef kPseudo[] = {
    {"A_LOCK", Pseudo::kLock, 8192, Scope::kBlock, kMachText, 8, 0},
    {"A_UNLOC", Pseudo::kUnlock, 8193, Scope::kBlock, kMachText, 8, 0},
    {"B_SINIT", Pseudo::kScanInit, 8194, Scope::kBlock, kMachBytes, 1, 0},
    {"B_BLOCK", Pseudo::kBlock, 8195, Scope::kBlock, kMachBytes, kLegacyBlockSize, 0},
    {"B_NSEGZ", Pseudo::kSegmentsZ, 8196, Scope::kBlock, kMachBytes, 2, 1208},
    {"B_NSEGS", Pseudo::kSegmentsS, 8197, Scope::kBlock, kMachBytes, 2, 1208},
    {"B_SEG", Pseudo::kSegment, 8198, Scope::kBlock, kMachBytes, kSegmentSize, 1208},
    {"B_PART", Pseudo::kPart, 8199, Scope::kBlock, kMachBytes, 1, 1208},
    {"A_FIND", Pseudo::kFind, kFindFid, Scope::kType, kMachBytes, 8, 0},
    {"L_TAGS", Pseudo::kTags, 8257, Scope::kType, kMachBytes, 0, 1207},
    {"L_FLDS", Pseudo::kFields, 8258, Scope::kType, kMachBytes, 0, 1207},
    {"L_FILTER", Pseudo::kFilter, 8259, Scope::kType, kMachText, 64, 1207},
    {"A_SACST", Pseudo::kScanState, 8320, Scope::kNode, kMachText, 6, 0},
    {"A_DBNAM", Pseudo::kDatabaseName, 8321, Scope::kNode, kMachText, 260, 0},
    {"B_NAMEZ", Pseudo::kNamesZ, 8322, Scope::kNode, kMachBytes, 600, 1208},
    {"B_NAMES", Pseudo::kNamesS, 8323, Scope::kNode, kMachBytes, 600, 1208},
    {"B_ENTRS", Pseudo::kEntries, 8324, Scope::kNode, kMachBytes, 300, 1208},
    {"B_SIZES", Pseudo::kSizes, 8325, Scope::kNode, kMachBytes, 300, 1208},
    {"B_USED", Pseudo::kUsed, 8326, Scope::kNode, kMachBytes, 300, 1208},
    {"B_PDBSN", Pseudo::kPdbsn, 8327, Scope::kNode, kMachBytes, 4, 1208},
    {"A_CDHDR", Pseudo::kHeader, 8328, Scope::kNode, kMachBytes, kHeaderSize, 0},
};

// A size of 0 is for F_, E_ and L_ fields, whose size add_field fills in.
struct FieldTemplate {
  const char *name;
  uint16_t size;
  const char *value;  // default, or null
};

struct TypeTemplate {
  uint8_t number;
  const char *name;
  Behaviour behaviour;
  std::vector<FieldTemplate> fields;
};

// The current value in all four forms, which finish groups into one family.
const std::vector<FieldTemplate> &analog_value() {
  static const std::vector<FieldTemplate> fields = {
      {"F_CV", 0, nullptr}, {"E_CV", 0, nullptr}, {"L_CV", 0, nullptr}, {"A_CV", 20, "0"}};
  return fields;
}

// a is taken by value, so the joined list is a new vector.
std::vector<FieldTemplate> join(std::vector<FieldTemplate> a, const std::vector<FieldTemplate> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// name holds kMaxTypeName+1 zeroed bytes, so strlen finds a NUL even for a 4-byte name.
std::string_view BlockType::name_view() const { return {name, std::strlen(name)}; }

int16_t BlockType::find_field(std::string_view upper) const {
  // An index hit is confirmed by comparing the exact name; on no match the result is -1.
  const uint32_t v = field_index.find(upper, [this, upper](uint32_t fid) { return fields[fid].view() == upper; });
  return v == NameIndex::kNone ? int16_t{-1} : static_cast<int16_t>(v);
}

bool valid_type_name(std::string_view upper) {
  // For example, "CALC" passes, while "1AI" (digit first) and "CALCS" (5 bytes) fail.
  if (upper.empty() || upper.size() > kMaxTypeName) return false;
  if (upper[0] < 'A' || upper[0] > 'Z') return false;
  for (char c : upper) {
    if (!is_upper_alnum(c)) return false;
  }
  return true;
}

bool valid_field_name(std::string_view upper) {
  // For example, "F_CV" passes. "F_" is too short, "FXCV" has no underscore and "X_CV" has a bad
  // letter.
  if (upper.size() < 3 || upper.size() > kMaxFieldName || upper[1] != '_') return false;
  if (std::string_view("AFELB").find(upper[0]) == std::string_view::npos) return false;
  for (char c : upper.substr(2)) {
    if (!is_upper_alnum(c)) return false;
  }
  return true;
}

TypeBuilder::TypeBuilder(uint8_t number, std::string_view name, Behaviour behaviour, bool standard)
    : type_(std::make_unique<BlockType>()) {
  type_->number = number;
  // Longer names are cut to 4 bytes; the fifth byte stays NUL.
  std::memcpy(type_->name, name.data(), std::min(name.size(), kMaxTypeName));
  type_->behaviour = behaviour;
  type_->standard = standard;
  // The common fields come first, in CommonFid order, so kFidTag through kFidPrev match their
  // FIDs.
  add_field("A_TAG", kTagFieldSize, kFieldReadOnly);
  add_field("A_DESC", 40);
  add_field("B_SCAN", 1);
  add_field("F_SCANT", 0);
  add_field("A_NEXT", kTagFieldSize, kFieldAdmin | kFieldLink);
  add_field("A_PREV", kTagFieldSize, kFieldReadOnly);
  // Defaults are only recorded here; finish applies them.
  set_default("B_SCAN", "1");
  set_default("F_SCANT", "1");
}

std::string TypeBuilder::add_field(std::string_view name, uint16_t size, uint8_t flags) {
  // The checks and the duplicate test run on the folded name.
  const std::string upper = names::folded(name);
  if (!valid_field_name(upper)) {
    return "field name \"" + std::string(name) +
           "\" must be A_, F_, E_, L_ or B_ and letters, digits or _ (at most 19 bytes)";
  }
  if (find_pseudo(upper) != nullptr) return "\"" + upper + "\" is a pseudo-field name";
  // Finds duplicates through the index built so far.
  if (type_->find_field(upper) >= 0) return "field \"" + upper + "\" is defined twice";
  const char letter = upper[0];
  const uint16_t fixed = fixed_size(letter);
  // For example, F_X with size 0 or 4 gets 4 and with 8 is refused. A_X with size 0 or 1025 is
  // refused.
  if (fixed != 0) {
    if (size != 0 && size != fixed) {
      return "field \"" + upper + "\" has the fixed size " + std::to_string(fixed);
    }
    size = fixed;
  } else if (size == 0 || size > 1024) {
    return "field \"" + upper + "\" needs a size from 1 to 1024 (\"" + upper + ":SIZE\")";
  }
  // For example, a block_size of 1830 plus an 8-byte field makes 1838, which is over 1836 and
  // refused.
  if (type_->block_size + size > kMaxBlockSize) {
    return "the fields of type " + std::string(type_->name_view()) + " exceed " +
           std::to_string(kMaxBlockSize) + " bytes";
  }
  // Field FIDs must stay below 8192, where the pseudo-field FIDs begin.
  if (type_->fields.size() >= static_cast<std::size_t>(kSpecialFid)) return "too many fields";
  FieldDef f;
  // The name is at most 19 bytes, so the 20-byte buffer keeps a NUL.
  std::memcpy(f.name, upper.data(), upper.size());
  f.name_length = static_cast<uint8_t>(upper.size());
  f.mach = mach_of(letter);
  // A block's security area decides who may write it: only the
  // administration may move a block to another area.
  f.flags = upper == kAreaField ? static_cast<uint8_t>(flags | kFieldAdmin) : flags;
  f.size = size;
  // Fields sit back to back with no padding. The common fields take 0 to 137 (A_DESC at 31, B_SCAN
  // at 71, F_SCANT at 72, A_NEXT at 76, A_PREV at 107), so the first added field starts at 138.
  f.offset = type_->block_size;
  type_->block_size = static_cast<uint16_t>(type_->block_size + size);
  const auto fid = static_cast<uint32_t>(type_->fields.size());
  type_->fields.push_back(f);
  // A field's FID is its position in fields.
  type_->field_index.insert(upper, fid);
  return {};
}

void TypeBuilder::set_default(std::string_view field, std::string_view value) {
  defaults_.emplace_back(std::string(field), std::string(value));
}

std::unique_ptr<BlockType> TypeBuilder::finish() {
  BlockType &t = *type_;
  // Forms of one value: the same name after the letter, two or more of F E L A.
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    FieldDef &f = t.fields[i];
    // The inner loop starts at i, so f counts itself. Read-only and link fields never join a
    // family. B_ fields fall to default and are not counted.
    if (f.family >= 0 || f.letter() == 'B' || (f.flags & (kFieldReadOnly | kFieldLink))) continue;
    Family fam;
    int members = 0;
    const std::string_view body = f.view().substr(1);
    // For example, F_CV, E_CV, L_CV and A_CV share "_CV" and make a family of four. A_DESC has no
    // partners.
    for (std::size_t j = i; j < t.fields.size(); ++j) {
      FieldDef &g = t.fields[j];
      if (g.view().substr(1) != body || (g.flags & (kFieldReadOnly | kFieldLink))) continue;
      switch (g.letter()) {
        case 'E': fam.e = static_cast<int16_t>(j); break;
        case 'F': fam.f = static_cast<int16_t>(j); break;
        case 'L': fam.l = static_cast<int16_t>(j); break;
        case 'A': fam.a = static_cast<int16_t>(j); break;
        default: continue;
      }
      ++members;
    }
    // One lone form is not a family.
    if (members < 2) continue;
    const auto index = static_cast<int8_t>(t.families.size());
    for (int16_t fid : {fam.e, fam.f, fam.l, fam.a}) {
      if (fid >= 0) t.fields[fid].family = index;
    }
    if (body == "_CV") t.value_family = index;
    t.families.push_back(fam);
  }
  for (const FieldDef &f : t.fields) {
    // For example, an F_ field has size 4 and MACH 4, which gives the key 0x00040004.
    t.field_keys.push_back({uint32_t{f.size} | (uint32_t{f.mach} << 16), f.offset});
  }
  t.fid_sim = t.find_field("A_SIM");
  t.fid_period = t.find_field("F_SIMPER");
  t.fid_low = t.find_field("F_LOLIM");
  t.fid_high = t.find_field("F_HILIM");
  t.fid_gain = t.find_field("F_GAIN");
  t.fid_bias = t.find_field("F_BIAS");
  // The text FID is set only when there is no CV family, as in TX, whose A_CV is its only form.
  t.fid_text = t.value_family < 0 ? t.find_field("A_CV") : int16_t{-1};

  // The image starts zeroed. Defaults for unknown fields are skipped, and defaults are applied in
  // the order they were set, so a later one overwrites an earlier one.
  t.defaults.assign(t.block_size, 0);
  for (const auto &[name, value] : defaults_) {
    const int16_t fid = t.find_field(name);
    if (fid < 0) continue;
    const FieldDef &f = t.fields[fid];
    if (f.mach == kMachText) {
      store_text(t.defaults.data(), f, value);
    } else if (f.family >= 0) {
      double v = 0;
      // A value that does not parse leaves the zeroed bytes.
      if (parse_number(value, v)) store_family(t, t.defaults.data(), f.family, v);
    } else {
      double v = 0;
      if (!parse_number(value, v)) continue;
      uint8_t *p = t.defaults.data() + f.offset;
      if (f.mach == kMachFloat) {
        const float x = static_cast<float>(v);
        std::memcpy(p, &x, 4);
      } else if (f.mach == kMachDouble) {
        std::memcpy(p, &v, 8);
      } else if (f.mach == kMachInt64) {
        const auto x = static_cast<int64_t>(v);
        std::memcpy(p, &x, 8);
      } else {
        // B_ fields take the first min(size, 8) bytes of the integer. For example, B_SCAN takes 1
        // byte of 1.
        const auto x = static_cast<uint64_t>(v);
        std::memcpy(p, &x, std::min<std::size_t>(f.size, 8));
      }
    }
  }
  // The CV text form of a new block reads "0".
  if (t.value_family >= 0) store_family(t, t.defaults.data(), t.value_family, 0.0);
  // Leaves the builder without a type.
  return std::move(type_);
}

std::vector<std::unique_ptr<BlockType>> make_standard_types() {
  const std::vector<FieldTemplate> range = {
      {"A_EGU", 10, nullptr}, {"F_LOLIM", 0, "0"}, {"F_HILIM", 0, "100"}};
  const std::vector<FieldTemplate> simulation = {{"A_SIM", 8, "NONE"}, {"F_SIMPER", 0, "60"}};
  const std::vector<FieldTemplate> calc = {{"F_GAIN", 0, "1"}, {"F_BIAS", 0, "0"}};
  // For example, AI gets the six common fields, the four CV forms, A_EGU, F_LOLIM, F_HILIM, A_SIM
  // and F_SIMPER.
  const std::vector<TypeTemplate> templates = {
      {1, "AI", Behaviour::kAnalogInput, join(join(analog_value(), range), simulation)},
      {2, "AO", Behaviour::kAnalogOutput, join(analog_value(), range)},
      {3, "DI", Behaviour::kDigitalInput, join(analog_value(), simulation)},
      {4, "DO", Behaviour::kDigitalOutput, analog_value()},
      {5, "AR", Behaviour::kAnalogRegister, join(analog_value(), range)},
      {6, "DR", Behaviour::kDigitalRegister, analog_value()},
      {7, "CALC", Behaviour::kCalc, join(join(analog_value(), range), calc)},
      {8, "TX", Behaviour::kText, {{"A_CV", 80, nullptr}}},
  };
  std::vector<std::unique_ptr<BlockType>> types;
  for (const TypeTemplate &kind : templates) {
    TypeBuilder b(kind.number, kind.name, kind.behaviour, true);
    for (const FieldTemplate &f : kind.fields) {
      // The result of add_field is ignored here; these template names and sizes pass its checks.
      b.add_field(f.name, f.size);
      if (f.value != nullptr) b.set_default(f.name, f.value);
    }
    types.push_back(b.finish());
  }
  return types;
}

// Scans the 21 entries with an exact, case-sensitive match.
const PseudoDef *find_pseudo(std::string_view upper) {
  for (const PseudoDef &p : kPseudo) {
    if (upper == p.name) return &p;
  }
  return nullptr;
}

const PseudoDef *pseudo_by_fid(int16_t fid) {
  for (const PseudoDef &p : kPseudo) {
    if (p.fid == fid) return &p;
  }
  return nullptr;
}

// Keeps table order. Legacy mode drops entries whose legacy_status is not 0, so only A_LOCK,
// A_UNLOC, B_SINIT and B_BLOCK remain.
std::vector<const PseudoDef *> block_pseudo_fields(bool legacy) {
  std::vector<const PseudoDef *> out;
  for (const PseudoDef &p : kPseudo) {
    if (p.scope == Scope::kBlock && (!legacy || p.legacy_status == 0)) out.push_back(&p);
  }
  return out;
}

}  // namespace pvn::pdb
