// The request a SCADA node record carries, read in one place for every
// transport: the local transport hands it to the engine in this process,
// the node client encodes it into a frame for a node server. Reading the
// record is all this does: results go back into the record by whoever
// carried the request out.
#ifndef PVN_COMMON_REQUEST_RECORD_H
#define PVN_COMMON_REQUEST_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/status.h"
#include "include/pvn.h"

namespace pvn::record {

// A save or reload record carries, where the FMS list starts, the file
// type (3 bytes and NUL) and the file name (at most 259 bytes).
inline constexpr std::size_t kFileTypeBytes = 4;
inline constexpr std::size_t kFileNameMax = 259;

inline constexpr uint16_t kBadArgument = status::kBadArgument;

inline bool is_file_request(uint8_t code) { return code >= PVN_REQ_SAVE && code <= PVN_REQ_RELOAD3; }

struct Request {
  uint8_t code = 0;
  // Save and reload: the file and the administration key.
  std::string_view file_type;
  std::string_view file_name;
  // Item requests (everything else): the group key, the items and the
  // buffer. key is the administration key for save and reload.
  uint32_t key = 0;
  uint16_t count = 0;
  char **tags = nullptr;
  char **fields = nullptr;
  DbAddress *addresses = nullptr;
  uint16_t *errors = nullptr;
  uint8_t *data = nullptr;
  uint32_t bufsize = 0;
  uint32_t pdbsn = 0;
  uint32_t plan = 0;  // the read plan the serving node keeps for these items; 0 none
};

// Reads node's request into out. 0, or kBadArgument when the record's item
// count is outside 0..capacity; the record is not written.
uint16_t read_request(const ScadaNode *node, Request &out);

}  // namespace pvn::record

#endif
