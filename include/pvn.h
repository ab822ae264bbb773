/*
 * pvn.h - the client access library of the SCADA system.
 *
 * A caller builds a group (pvn_define_group), defines items in it
 * (pvn_define_ntf: node, tag, field), resolves them (pvn_lookup), reads or
 * writes all of them at once (pvn_read, pvn_write), waits (pvn_wait) and then
 * takes values out item by item (pvn_get_float ...). Requests of all nodes of
 * a group are started before any is completed, so they overlap. One-time
 * calls (pvn_one_time_read ...) do the whole sequence for one value; block
 * administration, dictionary queries and listings are built on them.
 *
 * This header is the reference: every function is described in the block
 * above its declaration, with what it does to its outputs on success and
 * on failure, its arguments and the statuses it can give.
 *
 * Results. Functions return a 16-bit status (0 success), a pointer (NULL
 * on failure) or a handle (PVN_NO_HANDLE on failure). Group-wide requests
 * return nothing and report per item through pvn_get_error. A NULL pointer
 * where the library needs memory of the caller gives 100 (a NULL group
 * makes a function without a result do nothing). Statuses that come from a
 * node, the transports or the node services are passed back unchanged;
 * the library's own are listed below.
 *
 * Names. Node, tag and field names are NUL-terminated texts in the
 * process's code page; they are compared without regard to case (the
 * PDBSN functions compare node names exactly). A node name holds at most 8
 * bytes; a name beginning with "=" names a DDE application. A tag holds at
 * most 30 bytes, a field at most 19.
 *
 * Ownership and threads. The caller owns a Group from pvn_define_group to
 * pvn_delete_group and every buffer it passes; the library copies names in
 * and values out. A group belongs to one thread at a time; nothing inside
 * is locked.
 */
#ifndef PVN_H
#define PVN_H

#include <stddef.h>
#include <stdint.h>

/* The version of this library (the build checks it against the project's). */
#define PVN_VERSION_MAJOR 1
#define PVN_VERSION_MINOR 0
#define PVN_VERSION_PATCH 0
#define PVN_VERSION_STRING "1.0.0"

/* Every function uses the C calling convention (cdecl). On Windows a
 * caller imports them from pvn.dll (by name, or by ordinal: pvn.def); the
 * library itself exports them through pvn.def. */
#if defined(_WIN32) && defined(PVN_BUILDING_LIBRARY)
#define PVN_API
#elif defined(_WIN32)
#define PVN_API __declspec(dllimport)
#else
#define PVN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Status codes, in numeric order. Existing values never change.
 * ------------------------------------------------------------------------ */
enum {
  PVN_OK = 0,
  PVN_E_NO_MEMORY = 99,          /* memory could not be allocated, or data too large */
  PVN_E_BAD_ARGUMENT = 100,      /* null pointer, bad slot or item, no items, no data, wrong kind;
                                    also: a node listing placed the own node (its end) */
  PVN_E_WRITE_PROTECTED = 117,   /* DDE application write-protected by the start-up flag */
  PVN_E_REPEAT = 331,            /* the node asks to repeat the request */
  PVN_E_TAG_NAME_RULES = 1205,   /* a new tag name breaks the tag-name rules */
  PVN_E_BUFFER_TOO_SMALL = 1206, /* a caller's buffer is too small for the reply */
  PVN_E_UNKNOWN_PSEUDO = 1207,   /* the node does not know this pseudo-field */
  PVN_E_UNKNOWN_PSEUDO2 = 1208,  /* the node does not know this pseudo-field (legacy form) */
  PVN_E_LIST_NUMBER_END = 1209,  /* no name for this number: listing by number ends */
  PVN_E_LIST_END = 1210,         /* a listing reached its end */
  PVN_E_DDE_ADVISE = 1212,       /* DDE advise started, or conversation ended by the server */
  PVN_E_TAG_TOO_LONG = 1227,     /* a new tag name is longer than 30 bytes */
  PVN_E_PATH_TOO_LONG = 1301,    /* a path does not fit its buffer */
  PVN_E_TYPE_MISMATCH = 1314,    /* value type does not match the function */
  PVN_E_NOT_A_NUMBER = 1321,     /* float/double not finite or denormal, or text not a number */
  PVN_E_CONNECTION = 1600,       /* first connection-class status: data lost (list below) */
  PVN_E_NO_SUCH_ENTRY = 1709,    /* listing: no entry at this position */
  PVN_E_BLOCK_EXISTS = 1715,     /* a block with this tag already exists */
  PVN_E_REFRESH_REJECTED = 1742, /* refresh code rejected */
  PVN_E_NOT_LOOKED_UP = 1750,    /* item not looked up yet (or its tag or field is unknown) */
  PVN_E_LOOKUP_AGAIN = 1762,     /* the node's items must be looked up again */
  PVN_E_REPEAT2 = 1764,          /* the node asks to repeat the request (first reload phase) */
  PVN_E_NOT_AUDITED = 1778,      /* a write with identity that the audit trail could not record: refused */
  PVN_E_STAMP_CHANGED = 1914,    /* the node's stamp changed; names must be looked up again */
  PVN_E_ADDRESS_RESOLVED = 1960, /* node address resolved (counts as success) */
  PVN_E_DEFINE_FAILED = 2301,    /* an item of a one-time or administrative call could not be defined */
  PVN_E_NODE_NAME_TOO_LONG = 1602, /* a node name longer than 8 bytes: refused, never cut to another node */
  PVN_E_OUTSTANDING = 2302,      /* request outstanding, or no data yet */
  PVN_E_DDE_NO_DATA = 2305,      /* a synchronous DDE request returned no data */
  PVN_E_SCADA_BUSY = 2313,       /* a SCADA request is still outstanding */
  PVN_E_TRY_AGAIN = 2314,        /* the node's database kept changing under the call: call again */
  PVN_E_UNKNOWN_TYPE_LETTER = 4038, /* an unknown value type letter */
  PVN_E_NO_ALARM_QUEUE = 6507,   /* no alarm queue is known for an alarm number */
  PVN_E_NO_QUEUE_BUFFER = 8700,  /* no output buffer for an alarm queue text */
  PVN_E_ITEM_CHANGED = 65535     /* item error after a failed read: reported as changed */
};

/* The connection-class statuses: a read that ends with one of these 35 has
 * lost its data (the node's data_valid becomes 3, every item's error 65535,
 * so that the next good read reports every item as changed); any other
 * failed read leaves no data (data_valid 0). They come from the transports
 * and the node services:
 *   1600 the connection to the node failed: the data could not be read
 *   1601 the connection to the node was lost
 *   1603 the node did not answer in time
 *   1605 the node refused the connection
 *   1606 the node closed the connection
 *   1608 the node cannot be reached on the network
 *   1609 the request could not be sent: network error
 *   1610 the reply could not be received: network error
 *   1611 the reply was incomplete
 *   1613 the reply could not be decoded
 *   1614 the node's database server is not running
 *   1615 the node has too many connections and refused a new one
 *   1617 the connection was reset
 *   1618 the node's network address could not be resolved
 *   1619 the network link to the node is down
 *   1620 the node's database server stopped during the request
 *   1621 the request was cancelled: the connection ended
 *   1622 the connection timed out while connecting
 *   1623 the node's database server is restarting
 *   1624 not enough network resources for a connection
 *   1625 the node does not speak this version of the protocol
 *   1626 the connection was lost during the transfer of data
 *   1633 the session was lost: the node restarted
 *   1634 the transport for local nodes could not be loaded
 *   1635 the transport for remote nodes could not be loaded
 *   1636 the connection was closed after a protocol error (TLS failed:
 *        the node's certificate, or the client's that the node refused)
 *   1638 the node is overloaded and dropped the request
 *   1650 the node switched to its backup: the data of this request was lost
 *   1651 the node's backup is not available
 *   1665 the node's database is not available
 *   1666 the node's database is being reloaded
 *   1667 the node's database server shut down
 *   1670 there is no network route to the node
 *   1671 the node's computer cannot be reached
 *   1679 the connection to the node was aborted
 * Other statuses of the node services also lie in 1600-1699 without being
 * of this class, among them 1604 (no node of this name is configured) and
 * 1607 (this computer has no SCADA node of its own), and so do 1632 of
 * the remote transport: a write under a user's identity or an
 * administrative request (add or delete block, save, reload, or any
 * request carrying the block-administration key) to a node on another
 * machine whose connection does not run inside TLS; nothing was sent; and
 * the node server's refusals of a connection, which the remote transport
 * passes on: 1637 (this computer's address is not on the node's
 * allow-list) and 1639 (the node accepts only TLS connections, and the
 * node's entry does not ask for TLS). A read that ends with one of these
 * leaves no data. */

