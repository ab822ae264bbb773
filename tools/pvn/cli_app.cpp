/*
 * Turns a command line, or one line of the interactive shell, into a call of one pvn command.
 * run_words builds a fresh CLI11 parser into an Arguments record and rejects an unknown command or
 * block action with its own message. It then parses and hands over to run_parsed. run_parsed
 * copies the Context, folds the global options into it, and checks numeric options with ranges. It
 * then dispatches on the subcommand's name. run_shell reads lines, splits them with split_words
 * and feeds each through run_words with in_shell set, returning the worst exit code.
 * take_config_option and has_verbose_option scan the leading options before the parser runs.
 */
#include "tools/pvn/cli_app.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "include/pvn.h"
#include "platform/program.h"
#include "tools/pvn/admin_commands.h"
#include "tools/pvn/alarm_commands.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

// Written to the error stream, and only when the shell reads a terminal and -q was not given.
constexpr const char *kPrompt = "pvn> ";
// The most non-blank, non-comment lines read_item_file accepts from one file.
constexpr std::size_t kMaxItemsInFile = 100000;
constexpr double kMaxCount = 1e9;
// One day in seconds, the upper bound of --timeout and --interval.
constexpr double kMaxSeconds = 86400;

// Filled by one parse; several commands share a field for different things. node holds exec's
// target, the alarm queue, send-msg's sender and user's name. file holds exec's command text and
// send-text's message. tag holds send-msg's number.
struct Arguments {
  bool json = false;
  bool terse = false;
  bool quiet = false;
  bool force = false;
  bool changes = false;
  bool verbose = false;  // -v: the library's event-journal lines on standard error too
  std::string timeout;  // numbers are checked by the tool, not the parser,
  std::string interval; // so that their messages say what is wrong
  std::string count;
  std::string piece;
  std::string key_file;
  std::string config;  // --config FILE: the configuration, in place of $PVN_CONFIG
  std::string item_file;
  std::vector<std::string> words;  // items, pairs or numbers
  std::string node;
  std::string tag;
  std::string type;
  std::string file;
  bool relink = false;
  ListOptions list;
  bool follow = false;
  std::string user;         // write --user: the identity of the write
  std::string password_fd;  // --password-fd N: the password's descriptor
  std::string action;       // user add|passwd|delete|list
};

// Shown after "unknown command"; it is written out by hand, so a command added in build must be
// added here too.
const char *const kCommandList =
    "read, write, watch, dump, exec, error, tags, fields, nodes, types, lookup, add-block, delete-block, unlock, "
    "block, save, reload, alarms, send-text, send-msg, user, audit";

const char *const kItemHelp =
    "items as NODE:TAG.FIELD, or TAG.FIELD for the own node ($PVN_NODE, else the configuration's); "
    "apostrophe-quoted runs of a tag are part of it: \"DEMO:'MY TAG'.A_DESC\"";

// The library that the program runs with: the file it was loaded from.
std::string version_text() {
  return std::string("pvn ") + PVN_VERSION_STRING + "\nlibrary: " + os::library_file();
}

