// The library in a process: what is set up when it is loaded and torn down
// when it is unloaded, each subsystem its own part. Attach never fails.
#include "core/async.h"
#include "scada/scada_node.h"

extern "C" {

// Called by the platform's load and unload notifications.
void pvn_library_attach(void) {
  pvn::reset_pending_deletions();
  pvn::scada_attach();
}

void pvn_library_detach(void) { pvn::scada_detach(); }

}
