// The items of a DDE application record (ATIs) and the transactions on
// them: advise loops and first requests at lookup, the synchronous
// single-item read, pokes, executes, and the storing of incoming data.
//
// A callback can run inside any DDE call made here, so the per-ATI arrays
// are consistent whenever one is made.
#include <cstring>

#include "core/names.h"
#include "dde/dde_application.h"
#include "platform/os.h"

namespace pvn {

namespace {

constexpr size_t kItemCopy = 91;
constexpr size_t kDdeTopicMax = 30;  // a tag's bytes
constexpr size_t kDdeItemMax = 19;   // a field's bytes

bool bad_index(const DdeApplication *app, int index) {
  return app == nullptr || index < 0 || index >= app->in_use;
}

void free_slot(DdeApplication *app, int i) {
  app->item_names[i] = kNoHandle;
  app->errors[i] = PVN_E_NOT_LOOKED_UP;
  app->values[i] = nullptr;
  app->use_counts[i] = 0;
  app->value_sizes[i] = 0;
  app->number_text[i] = 0;
  app->transaction_ids[i] = 0;
}

// A bigger copy of array, or null (array untouched). The record is packed,
// so its array pointers are read and written by value, never through their
// addresses.
template <typename T>
T *resized(T *array, size_t old_count, size_t count) {
  auto *bigger = static_cast<T *>(os_zalloc(sizeof(T) * count));
  if (bigger == nullptr) return nullptr;
  std::memcpy(bigger, array, sizeof(T) * old_count);
  os_free(array);
  return bigger;
}

#define PVN_GROW_ARRAY(field)                                  \
  do {                                                         \
    auto *bigger = resized(app->field, old_count, count);      \
    if (bigger == nullptr) return false;                       \
    app->field = bigger;                                       \
  } while (0)

bool starts_with_f(const char *item) {
  return item != nullptr && (item[0] == 'F' || item[0] == 'f') && item[1] == '_';
}

void poke(DdeApplication *app, int i) {
  uint32_t result = 0;
  DdeClientTransaction(reinterpret_cast<const uint8_t *>(app->values[i]), app->value_sizes[i],
                       app->conversation, app->item_names[i], CF_TEXT, XTYP_POKE, TIMEOUT_ASYNC,
                       &result);
}

}  // namespace

bool dde_grow(DdeApplication *app) {
  const size_t old_count = app->capacity;
  const size_t count = old_count + kItemGrowStep;
  if (count > 32767) return false;
  // Each array is replaced only once its bigger copy exists, so a failure
  // leaves arrays that are all valid for the old capacity.
  PVN_GROW_ARRAY(item_names);
  PVN_GROW_ARRAY(errors);
  PVN_GROW_ARRAY(values);
  PVN_GROW_ARRAY(use_counts);
  PVN_GROW_ARRAY(value_sizes);
  PVN_GROW_ARRAY(number_text);
  PVN_GROW_ARRAY(transaction_ids);
  for (size_t i = old_count; i < count; ++i) free_slot(app, static_cast<int>(i));
  app->capacity = static_cast<uint16_t>(count);
  app->status = 0;
  return true;
}

int dde_define_item(DdeApplication *app, const char *topic, const char *item) {
  if (app == nullptr) return -1;
  // An item N1.T1.F_CV is asked for as N1.T1.A_CV.
  char copy[kItemCopy];
  const char *effective = item;
  if (item != nullptr && std::strlen(item) < kItemCopy) {
    if (const char *at = std::strstr(item, ".F_CV")) {
      const size_t prefix = static_cast<size_t>(at - item);
      std::memcpy(copy, item, prefix);
      std::memcpy(copy + prefix, ".A_CV", 6);
      effective = copy;
    }
  }
  const uint32_t instance = dde_instance();
  int index = -1;
  if (app->topic_name != kNoHandle && effective != nullptr) {
    HSZ probe = DdeCreateStringHandleA(instance, effective, 0);
    if (probe != 0) {
      for (int i = 0; i < app->capacity; ++i) {
        if (app->item_names[i] == probe) {
          index = i;
          break;
        }
      }
      DdeFreeStringHandle(instance, probe);
    }
  }
  if (index < 0) {
    for (int i = 0; i < app->capacity; ++i) {
      if (app->item_names[i] == kNoHandle) {
        index = i;
        break;
      }
    }
    if (index < 0) {
      const int first_new = app->capacity;
      if (!dde_grow(app)) return -1;
      index = first_new;
    }
    if (app->topic_name == kNoHandle)
      app->topic_name = topic == nullptr ? 0 : DdeCreateStringHandleA(instance, topic, 0);
    app->number_text[index] = starts_with_f(item) ? 1 : 0;
    app->item_names[index] = effective == nullptr ? 0 : DdeCreateStringHandleA(instance, effective, 0);
    app->errors[index] = PVN_E_NOT_LOOKED_UP;
    app->values[index] = nullptr;
    app->value_sizes[index] = 0;
    if (index >= app->in_use) app->in_use = static_cast<uint16_t>(index + 1);
  }
  app->use_counts[index]++;
  return index;
}

void dde_delete_item(DdeApplication *app, int index) {
  if (bad_index(app, index) || app->use_counts[index] == 0) return;
  if (--app->use_counts[index] != 0) return;
  if (app->item_names[index] != 0) DdeFreeStringHandle(dde_instance(), app->item_names[index]);
  char *text = app->values[index];
  free_slot(app, index);
  os_free(text);
}

int dde_lookup(DdeApplication *app) {
  if (app == nullptr || app->in_use == 0) return PVN_E_BAD_ARGUMENT;
  if (app->conversation == kNoHandle) {
    if (app->service_name == 0 || app->topic_name == 0 || app->topic_name == kNoHandle) return -4;
    HCONV conv = dde_connect_with_offer(app->service_name, app->topic_name, &app->offer_shown);
    if (conv == 0) {
      app->conversation = kNoHandle;
      return -4;
    }
    app->conversation = conv;
  }
  for (int i = 0; i < app->in_use; ++i) {
    if (app->item_names[i] == kNoHandle || app->errors[i] != PVN_E_NOT_LOOKED_UP) continue;
    const HSZ item = app->item_names[i];
    app->errors[i] = PVN_E_DDE_ADVISE;
    app->request = 1;
    uint32_t result = 0;
    DdeClientTransaction(nullptr, 0xFFFFFFFFu, app->conversation, item, CF_TEXT,
                         XTYP_ADVSTART | XTYPF_ACKREQ, TIMEOUT_ASYNC, &result);
    result = 0;
    const HDDEDATA started = DdeClientTransaction(nullptr, 0, app->conversation, item, CF_TEXT,
                                                  XTYP_REQUEST, TIMEOUT_ASYNC, &result);
    app->transaction_ids[i] = result;
    // A request that could not even start (an item name the layer cannot
    // carry) will bring nothing: say so rather than wait for data.
    if (started == 0) app->errors[i] = PVN_E_BAD_ARGUMENT;
    // The conversation may have ended inside the calls above.
    if (app->conversation == kNoHandle) break;
  }
  app->data_valid = 1;
  app->status = 0;
  return 0;
}

uint16_t dde_read(DdeApplication *app) {
  if (app == nullptr) return PVN_E_BAD_ARGUMENT;
  if (app->conversation == kNoHandle) dde_lookup(app);
  return 0;
}

uint16_t dde_read_one(DdeApplication *app, int index) {
  if (bad_index(app, index)) return PVN_E_BAD_ARGUMENT;
  // A conversation of this application and topic, or one of its own that
  // it closes again; a conversation that a record owns stays open.
  HCONV conv = dde_find_conversation(app->service_name, app->topic_name);
  bool own = false;
  if (conv == 0) {
    conv = dde_connect_plain(app->service_name, app->topic_name);
    own = conv != 0;
  }
  HDDEDATA data = 0;
  uint32_t result = 0;
  if (conv != 0) {
    data = DdeClientTransaction(nullptr, 0, conv, app->item_names[index], CF_TEXT, XTYP_REQUEST,
                                dde_read_timeout_ms(), &result);
  }
  app->transaction_ids[index] = result;
  uint16_t status = PVN_E_DDE_NO_DATA;
  if (data != 0) {
    status = dde_store_data(data, app, index);
    DdeFreeDataHandle(data);
  }
  if (own) DdeDisconnect(conv);
  return status;
}

uint16_t dde_write(DdeApplication *app) {
  if (app == nullptr || app->in_use == 0) return PVN_E_BAD_ARGUMENT;
  if ((app->flags & kWriteProtect) != 0) {
    app->status = PVN_E_WRITE_PROTECTED;
    return PVN_E_WRITE_PROTECTED;
  }
  for (int i = 0; i < app->in_use; ++i)
    if (app->values[i] != nullptr && app->value_sizes[i] != 0 && app->item_names[i] != kNoHandle)
      poke(app, i);
  return 0;
}

uint16_t dde_write_one_with_mode(DdeApplication *app, int index, int mode) {
  if (bad_index(app, index)) return PVN_E_BAD_ARGUMENT;
  if ((app->flags & kWriteProtect) != 0) {
    app->errors[index] = PVN_E_WRITE_PROTECTED;
    return PVN_E_WRITE_PROTECTED;
  }
  if (app->conversation == kNoHandle) {
    HCONV conv = dde_find_conversation(app->service_name, app->topic_name);
    if (conv == 0) conv = dde_connect_plain(app->service_name, app->topic_name);
    app->conversation = conv != 0 ? conv : kNoHandle;
  }
  if (app->value_sizes[index] == 0 || app->values[index] == nullptr) return PVN_E_BAD_ARGUMENT;
  if (mode != 2) {
    poke(app, index);
    return 0;
  }
  app->request = 1;
  uint32_t result = 0;
  HDDEDATA started = DdeClientTransaction(reinterpret_cast<const uint8_t *>(app->values[index]),
                                          app->value_sizes[index], app->conversation, 0, CF_TEXT,
                                          XTYP_EXECUTE, TIMEOUT_ASYNC, &result);
  if (started != 0) app->errors[index] = 0;
  return app->status;
}

uint16_t dde_complete(DdeApplication *app) {
  app->request = 0;
  return app->status;
}

void dde_query_item(const DdeApplication *app, int index, char *topic, char *item) {
  if (topic != nullptr) topic[0] = '\0';
  if (item != nullptr) item[0] = '\0';
  if (app == nullptr || index < 0 || index >= app->in_use || topic == nullptr || item == nullptr)
    return;
  // The names come back in the caller's tag and field buffers, so they are
  // cut to what those hold (30 and 19 bytes and a zero), never splitting a
  // character.
  char name[81];
  if (app->topic_name != kNoHandle &&
      DdeQueryStringA(dde_instance(), app->topic_name, name, sizeof name, 0) != 0)
    copy_truncated(topic, name, kDdeTopicMax);
  if (app->item_names[index] != kNoHandle &&
      DdeQueryStringA(dde_instance(), app->item_names[index], name, sizeof name, 0) != 0)
    copy_truncated(item, name, kDdeItemMax);
}

int dde_data_valid(const DdeApplication *app) {
  if (app == nullptr) return 0;
  if (app->data_valid != 0) return 1;
  return app->status == PVN_E_BAD_ARGUMENT && app->in_use > 0 ? 0 : 1;
}

uint16_t dde_get_error(const DdeApplication *app, int index) {
  if (bad_index(app, index)) return PVN_E_BAD_ARGUMENT;
  return app->status != 0 ? app->status : app->errors[index];
}

uint16_t dde_set_error(DdeApplication *app, int index, uint16_t error) {
  if (bad_index(app, index)) return PVN_E_BAD_ARGUMENT;
  app->errors[index] = error;
  return 0;
}

uint16_t dde_item_size(const DdeApplication *app, int index) {
  if (bad_index(app, index)) return 0;
  // The bytes of an "F_" item are its number as a 32-bit float, however
  // short its text.
  if (app->number_text[index] == 1 && app->values[index] != nullptr &&
      app->value_sizes[index] < sizeof(float))
    return sizeof(float);
  return app->value_sizes[index];
}

uint16_t dde_find_ati(const DdeApplication *app, HSZ item) {
  for (uint16_t i = 0; i < app->in_use; ++i)
    if (app->item_names[i] == item) return i;
  return kNoAti;
}

uint16_t dde_store_data(HDDEDATA data, DdeApplication *app, int i) {
  const uint32_t size = DdeGetData(data, nullptr, 0x7FFFFFFF, 0);
  if (size == 0) {
    app->errors[i] = PVN_E_BAD_ARGUMENT;
    return PVN_E_BAD_ARGUMENT;
  }
  if (size > app->value_sizes[i]) {
    os_free(app->values[i]);
    app->values[i] = nullptr;
    app->value_sizes[i] = 0;
    char *text = size > kMaxDdeText ? nullptr : static_cast<char *>(os_zalloc(size + 1));
    if (text == nullptr) {
      app->errors[i] = PVN_E_BAD_ARGUMENT;
      return PVN_E_NO_MEMORY;
    }
    app->values[i] = text;
    app->value_sizes[i] = static_cast<uint16_t>(size);
  }
  // Every text buffer holds one byte more than its size, and that byte is
  // kept zero, so a text without a zero of its own still ends there.
  char *text = app->values[i];
  DdeGetData(data, reinterpret_cast<uint8_t *>(text), size, 0);
  // A shorter value replaces the whole text: nothing of the one before it
  // stays behind it.
  std::memset(text + size, 0, app->value_sizes[i] + 1u - size);
  app->errors[i] = 0;
  app->data_valid = 1;
  for (uint32_t k = 0; k < size; ++k) {
    if (text[k] == '\n' || text[k] == '\r') {
      text[k] = '\0';
      break;
    }
  }
  return 0;
}

}  // namespace pvn
