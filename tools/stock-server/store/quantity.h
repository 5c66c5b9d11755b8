// Stock quantities are kept as whole thousandths of the product's unit, so balances add up and
// come down exactly (no 0.1 + 0.2 drift after many write-offs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stock {

using Milli = std::int64_t;

constexpr Milli kMilliPerUnit = 1000;

// Reads a decimal number as the collectors send it: optional sign, digits, and an optional
// fraction after "." or "," (the device's regional separator). No grouping, no exponent.
// Fails on anything else, on more than three significant decimals and on values too large.
std::optional<Milli> parseQuantity(std::string_view text);

// Shortest decimal form: 12500 -> "12.5", 3000 -> "3", 1 -> "0.001". Valid JSON number text.
std::string formatQuantity(Milli value);

} // namespace stock
