// The stock server's reading of request heads over arbitrary bytes: Beast's parser with the
// server's own rules on top, the road every connection takes. A head must read the same whole or
// cut anywhere: every piece shorter than a complete head is "incomplete", never a fault; a
// complete head takes at least its request line and at most what arrived, and what passes is
// what the server relies on (an origin-form target without a fragment).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_request.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const stock::HeadParse whole = stock::parseRequestHead(bytes);
    if (whole.status != stock::HeadStatus::Complete)
        return 0;
    check(whole.consumed > 0 && whole.consumed <= size);
    check(!whole.head.method.empty() && !whole.head.target.empty());
    check(whole.head.target.front() == '/' && whole.head.target.find('#') == std::string::npos);
    for (const char c : whole.head.target)
        check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
    // Only the head counts: what follows it changes nothing.
    const stock::HeadParse head = stock::parseRequestHead(bytes.substr(0, whole.consumed));
    check(head.status == stock::HeadStatus::Complete && head.consumed == whole.consumed);
    check(head.head.method == whole.head.method && head.head.target == whole.head.target);
    check(head.head.keepAlive == whole.head.keepAlive && head.head.hasBody == whole.head.hasBody);
    for (std::size_t cut = 0; cut < whole.consumed; ++cut)
        check(stock::parseRequestHead(bytes.substr(0, cut)).status == stock::HeadStatus::Incomplete);
    return 0;
}
