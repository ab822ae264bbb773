// A transport that completes every request inside db_submit: lookups give
// each item a float address, reads copy the values from its own store.
#include <cstddef>
#include <cstring>
#include <vector>

#include "include/pvn.h"
#include "platform/transport.h"

namespace {

std::vector<unsigned char> g_store;

}  // namespace

extern "C" {

void db_submit(ScadaNode *node) {
  FmsList &fms = node->fms;
  switch (node->request) {
    case PVN_REQ_LOOKUP:
      for (int i = 0; i < fms.count; ++i) {
        fms.addresses[i] = DbAddress{PVN_MACH_FLOAT, 1, static_cast<int16_t>(i), 1, 0, 4};
        fms.errors[i] = 0;
      }
      fms.pdbsn = 1;
      break;
    case PVN_REQ_READ:
    case PVN_REQ_READ_ASYNC:
      if (g_store.size() < fms.bufsize) g_store.resize(fms.bufsize, 0x42);
      std::memcpy(fms.data, g_store.data(), fms.bufsize);
      std::memset(fms.errors, 0, sizeof(uint16_t) * static_cast<size_t>(fms.count));
      break;
    default:
      break;
  }
  pvn::transport::finish(node, 0);
}

void db_submit_identity(ScadaNode *node, uintptr_t) { db_submit(node); }

void db_wait(ScadaNode *) {}

}  // extern "C"
