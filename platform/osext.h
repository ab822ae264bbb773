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

// Test control: make the Nth following map call fail (0: never).
void osext_test_fail_map(unsigned nth);

#ifdef __cplusplus
}
#endif

#endif