/* Machine data types: the low 4 bits of DbAddress.MACH. */
enum {
  PVN_MACH_TEXT = 0,
  PVN_MACH_FLOAT = 4,
  PVN_MACH_DOUBLE = 5,
  PVN_MACH_INT64 = 9
};

/* Request codes of a SCADA node record. */
enum {
  PVN_REQ_NONE = 0,
  PVN_REQ_LOOKUP = 1,
  PVN_REQ_READ = 2,
  PVN_REQ_WRITE = 3,
  PVN_REQ_WRITE_IDENTITY = 4,
  PVN_REQ_DELETE_BLOCK = 5,
  PVN_REQ_ADD_BLOCK = 6,
  PVN_REQ_SAVE = 7,
  PVN_REQ_RELOAD1 = 8,
  PVN_REQ_RELOAD2 = 9,
  PVN_REQ_RELOAD3 = 10,
  PVN_REQ_READ_ASYNC = 254
};

/* Node kinds, the byte at offset 23 of every node record. */
enum { PVN_KIND_SCADA = 1, PVN_KIND_DDE = 2 };

/* No item handle. */
#define PVN_NO_HANDLE 0xFFFFFFFFu

/* ------------------------------------------------------------------------
 * Records shared with callers and transports. Little-endian and packed:
 * on a 32-bit build every offset is the interface; on 64 bits the fields
 * keep their order and pointers take 8 bytes.
 * ------------------------------------------------------------------------ */
#pragma pack(push, 1)

/* The 10-byte database address of an item. */
typedef struct DbAddress {
  uint8_t MACH;   /* low 4 bits: machine data type */
  uint8_t TYPE;   /* block type; 0: not resolved */
  int16_t IPN;    /* entry in the type's table */
  int16_t FID;    /* field identifier */
  int16_t INDEX;  /* index (segment number of some pseudo-fields) */
  int16_t SIZE;   /* length of the value in bytes */
} DbAddress;

/* The FMS list embedded in a SCADA node record (pvn_bufsiz takes it). */
typedef struct FmsList {
  uint8_t reserved0[6];
  int16_t count;          /* one more than the highest item index in use */
  char **tag_names;       /* capacity pointers to tag names */
  char **field_names;     /* capacity pointers to field names */
  DbAddress *addresses;   /* capacity addresses */
  uint8_t *data;          /* the data buffer, NULL until first needed */
  uint32_t bufsize;       /* data size in bytes */
  uint16_t *errors;       /* capacity item errors */
  uint32_t pdbsn;         /* process database serial number */
  uint32_t key;           /* group key, set before each request */
  uint16_t refresh;       /* refresh code: unit << 8 | count */
} FmsList;

/* A SCADA node of a group: also the request record handed to the
 * transport. The transport writes results, then status, then done. */
typedef struct ScadaNode {
  uint16_t status;          /* result of the last request; 2302 outstanding */
  uint16_t status_hi;       /* travels with status in a single-item write */
  uint16_t capacity;        /* item slots */
  uint16_t in_use;          /* items defined */
  uint8_t request;          /* outstanding request code, 0 none */
  uint8_t flags;            /* bit value 2: start-up flag */
  uint16_t kbit;            /* registered client value at creation */
  uint8_t transport_byte;   /* zeroed when a request fails */
  uint8_t data_valid;       /* 0 none, 1 first, 2 refreshed, 3 lost */
  uint8_t **values;         /* capacity pointers into the data buffer */
  uint16_t *errors;         /* same array as fms.errors */
  uint8_t need_lookup;      /* names must be resolved first */
  uint8_t kind;             /* 1 */
  char name[9];             /* node name, at most 8 bytes */
  uint8_t *address_block;   /* 56 bytes, owned by the node services */
  uint8_t node_flag;
  uint8_t local;            /* non-zero: served by the local transport */
  uint8_t done;             /* written last by the transport */
  uint8_t large;            /* data size exceeds limit */
  uint32_t read_plan;       /* the transport's own: the read plan its node keeps
                               for this record's items, 0 none */
  uint32_t record_mark;     /* 444 */
  uint8_t reserved49[8];
  uint32_t shm_handle_a;
  uint32_t shm_handle_b;
  uint32_t shm_size;        /* 0: no shareable memory */
  uint8_t *shm_base;
  uint8_t reserved73[8];
  uint16_t *use_counts;     /* capacity use counts */
  uint16_t detect_changes;  /* always 1 */
  uint8_t *previous_data;   /* copy of the data buffer before each read */
  uint16_t *previous_errors;/* copy of the item errors before each read */
  FmsList fms;              /* at offset 95; a save/reload parameter block for codes 7-10 */
  uint8_t reserved137[222];
  uint32_t admin_key;       /* save and reload: the administration key, after the parameter block */
  uint32_t node_stamp;      /* third stamp value when last resolved */
  uint8_t reserved367[8];
  uint32_t limit;           /* written by the transport or node services */
} ScadaNode;

/* The continuation record of a tag or field listing: zeroed by the caller
 * before the first call and passed unchanged to the following calls. */
typedef struct EnumContext {
  uint16_t mode;        /* 0 list pseudo-field; 1 number by number */
  uint16_t continuing;  /* 1 once the list item is resolved */
  DbAddress list;       /* IPN and INDEX carry the cursor; by number IPN is
                           the next tag number and FID the next field */
  uint32_t pdbsn;       /* of the node when the list item was resolved */
} EnumContext;

/* One entry of an alarm queue, as pvn_fetch_alarm copies it: 196 bytes.
 * The date and time are local time, two-digit year, signed bytes. */
typedef struct AlarmRecord {
  int16_t sender;        /* who filed it */
  char text[178];        /* zero-terminated */
  int8_t month;          /* 180 */
  int8_t day;
  int8_t year;
  int8_t hour;
  int8_t minute;
  int8_t second;
  int8_t hundredths;     /* 186 */
  uint8_t priority;      /* 187 */
  uint32_t alarm_number; /* 188 */
  uint32_t value;        /* 192 */
} AlarmRecord;

/* Three names of one node in a node listing, 9 bytes each. */
typedef struct NodeEntry {
  char names[3][9];
} NodeEntry;

#pragma pack(pop)

#define PVN_RECORD_MARK 444u
#define PVN_TAG_SLOT 31   /* bytes per tag name in a listing */
#define PVN_FIELD_SLOT 20 /* bytes per field name in a listing */
#define PVN_NODE_SLOT 9   /* bytes per node name in a listing */

