#pragma once
// A tiny HTTP server on 127.0.0.1 for the benchmarks: one thread, one connection at a time,
// each answered with prepared bytes chosen by the request target and then closed. Both the
// collector's client and the libcurl reference talk to it, so they see the same server.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

class LoopbackServer {
public:
    LoopbackServer();  // listening once constructed; throws when it cannot bind
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    std::uint16_t port() const { return port_; }
    // The whole answer (status line, headers, body) for a request target; other targets get 404.
    void answer(const std::string& target, std::string bytes);
    std::uint64_t connections() const;

private:
    void run();
    void serve(int fd);

    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> answers_;
    std::uint64_t connections_ = 0;
    std::thread thread_;
};

// Status 200 with Content-Length.
std::string answerWithLength(std::string_view json);
// Status 200 with Transfer-Encoding: chunked, in chunks of `chunk` bytes.
std::string answerChunked(std::string_view json, std::size_t chunk);

} // namespace bench
