// Tags and fields listed number by number: each address is resolved back
// to its name by a lookup on a private node record.
#include <cstring>

#include "core/names.h"
#include "enum/enum_internal.h"
#include "include/pvn.h"
#include "platform/os.h"
#include "core/dispatch.h"

namespace pvn {

namespace {

// A private record with one item per number, looked up in one request.
// `fill` sets the address of item i. Returns 0 with the record, or 99.
template <typename Fill>
uint16_t resolve_numbers(const char *node, uint16_t n, Fill fill, NodeHead **out) {
  *out = nullptr;
  // The record can hold n items. Items get empty names, so each is resolved only by the address
  // that fill sets.
  NodeHead *record = kScadaNodeOps.create(node, n, 1);
  if (record == nullptr) return PVN_E_NO_MEMORY;
  for (uint16_t i = 0; i < n; ++i) {
    DbAddress address{};
    fill(i, &address);
    if (kScadaNodeOps.define_item(record, "", "", &address) < 0) {
      kScadaNodeOps.destroy(record);
      return PVN_E_NO_MEMORY;
    }
  }
  // The lookup's own status is not kept; callers read each item's result through get_error.
  kScadaNodeOps.lookup(record, true, false);
  *out = record;
  return 0;
}

}  // namespace

uint16_t enum_tags_chunk(const char *node, char *tags, uint16_t *ipns, uint16_t type,
                         uint16_t *cursor, uint16_t n, uint16_t *delivered) {
  *delivered = 0;
  // A type is only accepted from 1 to 255, since it is stored in the 8-bit TYPE; n of 0 is
  // refused.
  if (type < 1 || type > 255 || n == 0) return PVN_E_BAD_ARGUMENT;
  const uint16_t first = *cursor;
  NodeHead *record;
  uint16_t status = resolve_numbers(
      node, n,
      [&](uint16_t i, DbAddress *a) {
        a->TYPE = static_cast<uint8_t>(type);
        // For example, cursor 30 and n 30 ask about IPNs 30 through 59 in one lookup.
        a->IPN = static_cast<int16_t>(first + i);
      },
      &record);
  if (status != 0) return status;
  uint16_t examined = 0;
  // Empty numbers deliver nothing, so delivered can be less than examined. The first item not
  // looked up, or with any other error, ends the scan.
  while (status == 0 && examined < n) {
    int i = examined++;
    uint16_t error = kScadaNodeOps.get_error(record, i);
    if (error == 0) {
      kScadaNodeOps.query_item(record, i, tags + PVN_TAG_SLOT * *delivered, nullptr, nullptr);
      if (ipns != nullptr) ipns[*delivered] = static_cast<uint16_t>(first + i);
      ++*delivered;
    } else if (error == PVN_E_NO_SUCH_ENTRY) {
      // no block at this number
    } else if (error == PVN_E_NOT_LOOKED_UP) {
      status = PVN_E_LIST_END;  // past the end of the tag table
    } else {
      status = error;
    }
  }
  *cursor = static_cast<uint16_t>(first + examined);
  kScadaNodeOps.destroy(record);
  return status;
}

uint16_t enum_fields_chunk(const char *node, uint8_t type, char *fields, int16_t *cursor,
                           uint16_t n, uint16_t *delivered) {
  *delivered = 0;
  // Fields get SIZE 1 and FIDs first to first+n-1.
  if (type < 1 || n == 0) return PVN_E_BAD_ARGUMENT;
  const int16_t first = *cursor;
  NodeHead *record;
  uint16_t status = resolve_numbers(
      node, n,
      [&](uint16_t i, DbAddress *a) {
        a->TYPE = type;
        a->FID = static_cast<int16_t>(first + i);
        a->SIZE = 1;
      },
      &record);
  if (status != 0) return status;
  for (int i = 0; i < n && status == 0; ++i) {
    uint16_t error = kScadaNodeOps.get_error(record, i);
    // Unlike tags, any error stops at once. The cursor has moved only past delivered fields, so
    // the failing FID is asked again on the next call.
    if (error != 0) {
      status = error;
      break;
    }
    char field[PVN_FIELD_SLOT];
    kScadaNodeOps.query_item(record, i, nullptr, field, nullptr);
    std::memcpy(fields + PVN_FIELD_SLOT * *delivered, field, PVN_FIELD_SLOT);
    ++*delivered;
    *cursor = static_cast<int16_t>(*cursor + 1);
  }
  kScadaNodeOps.destroy(record);
  return status;
}

// Splits max into chunks of at most kFieldsPerPiece; for example, max 100 asks for 45, 45, then
// 10.
uint16_t enum_fields_range(const char *node, uint8_t type, char *fields, int16_t *cursor,
                           uint16_t max, uint16_t *delivered) {
  *delivered = 0;
  bool complete = true;
  while (*delivered < max && complete) {
    uint16_t n = static_cast<uint16_t>(max - *delivered);
    if (n > kFieldsPerPiece) n = kFieldsPerPiece;
    uint16_t got = 0;
    uint16_t status =
        enum_fields_chunk(node, type, fields + PVN_FIELD_SLOT * *delivered, cursor, n, &got);
    *delivered = static_cast<uint16_t>(*delivered + got);
    // A short chunk ends the loop once its status is checked. PVN_E_LIST_NUMBER_END counts as a
    // normal end (0), and any other error is returned with the fields already counted.
    complete = got == n;
    if (status == PVN_E_LIST_NUMBER_END) break;  // the end of this range
    if (status != 0) return status;
  }
  return 0;
}

uint16_t enum_fields_by_number(const char *node, uint8_t type, char *fields, int16_t *cursor,
                               uint16_t max, uint16_t *delivered) {
  if (node == nullptr || fields == nullptr || cursor == nullptr || delivered == nullptr)
    return PVN_E_BAD_ARGUMENT;
  *delivered = 0;
  if (max == 0) return 0;
  uint16_t status = enum_fields_range(node, type, fields, cursor, max, delivered);
  // The special range is read only after the ordinary one ends cleanly with room left. For
  // example, with max 100 and 60 delivered, the cursor jumps to kSpecialFieldBase and up to 40
  // more follow.
  if (status == 0 && *cursor < kSpecialFieldBase && *delivered < max) {
    *cursor = kSpecialFieldBase;
    uint16_t more = 0;
    status = enum_fields_range(node, type, fields + PVN_FIELD_SLOT * *delivered, cursor,
                               static_cast<uint16_t>(max - *delivered), &more);
    *delivered = static_cast<uint16_t>(*delivered + more);
  }
  return status;
}

}  // namespace pvn

using namespace pvn;

extern "C" uint16_t pvn_enum_tags(const char *node, char *tags, uint16_t *ipns, uint16_t type,
                                  uint16_t *cursor, uint16_t max, uint16_t *count) {
  // count is zeroed before the checks, so a caller passing it always gets a defined count.
  if (count != nullptr) *count = 0;
  if (node == nullptr || tags == nullptr || cursor == nullptr || count == nullptr)
    return PVN_E_BAD_ARGUMENT;
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  uint16_t delivered = 0;
  uint16_t status = 0;
  // Each chunk asks for all remaining numbers; empty numbers can leave it short with status 0, so
  // the loop goes on until max is reached or a chunk reports an end or error. With max 0 it
  // returns 0 at once.
  while (delivered < max) {
    uint16_t got = 0;
    status = enum_tags_chunk(node, tags + PVN_TAG_SLOT * delivered,
                             ipns != nullptr ? ipns + delivered : nullptr, type, cursor,
                             static_cast<uint16_t>(max - delivered), &got);
    delivered = static_cast<uint16_t>(delivered + got);
    if (status != 0) break;
  }
  *count = delivered;
  // PVN_E_LIST_END past the table still comes with the names delivered before it.
  return status;
}
