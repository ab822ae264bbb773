// One of the two scripted transport plugins (PVN_SCRIPTED_IS_REMOTE tells
// which): the three entry points of a database transport, handing every
// call to the shared scripted transport state in libpvn_scripted.so.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/nodehost.h"
#include "tests/support/scripted_transport.h"

namespace {

constexpr pvn::scripted::Transport kTransport =
    PVN_SCRIPTED_IS_REMOTE ? pvn::scripted::Transport::kRemote : pvn::scripted::Transport::kLocal;

// No exception leaves a C entry point: test support stops loudly instead.
template <class F>
void guarded(F &&call) {
  try {
    call();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "scripted transport: %s\n", error.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "scripted transport: unknown exception\n");
    std::abort();
  }
}

// The node services ask this plugin for the stamps of the nodes it serves.
__attribute__((constructor)) void register_stamps() {
  nodehost_set_stamp_source(PVN_SCRIPTED_IS_REMOTE, pvn::scripted::detail::stamp);
}
__attribute__((destructor)) void unregister_stamps() {
  nodehost_set_stamp_source(PVN_SCRIPTED_IS_REMOTE, nullptr);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void db_submit(ScadaNode *node) {
  guarded([&] { pvn::scripted::detail::submit(kTransport, node, 0, 0, 0, 0); });
}

#if PVN_SCRIPTED_IS_REMOTE
__attribute__((visibility("default"))) void db_submit_identity(ScadaNode *node, uintptr_t identity1,
                                                               uintptr_t identity2,
                                                               uintptr_t identity3) {
  guarded([&] {
    pvn::scripted::detail::submit(kTransport, node, 3, identity1, identity2, identity3);
  });
}
#else
__attribute__((visibility("default"))) void db_submit_identity(ScadaNode *node,
                                                               uintptr_t identity1) {
  guarded([&] { pvn::scripted::detail::submit(kTransport, node, 1, identity1, 0, 0); });
}
#endif

__attribute__((visibility("default"))) void db_wait(ScadaNode *node) {
  guarded([&] { pvn::scripted::detail::wait(kTransport, node); });
}

}  // extern "C"
