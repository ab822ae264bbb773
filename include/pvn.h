/*
 * pvn.h - the client access library of the SCADA system.
 *
 * A caller builds a group (pvn_define_group), defines items in it
 * (pvn_define_ntf: node, tag, field), resolves them (pvn_lookup), reads or
 * writes all of them at once (pvn_read, pvn_write), waits (pvn_wait) and then
 * takes values out item by item (pvn_get_float ...). Requests of all nodes of
 * a group are started before any is completed, so they overlap.
 *
 * Every function returns a 16-bit status (0 success), a pointer (NULL on
 * failure) or a handle (0xFFFFFFFF on failure). Group-wide requests return
 * nothing and report per item through pvn_get_error. Codes that come from a
 * node, the transports or the node services are passed through unchanged.
 *
 * A group belongs to one thread at a time; nothing inside is locked.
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

#if defined(_WIN32)
#define PVN_API __declspec(dllexport)
#else
#define PVN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Status codes. Existing values never change.
 * ------------------------------------------------------------------------ */
enum {
  PVN_OK = 0,
  PVN_E_NO_MEMORY = 99,          /* memory could not be allocated, or data too large */
  PVN_E_BAD_ARGUMENT = 100,      /* null pointer, bad slot or item, no items, no data, wrong kind */
  PVN_E_WRITE_PROTECTED = 117,   /* DDE application write-protected by the start-up flag */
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
  PVN_E_NO_SUCH_ENTRY = 1709,    /* listing: no entry at this position */
  PVN_E_BLOCK_EXISTS = 1715,     /* a block with this tag already exists */
  PVN_E_REFRESH_REJECTED = 1742, /* refresh code rejected */
  PVN_E_NOT_LOOKED_UP = 1750,    /* item not looked up yet */
  PVN_E_LOOKUP_AGAIN = 1762,     /* the node's items must be looked up again */
  PVN_E_STAMP_CHANGED = 1914,    /* the node's stamp changed; names must be looked up again */
  PVN_E_ADDRESS_RESOLVED = 1960, /* node address resolved (counts as success) */
  PVN_E_DEFINE_FAILED = 2301,    /* an item of a one-time or administrative call could not be defined */
  PVN_E_OUTSTANDING = 2302,      /* request outstanding, or no data yet */
  PVN_E_DDE_NO_DATA = 2305,      /* a synchronous DDE request returned no data */
  PVN_E_SCADA_BUSY = 2313,       /* a SCADA request is still outstanding */
  PVN_E_UNKNOWN_TYPE_LETTER = 4038, /* an unknown value type letter */
  PVN_E_NO_ALARM_QUEUE = 6507,   /* no alarm queue is known for an alarm number */
  PVN_E_NO_QUEUE_BUFFER = 8700,  /* no output buffer for an alarm queue text */
  PVN_E_REPEAT = 331,            /* the node asks to repeat the request */
  PVN_E_REPEAT2 = 1764,          /* the node asks to repeat the request */
  PVN_E_CONNECTION = 1600,       /* first connection-class status: data lost */
  PVN_E_ITEM_CHANGED = 65535     /* item error after a failed read: reported as changed */
};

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
  uint8_t reserved41[4];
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
  uint8_t reserved137[226];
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
 * Groups and item handles. An item handle is slot << 16 | item.
 * A handle whose slot is not below the group's slot count is a bad slot.
 * ------------------------------------------------------------------------ */

/* Creates a group with max_nodes empty slots (0 allowed). NULL on failure. */
PVN_API Group *pvn_define_group(uint16_t max_nodes, uint16_t node_option);
/* Destroys every node, completing outstanding requests, and the group. */
PVN_API void pvn_delete_group(Group *group);
/* Defines node:tag.field; a node name beginning with "=" names a DDE
 * application. address, when given, makes a lookup unnecessary.
 * Returns the item handle or PVN_NO_HANDLE. */
PVN_API uint32_t pvn_define_ntf(Group *group, const char *node, const char *tag,
                                const char *field, const DbAddress *address);
