// The DDE applications' table of per-node operations: what the group layer
// calls for a slot whose record is a DDE application (kind 2), and the
// record's block of the console dump.
#include <cstring>

#include "dde/dde_application.h"
#include "text/console.h"

namespace pvn {

namespace {

// The record behind a head of kind 2 is a DdeApplication: the only conversion.
DdeApplication *dde(NodeHead *h) { return reinterpret_cast<DdeApplication *>(h); }
// The const form serves the read-only entries (item_count, item_size, name, query_item,
// data_valid, get_error, dump); like the other form it trusts the caller to pass only heads of
// kind 2.
const DdeApplication *dde(const NodeHead *h) { return reinterpret_cast<const DdeApplication *>(h); }

// The third argument is ignored. The record from dde_create is handed to the group layer as a
// head, and dde() turns it back into the application.
NodeHead *create(const char *name, uint16_t capacity, uint16_t) {
  return reinterpret_cast<NodeHead *>(dde_create(name, capacity));
}
void destroy(NodeHead *r) { dde_destroy(dde(r)); }
// The DbAddress is ignored because a DDE item is defined by its tag and field alone; the index or
// negative failure comes straight from dde_define_item.
int define_item(NodeHead *r, const char *tag, const char *field, const DbAddress *) {
  return dde_define_item(dde(r), tag, field);
}
void delete_item(NodeHead *r, int i) { dde_delete_item(dde(r), i); }
// Only a node text starting with '=' can name a DDE application, and the rest after the '=' is
// compared. For example, "=SHEET" with tag "A1" asks dde_matches about "SHEET" and "A1"; a null
// node, a null tag or a node without '=' gives false.
bool matches(const NodeHead *r, const char *node, const char *tag) {
  if (node == nullptr || node[0] != '=' || tag == nullptr) return false;
  return dde_matches(dde(r), node + 1, tag);
}
// Only a lookup that includes DDE applications reaches them.
uint16_t lookup(NodeHead *r, bool, bool include_dde) {
  // The first flag is ignored, and the int from dde_lookup is narrowed to 16 bits.
  if (!include_dde) return PVN_E_BAD_ARGUMENT;
  return static_cast<uint16_t>(dde_lookup(dde(r)));
}
// read, read_async and read_refresh all do the same whole-application dde_read; their flag and
// refresh code have no effect here.
uint16_t read(NodeHead *r, bool) { return dde_read(dde(r)); }
uint16_t read_one(NodeHead *r, int i) { return dde_read_one(dde(r), i); }
uint16_t read_async(NodeHead *r) { return dde_read(dde(r)); }
uint16_t read_refresh(NodeHead *r, uint16_t) { return dde_read(dde(r)); }
uint16_t write(NodeHead *r) { return dde_write(dde(r)); }
// write_one and send_command share dde_write_one_with_mode and differ only in the mode: 3 here, 2
// for a command.
uint16_t write_one(NodeHead *r, int i) { return dde_write_one_with_mode(dde(r), i, 3); }
// The three extra arguments are ignored, so this is a plain write of the whole application.
uint16_t uwrite(NodeHead *r, uintptr_t, uintptr_t, uintptr_t) { return dde_write(dde(r)); }
// A command is an execute of the item's text.
uint16_t send_command(NodeHead *r, int i) { return dde_write_one_with_mode(dde(r), i, 2); }
uint16_t complete(NodeHead *r) { return dde_complete(dde(r)); }
// poll, poll_async and tag_stat answer 0 without looking at the record.
int poll(NodeHead *) { return 0; }
uint16_t poll_async(NodeHead *) { return 0; }
uint16_t tag_stat(const NodeHead *, int) { return 0; }
// Counts the items in use, not the allocated capacity that dump walks.
int item_count(const NodeHead *r) { return dde(r)->in_use; }
uint16_t item_size(const NodeHead *r, int i) { return dde_item_size(dde(r), i); }
const char *name(const NodeHead *r) { return dde_node_name(dde(r)); }
void query_item(const NodeHead *r, int i, char *tag, char *field, DbAddress *) {
  dde_query_item(dde(r), i, tag, field);
}
// A DDE application has no PDBSN: this reports 0 with success, and the setters below change
// nothing.
bool get_pdbsn(const NodeHead *, uint32_t *pdbsn) {
  *pdbsn = 0;
  return true;
}
void set_pdbsn(NodeHead *, uint32_t) {}
void set_key(NodeHead *, uint32_t) {}
void set_address(NodeHead *, int, const DbAddress *) {}
// Kept where the SCADA record keeps its refresh code; the engine never reads it.
uint16_t set_refresh(NodeHead *r, uint8_t unit, uint8_t count) {
  // For example, unit 2 and count 5 give 2*256+5 = 517. memcpy stores the two bytes at that offset
  // in host order without needing the field to be aligned.
  const uint16_t refresh = static_cast<uint16_t>(unit * 256 + count);
  std::memcpy(reinterpret_cast<unsigned char *>(r) + kDdeRefreshOffset, &refresh, sizeof refresh);
  return 0;
}
int data_valid(const NodeHead *r) { return dde_data_valid(dde(r)); }
// Every item always reports a change, so callers never skip one as unchanged.
int value_changed(const NodeHead *, int) { return 1; }
uint16_t get_error(const NodeHead *r, int i) { return dde_get_error(dde(r), i); }
uint16_t set_error(NodeHead *r, int i, uint16_t e) { return dde_set_error(dde(r), i, e); }
uint16_t get_value(NodeHead *r, int i, ValueKind k, void *dest, int16_t length) {
  // A null buffer is refused here, before dde_get_value writes through it.
  if (dest == nullptr) return PVN_E_BAD_ARGUMENT;
  return dde_get_value(dde(r), i, k, dest, length);
}
uint16_t set_value(NodeHead *r, int i, ValueKind k, const void *src) {
  if (src == nullptr) return PVN_E_BAD_ARGUMENT;
  return dde_set_value(dde(r), i, k, src);
}
// Block changes are accepted and do nothing.
uint16_t add_block(NodeHead *, int, const char *, const DbAddress *) { return 0; }
uint16_t delete_block(NodeHead *, int, const char *, const DbAddress *) { return 0; }
void dump(const NodeHead *r, unsigned slot) { dde_dump(dde(r), slot); }

}  // namespace

// The application's name comes from its service string handle, cut to the 80-byte buffer.
void dde_dump(const DdeApplication *app, unsigned slot) {
  char name[80];
  DdeQueryStringA(dde_instance(), app->service_name, name, sizeof name, 0);
  console_print("  -----------------------------------------------\r\n");
  console_print("  Dumping DDE application [%s] \r\n", name);
  console_print("  need_lookup = %d \r\n", int{app->need_lookup});
  console_print("  data_valid = %d \r\n", int{app->data_valid});
  console_print("  %d ATIs are allocated for this appl; %d are currently in use \r\n",
                int{app->capacity}, int{app->in_use});
  // The status is read as a signed 16-bit value and then printed unsigned; for example, bits
  // 0xFFFF become -1 and print as 4294967295.
  console_print("  Master error for this appl is %u\r\n",
                static_cast<unsigned>(static_cast<int32_t>(static_cast<int16_t>(app->status))));
  console_print("  The ATIs for this APPL are listed below:\r\n");
  console_print("  HANDLE  Topic         Item    Size    Error    Value\r\n");
  // The topic stays empty when the application has no topic handle, and the same topic is printed
  // on every row.
  char topic[40] = "";
  if (app->topic_name != kNoHandle)
    DdeQueryStringA(dde_instance(), app->topic_name, topic, sizeof topic, 0);
  for (int i = 0; i < app->capacity; ++i) {
    // Free slots up to capacity are skipped, so rows follow slot positions, not the in_use count.
    if (app->item_names[i] == kNoHandle) continue;
    char item[39];
    DdeQueryStringA(dde_instance(), app->item_names[i], item, sizeof item, 0);
    // Text is shown only when the application's data is valid, the item was looked up and it holds
    // text; otherwise the value column is blank.
    const bool shown = app->data_valid != 0 && app->errors[i] != PVN_E_NOT_LOOKED_UP &&
                       app->values[i] != nullptr;
    // The handle column is slot*65536 + index in hex; for example, slot 3 and item 2 print 30002.
    console_print("  %5lx %8s %10s %6u %7d      %s",
                  static_cast<unsigned long>(slot) * 65536ul + static_cast<unsigned long>(i), topic,
                  item, unsigned{app->value_sizes[i]}, int{static_cast<int16_t>(app->errors[i])},
                  shown ? app->values[i] : "");
    console_puts("\r\n");
  }
}

// The group layer dispatches kind PVN_KIND_DDE through this table; each entry is one of the
// adapters above.
const NodeOps kDdeApplicationOps = {
    .kind = PVN_KIND_DDE,
    .create = create,
    .destroy = destroy,
    .define_item = define_item,
    .delete_item = delete_item,
    .matches = matches,
    .lookup = lookup,
    .read = read,
    .read_one = read_one,
    .read_async = read_async,
    .read_refresh = read_refresh,
    .write = write,
    .write_one = write_one,
    .uwrite = uwrite,
    .send_command = send_command,
    .complete = complete,
    .poll = poll,
    .poll_async = poll_async,
    .tag_stat = tag_stat,
    .item_count = item_count,
    .item_size = item_size,
    .name = name,
    .query_item = query_item,
    .get_pdbsn = get_pdbsn,
    .set_pdbsn = set_pdbsn,
    .set_key = set_key,
    .set_address = set_address,
    .set_refresh = set_refresh,
    .data_valid = data_valid,
    .value_changed = value_changed,
    .get_error = get_error,
    .set_error = set_error,
    .get_value = get_value,
    .set_value = set_value,
    .add_block = add_block,
    .delete_block = delete_block,
    .dump = dump,
};

}  // namespace pvn
