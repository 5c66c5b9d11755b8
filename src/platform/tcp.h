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

    // Connects to `address` (network byte order); false when refused, failed or not done in time.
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

    int fd_ = -1;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

} // namespace plat::tcp