/* Releases an item; a bad handle does nothing. */
PVN_API void pvn_delete_ntf(Group *group, uint32_t handle);
/* Copies an item's names (buffers of 9, 31 and 20 bytes) and address;
 * each buffer may be NULL. */
PVN_API void pvn_query_ntf(Group *group, uint32_t handle, char *node, char *tag,
                           char *field, DbAddress *address);
/* Number of slots; 0 for a NULL group. */
PVN_API int16_t pvn_query_max_nodes(Group *group);
/* Number of items over all nodes; 0 for a NULL group. */
PVN_API int16_t pvn_query_count(Group *group);
/* SIZE of an item's address; 0 for a bad handle or an unresolved item. */
PVN_API uint16_t pvn_query_item_size(Group *group, uint32_t handle);
/* For every slot i: pdbsns[i] and the node name at names + 9 * i. */
PVN_API void pvn_query_pdbsn(Group *group, uint32_t *pdbsns, char *names);
/* 0 and *pdbsn set when a node of exactly this name is in the group, else 1. */
PVN_API uint16_t pvn_query_one_pdbsn(Group *group, const char *node, uint32_t *pdbsn);
/* Stores PDBSN i on the first node named names + 9 * i. 1 when n differs
 * from the slot count, else 0. A PDBSN of 0 forces a lookup. */
PVN_API uint16_t pvn_set_pdbsn(Group *group, const uint32_t *pdbsns, const char *names,
                               uint16_t n);
/* Stores a PDBSN on the node of exactly this name: 0, or 1 if not found. */
PVN_API uint16_t pvn_set_one_pdbsn(Group *group, const char *node, uint32_t pdbsn);
/* Stores the group key (65535 at creation); it reaches the nodes at the
 * next lookup, read or write. */
PVN_API void pvn_set_key(Group *group, uint32_t key);

/* Group-wide requests: started on every node without waiting. */
PVN_API void pvn_lookup(Group *group);
PVN_API void pvn_mwrite_lookup(Group *group); /* SCADA nodes only */
PVN_API void pvn_read(Group *group);
PVN_API void pvn_write(Group *group);
PVN_API void pvn_uwrite(Group *group, uint32_t identity1, uint32_t identity2,
                        uint32_t identity3);
/* Completes every node's request, in slot order. */
PVN_API void pvn_wait(Group *group);
/* 1 as soon as one node still has a request outstanding, else 0. */
PVN_API int16_t pvn_query_wait(Group *group);
/* Reads every item of the item's node and waits: status (100 bad slot). */
PVN_API uint16_t pvn_read1(Group *group, uint32_t handle);
/* Writes this one item and waits: status (100 bad slot). */
PVN_API uint16_t pvn_write1(Group *group, uint32_t handle);

/* Library-wide values. */
PVN_API int16_t pvn_register_kbit(uint16_t value);
PVN_API uint32_t pvn_set_hInstance(uint32_t instance);
PVN_API int16_t pvn_query_atom_count(void);

/* ------------------------------------------------------------------------
 * Values. Getters and setters work only on items of their own machine
 * type (1314 otherwise); the binary pair works on any item. Statuses:
 * 100 bad handle or NULL buffer or no data, 99 no memory, 1314 type,
 * 1321 not a writable number, 1750 not looked up, or the item's status.
 * ------------------------------------------------------------------------ */
PVN_API uint16_t pvn_get_ascii(Group *group, uint32_t handle, char *text, int16_t length);
PVN_API uint16_t pvn_get_binary(Group *group, uint32_t handle, void *bytes);
PVN_API uint16_t pvn_get_float(Group *group, uint32_t handle, float *value);
PVN_API uint16_t pvn_get_double(Group *group, uint32_t handle, double *value);
PVN_API uint16_t pvn_get_int64(Group *group, uint32_t handle, int64_t *value);
PVN_API uint16_t pvn_set_ascii(Group *group, uint32_t handle, const char *text);
PVN_API uint16_t pvn_set_binary(Group *group, uint32_t handle, const void *bytes);
PVN_API uint16_t pvn_set_float(Group *group, uint32_t handle, const float *value);
PVN_API uint16_t pvn_set_double(Group *group, uint32_t handle, const double *value);
PVN_API uint16_t pvn_set_int64(Group *group, uint32_t handle, const int64_t *value);
/* The item's status: its own error after a good request, the node's
 * status while the node's last request failed, 2302 while outstanding. */
