// The alarm services: queues, message texts, operator messages and the
// audit trail, in one SQLite database shared by every process.
#include "platform/alarmsvc.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <sys/time.h>

#include "common/c_boundary.h"
#include "common/scramble.h"
#include "platform/secsvc.h"
#include "services/config/config.h"
#include "services/sqlstore/sqlstore.h"

namespace pvn::alarmsvc {
namespace {

using sqlstore::Statement;
using sqlstore::Store;

// Every filed message goes into this queue as well as its alarm's own queue, and queue_known
// always accepts this name.
constexpr const char *kUserQueue = "AlmUserQ";
constexpr int64_t kDefaultKeep = 1000;
constexpr int kDefaultBusyMs = 5000;
// The terminator is counted here, so a name of 15 bytes fits and one of 16 is refused by
// queue_of_alarm and alarmsvc_open_queue alike.
constexpr std::size_t kQueueName = 16;      // bytes, terminator included
// alarmsvc_get_message_text writes at most 451 bytes of text plus the terminator into the caller's
// buffer.
constexpr std::size_t kMessageText = 452;   // the library's buffer
// This size is taken from AlarmRecord itself, so record_text and fill_record follow the field if
// its size changes.
constexpr std::size_t kRecordText = sizeof(AlarmRecord{}.text);

// The records of all queues share one table and are told apart by the queue column. The (queue,
// id) index serves the newest-first reads and the trims in file_message. Audit rows are kept apart
// and are never trimmed here.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " queue TEXT NOT NULL, class INTEGER NOT NULL, sender INTEGER NOT NULL,"
    " priority INTEGER NOT NULL, alarm INTEGER NOT NULL, value INTEGER NOT NULL,"
    " text BLOB NOT NULL, operator TEXT NOT NULL DEFAULT '', filed INTEGER NOT NULL,"
    " month INTEGER NOT NULL, day INTEGER NOT NULL, year INTEGER NOT NULL,"
    " hour INTEGER NOT NULL, minute INTEGER NOT NULL, second INTEGER NOT NULL,"
    " hundredths INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_by_queue ON records(queue, id);"
    "CREATE TABLE IF NOT EXISTS audit(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL, user TEXT NOT NULL, node TEXT NOT NULL, tag TEXT NOT NULL,"
    " field TEXT NOT NULL, outcome INTEGER NOT NULL);";

// config::current is asked at each call rather than the result being kept here. A null config
// makes every caller fall back to its default.
std::shared_ptr<const config::Config> settings() {
  const config::LoadResult loaded = config::current();
  return loaded.config;
}

// Only a positive integer replaces the fallback; a missing key, zero or a negative value give the
// fallback. For example, alarms.keep = 0 still keeps 1000.
int64_t setting(const char *key, int64_t fallback) {
  if (const auto config = settings()) {
    if (const std::optional<int64_t> value = config->get_integer(key); value && *value > 0) {
      return *value;
    }
  }
  return fallback;
}

// A new Store is opened for each operation on the configured path, with alarms.busy_timeout_ms
// (default 5000) passed to it.
Store open_store() {
  return Store(sqlstore::configured_path("alarms.database", "alarms.db"), kSchema,
               static_cast<int>(setting("alarms.busy_timeout_ms", kDefaultBusyMs)));
}

// The queue [alarms.numbers] names for an alarm number, or empty.
std::string queue_of_alarm(uint32_t alarm) {
  // Alarm number 0 never maps to a queue, so such messages land only in the user queue.
  if (alarm == 0) return {};
  if (const auto config = settings()) {
    if (std::optional<std::string> name =
            config->get_string("alarms.numbers." + std::to_string(alarm))) {
      // A configured name that is empty, or 16 bytes or longer, counts as unmapped.
      if (!name->empty() && name->size() < kQueueName) return *name;
    }
  }
  return {};
}

// Whether a queue of that name is known: the user queue, or one that an
// alarm number maps to.
bool queue_known(const std::string &name) {
  // Every alarms.numbers entry is scanned. Unlike queue_of_alarm, no length is checked here, so
  // alarmsvc_open_queue checks it first.
  if (name == kUserQueue) return true;
  if (const auto config = settings()) {
    for (const auto &[number, queue] : config->get_string_table("alarms.numbers")) {
      if (queue == name) return true;
    }
  }
  return false;
}

// The text at an address, cut to what the record's field holds without
// splitting a UTF-8 character. Never reads past the field's length.
std::string record_text(const char *text) {
  // strnlen stops at kRecordText - 1, so n never passes the room left for the terminator, even
  // when text is unterminated.
  std::size_t n = strnlen(text, kRecordText - 1);
  // Only a text cut at the limit can end inside a character; shorter texts are kept whole.
  if (n == kRecordText - 1) {
    // Drop a character whose bytes run past the cut.
    std::size_t start = n;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    // When every byte before the cut is a continuation byte, start reaches 0 and nothing is
    // dropped.
    if (start > 0) {
      const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
      // The lead byte gives the character's length. For example, with n = 10 and lead 0xE2 at
      // index 8, start is 9 and length is 3. Since 8+3 = 11 > 10, n becomes 8 and the partial
      // character is dropped.
      const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (start - 1 + length > n) n = start - 1;
    }
  }
  return std::string(text, n);
}

// filed is not returned by fill_record; the calendar fields are what a reader of a record gets.
struct LocalStamp {
  int64_t filed = 0;  // milliseconds since 1970
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, hundredths = 0;
};

// Both forms come from one gettimeofday reading, so the milliseconds and the local fields describe
// the same instant.
LocalStamp local_now() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  tm local{};
  ::localtime_r(&seconds, &local);
  LocalStamp stamp;
  stamp.filed = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
  stamp.month = local.tm_mon + 1;
  stamp.day = local.tm_mday;
  stamp.year = local.tm_year % 100;
  stamp.hour = local.tm_hour;
  stamp.minute = local.tm_min;
  stamp.second = local.tm_sec;
  // Microseconds are cut to hundredths, so 456789 µs gives 45.
  stamp.hundredths = static_cast<int>(now.tv_usec / 10000);
  return stamp;
}

struct Message {
  uint32_t klass = 0;
  int32_t sender = 0;
  uint32_t priority = 0;
  uint32_t alarm = 0;
  uint32_t value = 0;
  std::string text;
  // operator_name is left empty for plain messages, and the empty string is bound as the operator
  // column.
  std::string operator_name;
};

// Files a message into the user queue and the alarm's own queue in one
// transaction, then drops what exceeds each queue's keep.
uint16_t file_message(const Message &message) {
  // BEGIN IMMEDIATE takes the write lock at once. The inserts and trims of both queues therefore
  // commit together or not at all.
  const Store store = open_store();
  if (!store.ok()) return ALARMSVC_E_STORE;
  if (!store.exec("BEGIN IMMEDIATE")) return ALARMSVC_E_STORE;
  const LocalStamp stamp = local_now();
  // The alarm's own queue is added only when it is mapped and differs from the user queue, so no
  // message is filed twice into one queue.
  std::vector<std::string> queues{kUserQueue};
  if (std::string own = queue_of_alarm(message.alarm); !own.empty() && own != kUserQueue) {
    queues.push_back(std::move(own));
  }
  // keep is read once per message and applies to each queue. For example, with keep 1000 the
  // 1001st record of a queue removes that queue's oldest.
  const int64_t keep = setting("alarms.keep", kDefaultKeep);
  for (const std::string &queue : queues) {
    Statement insert(store,
                     "INSERT INTO records(queue, class, sender, priority, alarm, value, text,"
                     " operator, filed, month, day, year, hour, minute, second, hundredths)"
                     " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, queue)
        .bind(2, static_cast<int64_t>(message.klass))
        .bind(3, static_cast<int64_t>(message.sender))
        .bind(4, static_cast<int64_t>(message.priority))
        .bind(5, static_cast<int64_t>(message.alarm))
        .bind(6, static_cast<int64_t>(message.value))
        .bind_blob(7, message.text.data(), static_cast<int>(message.text.size()))
        .bind(8, message.operator_name)
        .bind(9, stamp.filed)
        .bind(10, int64_t{stamp.month})
        .bind(11, int64_t{stamp.day})
        .bind(12, int64_t{stamp.year})
        .bind(13, int64_t{stamp.hour})
        .bind(14, int64_t{stamp.minute})
        .bind(15, int64_t{stamp.second})
        .bind(16, int64_t{stamp.hundredths});
    // The trim keeps this queue's newest keep ids and deletes the rest. It steps after the insert,
    // so the new record counts toward the limit.
    Statement trim(store,
                   "DELETE FROM records WHERE queue = ? AND id NOT IN"
                   " (SELECT id FROM records WHERE queue = ? ORDER BY id DESC LIMIT ?)");
    trim.bind(1, queue).bind(2, queue).bind(3, keep);
    // Any failed step rolls back the whole message, including a queue already inserted into on an
    // earlier pass of the loop.
    if (insert.step() != SQLITE_DONE || trim.step() != SQLITE_DONE) {
      store.exec("ROLLBACK");
      return ALARMSVC_E_STORE;
    }
  }
  // A failed COMMIT is followed by ROLLBACK before the store error is returned.
  return store.exec("COMMIT") ? 0 : (store.exec("ROLLBACK"), ALARMSVC_E_STORE);
}

// Open queues of this process by handle.
std::mutex handles_mutex;
// Handles live in this process only, while the records they name are shared through the database.
// Opening the same queue twice gives two handles.
std::map<uint32_t, std::string> handles;
uint32_t next_handle = 1;

// The name is copied out under the lock, so the caller keeps a valid string even if the handle is
// closed meanwhile.
bool queue_of_handle(uint32_t handle, std::string &name) {
  const std::lock_guard<std::mutex> lock(handles_mutex);
  const auto it = handles.find(handle);
  if (it == handles.end()) return false;
  name = it->second;
  return true;
}

// The column indexes follow kSelectRecords' order, and a change to either must change both. The
// memset and the copy of at most kRecordText - 1 bytes leave text terminated. The casts keep only
// the low bits of wider stored values.
void fill_record(const Statement &row, AlarmRecord &record) {
  std::memset(&record, 0, sizeof record);
  record.sender = static_cast<int16_t>(row.integer(0));
  const std::string text = row.blob(1);
  std::memcpy(record.text, text.data(), std::min(text.size(), kRecordText - 1));
  record.month = static_cast<int8_t>(row.integer(2));
  record.day = static_cast<int8_t>(row.integer(3));
  record.year = static_cast<int8_t>(row.integer(4));
  record.hour = static_cast<int8_t>(row.integer(5));
  record.minute = static_cast<int8_t>(row.integer(6));
  record.second = static_cast<int8_t>(row.integer(7));
  record.hundredths = static_cast<int8_t>(row.integer(8));
  record.priority = static_cast<uint8_t>(row.integer(9));
  record.alarm_number = static_cast<uint32_t>(row.integer(10));
  record.value = static_cast<uint32_t>(row.integer(11));
}

// Records are ordered newest first, so OFFSET 0 is the latest record of the queue.
constexpr const char *kSelectRecords =
    "SELECT sender, text, month, day, year, hour, minute, second, hundredths, priority, alarm,"
    " value FROM records WHERE queue = ? ORDER BY id DESC LIMIT ? OFFSET ?";

// Copies up to capacity records from index first into out; *copied and,
// when asked, *total.
uint16_t copy_records(uint32_t handle, uint32_t first, AlarmRecord *out, uintptr_t capacity,
                      uint16_t *copied, uint32_t *total) {
  std::string queue;
  // A closed or unknown handle, a null out or a null copied are refused; total may be null.
  if (!queue_of_handle(handle, queue) || out == nullptr || copied == nullptr) {
    return ALARMSVC_E_BAD_ARGUMENT;
  }
  const Store store = open_store();
  if (!store.ok()) return ALARMSVC_E_STORE;
  // Capacity is capped at 65535 so the count fits the uint16_t copied; a capacity of 100000 reads
  // at most 65535 rows.
  const int64_t limit = static_cast<int64_t>(std::min<uintptr_t>(capacity, 65535));
  Statement rows(store, kSelectRecords);
  rows.bind(1, queue).bind(2, limit).bind(3, static_cast<int64_t>(first));
  uint16_t n = 0;
  int step;
  while ((step = rows.step()) == SQLITE_ROW) fill_record(rows, out[n++]);
  // A store error during the read may leave some records in out, but copied is not set.
  if (step != SQLITE_DONE) return ALARMSVC_E_STORE;
  *copied = n;
  // The total is the whole queue, counted separately. It differs from copied when first skips
  // records or capacity is smaller than the queue.
  if (total != nullptr) {
    Statement count(store, "SELECT COUNT(*) FROM records WHERE queue = ?");
    count.bind(1, queue);
    if (count.step() != SQLITE_ROW) return ALARMSVC_E_STORE;
    *total = static_cast<uint32_t>(count.integer(0));
  }
  return 0;
}

// An explicit alarms.messages setting is used as configured. Otherwise ALMMSG.DLL is looked for
// under PVN_NLSPATH when it is set and non-empty, else under the configured NLS path. With no
// configuration at all, the data directory's nls folder is used.
std::string messages_path() {
  if (const auto config = settings()) {
    const std::string configured = sqlstore::configured_path("alarms.messages", "");
    if (config->get_string("alarms.messages")) return configured;
    const char *env = std::getenv("PVN_NLSPATH");
    const std::string directory =
        env != nullptr && env[0] != '\0' ? std::string(env) : config::nls_path(*config);
    return directory + "/ALMMSG.DLL";
  }
  return config::data_directory() + "/nls/ALMMSG.DLL";
}

// An operator message of a checked user: class 11, priority 7.
uint16_t file_operator_message(uintptr_t sender, uintptr_t alarm, uintptr_t value, const char *text,
                               const char *user) {
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&] {
    Message message;
    // Both operator entry points file with class 11 and priority 7, and record the user as the
    // operator.
    message.klass = 11;
    // The sender is cut to 32 bits and stored signed; fill_record later keeps only its low 16
    // bits.
    message.sender = static_cast<int32_t>(static_cast<uint32_t>(sender));
    message.priority = 7;
    message.alarm = static_cast<uint32_t>(alarm);
    message.value = static_cast<uint32_t>(value);
    message.text = record_text(text);
    message.operator_name = user;
    return file_message(message);
  });
}

}  // namespace
}  // namespace pvn::alarmsvc

