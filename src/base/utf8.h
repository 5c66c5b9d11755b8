#pragma once
// UTF-8 checks for texts from outside (write-offs, the collector's name, CSV files, the
// configuration code): well-formed sequences only (shortest form, no surrogates, at most
// U+10FFFF), and the control characters a text field must not hold.

#include <cstddef>
#include <string_view>

namespace plat {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

enum class Utf8Text {
    Valid,
    NotUtf8,
    ControlCharacter, // C0 (below U+0020), DEL, or C1 (U+0080 to U+009F) where refused
};

// Whether the text is well-formed UTF-8 without control characters; C1 counts as control
// unless c1Allowed.
Utf8Text checkUtf8Text(std::string_view text, bool c1Allowed = false);

// A byte that continues a sequence (10xxxxxx) rather than starting a character.
constexpr bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The length a lead byte announces, without looking further; 0 for a continuation byte or a
// byte no sequence starts with.
constexpr std::size_t utf8LeadLength(char c)
{
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
        return 1;
    if ((b & 0xe0) == 0xc0)
        return 2;
    if ((b & 0xf0) == 0xe0)
        return 3;
    if ((b & 0xf8) == 0xf0)
        return 4;
    return 0;
}

// The characters of a UTF-8 text: its bytes but the continuation bytes.
constexpr std::size_t utf8CharacterCount(std::string_view text)
{
    std::size_t characters = 0;
    for (const char c : text)
        characters += !isUtf8Continuation(c);
    return characters;
}

} // namespace plat
