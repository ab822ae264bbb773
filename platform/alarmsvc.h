// The alarm services (libpvn_alarmsvc.so): alarm queues, operator
// messages, message texts and the audit trail of identity writes, kept in
// one SQLite database ([alarms] database in pvn.toml, default alarms.db in
// the user's state directory) that several processes share.
//
// Queues: "AlmUserQ", the user queue, receives every message filed; an
// alarm number that [alarms.numbers] maps to a queue name files the
// message into that queue as well. A queue is known when it is the user
// queue or a mapping names it. Each queue keeps its newest [alarms] keep
// records (default 1000); older ones are dropped first. Index 0 is the
// newest record of a queue.
//
// Values handed through unchanged from the library are pointer-sized: on a
// 32-bit build they are the 32-bit values of the interface, and on a
// 64-bit build an address among them is not cut.
#ifndef PVN_PLATFORM_ALARMSVC_H
#define PVN_PLATFORM_ALARMSVC_H

#include <stddef.h>
#include <stdint.h>

#include "common/status_list.h"
#include "include/pvn.h"

#ifdef __cplusplus
extern "C" {
#endif

// Statuses of the alarm services.
enum {
  ALARMSVC_E_BAD_ARGUMENT = PVN_S_BAD_ARGUMENT,  // a null pointer, a bad handle or selector
  ALARMSVC_E_NO_QUEUE = 7201,     // no queue of that name, or none for the alarm number
  ALARMSVC_E_NO_RECORD = 7202,    // no record at that index of the queue
  ALARMSVC_E_STORE = 7203,        // the alarm database cannot be opened, read or written (locked, corrupt)
  ALARMSVC_E_NO_MESSAGE = 7204,   // no text for that message number
  ALARMSVC_E_REFUSED = 7205       // the operator's identity was refused
};

// The fifteen values of a message, by position.
enum {
  ALARMSVC_ARG_CLASS = 0,     // 11: an operator or program message
  ALARMSVC_ARG_SENDER = 1,    // who sends it (kept as 16 bits in the record)
  ALARMSVC_ARG_PRIORITY = 2,  // 7: the priority of a message (kept as 8 bits)
  ALARMSVC_ARG_ALARM = 3,     // the alarm number (0: none)
  ALARMSVC_ARG_VALUE = 5,     // a value that travels with the message
  ALARMSVC_ARG_TEXT = 6,      // address of the zero-terminated text
  ALARMSVC_MESSAGE_ARGS = 15
};

// Files a message with its local date and time. The text is cut to the
// record's 177 bytes (a UTF-8 character is never split). 0,
// ALARMSVC_E_BAD_ARGUMENT for a null text, ALARMSVC_E_STORE.
uint16_t alarmsvc_send_message(uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                               uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7,
                               uintptr_t a8, uintptr_t a9, uintptr_t a10, uintptr_t a11,
                               uintptr_t a12, uintptr_t a13, uintptr_t a14);

// The text of a message number (from the message file [alarms] messages,
// default ALMMSG.DLL in the message directory: lines NUMBER<TAB>VALUE<TAB>
// TEXT) into text (452 bytes, always terminated) and its value into
// *value. ALARMSVC_E_NO_MESSAGE leaves an empty text and a value of 0.
uint16_t alarmsvc_get_message_text(uint32_t number, char *text, uint32_t *value);

// Files the text at a4 as an operator message of the user that the token
// a0 resolves to (secsvc_token_user); a1 sender, a2 alarm number, a3 value.
uint16_t alarmsvc_send_operator_token(uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                      uintptr_t a4);

// Files the text at a4 as an operator message of the user named at a0,
// whose scrambled 21-byte password field is at a1; a2 sender, a3 alarm
// number. ALARMSVC_E_REFUSED when the password does not check out.
uint16_t alarmsvc_send_operator_impersonate(uintptr_t a0, uintptr_t a1, uintptr_t a2,
                                            uintptr_t a3, uintptr_t a4);

// Opens a queue by name: 0 and *handle, or ALARMSVC_E_NO_QUEUE.
uint16_t alarmsvc_open_queue(const char *name, uint32_t *handle);
uint16_t alarmsvc_close_queue(uint32_t handle);

// Copies records of the queue, newest first from index selector: args[0]
// the address of an AlarmRecord array, args[1] its length in records,
// args[2] the address of a uint16_t that receives how many were copied;
// the other values are not used. The _ex form reads args[3] as well: the
// address of a uint32_t that receives the number of records in the queue.
uint16_t alarmsvc_get_user_queue(uint32_t handle, uint32_t selector, uintptr_t a0, uintptr_t a1,
                                 uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                                 uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9,
                                 uintptr_t a10, uintptr_t a11, uintptr_t a12, uintptr_t a13,
                                 uintptr_t a14);
uint16_t alarmsvc_get_user_queue_ex(uint32_t handle, uint32_t selector, uintptr_t a0,
                                    uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                    uintptr_t a5, uintptr_t a6, uintptr_t a7, uintptr_t a8,
                                    uintptr_t a9, uintptr_t a10, uintptr_t a11, uintptr_t a12,
                                    uintptr_t a13, uintptr_t a14, uintptr_t a15, uintptr_t a16);

// The record at index (0 newest) of an open queue.
uint16_t alarmsvc_read_queue_record(uint32_t handle, uint32_t index, AlarmRecord *record);

// The queue that holds an alarm number ([alarms.numbers]), into name (16
// bytes). ALARMSVC_E_NO_QUEUE when none is configured.
uint16_t alarmsvc_get_queue_name(uint32_t alarm_number, char *name);

// The audit trail of identity writes: one entry per write, accepted or
// refused (outcome is the status, 0 accepted). No password is kept.
uint16_t alarmsvc_audit_write(const char *user, const char *node, const char *tag,
                              const char *field, uint16_t outcome);
// Calls visit for each entry, oldest first, until it returns non-zero.
// time is seconds since 1970 (UTC).
uint16_t alarmsvc_list_audit(int (*visit)(int64_t time, const char *user, const char *node,
                                          const char *tag, const char *field, uint16_t outcome,
                                          void *context),
                             void *context);

#ifdef __cplusplus
}
#endif

#endif
