// Library-wide asynchronous mode and the count of deferred deletions.
#ifndef PVN_CORE_ASYNC_H
#define PVN_CORE_ASYNC_H

namespace pvn {

// Set to 0 when the library is attached to a process.
void reset_pending_deletions();

}  // namespace pvn

#endif
