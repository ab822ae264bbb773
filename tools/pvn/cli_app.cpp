#include "tools/pvn/cli_app.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>

#include "tools/pvn/admin_commands.h"

namespace pvn::cli {
namespace {

constexpr const char *kPrompt = "pvn> ";

struct Arguments {
  bool json = false;
  bool quiet = false;
  std::vector<std::string> words;  // items, pairs or numbers
  double interval = 1.0;
  uint64_t count = 0;              // 0: no --count
  std::string node;
  std::string tag;
  std::string type;
  std::string file;
  bool relink = false;
  ListOptions list;
};

const char *const kCommandList =
    "read, write, watch, dump, error, tags, fields, nodes, types, lookup, add-block, delete-block, block, save, "
    "reload";

const char *const kItemHelp =
    "items as NODE:TAG.FIELD, or TAG.FIELD for the own node ($PVN_NODE, else DEMO)";

// Builds the parser; run names the subcommand that was chosen.
void build(CLI::App &app, Arguments &arguments, bool in_shell) {
  app.description("pvn: read, write and watch values of SCADA nodes, list and administer their databases, "
                  "through libpvn");
  app.add_flag("--json", arguments.json, "one JSON object per line: per item (and sample), name, node or type");
  app.require_subcommand(1, 1);
  app.fallthrough();

  CLI::App *read = app.add_subcommand("read", "read items once: NODE:TAG.FIELD = value");
  read->add_option("items", arguments.words, kItemHelp)->required();

  CLI::App *write = app.add_subcommand("write", "write values: ITEM VALUE [ITEM VALUE]...");
  write->add_option("pairs", arguments.words, "item and value, by the item's type")->required();

  CLI::App *watch = app.add_subcommand("watch", "read items every interval; '*' marks a change");
  watch->add_option("items", arguments.words, kItemHelp)->required();
  watch->add_option("--interval", arguments.interval, "seconds between samples (default 1)")
      ->check(CLI::Range(0.001, 86400.0));
  watch->add_option("--count", arguments.count, "number of samples (default: until interrupted)")
      ->check(CLI::Range(uint64_t{1}, UINT64_MAX));

  CLI::App *dump = app.add_subcommand("dump", "show each item's names, address, status and value");
  dump->add_option("items", arguments.words, kItemHelp)->required();

  CLI::App *error = app.add_subcommand("error", "the text of status numbers");
  error->add_option("numbers", arguments.words, "statuses, 0 to 65535")->required();

  const char *const kNodeHelp = "SCADA node name";
  const char *const kTypeHelp = "block type: its name (AI) or number (1 to 149)";
  const char *const kPieceHelp = "names asked for per library call (1 to 1000)";
  CLI::App *tags = app.add_subcommand("tags", "the tags of a block type, one per line");
  tags->add_option("node", arguments.node, kNodeHelp)->required();
  tags->add_option("type", arguments.type, kTypeHelp)->required();
  tags->add_option("--filter", arguments.list.filter, "tag pattern: * any run, ? any one character");
  tags->add_option("--piece", arguments.list.piece, kPieceHelp)->check(CLI::Range(1, int{kMaxPiece}));

  CLI::App *fields = app.add_subcommand("fields", "the field names of a block type, one per line");
  fields->add_option("node", arguments.node, kNodeHelp)->required();
  fields->add_option("type", arguments.type, kTypeHelp)->required();
  fields->add_option("--piece", arguments.list.piece, kPieceHelp)->check(CLI::Range(1, int{kMaxPiece}));

  CLI::App *nodes = app.add_subcommand("nodes", "the SCADA nodes this machine knows, with the own node");
  nodes->add_option("--piece", arguments.list.piece, kPieceHelp)->check(CLI::Range(1, int{kMaxPiece}));

  CLI::App *types = app.add_subcommand("types", "the block-type table: number, name, entries, size, used");
  types->add_option("node", arguments.node, kNodeHelp)->required();

  CLI::App *lookup = app.add_subcommand("lookup", "the database address of items and the node's PDBSN");
  lookup->add_option("items", arguments.words, kItemHelp)->required();

  CLI::App *add_block = app.add_subcommand("add-block", "add a block of a block type under a new tag");
  add_block->add_option("node", arguments.node, kNodeHelp)->required();
  add_block->add_option("tag", arguments.tag, "the new tag (stored in upper case)")->required();
  add_block->add_option("type", arguments.type, kTypeHelp)->required();

  CLI::App *delete_block = app.add_subcommand("delete-block", "take a block off scan and delete it");
  delete_block->add_option("node", arguments.node, kNodeHelp)->required();
  delete_block->add_option("tag", arguments.tag, "the block's tag")->required();
  delete_block->add_flag("--relink", arguments.relink,
                         "the block before it in the chain (A_PREV) takes over its A_NEXT");

  CLI::App *block = app.add_subcommand("block", "block images: export, import");
  block->require_subcommand(1, 1);
  CLI::App *image_export = block->add_subcommand("export", "write a block's image to a file");
  CLI::App *image_import = block->add_subcommand("import", "write a file back into a block (same size)");
  for (CLI::App *image : {image_export, image_import}) {
    image->add_option("node", arguments.node, kNodeHelp)->required();
    image->add_option("tag", arguments.tag, "the block's tag")->required();
    image->add_option("file", arguments.file, "a local file")->required();
  }

  const char *const kDatabaseFileHelp =
      "file in the node's database directory (default: the database's own file)";
  CLI::App *save = app.add_subcommand("save", "make the node save its database");
  save->add_option("node", arguments.node, kNodeHelp)->required();
  save->add_option("file", arguments.file, kDatabaseFileHelp);
  CLI::App *reload = app.add_subcommand("reload", "make the node reload its database");
  reload->add_option("node", arguments.node, kNodeHelp)->required();
  reload->add_option("file", arguments.file, kDatabaseFileHelp);

  if (!in_shell) {
    CLI::App *shell = app.add_subcommand("shell", "read commands from standard input, one per line");
    shell->add_flag("-q,--quiet", arguments.quiet, "no prompt");
  }
}

int run_parsed(const CLI::App &app, const Arguments &arguments, const Context &base, std::istream &input) {
  Context context = base;
  context.json = base.json || arguments.json;
  const CLI::App *chosen = app.get_subcommands().front();
  const std::string &name = chosen->get_name();
  if (name == "read") return run_read(context, arguments.words);
  if (name == "write") return run_write(context, arguments.words);
  if (name == "dump") return run_dump(context, arguments.words);
  if (name == "error") return run_error(context, arguments.words);
  if (name == "shell") return run_shell(context, input, arguments.quiet);
  if (name == "tags") return run_tags(context, arguments.node, arguments.type, arguments.list);
  if (name == "fields") return run_fields(context, arguments.node, arguments.type, arguments.list);
  if (name == "nodes") return run_nodes(context, arguments.list);
  if (name == "types") return run_types(context, arguments.node);
  if (name == "lookup") return run_lookup(context, arguments.words);
  if (name == "add-block") return run_add_block(context, arguments.node, arguments.tag, arguments.type);
  if (name == "delete-block") return run_delete_block(context, arguments.node, arguments.tag, arguments.relink);
  if (name == "save") return run_save(context, arguments.node, arguments.file);
  if (name == "reload") return run_reload(context, arguments.node, arguments.file);
  if (name == "block") {
    const std::string &action = chosen->get_subcommands().front()->get_name();
    if (action == "export") return run_block_export(context, arguments.node, arguments.tag, arguments.file);
    return run_block_import(context, arguments.node, arguments.tag, arguments.file);
  }
  WatchOptions options;
  options.interval = arguments.interval;
  if (arguments.count != 0) options.count = arguments.count;
  return run_watch(context, arguments.words, options);
}

int run_words(std::vector<std::string> args, const Context &context, std::istream &input, bool in_shell) {
  CLI::App app{"", "pvn"};
  Arguments arguments;
  build(app, arguments, in_shell);
  // The global options take no value, so the first word that is not an
  // option names the command.
  auto command = std::find_if(args.begin(), args.end(), [](const std::string &a) { return a.empty() || a[0] != '-'; });
  if (command != args.end() &&
      app.get_subcommands([&](CLI::App *sub) { return sub->check_name(*command); }).empty()) {
    *context.err << "pvn: unknown command '" << *command << "'; commands: " << kCommandList
                 << (in_shell ? ", help, quit" : ", shell") << '\n';
    return kExitBadInput;
  }
  if (command != args.end() && *command == "block") {
    auto action = std::find_if(command + 1, args.end(), [](const std::string &a) { return a.empty() || a[0] != '-'; });
    if (action != args.end() && *action != "export" && *action != "import") {
      *context.err << "pvn: unknown block command '" << *action << "'; block commands: export, import\n";
      return kExitBadInput;
    }
  }
  try {
    std::reverse(args.begin(), args.end());  // CLI11 takes them last first
    app.parse(args);
  } catch (const CLI::CallForHelp &) {
    *context.out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp &) {
    *context.out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError &e) {
    *context.err << "pvn: " << e.what() << "\n";
    if (!in_shell) *context.err << "Run with --help for more information.\n";
    return kExitBadInput;
  }
  return run_parsed(app, arguments, context, input);
}

void print_shell_help(const Context &context) {
  *context.out << "Commands, one per line (quote values with blanks: write TAG.A_DESC \"two words\"):\n"
                  "  read ITEM...                      read items once\n"
                  "  write ITEM VALUE [ITEM VALUE]...  write values\n"
                  "  watch ITEM... [--interval S] [--count N]\n"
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
                  "ITEM is NODE:TAG.FIELD, or TAG.FIELD for the own node.\n";
}

}  // namespace

int run_arguments(const std::vector<std::string> &args, const Context &context, std::istream &input) {
  return run_words(args, context, input, false);
}

int run_shell(const Context &context, std::istream &input, bool quiet) {
  int worst = kExitOk;
  std::string line;
  while (true) {
    if (!quiet) *context.err << kPrompt << std::flush;
    if (!std::getline(input, line)) break;
    WordSplit split = split_words(line);
    if (!split.words) {
      *context.err << "pvn: " << split.error << '\n';
      worst = std::max(worst, static_cast<int>(kExitBadInput));
      continue;
    }
    const std::vector<std::string> &words = *split.words;
    if (words.empty()) continue;
    if (words.front() == "quit" || words.front() == "exit") break;
    if (words.front() == "help" || words.front() == "?") {
      print_shell_help(context);
      continue;
    }
    if (context.stop != nullptr) *context.stop = 0;
    int code = run_words(words, context, input, true);
    worst = std::max(worst, code);
  }
  if (!quiet) *context.err << '\n';
  return worst;
}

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
    result.error = std::string("unterminated ") + quote + "quote" + quote;
    return result;
  }
  if (in_word) words.push_back(std::move(word));
  result.words = std::move(words);
  return result;
}

}  // namespace pvn::cli