// Builds the parser.
void build(CLI::App &app, Arguments &arguments, bool in_shell) {
  // With in_shell set, --config, -v, --version and the shell command itself are left out, so the
  // parser refuses them inside a shell.
  app.description("pvn: read, write and watch values of SCADA nodes, list and administer their databases, "
                  "through libpvn");
  app.add_flag("--json", arguments.json, "one JSON object per line: per item (and sample), name, node or type");
  app.add_flag("-t,--terse", arguments.terse, "values only (read, write, watch)");
  app.add_option("--timeout", arguments.timeout,
                 "seconds a command (or one watch sample) may wait for its nodes; then pvn ends with exit code 1");
  app.add_option("--key-file", arguments.key_file,
                 "file holding the administration key for administrative writes (else $PVN_ADMIN_KEY)");
  if (!in_shell) {
    // The library reads its configuration once, so a shell keeps the one
    // it started with.
    app.add_option("--config", arguments.config, "the configuration file, in place of $PVN_CONFIG and the search");
    app.add_flag("-v,--verbose", arguments.verbose,
                 "the library's event-journal lines on standard error too, as PVN_LOG_STDERR=1 (else syslog only)");
    app.set_version_flag("--version", version_text, "the versions of pvn and of the library");
  }
  // Exactly one command per line; this is what lets run_parsed take get_subcommands().front()
  // without a check.
  app.require_subcommand(1, 1);
  // Lets options of the main parser, such as --json or --timeout, follow the command name, as the
  // shell help promises.
  app.fallthrough();

  const char *const kItemFileHelp = "items from a file, one per line ('-': standard input)";
  CLI::App *read = app.add_subcommand("read", "read items once: NODE:TAG.FIELD = value");
  read->add_option("items", arguments.words, kItemHelp);
  read->add_option("-f,--file", arguments.item_file, kItemFileHelp);

  const char *const kPasswordFdHelp =
      "read the password from this open file descriptor (else it is asked for on the terminal)";
  CLI::App *write = app.add_subcommand("write", "write values: ITEM VALUE [ITEM VALUE]...");
  write->add_option("pairs", arguments.words, "item and value, by the item's type")->required();
  write->add_option("--user", arguments.user, "write under this user's identity (the password is asked for)");
  write->add_option("--password-fd", arguments.password_fd, kPasswordFdHelp);

  CLI::App *watch = app.add_subcommand("watch", "read items every interval; '*' marks a change");
  watch->add_option("items", arguments.words, kItemHelp);
  watch->add_option("-f,--file", arguments.item_file, kItemFileHelp);
  watch->add_option("--interval", arguments.interval, "seconds between samples (0.001 to 86400, default 1)");
  watch->add_option("--count", arguments.count, "number of samples (default: until interrupted)");
  watch->add_flag("--changes", arguments.changes, "print a sample only when a value changed");

  CLI::App *dump = app.add_subcommand("dump", "show each item's names, address, status and value");
  dump->add_option("items", arguments.words, kItemHelp);
  dump->add_option("-f,--file", arguments.item_file, kItemFileHelp);

  // The DDE target and the command text land in the node and file fields.
  CLI::App *exec = app.add_subcommand("exec", "send a command to a DDE application: =APP:TOPIC COMMAND");
  exec->add_option("target", arguments.node, "=APP:TOPIC, a DDE application and its topic")->required();
  exec->add_option("command", arguments.file, "the command text, sent as a DDE execute")->required();

  CLI::App *error = app.add_subcommand("error", "the text of status numbers");
  error->add_option("numbers", arguments.words, "statuses, 0 to 65535")->required();

  const char *const kNodeHelp = "SCADA node name";
  const char *const kTypeHelp = "block type: its name (AI) or number (1 to 149)";
  const char *const kPieceHelp = "names asked for per library call (1 to 1000)";
  CLI::App *tags = app.add_subcommand("tags", "the tags of a block type, one per line");
  tags->add_option("node", arguments.node, kNodeHelp)->required();
  tags->add_option("type", arguments.type, kTypeHelp)->required();
  tags->add_option("--filter", arguments.list.filter, "tag pattern: * any run, ? any one character");
  tags->add_option("--piece", arguments.piece, kPieceHelp);

  CLI::App *fields = app.add_subcommand("fields", "the field names of a block type, one per line");
  fields->add_option("node", arguments.node, kNodeHelp)->required();
  fields->add_option("type", arguments.type, kTypeHelp)->required();
  fields->add_option("--piece", arguments.piece, kPieceHelp);

  CLI::App *nodes = app.add_subcommand("nodes", "the SCADA nodes this machine knows, with the own node: kind and address");
  nodes->add_option("--piece", arguments.piece, kPieceHelp);
  nodes->add_flag("--check", arguments.list.check,
                 "ask each node and show its round-trip time, or the status it gave; with -v, who serves it "
                 "(version, uptime)");

  CLI::App *types = app.add_subcommand("types", "the block-type table: number, name, entries, size, used");
  types->add_option("node", arguments.node, kNodeHelp)->required();

  CLI::App *lookup = app.add_subcommand("lookup", "the database address of items and the node's PDBSN");
  lookup->add_option("items", arguments.words, kItemHelp);
  lookup->add_option("-f,--file", arguments.item_file, kItemFileHelp);

  CLI::App *add_block = app.add_subcommand("add-block", "add a block of a block type under a new tag");
  add_block->add_option("node", arguments.node, kNodeHelp)->required();
  add_block->add_option("tag", arguments.tag, "the new tag (stored in upper case)")->required();
  add_block->add_option("type", arguments.type, kTypeHelp)->required();

  CLI::App *delete_block = app.add_subcommand("delete-block", "take a block off scan and delete it");
  delete_block->add_option("node", arguments.node, kNodeHelp)->required();
  delete_block->add_option("tag", arguments.tag, "the block's tag")->required();
  delete_block->add_flag("--relink", arguments.relink,
                         "the block before it in the chain (A_PREV) takes over its A_NEXT");

  CLI::App *unlock = app.add_subcommand("unlock", "unlock a block, with the administration key");
  unlock->add_option("node", arguments.node, kNodeHelp)->required();
  unlock->add_option("tag", arguments.tag, "the block's tag")->required();

  CLI::App *block = app.add_subcommand("block", "block images: export, import");
  block->require_subcommand(1, 1);
  CLI::App *image_export = block->add_subcommand("export", "write a block's image, with its type, to a file");
  CLI::App *image_import = block->add_subcommand("import", "write a file back into a block of the same type");
  // Export and import get the same three positionals bound to the same fields; only one of them is
  // chosen per parse.
  for (CLI::App *image : {image_export, image_import}) {
    image->add_option("node", arguments.node, kNodeHelp)->required();
    image->add_option("tag", arguments.tag, "the block's tag")->required();
    image->add_option("file", arguments.file, "a local file")->required();
  }
  image_export->add_flag("--force", arguments.force,
                         "replace FILE even when it is not a regular file (a symbolic link, a FIFO, a device)");
  image_import->add_flag("--force", arguments.force, "write an image without a header (no block type) as it is");

  const char *const kDatabaseFileHelp =
      "file in the node's database directory (default: the database's own file)";
  CLI::App *save = app.add_subcommand("save", "make the node save its database");
  save->add_option("node", arguments.node, kNodeHelp)->required();
  save->add_option("file", arguments.file, kDatabaseFileHelp);
  CLI::App *reload = app.add_subcommand("reload", "make the node reload its database");
  reload->add_option("node", arguments.node, kNodeHelp)->required();
  reload->add_option("file", arguments.file, kDatabaseFileHelp);

  // The queue lands in node; run_alarms is given an empty string when none is named.
  CLI::App *alarms = app.add_subcommand("alarms", "the records of an alarm queue, oldest first");
  alarms->add_option("queue", arguments.node, "the queue (default AlmUserQ)");
  alarms->add_flag("--follow", arguments.follow, "then show each new record as it comes, until interrupted");
  CLI::App *send_text = app.add_subcommand("send-text", "file a text as an operator message");
  send_text->add_option("text", arguments.file, "the message")->required();
  CLI::App *send_msg = app.add_subcommand("send-msg", "file a numbered operator message");
  send_msg->add_option("sender", arguments.node, "who sends it: -32768 to 32767, not 0")->required();
  send_msg->add_option("number", arguments.tag, "the message number")->required();
  CLI::App *user = app.add_subcommand("user", "users who may write under their identity: add, passwd, delete, list");
  user->add_option("action", arguments.action, "add, passwd, delete or list")
      ->required()
      ->check(CLI::IsMember({"add", "passwd", "delete", "list"}));
  user->add_option("name", arguments.node, "the user's name");
  user->add_option("--password-fd", arguments.password_fd, kPasswordFdHelp);
  app.add_subcommand("audit", "the audit trail of writes under a user's identity");

  if (!in_shell) {
    CLI::App *shell = app.add_subcommand("shell", "read commands from standard input, one per line");
    shell->add_flag("-q,--quiet", arguments.quiet, "no prompt");
  }
}

