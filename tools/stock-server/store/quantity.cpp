/*
 * Converts between decimal text and whole thousandths with integer arithmetic alone, so no binary
 * rounding enters; neither function keeps state between calls.
 */
#include "store/quantity.h"

#include "base/ascii.h"

#include <cstdlib>

namespace stock {

namespace {

// Far above any stock quantity, and far below the int64 range so arithmetic cannot overflow.
constexpr Milli kMaxMilli = 1'000'000'000'000'000LL;

using plat::isDigit;

} // namespace

std::optional<Milli> parseQuantity(std::string_view text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }

    Milli whole = 0;
    size_t wholeDigits = 0;
    for (; i < text.size() && isDigit(text[i]); ++i, ++wholeDigits) {
        whole = whole * 10 + (text[i] - '0');
        // Tested after every digit, so a long run of digits is refused before it can overflow;
        // exactly 10^12 whole units still passes.
        if (whole > kMaxMilli / kMilliPerUnit)
            return std::nullopt;
    }

    Milli fraction = 0;
    size_t fractionDigits = 0;
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        for (; i < text.size() && isDigit(text[i]); ++i, ++fractionDigits) {
            const int digit = text[i] - '0';
            if (fractionDigits < 3)
                fraction = fraction * 10 + digit;
            else if (digit != 0)
                return std::nullopt; // finer than a thousandth: refuse rather than round
        }
    }

    // Leftover characters fail, and so do "", "-" and "."; "5." and ".5" pass.
    if (i != text.size() || wholeDigits + fractionDigits == 0)
        return std::nullopt;
    // Scales a short fraction to thousandths: "2.5" reads 5, which becomes 500, giving 2500.
    for (size_t d = fractionDigits; d < 3; ++d)
        fraction *= 10;

    const Milli value = whole * kMilliPerUnit + fraction;
    return negative ? -value : value;
}

std::string formatQuantity(Milli value)
{
    std::string out;
    // The sign is written apart because -500 / 1000 is 0, which would lose it.
    if (value < 0) {
        out += '-';
        value = -value;
    }
    out += std::to_string(value / kMilliPerUnit);
    Milli fraction = value % kMilliPerUnit;
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Restores leading zeros: 50 becomes "050", trimmed below to "05". A nonzero fraction
        // guarantees the trimming stops.
        digits.insert(0, 3 - digits.size(), '0');
        while (digits.back() == '0')
            digits.pop_back();
        out += '.';
        out += digits;
    }
    return out;
}

} // namespace stock
