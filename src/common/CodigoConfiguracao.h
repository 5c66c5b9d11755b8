#pragma once
// The settings code: the three settings of a collector (server URL, branch, stock cost centre) in
// one line of text that a barcode or QR code carries, so a collector is set up by a scan.
//
//   COLETOR1;URL=<url>;FILIAL=<branch>;CC=<stock cost centre>
//
// The prefix "COLETOR1;" is fixed (upper case). Then the three fields, separated by ";", each a
// name in upper case, "=" and its value; each name once, in any order, no other name. A value is
// UTF-8 text in which "%" followed by two hex digits stands for that byte: "%" itself must be
// written "%25" and ";" "%3B"; a value may hold "=" as it is. The code as it is written here
// escapes also every byte outside printable ASCII (control characters, accents), since a scanner
// types only what a keyboard has.

#include <optional>
#include <string>
#include <string_view>

struct CodigoConfiguracao {
    std::string url;     // "URLServer"
    std::string filial;  // "Filial"
    std::string cc;      // "CC_ESTOQUE"
};

inline constexpr std::string_view kPrefixoCodigoConfiguracao = "COLETOR1;";

std::string FormatarCodigoConfiguracao(const CodigoConfiguracao& codigo);
// The settings the text carries; nothing when it is not a settings code as described above.
std::optional<CodigoConfiguracao> LerCodigoConfiguracao(std::string_view texto);
