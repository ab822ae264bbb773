// The commands of the pvn tool, as functions over the library's group
// calls. Each writes to the context's streams and returns the exit code.
#ifndef PVN_TOOLS_PVN_COMMANDS_H
#define PVN_TOOLS_PVN_COMMANDS_H

#include <csignal>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/pvn/item_ref.h"
#include "tools/pvn/line_source.h"
#include "tools/pvn/watchdog.h"

namespace pvn::cli {

enum ExitCode : int {
  kExitOk = 0,        // every item succeeded
  kExitFailed = 1,    // an item or the library reported a status, or the output could not be written
  kExitBadInput = 2,  // the command line or a value was malformed
};

struct Context {
  std::ostream *out = nullptr;  // results
  std::ostream *err = nullptr;  // messages
  bool json = false;            // one JSON object per item (or sample) on out
  bool terse = false;           // values only
  // The node of items written without "NODE:"; asked for (own_node())
  // when first needed when not set.
  std::optional<OwnNode> own_node;
  // Set (by a signal handler) to end a running watch; may be null. The
  // shell clears it before each command.
  volatile std::sig_atomic_t *stop = nullptr;
  // Where long listings show how far they are (standard error when it is
  // a terminal); null: nowhere. Never used with json.
  std::ostream *progress = nullptr;
  // --timeout: the seconds a command may wait for its nodes (0: no
  // limit), and the watchdog that ends the process when they run out
  // (null: none).
  double timeout = 0;
  Watchdog *watchdog = nullptr;
  // --key-file: the file of the administration key ("" : PVN_ADMIN_KEY or
  // the default key).
  std::string key_file;
  // "line N: " while the shell runs line N; put after "pvn: " in messages.
  std::string line_label;
  // Why standard output cannot be written at all (it was closed when the
  // program started); empty when it can.
  std::string output_problem;
  // The terminal, when standard input is one: the shell reads its lines
  // there. Null: the shell reads the input stream it is given.
  LineSource *terminal = nullptr;
};

struct WatchOptions {
  double interval = 1.0;          // seconds between samples
  std::optional<uint64_t> count;  // samples to take; none: until stopped
  bool changes = false;           // print only what changed
};

// "pvn: " and the shell's line label: the start of every message.
std::string message_prefix(const Context &context);
// The text of a status from the message file, "" for 0.
std::string status_text(uint16_t status);
// The message file's text of any number, 0 included.
std::string message_text(uint16_t status);
// Whether a text of message_text says that the message file has no text
// for the number (no such status).
bool is_missing_text(const std::string &text);
// "pvn: WHAT: status N: TEXT" on the error stream, and "pvn: WHAT: HINT"
// on a line of its own when a hint is given (tools/pvn/hints.h gives them).
void report_status(const Context &context, const std::string &what, uint16_t status, const std::string &hint = {});
// Parses items of the command line: NODE:TAG.FIELD, or TAG.FIELD for the
// own node, in their canonical form. On the first bad one reports it and
// gives the exit code.
int parse_item_refs(const Context &context, const std::vector<std::string> &texts, std::vector<ItemRef> &refs);
// A SCADA node's name as the node services list it (found without regard
// to case), else in upper case; a DDE application's as it is.
std::string canonical_node(const std::string &node);
// Whether an interrupt asked the running command to end.
bool stopped(const Context &context);
// Flushes the results. When they cannot be written (a full disk, a closed
// or broken output) says so and gives kExitFailed, else exit_code.
int finish_output(const Context &context, int exit_code);
// Whether the results can no longer be written (after finish_output said so).
bool output_failed(const Context &context);

int run_read(const Context &context, const std::vector<std::string> &items);
// pairs: ITEM VALUE [ITEM VALUE]... user: write under this user's identity
// (null: the process's own), the password read from password_fd (-1: the
// terminal).
int run_write(const Context &context, const std::vector<std::string> &pairs, const std::string *user = nullptr,
              int password_fd = -1);
int run_watch(const Context &context, const std::vector<std::string> &items,
              const WatchOptions &options);
int run_dump(const Context &context, const std::vector<std::string> &items);
// Sends command as a DDE execute to =APP:TOPIC and waits (pumping DDE
// messages, at most the timeout or 5 s) for the server's answer.
int run_exec(const Context &context, const std::string &target, const std::string &command);
// numbers: statuses 0-65535.
int run_error(const Context &context, const std::vector<std::string> &numbers);

}  // namespace pvn::cli

#endif
