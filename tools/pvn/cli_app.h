// The command line of pvn: the subcommands, their options, and the shell
// that runs the same command lines one per input line.
#ifndef PVN_TOOLS_PVN_CLI_APP_H
#define PVN_TOOLS_PVN_CLI_APP_H

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pvn/commands.h"
#include "tools/pvn/line_source.h"

namespace pvn::cli {

// Runs one command line (the arguments after the program name) and
// returns the exit code: 0 success, 1 a status, 2 bad input. input feeds
// the shell command (unless the context names a terminal) and "-f -".
// Takes "--config FILE" (or --config=FILE) out of the global options
// before the command and gives FILE; nullopt when there is none.
std::optional<std::string> take_config_option(std::vector<std::string> &args);

// Whether -v (or --verbose) is among the global options before the command.
bool has_verbose_option(const std::vector<std::string> &args);

int run_arguments(const std::vector<std::string> &args, const Context &context, std::istream &input);

// Reads command lines from lines until their end, "quit" or "exit"; every
// command runs in this one process, so the items share the library's
// state. On a terminal a prompt goes to the context's error stream unless
// quiet, and Ctrl-C clears the line; elsewhere messages name the line
// they come from. The result is the highest exit code of the commands
// run.
int run_shell(const Context &context, LineSource &lines, bool quiet);

struct WordSplit {
  std::optional<std::vector<std::string>> words;
  std::string error;
};

// Splits a shell line into words: blanks separate, '...' and "..." quote,
// a backslash takes the next character as it is (also inside "..."), and
// '#' at the start of a word begins a comment.
WordSplit split_words(std::string_view line);

// Items of a file, one per line, for -f FILE ("-": input). Blanks around
// an item, empty lines and lines that begin with '#' are passed over.
// Empty string on success, else the reason.
std::string read_item_file(const std::string &path, std::istream &input, std::vector<std::string> &items);

}  // namespace pvn::cli

#endif
