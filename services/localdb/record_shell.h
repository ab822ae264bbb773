// The one place where a SCADA node record meets the process database
// engine: the record's request becomes the engine's Request, and the
// answer goes back into the record. Transports and tests that hold
// records go through here; the engine itself never sees a record.
#ifndef PVN_SERVICES_LOCALDB_RECORD_SHELL_H
#define PVN_SERVICES_LOCALDB_RECORD_SHELL_H

#include <cstdint>

#include "include/pvn.h"
#include "services/pdb/engine.h"

namespace pvn::localdb {

// Carries out the record's request (its request byte) on the engine and
// returns the status. Writes item addresses, errors, data, names resolved
// from addresses and the PDBSN into the record; never status or done,
// which belong to the transport's completion.
uint16_t handle_record(pdb::Engine &engine, ScadaNode *node, const pdb::RequestContext &context = {});

}  // namespace pvn::localdb

#endif
