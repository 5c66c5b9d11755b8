/*
 * Splits a URL into its parts and builds from them the bytes of a GET request. http::get calls
 * splitUrl first, connects to the host and port it yields, then sends what requestBytes assembles
 * from requestTarget and hostHeader. Nothing is kept between calls; the fragment and user
 * information are split off but never sent.
 */
#include "http/http_url.h"

#include "platform/ascii.h"

namespace http {

namespace {

using plat::isAlpha;
using plat::isDigit;

bool isScheme(const std::string& s)
{
    if (s.empty() || !isAlpha(s[0]))
        return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

} // namespace

std::optional<UrlParts> splitUrl(const std::string& url)
{
    UrlParts p;
    const auto colon = url.find(':');
    if (colon == std::string::npos || !isScheme(url.substr(0, colon)))
        return std::nullopt;
    p.scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 1);

    // The fragment goes before the query is looked for, so in "/a?x#y?z" the query is "x" and the
    // fragment "y?z".
    if (auto hash = rest.rfind('#'); hash != std::string::npos) {
        p.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    if (auto question = rest.rfind('?'); question != std::string::npos) {
        p.query = rest.substr(question + 1);
        rest.erase(question);
    }

    std::string authority;
    if (rest.starts_with("//")) {
        const auto slash = rest.find('/', 2);
        authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest.erase(0, slash == std::string::npos ? rest.size() : slash);
    }

    const auto lastSlash = rest.rfind('/');
    p.document = lastSlash == std::string::npos ? rest : rest.substr(lastSlash + 1);
    p.path = lastSlash == std::string::npos ? std::string() : rest.substr(0, lastSlash + 1);
    // A last segment of dots names a directory: "/a/.." becomes path "/a/.." with no document, and
    // requestTarget then closes it as "/a/../".
    if (p.document == "." || p.document == "..") {
        p.path += p.document;
        p.document.clear();
    }

    // User information first, so a ":" in a password is not taken for the port's.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        p.userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    if (auto portColon = authority.rfind(':'); portColon != std::string::npos) {
        const std::string digits = authority.substr(portColon + 1);
        unsigned long value = 0;
        for (char c : digits) {
            if (!isDigit(c))
                return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Checked after each digit, so a long run of digits cannot overflow value.
            if (value > 65535)
                return std::nullopt;
        }
        // "host:" without digits gives 0, the same as no port; http::get then connects to its
        // default.
        p.port = static_cast<uint16_t>(value);
        authority.erase(portColon);
    }
    p.host = authority;
    return p;
}

std::string requestTarget(const UrlParts& parts)
{
    std::string target = parts.path;
    if (!target.starts_with('/'))
        target.insert(target.begin(), '/');
    if (!target.ends_with('/'))
        target += '/';
    target += parts.document;
    if (!parts.query.empty())
        target += '?' + parts.query;
    return target;
}

std::string hostHeader(const UrlParts& parts)
{
    if (parts.port == 0)
        return parts.host;
    return parts.host + ':' + std::to_string(parts.port);
}

std::string requestBytes(const UrlParts& parts)
{
    // Must end with the empty line: http::get inserts extra headers just before these last two
    // bytes.
    return "GET " + requestTarget(parts) + " HTTP/1.1\r\nHost: " + hostHeader(parts) + "\r\n\r\n";
}

} // namespace http