using namespace pvn::alarmsvc;

using pvn::guarded;

extern "C" {

// The arguments are a0 class, a1 sender, a2 priority, a3 alarm, a5 value and a6 text; every other
// argument is ignored. No operator name is recorded.
__attribute__((visibility("default"))) uint16_t alarmsvc_send_message(
    uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t, uintptr_t a5, uintptr_t a6,
    uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  const char *text = reinterpret_cast<const char *>(a6);
  if (text == nullptr) return ALARMSVC_E_BAD_ARGUMENT;
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&] {
    Message message;
    message.klass = static_cast<uint32_t>(a0);
    message.sender = static_cast<int32_t>(static_cast<uint32_t>(a1));
    message.priority = static_cast<uint32_t>(a2);
    message.alarm = static_cast<uint32_t>(a3);
    message.value = static_cast<uint32_t>(a5);
    message.text = record_text(text);
    return file_message(message);
  });
}

// A text that cannot be read (the file, or memory for it) is no text.
__attribute__((visibility("default"))) uint16_t alarmsvc_get_message_text(uint32_t number,
                                                                          char *text,
                                                                          uint32_t *value) {
  // The outputs are cleared first, so any failure leaves an empty text and value 0.
  if (text == nullptr || value == nullptr) return ALARMSVC_E_BAD_ARGUMENT;
  text[0] = '\0';
  *value = 0;
  return guarded(uint16_t{ALARMSVC_E_NO_MESSAGE}, [&]() -> uint16_t {
    std::ifstream in(messages_path());
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines and lines starting with # are skipped. A usable line needs two tabs,
      // separating number, value and text.
      if (line.empty() || line[0] == '#') continue;
      const std::size_t tab1 = line.find('\t');
      const std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
      if (tab2 == std::string::npos) continue;
      char *end = nullptr;
      const unsigned long found = std::strtoul(line.c_str(), &end, 10);
      // The number must fill the whole first column. For example, "12x" stops strtoul before the
      // tab, so the line is skipped.
      if (end != line.c_str() + tab1 || found != number) continue;
      std::string body = line.substr(tab2 + 1);
      // A trailing CR from CRLF line endings is dropped from the text.
      if (!body.empty() && body.back() == '\r') body.pop_back();
      *value = static_cast<uint32_t>(std::strtoul(line.c_str() + tab1 + 1, nullptr, 10));
      // The first matching line wins, and a longer text is cut to 451 bytes.
      const std::size_t n = std::min(body.size(), kMessageText - 1);
      std::memcpy(text, body.data(), n);
      text[n] = '\0';
      return 0;
    }
    return ALARMSVC_E_NO_MESSAGE;
  });
}

