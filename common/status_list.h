/* The statuses of the library and its services, in one list: each one's
 * name, number, whether include/pvn.h names it PVN_E_<NAME> (0 is PVN_OK),
 * whether it is of the connection class (a read that ends with it has lost
 * its data: the node's data_valid becomes 3), and a short text for docs and
 * comments. The texts that the library shows come from the message files
 * (text/, data/), never from here.
 *
 * X(cxx_name, NAME, number, in_pvn_h, connection_class, "text"). Plain C
 * macros only: C and C++ may both expand it. */
#ifndef PVN_COMMON_STATUS_LIST_H
#define PVN_COMMON_STATUS_LIST_H

/* Each row is one call of X, so a user defines X with six parameters, expands the list, and then
   undefines X, as status.h and the enum below do. NAME is both stringized and pasted after a
   prefix, so it must be an identifier. The connection column is pasted into
   PVN_STATUS_CONNECTION_0 or _1, so only a literal 0 or 1 works there. Rows run in ascending
   number, and their order is kConnectionClass's order. For example, the kLost row gives
   status::kLost = 1601, an Entry named "LOST" with connection true, and 1601 in kConnectionClass. */
#define PVN_STATUS_LIST(X) \
  X(kOk,                    OK,                      0,     0, 0, "success") \
  X(kNoMemory,              NO_MEMORY,               99,    1, 0, "memory could not be allocated, or data too large") \
  X(kBadArgument,           BAD_ARGUMENT,            100,   1, 0, "null pointer, bad slot or item, no items, no data, wrong kind") \
  X(kWriteProtected,        WRITE_PROTECTED,         117,   1, 0, "DDE application write-protected by the start-up flag") \
  X(kRepeat,                REPEAT,                  331,   1, 0, "the node asks to repeat the request") \
  X(kTagNameRules,          TAG_NAME_RULES,          1205,  1, 0, "a new tag name breaks the tag-name rules") \
  X(kBufferTooSmall,        BUFFER_TOO_SMALL,        1206,  1, 0, "a caller's buffer is too small for the reply") \
  X(kUnknownPseudo,         UNKNOWN_PSEUDO,          1207,  1, 0, "the node does not know this pseudo-field") \
  X(kUnknownPseudo2,        UNKNOWN_PSEUDO2,         1208,  1, 0, "the node does not know this pseudo-field (legacy form)") \
  X(kListNumberEnd,         LIST_NUMBER_END,         1209,  1, 0, "no name for this number: listing by number ends") \
  X(kListEnd,               LIST_END,                1210,  1, 0, "a listing reached its end") \
  X(kDdeAdvise,             DDE_ADVISE,              1212,  1, 0, "DDE advise started, or conversation ended by the server") \
  X(kTagTooLong,            TAG_TOO_LONG,            1227,  1, 0, "a new tag name is longer than 30 bytes") \
  X(kPathTooLong,           PATH_TOO_LONG,           1301,  1, 0, "a path does not fit its buffer") \
  X(kTypeMismatch,          TYPE_MISMATCH,           1314,  1, 0, "value type does not match the function") \
  X(kNotANumber,            NOT_A_NUMBER,            1321,  1, 0, "float/double not finite or denormal, or text not a number") \
  X(kConnection,            CONNECTION,              1600,  1, 1, "the connection to the node failed: the data could not be read") \
  X(kLost,                  LOST,                    1601,  0, 1, "the connection to the node was lost") \
  X(kNodeNameTooLong,       NODE_NAME_TOO_LONG,      1602,  1, 0, "a node name longer than 8 bytes: refused, never cut to another node") \
  X(kTimedOut,              TIMED_OUT,               1603,  0, 1, "the node did not answer in time") \
  X(kNoSuchNode,            NO_SUCH_NODE,            1604,  0, 0, "no node of this name is configured") \
  X(kRefused,               REFUSED,                 1605,  0, 1, "the node refused the connection") \
  X(kClosed,                CLOSED,                  1606,  0, 1, "the node closed the connection") \
  X(kNoOwnNode,             NO_OWN_NODE,             1607,  0, 0, "this computer has no SCADA node of its own") \
  X(kNetworkUnreachable,    NETWORK_UNREACHABLE,     1608,  0, 1, "the node cannot be reached on the network") \
  X(kSendFailed,            SEND_FAILED,             1609,  0, 1, "the request could not be sent: network error") \
  X(kReceiveFailed,         RECEIVE_FAILED,          1610,  0, 1, "the reply could not be received: network error") \
  X(kIncomplete,            INCOMPLETE,              1611,  0, 1, "the reply was incomplete") \
  X(kUndecodable,           UNDECODABLE,             1613,  0, 1, "the reply could not be decoded") \
  X(kServerNotRunning,      SERVER_NOT_RUNNING,      1614,  0, 1, "the node's database server is not running") \
  X(kTooManyConnections,    TOO_MANY_CONNECTIONS,    1615,  0, 1, "the node has too many connections and refused a new one") \
  X(kReset,                 RESET,                   1617,  0, 1, "the connection was reset") \
  X(kUnresolved,            UNRESOLVED,              1618,  0, 1, "the node's network address could not be resolved") \
  X(kLinkDown,              LINK_DOWN,               1619,  0, 1, "the network link to the node is down") \
  X(kServerStopped,         SERVER_STOPPED,          1620,  0, 1, "the node's database server stopped during the request") \
  X(kCancelled,             CANCELLED,               1621,  0, 1, "the request was cancelled: the connection ended") \
  X(kConnectTimedOut,       CONNECT_TIMED_OUT,       1622,  0, 1, "the connection timed out while connecting") \
  X(kServerRestarting,      SERVER_RESTARTING,       1623,  0, 1, "the node's database server is restarting") \
  X(kNoNetworkResources,    NO_NETWORK_RESOURCES,    1624,  0, 1, "not enough network resources for a connection") \
  X(kVersion,               VERSION,                 1625,  0, 1, "the node does not speak this version of the protocol") \
  X(kLostInTransfer,        LOST_IN_TRANSFER,        1626,  0, 1, "the connection was lost during the transfer of data") \
  X(kNeedsSecureConnection, NEEDS_SECURE_CONNECTION, 1632,  0, 0, "a write with identity or administration to a node on another machine needs TLS: nothing was sent") \
  X(kSessionLost,           SESSION_LOST,            1633,  0, 1, "the session was lost: the node restarted") \
  X(kNoLocalTransport,      NO_LOCAL_TRANSPORT,      1634,  0, 1, "the transport for local nodes could not be loaded") \
  X(kNoRemoteTransport,     NO_REMOTE_TRANSPORT,     1635,  0, 1, "the transport for remote nodes could not be loaded") \
  X(kProtocol,              PROTOCOL,                1636,  0, 1, "the connection was closed after a protocol error (TLS failed)") \
  X(kNotAllowed,            NOT_ALLOWED,             1637,  0, 0, "this computer's address is not on the node's allow-list") \
  X(kOverloaded,            OVERLOADED,              1638,  0, 1, "the node is overloaded and dropped the request") \
  X(kNeedsTls,              NEEDS_TLS,               1639,  0, 0, "the node accepts only TLS connections") \
  X(kSwitchedToBackup,      SWITCHED_TO_BACKUP,      1650,  0, 1, "the node switched to its backup: the data of this request was lost") \
  X(kNoBackup,              NO_BACKUP,               1651,  0, 1, "the node's backup is not available") \
  X(kDatabaseUnavailable,   DATABASE_UNAVAILABLE,    1665,  0, 1, "the node's database is not available") \
  X(kDatabaseReloading,     DATABASE_RELOADING,      1666,  0, 1, "the node's database is being reloaded") \
  X(kServerShutDown,        SERVER_SHUT_DOWN,        1667,  0, 1, "the node's database server shut down") \
  X(kNoRoute,               NO_ROUTE,                1670,  0, 1, "there is no network route to the node") \
  X(kHostUnreachable,       HOST_UNREACHABLE,        1671,  0, 1, "the node's computer cannot be reached") \
  X(kAborted,               ABORTED,                 1679,  0, 1, "the connection to the node was aborted") \
  X(kNoSuchEntry,           NO_SUCH_ENTRY,           1709,  1, 0, "listing: no entry at this position") \
  X(kBlockExists,           BLOCK_EXISTS,            1715,  1, 0, "a block with this tag already exists") \
  X(kRefreshRejected,       REFRESH_REJECTED,        1742,  1, 0, "refresh code rejected") \
  X(kNotLookedUp,           NOT_LOOKED_UP,           1750,  1, 0, "item not looked up yet (or its tag or field is unknown)") \
  X(kLookupAgain,           LOOKUP_AGAIN,            1762,  1, 0, "the node's items must be looked up again") \
  X(kRepeat2,               REPEAT2,                 1764,  1, 0, "the node asks to repeat the request (first reload phase)") \
  X(kNotAudited,            NOT_AUDITED,             1778,  1, 0, "a write with identity that the audit trail could not record: refused") \
  X(kStampChanged,          STAMP_CHANGED,           1914,  1, 0, "the node's stamp changed; names must be looked up again") \
  X(kAddressResolved,       ADDRESS_RESOLVED,        1960,  1, 0, "node address resolved (counts as success)") \
  X(kDefineFailed,          DEFINE_FAILED,           2301,  1, 0, "an item of a one-time or administrative call could not be defined") \
  X(kOutstanding,           OUTSTANDING,             2302,  1, 0, "request outstanding, or no data yet") \
  X(kDdeNoData,             DDE_NO_DATA,             2305,  1, 0, "a synchronous DDE request returned no data") \
  X(kScadaBusy,             SCADA_BUSY,              2313,  1, 0, "a SCADA request is still outstanding") \
  X(kTryAgain,              TRY_AGAIN,               2314,  1, 0, "the node's database kept changing under the call: call again") \
  X(kUnknownTypeLetter,     UNKNOWN_TYPE_LETTER,     4038,  1, 0, "an unknown value type letter") \
  X(kNoAlarmQueue,          NO_ALARM_QUEUE,          6507,  1, 0, "no alarm queue is known for an alarm number") \
  X(kNoQueueBuffer,         NO_QUEUE_BUFFER,         8700,  1, 0, "no output buffer for an alarm queue text") \
  X(kItemChanged,           ITEM_CHANGED,            65535, 1, 0, "item error after a failed read: reported as changed")

/* Each status's number as PVN_S_<NAME>, for the C interfaces of the
 * services, which give some of them under names of their own. */
#define PVN_STATUS_C_NAME(cxx, NAME, number, in_pvn_h, connection, text) PVN_S_##NAME = number,
/* The enum is unnamed, so every row becomes a plain constant in the global scope, such as
   PVN_S_LOST = 1601, usable from C as well as C++; the C++ constants of status.h live in
   pvn::status and do not clash. Every number must also fit the uint16_t of status::Code, and 65535
   in the last row is the largest that does. */
enum { PVN_STATUS_LIST(PVN_STATUS_C_NAME) };
#undef PVN_STATUS_C_NAME

#endif
