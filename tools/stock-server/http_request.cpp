#include "http_request.h"

#include "platform/stock_protocol.h"

#include "platform/ascii.h"

#include <charconv>

namespace stock {

namespace {

// Characters of an HTTP token (method and header names).
bool isTokenChar(char c)
{
    if (plat::isAlpha(c) || plat::isDigit(c))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Visible ASCII and bytes above it (UTF-8 in a path is passed on; the handler decides).
bool isTargetChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

bool parseRequestLine(std::string_view line, RequestHead& head)
{
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos)
        return false;
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return false;
    const auto method = line.substr(0, sp1);
    const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto version = line.substr(sp2 + 1);
    if (!isToken(method) || target.empty())
        return false;
    for (const char c : target)
        if (!isTargetChar(c))
            return false;
    if (version == "HTTP/1.1")
        head.keepAlive = true;
    else if (version == "HTTP/1.0")
        head.keepAlive = false;
    else
        return false;
    head.method = std::string(method);
    head.target = std::string(target);
    return true;
}

// True when a comma-separated header value holds the token (any case).
bool hasToken(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (plat::equalsNoCase(plat::trimBlanks(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool parseHeaderLine(std::string_view line, RequestHead& head)
{
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
        return false;
    const auto name = line.substr(0, colon);
    const auto value = plat::trimBlanks(line.substr(colon + 1));
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
            return false;
    if (plat::equalsNoCase(name, "Connection")) {
        if (hasToken(value, "close"))
            head.keepAlive = false;
    } else if (plat::equalsNoCase(name, "Content-Length")) {
        unsigned long long length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
            return false;
        if (length > 0)
            head.hasBody = true;
    } else if (plat::equalsNoCase(name, "Transfer-Encoding")) {
        head.hasBody = true;
    } else if (plat::equalsNoCase(name, protocol::kIdempotencyKeyHeader)) {
        if (head.idempotencyKey)
            return false;
        head.idempotencyKey = std::string(value);
    } else if (plat::equalsNoCase(name, protocol::kCollectorHeader)) {
        if (head.collector)
            return false;
        head.collector = std::string(value);
    }
    return true;
}

std::string_view reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    }
    return "Unknown";
}

} // namespace

HeadParse parseRequestHead(std::string_view buffer)
{
    HeadParse result;
    // Empty lines before a request line are allowed (and skipped) by HTTP.
    std::size_t pos = 0;
    while (pos < buffer.size() && (buffer[pos] == '\r' || buffer[pos] == '\n'))
        ++pos;
    bool first = true;
    for (;;) {
        const auto lf = buffer.find('\n', pos);
        if (lf == std::string_view::npos) {
            if (buffer.size() > kMaxRequestHead)
                result.status = HeadStatus::TooLarge;
            return result;
        }
        if (lf + 1 > kMaxRequestHead) {
            result.status = HeadStatus::TooLarge;
            return result;
        }
        std::string_view line = buffer.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = lf + 1;
        if (line.empty() && !first) {
            result.status = HeadStatus::Complete;
            result.consumed = pos;
            return result;
        }
        const bool ok = first ? parseRequestLine(line, result.head) : parseHeaderLine(line, result.head);
        if (!ok) {
            result.status = HeadStatus::Malformed;
            return result;
        }
        first = false;
    }
}

std::string answerBytes(int status, std::string_view body, bool keepAlive, bool headOnly)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status))
                      + "\r\n";
    if (status == 405)
        out += "Allow: GET\r\n";
    if (!keepAlive)
        out += "Connection: close\r\n";
    out += "Content-Length: " + std::to_string(body.size())
           + "\r\nContent-Type: application/json; charset=utf-8\r\n";
    if (keepAlive)
        out += "Keep-Alive: timeout=5, max=5\r\n";
    out.append(protocol::kIdsHeader).append(": 1\r\n");
    out += "\r\n";
    if (!headOnly)
        out += body;
    return out;
}

} // namespace stock
