// Tag and field listings through the list pseudo-fields "L_TAGS" and
// "L_FLDS" (with "L_FILTER" for a tag pattern), in pieces, continued from
// the caller's context; nodes that do not know them are listed by number.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/names.h"
#include "core/dispatch.h"
#include "enum/enum_internal.h"
#include "include/pvn.h"
#include "platform/settings.h"

namespace pvn {

namespace {

constexpr uint8_t kLastBlockType = 150;
constexpr int kReplyHeader = 6;

struct ListKind {
  const char *field;  // "L_TAGS" or "L_FLDS"
  int slot;           // bytes per name
  int per_piece;
};

constexpr ListKind kTagList = {"L_TAGS", PVN_TAG_SLOT, kTagsPerPiece};
constexpr ListKind kFieldList = {"L_FLDS", PVN_FIELD_SLOT, kFieldsPerPiece};

enum class Start { kListing, kByNumber, kEnded };

// The record's PDBSN into the caller's context, a packed record whose
// PDBSN is not aligned.
void keep_pdbsn(const NodeHead *record, EnumContext *context) {
  uint32_t pdbsn = 0;
  kScadaNodeOps.get_pdbsn(record, &pdbsn);
  context->pdbsn = pdbsn;
}

// Resolves or re-establishes the list item (index 0) of a fresh record.
// kByNumber when the node does not know the list pseudo-field.
Start open_list(NodeHead *record, uint8_t type, const ListKind &kind, EnumContext *context,
                bool end_on_unresolved, uint16_t *status) {
  *status = 0;
  if (context->continuing) {
    DbAddress address = context->list;
    if (kScadaNodeOps.define_item(record, "", "", &address) < 0) {
      *status = PVN_E_NO_MEMORY;
      return Start::kEnded;
    }
    kScadaNodeOps.set_pdbsn(record, context->pdbsn);
    return Start::kListing;
  }
  DbAddress address{};
  address.TYPE = type;
  if (kScadaNodeOps.define_item(record, "", kind.field, &address) < 0) {
    *status = PVN_E_NO_MEMORY;
    return Start::kEnded;
  }
  kScadaNodeOps.lookup(record, true, false);
  uint16_t error = kScadaNodeOps.get_error(record, 0);
  if (error == PVN_E_LIST_NUMBER_END || error == PVN_E_UNKNOWN_PSEUDO) return Start::kByNumber;
  if (error == PVN_E_NOT_LOOKED_UP && end_on_unresolved) {
    *status = PVN_E_LIST_END;
    return Start::kEnded;
  }
  if (error != 0) {
    *status = error;
    return Start::kEnded;
  }
  DbAddress resolved;
  kScadaNodeOps.query_item(record, 0, nullptr, nullptr, &resolved);
  resolved.IPN = context->list.IPN;
  resolved.INDEX = context->list.INDEX;
  context->list = resolved;
  keep_pdbsn(record, context);
  // From here on the list item is its address alone, as when a listing is
  // continued: a lookup again (after a structure change) resolves it by
  // number and keeps its cursor and size, where its name would start over.
  kScadaNodeOps.delete_item(record, 0);
  if (kScadaNodeOps.define_item(record, "", "", &resolved) < 0) {
    *status = PVN_E_NO_MEMORY;
    return Start::kEnded;
  }
  kScadaNodeOps.set_pdbsn(record, context->pdbsn);
  context->continuing = 1;
  return Start::kListing;
}

// Puts the list item (index 0) back as its address alone. A lookup by
// number writes the list's name into the item, and a lookup by that name
// (the one a read answered 1762 starts) would start the list over with no
// SIZE: each read starts from the address.
bool reset_list_item(NodeHead *record, const DbAddress &list) {
  DbAddress address = list;
  kScadaNodeOps.delete_item(record, 0);
  return kScadaNodeOps.define_item(record, "", "", &address) == 0;
}

// Reads pieces until max names are delivered or a piece comes back short.
uint16_t read_pieces(NodeHead *record, const ListKind &kind, char *names, uint16_t max,
                     uint16_t *count, EnumContext *context) {
  std::vector<uint8_t> reply(static_cast<size_t>(kind.slot * kind.per_piece + kReplyHeader));
  bool full = true;
  uint16_t status = 0;
  while (*count < max && full) {
    int n = max - *count;
    if (n > kind.per_piece) n = kind.per_piece;
    context->list.SIZE = static_cast<int16_t>(kind.slot * n + kReplyHeader);
    // Blocks added or deleted meanwhile change the PDBSN (1762): the list
    // continues from its cursor, which stays meaningful, once the list item
    // is looked up again; while the database keeps changing, as often as
    // other repeated requests are, and then the caller is asked to call
    // again (2314) with the context, which starts from the same cursor.
    status = PVN_E_LOOKUP_AGAIN;
    const uint32_t attempts = settings_repeat_attempts();
    for (uint32_t a = 0; status == PVN_E_LOOKUP_AGAIN && a < attempts; ++a) {
      if (!reset_list_item(record, context->list)) return PVN_E_NO_MEMORY;
      status = kScadaNodeOps.read(record, true);
    }
    if (status == PVN_E_LOOKUP_AGAIN) status = PVN_E_TRY_AGAIN;
    if (status != 0) {
      context->continuing = 0;
      return status;
    }
    keep_pdbsn(record, context);
    if (kScadaNodeOps.item_size(record, 0) > reply.size()) {  // a reply larger than asked
      context->continuing = 0;
      return PVN_E_BUFFER_TOO_SMALL;
    }
    std::fill(reply.begin(), reply.end(), 0);
    status = kScadaNodeOps.get_value(record, 0, ValueKind::kBinary, reply.data(), 0);
    if (status != 0 && status != PVN_E_LIST_END) {
      context->continuing = 0;
      return status;
    }
    if (status == PVN_E_LIST_END) break;  // nothing delivered: the cursor stays
    int16_t cursor_ipn, cursor_index;
    uint16_t entries;
    std::memcpy(&cursor_ipn, reply.data(), 2);
    std::memcpy(&cursor_index, reply.data() + 2, 2);
    std::memcpy(&entries, reply.data() + 4, 2);
    if (entries > n) entries = static_cast<uint16_t>(n);  // never more than asked
    std::memcpy(names + static_cast<size_t>(kind.slot) * *count, reply.data() + kReplyHeader,
                static_cast<size_t>(kind.slot) * entries);
    *count = static_cast<uint16_t>(*count + entries);
    context->list.IPN = cursor_ipn;
    context->list.INDEX = cursor_index;
    full = entries == n;
  }
  return status;
}

// Writes a pattern into "L_FILTER"; *set tells whether the node took it.
// A node that does not resolve "L_FILTER" lists unfiltered (0, not set);
// a write the node refuses gives its status, for a listing without the
// pattern would list tags that do not match it. A write whose PDBSN went
// stale meanwhile is looked up and sent again, as often as other repeated
// requests are, and then gives 2314.
uint16_t write_filter(NodeHead *record, uint8_t type, const char *pattern, bool *set) {
  *set = false;
  DbAddress address{};
  address.TYPE = type;
  int item = kScadaNodeOps.define_item(record, "", "L_FILTER", &address);
  if (item < 0) return PVN_E_NO_MEMORY;
  uint16_t status = PVN_E_LOOKUP_AGAIN;
  const uint32_t attempts = settings_repeat_attempts();
  for (uint32_t a = 0; status == PVN_E_LOOKUP_AGAIN && a < attempts; ++a) {
    kScadaNodeOps.lookup(record, true, false);
    if (kScadaNodeOps.get_error(record, item) != 0) {
      status = 0;
      break;
    }
    status = kScadaNodeOps.set_value(record, item, ValueKind::kText, pattern);
    if (status == 0) status = kScadaNodeOps.write_one(record, item);
    *set = status == 0;
  }
  kScadaNodeOps.delete_item(record, item);
  return status == PVN_E_LOOKUP_AGAIN ? uint16_t{PVN_E_TRY_AGAIN} : status;
}

}  // namespace

}  // namespace pvn

