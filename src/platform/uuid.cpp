#include "platform/uuid.h"

#include "base/ascii.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <random>

namespace plat {

namespace {

void randomBytes(std::uint8_t* out, std::size_t n)
{
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got <= 0) {
            // No kernel entropy call (very old kernels): the library's source is good enough
            // for ids that only have to differ.
            static std::random_device device;
            for (; n > 0; --n) *out++ = static_cast<std::uint8_t>(device());
            return;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

// Adds one to the 74 random bits (rand_a and rand_b), skipping the version and variant bits.
// False when they were all ones.
bool countOn(Uuid& id)
{
    for (int i = 15; i >= 6; --i) {
        if (i == 8) {  // variant in the top two bits: six bits of count
            const std::uint8_t low = id[8] & 0x3f;
            if (low != 0x3f) {
                id[8] = static_cast<std::uint8_t>((id[8] & 0xc0) | (low + 1));
                return true;
            }
            id[8] &= 0xc0;
            continue;
        }
        if (i == 6) {  // version in the top four bits: four bits of count
            const std::uint8_t low = id[6] & 0x0f;
            if (low != 0x0f) {
                id[6] = static_cast<std::uint8_t>((id[6] & 0xf0) | (low + 1));
                return true;
            }
            id[6] &= 0xf0;
            return false;
        }
        if (++id[i] != 0) return true;
    }
    return false;
}

void putMillis(Uuid& id, std::int64_t ms)
{
    for (int i = 0; i < 6; ++i) id[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ms) >> (40 - 8 * i));
}

} // namespace

Uuid UuidV7Generator::next(std::int64_t unixMillis)
{
    Uuid id{};
    randomBytes(id.data() + 6, 10);
    id[6] = static_cast<std::uint8_t>(0x70 | (id[6] & 0x0f));  // version 7
    id[8] = static_cast<std::uint8_t>(0x80 | (id[8] & 0x3f));  // variant 10
    std::lock_guard lock(mutex_);
    if (unixMillis <= lastMillis_) {
        // The clock has not moved on (or went back): keep the last time and count on from the
        // last id, so the order of making is the order of sorting.
        id = last_;
        if (!countOn(id)) {
            ++lastMillis_;  // 2^74 ids in one millisecond: borrow the next one
            putMillis(id, lastMillis_);
        }
    } else {
        lastMillis_ = unixMillis;
        putMillis(id, unixMillis);
    }
    last_ = id;
    return id;
}

Uuid newUuidV7()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    static UuidV7Generator generator;
    return generator.next(ms);
}

std::string uuidText(const Uuid& id)
{
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += plat::lowerHexDigit(id[i] >> 4);
        out += plat::lowerHexDigit(id[i]);
    }
    return out;
}

std::string newUuidV7Text()
{
    return uuidText(newUuidV7());
}

} // namespace plat
