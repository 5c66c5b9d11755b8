// An answer to a request, as the floors above the network one build it.
#pragma once

#include <string>

namespace stock {

struct Reply {
    int status = 200;
    std::string body;
    // Detail for the server's own log only (never sent to the client).
    std::string logNote;
    // For a 503 worth repeating soon: the seconds for a Retry-After header; 0 for none.
    int retryAfterSeconds = 0;
    // For a 503: its cause concerns this request alone (a row it waited for), not the write-offs
    // queued with it, which still try.
    bool thisRequestOnly = false;
};

} // namespace stock