PVN_API uint16_t pvn_get_error(Group *group, uint32_t handle);
/* Stores an error as the item's error. */
PVN_API uint16_t pvn_set_error(Group *group, uint32_t handle, uint16_t error);
/* 2313 while the item's node has a SCADA request outstanding, else 0. */
PVN_API uint16_t pvn_tag_stat(Group *group, uint32_t handle);
/* 1 when the item's value or error changed with the latest read, else 0. */
PVN_API int16_t pvn_value_changed(Group *group, uint32_t handle);
/* 1 when every node of the group holds valid data, else 0. */
PVN_API int16_t pvn_is_data_valid(Group *group);

/* ------------------------------------------------------------------------
 * Asynchronous groups.
 * ------------------------------------------------------------------------ */
PVN_API void pvn_begin_asyncronous_pvn(void);
/* Leaves asynchronous mode and waits for every deferred deletion. */
PVN_API void pvn_end_asyncronous_pvn(void);
/* In asynchronous mode a worker thread waits for and deletes the group;
 * otherwise it is deleted at once. The caller must not touch it again. */
PVN_API void pvn_delete_group_async(Group *group);
PVN_API void pvn_read_async(Group *group);
/* Reads with a refresh code that reaches local nodes only. */
PVN_API void pvn_read_htc_refresh_4oem(Group *group, uint16_t refresh);
/* 0 when every asynchronous read has finished, 2313 while one runs (after
 * at most one 50 ms sleep), 100 when a node runs another kind of request. */
PVN_API uint16_t pvn_query_wait_async(Group *group);
/* Refresh code: unit 0 (count 0-99), 1 or 2 (1-59), 3 (1-24); else 1742. */
PVN_API uint16_t pvn_set_refresh(Group *group, uint8_t unit, uint8_t count);

/* ------------------------------------------------------------------------
 * Enumeration of tags, fields and nodes, in pieces. Counts tell how many
 * slots were filled, also when the status is not 0; 1210 ends a listing.
 * ------------------------------------------------------------------------ */
/* Tag names (31-byte slots) of block type `type` on `node`, restricted by
 * the pattern `filter` when it is not empty. */
PVN_API uint16_t pvn_enum_all_tags(const char *node, uint8_t type, const char *filter,
                                   char *tags, uint16_t max, uint16_t *count,
                                   EnumContext *context);
/* Field names (20-byte slots) of block type `type` on `node`. */
PVN_API uint16_t pvn_enum_all_fields(const char *node, uint8_t type, char *fields,
                                     uint16_t max, uint16_t *count, EnumContext *context);
/* Tags by number from *cursor (advanced); ipns may be NULL. */
PVN_API uint16_t pvn_enum_tags(const char *node, char *tags, uint16_t *ipns, uint16_t type,
                               uint16_t *cursor, uint16_t max, uint16_t *count);
/* SCADA node names (9-byte slots) known to the node services, from
 * *cursor; the own node is added when there is room (status 100). */
PVN_API uint16_t pvn_enum_scada_nodes(char *names, uint16_t *cursor, uint16_t max,
                                      uint16_t *count);
/* The same with three names per node. */
PVN_API uint16_t pvn_enum_all_scada_nodes(NodeEntry *entries, uint16_t *cursor, uint16_t max,
                                          uint16_t *count);

/* ------------------------------------------------------------------------
 * Database save and reload, node identity.
 * ------------------------------------------------------------------------ */
