/*
 * Checks version 7 UUIDs both by their raw bytes and by their text form. One test brackets a fresh
 * id with the system clock. The others feed a generator chosen times, so what they expect doesn't
 * depend on when they run.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace {

std::int64_t millisOf(const plat::Uuid& id)
{
    std::int64_t ms = 0;
    // Bytes 0 to 5 hold the time, most significant first: 01 7F 22 E2 79 B0 gives 0x017F22E279B0.
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | id[i];
    return ms;
}

TEST(UuidV7, CarriesVersionVariantAndTime)
{
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const plat::Uuid id = plat::newUuidV7();
    EXPECT_EQ(id[6] >> 4, 7);        // version
    EXPECT_EQ(id[8] >> 6, 0b10);     // variant
    EXPECT_GE(millisOf(id), before);
    // A minute of slack, so that a slow run doesn't fail.
    EXPECT_LE(millisOf(id), before + 60000);

    const std::string text = plat::uuidText(id);
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-') << text;
    EXPECT_EQ(text[14], '7') << text;
    // The variant's bits 10 lead this digit, which leaves only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
}

TEST(UuidV7, KnownTimeIsWrittenBigEndian)
{
    // RFC 9562's example time: Tuesday, February 22, 2022 2:22:22.00 PM GMT-05:00.
    const std::int64_t ms = 0x017F22E279B0;
    plat::UuidV7Generator generator;
    const plat::Uuid id = generator.next(ms);
    EXPECT_EQ(plat::uuidText(id).substr(0, 13), "017f22e2-79b0");
    EXPECT_EQ(millisOf(id), ms);
}

// Ids made one after another sort in the order they were made, as text too, even when the
// clock stands still or steps back; and none repeats.
TEST(UuidV7, StrictlyIncreasingAndUnique)
{
    std::set<std::string> seen;
    std::string previous;
    plat::UuidV7Generator generator;
    const std::int64_t t = 0x017F22E279B0;
    const std::int64_t clock[] = {t, t, t, t - 5000, t + 1, t + 1, t - 1, t + 2};
    for (int round = 0; round < 500; ++round) {
        for (std::int64_t ms : clock) {
            // Each round starts 3 ms after the one before, just past its t + 2, and still steps
            // back inside itself at t - 5000 and t - 1.
            const plat::Uuid id = generator.next(ms + round * 3);
            EXPECT_EQ(id[6] >> 4, 7);
            EXPECT_EQ(id[8] >> 6, 0b10);
            const std::string text = plat::uuidText(id);
            // An empty previous sorts before any text, so the first id passes too.
            EXPECT_LT(previous, text);
            EXPECT_TRUE(seen.insert(text).second) << text;
            previous = text;
        }
    }
}

} // namespace
