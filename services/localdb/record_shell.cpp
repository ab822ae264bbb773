/*
 * Translates a record's request into an engine Request, runs it, and writes the engine's PDBSN,
 * and its read plan when changed, back into the record.
 */
#include "services/localdb/record_shell.h"

#include "common/request_record.h"

namespace pvn::localdb {

uint16_t handle_record(pdb::Engine &engine, ScadaNode *node, const pdb::RequestContext &context) {
  record::Request q;
  if (const uint16_t status = record::read_request(node, q); status != 0) return status;
  pdb::Request r;
  r.code = q.code;
  r.key = q.key;
  // File requests return straight after the engine, so the record's PDBSN and read plan stay
  // untouched.
  if (record::is_file_request(q.code)) {
    r.file_type = q.file_type;
    r.file_name = q.file_name;
    return engine.handle(r, context);
  }
  r.count = q.count;
  r.tags = q.tags;
  r.fields = q.fields;
  r.addresses = q.addresses;
  r.errors = q.errors;
  r.data = q.data;
  r.bufsize = q.bufsize;
  r.pdbsn = q.pdbsn;
  r.plan = q.plan;
  const uint16_t status = engine.handle(r, context);
  node->fms.pdbsn = r.pdbsn;
  if (r.plan != q.plan) node->read_plan = r.plan;
  return status;
}

}  // namespace pvn::localdb
