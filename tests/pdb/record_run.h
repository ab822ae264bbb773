// Drives the engine with a hand-built record through the local transport's
// shell, as the transports do.
#ifndef PVN_TESTS_PDB_RECORD_RUN_H
#define PVN_TESTS_PDB_RECORD_RUN_H

#include <gtest/gtest.h>

#include <cstdint>

#include "services/localdb/record_shell.h"
#include "services/pdb/engine.h"
#include "tests/pdb/record.h"

namespace pvn::pdb::test {

inline uint16_t run(Engine &e, Record &r, uint8_t request, const RequestContext &context = {}) {
  r.node()->request = request;
  return localdb::handle_record(e, r.node(), context);
}

// Writes v to the tag's F_CV, looked up first; every step must succeed.
inline void write_float(Engine &e, const char *tag, float v) {
  Record r(1);
  r.add(tag, "F_CV");
  ASSERT_EQ(run(e, r, PVN_REQ_LOOKUP), kOk);
  r.layout();
  r.set<float>(0, v);
  ASSERT_EQ(run(e, r, PVN_REQ_WRITE), kOk);
  ASSERT_EQ(r.error(0), kOk);
}

}  // namespace pvn::pdb::test

#endif