/* Makes the node save its process database to file_name. */
PVN_API uint16_t pvn_save_database(const char *node, const char *file_name);
/* Makes the node reload its process database from file_name. */
PVN_API uint16_t pvn_reload_database(const char *node, const char *file_name);
/* The name of the node's database into buffer (size at least 260, else 100). */
PVN_API uint16_t pvn_get_pdb_name(const char *node, char *buffer, int16_t size);
/* The own node's name (17-byte buffer). */
PVN_API uint16_t pvn_get_myname(char *name);
/* The own node's physical name (17-byte buffer). */
PVN_API uint16_t pvn_get_my_physical_name(char *name);
/* Hands both values to the node services' machine-name call. */
PVN_API uint16_t pvn_get_machine_name(uint32_t value1, uint32_t value2);

/* ------------------------------------------------------------------------
 * One-time access: one value of one node, tag and field in one call,
 * through a temporary group that is deleted before the call returns
 * (except for a command write). A node name beginning with "=" names a DDE
 * application. Statuses: 100 a NULL argument, an unknown type letter or
 * code, or the temporary group could not be created; 2301 the item could
 * not be defined; else the node's status or the item's error unchanged
 * (1750 unknown tag, 1321 not a number, ...). A value is copied out only
 * when the status is 0.
 * ------------------------------------------------------------------------ */

/* The command started by a command write (pvn_one_time_write, type 2): the
 * temporary group that carries it and its item. The caller ends it. */
typedef struct CommandHandle {
  Group *group;
  uint32_t handle;
} CommandHandle;

/* Looks node:tag.field up, reads it and copies its value into dest with
 * the getter that type's first character chooses (either case): 'A' a
 * text into 256 bytes, 'B' the value's SIZE bytes, 'E' a double, 'F' a
 * float, 'L' a 64-bit integer. */
PVN_API uint16_t pvn_one_time_read(const char *node, const char *tag, const char *field,
                                   void *dest, const char *type);
/* Looks node:tag.field up and writes *value with the setter of type: 0
 * text, 1 float, 4 bytes (the value's SIZE), 5 double, 6 64-bit integer; 2
 * is a command write (a text, sent as a DDE execute; key is then the
 * address of a CommandHandle, or 0). A non-zero key is set as the group
 * key of the write. The result is the item's error after the write. */
PVN_API uint16_t pvn_one_time_write(const char *node, const char *tag, const char *field,
                                    const void *value, int16_t type, uintptr_t key);
/* pvn_one_time_read with the type "A" (dest holds 256 bytes), the field's
 * own first letter, "E", "F" and "L". */
PVN_API uint16_t pvn_get_one_ascii(const char *node, const char *tag, const char *field,
                                   char *dest);
PVN_API uint16_t pvn_get_one_binary(const char *node, const char *tag, const char *field,
                                    void *dest);
PVN_API uint16_t pvn_get_one_double(const char *node, const char *tag, const char *field,
                                    double *value);
PVN_API uint16_t pvn_get_one_float(const char *node, const char *tag, const char *field,
                                   float *value);
PVN_API uint16_t pvn_get_one_long(const char *node, const char *tag, const char *field,
                                  int64_t *value);
/* pvn_one_time_write with the types 0, 1, 4, 5 and 6; a key of 0 writes
 * with the default key 65535. */
PVN_API uint16_t pvn_set_one_ascii(const char *node, const char *tag, const char *field,
                                   const char *text, uint32_t key);
PVN_API uint16_t pvn_set_one_float(const char *node, const char *tag, const char *field,
                                   const float *value, uint32_t key);
PVN_API uint16_t pvn_set_one_binary(const char *node, const char *tag, const char *field,
                                    const void *bytes, uint32_t key);
PVN_API uint16_t pvn_set_one_double(const char *node, const char *tag, const char *field,
                                    const double *value, uint32_t key);
PVN_API uint16_t pvn_set_one_long(const char *node, const char *tag, const char *field,
                                  const int64_t *value, uint32_t key);
