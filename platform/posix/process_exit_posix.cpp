/*
 * Ends the process through _exit, skipping atexit handlers and stdio buffer flushing.
 */
#include "platform/process_exit.h"

#include <unistd.h>

extern "C" void os_exit_now(int code) { _exit(code); }