// a0 is a token that secsvc resolves to a user; a1 is the sender, a2 the alarm, a3 the value and
// a4 the text. A nonzero status refuses the message before anything is filed.
__attribute__((visibility("default"))) uint16_t alarmsvc_send_operator_token(
    uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  const char *text = reinterpret_cast<const char *>(a4);
  if (text == nullptr) return ALARMSVC_E_BAD_ARGUMENT;
  int16_t status = 0;
  char user[SECSVC_MAX_USER + 1] = {};
  char credential[SECSVC_CREDENTIAL_LENGTH + 1] = {};
  secsvc_token_user(&status, static_cast<uint32_t>(a0), user, sizeof user, credential,
                    sizeof credential);
  if (status != 0) return ALARMSVC_E_REFUSED;
  return file_operator_message(a1, a2, a3, text, user);
}

// a0 is the user, a1 the password bytes, a2 the sender, a3 the alarm and a4 the text. The message
// is filed only when secsvc_user_credential returns status 0, and its value is always 0.
__attribute__((visibility("default"))) uint16_t alarmsvc_send_operator_impersonate(
    uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  const char *user = reinterpret_cast<const char *>(a0);
  const uint8_t *password = reinterpret_cast<const uint8_t *>(a1);
  const char *text = reinterpret_cast<const char *>(a4);
  if (user == nullptr || password == nullptr || text == nullptr) return ALARMSVC_E_BAD_ARGUMENT;
  int16_t status = 0;
  char credential[SECSVC_CREDENTIAL_LENGTH + 1] = {};
  secsvc_user_credential(&status, 1, user, password, credential);
  if (status != 0) return ALARMSVC_E_REFUSED;
  return file_operator_message(a2, a3, 0, text, user);
}

