// Asynchronous groups: the library-wide asynchronous mode, deferred group
// deletion on worker threads, asynchronous and refresh reads, polling, and
// the refresh code of a group.
#include "core/async.h"

#include <atomic>

#include "core/group.h"
#include "platform/os.h"

namespace pvn {

namespace {

// Sleep between checks for unfinished deferred deletions, and once after a busy poll.
constexpr uint32_t kPollSleepMs = 50;

std::atomic<int32_t> g_async_mode{0};
// Deferred deletions not yet finished; pvn_end_asyncronous_pvn waits for this to reach 0.
std::atomic<int32_t> g_pending_deletions{0};

// Waits for the group's outstanding work before deleting it, on a worker thread or on the
// caller's.
void delete_worker(void *arg) {
  auto *group = static_cast<Group *>(arg);
  pvn_wait(group);
  pvn_delete_group(group);
  g_pending_deletions.fetch_sub(1);
}

// Unit 0 accepts 0 to 99, units 1 and 2 accept 1 to 59, and unit 3 accepts 1 to 24; any other unit
// is refused.
bool refresh_accepted(uint8_t unit, uint8_t count) {
  switch (unit) {
    case 0: return count <= 99;
    case 1:
    case 2: return count >= 1 && count <= 59;
    case 3: return count >= 1 && count <= 24;
    default: return false;
  }
}

}  // namespace

void reset_pending_deletions() { g_pending_deletions.store(0); }

}  // namespace pvn

using namespace pvn;

extern "C" {

void pvn_begin_asyncronous_pvn(void) { g_async_mode.store(1); }

void pvn_end_asyncronous_pvn(void) {
  // Clearing the mode first stops new deferrals, so the wait below can end.
  g_async_mode.store(0);
  while (g_pending_deletions.load() != 0) os_sleep_ms(kPollSleepMs);
}

void pvn_delete_group_async(Group *group) {
  if (group == nullptr) return;
  if (g_async_mode.load() == 0) return pvn_delete_group(group);
  // Counted before the thread starts, so the worker's decrement never comes first.
  g_pending_deletions.fetch_add(1);
  if (os_start_thread(delete_worker, group) != 0) delete_worker(group);
}

void pvn_read_async(Group *group) {
  if (group == nullptr) return;
  push_key(group);
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeHead *n = group->slots[i];
    node_ops(n).read_async(n);
  }
}

void pvn_read_htc_refresh_4oem(Group *group, uint16_t refresh) {
  if (group == nullptr) return;
  push_key(group);
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeHead *n = group->slots[i];
    node_ops(n).read_refresh(n, refresh);
  }
}

// Returns 0 when every slot polled 0, and PVN_E_SCADA_BUSY when any slot is busy, sleeping only at
// the first busy one. Returns PVN_E_BAD_ARGUMENT at the first other status, leaving later slots
// unpolled.
uint16_t pvn_query_wait_async(Group *group) {
  if (group == nullptr) return PVN_E_BAD_ARGUMENT;
  uint16_t result = 0;
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeHead *n = group->slots[i];
    uint16_t poll = node_ops(n).poll_async(n);
    if (poll == 0) continue;
    if (poll == PVN_E_SCADA_BUSY) {
      if (result == 0) {
        os_sleep_ms(kPollSleepMs);
        result = PVN_E_SCADA_BUSY;
      }
      continue;
    }
    return PVN_E_BAD_ARGUMENT;
  }
  return result;
}

uint16_t pvn_set_refresh(Group *group, uint8_t unit, uint8_t count) {
  if (group == nullptr) return PVN_E_BAD_ARGUMENT;
  if (!refresh_accepted(unit, count)) return PVN_E_REFRESH_REJECTED;
  // The unit goes in the high byte: unit 1 with count 30 gives 286.
  group->refresh = static_cast<uint16_t>(unit * 256 + count);
  for (uint16_t i = 0; i < group->slot_count; ++i) {
    NodeHead *n = group->slots[i];
    // Skipped, because an empty slot's operations would answer PVN_E_BAD_ARGUMENT.
    if (n == nullptr) continue;
    uint16_t status = node_ops(n).set_refresh(n, unit, count);
    // The group already holds the new setting; later slots keep their old one.
    if (status != 0) return status;
  }
  return 0;
}

}  // extern "C"
