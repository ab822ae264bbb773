// The scripted transport: a stand-in for the local and remote database
// transports that records every request the library sends and answers from
// a script, so that unit tests can say "the transport answers X; the
// library sent Y".
//
// Build: link the CMake target pvn_scripted_transport (libpvn_scripted.so
// plus the two plugins libpvn_scripted_local.so and
// libpvn_scripted_remote.so, which share this library's state). Call
// plug_in() before the library loads a transport: it points PVN_LOCALDB
// and PVN_REMOTEDB at the two plugins.
//
// Answers: each request takes the first scripted answer queued for its
// node (answer(node, ...)), else the first of the common queue (answer(...)),
// else the default answer:
//   lookup (1)             every named item resolves: the field's default
//                          address (set_default_address) or MACH 4, TYPE 1,
//                          FID 1, SIZE 4; IPN = item index + 1; error 0;
//                          PDBSN = default_pdbsn
//   read (2, 254)          each named item's bytes from set_default_value
//                          when one is set for its field, else untouched;
//                          errors 0
//   write, identity (3, 4) errors 0
//   delete, add (5, 6)     errors 0, PDBSN = default_pdbsn
//   save, reload (7-10)    nothing but status
// and status 0. A scripted answer with status 0 fills the defaults first
// and then its own parts; with another status only its own parts are
// written. Entries with neither name (free entries) are never touched.
//
// Completion follows the record contract: on submission status becomes
// 2302 and done stays 0; on completion the results are written, then
// status, then done = 1 with release ordering. An answer completes at once,
// or when released (hold, hold_next, release, release_all), or on another
// thread after a delay (Answer::delay, release_after). db_wait blocks until
// the request is complete; a request that nobody completes within the wait
// timeout (10 s) is completed with its answer and counted in timeouts().
#ifndef PVN_TESTS_SUPPORT_SCRIPTED_TRANSPORT_H
#define PVN_TESTS_SUPPORT_SCRIPTED_TRANSPORT_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "include/pvn.h"

namespace pvn::scripted {

enum class Transport : uint8_t { kLocal, kRemote };

// Size of the save/reload parameter block at the FMS list's place.
inline constexpr size_t kParameterBlockSize = 264;

// One item as the library sent it.
struct Item {
  std::string tag;
  std::string field;
  DbAddress address{};
  uint16_t error = 0;
};

// One request as the library sent it (copied at submission).
struct Request {
  Transport transport = Transport::kLocal;
  uint8_t code = 0;
  std::string node;
  uint32_t key = 0;
  uint32_t pdbsn = 0;
  uint16_t refresh = 0;
  uint8_t local = 0;
  uint8_t node_flag = 0;
  int16_t count = 0;              // fms.count
  std::vector<Item> items;        // count entries (none for codes 7-10)
  bool has_data = false;          // fms.data was not null
  uint32_t bufsize = 0;
  std::vector<uint8_t> data;      // fms.data, bufsize bytes
  int identity_args = 0;          // 0 db_submit, 1 or 3 db_submit_identity
  uintptr_t identity[3] = {0, 0, 0};
  std::vector<uint8_t> parameters;  // codes 7-10: kParameterBlockSize bytes
  const ScadaNode *record = nullptr;

  // The save/reload parameter block: file type and file name.
  std::string file_type() const;
  std::string file_name() const;
};

// Bytes of a value, for Answer::value and set_default_value.
template <class T>
std::vector<uint8_t> bytes_of(const T &value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}
// A text value of size bytes, NUL-padded.
std::vector<uint8_t> text_of(std::string_view text, size_t size);
// An address; IPN 0 in a default address means "item index + 1".
DbAddress address_of(uint8_t mach, uint8_t type, int16_t ipn, int16_t fid, int16_t size,
                     int16_t index = 0);

struct Answer {
  uint16_t status = 0;
  std::map<int, uint16_t> errors;                 // item index -> error
  std::map<int, DbAddress> addresses;             // lookup: item index -> address
  std::map<int, std::vector<uint8_t>> values;     // read: bytes at the item's offset
  std::vector<uint8_t> data;                      // read: bytes from data offset 0
  std::optional<uint32_t> pdbsn;
  std::optional<uint32_t> limit;                  // written into the record's limit
  bool hold = false;                              // complete on release()
  std::chrono::milliseconds delay{0};             // complete on another thread

  Answer &with_status(uint16_t s) { status = s; return *this; }
  Answer &error(int item, uint16_t e) { errors[item] = e; return *this; }
  Answer &address(int item, const DbAddress &a) { addresses[item] = a; return *this; }
  template <class T>
  Answer &value(int item, const T &v) { values[item] = bytes_of(v); return *this; }
  Answer &text(int item, std::string_view t, size_t size) { values[item] = text_of(t, size); return *this; }
  Answer &with_pdbsn(uint32_t p) { pdbsn = p; return *this; }
  Answer &with_limit(uint32_t l) { limit = l; return *this; }
  Answer &held() { hold = true; return *this; }
  Answer &after(std::chrono::milliseconds d) { delay = d; return *this; }
};

// Back to the start: completes whatever is still outstanding (so no wait
// hangs), then forgets requests, script, defaults, holds and counters.
void reset();

// Points PVN_LOCALDB and PVN_REMOTEDB at the two plugins.
void plug_in();
std::string local_plugin_path();
std::string remote_plugin_path();

// Script.
void answer(const Answer &a);                         // common queue
void answer(std::string_view node, const Answer &a);  // this node's queue
size_t unused_answers();                              // still queued
void set_default_pdbsn(uint32_t pdbsn);               // 1 after reset
void set_default_address(std::string_view field, const DbAddress &address);
void set_default_value(std::string_view field, std::vector<uint8_t> bytes);

// Holding: the next count requests of node (empty: of any node) wait for
// release, whatever their answer.
void hold_next(std::string_view node = {}, int count = 1);
size_t release(std::string_view node);  // completes the node's outstanding requests
size_t release_all();
// Releases on another thread after a delay (node empty: all).
void release_after(std::chrono::milliseconds delay, std::string_view node = {});
size_t pending();  // requests submitted and not completed yet

// What was sent.
std::vector<Request> requests();
std::vector<Request> requests_for(std::string_view node);
size_t request_count();
Request last_request();  // a default Request when none was sent
void clear_requests();

// The node stamp that the transport gives for a node (1 after reset), or a
// status that the stamp query answers instead (0: the stamp). The node
// services ask the loaded plugin of the node's kind.
void set_stamp(std::string_view node, uint32_t stamp);
void set_stamp_status(std::string_view node, uint16_t status);

// db_wait calls so far, and waits that ran into the timeout.
size_t wait_count();
size_t timeouts();
void set_wait_timeout(std::chrono::milliseconds timeout);

namespace detail {
// The plugins' entry points.
void submit(Transport transport, ScadaNode *node, int identity_args, uintptr_t identity1,
            uintptr_t identity2, uintptr_t identity3);
void wait(Transport transport, ScadaNode *node);
uint16_t stamp(const char *node, uint32_t *stamp);
}  // namespace detail

}  // namespace pvn::scripted

#endif
