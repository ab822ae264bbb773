// A quick look at a TOML text before it is parsed: how deep its tables and
// arrays nest, and roughly how much memory its parsed form takes. The TOML
// parser recurses once per level of nesting (a dotted key of 50,000 parts
// is 50,000 nested tables), so a text that nests too deep is refused here,
// before it can exhaust the stack. The scan only tells keys from values and
// skips strings and comments; a text it gets wrong is one the parser
// refuses anyway.
#ifndef PVN_SERVICES_CONFIG_TOML_SHAPE_H
#define PVN_SERVICES_CONFIG_TOML_SHAPE_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pvn::config {

// Levels of tables and arrays a pvn file may nest (the root table is 0).
inline constexpr std::size_t kMaxTomlDepth = 64;

struct TomlShape {
  bool too_deep = false;
  std::size_t line = 0;    // where the first level beyond the limit starts
  std::size_t column = 0;
  std::size_t depth = 0;   // the deepest level seen (up to the limit + 1)
  std::size_t key_parts = 0;    // parts of every key and table header
  std::size_t array_items = 0;  // elements of arrays (at least)

  // Bytes the parsed document takes, about (within a third either way for
  // the shapes measured): a key costs a map node, a key string and a value
  // node; an array element a value node; text is copied into strings.
  uint64_t parsed_bytes(std::size_t text_size) const {
    return uint64_t{text_size} + uint64_t{key_parts} * 224 + uint64_t{array_items} * 96;
  }
};

namespace toml_shape_detail {

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth) : text_(text), max_(max_depth) {}

  TomlShape run() {
    std::size_t header_level = 0;
    bool line_start = true;
    while (!stop()) {
      const char c = text_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        advance();
      } else if (c == '\n') {
        advance();
        if (frames_.empty()) line_start = true;
      } else if (c == '#') {
        skip_comment();
      } else if (frames_.empty() && line_start) {
        line_start = false;
        if (c == '[') {
          header_level = header();
        } else {
          value_level_ = key(header_level);
        }
      } else if (!frames_.empty() && frames_.back().inline_table && expect_key_) {
        expect_key_ = false;
        if (c == '}') {
          close();
        } else {
          value_level_ = key(frames_.back().level);
        }
      } else {
        value_char(c);
      }
    }
    return shape_;
  }

 private:
  struct Frame {
    bool inline_table;
    std::size_t level;  // the level of the array or table itself
  };

  bool stop() const { return i_ >= text_.size() || shape_.too_deep; }

  void advance() {
    const auto b = static_cast<unsigned char>(text_[i_++]);
    if (b == '\n') {
      ++line_;
      column_ = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column_;  // columns count characters, not the bytes of one
    }
  }

  void reach(std::size_t level, std::size_t line, std::size_t column) {
    if (level > shape_.depth) shape_.depth = level;
    if (level > max_ && !shape_.too_deep) {
      shape_.too_deep = true;
      shape_.line = line;
      shape_.column = column;
    }
  }

  void skip_comment() {
    while (i_ < text_.size() && text_[i_] != '\n') advance();
  }

  // A string of any of the four kinds, from its opening quote.
  void skip_string() {
    const char quote = text_[i_];
    const bool basic = quote == '"';
    if (text_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
      for (int k = 0; k < 3; ++k) advance();
      while (i_ < text_.size()) {
        if (basic && text_[i_] == '\\') {
          advance();
          if (i_ < text_.size()) advance();
          continue;
        }
        if (text_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
          for (int k = 0; k < 3; ++k) advance();
          // Up to two quotes more belong to the text.
          for (int k = 0; k < 2 && i_ < text_.size() && text_[i_] == quote; ++k) advance();
          return;
        }
        advance();
      }
      return;
    }
    advance();
    while (i_ < text_.size() && text_[i_] != '\n') {
      const char c = text_[i_];
      advance();
      if (c == quote) return;
      if (basic && c == '\\' && i_ < text_.size() && text_[i_] != '\n') advance();
    }
  }

  // A key up to its "=": the level of its value.
  std::size_t key(std::size_t base) {
    const std::size_t line = line_, column = column_;
    std::size_t parts = 1;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '=' || c == '\n' || c == '#' || c == ',' || c == '}') break;
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      if (c == '.') reach(base + ++parts, line, column);
      advance();
    }
    if (i_ < text_.size() && text_[i_] == '=') advance();
    shape_.key_parts += parts;
    reach(base + parts, line, column);
    return base + parts;
  }

  // A table header [a.b] or [[a.b]]: the level of its keys' table.
  std::size_t header() {
    const std::size_t line = line_, column = column_;
    advance();
    std::size_t extra = 0;
    if (i_ < text_.size() && text_[i_] == '[') {
      advance();
      extra = 1;  // an array of tables: the array, then its table
    }
    std::size_t parts = 1;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == ']' || c == '\n' || c == '#') break;
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      if (c == '.') reach(++parts + extra, line, column);
      advance();
    }
    shape_.key_parts += parts;
    reach(parts + extra, line, column);
    return parts + extra;
  }

  void open(bool inline_table) {
    const std::size_t line = line_, column = column_;
    advance();
    frames_.push_back(Frame{inline_table, value_level_});
    if (inline_table) {
      expect_key_ = true;
    } else {
      ++shape_.array_items;
      value_level_ = frames_.back().level + 1;
      reach(value_level_, line, column);
    }
  }

  void close() {
    advance();
    if (!frames_.empty()) frames_.pop_back();
    if (!frames_.empty() && !frames_.back().inline_table) value_level_ = frames_.back().level + 1;
  }

  void value_char(char c) {
    switch (c) {
      case '"':
      case '\'':
        skip_string();
        return;
      case '[':
        open(false);
        return;
      case '{':
        open(true);
        return;
      case ']':
      case '}':
        close();
        return;
      case ',':
        advance();
        if (!frames_.empty()) {
          if (frames_.back().inline_table) {
            expect_key_ = true;
          } else {
            ++shape_.array_items;
            value_level_ = frames_.back().level + 1;
          }
        }
        return;
      default:
        advance();
    }
  }

  std::string_view text_;
  std::size_t max_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::vector<Frame> frames_;
  std::size_t value_level_ = 0;
  bool expect_key_ = false;
  TomlShape shape_;
};

}  // namespace toml_shape_detail

// Scans text; stops at the first level deeper than max_depth.
inline TomlShape toml_shape(std::string_view text, std::size_t max_depth = kMaxTomlDepth) {
  return toml_shape_detail::Scanner(text, max_depth).run();
}

}  // namespace pvn::config

#endif
