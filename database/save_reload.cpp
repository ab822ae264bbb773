// Database save and reload: requests of their own, sent through the
// stand-alone request record that the SCADA node engine builds for one
// call, repeated while the node asks for it.
#include <cstddef>
#include <cstring>

#include "core/names.h"
#include "database/admin.h"
#include "include/pvn.h"
#include "platform/nodehost.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "scada/scada_node.h"

namespace pvn {

namespace {

constexpr size_t kFileNameSize = 260;  // a file name and its NUL

}  // namespace

}  // namespace pvn

using namespace pvn;

extern "C" {

uint16_t pvn_save_database(const char *node, const char *file_name) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (file_name == nullptr) return PVN_E_BAD_ARGUMENT;
  // A name that does not fit is refused, never saved under a shorter one.
  if (std::strlen(file_name) >= kFileNameSize) return PVN_E_PATH_TOO_LONG;
  ScadaNode *record = scada_create_request(node);
  if (record == nullptr) return PVN_E_DEFINE_FAILED;
  record->admin_key = admin_key();
  uint16_t status = repeat_while(PVN_E_REPEAT, true, [&]() -> uint16_t {
    if (record->request != 0) scada_complete(record);
    nodehost_resolve_address(status_slot(record), record->name, record->address_block);
    if (record->status != 0) return record->status;
    scada_refresh_flags(record);
    scada_set_file(record, file_name);
    return scada_send_request(record, PVN_REQ_SAVE);
  });
  scada_destroy_request(record);
  return status;
}

uint16_t pvn_reload_database(const char *node, const char *file_name) {
  if (const uint16_t named = pvn::node_name_status(node); named != 0) return named;
  if (file_name == nullptr) return PVN_E_BAD_ARGUMENT;
  if (std::strlen(file_name) >= kFileNameSize) return PVN_E_PATH_TOO_LONG;
  ScadaNode *record = scada_create_request(node);
  if (record == nullptr) return PVN_E_DEFINE_FAILED;
  record->admin_key = admin_key();
  if (record->request != 0) scada_complete(record);
  uint8_t entry[NODEHOST_ENTRY_SIZE] = {};
  char name[17] = {};
  if (nodehost_node_entry(record->name, entry) == 0)
    std::memcpy(name, entry, 16);
  else
    copy_truncated(name, node, 16);
  nodehost_resolve_address(status_slot(record), name, record->address_block);
  uint16_t status =
      repeat_while(PVN_E_REPEAT2, true, [&] { return scada_send_request(record, PVN_REQ_RELOAD2); });
  if (status == 0) {
    status = repeat_while(PVN_E_REPEAT, true, [&] {
      scada_set_file(record, file_name);
      return scada_send_request(record, PVN_REQ_RELOAD1);
    });
  }
  if (status == 0)
    status = repeat_while(PVN_E_REPEAT, true, [&] { return scada_send_request(record, PVN_REQ_RELOAD3); });
  scada_destroy_request(record);
  return status;
}

}  // extern "C"
