/*
 * Checks the scripted server with a plain TCP client. The helper opens a new connection for each
 * request and collects bytes until the server closes. Queued scripts are used up one per
 * connection in the order they were added, and after them the handler or the script meant for all
 * connections answers.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/tcp.h"
#include "support/scripted_server.h"

using namespace std::chrono_literals;
using testsupport::Close;
using testsupport::Pause;
using testsupport::ScriptedServer;
using testsupport::Send;

namespace {

// Sends `request` on a connection of its own and reads until the server closes.
std::string exchange(const ScriptedServer& server, const std::string& request)
{
    plat::tcp::Connection connection;
    if (!connection.open(*plat::tcp::resolveIPv4("127.0.0.1", 2000ms), server.port(), 2000ms)
        || !connection.sendAll(request, 2000ms))
        return "<no connection>";
    std::string answer;
    char buffer[1024];
    for (;;) {
        const long got = connection.receive(buffer, sizeof buffer, 5000ms);
        // Zero means that the server closed, which ends the answer normally; a negative count is a
        // failure and discards what was collected.
        if (got <= 0)
            return got == 0 ? answer : "<receive failed>";
        answer.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

TEST(ScriptedServer, AnswersInOrderAndRecordsEachRequest)
{
    ScriptedServer server;
    server.reply("first");
    // The client must join the two halves into "second", and the step after Close must never be
    // sent.
    server.script({Send("sec"), Pause(10), Send("ond"), Close(), Send("never")});
    server.replyJson("{\"a\":1}");
    server.scriptAll({Send("again")});

    EXPECT_EQ(exchange(server, "GET /1 HTTP/1.1\r\n\r\n"), "first");
    EXPECT_EQ(exchange(server, "GET /2 HTTP/1.1\r\n\r\n"), "second");
    EXPECT_EQ(exchange(server, "GET /3 HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    EXPECT_EQ(exchange(server, "GET /4 HTTP/1.1\r\n\r\n"), "again");
    EXPECT_EQ(exchange(server, "GET /5 HTTP/1.1\r\n\r\n"), "again");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i], "GET /" + std::to_string(i + 1) + " HTTP/1.1\r\n\r\n");
}

TEST(ScriptedServer, HandlerAnswersByRequestAfterTheQueue)
{
    ScriptedServer server;
    server.onRequest([](const std::string& request) {
        // The target starts at index 4, after "GET ", and runs to the next blank. For "GET /b
        // HTTP/1.1" that blank is at 6, so two characters are taken: /b.
        return testsupport::Script{Send(request.substr(4, request.find(' ', 4) - 4))};
    });
    server.reply("queued");
    EXPECT_EQ(exchange(server, "GET /a HTTP/1.1\r\n\r\n"), "queued");
    EXPECT_EQ(exchange(server, "GET /b HTTP/1.1\r\n\r\n"), "/b");
}

TEST(ScriptedServer, NothingScriptedClosesAtOnce)
{
    ScriptedServer server;
    // An empty text means connected and closed without a byte; a failed connection would give "<no
    // connection>" instead.
    EXPECT_EQ(exchange(server, "GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(server.connections(), 1u);
}