/* A group: a set of node slots with a key and a refresh code. Opaque. */
typedef struct Group Group;

/* ------------------------------------------------------------------------
 * Groups and item handles. An item handle is slot << 16 | item: the node's
 * slot in the group and the item's index in the node. A handle whose slot
 * is not below the group's slot count is a bad slot: 100 where a status is
 * returned, 0 where a size or a predicate is, nothing otherwise.
 * ------------------------------------------------------------------------ */

/* Node names. Every call that takes a node name refuses a SCADA node name
 * longer than 8 bytes with 1602 (PVN_E_NODE_NAME_TOO_LONG; pvn_define_ntf:
 * PVN_NO_HANDLE; pvn_type_to_index: 0) and sends nothing: a name is never
 * cut, since the cut name could be another node's. A DDE application's
 * name ("=APP") follows the DDE layer's rules. */

/* pvn_define_group: creates a group with max_nodes empty node slots (0 is
 * allowed: slots are added as items need them). node_option is handed to
 * every SCADA node the group creates and has no effect there. Returns the
 * group, or NULL when memory cannot be allocated. */
PVN_API Group *pvn_define_group(uint16_t max_nodes, uint16_t node_option);

/* pvn_delete_group: completes every node's outstanding request, destroys
 * every node with its items and buffers, and frees the group. A NULL group
 * is ignored. The group and its handles must not be used afterwards. */
PVN_API void pvn_delete_group(Group *group);

/* pvn_define_ntf: defines the item node:tag.field in the group. The node
 * is found among the group's slots (a SCADA node by its name without
 * regard to case; a DDE application, named "=APP" with the tag as topic,
 * by application and topic), else created in the first empty slot or in a
 * slot whose node has no item left (that node is destroyed), else in a new
 * slot. address, when not NULL, is the item's DbAddress (10 bytes,
 * copied): the item counts as resolved without a lookup, and a lookup,
 * when one is made, resolves the field within the block that the address
 * names (the tag may then be empty). Returns the item handle, or
 * PVN_NO_HANDLE for a NULL group or node name, for a SCADA node name
 * longer than 8 bytes, when memory cannot be allocated, or when the node
 * cannot be created (a DDE application in a
 * build without DDE, or before pvn_set_hInstance); the group is then
 * unchanged or keeps an empty slot. */
PVN_API uint32_t pvn_define_ntf(Group *group, const char *node, const char *tag,
                                const char *field, const DbAddress *address);

/* pvn_delete_ntf: releases an item: its names, its address and its place
 * in the node's data (the node's data buffer is dropped, so its values
 * must be read or set again). The node stays in its slot. A bad handle
 * does nothing. */
PVN_API void pvn_delete_ntf(Group *group, uint32_t handle);

/* pvn_query_ntf: copies an item's names and address. node (9 bytes), tag
 * (31 bytes) and field (20 bytes) receive the names as the library holds
 * them, NUL-terminated and never longer than 8, 30 and 19 bytes; address
 * (10 bytes) its DbAddress (TYPE 0 while not resolved). A DDE item needs
 * the same buffers: its application's name (without the "="), its topic
 * and its item come back in node, tag and field, cut to 8, 30 and 19 bytes
 * without splitting a character, although the application keeps the
 * names it was given (up to 80 bytes): a cut name may name another item.
 * Its address is not touched. Each buffer may be NULL. The first byte of
 * each given name buffer is cleared first, so a bad handle leaves them
 * empty (and the address untouched). */
PVN_API void pvn_query_ntf(Group *group, uint32_t handle, char *node, char *tag,
                           char *field, DbAddress *address);

/* pvn_query_max_nodes: the number of slots; 0 for a NULL group. */
PVN_API int16_t pvn_query_max_nodes(Group *group);

/* pvn_query_count: the number of items defined over all nodes; 0 for a
 * NULL group. */
PVN_API int16_t pvn_query_count(Group *group);

/* pvn_query_item_size: the SIZE of an item's DbAddress, the bytes its
 * value takes; 0 for a bad handle or an item that is not resolved. For a
 * DDE item: the bytes of its text as the server sent or the caller set it
 * (0 while it has none); an item whose name begins with "F_" takes at
 * least 4 (pvn_get_binary gives its number as a 32-bit float). */
PVN_API uint16_t pvn_query_item_size(Group *group, uint32_t handle);

/* pvn_query_pdbsn: for every slot i, pdbsns[i] receives the node's PDBSN
 * (0 for a DDE application; unchanged for an empty slot) and names + 9 * i
 * the node's name, cut to 8 bytes and NUL-terminated (empty for an empty
 * slot). Both arrays need an entry per slot (pvn_query_max_nodes). Nothing
 * happens when an argument is NULL. */
PVN_API void pvn_query_pdbsn(Group *group, uint32_t *pdbsns, char *names);

/* pvn_query_one_pdbsn: stores in *pdbsn the PDBSN of the node whose name
 * equals node exactly (case counts) and returns 0; returns 1, *pdbsn
 * untouched, when no slot holds such a node or an argument is NULL. */
PVN_API uint16_t pvn_query_one_pdbsn(Group *group, const char *node, uint32_t *pdbsn);

/* pvn_set_pdbsn: for each i below n, the first node whose name equals
 * names + 9 * i exactly receives pdbsns[i]. A PDBSN of 0 makes the node
 * look its items up again before its next request. Returns 1 when n
 * differs from the slot count (the named nodes are updated all the same)
 * or the group is NULL, else 0. */
PVN_API uint16_t pvn_set_pdbsn(Group *group, const uint32_t *pdbsns, const char *names,
                               uint16_t n);

/* pvn_set_one_pdbsn: stores pdbsn on the first node whose name equals node
 * exactly; 0 (a PDBSN of 0 forces a lookup), or 1 when no such node is in
 * the group or an argument is NULL. */
PVN_API uint16_t pvn_set_one_pdbsn(Group *group, const char *node, uint32_t pdbsn);

/* pvn_set_key: stores the group key (65535 at creation). It reaches the
 * SCADA nodes at the next pvn_lookup, pvn_read, pvn_write or pvn_uwrite;
 * nodes check it for administrative writes. A NULL group is ignored. */
PVN_API void pvn_set_key(Group *group, uint32_t key);

/* pvn_lookup: hands the group key to every SCADA node and starts the
 * resolution of every node's items (SCADA nodes: one request per node; DDE
 * applications: connect and start advise loops), without waiting. pvn_wait
 * completes it; each item's outcome is then pvn_get_error: 0, or 1750 for
 * a tag or field the node does not know, or the node's status. A NULL
 * group is ignored. */
PVN_API void pvn_lookup(Group *group);

/* pvn_mwrite_lookup: pvn_lookup for the SCADA nodes only; DDE applications
 * are left as they are. */
PVN_API void pvn_mwrite_lookup(Group *group);

/* pvn_read: hands the group key to every SCADA node and starts a read of
 * every node's items, without waiting; a node whose items need a lookup is
 * looked up first. Each node keeps a copy of its previous values (for
 * pvn_value_changed). pvn_wait completes the reads; a read that the node
 * answers with 1762 is repeated once after a new lookup. Outcomes per item
 * through pvn_get_error. A NULL group is ignored. */
PVN_API void pvn_read(Group *group);

/* pvn_write: hands the group key to every SCADA node and starts a write of
 * every node's values (all items of a node go in one request), without
 * waiting. A node that holds no data buffer (never read, no value set)
 * sends nothing and its item errors stay; a node that must look up first
 * sends nothing and answers 1750. pvn_wait completes the writes; the
 * node's answer per item through pvn_get_error. */
