// The whole-number conversion of a setting's text against a plain reading of its rules:
// leading blanks and tabs, an optional sign, an optional base prefix ("$", "0x", "0X", "x", "X"
// for 16, "&" for 8, "%" for 2), one or more digits of that base and nothing after them. Decimal
// values must fit a signed 32-bit number; the other bases may use all 32 bits, taken as signed.
// Anything else, and text of 256 characters or more, gives 0.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/uFuncoes_config.h"

namespace {

int digitOf(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::int32_t reference(std::string_view s)
{
    if (s.size() >= 256)
        return 0;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    bool minus = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        minus = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    for (auto [prefix, b] : {std::pair<std::string_view, int>{"0x", 16}, {"0X", 16}, {"$", 16}, {"x", 16},
                             {"X", 16}, {"&", 8}, {"%", 2}}) {
        if (s.substr(0, prefix.size()) == prefix) {
            base = b;
            s.remove_prefix(prefix.size());
            break;
        }
    }
    if (s.empty())
        return 0;
    // 256 characters cannot overflow this once the value is capped.
    unsigned __int128 value = 0;
    for (char c : s) {
        const int d = digitOf(c);
        if (d < 0 || d >= base)
            return 0;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (value > (unsigned __int128)1 << 40)
            value = (unsigned __int128)1 << 40;
    }
    if (base == 10) {
        const long long limit = minus ? 2147483648LL : 2147483647LL;
        if (value > static_cast<unsigned __int128>(limit))
            return 0;
        const long long v = static_cast<long long>(value);
        return static_cast<std::int32_t>(minus ? -v : v);
    }
    if (value > 0xFFFFFFFFu)
        return 0;
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    if (minus)
        bits = 0u - bits;
    return static_cast<std::int32_t>(bits);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (TextoParaInteiro(text) != reference(text))
        std::abort();
    return 0;
}