__attribute__((visibility("default"))) uint16_t alarmsvc_open_queue(const char *name,
                                                                    uint32_t *handle) {
  if (name == nullptr || handle == nullptr) return ALARMSVC_E_BAD_ARGUMENT;
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&]() -> uint16_t {
    // At most 16 bytes of name are read, so a longer name gives size 16 and is refused without
    // reading further.
    const std::string queue(name, strnlen(name, kQueueName));
    if (queue.size() >= kQueueName || !queue_known(queue)) return ALARMSVC_E_NO_QUEUE;
    const std::lock_guard<std::mutex> lock(handles_mutex);
    // Handles count up from 1. When next_handle wraps to 0 that value is skipped, so no handle is
    // 0.
    uint32_t chosen = next_handle++;
    if (chosen == 0) chosen = next_handle++;
    handles[chosen] = queue;
    *handle = chosen;
    return 0;
  });
}

__attribute__((visibility("default"))) uint16_t alarmsvc_close_queue(uint32_t handle) {
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&]() -> uint16_t {
    const std::lock_guard<std::mutex> lock(handles_mutex);
    // An unknown or already closed handle gives ALARMSVC_E_BAD_ARGUMENT.
    return handles.erase(handle) == 1 ? 0 : ALARMSVC_E_BAD_ARGUMENT;
  });
}

