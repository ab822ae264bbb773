/*
 * Builds and splits the block-image files that hold a text header before a block's raw bytes.
 * make_block_file writes the first line, then the node, tag, type and bytes lines, then an empty
 * line, then the image. parse_block_file works the other way. It looks for the first line, finds
 * the empty line that ends the header, and reads each "key value" line. It then requires all four
 * keys and checks that the announced size matches the bytes that follow. A file without the first
 * line is passed through whole as an image with no header.
 */
#include "tools/pvn/block_file.h"

#include <algorithm>
#include <string_view>

#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

constexpr std::string_view kFirstLine = "pvn block image 1\n";
// The blank line that ends the header must start within this many bytes of the file's start; a
// file lacking it within that span is refused rather than searched to its end.
constexpr std::size_t kMaxHeader = 512;

// "key value" of one header line.
bool split_line(std::string_view line, std::string_view &key, std::string_view &value) {
  // Splits at the first blank only, so the value keeps any later blanks: "type 1 AI" gives key
  // "type" and value "1 AI". A line with no blank, or one that starts with a blank, is refused.
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  key = line.substr(0, blank);
  value = line.substr(blank + 1);
  return true;
}

}  // namespace

std::vector<uint8_t> make_block_file(const BlockFileHeader &header, const std::vector<uint8_t> &image) {
  std::string text(kFirstLine);
  text += "node " + header.node + "\n";
  text += "tag " + header.tag + "\n";
  text += "type " + std::to_string(header.type) + " " + header.type_name + "\n";
  text += "bytes " + std::to_string(image.size()) + "\n\n";
  std::vector<uint8_t> out(text.begin(), text.end());
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

BlockFile parse_block_file(std::vector<uint8_t> bytes) {
  BlockFile result;
  const std::string_view all(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  // No error is set here, and the header stays empty, so callers tell a headerless image from a
  // broken header by error being empty.
  if (all.substr(0, kFirstLine.size()) != kFirstLine) {
    result.image = std::move(bytes);
    return result;
  }
  // Starting one byte before the first line's end lets that line's own newline be the first of the
  // pair: "pvn block image 1\n\n" is found at once, reads no lines and then fails the check for
  // missing keys.
  std::size_t end = all.find("\n\n", kFirstLine.size() - 1);
  if (end == std::string_view::npos || end > kMaxHeader) {
    result.error = "the header does not end with an empty line within " + std::to_string(kMaxHeader) + " bytes";
    return result;
  }
  BlockFileHeader header;
  bool have_node = false, have_tag = false, have_type = false, have_bytes = false;
  // The span runs up to and including the newline at end, so every line in it ends with '\n' and
  // the find below always succeeds.
  std::string_view lines = all.substr(kFirstLine.size(), end + 1 - kFirstLine.size());
  while (!lines.empty()) {
    std::size_t newline = lines.find('\n');
    std::string_view line = lines.substr(0, newline);
    lines.remove_prefix(newline + 1);
    std::string_view key, value;
    if (!split_line(line, key, value)) {
      result.error = "malformed header line '" + display_text(line) + "'";
      return result;
    }
    if (key == "node") {
      header.node = std::string(value);
      have_node = true;
    } else if (key == "tag") {
      header.tag = std::string(value);
      have_tag = true;
    } else if (key == "type") {
      std::string_view number, name;
      std::optional<int64_t> n;
      if (split_line(value, number, name)) n = parse_int64(number);
      // The value must split into a number from 1 to 149 and a non-empty name: "1 AI" passes, "1"
      // alone and "0 X" fail.
      if (!n || *n < 1 || *n > 149 || name.empty()) {
        result.error = "malformed block type '" + display_text(value) + "' in the header";
        return result;
      }
      header.type = static_cast<int>(*n);
      header.type_name = std::string(name);
      have_type = true;
    } else if (key == "bytes") {
      std::optional<int64_t> n = parse_int64(value);
      // The size must fit uint32_t, from 0 to 4294967295. A repeated key is not refused; the later
      // line overwrites the earlier.
      if (!n || *n < 0 || *n > 0xFFFFFFFFll) {
        result.error = "malformed size '" + display_text(value) + "' in the header";
        return result;
      }
      header.bytes = static_cast<uint32_t>(*n);
      have_bytes = true;
    }
    // Keys of later versions are passed over.
  }
  if (!have_node || !have_tag || !have_type || !have_bytes) {
    result.error = "the header lacks its node, tag, type or bytes line";
    return result;
  }
  // The image starts after the "\n\n" found at end, which the search guarantees lies inside bytes,
  // so the subtraction below cannot wrap. Both too few and too many trailing bytes are refused.
  const std::size_t image_start = end + 2;
  if (bytes.size() - image_start != header.bytes) {
    result.error = "the header announces " + std::to_string(header.bytes) + " bytes, but " +
                   std::to_string(bytes.size() - image_start) + " follow it";
    return result;
  }
  result.image.assign(bytes.begin() + static_cast<long>(image_start), bytes.end());
  result.header = std::move(header);
  return result;
}

}  // namespace pvn::cli
