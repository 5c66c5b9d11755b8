// The HTTP answer reader over arbitrary bytes: read whole, fed in random pieces and fed one byte
// at a time, it must reach the same answer, and a complete body never holds more bytes than
// arrived.
//
// Input: one byte of settings (bit 0: the peer closed after the last byte; the rest seeds the
// cuts), then the bytes received.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>

#include "http/http_answer.h"
#include "fuzz_check.h"

namespace {

struct Outcome {
    http::AnswerState state;
    int status;
    std::string body;
};

Outcome readInPieces(std::string_view received, bool closed, std::minstd_rand& cuts, bool bytewise)
{
    http::AnswerReader reader;
    std::size_t have = 0;
    http::AnswerState state = http::AnswerState::NeedMore;
    while (have < received.size()) {
        std::size_t step = bytewise ? 1 : 1 + cuts() % 64;
        have = std::min(received.size(), have + step);
        state = reader.read(received.substr(0, have), false);
        if (state != http::AnswerState::NeedMore) {
            // Once decided it stays decided, whatever else arrives.
            check(reader.read(received, closed) == state);
            return {state, reader.status(), reader.body()};
        }
    }
    state = reader.read(received, closed);
    return {state, reader.status(), reader.body()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool closed = data[0] & 1;
    const std::string_view received(reinterpret_cast<const char*>(data + 1), size - 1);

    const http::Answer whole = http::readAnswer(received, closed);
    if (whole.state == http::AnswerState::Complete) {
        check(whole.status == 200);
        check(whole.body.size() <= received.size());
    }
    // A closed connection leaves nothing to wait for.
    if (closed)
        check(whole.state != http::AnswerState::NeedMore);

    std::minstd_rand cuts(data[0] >> 1 | static_cast<std::uint32_t>(size) << 7);
    for (bool bytewise : {false, true}) {
        if (bytewise && received.size() > 8192)
            break;
        const Outcome pieces = readInPieces(received, closed, cuts, bytewise);
        check(pieces.state == whole.state);
        if (whole.state == http::AnswerState::Complete) {
            check(pieces.status == whole.status);
            check(pieces.body == whole.body);
        }
    }
    return 0;
}