// Writes the prefixed message to the error stream and returns kExitBadInput, so callers can return
// its result directly.
int bad_input(const Context &context, const std::string &why) {
  *context.err << message_prefix(context) << display_text(why) << '\n';
  return kExitBadInput;
}

// An option's number into value; false (reported) when it is none.
bool option_number(const Context &context, const char *option, const std::string &text, double min, double max,
                   bool whole, double &value) {
  // Range and wholeness are checked by parse_option_number. Its message is reported, and value is
  // left untouched on failure: "--piece 0" fails the minimum of 1.
  OptionNumber parsed = parse_option_number(option, text, min, max, whole);
  if (!parsed.value) {
    bad_input(context, parsed.error);
    return false;
  }
  value = *parsed.value;
  return true;
}

// The items of a command: its words, then those of its -f file.
int gather_items(const Context &context, const Arguments &arguments, std::istream &input, bool in_shell,
                 std::vector<std::string> &items) {
  // The command-line words come first and the file's lines are appended after them.
  items = arguments.words;
  if (!arguments.item_file.empty()) {
    // In the shell the input stream is the empty one run_shell passes, and the shell's own
    // commands come from elsewhere, so "-f -" is refused outright.
    if (arguments.item_file == "-" && in_shell) {
      return bad_input(context, "-f -: standard input carries the shell's commands; give a file");
    }
    if (std::string why = read_item_file(arguments.item_file, input, items); !why.empty()) {
      return bad_input(context, why);
    }
  }
  if (items.empty()) return bad_input(context, "no items: give ITEM... or -f FILE");
  return kExitOk;
}

