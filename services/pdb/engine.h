// The process database engine of one node. It answers requests (lookup,
// read, write, write with identity, add and delete block, save, the three
// reload phases) and the pseudo-fields of block administration and
// enumeration, and runs the scan that keeps the values live. One mutex
// guards the database: requests from several threads and the scan thread
// take turns. The engine speaks its own Request: the local transport
// converts a node record into one, the node server a network frame.
#ifndef PVN_SERVICES_PDB_ENGINE_H
#define PVN_SERVICES_PDB_ENGINE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "include/pvn.h"
#include "services/pdb/database.h"
#include "services/pdb/loader.h"
#include "services/pdb/status.h"

namespace pvn::pdb {

struct EngineOptions {
  // Saves and reloads stay inside this directory; empty refuses them all.
  std::string directory;
  // The block-administration key that administrative writes must carry.
  uint32_t admin_key = kDefaultAdminKey;
  // Answer only the legacy pseudo-fields (the file's setting can also ask).
  bool legacy = false;
  // Run the scan on a thread of its own; otherwise only scan_step scans.
  bool scan_thread = false;
  std::chrono::milliseconds scan_tick{100};
  // Seed of the simulation's random walks.
  uint32_t seed = 1;
  // Memory the database may take ([pdb] max_memory): loads, reloads and
  // added blocks beyond it are refused (1794).
  uint64_t max_memory = kDefaultMaxMemory;
  // Security areas ([pdb] identity_areas) whose blocks take writes with
  // identity only: a plain write to a field of a block whose "B_AREA" is
  // one of them is refused (1796).
  std::vector<uint8_t> identity_areas;
  // Every file operation of the engine goes through this (null: the
  // platform's, Env::standard()). It must outlive the engine.
  Env *env = nullptr;
};

// The smallest name buffer of a request's items: a lookup by number writes
// the names it resolves back into them (a tag of 30 bytes, a field of 19,
// and their NUL).
inline constexpr std::size_t kNameBuffer = 33;
// Items of one request at most: item indexes are signed 16-bit.
inline constexpr int kMaxRequestItems = 32767;

// One request: its code, its items and what comes back. The item arrays
// hold count entries each and stay the caller's: the engine reads and
// writes them in place during handle() and keeps no pointer into them.
struct Request {
  uint8_t code = 0;  // PVN_REQ_*
  uint32_t key = 0;  // the group key; administration needs the engine's key
  // In: the PDBSN the caller's addresses were resolved under (0: none).
  // Out, after a lookup, an add or a delete: the database's PDBSN.
  uint32_t pdbsn = 0;
  // Out: the node stamp, which a reload changes. Every answer carries it.
  uint32_t stamp = 0;

  int count = 0;
  char *const *tags = nullptr;      // NUL-terminated, kNameBuffer bytes each
  char *const *fields = nullptr;    // the same
  DbAddress *addresses = nullptr;   // in and out (a lookup fills them)
  uint16_t *errors = nullptr;       // out: one status per item
  uint8_t *data = nullptr;          // the values in item order, each SIZE bytes
  uint32_t bufsize = 0;             // bytes of data

  // Save and reload: the file type ("PDB") and the file name, relative to
  // the database directory (empty: the database's own file).
  std::string_view file_type;
  std::string_view file_name;

  // A read plan the engine handed out for these items before (0: none).
  // A read keeps or replaces it and leaves the id to give next time here.
  uint32_t plan = 0;
  // A read that names its plan's items without giving them (addresses
  // null): the plan's own items are read. When the engine no longer keeps
  // the plan, or keeps it for another number of items, nothing is read and
  // plan_gone is set (the caller sends the items again).
  bool plan_items = false;
  bool plan_gone = false;  // out

