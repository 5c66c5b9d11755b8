/*
 * Checks how an HTTP answer is read from bytes, without a socket. A table of answers runs through
 * http::readAnswer in one call and through an AnswerReader fed byte by byte, and both must end in
 * the state the row gives. Later tests cover the bounds on headers, chunks and body, and long
 * answers cut into pieces of several sizes. Where used bytes are dropped, the order is read,
 * consumed(), erase, dropped(), then the next read. The close of the peer is passed to the reader
 * as a flag.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "http/http_answer.h"

using http::AnswerReader;
using http::AnswerState;

namespace {

constexpr auto Need = AnswerState::NeedMore;
constexpr auto Done = AnswerState::Complete;
constexpr auto Fail = AnswerState::Failed;

// The input is a C string, so a row cannot hold a zero byte: the byte-by-byte test stops at the
// first one. The body counts only in rows that end in Done; in the others it is an empty filler
// that no test compares.
struct Case {
    const char* input;
    bool closed;  // the peer has closed after these bytes
    AnswerState state;
    const char* body;
};

// Ends the status line but not the header block, so a row that adds only one more CR LF is an
// answer without headers. As a macro it joins with the literals next to it at compile time, which
// a constant would not.
#define OK200 "HTTP/1.1 200 OK\r\n"
#define CHUNKED OK200 "Transfer-Encoding: chunked\r\n\r\n"

// One line per case. Each runs whole and fed one byte at a time.
const Case kCases[] = {
    // status line
    {OK200 "Content-Length: 2\r\n\r\n{}", false, Done, "{}"},
    {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, Done, "{}"},
    {"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, Done, "{}"},
    {" \t HTTP/1.1\t200\t OK fine\r\nContent-Length: 2\r\n\r\n{}", false, Done, "{}"},
    {"HTTP/1.1 200\r\n\r\nno status text", true, Done, "no status text"},
    {"HTTP/1.1 0200 OK\r\n\r\nx", true, Done, "x"},
    {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", false, Fail, ""},
    {"HTTP/1.1 204 No Content\r\n\r\n", false, Fail, ""},
    {"HTTP/1.1 301 Moved\r\nLocation: http://a/\r\nContent-Length: 2\r\n\r\n{}", false, Fail, ""},
    {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", false, Fail, ""},
    {"HTTP/1.1 500 Error\r\nContent-Length: 2\r\n\r\n{}", true, Fail, ""},
    {"HTTP/1.1 2000 OK\r\n\r\n", true, Fail, ""},
    {"HTTP/1.1 20x OK\r\n\r\n{}", true, Fail, ""},
    {"HTTP/1.1 -200 OK\r\n\r\n{}", true, Fail, ""},
    {"HTTP/1.1\r\n\r\n{}", true, Fail, ""},
    {"HTTP/1.1 \r\n\r\n{}", true, Fail, ""},
    {"HTTPS/1.1 200 OK\r\n\r\n{}", true, Fail, ""},
    {"HTTP 200 OK\r\n\r\n{}", true, Fail, ""},
    {"ICY 200 OK\r\n\r\n{}", true, Fail, ""},
    {"\r\nHTTP/1.1 200 OK\r\n\r\n{}", true, Fail, ""},
    {"{\"result\":[]}", true, Fail, ""},
    {"", true, Fail, ""},
    {"", false, Need, ""},
    // only CR LF ends a line
    {"HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", true, Fail, ""},
    {"HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", false, Need, ""},
    {OK200 "X-A: 1\rContent-Length: 2\r\n\r\n{}xyz", true, Done, "{}xyz"},
    {OK200 "X-A: 1\nContent-Length: 2\r\n\r\n{}xyz", true, Done, "{}xyz"},
    // headers cut short
    {OK200 "Content-Length: 2\r\n", true, Fail, ""},
    {OK200 "Content-Length: 2\r\n\r", true, Fail, ""},
    {OK200 "Content-Length: 2\r\n\r", false, Need, ""},
    // length
    {OK200 "Content-Length: 5\r\n\r\nhello world", false, Done, "hello"},
    {OK200 "content-LENGTH:\t 3 \t\r\n\r\nabcdef", false, Done, "abc"},
    {OK200 "  Content-Length: 3\r\n\r\nabcdef", false, Done, "abc"},
    {OK200 "Content-Length: 0\r\n\r\n", false, Done, ""},
    {OK200 "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcdef", false, Done, "abc"},
    {OK200 "Content-Length: 10\r\n\r\nabcd", false, Need, ""},
    {OK200 "Content-Length: 10\r\n\r\nabcd", true, Done, "abcd"},
    {OK200 "Content-Length : 3\r\n\r\nabcdef", true, Done, "abcdef"},
    {OK200 "Content-Length : 3\r\n\r\nabcdef", false, Need, ""},
    {OK200 "Content-Length: abc\r\n\r\nabcdef", true, Done, "abcdef"},
    {OK200 "Content-Length: -1\r\n\r\nabcdef", true, Done, "abcdef"},
    {OK200 "Content-Length: 3x\r\n\r\nabcdef", true, Done, "abcdef"},
    {OK200 "Content-Length: 99999999999999999999999\r\n\r\nabcdef", true, Done, "abcdef"},
    {OK200 "Content-Length: oops\r\nContent-Length: 3\r\n\r\nabcdef", true, Done, "abcdef"},
    {OK200 "X-Content-Length: 3\r\n\r\nabcdef", true, Done, "abcdef"},
    // until close
    {OK200 "\r\n", false, Need, ""},
    {OK200 "\r\n", true, Done, ""},
    {OK200 "Server: x\r\n\r\n{\"a\":1}\r\n\r\nmore", true, Done, "{\"a\":1}\r\n\r\nmore"},
    // chunks
    {CHUNKED "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, Done, "hello world"},
    {CHUNKED "5;name=value\r\nhello\r\n0\r\n", false, Done, "hello"},
    {CHUNKED "5 ; junk\r\nhello\r\n0\r\n", false, Done, "hello"},
    {CHUNKED "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n", false, Done, "0123456789abcdefghij"},
    {CHUNKED "0000b\r\nhello world\r\n0\r\n", false, Done, "hello world"},
    {CHUNKED "5\nhello\r\n0\n", false, Done, "hello"},
    {CHUNKED "4\r\n\r\n\r\n\r\n0\r\n", false, Done, "\r\n\r\n"},
    {CHUNKED "5\r\nhello\r\n0\r\nX-Trailer: whatever follows is not read", false, Done, "hello"},
    {CHUNKED "5\r\nhello\r\n0", false, Need, ""},
    {CHUNKED "5\r\nhello\r\n", false, Need, ""},
    {OK200 "Transfer-Encoding:  CHUNKED \r\n\r\n2\r\nok\r\n0\r\n", false, Done, "ok"},
    {OK200 "transfer-encoding: Chunked\r\nContent-Length: 2\r\n\r\n3\r\nabc\r\n0\r\n", false, Done, "abc"},
    {OK200 "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", false, Done, "abc"},
    {OK200 "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", true, Done,
     "3\r\nabc\r\n0\r\n"},
    {OK200 "Transfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc", false, Done, "3\r\n"},
    {OK200 "Transfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n", true, Done, "3\r\nabc\r\n0\r\n"},
    {CHUNKED "F4240\r\n", false, Need, ""},
    {CHUNKED "F4241\r\n", false, Fail, ""},
    {CHUNKED "f4241;x\r\n", false, Fail, ""},
    {CHUNKED "FFFFFFFFFFFFFFFFFFFFFFFF\r\n", false, Fail, ""},
    {CHUNKED "5\r\nhelloX\r\n0\r\n", false, Fail, ""},
    {CHUNKED "5\r\nhello\n0\r\n", false, Fail, ""},
    {CHUNKED "5\r\nhello\r0\r\n", false, Fail, ""},
    {CHUNKED "5\r\nhelloX", true, Fail, ""},
    {CHUNKED "\r\n", false, Fail, ""},
    {CHUNKED "xyz\r\nhello\r\n", false, Fail, ""},
    {CHUNKED " 5\r\nhello\r\n0\r\n", false, Fail, ""},
    {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n", false, Fail, ""},
    // the server closing early, within chunks
    {CHUNKED, true, Done, ""},
    {CHUNKED "5", true, Done, ""},
    {CHUNKED "5\r\n", true, Done, ""},
    {CHUNKED "5\r\nhel", true, Done, "hel"},
    {CHUNKED "5\r\nhello", true, Done, "hello"},
    {CHUNKED "5\r\nhello\r", true, Done, "hello"},
    {CHUNKED "5\r\nhello\r\n3\r\nab", true, Done, "helloab"},
};

std::string show(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

} // namespace

TEST(HttpAnswer, CasesWhole)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(show(c.input) + (c.closed ? " [closed]" : ""));
        const http::Answer answer = http::readAnswer(c.input, c.closed);
        EXPECT_EQ(answer.state, c.state);
        if (c.state == Done) {
            EXPECT_EQ(answer.body, c.body);
        }
    }
}

// Each case fed one byte at a time, then told of the close: once with every byte received kept,
// and once dropping the bytes the reader is done with at every chance, as http::get drops them.
TEST(HttpAnswer, CasesByteByByte)
{
    for (const Case& c : kCases) {
        for (const bool dropUsed : {false, true}) {
            SCOPED_TRACE(show(c.input) + (c.closed ? " [closed]" : "") + (dropUsed ? " dropping used bytes" : ""));
            AnswerReader reader;
            // The empty input never enters the loop below. Its open row must then end as Need,
            // from this start value, and its closed row is decided by the closing read alone.
            AnswerState state = Need;
            std::string held;
            // Feeding goes on after the answer is decided, so a later read must not change it:
            // with Content-Length: 5 and hello world, the body is complete at the o of hello, and
            // the six bytes left must not alter it.
            for (const char* p = c.input; *p; ++p) {
                held += *p;
                state = reader.read(held, false);
                // The count from consumed() is erased from the front of held and reported through
                // dropped() before the next read. If the two counts differed, the reader's idea of
                // where the next byte stands would no longer match held.
                if (const std::size_t used = reader.consumed(); dropUsed && used > 0) {
                    held.erase(0, used);
                    reader.dropped(used);
                }
            }
            // The close brings no new bytes; it only settles what is still open. In the row with a
            // chunk size of 5 and only hel after it, this read turns Need into Done with the body
            // hel.
            if (c.closed)
                state = reader.read(held, true);
            EXPECT_EQ(state, c.state);
            if (c.state == Done) {
                EXPECT_EQ(reader.body(), c.body);
            }
        }
    }
}

TEST(HttpAnswer, DecidesOnceAndKeepsSaying)
{
    AnswerReader reader;
    const std::string answer = OK200 "Content-Length: 2\r\n\r\n{}";
    ASSERT_EQ(reader.read(answer, false), Done);
    EXPECT_EQ(reader.status(), 200);
    EXPECT_EQ(reader.read(answer + "trailing", true), Done);
    EXPECT_EQ(reader.body(), "{}");

    AnswerReader failed;
    // The status line alone decides: the header block has not ended here, yet 404 is already a
    // failure. status() still gives the code afterwards.
    ASSERT_EQ(failed.read("HTTP/1.1 404 Not Found\r\n", false), Fail);
    EXPECT_EQ(failed.status(), 404);
    EXPECT_EQ(failed.read("HTTP/1.1 404 Not Found\r\n\r\n", true), Fail);
}

// A peer that never ends its headers is cut off at a fixed size instead of filling memory.
TEST(HttpAnswer, HeaderBlockIsBounded)
{
    // Each filler line is 112 bytes (10 for the name and blank, 100 x, 2 for CR LF), added until
    // the total passes the bound. The block never gets its blank line, so without the bound the
    // reader would go on asking for more.
    std::string endless = OK200;
    while (endless.size() <= http::kMaxHeaderBytes)
        endless += "X-Filler: " + std::string(100, 'x') + "\r\n";
    EXPECT_EQ(http::readAnswer(endless, false).state, Fail);

    std::string noLineEnd = "HTTP/1.1 200 " + std::string(http::kMaxHeaderBytes, 'x');
    EXPECT_EQ(http::readAnswer(noLineEnd, false).state, Fail);

    // Long but bounded: a 64 KiB status line is still an answer.
    const std::string longStatus = "HTTP/1.1 200 " + std::string(64 * 1024, 'x') + "\r\nContent-Length: 2\r\n\r\n{}";
    // The status line is 65,549 bytes before its CR LF and the whole header block 65,572, so a
    // reader that refused blocks above 64 KiB would fail this case.
    const http::Answer answer = http::readAnswer(longStatus, false);
    EXPECT_EQ(answer.state, Done);
    EXPECT_EQ(answer.body, "{}");

    // The size 5 is valid, but its line runs on for 128 KiB without an end. The reader has to give
    // up rather than keep waiting for the CR LF.
    const std::string longExtension = CHUNKED "5;" + std::string(128 * 1024, 'e');
    EXPECT_EQ(http::readAnswer(longExtension, false).state, Fail);
}

// Many small chunks arriving in small pieces: the reader must resume where it stopped, not scan
// from the start each time (a rescan would make this test crawl).
TEST(HttpAnswer, LargeChunkedBodyInSmallPieces)
{
    std::string expected;
    std::string wire = CHUNKED;
    // Chunks are 50 to 249 bytes long, so 1.5 million bytes take about ten thousand of them. The
    // size lines switch between upper and lower case hex: i = 8 gives 58 bytes as 3A, i = 9 gives
    // 59 as 3b.
    for (int i = 0; expected.size() < 1500000; ++i) {
        const std::string data(static_cast<std::size_t>(50 + i % 200), static_cast<char>('a' + i % 26));
        char size[16];
        std::snprintf(size, sizeof size, i % 2 ? "%zx" : "%zX", data.size());
        wire += std::string(size) + "\r\n" + data + "\r\n";
        expected += data;
    }
    wire += "0\r\n\r\n";

    AnswerReader reader;
    AnswerState state = Need;
    // Each read gets the whole prefix, seven bytes longer than the last, and nothing is dropped,
    // which makes over 200,000 reads. At the end n stays at the full size, so the loop ends only
    // when the reader decides; the wire must hold a finished answer.
    for (std::size_t n = 7; state == Need; n = std::min(n + 7, wire.size()))
        state = reader.read(std::string_view(wire).substr(0, n), false);
    ASSERT_EQ(state, Done);
    EXPECT_EQ(reader.body(), expected);
}

TEST(HttpAnswer, LargeChunkAtTheLimit)
{
    // F4240 is 1,000,000 in hex, and the data is kMaxChunkSize bytes long. The two must agree:
    // change the constant alone and the CR LF no longer stands where the size line puts it.
    const std::string data(http::kMaxChunkSize, 'z');
    const std::string wire = CHUNKED "F4240\r\n" + data + "\r\n0\r\n";
    const http::Answer answer = http::readAnswer(wire, false);
    ASSERT_EQ(answer.state, Done);
    EXPECT_EQ(answer.body, data);
}

// The body may not outgrow its bound, however it comes: a stated length past it fails before any
// of the body is read; a body that reaches it exactly is still an answer.
TEST(HttpAnswer, BodyIsBounded)
{
    constexpr std::size_t bound = 10;
    // With the bound at 10, chunks of 5 and 5 fit exactly, while 5 and 6 make 11 and fail, with or
    // without a close. An answer without a length fails once it holds eleven body bytes, though
    // the peer is still open.
    const struct {
        const char* input;
        bool closed;
        AnswerState state;
    } cases[] = {
        {OK200 "Content-Length: 10\r\n\r\n0123456789", false, Done},
        {OK200 "Content-Length: 11\r\n\r\n", false, Fail},
        {OK200 "Content-Length: 99999999999\r\n\r\n", false, Fail},
        {OK200 "\r\n0123456789", true, Done},
        {OK200 "\r\n0123456789x", false, Fail},
        {CHUNKED "5\r\n01234\r\n5\r\n56789\r\n0\r\n", false, Done},
        {CHUNKED "5\r\n01234\r\n6\r\n56789x\r\n0\r\n", false, Fail},
        {CHUNKED "5\r\n01234\r\n6\r\n56789x", true, Fail},
        {CHUNKED "B\r\n0123456789x\r\n0\r\n", false, Fail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(http::readAnswer(c.input, c.closed, bound).state, c.state);
        AnswerReader reader(bound);
        AnswerState state = Need;
        const std::string all = c.input;
        for (std::size_t n = 1; n <= all.size() && state == Need; ++n)
            state = reader.read(std::string_view(all).substr(0, n), false);
        if (c.closed && state == Need)
            state = reader.read(all, true);
        EXPECT_EQ(state, c.state);
    }
}

// Long answers read in pieces of several sizes, dropping the used bytes at every chance, give the
// answer read whole, and a chunked body is never held twice.
TEST(HttpAnswer, LongAnswersDroppingUsedBytesGiveTheAnswerReadWhole)
{
    const std::string body = [] {
        std::string s;
        for (int i = 0; s.size() < 70000; ++i)
            s += "{\"linha\":" + std::to_string(i) + "},";
        return s;
    }();
    // Cuts the body into pieces, each under its own hex size line; the last may be shorter, as
    // substr stops at the end of the body. The text in end decides whether the answer finishes,
    // breaks or is cut off.
    auto chunked = [&](std::size_t piece, const std::string& end) {
        std::string a = CHUNKED;
        for (std::size_t i = 0; i < body.size(); i += piece) {
            const std::string part = body.substr(i, piece);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            a += size + part + "\r\n";
        }
        return a + end;
    };
    const std::string answers[] = {
        chunked(8192, "0\r\n\r\n"),
        chunked(1000, "0\r\n\r\n"),
        chunked(8192, ""),                     // the server closes without the last chunk
        chunked(8192, "zz\r\n"),               // a broken size line after many good chunks
        chunked(5000, "5\r\nabc"),             // a short last chunk, then the close
        OK200 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        OK200 "\r\n" + body,                   // until the close
        "HTTP/1.1 500 Erro\r\nContent-Length: 2\r\n\r\nab",
    };
    for (const std::string& answer : answers) {
        for (std::size_t step : {1u, 700u, 4096u, 16384u}) {
            SCOPED_TRACE(answer.substr(0, 60) + " / " + std::to_string(step));
            const http::Answer whole = http::readAnswer(answer, true);
            AnswerReader reader;
            std::string held;
            AnswerState state = Need;
            std::size_t fed = 0;
            std::size_t most = 0;
            while (state == Need) {
                const std::size_t n = std::min(step, answer.size() - fed);
                held.append(answer, fed, n);
                fed += n;
                // The close is told together with the last bytes. With that read the reader has
                // everything it will get, so it must decide, or the loop would go on with empty
                // pieces.
                state = reader.read(held, fed == answer.size());
                most = std::max(most, held.size());
                if (const std::size_t used = reader.consumed(); used > 0) {
                    held.erase(0, used);
                    reader.dropped(used);
                }
            }
            EXPECT_EQ(state, whole.state);
            EXPECT_EQ(reader.body(), whole.body);
            EXPECT_EQ(reader.status(), whole.status);
            if (answer.find("chunked") != std::string::npos) {
                // The peak is taken after the append and before the erase, when held is longest.
                // At a step of 4096 the allowance is 8192 + 8192 + 64 = 16,448 bytes, far below
                // the body of 70,000, so a reader that left its chunks in held until the end would
                // fail.
                EXPECT_LT(most, 8192 + 2 * step + 64);  // never the whole body held twice
            }
        }
    }
}

// A chunk size line near the bound of the header block gives the same answer whole or in pieces.
TEST(HttpAnswer, LongChunkSizeLineSameWholeOrInPieces)
{
    for (std::size_t extension : {60000u, 70000u}) {
        SCOPED_TRACE(extension);
        const std::string answer = CHUNKED "5;" + std::string(extension, 'e') + "\r\nhello\r\n0\r\n\r\n";
        const http::Answer whole = http::readAnswer(answer, false);

        AnswerReader reader;
        AnswerState state = Need;
        for (std::size_t have = 0; have < answer.size() && state == Need;) {
            have = std::min(answer.size(), have + 4096);
            state = reader.read(std::string_view(answer).substr(0, have), false);
        }
        EXPECT_EQ(state, whole.state);
        EXPECT_EQ(reader.body(), whole.body);
        // The size line is the extension and two bytes more: 60,002 fits, 70,002 does not. In
        // pieces the reader meets the long line before its CR LF has come, in one call it has the
        // line end at hand; the limit has to give Fail in both.
        EXPECT_EQ(whole.state, extension < 65536 ? Done : Fail);
    }
}
