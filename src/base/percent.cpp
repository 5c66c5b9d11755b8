/*
 * Reads and writes percent-encoded text. Both decoders share decodeInto and differ in whether a
 * broken escape ends the work; the encoders ask a PercentKeep predicate about each byte, and
 * isUnreserved and isPathSegmentChar have that shape.
 */
#include "base/percent.h"

#include "base/ascii.h"

namespace plat {

namespace {

// Decodes text onto out; false at a broken escape unless keepBroken.
bool decodeInto(std::string& out, std::string_view text, bool plusIsSpace, bool keepBroken)
{
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: a cut-off "%4" at the end yields -1 and counts
            // as broken.
            const int hi = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Steps over the digits, so a decoded byte is not looked at again: "%2B" stays "+"
                // even where plusIsSpace.
                i += 2;
                continue;
            }
            if (!keepBroken)
                return false;
        }
        out += plusIsSpace && c == '+' ? ' ' : c;
    }
    return true;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    if (!decodeInto(out, text, plusIsSpace, false))
        return std::nullopt;
    return out;
}

std::string percentDecodeKeepingBroken(std::string_view text, bool plusIsSpace)
{
    std::string out;
    // The result can be ignored: with keepBroken set, decodeInto has no way to return false.
    decodeInto(out, text, plusIsSpace, true);
    return out;
}

bool isUnreserved(char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isPathSegmentChar(char c)
{
    // "%" and "/" are not in the list, so a "/" inside a segment is written "%2F" and does not
    // split it.
    return isUnreserved(c) || std::string_view("!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

void appendPercentEncoded(std::string& out, std::string_view text, PercentKeep keep)
{
    for (const char c : text) {
        if (keep(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += upperHexDigit(byte >> 4);
            out += upperHexDigit(byte & 0x0f);
        }
    }
}

std::string percentEncode(std::string_view text, PercentKeep keep)
{
    std::string out;
    out.reserve(text.size());
    appendPercentEncoded(out, text, keep);
    return out;
}

} // namespace plat