/* Resolves node:tag.field and returns the item's error. When tag and
 * field are both empty, the address (required then) names the item, and
 * on success the node's names for it are copied into tag (31 bytes) and
 * field (20 bytes). address (10 bytes in and out) and pdbsn may be NULL;
 * on success they receive the item's address and the node's PDBSN. */
PVN_API uint16_t pvn_one_time_lookup(const char *node, DbAddress *address, char *tag,
                                     char *field, uint32_t *pdbsn);
/* Reads like pvn_one_time_read, but without a lookup: the caller gives
 * the item's address (NULL: resolved as needed) and the node's PDBSN, as
 * pvn_one_time_lookup returned them. An empty node name gives 100. */
PVN_API uint16_t pvn_one_time_VSP_read(const char *node, const char *tag, const char *field,
                                       void *dest, const char *type, const DbAddress *address,
                                       const uint32_t *pdbsn);
/* Writes *value with the setter of type's first letter (as the read
 * types), with the given address and PDBSN and without a lookup; a
 * non-zero key is set as the group key. */
PVN_API uint16_t pvn_one_time_VSP_write(const char *node, const char *tag, const char *field,
                                        const void *value, const char *type, uint32_t key,
                                        const DbAddress *address, const uint32_t *pdbsn);

/* ------------------------------------------------------------------------
 * Database dictionary: the block-type tables, the PDBSN and block sizes of
 * a node's database, read through pseudo-fields of the tag "SYSTEM" (or a
 * block), with a fall-back to the legacy dictionary header on nodes that
 * do not know them (block types 0 to 39 only). Statuses: 0; 99 no
 * memory; 100 a NULL argument; 1206 the buffer is below its minimum (the
 * buffer is then untouched) or smaller than the node's reply; 2301 an
 * item could not be defined; else the node's status unchanged.
 * ------------------------------------------------------------------------ */

/* The 150 block-type names, 4 bytes each, NUL-padded; size >= 600. */
PVN_API uint16_t pvn_read_blk_names(const char *node, char *buffer, int16_t size);
/* 150 counts of block entries per type (size >= 300); the types the node
 * does not report stay 0xFFFF. */
PVN_API uint16_t pvn_read_blk_entries(const char *node, uint16_t *buffer, int16_t size);
/* 150 block sizes per type (size >= 300); unreported types stay 0. */
PVN_API uint16_t pvn_read_blk_sizes(const char *node, uint16_t *buffer, int16_t size);
/* 150 counts of blocks in use per type (size >= 300); unreported stay 0. */
PVN_API uint16_t pvn_read_blk_used(const char *node, uint16_t *buffer, int16_t size);
/* The node database's current PDBSN. */
PVN_API uint16_t pvn_read_actual_pdbsn(const char *node, uint32_t *pdbsn);
/* The size in bytes of the image of the block at block_address (segments
 * of 1024 bytes; 1836 on a node that knows no segments). */
PVN_API uint16_t pvn_read_sizeof_block(const char *node, const DbAddress *block_address,
                                       uint32_t *size);
/* The number (0-149) of the block type named type_name (case ignored); 0
 * also when it is not found or the names cannot be read. */
PVN_API uint16_t pvn_type_to_index(const char *node, const char *type_name);
/* Sets list->bufsize to the sum of the positive SIZEs of its first count
 * addresses (0 when count <= 0). NULL is ignored. */
PVN_API void pvn_bufsiz(FmsList *list);

/* ------------------------------------------------------------------------
 * Blocks: creation and deletion, lock and scan control, whole images. A
 * block is named by its node and tag. Statuses: 0; 99 no memory; 100 a
 * NULL argument; 1205 a new tag breaks the tag-name rules; 1206 a buffer
 * does not fit the block's image; 1227 a new tag is longer than 30 bytes;
 * 1715 a block with this tag exists; 2301 an item could not be defined;
 * else the node's error unchanged.
 * ------------------------------------------------------------------------ */

