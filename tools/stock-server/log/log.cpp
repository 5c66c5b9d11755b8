#include "log/log.h"

#include "base/json_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    if (!stream || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2)
        return false;
    struct stat st{};
    return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

} // namespace

std::string journalPrefix(Priority priority)
{
    static const bool journal = stderrIsJournal();
    return journal ? "<" + std::to_string(static_cast<int>(priority)) + ">" : std::string();
}

void Log::line(std::string_view text, Priority priority)
{
    const std::string prefix = journalPrefix(priority);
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
    line(std::string(client) + " " + jsontext::escaped(method) + " " + jsontext::escaped(target) + " "
             + std::to_string(status),
         status >= 500 ? Priority::Warning : Priority::Info);
}

void Log::error(std::string_view client, std::string_view text)
{
    line("erro: " + (client.empty() ? std::string() : std::string(client) + ": ") + jsontext::escaped(text),
         Priority::Error);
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
    lastRefusal_[key] = now;
    line("recusado " + std::string(addressText) + ": " + std::string(reason), Priority::Warning);
}

} // namespace stock