using namespace pvn;

extern "C" {

uint16_t pvn_enum_all_tags(const char *node, uint8_t type, const char *filter, char *tags,
                           uint16_t max, uint16_t *count, EnumContext *context) {
  if (count == nullptr) return PVN_E_BAD_ARGUMENT;
  *count = 0;
  if (node == nullptr || tags == nullptr || context == nullptr) return PVN_E_BAD_ARGUMENT;
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (type == 0) return PVN_E_UNKNOWN_PSEUDO2;
  if (max == 0) return 0;
  if (type == kLastBlockType) return PVN_E_LIST_END;
  if (context->mode == 0) {
    NodeHead *record = kScadaNodeOps.create(node, 1, 1);
    if (record == nullptr) return PVN_E_NO_MEMORY;
    uint16_t status = 0;
    Start start = open_list(record, type, kTagList, context, true, &status);
    if (start == Start::kEnded) {
      kScadaNodeOps.destroy(record);
      return status;
    }
    if (start == Start::kListing) {
      bool filtered = false;
      if (filter != nullptr && filter[0] != '\0') status = write_filter(record, type, filter, &filtered);
      if (status == 0) {
        status = read_pieces(record, kTagList, tags, max, count, context);
        if (status == 0 && *count < max) status = PVN_E_LIST_END;
      }
      bool still_set = false;  // the reset's result is not reported
      if (filtered) write_filter(record, type, "", &still_set);
      kScadaNodeOps.destroy(record);
      return status;
    }
    context->mode = 1;
    context->list.IPN = 0;
    kScadaNodeOps.destroy(record);
  }
  uint16_t cursor = static_cast<uint16_t>(context->list.IPN);
  uint16_t status = pvn_enum_tags(node, tags, nullptr, type, &cursor, max, count);
  context->list.IPN = static_cast<int16_t>(cursor);
  return status;
}

uint16_t pvn_enum_all_fields(const char *node, uint8_t type, char *fields, uint16_t max,
                             uint16_t *count, EnumContext *context) {
  if (count == nullptr) return PVN_E_BAD_ARGUMENT;
  *count = 0;
  if (node == nullptr || fields == nullptr || context == nullptr) return PVN_E_BAD_ARGUMENT;
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (max == 0) return 0;
  if (context->mode == 0) {
    NodeHead *record = kScadaNodeOps.create(node, 1, 1);
    if (record == nullptr) return PVN_E_NO_MEMORY;
    uint16_t status = 0;
    Start start = open_list(record, type, kFieldList, context, false, &status);
    if (start == Start::kListing) status = read_pieces(record, kFieldList, fields, max, count,
                                                       context);
    kScadaNodeOps.destroy(record);
    if (start != Start::kByNumber) return status;
    context->mode = 1;
    context->list.FID = 0;
  }
  int16_t cursor = context->list.FID;
  uint16_t status = enum_fields_by_number(node, type, fields, &cursor, max, count);
  context->list.FID = cursor;
  return status;
}

}  // extern "C"
