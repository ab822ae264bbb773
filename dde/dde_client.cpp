// The library's DDE client: the one instance that every DDE application
// record shares, the list of live records, the callback through which
// advise data and completions arrive, and the connects (with the offer to
// start a server program that does not answer).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/names.h"
#include "dde/dde_application.h"
#include "platform/msgbox.h"
#include "platform/os.h"
#include "platform/osext.h"
#include "scada/scada_node.h"
#include "text/fls.h"

namespace pvn {

// Shared by dde_node_name, which returns it, and by dde_connect_with_offer, which builds the
// program name in it. It holds 80 bytes and a NUL, and each call overwrites what the last one
// left.
char dde_name_buffer[81];

namespace {

// One link in the list of live records. dde_create pushes new records at the head, and the
// callback finds a record by its conversation by walking this list.
struct ListNode {
  DdeApplication *app;
  ListNode *next;
};

// The DDEML instance that every record shares. g_ready is 1 only between a successful
// dde_initialize and dde_uninitialize.
uint32_t g_instance = 0;
uint16_t g_ready = 0;
ListNode *g_applications = nullptr;
// The context passed to every DdeConnect. It is filled on each initialization.
CONVCONTEXT g_context;

constexpr int kMessageStartOffer = 4302;
// After a server program is started, a connect is tried up to 20 times, 500 ms apart, so for about
// 10 seconds.
constexpr uint32_t kRetryPauseMs = 500;
constexpr int kConnectRetries = 20;

HDDEDATA callback_entry(uint32_t type, uint32_t format, HCONV conv, HSZ hsz1, HSZ hsz2,
                        HDDEDATA data, uintptr_t data1, uintptr_t data2) {
  return dde_callback(type, format, conv, hsz1, hsz2, data, data1, data2);
}

// Returns 0 on success and 1 when there is no module instance or DdeInitializeA fails. The
// instance is a client-only one.
uint16_t dde_initialize() {
  if (module_instance() == 0) return 1;
  std::memset(&g_context, 0, sizeof g_context);
  g_context.cb = 34;
  g_context.iCodePage = CP_WINANSI;
  g_context.qos.Length = 10;
  g_context.qos.ImpersonationLevel = 2;
  g_context.qos.ContextTrackingMode = 0;
  g_context.qos.EffectiveOnly = 1;
  // DdeInitializeA starts a new instance only when the id it is given is 0.
  g_instance = 0;
  if (DdeInitializeA(&g_instance, callback_entry, APPCMD_CLIENTONLY, 0) != 0) return 1;
  g_ready = 1;
  return 0;
}

// Does nothing when no instance is up. Clearing g_instance lets the next dde_create start a fresh
// instance.
void dde_uninitialize() {
  if (g_ready == 0) return;
  DdeUninitialize(g_instance);
  g_ready = 0;
  g_instance = 0;
}

// Walking the link pointers removes a head node and an inner node the same way. Only the first
// match goes, and an unlisted record is left alone.
void unlist(DdeApplication *app) {
  for (ListNode **p = &g_applications; *p != nullptr; p = &(*p)->next) {
    if ((*p)->app == app) {
      ListNode *gone = *p;
      *p = gone->next;
      os_free(gone);
      return;
    }
  }
}

// The text of a message-file format with the program name put in place of
// its first "%s". The format comes from a file: any other conversion is
// copied as it stands, never handed to printf.
void format_offer(const char *format, const char *program, char *out, size_t size) {
  // put stops one byte short of size, so the closing NUL always fits; size must be at least 1. For
  // example, "Start %s? 100%%" with "srv" gives "Start srv? 100%", and a second "%s" is copied
  // literally.
  size_t n = 0;
  bool used = false;
  auto put = [&](char c) {
    if (n + 1 < size) out[n++] = c;
  };
  for (const char *p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's' && !used) {
      for (const char *q = program; *q != '\0'; ++q) put(*q);
      used = true;
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      put('%');
      ++p;
    } else {
      put(*p);
    }
  }
  out[n] = '\0';
}

}  // namespace

uint32_t dde_instance() { return g_instance; }

// The settings are read again on every call, so a changed timeout applies to the next read.
uint32_t dde_read_timeout_ms() {
  DdeLayerSettings settings;
  DdeLayerReadSettings(&settings);
  return settings.read_timeout_ms;
}

