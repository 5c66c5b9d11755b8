// The office console's readers of what a browser posts: a Content-Type line, then the body. A
// multipart body gives parts whose data are pieces of the body, never more than it allows; a form
// body and cookies read without fault; escaped text holds no character HTML would take as markup.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console_web.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = input.find('\n');
    const std::string_view type = input.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

    if (const auto parts = stock::console::readMultipart(type, body, 4)) {
        check(parts->size() <= 4);
        for (const auto& p : *parts)
            check(p.data.size() <= body.size() && body.find(p.data) != std::string_view::npos);
    }
    const stock::console::Fields fields(body);
    (void)fields.get("csrf");
    (void)stock::console::cookieValue(type, "sessao");
    const std::string escaped = stock::console::htmlEscape(body);
    check(escaped.find_first_of("<>\"'") == std::string::npos);
    return 0;
}
