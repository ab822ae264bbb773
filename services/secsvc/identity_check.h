// The check of writes with identity that a host of the engine installs
// (Engine::set_identity_check): the security services must know the
// credential and, when they came with it, the user and the password. The
// local transport and pvnd install it; the engine itself knows no
// security services.
#ifndef PVN_SERVICES_SECSVC_IDENTITY_CHECK_H
#define PVN_SERVICES_SECSVC_IDENTITY_CHECK_H

#include <cstdint>
#include <string>

#include "services/pdb/engine.h"

namespace pvn::secsvc {

// 0 and the owner's name in user, or the security services' status.
uint16_t check_identity(const pdb::Identity &identity, std::string &user);

}  // namespace pvn::secsvc

#endif
