#include "tools/pvn/hints.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/status.h"
#include "include/pvn.h"
#include "platform/ddeml.h"
#include "platform/nodehost.h"
#include "platform/secsvc.h"
#include "services/config/config.h"
#include "services/pdb/status.h"
#include "tools/pvn/admin_text.h"
#include "tools/pvn/value_text.h"

namespace pvn::cli {
namespace {

// Whether a hint holds only while the DDE application's server runs, or
// only while it does not.
enum class Running { kAny, kYes, kNo };

struct Hint {
  uint16_t status;
  Situation situation;
  Running running;
  // {node}, {tag} and {field} stand for the failure's names.
  const char *text;
};

constexpr uint16_t kIdentityRefused = SECSVC_E_REFUSED;  // a wrong user or password
constexpr uint16_t kRefusedConnection = status::kRefused;
constexpr uint16_t kTlsFailed = status::kProtocol;
constexpr uint16_t kNotAllowed = status::kNotAllowed;
constexpr uint16_t kNeedsTls = status::kNeedsTls;
constexpr uint16_t kNoSuchField = pdb::kUnknownField;
constexpr uint16_t kConfigNotLoaded = NODEHOST_E_CONFIG;

constexpr Hint kHints[] = {
    // A write under a user's identity: the library's check (100) or the
    // node's (7301) did not take the user's name or password.
    {PVN_E_BAD_ARGUMENT, Situation::kIdentity, Running::kAny,
     "wrong user or password; nothing was written (`pvn user list` shows the users, `pvn user passwd USER` sets a "
     "password)"},
    {kIdentityRefused, Situation::kIdentity, Running::kAny,
     "wrong user or password: the node refused the identity; nothing was written"},
    // Connections to a node.
    {kRefusedConnection, Situation::kNode, Running::kAny,
     "nothing answers at the address of {node}: is its node server (pvnd) running there? `pvn nodes` shows the "
     "address"},
    {kNotAllowed, Situation::kNode, Running::kAny,
     "{node} does not serve this computer: add this computer's address to the allow list ([server] allow) of "
     "the node server of {node}"},
    {kNeedsTls, Situation::kNode, Running::kAny,
     "{node} serves only TLS connections: set tls = true, and tls_ca to the file of the CA of its certificate, "
     "under [nodes.{node}] in the configuration"},
    {kTlsFailed, Situation::kNode, Running::kAny,
     "the TLS connection to {node} failed: check tls_ca (and tls_cert and tls_key when the node asks for a "
     "client certificate) under [nodes.{node}]; the event journal (pvn -v) says why"},
    // DDE applications: a connect fails alike for a server that is not
    // running and for a topic it does not have.
    {PVN_E_NOT_LOOKED_UP, Situation::kDde, Running::kNo,
     "no DDE server {node} is running: start it (pvn starts it itself with [dde] start_offer = \"yes\" and "
     "[dde] applications)"},
    {PVN_E_NOT_LOOKED_UP, Situation::kDde, Running::kYes,
     "the DDE server {node} is running but has no topic {tag}: check the topic's name"},
    {PVN_E_BAD_ARGUMENT, Situation::kDde, Running::kYes,
     "the DDE server {node} has no item {field} in topic {tag}: check the item's name"},
    {PVN_E_DEFINE_FAILED, Situation::kDde, Running::kAny,
     "the library could not make a record for this DDE application"},
};

std::string fill(const char *text, const Failure &failure) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    const std::string_view rest(p);
    const std::string *name = nullptr;
    std::size_t length = 0;
    if (rest.substr(0, 6) == "{node}") {
      name = &failure.node;
      length = 6;
    } else if (rest.substr(0, 5) == "{tag}") {
      name = &failure.tag;
      length = 5;
    } else if (rest.substr(0, 7) == "{field}") {
      name = &failure.field;
      length = 7;
    }
    if (name != nullptr) {
      out += display_text(*name);
      p += length - 1;
    } else {
      out += *p;
    }
  }
  return out;
}

// An item that did not resolve: which part of it the node does not know,
// and the listing that shows the names it does know. Asks the node.
std::string unknown_name_hint(const Failure &item) {
  const std::string node = display_text(item.node);
  const std::string field = display_text(item.field);
  if (item.tag.empty()) {
    return field + " is not a pseudo-field of the node " + node + "; `pvn fields " + node +
           " TYPE` lists the fields of a block type";
  }
  // The block alone resolves when the tag exists.
  DbAddress block{};
  char tag[PVN_TAG_SLOT] = "";
  char no_field[PVN_FIELD_SLOT] = "";
  std::memcpy(tag, item.tag.c_str(), std::min(item.tag.size(), sizeof tag - 1));
  const uint16_t found = pvn_one_time_lookup(item.node.c_str(), &block, tag, no_field, nullptr);
  const std::string shown_tag = display_text(item.tag);
  if (found == 0) {
    std::string type = std::to_string(block.TYPE);
    std::vector<char> names(static_cast<std::size_t>(kBlockTypes) * kTypeNameSlot, '\0');
    if (pvn_read_blk_names(item.node.c_str(), names.data(), static_cast<int16_t>(names.size())) == 0) {
      if (std::string name = block_type_name(names.data(), block.TYPE); !name.empty()) type = name;
    }
    return "the tag " + shown_tag + " exists, but " + field + " is not a field of its block type " + type +
           "; `pvn fields " + node + " " + type + "` lists them";
  }
  if (found == PVN_E_NOT_LOOKED_UP) {
    return "the node " + node + " has no tag " + shown_tag + "; `pvn tags " + node +
           " TYPE` lists the tags of a block type";
  }
  return {};
}

}  // namespace

std::string failure_hint(const Failure &failure) {
  // The node services keep the reason in the event journal; the tool reads
  // the same file and tells it here.
  if (failure.status == kConfigNotLoaded) {
    const config::LoadResult loaded = config::current();
    if (!loaded.ok()) return "the configuration could not be loaded: " + display_text(loaded.error);
  }
  // A write under a user's identity that the library refused, when the
  // user store cannot even be opened (a build without one, as on
  // Windows): no user and no password could have been right.
  if (failure.situation == Situation::kIdentity && failure.status == PVN_E_BAD_ARGUMENT &&
      secsvc_list_users([](const char *, void *) { return 1; }, nullptr) == SECSVC_E_STORE) {
    return "the user store cannot be opened (status 7303), so no user can be checked; nothing was written "
           "(pvn -v says why)";
  }
  if (failure.situation == Situation::kNode && !failure.field.empty() &&
      (failure.status == PVN_E_NOT_LOOKED_UP || failure.status == kNoSuchField)) {
    return unknown_name_hint(failure);
  }
  // Asked once, and only when a hint depends on it.
  int running = -1;
  for (const Hint &hint : kHints) {
    if (hint.status != failure.status || hint.situation != failure.situation) continue;
    if (hint.running != Running::kAny) {
      if (running < 0) running = DdeServiceRegistered(failure.node.c_str());
      if ((hint.running == Running::kYes) != (running == 1)) continue;
    }
    return fill(hint.text, failure);
  }
  return {};
}

std::string item_hint(const ItemRef &item, uint16_t status) {
  if (is_dde_item(item)) return failure_hint({status, Situation::kDde, item.node.substr(1), item.tag, item.field});
  return failure_hint({status, Situation::kNode, item.node, item.tag, item.field});
}

}  // namespace pvn::cli
