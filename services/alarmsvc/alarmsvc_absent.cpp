// The alarm services of a build without their store (the Windows build:
// no SQLite for it among Debian's packages). Every call that needs the
// store ends with ALARMSVC_E_STORE, and the event journal says why, once;
// message texts and queue names, which need it too, are not found.
#include "platform/alarmsvc.h"

#include <atomic>

#include "platform/eventjrnl.h"

namespace {

// Shared ending for every call that needs the store: it writes the warning to the event journal on
// the first call only, and returns ALARMSVC_E_STORE on every call.
uint16_t unavailable() {
  static std::atomic<bool> said{false};
  // exchange sets the flag and returns its old value in one atomic step, so calls racing from
  // several threads still log the warning only once.
  if (!said.exchange(true)) {
    OstraEventLog(EVENTJRNL_SEVERITY_WARNING, 0, 0, 0,
                  "this build of pvn has no alarm store: alarms, operator messages, alarm queues and the "
                  "audit trail are not available (status 7203)",
                  0);
  }
  return ALARMSVC_E_STORE;
}

}  // namespace

extern "C" {

uint16_t alarmsvc_send_message(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                               uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                               uintptr_t) {
  return unavailable();
}

// Answers as if the number had no text: it clears both outputs when they are given and returns
// ALARMSVC_E_NO_MESSAGE without writing to the journal.
uint16_t alarmsvc_get_message_text(uint32_t, char *text, uint32_t *value) {
  if (text != nullptr) text[0] = '\0';
  if (value != nullptr) *value = 0;
  return ALARMSVC_E_NO_MESSAGE;
}

uint16_t alarmsvc_send_operator_token(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return unavailable();
}

uint16_t alarmsvc_send_operator_impersonate(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return unavailable();
}

// A caller gets handle 0 together with the store error, so no handle from this call is ever valid.
uint16_t alarmsvc_open_queue(const char *, uint32_t *handle) {
  if (handle != nullptr) *handle = 0;
  return unavailable();
}

// The queue calls that take a handle answer ALARMSVC_E_NO_QUEUE and log nothing, since no queue
// can have been opened.
uint16_t alarmsvc_close_queue(uint32_t) { return ALARMSVC_E_NO_QUEUE; }

uint16_t alarmsvc_get_user_queue(uint32_t, uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                 uintptr_t, uintptr_t, uintptr_t) {
  return ALARMSVC_E_NO_QUEUE;
}

uint16_t alarmsvc_get_user_queue_ex(uint32_t, uint32_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                    uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                    uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return ALARMSVC_E_NO_QUEUE;
}

uint16_t alarmsvc_read_queue_record(uint32_t, uint32_t, AlarmRecord *) { return ALARMSVC_E_NO_QUEUE; }

// Clears the name buffer when it is given, as alarmsvc_get_message_text does with its text, so the
// caller reads an empty name.
uint16_t alarmsvc_get_queue_name(uint32_t, char *name) {
  if (name != nullptr) name[0] = '\0';
  return ALARMSVC_E_NO_QUEUE;
}

uint16_t alarmsvc_audit_write(const char *, const char *, const char *, const char *, uint16_t) {
  return unavailable();
}

uint16_t alarmsvc_list_audit(int (*)(int64_t, const char *, const char *, const char *, const char *, uint16_t,
                                     void *),
                             void *) {
  return unavailable();
}

}  // extern "C"
