// Block administration and dictionary queries: what the exported block and
// dictionary functions share. Everything here works on private one-node
// groups and the one-time functions, addressing pseudo-fields of the
// node's database.
#ifndef PVN_DATABASE_ADMIN_H
#define PVN_DATABASE_ADMIN_H

#include <cstddef>
#include <cstdint>

#include "include/pvn.h"
#include "platform/os.h"
#include "platform/settings.h"

namespace pvn {

// The key that administrative writes carry: the shared secret of the
// library and the node's engine, from the configuration (the node
// services' [pdb] admin_key; 0x06176D69 unless a site sets its own).
uint32_t admin_key();
// The key of the off-scan step of a block deletion.
constexpr uint32_t kDeleteOffscanKey = 0x76381D20u;
// The default group key.
constexpr uint32_t kDefaultKey = 0x0000FFFFu;

constexpr size_t kTagCopySize = 33;  // a caller's tag cut to 32 bytes and a zero
constexpr size_t kTagMaxBytes = 30;  // longest tag name
constexpr size_t kSegmentSize = 1024;
constexpr size_t kLegacyBlockSize = 1836;
constexpr size_t kBlockTypes = 150;
constexpr size_t kTypeNameSlot = 4;
constexpr size_t kNameTableSize = kBlockTypes * kTypeNameSlot;  // 600
constexpr size_t kCountTableSize = kBlockTypes * 2;             // 300
constexpr size_t kHeaderSize = 1058;

// The node answers these for a pseudo-field it does not know.
inline bool is_unknown_pseudo(uint16_t status) {
  return status == PVN_E_UNKNOWN_PSEUDO || status == PVN_E_UNKNOWN_PSEUDO2;
}

// Sends a request again while the node answers `repeat`, at most the
// configured number of times (PVN_REPEAT_ATTEMPTS), with the configured
// pause between attempts when `pause` is set.
template <typename Attempt>
uint16_t repeat_while(uint16_t repeat, bool pause, Attempt attempt) {
  const uint32_t attempts = settings_repeat_attempts();
  uint16_t status = attempt();
  for (uint32_t n = 1; status == repeat && n < attempts; ++n) {
    if (pause) os_sleep_ms(settings_repeat_pause_ms());
    status = attempt();
  }
  return status;
}

// A one-time write that carries the administration key, sent again while
// the node answers 1762: a structure change by another caller between its
// lookup and its write (another block added) must not leave a block locked.
// Repeated at most the configured number of times.
uint16_t admin_write(const char *node, const char *tag, const char *field, const void *value,
                     int16_t type);

// --- Tag names --------------------------------------------------------------

// Copies a caller's tag into a 33-byte buffer: cut to 32 bytes without
// splitting a character, terminated, upper-cased in place. A null tag
// gives an empty copy.
void copy_tag_upper(char (&copy)[kTagCopySize], const char *tag);

// The rules for a new tag name, on the upper-cased copy: 0, 1205 (empty,
// a bad first or later character, a number, an apostrophe left open) or
// 1227 (longer than 30 bytes).
uint16_t check_tag_name(const char *name);

// Compares two names as multibyte texts without regard to case.
bool tags_equal(const char *a, const char *b);

// --- Values of the node's choosing ------------------------------------------
// The node answers each item's SIZE; a value never moves more bytes than
// the memory on the library's side holds.

// pvn_get_binary into dest of capacity bytes: the item's error first, then
// 1206 when the item's SIZE exceeds capacity (nothing copied).
uint16_t get_binary_bounded(Group *group, uint32_t handle, void *dest, size_t capacity);

// A source for a one-byte value (0 or 1) that covers any SIZE an item can
// have: the value in the first byte, zeros after it.
const void *byte_value_source(uint8_t value);

// --- Dictionary ---------------------------------------------------------------

// Reads one pseudo-field into buffer through the caller's empty one-node
// group: define (2301), lookup (again with the empty tag on 1750), the
// address out and back in when given, read, and the getter of the type
// letter ("A", "B", "E", "F", "L"; 4038 for another). buffer_length bounds
// an ASCII value and every binary value (1206 when the node's SIZE
// exceeds it). A read that stays stale (1762: blocks added or deleted
// meanwhile) is looked up and read again, at most the configured number of
// times (PVN_REPEAT_ATTEMPTS), and then gives 2314. The item is deleted
// again; the group stays the caller's.
uint16_t read_db_field(Group *group, const char *node, const char *tag, void *buffer,
                       uint16_t buffer_length, const char *field, const char *type_letter,
                       DbAddress *address);

uint16_t dictionary_read_names(const char *node, char *buffer, int16_t size);
enum class CountTable { kEntries, kSizes, kUsed };
uint16_t dictionary_read_counts(const char *node, CountTable table, uint16_t *buffer,
                                int16_t size);
uint16_t dictionary_read_pdbsn(const char *node, uint32_t *pdbsn);
uint16_t dictionary_sizeof_block(const char *node, const DbAddress *block, uint32_t *size);
uint16_t dictionary_type_to_index(const char *node, const char *type_name);
void dictionary_bufsiz(FmsList *list);

// --- Lock and scan --------------------------------------------------------------

// Takes a block off scan with key on the private group and waits for the
// node to confirm it (at most 20 polls 250 ms apart). 0 at once while the
// node's scan processing is stopped.
uint16_t block_offscan(const char *node, const char *tag, uint32_t key);
// Off scan with the administration key, then "A_LOCK" and "B_SINIT" = 1;
// a failed "B_SINIT" unlocks again.
uint16_t block_lock(const char *node, const char *tag);

// --- Blocks ---------------------------------------------------------------------

// Adds a block of block_type under the upper-cased tag; with check_exists
// a tag that resolves already gives 1715 and nothing is added. The new
// block is unlocked at the end.
uint16_t block_add(const char *node, const char *tag, uint8_t block_type, bool check_exists);
// Deletes a block after taking it off scan; with relink the block before
// it in the chain gets the deleted block's successor as its "A_NEXT".
uint16_t block_delete(const char *node, const char *tag, bool relink);

// --- Block images -------------------------------------------------------------

// Reads the image of the block named by address, or by tag when address is
// null, into buffer (size bytes, at least the image).
uint16_t block_image_read(const char *node, const char *tag, const DbAddress *address,
                          uint8_t *buffer, uint32_t size);
// Writes the block's image from the front of buffer (size bytes, at least
// the image).
uint16_t block_image_write(const char *node, const char *tag, const DbAddress *address,
                           const uint8_t *buffer, uint32_t size);

}  // namespace pvn

#endif
