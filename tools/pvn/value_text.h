// Values as text: formatting by machine type, strict number parsing for
// writes, and the few JSON pieces the tool prints.
#ifndef PVN_TOOLS_PVN_VALUE_TEXT_H
#define PVN_TOOLS_PVN_VALUE_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pvn::cli {

// An item's value as the library hands it out: text, 32-bit float, 64-bit
// float, 64-bit integer, or the raw bytes of any other machine type.
using Value = std::variant<std::string, float, double, int64_t, std::vector<uint8_t>>;

// The low 4 bits of MACH.
uint8_t machine_type(uint8_t mach);
// "text", "float", "double", "int64", or "type N" for any other.
std::string machine_type_name(uint8_t mach);

// Text as it is; numbers in the shortest form that reads back to the same
// value ("12.5", "-3", "1e+20", "nan", "inf"); raw bytes as lower-case hex
// pairs separated by blanks ("0a ff 00"), "" for none.
std::string format_value(const Value &value);

// The value as a JSON literal: a string for text and raw bytes, a number
// for finite numbers, a string ("nan", "inf", "-inf") for the others.
std::string json_value(const Value &value);

// A JSON string literal with quotes and escapes. The result is always
// valid UTF-8: a byte that is not part of a well-formed UTF-8 sequence
// becomes U+FFFD.
std::string json_string(std::string_view text);

// Text as it may go to a terminal: printable characters and well-formed
// UTF-8 as they are; a backslash as "\\", tab, line feed and carriage
// return as "\t", "\n", "\r", other control characters (C0, DEL and the
// C1 range U+0080 to U+009F) and bytes that are not well-formed UTF-8 as
// "\xHH" per byte. Nothing in the result can move the cursor, change the
// terminal's title or clear the screen.
std::string display_text(std::string_view text);

// format_value, with text through display_text.
std::string display_value(const Value &value);

// Strict parsing: the whole text, blanks around it aside, must be one
// number in C notation; a leading '+' is accepted. Floats must be finite,
// not denormal and within their type's range. Empty optional otherwise.
std::optional<float> parse_float(std::string_view text);
std::optional<double> parse_double(std::string_view text);
std::optional<int64_t> parse_int64(std::string_view text);
// Hex pairs, blanks between pairs allowed ("0a ff", "0aff"); the number of
// bytes must be exactly size.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text, std::size_t size);

// A number of a command-line option, such as --count or --interval: the
// value, or why the text is none (not a number, not a whole number, or
// outside min to max).
struct OptionNumber {
  std::optional<double> value;
  std::string error;
};
OptionNumber parse_option_number(std::string_view option, std::string_view text, double min, double max,
                                 bool whole);

struct ValueParse {
  std::optional<Value> value;
  std::string error;
};

// A value for an item of machine type mach and value size size from the
// text of a write: numbers strictly, text as it is (it must fit in size
// minus one bytes), raw bytes as hex pairs.
ValueParse parse_value(uint8_t mach, int size, std::string_view text);

}  // namespace pvn::cli

#endif
