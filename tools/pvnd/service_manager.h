// What pvnd tells the service manager that started it (systemd's notify
// protocol over $NOTIFY_SOCKET, through libsystemd): that it is ready,
// what it is doing, that it stops, and that its event loop is alive for
// the watchdog. Started by anything else, every call does nothing.
#ifndef PVN_TOOLS_PVND_SERVICE_MANAGER_H
#define PVN_TOOLS_PVND_SERVICE_MANAGER_H

#include <chrono>
#include <string>

namespace pvn::pvnd::service {

// The database is loaded and every listener accepts.
void ready(const std::string &status);
// One line of what the server is doing, for `systemctl status`.
void status(const std::string &status);
// The server has begun to stop.
void stopping();
// How often the watchdog wants to hear from this process: zero when it
// does not (no watchdog, or one meant for another process).
std::chrono::microseconds watchdog_interval();
// The event loop is alive.
void watchdog();

}  // namespace pvn::pvnd::service

#endif