// Returns null for a zero capacity or a null name. The record is allocated at the SCADA record's
// size so that the refresh code at kDdeRefreshOffset lies inside it.
DdeApplication *dde_create(const char *application, uint16_t capacity) {
  if (capacity == 0 || application == nullptr) return nullptr;
  if (g_ready == 0 && dde_initialize() != 0) return nullptr;
  auto *app = static_cast<DdeApplication *>(os_zalloc(sizeof(ScadaNode)));
  if (app == nullptr) {
    // When no other record is listed, the instance just started is ended again.
    if (g_applications == nullptr) dde_uninitialize();
    return nullptr;
  }
  app->kind = PVN_KIND_DDE;
  app->topic_name = kNoHandle;
  app->conversation = kNoHandle;
  app->capacity = capacity;
  app->in_use = 0;
  app->flags = startup_flag() != 0 ? kDdeFlagStartup : 0;
  app->service_name = DdeCreateStringHandleA(g_instance, application, 0);
  app->item_names = static_cast<HSZ *>(os_zalloc(sizeof(HSZ) * capacity));
  app->errors = static_cast<uint16_t *>(os_zalloc(sizeof(uint16_t) * capacity));
  app->values = static_cast<char **>(os_zalloc(sizeof(char *) * capacity));
  app->use_counts = static_cast<uint16_t *>(os_zalloc(sizeof(uint16_t) * capacity));
  app->value_sizes = static_cast<uint16_t *>(os_zalloc(sizeof(uint16_t) * capacity));
  app->number_text = static_cast<uint8_t *>(os_zalloc(capacity));
  app->transaction_ids = static_cast<uint32_t *>(os_zalloc(sizeof(uint32_t) * capacity));
  if (app->item_names == nullptr || app->errors == nullptr || app->values == nullptr ||
      app->use_counts == nullptr || app->value_sizes == nullptr || app->number_text == nullptr ||
      app->transaction_ids == nullptr) {
    // Nothing is listed yet, so destroying it also ends an instance that
    // no other record uses.
    dde_destroy(app);
    return nullptr;
  }
  // Zeroed memory leaves every other per-ATI field at 0. Only the name (free) and the error (not
  // looked up) need explicit values.
  for (uint16_t i = 0; i < capacity; ++i) {
    app->item_names[i] = kNoHandle;
    app->errors[i] = PVN_E_NOT_LOOKED_UP;
  }
  app->status = 0;
  app->offer_shown = 0;
  app->need_lookup = 1;
  auto *node = static_cast<ListNode *>(os_zalloc(sizeof(ListNode)));
  if (node != nullptr) {
    node->app = app;
    node->next = g_applications;
    g_applications = node;
  }
  return app;
}

// Unlisting comes before the list check, so destroying the last record also ends the instance.
// Only slots below in_use can hold handles or texts.
void dde_destroy(DdeApplication *app) {
  if (app == nullptr) return;
  os_sleep_ms(100);
  if (app->conversation != kNoHandle) DdeDisconnect(app->conversation);
  unlist(app);
  if (app->service_name != 0) DdeFreeStringHandle(g_instance, app->service_name);
  if (app->topic_name != kNoHandle && app->topic_name != 0)
    DdeFreeStringHandle(g_instance, app->topic_name);
  for (uint16_t i = 0; i < app->in_use; ++i) {
    if (app->item_names[i] != kNoHandle && app->item_names[i] != 0)
      DdeFreeStringHandle(g_instance, app->item_names[i]);
    if (app->values[i] != nullptr) os_free(app->values[i]);
  }
  if (g_applications == nullptr) dde_uninitialize();
  os_free(app->item_names);
  os_free(app->errors);
  os_free(app->values);
  os_free(app->use_counts);
  os_free(app->value_sizes);
  os_free(app->number_text);
  os_free(app->transaction_ids);
  os_free(app);
}

// Names are compared without regard to case, cut to 79 bytes. A record with no topic yet never
// matches.
bool dde_matches(const DdeApplication *app, const char *application, const char *topic) {
  if (app == nullptr || application == nullptr || topic == nullptr) return false;
  char text[80];
  DdeQueryStringA(g_instance, app->service_name, text, sizeof text, 0);
  if (!names_equal_nocase(text, application)) return false;
  if (app->topic_name == kNoHandle) return false;
  DdeQueryStringA(g_instance, app->topic_name, text, sizeof text, 0);
  return names_equal_nocase(text, topic);
}

// Gives an empty string for a null record or one without a service handle. The pointer is the
// shared buffer, so the next call changes the text.
const char *dde_node_name(const DdeApplication *app) {
  dde_name_buffer[0] = '\0';
  if (app == nullptr || app->service_name == 0) return dde_name_buffer;
  DdeQueryStringA(g_instance, app->service_name, dde_name_buffer, 80, 0);
  return dde_name_buffer;
}

// Compares string handles rather than texts. Returns 0 when no listed record of that service and
// topic has a conversation open.
HCONV dde_find_conversation(HSZ application, HSZ topic) {
  for (ListNode *n = g_applications; n != nullptr; n = n->next) {
    const DdeApplication *a = n->app;
    if (a->service_name == application && a->topic_name == topic && a->conversation != kNoHandle)
      return a->conversation;
  }
  return 0;
}

DdeApplication *dde_find_application(HCONV conversation) {
  for (ListNode *n = g_applications; n != nullptr; n = n->next)
    if (n->app->conversation == conversation) return n->app;
  return nullptr;
}

HCONV dde_connect_plain(HSZ application, HSZ topic) {
  return DdeConnect(g_instance, application, topic, &g_context);
}