int run_parsed(const CLI::App &app, const Arguments &arguments, const Context &base, std::istream &input,
               bool in_shell) {
  // A copy, so that --json, --terse, --key-file or --timeout given on one shell line do not carry
  // over to the next.
  Context context = base;
  context.json = base.json || arguments.json;
  context.terse = base.terse || arguments.terse;
  // Either may come from the base context, for example a shell started with --json; giving the
  // other on a line then fails here.
  if (context.json && context.terse) return bad_input(context, "--json and --terse exclude each other");
  if (!arguments.key_file.empty()) context.key_file = arguments.key_file;
  // The program takes --config before the command (take_config_option);
  // one after it would come too late, the library being set up by then.
  if (!arguments.config.empty()) return bad_input(context, "--config goes before the command");
  // The library reads the variable at each entry of its journal (the
  // program has set it already, before the library was loaded).
  if (arguments.verbose) os::set_environment("PVN_LOG_STDERR", "1");
  // Fractions are allowed, from 0.001 to 86400 seconds; the parsed value replaces the base
  // context's timeout.
  if (!arguments.timeout.empty() &&
      !option_number(context, "--timeout", arguments.timeout, 0.001, kMaxSeconds, false, context.timeout)) {
    return kExitBadInput;
  }
  ListOptions list = arguments.list;
  // With -v, nodes --check also asks who serves each node.
  list.server = arguments.verbose;
  if (!arguments.piece.empty()) {
    double piece = 0;
    if (!option_number(context, "--piece", arguments.piece, 1, kMaxPiece, true, piece)) return kExitBadInput;
    list.piece = static_cast<uint16_t>(piece);
  }
  // The one command chosen by the parser; require_subcommand(1, 1) makes front() valid.
  const CLI::App *chosen = app.get_subcommands().front();
  const std::string &name = chosen->get_name();
  if (name == "shell") {
    StreamLines stream(input);
    // A terminal source supplied by the caller takes precedence; otherwise the shell reads lines
    // from input.
    LineSource &lines = context.terminal != nullptr ? *context.terminal : static_cast<LineSource &>(stream);
    return run_shell(context, lines, arguments.quiet);
  }
  // A problem already recorded on the output ends every other command at once with kExitFailed.
  if (!context.output_problem.empty()) return finish_output(context, kExitFailed);

  WatchOptions watch;
  if (name == "watch") {
    if (!arguments.interval.empty() &&
        !option_number(context, "--interval", arguments.interval, 0.001, kMaxSeconds, false, watch.interval)) {
      return kExitBadInput;
    }
    double count = 0;
    if (!arguments.count.empty()) {
      // Whole numbers from 1 to 1e9; without --count, watch.count keeps its default.
      if (!option_number(context, "--count", arguments.count, 1, kMaxCount, true, count)) return kExitBadInput;
      watch.count = static_cast<uint64_t>(count);
    }
    watch.changes = arguments.changes;
  }
  std::vector<std::string> items;
  if (name == "read" || name == "watch" || name == "dump" || name == "lookup") {
    if (int code = gather_items(context, arguments, input, in_shell, items); code != kExitOk) return code;
  }
  // Watch returns before the guard below is made, since a watch may run without end.
  if (name == "watch") return run_watch(context, items, watch);  // the timeout bounds each sample

  // Every other command may wait as long as the timeout allows.
  WatchdogGuard guard(context.watchdog, context.timeout);
  // -1 is the value run_write and run_user take as "ask the terminal".
  int password_fd = -1;
  if (name == "read") return run_read(context, items);
  if (name == "write" || name == "user") {
    // The password's descriptor is a number; the password itself never
    // comes from the command line.
    if (!arguments.password_fd.empty()) {
      double fd = 0;
      // A whole number from 0 to 65535.
      if (!option_number(context, "--password-fd", arguments.password_fd, 0, 65535, true, fd)) return kExitBadInput;
      password_fd = static_cast<int>(fd);
    }
  }
  if (name == "write") {
    // A descriptor without a user would have no identity to use it for, so it is refused.
    if (arguments.user.empty() && !arguments.password_fd.empty()) {
      return bad_input(context, "--password-fd needs --user");
    }
    // A null user pointer means a plain write without identity.
    return run_write(context, arguments.words,
                     arguments.user.empty() ? nullptr : &arguments.user, password_fd);
  }
  if (name == "alarms") return run_alarms(context, arguments.node, arguments.follow);
  if (name == "send-text") return run_send_text(context, arguments.file);
  if (name == "send-msg") return run_send_msg(context, arguments.node, arguments.tag);
  if (name == "user") return run_user(context, arguments.action, arguments.node, password_fd);
  if (name == "audit") return run_audit(context);
  if (name == "dump") return run_dump(context, items);
  if (name == "exec") return run_exec(context, arguments.node, arguments.file);
  if (name == "error") return run_error(context, arguments.words);
  if (name == "tags") return run_tags(context, arguments.node, arguments.type, list);
  if (name == "fields") return run_fields(context, arguments.node, arguments.type, list);
  if (name == "nodes") return run_nodes(context, list);
  if (name == "types") return run_types(context, arguments.node);
  if (name == "lookup") return run_lookup(context, items);
  if (name == "add-block") return run_add_block(context, arguments.node, arguments.tag, arguments.type);
  if (name == "delete-block") return run_delete_block(context, arguments.node, arguments.tag, arguments.relink);
  if (name == "unlock") return run_unlock(context, arguments.node, arguments.tag);
  if (name == "save") return run_save(context, arguments.node, arguments.file);
  if (name == "reload") return run_reload(context, arguments.node, arguments.file);
  // Only block is left here, and its require_subcommand(1, 1) guarantees one action.
  const std::string &action = chosen->get_subcommands().front()->get_name();
  if (action == "export") {
    return run_block_export(context, arguments.node, arguments.tag, arguments.file, arguments.force);
  }
  return run_block_import(context, arguments.node, arguments.tag, arguments.file, arguments.force);
}

