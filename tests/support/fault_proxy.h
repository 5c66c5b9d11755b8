#pragma once
// A TCP proxy on 127.0.0.1 in front of a server on 127.0.0.1, for fault tests: it passes the bytes
// both ways, and on request loses the server's answers (the server acted, the client never hears
// it), holds them until the test lets them go, or refuses connections as a server out of reach
// does. Each connection runs on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FaultProxy {
public:
    // What happens to the answer (or the request) of a request whose head contains the chosen text.
    enum class Answer {
        Pass,  // goes on to the client
        Drop,  // once the server has begun to answer, both connections are closed
        Hold,  // kept until release(); the client waits
        DropRequest,  // the request itself is lost: once its head has come, both connections close
    };

    // Listening once constructed, on an ephemeral port; throws when it cannot bind.
    explicit FaultProxy(std::uint16_t serverPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>": the base URL a collector keeps to reach the server through it.
    std::string url() const;

    // From the next answer on: what happens to answers of requests whose head contains `match`
    // (any request for an empty text); other answers pass.
    void answers(Answer what, std::string match = {});

    // Stops listening, so connections are refused as by a machine where nothing listens; and
    // listens again on the same port. Connections under way go on.
    void refuse();
    void listen();

    // Answers lost and answers held so far.
    std::size_t dropped() const;
    std::size_t held() const;
    // Waits until `count` answers were lost (or held); false when the time ran out first.
    bool waitDropped(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitHeld(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Held answers go on to their clients (where the client is still there).
    void release();
    // Connections accepted so far.
    std::size_t connections() const;

private:
    void acceptLoop();
    void serve(int client);
    bool stopped() const;

    std::uint16_t serverPort_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};  // written once at the end: every wait sees it

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Answer answer_ = Answer::Pass;
    std::string match_;
    bool listening_ = true;
    bool stopping_ = false;
    std::size_t generation_ = 0;  // of release()
    std::size_t dropped_ = 0;
    std::size_t held_ = 0;
    std::size_t connections_ = 0;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

} // namespace testsupport
