/*
 * Decodes what a browser sends (form fields, request targets, cookies, multipart uploads) and
 * encodes text going out into HTML and URLs. The readers split on separators first and decode or
 * unquote the pieces afterwards, so an encoded separator stays part of its value. Odd fields and
 * cookies are tolerated, while a malformed multipart body is refused whole. The results are
 * copies, independent of the request's buffer.
 */
#include "console/console_web.h"

#include "base/ascii.h"

namespace stock::console {

namespace {

// Decodes in one pass and does not look at its output again: "%2541" becomes "%41", not "A". A "%"
// without two hex digits after it is kept as it is.
std::string urlDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && plat::hexDigitValue(text[i + 1]) >= 0 && plat::hexDigitValue(text[i + 2]) >= 0) {
            // "%C3" gives 12 * 16 + 3 = 195, one byte; a UTF-8 letter is put together from several
            // of these.
            out += static_cast<char>(plat::hexDigitValue(text[i + 1]) * 16 + plat::hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Returns a view into the same characters, so it lives no longer than the text given.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The value of a parameter (name=value or name="value") in a header like Content-Type or
// Content-Disposition; none when it is not there.
std::optional<std::string> headerParameter(std::string_view header, std::string_view name)
{
    // What comes before the first ";" is the header's main value, not a parameter, and is skipped.
    std::size_t at = header.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = header.substr(at + 1);
        std::size_t end = 0;
        bool quoted = false;
        for (; end < rest.size(); ++end) {
            // A ";" between quotes belongs to the value: name="a;b" is one parameter.
            if (rest[end] == '"')
                quoted = !quoted;
            else if (rest[end] == ';' && !quoted)
                break;
        }
        const std::string_view param = trim(rest.substr(0, end));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
            // Only the header's key is lowered, so callers must pass the name in lower case.
            std::string key(trim(param.substr(0, eq)));
            for (auto& c : key)
                c = plat::asciiLower(c);
            if (key == name) {
                std::string_view value = trim(param.substr(eq + 1));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    std::string out;
                    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                        // A backslash gives way to the character after it, but one right before
                        // the closing quote is kept, having nothing left to escape.
                        if (value[i] == '\\' && i + 2 < value.size())
                            ++i;
                        out += value[i];
                    }
                    return out;
                }
                return std::string(value);
            }
        }
        // Moves to the ";" that ended this parameter: in "a; b=1; c=2", at is 1 and end is 4, so
        // the next at is 6.
        at = end < rest.size() ? at + 1 + end : std::string_view::npos;
    }
    return std::nullopt;
}

} // namespace

// Both kinds of quote are replaced, so the result fits in a quoted attribute as well as in text.
// Escape once only: a second pass turns "&lt;" into "&amp;lt;".
std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string urlEncode(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would index outside hex for bytes above 127.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // A space becomes "%20" and "+" becomes "%2B", so urlDecode gives both back unchanged.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Splits at "&" and at the first "=" before decoding: "a=1&&b&c=x%26y" gives a with "1", b with an
// empty value and c with "x&y".
Fields::Fields(std::string_view encoded)
{
    while (!encoded.empty()) {
        const std::size_t amp = encoded.find('&');
        const std::string_view pair = encoded.substr(0, amp);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            fields_.emplace_back(urlDecode(pair.substr(0, eq)),
                                 eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos)
            break;
        encoded.remove_prefix(amp + 1);
    }
}

// The first value wins when a name is repeated; a missing field and an empty one both give an
// empty string.
std::string Fields::get(const std::string& name) const
{
    for (const auto& [k, v] : fields_)
        if (k == name)
            return v;
    return {};
}

std::vector<std::string> Fields::all(const std::string& name) const
{
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_)
        if (k == name)
            out.push_back(v);
    return out;
}

// Neither half is decoded here; the query, without its "?", is in the form that Fields takes.
std::pair<std::string, std::string> splitTarget(std::string_view target)
{
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos)
        return {std::string(target), {}};
    return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

// The name must match in case, and the first match wins. The value is neither decoded nor
// unquoted.
std::string cookieValue(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        const std::size_t semi = header.find(';');
        const std::string_view pair = trim(header.substr(0, semi));
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name)
            return std::string(trim(pair.substr(eq + 1)));
        if (semi == std::string_view::npos)
            break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

std::optional<std::vector<UploadPart>> readMultipart(std::string_view contentType, std::string_view body,
                                                     std::size_t maxParts)
{
    std::string type(trim(contentType.substr(0, contentType.find(';'))));
    for (auto& c : type)
        c = plat::asciiLower(c);
    const auto boundary = headerParameter(contentType, "boundary");
    if (type != "multipart/form-data" || !boundary || boundary->empty() || boundary->size() > 200)
        return std::nullopt;
    // With the boundary "x", parts are separated by "--x" and the body ends with "--x--".
    const std::string delimiter = "--" + *boundary;
    std::vector<UploadPart> parts;
    // The body starts with the first delimiter (a preamble before it is skipped).
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos)
        return std::nullopt;
    at += delimiter.size();
    for (;;) {
        if (body.substr(at, 2) == "--")
            return parts; // the closing delimiter
        // Also reached when the body ends right after a delimiter: substr is then empty, and the
        // truncated upload is refused.
        if (body.substr(at, 2) != "\r\n")
            return std::nullopt;
        at += 2;
        const std::size_t headEnd = body.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos)
            return std::nullopt;
        UploadPart part;
        std::string_view head = body.substr(at, headEnd - at);
        while (!head.empty()) {
            const std::size_t eol = head.find("\r\n");
            const std::string_view line = head.substr(0, eol);
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string key(trim(line.substr(0, colon)));
                for (auto& c : key)
                    c = plat::asciiLower(c);
                if (key == "content-disposition") {
                    const std::string_view value = line.substr(colon + 1);
                    part.name = headerParameter(value, "name").value_or("");
                    // No filename and an empty one look the same to the caller.
                    part.filename = headerParameter(value, "filename").value_or("");
                }
            }
            if (eol == std::string_view::npos)
                break;
            head.remove_prefix(eol + 2);
        }
        const std::size_t dataStart = headEnd + 4;
        // The line break before a delimiter belongs to the delimiter. Data ending in its own line
        // break keeps it, and a "--x" in the middle of a line does not end the part.
        const std::size_t next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string_view::npos)
            return std::nullopt;
        part.data = std::string(body.substr(dataStart, next - dataStart));
        parts.push_back(std::move(part));
        // One part too many refuses the whole upload instead of dropping the extra part.
        if (parts.size() > maxParts)
            return std::nullopt;
        // Just past the line break and the delimiter, where the loop expects "--" or a line break.
        at = next + 2 + delimiter.size();
    }
}

} // namespace stock::console