  // Out: the request asked for administration with a wrong key (one that
  // is neither the administration key nor the default group key), was
  // granted administration, or asked for it (with such a key) where the
  // context withholds it. The node server counts a peer's wrong keys.
  bool admin_refused = false;
  bool admin_granted = false;
  bool admin_withheld = false;
};

// Who asks. session keeps one caller's "L_FILTER" pattern, image write and
// reload apart from another's (a thread, a connection).
// The identity of a write with identity, as the transport or the node
// server took it from the caller: the credential, and, when the caller
// gave them (a remote write), the user name and the scrambled password
// field. The engine has every one checked before it writes.
struct Identity {
  std::string credential;
  std::string user;  // empty: not given
  bool has_password = false;
  std::array<uint8_t, 21> password{};
};

// One write with identity as the audit trail records it: who, what and
// the outcome (0 accepted for writing, else the refusal; an accepted item
// that the write refuses has a second entry with its error).
struct AuditEntry {
  std::string user;  // the checked user, else the name given, else empty
  std::string tag;
  std::string field;
  uint16_t outcome = 0;
};

// Who asks. session keeps one caller's "L_FILTER" pattern, image write and
// reload apart from another's (a thread, a connection).
struct RequestContext {
  uint64_t session = 0;
  bool with_identity = false;
  Identity identity;
  // Administration (adding and deleting blocks, administrative writes,
  // saves, reloads): 0 lets the request's key decide; any other status
  // refuses every administrative change of the request with that status,
  // whatever its key (the node server's verdict on a peer: no key
  // configured, too many wrong keys, no client certificate).
  uint16_t admin_refusal = 0;
};

class Engine {
 public:
  // Read plans kept at most (and items in all of them together).
  static constexpr std::size_t kReadPlans = 1024;
  static constexpr std::size_t kReadPlanItems = std::size_t{1} << 20;

  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Replaces the database by a file's (or a text's). Nothing changes on
  // failure. The PDBSN of the new database differs from the old one's.
  LoadResult load_file(const std::string &path);
  LoadResult load_text(std::string_view text, const std::string &source_name);

  // Carries out a request and returns its status. Writes item addresses,
  // item errors, the data buffer, names resolved from addresses, the PDBSN,
  // the stamp and the read plan's id into the request.
  uint16_t handle(Request &request, const RequestContext &context = {});

  // Lets the read plans go that a caller held and will not name again (a
  // closed connection's), so that their memory goes with it.
  void release_plans(const std::vector<uint32_t> &plans);

  // Advances the scan clock and processes every block that falls due.
  void scan_step(std::chrono::milliseconds elapsed);

  // Called after a reload has replaced the database (the node's stamp).
  void set_reload_hook(std::function<void()> hook);
  // Decides writes with identity: 0 accepts (and names the user), any
  // other status refuses every item and nothing is written. The host
  // installs it (services/secsvc/identity_check.h asks the security
  // services); with none installed every write with identity is refused
  // (kIdentityRefused).
  using IdentityCheck = std::function<uint16_t(const Identity &identity, std::string &user)>;
  void set_identity_check(IdentityCheck check);
  // Receives one entry per item of every write with identity, accepted or
  // refused, before anything is written: true when the entry is recorded.
  // A write the check accepted goes ahead only when every entry was
  // recorded; else every item is refused with kNotAudited and nothing is
  // written (the callback says why where the node logs). An accepted item
  // that the write then refuses gets a second entry with its error.
  using Audit = std::function<bool(const AuditEntry &)>;
  void set_audit(Audit audit);
  // Receives the reason of a failed load (file, line, column).
  void set_log(std::function<void(const std::string &)> log);
  // Receives the time each scan cycle took (the work under the lock, not
  // the wait for it), on the thread that scans.
  void set_scan_observer(std::function<void(std::chrono::nanoseconds)> observer);

  uint32_t pdbsn() const;
  // The node stamp: changes with every reload that replaces the database,
  // and differs between two engines (a restarted server) but by chance.
  uint32_t stamp() const { return stamp_.load(std::memory_order_acquire); }
  // The credential of the last write with identity.
  std::string last_identity() const;
  std::string last_message() const;
  bool legacy() const;

  // Runs f(const Database &) under the engine's lock.
  template <class F>
  auto inspect(F &&f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(static_cast<const Database &>(*db_));
  }

  // The storage of a field's value, for benchmarks that compare against a
  // plain gathering loop; null for anything but an ordinary field.
  const uint8_t *value_pointer(const DbAddress &address) const;

 private:
  Env &env() const { return options_.env != nullptr ? *options_.env : Env::standard(); }
  struct Items;  // the item arrays of a record
  struct Staging {
    std::vector<uint8_t> image;
    std::string tag;
  };

  uint16_t lookup(Items &items);
  // Whether a plain write of this address is refused for its block's
  // security area.
  bool needs_identity(const DbAddress &address) const;
  // The entries of a write with identity: every item with the verdict, or
  // (refused_only, after the write) the items the write refused, each with
  // its error.
  std::vector<AuditEntry> audit_entries(const Items &items, const std::string &user,
                                        uint16_t verdict, bool refused_only) const;
  uint16_t read(Items &items, Request &r, const RequestContext &context);
  void read_direct(Items &items, const RequestContext &context, struct ReadPlan *plan);
  uint16_t write(Items &items, uint32_t key, const RequestContext &context);
  uint16_t add_block(Items &items, uint32_t key, const RequestContext &context);
  uint16_t delete_block(Items &items, uint32_t key, const RequestContext &context);
  uint16_t save(Request &request, const RequestContext &context);
  uint16_t reload(const Request &request, const RequestContext &context);
  // The one check of every administrative change: kOk when the caller may
  // administer with this key, else the refusal. requested: the request is
  // administrative whatever its key (add, delete, save, reload). Counts
  // into admin_ (held under mutex_) for the request being handled.
  uint16_t admit(uint32_t key, const RequestContext &context, bool requested = false);

