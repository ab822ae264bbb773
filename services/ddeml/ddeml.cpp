// The DDE layer over local sockets. One socket per conversation; a server
// listens on <directory>/<SERVICE>.dde. The frames (frame.h) come from
// another process and are checked before use: a frame that breaks a limit
// ends its conversation, which both sides then see as a disconnect.
//
// A plain wait over the thread's sockets rather than an event library:
// the pump must run exactly when the owning thread asks for it, inside its
// own call and on its own stack, so that callbacks never run anywhere
// else; one wait over the thread's few sockets is that and nothing more.
#include "platform/ddeml.h"
#include "common/c_boundary.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/local_socket.h"
#include "services/ddeml/frame.h"

namespace {

using pvn::ddeml::Frame;
using pvn::ddeml::FrameKind;
using pvn::ddeml::FrameReader;
using pvn::ddeml::kFlagAck;
using pvn::ddeml::kFlagData;
using pvn::ddeml::kMaxData;
using pvn::ddeml::valid_name;
using pvn::os::LocalSocket;
using pvn::os::kNoSocket;

// Implements the DDE management calls over local sockets, with all state in process-wide maps
// guarded by g_mu: instances by id, conversations by handle, data handles by handle. Each instance
// is bound to the thread that created it, and instance_of refuses it to any other thread.
// DdeConnect, a blocking DdeClientTransaction and DdePumpMessages all drive pump_step, which waits
// on the thread's listeners and conversation sockets and hands what arrives to drain, then to
// serve_frame or client_frame. Callbacks run through call_back with g_mu released, so every step
// after a callback finds its conversation and instance again by id before touching them. String
// handles are reference-counted per instance and shared by case-folded text.
constexpr size_t kMaxService = 32;
// Unsent bytes one conversation may hold in Conv::out; send_frame breaks the conversation rather
// than queue beyond this.
constexpr size_t kMaxQueued = size_t{8} << 20;
// How long DdeConnect pumps for the server's kConnectAck before it gives up with
// DMLERR_NO_CONV_ESTABLISHED.
constexpr uint32_t kConnectTimeoutMs = 5000;

// A client transaction waiting for its kReply, kept in Conv::pending under its transaction id.
// With sync set, the blocking DdeClientTransaction takes the result itself; otherwise client_frame
// reports it through XTYP_XACT_COMPLETE. A nonzero item holds one string reference, released when
// the entry is removed.
struct Pending {
  uint32_t type = 0;  // the XTYP_ of the transaction
  HSZ item = 0;
  uint32_t format = 0;
  bool sync = false;
  bool done = false;
  bool ack = false;
  std::string data;
  bool has_data = false;
};

// One conversation, client or server side. Held by shared_ptr so that a frame handler keeps it
// alive after close_conv has erased it from g_convs during a callback. Nonzero service and topic
// each hold one string reference that close_conv releases; out is the unsent tail that flush keeps
// writing.
struct Conv {
  HCONV id = 0;
  uint32_t instance = 0;
  LocalSocket socket = kNoSocket;
  bool server = false;
  bool confirmed = false;  // a conversation both sides know of
  int connect_answer = -1; // client: -1 waiting, 0 refused, 1 accepted
  bool broken = false;
  HSZ service = 0;
  HSZ topic = 0;
  FrameReader in;
  std::string out;
  std::set<std::string> advised;  // folded item names (server side)
  std::map<uint32_t, Pending> pending;
};

// One string handle: the text as first given, its folded form (the key in by_folded) and the
// number of holders.
struct StringEntry {
  std::string text;
  std::string folded;
  uint32_t refs = 0;
};

struct Listener {
  LocalSocket socket = kNoSocket;
  HSZ service = 0;
  std::string path;
};

// A DDE instance. strings and by_folded always change together, so text differing only in ASCII
// case maps to one handle. last_error is read and cleared by DdeGetLastError.
struct Instance {
  uint32_t id = 0;
  std::thread::id thread;
  PFNCALLBACK callback = nullptr;
  bool client_only = false;
  std::map<HSZ, StringEntry> strings;
  std::unordered_map<std::string, HSZ> by_folded;
  std::vector<Listener> listeners;
  uint32_t last_error = 0;
};

// The bytes behind a data handle in g_data, with the item and format it was made for.
struct Data {
  std::string bytes;
  HSZ item = 0;
  uint32_t format = 0;
};

std::mutex g_mu;
std::map<uint32_t, std::unique_ptr<Instance>> g_instances;
std::map<HCONV, std::shared_ptr<Conv>> g_convs;
std::map<HDDEDATA, Data> g_data;
uint32_t g_next_instance = 1;
// String, conversation and data handles alike; small numbers stay free so
// that a data handle is never mistaken for the 1 of an acknowledgement.
constexpr uint32_t kFirstHandle = 0x100;
uint32_t g_next_handle = kFirstHandle;
uint32_t g_next_xact = 1;

// One counter serves string, conversation and data handles, so handles of different kinds do not
// collide until it wraps. It returns to kFirstHandle on reaching 0xFFFFFFFF, so neither 0 nor
// 0xFFFFFFFF is ever handed out.
uint32_t next_handle() {
  uint32_t h = g_next_handle++;
  if (g_next_handle == 0xFFFFFFFFu) g_next_handle = kFirstHandle;
  return h;
}

// Uppercases ASCII a-z only; other bytes, non-ASCII letters included, stay as they are, so "Topic"
// and "TOPIC" fold alike.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// 1 to kMaxService letters, digits, '_' or '-'; the name becomes a file name in socket_path, so no
// '/' or '.' can reach the path.
bool valid_service(std::string_view text) {
  if (text.empty() || text.size() > kMaxService) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Null for an unknown id and also for an instance of another thread, so every entry point that
// goes through this acts only on the caller's own instances.
Instance *instance_of(uint32_t id) {
  auto it = g_instances.find(id);
  if (it == g_instances.end()) return nullptr;
  if (it->second->thread != std::this_thread::get_id()) return nullptr;
  return it->second.get();
}

// A string handle of inst for text: the existing one when the folded text
// is known (one more reference), else a new one.
HSZ intern(Instance &inst, std::string_view text) {
  // A name valid_name rejects yields 0, which is never a handle, so callers can test for 0.
  if (!valid_name(text)) return 0;
  std::string folded = fold(text);
  auto it = inst.by_folded.find(folded);
  if (it != inst.by_folded.end()) {
    inst.strings[it->second].refs++;
    return it->second;
  }
  HSZ h = next_handle();
  // A new entry starts with one reference; it goes into both maps so release can later erase both.
  inst.strings[h] = StringEntry{std::string(text), folded, 1};
  inst.by_folded[folded] = h;
  return h;
}

// Does nothing for an unknown handle; at zero references both maps lose the entry, and the next
// intern of that text makes a new handle.
void release(Instance &inst, HSZ h) {
  auto it = inst.strings.find(h);
  if (it == inst.strings.end()) return;
  if (--it->second.refs == 0) {
    inst.by_folded.erase(it->second.folded);
    inst.strings.erase(it);
  }
}

const StringEntry *string_of(const Instance &inst, HSZ h) {
  auto it = inst.strings.find(h);
  return it == inst.strings.end() ? nullptr : &it->second;
}

// Where the listener of service is, or empty when the user's directory
// of the layer's sockets cannot be used.
std::string socket_path(const std::string &service) {
  // Empty when the directory cannot be used; the service name is folded, so services differing
  // only in case share one socket path.
  const std::string dir = pvn::os::private_socket_directory("pvn-dde");
  if (dir.empty()) return {};
  return dir + "/" + fold(service) + ".dde";
}

// A zero return means the socket takes nothing more now; the rest stays in out and pump_step asks
// for writability to resume. A negative return marks the conversation broken, and the next pump or
// drain closes it.
void flush(Conv &c) {
  while (!c.out.empty() && !c.broken) {
    const long n = pvn::os::send_local(c.socket, c.out.data(), c.out.size());
    if (n > 0) {
      c.out.erase(0, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else {
      c.broken = true;
    }
  }
}

void send_frame(Conv &c, FrameKind kind, uint8_t flags, uint16_t format, uint32_t id,
                std::string_view item, std::string_view data) {
  const size_t size = pvn::ddeml::kHeaderSize + item.size() + data.size();
  // The peer is not reading: rather than grow out past kMaxQueued, the conversation is given up
  // and the frame dropped.
  if (c.out.size() + size > kMaxQueued) {
    c.broken = true;  // the peer reads nothing: give it up
    return;
  }
  pvn::ddeml::encode_frame(c.out, kind, flags, format, id, item, data);
  flush(c);
}

// The handle lives in g_data until erased; callers that make one just for a callback erase it when
// the callback returns.
HDDEDATA new_data(std::string bytes, HSZ item, uint32_t format) {
  HDDEDATA h = next_handle();
  g_data[h] = Data{std::move(bytes), item, format};
  return h;
}

// Runs inst's callback with the lock released.
HDDEDATA call_back(std::unique_lock<std::mutex> &lk, uint32_t instance, uint32_t type,
                   uint32_t format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                   uintptr_t data1, uintptr_t data2) {
  // Yields 0 when the instance is gone or has no callback. The lock is released during the
  // callback so that it may call back into this layer; anything in the maps can change before lk
  // is held again.
  Instance *inst = instance_of(instance);
  if (inst == nullptr || inst->callback == nullptr) return 0;
  PFNCALLBACK cb = inst->callback;
  lk.unlock();
  HDDEDATA r = cb(type, format, conv, hsz1, hsz2, data, data1, data2);
  lk.lock();
  return r;
}

// Erased from g_convs before any callback, so code running inside it already sees the conversation
// gone. XTYP_DISCONNECT goes out only when tell is set and the conversation was confirmed. The
// instance is found again afterwards because the callback may have removed it.
void close_conv(std::unique_lock<std::mutex> &lk, HCONV id, bool tell) {
  auto it = g_convs.find(id);
  if (it == g_convs.end()) return;
  std::shared_ptr<Conv> c = it->second;
  g_convs.erase(it);
  pvn::os::close_local(c->socket);
  c->socket = kNoSocket;
  if (tell && c->confirmed) call_back(lk, c->instance, XTYP_DISCONNECT, 0, c->id, 0, 0, 0, 0, 0);
  if (Instance *inst = instance_of(c->instance)) {
    if (c->topic) release(*inst, c->topic);
    if (c->service) release(*inst, c->service);
  }
}

// Server side of one frame.
void serve_frame(std::unique_lock<std::mutex> &lk, std::shared_ptr<Conv> c, Frame &f) {
  Instance *inst = instance_of(c->instance);
  if (inst == nullptr) return;
  // The first frame of a server conversation must be kConnect naming a valid topic; anything else
  // breaks it, and since confirmed is still false no XTYP_DISCONNECT follows.
  if (!c->confirmed) {
    if (f.kind != FrameKind::kConnect || !valid_name(f.item)) {
      c->broken = true;
      return;
    }
    HSZ topic = intern(*inst, f.item);
    HSZ service = c->service;
    // The XTYP_CONNECT callback decides: a nonzero answer accepts the topic.
    HDDEDATA ok = call_back(lk, c->instance, XTYP_CONNECT, 0, 0, topic, service, 0, 0, 0);
    // The callback may have closed the conversation, in which case no answer is sent.
    if (g_convs.count(c->id) == 0) return;
    send_frame(*c, FrameKind::kConnectAck, ok != 0 ? kFlagAck : 0, 0, f.id, {}, {});
    // A refusal drops the topic reference and breaks the conversation, which the next pump closes
    // without XTYP_DISCONNECT.
    if (ok == 0) {
      if (Instance *i2 = instance_of(c->instance)) release(*i2, topic);
      c->broken = true;
      return;
    }
    c->topic = topic;
    c->confirmed = true;
    call_back(lk, c->instance, XTYP_CONNECT_CONFIRM, 0, c->id, topic, service, 0, 0, 0);
    return;
  }
  // The item handle lives only for this frame and is released at the end of the function; the
  // folded name is what advised stores, so DdePostAdvise matches items regardless of case.
  HSZ item = f.item.empty() ? 0 : intern(*inst, f.item);
  const std::string folded = fold(f.item);
  const uint32_t inst_id = c->instance;
  switch (f.kind) {
    case FrameKind::kAdvStart: {
      HDDEDATA ok = call_back(lk, inst_id, XTYP_ADVSTART, f.format, c->id, c->topic, item, 0, 0, 0);
      // Only an accepted advise is remembered; the kReply tells the client either way.
      if (ok != 0) c->advised.insert(folded);
      send_frame(*c, FrameKind::kReply, ok != 0 ? kFlagAck : 0, f.format, f.id, {}, {});
      break;
    }
    case FrameKind::kAdvStop:
      // No reply is sent for kAdvStop; the client side returns at once without a pending entry.
      c->advised.erase(folded);
      call_back(lk, inst_id, XTYP_ADVSTOP, f.format, c->id, c->topic, item, 0, 0, 0);
      break;
    case FrameKind::kRequest: {
      HDDEDATA d = call_back(lk, inst_id, XTYP_REQUEST, f.format, c->id, c->topic, item, 0, 0, 0);
      // CBR_BLOCK sends no reply, so the client's pending entry stays until its own timeout.
      if (d == CBR_BLOCK) break;  // no answer
      auto it = g_data.find(d);
      // The reply carries data only when the callback returned a live data handle; that handle is
      // freed here once its bytes are queued, so the server callback hands it over.
      if (d == 0 || it == g_data.end()) {
        send_frame(*c, FrameKind::kReply, 0, f.format, f.id, {}, {});
      } else {
        send_frame(*c, FrameKind::kReply, kFlagAck | kFlagData, f.format, f.id, {}, it->second.bytes);
        g_data.erase(it);
      }
      break;
    }
    case FrameKind::kPoke:
    case FrameKind::kExecute: {
      // A temporary handle that is valid only while the callback runs.
      HDDEDATA d = new_data(f.data, item, f.format);
      const uint32_t type = f.kind == FrameKind::kPoke ? XTYP_POKE : XTYP_EXECUTE;
      HDDEDATA r = call_back(lk, inst_id, type, f.format, c->id, c->topic, item, d, 0, 0);
      g_data.erase(d);
      // Only the DDE_FACK bit of the callback's result counts as an acknowledgement.
      send_frame(*c, FrameKind::kReply, (r & DDE_FACK) != 0 ? kFlagAck : 0, f.format, f.id, {}, {});
      break;
    }
    // Any other frame kind from a client breaks the conversation.
    default: c->broken = true; break;
  }
  if (item != 0)
    if (Instance *i2 = instance_of(inst_id)) release(*i2, item);
}

// Client side of one frame.
void client_frame(std::unique_lock<std::mutex> &lk, std::shared_ptr<Conv> c, Frame &f) {
  Instance *inst = instance_of(c->instance);
  if (inst == nullptr) return;
  const uint32_t inst_id = c->instance;
  // A connect answer is accepted exactly once; a second breaks the conversation. DdeConnect itself
  // reads connect_answer and sets confirmed.
  if (f.kind == FrameKind::kConnectAck) {
    if (c->connect_answer != -1) {
      c->broken = true;
      return;
    }
    c->connect_answer = (f.flags & kFlagAck) ? 1 : 0;
    return;
  }
  // Before confirmation, any frame other than kConnectAck breaks the conversation.
  if (!c->confirmed) {
    c->broken = true;
    return;
  }
  if (f.kind == FrameKind::kAdvData) {
    // Advise data without an item name is dropped; otherwise the item handle and data handle exist
    // only for the XTYP_ADVDATA callback.
    if (f.item.empty()) return;
    HSZ item = intern(*inst, f.item);
    HDDEDATA d = new_data(std::move(f.data), item, f.format);
    call_back(lk, inst_id, XTYP_ADVDATA, f.format, c->id, c->topic, item, d, 0, 0);
    g_data.erase(d);
    if (Instance *i2 = instance_of(inst_id)) release(*i2, item);
    return;
  }
  if (f.kind != FrameKind::kReply) {
    c->broken = true;
    return;
  }
  auto it = c->pending.find(f.id);
  if (it == c->pending.end()) return;  // a transaction given up (timed out)
  Pending &p = it->second;
  p.done = true;
  p.ack = (f.flags & kFlagAck) != 0;
  p.has_data = (f.flags & kFlagData) != 0;
  p.data = std::move(f.data);
  // A sync entry is left in place for the blocking DdeClientTransaction loop, which erases it.
  if (p.sync) return;  // the waiting call takes it
  HDDEDATA d = 0;
  // For an async completion a request yields a data handle or 0, and other kinds yield 1 for
  // acknowledged, 0 otherwise; kFirstHandle keeps that 1 apart from data handles.
  if (p.type == XTYP_REQUEST) {
    if (p.has_data) d = new_data(p.data, p.item, p.format);
  } else {
    d = p.ack ? 1 : 0;
  }
  call_back(lk, inst_id, XTYP_XACT_COMPLETE, p.format, c->id, c->topic, p.item, d, f.id, 0);
  if (p.type == XTYP_REQUEST && d != 0) g_data.erase(d);
  // The callback may have closed the conversation or removed the entry, so both are found again
  // before the item reference is dropped.
  auto again = g_convs.find(c->id);
  if (again != g_convs.end()) {
    auto pit = again->second->pending.find(f.id);
    if (pit != again->second->pending.end()) {
      if (Instance *i2 = instance_of(inst_id))
        if (pit->second.item) release(*i2, pit->second.item);
      again->second->pending.erase(pit);
    }
  }
}

// Accepts until accept_local returns kNoSocket. Each new conversation is server side and
// unconfirmed, and takes one reference to the listener's service string.
void accept_all(Instance &inst, const Listener &l) {
  for (;;) {
    const LocalSocket socket = pvn::os::accept_local(l.socket);
    if (socket == kNoSocket) return;
    auto c = std::make_shared<Conv>();
    c->id = next_handle();
    c->instance = inst.id;
    c->socket = socket;
    c->server = true;
    c->service = l.service;
    inst.strings[l.service].refs++;
    g_convs[c->id] = c;
  }
}

// Handles what has arrived on one conversation; the number of frames.
uint32_t drain(std::unique_lock<std::mutex> &lk, HCONV id, bool readable) {
  auto it = g_convs.find(id);
  if (it == g_convs.end()) return 0;
  std::shared_ptr<Conv> c = it->second;
  bool eof = false;
  if (readable) {
    char buf[65536];
    // At most 16 reads of 64 KiB per call, stopping at the first short read, so one busy peer
    // cannot hold the pump; more is read on the next round. A zero return ends reading and a
    // negative one closes the conversation.
    for (int rounds = 0; rounds < 16; ++rounds) {
      const long n = pvn::os::receive_local(c->socket, buf, sizeof buf);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) break;
      } else {
        eof = n < 0;
        break;
      }
    }
  }
  uint32_t count = 0;
  for (;;) {
    // Frame handlers run callbacks that may close this conversation, so it is checked before every
    // frame.
    if (g_convs.count(id) == 0) return count;
    if (c->broken) break;
    Frame f;
    const FrameReader::Result r = c->in.next(f);
    if (r == FrameReader::Result::kNeedMore) break;
    if (r == FrameReader::Result::kError) {
      c->broken = true;
      break;
    }
    ++count;
    if (c->server) {
      serve_frame(lk, c, f);
    } else {
      client_frame(lk, c, f);
    }
  }
  // Closing counts as one handled event and gives XTYP_DISCONNECT when the conversation was
  // confirmed.
  if (g_convs.count(id) != 0 && (eof || c->broken)) {
    close_conv(lk, id, true);
    ++count;
  }
  return count;
}

// One round of the thread's pump: waits up to timeout_ms for anything,
// then handles all that is there.
uint32_t pump_step(std::unique_lock<std::mutex> &lk, int timeout_ms) {
  const auto self = std::this_thread::get_id();
  struct Entry {
    uint32_t instance;
    HCONV conv;  // 0: a listener
    size_t listener;
  };
  std::vector<pvn::os::LocalWait> waits;
  std::vector<Entry> what;
  uint32_t count = 0;
  std::vector<HCONV> broken;
  for (auto &[id, inst] : g_instances) {
    if (inst->thread != self) continue;
    for (size_t i = 0; i < inst->listeners.size(); ++i) {
      waits.push_back(pvn::os::LocalWait{.socket = inst->listeners[i].socket});
      what.push_back(Entry{id, 0, i});
    }
  }
  for (auto &[id, c] : g_convs) {
    auto inst = g_instances.find(c->instance);
    if (inst == g_instances.end() || inst->second->thread != self) continue;
    // Broken conversations are closed now instead of being waited on.
    if (c->broken) {
      broken.push_back(id);
      continue;
    }
    // Writability is asked for only while out holds unsent bytes, so flush resumes where it
    // stopped.
    waits.push_back(pvn::os::LocalWait{.socket = c->socket, .want_write = !c->out.empty()});
    what.push_back(Entry{c->instance, id, 0});
  }
  for (HCONV id : broken) {
    close_conv(lk, id, true);
    ++count;
  }
  // When closes already happened there is something to report, so the wait does not block.
  if (count != 0) timeout_ms = 0;
  // The lock is released during the wait so that other threads' calls can proceed.
  lk.unlock();
  const int n = pvn::os::wait_local(waits, timeout_ms);
  lk.lock();
  if (n <= 0) return count;
  for (size_t i = 0; i < waits.size(); ++i) {
    if (!waits[i].woke) continue;
    const Entry &e = what[i];
    if (e.conv == 0) {
      Instance *inst = instance_of(e.instance);
      // Callbacks run by earlier entries in this loop may have removed listeners and shifted
      // indexes, so the entry is used only if that slot still holds the same socket.
      if (inst != nullptr && e.listener < inst->listeners.size() &&
          inst->listeners[e.listener].socket == waits[i].socket)
        accept_all(*inst, inst->listeners[e.listener]);
      continue;
    }
    auto it = g_convs.find(e.conv);
    if (it == g_convs.end()) continue;
    if (waits[i].writable) flush(*it->second);
    count += drain(lk, e.conv, waits[i].readable);
  }
  return count;
}

using Clock = std::chrono::steady_clock;

// Clamped at 0; truncation makes any deadline less than 1 ms away read as 0 too, and callers treat
// 0 as expired.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Looks up by id without a thread check; used after callbacks, when an earlier Instance pointer
// may no longer be valid.
void set_error(uint32_t instance, uint32_t error) {
  auto it = g_instances.find(instance);
  if (it != g_instances.end()) it->second->last_error = error;
}

// The conversation of a client call on this thread, or null.
std::shared_ptr<Conv> conv_of(HCONV id) {
  auto it = g_convs.find(id);
  if (it == g_convs.end()) return nullptr;
  if (instance_of(it->second->instance) == nullptr) return nullptr;
  return it->second;
}

}  // namespace

using pvn::guarded;

// An exception never leaves an entry: a call that fails inside answers as
// one that failed (0, no handle), DdeInitializeA and DdeGetLastError with
// DMLERR_SYS_ERROR.
extern "C" {

// *instance must be 0 on entry; the new id is bound to the calling thread, and ids come from a
// counter that only grows.
uint32_t DdeInitializeA(uint32_t *instance, PFNCALLBACK callback, uint32_t command, uint32_t) {
  return guarded(uint32_t{DMLERR_SYS_ERROR}, [&]() -> uint32_t {
    if (instance == nullptr || callback == nullptr || *instance != 0) return DMLERR_INVALIDPARAMETER;
    std::lock_guard<std::mutex> lk(g_mu);
    auto inst = std::make_unique<Instance>();
    inst->id = g_next_instance++;
    inst->thread = std::this_thread::get_id();
    inst->callback = callback;
    inst->client_only = (command & APPCMD_CLIENTONLY) != 0;
    *instance = inst->id;
    g_instances[inst->id] = std::move(inst);
    return DMLERR_NO_ERROR;
  });
}

// Closes the instance's conversations without XTYP_DISCONNECT, stops its listeners and removes it;
// 0 only for an unknown or foreign instance.
int DdeUninitialize(uint32_t instance) {
  return guarded(int{0}, [&]() -> int {
    std::unique_lock<std::mutex> lk(g_mu);
    Instance *inst = instance_of(instance);
    if (inst == nullptr) return 0;
    std::vector<HCONV> mine;
    for (auto &[id, c] : g_convs)
      if (c->instance == instance) mine.push_back(id);
    for (HCONV id : mine) close_conv(lk, id, false);
    inst = instance_of(instance);
    if (inst != nullptr) {
      for (Listener &l : inst->listeners) pvn::os::stop_listening(l.socket, l.path);
    }
    g_instances.erase(instance);
    return 1;
  });
}

// Returns the last error and clears it, so a second call gives DMLERR_NO_ERROR.
uint32_t DdeGetLastError(uint32_t instance) {
  return guarded(uint32_t{DMLERR_SYS_ERROR}, [&]() -> uint32_t {
    std::lock_guard<std::mutex> lk(g_mu);
    Instance *inst = instance_of(instance);
    if (inst == nullptr) return DMLERR_INVALIDPARAMETER;
    uint32_t e = inst->last_error;
    inst->last_error = 0;
    return e;
  });
}

// A text valid_name rejects gives 0 and sets DMLERR_INVALIDPARAMETER.
HSZ DdeCreateStringHandleA(uint32_t instance, const char *text, int) {
  return guarded(HSZ{0}, [&]() -> HSZ {
    if (text == nullptr) return 0;
    std::lock_guard<std::mutex> lk(g_mu);
    Instance *inst = instance_of(instance);
    if (inst == nullptr) return 0;
    HSZ h = intern(*inst, text);
    if (h == 0) inst->last_error = DMLERR_INVALIDPARAMETER;
    return h;
  });
}

int DdeFreeStringHandle(uint32_t instance, HSZ hsz) {
  return guarded(int{0}, [&]() -> int {
    std::lock_guard<std::mutex> lk(g_mu);
    Instance *inst = instance_of(instance);
    if (inst == nullptr || string_of(*inst, hsz) == nullptr) return 0;
    release(*inst, hsz);
    return 1;
  });
}

// Without a buffer it returns the full length; otherwise it copies at most size-1 bytes plus a NUL
// and returns the count copied, e.g. "SERVICE" (7 bytes) into size 5 gives "SERV" and 4.
uint32_t DdeQueryStringA(uint32_t instance, HSZ hsz, char *buffer, uint32_t size, int) {
  return guarded(uint32_t{0}, [&]() -> uint32_t {
    std::lock_guard<std::mutex> lk(g_mu);
    Instance *inst = instance_of(instance);
    const StringEntry *s = inst == nullptr ? nullptr : string_of(*inst, hsz);
    if (s == nullptr) {
      if (buffer != nullptr && size > 0) buffer[0] = '\0';
      return 0;
    }
    if (buffer == nullptr || size == 0) return static_cast<uint32_t>(s->text.size());
    size_t n = s->text.size() < size - 1 ? s->text.size() : size - 1;
    std::memcpy(buffer, s->text.data(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
  });
}

// Needs no instance: it only checks whether a listener answers at the service's socket path.
int DdeServiceRegistered(const char *service) {
  return guarded(int{0}, [&]() -> int {
    if (service == nullptr || !valid_service(service)) return 0;
    const std::string path = socket_path(service);
    if (path.empty()) return 0;
    return pvn::os::local_listener_answers(path) ? 1 : 0;
  });
}

// Sends kConnect with the topic as item and the service as data, then pumps (which may run other
// callbacks of this thread) until the answer, a break or kConnectTimeoutMs. The conversation holds
// references to service and topic that close_conv releases.
HCONV DdeConnect(uint32_t instance, HSZ service, HSZ topic, const CONVCONTEXT *) {
  return guarded(HCONV{0}, [&]() -> HCONV {
    std::unique_lock<std::mutex> lk(g_mu);
    Instance *inst = instance_of(instance);
    if (inst == nullptr) return 0;
    const StringEntry *svc = string_of(*inst, service);
    const StringEntry *top = string_of(*inst, topic);
    if (svc == nullptr || top == nullptr || !valid_service(svc->text)) {
      inst->last_error = DMLERR_INVALIDPARAMETER;
      return 0;
    }
    const std::string path = socket_path(svc->text);
    bool system_error = false;
    const LocalSocket socket = path.empty() ? kNoSocket : pvn::os::connect_local(path, system_error);
    if (socket == kNoSocket) {
      inst->last_error = system_error ? DMLERR_SYS_ERROR : DMLERR_NO_CONV_ESTABLISHED;
      return 0;
    }
    auto c = std::make_shared<Conv>();
    c->id = next_handle();
    c->instance = instance;
    c->socket = socket;
    c->service = service;
    c->topic = topic;
    inst->strings[service].refs++;
    inst->strings[topic].refs++;
    // Copies are taken because callbacks during the pump may change the strings map and invalidate
    // svc and top.
    const std::string topic_text = top->text;
    const std::string service_text = svc->text;
    g_convs[c->id] = c;
    send_frame(*c, FrameKind::kConnect, 0, 0, 0, topic_text, service_text);
    const HCONV id = c->id;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (g_convs.count(id) != 0 && c->connect_answer == -1 && !c->broken) {
      int left = remaining_ms(deadline);
      if (left == 0) break;
      pump_step(lk, left);
    }
    // Anything but an accepting answer on a live conversation closes it silently and fails with
    // DMLERR_NO_CONV_ESTABLISHED.
    if (g_convs.count(id) == 0 || c->connect_answer != 1 || c->broken) {
      close_conv(lk, id, false);
      set_error(instance, DMLERR_NO_CONV_ESTABLISHED);
      return 0;
    }
    c->confirmed = true;
    return id;
  });
}

// Closes without an XTYP_DISCONNECT to the caller; the peer sees the socket close.
int DdeDisconnect(HCONV conv) {
  return guarded(int{0}, [&]() -> int {
    std::unique_lock<std::mutex> lk(g_mu);
    if (conv_of(conv) == nullptr) return 0;
    close_conv(lk, conv, false);
    return 1;
  });
}

// info->cb must cover the whole CONVINFO. A nonzero transaction is looked up among pending ones
// only, so a completed or timed-out one gives 0.
uint32_t DdeQueryConvInfo(HCONV conv, uint32_t transaction, CONVINFO *info) {
  return guarded(uint32_t{0}, [&]() -> uint32_t {
    std::lock_guard<std::mutex> lk(g_mu);
    std::shared_ptr<Conv> c = conv_of(conv);
    if (c == nullptr || info == nullptr || info->cb < sizeof(CONVINFO)) return 0;
    const uint32_t cb = info->cb;
    std::memset(info, 0, sizeof *info);
    info->cb = cb;
    info->hszServiceReq = c->service;
    info->hszSvcPartner = c->service;
    info->hszTopic = c->topic;
    info->wFmt = CF_TEXT;
    if (transaction != 0) {
      auto it = c->pending.find(transaction);
      if (it == c->pending.end()) return 0;
      info->wType = it->second.type;
      info->wFmt = it->second.format;
      info->hszItem = it->second.item;
    }
    return cb;
  });
}

HDDEDATA DdeClientTransaction(const uint8_t *data, uint32_t length, HCONV conv, HSZ item, uint32_t format,
                              uint32_t type, uint32_t timeout, uint32_t *result) {
  return guarded(HDDEDATA{0}, [&]() -> HDDEDATA {
    std::unique_lock<std::mutex> lk(g_mu);
    if (result != nullptr) *result = 0;
    std::shared_ptr<Conv> c = conv_of(conv);
    if (c == nullptr || c->server || !c->confirmed || c->broken) return 0;
    Instance *inst = instance_of(c->instance);
    // XTYPF_ACKREQ and XTYPF_NODATA are stripped; the remaining type picks the frame kind.
    const uint32_t base = type & ~static_cast<uint32_t>(XTYPF_ACKREQ | XTYPF_NODATA);
    FrameKind frame;
    switch (base) {
      case XTYP_ADVSTART: frame = FrameKind::kAdvStart; break;
      case XTYP_ADVSTOP: frame = FrameKind::kAdvStop; break;
      case XTYP_REQUEST: frame = FrameKind::kRequest; break;
      case XTYP_POKE: frame = FrameKind::kPoke; break;
      case XTYP_EXECUTE: frame = FrameKind::kExecute; break;
      default: inst->last_error = DMLERR_INVALIDPARAMETER; return 0;
    }
    std::string item_text;
    // Execute frames carry no item; every other kind needs a live item handle.
    if (frame != FrameKind::kExecute) {
      const StringEntry *s = string_of(*inst, item);
      if (s == nullptr) {
        inst->last_error = DMLERR_INVALIDPARAMETER;
        return 0;
      }
      item_text = s->text;
    }
    std::string payload;
    if (frame == FrameKind::kPoke || frame == FrameKind::kExecute) {
      // A null pointer or length 0xFFFFFFFF is an invalid parameter, while a length over kMaxData
      // is a memory error.
      if (data == nullptr || length == 0xFFFFFFFFu || length > kMaxData) {
        inst->last_error = length > kMaxData ? DMLERR_MEMORY_ERROR : DMLERR_INVALIDPARAMETER;
        return 0;
      }
      payload.assign(reinterpret_cast<const char *>(data), length);
    }
    // Transaction ids wrap around and skip 0.
    const uint32_t xact = g_next_xact++;
    if (g_next_xact == 0) g_next_xact = 1;
    send_frame(*c, frame, 0, static_cast<uint16_t>(format), xact, item_text, payload);
    // Advise stop gets no reply, so it succeeds once queued.
    if (frame == FrameKind::kAdvStop) return 1;
    Pending p;
    p.type = base;
    p.item = frame == FrameKind::kExecute ? 0 : item;
    if (p.item) inst->strings[p.item].refs++;
    p.format = format;
    // With TIMEOUT_ASYNC the call returns 1 and puts the transaction id in *result; the outcome
    // arrives as XTYP_XACT_COMPLETE during a later pump.
    p.sync = timeout != TIMEOUT_ASYNC;
    c->pending[xact] = p;
    if (!p.sync) {
      if (result != nullptr) *result = xact;
      return 1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
      auto it = c->pending.find(xact);
      // A closed conversation or a vanished entry means the server is gone.
      if (g_convs.count(conv) == 0 || it == c->pending.end()) {
        set_error(c->instance, DMLERR_SERVER_DIED);
        return 0;
      }
      if (it->second.done) break;
      int left = remaining_ms(deadline);
      // On timeout the entry is erased, so a late reply finds nothing and client_frame ignores it.
      if (left == 0) {
        if (Instance *i2 = instance_of(c->instance)) {
          if (it->second.item) release(*i2, it->second.item);
          i2->last_error = DMLERR_DATAACKTIMEOUT;
        }
        c->pending.erase(it);
        return 0;
      }
      pump_step(lk, left);
    }
    Pending done = std::move(c->pending[xact]);
    c->pending.erase(xact);
    if (Instance *i2 = instance_of(c->instance))
      if (done.item) release(*i2, done.item);
    if (!done.ack) {
      set_error(c->instance, DMLERR_NOTPROCESSED);
      return 0;
    }
    // A request returns a new data handle the caller owns; an acknowledged request without data
    // returns 0 with no error set.
    if (base == XTYP_REQUEST) {
      if (!done.has_data) return 0;
      return new_data(std::move(done.data), item, format);
    }
    if (result != nullptr) *result = 1;
    return 1;
  });
}

// The handle holds offset zero bytes followed by the data: offset 4 and length 3 make 7 bytes with
// the data at 4 to 6. A null data pointer leaves every byte zero.
HDDEDATA DdeCreateDataHandle(uint32_t instance, const uint8_t *data, uint32_t length, uint32_t offset, HSZ item,
                             uint32_t format, uint32_t) {
  return guarded(HDDEDATA{0}, [&]() -> HDDEDATA {
    std::lock_guard<std::mutex> lk(g_mu);
    // No more than a frame carries, the offset included (the sum taken
    // wide: a wrapped one would be written past the handle).
    if (instance_of(instance) == nullptr || uint64_t{offset} + length > kMaxData) return 0;
    std::string bytes(std::size_t{offset} + length, '\0');
    if (data != nullptr && length > 0) std::memcpy(bytes.data() + offset, data, length);
    return new_data(std::move(bytes), item, format);
  });
}

// A null buffer asks for the total size; otherwise up to max bytes from offset are copied, and an
// offset at or past the end copies nothing.
uint32_t DdeGetData(HDDEDATA data, uint8_t *buffer, uint32_t max, uint32_t offset) {
  return guarded(uint32_t{0}, [&]() -> uint32_t {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_data.find(data);
    if (it == g_data.end()) return 0;
    const std::string &b = it->second.bytes;
    if (buffer == nullptr) return static_cast<uint32_t>(b.size());
    if (offset >= b.size()) return 0;
    size_t n = b.size() - offset;
    if (n > max) n = max;
    std::memcpy(buffer, b.data() + offset, n);
    return static_cast<uint32_t>(n);
  });
}

int DdeFreeDataHandle(HDDEDATA data) {
  return guarded(int{0}, [&]() -> int {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_data.erase(data) != 0 ? 1 : 0;
  });
}

// Client-only instances cannot register. Unregister removes the first listener of that handle and
// drops its string reference; register listens at the service's socket path and takes one.
HDDEDATA DdeNameService(uint32_t instance, HSZ service, HSZ, uint32_t command) {
  return guarded(HDDEDATA{0}, [&]() -> HDDEDATA {
    std::lock_guard<std::mutex> lk(g_mu);
    Instance *inst = instance_of(instance);
    if (inst == nullptr || inst->client_only) return 0;
    const StringEntry *svc = string_of(*inst, service);
    if (svc == nullptr || !valid_service(svc->text)) {
      inst->last_error = DMLERR_INVALIDPARAMETER;
      return 0;
    }
    if (command & DNS_UNREGISTER) {
      for (auto it = inst->listeners.begin(); it != inst->listeners.end(); ++it) {
        if (it->service != service) continue;
        pvn::os::stop_listening(it->socket, it->path);
        release(*inst, it->service);
        inst->listeners.erase(it);
        return 1;
      }
      return 0;
    }
    if ((command & DNS_REGISTER) == 0) return 0;
    const std::string path = socket_path(svc->text);
    if (path.empty()) {
      inst->last_error = DMLERR_SYS_ERROR;
      return 0;
    }
    pvn::os::ListenError error = pvn::os::ListenError::kNone;
    const LocalSocket socket = pvn::os::listen_local(path, error);
    if (socket == kNoSocket) {
      // Only these two listen errors set last_error; any other leaves it unchanged.
      if (error == pvn::os::ListenError::kNoAddress) inst->last_error = DMLERR_SYS_ERROR;
      if (error == pvn::os::ListenError::kInUse) inst->last_error = DMLERR_DLL_USAGE;
      return 0;
    }
    inst->strings[service].refs++;
    inst->listeners.push_back(Listener{socket, service, path});
    return 1;
  });
}

int DdePostAdvise(uint32_t instance, HSZ topic, HSZ item) {
  return guarded(int{0}, [&]() -> int {
    std::unique_lock<std::mutex> lk(g_mu);
    Instance *inst = instance_of(instance);
    if (inst == nullptr) return 0;
    const StringEntry *t = string_of(*inst, topic);
    if (t == nullptr) return 0;
    const std::string topic_folded = t->folded;
    std::string item_folded;
    if (item != 0) {
      const StringEntry *s = string_of(*inst, item);
      if (s == nullptr) return 0;
      item_folded = s->folded;
    }
    // Targets are collected first because each XTYP_ADVREQ callback runs with the lock released
    // and may change g_convs. Topics match by folded text, and item 0 selects every advised item.
    std::vector<std::pair<HCONV, std::string>> targets;
    for (auto &[id, c] : g_convs) {
      if (c->instance != instance || !c->server || !c->confirmed || c->broken) continue;
      const StringEntry *ct = string_of(*inst, c->topic);
      if (ct == nullptr || ct->folded != topic_folded) continue;
      for (const std::string &a : c->advised)
        if (item == 0 || a == item_folded) targets.emplace_back(id, a);
    }
    for (auto &[id, folded] : targets) {
      Instance *i2 = instance_of(instance);
      if (i2 == nullptr) return 0;
      HSZ h = intern(*i2, folded);
      // The callback is asked with CF_TEXT; a live data handle it returns is sent as kAdvData in
      // that handle's own format and freed here, whether or not the conversation still exists.
      HDDEDATA d = call_back(lk, instance, XTYP_ADVREQ, CF_TEXT, id, topic, h, 0, 0, 0);
      auto data = g_data.find(d);
      auto c = g_convs.find(id);
      if (d != 0 && data != g_data.end() && c != g_convs.end()) {
        const StringEntry *s = instance_of(instance) ? string_of(*instance_of(instance), h) : nullptr;
        send_frame(*c->second, FrameKind::kAdvData, 0, static_cast<uint16_t>(data->second.format), 0,
                   s != nullptr ? s->text : folded, data->second.bytes);
      }
      if (data != g_data.end()) g_data.erase(data);
      if (Instance *i3 = instance_of(instance)) release(*i3, h);
    }
    return 1;
  });
}

// Waits once for up to timeout_ms, then takes up to 64 further rounds without waiting while each
// still finds something, and returns the number of events handled.
uint32_t DdePumpMessages(uint32_t timeout_ms) {
  return guarded(uint32_t{0}, [&]() -> uint32_t {
    std::unique_lock<std::mutex> lk(g_mu);
    const int wait = timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeout_ms);
    uint32_t count = pump_step(lk, wait);
    // Then everything that is already there, without waiting again.
    for (int i = 0; i < 64 && count != 0; ++i) {
      uint32_t more = pump_step(lk, 0);
      if (more == 0) break;
      count += more;
    }
    return count;
  });
}

}  // extern "C"
