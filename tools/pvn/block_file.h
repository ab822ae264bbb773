// The file of a block image that `block export` writes and `block import`
// reads: a short text header that names the block and its type, then the
// image's raw bytes.
//
//   pvn block image 1
//   node DEMO
//   tag FT101
//   type 1 AI
//   bytes 1024
//   <empty line>
//   <the image: bytes bytes>
//
// The type lets an import refuse an image of another block type, whose
// bytes would land in the wrong fields.
#ifndef PVN_TOOLS_PVN_BLOCK_FILE_H
#define PVN_TOOLS_PVN_BLOCK_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pvn::cli {

struct BlockFileHeader {
  std::string node;
  std::string tag;
  int type = 0;           // the block type's number on node
  std::string type_name;  // and its name
  uint32_t bytes = 0;     // the image's size
};

// The whole file: the header and the image (header.bytes is its size).
std::vector<uint8_t> make_block_file(const BlockFileHeader &header, const std::vector<uint8_t> &image);

struct BlockFile {
  std::optional<BlockFileHeader> header;  // none: the file begins with no header
  std::vector<uint8_t> image;             // the bytes after the header, or the whole file
  std::string error;                      // a header that is malformed, or bytes that disagree
};

// Splits a file into its header and image. A file that does not begin
// with the header's first line is an image without header (old exports,
// images from elsewhere): header stays empty and image is the whole file.
BlockFile parse_block_file(std::vector<uint8_t> bytes);

}  // namespace pvn::cli

#endif