// The offer is made at most once per record, through *offer_shown. Returns 0 when the offer was
// already made, declined, the program failed to start, or every retry failed.
HCONV dde_connect_with_offer(HSZ application, HSZ topic, uint16_t *offer_shown) {
  HCONV conv = DdeConnect(g_instance, application, topic, &g_context);
  if (conv != 0) return conv;
  if (*offer_shown != 0) return 0;
  *offer_shown = 1;

  // The program: the application's name and this platform's suffix of
  // program files (".exe" on Windows, none here), cut to the buffer.
  char name[80];
  DdeQueryStringA(g_instance, application, name, sizeof name, 0);
  const size_t length = std::strlen(name);
  std::memcpy(dde_name_buffer, name, length);
  const char *suffix = osext_program_suffix();
  // length is at most 79, so room is at least 1. For example, a 3-byte name leaves 77 bytes for
  // the suffix.
  const size_t room = sizeof dde_name_buffer - 1 - length;  // the suffix is cut short
  const size_t kept = std::min(room, std::strlen(suffix));
  std::memcpy(dde_name_buffer + length, suffix, kept);
  dde_name_buffer[length + kept] = '\0';

  char box[121];
  uint32_t file = 0;
  // A non-null return means the message file could not be opened, and the box then shows a fixed
  // text instead.
  if (fls_open_text("koruerror", &file) != nullptr) {
    std::snprintf(box, sizeof box, "%s", "error opening koruerror.dll");
  } else {
    char format[81];
    fls_get_text(file, kMessageStartOffer, format, sizeof format, 0);
    fls_close_text(file);
    format_offer(format, dde_name_buffer, box, sizeof box);
  }
  DdeLayerSettings settings;
  DdeLayerReadSettings(&settings);
  // The configured start_offer answer is handed to the message-box layer before the box is shown.
  os_message_box_set_answer(settings.start_offer);
  if (os_message_box(os_active_window(), box, "", OS_MB_YESNO) != OS_IDYES) return 0;

  // The command is the program name followed by one space, and the topic text goes as its
  // argument. 121 bytes hold the 80-byte name, the space and the NUL.
  char program[121];
  const size_t name_length = std::strlen(dde_name_buffer);
  std::memcpy(program, dde_name_buffer, name_length);
  program[name_length] = ' ';
  program[name_length + 1] = '\0';
  char topic_text[80];
  DdeQueryStringA(g_instance, topic, topic_text, sizeof topic_text, 0);
  uint32_t process = 0;
  if (osext_start_process(&process, program, topic_text, 2) != 0) return 0;
  for (int attempt = 0; attempt < kConnectRetries && conv == 0; ++attempt) {
    os_sleep_ms(kRetryPauseMs);
    conv = DdeConnect(g_instance, application, topic, &g_context);
  }
  return conv;
}

HDDEDATA dde_callback(uint32_t type, uint32_t, HCONV conv, HSZ, HSZ hsz2, HDDEDATA data,
                      uintptr_t data1, uintptr_t) {
  // A disconnect marks every ATI not looked up, so the next dde_lookup, which handles only those
  // slots, starts their advise loops again on a new conversation.
  switch (type & 0xFFFF) {
    case XTYP_DISCONNECT: {
      DdeApplication *app = dde_find_application(conv);
      if (app != nullptr) {
        app->status = PVN_E_DDE_ADVISE;
        app->conversation = kNoHandle;
        for (uint16_t i = 0; i < app->in_use; ++i) app->errors[i] = PVN_E_NOT_LOOKED_UP;
      }
      return 0;
    }
    case XTYP_ADVDATA: {
      DdeApplication *app = dde_find_application(conv);
      if (app == nullptr) return 0;
      uint16_t i = dde_find_ati(app, hsz2);
      if (i == kNoAti) return 0;
      // Advise data is acknowledged only when it could be stored.
      return dde_store_data(data, app, i) == 0 ? DDE_FACK : 0;
    }
    case XTYP_XACT_COMPLETE: {
      DdeApplication *app = dde_find_application(conv);
      if (app == nullptr) return 0;
      uint16_t i = dde_find_ati(app, hsz2);
      CONVINFO info;
      std::memset(&info, 0, sizeof info);
      info.cb = 94;
      // Without the conversation info the completion cannot be classed, so it is dropped.
      if (DdeQueryConvInfo(conv, static_cast<uint32_t>(data1), &info) == 0) return 1;
      // An execute completion ends the outstanding request. Its data handle alone decides the
      // record's status.
      if (info.wType == XTYP_EXECUTE) {
        app->request = 0;
        app->status = data != 0 ? 0 : PVN_E_BAD_ARGUMENT;
        return 1;
      }
      // Only the completion of the request whose id dde_lookup or dde_read_one saved for that ATI
      // is stored. Stale or foreign ids are ignored.
      if (i == kNoAti || app->transaction_ids[i] != static_cast<uint32_t>(data1)) return 1;
      if (data == 0) {
        app->errors[i] = PVN_E_BAD_ARGUMENT;
        return 0;
      }
      return dde_store_data(data, app, i) == 0 ? 1 : 0;
    }
    default: return 0;
  }
}

}  // namespace pvn
