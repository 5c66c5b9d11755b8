#include "base/CodigoConfiguracao.h"

#include "base/http_url.h"
#include "base/ascii.h"
#include "base/percent.h"
#include "base/utf8.h"

#include <algorithm>

namespace {

// What the code writes as it is: printable ASCII but "%" and the field separator ";".
bool semEscape(char c)
{
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F && c != '%' && c != ';';
}

} // namespace

std::string FormatarCodigoConfiguracao(const CodigoConfiguracao& codigo)
{
    std::string s(kPrefixoCodigoConfiguracao);
    s += "URL=";
    plat::appendPercentEncoded(s, codigo.url, semEscape);
    s += ";FILIAL=";
    plat::appendPercentEncoded(s, codigo.filial, semEscape);
    s += ";CC=";
    plat::appendPercentEncoded(s, codigo.cc, semEscape);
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
        const std::string_view campo = texto.substr(0, fim);
        const std::size_t igual = campo.find('=');
        if (igual == std::string_view::npos) return std::nullopt;
        const std::string_view nome = campo.substr(0, igual);
        const auto valor = plat::percentDecode(campo.substr(igual + 1));
        if (!valor) return std::nullopt;
        bool* visto = nome == "URL" ? &url : nome == "FILIAL" ? &filial : nome == "CC" ? &cc : nullptr;
        if (!visto || *visto) return std::nullopt;  // unknown or repeated
        *visto = true;
        (nome == "URL" ? codigo.url : nome == "FILIAL" ? codigo.filial : codigo.cc) = *valor;
        if (fim == std::string_view::npos) break;
        texto.remove_prefix(fim + 1);
    }
    if (!url || !filial || !cc) return std::nullopt;
    return codigo;
}

bool PareceCodigoConfiguracao(std::string_view texto)
{
    return texto.starts_with(kPrefixoCodigoConfiguracao);
}

namespace {

constexpr std::size_t kMaxDigitosCentroCusto = 30;  // the size of a cost-centre code

RecusaCodigo conferirTexto(std::string_view s)
{
    switch (plat::checkUtf8Text(s)) {
    case plat::Utf8Text::Valid: return RecusaCodigo::Nenhuma;
    case plat::Utf8Text::NotUtf8: return RecusaCodigo::NaoUtf8;
    case plat::Utf8Text::ControlCharacter: return RecusaCodigo::Controle;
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
