/*
 * Reads a process database from TOML text and writes one back as text. Loader::run checks nesting
 * depth and an estimate of parsed memory before parsing, then walks [database] settings,
 * [types.NAME] tables and [[block]] entries in that order. It then checks the [end] block count
 * and finally resolves A_NEXT links into chains. Each check records its first failure in the
 * loader's error state, and run turns that into a LoadResult. serialize_database emits the same
 * sections, writing one form per value family, and check_saved_text confirms that such text
 * reloads to the same structure hash.
 */
#include "services/pdb/loader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <toml++/toml.h>

#include "common/name_fold.h"
#include "services/config/toml_shape.h"
#include "services/pdb/status.h"
#include "services/pdb/values.h"

namespace pvn::pdb {

namespace {

// A load error: where, and what.
struct LoadError {
  toml::source_position at{};
  std::string what;
};

// Memory a block takes beside its values: its table entries and its place
// in the tag index (which doubles as it grows).
constexpr uint64_t kBlockOverhead = 160;

// Rounds up to whole mebibytes by adding 2^20-1 before shifting, so 1 byte gives "1 MiB" and
// 1048577 bytes give "2 MiB".
std::string mebibytes(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

// Holds the state of one load: the database being built, pending A_NEXT links, the first error and
// the memory estimates. It is made fresh for each parse_database call, and run is called once.
class Loader {
 public:
  Loader(std::string source, const LoadLimits &limits) : source_(std::move(source)), limits_(limits) {}

  // Returns a result holding the database only when every step passes. Otherwise the result
  // carries a status and a message and no database.
  LoadResult run(std::string_view text) {
    LoadResult result;
    // The parser recurses once per level: nesting is checked first.
    const config::TomlShape shape = config::toml_shape(text);
    if (shape.too_deep) {
      // The shape scan's line and column become the reported position, because no parser position
      // exists yet.
      return fail({static_cast<toml::source_index>(shape.line), static_cast<toml::source_index>(shape.column)},
                  "tables and arrays nest deeper than " + std::to_string(config::kMaxTomlDepth) + " levels");
    }
    // So is the memory the parsed text will take.
    parsed_bytes_ = shape.parsed_bytes(text.size());
    // Refusing here keeps an oversized text from ever being parsed.
    if (parsed_bytes_ > limits_.max_memory) return over_limit(parsed_bytes_, "once parsed");
    toml::table root;
    try {
      // Failures arrive as toml::parse_error and are reported at the start of the failing region.
      root = toml::parse(text, source_);
    } catch (const toml::parse_error &e) {
      return fail(e.source().begin, std::string(e.description()));
    }
    db_ = std::make_unique<Database>();
    if (!load(root)) {
      // reserve_blocks is the only step that sets error_status_ to the memory status. Every other
      // failure is reported as a malformed file at error_'s position.
      if (error_status_ == kOverMemoryLimit) return over_limit(needed_, "with its blocks");
      return fail(error_.at, error_.what);
    }
    // The structure hash is taken before shrink. It is the same hash that check_saved_text
    // compares after a reload.
    db_->pdbsn = db_->structure_hash();
    db_->shrink();
    result.database = std::move(db_);
    return result;
  }

 private:
  // An A_NEXT value waiting to be linked. The target may be defined later in the file, so links
  // are only resolved once every block exists. The block is kept by type and IPN, and the target
  // name is already folded.
  struct Link {
    BlockType *type;
    int16_t ipn;
    std::string target;
    toml::source_position at;
  };

  LoadResult over_limit(uint64_t bytes, const char *when) const {
    LoadResult r;
    r.status = kOverMemoryLimit;
    r.message = source_ + ": the database would take about " + mebibytes(bytes) + " of memory " + when +
                ", more than its limit of " + mebibytes(limits_.max_memory) + " ([pdb] max_memory)";
    return r;
  }

  // Formats "SOURCE:LINE:COLUMN: WHAT", using toml++'s one-based positions.
  LoadResult fail(toml::source_position at, std::string what) const {
    LoadResult r;
    r.status = kFileMalformed;
    r.message = source_ + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
                what;
    return r;
  }

  // Returns false so that callers can write "return error(...)". Every caller stops on that false,
  // so error_ keeps the first failure.
  bool error(const toml::source_region &where, std::string what) {
    error_.at = where.begin;
    error_.what = std::move(what);
    return false;
  }

  // Every comparison of type names, field names and link targets goes through this fold, which
  // makes them ignore case.
  static std::string upper(std::string_view s) { return names::folded(s); }

  bool load(const toml::table &root) {
    // Unknown top-level keys are refused before any section is read, so a misspelt section is
    // reported even when later sections are also bad.
    for (auto &&[key, node] : root) {
      const std::string k(key.str());
      if (k != "database" && k != "types" && k != "block" && k != "end") {
        return error(key.source(), "unknown section \"" + k +
                                       "\" (expected [database], [types.NAME], [[block]] or [end])");
      }
    }
    if (const toml::node *n = root.get("database")) {
      if (!n->is_table()) return error(n->source(), "\"database\" must be a table");
      if (!load_settings(*n->as_table())) return false;
    }
    if (const toml::node *n = root.get("types")) {
      if (!n->is_table()) return error(n->source(), "\"types\" must be a table of types");
      if (!load_types(*n->as_table())) return false;
    }
    // Blocks come after types because a block's type and its IPN range come from the type tables.
    // check_end runs after the blocks because it counts them. link_chains runs last because it
    // needs every tag.
    if (const toml::node *n = root.get("block")) {
      if (!n->is_array_of_tables()) return error(n->source(), "blocks are written [[block]]");
      if (!load_blocks(*n->as_array())) return false;
    }
    return check_end(root.get("end")) && link_chains();
  }

  // A saved file counts its blocks at its start and ends with [end]: a file
  // that was cut short, even at a block's end, is told from a smaller one.
  bool check_end(const toml::node *end) {
    const auto count = static_cast<int64_t>(db_->block_count());
    auto counted = [&](const toml::node &n, const char *where) {
      // Callers run integer_in on the node first, so as_integer is not null here.
      if (n.as_integer()->get() == count) return true;
      return error(n.source(), std::string(where) + " counts " + std::to_string(n.as_integer()->get()) +
                                   " blocks, but the file holds " + std::to_string(count) +
                                   ": it is incomplete");
    };
    if (end != nullptr) {
      if (!end->is_table()) return error(end->source(), "[end] must be a table");
      for (auto &&[k, v] : *end->as_table()) {
        if (k.str() != "blocks") return error(k.source(), "unknown key \"" + std::string(k.str()) + "\" in [end] (expected blocks)");
      }
      const toml::node *n = end->as_table()->get("blocks");
      if (n == nullptr) return error(end->source(), "[end] needs blocks = COUNT");
      int64_t ignored = 0;
      if (!integer_in(*n, 0, std::numeric_limits<int64_t>::max(), "blocks", ignored) || !counted(*n, "[end]")) return false;
    }
    // declared_blocks_ is set only when [database] has blocks. A file without that key needs no
    // [end]. A file with it must end in [end], and both counts must match the blocks read: for
    // example, blocks = 3 with only two [[block]] tables fails here.
    if (declared_blocks_ != nullptr) {
      if (end == nullptr) {
        return error(declared_blocks_->source(),
                     "the file ends before its [end] marker: it was cut short (a save that did not finish?)");
      }
      if (!counted(*declared_blocks_, "[database] blocks")) return false;
    }
    return true;
  }

  bool load_settings(const toml::table &t) {
    for (auto &&[key, node] : t) {
      const std::string k(key.str());
      const auto *s = node.as_string();
      // The value is folded, so "run" is accepted as well as "RUN". A value that is not a string
      // becomes empty and is refused.
      if (k == "scan") {
        const std::string v = s ? upper(s->get()) : std::string();
        if (v != "RUN" && v != "STOP") return error(node.source(), "scan must be \"RUN\" or \"STOP\"");
        db_->scan_running = v == "RUN";
      } else if (k == "blocks") {
        int64_t ignored = 0;
        if (!integer_in(node, 0, std::numeric_limits<int64_t>::max(), "blocks", ignored)) return false;
        // Keeps a pointer into the parsed root table. That table lives in run until load returns,
        // so check_end can still read the node.
        declared_blocks_ = &node;
      } else if (k == "pseudo_fields") {
        // Unlike scan, pseudo_fields is compared exactly, without folding.
        const std::string v = s ? s->get() : std::string();
        if (v != "all" && v != "legacy") {
          return error(node.source(), "pseudo_fields must be \"all\" or \"legacy\"");
        }
        db_->legacy = v == "legacy";
      } else {
        return error(key.source(), "unknown setting \"" + k + "\" (expected scan, pseudo_fields, blocks)");
      }
    }
    return true;
  }

  // Both bounds are inclusive. A floating-point or string node fails like an out-of-range one, and
  // out is left unchanged on failure.
  bool integer_in(const toml::node &node, int64_t low, int64_t high, const std::string &what,
                  int64_t &out) {
    const auto *i = node.as_integer();
    if (i == nullptr || i->get() < low || i->get() > high) {
      return error(node.source(), what + " must be an integer from " + std::to_string(low) +
                                      " to " + std::to_string(high));
    }
    out = i->get();
    return true;
  }

  bool load_types(const toml::table &types) {
    // Types of the node's own first (they need their numbers), then the
    // table sizes of any type. Names differ without regard to case: a
    // saved file writes them in upper case.
    std::unordered_map<std::string, toml::source_position> seen;
    // toml::table iterates by key, not by file position, so two spellings of one name may come in
    // either order.
    for (auto &&[key, node] : types) {
      const std::string name = upper(key.str());
      if (const auto [it, fresh] = seen.emplace(name, key.source().begin); !fresh) {
        // The table is in key order: name the later of the two.
        const bool later = it->second.line > key.source().begin.line;
        const toml::source_position first = later ? key.source().begin : it->second;
        // The error is placed at whichever of the two definitions has the higher line, and the
        // message names the other one's line.
        return error(later ? toml::source_region{it->second, it->second, nullptr} : key.source(),
                     "type " + name + " is defined twice (type names ignore case; first at line " +
                         std::to_string(first.line) + ")");
      }
      if (!node.is_table()) return error(node.source(), "type " + name + " must be a table");
      const toml::table &t = *node.as_table();
      BlockType *type = db_->type_by_name(name);
      // A type that the new database already holds as standard may only have its table size
      // changed. Any other name is defined from its own number and fields.
      if (type != nullptr && type->standard) {
        for (auto &&[k, v] : t) {
          if (k.str() != "entries") {
            return error(k.source(), "the standard type " + name + " takes only \"entries\"");
          }
        }
      } else if (!define_type(name, key.source(), t)) {
        return false;
      }
      // Looked up again because define_type has just added the type, and the earlier result was
      // null for it.
      type = db_->type_by_name(name);
      if (const toml::node *e = t.get("entries")) {
        int64_t entries = 0;
        if (!integer_in(*e, 1, kMaxEntries, "entries", entries)) return false;
        type->entries = static_cast<int16_t>(entries);
      }
    }
    return true;
  }

  // Builds a node-defined type. It needs a valid name, only the keys number, entries and fields,
  // and a type number not used by any type already in the database.
  bool define_type(const std::string &name, const toml::source_region &where,
                   const toml::table &t) {
    if (!valid_type_name(name)) {
      return error(where, "type name \"" + name +
                              "\" must be 1 to 4 letters, digits or _, beginning with a letter");
    }
    for (auto &&[k, v] : t) {
      if (k.str() != "number" && k.str() != "entries" && k.str() != "fields") {
        return error(k.source(), "unknown key \"" + std::string(k.str()) + "\" (expected number, entries, fields)");
      }
    }
    const toml::node *n = t.get("number");
    if (n == nullptr) return error(where, "type " + name + " needs a number from 1 to 149");
    int64_t number = 0;
    if (!integer_in(*n, 1, kMaxTypes - 1, "a type number", number)) return false;
    if (const BlockType *other = db_->type(static_cast<int>(number))) {
      return error(n->source(), "type number " + std::to_string(number) + " is taken by " +
                                    std::string(other->name_view()));
    }
    TypeBuilder builder(static_cast<uint8_t>(number), name, Behaviour::kNone, false);
    if (const toml::node *f = t.get("fields")) {
      const toml::array *fields = f->as_array();
      if (fields == nullptr) return error(f->source(), "fields must be a list of \"NAME\" or \"NAME:SIZE\"");
      for (const toml::node &item : *fields) {
        const auto *s = item.as_string();
        if (s == nullptr) return error(item.source(), "a field is written \"NAME\" or \"NAME:SIZE\"");
        std::string_view entry = s->get();
        uint16_t size = 0;
        // "NAME:SIZE" splits at the first colon, and the size must be all decimal digits up to
        // 1024. For example, "DESC:40" gives DESC with size 40, while "X:", "X:+5" and "X:12a" are
        // refused. Without a colon, size 0 is passed to the builder.
        if (const auto colon = entry.find(':'); colon != std::string_view::npos) {
          const std::string_view digits = entry.substr(colon + 1);
          unsigned value = 0;
          const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
          if (ec != std::errc() || end != digits.data() + digits.size() || value > 1024) {
            return error(item.source(), "bad field size in \"" + std::string(entry) + "\"");
          }
          size = static_cast<uint16_t>(value);
          entry = entry.substr(0, colon);
        }
        // add_field reports a refusal as a non-empty reason, which is reported at the list item.
        if (std::string why = builder.add_field(entry, size); !why.empty()) {
          return error(item.source(), why);
        }
      }
    }
    db_->add_type(builder.finish());
    return true;
  }

  // Runs three passes over the blocks. The first checks tags and types and places blocks with an
  // explicit IPN. The second places the rest. The third loads field values once every block, and
  // so every tag, exists. For example, with A (no ipn), B (ipn = 0) and C (no ipn), B takes entry
  // 0 before A and C look for free entries.
  bool load_blocks(const toml::array &blocks) {
    struct Pending {
      const toml::table *table;
      BlockType *type;
      int16_t ipn;
      std::string tag;
    };
    if (!reserve_blocks(blocks)) return false;
    std::vector<Pending> pending;
    std::unordered_map<std::string, toml::source_position> tags;
    // Tags, types and explicit IPNs first; blocks without an IPN then take
    // the lowest free entries in file order.
    for (const toml::node &node : blocks) {
      // load checked is_array_of_tables, so every element is a table.
      const toml::table &t = *node.as_table();
      Pending p{&t, nullptr, -1, {}};
      const toml::node *tag = t.get("tag");
      if (tag == nullptr || !tag->is_string()) return error(t.source(), "a block needs tag = \"NAME\"");
      // check_tag writes the accepted form of the tag into p.tag. That form is what duplicates are
      // compared on and what the block is stored under.
      const uint16_t rule = check_tag(tag->as_string()->get(), p.tag);
      if (rule == kTagTooLong) return error(tag->source(), "a tag holds at most 30 bytes");
      if (rule == kBlockExists) return error(tag->source(), "the tag SYSTEM is reserved");
      if (rule != kOk) return error(tag->source(), "a tag must not be empty or hold control characters");
      if (const auto [it, fresh] = tags.emplace(p.tag, tag->source().begin); !fresh) {
        return error(tag->source(), "tag " + p.tag + " is defined twice (first at line " +
                                        std::to_string(it->second.line) + ")");
      }
      const toml::node *type = t.get("type");
      if (type == nullptr || !type->is_string()) {
        return error(t.source(), "block " + p.tag + " needs type = \"NAME\"");
      }
      p.type = db_->type_by_name(upper(type->as_string()->get()));
      if (p.type == nullptr) {
        return error(type->source(), "unknown block type \"" + type->as_string()->get() + "\"");
      }
      if (const toml::node *ipn = t.get("ipn")) {
        int64_t v = 0;
        // The upper bound comes from entries, which load_types has already applied. An IPN past
        // the table is refused here rather than when the block is added.
        if (!integer_in(*ipn, 0, p.type->entries - 1, "ipn", v)) return false;
        p.ipn = static_cast<int16_t>(v);
        if (db_->block_at(p.type->number, p.ipn)) {
          return error(ipn->source(), "ipn " + std::to_string(v) + " of type " +
                                          std::string(p.type->name_view()) + " is taken");
        }
        // Adding the block at once lets a later explicit IPN see the conflict, and keeps free_ipn
        // from handing this entry to a block without an IPN.
        db_->add_block(*p.type, p.ipn, p.tag);
      }
      pending.push_back(std::move(p));
    }
    for (Pending &p : pending) {
      if (p.ipn >= 0) continue;
      p.ipn = db_->free_ipn(*p.type);
      if (p.ipn < 0) {
        return error(p.table->source(), "the table of type " + std::string(p.type->name_view()) +
                                            " is full (entries)");
      }
      db_->add_block(*p.type, p.ipn, p.tag);
    }
    for (const Pending &p : pending) {
      if (!load_fields(*p.table, db_->block_at(p.type->number, p.ipn))) return false;
    }
    return true;
  }

  // Counts the blocks of each type: a database that would take more memory
  // than its limit is refused before any block is made; else each type's
  // storage is taken at once, at its final size.
  bool reserve_blocks(const toml::array &blocks) {
    std::array<uint64_t, kMaxTypes> count{};
    for (const toml::node &node : blocks) {
      const toml::node *type = node.as_table()->get("type");
      if (type == nullptr || !type->is_string()) continue;
      if (const BlockType *t = db_->type_by_name(upper(type->as_string()->get()))) ++count[t->number];
    }
    needed_ = parsed_bytes_;
    db_->for_each_type([&](const BlockType &t) {
      // The count is capped at the table size, since extra blocks are refused as a full table. For
      // example, 10 blocks of size 200 in a 100-entry type add 10*(200+160) + 2*100 = 3800 bytes
      // to the estimate.
      const uint64_t n = std::min<uint64_t>(count[t.number], static_cast<uint64_t>(t.entries));
      needed_ += n * (t.block_size + kBlockOverhead) + uint64_t{2} * static_cast<uint64_t>(t.entries);
    });
    // error_ is not set on this path. run sees error_status_ and reports needed_ as a memory limit
    // instead.
    if (needed_ > limits_.max_memory) {
      error_status_ = kOverMemoryLimit;
      return false;
    }
    db_->for_each_type([&](const BlockType &t) {
      const std::size_t n = std::min<std::size_t>(count[t.number], static_cast<std::size_t>(t.entries));
      // for_each_type yields const types, so the mutable type is fetched by number to reserve its
      // vectors.
      BlockType &type = *db_->type(t.number);
      type.storage.reserve(n * t.block_size);
      type.ipn_of_slot.reserve(n);
      type.block_flags.reserve(n);
    });
    return true;
  }

  // Applies each key of a block table to one field. tag, type and ipn were handled in load_blocks.
  // Field names are folded, so "desc" and "DESC" name one field and are refused together. A_PREV
  // is refused because link_chains derives it, and only one form of each value family may be
  // given.
  bool load_fields(const toml::table &t, BlockRef block) {
    BlockType &type = *block.type;
    std::vector<std::pair<int, std::string>> family_seen;
    std::vector<int16_t> fids_seen;
    for (auto &&[key, node] : t) {
      const std::string k(key.str());
      if (k == "tag" || k == "type" || k == "ipn") continue;
      const std::string name = upper(k);
      const int16_t fid = type.find_field(name);
      if (fid < 0) {
        return error(key.source(), "block type " + std::string(type.name_view()) +
                                       " has no field \"" + k + "\"");
      }
      if (std::find(fids_seen.begin(), fids_seen.end(), fid) != fids_seen.end()) {
        return error(key.source(), name + " is given twice (field names ignore case)");
      }
      fids_seen.push_back(fid);
      const FieldDef &f = type.fields[fid];
      if (fid == kFidTag) return error(key.source(), "the tag is given by tag = \"NAME\"");
      if (fid == kFidPrev) return error(key.source(), "A_PREV follows from the A_NEXT of the block before");
      if (f.family >= 0) {
        for (const auto &[fam, other] : family_seen) {
          if (fam == f.family) {
            return error(key.source(), name + " and " + other + " are forms of one value: give one");
          }
        }
        family_seen.emplace_back(f.family, name);
      }
      if (!load_value(node, type, block, fid)) return false;
    }
    return true;
  }

  // Dispatches on the field's machine kind. A text must leave its last byte free, so a field of
  // size 8 takes at most 7 bytes. Texts of family fields and numeric values are stored through
  // store. Bytes fields go to load_bytes.
  bool load_value(const toml::node &node, BlockType &type, BlockRef block, int16_t fid) {
    const FieldDef &f = type.fields[fid];
    uint8_t *p = block.data + f.offset;
    const std::string name(f.view());
    switch (f.mach) {
      case kMachText: {
        const auto *s = node.as_string();
        if (s == nullptr) return error(node.source(), name + " takes a text in quotes");
        const std::string &text = s->get();
        if (text.size() >= f.size) {
          return error(node.source(), name + " holds at most " + std::to_string(f.size - 1) + " bytes");
        }
        if (text.find('\0') != std::string::npos) return error(node.source(), name + " must not hold NUL");
        if (f.flags & kFieldLink) {
          // Link texts are not written now. link_chains writes both A_NEXT and the target's A_PREV
          // once every tag is known, and an empty text means no link.
          if (!text.empty()) links_.push_back(Link{&type, block.ipn, upper(text), node.source().begin});
          return true;
        }
        if (f.family >= 0) {
          double v = 0;
          if (!parse_number(text, v)) return error(node.source(), name + " must be a number");
          return store(node, type, block, f, v, std::nullopt);
        }
        store_text(block.data, f, text);
        return true;
      }
      case kMachFloat:
      case kMachDouble: {
        if (!node.is_number()) return error(node.source(), name + " takes a number");
        // TOML integers are accepted for floating fields and converted to double.
        const double v = node.is_integer() ? static_cast<double>(node.as_integer()->get())
                                           : node.as_floating_point()->get();
        // A float field also refuses values whose magnitude exceeds the largest float, so the
        // narrowing cast below stays finite.
        if (!std::isfinite(v) || (f.mach == kMachFloat && std::fabs(v) > std::numeric_limits<float>::max())) {
          return error(node.source(), name + " must be a finite number in its range");
        }
        if (f.family >= 0) return store(node, type, block, f, v, std::nullopt);
        if (f.mach == kMachFloat) {
          const float x = static_cast<float>(v);
          std::memcpy(p, &x, 4);
        } else {
          std::memcpy(p, &v, 8);
        }
        return true;
      }
      case kMachInt64: {
        const auto *i = node.as_integer();
        if (i == nullptr) return error(node.source(), name + " takes an integer");
        // The integer is passed both as a double and exactly, so that store_family can keep the
        // exact value.
        if (f.family >= 0) return store(node, type, block, f, static_cast<double>(i->get()), i->get());
        const int64_t v = i->get();
        std::memcpy(p, &v, 8);
        return true;
      }
      default:
        return load_bytes(node, f, p);
    }
  }

  // Sets a value through its family, and reports a non-kOk status from store_family as out of
  // range. For the three digital behaviours, set_block_value is also called with the same value.
  bool store(const toml::node &node, BlockType &type, BlockRef block, const FieldDef &f, double v,
             std::optional<int64_t> exact) {
    if (store_family(type, block.data, f.family, v, exact) != kOk) {
      return error(node.source(), std::string(f.view()) + " is out of range");
    }
    if (type.behaviour == Behaviour::kDigitalInput || type.behaviour == Behaviour::kDigitalOutput ||
        type.behaviour == Behaviour::kDigitalRegister) {
      set_block_value(type, block.data, v);
    }
    return true;
  }

  // Takes an integer, a hexadecimal text or a list of byte values. The field is zero-filled first,
  // so bytes that are not given read as 0.
  bool load_bytes(const toml::node &node, const FieldDef &f, uint8_t *p) {
    const std::string name(f.view());
    if (const auto *i = node.as_integer()) {
      const int64_t v = i->get();
      // For fields shorter than 8 bytes the value must be below 2^(8*size): a 2-byte field takes
      // 300 but refuses 70000. Negative values are always refused.
      const bool fits = v >= 0 && (f.size >= 8 || static_cast<uint64_t>(v) < (uint64_t{1} << (8 * f.size)));
      if (!fits) return error(node.source(), name + " does not fit its " + std::to_string(f.size) + " bytes");
      const auto u = static_cast<uint64_t>(v);
      std::memset(p, 0, f.size);
      // The integer's bytes are copied in the machine's byte order into at most the first 8 bytes.
      std::memcpy(p, &u, std::min<std::size_t>(f.size, 8));
      return true;
    }
    if (const auto *s = node.as_string()) {
      // Two hexadecimal digits a byte, first byte first.
      const std::string &hex = s->get();
      // The length must be even and at most twice the size, so "0a1B" fills bytes 0x0A and 0x1B,
      // and k+1 below stays inside the text.
      if (hex.size() % 2 != 0 || hex.size() / 2 > f.size) {
        return error(node.source(), name + " holds at most " + std::to_string(f.size) +
                                        " bytes, two hexadecimal digits each");
      }
      std::memset(p, 0, f.size);
      for (std::size_t k = 0; k < hex.size(); k += 2) {
        const int high = hex_digit(hex[k]), low = hex_digit(hex[k + 1]);
        if (high < 0 || low < 0) return error(node.source(), name + ": \"" + hex.substr(k, 2) + "\" is not a hexadecimal byte");
        p[k / 2] = static_cast<uint8_t>(high << 4 | low);
      }
      return true;
    }
    const toml::array *a = node.as_array();
    if (a == nullptr) return error(node.source(), name + " takes an integer, a hexadecimal text or a list of bytes");
    if (a->size() > f.size) {
      return error(node.source(), name + " holds at most " + std::to_string(f.size) + " bytes");
    }
    std::memset(p, 0, f.size);
    std::size_t k = 0;
    for (const toml::node &b : *a) {
      const auto *i = b.as_integer();
      if (i == nullptr || i->get() < 0 || i->get() > 255) return error(b.source(), "a byte is 0 to 255");
      p[k++] = static_cast<uint8_t>(i->get());
    }
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Runs three passes. The first writes each link into both blocks and refuses unknown targets,
  // self-links and targets that already have a predecessor, so every block has at most one
  // predecessor. The second walks from each chain head. The third refuses any link whose source
  // was not reached. For example, A→B→C has A as its head and reaches all three, while A→B with
  // B→A has no head and fails.
  bool link_chains() {
    for (const Link &l : links_) {
      BlockRef from = db_->block_at(l.type->number, l.ipn);
      BlockRef to = db_->find_tag(l.target);
      const toml::source_region where{l.at, l.at, nullptr};
      if (!to) return error(where, "A_NEXT names the unknown tag " + l.target);
      if (to.type == from.type && to.ipn == from.ipn) return error(where, "A_NEXT names the block itself");
      const FieldDef &prev = to.type->fields[kFidPrev];
      if (!field_text(to.data, prev).empty()) {
        return error(where, l.target + " already follows " + std::string(field_text(to.data, prev)));
      }
      // The target's A_PREV gets the source block's own tag, while the source's A_NEXT gets the
      // folded target name.
      store_text(to.data, prev, from.tag());
      store_text(from.data, from.type->fields[kFidNext], l.target);
    }
    // Every block reached from a chain head is outside any cycle; a linked
    // block that is not reached lies on one.
    std::unordered_map<uint32_t, bool> reached;
    // Packs the type number into the high 16 bits and the IPN into the low 16, so type 3, IPN 5
    // gives 0x00030005.
    auto key = [](const BlockRef &b) { return (uint32_t{b.type->number} << 16) | static_cast<uint16_t>(b.ipn); };
    for (const Link &l : links_) {
      BlockRef b = db_->block_at(l.type->number, l.ipn);
      if (!field_text(b.data, b.type->fields[kFidPrev]).empty()) continue;
      // A head has no predecessor and no block has two, so this walk cannot return to a block it
      // has already marked. It ends when find_tag finds no block.
      while (b) {
        reached[key(b)] = true;
        b = db_->find_tag(field_text(b.data, b.type->fields[kFidNext]));
      }
    }
    for (const Link &l : links_) {
      if (!reached.count(key(db_->block_at(l.type->number, l.ipn)))) {
        return error(toml::source_region{l.at, l.at, nullptr}, "the chain through " + l.target + " is a cycle");
      }
    }
    return true;
  }

  std::string source_;
  LoadLimits limits_;
  // Built in run and moved into the result on success.
  std::unique_ptr<Database> db_;
  // Filled by load_value and consumed by link_chains.
  std::vector<Link> links_;
  LoadError error_;
  // Stays at the malformed status unless reserve_blocks refuses the memory estimate.
  uint16_t error_status_ = kFileMalformed;
  uint64_t parsed_bytes_ = 0;  // memory the parsed text takes (about)
  uint64_t needed_ = 0;        // and with the blocks
  const toml::node *declared_blocks_ = nullptr;  // [database] blocks
};

// --- Writing ----------------------------------------------------------------

void put_string(std::ostringstream &out, std::string_view text) {
  out << '"';
  const bool utf8 = valid_utf8(text);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\t': out << "\\t"; break;
      case '\r': out << "\\r"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", b);
          out << buf;
        } else if (b >= 0x80 && !utf8) {
          out << "\\uFFFD";  // not UTF-8: the file must stay valid TOML
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

void put_float(std::ostringstream &out, double value, bool single) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same value.
  // Converting to float first keeps float fields from being written with double-length digits.
  const auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value))
                        : std::to_chars(buf, buf + sizeof buf, value);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out << s;
  // A result such as "3" gets ".0" so that TOML reads it as a float. "1e+20" already holds a
  // marker and is left as is.
  if (s.find_first_of(".e") == std::string_view::npos) out << ".0";
}

// Writes one field as "NAME = VALUE", choosing a form that load_value reads back into the same
// bytes.
void put_field(std::ostringstream &out, const BlockType &type, const uint8_t *block, const FieldDef &f) {
  out << f.view() << " = ";
  const uint8_t *p = block + f.offset;
  switch (f.mach) {
    case kMachText: put_string(out, field_text(block, f)); break;
    case kMachFloat: put_float(out, field_number(block, f), true); break;
    case kMachDouble: put_float(out, field_number(block, f), false); break;
    case kMachInt64: out << field_int64(block, f); break;
    default: {
      // A number when the bytes are one (little-endian), else two
      // hexadecimal digits a byte, without the zero bytes at the end.
      uint64_t v = 0;
      // v holds at most the first 8 bytes, and used is the length without trailing zero bytes.
      std::memcpy(&v, p, std::min<std::size_t>(f.size, 8));
      std::size_t used = f.size;
      while (used > 0 && p[used - 1] == 0) --used;
      // A TOML integer is a signed 64-bit number. A field of up to 7 bytes always fits, and a
      // longer one fits when its nonzero bytes are at most 8 and the value is at most INT64_MAX.
      // For example, a 16-byte field with only its first two bytes set is written as a number,
      // while an 8-byte field with its top bit set goes to hex.
      if (f.size <= 7 || (used <= 8 && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        out << v;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        out << '"';
        // Trailing zero bytes are dropped, and load_bytes zero-fills them again on reload.
        for (std::size_t i = 0; i < used; ++i) out << kHex[p[i] >> 4] << kHex[p[i] & 15];
        out << '"';
      }
    }
  }
  (void)type;
  out << '\n';
}

// The form of a value that a file keeps: E_, else F_, else L_, else A_;
// but L_ when it holds an integer that the floating form rounds.
bool primary_form(const BlockType &type, const uint8_t *block, int16_t fid) {
  // A field outside any family is always written.
  const FieldDef &f = type.fields[fid];
  if (f.family < 0) return true;
  const Family &fam = type.families[f.family];
  // Fields absent from the family are negative, so the first present form is taken in the order E,
  // F, L, A.
  int16_t primary = fam.e >= 0 ? fam.e : fam.f >= 0 ? fam.f : fam.l >= 0 ? fam.l : fam.a;
  if (fam.l >= 0 && primary != fam.l) {
    const double v = field_number(block, type.fields[primary]);
    // The magnitude check keeps llround within int64. For example, if L holds 9007199254740993 but
    // the double form holds 9007199254740992, they differ and L is written so that the exact
    // integer survives.
    if (std::fabs(v) < 9223372036854775808.0 &&
        std::llround(v) != field_int64(block, type.fields[fam.l])) {
      primary = fam.l;
    }
  }
  return primary == fid;
}

}  // namespace

LoadResult parse_database(std::string_view text, const std::string &source_name, const LoadLimits &limits) {
  try {
    // A bad_alloc anywhere in loading becomes a kNoMemory result instead of escaping.
    return Loader(source_name, limits).run(text);
  } catch (const std::bad_alloc &) {
    LoadResult r;
    r.status = kNoMemory;
    r.message = source_name + ": out of memory";
    return r;
  }
}

LoadResult load_database_file(const std::string &path, const LoadLimits &limits) {
  return load_database_file(Env::standard(), path, limits);
}

// On a read failure the status from read_file is returned with "PATH: reason". Otherwise the file
// stamp is always attached, and the database records its path only when it loaded.
LoadResult load_database_file(Env &env, const std::string &path, const LoadLimits &limits) {
  std::string text;
  std::string why;
  FileStamp stamp;
  if (const uint16_t status = read_file(env, path, text, &why, &stamp); status != kOk) {
    LoadResult r;
    r.status = status;
    r.message = path + ": " + why;
    return r;
  }
  LoadResult r = parse_database(text, path, limits);
  r.stamp = stamp;
  if (r.database) r.database->file = path;
  return r;
}

// Returns kOk only when the text is within the file size limit, parses under the same limits, and
// gives the same structure hash that run stores in pdbsn. Otherwise it returns kFileWriteFailed
// with the reason in why.
uint16_t check_saved_text(std::string_view text, uint32_t structure, const LoadLimits &limits,
                          std::string &why) {
  if (text.size() > kMaxDatabaseFile) {
    why = "the database would be saved as " + std::to_string(text.size()) +
          " bytes; a database file holds at most " + std::to_string(kMaxDatabaseFile) + " bytes (64 MiB)";
    return kFileWriteFailed;
  }
  const LoadResult again = parse_database(text, "the saved text", limits);
  if (again.database == nullptr) {
    why = "what would be saved does not load again: " + again.message;
    return kFileWriteFailed;
  }
  if (again.database->structure_hash() != structure) {
    why = "what would be saved loads to another database";
    return kFileWriteFailed;
  }
  return kOk;
}

// Writes text that load reads back into the same structure. The block count appears in both
// [database] and [end], so check_end can tell a truncated file from a smaller one.
std::string serialize_database(const Database &db) {
  std::ostringstream out;
  out << "# Process database (format: docs/database-format.md)\n\n";
  out << "[database]\nblocks = " << db.block_count() << "\nscan = \"" << (db.scan_running ? "RUN" : "STOP")
      << "\"\n";
  if (db.legacy) out << "pseudo_fields = \"legacy\"\n";
  db.for_each_type([&](const BlockType &t) {
    // A standard type with the default table size needs no section. A standard type with another
    // size gets only entries, the one key load_types accepts for it.
    if (t.standard && t.entries == kDefaultEntries) return;
    out << "\n[types." << t.name_view() << "]\n";
    if (!t.standard) {
      out << "number = " << unsigned{t.number} << "\n";
    }
    out << "entries = " << t.entries << "\n";
    if (!t.standard && t.fields.size() > kCommonFields) {
      out << "fields = [";
      // Only fields after the common ones are listed. The size suffix is written just for text and
      // byte fields.
      for (std::size_t i = kCommonFields; i < t.fields.size(); ++i) {
        const FieldDef &f = t.fields[i];
        out << (i > kCommonFields ? ", " : "") << '"' << f.view();
        if (f.mach == kMachText || f.mach == kMachBytes) out << ':' << f.size;
        out << '"';
      }
      out << "]\n";
    }
  });
  db.for_each_type([&](const BlockType &t) {
    // Walking slot_of_ipn lists blocks in IPN order. The explicit ipn makes each block reload into
    // the same entry.
    for (std::size_t ipn = 0; ipn < t.slot_of_ipn.size(); ++ipn) {
      const uint16_t slot = t.slot_of_ipn[ipn];
      if (slot == kNoSlot) continue;
      const uint8_t *block = t.block_data(slot);
      out << "\n[[block]]\ntag = ";
      put_string(out, field_text(block, t.fields[kFidTag]));
      out << "\ntype = \"" << t.name_view() << "\"\nipn = " << ipn << "\n";
      for (std::size_t fid = 1; fid < t.fields.size(); ++fid) {
        // Field 0 is skipped, and the tag is written above. A_PREV is left out because link_chains
        // rebuilds it, and non-primary forms are left out because load_fields refuses two forms of
        // one value.
        if (fid == kFidPrev || !primary_form(t, block, static_cast<int16_t>(fid))) continue;
        const FieldDef &f = t.fields[fid];
        // An empty link field would be ignored on load anyway, so it is not written.
        if ((f.flags & kFieldLink) && field_text(block, f).empty()) continue;
        put_field(out, t, block, f);
      }
    }
  });
  out << "\n[end]\nblocks = " << db.block_count() << "\n";
  return out.str();
}

}  // namespace pvn::pdb
