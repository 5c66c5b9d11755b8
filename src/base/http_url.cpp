/*
 * Takes a request URL apart into strings of its own and puts those parts back together as the
 * bytes of a GET request. The UrlParts from splitUrl feed requestTarget, hostHeader and
 * requestBytes; appendTarget and appendHost hold the formatting, so the separate strings and the
 * whole request agree. isCallableBaseUrl stands apart: it applies a stricter rule straight to the
 * text and builds no parts.
 */
#include "base/http_url.h"

#include "base/ascii.h"

#include <string_view>

namespace http {

namespace {

using plat::isAlpha;
using plat::isDigit;

bool isScheme(std::string_view s)
{
    if (s.empty() || !isAlpha(s[0]))
        return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// The leading slash is tested on the path, because out may already hold "GET ". The trailing one
// is tested on out, so an empty path gives a single "/" and "/a/.." gives "/a/../".
void appendTarget(std::string& out, const UrlParts& parts)
{
    if (!parts.path.starts_with('/'))
        out += '/';
    out += parts.path;
    if (!out.ends_with('/'))
        out += '/';
    out += parts.document;
    if (!parts.query.empty()) {
        out += '?';
        out += parts.query;
    }
}

void appendHost(std::string& out, const UrlParts& parts)
{
    out += parts.host;
    if (parts.port != 0) {
        out += ':';
        out += std::to_string(parts.port);
    }
}

} // namespace

// The URL is taken apart as views into it; only the parts themselves are copied out.
std::optional<UrlParts> splitUrl(const std::string& url)
{
    constexpr auto npos = std::string_view::npos;
    const std::string_view whole(url);
    const auto colon = whole.find(':');
    if (colon == npos || !isScheme(whole.substr(0, colon)))
        return std::nullopt;
    UrlParts p;
    p.scheme = whole.substr(0, colon);
    std::string_view rest = whole.substr(colon + 1);

    // The fragment is cut before the query because a "?" may stand inside it. Both go before the
    // path is split, so a "/" in a query such as "?u=/x" is not taken for the path's last one.
    if (auto hash = rest.rfind('#'); hash != npos) {
        p.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.rfind('?'); question != npos) {
        p.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    std::string_view authority;
    if (rest.starts_with("//")) {
        const auto slash = rest.find('/', 2);
        authority = rest.substr(2, slash == npos ? npos : slash - 2);
        rest.remove_prefix(slash == npos ? rest.size() : slash);
    }

    // The path runs up to and including the last "/", the document after it; a document "." or
    // ".." belongs to the path, which is then all of the rest.
    const auto lastSlash = rest.rfind('/');
    const std::string_view document = lastSlash == npos ? rest : rest.substr(lastSlash + 1);
    if (document == "." || document == "..") {
        p.path = rest;
    } else {
        p.path = lastSlash == npos ? std::string_view() : rest.substr(0, lastSlash + 1);
        p.document = document;
    }

    // User information first, so a ":" in a password is not taken for the port's.
    if (auto at = authority.rfind('@'); at != npos) {
        p.userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    if (auto portColon = authority.rfind(':'); portColon != npos) {
        // An empty port, as in "h:", leaves 0, the same as none. Testing the limit after each
        // digit keeps value at 65535 or less before the next multiplication, so a long run of
        // digits cannot overflow.
        unsigned long value = 0;
        for (char c : authority.substr(portColon + 1)) {
            if (!isDigit(c))
                return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535)
                return std::nullopt;
        }
        p.port = static_cast<uint16_t>(value);
        authority = authority.substr(0, portColon);
    }
    p.host = authority;
    return p;
}

bool isCallableBaseUrl(std::string_view url)
{
    constexpr std::string_view scheme = "http://";
    if (!plat::startsWithNoCase(url, scheme))
        return false;
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    for (char c : url)
        if (c <= ' ' || c > '~' || c == '?' || c == '#' || c == '@')
            return false;
    std::string_view authority = url.substr(scheme.size());
    authority = authority.substr(0, authority.find('/'));
    std::string_view host = authority;
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        const std::string_view port = authority.substr(colon + 1);
        // Five digits at most keep value within 99999, so its range can be checked once, after the
        // loop.
        if (port.empty() || port.size() > 5)
            return false;
        unsigned value = 0;
        for (char c : port) {
            if (!isDigit(c))
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535)
            return false;
    }
    if (host.empty())
        return false;
    for (char c : host)
        if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

std::string requestTarget(const UrlParts& parts)
{
    std::string target;
    appendTarget(target, parts);
    return target;
}

std::string hostHeader(const UrlParts& parts)
{
    std::string host;
    appendHost(host, parts);
    return host;
}

std::string requestBytes(const UrlParts& parts)
{
    std::string out;
    // Room for the longest result: both slashes that appendTarget may add, the "?", and a port as
    // long as ":65535".
    out.reserve(4 + 1 + parts.path.size() + 1 + parts.document.size() + 1 + parts.query.size() + 17
                + parts.host.size() + 6 + 4);
    out += "GET ";
    appendTarget(out, parts);
    out += " HTTP/1.1\r\nHost: ";
    appendHost(out, parts);
    out += "\r\n\r\n";
    return out;
}

} // namespace http
