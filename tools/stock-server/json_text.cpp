/*
 * Builds JSON text in layers: escaped makes the content, quoted puts it in quotes, and member adds
 * the colon after a name.
 */
#include "json_text.h"

namespace jsontext {

std::string escaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, or UTF-8 bytes could be negative and pass for control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0f];
            } else {
                out += ch;
            }
        }
    }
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