// selector is the index of the first record, newest first; a0 is the output array, a1 its
// capacity, and a2 receives the count.
__attribute__((visibility("default"))) uint16_t alarmsvc_get_user_queue(
    uint32_t handle, uint32_t selector, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t,
    uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
    uintptr_t, uintptr_t, uintptr_t) {
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&] {
    return copy_records(handle, selector, reinterpret_cast<AlarmRecord *>(a0), a1,
                        reinterpret_cast<uint16_t *>(a2), nullptr);
  });
}

// This works as alarmsvc_get_user_queue, and a3 also receives the queue's total.
__attribute__((visibility("default"))) uint16_t alarmsvc_get_user_queue_ex(
    uint32_t handle, uint32_t selector, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3,
    uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
    uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&] {
    return copy_records(handle, selector, reinterpret_cast<AlarmRecord *>(a0), a1,
                        reinterpret_cast<uint16_t *>(a2), reinterpret_cast<uint32_t *>(a3));
  });
}

__attribute__((visibility("default"))) uint16_t alarmsvc_read_queue_record(uint32_t handle,
                                                                           uint32_t index,
                                                                           AlarmRecord *record) {
  if (record == nullptr) return ALARMSVC_E_BAD_ARGUMENT;
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&]() -> uint16_t {
    uint16_t copied = 0;
    // An index past the newest-first end copies nothing and gives ALARMSVC_E_NO_RECORD.
    const uint16_t status = copy_records(handle, index, record, 1, &copied, nullptr);
    if (status != 0) return status;
    return copied == 1 ? 0 : ALARMSVC_E_NO_RECORD;
  });
}

