#pragma once
// The HTTP exchange of a server call: one GET of a URL over a connection of its own.

#include <chrono>
#include <string>

namespace http {

// Bounds on each wait of an exchange. One place for them; tests shorten them.
struct Limits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds io{30000};  // each send or receive
};
Limits& limits();

// Runs one GET. On success `body` holds exactly the body's bytes and true is returned; any
// failure of the exchange returns false. Nothing survives the call.
bool get(const std::string& url, std::string& body);

} // namespace http
