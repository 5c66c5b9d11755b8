// A raw TCP client for the server tests: connections from loopback addresses of the test's
// choosing, where 127.0.0.2 and up stand for other machines.
#pragma once

namespace testsupport {

// A connection to the server on 127.0.0.1:port from `source`, with a bounded wait for answers
// (15 s: a server that never answers fails the test instead of hanging it). -1 when it cannot
// connect.
int connectFrom(int port, const char* source);

} // namespace testsupport
