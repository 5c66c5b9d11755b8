// The server's log on stderr: one line per request, errors, refusals. Lines from the event loop
// and the workers never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

namespace stock {

class Log {
public:
    // quiet: requests are not logged unless they failed inside the server (status 500).
    explicit Log(bool quiet) : quiet_(quiet) {}

    void request(std::string_view method, std::string_view target, int status);
    void error(std::string_view text);
    void line(std::string_view text);

    // A refused client, logged at most once per address, reason and minute. Called from the
    // event loop only.
    void refusal(const std::string& addressKey, std::string_view addressText, std::string_view reason);

private:
    bool quiet_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastRefusal_;
};

} // namespace stock
