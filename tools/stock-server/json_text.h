// Just enough JSON writing for the server's answers.
#pragma once

#include <string>
#include <string_view>

namespace stock {

// A JSON string literal. UTF-8 passes through unchanged; quotes, backslashes and control
// characters are escaped.
std::string jsonString(std::string_view text);

} // namespace stock