PVN_API void pvn_write(Group *group);

/* pvn_uwrite: pvn_write under a user's identity: the three identity values
 * (as the privileged-write calls prepare them: the addresses of the
 * credential, the scrambled password field and the user name, 32 bits on a
 * 32-bit build and pointer-sized on a 64-bit one) go to the transport with
 * each SCADA node's write; the node checks them before it writes. DDE
 * applications are written as by pvn_write. */
PVN_API void pvn_uwrite(Group *group, uintptr_t identity1, uintptr_t identity2,
                        uintptr_t identity3);

/* pvn_wait: completes every node's outstanding request, in slot order,
 * blocking until the transport has answered. A node whose stamp changed
 * (its database was reloaded) reports 1914 until its next lookup. Returns
 * at once when nothing is outstanding. A NULL group is ignored. */
PVN_API void pvn_wait(Group *group);

/* pvn_query_wait: 1 as soon as one node still has a request outstanding,
 * else 0 (a node whose transport has finished is completed on the way). 0
 * for a NULL group; a DDE application never counts as busy. */
PVN_API int16_t pvn_query_wait(Group *group);

/* pvn_read1: reads and waits. For a SCADA item every item of its node is
 * read (the handle only names the node); for a DDE item the one item. A
 * DDE value that arrives, here or through an advise loop, replaces the
 * item's whole text, also when it is shorter than the one before.
 * Returns the node's status after the read, 100 for a bad handle. */
PVN_API uint16_t pvn_read1(Group *group, uint32_t handle);

/* pvn_write1: writes this one item and waits, with its node's PDBSN and
 * the key the node got at the group's last lookup, read or write; the
 * node's other items, their values and errors are untouched. The node must
 * hold a data buffer (else 99) and be looked up (else 1750). Returns the
 * node's status when it is not 0, else the item's error; 100 for a bad
 * handle; 99 also when the one-item request cannot be made. */
PVN_API uint16_t pvn_write1(Group *group, uint32_t handle);

/* pvn_register_kbit: stores the registered client value, which every SCADA
 * node created afterwards carries to the transport. Returns value. */
PVN_API int16_t pvn_register_kbit(uint16_t value);

/* pvn_set_hInstance: stores the caller's module instance handle for the
 * DDE engine. Returns instance. */
PVN_API uint32_t pvn_set_hInstance(uint32_t instance);

/* pvn_query_atom_count: the number of tag and field name strings the
 * library holds for SCADA items (two per defined item). */
PVN_API int16_t pvn_query_atom_count(void);

/* ------------------------------------------------------------------------
 * Values. A getter copies an item's value out of its node's data buffer,
 * a setter puts one in for the next write; neither converts: each works
 * only on items of its own machine type (1314 otherwise, the destination
 * untouched), and the binary pair works on any item. Statuses, in the
 * order they are checked: 100 for a bad handle or a NULL destination or
 * source; for a getter the item's status (pvn_get_error) when it is not 0,
 * then 100 when the node holds no data; for a setter 1750 while the node
 * needs a lookup, 99 when the data buffer cannot be allocated (setting a
 * value on a node that holds none creates a zeroed one and discards the
 * node's read state); then 1314. Nothing is copied unless the result is 0.
 * ------------------------------------------------------------------------ */

/* pvn_get_ascii: copies a text item into text: at most length - 1 bytes
 * (length 1 to 32767) and never more than the item's SIZE - 1, never
 * splitting a multibyte character, NUL-terminated. Once the handle names
 * an item, the first byte of text is cleared before anything else, so it
 * is empty on every later failure; a bad handle, a NULL text and a length
 * below 1 give 100 with text untouched. */
PVN_API uint16_t pvn_get_ascii(Group *group, uint32_t handle, char *text, int16_t length);

/* pvn_get_binary: copies the item's SIZE bytes (pvn_query_item_size), of
 * any machine type, into bytes, and never more. A DDE item gives its text
 * (at most 134 bytes), an "F_" item its number as a 32-bit float (4 bytes;
 * 0 when the text is not a number, and the status is still 0). */
PVN_API uint16_t pvn_get_binary(Group *group, uint32_t handle, void *bytes);

/* pvn_get_float: copies a 32-bit float item into *value. */
PVN_API uint16_t pvn_get_float(Group *group, uint32_t handle, float *value);

/* pvn_get_double: copies a 64-bit float item into *value. */
PVN_API uint16_t pvn_get_double(Group *group, uint32_t handle, double *value);

/* pvn_get_int64: copies a 64-bit integer item into *value. */
PVN_API uint16_t pvn_get_int64(Group *group, uint32_t handle, int64_t *value);

/* pvn_set_ascii: stores text in a text item, cut to SIZE - 1 bytes without
 * splitting a multibyte character and NUL-padded. An item whose error is
 * not 0 gives that error and nothing is stored. */
PVN_API uint16_t pvn_set_ascii(Group *group, uint32_t handle, const char *text);

/* pvn_set_binary: stores the item's SIZE bytes from bytes, whatever its
 * machine type. */
PVN_API uint16_t pvn_set_binary(Group *group, uint32_t handle, const void *bytes);

/* pvn_set_float: stores *value in a 32-bit float item; a NaN, an infinity
 * or a denormal gives 1321 and nothing is stored. */
PVN_API uint16_t pvn_set_float(Group *group, uint32_t handle, const float *value);

/* pvn_set_double: stores *value in a 64-bit float item; a NaN, an infinity
 * or a denormal gives 1321 and nothing is stored. */
PVN_API uint16_t pvn_set_double(Group *group, uint32_t handle, const double *value);

/* pvn_set_int64: stores *value in a 64-bit integer item. */
PVN_API uint16_t pvn_set_int64(Group *group, uint32_t handle, const int64_t *value);

/* pvn_get_error: the item's status. While its node's last request
 * succeeded: the item's own error (0, 1750 for an unknown name, the node's
 * answer for the item). While a read or write is outstanding and the node
 * holds data: the error of the previous request; other outstanding
 * requests: 2302. After a failed request: the node's status, for every
 * item of the node. 100 for a bad handle. */
PVN_API uint16_t pvn_get_error(Group *group, uint32_t handle);

/* pvn_set_error: stores error as the item's error (shown by pvn_get_error
 * while the node's status is 0). Returns 0, or 100 for a bad handle. */
PVN_API uint16_t pvn_set_error(Group *group, uint32_t handle, uint16_t error);

/* pvn_tag_stat: 2313 while the item's node has a SCADA request
 * outstanding, else 0 (also for a DDE item); 100 for a bad handle. */
PVN_API uint16_t pvn_tag_stat(Group *group, uint32_t handle);

/* pvn_value_changed: 1 when the item's value bytes or its error changed
 * with the latest read, and after a first read or a write (every item
 * counts as changed); 0 otherwise, while the node needs a lookup, holds no
 * data or has a request outstanding, and for a bad handle or a NULL group.
 * A DDE item always gives 1. */
PVN_API int16_t pvn_value_changed(Group *group, uint32_t handle);

/* pvn_is_data_valid: 1 when every node of the group holds valid data (a
 * node without items counts as valid), else 0; 0 for a NULL group and
 * while a slot is empty. */
PVN_API int16_t pvn_is_data_valid(Group *group);

/* ------------------------------------------------------------------------
 * Asynchronous groups: reads that are polled for, and group deletion in
 * the background.
 * ------------------------------------------------------------------------ */

/* pvn_begin_asyncronous_pvn: turns asynchronous mode on for the process:
 * from now on pvn_delete_group_async defers deletions to worker threads. */
