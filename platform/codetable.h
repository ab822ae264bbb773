// The code table (part of libpvn_textres.so): configured paths by name.
#ifndef PVN_PLATFORM_CODETABLE_H
#define PVN_PLATFORM_CODETABLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The directory configured under name, looked up afresh on every call, or
// NULL when the name is not known. "NLSPATH" (any case) is the message
// directory: $PVN_NLSPATH, else [paths] nls of the configuration, else the
// shipped data/nls. "DDEAPPS" is the directory of the DDE server programs
// that the DDE start offer may start ([dde] applications; NULL when none
// is configured). The text stays valid until the calling thread's next
// call.
const char *codetable_lookup_path(const char *name);

// A setting of the profile that the configuration keeps for the library:
// section "intl", key "sDate" is [intl] sDate (default "/"). Copies the
// setting, or fallback when there is none, into out (size bytes, at most
// size - 1 of them and the terminator); the number of bytes copied.
size_t codetable_profile_string(const char *section, const char *key, const char *fallback,
                                char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
