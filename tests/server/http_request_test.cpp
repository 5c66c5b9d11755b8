// The stock server's reading of request heads: HTTP's rules (Beast's parser) and the server's own
// on top, on the same road the connections take.

#include "api/rest_api.h"
#include "net/http_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using stock::HeadStatus;

// Feeds whole request heads as byte strings to the parser and compares the status, the parsed
// fields and the count of bytes used. No socket is opened: each test calls parseRequestHead
// directly, so the tests share no state and can run in any order. A table covers acceptance and
// refusal, and smaller tests cover pipelining, the headers kept on request and the decoding of the
// path. The path table runs twice, through pathSegments alone and through a full head, so that the
// two cannot drift apart.
TEST(HttpRequestHead, ReadsWhatTheServerNeedsAndRefusesTheRest)
{
    // Only the bytes and the status are required. The defaults describe a plain HTTP/1.1 request
    // without a body, so a refused or unfinished row can stop after its status.
    struct Case {
        std::string bytes;
        HeadStatus status;
        const char* method = "";
        const char* target = "";
        // Every HTTP/1.0 row that parses expects false here, even the one that sends "Connection:
        // keep-alive".
        bool keepAlive = true;
        bool hasBody = false;
    };
    // Both rows built from this must be TooLarge although another answer was possible: the first
    // has no line end and would otherwise be Incomplete, the second lacks the Host that HTTP/1.1
    // needs here. Size therefore has to win over both.
    const std::string longTarget(9000, 'a');
    // A lone "gzip" is Malformed because nothing marks where the body ends, while "gzip, chunked"
    // is framed and gives NotImplemented. In ", Chunked" the empty list item is skipped and case
    // is ignored, so that row is Complete.
    const Case cases[] = {
        {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Complete, "GET", "/x"},
        {"GET /x?y=1 HTTP/1.1\r\nHost: a\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", HeadStatus::Complete, "GET", "/x?y=1", false},
        {"GET /x HTTP/1.0\r\n\r\n", HeadStatus::Complete, "GET", "/x", false},
        {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", HeadStatus::Complete, "GET", "/x", false},
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", HeadStatus::Complete, "POST", "/x", true, true},
        {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", HeadStatus::Complete, "POST", "/x"},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::Complete, "GET", "/x", true, true},
        {"GET /x HTTP/1.1\r\nHost: a\r\n", HeadStatus::Incomplete},
        {"GET /x HT", HeadStatus::Incomplete},
        {"", HeadStatus::Incomplete},
        // What HTTP itself refuses.
        {"GET /x HTTP/1.1\nHost: a\n\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\rb\r\n\r\n", HeadStatus::Malformed},
        {"GET /x\r HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/2.0\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
        {"GET  /x HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
        {"GET /x\r\n\r\n", HeadStatus::Malformed},
        {"G(T /x HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
        {"GET /x\x01y HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\x01\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nNo colon here\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost : a\r\n\r\n", HeadStatus::Malformed},
        // What HTTP allows and the server refuses all the same.
        {"GET /x HTTP/1.1\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::Malformed},
        {"GET /x#f HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
        {"GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", HeadStatus::Malformed},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HeadStatus::NotImplemented},
        {"GET /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , Chunked\r\n\r\n", HeadStatus::Complete, "GET", "/x", true, true},
        {"GET /" + longTarget, HeadStatus::TooLarge},
        {"GET /" + longTarget + " HTTP/1.1\r\n\r\n", HeadStatus::TooLarge},
    };
    for (const Case& c : cases) {
        // The cut at 60 bytes keeps the 9000-character targets out of a failure message.
        SCOPED_TRACE(c.bytes.substr(0, 60));
        const auto parse = stock::parseRequestHead(c.bytes);
        EXPECT_EQ(parse.status, c.status);
        // The head is compared only after a complete parse; for other rows the expected fields are
        // just the defaults.
        if (c.status != HeadStatus::Complete)
            continue;
        EXPECT_EQ(parse.head.method, c.method);
        EXPECT_EQ(parse.head.target, c.target);
        EXPECT_EQ(parse.head.keepAlive, c.keepAlive);
        EXPECT_EQ(parse.head.hasBody, c.hasBody);
        // Each complete row ends at its blank line, so all of it is consumed. The row with
        // Content-Length: 5 carries no body bytes and is still complete: the parser does not wait
        // for the body.
        EXPECT_EQ(parse.consumed, c.bytes.size());
    }
}

TEST(HttpRequestHead, TakesOnlyTheFirstOfPipelinedRequests)
{
    // This request is 28 bytes long and so is the one appended to it, so consumed must be 28 of
    // 56. A caller needs that number to find where the next request starts.
    const std::string first = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
    // The joined string is gone after this statement, so the check of the target below relies on a
    // result that does not point into the input.
    const auto parse = stock::parseRequestHead(first + "GET /b HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(parse.status, HeadStatus::Complete);
    EXPECT_EQ(parse.head.target, "/a");
    EXPECT_EQ(parse.consumed, first.size());
}

} // namespace

// The two headers a write-off reads are handed on as received, by the names the API asks the
// listener to keep; either one twice is no request. Every answer says that ids are honoured.
TEST(RequestHeadIds, IdempotencyKeyAndCollectorAreKeptOnce)
{
    const auto kept = stock::RestApi::headFields();
    // The name is in lower case and the value has blanks on both sides, to show that neither
    // affects the lookup.
    const auto ok = stock::parseRequestHead("GET /x HTTP/1.1\r\nHost: a\r\nidempotency-key:  \"abc\" \r\nColetor: Doca%203\r\n\r\n", kept);
    ASSERT_EQ(ok.status, stock::HeadStatus::Complete);
    // The blanks are trimmed but the quotes stay, as they are part of the value.
    EXPECT_EQ(ok.head.field("Idempotency-Key"), "\"abc\"");
    // Header values are not percent-decoded, unlike the path: %20 comes back as sent.
    EXPECT_EQ(ok.head.field("coletor"), "Doca%203");
    // A name that was asked for but not sent leaves the request valid and gives a result that
    // tests false.
    EXPECT_FALSE(stock::parseRequestHead("GET /x HTTP/1.1\r\nHost: a\r\n\r\n", kept).head.field("Idempotency-Key"));
    // A field nobody asked for is not kept.
    EXPECT_FALSE(stock::parseRequestHead("GET /x HTTP/1.1\r\nHost: a\r\nColetor: a\r\n\r\n").head.field("Coletor"));
    EXPECT_EQ(stock::parseRequestHead("GET /x HTTP/1.1\r\nHost: a\r\nIdempotency-Key: \"a\"\r\nIdempotency-Key: \"b\"\r\n\r\n", kept).status,
              stock::HeadStatus::Malformed);
    EXPECT_EQ(stock::parseRequestHead("GET /x HTTP/1.1\r\nHost: a\r\nColetor: a\r\nColetor: b\r\n\r\n", kept).status,
              stock::HeadStatus::Malformed);
    // Checked on a 404, so error answers carry the header too. The line breaks on both sides of
    // the text make it match a whole header line.
    EXPECT_NE(stock::answerBytes(404, "{}", true, false, 0, stock::RestApi::answerFields()).find("\r\nIdempotency-Key-Suportado: 1\r\n"),
              std::string::npos);
}

// The path as every reader of a request takes it: split at "/", each piece decoded once.
TEST(RequestPath, SplitAtSlashesAndEachPieceDecodedOnce)
{
    using Path = std::optional<std::vector<std::string>>;
    // Order matters: the query is cut off first, so its %zz does no harm, then the path is split,
    // then each piece is decoded. That is why %2F yields "b/c" as one piece. %2525 becomes "%25";
    // a second decoding would make it "%". A broken or cut-off escape gives no path at all, and
    // "+" stays a plus.
    const std::pair<const char*, Path> cases[] = {
        {"/a/b", Path({"a", "b"})},
        {"/%47rava%42aixa/1", Path({"GravaBaixa", "1"})},
        {"/a/b%2Fc?x=%zz", Path({"a", "b/c"})},
        {"//a/", Path({"", "a", ""})},
        {"/", Path({""})},
        {"/a+b/%2525", Path({"a+b", "%25"})},
        {"/a/%zz", std::nullopt},
        {"/a/%4", std::nullopt},
    };
    for (const auto& [target, path] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(stock::pathSegments(target), path);
        // The status is not checked here, so for the broken escapes this asks only that the head
        // has no path.
        EXPECT_EQ(stock::parseRequestHead(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n").head.path, path);
    }
}
