// The C boundary: no exception leaves an extern "C" entry. Every entry of
// the services runs its body through one of these; an exception that
// escapes the body (an allocation that failed, a lock that could not be
// taken, a bug) becomes the status that the entry documents for a call
// that failed inside, and the caller carries on.
//
//   uint16_t alarmsvc_open_queue(...) {
//     return pvn::guarded(uint16_t{ALARMSVC_E_STORE}, [&]() -> uint16_t { ... });
//   }
//
// An entry that answers through a status pointer or has no status at all
// gives the guard what to do instead (guarded_or): set *status, finish a
// request, nothing.
#ifndef PVN_COMMON_C_BOUNDARY_H
#define PVN_COMMON_C_BOUNDARY_H

#include <type_traits>
#include <utility>

namespace pvn {

// body(), or on_failure() when body throws. on_failure must not throw.
template <class Body, class OnFailure>
auto guarded_or(Body &&body, OnFailure &&on_failure) noexcept -> std::invoke_result_t<Body &> {
  static_assert(std::is_nothrow_invocable_v<OnFailure &>,
                "what a failed entry does instead must not throw");
  try {
    return body();
  } catch (...) {
    return on_failure();
  }
}

// body(), or failed when body throws.
template <class Status, class Body>
Status guarded(Status failed, Body &&body) noexcept {
  static_assert(std::is_convertible_v<std::invoke_result_t<Body &>, Status>);
  return guarded_or([&]() -> Status { return body(); }, [failed]() noexcept { return failed; });
}

// For entries that have no status to give: an exception ends the body and
// nothing more.
template <class Body>
void guarded_void(Body &&body) noexcept {
  guarded_or([&] { body(); }, []() noexcept {});
}

}  // namespace pvn

#endif
