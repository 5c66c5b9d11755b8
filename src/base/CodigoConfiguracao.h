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
// The settings the text carries; nothing when it is not a settings code as described above. The
// values are not checked: see ConferirCodigoConfiguracao.
std::optional<CodigoConfiguracao> LerCodigoConfiguracao(std::string_view texto);

// Whether a scan is meant as a settings code: it begins with the prefix.
bool PareceCodigoConfiguracao(std::string_view texto);

// Why a settings code is refused, checked in this order.
enum class RecusaCodigo {
    Nenhuma,
    Forma,        // not a settings code as described above
    NaoUtf8,      // a value is not valid UTF-8
    Controle,     // a value holds a control character (C0, DEL or C1)
    Url,          // not a base URL the collector can call (http::isCallableBaseUrl)
    Filial,       // the branch is not a whole number from 1 to 2147483647, in at most 10 digits
    CentroCusto,  // the stock cost centre is not a whole number of 1 to 30 decimal digits
};

struct CodigoConferido {
    RecusaCodigo recusa = RecusaCodigo::Forma;
    CodigoConfiguracao codigo;  // the settings, when nothing refused them
};

// Reads a settings code and checks what it would fill in before anything is filled: a collector
// set up with a branch it cannot use asks the server about branch 0 and shows every balance as 0.
CodigoConferido ConferirCodigoConfiguracao(std::string_view texto);

// What the settings screen says of a refusal (Portuguese, for the operator).
std::string TextoRecusaCodigo(RecusaCodigo recusa);
