// The DDE operations of platform/ddeml.h on Windows: the system's DDEML,
// reached through user32_dde.cpp. The system's conversation and data
// handles are pointers; the library's records hold 32-bit handles, so
// each is given a number here (string handles are atoms and fit as they
// are). A data handle that only lives for one callback loses its number
// when the callback returns; one that the callback returns goes to the
// system and loses it too.
#include "platform/ddeml.h"

#include <mutex>
#include <unordered_map>

#include "platform/win/user32_dde.h"

namespace dde = pvn::win::dde;

namespace {

// A two-way map between system handles and non-zero 32-bit numbers, guarded by one mutex. A handle
// keeps the same number until that number is forgotten.
class Numbers {
 public:
  uint32_t number_of(dde::Handle h) {
    // A null handle maps to 0, and 0 is never handed out, so 0 in a record still means no handle.
    if (h == nullptr) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = numbers_.find(h);
    if (it != numbers_.end()) return it->second;
    while (next_ == 0 || handles_.count(next_) != 0) ++next_;
    const uint32_t n = next_++;
    numbers_.emplace(h, n);
    handles_.emplace(n, h);
    return n;
  }
  // Lets dispatch tell whether a data handle had a number before the callback ran, so that only
  // numbers made for that callback are dropped afterwards.
  bool knows(dde::Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    return numbers_.count(h) != 0;
  }
  dde::Handle handle_of(uint32_t n) {
    if (n == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(n);
    return it == handles_.end() ? nullptr : it->second;
  }
  // Removes both directions of the mapping. An unknown number is ignored, so forgetting the same
  // number twice does nothing the second time.
  void forget(uint32_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(n);
    if (it == handles_.end()) return;
    numbers_.erase(it->second);
    handles_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<dde::Handle, uint32_t> numbers_;
  std::unordered_map<uint32_t, dde::Handle> handles_;
  uint32_t next_ = 1;
};

// Conversations, data and strings are numbered separately, so the same number can stand for
// different handles in different tables. Nothing in this file forgets a string number.
Numbers g_conversations;
Numbers g_data;
Numbers g_strings;

// A callback that is not null marks the slot as taken. instance is filled in only after
// initialization succeeds.
struct Slot {
  uint32_t instance = 0;
  PFNCALLBACK callback = nullptr;
};
std::mutex g_slots_mutex;
Slot g_slots[dde::kSlots];

HSZ string_number(dde::Handle h) { return g_strings.number_of(h); }
dde::Handle string_handle(HSZ n) { return g_strings.handle_of(n); }

}  // namespace

namespace pvn::win::dde {

// Reads the callback under the lock but calls it outside the lock. A callback that itself
// initializes or uninitializes an instance therefore does not block on g_slots_mutex. An empty or
// out-of-range slot gives null without calling anything.
Handle dispatch(int slot, const Event &event) {
  PFNCALLBACK callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    if (slot >= 0 && slot < kSlots) callback = g_slots[slot].callback;
  }
  if (callback == nullptr) return nullptr;
  const HCONV conv = g_conversations.number_of(event.conv);
  // Must be worked out before number_of, which would make the handle known.
  const bool fresh_data = event.data != nullptr && !g_data.knows(event.data);
  const HDDEDATA data = g_data.number_of(event.data);
  const HDDEDATA result = callback(event.type, event.format, conv, string_number(event.hsz1),
                                   string_number(event.hsz2), data, event.data1, event.data2);
  // The callback's data handle is the system's again once it returns.
  if (fresh_data && data != 0) g_data.forget(data);
  // The low 16 bits hold the transaction type. A conversation's number is dropped only after the
  // callback has seen it in the disconnect.
  if ((event.type & 0xFFFFu) == XTYP_DISCONNECT) g_conversations.forget(conv);
  // For a data-class transaction with no flag class, the callback returns a data number. It is
  // turned back into the system's handle and forgotten, because the system takes that handle. A
  // number not in the table gives null. Other transactions pass the callback's value through
  // unchanged.
  if ((event.type & XCLASS_DATA) == XCLASS_DATA && (event.type & XCLASS_FLAGS) == 0) {
    Handle out = g_data.handle_of(result);
    if (out != nullptr) g_data.forget(result);
    return out;
  }
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(result));
}

}  // namespace pvn::win::dde

extern "C" {

// Claims the first free slot under the lock before calling initialize, so dispatch can already
// find the callback during initialization. If no slot is free, the result is DMLERR_SYS_ERROR. If
// initialization fails, the slot is cleared again.
uint32_t DdeInitializeA(uint32_t *instance, PFNCALLBACK callback, uint32_t command, uint32_t) {
  if (instance == nullptr || callback == nullptr) return DMLERR_INVALIDPARAMETER;
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(g_slots_mutex);
    for (int i = 0; i < dde::kSlots; ++i) {
      if (g_slots[i].callback == nullptr) {
        slot = i;
        g_slots[i].callback = callback;
        break;
      }
    }
  }
  if (slot < 0) return DMLERR_SYS_ERROR;
  const uint32_t result = dde::initialize(instance, slot, command);
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  if (result != DMLERR_NO_ERROR) {
    g_slots[slot] = Slot{};
  } else {
    g_slots[slot].instance = *instance;
  }
  return result;
}

