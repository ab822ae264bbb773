/*
 * Reads a SCADA node record's request into a Request of views and pointers into the record. Save
 * and reload take the file type and name from where the FMS list starts; every other request takes
 * its item arrays.
 */
#include "common/request_record.h"

#include <cstring>

namespace pvn::record {

uint16_t read_request(const ScadaNode *node, Request &out) {
  out = Request{};
  if (node == nullptr) return kBadArgument;
  out.code = node->request;
  if (is_file_request(out.code)) {
    // Each view ends at the first NUL or at its maximum, whichever comes first. The name starts 4
    // bytes after the type.
    const auto *p = reinterpret_cast<const char *>(node) + offsetof(ScadaNode, fms);
    out.file_type = std::string_view(p, strnlen(p, kFileTypeBytes));
    out.file_name = std::string_view(p + kFileTypeBytes, strnlen(p + kFileTypeBytes, kFileNameMax));
    out.key = node->admin_key;
    return 0;
  }
  const int16_t count = node->fms.count;
  // A negative or over-capacity count is refused, and out then holds only the code read above.
  if (count < 0 || count > node->capacity) return kBadArgument;
  out.count = static_cast<uint16_t>(count);
  out.key = node->fms.key;
  out.tags = node->fms.tag_names;
  out.fields = node->fms.field_names;
  out.addresses = node->fms.addresses;
  out.errors = node->fms.errors;
  out.data = node->fms.data;
  out.bufsize = node->fms.bufsize;
  out.pdbsn = node->fms.pdbsn;
  out.plan = node->read_plan;
  return 0;
}

}  // namespace pvn::record
