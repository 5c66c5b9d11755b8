/*
 * Builds JSON string text in layers: appendEscaped does the work, and the other functions put
 * quotes, a colon or a new string around it.
 */
#include "base/json_text.h"

namespace jsontext {

void appendEscaped(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    // Runs of bytes that need no escape go in whole.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because as a negative char a UTF-8 byte from 0x80 up would compare below 0x20
        // and be escaped.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\')
            continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    // The run after the last escape, or the whole text when nothing needed one.
    out.append(text.data() + plain, text.size() - plain);
}

void appendQuoted(std::string& out, std::string_view text)
{
    out += '"';
    appendEscaped(out, text);
    out += '"';
}

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

std::string quoted(std::string_view text)
{
    return '"' + escaped(text) + '"';
}

std::string member(std::string_view name)
{
    return quoted(name) + ':';
}

} // namespace jsontext