__attribute__((visibility("default"))) uint16_t alarmsvc_get_queue_name(uint32_t alarm_number,
                                                                        char *name) {
  if (name == nullptr) return ALARMSVC_E_BAD_ARGUMENT;
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&]() -> uint16_t {
    const std::string queue = queue_of_alarm(alarm_number);
    if (queue.empty()) return ALARMSVC_E_NO_QUEUE;
    // The name is copied with its terminator, which is at most 16 bytes given queue_of_alarm's
    // limit, so the caller's buffer needs that much room.
    std::memcpy(name, queue.c_str(), queue.size() + 1);
    return 0;
  });
}

// Each string is cut to 64 bytes. The time is in seconds since 1970, while records store
// milliseconds.
__attribute__((visibility("default"))) uint16_t alarmsvc_audit_write(const char *user,
                                                                     const char *node,
                                                                     const char *tag,
                                                                     const char *field,
                                                                     uint16_t outcome) {
  if (user == nullptr || node == nullptr || tag == nullptr || field == nullptr) {
    return ALARMSVC_E_BAD_ARGUMENT;
  }
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&]() -> uint16_t {
    const Store store = open_store();
    if (!store.ok()) return ALARMSVC_E_STORE;
    Statement insert(store,
                     "INSERT INTO audit(time, user, node, tag, field, outcome)"
                     " VALUES(?, ?, ?, ?, ?, ?)");
    insert.bind(1, static_cast<int64_t>(std::time(nullptr)))
        .bind(2, std::string(user, strnlen(user, 64)))
        .bind(3, std::string(node, strnlen(node, 64)))
        .bind(4, std::string(tag, strnlen(tag, 64)))
        .bind(5, std::string(field, strnlen(field, 64)))
        .bind(6, int64_t{outcome});
    return insert.step() == SQLITE_DONE ? 0 : ALARMSVC_E_STORE;
  });
}

// visit runs once per audit row, oldest first, and a nonzero return stops early with status 0. The
// strings it receives last only for that call.
__attribute__((visibility("default"))) uint16_t alarmsvc_list_audit(
    int (*visit)(int64_t, const char *, const char *, const char *, const char *, uint16_t, void *),
    void *context) {
  if (visit == nullptr) return ALARMSVC_E_BAD_ARGUMENT;
  return guarded(uint16_t{ALARMSVC_E_STORE}, [&]() -> uint16_t {
    const Store store = open_store();
    if (!store.ok()) return ALARMSVC_E_STORE;
    Statement rows(store, "SELECT time, user, node, tag, field, outcome FROM audit ORDER BY id");
    int step;
    while ((step = rows.step()) == SQLITE_ROW) {
      if (visit(rows.integer(0), rows.text(1).c_str(), rows.text(2).c_str(), rows.text(3).c_str(),
                rows.text(4).c_str(), static_cast<uint16_t>(rows.integer(5)), context) != 0) {
        return 0;
      }
    }
    return step == SQLITE_DONE ? 0 : ALARMSVC_E_STORE;
  });
}

}  // extern "C"
