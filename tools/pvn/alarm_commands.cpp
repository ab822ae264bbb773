/*
 * Runs the alarm, message, user and audit commands against the library's alarm and security
 * services. Each record is written to context.out as one text line or one JSON object, and
 * failures are mapped to exit codes through report and finish_output. run_alarms reads a queue 64
 * records at a time, prints it oldest first and, when following, polls the first page every 250 ms
 * for records newer than the last one printed. User commands read a password from a descriptor,
 * scramble it into a fixed field, and wipe the plain copy before the service call and the field
 * after it.
 */
#include "tools/pvn/alarm_commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "common/scramble.h"
#include "common/user_name.h"
#include "include/pvn.h"
#include "platform/alarmsvc.h"
#include "platform/secsvc.h"
#include "tools/pvn/password.h"
#include "tools/pvn/time_text.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

constexpr uint16_t kPage = 64;
// Queue read when the command names none.
constexpr const char *kUserQueue = "AlmUserQ";

// Records of a queue from index first, newest first.
int16_t read_page(const std::string &queue, uint16_t first, std::vector<AlarmRecord> &out) {
  // The buffer is value-initialized to a full page, and the library reports through copied how
  // many records it filled.
  out.assign(kPage, AlarmRecord{});
  uint16_t copied = 0;
  const int16_t status = pvn_alm_get_user_que(queue.c_str(), first, reinterpret_cast<uintptr_t>(out.data()),
                                              out.size(), reinterpret_cast<uintptr_t>(&copied), 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 0);
  // On a failing status the page is emptied, so callers see no records from that call.
  out.resize(status == 0 ? copied : 0);
  return status;
}

std::string record_text(const AlarmRecord &record) {
  // The text may fill its whole array without a NUL, so the length is bounded by the array.
  return std::string(record.text, strnlen(record.text, sizeof record.text));
}

// The record's moment: its local date and time, the two-digit year read
// as the library reads it (below 90: 20xx).
std::string record_stamp(const AlarmRecord &r) {
  // A year of 85 becomes 1985 and 5 becomes 2005, while a negative year is passed on unchanged.
  // Hundredths times 10 gives thousandths.
  const int year = r.year < 0 ? r.year : (r.year < 90 ? 2000 + r.year : 1900 + r.year);
  return format_time(local_time_point(year, r.month, r.day, r.hour, r.minute, r.second, r.hundredths * 10));
}

void print_record(const Context &context, const std::string &queue, const AlarmRecord &r) {
  if (context.json) {
    *context.out << "{\"queue\":" << json_string(queue) << ",\"time\":" << json_string(record_stamp(r))
                 << ",\"sender\":" << r.sender << ",\"alarm\":" << r.alarm_number << ",\"value\":" << r.value
                 << ",\"priority\":" << int{r.priority} << ",\"text\":" << json_string(record_text(r)) << "}\n";
  } else {
    *context.out << record_stamp(r) << "  " << display_text(record_text(r)) << '\n';
  }
}