// The first word that names a command: global options and their values
// come before it.
std::vector<std::string>::iterator command_word(std::vector<std::string> &args) {
  // Leading words starting with '-' are options. The value after --timeout, --key-file or --config
  // is skipped: in "--timeout 5 read X", "read" is found, not "5". An empty word counts as a
  // command word.
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it->empty() || (*it)[0] != '-') return it;
    if ((*it == "--timeout" || *it == "--key-file" || *it == "--config") && it + 1 != args.end()) ++it;
  }
  return args.end();
}

int run_words(std::vector<std::string> args, const Context &context, std::istream &input, bool in_shell) {
  CLI::App app{"", "pvn"};
  Arguments arguments;
  build(app, arguments, in_shell);
  auto command = command_word(args);
  // CLI11's own message for an unknown word would not list the commands. In a shell the list ends
  // with help and quit, outside it with shell.
  if (command != args.end() &&
      app.get_subcommands([&](CLI::App *sub) { return sub->check_name(*command); }).empty()) {
    *context.err << message_prefix(context) << "unknown command '" << display_text(*command)
                 << "'; commands: " << kCommandList << (in_shell ? ", help, quit" : ", shell") << '\n';
    return kExitBadInput;
  }
  if (command != args.end() && *command == "block") {
    // The first non-option word after block is its action: "block exprt N T F" is refused here
    // with the two valid actions.
    auto action = std::find_if(command + 1, args.end(), [](const std::string &a) { return a.empty() || a[0] != '-'; });
    if (action != args.end() && *action != "export" && *action != "import") {
      *context.err << message_prefix(context) << "unknown block command '" << display_text(*action)
                   << "'; block commands: export, import\n";
      return kExitBadInput;
    }
  }
  try {
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::CallForHelp &) {
    *context.out << app.help();
    return finish_output(context, kExitOk);
  } catch (const CLI::CallForAllHelp &) {
    *context.out << app.help("", CLI::AppFormatMode::All);
    return finish_output(context, kExitOk);
  } catch (const CLI::CallForVersion &e) {
    *context.out << e.what() << '\n';
    return finish_output(context, kExitOk);
  } catch (const CLI::ParseError &e) {
    *context.err << message_prefix(context) << display_text(e.what()) << "\n";
    // The --help hint is printed only outside the shell; the shell has its own help command.
    if (!in_shell) *context.err << "Run with --help for more information.\n";
    return kExitBadInput;
  }
  return run_parsed(app, arguments, context, input, in_shell);
}

