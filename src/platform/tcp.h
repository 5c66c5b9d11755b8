#pragma once
// TCP over POSIX sockets, IPv4 only, every wait bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plat::tcp {

// A host written as four decimal numbers separated by dots is used directly; any other host is
// looked up by name and its first IPv4 address is used. The address is in network byte order.
// The lookup runs on a helper thread: one that has not answered within `timeout` fails here and
// is left to end on its own.
std::optional<std::uint32_t> resolveIPv4(const std::string& host, std::chrono::milliseconds timeout);

// The name lookup itself, blocking (the system resolver by default). Tests put in one that never
// answers; an empty function puts the system resolver back. Returns the one it replaces.
using NameLookup = std::function<std::optional<std::uint32_t>(const std::string& host)>;
NameLookup setNameLookup(NameLookup lookup);

// One connection; closed when the object goes.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // No wait of this connection goes past `deadline`: a call bounded as a whole.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

    // Starts connecting to `address` (network byte order); false when that fails at once. A
    // connection still being made is waited for, within `timeout`, by the first send or receive,
    // which fails when it is refused, fails or is not made in time: on loopback and on a near
    // server it is made by then, and the request goes out without a wait of its own.
    bool open(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds timeout);

    // Sends all of `data`; each wait for room is bounded by `timeout`.
    bool sendAll(std::string_view data, std::chrono::milliseconds timeout);

    // Receives at most `size` bytes into `buffer`: the count (> 0), 0 when the peer has closed the
    // connection, -1 on an error or when nothing came within `timeout`.
    long receive(char* buffer, std::size_t size, std::chrono::milliseconds timeout);

    bool isOpen() const { return fd_ >= 0; }
    void close();

private:
    std::chrono::steady_clock::time_point until(std::chrono::milliseconds timeout) const;
    // Waits for a connection still being made; false when it is not made.
    bool finishConnect();

    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool connecting_ = false;  // connect() has not told its outcome yet
    std::chrono::steady_clock::time_point connectBy_;
    // The last receive emptied what had arrived (or none was made yet): the next one waits first
    // instead of asking the socket for bytes that are most likely not there.
    bool drained_ = true;
};

} // namespace plat::tcp
