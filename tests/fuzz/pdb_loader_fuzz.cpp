// libFuzzer target: any bytes given to the database file loader load a
// database or give an error that names the place, never a crash; and a
// database that loads, written out, loads again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/pdb/loader.h"
#include "services/pdb/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const pvn::pdb::LoadResult r = pvn::pdb::parse_database(text, "fuzz.pdb");
  if (r.database == nullptr) {
    if (r.status == pvn::pdb::kOk || r.message.rfind("fuzz.pdb:", 0) != 0) __builtin_trap();
    return 0;
  }
  const std::string saved = pvn::pdb::serialize_database(*r.database);
  const pvn::pdb::LoadResult again = pvn::pdb::parse_database(saved, "saved.pdb");
  if (again.database == nullptr) __builtin_trap();
  if (pvn::pdb::serialize_database(*again.database) != saved) __builtin_trap();
  return 0;
}
