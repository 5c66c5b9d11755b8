// JSON string text, shared by the stock server (its answers and its log) and the tests' fake
// stock server.
#pragma once

#include <string>
#include <string_view>

namespace jsontext {

// The inside of a JSON string literal: quotes, backslashes and control characters (DEL
// included) escaped, UTF-8 passed through unchanged. Also keeps network text printable in a log.
std::string escaped(std::string_view text);

// A JSON string literal: escaped(text) in quotes.
std::string quoted(std::string_view text);

// escaped(text) and quoted(text) added to the end of out, without a string of their own.
void appendEscaped(std::string& out, std::string_view text);
void appendQuoted(std::string& out, std::string_view text);

// The start of an object's member: its name as a string literal, and the colon.
std::string member(std::string_view name);

} // namespace jsontext
