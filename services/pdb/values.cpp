/*
 * Reads and writes field values inside a raw block image, each located by its FieldDef's offset,
 * size and machine type. Text fields hold NUL-padded bytes, and numbers are parsed from and
 * formatted into them. A family keeps up to four forms of one value (E_ double, F_ float, L_
 * int64, A_ text), and store_family writes all present forms together after checking the value
 * fits every one. The block value helpers route the type's value family through it, and check_tag
 * validates and folds new tag names.
 */
#include "services/pdb/values.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/name_fold.h"
#include "services/pdb/status.h"

namespace pvn::pdb {

std::string_view field_text(const uint8_t *block, const FieldDef &field) {
  const char *p = reinterpret_cast<const char *>(block + field.offset);
  // A field filled to its full size has no NUL, so the whole field is the text.
  const void *nul = std::memchr(p, 0, field.size);
  return {p, nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - p) : field.size};
}

void store_text(uint8_t *block, const FieldDef &field, std::string_view text) {
  if (field.size == 0) return;
  // The last byte is kept for a NUL: with size 8, "ABCDEFGHIJ" stores "ABCDEFG" and one NUL, and
  // shorter text is padded with NULs to the field's end.
  const std::size_t n = std::min<std::size_t>(text.size(), field.size - 1u);
  std::memcpy(block + field.offset, text.data(), n);
  std::memset(block + field.offset + n, 0, field.size - n);
}

double field_number(const uint8_t *block, const FieldDef &field) {
  const uint8_t *p = block + field.offset;
  switch (field.mach) {
    case kMachFloat: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case kMachDouble: {
      double d;
      std::memcpy(&d, p, 8);
      return d;
    }
    case kMachInt64: {
      int64_t i;
      std::memcpy(&i, p, 8);
      return static_cast<double>(i);
    }
    case kMachText: {
      double d = 0;
      // Text that is not a whole finite number reads as 0.0, as does an unknown machine type.
      return parse_number(field_text(block, field), d) ? d : 0.0;
    }
    default:
      return 0.0;
  }
}

int64_t field_int64(const uint8_t *block, const FieldDef &field) {
  if (field.mach == kMachInt64) {
    int64_t i;
    std::memcpy(&i, block + field.offset, 8);
    return i;
  }
  if (field.mach == kMachBytes) {
    uint64_t v = 0;
    // Up to the first 8 bytes go into a zeroed integer, so a 2-byte field gives its two bytes with
    // the rest zero.
    std::memcpy(&v, block + field.offset, std::min<std::size_t>(field.size, 8));
    return static_cast<int64_t>(v);
  }
  return static_cast<int64_t>(std::llround(field_number(block, field)));
}

bool parse_number(std::string_view text, double &value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // std::from_chars accepts no leading '+', so one is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A partial parse such as "12abc" is refused, as are infinity and NaN.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

std::string format_number(double value, std::size_t size) {
  char buf[64];
  if (size <= 1) return {};
  // Precision falls from 7 digits until the text fits size - 1 bytes. For 1234.5 with size 4,
  // "1234.5" and "1235" are too long, and the exponent forms are longer still, so the result is
  // "***".
  for (int precision = 7; precision >= 1; --precision) {
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
    if (ec == std::errc() && static_cast<std::size_t>(end - buf) <= size - 1) {
      return std::string(buf, end);
    }
  }
  return std::string(size - 1, '*');
}

uint16_t store_family(const BlockType &type, uint8_t *block, int family, double value,
                      std::optional<int64_t> exact) {
  if (family < 0 || static_cast<std::size_t>(family) >= type.families.size()) return kBadArgument;
  const Family &f = type.families[family];
  // All range checks come before any write, so a refused value leaves every form of the family
  // unchanged.
  if (!std::isfinite(value)) return kNotANumber;
  if (f.f >= 0 && std::fabs(value) > std::numeric_limits<float>::max()) return kNotANumber;
  // 2^63 is the first double beyond int64.
  if (f.l >= 0 && !exact && !(std::fabs(value) < 9223372036854775808.0)) return kNotANumber;
  if (f.e >= 0) std::memcpy(block + type.fields[f.e].offset, &value, 8);
  if (f.f >= 0) {
    const float v = static_cast<float>(value);
    std::memcpy(block + type.fields[f.f].offset, &v, 4);
  }
  if (f.l >= 0) {
    const int64_t v = exact ? *exact : static_cast<int64_t>(std::llround(value));
    std::memcpy(block + type.fields[f.l].offset, &v, 8);
  }
  if (f.a >= 0) {
    const FieldDef &a = type.fields[f.a];
    store_text(block, a, format_number(value, a.size));
  }
  return kOk;
}

double block_value(const BlockType &type, const uint8_t *block) {
  if (type.value_family < 0) return 0.0;
  const Family &f = type.families[type.value_family];
  // The first present form is read, in the order E_, F_, L_, A_.
  const int16_t fid = f.e >= 0 ? f.e : f.f >= 0 ? f.f : f.l >= 0 ? f.l : f.a;
  return fid >= 0 ? field_number(block, type.fields[fid]) : 0.0;
}

uint16_t set_block_value(const BlockType &type, uint8_t *block, double value) {
  // A type without a value family ignores the write and reports success.
  if (type.value_family < 0) return kOk;
  if (type.behaviour == Behaviour::kDigitalInput || type.behaviour == Behaviour::kDigitalOutput ||
      type.behaviour == Behaviour::kDigitalRegister) {
    value = value != 0.0 ? 1.0 : 0.0;
  }
  return store_family(type, block, type.value_family, value);
}

bool valid_utf8(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // p is at the lead byte, so n continuation bytes need n + 1 bytes left, and a truncated
    // sequence fails.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    const uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    // Overlong forms are rejected (C0 80 decodes to 0, below 0x80), as are surrogates and code
    // points above 0x10FFFF.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

uint16_t check_tag(std::string_view tag, std::string &upper) {
  if (tag.empty()) return kTagRules;
  // Length is checked in bytes before the byte-level rules, so an overlong name reports
  // kTagTooLong even if it also has control bytes.
  if (tag.size() > kMaxTagLength) return kTagTooLong;
  for (char c : tag) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return kTagRules;
  }
  if (!valid_utf8(tag)) return kTagRules;
  upper = names::folded(tag);
  // The reserved name is matched after folding, so any spelling of it is refused, and upper
  // already holds the folded name on that return.
  if (upper == "SYSTEM") return kBlockExists;
  return kOk;
}

bool same_name(std::string_view a, std::string_view b) { return names::equal(a, b); }

}  // namespace pvn::pdb
