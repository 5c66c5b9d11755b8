// The server's log on stderr: one line per request, errors, refusals; a line about a client
// begins with its address. Lines from the event loops and the write-off lane never interleave.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace stock {

class Log {
public:
    // quiet: requests are not logged unless they failed inside the server (status 500).
    explicit Log(bool quiet) : quiet_(quiet) {}

    // "<client> <method> <target> <status>".
    void request(std::string_view client, std::string_view method, std::string_view target, int status);
    // "error: <client>: <text>", or "error: <text>" for what concerns no client.
    void error(std::string_view client, std::string_view text);
    void error(std::string_view text) { error({}, text); }
    void line(std::string_view text);

    // A refused client, logged at most once per address, reason and minute.
    void refusal(const std::string& addressKey, std::string_view addressText, std::string_view reason);

private:
    bool quiet_;
    std::mutex refusalMutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastRefusal_;
};

} // namespace stock
