// Loopback sockets for tests and benchmarks that start node servers: a
// port free just now, a TCP connection to a port on 127.0.0.1, and the
// listening side of one.
#ifndef PVN_TESTS_SUPPORT_LOOPBACK_H
#define PVN_TESTS_SUPPORT_LOOPBACK_H

namespace pvn::loopback {

// A port that nobody listens on just now (another program may take it
// before the caller does).
int free_port();

// A connected socket (TCP_NODELAY set), or -1 when nobody accepts.
int connect_to(int port);

// A socket listening on 127.0.0.1 at a port the system picks, which goes
// to port, with room for backlog connections not yet accepted; -1 when none
// can be had.
int listen_on(int &port, int backlog = 1);

// The next connection to listener (TCP_NODELAY set), or -1.
int accept_from(int listener);

}  // namespace pvn::loopback

#endif