PVN_API void pvn_begin_asyncronous_pvn(void);

/* pvn_end_asyncronous_pvn: turns asynchronous mode off and waits, testing
 * every 50 ms, until every deferred deletion has finished. */
PVN_API void pvn_end_asyncronous_pvn(void);

/* pvn_delete_group_async: in asynchronous mode a worker thread waits for
 * the group's requests and deletes it (the caller's thread does so itself
 * when no thread can be started); otherwise the group is deleted at once.
 * The caller must not touch the group again. NULL is ignored. */
PVN_API void pvn_delete_group_async(Group *group);

/* pvn_read_async: hands the group key to the SCADA nodes and starts an
 * asynchronous read (request 254) on every node that has no request
 * outstanding; a node still busy sends nothing. Poll with
 * pvn_query_wait_async. A NULL group is ignored. */
PVN_API void pvn_read_async(Group *group);

/* pvn_read_htc_refresh_4oem: pvn_read with a refresh code (unit << 8 |
 * count) that reaches local nodes only; remote nodes keep the group's code
 * (pvn_set_refresh). A NULL group is ignored. */
PVN_API void pvn_read_htc_refresh_4oem(Group *group, uint16_t refresh);

/* pvn_query_wait_async: 0 when every asynchronous read of the group has
 * finished (finished nodes are completed on the way), 2313 while one runs
 * (after at most one 50 ms sleep per call), 100 when a node runs a request
 * other than an asynchronous read, or for a NULL group. */
PVN_API uint16_t pvn_query_wait_async(Group *group);

/* pvn_set_refresh: sets the group's refresh code, unit << 8 | count, and
 * hands it to every node; it travels with every later request. Accepted:
 * unit 0 with count 0-99, units 1 and 2 with 1-59, unit 3 with 1-24; any
 * other gives 1742 and nothing changes. 100 for a NULL group. */
PVN_API uint16_t pvn_set_refresh(Group *group, uint8_t unit, uint8_t count);

/* ------------------------------------------------------------------------
 * Enumeration of tags, fields and nodes, in pieces. Counts tell how many
 * slots were filled, also when the status is not 0; 1210 ends a listing.
 * ------------------------------------------------------------------------ */

/* pvn_enum_all_tags: delivers up to max tag names of block type `type` on
 * node into tags (31-byte slots, NUL-terminated, one after the other) and
 * their number into *count. filter, when not empty, is a tag pattern that
 * the node applies ("*" any run, "?" any one character); it is reset after
 * the call. context carries the listing from call to call: zero it before
 * the first call and pass it unchanged to the next; a node that knows no
 * list pseudo-field is listed number by number (context->mode 1; the
 * pattern is not applied there). Blocks added or deleted meanwhile do not
 * end a listing: it continues from its cursor, looked up again as often as
 * $PVN_REPEAT_ATTEMPTS allows. Returns 0 when max names were delivered;
 * 1210 when the listing ended (fewer than max names, or type 150); 1208
 * for type 0; 0 at once for max 0; 100 for a NULL count (then untouched),
 * node, tags or context; 99 when memory cannot be allocated; 2314 when the
 * database kept changing throughout (call again with the same context);
 * the node's refusal of the pattern (nothing is listed then); else the
 * node's error (the context then resolves the list afresh on the next
 * call). */
PVN_API uint16_t pvn_enum_all_tags(const char *node, uint8_t type, const char *filter,
                                   char *tags, uint16_t max, uint16_t *count,
                                   EnumContext *context);

/* pvn_enum_all_fields: the field names of block type `type` on node into
 * fields (20-byte slots), as pvn_enum_all_tags without a filter: the block
 * type's fields, then the pseudo-fields its blocks answer. Returns 0 or
 * 1210 (the last piece's status: 1210 when the node marks the end), 0 for
 * max 0, 100, 99, 2314, or the node's error. */
PVN_API uint16_t pvn_enum_all_fields(const char *node, uint8_t type, char *fields,
                                     uint16_t max, uint16_t *count, EnumContext *context);

/* pvn_enum_tags: tags of block type `type` number by number, from the
 * entry *cursor of the type's table upward: up to max names into tags
 * (31-byte slots) and, when ipns is not NULL, each tag's entry number into
 * ipns; *count the number delivered. Entries without a block are passed
 * over; *cursor is advanced past every entry examined. Returns 0, 1210
 * past the end of the table, 100 for a NULL node, tags, cursor or count or
 * a type outside 1-255, 99, or the node's error. */
PVN_API uint16_t pvn_enum_tags(const char *node, char *tags, uint16_t *ipns, uint16_t type,
                               uint16_t *cursor, uint16_t max, uint16_t *count);

/* pvn_enum_scada_nodes: SCADA node names known to the node services, from
 * *cursor (0 starts the listing; the services advance it), into names
 * (9-byte slots, NUL-terminated), and their number into *count. When the
 * services report no more names (nothing delivered, or their more-flag
 * clear), the own node alone fills the first slot (when it is a SCADA
 * node: *count 1, else 0) and the result is 100: the listing's end.
 * Otherwise the delivered names are copied; when fewer than max were
 * delivered the own node follows them and the result is 100, else 0. Also
 * 100 for max 0 or a NULL argument (*count 0 when count is given); 99 when
 * memory cannot be allocated; or the node services' status (*count 0). */
PVN_API uint16_t pvn_enum_scada_nodes(char *names, uint16_t *cursor, uint16_t max,
                                      uint16_t *count);

/* pvn_enum_all_scada_nodes: pvn_enum_scada_nodes with three names per node
 * (NodeEntry: the node's name, its physical and its machine name, each cut
 * to 8 bytes); the own node's entry holds its name three times. */
PVN_API uint16_t pvn_enum_all_scada_nodes(NodeEntry *entries, uint16_t *cursor, uint16_t max,
                                          uint16_t *count);

/* ------------------------------------------------------------------------
 * Database save and reload, node identity. Save and reload are requests
 * of their own, sent through a request record made for the one call.
 * ------------------------------------------------------------------------ */

/* pvn_save_database: makes the node save its process database to file_name
 * (at most 259 bytes, else 1301 and nothing is sent; "" for the database's
 * own file; the node decides where a name may lead). The request carries
 * the administration key of this machine's configuration ([pdb]
 * admin_key): a node saves only for the key it was given, and a node
 * server with no key configured saves for no client (1797). A node that
 * answers 331 is asked again, at most $PVN_REPEAT_ATTEMPTS times in all
 * (default 100), after which 331 is returned. Returns 0, or the node's or
 * the node services' status (1775: the key is not the node's; 1798: too
 * many wrong keys from this machine lately); 2301 when the request record
 * cannot be made (no memory, shareable memory not mapped, or a node name
 * the node services cannot resolve); 100 for a NULL argument. */
PVN_API uint16_t pvn_save_database(const char *node, const char *file_name);

/* pvn_reload_database: makes the node reload its process database from
 * file_name (as for pvn_save_database, with the administration key in
 * every phase) in three phases: begin (repeated
 * while the node answers 1764), load (the file's name; repeated on 331)
 * and switch (repeated on 331); the first phase that fails ends the
 * reload. After a reload every client's names must be looked up again.
 * Returns 0, the failing phase's status, or 1301 (nothing is sent), 2301
 * or 100 as for pvn_save_database. */
PVN_API uint16_t pvn_reload_database(const char *node, const char *file_name);

/* pvn_get_pdb_name: the path of the node's database file (pseudo-field
 * "A_DBNAM", a one-time read of a text of up to 255 bytes) into buffer,
 * NUL-terminated. size must be at least 260, else 100 and nothing is read;
 * 100 also for a NULL argument. Otherwise the status of the one-time read
 * (buffer untouched unless 0). */
