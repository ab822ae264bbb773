// The DDE application engine: node records of DDE server applications (one
// application and one topic each), their items (ATIs), the library's one
// DDE client instance and its callback.
//
// All DDE work belongs to the thread that created the instance: advise
// data and completions reach the records only while that thread pumps
// messages or is inside a DDE call.
#ifndef PVN_DDE_DDE_APPLICATION_H
#define PVN_DDE_DDE_APPLICATION_H

#include <cstddef>
#include <cstdint>

#include "core/dispatch.h"
#include "include/pvn.h"
#include "platform/ddeml.h"

namespace pvn {

constexpr uint32_t kNoHandle = 0xFFFFFFFFu;
// While (flags & kWriteProtect) is non-zero every write is refused (117).
constexpr uint8_t kWriteProtect = 0x0A;
constexpr uint8_t kDdeFlagStartup = 2;
constexpr uint16_t kNoAti = 65535;
// Texts received or set are at most this long.
constexpr uint32_t kMaxDdeText = 32767;

#pragma pack(push, 1)
// The head is that of every node record (core/dispatch.h); the record has
// the SCADA node record's size, and its refresh code sits where that
// record keeps its own.
struct DdeApplication {
  uint16_t status;       // master error: 0, 1212 (conversation ended), 117, execute outcome
  uint16_t status_hi;
  uint16_t capacity;     // ATI slots in every per-ATI array
  uint16_t in_use;       // one more than the highest slot ever taken; never falls
  uint8_t request;       // 1 while an advise start or an execute is outstanding
  uint8_t flags;         // kDdeFlagStartup: created while the start-up flag was set
  uint16_t kbit;
  uint8_t transport_byte;
  uint8_t data_valid;
  char **values;         // the last text of each ATI, or null
  uint16_t *errors;
  uint8_t need_lookup;
  uint8_t kind;          // PVN_KIND_DDE
  uint16_t *use_counts;
  HSZ service_name;
  HSZ topic_name;        // kNoHandle until the first ATI is defined
  HCONV conversation;    // kNoHandle when there is none
  HSZ *item_names;       // kNoHandle marks a free slot
  uint16_t *value_sizes;
  uint32_t *transaction_ids;
  uint8_t *number_text;  // 1 when the item name begins with "F_"
  uint16_t offer_shown;
};
#pragma pack(pop)

static_assert(offsetof(DdeApplication, kind) == offsetof(NodeHead, kind));
static_assert(offsetof(DdeApplication, need_lookup) == offsetof(NodeHead, need_lookup));
static_assert(offsetof(DdeApplication, errors) == offsetof(NodeHead, errors));
static_assert(offsetof(DdeApplication, values) == offsetof(NodeHead, values));
static_assert(offsetof(DdeApplication, data_valid) == offsetof(NodeHead, data_valid));
static_assert(offsetof(DdeApplication, flags) == offsetof(NodeHead, flags));
static_assert(offsetof(DdeApplication, request) == offsetof(NodeHead, request));
static_assert(offsetof(DdeApplication, in_use) == offsetof(NodeHead, in_use));
static_assert(offsetof(DdeApplication, capacity) == offsetof(NodeHead, capacity));
// The refresh code of pvn_set_refresh lies where the SCADA record keeps it.
constexpr size_t kDdeRefreshOffset = offsetof(ScadaNode, fms) + offsetof(FmsList, refresh);
static_assert(sizeof(DdeApplication) <= kDdeRefreshOffset);
static_assert(sizeof(DdeApplication) <= sizeof(ScadaNode));

// Library-wide DDE state: the instance, and the name buffer shared by
// dde_node_name and the start offer.
uint32_t dde_instance();
extern char dde_name_buffer[81];

// Client and conversations.
DdeApplication *dde_create(const char *application, uint16_t capacity);
void dde_destroy(DdeApplication *app);
bool dde_matches(const DdeApplication *app, const char *application, const char *topic);
const char *dde_node_name(const DdeApplication *app);
HCONV dde_find_conversation(HSZ application, HSZ topic);
DdeApplication *dde_find_application(HCONV conversation);
HCONV dde_connect_plain(HSZ application, HSZ topic);
HCONV dde_connect_with_offer(HSZ application, HSZ topic, uint16_t *offer_shown);
HDDEDATA dde_callback(uint32_t type, uint32_t format, HCONV conv, HSZ hsz1, HSZ hsz2,
                      HDDEDATA data, uintptr_t data1, uintptr_t data2);
// The single-item read's timeout in milliseconds ([dde] read_timeout_ms).
uint32_t dde_read_timeout_ms();

// Items, requests and pokes.
int dde_define_item(DdeApplication *app, const char *topic, const char *item);
void dde_delete_item(DdeApplication *app, int index);
int dde_lookup(DdeApplication *app);
uint16_t dde_read(DdeApplication *app);
uint16_t dde_read_one(DdeApplication *app, int index);
uint16_t dde_write(DdeApplication *app);
uint16_t dde_write_one_with_mode(DdeApplication *app, int index, int mode);
uint16_t dde_complete(DdeApplication *app);
void dde_query_item(const DdeApplication *app, int index, char *topic, char *item);
int dde_data_valid(const DdeApplication *app);
uint16_t dde_get_error(const DdeApplication *app, int index);
uint16_t dde_set_error(DdeApplication *app, int index, uint16_t error);
uint16_t dde_item_size(const DdeApplication *app, int index);
uint16_t dde_find_ati(const DdeApplication *app, HSZ item);
uint16_t dde_store_data(HDDEDATA data, DdeApplication *app, int index);
bool dde_grow(DdeApplication *app);

// Values as text.
uint16_t dde_get_value(DdeApplication *app, int index, ValueKind kind, void *dest, int16_t length);
uint16_t dde_set_value(DdeApplication *app, int index, ValueKind kind, const void *src);

// The record's block of the console dump.
void dde_dump(const DdeApplication *app, unsigned slot);

}  // namespace pvn

#endif
