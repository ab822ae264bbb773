/*
 * Converts item values between text and the variant Value, by machine type. parse_value picks a
 * strict parser by type. Each number parser passes through number_body and then from_chars, and
 * why_not_real explains a refused float. For output, format_value gives plain text, display_text
 * escapes for a terminal, and json_string and json_value build JSON. utf8_sequence is the UTF-8
 * check that both escapers share.
 */
#include "tools/pvn/value_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "include/pvn.h"

namespace pvn::cli {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Only these four blanks are trimmed; any other whitespace stays in the text and makes a number
// fail.
std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The text without blanks around it and without one leading '+', when it
// is not followed by a sign (from_chars takes only '-').
std::optional<std::string_view> number_body(std::string_view text) {
  text = trim_blanks(text);
  // Only one '+' is dropped: "+3" becomes "3", while "+-3" and "++3" are refused, since from_chars
  // would otherwise take the second sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  std::optional<std::string_view> body = number_body(text);
  if (!body) return std::nullopt;
  T value{};
  const char *first = body->data();
  const char *last = first + body->size();
  std::from_chars_result result{};
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars also reads "inf" and "nan", so the finiteness check below is what refuses them.
    result = std::from_chars(first, last, value, std::chars_format::general);
  } else {
    result = std::from_chars(first, last, value, 10);
  }
  // Trailing text ("12abc") leaves ptr short of last, and a value beyond the type's range sets ec;
  // either refuses.
  if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    // The library takes only finite, normal numbers (and zero).
    if (!std::isfinite(value) || std::fpclassify(value) == FP_SUBNORMAL) return std::nullopt;
  }
  return value;
}

