/*
 * Turns the bytes of a request head into a verdict and a decoded head, and builds the bytes of the
 * answer. parseRequestHead() prepares a Beast parser, feeds it a buffer and hands the outcome to
 * judgeHead(); a caller with a parser of its own must call prepareParser() before the first byte
 * and judgeHead() after the last. judgeHead() sorts Beast's errors, runs checkRequestHead() and
 * fills the RequestHead only when both agree. The functions share no state: whatever they learn
 * travels in the returned values.
 */
#include "net/http_request.h"

#include "base/ascii.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace stock {

namespace http = boost::beast::http;

namespace {

// Copies no characters: the result is valid only as long as the Beast message it came from.
std::string_view view(boost::beast::string_view s)
{
    return {s.data(), s.size()};
}

// An empty string is not a number here, and neither is one with a sign, blank or comma: "+5" and
// "5, 5" both fail. The size of the number is not judged.
bool allDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A Host's value: uri-host [":" port], of the characters those may hold; empty is allowed.
bool validHost(std::string_view host)
{
    for (const char c : host) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && std::string_view("-._~!$&'()*+,;=%:[]").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

// The transfer codings of every Transfer-Encoding field, in order: chunked, once and last,
// frames the body; any other is one the server cannot undo.
HeadVerdict judgeTransferCodings(const http::request_header<>& head)
{
    // Gathers the codings of all the fields into one list, so two fields "gzip" and "chunked" are
    // judged like the single field "gzip, chunked".
    std::vector<std::string> codings;
    const auto fields = head.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
        std::string_view list = view(field->value());
        while (!list.empty()) {
            // Without another comma find() gives npos, which min() turns into the list's length:
            // the rest is the last item, and remove_prefix() below then empties the list and ends
            // the loop.
            const std::size_t comma = std::min(list.find(','), list.size());
            const std::string_view item = plat::trimBlanks(list.substr(0, comma));
            list.remove_prefix(std::min(comma + 1, list.size()));
            if (item.empty())
                continue;
            std::string coding(item);
            // Coding names are compared without regard to case, so "Chunked" has to match
            // "chunked" below.
            for (char& c : coding)
                c = plat::asciiLower(c);
            codings.push_back(std::move(coding));
        }
    }
    // The order of these tests picks the status: "chunked, gzip" stops here with 400, "chunked,
    // chunked" at the next test with 400, and "gzip, chunked" passes both and gets 501. A field
    // holding nothing but commas leaves the list empty, which back() could not take.
    if (codings.empty() || codings.back() != "chunked")
        return {400, "Transfer-Encoding sem chunked por último"};
    if (std::count(codings.begin(), codings.end(), "chunked") > 1)
        return {400, "Transfer-Encoding com chunked repetido"};
    if (codings.size() > 1)
        return {501, "codificação de transferência não suportada: " + codings.front()};
    return {};
}

} // namespace

// The first rule broken decides the answer. Counts are tested before values are read, because
// request[name] yields just one of several fields with the same name.
HeadVerdict checkRequestHead(const http::request_header<>& request, const HeadFields& singleFields)
{
    if (request.version() != 11 && request.version() != 10)
        return {400, "versão de HTTP não suportada"};
    const std::string_view target = view(request.target());
    // Origin form only: "*" and absolute URLs are for proxies and OPTIONS, and a fragment never
    // travels in a request.
    if (target.empty() || target.front() != '/')
        return {400, "alvo da requisição não é um caminho"};
    if (target.find('#') != std::string_view::npos)
        return {400, "alvo da requisição com fragmento (#)"};
    const auto hosts = request.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() == 11))
        return {400, "requisição HTTP/1.1 sem exatamente um Host"};
    if (hosts == 1 && !validHost(view(request[http::field::host])))
        return {400, "Host inválido"};
    const auto lengths = request.count(http::field::content_length);
    if (lengths > 1)
        return {400, "Content-Length repetido"};
    if (lengths == 1 && !allDigits(view(request[http::field::content_length])))
        return {400, "Content-Length inválido"};
    if (request.count(http::field::transfer_encoding) > 0) {
        if (lengths == 1)
            return {400, "Content-Length junto com Transfer-Encoding"};
        if (request.version() == 10)
            return {400, "Transfer-Encoding em HTTP/1.0"};
        // A verdict of status 0 means the codings are acceptable, and the remaining rules still
        // have to run.
        if (HeadVerdict codings = judgeTransferCodings(request); codings.status != 0)
            return codings;
    }
    for (const std::string& name : singleFields)
        if (request.count(boost::beast::string_view(name.data(), name.size())) > 1)
            return {400, std::string(name) + " repetido"};
    return {};
}

