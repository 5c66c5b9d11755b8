#pragma once
// The HTTP exchange of a server call: one GET of a URL over a connection of its own.

#include <chrono>
#include <cstddef>
#include <string>

#include "http/http_answer.h"

namespace http {

// Bounds of an exchange. One place for them; tests shorten them. A call past any of them fails
// like any other failure of the exchange.
struct Limits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds io{30000};      // each send or receive
    std::chrono::milliseconds lookup{10000};  // the name lookup
    std::chrono::milliseconds call{60000};    // the whole call: lookup, connect, send, answer
    std::size_t body = kMaxBodyBytes;         // the answer's body, in bytes
};
Limits& limits();

// How far an exchange got. A request that was not sent in full cannot have been acted on; one
// that was may have been, whatever came back after it.
enum class Stage {
    NotSent,  // failed before the request was sent in full (URL, name lookup, connection, sending)
    Sent,     // the request went out in full
};

// What a call sends beyond the request line and "Host", and what it learns beyond the body.
struct Extras {
    // Header lines, each ending in CR LF, sent after "Host". Empty: the request is exactly the
    // request line and "Host".
    std::string headers;
    // Out: the answer's headers said the server honours write-off identities.
    bool idsAnnounced = false;
    // Out: the answer's status code; 0 when no status line was read.
    int status = 0;
};

// Runs one GET. On success `body` holds exactly the body's bytes and true is returned; any
// failure of the exchange returns false. Nothing survives the call. When `reached` is given it
// tells how far the exchange got, on success and on failure.
bool get(const std::string& url, std::string& body, Stage* reached = nullptr, Extras* extras = nullptr);

} // namespace http
