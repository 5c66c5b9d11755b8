/*
 * Decides whether an address is permitted by comparing it with a list of networks, given as text
 * or read from the machine's interfaces. Both families share one byte array and a v6 flag, with
 * IPv4 in the first four bytes. Networks are stored with their host bits cleared; contains()
 * relies on it, since it clears the same bits of the address and compares all the bytes.
 */
#include "net/allow_list.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace stock {

namespace {

// Bits set in a netmask, counted from the top.
int prefixOf(const PeerAddress& mask)
{
    int bits = 0;
    for (const auto byte : mask.bytes) {
        for (int b = 7; b >= 0; --b) {
            if (!(byte & (1 << b)))
                return bits;
            ++bits;
        }
    }
    return bits;
}

int width(const PeerAddress& a)
{
    return a.v6 ? 128 : 32;
}

void clearHostBits(PeerAddress& a, int prefix)
{
    const int bytes = width(a) / 8;
    for (int i = 0; i < bytes; ++i) {
        const int keep = std::min(8, std::max(0, prefix - i * 8));
        a.bytes[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    }
}

} // namespace

PeerAddress PeerAddress::from(const sockaddr* address)
{
    PeerAddress p;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(p.bytes.data(), &in->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        // A dual-stack socket reports an IPv4 client as ::ffff:a.b.c.d. Taken as IPv6 it would
        // match no IPv4 network, so its last four bytes become a plain IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            std::memcpy(p.bytes.data(), in6->sin6_addr.s6_addr + 12, 4);
        } else {
            p.v6 = true;
            std::memcpy(p.bytes.data(), in6->sin6_addr.s6_addr, 16);
        }
    }
    return p;
}

// Raw bytes, not printable text: 5 characters for IPv4, 17 for IPv6. Zero bytes may occur, hence
// the explicit lengths.
std::string PeerAddress::key() const
{
    return std::string(1, v6 ? '6' : '4')
           + std::string(reinterpret_cast<const char*>(bytes.data()), v6 ? 16 : 4);
}

std::string PeerAddress::text() const
{
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

bool PeerAddress::isLoopback() const
{
    if (!v6)
        return bytes[0] == 127;
    static const std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == one;
}

std::optional<Network> Network::parse(std::string_view text)
{
    const auto slash = text.find('/');
    // inet_pton needs a terminated string, which a view does not promise. Without a slash this is
    // the whole text.
    const std::string address(text.substr(0, slash));
    Network n;
    if (inet_pton(AF_INET, address.c_str(), n.base.bytes.data()) == 1) {
        n.base.v6 = false;
    } else if (inet_pton(AF_INET6, address.c_str(), n.base.bytes.data()) == 1) {
        n.base.v6 = true;
    } else {
        return std::nullopt;
    }
    // Without a slash the network is that single address.
    n.prefix = width(n.base);
    if (slash != std::string_view::npos) {
        const auto digits = text.substr(slash + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n.prefix);
        // from_chars stops quietly at the first character that is no digit, so the end is checked
        // too: "/24x" is refused, as are "/", "/-1" and "/33" on IPv4.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()
            || n.prefix < 0 || n.prefix > width(n.base))
            return std::nullopt;
    }
    clearHostBits(n.base, n.prefix);
    return n;
}

bool Network::contains(const PeerAddress& address) const
{
    if (address.v6 != base.v6)
        return false;
    PeerAddress a = address;
    clearHostBits(a, prefix);
    return a.bytes == base.bytes;
}

std::string Network::text() const
{
    return base.text() + "/" + std::to_string(prefix);
}

AllowList AllowList::loopback()
{
    return AllowList({*Network::parse("127.0.0.0/8"), *Network::parse("::1/128")});
}

// A snapshot of the interfaces at the time of the call. If they cannot be read, only loopback is
// in the list.
AllowList AllowList::localNetworks()
{
    std::vector<Network> networks;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            // An interface may have no address, and getifaddrs then gives a null pointer.
            if (!i->ifa_addr || !i->ifa_netmask)
                continue;
            const int family = i->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6)
                continue;
            Network n;
            n.base = PeerAddress::from(i->ifa_addr);
            n.prefix = prefixOf(PeerAddress::from(i->ifa_netmask));
            clearHostBits(n.base, n.prefix);
            bool known = false;
            for (const auto& other : networks)
                known = known || (other.base.v6 == n.base.v6 && other.base.bytes == n.base.bytes
                                  && other.prefix == n.prefix);
            if (!known)
                networks.push_back(n);
        }
        freeifaddrs(list);
    }
    // Loopback is local whatever the interfaces say.
    for (const auto& n : loopback().networks_) {
        bool known = false;
        for (const auto& other : networks)
            known = known || other.text() == n.text();
        if (!known)
            networks.push_back(n);
    }
    return AllowList(std::move(networks));
}

// One match is enough, and an empty list permits nobody.
bool AllowList::permits(const PeerAddress& address) const
{
    for (const auto& n : networks_)
        if (n.contains(address))
            return true;
    return false;
}

std::string AllowList::text() const
{
    std::string out;
    for (const auto& n : networks_) {
        if (!out.empty())
            out += ", ";
        out += n.text();
    }
    return out;
}

} // namespace stock
