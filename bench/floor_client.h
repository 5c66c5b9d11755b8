#pragma once
// The floor of a product lookup: the least a client can do for the same answer. A blocking
// socket connects to 127.0.0.1, sends the request bytes it is given, reads until the server
// closes, parses the body in place with RapidJSON and reads the five members a lookup shows.
// No bounds, no checks beyond what reading the members needs: nothing below this is a client.

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

struct FloorProduct {
    std::string unidade, resumo, barra, codigo;
    double saldo = 0;
};

// A product answer's body as the stock server writes it: a code, a balance, fixed texts.
std::string productJson(std::string_view code, const char* balance);

// One lookup on a new connection; false when any step fails. `buffer` is reused between calls.
bool floorLookup(std::uint16_t port, std::string_view request, std::string& buffer, FloorProduct& out);

} // namespace bench