PVN_API uint16_t pvn_get_pdb_name(const char *node, char *buffer, int16_t size);

/* pvn_get_myname: the own node's name, from the node services, into name
 * (17 bytes, NUL-terminated). Returns the node services' status (1607 when
 * this computer has no SCADA node of its own), 100 for NULL. */
PVN_API uint16_t pvn_get_myname(char *name);

/* pvn_get_my_physical_name: the own node's physical name into name (17
 * bytes), as pvn_get_myname. */
PVN_API uint16_t pvn_get_my_physical_name(char *name);

/* pvn_get_machine_name: hands both values unchanged to the node services'
 * machine-name call and returns its status. */
PVN_API uint16_t pvn_get_machine_name(uint32_t value1, uint32_t value2);

/* ------------------------------------------------------------------------
 * One-time access: one value of one node, tag and field in one call,
 * through a temporary group that is deleted before the call returns
 * (except for a command write). A node name beginning with "=" names a DDE
 * application. Statuses: 100 for a NULL name, value, destination or type,
 * an unknown type letter or code, or when the temporary group cannot be
 * created; 2301 when the item cannot be defined; else the node's status or
 * the item's error unchanged (1750 unknown tag or field, 1321 not a
 * number, 1314 the type does not match the field, ...). A value is copied
 * out only when the status is 0; the destination is untouched otherwise.
 * ------------------------------------------------------------------------ */

/* The command started by a command write (pvn_one_time_write, type 2): the
 * temporary group that carries it and its item. The caller ends it. */
typedef struct CommandHandle {
  Group *group;
  uint32_t handle;
} CommandHandle;

/* pvn_one_time_read: looks node:tag.field up, reads it and copies its
 * value into dest with the getter that type's first character chooses
 * (either case): 'A' a text (dest holds 256 bytes), 'B' the value's SIZE
 * bytes, 'E' a double, 'F' a float, 'L' a 64-bit integer. */
PVN_API uint16_t pvn_one_time_read(const char *node, const char *tag, const char *field,
                                   void *dest, const char *type);

/* pvn_one_time_write: looks node:tag.field up and writes *value with the
 * setter of type: 0 text, 1 float, 4 bytes (the value's SIZE), 5 double, 6
 * 64-bit integer; 2 is a command write (a text, sent as a DDE execute; key
 * is then the address of a CommandHandle that receives the kept group, or
 * 0). For the other types a non-zero key is the group key of the write
 * (administrative writes need the node's administration key). The result
 * is the item's error after the write. */
PVN_API uint16_t pvn_one_time_write(const char *node, const char *tag, const char *field,
                                    const void *value, int16_t type, uintptr_t key);

/* pvn_command_complete: whether the command of command has been answered.
 * 1 when it has: *status receives the node's outcome (0 accepted, 100
 * refused) and the command's group is deleted (command->group becomes
 * NULL; the command must not be passed again). 0 while the execute is
 * outstanding (the answer arrives only while the caller's thread pumps DDE
 * messages), for a handle whose slot is not in the group, and for NULL
 * arguments. */
PVN_API int16_t pvn_command_complete(CommandHandle *command, uint16_t *status);

/* pvn_kill_command: gives the command up and deletes its group (command->
 * group becomes NULL). Nothing for NULL. */
PVN_API void pvn_kill_command(CommandHandle *command);

/* pvn_get_one_ascii: pvn_one_time_read with the type "A"; dest holds 256
 * bytes. */
PVN_API uint16_t pvn_get_one_ascii(const char *node, const char *tag, const char *field,
                                   char *dest);

/* pvn_get_one_binary: pvn_one_time_read with the field's own first letter
 * as the type: a field "B_..." reads its bytes, "F_..." a float, "A_..." a
 * text into 256 bytes; a field whose first letter is none of A, B, E, F, L
 * gives 100. */
PVN_API uint16_t pvn_get_one_binary(const char *node, const char *tag, const char *field,
                                    void *dest);

/* pvn_get_one_double: pvn_one_time_read with the type "E". */
PVN_API uint16_t pvn_get_one_double(const char *node, const char *tag, const char *field,
                                    double *value);

/* pvn_get_one_float: pvn_one_time_read with the type "F". */
PVN_API uint16_t pvn_get_one_float(const char *node, const char *tag, const char *field,
                                   float *value);

/* pvn_get_one_long: pvn_one_time_read with the type "L" (8 bytes). */
PVN_API uint16_t pvn_get_one_long(const char *node, const char *tag, const char *field,
                                  int64_t *value);

/* pvn_set_one_ascii: pvn_one_time_write of a text (type 0) with key as the
 * group key; a key of 0 writes with the default key 65535. */
PVN_API uint16_t pvn_set_one_ascii(const char *node, const char *tag, const char *field,
                                   const char *text, uint32_t key);

/* pvn_set_one_float: pvn_one_time_write of a float (type 1), key as for
 * pvn_set_one_ascii. */
PVN_API uint16_t pvn_set_one_float(const char *node, const char *tag, const char *field,
                                   const float *value, uint32_t key);

/* pvn_set_one_binary: pvn_one_time_write of the item's SIZE bytes (type
 * 4), key as for pvn_set_one_ascii. */
PVN_API uint16_t pvn_set_one_binary(const char *node, const char *tag, const char *field,
                                    const void *bytes, uint32_t key);

/* pvn_set_one_double: pvn_one_time_write of a double (type 5), key as for
 * pvn_set_one_ascii. */
PVN_API uint16_t pvn_set_one_double(const char *node, const char *tag, const char *field,
                                    const double *value, uint32_t key);

/* pvn_set_one_long: pvn_one_time_write of a 64-bit integer (type 6), key
 * as for pvn_set_one_ascii. */
PVN_API uint16_t pvn_set_one_long(const char *node, const char *tag, const char *field,
                                  const int64_t *value, uint32_t key);

/* pvn_one_time_lookup: resolves node:tag.field and returns the item's
 * error. When the tag or the field is empty and address is given, the
 * lookup starts from that address (a field of the block it names; with
 * both empty, the item it names), and on success the node's names for it
 * are copied into tag (31 bytes) and field (20 bytes) when both were
 * empty. On success address (10 bytes) receives the item's DbAddress and
 * *pdbsn the node's PDBSN; either may be NULL. On failure nothing is
 * copied. tag and field are buffers, not NULL. */
PVN_API uint16_t pvn_one_time_lookup(const char *node, DbAddress *address, char *tag,
                                     char *field, uint32_t *pdbsn);

/* pvn_one_time_VSP_read: reads like pvn_one_time_read, but without a
 * lookup: the caller gives the item's address (NULL: resolved as needed)
 * and the node's PDBSN, as pvn_one_time_lookup returned them; a PDBSN the
 * node no longer has (its database changed) makes the read look the item
 * up again first. An empty or NULL node name gives 100 without creating a
 * group. Returns the read's status, else the getter's. */
PVN_API uint16_t pvn_one_time_VSP_read(const char *node, const char *tag, const char *field,
                                       void *dest, const char *type, const DbAddress *address,
                                       const uint32_t *pdbsn);

/* pvn_one_time_VSP_write: writes *value with the setter of type's first
 * letter (as the read types), with the given address and PDBSN and without
 * a lookup; a non-zero key is the group key. Returns the setter's status,
 * else the item's error after the write; 100 for an empty node name. */
PVN_API uint16_t pvn_one_time_VSP_write(const char *node, const char *tag, const char *field,
                                        const void *value, const char *type, uint32_t key,
                                        const DbAddress *address, const uint32_t *pdbsn);

