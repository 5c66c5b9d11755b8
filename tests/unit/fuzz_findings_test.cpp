// Faults the fuzz targets found, kept as plain cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "common/uFuncoes.h"
#include "http/http_answer.h"

namespace {

const rapidjson::Value& element(const RespostaJson& r, unsigned i)
{
    return (*r.raiz())[i];
}

} // namespace

// Numbers of many digits read exactly (0.184... is no tiny negative number), and each number
// keeps its kind (integer, 64-bit, double).
TEST(FuzzFindings, NumbersOfManyDigitsReadExactly)
{
    std::unique_ptr<RespostaJson> r;
    ASSERT_TRUE(LerCorpoJson("[0.18446744073709551615709551615, 18446744073709551615709551615, "
                             "123456789.123456789, 2.5000000000000001, 1e-400, -1e-400, -0, "
                             "2147483647, -2147483649, 18446744073709551615, -9223372036854775809, "
                             "1.7976931348623157e308] rest",
                             r));
    ASSERT_TRUE(r && r->raiz()->IsArray());
    EXPECT_EQ(element(*r, 0).GetDouble(), 0.18446744073709551615709551615);
    EXPECT_EQ(element(*r, 1).GetDouble(), 18446744073709551615709551615.0);
    EXPECT_EQ(element(*r, 2).GetDouble(), 123456789.123456789);
    EXPECT_EQ(element(*r, 3).GetDouble(), 2.5);
    EXPECT_EQ(JsonInteiro(element(*r, 3)), 2);  // a half, to the even neighbour
    EXPECT_TRUE(element(*r, 4).IsDouble());
    EXPECT_EQ(element(*r, 4).GetDouble(), 0.0);
    EXPECT_TRUE(std::signbit(element(*r, 5).GetDouble()));
    EXPECT_TRUE(element(*r, 6).IsInt());
    EXPECT_EQ(element(*r, 6).GetInt(), 0);
    EXPECT_TRUE(element(*r, 7).IsInt());
    EXPECT_TRUE(element(*r, 8).IsInt64() && !element(*r, 8).IsInt());
    EXPECT_TRUE(element(*r, 9).IsUint64() && !element(*r, 9).IsInt64());
    EXPECT_TRUE(element(*r, 10).IsDouble());
    EXPECT_EQ(element(*r, 11).GetDouble(), 1.7976931348623157e308);

    // A number beyond the range of a double makes the body unreadable.
    for (const char* body : {"1e400", "[-1.8e308]", "{\"a\":123456789012345678901234567890e300}"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(LerCorpoJson(body, r));
        EXPECT_EQ(r, nullptr);
    }
}

// A chunk size line longer than the reader allows gives the same answer whether it arrives
// whole or in pieces.
TEST(FuzzFindings, LongChunkSizeLineSameWholeOrInPieces)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t extension : {60000u, 70000u}) {
        SCOPED_TRACE(extension);
        const std::string answer = head + "5;" + std::string(extension, 'e') + "\r\nhello\r\n0\r\n\r\n";
        const http::Answer whole = http::readAnswer(answer, false);

        http::AnswerReader reader;
        http::AnswerState state = http::AnswerState::NeedMore;
        for (std::size_t have = 0; have < answer.size() && state == http::AnswerState::NeedMore;) {
            have = std::min(answer.size(), have + 4096);
            state = reader.read(std::string_view(answer).substr(0, have), false);
        }
        EXPECT_EQ(state, whole.state);
        EXPECT_EQ(reader.body(), whole.body);
        EXPECT_EQ(whole.state, extension < 65536 ? http::AnswerState::Complete : http::AnswerState::Failed);
    }
}
