// Pseudo-fields: not answered yet.
#include "services/pdb/engine.h"

namespace pvn::pdb {

bool Engine::pseudo_known(const PseudoDef &) const { return false; }
uint16_t Engine::pseudo_resolve(const PseudoDef &p, BlockRef, uint8_t, DbAddress &) { return p.legacy_status != 0 ? p.legacy_status : uint16_t{kUnknownField}; }
uint16_t Engine::pseudo_read(const PseudoDef &, const DbAddress &, uint8_t *, const RequestContext &) { return kUnknownField; }
uint16_t Engine::pseudo_write(const PseudoDef &, const DbAddress &, const uint8_t *, uint32_t, const RequestContext &) { return kUnknownField; }

}  // namespace pvn::pdb
