// The code table (part of libpvn_textres.so): configured paths by name.
#ifndef PVN_PLATFORM_CODETABLE_H
#define PVN_PLATFORM_CODETABLE_H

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

#ifdef __cplusplus
}
#endif

#endif
