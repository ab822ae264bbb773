// The stand-alone request record of a database save or reload: a SCADA
// node record without items, built for the one call. Its FMS list carries
// the parameter block ("PDB" and the file name) instead.
#include <cstddef>
#include <cstring>

#include "core/names.h"
#include "platform/nodehost.h"
#include "platform/os.h"
#include "platform/osext.h"
#include "scada/node_extra.h"
#include "scada/scada_node.h"

namespace pvn {

namespace {

constexpr size_t kFileTypeSize = 4;
constexpr size_t kFileNameSize = 260;  // the name and its NUL

}  // namespace

void scada_destroy_request(ScadaNode *record) {
  if (record == nullptr) return;
  if (record->request != 0) scada_complete(record);
  os_free(record->address_block);
  if (record->shm_base != nullptr)
    osext_unmap_shared(record->shm_base, record->shm_handle_b, record->shm_handle_a);
  // The FMS list carries the parameter block: it holds no buffers.
  os_free(reinterpret_cast<char *>(record) - offsetof(ScadaNodeImpl, record));
}

ScadaNode *scada_create_request(const char *node) {
  auto *impl = static_cast<ScadaNodeImpl *>(os_zalloc(sizeof(ScadaNodeImpl)));
  if (impl == nullptr) return nullptr;
  ScadaNode *record = &impl->record;
  record->capacity = 1;
  record->kind = PVN_KIND_SCADA;
  record->data_valid = 0;
  record->record_mark = PVN_RECORD_MARK;
  record->address_block = static_cast<uint8_t *>(os_zalloc(kAddressBlockSize));
  if (record->address_block == nullptr) {
    scada_destroy_request(record);
    return nullptr;
  }
  copy_truncated(record->name, node, kNodeNameMax);
  uint16_t status = 0, size = 0;
  nodehost_shared_memory_size(&status, record->name, &size);
  if (status == 0 && size > 0) {
    uint32_t a = 0, b = 0;
    void *base = osext_map_shared(size, 0, &a, &b, 1);
    if (base == nullptr) {  // no fatal exit for a request record
      scada_destroy_request(record);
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
    scada_destroy_request(record);
    return nullptr;
  }
  scada_refresh_flags(record);
  return record;
}

void scada_refresh_flags(ScadaNode *record) {
  uint16_t status = 0;
  nodehost_address_flags(&status, record->address_block, &record->node_flag, &record->local);
}

bool scada_set_file(ScadaNode *record, const char *file_name) {
  if (std::strlen(file_name) >= kFileNameSize) return false;
  uint8_t *block = reinterpret_cast<uint8_t *>(record) + offsetof(ScadaNode, fms);
  std::memset(block, 0, kFileTypeSize + kFileNameSize);
  std::memcpy(block, "PDB", 4);
  std::memcpy(block + kFileTypeSize, file_name, std::strlen(file_name));
  return true;
}

uint16_t scada_send_request(ScadaNode *record, uint8_t code) {
  transport_submit(record, code);
  return scada_complete(record);
}

}  // namespace pvn
