// The DDE layer (libpvn_ddeml.so): the DDE Management Library's operations,
// names and meaning, for a platform without DDE. Conversations run over
// Unix sockets in a per-user directory that only its owner can enter
// ($XDG_RUNTIME_DIR/pvn-dde, else /tmp/pvn-dde-UID); a server registers its
// service name there as a socket.
//
// Threads: an instance belongs to the thread that created it; calls from
// any other thread fail. Callbacks run only on that thread, inside
// DdePumpMessages or inside a DDE call of that thread (a synchronous
// transaction or a connect dispatches whatever arrives meanwhile).
//
// Limits: a service name holds 1 to 32 letters, digits, "_" or "-"; a
// topic or item name 1 to 255 bytes without control characters; data less
// than 32 KiB. Handles are 32-bit numbers, 0 for none. Two string handles
// of one instance are equal exactly when their texts are equal without
// regard to case.
#ifndef PVN_PLATFORM_DDEML_H
#define PVN_PLATFORM_DDEML_H

#include <stdint.h>

#if defined(_WIN32)
// On Windows these names are the system's DDEML (USER32), whose handles
// are pointer-sized. The library's calls go to the bridge of platform/win/
// instead, which hands out handles 32 bits wide, as the records hold them.
#define DdeInitializeA os_DdeInitializeA
#define DdeUninitialize os_DdeUninitialize
#define DdeGetLastError os_DdeGetLastError
#define DdeCreateStringHandleA os_DdeCreateStringHandleA
#define DdeFreeStringHandle os_DdeFreeStringHandle
#define DdeQueryStringA os_DdeQueryStringA
#define DdeConnect os_DdeConnect
#define DdeDisconnect os_DdeDisconnect
#define DdeQueryConvInfo os_DdeQueryConvInfo
#define DdeClientTransaction os_DdeClientTransaction
#define DdeCreateDataHandle os_DdeCreateDataHandle
#define DdeGetData os_DdeGetData
#define DdeFreeDataHandle os_DdeFreeDataHandle
#define DdeNameService os_DdeNameService
#define DdePostAdvise os_DdePostAdvise
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HSZ;
typedef uint32_t HCONV;
typedef uint32_t HDDEDATA;

typedef HDDEDATA (*PFNCALLBACK)(uint32_t type, uint32_t format, HCONV conv, HSZ hsz1, HSZ hsz2,
                                HDDEDATA data, uintptr_t data1, uintptr_t data2);

// Transaction types and flags.
#define XCLASS_BOOL 0x1000u
#define XCLASS_DATA 0x2000u
#define XCLASS_FLAGS 0x4000u
#define XCLASS_NOTIFICATION 0x8000u
#define XTYPF_NOBLOCK 0x0002u
#define XTYPF_NODATA 0x0004u
#define XTYPF_ACKREQ 0x0008u
#define XTYP_ADVDATA (0x0010u | XCLASS_FLAGS)
#define XTYP_ADVREQ (0x0020u | XCLASS_DATA | XTYPF_NOBLOCK)
#define XTYP_ADVSTART (0x0030u | XCLASS_BOOL)
#define XTYP_ADVSTOP (0x0040u | XCLASS_NOTIFICATION)
#define XTYP_EXECUTE (0x0050u | XCLASS_FLAGS)
#define XTYP_CONNECT (0x0060u | XCLASS_BOOL | XTYPF_NOBLOCK)
#define XTYP_CONNECT_CONFIRM (0x0070u | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_XACT_COMPLETE (0x0080u | XCLASS_NOTIFICATION)
#define XTYP_POKE (0x0090u | XCLASS_FLAGS)
#define XTYP_REGISTER (0x00A0u | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_REQUEST (0x00B0u | XCLASS_DATA)
#define XTYP_DISCONNECT (0x00C0u | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)
#define XTYP_UNREGISTER (0x00D0u | XCLASS_NOTIFICATION | XTYPF_NOBLOCK)

#define TIMEOUT_ASYNC 0xFFFFFFFFu
#define CF_TEXT 1u
#define CP_WINANSI 1004

// Callback answers.
#define DDE_FACK 0x8000u
#define DDE_FBUSY 0x4000u
#define DDE_FNOTPROCESSED 0x0000u
// A server that cannot answer a request now returns this: the client gets
// no answer (its synchronous request times out).
#define CBR_BLOCK 0xFFFFFFFFu

// DdeInitializeA command flags.
#define APPCLASS_STANDARD 0x0u
#define APPCMD_CLIENTONLY 0x10u

// DdeNameService commands.
#define DNS_REGISTER 0x1u
#define DNS_UNREGISTER 0x2u

// Errors of DdeInitializeA and DdeGetLastError.
#define DMLERR_NO_ERROR 0
#define DMLERR_DLL_USAGE 0x4004
#define DMLERR_INVALIDPARAMETER 0x4006
#define DMLERR_MEMORY_ERROR 0x4008
#define DMLERR_NO_CONV_ESTABLISHED 0x400a
#define DMLERR_NOTPROCESSED 0x4009
#define DMLERR_POSTMSG_FAILED 0x400c
#define DMLERR_SERVER_DIED 0x400e
#define DMLERR_SYS_ERROR 0x400f
#define DMLERR_DATAACKTIMEOUT 0x4005
#define DMLERR_BUSY 0x4001

