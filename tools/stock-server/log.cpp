#include "log.h"

#include "json_text.h"

#include <cstdio>
#include <mutex>

namespace stock {

namespace {

std::mutex outputMutex;

constexpr auto kRefusalQuietTime = std::chrono::minutes(1);

} // namespace

void Log::line(std::string_view text)
{
    std::lock_guard lock(outputMutex);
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
         + std::to_string(status));
}

void Log::error(std::string_view client, std::string_view text)
{
    line("error: " + (client.empty() ? std::string() : std::string(client) + ": ") + jsontext::escaped(text));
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
    line("recusado " + std::string(addressText) + ": " + std::string(reason));
}

} // namespace stock
