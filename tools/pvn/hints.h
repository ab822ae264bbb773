// What a person can do about a failure, told in one place: a table from a
// status, and the situation it arose in where the status alone does not
// tell, to a hint that pvn prints on a line of its own after the status's
// text. Hints that must ask first (which of an item's tag and field a node
// does not know, whether a DDE application is running, why the
// configuration did not load) ask here too.
#ifndef PVN_TOOLS_PVN_HINTS_H
#define PVN_TOOLS_PVN_HINTS_H

#include <cstdint>
#include <string>
#include <utility>

#include "tools/pvn/item_ref.h"

namespace pvn::cli {

enum class Situation {
  kNode,      // a request to a SCADA node: an item, a listing, an administrative call
  kIdentity,  // a write under a user's identity
  kDde,       // an item of a DDE application, or a command sent to one
};

struct Failure {
  Failure(uint16_t status_, Situation situation_, std::string node_ = {}, std::string tag_ = {},
          std::string field_ = {})
      : status(status_), situation(situation_), node(std::move(node_)), tag(std::move(tag_)),
        field(std::move(field_)) {}
  uint16_t status;
  Situation situation;
  // Who failed, as far as known: the node (a DDE application without its
  // "="), and the tag (a DDE topic) and field (a DDE item) of an item.
  std::string node;
  std::string tag;
  std::string field;
};

// The hint for a failure; empty when the status's text says all there is.
std::string failure_hint(const Failure &failure);

// The hint for an item's status: its situation told from the item.
std::string item_hint(const ItemRef &item, uint16_t status);

}  // namespace pvn::cli

#endif
