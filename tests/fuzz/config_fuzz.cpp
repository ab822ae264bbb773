// libFuzzer target: any bytes given to the configuration loader give a
// configuration or an error message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const pvn::config::LoadResult result = pvn::config::load_string(text, "fuzz.toml", "/fuzz");
  if (result.ok()) {
    const pvn::config::Config &config = *result.config;
    for (const pvn::config::NodeConfig &node : config.nodes) {
      if (node.name.empty() || node.name.size() > pvn::config::kMaxNodeName) __builtin_trap();
      if (config.find_node(node.name) != &node) __builtin_trap();
    }
    (void)config.get_string("server.port");
  } else if (result.error.empty()) {
    __builtin_trap();
  }
  return 0;
}
