/*
 * Serves canned HTTP answers on a loopback port from one background thread. Answers are stored by
 * request target under a mutex; the thread accepts a connection, looks up the target, sends the
 * stored bytes and closes. Connections are handled one after another, so a slow client delays the
 * next. A pipe wakes the thread when the server is destroyed. The two free functions build
 * complete answers, headers included, ready to be stored.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace bench {

LoopbackServer::LoopbackServer()
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one; getsockname then reads it back into the
    // same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || ::listen(listenFd_, 128) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0
        || ::pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    // Started last, since run() uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer()
{
    // The byte makes the pipe readable and ends the poll in run(). The descriptors are closed only
    // after the join, because the thread uses them until then.
    const char c = 0;
    (void)!::write(stopPipe_[1], &c, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

std::string LoopbackServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::answer(const std::string& target, std::string bytes)
{
    std::lock_guard lock(mutex_);
    answers_[target] = std::move(bytes);
}

std::uint64_t LoopbackServer::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void LoopbackServer::run()
{
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        // Checked before accepting, so a stop request wins over waiting connections.
        if (p[1].revents)
            return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd);
            ::close(fd);
        }
    }
}

void LoopbackServer::serve(int fd)
{
    std::string request;
    char buf[4096];
    // Searching the whole accumulated text finds the blank line even when it is split between two
    // reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, static_cast<std::size_t>(n));
    }
    // "GET <target> HTTP/1.1"
    const std::size_t a = request.find(' ');
    const std::size_t b = request.find(' ', a + 1);
    // For "GET /a HTTP/1.1", a is 3 and b is 6, which gives the two characters "/a".
    const std::string_view target = std::string_view(request).substr(a + 1, b - a - 1);

    static const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    const std::string* bytes = &notFound;
    {
        std::lock_guard lock(mutex_);
        // Counts requests whose headers arrived in full, including those answered with 404.
        ++connections_;
        if (auto it = answers_.find(target); it != answers_.end())
            bytes = &it->second;  // answers are set before the runs and never change during one
    }
    std::string_view rest(*bytes);
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed at once, as a server answering "Connection: close" does: the connection then waits
    // out TIME_WAIT on the server's side, and the clients' ports are free again at once. (Leaving
    // the first close to the clients filled the loopback port range within a run and made every
    // connect search for a port.)
}

std::string answerWithLength(std::string_view json)
{
    std::string s = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                    + std::to_string(json.size()) + "\r\n\r\n";
    s.append(json);
    return s;
}

std::string answerChunked(std::string_view json, std::size_t chunk)
{
    std::string s = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size must not be zero. Eight bytes per chunk cover the framing at 8192: "2000" and
    // two line ends.
    s.reserve(json.size() + json.size() / chunk * 8 + 128);
    char size[32];
    for (std::size_t i = 0; i < json.size(); i += chunk) {
        // The last chunk may be shorter: 20000 bytes in chunks of 8192 give sizes 2000, 2000 and
        // e20 in hexadecimal.
        const std::size_t n = std::min(chunk, json.size() - i);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        s += size;
        s.append(json.substr(i, n));
        s += "\r\n";
    }
    // The zero-length chunk ends the body; an empty text yields only this.
    s += "0\r\n\r\n";
    return s;
}

} // namespace bench
