// Who may reach the server: a list of networks (address and prefix length), checked when a
// client connects. The protocol carries no credentials, so this is the line IT draws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace stock {

// A client's address: IPv4 (also when it arrives mapped into IPv6) or IPv6.
struct PeerAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static PeerAddress from(const sockaddr* address);
    // A key for maps: equal for the same address.
    std::string key() const;
    std::string text() const;
    bool isLoopback() const;
};

struct Network {
    PeerAddress base;
    int prefix = 0;

    // "192.168.0.0/24", "10.1.2.3" (one address), "fd00::/8". Host bits are cleared.
    static std::optional<Network> parse(std::string_view text);
    bool contains(const PeerAddress& address) const;
    std::string text() const;
};

class AllowList {
public:
    AllowList() = default;
    explicit AllowList(std::vector<Network> networks) : networks_(std::move(networks)) {}

    // 127.0.0.0/8 and ::1.
    static AllowList loopback();
    // The networks of the machine's own interfaces (loopback included).
    static AllowList localNetworks();

    bool permits(const PeerAddress& address) const;
    // "127.0.0.0/8, ::1/128".
    std::string text() const;

private:
    std::vector<Network> networks_;
};

} // namespace stock
