// The system's DDE Management Library of USER32, called with its own
// types; one callback trampoline per instance slot, since the system does
// not tell a callback its instance.
#include "platform/win/user32_dde.h"

#include <windows.h>
#include <ddeml.h>

#include <cstddef>
#include <deque>
#include <mutex>

namespace pvn::win::dde {

namespace {

template <int Slot>
HDDEDATA CALLBACK trampoline(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                             ULONG_PTR data1, ULONG_PTR data2) {
  const Event event{type, format, conv, hsz1, hsz2, data, data1, data2};
  return static_cast<HDDEDATA>(dispatch(Slot, event));
}

PFNCALLBACK trampoline_of(int slot) {
  static constexpr PFNCALLBACK kAll[kSlots] = {trampoline<0>, trampoline<1>, trampoline<2>, trampoline<3>,
                                               trampoline<4>, trampoline<5>, trampoline<6>, trampoline<7>};
  return slot >= 0 && slot < kSlots ? kAll[slot] : nullptr;
}

// The asynchronous transactions this process started, by conversation and
// id, the newest kStartedKept of them: asked about one of them, the bridge
// answers its type and format from here, since a DDEML may already have let
// go of a transaction when it reports its completion (Wine's does).
struct Started {
  Handle conv;
  uint32_t id;
  uint32_t type;
  uint32_t format;
};
constexpr std::size_t kStartedKept = 256;
std::mutex g_started_mutex;
std::deque<Started> g_started;

void remember_started(Handle conv, uint32_t id, uint32_t type, uint32_t format) {
  std::lock_guard<std::mutex> lock(g_started_mutex);
  if (g_started.size() == kStartedKept) g_started.pop_front();
  g_started.push_back({conv, id, type, format});
}

// Takes the record of transaction id of conv out of the list; false when
// there is none.
bool take_started(Handle conv, uint32_t id, Started &out) {
  std::lock_guard<std::mutex> lock(g_started_mutex);
  for (auto it = g_started.begin(); it != g_started.end(); ++it) {
    if (it->conv == conv && it->id == id) {
      out = *it;
      g_started.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t initialize(uint32_t *instance, int slot, uint32_t command) {
  DWORD id = instance != nullptr ? *instance : 0;
  const UINT result = DdeInitializeA(&id, trampoline_of(slot), command, 0);
  if (instance != nullptr) *instance = id;
  return result;
}

int uninitialize(uint32_t instance) { return DdeUninitialize(instance); }
uint32_t last_error(uint32_t instance) { return DdeGetLastError(instance); }

Handle create_string(uint32_t instance, const char *text, int code_page) {
  return DdeCreateStringHandleA(instance, text, code_page == 0 ? CP_WINANSI : code_page);
}

int free_string(uint32_t instance, Handle hsz) { return DdeFreeStringHandle(instance, static_cast<HSZ>(hsz)); }

uint32_t query_string(uint32_t instance, Handle hsz, char *buffer, uint32_t size, int code_page) {
  return DdeQueryStringA(instance, static_cast<HSZ>(hsz), buffer, size, code_page == 0 ? CP_WINANSI : code_page);
}

Handle connect(uint32_t instance, Handle service, Handle topic) {
  return DdeConnect(instance, static_cast<HSZ>(service), static_cast<HSZ>(topic), nullptr);
}

int disconnect(Handle conv) { return DdeDisconnect(static_cast<HCONV>(conv)); }

uint32_t query_transaction(Handle conv, uint32_t transaction, uint32_t *type, uint32_t *status, uint32_t *format) {
  CONVINFO info{};
  info.cb = sizeof info;
  UINT n = DdeQueryConvInfo(static_cast<HCONV>(conv), transaction, &info);
  Started started{};
  const bool known = take_started(conv, transaction, started);
  if (n == 0 && !known) return 0;
  if (known) {
    // What was started is known here for certain; a DDEML that has let go
    // of the transaction tells nothing of it, or the conversation's state.
    if (n == 0) info.wStatus = 0;
    info.wType = started.type;
    info.wFmt = started.format;
    n = sizeof info;
  }
  if (type != nullptr) *type = info.wType;
  if (status != nullptr) *status = info.wStatus;
  if (format != nullptr) *format = info.wFmt;
  return n;
}

Handle client_transaction(const uint8_t *data, uint32_t length, Handle conv, Handle item, uint32_t format,
                          uint32_t type, uint32_t timeout, uint32_t *result) {
  DWORD out = 0;
  HDDEDATA h = DdeClientTransaction(const_cast<LPBYTE>(data), length, static_cast<HCONV>(conv),
                                    static_cast<HSZ>(item), format, type, timeout, &out);
  if (timeout == TIMEOUT_ASYNC && h != nullptr && out != 0) remember_started(conv, out, type, format);
  if (result != nullptr) *result = out;
  return h;
}

Handle create_data(uint32_t instance, const uint8_t *data, uint32_t length, uint32_t offset, Handle item,
                   uint32_t format, uint32_t command) {
  return DdeCreateDataHandle(instance, const_cast<LPBYTE>(data), length, offset, static_cast<HSZ>(item), format,
                             command);
}

uint32_t get_data(Handle data, uint8_t *buffer, uint32_t max, uint32_t offset) {
  return DdeGetData(static_cast<HDDEDATA>(data), buffer, max, offset);
}

int free_data(Handle data) { return DdeFreeDataHandle(static_cast<HDDEDATA>(data)); }

Handle name_service(uint32_t instance, Handle service, uint32_t command) {
  return DdeNameService(instance, static_cast<HSZ>(service), nullptr, command);
}

int post_advise(uint32_t instance, Handle topic, Handle item) {
  return DdePostAdvise(instance, static_cast<HSZ>(topic), static_cast<HSZ>(item));
}

uint32_t pump_messages(uint32_t timeout_ms) {
  uint32_t count = 0;
  const ULONGLONG until = GetTickCount64() + timeout_ms;
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
      ++count;
    }
    if (count != 0) return count;
    const ULONGLONG now = GetTickCount64();
    if (now >= until) return 0;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(until - now), QS_ALLINPUT);
  }
}

}  // namespace pvn::win::dde
