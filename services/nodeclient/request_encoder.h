// A record's request as a frame of the node protocol, and what the node
// client remembers of the items each record last read with a read plan.
#ifndef PVN_SERVICES_NODECLIENT_REQUEST_ENCODER_H
#define PVN_SERVICES_NODECLIENT_REQUEST_ENCODER_H

#include <cstdint>
#include <vector>

#include "include/pvn.h"
#include "services/wire/wire.h"

namespace pvn::nodeclient {

// The record's read plan, as the node last named it.
uint32_t plan_of(const ScadaNode *node);

// Remembers the items the record read with its plan (plan 0: forgets
// them), so that a later read of the same items names the plan only.
void remember_plan_items(const ScadaNode *node, uint32_t plan, uint16_t count);

// The record's request as a frame, appended to frame; 0, or the status
// of a record that cannot be sent. allow_plan: a read of the items of the
// record's read plan may leave its items out; planned tells whether it
// did. count: the items sent.
uint16_t encode(ScadaNode *node, uint32_t id, bool with_identity, const wire::Identity &identity, bool allow_plan,
                std::vector<uint8_t> &frame, uint16_t &count, bool &planned);

}  // namespace pvn::nodeclient

#endif