/* ------------------------------------------------------------------------
 * Database dictionary: the block-type tables, the PDBSN and block sizes of
 * a node's database, read through pseudo-fields of the tag "SYSTEM" (or of
 * a block), with a fall-back to the legacy dictionary header on nodes that
 * do not know them (block types 0 to 39 only). Each call works on a
 * private group and caches nothing. Statuses: 0; 99 no memory; 100 a NULL
 * argument; 1206 the buffer is below its minimum (the buffer is then
 * untouched) or smaller than the node's reply; 2301 an item could not be
 * defined; 2314 the node's database kept changing (blocks added or
 * deleted by others) while the query read: a read that a structure change
 * made stale is looked up and read again, as often as $PVN_REPEAT_ATTEMPTS
 * allows, and then the caller is asked to try again; else the node's
 * status unchanged (a failed query leaves the buffer initialised as
 * stated, or partly filled).
 * ------------------------------------------------------------------------ */

/* pvn_read_blk_names: the 150 block-type names, slot k holding type k's
 * name in 4 bytes, NUL-padded ("" for no type). size >= 600; the buffer is
 * cleared first. */
PVN_API uint16_t pvn_read_blk_names(const char *node, char *buffer, int16_t size);

/* pvn_read_blk_entries: 150 counts of block entries per type (the most
 * blocks each type can hold). size >= 300; the 150 entries are set to
 * 0xFFFF first, so the types the node does not report stay 0xFFFF. */
PVN_API uint16_t pvn_read_blk_entries(const char *node, uint16_t *buffer, int16_t size);

/* pvn_read_blk_sizes: 150 block sizes in bytes per type. size >= 300; the
 * buffer is cleared first, so unreported types stay 0. */
PVN_API uint16_t pvn_read_blk_sizes(const char *node, uint16_t *buffer, int16_t size);

/* pvn_read_blk_used: 150 counts of blocks in use per type. size >= 300;
 * cleared first, unreported types stay 0. */
PVN_API uint16_t pvn_read_blk_used(const char *node, uint16_t *buffer, int16_t size);

/* pvn_read_actual_pdbsn: the node database's current PDBSN into *pdbsn,
 * which changes with every structure change (a block added or deleted, a
 * reload). Untouched on failure. */
PVN_API uint16_t pvn_read_actual_pdbsn(const char *node, uint32_t *pdbsn);

/* pvn_read_sizeof_block: the size in bytes of the image of the block at
 * block_address (as a lookup of the block's tag with an empty field gives
 * it) into *size: its segment count times 1024 (0 for a count of 0 or
 * below), or 1836 on a node that knows no segments. *size is untouched on
 * failure. */
PVN_API uint16_t pvn_read_sizeof_block(const char *node, const DbAddress *block_address,
                                       uint32_t *size);

/* pvn_type_to_index: the number (0-149) of the block type named type_name
 * (case ignored); 0, the number of no type, also when the name is not
 * found, the names cannot be read or an argument is NULL. */
PVN_API uint16_t pvn_type_to_index(const char *node, const char *type_name);

/* pvn_bufsiz: sets list->bufsize to the sum of the positive SIZEs of its
 * first count addresses (0 when count <= 0). NULL is ignored. */
PVN_API void pvn_bufsiz(FmsList *list);

/* ------------------------------------------------------------------------
 * Blocks: creation and deletion, lock and scan control, whole images. A
 * block is named by its node and tag (cut to 32 bytes and upper-cased).
 * Administrative writes carry the block-administration key. Statuses: 0;
 * 99 no memory; 100 a NULL argument; 1205 a new tag breaks the tag-name
 * rules; 1206 a buffer does not fit the block's image; 1227 a new tag is
 * longer than 30 bytes; 1715 a block with this tag exists; 1750 the tag
 * is unknown; 2301 an item could not be defined; else the node's error
 * unchanged (1775: the node refused the administration key; 1776: the
 * block is locked).
 * ------------------------------------------------------------------------ */

/* pvn_add_block: adds a block of block type block_type (its number, as
 * pvn_type_to_index gives it) under tag, cut to 32 bytes and upper-cased.
 * The tag must be new: it begins with a letter, a digit or an apostrophe,
 * is not a number, and holds at most 30 bytes of letters, digits,
 * "-!<>#%$&/\|[]", the name letters of the language library and
 * apostrophe-quoted runs (anything up to the closing apostrophe). The node
 * chooses a free entry of the type's table ("A_FIND"); the new block is
 * unlocked at the end, and when that fails it stays added and the failure
 * is returned. */
PVN_API uint16_t pvn_add_block(const char *node, const char *tag, uint8_t block_type);

/* pvn_add_block_no_tagname_lookup: pvn_add_block without the test whether
 * the tag exists: the node's answer to the add tells. */
PVN_API uint16_t pvn_add_block_no_tagname_lookup(const char *node, const char *tag,
                                                 uint8_t block_type);

/* pvn_delete_block: takes the block off scan (pvn_block_offscan2) and
 * deletes it. With relink 1, the block before it in the block chain (its
 * "A_PREV") is locked, gets the deleted block's "A_NEXT" as its own and is
 * unlocked; the result is then the unlocking write's status (or the
 * lock's), and the block stays deleted whatever it is. The following
 * block's "A_PREV" is the node's business. Steps whose PDBSN another
 * caller's structure change made stale are looked up and sent again. */
PVN_API uint16_t pvn_delete_block(const char *node, const char *tag, uint8_t relink);

/* pvn_block_offscan2: takes the block off scan, writing 0 to its "B_SCAN"
 * with the group key key, and waits until the node shows it off scan (at
 * most 20 polls 250 ms apart, about 5 s; 0 also when the flag never
 * drops). Returns 0 at once, writing nothing, while the node's scan
 * processing is stopped ("A_SACST"); the node's answers 1754 and 1785 to
 * the write count as 0, and a write or poll that a structure change made
 * stale (1762) is looked up and sent again. */
PVN_API uint16_t pvn_block_offscan2(const char *node, const char *tag, uint32_t key);

/* pvn_block_offscan: pvn_block_offscan2 with the default key 0xFFFF. */
PVN_API uint16_t pvn_block_offscan(const char *node, const char *tag);

/* pvn_block_lock: takes the block off scan, locks it ("A_LOCK") and sets
 * its "B_SINIT", all with the block-administration key; when "B_SINIT"
 * fails the block is unlocked again and that failure returned. The caller
 * ends the change by writing "" to the block's "A_UNLOC" with the key. */
PVN_API uint16_t pvn_block_lock(const char *node, const char *tag);

/* pvn_read_block: reads the whole image of a block into buffer (size
 * bytes): the block named by address (its DbAddress) or, when address is
 * NULL, by tag. The image is the block's segment count times 1024 bytes
 * (1836 on a node that knows no segments); a smaller buffer gives 1206 and
 * nothing is read, and the bytes beyond the image stay untouched. A read
 * that fails at a segment leaves the segments before it in the buffer and
 * the rest untouched. */
PVN_API uint16_t pvn_read_block(const char *node, const char *tag, const DbAddress *address,
                                void *buffer, uint32_t size);

/* pvn_write_block: writes a whole block image, named as for
 * pvn_read_block, from the front of buffer (size bytes): the image's bytes
 * (segment count times 1024, or the node's 1836-byte block) are sent with
 * the block-administration key, and the bytes after them are never read. A
 * buffer smaller than the image gives 1206 and nothing is written.
 * Segments go out between "B_PART" = 1 and "B_PART" = 0; a segment that
 * fails ends the write with its error and leaves "B_PART" at 1. The node
 * checks every value of the image before it applies any. */
