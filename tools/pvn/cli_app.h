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

namespace pvn::cli {

// Runs one command line (the arguments after the program name) and
// returns the exit code: 0 success, 1 a status, 2 bad input. input feeds
// the shell command.
int run_arguments(const std::vector<std::string> &args, const Context &context, std::istream &input);

// Reads command lines from input until its end, "quit" or "exit"; every
// command runs in this one process, so the items share the library's
// state. A prompt goes to the context's error stream unless quiet. The
// result is the highest exit code of the commands run.
int run_shell(const Context &context, std::istream &input, bool quiet);

struct WordSplit {
  std::optional<std::vector<std::string>> words;
  std::string error;
};

// Splits a shell line into words: blanks separate, '...' and "..." quote,
// a backslash takes the next character as it is (also inside "..."), and
// '#' at the start of a word begins a comment.
WordSplit split_words(std::string_view line);

}  // namespace pvn::cli

#endif
