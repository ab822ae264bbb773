// The operating-system extension library: shareable memory.
#ifndef PVN_PLATFORM_OSEXT_H
#define PVN_PLATFORM_OSEXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Maps size bytes of anonymous shareable memory. Returns the base or NULL;
// the two handles go back to osext_unmap_shared.
void *osext_map_shared(uint32_t size, uint32_t zero, uint32_t *handle_a, uint32_t *handle_b,
                       uint32_t one);
// Maps (creating when needed) the named node-wide region. Returns 0 or a status.
uint16_t osext_map_named_shared(void **base, uint32_t zero, const char *name,
                                uint32_t *handle_a, uint32_t *handle_b);
void osext_unmap_shared(void *base, uint32_t handle_b, uint32_t handle_a);

// Starts a program of the configured directory of DDE applications (the
// code table's "DDEAPPS"), never through a shell. program is a bare file
// name, maybe followed by blanks; a name ending in ".exe" that is not
// there is looked for without it. argument, when not empty, is the
// program's one argument. mode is not used on this platform, and *process
// receives 0. 0 when the program was started; 1 when there is no such
// directory or program or the name is not a bare file name; 2 when the
// system could not start it.
// What ends the file name of a program on this platform: "" here
// (".exe" on Windows). The start offer names the program with it.
const char *osext_program_suffix(void);

uint16_t osext_start_process(uint32_t *process, const char *program, const char *argument,
                             uint16_t mode);

#ifdef __cplusplus
}
#endif

#endif