// Compares records as raw bytes. The follow loop uses this to find the last record it already
// printed.
bool same(const AlarmRecord &a, const AlarmRecord &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<uint8_t> password_field(const std::string &password) {
  std::vector<uint8_t> field(scramble::kPasswordField, 0);
  // At most size - 1 bytes are copied, so the zero-filled field keeps a trailing NUL before
  // scramble::apply changes it in place.
  std::memcpy(field.data(), password.data(), std::min(password.size(), field.size() - 1));
  scramble::apply(field.data(), field.size());
  return field;
}

int report(const Context &context, const std::string &what, uint16_t status) {
  report_status(context, what, status);
  return finish_output(context, kExitFailed);
}

bool parse_int(const std::string &text, long low, long high, long &out) {
  if (text.empty()) return false;
  char *end = nullptr;
  // errno is cleared so an ERANGE from this call can be seen. The *end test rejects trailing
  // characters, so "12x" fails, but strtol still skips leading blanks, so " 12" passes.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

int run_alarms(const Context &context, const std::string &queue_name, bool follow) {
  const std::string queue = queue_name.empty() ? kUserQueue : queue_name;
  // Every record, oldest first.
  std::vector<AlarmRecord> all;
  for (uint16_t first = 0;; first = static_cast<uint16_t>(first + kPage)) {
    std::vector<AlarmRecord> page;
    if (const int16_t status = read_page(queue, first, page); status != 0) {
      return report(context, "queue " + queue, static_cast<uint16_t>(status));
    }
    all.insert(all.end(), page.begin(), page.end());
    // A short page means the queue is exhausted. The second test ends the loop after the page at
    // 65408, before first can wrap its 16-bit range.
    if (page.size() < kPage || first > 65535 - 2 * kPage) break;
  }
  // Pages arrive newest first, so walking the vector backwards prints oldest first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) print_record(context, queue, *it);
  if (!follow) return finish_output(context, kExitOk);
  std::optional<AlarmRecord> newest;
  // all.front() is the newest record, which marks where the next poll's new records end.
  if (!all.empty()) newest = all.front();
  context.out->flush();
  while (!stopped(context)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::vector<AlarmRecord> page;
    if (const int16_t status = read_page(queue, 0, page); status != 0) {
      return report(context, "queue " + queue, static_cast<uint16_t>(status));
    }
    // fresh counts the records above the last one printed. When that record is not on the first
    // page, or nothing was printed yet, the whole page counts as new.
    std::size_t fresh = page.size();
    if (newest) {
      for (std::size_t i = 0; i < page.size(); ++i) {
        if (same(page[i], *newest)) {
          fresh = i;
          break;
        }
      }
    }
    // Counting down from fresh - 1 to 0 prints the new records oldest first.
    for (std::size_t i = fresh; i-- > 0;) print_record(context, queue, page[i]);
    // The marker moves only when something new was printed.
    if (fresh > 0) newest = page.front();
    context.out->flush();
    // Polling stops once writing to the output has failed.
    if (output_failed(context)) break;
  }
  return finish_output(context, kExitOk);
}

int run_send_text(const Context &context, const std::string &text) {
  if (text.empty()) {
    *context.err << message_prefix(context) << "the text is empty: an empty message is not filed\n";
    return kExitBadInput;
  }
  if (const int16_t status = pvn_alm_send_text(0, 0, 0, reinterpret_cast<uintptr_t>(text.c_str())); status != 0) {
    return report(context, "send-text", static_cast<uint16_t>(status));
  }
  return finish_output(context, kExitOk);
}

int run_send_msg(const Context &context, const std::string &sender, const std::string &number) {
  long from = 0;
  long message = 0;
  // SENDER must fit int16_t and must not be 0.
  if (!parse_int(sender, -32768, 32767, from) || from == 0) {
    *context.err << message_prefix(context) << "SENDER must be a number from -32768 to 32767, not 0\n";
    return kExitBadInput;
  }
  if (!parse_int(number, 0, 65535, message)) {
    *context.err << message_prefix(context) << "NUMBER must be a message number from 0 to 65535\n";
    return kExitBadInput;
  }
  // The call reports nothing: the message's text says whether it is known,
  // and a message without one is not filed empty.
  char text[452] = {};
  uint32_t value = 0;
  if (alarmsvc_get_message_text(static_cast<uint32_t>(message), text, &value) != 0 || text[0] == '\0') {
    *context.err << message_prefix(context) << "message " << message
                 << " has no text: an empty message is not filed\n";
    return kExitBadInput;
  }
  pvn_send_msg(static_cast<int16_t>(from), static_cast<uint16_t>(message), 0, 0);
  return finish_output(context, kExitOk);
}

int run_user(const Context &context, const std::string &action, const std::string &name, int password_fd) {
  if (action == "list") {
    std::vector<std::string> users;
    // Names are collected first and printed after the service returns, one per callback with a
    // return of 0.
    const uint16_t status = secsvc_list_users(
        [](const char *user, void *out) {
          static_cast<std::vector<std::string> *>(out)->push_back(user);
          return 0;
        },
        &users);
    if (status != 0) return report(context, "user list", status);
    for (const std::string &user : users) {
      if (context.json) {
        *context.out << "{\"user\":" << json_string(user) << "}\n";
      } else {
        *context.out << display_text(user) << '\n';
      }
    }
    return finish_output(context, kExitOk);
  }
  if (name.empty()) {
    *context.err << message_prefix(context) << "user " << action << " needs a user NAME\n";
    return kExitBadInput;
  }
  // delete is handled before the name check, so it is not held to user_name_allowed.
  if (action == "delete") {
    if (const uint16_t status = secsvc_delete_user(name.c_str()); status != 0) {
      return report(context, "user " + name, status);
    }
    return finish_output(context, kExitOk);
  }
  if (!names::user_name_allowed(name)) {
    *context.err << message_prefix(context) << "user name '" << display_text(name)
                 << "' must be one word of printing characters, without blanks or control characters\n";
    return kExitBadInput;
  }
  std::string error;
  std::string password = read_password(password_fd, "Password for " + name + ": ", error);
  if (!error.empty()) {
    *context.err << message_prefix(context) << error << '\n';
    return kExitBadInput;
  }
  if (password.empty()) {
    *context.err << message_prefix(context) << "the password must not be empty\n";
    return kExitBadInput;
  }
  // The plain password is wiped on this refusal path as well.
  if (password.size() > SECSVC_MAX_PASSWORD) {
    wipe(password);
    *context.err << message_prefix(context) << "a password holds at most " << SECSVC_MAX_PASSWORD << " bytes\n";
    return kExitBadInput;
  }
  std::vector<uint8_t> field = password_field(password);
  wipe(password);
  // "add" creates the user; any other action that reaches this point sets the password.
  const uint16_t status =
      action == "add" ? secsvc_add_user(name.c_str(), field.data()) : secsvc_set_password(name.c_str(), field.data());
  // The scrambled field is zeroed whether or not the call succeeded.
  std::fill(field.begin(), field.end(), 0);
  if (status != 0) return report(context, "user " + name, status);
  return finish_output(context, kExitOk);
}

int run_audit(const Context &context) {
  struct Entry {
    int64_t time;
    std::string user, node, tag, field;
    uint16_t outcome;
  };
  std::vector<Entry> entries;
  const uint16_t status = alarmsvc_list_audit(
      [](int64_t time, const char *user, const char *node, const char *tag, const char *field, uint16_t outcome,
         void *out) {
        static_cast<std::vector<Entry> *>(out)->push_back({time, user, node, tag, field, outcome});
        return 0;
      },
      &entries);
  if (status != 0) return report(context, "audit", status);
  for (const Entry &e : entries) {
    // The audit time is taken as seconds since the epoch and formatted like the alarm stamps.
    const std::string when = format_time(std::chrono::system_clock::from_time_t(static_cast<time_t>(e.time)));
    if (context.json) {
      *context.out << "{\"time\":" << json_string(when) << ",\"user\":" << json_string(e.user)
                   << ",\"node\":" << json_string(e.node) << ",\"tag\":" << json_string(e.tag)
                   << ",\"field\":" << json_string(e.field) << ",\"outcome\":" << e.outcome << "}\n";
    } else {
      *context.out << when << "  " << display_text(e.user.empty() ? "?" : e.user) << "  " << display_text(e.node)
                   << ':' << display_text(e.tag) << '.' << display_text(e.field) << "  "
                   << (e.outcome == 0 ? std::string("written") : "refused " + std::to_string(e.outcome)) << '\n';
    }
  }
  return finish_output(context, kExitOk);
}

}  // namespace pvn::cli
