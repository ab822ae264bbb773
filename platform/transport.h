// The database access transports. Each transport library exports these
// three entry points with C linkage. The library sets request, sets done to
// 0 and calls db_submit (db_submit_identity for a write with identity) once;
// the transport writes its results, then status, then done (release order).
// db_wait returns only when done is non-zero.
#ifndef PVN_PLATFORM_TRANSPORT_H
#define PVN_PLATFORM_TRANSPORT_H

#include "common/status_list.h"
#include "include/pvn.h"

#ifdef __cplusplus
extern "C" {
#endif

// A status of the remote transport beyond the connection class: a write
// under an identity or an administrative request (add or delete block,
// save, reload, or any request with the block-administration key) goes to
// a node on another machine only inside TLS; to one without TLS it ends
// with this status and nothing is sent.
enum { TRANSPORT_E_NEEDS_TLS = PVN_S_NEEDS_SECURE_CONNECTION };

typedef void (*db_submit_fn)(ScadaNode *node);
typedef void (*db_wait_fn)(ScadaNode *node);
// db_submit_identity: the local transport receives the record and the first
// identity argument, the remote one the record and all three.
// The values are the addresses of the credential, the scrambled 21-byte
// password field and the user name: pointer-sized, so none is cut.
typedef void (*db_submit_identity_local_fn)(ScadaNode *node, uintptr_t identity1);
typedef void (*db_submit_identity_remote_fn)(ScadaNode *node, uintptr_t identity1,
                                             uintptr_t identity2, uintptr_t identity3);

#ifdef __cplusplus
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The completion protocol, written once for the library and every
// transport. The transport writes its results (item errors, addresses,
// data, PDBSN), then status, then done with release ordering; whoever
// reads done with acquire ordering and finds it non-zero sees all of them.
// While a request is outstanding status is 2302 and done 0.
namespace pvn::transport {

namespace detail {
inline uint8_t &done_of(ScadaNode *node) { return node->done; }
inline uint8_t &done_of(const ScadaNode *node) { return const_cast<ScadaNode *>(node)->done; }
inline uint16_t &status_of(const ScadaNode *node) { return const_cast<ScadaNode *>(node)->status; }
// status sits at offset 0: aligned in every record the library allocates.
// A record placed at an odd address (a test's) falls back to a plain copy.
inline bool status_aligned(const ScadaNode *node) {
  return reinterpret_cast<uintptr_t>(node) % std::atomic_ref<uint16_t>::required_alignment == 0;
}
inline void store_status(ScadaNode *node, uint16_t status) {
  if (status_aligned(node)) {
    std::atomic_ref<uint16_t>(status_of(node)).store(status, std::memory_order_relaxed);
  } else {
    std::memcpy(&node->status, &status, sizeof status);
  }
}
}  // namespace detail

// The library, before submitting: the request code, done 0.
inline void begin(ScadaNode *node, uint8_t code) {
  node->request = code;
  std::atomic_ref<uint8_t>(detail::done_of(node)).store(0, std::memory_order_relaxed);
}

// The transport, on taking a request: outstanding until finish().
inline void mark_outstanding(ScadaNode *node) {
  std::atomic_ref<uint8_t>(detail::done_of(node)).store(0, std::memory_order_relaxed);
  detail::store_status(node, 2302);
}

// The transport, after writing every result: status, then done (release).
inline void finish(ScadaNode *node, uint16_t status) {
  detail::store_status(node, status);
  std::atomic_ref<uint8_t>(detail::done_of(node)).store(1, std::memory_order_release);
}

// Whether the transport has finished; acquires its results when it has.
inline bool is_done(const ScadaNode *node) {
  return std::atomic_ref<uint8_t>(detail::done_of(node)).load(std::memory_order_acquire) != 0;
}

// status while a request may be outstanding (the polling tests).
inline uint16_t status(const ScadaNode *node) {
  if (detail::status_aligned(node)) {
    return std::atomic_ref<uint16_t>(detail::status_of(node)).load(std::memory_order_relaxed);
  }
  uint16_t s;
  std::memcpy(&s, &node->status, sizeof s);
  return s;
}

}  // namespace pvn::transport
#endif

#endif
