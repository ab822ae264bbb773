/*
 * Refuses an empty credential at once; otherwise the security services check the credential, with
 * the user and password when present, and only on success does their owner name replace user.
 */
#include "services/secsvc/identity_check.h"

#include "platform/secsvc.h"
#include "services/pdb/status.h"

namespace pvn::secsvc {

uint16_t check_identity(const pdb::Identity &identity, std::string &user) {
  if (identity.credential.empty()) return pdb::kIdentityRefused;
  char owner[SECSVC_MAX_USER + 1] = {};
  const uint16_t status = secsvc_verify_identity(
      identity.credential.c_str(), identity.user.empty() ? nullptr : identity.user.c_str(),
      identity.has_password ? identity.password.data() : nullptr, owner, sizeof owner);
  if (status == 0) user = owner;
  return status;
}

}  // namespace pvn::secsvc
