// The web's small print for the office console: what a request and an answer carry, escaping of
// every value put in a page, and the reading of query strings, form bodies, cookies and file
// uploads (multipart/form-data).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stock::console {

struct Request {
    std::string method;
    std::string target;  // path and query, as received
    std::string host;    // the Host header
    std::string cookie;
    std::string origin;
    std::string referer;
    std::string contentType;
    std::string body;
    // The client (the browser, or behind a trusted proxy the address it forwarded).
    std::string client;
    // Reached through TLS (a trusted proxy said so with X-Forwarded-Proto: https).
    bool secure = false;
};

struct Response {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A body too long to hold: body is its first piece, and more() appends the next one to its
    // text, false once there is no more. The listener calls it on a thread of its own, away from
    // the pages, one piece at a time as the client takes them.
    std::function<bool(std::string&)> more = nullptr;
};

// Text for HTML, as element content or a quoted attribute value: & < > " ' escaped.
std::string htmlEscape(std::string_view text);
// Text for a URL's query: everything but unreserved characters percent-encoded (UTF-8 bytes).
std::string urlEncode(std::string_view text);

// The fields of a query string or an application/x-www-form-urlencoded body ("+" is a space);
// the first of a repeated name in get(), all in all(). A broken escape is kept as it is.
class Fields {
public:
    Fields() = default;
    explicit Fields(std::string_view encoded);
    std::string get(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The path of a request target and its query.
std::pair<std::string, std::string> splitTarget(std::string_view target);

// The value of a cookie in a Cookie header; empty when it is not there.
std::string cookieValue(std::string_view header, std::string_view name);

struct UploadPart {
    std::string name;
    std::string filename;
    std::string data;
};

// The parts of a multipart/form-data body; none when the body is not one (no boundary, a part
// without its end, more than maxParts parts).
std::optional<std::vector<UploadPart>> readMultipart(std::string_view contentType, std::string_view body,
                                                     std::size_t maxParts = 16);

} // namespace stock::console
