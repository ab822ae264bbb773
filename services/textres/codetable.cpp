// The code table: the message directory, looked up afresh on every call.
#include "platform/codetable.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/c_boundary.h"
#include "services/config/config.h"

// A lookup that fails inside finds nothing.
extern "C" const char *codetable_lookup_path(const char *name) {
  if (name == nullptr) return nullptr;
  return pvn::guarded(static_cast<const char *>(nullptr), [&]() -> const char * {
    thread_local std::string directory;
    if (::strcasecmp(name, "DDEAPPS") == 0) {
      const pvn::config::LoadResult loaded = pvn::config::current();
      if (!loaded.ok() || loaded.config->dde_applications.empty()) return nullptr;
      directory = loaded.config->dde_applications;
      return directory.c_str();
    }
    if (::strcasecmp(name, "NLSPATH") != 0) return nullptr;
    const char *env = std::getenv("PVN_NLSPATH");
    if (env != nullptr && env[0] != '\0') {
      directory = env;
    } else if (const pvn::config::LoadResult loaded = pvn::config::current(); loaded.ok()) {
      directory = pvn::config::nls_path(*loaded.config);
    } else {
      // A configuration that does not load still leaves the shipped texts.
      directory = pvn::config::data_directory() + "/nls";
    }
    return directory.c_str();
  });
}

extern "C" size_t codetable_profile_string(const char *section, const char *key,
                                           const char *fallback, char *out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  // A call that fails inside gives an empty text.
  out[0] = '\0';
  return pvn::guarded(std::size_t{0}, [&] {
    std::string value = fallback != nullptr ? fallback : "";
    if (section != nullptr && key != nullptr && ::strcasecmp(section, "intl") == 0 &&
        ::strcasecmp(key, "sDate") == 0) {
      if (const pvn::config::LoadResult loaded = pvn::config::current(); loaded.ok()) {
        value = loaded.config->date_separator;
      }
    }
    const std::size_t n = std::min(value.size(), size - 1);
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return n;
  });
}
