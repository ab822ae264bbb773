#include "tools/pvn/value_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "include/pvn.h"

namespace pvn::cli {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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
    result = std::from_chars(first, last, value, std::chars_format::general);
  } else {
    result = std::from_chars(first, last, value, 10);
  }
  if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    // The library takes only finite, normal numbers (and zero).
    if (!std::isfinite(value) || std::fpclassify(value) == FP_SUBNORMAL) return std::nullopt;
  }
  return value;
}

template <typename T>
std::string shortest(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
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

std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text, std::size_t size) {
  std::vector<uint8_t> bytes;
  text = trim_blanks(text);
  std::size_t i = 0;
  while (i < text.size()) {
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

ValueParse parse_value(uint8_t mach, int size, std::string_view text) {
  ValueParse result;
  const std::string quoted = "'" + std::string(text) + "'";
  switch (machine_type(mach)) {
    case PVN_MACH_TEXT:
      if (size > 0 && text.size() > static_cast<std::size_t>(size - 1)) {
        result.error = quoted + " is " + std::to_string(text.size()) + " bytes long; the field holds at most " +
                       std::to_string(size > 0 ? size - 1 : 0);
      } else {
        result.value = std::string(text);
      }
      break;
    case PVN_MACH_FLOAT:
      if (auto number = parse_float(text)) result.value = *number;
      else result.error = quoted + " is not a 32-bit float (finite, not denormal)";
      break;
    case PVN_MACH_DOUBLE:
      if (auto number = parse_double(text)) result.value = *number;
      else result.error = quoted + " is not a 64-bit float (finite, not denormal)";
      break;
    case PVN_MACH_INT64:
      if (auto number = parse_int64(text)) result.value = *number;
      else result.error = quoted + " is not a 64-bit integer";
      break;
    default: {
      std::size_t bytes = size > 0 ? static_cast<std::size_t>(size) : 0;
      if (auto raw = parse_hex_bytes(text, bytes)) result.value = std::move(*raw);
      else result.error = quoted + " is not " + std::to_string(bytes) + " bytes as hex pairs";
    }
  }
  return result;
}

}  // namespace pvn::cli
