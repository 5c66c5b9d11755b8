/*
 * Runs http::splitUrl and http::requestBytes on URLs alone, then http::get against servers on
 * loopback. A scripted server plays its queued scripts in order, one for each connection, so the
 * order of the scripts and of the requests has to match. It also records the requests and counts
 * the connections, which is how a test shows what was sent and that nothing was sent twice. Time
 * bounds are set by a scoped object that must live as long as the exchanges it governs.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "http/http.h"
#include "base/http_url.h"
#include "support/http_limits.h"
#include "support/scripted_server.h"

using namespace std::chrono_literals;
using testsupport::Close;
using testsupport::Pause;
using testsupport::ScriptedServer;
using testsupport::Send;
using testsupport::StaySilent;

namespace {

// The body starts with text in it, so a test that expects an empty body after a failure also shows
// that http::get cleared what the caller had passed in.
std::string get(const std::string& url, bool& ok)
{
    std::string body = "left over";
    ok = http::get(url, body);
    return body;
}

} // namespace

// ---- taking the URL apart

TEST(HttpUrl, RequestBytes)
{
    struct Row {
        const char* url;
        const char* request;
    };
    // The request repeats the URL with few changes. The user part and the fragment are left out,
    // the fragment being cut at the last #, so /a#b#c asks for /a#b. An empty query loses its
    // question mark, port 080 is written as 80, an empty port is dropped, and a last segment of .
    // or .. gains a slash. Percent escapes, doubled slashes and dots inside the path stay as they
    // are.
    const Row rows[] = {
        {"http://srv/datasnap/rest/TSMColetorEstoque/GetSaldo/1/P1",
         "GET /datasnap/rest/TSMColetorEstoque/GetSaldo/1/P1 HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv:8080/a/b", "GET /a/b HTTP/1.1\r\nHost: srv:8080\r\n\r\n"},
        {"http://srv:80/a", "GET /a HTTP/1.1\r\nHost: srv:80\r\n\r\n"},
        {"http://srv:080/a", "GET /a HTTP/1.1\r\nHost: srv:80\r\n\r\n"},
        {"http://srv:/a", "GET /a HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"HTTP://Srv.Example/x", "GET /x HTTP/1.1\r\nHost: Srv.Example\r\n\r\n"},
        {"http://srv", "GET / HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv/", "GET / HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv//datasnap/rest/m", "GET //datasnap/rest/m HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv/m/a%20b/%2F/%23//10", "GET /m/a%20b/%2F/%23//10 HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv/a/b?x=1&y=2#part", "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv/a/b?#part", "GET /a/b HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv/a?b?c", "GET /a?b?c HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv/a#b#c", "GET /a#b HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv/a/./b/..", "GET /a/./b/../ HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://srv/a/.", "GET /a/./ HTTP/1.1\r\nHost: srv\r\n\r\n"},
        {"http://user:pw@srv:81/a", "GET /a HTTP/1.1\r\nHost: srv:81\r\n\r\n"},
        {"http://10.0.0.7:211/datasnap", "GET /datasnap HTTP/1.1\r\nHost: 10.0.0.7:211\r\n\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const auto parts = http::splitUrl(row.url);
        ASSERT_TRUE(parts);
        EXPECT_EQ(http::requestBytes(*parts), row.request);
    }
}

TEST(HttpUrl, Parts)
{
    const auto p = http::splitUrl("Http://u@host:8080/base/dir/doc.json?q=1#top");
    ASSERT_TRUE(p);
    // The scheme keeps the case it was written in, so code that compares it has to ignore case.
    EXPECT_EQ(p->scheme, "Http");
    EXPECT_EQ(p->userInfo, "u");
    EXPECT_EQ(p->host, "host");
    EXPECT_EQ(p->port, 8080);
    EXPECT_EQ(p->path, "/base/dir/");
    EXPECT_EQ(p->document, "doc.json");
    EXPECT_EQ(p->query, "q=1");
    EXPECT_EQ(p->fragment, "top");

    // Refused are a missing or empty scheme, one that starts with a digit or holds a blank, a port
    // of 65536 where 65535 is the highest, and a letter in the port.
    for (const char* bad : {"", "srv/a", "://srv/a", "1http://srv/", "ht tp://srv/", "http://srv:65536/",
                            "http://srv:8o/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(http::splitUrl(bad));
    }
    EXPECT_TRUE(http::splitUrl("x-my.scheme+1://srv/"));
}

// ---- the exchange against a scripted server

TEST(Http, SendsExactlyTheRequest)
{
    ScriptedServer server;
    server.scriptAll({Send(testsupport::jsonAnswer("{}"))});
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::string paths[] = {"/datasnap/rest/TSMColetorEstoque/BuscaProduto/1/P1/10",
                                 "//datasnap/rest/TSMColetorEstoque/GetSaldo/3//10",
                                 "/datasnap/rest/m/a%20b/%2F/%23"};
    for (const std::string& path : paths) {
        bool ok = false;
        EXPECT_EQ(get(server.url(path), ok), "{}");
        EXPECT_TRUE(ok);
    }
    bool ok = false;
    get("HTTP://localhost:" + std::to_string(server.port()) + "/x", ok);
    EXPECT_TRUE(ok);
    get(server.url(), ok);
    EXPECT_TRUE(ok);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The path must reach the server as written. Tidying GetSaldo/3//10 would lose the empty
    // segment between 3 and 10, and decoding %2F would add a slash that splits a segment.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(requests[i], "GET " + paths[i] + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
    EXPECT_EQ(requests[3], "GET /x HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n\r\n");
    EXPECT_EQ(requests[4], "GET / HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
}

// Without a port the exchange goes to port 80 and names the host alone.
TEST(Http, DefaultPortIs80)
{
    std::unique_ptr<ScriptedServer> server;
    // Binding port 80 often needs privileges, and another server may hold it, so a failure to
    // listen skips the test instead of failing it. The pointer lets the server be made inside the
    // try and still be used after it.
    try {
        server = std::make_unique<ScriptedServer>(80);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 80 on 127.0.0.1 is not available here";
    }
    server->replyJson("[1]");
    server->replyJson("[2]");
    bool ok = false;
    EXPECT_EQ(get("http://127.0.0.1/datasnap/rest/x", ok), "[1]");
    EXPECT_TRUE(ok);
    EXPECT_EQ(get("http://127.0.0.1:80/datasnap/rest/x", ok), "[2]");
    EXPECT_TRUE(ok);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /datasnap/rest/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Both requests went to the same port; Host repeats the port only where the URL wrote it, even
    // when it is the default.
    EXPECT_EQ(requests[1], "GET /datasnap/rest/x HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n");
}

TEST(Http, Answers)
{
    struct Row {
        const char* name;
        testsupport::Script script;
        bool ok;
        std::string body;
    };
    const std::string big(200000, 'b');
    // Where the server stays open, http::get has to stop at the length or at the last chunk; an
    // answer with neither ends when the server closes after its script. In the row named chunks,
    // size 3 gives "[1," and size a, which is 10, gives "2,3,4,5,6]"; the extension after the
    // semicolon is not part of the size.
    const Row rows[] = {
        {"1.1 with length", {Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}")}, true, "{\"a\":1}"},
        {"1.0 with length", {Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}")}, true, "{}"},
        {"length, then the server stays open",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"), StaySilent()}, true, "{}"},
        {"length in pieces",
         {Send("HTTP/1.1 200 OK\r\nContent-"), Pause(20), Send("Length: 5\r\n\r\nab"), Pause(20), Send("cde")},
         true, "abcde"},
        {"201", {Send("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}")}, false, ""},
        {"204", {Send("HTTP/1.1 204 No Content\r\n\r\n")}, false, ""},
        {"301", {Send("HTTP/1.1 301 Moved\r\nLocation: /b\r\nContent-Length: 2\r\n\r\n{}")}, false, ""},
        {"404", {Send("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}")}, false, ""},
        {"500", {Send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}")}, false, ""},
        {"broken status line", {Send("HTTP/1.1 OK 200\r\nContent-Length: 2\r\n\r\n{}")}, false, ""},
        {"no status line at all", {Send("{\"result\":[]}")}, false, ""},
        {"closed before the headers end", {Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n")}, false, ""},
        {"closed without a word", {Close()}, false, ""},
        {"chunks",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\n[1,\r\na\r\n2,3,4,5,6]\r\n"),
          Pause(20), Send("0\r\n\r\n"), StaySilent()},
         true, "[1,2,3,4,5,6]"},
        {"chunks in both hex cases",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n0123456789ab\r\nC\r\ncdefghijklmn\r\n0\r\n")},
         true, "0123456789abcdefghijklmn"},
        {"chunk above the limit", {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nF4241\r\n")}, false, ""},
        {"chunk without CR LF after it",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}0\r\n\r\n")}, false, ""},
        {"chunks and a length",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")},
         true, "{}"},
        {"length with a blank before its colon",
         {Send("HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}"), Pause(20), Send(" tail")}, true, "{} tail"},
        {"neither length nor chunks", {Send("HTTP/1.1 200 OK\r\n\r\n{\"a\":"), Pause(20), Send("2}")}, true,
         "{\"a\":2}"},
        {"closed early, with length", {Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":")}, true,
         "{\"a\":"},
        {"closed early, within a chunk",
         {Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{\"\r\n9\r\nab")}, true, "{\"ab"},
        {"large body in many pieces",
         {Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big)}, true, big},
    };

    // The scripts are queued before the first request and used up in row order, one per
    // connection. A row that connected twice or not at all would shift the scripts of the rows
    // after it.
    ScriptedServer server;
    for (const Row& row : rows)
        server.script(row.script);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool ok = !row.ok;
        const std::string body = get(server.url("/datasnap/rest/x"), ok);
        EXPECT_EQ(ok, row.ok);
        if (row.ok)
            EXPECT_EQ(body, row.body);
        else
            EXPECT_EQ(body, "");
    }
    // One connection per row: a failure is not tried again, and the 301 with its Location is not
    // followed.
    EXPECT_EQ(server.connections(), std::size(rows));
}

TEST(Http, FailsWithoutConnectingForOtherSchemes)
{
    ScriptedServer server;
    // The server would answer any request with success, so the count of zero connections at the
    // end shows that these URLs are turned away before a connection to it is opened.
    server.scriptAll({Send(testsupport::jsonAnswer("{}"))});
    const std::string port = std::to_string(server.port());
    for (const std::string& url : {"https://127.0.0.1:" + port + "/x", "ftp://127.0.0.1:" + port + "/x",
                                   "127.0.0.1:" + port + "/x", "//127.0.0.1:" + port + "/x", std::string()}) {
        SCOPED_TRACE(url);
        bool ok = true;
        EXPECT_EQ(get(url, ok), "");
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Http, FailsWhenNoOneAnswers)
{
    bool ok = true;
    get("http://127.0.0.1:" + std::to_string(ScriptedServer::unusedPort()) + "/x", ok);
    EXPECT_FALSE(ok);

    // The .invalid domain is reserved and does not resolve, so this exchange fails at the name
    // lookup.
    ok = true;
    get("http://coletor-estoque-no-such-host.invalid/x", ok);
    EXPECT_FALSE(ok);

    ok = true;
    get("http:///x", ok);  // no host
    EXPECT_FALSE(ok);

    // A server that stops listening refuses; listening again on the same port serves again.
    ScriptedServer server;
    server.scriptAll({Send(testsupport::jsonAnswer("{}"))});
    server.refuse();
    ok = true;
    get(server.url("/x"), ok);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(server.listen());
    EXPECT_EQ(get(server.url("/x"), ok), "{}");
    EXPECT_TRUE(ok);
}

namespace {

// A listener on loopback that accepts nothing, its queue of connections to accept already full:
// the system then drops every new connection's first packet unanswered, so a connection to it is
// never made (nor refused).
class FullListener {
public:
    FullListener()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The address still has port 0, so the system picks a free port, which getsockname then
        // writes into a; the filler below connects to that same address. On Linux a backlog of 0
        // still lets one connection complete without an accept, and the filler takes that place.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot fill the listener's queue");
    }
    ~FullListener()
    {
        ::close(filler_);
        ::close(listener_);
    }
    // The object owns two descriptors and closes them at its end; a copy would close them a second
    // time.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

private:
    int listener_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace

// How far a failed exchange got, and which bound ends it: a connection refused or never made is
// a request not sent, ended by the connect bound even where the receive bound is far longer; a
// server silent after the request was sent ends at the receive bound.
TEST(Http, ConnectFailuresAreNotSentAndEndAtTheConnectBound)
{
    // The bounds lie far apart, so the time taken tells which one ended an exchange. The rows that
    // never connect must end within 1000 and 1500 ms, which they could not do if connecting waited
    // for the receive bound of 2000 ms.
    http::Limits bounds;
    bounds.connect = 200ms;
    bounds.io = 2000ms;
    bounds.call = 20000ms;
    testsupport::ScopedHttpLimits shortConnect(bounds);

    FullListener neverMade;
    ScriptedServer silent;
    silent.script({StaySilent()});
    const struct {
        const char* name;
        std::string url;
        http::Stage reached;
        std::chrono::milliseconds within;
    } rows[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(ScriptedServer::unusedPort()) + "/x", http::Stage::NotSent,
         1000ms},
        {"never made", neverMade.url(), http::Stage::NotSent, 1500ms},
        {"silent after the request", silent.url("/x"), http::Stage::Sent, 20000ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string body = "left over";
        // Starts as Sent, so the rows that never connect pass only if http::get writes NotSent
        // here.
        http::Stage reached = http::Stage::Sent;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(http::get(row.url, body, &reached));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reached, row.reached);
        EXPECT_EQ(body, "");
        // The margins only absorb a slow machine; the receive bound is 2 s.
        EXPECT_LT(took, row.within);
        // The lower limit shows that the silent server was given the whole 2000 ms and that the
        // 200 ms connect bound did not cut the wait short.
        if (row.reached == http::Stage::Sent) {
            EXPECT_GE(took, bounds.io);
        }
    }
}

TEST(Http, SilentServerFailsWhenTheWaitRunsOut)
{
    testsupport::ScopedHttpLimits shortWaits(1000ms, 200ms);
    ScriptedServer server;
    server.script({StaySilent()});
    // Two of ten bytes arrive, then silence. A close at this point would give the part received as
    // a success, but running out of time gives a failure and an empty body.
    server.script({Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}"), StaySilent()});
    // The first chunk is whole, but the one of size 0 that ends the body is missing, so the bytes
    // already received must not be handed out either.
    server.script({Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"), StaySilent()});
    for (int i = 0; i < 3; ++i) {
        bool ok = true;
        EXPECT_EQ(get(server.url("/x"), ok), "");
        EXPECT_FALSE(ok) << "script " << i;
    }
    // A pause shorter than the limit is only a slow server.
    server.script({Pause(50), Send(testsupport::jsonAnswer("[]"))});
    bool ok = false;
    EXPECT_EQ(get(server.url("/x"), ok), "[]");
    EXPECT_TRUE(ok);
}
