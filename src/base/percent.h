#pragma once
// Percent-encoding: a byte written as "%" and two hexadecimal digits, as in URLs, HTML forms,
// SQLite file URIs and the configuration code. One rule for every place that reads or writes it;
// what differs between them (which bytes travel as they are, whether "+" is a space in a form,
// whether a broken escape refuses the text) is a parameter.

#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The text with each "%" and two hexadecimal digits (either case) turned into that byte, and,
// where plusIsSpace (an HTML form's fields), each "+" into a space. Empty when a "%" is not
// followed by two hexadecimal digits. Decoded once: "%252F" gives "%2F", "%2F" a "/".
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// The same, a "%" without two hexadecimal digits after it kept as it came ("100%" stays).
std::string percentDecodeKeepingBroken(std::string_view text, bool plusIsSpace = false);

// Which bytes travel as they are; every other byte is written "%XX" (upper-case digits).
using PercentKeep = bool (*)(char);

// RFC 3986's unreserved characters: ASCII letters, digits, "-", ".", "_" and "~".
bool isUnreserved(char c);
// What a path segment may hold as it is: the unreserved characters, the sub-delimiters
// ("!$&'()*+,;="), ":" and "@".
bool isPathSegmentChar(char c);

void appendPercentEncoded(std::string& out, std::string_view text, PercentKeep keep);
std::string percentEncode(std::string_view text, PercentKeep keep);

} // namespace plat
