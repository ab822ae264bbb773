// The system's DDE Management Library, with its handles as plain
// pointers: the half of the DDE bridge that includes the system's headers
// (user32_dde.cpp). ddeml_win.cpp gives the library its 32-bit handles.
#ifndef PVN_PLATFORM_WIN_USER32_DDE_H
#define PVN_PLATFORM_WIN_USER32_DDE_H

#include <cstdint>

namespace pvn::win::dde {

using Handle = void *;

// What the bridge's callback for slot receives from the system.
struct Event {
  uint32_t type;
  uint32_t format;
  Handle conv;
  Handle hsz1;
  Handle hsz2;
  Handle data;
  uintptr_t data1;
  uintptr_t data2;
};

// Called for every callback of the instance made for slot; the result is
// the callback's (a data handle or a number, by the transaction's class).
Handle dispatch(int slot, const Event &event);

// The number of instances that may be open at once.
inline constexpr int kSlots = 8;

uint32_t initialize(uint32_t *instance, int slot, uint32_t command);
int uninitialize(uint32_t instance);
uint32_t last_error(uint32_t instance);
Handle create_string(uint32_t instance, const char *text, int code_page);
int free_string(uint32_t instance, Handle hsz);
uint32_t query_string(uint32_t instance, Handle hsz, char *buffer, uint32_t size, int code_page);
Handle connect(uint32_t instance, Handle service, Handle topic);
int disconnect(Handle conv);
// The conversation's transaction type and status; 0 when unknown.
uint32_t query_transaction(Handle conv, uint32_t transaction, uint32_t *type, uint32_t *status,
                           uint32_t *format);
Handle client_transaction(const uint8_t *data, uint32_t length, Handle conv, Handle item, uint32_t format,
                          uint32_t type, uint32_t timeout, uint32_t *result);
Handle create_data(uint32_t instance, const uint8_t *data, uint32_t length, uint32_t offset, Handle item,
                   uint32_t format, uint32_t command);
uint32_t get_data(Handle data, uint8_t *buffer, uint32_t max, uint32_t offset);
int free_data(Handle data);
Handle name_service(uint32_t instance, Handle service, uint32_t command);
int post_advise(uint32_t instance, Handle topic, Handle item);
// Dispatches this thread's window messages for up to timeout_ms; the
// number dispatched.
uint32_t pump_messages(uint32_t timeout_ms);

}  // namespace pvn::win::dde

#endif
