// The node client of a build without one (the Windows build, until its
// sockets are ported): a node served by a pvnd cannot be reached from the
// local transport. Every request ends at once with 1600, and the event
// journal says why, once.
#include <atomic>

#include "platform/eventjrnl.h"
#include "platform/nodehost.h"
#include "platform/transport.h"
#include "services/remotedb/client.h"

namespace pvn::nodeclient {

namespace {

constexpr uint16_t kConnectionFailed = 1600;

void explain_once() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  OstraEventLog(EVENTJRNL_SEVERITY_WARNING, 0, 0, 0,
                "this build of pvn has no node client: a node served by a pvnd ([nodes.X] socket or "
                "address) cannot be reached from it",
                0);
}

}  // namespace

void submit(ScadaNode *node, bool, const wire::Identity &, Locate) {
  explain_once();
  transport::mark_outstanding(node);
  transport::finish(node, kConnectionFailed);
}

void wait(ScadaNode *) {}

uint16_t stamp(const char *, uint32_t *, bool, Locate) { return NODEHOST_E_NO_STAMP; }

void stop() {}

}  // namespace pvn::nodeclient