// Only writes to the output stream; the caller runs finish_output to learn whether it arrived.
void print_shell_help(const Context &context) {
  *context.out << "Commands, one per line (quote values with blanks: write TAG.A_DESC \"two words\"):\n"
                  "  read ITEM... [-f FILE]            read items once\n"
                  "  write ITEM VALUE [ITEM VALUE]...  write values\n"
                  "  watch ITEM... [--interval S] [--count N] [--changes]\n"
                  "                                    read every interval; Ctrl-C ends the watch\n"
                  "  dump ITEM...                      names, address, status and value\n"
                  "  error N...                        the text of statuses\n"
                  "  tags NODE TYPE [--filter PATTERN] the tags of a block type\n"
                  "  fields NODE TYPE                  the field names of a block type\n"
                  "  nodes                             the SCADA nodes this machine knows\n"
                  "  types NODE                        the block-type table\n"
                  "  lookup ITEM...                    database address and PDBSN\n"
                  "  add-block NODE TAG TYPE           add a block\n"
                  "  delete-block NODE TAG [--relink]  delete a block\n"
                  "  block export|import NODE TAG FILE a block's image to or from a file\n"
                  "  save NODE [FILE], reload NODE [FILE]\n"
                  "                                    save or reload the node's database\n"
                  "  help                              this text; COMMAND --help for details\n"
                  "  quit, exit                        end the shell (so does the end of input)\n"
                  "ITEM is NODE:TAG.FIELD, or TAG.FIELD for the own node; --json, --terse and\n"
                  "--timeout S go before or after the command.\n";
}

}  // namespace

// Scans only the leading options, stopping at the first non-option word or "--". It removes
// "--config FILE" (two words) or "--config=FILE" (one), returns FILE, and leaves args without it
// for the parser. The value after --timeout or --key-file is skipped, so in "--key-file --config
// read", "--config" is the key file. With no --config before the command it returns nullopt.
std::optional<std::string> take_config_option(std::vector<std::string> &args) {
  for (auto it = args.begin(); it != args.end() && !it->empty() && (*it)[0] == '-'; ++it) {
    if (*it == "--") break;
    if (*it == "--config" && it + 1 != args.end()) {
      std::string file = *(it + 1);
      args.erase(it, it + 2);
      return file;
    }
    if (it->rfind("--config=", 0) == 0) {
      std::string file = it->substr(9);
      args.erase(it);
      return file;
    }
    if ((*it == "--timeout" || *it == "--key-file") && it + 1 != args.end()) ++it;
  }
  return std::nullopt;
}

// Finds -v or --verbose among the leading options, with the same skipping as take_config_option; a
// -v after the command is not seen here but is handled by run_parsed.
bool has_verbose_option(const std::vector<std::string> &args) {
  for (auto it = args.begin(); it != args.end() && !it->empty() && (*it)[0] == '-'; ++it) {
    if (*it == "--") break;
    if (*it == "-v" || *it == "--verbose") return true;
    if ((*it == "--timeout" || *it == "--key-file" || *it == "--config") && it + 1 != args.end()) ++it;
  }
  return false;
}

// The program's own command line, never in_shell, so --config, -v, --version and shell are
// accepted.
int run_arguments(const std::vector<std::string> &args, const Context &context, std::istream &input) {
  return run_words(args, context, input, false);
}