#pragma pack(push, 1)
typedef struct SECURITY_QUALITY_OF_SERVICE {
  uint32_t Length;
  uint32_t ImpersonationLevel;
  uint8_t ContextTrackingMode;
  uint8_t EffectiveOnly;
} SECURITY_QUALITY_OF_SERVICE;

typedef struct CONVCONTEXT {
  uint32_t cb;
  uint32_t wFlags;
  uint32_t wCountryID;
  int32_t iCodePage;
  uint32_t dwLangID;
  uint32_t dwSecurity;
  SECURITY_QUALITY_OF_SERVICE qos;
} CONVCONTEXT;

// What DdeQueryConvInfo tells of a conversation and, for a transaction
// identifier, of that transaction. cb must be at least its size (94).
typedef struct CONVINFO {
  uint32_t cb;
  uint32_t hUser;
  HCONV hConvPartner;
  HSZ hszSvcPartner;
  HSZ hszServiceReq;
  HSZ hszTopic;
  HSZ hszItem;
  uint32_t wFmt;
  uint32_t wType;
  uint32_t wStatus;
  uint32_t wConvst;
  uint32_t wLastError;
  uint32_t hConvList;
  CONVCONTEXT ConvCtxt;
  uint32_t hwnd;
  uint32_t hwndPartner;
} CONVINFO;
#pragma pack(pop)

uint32_t DdeInitializeA(uint32_t *instance, PFNCALLBACK callback, uint32_t command,
                        uint32_t reserved);
int DdeUninitialize(uint32_t instance);
uint32_t DdeGetLastError(uint32_t instance);

HSZ DdeCreateStringHandleA(uint32_t instance, const char *text, int code_page);
int DdeFreeStringHandle(uint32_t instance, HSZ hsz);
// Copies the text of hsz into buffer (at most size - 1 bytes and a zero);
// returns the text's length. A null buffer or size 0 only returns the length.
uint32_t DdeQueryStringA(uint32_t instance, HSZ hsz, char *buffer, uint32_t size, int code_page);

HCONV DdeConnect(uint32_t instance, HSZ service, HSZ topic, const CONVCONTEXT *context);
// Whether a server has registered service (its socket takes a connection):
// 1 or 0. Not one of DDEML's calls: it tells a client whose connect failed
// a server that is not running from one that has no such topic.
int DdeServiceRegistered(const char *service);
int DdeDisconnect(HCONV conv);
uint32_t DdeQueryConvInfo(HCONV conv, uint32_t transaction, CONVINFO *info);

// A synchronous transaction (timeout in milliseconds) returns the data
// handle of a request (owned by the caller: DdeFreeDataHandle), or 1 for
// an acknowledged poke, execute or advise start; 0 when it failed or timed
// out. TIMEOUT_ASYNC starts it and returns 1 with *result = its
// transaction identifier; its outcome arrives as XTYP_XACT_COMPLETE.
HDDEDATA DdeClientTransaction(const uint8_t *data, uint32_t length, HCONV conv, HSZ item,
                              uint32_t format, uint32_t type, uint32_t timeout,
                              uint32_t *result);

HDDEDATA DdeCreateDataHandle(uint32_t instance, const uint8_t *data, uint32_t length,
                             uint32_t offset, HSZ item, uint32_t format, uint32_t command);
// Copies at most max bytes from offset into buffer; returns the bytes
// copied, or the data's size when buffer is null.
uint32_t DdeGetData(HDDEDATA data, uint8_t *buffer, uint32_t max, uint32_t offset);
int DdeFreeDataHandle(HDDEDATA data);

// Server side: registers (or withdraws) the service name, and sends every
// advise loop on topic and item (item 0: every item) its data, asked from
// the server's callback with XTYP_ADVREQ.
HDDEDATA DdeNameService(uint32_t instance, HSZ service, HSZ reserved, uint32_t command);
int DdePostAdvise(uint32_t instance, HSZ topic, HSZ item);

// The message pump of the calling thread: waits up to timeout_ms for the
// first message to any instance of this thread, then dispatches every
// message that is there (running callbacks). Returns the number of
// messages dispatched.
uint32_t DdePumpMessages(uint32_t timeout_ms);

// The layer's settings ([dde] of the configuration).
typedef struct DdeLayerSettings {
  int start_offer;            // OS_ANSWER_ASK, OS_ANSWER_YES or OS_ANSWER_NO (platform/msgbox.h)
  uint32_t read_timeout_ms;   // the single-item read's timeout, default 60000
} DdeLayerSettings;
void DdeLayerReadSettings(DdeLayerSettings *settings);

#ifdef __cplusplus
}
#endif

#endif
