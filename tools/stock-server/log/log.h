// The server's log on stderr: one line per request, errors, refusals; a line about a client
// begins with its address. Lines from the event loops and the write-off lane never interleave.
// Where stderr is the journal's stream (a systemd service), each line begins with its priority
// as "<N>" (3 error, 4 warning, 6 information), which journald takes off and keeps, so that
// `journalctl -p err` finds the errors; elsewhere with its local date and time
// ("2026-03-05 14:07:09.123 -0300 "), as the journal would have given it. A fault that many
// requests meet (the database out of reach) is logged once a second with how many times more it
// came meanwhile, not once per request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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
    explicit Log(bool quiet);
    // Writes the counts of repeats still pending.
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // "<client> <method> <target> <status>"; a warning for a status of 500 and above. Quiet, the
    // failed ones of one status in one second are one line, then "requisições respondidas 503 (e
    // mais N em 1 s)".
    void request(std::string_view client, std::string_view method, std::string_view target, int status);
    // "erro: <client>: <text>", or "erro: <text>" for what concerns no client; the same text again
    // within a second is counted, then "erro: <text> (e mais N vezes em 1 s)".
    void error(std::string_view client, std::string_view text);
    void error(std::string_view text) { error({}, text); }
    void line(std::string_view text, Priority priority = Priority::Info);
    // Says the counts of repeats still pending now (before a last line).
    void flushRepeats() { writeCounts(true); }

    // "recusado <client>: <reason>", a warning: a refused client, logged at most once per address,
    // reason and minute.
    void refusal(const std::string& addressKey, std::string_view addressText, std::string_view reason);

private:
    // A line that may repeat: written the first time in a second; the repeats in that second are
    // counted and said in one line once it is over (summary + the count).
    void repeatable(const std::string& key, const std::string& line, const std::string& summary, Priority priority,
                    bool times);
    void writeCounts(bool all);

    struct Repeats {
        std::chrono::steady_clock::time_point since;
        int more = 0;
        std::string summary;
        Priority priority = Priority::Info;
        bool times = true;
    };

    bool quiet_;
    std::mutex repeatMutex_;
    std::unordered_map<std::string, Repeats> repeats_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::thread counter_;
    std::mutex refusalMutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastRefusal_;
};

} // namespace stock