namespace {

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
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    }
    return "Unknown";
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after the "%": in "a%4" the "%" is at 1 and 1 + 2 reaches
        // the size 3, so it is refused before reading past the end.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int hi = plat::hexDigitValue(text[i + 1]);
        const int lo = plat::hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a "/". The output is not scanned again, so "%252F" becomes
        // "%2F" and no further.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<std::vector<std::string>> pathSegments(std::string_view target)
{
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        // Splitting comes before decoding, otherwise an encoded "/" would make a new segment.
        // Empty pieces are kept: "/" gives {""}, "/a/" gives {"a", ""} and "/a//b" gives {"a", "",
        // "b"}.
        const std::size_t slash = std::min(path.find('/'), path.size());
        auto decoded = percentDecode(path.substr(0, slash));
        if (!decoded)
            return std::nullopt;
        segments.push_back(std::move(*decoded));
        if (slash == path.size())
            return segments;
        path.remove_prefix(slash + 1);
    }
}

void prepareParser(RequestParser& parser)
{
    // Past this size Beast reports header_limit, which judgeHead() turns into TooLarge.
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHead));
    // The head alone: a body announced is never read (the connection is closed after the answer).
    parser.eager(false);
}

HeadParse judgeHead(const RequestParser& parser, const boost::beast::error_code& ec, const HeadFields& kept)
{
    HeadParse result;
    // Tested before the general error below, which would otherwise report an overlong head as
    // Malformed.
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
    const HeadVerdict verdict = checkRequestHead(request, kept);
    if (verdict.status != 0) {
        result.status = verdict.status == 501 ? HeadStatus::NotImplemented : HeadStatus::Malformed;
        result.why = verdict.why;
        return result;
    }
    result.status = HeadStatus::Complete;
    result.head.method = std::string(view(request.method_string()));
    result.head.target = std::string(view(request.target()));
    // A malformed escape does not fail the head: the status stays Complete and path is nullopt, so
    // whoever uses the path must test it first.
    result.head.path = pathSegments(result.head.target);
    result.head.keepAlive = request.version() == 11 && request.keep_alive();
    result.head.hasBody = !parser.is_done() || request.count(http::field::transfer_encoding) > 0;
    // checkRequestHead() has refused repeats of these names, so find() meets the sole one. It is
    // stored under the name as spelled in kept, not as the client wrote it.
    for (const std::string& name : kept) {
        const auto it = request.find(boost::beast::string_view(name.data(), name.size()));
        if (it != request.end())
            result.head.fields.emplace_back(std::string(name), std::string(view(it->value())));
    }
    return result;
}

// The view points into this RequestHead's fields and must not outlive it.
std::optional<std::string_view> RequestHead::field(std::string_view name) const
{
    for (const auto& [fieldName, value] : fields)
        if (plat::equalsNoCase(fieldName, name))
            return value;
    return std::nullopt;
}

HeadParse parseRequestHead(std::string_view buffer, const HeadFields& kept)
{
    RequestParser parser;
    prepareParser(parser);
    boost::beast::error_code ec;
    const std::size_t consumed = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
    // Running out of bytes is no failure while the buffer is within the limit: the default result
    // says Incomplete. Beyond it, more bytes could not help, so the error becomes header_limit and
    // the head is TooLarge.
    if (ec == http::error::need_more && buffer.size() <= kMaxRequestHead)
        return {};
    if (ec == http::error::need_more)
        ec = http::error::header_limit;
    HeadParse result = judgeHead(parser, ec, kept);
    if (result.status == HeadStatus::Complete)
        result.consumed = consumed;
    return result;
}

std::string answerBytes(int status, std::string_view body, bool keepAlive, bool headOnly, int retryAfter,
                        std::string_view extraFields)
{
    // One allocation: the head is under 256 bytes.
    std::string out;
    out.reserve(256 + (headOnly ? 0 : body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
    if (status == 405)
        out += "Allow: GET\r\n";
    if (retryAfter > 0) {
        out += "Retry-After: ";
        out += std::to_string(retryAfter);
        out += "\r\n";
    }
    // HTTP/1.1 connections persist unless told otherwise, so closing has to be announced.
    if (!keepAlive)
        out += "Connection: close\r\n";
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\nContent-Type: application/json; charset=utf-8\r\n";
    if (keepAlive)
        out += "Keep-Alive: timeout=5, max=5\r\n";
    // Each line given here must end in "\r\n", since the one added next is the empty line that
    // ends the head.
    out += extraFields;
    out += "\r\n";
    if (!headOnly)
        out += body;
    return out;
}

} // namespace stock
