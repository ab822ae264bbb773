// Settings of the library that come from the process's environment.
#ifndef PVN_PLATFORM_SETTINGS_H
#define PVN_PLATFORM_SETTINGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// How often a request that the node answers "repeat" (331, 1764) is sent
// in all: PVN_REPEAT_ATTEMPTS, default 100, at least 1.
uint32_t settings_repeat_attempts(void);
// The pause between two attempts in milliseconds: PVN_REPEAT_PAUSE_MS,
// default 10.
uint32_t settings_repeat_pause_ms(void);

#ifdef __cplusplus
}
#endif

#endif
