/*
 * Writes and reads the one-line settings code. FormatarCodigoConfiguracao escapes each value, so a
 * ";" after the prefix can only be a separator; LerCodigoConfiguracao relies on this by splitting
 * first and unescaping each value afterwards. Reading is all or nothing: a wrong prefix, a bad
 * escape, or a missing, unknown or repeated field gives nullopt.
 */
#include "common/CodigoConfiguracao.h"

namespace {

void escapar(std::string& saida, std::string_view valor)
{
    static const char hex[] = "0123456789ABCDEF";
    // unsigned char keeps bytes from 0x80 up positive, so both hex indexes stay within 0 to 15:
    // 0xC3 becomes "%C3".
    for (unsigned char c : valor) {
        if (c == '%' || c == ';' || c < 0x20 || c >= 0x7F) {
            saida += '%';
            saida += hex[c >> 4];
            saida += hex[c & 0x0F];
        } else {
            saida += static_cast<char>(c);
        }
    }
}

int digitoHex(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> desescapar(std::string_view valor)
{
    std::string s;
    s.reserve(valor.size());
    for (std::size_t i = 0; i < valor.size(); ++i) {
        if (valor[i] != '%') {
            s += valor[i];
            continue;
        }
        const int alto = i + 1 < valor.size() ? digitoHex(valor[i + 1]) : -1;
        // A digit past the end counts as -1, so a value ending in "%4" is refused.
        const int baixo = i + 2 < valor.size() ? digitoHex(valor[i + 2]) : -1;
        if (alto < 0 || baixo < 0) return std::nullopt;
        s += static_cast<char>(alto * 16 + baixo);
        i += 2;
    }
    return s;
}

} // namespace

std::string FormatarCodigoConfiguracao(const CodigoConfiguracao& codigo)
{
    std::string s(kPrefixoCodigoConfiguracao);
    s += "URL=";
    escapar(s, codigo.url);
    s += ";FILIAL=";
    escapar(s, codigo.filial);
    s += ";CC=";
    escapar(s, codigo.cc);
    return s;
}

std::optional<CodigoConfiguracao> LerCodigoConfiguracao(std::string_view texto)
{
    if (texto.substr(0, kPrefixoCodigoConfiguracao.size()) != kPrefixoCodigoConfiguracao) return std::nullopt;
    texto.remove_prefix(kPrefixoCodigoConfiguracao.size());

    CodigoConfiguracao codigo;
    bool url = false, filial = false, cc = false;
    while (true) {
        const std::size_t fim = texto.find(';');
        // In the last field fim is npos, and substr then takes all that is left.
        const std::string_view campo = texto.substr(0, fim);
        const std::size_t igual = campo.find('=');
        if (igual == std::string_view::npos) return std::nullopt;
        const std::string_view nome = campo.substr(0, igual);
        const auto valor = desescapar(campo.substr(igual + 1));
        if (!valor) return std::nullopt;
        bool* visto = nome == "URL" ? &url : nome == "FILIAL" ? &filial : nome == "CC" ? &cc : nullptr;
        if (!visto || *visto) return std::nullopt;  // unknown or repeated
        *visto = true;
        (nome == "URL" ? codigo.url : nome == "FILIAL" ? codigo.filial : codigo.cc) = *valor;
        if (fim == std::string_view::npos) break;
        // After a trailing ";" the rest is empty, has no "=", and is refused on the next pass.
        texto.remove_prefix(fim + 1);
    }
    if (!url || !filial || !cc) return std::nullopt;
    return codigo;
}