template <typename T>
std::string shortest(T value) {
  // Handled before to_chars so that every NaN prints as "nan", whatever its sign bit.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Accepts both cases and returns -1 for any other character, which callers treat as a refusal.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at the start of text, 0
// when it starts with a byte that begins none (a stray continuation byte,
// an overlong form, a surrogate, a code point above U+10FFFF, or a
// sequence cut short).
std::size_t utf8_sequence(std::string_view text) {
  // text must not be empty; both callers pass the rest of a string at an index below its size.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The lead byte narrows the second byte's range. After E0 it is A0..BF, which refuses overlong
  // forms, and after ED it is 80..9F, which refuses surrogates. After F0 it is 90..BF, and after
  // F4 it is 80..8F, which caps at U+10FFFF. So ED A0 80 gives 0.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 would only start overlong two-byte forms, so they fall to the else branch together
  // with 80..BF and F5..FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

// Why a text that parse_number refused is no float of type T: " is not
// a number", " is outside the range of a 32-bit float" and the like.
template <typename T>
std::string why_not_real(std::string_view text, const char *type_name) {
  // Repeats the parse that parse_number refused, this time to find which rule failed.
  std::optional<std::string_view> body = number_body(text);
  if (body) {
    T value{};
    auto [ptr, ec] = std::from_chars(body->data(), body->data() + body->size(), value, std::chars_format::general);
    if (ptr == body->data() + body->size()) {
      if (ec == std::errc::result_out_of_range) {
        // from_chars tells too large and too small apart only by the text.
        long double wide = std::strtold(std::string(*body).c_str(), nullptr);
        // strtold's wider range tells the two out-of-range cases apart: for a float, "1e50" is
        // outside the range and "1e-50" is too small.
        if (wide > 1 || wide < -1) {
          return std::string(" is outside the range of ") + type_name + " (largest " +
                 shortest(std::numeric_limits<T>::max()) + ")";
        }
        return std::string(" is too small for ") + type_name + " (smallest normal " +
               shortest(std::numeric_limits<T>::min()) + ", or 0)";
      }
      // A parse that succeeded was still refused, so the value is either not finite ("inf", "nan")
      // or subnormal.
      if (ec == std::errc()) {
        if (!std::isfinite(value)) return " is not finite: only finite numbers can be written";
        return std::string(" is too small for ") + type_name + " (smallest normal " +
               shortest(std::numeric_limits<T>::min()) + ", or 0)";
      }
    }
  }
  // Also covers text that number_body refused: empty, blank, or a second sign.
  return std::string(" is not a number (") + type_name + " is expected)";
}

void append_hex_byte(std::string &out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

}  // namespace

// The high four bits take no part, so 0x32 and 0x02 have the same machine type.
uint8_t machine_type(uint8_t mach) { return mach & 0x0F; }

std::string machine_type_name(uint8_t mach) {
  switch (machine_type(mach)) {
    case PVN_MACH_TEXT: return "text";
    case PVN_MACH_FLOAT: return "float";
    case PVN_MACH_DOUBLE: return "double";
    case PVN_MACH_INT64: return "int64";
    default: return "type " + std::to_string(machine_type(mach));
  }
}

std::string format_value(const Value &value) {
  struct Formatter {
    std::string operator()(const std::string &text) const { return text; }
    std::string operator()(float number) const { return shortest(number); }
    std::string operator()(double number) const { return shortest(number); }
    std::string operator()(int64_t number) const { return std::to_string(number); }
    std::string operator()(const std::vector<uint8_t> &bytes) const {
      std::string text;
      for (uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
      }
      return text;
    }
  };
  return std::visit(Formatter{}, value);
}

// Finite floats and doubles and every int64 are written as bare JSON numbers. Everything else,
// including a NaN or infinite number, is quoted: a double infinity becomes "\"inf\"".
std::string json_value(const Value &value) {
  if (const auto *number = std::get_if<float>(&value); number != nullptr && std::isfinite(*number)) {
    return format_value(value);
  }
  if (const auto *number = std::get_if<double>(&value); number != nullptr && std::isfinite(*number)) {
    return format_value(value);
  }
  if (std::holds_alternative<int64_t>(value)) return format_value(value);
  return json_string(format_value(value));
}

// Handles each position in a fixed order: named escapes first, then C0 controls and DEL, then a
// UTF-8 check that also catches C1 controls.
std::string display_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      append_hex_byte(out, byte);
      ++i;
      continue;
    }
    std::size_t length = utf8_sequence(text.substr(i));
    // U+0080 to U+009F (C2 80 to C2 9F) are the C1 control characters.
    bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || c1) {
      // A malformed sequence escapes only its first byte, and scanning resumes at the next byte,
      // which may begin a valid sequence.
      std::size_t bytes = c1 ? 2 : 1;
      for (std::size_t k = 0; k < bytes; ++k) append_hex_byte(out, static_cast<unsigned char>(text[i + k]));
      i += bytes;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string display_value(const Value &value) {
  if (const auto *text = std::get_if<std::string>(&value)) return display_text(*text);
  return format_value(value);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    // Each stray byte becomes its own U+FFFD, so two bad bytes in a row give two replacement
    // characters.
    if (byte >= 0x80) {
      std::size_t length = utf8_sequence(text.substr(i));
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is no UTF-8
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<float> parse_float(std::string_view text) { return parse_number<float>(text); }
std::optional<double> parse_double(std::string_view text) { return parse_number<double>(text); }
std::optional<int64_t> parse_int64(std::string_view text) { return parse_number<int64_t>(text); }

// The two digits of a pair must be adjacent. An odd count of digits fails on the length check, and
// "a b" fails on the digit check. Empty text with size 0 gives an empty vector.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text, std::size_t size) {
  std::vector<uint8_t> bytes;
  text = trim_blanks(text);
  std::size_t i = 0;
  while (i < text.size()) {
    // Only spaces and tabs may separate pairs inside the text; a line feed there is refused as a
    // non-hex digit.
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i]);
    int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    i += 2;
  }
  if (bytes.size() != size) return std::nullopt;
  return bytes;
}

