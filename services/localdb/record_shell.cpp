#include "services/localdb/record_shell.h"

#include <cstddef>
#include <cstring>
#include <string_view>

namespace pvn::localdb {

namespace {

// The record keeps the engine's read-plan id in reserved bytes that belong
// to the transport (offset 41 on 32 bits); the library never touches them.
static_assert(sizeof(ScadaNode::reserved41) == sizeof(uint32_t));

uint32_t plan_of(const ScadaNode *node) {
  uint32_t plan;
  std::memcpy(&plan, node->reserved41, sizeof plan);
  return plan;
}

void keep_plan(ScadaNode *node, uint32_t plan) { std::memcpy(node->reserved41, &plan, sizeof plan); }

// A save or reload record carries, where the FMS list starts, the file
// type (3 bytes and NUL) and the file name (at most 259 bytes).
constexpr std::size_t kFileTypeBytes = 4;
constexpr std::size_t kFileNameMax = 259;

void take_file(const ScadaNode *node, pdb::Request &r) {
  const auto *p = reinterpret_cast<const char *>(node) + offsetof(ScadaNode, fms);
  r.file_type = std::string_view(p, strnlen(p, kFileTypeBytes));
  r.file_name = std::string_view(p + kFileTypeBytes, strnlen(p + kFileTypeBytes, kFileNameMax));
}

}  // namespace

uint16_t handle_record(pdb::Engine &engine, ScadaNode *node, const pdb::RequestContext &context) {
  if (node == nullptr) return pdb::kBadArgument;
  pdb::Request r;
  r.code = node->request;
  if (r.code >= PVN_REQ_SAVE && r.code <= PVN_REQ_RELOAD3) {
    take_file(node, r);
    r.key = node->admin_key;
    return engine.handle(r, context);
  }
  const int16_t count = node->fms.count;
  if (count < 0 || count > node->capacity) return pdb::kBadArgument;
  r.count = count;
  r.tags = node->fms.tag_names;
  r.fields = node->fms.field_names;
  r.addresses = node->fms.addresses;
  r.errors = node->fms.errors;
  r.data = node->fms.data;
  r.bufsize = node->fms.bufsize;
  r.key = node->fms.key;
  r.pdbsn = node->fms.pdbsn;
  r.plan = plan_of(node);
  const uint16_t status = engine.handle(r, context);
  node->fms.pdbsn = r.pdbsn;
  if (r.plan != plan_of(node)) keep_plan(node, r.plan);
  return status;
}

}  // namespace pvn::localdb
