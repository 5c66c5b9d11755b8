// Whole-number conversion of a setting's text (the branch "Filial").

#include "common/uFuncoes.h"

#include "base/ascii.h"

#include <cstdint>

// Takes leading blanks, one sign, an optional base prefix, then digits up to the end: "-$10" gives
// -16.
int32_t TextoParaInteiro(std::string_view texto)
{
    if (texto.size() >= 256) return 0;

    size_t i = 0;
    while (i < texto.size() && plat::isBlank(texto[i])) ++i;

    bool negativo = false;
    if (i < texto.size() && (texto[i] == '+' || texto[i] == '-')) negativo = texto[i++] == '-';

    int base = 10;
    if (i < texto.size()) {
        char c = texto[i];
        if (c == '$' || c == 'x' || c == 'X') {
            base = 16;
            ++i;
        } else if (c == '0' && i + 1 < texto.size() && (texto[i + 1] == 'x' || texto[i + 1] == 'X')) {
            base = 16;
            i += 2;
        } else if (c == '&') {
            base = 8;
            ++i;
        } else if (c == '%') {
            base = 2;
            ++i;
        }
    }

    if (i == texto.size()) return 0;  // no digits
    // Decimal values are checked against the signed range; other bases may fill all 32 bits.
    const uint64_t limite = base != 10 ? 0xFFFFFFFFull : negativo ? 0x80000000ull : 0x7FFFFFFFull;
    uint64_t valor = 0;
    for (; i < texto.size(); ++i) {
        const int d = plat::hexDigitValue(texto[i]);
        // One character that is no digit of the base, even a trailing blank, makes the whole
        // result 0.
        if (d < 0 || d >= base) return 0;
        valor = valor * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Checking after every digit keeps valor within 32 bits before the next multiplication, so
        // the 64-bit arithmetic cannot overflow.
        if (valor > limite) return 0;
    }

    uint32_t bits = static_cast<uint32_t>(valor);
    // Unsigned negation wraps without overflow: 0x80000000 stays as it is and becomes the lowest
    // int32_t, and "-$FFFFFFFF" gives 1.
    if (negativo) bits = 0u - bits;
    return static_cast<int32_t>(bits);
}
