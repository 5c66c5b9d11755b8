// The head of an HTTP/1.x request as the server takes it: Boost.Beast's parser applies HTTP/1.1's
// message rules, and the server's own rules go on top (what it refuses even though HTTP allows
// it). Also the answer's bytes. The connections feed the parser from the network; the tests and
// the fuzz target call parseRequestHead() on bytes directly: both take the same road.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace stock {

// A percent-decoded piece of a request target ("+" stays a plus: this is a path, not a form);
// nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

// The path of a request target (up to "?"), split at every "/" after the first and each piece
// percent-decoded once: an encoded "/" stays inside its piece. "/a/b%2Fc?x" gives {"a", "b/c"}.
// nullopt when an escape is malformed.
std::optional<std::vector<std::string>> pathSegments(std::string_view target);

struct RequestHead {
    std::string method;
    // As received, for the log.
    std::string target;
    // The target's path as pathSegments() reads it: whatever acts on the request reads it here,
    // so that nothing decides on another spelling of the same path.
    std::optional<std::vector<std::string>> path;
    // HTTP/1.1 without "Connection: close", or HTTP/1.0 with "Connection: keep-alive".
    bool keepAlive = true;
    // The request announces a body (Content-Length above 0 or a Transfer-Encoding). The server
    // reads no bodies: it answers and closes the connection.
    bool hasBody = false;
    // The fields the listener was asked to keep (HeadFields), as received, each at most once.
    std::vector<std::pair<std::string, std::string>> fields;

    // A kept field by name (any case); nullopt when the request did not carry it.
    std::optional<std::string_view> field(std::string_view name) const;
};

// The fields of a head that the floor above reads: each may come at most once (twice makes the
// head malformed) and is kept in RequestHead::fields. The network floor reads no field by name
// beyond HTTP's own.
using HeadFields = std::vector<std::string>;

enum class HeadStatus {
    Incomplete, // more bytes needed
    Complete,   // head (and consumed) are set
    Malformed,  // answer 400 and close
    TooLarge,   // answer 431 and close
    NotImplemented, // a transfer coding the server cannot undo: answer 501 and close
};

struct HeadParse {
    HeadStatus status = HeadStatus::Incomplete;
    RequestHead head;
    // Bytes of the buffer the head took, the empty line included.
    std::size_t consumed = 0;
    // Why a head was refused, for the server's log.
    std::string why;
};

// The longest head accepted, request line and headers together.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;

// Beast's reader of a request head; the server reads no bodies.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Sets the limits the server reads heads with.
void prepareParser(RequestParser& parser);

// What a listener makes of a head its parser read whole: status 0 to take it, else the status to
// answer (400, 501) before closing the connection, and why, for the log.
struct HeadVerdict {
    int status = 0;
    std::string why;
};

// The rules every listener of the server reads request heads by, on top of Beast's: a request
// a proxy in front or the server itself could read in two ways is refused, never guessed at.
// HTTP/1.0 or 1.1; a target that is a path, without a fragment; exactly one valid Host (at most
// one for HTTP/1.0); one Content-Length of digits only; a Transfer-Encoding only on HTTP/1.1,
// without a Content-Length and with chunked once and last (400 otherwise), and with no other
// coding (501: the server undoes none). singleFields: fields of the listener's own that may
// come at most once.
HeadVerdict checkRequestHead(const boost::beast::http::request_header<>& head, const HeadFields& singleFields = {});

// What Beast's parser made of a head (ec: its outcome) with the server's rules on top. Never
// Incomplete: call it when Beast has finished or failed.
HeadParse judgeHead(const RequestParser& parser, const boost::beast::error_code& ec, const HeadFields& kept = {});

// Reads the first request head of buffer, exactly as a connection does.
HeadParse parseRequestHead(std::string_view buffer, const HeadFields& kept = {});

// A complete answer with a JSON body. headOnly leaves the body out (the answer to HEAD) but
// keeps its length. retryAfter > 0 adds "Retry-After" with that many seconds. extraFields: whole
// header lines ("Name: value\r\n") the floor above adds to every answer.
std::string answerBytes(int status, std::string_view body, bool keepAlive, bool headOnly = false,
                        int retryAfter = 0, std::string_view extraFields = {});

} // namespace stock
