// Pseudo-fields: block administration (lock, scan initialisation, block
// image), block-type tables and lists, and the node's own state.
#include <cmath>
#include <cstring>

#include "common/name_fold.h"
#include "services/pdb/engine.h"
#include "services/pdb/engine_util.h"
#include "services/pdb/values.h"

namespace pvn::pdb {

namespace {

// Filters are kept per session and block type; a filter for a new key when the table is full first
// evicts the table's first entry.
constexpr std::size_t kMaxFilters = 256;
// Open image writes are kept per session, type and IPN; opening a new one when full evicts the
// first entry, which discards that image's collected segments.
constexpr std::size_t kMaxStaging = 64;
// Bytes each name takes in an "L_TAGS" piece; a 6-byte head plus four tags needs SIZE 6 + 4 × 31 =
// 130.
constexpr std::size_t kTagEntry = 31;
// Bytes each name takes in an "L_FLDS" piece.
constexpr std::size_t kFieldEntry = 20;

// memcpy stores in the machine's byte order and needs no alignment at p.
void put_u16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
void put_u32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

// The text of a written text pseudo-field: up to its NUL, which must lie
// within the item.
bool take_text(const uint8_t *src, int16_t size, std::string_view &text) {
  // The search stops at size, so a text that fills the whole item with no NUL is refused rather
  // than read past the item.
  const void *nul = std::memchr(src, 0, static_cast<std::size_t>(size));
  if (nul == nullptr) return false;
  text = std::string_view(reinterpret_cast<const char *>(src),
                          static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - src));
  return valid_utf8(text);
}

// Only spaces are removed, not tabs or other blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Tag patterns of "L_FILTER": * any run of characters, ? any one
// character. Both the pattern and the tag are folded (common/name_fold.h),
// so bytes compare without regard to case. The empty pattern matches
// every tag.
bool matches(std::string_view pattern, std::string_view tag) {
  // Every tag matches the empty pattern, so a session with no filter lists all tags.
  if (pattern.empty()) return true;
  // star is the position of the last '*' seen and mark the tag position its run began at; only the
  // last star ever needs backtracking.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < tag.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || pattern[p] == tag[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool Engine::pseudo_known(const PseudoDef &p) const {
  // A pseudo-field with a nonzero legacy_status is unknown whenever the engine or the database is
  // in legacy mode, and resolving it then answers that status.
  return p.legacy_status == 0 || !(options_.legacy || db_->legacy);
}

uint16_t Engine::pseudo_resolve(const PseudoDef &p, BlockRef block, uint8_t type, DbAddress &a) {
  if (!pseudo_known(p)) return p.legacy_status;
  switch (p.scope) {
    case Scope::kBlock:
      if (!block) return kUnresolved;
      // A block pseudo-field is addressed through the block's own type and IPN, so it needs a
      // resolved block.
      a = DbAddress{p.mach, block.type->number, block.ipn, p.fid, 0, p.size};
      return kOk;
    case Scope::kType:
      if (p.id == Pseudo::kFind && db_->type(type) == nullptr) {
        // The address stays, so that its read answers the same (the
        // library reads "A_FIND" whatever its lookup gave).
        a = DbAddress{p.mach, type, 0, p.fid, 0, p.size};
        return kUnknownType;
      }
      // Type 0 is refused here, as is any number the database has no type for.
      if (type == 0 || db_->type(type) == nullptr) return kUnresolved;
      a = DbAddress{p.mach, type, 0, p.fid, 0, p.size};
      return kOk;
    case Scope::kNode:
      // Node-wide pseudo-fields all live under kSystemType at IPN 0.
      a = DbAddress{p.mach, kSystemType, 0, p.fid, 0, p.size};
      return kOk;
  }
  return kUnresolved;
}

// --- Reading ------------------------------------------------------------------

void Engine::fill_image(BlockRef b, uint8_t *dst, std::size_t offset, std::size_t size) const {
  const std::size_t block = b.type->block_size;
  // Copies only what the block holds and zero-fills the rest: with block_size 100, offset 64 and
  // size 64, have is 36 and 28 zero bytes follow; an offset at or past the block gives all zeros.
  const std::size_t have = offset < block ? std::min(size, block - offset) : 0;
  if (have > 0) std::memcpy(dst, b.data + offset, have);
  std::memset(dst + have, 0, size - have);
}

uint16_t Engine::pseudo_read(const PseudoDef &p, const DbAddress &a, uint8_t *dst,
                             const RequestContext &context) {
  // A definition of size 0 accepts any SIZE and leaves the check to its handler, as read_list
  // does.
  if (p.size != 0 && a.SIZE != p.size) return kSizeMismatch;
  if (p.scope == Scope::kBlock) {
    if (db_->type(a.TYPE) == nullptr) return kUnknownType;
    const BlockRef b = db_->block_at(a.TYPE, a.IPN);
    if (!b) return kNoBlockAtNumber;
    const uint8_t flags = b.type->block_flags[b.slot];
    switch (p.id) {
      case Pseudo::kLock:
        std::memset(dst, 0, p.size);
        // "LOCKED" goes in without a terminator; the memset above leaves the rest zero.
        if (flags & kBlockLocked) std::memcpy(dst, "LOCKED", 6);
        return kOk;
      case Pseudo::kUnlock:
        std::memset(dst, 0, p.size);
        return kOk;
      case Pseudo::kScanInit:
        dst[0] = (flags & kBlockScanInit) ? 1 : 0;
        return kOk;
      case Pseudo::kBlock:
        // The image always has the legacy size: a larger block is cut, a smaller one padded with
        // zeros.
        fill_image(b, dst, 0, kLegacyBlockSize);
        return kOk;
      case Pseudo::kSegmentsZ:
      case Pseudo::kSegmentsS:
        put_u16(dst, b.type->segments());
        return kOk;
      case Pseudo::kSegment:
        if (a.INDEX < 0 || a.INDEX >= b.type->segments()) return kBadSegment;
        // Segment k is the k × kSegmentSize bytes onward of the block, zero-filled past its end.
        fill_image(b, dst, std::size_t{kSegmentSize} * static_cast<std::size_t>(a.INDEX), kSegmentSize);
        return kOk;
      case Pseudo::kPart:
        // 1 while this session has an image write open on the block (a nonzero "A_PART" write that
        // is not yet closed).
        dst[0] = staging_.count({context.session, b.type->number, b.ipn}) ? 1 : 0;
        return kOk;
      default:
        return kUnknownField;
    }
  }
  if (p.scope == Scope::kType) {
    const BlockType *t = db_->type(a.TYPE);
    if (t == nullptr) return kUnknownType;
    switch (p.id) {
      case Pseudo::kFind: {
        // Where the next block of the type would go: IPN, FID, INDEX, SIZE
        // of its address.
        const int16_t ipn = db_->free_ipn(*t);
        // free_ipn answers a negative number when the type has no free IPN.
        if (ipn < 0) return kTableFull;
        put_u16(dst, static_cast<uint16_t>(ipn));
        put_u16(dst + 2, static_cast<uint16_t>(kBlockFid));
        put_u16(dst + 4, 0);
        put_u16(dst + 6, 0);
        return kOk;
      }
      case Pseudo::kTags:
      case Pseudo::kFields:
        return read_list(p, a, dst, context);
      case Pseudo::kFilter: {
        std::memset(dst, 0, p.size);
        const auto it = filters_.find({context.session, t->number});
        // The filter is cut to p.size - 1 bytes so that a NUL always ends it.
        if (it != filters_.end()) std::memcpy(dst, it->second.data(), std::min<std::size_t>(it->second.size(), p.size - 1));
        return kOk;
      }
      default:
        return kUnknownField;
    }
  }
  switch (p.id) {
    case Pseudo::kScanState:
      // The six bytes include the literal's terminating NUL.
      std::memcpy(dst, db_->scan_running ? "RUN  " : "STOP ", 6);
      return kOk;
    case Pseudo::kDatabaseName:
      std::memset(dst, 0, p.size);
      std::memcpy(dst, db_->file.data(), std::min<std::size_t>(db_->file.size(), p.size - 1));
      return kOk;
    case Pseudo::kNamesZ:
    case Pseudo::kNamesS:
      std::memset(dst, 0, p.size);
      // Each type's name goes at 4 × its type number; types the database lacks leave zeros.
      db_->for_each_type([&](const BlockType &t) { std::memcpy(dst + 4 * t.number, t.name, t.name_view().size()); });
      return kOk;
    case Pseudo::kEntries:
    case Pseudo::kSizes:
    case Pseudo::kUsed:
      std::memset(dst, 0, p.size);
      db_->for_each_type([&](const BlockType &t) {
        const uint16_t v = p.id == Pseudo::kEntries ? static_cast<uint16_t>(t.entries)
                           : p.id == Pseudo::kSizes ? t.block_size
                                                    : t.used();
        // Each value is 2 bytes at 2 × the type number.
        put_u16(dst + 2 * t.number, v);
      });
      return kOk;
    case Pseudo::kPdbsn:
      put_u32(dst, db_->pdbsn);
      return kOk;
    case Pseudo::kHeader: {
      // The legacy dictionary header: version, PDBSN, number of types, then
      // a 26-byte record for each of the block types 0 to 39.
      std::memset(dst, 0, kHeaderSize);
      put_u16(dst, 1);
      put_u32(dst + 2, db_->pdbsn);
      uint16_t types = 0;
      db_->for_each_type([&](const BlockType &t) {
        ++types;
        // Types numbered 40 and above are still counted in the header but get no record.
        if (t.number >= 40) return;
        // Type 3's record, for example, starts at 20 + 26 × 3 = 98.
        uint8_t *r = dst + 20 + 26 * t.number;
        put_u16(r, static_cast<uint16_t>(t.entries));
        put_u16(r + 2, t.used());
        put_u16(r + 4, static_cast<uint16_t>(t.fields.size()));
        put_u16(r + 6, t.segments());
        put_u16(r + 8, t.block_size);
        std::memcpy(r + 10, t.name, t.name_view().size());
      });
      put_u16(dst + 6, types);
      return kOk;
    }
    default:
      return kUnknownField;
  }
}

// "L_TAGS" and "L_FLDS": n names of 31 or 20 bytes after a 6-byte head
// (next cursor, end flag, count). The cursor is the IPN (tags) or the
// position in the field list (fields) to continue from; the end flag is 1
// when nothing follows. A piece past the end is empty: no names, the
// cursor where it was, the end flag 1.
uint16_t Engine::read_list(const PseudoDef &p, const DbAddress &a, uint8_t *dst,
                           const RequestContext &context) {
  const bool tags = p.id == Pseudo::kTags;
  const std::size_t entry = tags ? kTagEntry : kFieldEntry;
  // SIZE must be the head plus whole entries: tags with SIZE 130 give n = 4, while fields with
  // SIZE 100 are refused because 94 is not a multiple of 20.
  if (a.SIZE < 6 || (static_cast<std::size_t>(a.SIZE) - 6) % entry != 0) return kSizeMismatch;
  const std::size_t n = (static_cast<std::size_t>(a.SIZE) - 6) / entry;
  // pseudo_read has already checked that the type exists before calling here.
  const BlockType &t = *db_->type(a.TYPE);
  std::memset(dst, 0, static_cast<std::size_t>(a.SIZE));
  // The IPN of the address is the cursor; a negative one turns into a large value past every end,
  // so its piece is empty.
  std::size_t pos = static_cast<uint16_t>(a.IPN);
  std::size_t count = 0;
  bool more = false;
  if (tags) {
    const auto it = filters_.find({context.session, t.number});
    // Stored tags are folded; the pattern is folded once for the listing.
    const std::string pattern = it == filters_.end() ? std::string() : names::folded(it->second);
    // Tags are listed in IPN order, skipping IPNs with no block and tags the session's filter
    // rejects.
    for (; pos < t.slot_of_ipn.size(); ++pos) {
      const uint16_t slot = t.slot_of_ipn[pos];
      if (slot == kNoSlot) continue;
      const std::string_view tag = field_text(t.block_data(slot), t.fields[kFidTag]);
      if (!matches(pattern, tag)) continue;
      // A matching tag beyond the n that fit sets the end flag to 0 and leaves the cursor on that
      // tag, so the next piece starts with it.
      if (count == n) {
        more = true;
        break;
      }
      std::memcpy(dst + 6 + entry * count++, tag.data(), tag.size());
    }
  } else {
    // Fields are listed as the type's own fields followed by the block pseudo-fields of the
    // current mode, one position each.
    const auto pseudo = block_pseudo_fields(options_.legacy || db_->legacy);
    const std::size_t total = t.fields.size() + pseudo.size();
    for (; pos < total && count < n; ++pos) {
      const std::string_view name = pos < t.fields.size() ? t.fields[pos].view()
                                                          : std::string_view(pseudo[pos - t.fields.size()]->name);
      std::memcpy(dst + 6 + entry * count++, name.data(), name.size());
    }
    more = pos < total;
  }
  put_u16(dst, static_cast<uint16_t>(pos));
  // The end flag is written inverted: 1 when nothing follows.
  put_u16(dst + 2, more ? 0 : 1);
  put_u16(dst + 4, static_cast<uint16_t>(count));
  return kOk;
}

// --- Writing ------------------------------------------------------------------

uint16_t Engine::pseudo_write(const PseudoDef &p, const DbAddress &a, const uint8_t *src, uint32_t key,
                              const RequestContext &context) {
  if (p.size != 0 && a.SIZE != p.size) return kSizeMismatch;
  if (p.scope == Scope::kBlock) {
    if (db_->type(a.TYPE) == nullptr) return kUnknownType;
    const BlockRef b = db_->block_at(a.TYPE, a.IPN);
    if (!b) return kNoBlockAtNumber;
    // Segment counts are refused before admit, so a read-only write is not charged to the key.
    if (p.id == Pseudo::kSegmentsZ || p.id == Pseudo::kSegmentsS) return kReadOnly;
    if (const uint16_t refused = admit(key, context); refused != kOk) return refused;
    uint8_t &flags = b.type->block_flags[b.slot];
    // Staged images belong to one session and one block position.
    const std::tuple<uint64_t, uint8_t, int16_t> key_of_image{context.session, b.type->number, b.ipn};
    switch (p.id) {
      case Pseudo::kLock:
      case Pseudo::kUnlock: {
        std::string_view text;
        // Lock and unlock accept only an empty text, a NUL in the first byte; unlock always
        // clears, while locking an already locked block answers kLocked.
        if (!take_text(src, a.SIZE, text) || !text.empty()) return kBadValue;
        if (p.id == Pseudo::kUnlock) {
          flags &= static_cast<uint8_t>(~kBlockLocked);
          return kOk;
        }
        if (flags & kBlockLocked) return kLocked;
        flags |= kBlockLocked;
        return kOk;
      }
      case Pseudo::kScanInit:
        // Any nonzero byte sets the scan-initialisation flag; the scan clears it when it next
        // processes the block.
        flags = src[0] ? (flags | kBlockScanInit) : (flags & static_cast<uint8_t>(~kBlockScanInit));
        return kOk;
      case Pseudo::kBlock:
        // apply_image refuses the image when the block is larger than the legacy image size.
        return apply_image(b, src, kLegacyBlockSize);
      case Pseudo::kPart: {
        const auto it = staging_.find(key_of_image);
        if (src[0] != 0) {
          // Open an image write: segments collect on a copy of the image.
          if (it == staging_.end() && staging_.size() >= kMaxStaging) staging_.erase(staging_.begin());
          Staging &s = staging_[key_of_image];
          // Reopening an image that is already open starts again from the current block, dropping
          // the segments written so far.
          s.image.assign(std::size_t{b.type->segments()} * kSegmentSize, 0);
          fill_image(b, s.image.data(), 0, s.image.size());
          // The tag is remembered so that closing can tell whether the block at this IPN has since
          // been replaced.
          s.tag.assign(b.tag());
          return kOk;
        }
        // Closing an image that is not open is not an error and changes nothing.
        if (it == staging_.end()) return kOk;
        // The staging entry is moved out before erase, since the iterator is invalid afterwards.
        const Staging s = std::move(it->second);
        staging_.erase(it);
        // A block that now has another tag gets nothing; the collected image is dropped.
        if (s.tag != b.tag()) return kNoBlockAtNumber;
        return apply_image(b, s.image.data(), s.image.size());
      }
      case Pseudo::kSegment: {
        const auto it = staging_.find(key_of_image);
        // A segment can be written only into an open image, and that is checked before its index.
        if (it == staging_.end()) return kImageNotOpen;
        if (a.INDEX < 0 || a.INDEX >= b.type->segments()) return kBadSegment;
        std::memcpy(it->second.image.data() + std::size_t{kSegmentSize} * static_cast<std::size_t>(a.INDEX), src,
                    kSegmentSize);
        return kOk;
      }
      default:
        return kReadOnly;
    }
  }
  if (p.id == Pseudo::kFilter) {
    const BlockType *t = db_->type(a.TYPE);
    if (t == nullptr) return kUnknownType;
    std::string_view text;
    if (!take_text(src, a.SIZE, text)) return kBadValue;
    const std::pair<uint64_t, uint8_t> k{context.session, t->number};
    // An empty filter removes the session's filter for the type, so its tags list unfiltered
    // again.
    if (text.empty()) {
      filters_.erase(k);
      return kOk;
    }
    if (!filters_.count(k) && filters_.size() >= kMaxFilters) filters_.erase(filters_.begin());
    filters_[k].assign(text);
    return kOk;
  }
  if (p.id == Pseudo::kScanState) {
    if (const uint16_t refused = admit(key, context); refused != kOk) return refused;
    std::string_view text;
    if (!take_text(src, a.SIZE, text)) return kBadValue;
    // same_name compares without regard to case, so " run " and "Stop" are accepted after
    // trimming.
    text = trim(text);
    if (same_name(text, "RUN")) {
      db_->scan_running = true;
    } else if (same_name(text, "STOP")) {
      db_->scan_running = false;
    } else {
      return kBadValue;
    }
    return kOk;
  }
  return kReadOnly;
}

// Writes a whole block image: every field but the tag and the chain links
// (which only their own writes change) takes the image's value. The image
// is checked first; a bad value changes nothing.
uint16_t Engine::apply_image(BlockRef b, const uint8_t *image, std::size_t size) {
  const BlockType &t = *b.type;
  if (size < t.block_size) return kSizeMismatch;
  // Changes are built on a copy, so a bad value found partway leaves the block as it was; the
  // memcpy at the end commits.
  std::vector<uint8_t> next(b.data, b.data + t.block_size);
  for (std::size_t fid = 0; fid < t.fields.size(); ++fid) {
    const FieldDef &f = t.fields[fid];
    // Fields that belong to a family are skipped here and settled by the family loop below.
    if (fid == kFidTag || fid == kFidPrev || (f.flags & kFieldLink) || f.family >= 0) continue;
    const uint8_t *src = image + f.offset;
    if (f.mach == kMachText) {
      std::string_view text;
      if (!take_text(src, static_cast<int16_t>(f.size), text)) return kBadValue;
      store_text(next.data(), f, text);
      continue;
    }
    if (f.mach == kMachFloat || f.mach == kMachDouble) {
      const double v = field_number(image, f);
      // A float field must be finite; only after that check are its raw bytes copied.
      if (!std::isfinite(v)) return kNotANumber;
    }
    std::memcpy(next.data() + f.offset, src, f.size);
  }
  // The forms of one value: the first form that the image changes gives it.
  for (std::size_t k = 0; k < t.families.size(); ++k) {
    const Family &fam = t.families[k];
    // Forms are tried in the order e, f, l, a; a family whose forms the image leaves unchanged
    // keeps its current values in next.
    for (const int16_t fid : {fam.e, fam.f, fam.l, fam.a}) {
      if (fid < 0) continue;
      const FieldDef &f = t.fields[fid];
      if (std::memcmp(image + f.offset, b.data + f.offset, f.size) == 0) continue;
      double v = 0;
      std::optional<int64_t> exact;
      if (f.mach == kMachText) {
        std::string_view text;
        if (!take_text(image + f.offset, static_cast<int16_t>(f.size), text) || !parse_number(text, v)) {
          return kNotANumber;
        }
      } else {
        v = field_number(image, f);
        // The exact integer goes beside the double, which cannot hold every int64 value.
        if (f.mach == kMachInt64) exact = field_int64(image, f);
      }
      // A refused value from store_value ends the write before anything is committed.
      if (const uint16_t s = store_value(t, next.data(), static_cast<int>(k), v, exact); s != kOk) return s;
      break;
    }
  }
  std::memcpy(b.data, next.data(), t.block_size);
  return kOk;
}

}  // namespace pvn::pdb