PVN_API uint16_t pvn_write_block(const char *node, const char *tag, const DbAddress *address,
                                 const void *buffer, uint32_t size);

/* ------------------------------------------------------------------------
 * Alarms and operator messages, through the alarm services. The values
 * that these calls hand on unchanged are 32 bits on a 32-bit build and
 * pointer-sized on a 64-bit one, so that an address among them is whole.
 * Statuses above 32767 come back negative.
 * ------------------------------------------------------------------------ */

/* pvn_alm_send_text: files the text at a4 as a message; a1 is the alarm
 * number, a2 the sender, a3 a value that travels with it. The alarm
 * services' status (100 for a null text). */
PVN_API int16_t pvn_alm_send_text(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4);

/* pvn_send_msg: files the text of message msg_number (from the alarm
 * services' message file) from sender, with a4 as its alarm number.
 * Nothing happens when sender is 0; reserved is not read. */
PVN_API void pvn_send_msg(int16_t sender, uint16_t msg_number, uintptr_t reserved, uintptr_t a4);

/* pvn_alm_send_operator_token: files the text at a4 as an operator message
 * of the user whose token is a0; a1 sender, a2 alarm number, a3 value. */
PVN_API int16_t pvn_alm_send_operator_token(uintptr_t a0, uintptr_t a1, uintptr_t a2,
                                            uintptr_t a3, uintptr_t a4);

/* pvn_alm_send_operator_impersonate: files the text at a4 as an operator
 * message of the user named at a0, whose password field (the
 * PVN_PASSWORD_FIELD bytes that pvn_scramble_password makes of the plain
 * password) is at a1; a2 sender, a3 alarm number. The alarm services'
 * status: 7205 when the user or password is refused. */
PVN_API int16_t pvn_alm_send_operator_impersonate(uintptr_t a0, uintptr_t a1, uintptr_t a2,
                                                  uintptr_t a3, uintptr_t a4);

/* The password field of pvn_alm_send_operator_impersonate: 21 bytes that
 * hold the password (at most 20 bytes) followed by zeros, scrambled so
 * that no password travels in the clear between the library, the security
 * services and the nodes. */
#define PVN_PASSWORD_FIELD 21

/* pvn_scramble_password: makes the password field of password into field
 * (PVN_PASSWORD_FIELD bytes). 0; 100 when password or field is NULL or the
 * password is longer than 20 bytes (field untouched). The caller should
 * clear the field once it has been used. */
PVN_API int16_t pvn_scramble_password(const char *password, uint8_t *field);

/* pvn_alm_get_user_que: opens queue_name (NULL: "AlmUserQ") and copies its
 * records, newest first from index selector: a0 the address of an
 * AlarmRecord array, a1 its length, a2 the address of a uint16_t that
 * receives the count copied; a3 to a14 are handed on unused. The open
 * status, else the request's. */
PVN_API int16_t pvn_alm_get_user_que(const char *queue_name, uint16_t selector, uintptr_t a0,
                                     uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                     uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                                     uintptr_t a9, uintptr_t a10, uintptr_t a11, uintptr_t a12,
                                     uintptr_t a13, uintptr_t a14);

/* pvn_alm_get_user_que_ex: pvn_alm_get_user_que with seventeen values; a3
 * is the address of a uint32_t that receives the queue's record count. */
PVN_API int16_t pvn_alm_get_user_que_ex(const char *queue_name, uint16_t selector, uintptr_t a0,
                                        uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                        uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                                        uintptr_t a9, uintptr_t a10, uintptr_t a11,
                                        uintptr_t a12, uintptr_t a13, uintptr_t a14,
                                        uintptr_t a15, uintptr_t a16);

/* pvn_alm_get_user_que_text: the display line of record index of
 * queue_name (NULL: "AlmUserQ") into text (133 bytes): the record's date,
 * taken as local time and shown as the UTC date in the user's short-date
 * format (else MM, separator, dd, separator, yy with the configured
 * [intl] sDate; empty when the record's date does not convert), a space
 * and the record's text, cut to 133 bytes with the terminator. 8700 when
 * text is NULL; the open or read status (text untouched). */
PVN_API int16_t pvn_alm_get_user_que_text(const char *queue_name, uint16_t index, char *text);

/* pvn_fetch_alarm: the newest record of the queue that holds alarm_number
 * into record (196 bytes). 6507 when no queue is known for the number;
 * else the open or read status (100 for a NULL record). */
PVN_API int16_t pvn_fetch_alarm(uint16_t alarm_number, AlarmRecord *record);

/* ------------------------------------------------------------------------
 * Privileged writes: the values put into a group, written under a user's
 * identity, checked by the security services here and again by the node
 * that applies them. A result of 0 means the write has started; complete
 * it with pvn_wait and read each item's outcome with pvn_get_error (1632
 * for a node on another machine that is not reached inside TLS: nothing
 * was sent to it). The node records every write with identity in the
 * audit trail before it writes: one that the trail cannot record (the
 * alarm database locked or unwritable) is refused with 1778 for every item
 * of the node, nothing is written, and the node's event journal says why.
 * A refusal here is recorded by the library; when that record fails the
 * event journal says so.
 * ------------------------------------------------------------------------ */

/* pvn_write_impersonate: checks user_name and password (at most 20 bytes
 * are used) and writes under that identity. 100 when the user or password
 * is refused (nothing is written; the audit trail records the security
 * services' status, 7301 for a wrong user name or password), the second
 * check's status when it refuses, else 0. A node that refuses the identity
 * ends its request with the security services' status (7301), which
 * pvn_get_error reports for every item of the node; one that receives no
 * identity at all ends it with 1792. */
PVN_API int16_t pvn_write_impersonate(Group *group, const char *user_name, const char *password);

/* pvn_system_write: pvn_write_impersonate without the second check: 100
 * when the user or password is refused, else 0. */
PVN_API int16_t pvn_system_write(Group *group, const char *user_name, const char *password);

/* pvn_write_token: writes under the identity of the user that token
 * resolves to (a token of this process's login). The security services'
 * status when no password is held or the token does not resolve (nothing
 * is written; the audit trail records the refusal), else 0. */
PVN_API int16_t pvn_write_token(Group *group, uint32_t token);

/* ------------------------------------------------------------------------
 * Error text and diagnostics.
 * ------------------------------------------------------------------------ */

/* pvn_get_fls: writes the text of error_number from the message file
 * "PVNERROR" (PVNERROR.DLL in the message directory: $PVN_NLSPATH, else
 * [paths] nls of the configuration) into buffer (size bytes, cut on a
 * character boundary, NUL-terminated). The file is opened on the first
 * call and kept open; error_number 0 with size 0 closes it. Statuses above
 * 32767 are passed as their negative int16. Returns 1 when text was
 * written (a number the file lacks gives "FLS ERROR (file):Message not
 * available for numberN"), or when the file was closed; 0, buffer
 * untouched, when the message file cannot be opened (tried again on the
 * next call); 100 for a NULL buffer with a size above 0. Callers on
 * several threads serialise their calls. */
PVN_API int32_t pvn_get_fls(int16_t error_number, char *buffer, int16_t size);

/* pvn_dump: writes the whole state of a group (every node, every item with
 * its address, error and value) to the console; here the standard error
 * stream. Lines end with a carriage return and a line feed. A NULL group
 * writes nothing. */
PVN_API void pvn_dump(Group *group);

#ifdef __cplusplus
}
#endif

#endif /* PVN_H */
