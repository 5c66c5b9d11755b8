// The server's log on stderr: one line per request, errors, refusals; a line about a client
// begins with its address. Lines from the event loops and the write-off lane never interleave.
// Where stderr is the journal's stream (a systemd service), each line begins with its priority
// as "<N>" (3 error, 4 warning, 6 information), which journald takes off and keeps, so that
// `journalctl -p err` finds the errors.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace stock {

// The name the package installs the program under; it calls itself by it in every message.
inline constexpr const char* kProgramName = "coletor-stock-server";

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// The prefix of a line of that priority on stderr: "<N>" where stderr is the journal's stream
// ($JOURNAL_STREAM names its device and inode), else nothing.
std::string journalPrefix(Priority priority);

class Log {
public:
    // quiet: requests are not logged unless they failed inside the server (status 500).
    explicit Log(bool quiet) : quiet_(quiet) {}

    // "<client> <method> <target> <status>"; a warning for a status of 500 and above.
    void request(std::string_view client, std::string_view method, std::string_view target, int status);
    // "erro: <client>: <text>", or "erro: <text>" for what concerns no client.
    void error(std::string_view client, std::string_view text);
    void error(std::string_view text) { error({}, text); }
    void line(std::string_view text, Priority priority = Priority::Info);

    // "recusado <client>: <reason>", a warning: a refused client, logged at most once per address,
    // reason and minute.
    void refusal(const std::string& addressKey, std::string_view addressText, std::string_view reason);

private:
    bool quiet_;
    std::mutex refusalMutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastRefusal_;
};

} // namespace stock
