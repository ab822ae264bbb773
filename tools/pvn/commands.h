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
};

struct WatchOptions {
  double interval = 1.0;          // seconds between samples
  std::optional<uint64_t> count;  // samples to take; none: until stopped
};

// The text of a status from the message file, "" for 0.
std::string status_text(uint16_t status);
// The message file's text of any number, 0 included.
std::string message_text(uint16_t status);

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
