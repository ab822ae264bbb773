// The database access transports. Each transport library exports these
// three entry points with C linkage. The library sets request, sets done to
// 0 and calls db_submit (db_submit_identity for a write with identity) once;
// the transport writes its results, then status, then done (release order).
// db_wait returns only when done is non-zero.
#ifndef PVN_PLATFORM_TRANSPORT_H
#define PVN_PLATFORM_TRANSPORT_H

#include "include/pvn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*db_submit_fn)(ScadaNode *node);
typedef void (*db_wait_fn)(ScadaNode *node);
// db_submit_identity: the local transport receives the record and the first
// identity argument, the remote one the record and all three.
typedef void (*db_submit_identity_local_fn)(ScadaNode *node, uint32_t identity1);
typedef void (*db_submit_identity_remote_fn)(ScadaNode *node, uint32_t identity1,
                                             uint32_t identity2, uint32_t identity3);

#ifdef __cplusplus
}
#endif

#endif
