#pragma once
// A date as the command lines take it (--desde of the collector and of the stock server):
// "AAAA-MM-DD", four, two and two digits, naming a day that exists: 2024-02-29 is one,
// 2026-02-29 and 2026-04-31 are not. Header-only, for both programs.

#include <chrono>
#include <string_view>

namespace plat {

inline bool isCalendarDate(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    auto number = [&](std::size_t from, std::size_t count) {
        int n = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 0 || month < 0 || day < 0)
        return false;
    return std::chrono::year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                       std::chrono::day(static_cast<unsigned>(day))}
        .ok();
}

} // namespace plat