OptionNumber parse_option_number(std::string_view option, std::string_view text, double min, double max,
                                 bool whole) {
  OptionNumber result;
  const std::string quoted = std::string(option) + ": '" + std::string(text) + "'";
  // For whole numbers, min and max are shown through an int64 cast, so a limit such as 1e6 appears
  // as "1000000".
  auto shown = [whole](double v) { return whole ? std::to_string(static_cast<int64_t>(v)) : shortest(v); };
  const std::string range = std::string(whole ? "a whole number" : "a number") + " from " + shown(min) + " to " +
                            shown(max);
  // A whole number is read as one, so that 2^63 and beyond are told as
  // out of range rather than rounded.
  if (whole) {
    std::optional<std::string_view> body = number_body(text);
    // This check requires an optional '-' followed by at least one digit; number_body has already
    // dropped a '+'. For "1.0" the check fails but parse_double succeeds, giving "not a whole
    // number"; for "abc" it gives "not a number".
    bool digits = body && !body->empty() &&
                  std::all_of(body->begin() + (body->front() == '-' ? 1 : 0), body->end(),
                              [](char c) { return c >= '0' && c <= '9'; }) &&
                  body->size() > (body->front() == '-' ? 1u : 0u);
    if (!digits) {
      result.error = quoted + (parse_double(text) ? " is not a whole number; expected " : " is not a number; expected ") +
                     range;
      return result;
    }
    std::optional<int64_t> number = parse_int64(text);
    // "9223372036854775808" overflows parse_int64 and is reported as out of range, not as a parse
    // error. The comparison with min and max is made in double.
    if (!number || static_cast<double>(*number) < min || static_cast<double>(*number) > max) {
      result.error = quoted + " is out of range; expected " + range;
      return result;
    }
    result.value = static_cast<double>(*number);
    return result;
  }
  std::optional<double> number = parse_double(text);
  if (!number) {
    // Numbers too large or too small for a double are numbers all the same.
    std::optional<std::string_view> body = number_body(text);
    double any = 0;
    bool is_number = false;
    if (body) {
      // from_chars gives result_out_of_range for "1e400", so that text is called out of range
      // while "abc" is called not a number.
      auto [ptr, ec] = std::from_chars(body->data(), body->data() + body->size(), any);
      is_number = ptr == body->data() + body->size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
    }
    result.error = quoted + (is_number ? " is out of range; expected " : " is not a number; expected ") + range;
    return result;
  }
  if (*number < min || *number > max) {
    result.error = quoted + " is out of range; expected " + range;
    return result;
  }
  result.value = *number;
  return result;
}

ValueParse parse_value(uint8_t mach, int size, std::string_view text) {
  ValueParse result;
  const std::string quoted = "'" + std::string(text) + "'";
  switch (machine_type(mach)) {
    case PVN_MACH_TEXT:
      // With size 8, at most 7 bytes of text fit. A size of 0 or less puts no limit on the text.
      if (size > 0 && text.size() > static_cast<std::size_t>(size - 1)) {
        result.error = quoted + " is " + std::to_string(text.size()) + " bytes long; the field holds at most " +
                       std::to_string(size > 0 ? size - 1 : 0);
      } else {
        result.value = std::string(text);
      }
      break;
    case PVN_MACH_FLOAT:
      if (auto number = parse_float(text)) result.value = *number;
      else result.error = quoted + why_not_real<float>(text, "a 32-bit float");
      break;
    case PVN_MACH_DOUBLE:
      if (auto number = parse_double(text)) result.value = *number;
      else result.error = quoted + why_not_real<double>(text, "a 64-bit float");
      break;
    case PVN_MACH_INT64:
      if (auto number = parse_int64(text)) result.value = *number;
      else result.error = quoted + " is not a 64-bit integer";
      break;
    default: {
      // A negative size counts as 0, so for such a type only text with no hex pairs parses.
      std::size_t bytes = size > 0 ? static_cast<std::size_t>(size) : 0;
      if (auto raw = parse_hex_bytes(text, bytes)) result.value = std::move(*raw);
      else result.error = quoted + " is not " + std::to_string(bytes) + " bytes as hex pairs";
    }
  }
  return result;
}

}  // namespace pvn::cli
