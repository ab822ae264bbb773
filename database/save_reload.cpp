// Database save and reload: requests of their own, sent through a
// stand-alone request record built for the one call. The parameter block
// ("PDB" and the file name) is written over the start of the FMS list.
#include <cstddef>
#include <cstring>

#include "core/names.h"
#include "include/pvn.h"
#include "platform/nodehost.h"
#include "platform/os.h"
#include "platform/osext.h"
#include "platform/settings.h"
#include "scada/node_extra.h"
#include "scada/scada_node.h"

namespace pvn {

namespace {

constexpr size_t kFileTypeSize = 4;
constexpr size_t kFileNameSize = 260;

void write_parameters(ScadaNode *record, const char *file_name) {
  uint8_t *block = reinterpret_cast<uint8_t *>(record) + offsetof(ScadaNode, fms);
  std::memset(block, 0, kFileTypeSize + kFileNameSize);
  std::memcpy(block, "PDB", 4);
  copy_truncated(reinterpret_cast<char *>(block + kFileTypeSize), file_name, kFileNameSize - 1);
}

void refresh_flags(ScadaNode *record) {
  uint16_t status = 0;
  nodehost_address_flags(&status, record->address_block, &record->node_flag, &record->local);
}

uint16_t send(ScadaNode *record, uint8_t code) {
  transport_submit(record, code);
  return scada_complete(record);
}

// Sends a request again while the node answers `repeat`, at most the
// configured number of times, with a short pause between attempts.
template <typename Attempt>
uint16_t repeat_while(uint16_t repeat, Attempt attempt) {
  const uint32_t attempts = settings_repeat_attempts();
  uint16_t status = attempt();
  for (uint32_t n = 1; status == repeat && n < attempts; ++n) {
    os_sleep_ms(settings_repeat_pause_ms());
    status = attempt();
  }
  return status;
}

}  // namespace

void free_request_node(ScadaNode *record) {
  if (record == nullptr) return;
  if (record->request != 0) scada_complete(record);
  os_free(record->address_block);
  if (record->shm_base != nullptr)
    osext_unmap_shared(record->shm_base, record->shm_handle_b, record->shm_handle_a);
  // The FMS list carries the parameter block: it holds no buffers.
  os_free(reinterpret_cast<char *>(record) - offsetof(ScadaNodeImpl, record));
}

ScadaNode *make_request_node(const char *node) {
  auto *impl = static_cast<ScadaNodeImpl *>(os_zalloc(sizeof(ScadaNodeImpl)));
  if (impl == nullptr) return nullptr;
  ScadaNode *record = &impl->record;
  record->capacity = 1;
  record->kind = PVN_KIND_SCADA;
  record->data_valid = 0;
  record->record_mark = PVN_RECORD_MARK;
  record->address_block = static_cast<uint8_t *>(os_zalloc(kAddressBlockSize));
  if (record->address_block == nullptr) {
    free_request_node(record);
    return nullptr;
  }
  copy_truncated(record->name, node, kNodeNameMax);
  uint16_t status = 0, size = 0;
  nodehost_shared_memory_size(&status, record->name, &size);
  if (status == 0 && size > 0) {
    uint32_t a = 0, b = 0;
    void *base = osext_map_shared(size, 0, &a, &b, 1);
    if (base == nullptr) {
      free_request_node(record);
      return nullptr;
    }
    record->shm_handle_a = a;
    record->shm_handle_b = b;
    record->shm_size = size;
    record->shm_base = static_cast<uint8_t *>(base);
  }
  record->kbit = registered_kbit();
  record->flags = startup_flag() != 0 ? kFlagStartup : 0;
  uint32_t stamps[3] = {};
  record->node_stamp = query_node_stamp(record->name, stamps) == 0 ? stamps[2] : 0;
  status = 0;
  nodehost_resolve_address(&status, record->name, record->address_block);
  if (status != 0) {
    free_request_node(record);
    return nullptr;
  }
  refresh_flags(record);
  return record;
}

}  // namespace pvn

using namespace pvn;

extern "C" {

uint16_t pvn_save_database(const char *node, const char *file_name) {
  if (node == nullptr || file_name == nullptr) return PVN_E_BAD_ARGUMENT;
  ScadaNode *record = make_request_node(node);
  if (record == nullptr) return PVN_E_DEFINE_FAILED;
  uint16_t status = repeat_while(PVN_E_REPEAT, [&]() -> uint16_t {
    if (record->request != 0) scada_complete(record);
    nodehost_resolve_address(status_slot(record), record->name, record->address_block);
    if (record->status != 0) return record->status;
    refresh_flags(record);
    write_parameters(record, file_name);
    return send(record, PVN_REQ_SAVE);
  });
  free_request_node(record);
  return status;
}

uint16_t pvn_reload_database(const char *node, const char *file_name) {
  if (node == nullptr || file_name == nullptr) return PVN_E_BAD_ARGUMENT;
  ScadaNode *record = make_request_node(node);
  if (record == nullptr) return PVN_E_DEFINE_FAILED;
  if (record->request != 0) scada_complete(record);
  uint8_t entry[NODEHOST_ENTRY_SIZE] = {};
  char name[17] = {};
  if (nodehost_node_entry(record->name, entry) == 0)
    std::memcpy(name, entry, 16);
  else
    copy_truncated(name, node, 16);
  nodehost_resolve_address(status_slot(record), name, record->address_block);
  uint16_t status = repeat_while(PVN_E_REPEAT2, [&] { return send(record, PVN_REQ_RELOAD2); });
  if (status == 0) {
    status = repeat_while(PVN_E_REPEAT, [&] {
      write_parameters(record, file_name);
      return send(record, PVN_REQ_RELOAD1);
    });
  }
  if (status == 0)
    status = repeat_while(PVN_E_REPEAT, [&] { return send(record, PVN_REQ_RELOAD3); });
  free_request_node(record);
  return status;
}

}  // extern "C"
