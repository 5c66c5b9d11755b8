// Raw TCP for the server tests: connections from loopback addresses of the test's choosing,
// where 127.0.0.2 and up stand for other machines, and the listening sockets of the tests' own
// servers and proxies.
#pragma once

#include <cstdint>

namespace testsupport {

// A socket listening on 127.0.0.1:port (0: a free port), or -1.
int listenOnLoopback(std::uint16_t port, int backlog = 64);
// The port a socket is bound to.
std::uint16_t boundPort(int fd);

// A connection to the server on 127.0.0.1:port from `source`, with a bounded wait for answers
// (15 s: a server that never answers fails the test instead of hanging it). -1 when it cannot
// connect.
int connectFrom(int port, const char* source);

} // namespace testsupport
