#pragma once
// TCP over POSIX sockets, IPv4 only, every wait bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::tcp {

// A host written as four decimal numbers separated by dots is used directly; any other host is
// looked up by name and its first IPv4 address is used. The address is in network byte order.
std::optional<std::uint32_t> resolveIPv4(const std::string& host);

// One connection; closed when the object goes.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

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
    int fd_ = -1;
};

} // namespace plat::tcp