  uint16_t resolve(const char *tag, const char *field, DbAddress &address, char *tag_out,
                   char *field_out, const Database::TagQuery *query = nullptr);
  uint16_t resolve_by_number(DbAddress &address, char *tag_out, char *field_out);
  uint16_t read_item(const DbAddress &a, uint8_t *dst, const RequestContext &context);
  uint16_t write_item(const DbAddress &a, const uint8_t *src, uint32_t key,
                      const RequestContext &context);
  uint16_t write_field(BlockRef block, int16_t fid, const uint8_t *src, uint32_t key,
                       const RequestContext &context);
  uint16_t write_link(BlockRef block, std::string_view target);
  void unlink(BlockRef block);

  // Pseudo-fields (pseudo.cpp).
  bool pseudo_known(const PseudoDef &p) const;
  uint16_t pseudo_resolve(const PseudoDef &p, BlockRef block, uint8_t type, DbAddress &address);
  uint16_t pseudo_read(const PseudoDef &p, const DbAddress &a, uint8_t *dst,
                       const RequestContext &context);
  uint16_t pseudo_write(const PseudoDef &p, const DbAddress &a, const uint8_t *src, uint32_t key,
                        const RequestContext &context);
  uint16_t read_list(const PseudoDef &p, const DbAddress &a, uint8_t *dst,
                     const RequestContext &context);
  uint16_t apply_image(BlockRef block, const uint8_t *image, std::size_t size);
  void fill_image(BlockRef block, uint8_t *dst, std::size_t offset, std::size_t size) const;

  // Scan (scan.cpp).
  void scan_locked(int64_t elapsed_ms);
  void process_chain(BlockRef head);
  void process(BlockRef block, const BlockRef *previous);
  void scan_thread_main();

  void install(std::unique_ptr<Database> db);
  void remember_stamp(const std::string &path, const FileStamp &stamp);

  EngineOptions options_;
  mutable std::mutex mutex_;
  std::unique_ptr<Database> db_;
  std::atomic<uint32_t> stamp_;
  std::function<void()> reload_hook_;
  IdentityCheck identity_check_;
  Audit audit_;
  std::function<void(const std::string &)> log_;
  std::function<void(std::chrono::nanoseconds)> scan_observer_;  // guarded by mutex_
  std::string last_identity_;
  std::string last_message_;
  // What admit() decided during the request being handled.
  struct AdminTally {
    bool refused = false;
    bool granted = false;
    bool withheld = false;
    void into(Request &r) const {
      r.admin_refused = refused;
      r.admin_granted = granted;
      r.admin_withheld = withheld;
    }
  } admin_;

  std::map<std::pair<uint64_t, uint8_t>, std::string> filters_;        // session, type
  std::map<std::tuple<uint64_t, uint8_t, int16_t>, Staging> staging_;  // session, type, IPN
  std::map<uint64_t, std::unique_ptr<Database>> reloads_;            // session -> loaded (or null)
  // The version of each file this node read or saved last, by path: a save
  // over a file that another program has changed since is refused.
  std::map<std::string, FileStamp> stamps_;

  // Read plans by id: for items read again with the same addresses, where
  // each value lies. Valid while the storage layout keeps its generation.
  // A caller holds the id (in a record, a connection). Beyond the bounds,
  // the plan read least recently is forgotten.
  std::map<uint32_t, std::unique_ptr<struct ReadPlan>> plans_;
  uint32_t next_plan_ = 1;
  std::size_t plan_items_ = 0;
  uint64_t plan_clock_ = 0;  // counts the reads that use or make a plan
  uint64_t generation_ = 1;

  // The field a lookup found last: the items of one lookup mostly name one.
  struct {
    const BlockType *type = nullptr;
    char name[kMaxFieldName] = {};
    uint8_t length = 0;
    int16_t fid = -1;
  } last_field_;

  int64_t clock_ms_ = 0;
  std::mt19937 rng_;

  std::mutex save_mutex_;
  std::mutex scan_mutex_;
  std::condition_variable scan_cv_;
  bool scan_stop_ = false;
  std::thread scan_thread_;
};

}  // namespace pvn::pdb

#endif
