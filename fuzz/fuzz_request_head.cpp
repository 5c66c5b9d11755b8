// The stock server's request-head reader over arbitrary bytes. The event loop calls it each time
// more bytes arrive, so a head must read the same whole or cut anywhere: every piece shorter than
// a complete head is "incomplete", never a fault, and a complete head takes at least its request
// line and at most what arrived.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_request.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const stock::HeadParse whole = stock::parseRequestHead(bytes);
    if (whole.status != stock::HeadStatus::Complete)
        return 0;
    check(whole.consumed > 0 && whole.consumed <= size);
    check(!whole.head.method.empty() && !whole.head.target.empty());
    // Only the head counts: what follows it changes nothing.
    const stock::HeadParse head = stock::parseRequestHead(bytes.substr(0, whole.consumed));
    check(head.status == stock::HeadStatus::Complete && head.consumed == whole.consumed);
    check(head.head.method == whole.head.method && head.head.target == whole.head.target);
    check(head.head.keepAlive == whole.head.keepAlive && head.head.hasBody == whole.head.hasBody);
    for (std::size_t cut = 0; cut < whole.consumed; ++cut)
        check(stock::parseRequestHead(bytes.substr(0, cut)).status == stock::HeadStatus::Incomplete);
    return 0;
}
