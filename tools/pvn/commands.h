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

namespace pvn::cli {

enum ExitCode : int {
  kExitOk = 0,        // every item succeeded
  kExitFailed = 1,    // an item or the library reported a status
  kExitBadInput = 2,  // the command line or a value was malformed
};

struct Context {
  std::ostream *out = nullptr;  // results
  std::ostream *err = nullptr;  // messages
  bool json = false;            // one JSON object per item (or sample) on out
  // The node of items written without "NODE:"; asked for (own_node())
  // when first needed when not set.
  std::optional<OwnNode> own_node;
  // Set (by a signal handler) to end a running watch; may be null. The
  // shell clears it before each command.
  volatile std::sig_atomic_t *stop = nullptr;
  // Where long listings show how far they are (standard error when it is
  // a terminal); null: nowhere. Never used with json.
  std::ostream *progress = nullptr;
};

struct WatchOptions {
  double interval = 1.0;          // seconds between samples
  std::optional<uint64_t> count;  // samples to take; none: until stopped
};

// The text of a status from the message file, "" for 0.
std::string status_text(uint16_t status);
// The message file's text of any number, 0 included.
std::string message_text(uint16_t status);
// "pvn: WHAT: status N: TEXT" on the error stream.
void report_status(const Context &context, const std::string &what, uint16_t status);
// Parses items of the command line: NODE:TAG.FIELD, or TAG.FIELD for the
// own node. On the first bad one reports it and gives the exit code.
int parse_item_refs(const Context &context, const std::vector<std::string> &texts, std::vector<ItemRef> &refs);
// Whether an interrupt asked the running command to end.
bool stopped(const Context &context);

int run_read(const Context &context, const std::vector<std::string> &items);
// pairs: ITEM VALUE [ITEM VALUE]...
int run_write(const Context &context, const std::vector<std::string> &pairs);
int run_watch(const Context &context, const std::vector<std::string> &items,
              const WatchOptions &options);
int run_dump(const Context &context, const std::vector<std::string> &items);
// numbers: statuses 0-65535.
int run_error(const Context &context, const std::vector<std::string> &numbers);

}  // namespace pvn::cli

#endif
