// Taking a block off scan and locking it before an administrative change.
// The node tells whether its block processing runs through the tag-less
// pseudo-field "A_SACST"; while it is stopped nothing is taken off scan.
#include <mutex>

#include "database/admin.h"
#include "platform/nodehost.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "text/fls.h"

namespace pvn {

namespace {

constexpr int kConfirmPolls = 20;
constexpr uint32_t kConfirmPauseMs = 250;
// Answers to the off-scan write that mean the block is off scan already.
constexpr uint16_t kAlreadyOffscan1 = 1754;
constexpr uint16_t kAlreadyOffscan2 = 1785;

// The words of the node's scan-processing state, from the dictionary
// "ldb_dct sacstat" when it has them.
MessageEntry g_state_entries[] = {{1, 0, 1}, {1, 0, 0}, kMessageEnd};
const char *const kStateTexts[] = {"RUN  ", "STOP "};
MessageTable g_state_table = {kTableNotOverlaid, "ldb_dct sacstat", g_state_entries, kStateTexts,
                              2};
constexpr uint16_t kStateStopped = 0;

char g_stop_text[10];
std::once_flag g_stop_text_once;

// The stop word, fetched once per process and kept.
const char *stop_text() {
  std::call_once(g_stop_text_once, [] {
    fls_table_text(&g_state_table, g_stop_text, kStateStopped,
                   static_cast<int16_t>(sizeof g_stop_text));
  });
  return g_stop_text;
}

bool scan_processing_stopped(const char *node) {
  char state[256];
  const char *stopped = stop_text();
  return pvn_one_time_read(node, "", "A_SACST", state, "ASCII") == PVN_OK &&
         tags_equal(state, stopped);
}

// Polls the scan flag until the node shows the block off scan: 0 then, or
// after the last poll whatever the flag shows; a failed poll ends it with
// its status.
uint16_t await_offscan(Group *group, uint32_t handle) {
  for (int poll = 0; poll < kConfirmPolls; ++poll) {
    os_sleep_ms(kConfirmPauseMs);
    pvn_read(group);
    pvn_wait(group);
    uint8_t flag[8] = {};
    uint16_t status = get_binary_bounded(group, handle, flag, sizeof flag);
    if (status == PVN_E_LOOKUP_AGAIN) continue;  // blocks added or deleted meanwhile: the next poll looks up
    if (status != PVN_OK) return status;
    bool off = true;
    for (uint8_t b : flag) off = off && b == 0;
    if (off) return PVN_OK;
  }
  return PVN_OK;
}

uint16_t offscan_in(Group *group, const char *node, const char *tag) {
  uint32_t handle = pvn_define_ntf(group, node, tag, "B_SCAN", nullptr);
  if (handle == PVN_NO_HANDLE) return PVN_E_DEFINE_FAILED;
  // A write whose PDBSN went stale (another caller's block added or
  // deleted after the lookup) is looked up and sent again.
  uint16_t status = repeat_while(PVN_E_LOOKUP_AGAIN, false, [&] {
    pvn_lookup(group);
    pvn_wait(group);
    uint16_t error = pvn_get_error(group, handle);
    if (error != PVN_OK) return error;  // no such block, or the node is not reached
    error = pvn_set_binary(group, handle, byte_value_source(0));
    if (error != PVN_OK) return error;
    pvn_write(group);
    pvn_wait(group);
    return pvn_get_error(group, handle);
  });
  if (status == kAlreadyOffscan1 || status == kAlreadyOffscan2) return PVN_OK;
  if (status != PVN_OK) return status;
  return await_offscan(group, handle);
}

}  // namespace

uint32_t admin_key() {
  uint32_t key = 0;
  nodehost_admin_key(&key);
  return key;
}

uint16_t admin_write(const char *node, const char *tag, const char *field, const void *value,
                     int16_t type) {
  return repeat_while(PVN_E_LOOKUP_AGAIN, false,
                      [&] { return pvn_one_time_write(node, tag, field, value, type, admin_key()); });
}

uint16_t block_offscan(const char *node, const char *tag, uint32_t key) {
  if (scan_processing_stopped(node)) return PVN_OK;
  Group *group = pvn_define_group(1, 0);
  if (group == nullptr) return PVN_E_NO_MEMORY;
  pvn_set_key(group, key);
  uint16_t status = offscan_in(group, node, tag);
  pvn_delete_group(group);
  return status;
}

uint16_t block_lock(const char *node, const char *tag) {
  uint16_t status = block_offscan(node, tag, admin_key());
  if (status != PVN_OK) return status;
  status = admin_write(node, tag, "A_LOCK", "", 0);
  if (status != PVN_OK) return status;
  status = admin_write(node, tag, "B_SINIT", byte_value_source(1), 4);
  if (status != PVN_OK) admin_write(node, tag, "A_UNLOC", "", 0);
  return status;
}

}  // namespace pvn
