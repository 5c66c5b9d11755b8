/*
 * Turns received bytes into a request head with a verdict, and builds the bytes of an answer.
 * parseRequestHead runs a fresh Beast parser over the buffer and passes the outcome to judgeHead,
 * which applies refusalOf before it copies the fields out. Nothing is kept between calls, so a
 * caller holding a partial head calls again with the whole buffer, old bytes included.
 */
#include "http_request.h"

#include "platform/stock_protocol.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace stock {

namespace http = boost::beast::http;

namespace {

std::string_view view(boost::beast::string_view s)
{
    return {s.data(), s.size()};
}

// Signs, blanks and lists such as "5, 5" fail, and so does an empty value.
bool allDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The server's rules on top of HTTP's, for a head Beast read whole: a request a proxy in front
// or the server itself could take in two ways is refused, not guessed at. Empty when it passes.
std::string refusalOf(const http::request<http::empty_body>& request)
{
    if (request.version() != 11 && request.version() != 10)
        return "versão de HTTP não suportada";
    const std::string_view target = view(request.target());
    // Origin form only: "*" and absolute URLs are for proxies and OPTIONS, and a fragment never
    // travels in a request.
    if (target.empty() || target.front() != '/')
        return "alvo da requisição não é um caminho";
    if (target.find('#') != std::string_view::npos)
        return "alvo da requisição com fragmento (#)";
    // HTTP/1.0 may leave Host out, but two are refused in either version.
    const auto hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() == 11))
        return "requisição HTTP/1.1 sem exatamente um Host";
    const auto lengths = request.count(http::field::content_length);
    if (lengths > 1)
        return "Content-Length repetido";
    if (lengths == 1 && !allDigits(view(request[http::field::content_length])))
        return "Content-Length inválido";
    // The two can give different ends for the same body, so neither is picked.
    if (lengths == 1 && request.count(http::field::transfer_encoding) > 0)
        return "Content-Length junto com Transfer-Encoding";
    // judgeHead reads these with find, which returns a single field; refusing repeats keeps a
    // second value from being dropped unnoticed.
    for (const std::string_view name : {protocol::kIdempotencyKeyHeader, protocol::kCollectorHeader})
        if (request.count(boost::beast::string_view(name.data(), name.size())) > 1)
            return std::string(name) + " repetido";
    return {};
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
    // A status missing from the table still gives a well-formed status line.
    return "Unknown";
}

} // namespace

void prepareParser(RequestParser& parser)
{
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    // The head alone: a body announced is never read (the connection is closed after the answer).
    parser.eager(false);
}

HeadParse judgeHead(const RequestParser& parser, const boost::beast::error_code& ec)
{
    HeadParse result;
    // Tested before the general error, or a head over the limit would be answered 400 instead of
    // 431.
    if (ec == http::error::header_limit) {
        result.status = HeadStatus::TooLarge;
        result.why = "cabeçalho grande demais";
        return result;
    }
    if (ec || !parser.is_header_done()) {
        result.status = HeadStatus::Malformed;
        result.why = ec ? ec.message() : "cabeçalho incompleto";
        return result;
    }
    const auto& request = parser.get();
    result.why = refusalOf(request);
    if (!result.why.empty()) {
        result.status = HeadStatus::Malformed;
        return result;
    }
    result.status = HeadStatus::Complete;
    result.head.method = std::string(view(request.method_string()));
    result.head.target = std::string(view(request.target()));
    // HTTP/1.0 connections close after the answer even if the client asked for keep-alive.
    result.head.keepAlive = request.version() == 11 && request.keep_alive();
    // With eager off, the parser is done right after the head only when no body follows, so
    // "Content-Length: 0" counts as no body.
    result.head.hasBody = !parser.is_done() || request.count(http::field::transfer_encoding) > 0;
    // An absent header gives nullopt, a header with an empty value gives an empty string.
    const auto header = [&](std::string_view name) -> std::optional<std::string> {
        const auto it = request.find(boost::beast::string_view(name.data(), name.size()));
        if (it == request.end())
            return std::nullopt;
        return std::string(view(it->value()));
    };
    result.head.idempotencyKey = header(protocol::kIdempotencyKeyHeader);
    result.head.collector = header(protocol::kCollectorHeader);
    return result;
}

HeadParse parseRequestHead(std::string_view buffer)
{
    RequestParser parser;
    prepareParser(parser);
    boost::beast::error_code ec;
    const std::size_t consumed = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
    // need_more within 8192 bytes returns the default HeadParse, which is Incomplete. On a longer
    // buffer the same error becomes header_limit, so judgeHead reports TooLarge.
    if (ec == http::error::need_more && buffer.size() <= kMaxRequestHead)
        return {};
    if (ec == http::error::need_more)
        ec = http::error::header_limit;
    HeadParse result = judgeHead(parser, ec);
    if (result.status == HeadStatus::Complete)
        result.consumed = consumed;
    return result;
}

std::string answerBytes(int status, std::string_view body, bool keepAlive, bool headOnly, int retryAfter)
{
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status))
                      + "\r\n";
    if (status == 405)
        out += "Allow: GET\r\n";
    if (retryAfter > 0)
        out += "Retry-After: " + std::to_string(retryAfter) + "\r\n";
    if (!keepAlive)
        out += "Connection: close\r\n";
    out += "Content-Length: " + std::to_string(body.size())
           + "\r\nContent-Type: application/json; charset=utf-8\r\n";
    // Fixed text equal to the defaults of idleTimeout (5000 ms) and maxRequestsPerConnection (5)
    // in ConnectionLimits; a change there needs one here.
    if (keepAlive)
        out += "Keep-Alive: timeout=5, max=5\r\n";
    out.append(protocol::kIdsHeader).append(": 1\r\n");
    out += "\r\n";
    if (!headOnly)
        out += body;
    return out;
}

} // namespace stock
