#pragma once
// Taking a request URL apart the way the exchange needs it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct UrlParts {
    std::string scheme;    // as written
    std::string userInfo;  // before "@" in the authority; never sent
    std::string host;      // as written: name lookup and "Host"
    uint16_t port = 0;     // 0: the URL gives none
    std::string path;      // from the "/" after the authority up to and including the last "/"
    std::string document;  // after the last "/"
    std::string query;     // after the last "?"
    std::string fragment;  // after the last "#"; never sent
};

// Takes the URL apart. Empty when it has no scheme (a letter followed by letters, digits, "+",
// "-" or ".", before the first ":") or its port is not a number that fits 16 bits.
std::optional<UrlParts> splitUrl(const std::string& url);

// Whether a collector can call a server at this base URL, every method's path appended to it: the
// scheme "http" (any case), "//" and a host it can look up (an IPv4 address or a name of letters,
// digits, "-", "." and "_"), an optional ":" and port from 1 to 65535, an optional path. Nothing
// else: no user information, no query or fragment (the method's path would land in them), no
// blank and nothing outside printable ASCII (a request line holds neither).
bool isCallableBaseUrl(std::string_view url);

// The request target: the path made to begin and end with "/", the document, "?" and the query
// when there is one.
std::string requestTarget(const UrlParts& parts);

// The value of the "Host" header: the host as written, ":" and the port when the URL gives one.
std::string hostHeader(const UrlParts& parts);

// The whole request: request line, "Host" line, empty line. Nothing else.
std::string requestBytes(const UrlParts& parts);

} // namespace http
