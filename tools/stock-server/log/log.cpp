/*
 * Puts lines on stderr, each written whole under one mutex. Errors, and the failed requests of a
 * quiet log, pass through repeatable(), which writes the first of a key at once and counts the
 * others for a second. A thread that runs as long as the Log writes those counts, so a burst that
 * stops is still summed up. The locks nest one way: repeatMutex_ or refusalMutex_ may be held when
 * outputMutex is taken, never the reverse.
 */
#include "log/log.h"

#include "base/json_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>
#include <mutex>

namespace stock {

namespace {

std::mutex outputMutex;

constexpr auto kRefusalQuietTime = std::chrono::minutes(1);

// Whether stderr is the stream $JOURNAL_STREAM names ("<device>:<inode>"), as systemd sets it for
// a service whose output goes to the journal; a program started from that service's shell with
// its stderr elsewhere is not.
bool stderrIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    char end = 0;
    // The %c is there to catch trailing text: "8:1234" converts two fields, "8:1234x" three, and
    // only two are accepted.
    if (!stream || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat st{};
    return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// The summaries spell this out as "em 1 s", so the texts in repeatable() and writeCounts() must
// change with it.
constexpr auto kRepeatWindow = std::chrono::seconds(1);

// "2026-03-05 14:07:09.123 -0300 ": local time, for a log read outside the journal.
std::string timeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::strftime(zone, sizeof zone, "%z", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d %s ", date, static_cast<int>(millis), zone);
    return out;
}

} // namespace

std::string journalPrefix(Priority priority)
{
    // Determined once, at the first call; stderr redirected later does not change the answer.
    static const bool journal = stderrIsJournal();
    return journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : std::string();
}

Log::Log(bool quiet) : quiet_(quiet)
{
    counter_ = std::thread([this] {
        std::unique_lock lock(repeatMutex_);
        while (!stopping_) {
            stopped_.wait_for(lock, std::chrono::milliseconds(250));
            // writeCounts() takes the same non-recursive mutex, so keeping it here would deadlock.
            // The loop tests stopping_ after relocking, so a notification sent meanwhile is not
            // missed.
            lock.unlock();
            writeCounts(false);
            lock.lock();
        }
    });
}

Log::~Log()
{
    {
        std::lock_guard lock(repeatMutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    counter_.join();
    writeCounts(true);
}

// The window runs from the first occurrence, not the latest, so a steady fault keeps showing. With
// one key at 0.0, 0.3 and 0.9 s, the first is written and more reaches 2; from 1.0 s on, the
// counter or the next call writes that count.
void Log::repeatable(const std::string& key, const std::string& text, const std::string& summary, Priority priority,
                     bool times)
{
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(repeatMutex_);
        const auto it = repeats_.find(key);
        if (it != repeats_.end() && now - it->second.since < kRepeatWindow) {
            ++it->second.more;
            return;
        }
        // A window over with repeats in it is said first (the counter may not have come round).
        if (it != repeats_.end() && it->second.more > 0) {
            // Copied because the erase destroys the entry.
            const Repeats r = it->second;
            repeats_.erase(it);
            line(r.summary + " (e mais " + std::to_string(r.more) + (r.times ? (r.more == 1 ? " vez" : " vezes") : "")
                     + " em 1 s)",
                 r.priority);
        }
        repeats_[key] = {now, 0, summary, priority, times};
    }
    line(text, priority);
}

void Log::writeCounts(bool all)
{
    std::vector<Repeats> over;
    {
        // Read before the lock, so an entry may be newer than now; the negative difference counts
        // as a window not yet over.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(repeatMutex_);
        for (auto it = repeats_.begin(); it != repeats_.end();) {
            if (all || now - it->second.since >= kRepeatWindow) {
                if (it->second.more > 0)
                    over.push_back(it->second);
                // Entries without repeats go silently, which keeps old keys from piling up.
                it = repeats_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Repeats& r : over)
        line(r.summary + " (e mais " + std::to_string(r.more) + (r.times ? (r.more == 1 ? " vez" : " vezes") : "")
                 + " em 1 s)",
             r.priority);
}

void Log::line(std::string_view text, Priority priority)
{
    static const bool journal = !journalPrefix(priority).empty();
    const std::string prefix = journal ? journalPrefix(priority) : timeStamp();
    std::lock_guard lock(outputMutex);
    std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Log::request(std::string_view client, std::string_view method, std::string_view target, int status)
{
    if (quiet_ && status < 500)
        return;
    // Method and target come from the network: no control bytes reach the log.
    const std::string text = std::string(client) + " " + jsontext::escaped(method) + " " + jsontext::escaped(target)
                             + " " + std::to_string(status);
    // The key holds the status alone: failures of different clients and targets share one count,
    // and only the first is shown in full.
    if (quiet_)
        repeatable("R" + std::to_string(status), text, "requisições respondidas " + std::to_string(status),
                   Priority::Warning, false);
    else
        line(text, status >= 500 ? Priority::Warning : Priority::Info);
}

void Log::error(std::string_view client, std::string_view text)
{
    const std::string escaped = jsontext::escaped(text);
    // The key leaves out the client, so one fault met by many clients is one count, and the
    // summary names none of them.
    repeatable("E" + escaped, "erro: " + (client.empty() ? std::string() : std::string(client) + ": ") + escaped,
               "erro: " + escaped, Priority::Error, true);
}

void Log::refusal(const std::string& addressKey, std::string_view addressText, std::string_view reason)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(refusalMutex_);
    // Forget what is older than the quiet time, so the map stays as small as the last minute.
    if (lastRefusal_.size() > 1024) {
        for (auto it = lastRefusal_.begin(); it != lastRefusal_.end();)
            it = now - it->second >= kRefusalQuietTime ? lastRefusal_.erase(it) : std::next(it);
    }
    const std::string key = addressKey + std::string(reason);
    const auto it = lastRefusal_.find(key);
    if (it != lastRefusal_.end() && now - it->second < kRefusalQuietTime)
        return;
    // Set only when a line is written: a client refused every 10 s is logged at 0 s and again at
    // 60 s.
    lastRefusal_[key] = now;
    line("recusado " + std::string(addressText) + ": " + std::string(reason), Priority::Warning);
}

} // namespace stock
