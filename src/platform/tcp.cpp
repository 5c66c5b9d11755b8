#include "platform/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace plat::tcp {

namespace {

using Clock = std::chrono::steady_clock;

// Four decimal numbers 0-255 separated by dots, nothing else.
std::optional<std::uint32_t> dottedQuad(const std::string& host)
{
    std::uint32_t value = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= host.size() || host[i] != '.')
                return std::nullopt;
            ++i;
        }
        std::size_t digits = 0;
        unsigned number = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9' && digits < 3) {
            number = number * 10 + static_cast<unsigned>(host[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || number > 255)
            return std::nullopt;
        value = (value << 8) | number;
    }
    if (i != host.size())
        return std::nullopt;
    return htonl(value);
}

// Waits for `events` on `fd` until `deadline`, riding over signals.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Rounded up: a wait never ends before its deadline (truncated, it ended up to 1 ms early).
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n > 0)
            return true;  // errors and hang-ups show up in the call that follows
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

namespace {

std::optional<std::uint32_t> systemLookup(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    std::optional<std::uint32_t> address;
    for (addrinfo* a = found; a != nullptr && !address; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addr != nullptr)
            address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return address;
}

std::mutex lookupMutex;
NameLookup& installedLookup()
{
    static NameLookup lookup;
    return lookup;
}

// What a lookup thread hands back; shared, since the thread may outlive the call that gave up.
struct LookupResult {
    std::mutex mutex;
    std::condition_variable done;
    bool ready = false;
    std::optional<std::uint32_t> address;
};

} // namespace

NameLookup setNameLookup(NameLookup lookup)
{
    std::lock_guard lock(lookupMutex);
    return std::exchange(installedLookup(), std::move(lookup));
}

std::optional<std::uint32_t> resolveIPv4(const std::string& host, std::chrono::milliseconds timeout)
{
    if (auto direct = dottedQuad(host))
        return direct;
    if (host.empty())
        return std::nullopt;
    NameLookup lookup;
    {
        std::lock_guard lock(lookupMutex);
        lookup = installedLookup();
    }
    if (!lookup)
        lookup = systemLookup;

    // The system resolver has no time limit a caller can set: it runs on a thread of its own,
    // and a lookup that takes too long is abandoned, not waited for.
    auto result = std::make_shared<LookupResult>();
    try {
        std::thread([result, lookup = std::move(lookup), host] {
            std::optional<std::uint32_t> address;
            try {
                address = lookup(host);
            } catch (...) {
            }
            std::lock_guard lock(result->mutex);
            result->address = address;
            result->ready = true;
            result->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;  // no thread to be had: a failed lookup
    }
    std::unique_lock lock(result->mutex);
    if (!result->done.wait_for(lock, timeout, [&] { return result->ready; }))
        return std::nullopt;
    return result->address;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_), connecting_(other.connecting_),
      connectBy_(other.connectBy_), drained_(other.drained_)
{
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        deadline_ = other.deadline_;
        connecting_ = other.connecting_;
        connectBy_ = other.connectBy_;
        drained_ = other.drained_;
    }
    return *this;
}

Clock::time_point Connection::until(std::chrono::milliseconds timeout) const
{
    const Clock::time_point now = Clock::now();
    return deadline_ - now < timeout ? deadline_ : now + timeout;
}

void Connection::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    connecting_ = false;
    drained_ = true;
}

bool Connection::open(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds timeout)
{
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EINTR) {
        close();
        return false;
    }
    // The outcome comes with the first send or receive; until then its bound is kept here.
    connecting_ = true;
    connectBy_ = until(timeout);
    return true;
}

bool Connection::finishConnect()
{
    connecting_ = false;
    int error = 0;
    socklen_t length = sizeof error;
    if (!waitFor(fd_, POLLOUT, connectBy_) || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0
        || error != 0) {
        close();
        return false;
    }
    return true;
}

bool Connection::sendAll(std::string_view data, std::chrono::milliseconds timeout)
{
    if (fd_ < 0)
        return false;
    if (data.empty() && connecting_)
        return finishConnect();
    // Sent at once when there is room, which a new connection always has: a wait only follows a
    // send that found none, or found the connection not made yet (its own bound, then the
    // connection's outcome).
    while (!data.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
        const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            connecting_ = false;
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (connecting_)
                close();  // the connection was refused or failed, as open() would have found
            return false;
        }
        if (connecting_ ? !finishConnect() : !waitFor(fd_, POLLOUT, until(timeout)))
            return false;
    }
    return true;
}

long Connection::receive(char* buffer, std::size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = until(timeout);
    if (fd_ < 0 || Clock::now() >= deadline_ || (connecting_ && !finishConnect()))
        return -1;
    // The socket does not block. After a receive that emptied what had arrived (and before the
    // first) the wait comes first: the answer is still on its way. After a full piece more is
    // nearly always there, so the socket is asked at once: while a large answer streams in, a
    // wait per piece would double the system calls of reading it.
    if (drained_ && !waitFor(fd_, POLLIN, deadline))
        return -1;
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, size, 0);
        if (got >= 0) {
            drained_ = static_cast<std::size_t>(got) < size;
            return static_cast<long>(got);
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (errno != EINTR && !waitFor(fd_, POLLIN, deadline))
            return -1;
    }
}

} // namespace plat::tcp
