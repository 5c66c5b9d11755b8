// The stock server's connection table, on a real server on loopback with a small table and a
// handler of the test's own: who is closed to let a real request in, and when it is refused.

#include "net/http_server.h"
#include "log/log.h"
#include "support/loopback_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using stock::ConnectionLimits;
using stock::HttpServer;
using stock::Reply;

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json; charset=utf-8\r\n"
                            "Keep-Alive: timeout=5, max=5\r\n\r\n{}";

using testsupport::connectFrom;

void sendAll(int fd, const std::string& bytes)
{
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Reads until the answer's body is complete (or the connection ends).
std::string readAnswer(int fd)
{
    std::string in;
    char buf[4096];
    for (;;) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto at = in.find("Content-Length: ");
            if (at != std::string::npos && in.size() >= end + 4 + std::stoul(in.substr(at + 16)))
                return in;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return in;
        in.append(buf, static_cast<size_t>(n));
    }
}

// True when the server has closed the connection (waits for it up to a few seconds).
bool closedByServer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

bool stillOpen(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kLastRequest = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

class ConnectionTableTest : public ::testing::Test {
protected:
    void start(ConnectionLimits limits)
    {
        server_ = std::make_unique<HttpServer>(
            [this](std::string_view, std::string_view, const stock::RequestHead&) {
                std::unique_lock lock(mutex_);
                ++running_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !hold_; });
                --running_;
                return Reply{200, "{}", {}};
            },
            limits, log_);
        port_ = server_->listen("127.0.0.1", 0);
        server_->allow(stock::AllowList::loopback());
        thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override
    {
        release();
        for (const int fd : open_)
            close(fd);
        if (server_) {
            server_->stop();
            thread_.join();
        }
    }

    int open(const char* source)
    {
        const int fd = connectFrom(port_, source);
        EXPECT_GE(fd, 0);
        open_.push_back(fd);
        return fd;
    }

    void holdRequests()
    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }

    void waitRunning(int n)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_ >= n; });
    }

    void release()
    {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

    stock::Log log_{true};
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::vector<int> open_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    int running_ = 0;
};

TEST_F(ConnectionTableTest, WhenFullTheIdleAreClosedFirstOldestFirst)
{
    ConnectionLimits limits;
    limits.total = 6;
    start(limits);

    // Full: four that never sent anything, one between keep-alive requests, one trickling.
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i)
        silent.push_back(open("127.0.0.5"));
    const int kept = open("127.0.0.6");
    sendAll(kept, kRequest);
    EXPECT_EQ(readAnswer(kept), kAnswer);
    const int trickling = open("127.0.0.7");
    sendAll(trickling, "GET /x HTTP/1.1\r\nHo");

    // Each real request gets in by closing the oldest idle connection.
    for (int i = 0; i < 4; ++i) {
        const int fd = open("127.0.0.1");
        sendAll(fd, kLastRequest);
        EXPECT_EQ(readAnswer(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_TRUE(closedByServer(silent[i])) << i;
    }
    EXPECT_TRUE(stillOpen(kept));
    const int last = open("127.0.0.1");
    sendAll(last, kLastRequest);
    EXPECT_EQ(readAnswer(last).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(closedByServer(kept));
    // A request under way is not cut while idle connections are there to close.
    EXPECT_TRUE(stillOpen(trickling));
}

TEST_F(ConnectionTableTest, RefusesOnlyWhenEveryPlaceHoldsARealRequest)
{
    ConnectionLimits limits;
    limits.total = 3;
    limits.perAddress = 2;
    // Each held request holds its event loop: room for all three.
    limits.ioThreads = 4;
    start(limits);
    holdRequests();

    // One address may not take more than its share: with each of its places busy with a
    // request, its next connection is refused.
    const int a1 = open("127.0.0.8");
    const int a2 = open("127.0.0.8");
    for (const int fd : {a1, a2})
        sendAll(fd, kRequest);
    waitRunning(2);
    const std::string refused = readAnswer(open("127.0.0.8"));
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("deste endere"), std::string::npos) << refused;

    // Three requests in progress fill the table: the next client is told the server is busy.
    const int b = open("127.0.0.9");
    sendAll(b, kRequest);
    waitRunning(3);
    const std::string busy = readAnswer(open("127.0.0.10"));
    EXPECT_EQ(busy.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << busy;
    EXPECT_NE(busy.find("{\"error\":\"Servidor ocupado: "), std::string::npos) << busy;

    release();
    for (const int fd : {a1, a2, b})
        EXPECT_EQ(readAnswer(fd), kAnswer);
}

// A site behind one NAT is one address: its collectors' connections left idle past its share
// give way to its new ones, the oldest first, and another address's are not touched.
TEST_F(ConnectionTableTest, AnAddressAtItsShareClosesItsOwnIdleConnectionsFirst)
{
    ConnectionLimits limits;
    limits.perAddress = 4;
    limits.idleTimeout = std::chrono::seconds(60);
    start(limits);

    const int other = open("127.0.0.9");
    std::vector<int> idle;
    for (int i = 0; i < 12; ++i)
        idle.push_back(open("127.0.0.1"));
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const int fd = open("127.0.0.1");
        sendAll(fd, kLastRequest);
        EXPECT_EQ(readAnswer(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(closedByServer(idle[i])) << i;
    EXPECT_TRUE(stillOpen(other));
}

} // namespace
