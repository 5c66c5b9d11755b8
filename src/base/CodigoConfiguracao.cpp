/*
 * Turns a collector's three settings into one line of text and back, and judges what came back.
 * Reading runs in two stages: LerCodigoConfiguracao checks the form and undoes the escaping, then
 * ConferirCodigoConfiguracao takes its result and tests the decoded values, stopping at the first
 * refusal. TextoRecusaCodigo words that refusal for the operator. Writing and reading agree
 * because fields are split on ";" while the values are still escaped.
 */
#include "base/CodigoConfiguracao.h"

#include "base/http_url.h"
#include "base/ascii.h"

#include <algorithm>

namespace {

void escapar(std::string& saida, std::string_view valor)
{
    static const char hex[] = "0123456789ABCDEF";
    // Unsigned, so bytes from 0x80 up meet the >= 0x7F test and give valid table indexes; "é",
    // bytes C3 A9, leaves as "%C3%A9".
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

// Gives nothing when a "%" lacks two hex digits after it. Decoding happens once: "%253B" gives
// "%3B", not ";".
std::optional<std::string> desescapar(std::string_view valor)
{
    std::string s;
    s.reserve(valor.size());
    for (std::size_t i = 0; i < valor.size(); ++i) {
        if (valor[i] != '%') {
            s += valor[i];
            continue;
        }
        // A position past the end counts as a bad digit, so "%3" at the end of a value is refused
        // without reading beyond it.
        const int alto = i + 1 < valor.size() ? digitoHex(valor[i + 1]) : -1;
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
    // substr stops at the end of a short text, so the comparison just fails; past this line the
    // prefix is known to be there to remove.
    if (texto.substr(0, kPrefixoCodigoConfiguracao.size()) != kPrefixoCodigoConfiguracao) return std::nullopt;
    texto.remove_prefix(kPrefixoCodigoConfiguracao.size());

    CodigoConfiguracao codigo;
    bool url = false, filial = false, cc = false;
    // Each pass takes one field. A trailing ";" leaves an empty last field, which has no "=" and
    // makes the whole code unreadable.
    while (true) {
        const std::size_t fim = texto.find(';');
        const std::string_view campo = texto.substr(0, fim);
        const std::size_t igual = campo.find('=');
        if (igual == std::string_view::npos) return std::nullopt;
        const std::string_view nome = campo.substr(0, igual);
        // Decoded only after the splits, so an escaped ";" stays inside its value.
        const auto valor = desescapar(campo.substr(igual + 1));
        if (!valor) return std::nullopt;
        bool* visto = nome == "URL" ? &url : nome == "FILIAL" ? &filial : nome == "CC" ? &cc : nullptr;
        if (!visto || *visto) return std::nullopt;  // unknown or repeated
        *visto = true;
        (nome == "URL" ? codigo.url : nome == "FILIAL" ? codigo.filial : codigo.cc) = *valor;
        if (fim == std::string_view::npos) break;
        texto.remove_prefix(fim + 1);
    }
    // An empty value, as in "CC=", counts as present here; the digit check in
    // ConferirCodigoConfiguracao is what refuses it.
    if (!url || !filial || !cc) return std::nullopt;
    return codigo;
}

bool PareceCodigoConfiguracao(std::string_view texto)
{
    return texto.starts_with(kPrefixoCodigoConfiguracao);
}

namespace {

constexpr std::size_t kMaxDigitosCentroCusto = 30;  // the size of a cost-centre code

// The length of the well-formed UTF-8 sequence at i (shortest form, no surrogates, at most
// U+10FFFF); 0 when there is none.
std::size_t sequenciaUtf8(std::string_view s, std::size_t i)
{
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // Narrowed for four lead bytes: after E0 a lower byte would be an overlong form, after ED a
    // higher one a surrogate (ED A0 80 is U+D800); the limits for F0 and F4 keep four-byte values
    // within U+10000 to U+10FFFF.
    unsigned char menor = 0x80, maior = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) menor = 0xA0;
        if (c == 0xED) maior = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) menor = 0x90;
        if (c == 0xF4) maior = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size() || b(i + 1) < menor || b(i + 1) > maior) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    return n;
}

RecusaCodigo conferirTexto(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = sequenciaUtf8(s, i);
        if (n == 0) return RecusaCodigo::NaoUtf8;
        const auto c = static_cast<unsigned char>(s[i]);
        // C1 controls, U+0080 to U+009F, take two bytes in UTF-8, C2 80 to C2 9F, so the lead byte
        // alone does not show them.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7F || c1) return RecusaCodigo::Controle;
        i += n;
    }
    return RecusaCodigo::Nenhuma;
}

bool soAlgarismos(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), plat::isDigit);
}

// Up to ten decimal digits, from 1 to the largest signed 32-bit number, as the branch travels;
// the data module's conversion of such a text gives this same number.
bool filialValida(std::string_view s)
{
    // Limiting the length first keeps the sum at 9999999999 or less, which unsigned long long
    // holds.
    if (!soAlgarismos(s) || s.size() > 10) return false;
    unsigned long long valor = 0;
    for (char c : s) valor = valor * 10 + static_cast<unsigned>(c - '0');
    return valor >= 1 && valor <= 2147483647;
}

} // namespace

CodigoConferido ConferirCodigoConfiguracao(std::string_view texto)
{
    CodigoConferido r;
    auto lido = LerCodigoConfiguracao(texto);
    if (!lido) return r;
    // r.recusa starts as Forma and each pass overwrites it; when all three values pass it ends as
    // Nenhuma, which the accepted path below leaves in place.
    for (const std::string* valor : {&lido->url, &lido->filial, &lido->cc})
        if ((r.recusa = conferirTexto(*valor)) != RecusaCodigo::Nenhuma) return r;
    if (!http::isCallableBaseUrl(lido->url))
        r.recusa = RecusaCodigo::Url;
    else if (!filialValida(lido->filial))
        r.recusa = RecusaCodigo::Filial;
    else if (!soAlgarismos(lido->cc) || lido->cc.size() > kMaxDigitosCentroCusto)
        r.recusa = RecusaCodigo::CentroCusto;
    else
        r.codigo = std::move(*lido);
    return r;
}

std::string TextoRecusaCodigo(RecusaCodigo recusa)
{
    const std::string recusado = "Código de configuração recusado: ";
    switch (recusa) {
    case RecusaCodigo::Nenhuma: return {};
    case RecusaCodigo::Forma:
        return "Código de configuração ilegível: leia o código inteiro, com URL, FILIAL e CC.";
    case RecusaCodigo::NaoUtf8: return recusado + "um valor não é texto UTF-8 válido.";
    case RecusaCodigo::Controle: return recusado + "um valor tem caracteres de controle.";
    case RecusaCodigo::Url:
        return recusado + "a URL deve ser http:// e o servidor, com porta e caminho se houver "
                          "(ex.: http://10.0.0.5:8080).";
    case RecusaCodigo::Filial: return recusado + "a filial deve ser um número inteiro de 1 a 2147483647.";
    case RecusaCodigo::CentroCusto:
        return recusado + "o CC de estoque deve ser um número inteiro de até 30 algarismos.";
    }
    return {};
}