// Clears every slot recorded for the instance, after the system's instance is gone.
int DdeUninitialize(uint32_t instance) {
  const int result = dde::uninitialize(instance);
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  for (Slot &slot : g_slots) {
    if (slot.instance == instance) slot = Slot{};
  }
  return result;
}

uint32_t DdeGetLastError(uint32_t instance) { return dde::last_error(instance); }

HSZ DdeCreateStringHandleA(uint32_t instance, const char *text, int code_page) {
  return string_number(dde::create_string(instance, text, code_page));
}

int DdeFreeStringHandle(uint32_t instance, HSZ hsz) { return dde::free_string(instance, string_handle(hsz)); }

uint32_t DdeQueryStringA(uint32_t instance, HSZ hsz, char *buffer, uint32_t size, int code_page) {
  return dde::query_string(instance, string_handle(hsz), buffer, size, code_page);
}

HCONV DdeConnect(uint32_t instance, HSZ service, HSZ topic, const CONVCONTEXT *) {
  return g_conversations.number_of(dde::connect(instance, string_handle(service), string_handle(topic)));
}

int DdeDisconnect(HCONV conv) {
  const int result = dde::disconnect(g_conversations.handle_of(conv));
  g_conversations.forget(conv);
  return result;
}

uint32_t DdeQueryConvInfo(HCONV conv, uint32_t transaction, CONVINFO *info) {
  if (info == nullptr) return 0;
  uint32_t type = 0, status = 0, format = 0;
  const uint32_t n = dde::query_transaction(g_conversations.handle_of(conv), transaction, &type, &status, &format);
  if (n == 0) return 0;
  info->wType = type;
  info->wStatus = status;
  info->wFmt = format;
  // Returns the caller's own cb value, so the caller must set it. 0 means the transaction was not
  // found.
  return info->cb;
}

HDDEDATA DdeClientTransaction(const uint8_t *data, uint32_t length, HCONV conv, HSZ item, uint32_t format,
                              uint32_t type, uint32_t timeout, uint32_t *result) {
  dde::Handle h = dde::client_transaction(data, length, g_conversations.handle_of(conv), string_handle(item),
                                          format, type, timeout, result);
  // An asynchronous transaction answers with a non-zero flag, not a handle.
  if (timeout == TIMEOUT_ASYNC || (type & XCLASS_DATA) != XCLASS_DATA) return h != nullptr ? 1 : 0;
  // Only a synchronous data transaction gets a number for its handle. The caller releases that
  // number by freeing the handle with DdeFreeDataHandle.
  return g_data.number_of(h);
}

HDDEDATA DdeCreateDataHandle(uint32_t instance, const uint8_t *data, uint32_t length, uint32_t offset, HSZ item,
                             uint32_t format, uint32_t command) {
  return g_data.number_of(dde::create_data(instance, data, length, offset, string_handle(item), format, command));
}

uint32_t DdeGetData(HDDEDATA data, uint8_t *buffer, uint32_t max, uint32_t offset) {
  return dde::get_data(g_data.handle_of(data), buffer, max, offset);
}

int DdeFreeDataHandle(HDDEDATA data) {
  const int result = dde::free_data(g_data.handle_of(data));
  // The number is dropped even when freeing fails. An unknown number hands null to free_data.
  g_data.forget(data);
  return result;
}

HDDEDATA DdeNameService(uint32_t instance, HSZ service, HSZ, uint32_t command) {
  return dde::name_service(instance, string_handle(service), command) != nullptr ? 1 : 0;
}

int DdePostAdvise(uint32_t instance, HSZ topic, HSZ item) {
  return dde::post_advise(instance, string_handle(topic), string_handle(item));
}

uint32_t DdePumpMessages(uint32_t timeout_ms) { return dde::pump_messages(timeout_ms); }

// A server has registered the service when a client instance of its own
// can open a conversation with it on any topic.
int DdeServiceRegistered(const char *service) {
  if (service == nullptr || service[0] == '\0') return 0;
  uint32_t instance = 0;
  // A temporary client-only instance whose callback answers 0 to everything. Topic 0 asks for any
  // topic, and everything opened here is released in reverse order.
  if (DdeInitializeA(&instance, [](uint32_t, uint32_t, HCONV, HSZ, HSZ, HDDEDATA, uintptr_t,
                                   uintptr_t) -> HDDEDATA { return 0; },
                     APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR) {
    return 0;
  }
  HSZ name = DdeCreateStringHandleA(instance, service, 0);
  HCONV conv = DdeConnect(instance, name, 0, nullptr);
  const int registered = conv != 0 ? 1 : 0;
  if (conv != 0) DdeDisconnect(conv);
  DdeFreeStringHandle(instance, name);
  DdeUninitialize(instance);
  return registered;
}

}  // extern "C"
