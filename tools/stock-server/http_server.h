// The server's connections: one event loop thread (epoll) accepts, reads and writes every
// connection; a small fixed pool of workers runs the requests on the database. A connection
// that sends nothing, or trickles its request, costs a few hundred bytes and no thread, and is
// closed when its time is up:
//   - the allow list is checked when a client connects; others are closed at once;
//   - at most perAddress connections per client address and total in all (503 beyond);
//   - a request must arrive whole within requestDeadline of its first byte (408 otherwise);
//   - an open connection without a request is closed after idleTimeout;
//   - requests on one connection run one at a time, answered in the order they came.
#pragma once

#include "allow_list.h"
#include "http_request.h"
#include "rest_api.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace stock {

class Log;

struct ConnectionLimits {
    int perAddress = 32;
    int total = 4096;
    std::chrono::milliseconds requestDeadline{5000};
    std::chrono::milliseconds idleTimeout{5000};
    // Time for a client to take an answer off the wire.
    std::chrono::milliseconds writeDeadline{10000};
    int maxRequestsPerConnection = 5;
    int workers = 8;
};

class HttpServer {
public:
    using Handler = std::function<Reply(std::string_view method, std::string_view target, const RequestHead& head)>;

    // Allows no one until allow() is called.
    HttpServer(Handler handler, ConnectionLimits limits, Log& log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; returns the port (the one picked when port is 0). Throws
    // std::runtime_error when it cannot.
    int listen(const std::string& host, int port);
    // True when the address listened on is a loopback address.
    bool listensOnLoopback() const;
    // The clients that may connect; before run().
    void allow(AllowList allowList);

    // Serves until stop(): then refuses new connections, finishes the requests in progress
    // and returns.
    void run();
    // From any thread.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace stock