int run_shell(const Context &base, LineSource &lines, bool quiet) {
  // Without a terminal or with -q, no prompt is shown and no newline is written at the end.
  const bool prompt = lines.terminal() && !quiet;
  int worst = kExitOk;
  std::string line;
  for (std::size_t number = 1;; ++number) {
    if (prompt) *base.err << kPrompt << std::flush;
    LineSource::Read got = lines.read_line(line);
    if (got == LineSource::Read::kEnd) break;
    if (got == LineSource::Read::kInterrupted) {
      // As shells do: the line is dropped and a new prompt shown.
      if (prompt) *base.err << '\n';
      // An interrupted line is not counted, so the numbers in messages stay those of the lines
      // read.
      --number;
      continue;
    }
    Context context = base;
    if (!lines.terminal()) context.line_label = "line " + std::to_string(number) + ": ";
    WordSplit split = split_words(line);
    if (!split.words) {
      *context.err << message_prefix(context) << split.error << '\n';
      // A line that cannot be split is reported and skipped; the shell goes on, and the exit code
      // records it.
      worst = std::max(worst, static_cast<int>(kExitBadInput));
      continue;
    }
    const std::vector<std::string> &words = *split.words;
    if (words.empty()) continue;
    if (words.front() == "quit" || words.front() == "exit") break;
    if (words.front() == "help" || words.front() == "?") {
      print_shell_help(context);
      // Help that cannot be written ends the shell with kExitFailed at once.
      if (finish_output(context, kExitOk) != kExitOk) return kExitFailed;
      continue;
    }
    // Clears the stop flag before each command, so a stop set during an earlier one does not end
    // this one.
    if (context.stop != nullptr) *context.stop = 0;
    std::istringstream no_input;  // "-f -" is refused in the shell
    // The shell's input is not handed on; an item file of "-" is refused anyway.
    int code = run_words(words, context, no_input, true);
    // The shell's result is the highest exit code among its lines; later successes do not lower
    // it.
    worst = std::max(worst, code);
    // Results that cannot be written end the shell: nothing after would be seen.
    if (output_failed(context)) break;
  }
  // Ends the prompt line at the end of input, so what follows starts on a fresh line.
  if (prompt) *base.err << '\n';
  return worst;
}

// Splits a shell line much as a POSIX shell does. Blanks separate words. Single quotes keep
// everything literally. Double quotes let a backslash take the next character. A backslash outside
// quotes takes the next character. Quoted and unquoted runs join into one word: ab"c d" gives "abc
// d", and "" gives one empty word.
WordSplit split_words(std::string_view line) {
  WordSplit result;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) {
        result.error = "a backslash ends the line";
        return result;
      }
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) {
    // For example, an open double quote reads: unterminated "quote".
    result.error = std::string("unterminated ") + quote + "quote" + quote;
    return result;
  }
  if (in_word) words.push_back(std::move(word));
  result.words = std::move(words);
  return result;
}

// Appends the file's items to items and returns an empty string on success, else the message to
// report. "-" reads input instead of a file. Each line is trimmed of blanks and tabs, and of a
// trailing carriage return from files with CRLF line ends. Empty lines and lines starting with '#'
// are skipped.
std::string read_item_file(const std::string &path, std::istream &input, std::vector<std::string> &items) {
  std::ifstream file;
  std::istream *in = &input;
  const std::string shown = path == "-" ? "standard input" : path;
  if (path != "-") {
    file.open(path);
    // errno is that of the failed open, giving the system's reason, such as a missing file.
    if (!file) return "cannot read the item file " + path + ": " + std::generic_category().message(errno);
    in = &file;
  }
  std::size_t added = 0;
  for (std::string line; std::getline(*in, line);) {
    std::string_view item = line;
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r')) item.remove_suffix(1);
    if (item.empty() || item.front() == '#') continue;
    // The 100000th item is accepted and the 100001st fails; the items appended before stay in the
    // vector, but the caller reports the error and runs nothing.
    if (++added > kMaxItemsInFile) {
      return shown + " holds more than " + std::to_string(kMaxItemsInFile) + " items";
    }
    items.emplace_back(item);
  }
  // bad() marks a failed read; the fail and eof bits that end getline at the file's end are
  // normal.
  if (in->bad()) return "cannot read the item file " + shown;
  return {};
}

}  // namespace pvn::cli
