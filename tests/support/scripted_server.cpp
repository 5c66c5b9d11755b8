/*
 * Plays scripted answers to clients on loopback, one connection at a time on a single thread. That
 * thread accepts a connection, records the request, asks pick() for a script and carries out its
 * steps before it accepts the next. Test calls leave their wishes in fields guarded by mutex_;
 * those that open or close the listener also write to a wake pipe and wait on changed_. A second
 * pipe, written once by the destructor, interrupts the polls.
 */
#include "support/scripted_server.h"

#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Ends the reading of a head that has no empty line; the script is then chosen from what has come.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

} // namespace

Step Send(std::string bytes) { return {Step::Kind::Send, std::move(bytes), {}}; }
Step Pause(int milliseconds) { return {Step::Kind::Pause, {}, std::chrono::milliseconds(milliseconds)}; }
Step Close() { return {Step::Kind::Close, {}, {}}; }
Step StaySilent() { return {Step::Kind::Silent, {}, {}}; }
Step SendForever(std::string bytes) { return {Step::Kind::Repeat, std::move(bytes), {}}; }

// "ab" every 10 ms becomes send a, pause 10, send b, pause 10; the pause after the last byte
// delays the close as well.
std::vector<Step> Trickle(const std::string& bytes, int everyMs)
{
    std::vector<Step> steps;
    for (char c : bytes) {
        steps.push_back(Send(std::string(1, c)));
        steps.push_back(Pause(everyMs));
    }
    return steps;
}

std::string jsonAnswer(std::string_view json)
{
    // The length counts bytes, not characters: "{}" gives 2, and an accented letter in UTF-8
    // counts as 2.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size())
           + "\r\n\r\n" + std::string(json);
}

ScriptedServer::ScriptedServer(std::uint16_t port)
{
    listenFd_ = listenOnLoopback(port, 16);
    if (listenFd_ < 0 || ::pipe2(wakePipe_, O_CLOEXEC) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    port_ = boundPort(listenFd_);
    // Started last, since run() uses the listener and both pipes straight away.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer()
{
    const char byte = 's';
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &byte, 1);
    // The descriptors are closed after the join, as the thread polls them until it returns.
    thread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    for (int fd : {wakePipe_[0], wakePipe_[1], stopPipe_[0], stopPipe_[1]})
        ::close(fd);
}

std::string ScriptedServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ScriptedServer::script(Script steps)
{
    std::lock_guard lock(mutex_);
    // Each connection takes one script from the front, so scripts are used up in the order they
    // were added.
    queue_.push_back(std::move(steps));
}

void ScriptedServer::reply(std::string raw) { script({Send(std::move(raw))}); }

void ScriptedServer::replyJson(std::string_view json) { reply(jsonAnswer(json)); }

void ScriptedServer::scriptAll(Script steps)
{
    std::lock_guard lock(mutex_);
    all_ = std::move(steps);
    hasAll_ = true;
}

// The handler runs on the server's thread. It must not call refuse() or listen(), which wait for
// that same thread.
void ScriptedServer::onRequest(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void ScriptedServer::wake()
{
    const char byte = 'w';
    [[maybe_unused]] auto n = ::write(wakePipe_[1], &byte, 1);
}

void ScriptedServer::refuse()
{
    std::unique_lock lock(mutex_);
    wantListening_ = false;
    wake();
    // Waiting gives up the mutex that run() needs. A connection being served is finished first, so
    // its script can delay the return.
    changed_.wait(lock, [this] { return !listening_; });
}

bool ScriptedServer::listen()
{
    std::unique_lock lock(mutex_);
    wantListening_ = true;
    // Cleared so that a failure from an earlier call does not end this wait.
    listenFailed_ = false;
    wake();
    changed_.wait(lock, [this] { return listening_ || listenFailed_; });
    return listening_;
}

std::vector<std::string> ScriptedServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedServer::connections() const
{
    std::lock_guard lock(mutex_);
    // Each accepted connection gets an entry, even one that sends nothing.
    return requests_.size();
}

std::uint16_t ScriptedServer::unusedPort()
{
    const int fd = listenOnLoopback(0, 16);
    if (fd < 0)
        throw std::runtime_error("scripted server: cannot bind 127.0.0.1");
    // The socket is closed again, so a connection to this port is refused for as long as nobody
    // else binds it.
    const std::uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

bool ScriptedServer::stopping(int timeoutMs) const
{
    pollfd p{stopPipe_[0], POLLIN, 0};
    // Serves as a sleep that shutdown can cut short: false after the full time, true as soon as
    // the stop byte is there.
    return ::poll(&p, 1, timeoutMs) > 0;
}

void ScriptedServer::run()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!wantListening_ && listenFd_ >= 0) {
                ::close(listenFd_);
                listenFd_ = -1;
            } else if (wantListening_ && listenFd_ < 0) {
                listenFd_ = listenOnLoopback(port_, 16);
                // Lets listen() return false instead of waiting on when the port has been taken
                // meanwhile.
                listenFailed_ = listenFd_ < 0;
            }
            listening_ = listenFd_ >= 0;
        }
        changed_.notify_all();

        pollfd fds[3] = {{stopPipe_[0], POLLIN, 0}, {wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // The listener comes last in the array so that it can be left out while there is none.
        if (::poll(fds, listenFd_ >= 0 ? 3 : 2, -1) < 0)
            continue;
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents != 0) {
            char drain[64];
            // Several wakes may be taken in one read; none is lost, since the next round looks at
            // wantListening_ itself.
            [[maybe_unused]] auto n = ::read(wakePipe_[0], drain, sizeof drain);
            continue;
        }
        if (listenFd_ >= 0 && fds[2].revents != 0) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve(fd);
        }
    }
}

