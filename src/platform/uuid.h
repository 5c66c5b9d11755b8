#pragma once
// UUID version 7 (RFC 9562): 48 bits of Unix time in milliseconds, then random bits, so ids
// made later sort after ids made earlier. Within one process they are strictly increasing even
// when the clock stands still or steps back: the random part then counts on from the last id.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace plat {

using Uuid = std::array<std::uint8_t, 16>;

// Makes ids strictly greater than every id it made before. Thread-safe.
class UuidV7Generator {
public:
    // A new id for the given time in milliseconds since the epoch.
    Uuid next(std::int64_t unixMillis);

private:
    std::mutex mutex_;
    std::int64_t lastMillis_ = -1;
    Uuid last_{};
};

// A new version 7 id from the process's one generator and the system clock.
Uuid newUuidV7();

// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string uuidText(const Uuid& id);
// newUuidV7() as text.
std::string newUuidV7Text();

} // namespace plat
