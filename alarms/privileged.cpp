// Privileged writes: the user's credential from the security services, the
// password field scrambled, and the identified write started on every node
// of the group through pvn_uwrite. The plain password lives only in the
// field, which is scrambled at once and wiped before returning.
#include <cstring>
#include <string>

#include "alarms/password_field.h"
#include "common/scramble.h"
#include "core/dispatch.h"
#include "core/group.h"
#include "include/pvn.h"
#include "platform/alarmsvc.h"
#include "platform/eventjrnl.h"
#include "platform/secsvc.h"

namespace pvn {
namespace {

constexpr uint32_t kCredentialMode = 1;
constexpr uint32_t kCheckFlags = 0;
constexpr std::size_t kTokenBuffer = 31;
constexpr uint8_t kScadaKind = 1;

// An identity refused here never reaches a node: the audit trail records
// the attempt for every SCADA item of the group, with the security
// services' status, as a node that refused it would.
void audit_refusal(Group *group, const char *user, int16_t status) {
  if (group == nullptr || group->slots == nullptr) return;
  const std::string who = user != nullptr ? std::string(user, strnlen(user, SECSVC_MAX_USER + 1)) : std::string();
  for (uint16_t slot = 0; slot < group->slot_count; ++slot) {
    NodeHead *head = group->slots[slot];
    if (node_kind(head) != kScadaKind) continue;
    const ScadaNode *node = reinterpret_cast<const ScadaNode *>(head);
    char name[sizeof node->name + 1] = {};
    std::memcpy(name, node->name, sizeof node->name);
    FmsList fms;
    std::memcpy(&fms, &node->fms, sizeof fms);
    for (int16_t i = 0; i < fms.count; ++i) {
      const char *tag = fms.tag_names != nullptr ? fms.tag_names[i] : nullptr;
      const char *field = fms.field_names != nullptr ? fms.field_names[i] : nullptr;
      if (tag == nullptr || field == nullptr) continue;
      if (const uint16_t failed = alarmsvc_audit_write(who.c_str(), name, tag, field, static_cast<uint16_t>(status));
          failed != 0) {
        const std::string why = "the audit trail could not record a refused write with identity to " +
                                std::string(name) + " " + tag + "." + field + " (alarm services status " +
                                std::to_string(failed) + ")";
        (void)OstraEventLog(EVENTJRNL_SEVERITY_ERROR, 0, failed, 0, why.c_str(), 0);
      }
    }
  }
}

// Both user-and-password writes; check says whether the second check's
// refusal stops the write.
template <std::size_t kCredential>
int16_t write_as_user(Group *group, const char *user_name, const char *password, bool check) {
  PasswordField field;
  field.fill(password);
  int16_t status = 0;
  char credential[kCredential] = {};
  secsvc_user_credential(&status, kCredentialMode, user_name, field.bytes, credential);
  if (status != 0) {
    audit_refusal(group, user_name, status);
    return PVN_E_BAD_ARGUMENT;
  }
  secsvc_check_credential(&status, user_name, credential, field.bytes, kCheckFlags);
  if (check && status != 0) {
    audit_refusal(group, user_name, status);
    return status;
  }
  pvn_uwrite(group, reinterpret_cast<uintptr_t>(credential), reinterpret_cast<uintptr_t>(field.bytes),
             reinterpret_cast<uintptr_t>(user_name));
  return 0;
}

}  // namespace
}  // namespace pvn

int16_t pvn_write_impersonate(Group *group, const char *user_name, const char *password) {
  return pvn::write_as_user<32>(group, user_name, password, true);
}

int16_t pvn_system_write(Group *group, const char *user_name, const char *password) {
  return pvn::write_as_user<8>(group, user_name, password, false);
}

int16_t pvn_write_token(Group *group, uint32_t token) {
  int16_t status = 0;
  char user[pvn::kTokenBuffer] = {};
  char credential[pvn::kTokenBuffer] = {};
  pvn::PasswordField field;
  secsvc_token_password(&status, reinterpret_cast<char *>(field.bytes), sizeof field.bytes);
  if (status != 0) {
    pvn::audit_refusal(group, "", status);
    return status;
  }
  field.scramble();
  secsvc_token_user(&status, token, user, sizeof user, credential, sizeof credential);
  if (status != 0) {
    pvn::audit_refusal(group, "", status);
    return status;
  }
  pvn_uwrite(group, reinterpret_cast<uintptr_t>(credential), reinterpret_cast<uintptr_t>(field.bytes),
             reinterpret_cast<uintptr_t>(user));
  return 0;
}
