// What the SCADA node engine sets up when the library is loaded into a
// process and tears down when it is unloaded: the start-up flag, the
// node-wide failover counter, and the transports.
#include <cstring>

#include "platform/nodehost.h"
#include "platform/os.h"
#include "platform/osext.h"
#include "scada/scada_node.h"
#include "text/fls.h"

namespace pvn {

namespace {

uint8_t g_startup_flag = 0;
char g_local_node[17];
void *g_failover_base = nullptr;
uint32_t g_failover_handle_a = 0xFFFFFFFFu;
uint32_t g_failover_handle_b = 0;

}  // namespace

uint8_t startup_flag() { return g_startup_flag; }

void scada_attach() {
  std::memset(g_local_node, 0, sizeof g_local_node);
  uint16_t status = 0;
  nodehost_my_node_name(&status, g_local_node);
  g_local_node[sizeof g_local_node - 1] = '\0';
  uint16_t flag = 0;
  nodehost_startup_flag(&status, g_local_node, &flag);
  g_startup_flag = static_cast<uint8_t>(flag & 0xFF);
  if (g_failover_base == nullptr) {
    void *base = nullptr;
    if (osext_map_named_shared(&base, 0, "TotalFailovers", &g_failover_handle_a,
                               &g_failover_handle_b) != 0)
      base = nullptr;
    g_failover_base = base;
  }
}

void scada_detach() {
  if (g_failover_base != nullptr) {
    osext_unmap_shared(g_failover_base, g_failover_handle_b, g_failover_handle_a);
    g_failover_base = nullptr;
  }
  transport_unload_all();
}

[[noreturn]] void fatal_exit(const char *message) { fls_fatal_error(message); }

}  // namespace pvn
