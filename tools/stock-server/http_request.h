// The head of an HTTP/1.x request as the server needs it, read from the bytes received so far,
// and the answer's bytes. Pure functions: the event loop feeds them, the tests and the fuzz
// target call them directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace stock {

struct RequestHead {
    std::string method;
    std::string target;
    // HTTP/1.1 without "Connection: close".
    bool keepAlive = true;
    // The request announces a body (Content-Length above 0 or any Transfer-Encoding). The
    // server reads no bodies: it answers and closes the connection.
    bool hasBody = false;
    // The headers the methods read, as received (a second one of either makes the head malformed).
    std::optional<std::string> idempotencyKey;
    std::optional<std::string> collector;
};

enum class HeadStatus {
    Incomplete, // more bytes needed
    Complete,   // head and consumed are set
    Malformed,  // answer 400 and close
    TooLarge,   // answer 431 and close
};

struct HeadParse {
    HeadStatus status = HeadStatus::Incomplete;
    RequestHead head;
    // Bytes of the buffer the head took, the empty line included.
    std::size_t consumed = 0;
};

// The longest head accepted, request line and headers together.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;

// Reads the first request head of buffer. Lines end in CRLF or a bare LF.
HeadParse parseRequestHead(std::string_view buffer);

// A complete answer with a JSON body, saying (protocol::kIdsHeader) that write-off identities
// are honoured. headOnly leaves the body out (the answer to HEAD) but
// keeps its length.
std::string answerBytes(int status, std::string_view body, bool keepAlive, bool headOnly = false);

} // namespace stock
