#include "tools/pvnd/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace pvn::pvnd::service {

namespace {

// A status line is one line: a line break in it would end the message's
// field early and start another.
std::string one_line(const std::string &text) {
  std::string out = text;
  for (char &c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

void ready(const std::string &status) { sd_notify(0, ("READY=1\nSTATUS=" + one_line(status)).c_str()); }

void status(const std::string &status) { sd_notify(0, ("STATUS=" + one_line(status)).c_str()); }

void stopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

std::chrono::microseconds watchdog_interval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

void watchdog() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace pvn::pvnd::service
