// The office console's listener: its own address and port, apart from the collectors' API, on
// Boost.Beast over Asio like the API, with a thread pair of its own (a slow page or an upload
// never holds up a collector). Requests are read whole (bodies up to kMaxRequestBody), handed
// to the console's pages and answered; a connection is kept for further requests.
#pragma once

#include "net/allow_list.h"

#include <memory>
#include <string>
#include <vector>

namespace stock {

class Log;
class StockStore;

namespace console {

struct ConsoleOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    // Proxies (nginx in front, with TLS) whose X-Forwarded-Proto and X-Forwarded-For are
    // believed; from any other client they are ignored.
    std::vector<Network> trustedProxies;
    // Where the collectors reach the server: the set-up page's default URL.
    std::string apiHost = "127.0.0.1";
    int apiPort = 8080;
};

class Console {
public:
    // On the stock database at the path, which the store has opened; imports go through the
    // store. Throws on a database error.
    Console(StockStore& store, const std::string& db, Log& log, ConsoleOptions options);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Binds; returns the port (the one picked for 0). Throws std::runtime_error when it cannot.
    int listen();
    // Serves on threads of its own until stop().
    void start();
    // From any thread; returns once the console's threads are done.
    void stop();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace console
} // namespace stock
