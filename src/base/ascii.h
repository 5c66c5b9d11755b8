#pragma once
// ASCII character helpers for protocol and file texts. They look at single bytes only, never at
// the locale: letters are A-Z and a-z, digits 0-9; every other byte (UTF-8 included) is left as
// it is.

#include <string_view>

namespace plat {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A space or a tab.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }
// A space or any control byte (0x00 to 0x20).
constexpr bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

constexpr char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Equal texts, ASCII letter case aside.
constexpr bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

constexpr bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// The text without the leading and trailing bytes `drop` accepts.
template <typename Pred>
constexpr std::string_view trimmed(std::string_view s, Pred drop)
{
    while (!s.empty() && drop(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && drop(s.back()))
        s.remove_suffix(1);
    return s;
}

// Without leading and trailing spaces and tabs.
constexpr std::string_view trimBlanks(std::string_view s) { return trimmed(s, isBlank); }
// Without leading and trailing spaces and control bytes.
constexpr std::string_view trimBlanksAndControls(std::string_view s)
{
    return trimmed(s, isBlankOrControl);
}

} // namespace plat