/* Adds a block of block type block_type (its number, pvn_type_to_index)
 * under tag, cut to 32 bytes and upper-cased. The tag must be new: it
 * begins with a letter, a digit or an apostrophe, is not a number, holds
 * at most 30 bytes of letters, digits, "-!<>#%$&/\|[]", the name letters
 * of the language library and apostrophe-quoted runs. The new block is
 * unlocked at the end; when that fails it stays added and the failure is
 * returned. */
PVN_API uint16_t pvn_add_block(const char *node, const char *tag, uint8_t block_type);
/* pvn_add_block without the test whether the tag exists: the node's
 * answer to the add tells. */
PVN_API uint16_t pvn_add_block_no_tagname_lookup(const char *node, const char *tag,
                                                 uint8_t block_type);
/* Takes the block off scan and deletes it. With relink 1, the block before
 * it in the block chain ("A_PREV") is locked, gets the deleted block's
 * "A_NEXT" as its own and is unlocked; the result is then the unlocking
 * write's status (the block stays deleted). */
PVN_API uint16_t pvn_delete_block(const char *node, const char *tag, uint8_t relink);
/* Takes the block off scan, writing its "B_SCAN" with the group key key,
 * and waits until the node shows it off scan (at most 20 polls 250 ms
 * apart, about 5 s; 0 also when the flag never drops). Returns 0 at once
 * when the node's scan processing is stopped ("A_SACST"). */
PVN_API uint16_t pvn_block_offscan2(const char *node, const char *tag, uint32_t key);
/* pvn_block_offscan2 with the default key 0xFFFF. */
PVN_API uint16_t pvn_block_offscan(const char *node, const char *tag);
/* Takes the block off scan, locks it and sets its "B_SINIT", all with the
 * block-administration key; a failed "B_SINIT" unlocks it again. The
 * caller ends the change by writing "" to the block's "A_UNLOC". */
PVN_API uint16_t pvn_block_lock(const char *node, const char *tag);
/* Reads the whole image of a block into buffer (size bytes): the block
 * named by address (its DbAddress) or, when address is NULL, by tag. The
 * image is the block's segment count times 1024 bytes (1836 on a node
 * that knows no segments); a smaller buffer gives 1206 and nothing is
 * read, and the bytes beyond the image stay untouched. A read that fails
 * at a segment leaves the segments before it in the buffer. */
PVN_API uint16_t pvn_read_block(const char *node, const char *tag, const DbAddress *address,
                                void *buffer, uint32_t size);
/* Writes a whole block image, named as for pvn_read_block. size must be
 * the image's size exactly, else 1206 and nothing is written. Segments go
 * out between "B_PART" = 1 and "B_PART" = 0; a segment that fails ends
 * the write with its error and leaves "B_PART" at 1. */
PVN_API uint16_t pvn_write_block(const char *node, const char *tag, const DbAddress *address,
                                 const void *buffer, uint32_t size);

/* ------------------------------------------------------------------------
 * Error text and diagnostics.
 * ------------------------------------------------------------------------ */
/* Writes the text of an error number from the message file "PVNERROR"
 * (PVNERROR.DLL in the message directory: $PVN_NLSPATH, else [paths] nls)
 * into buffer (size bytes, cut on a character boundary). The file is
 * opened on the first call and kept open; error_number 0 with size 0
 * closes it. Statuses above 32767 are passed as their negative int16.
 * Returns 1 when text was written (a number the file lacks gives
 * "FLS ERROR (file):Message not available for numberN"), or when the file
 * was closed; 0, buffer untouched, when the message file cannot be opened
 * (tried again on the next call); 100 for a NULL buffer with a size.
 * Callers on several threads serialise their calls. */
/* Writes the whole state of a group (every node, every item with its
 * address, error and value) to the console; here the standard error
 * stream. Lines end with a carriage return and a line feed. */
PVN_API void pvn_dump(Group *group);

PVN_API int32_t pvn_get_fls(int16_t error_number, char *buffer, int16_t size);

#ifdef __cplusplus
}
#endif

#endif /* PVN_H */