void ScriptedServer::record(std::size_t index, const char* data, std::size_t size)
{
    // The lock is for requests(), which copies the list from the test's thread. Entries are only
    // ever added, so the index stays valid.
    std::lock_guard lock(mutex_);
    requests_[index].append(data, size);
}

// Queued scripts come first, then the handler, then the script for all; with none of them the
// empty script closes the connection without an answer.
Script ScriptedServer::pick(const std::string& request)
{
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
            Script next = std::move(queue_.front());
            queue_.pop_front();
            return next;
        }
        if (!handler_ && hasAll_)
            return all_;
        // Copied so that it runs without the lock and may itself call script() or requests().
        handler = handler_;
    }
    if (handler)
        return handler(request);
    return {};
}

void ScriptedServer::serve(int fd)
{
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        // Added before any byte is read, so connections() counts a client as soon as its turn
        // comes.
        requests_.emplace_back();
    }
    char buffer[4096];
    bool peerClosed = false;

    // The request head: up to the empty line, the client closing, or a size no test sends.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        if (fds[1].revents != 0) {
            ::close(fd);
            return;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            // The script still runs for a client that closed early, with whatever part of the
            // request came.
            peerClosed = true;
            break;
        }
        // A read may bring part of the body along, so the handler can see bytes after the empty
        // line.
        head.append(buffer, static_cast<std::size_t>(got));
        record(index, buffer, static_cast<std::size_t>(got));
    }

    const Script steps = pick(head);
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::Close)
            break;
        if (step.kind == Step::Kind::Send) {
            std::string_view rest = step.bytes;
            while (!rest.empty()) {
                const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR)
                    continue;
                if (sent <= 0)
                    break;
                rest.remove_prefix(static_cast<std::size_t>(sent));
            }
            // The inner break left only the send loop; bytes left over mean that the remaining
            // steps have no one to go to.
            if (!rest.empty())
                break;  // the client went away
        } else if (step.kind == Step::Kind::Repeat) {
            // Each send waits for room, or for the server to stop.
            std::size_t at = 0;
            for (;;) {
                pollfd fds[2] = {{fd, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno == EINTR)
                    continue;
                // Empty bytes end here too, as the remainder below would divide by zero.
                if (fds[1].revents != 0 || step.bytes.empty())
                    break;
                // Without blocking, even if the room poll reported is too small, so the loop gets
                // back to watching the stop pipe.
                const ssize_t sent = ::send(fd, step.bytes.data() + at, step.bytes.size() - at,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                    continue;
                if (sent <= 0)
                    break;  // the client went away
                // Carries on where the last send ended: with "abcd" and 3 bytes taken, at is 3;
                // the next send takes "d" and at returns to 0.
                at = (at + static_cast<std::size_t>(sent)) % step.bytes.size();
            }
            break;
        } else if (step.kind == Step::Kind::Pause) {
            if (stopping(static_cast<int>(step.pause.count())))
                break;
        } else if (step.kind == Step::Kind::Silent) {
            // Keeps reading so that a client's close is noticed; what it sends meanwhile is added
            // to its recorded request.
            while (!peerClosed) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 && errno == EINTR)
                    continue;
                if (fds[1].revents != 0)
                    break;
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    peerClosed = true;
                else
                    record(index, buffer, static_cast<std::size_t>(got));
            }
            break;
        }
    }

    // Take in whatever else the client sent: closing on unread bytes would reset the connection
    // and could throw away the answer before the client has read it.
    while (!peerClosed) {
        // MSG_DONTWAIT takes what has already arrived and ends at once when there is no more, so a
        // client that keeps its side open does not hold up the close.
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            break;
        record(index, buffer, static_cast<std::size_t>(got));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

} // namespace testsupport
