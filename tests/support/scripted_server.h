#pragma once
// A TCP server on 127.0.0.1 for tests: records the exact bytes of each request and answers each
// connection with a script of steps (send bytes, pause, close, stay silent). It serves one
// connection at a time on a thread of its own, so tests call the client synchronously.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

struct Step {
    enum class Kind { Send, Pause, Close, Silent, Repeat };
    Kind kind = Kind::Close;
    std::string bytes;
    std::chrono::milliseconds pause{0};
};

Step Send(std::string bytes);
Step Pause(int milliseconds);
Step Close();
// Says nothing more until the client closes the connection (or the server goes).
Step StaySilent();
// Sends `bytes` again and again until the client goes away: an answer that never ends.
Step SendForever(std::string bytes);
// Sends `bytes` one at a time, pausing `everyMs` after each: a server that trickles.
std::vector<Step> Trickle(const std::string& bytes, int everyMs);

// The steps for one connection. A script that ends without Close() closes the connection too.
using Script = std::vector<Step>;

// A whole answer with status 200, "Content-Type: application/json" and "Content-Length".
std::string jsonAnswer(std::string_view json);

class ScriptedServer {
public:
    using Handler = std::function<Script(const std::string& request)>;

    // Listening once constructed, on `port` or on an ephemeral one; throws when it cannot bind.
    explicit ScriptedServer(std::uint16_t port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Which script answers a connection: the next queued one; else the handler's answer to the
    // request; else the script for all; else the connection is closed at once.
    void script(Script steps);          // queued for one connection
    void reply(std::string raw);        // queues {Send(raw)}
    void replyJson(std::string_view json);  // queues {Send(jsonAnswer(json))}
    void scriptAll(Script steps);
    void onRequest(Handler handler);

    // Stops listening, so connections are refused, and listens again on the same port. Both wait
    // until the server has done it (after the connection in progress, if any).
    void refuse();
    bool listen();

    // The exact bytes the client sent on each connection so far, in order.
    std::vector<std::string> requests() const;
    std::size_t connections() const;

    // A port on 127.0.0.1 where nothing listens.
    static std::uint16_t unusedPort();

private:
    void run();
    void serve(int fd);
    Script pick(const std::string& request);
    void record(std::size_t index, const char* data, std::size_t size);
    bool stopping(int timeoutMs) const;  // waits up to timeoutMs for the stop signal
    void wake();

    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};  // state changes; drained by the accept loop
    int stopPipe_[2] = {-1, -1};  // written once, never drained: every wait sees it

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool wantListening_ = true;
    bool listening_ = true;
    bool listenFailed_ = false;
    std::deque<Script> queue_;
    Script all_;
    bool hasAll_ = false;
    Handler handler_;
    std::vector<std::string> requests_;

    std::thread thread_;
};

} // namespace testsupport
