// The node client: the client side of the node protocol, shared by the
// remote transport (a node's pvnd over TCP, plain or inside TLS) and the
// local transport's daemon mode (the local pvnd over its Unix socket).
//
// Each node has one connection per process, opened on first use, whose
// rules (pipelining, deadlines, backoff, the greeting, what may be sent
// again) a NodeSession keeps without I/O (node_session.h). A driver does
// its socket work on an asio event loop of the client's own. Submission
// encodes the record's request into a frame on the caller's thread and
// never waits on the network: on a ready plain connection the caller
// writes the frame itself when nothing else is being written, otherwise
// the event loop does. The event loop reads every reply. The reason a
// connection failed goes to the event journal once per failure.
#ifndef PVN_SERVICES_NODECLIENT_NODE_CLIENT_H
#define PVN_SERVICES_NODECLIENT_NODE_CLIENT_H

#include <chrono>
#include <cstdint>
#include <string>

#include "include/pvn.h"
#include "services/nodeclient/node_session.h"
#include "services/wire/wire.h"

namespace pvn::nodeclient {

// Where a node is served and how to reach it.
struct Endpoint {
  std::string address;         // "host:port", or a Unix socket's path
  bool unix_socket = false;    // address names a Unix socket
  std::chrono::milliseconds timeout{5000};
  bool tls = false;            // TCP only: the connection runs inside TLS
  std::string tls_ca;          // CA file for the node's certificate; empty: the system's
  std::string tls_cert;        // the client certificate (PEM) to present, or empty
  std::string tls_key;         // its private key (PEM)
};

// Finds the endpoint of a node (upper-case name); a status when it has
// none. Called on the submitting thread.
using Locate = uint16_t (*)(const std::string &node, Endpoint &out);

// The record's request, sent to the node that locate names. identity:
// that of a write under a user's identity, which the node checks.
void submit(ScadaNode *node, bool with_identity, const wire::Identity &identity, Locate locate);

// Waits until the record's request has ended; at once when it was not
// submitted here.
void wait(ScadaNode *node);

// The stamp the node's last reply carried. connect: when no reply came
// yet, connect and take the stamp of the greeting, waiting at most the
// node's deadline. NODEHOST_E_NO_STAMP when there is none.
uint16_t stamp(const char *node, uint32_t *stamp, bool connect, Locate locate);

// Who serves the node: connects when no connection was greeted yet,
// waiting at most the node's deadline. 0, or the status of the failed
// attempt (NODEHOST_E_NO_STAMP when it ended without one).
uint16_t server_info(const char *node, ServerInfo &out, Locate locate);

// Ends the event loop and every connection (when the library unloads).
void stop();

}  // namespace pvn::nodeclient

#endif
