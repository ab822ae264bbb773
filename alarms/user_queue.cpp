// The user alarm queue and alarm fetch: each call opens the queue, makes
// one request of the alarm services and closes it again.
#include <cstddef>
#include <cstring>

#include "alarms/record_date.h"
#include "include/pvn.h"
#include "platform/alarmsvc.h"
#include "text/mb_text.h"

namespace pvn {
namespace {

// Used whenever the caller passes a NULL queue name.
constexpr const char *kUserQueue = "AlmUserQ";
// The display line is written through an MbWriter bounded to this many bytes, so the caller's text
// buffer must hold kLine bytes.
constexpr std::size_t kLine = 133;
constexpr std::size_t kDate = 20;
constexpr std::size_t kQueueName = 16;

const char *queue_or_default(const char *name) { return name != nullptr ? name : kUserQueue; }

// The record as the alarm services copy it, the same on every build.
static_assert(sizeof(AlarmRecord) == 196);
// These asserts pin the record's layout to the offsets the alarm services copy into.
static_assert(offsetof(AlarmRecord, text) == 2);
static_assert(offsetof(AlarmRecord, month) == 180);
static_assert(offsetof(AlarmRecord, year) == 182);
static_assert(offsetof(AlarmRecord, hundredths) == 186);

}  // namespace
}  // namespace pvn

int16_t pvn_alm_get_user_que(const char *queue_name, uint16_t selector, uintptr_t a0,
                                     uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                     uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                                     uintptr_t a9, uintptr_t a10, uintptr_t a11, uintptr_t a12,
                                     uintptr_t a13, uintptr_t a14) {
  uint32_t handle = 0;
  // If opening fails, there is no handle to close, and the open status is returned as it is.
  if (const uint16_t opened = alarmsvc_open_queue(pvn::queue_or_default(queue_name), &handle);
      opened != 0) {
    return static_cast<int16_t>(opened);
  }
  // The close status is discarded; the caller gets the request's status.
  const uint16_t status = alarmsvc_get_user_queue(handle, selector, a0, a1, a2, a3, a4, a5, a6, a7,
                                                  a8, a9, a10, a11, a12, a13, a14);
  (void)alarmsvc_close_queue(handle);
  return static_cast<int16_t>(status);
}

int16_t pvn_alm_get_user_que_ex(const char *queue_name, uint16_t selector, uintptr_t a0,
                                        uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                        uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                                        uintptr_t a9, uintptr_t a10, uintptr_t a11,
                                        uintptr_t a12, uintptr_t a13, uintptr_t a14,
                                        uintptr_t a15, uintptr_t a16) {
  uint32_t handle = 0;
  if (const uint16_t opened = alarmsvc_open_queue(pvn::queue_or_default(queue_name), &handle);
      opened != 0) {
    return static_cast<int16_t>(opened);
  }
  const uint16_t status = alarmsvc_get_user_queue_ex(handle, selector, a0, a1, a2, a3, a4, a5, a6,
                                                     a7, a8, a9, a10, a11, a12, a13, a14, a15, a16);
  (void)alarmsvc_close_queue(handle);
  return static_cast<int16_t>(status);
}

int16_t pvn_alm_get_user_que_text(const char *queue_name, uint16_t index, char *text) {
  // A null buffer is refused before any queue is opened.
  if (text == nullptr) return PVN_E_NO_QUEUE_BUFFER;
  uint32_t handle = 0;
  if (const uint16_t opened = alarmsvc_open_queue(pvn::queue_or_default(queue_name), &handle);
      opened != 0) {
    return static_cast<int16_t>(opened);
  }
  AlarmRecord record{};
  // On a failed read, the queue is closed before the read status is returned.
  if (const uint16_t read = alarmsvc_read_queue_record(handle, index, &record); read != 0) {
    (void)alarmsvc_close_queue(handle);
    return static_cast<int16_t>(read);
  }
  // A date that does not convert leaves the date part empty.
  uint64_t instant = 0;
  char date[pvn::kDate] = {};
  // When the conversion fails, date stays zeroed, so the line starts with the single space.
  if (pvn::local_time_to_utc(pvn::record_time_fields(record), &instant) == 0) {
    pvn::format_record_date(instant, date, sizeof date);
  }
  // The record's text ends at its field even without a terminator.
  char body[sizeof record.text + 1] = {};
  // Copying the whole text field into a zeroed buffer one byte larger guarantees a terminator
  // after it.
  std::memcpy(body, record.text, sizeof record.text);
  pvn::MbWriter line(text, pvn::kLine);
  // The line is built as the date, a space, and then the record's text.
  line.append(date);
  line.append(" ");
  line.append(body);
  (void)alarmsvc_close_queue(handle);
  return 0;
}

int16_t pvn_fetch_alarm(uint16_t alarm_number, AlarmRecord *record) {
  char name[pvn::kQueueName] = {};
  // An alarm number with no queue name yields PVN_E_NO_ALARM_QUEUE before anything is opened.
  if (alarmsvc_get_queue_name(alarm_number, name) != 0) return PVN_E_NO_ALARM_QUEUE;
  uint32_t handle = 0;
  if (const uint16_t opened = alarmsvc_open_queue(name, &handle); opened != 0) {
    return static_cast<int16_t>(opened);
  }
  // Index 0 reads that queue's first record straight into the caller's record.
  const uint16_t status = alarmsvc_read_queue_record(handle, 0, record);
  (void)alarmsvc_close_queue(handle);
  return static_cast<int16_t>(status);
}
