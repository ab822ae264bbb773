// The console of the diagnostic dump. This platform has no console of the
// process's own, so it is the standard error stream.
#ifndef PVN_TEXT_CONSOLE_H
#define PVN_TEXT_CONSOLE_H

namespace pvn {

void console_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void console_puts(const char *text);
void console_flush();

}  // namespace pvn

#endif
