/*
 * Relays TCP between a client and a server on loopback and can break the exchange at chosen
 * moments. One thread owns the listening socket and starts a relay thread for each connection it
 * accepts; that thread connects to the server and copies bytes both ways until either side ends.
 * The test's calls change shared fields under mutex_, and the threads report back through
 * changed_. Shutdown uses both changed_ and a pipe, since a thread may be waiting on either.
 */
#include "support/fault_proxy.h"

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

int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by
        // default end the whole test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take part of the data: of 100 bytes with 60 taken, the next round sends the
        // other 40.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

FaultProxy::FaultProxy(std::uint16_t serverPort) : serverPort_(serverPort)
{
    listenFd_ = listenOnLoopback(0);
    if (listenFd_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("fault proxy: cannot listen");
    port_ = boundPort(listenFd_);
    // Started last, as the thread uses the socket, the pipe and port_ without waiting for the
    // constructor to end.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    const char byte = 's';
    // The byte is never read, so the pipe stays readable and one write ends the poll of every
    // thread.
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &byte, 1);
    // Joined before threads_ is taken, so no relay thread can be added after the swap.
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    // Joined outside the lock: a relay thread may still need mutex_ to finish.
    for (std::thread& t : threads) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

std::string FaultProxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FaultProxy::answers(Answer what, std::string match)
{
    std::lock_guard lock(mutex_);
    answer_ = what;
    match_ = std::move(match);
}

void FaultProxy::refuse()
{
    std::unique_lock lock(mutex_);
    listening_ = false;
    // Waiting gives up the mutex, which the accept thread needs to close the socket.
    changed_.wait(lock, [this] { return listenFd_ < 0; });
}

void FaultProxy::listen()
{
    std::unique_lock lock(mutex_);
    listening_ = true;
    changed_.wait(lock, [this] { return listenFd_ >= 0; });
}

std::size_t FaultProxy::dropped() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t FaultProxy::held() const
{
    std::lock_guard lock(mutex_);
    return held_;
}

bool FaultProxy::waitDropped(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    // The count runs from construction: after two losses, waiting for 2 returns true at once.
    return changed_.wait_for(lock, limit, [&] { return dropped_ >= count; });
}

bool FaultProxy::waitHeld(std::size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
}

void FaultProxy::release()
{
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    changed_.notify_all();
}

std::size_t FaultProxy::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

bool FaultProxy::stopped() const
{
    pollfd p{stopPipe_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void FaultProxy::acceptLoop()
{
    for (;;) {
        {
            // The listening socket follows what the test asked for; only this thread touches it.
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (!listening_ && listenFd_ >= 0) {
                ::close(listenFd_);
                listenFd_ = -1;
                changed_.notify_all();
            } else if (listening_ && listenFd_ < 0) {
                // The same port keeps url() valid; if the bind fails, the next round tries again.
                listenFd_ = listenOnLoopback(port_);
                if (listenFd_ >= 0) changed_.notify_all();
            }
        }
        pollfd p[2] = {{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // The 20 ms limit is how a change of listening_ gets noticed, as refuse() and listen() do
        // not write to the pipe.
        if (::poll(p, listenFd_ >= 0 ? 2 : 1, 20) <= 0) continue;
        if (p[0].revents != 0) return;
        if (listenFd_ < 0 || (p[1].revents & POLLIN) == 0) continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        ++connections_;
        threads_.emplace_back([this, client] { serve(client); });
    }
}

void FaultProxy::serve(int client)
{
    const int server = connectTo(serverPort_);
    if (server < 0) {
        ::close(client);
        return;
    }
    std::string head;  // the request's bytes until the answer begins
    bool decided = false;
    Answer what = Answer::Pass;
    char buffer[65536];
    for (;;) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[2].revents != 0) break;
        if (p[0].revents != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (!decided) {
                head.append(buffer, static_cast<std::size_t>(n));
                // A request lost on the way: its head complete, it never reaches the server.
                std::unique_lock lock(mutex_);
                // Looks at the whole head so far, as the blank line or the match may arrive split
                // between two reads.
                if (answer_ == Answer::DropRequest && head.find("\r\n\r\n") != std::string::npos
                    && (match_.empty() || head.find(match_) != std::string::npos)) {
                    ++dropped_;
                    changed_.notify_all();
                    break;
                }
            }
            if (!sendAll(server, buffer, static_cast<std::size_t>(n))) break;
        }
        if (p[1].revents != 0) {
            const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (!decided) {
                // Decided once per connection, at the server's first bytes; whatever follows on
                // the same connection passes unchanged.
                decided = true;
                std::unique_lock lock(mutex_);
                if (match_.empty() || head.find(match_) != std::string::npos) what = answer_;
                if (what == Answer::Drop) {
                    ++dropped_;
                    changed_.notify_all();
                    break;
                }
                if (what == Answer::Hold) {
                    ++held_;
                    changed_.notify_all();
                    const std::size_t generation = generation_;
                    // Only a release() after this point counts: held at generation 0, the answer
                    // goes on when it becomes 1, and one held later waits for 2. Waiting gives up
                    // the mutex, so other connections keep moving.
                    changed_.wait(lock, [&] { return stopping_ || generation_ != generation; });
                    if (stopping_) break;
                }
            }
            if (!sendAll(client, buffer, static_cast<std::size_t>(n))) break;
        }
    }
    ::close(server);
    ::close(client);
}

} // namespace testsupport
