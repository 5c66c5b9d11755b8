#include "platform/textsearch.h"

#include "base/ascii.h"

namespace plat {

namespace {

// The letters U+00C0 to U+00FF (UTF-8: C3 80 to C3 BF) folded; 0 where the character is no letter
// with a base letter (multiplication and division signs, thorn), which then stays as it is.
constexpr char kLatin1[64] = {
    'a', 'a', 'a', 'a', 'a', 'a', 'a', 'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // C0-CF
    'd', 'n', 'o', 'o', 'o', 'o', 'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 0,   's',  // D0-DF
    'a', 'a', 'a', 'a', 'a', 'a', 'a', 'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',  // E0-EF
    'd', 'n', 'o', 'o', 'o', 'o', 'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 0,   'y',  // F0-FF
};

// The next character of `s` from `i` as the search compares it; `i` moves past it.
inline char next(std::string_view s, std::size_t& i)
{
    const char c = s[i++];
    if (static_cast<unsigned char>(c) == 0xC3 && i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80 && b <= 0xBF && kLatin1[b - 0x80]) {
            ++i;
            return kLatin1[b - 0x80];
        }
    }
    return asciiLower(c);
}

// Letters and digits make words; any byte of a character beyond ASCII counts as a letter.
inline bool inWord(char c)
{
    return isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80;
}

inline bool matchesAt(std::string_view text, std::size_t i, std::string_view folded)
{
    for (const char f : folded) {
        if (i >= text.size() || next(text, i) != f) return false;
    }
    return true;
}

} // namespace

std::string foldForSearch(std::string_view text)
{
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) s += next(text, i);
    return s;
}

bool beginsWith(std::string_view text, std::string_view folded)
{
    return matchesAt(text, 0, folded);
}

bool beginsAWord(std::string_view text, std::string_view folded)
{
    if (folded.empty()) return true;
    bool previousInWord = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char c = next(text, i);
        const bool word = inWord(c);
        // A word's first character must match the text's: most words go by at their first byte.
        if ((start == 0 || (word && !previousInWord)) && c == folded[0] && matchesAt(text, start, folded))
            return true;
        previousInWord = word;
    }
    return false;
}

} // namespace plat
