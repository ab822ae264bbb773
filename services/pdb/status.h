// Statuses of the process database engine. Codes that the library already
// knows keep their numbers and meaning; the engine's own errors live in
// 1770-1799 (1785 is left free: the library treats it as a success of an
// off-scan write). docs/database-format.md lists every code with a text.
#ifndef PVN_SERVICES_PDB_STATUS_H
#define PVN_SERVICES_PDB_STATUS_H

#include <cstdint>

#include "common/status.h"

namespace pvn::pdb {

enum Status : uint16_t {
  kOk = 0,
  // The library's own statuses, as the list of statuses has them.
  kNoMemory = status::kNoMemory,                   // memory could not be allocated
  kBadArgument = status::kBadArgument,             // null or malformed request record
  kTagRules = status::kTagNameRules,               // a new tag name breaks the tag-name rules
  kPseudoUnknown = status::kUnknownPseudo,         // pseudo-field not known (legacy mode: list pseudo-fields)
  kPseudoUnknownLegacy = status::kUnknownPseudo2,  // pseudo-field not known (legacy mode: segment/dictionary)
  kNoFieldAtNumber = status::kListNumberEnd,       // no field has this number
  kTagTooLong = status::kTagTooLong,               // a tag name longer than 30 bytes
  kNotANumber = status::kNotANumber,               // not a finite number, or out of the field's range
  kNoBlockAtNumber = status::kNoSuchEntry,         // no block at this entry of the type's table
  kBlockExists = status::kBlockExists,             // a block with this tag already exists
  kUnresolved = status::kNotLookedUp,              // name not known (unknown tag), or item not resolved
  kStalePdbsn = status::kLookupAgain,              // the request's PDBSN is stale: look the items up again
  kUnknownField = 1770,        // field not in the block type's dictionary
  kTypeMismatch = 1771,        // the item's machine type differs from the field's
  kReadOnly = 1772,            // the field cannot be written
  kSizeMismatch = 1773,        // the item's SIZE differs from the field's
  kUnknownType = 1774,         // no block type of this number
  kKeyRefused = 1775,          // administrative write without the block-administration key
  kLocked = 1776,              // the block is locked
  kTableFull = 1777,           // the block type's table has no free entry
  kNotAudited = status::kNotAudited,  // a write with identity the audit trail could not record: nothing written
  kBadValue = 1779,            // a value the field does not accept
  kBadLink = 1780,             // a chain link to an unknown tag, itself, a taken block or a cycle
  kBadSegment = 1781,          // segment number outside the block image
  kImageNotOpen = 1782,        // image segment written without "B_PART" set to 1
  kPathRefused = 1783,         // path outside the database directory, or none configured
  kBadFileType = 1784,         // the file type of a save or reload is not "PDB"
  kFileUnreadable = 1786,      // the database file cannot be read
  kFileWriteFailed = 1787,     // the database file cannot be written
  kFileMalformed = 1788,       // the database file does not load (file, line and column logged)
  kNoReload = 1789,            // reload phase out of order: no reload begun or loaded
  kBadRequest = 1790,          // unknown request code
  kEntryTaken = 1791,          // the table entry of an add is in use or out of range
  kIdentityRefused = 1792,     // a write with identity was refused
  kNotRegularFile = 1793,      // the database file is a directory, FIFO, socket or device
  kOverMemoryLimit = 1794,     // the database would need more memory than its limit
  kFileChanged = 1795,         // the file changed since this node read or wrote it
  kIdentityRequired = 1796,    // the block's security area takes writes with identity only
  kAdminOff = 1797,            // this node takes no administration from other processes (no key configured)
  kAdminThrottled = 1798,      // too many wrong administration keys from this peer: refused for a while
  kAdminNeedsCertificate = 1799  // administration needs a connection with a client certificate
};

// The default group key: a request with it never asks for administration,
// so a refusal of it is no guess at the administration key.
inline constexpr uint32_t kDefaultGroupKey = 0xFFFFu;

// The block-administration key: the default of the engine's setting.
inline constexpr uint32_t kDefaultAdminKey = 0x06176D69u;

}  // namespace pvn::pdb

#endif
