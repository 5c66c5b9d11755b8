// The settings code read and written: the form a QR code carries to set a collector up.

#include "base/CodigoConfiguracao.h"

#include <gtest/gtest.h>

#include <ostream>

void PrintTo(RecusaCodigo recusa, std::ostream* os)
{
    *os << "RecusaCodigo " << static_cast<int>(recusa) << " \"" << TextoRecusaCodigo(recusa) << "\"";
}

namespace {

struct Caso {
    const char* texto;
    bool valido;
    CodigoConfiguracao esperado;
};

TEST(CodigoConfiguracao, ReadsTheThreeSettingsAndRefusesAnythingElse)
{
    const Caso casos[] = {
        {"COLETOR1;URL=http://10.0.0.5:8080;FILIAL=3;CC=10", true, {"http://10.0.0.5:8080", "3", "10"}},
        {"COLETOR1;CC=10;FILIAL=3;URL=http://a", true, {"http://a", "3", "10"}},  // any order
        {"COLETOR1;URL=;FILIAL=;CC=", true, {"", "", ""}},
        {"COLETOR1;URL=http://a/x?a=1;FILIAL=3;CC=10", true, {"http://a/x?a=1", "3", "10"}},  // "=" as it is
        {"COLETOR1;URL=a%3Bb%25c;FILIAL=%20%2012;CC=Almoxarifado%20%C3%A9", true, {"a;b%c", "  12", "Almoxarifado é"}},
        {"COLETOR1;URL=%3b;FILIAL=1;CC=2", true, {";", "1", "2"}},  // hex digits in either case
        {"coletor1;URL=a;FILIAL=1;CC=2", false, {}},   // the prefix is upper case
        {"COLETOR2;URL=a;FILIAL=1;CC=2", false, {}},
        {"COLETOR1;URL=a;FILIAL=1", false, {}},        // one missing
        {"COLETOR1;URL=a;FILIAL=1;CC=2;CC=3", false, {}},  // one twice
        {"COLETOR1;URL=a;FILIAL=1;CC=2;SOM=0", false, {}},  // another name
        {"COLETOR1;URL=a;FILIAL=1;CC=2;", false, {}},  // an empty field at the end
        {"COLETOR1;URL=a;FILIAL;CC=2", false, {}},     // no "="
        {"COLETOR1;URL=a%2;FILIAL=1;CC=2", false, {}}, // a cut escape
        {"COLETOR1;URL=a%G0;FILIAL=1;CC=2", false, {}},
        {"COLETOR1;url=a;FILIAL=1;CC=2", false, {}},   // names are upper case
        {"7896543020024", false, {}},
        {"", false, {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.texto);
        const auto lido = LerCodigoConfiguracao(c.texto);
        ASSERT_EQ(lido.has_value(), c.valido);
        if (!lido) continue;
        EXPECT_EQ(lido->url, c.esperado.url);
        EXPECT_EQ(lido->filial, c.esperado.filial);
        EXPECT_EQ(lido->cc, c.esperado.cc);
    }
}

TEST(CodigoConfiguracao, WritesPrintableAsciiOnlyAndReadsBackTheSame)
{
    const CodigoConfiguracao c{"http://srv:8080/a;b%c", "12", "Almoxarifado é\t1"};
    const std::string texto = FormatarCodigoConfiguracao(c);
    EXPECT_EQ(texto, "COLETOR1;URL=http://srv:8080/a%3Bb%25c;FILIAL=12;CC=Almoxarifado %C3%A9%091");
    for (unsigned char ch : texto) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F);
    const auto lido = LerCodigoConfiguracao(texto);
    ASSERT_TRUE(lido);
    EXPECT_EQ(lido->url, c.url);
    EXPECT_EQ(lido->filial, c.filial);
    EXPECT_EQ(lido->cc, c.cc);
}

// A code is checked before it fills anything: what a collector could not use is refused with its
// reason, the first one found (text, URL, branch, cost centre).
TEST(CodigoConfiguracao, ValuesTheCollectorCannotUseAreRefusedWithTheirReason)
{
    using R = RecusaCodigo;
    const std::string ok = "COLETOR1;URL=http://10.0.0.5:8080;FILIAL=3;CC=10";
    const auto com = [](const char* url, const char* filial, const char* cc) {
        return std::string("COLETOR1;URL=") + url + ";FILIAL=" + filial + ";CC=" + cc;
    };
    const struct {
        std::string texto;
        R recusa;
    } casos[] = {
        {ok, R::Nenhuma},
        {com("HTTP://estoque.local/base/", "2147483647", "000000000000000000000000000123"), R::Nenhuma},
        {com("http://srv_1.x-y:1/a%3Bb%25c", "007", "0"), R::Nenhuma},
        {"COLETOR1;URL=http://a;FILIAL=2", R::Forma},
        {"COLETOR1;URL=http://a;FILIAL=2;CC=1;CC=2", R::Forma},
        // the branch: plain decimal, 1 to the largest signed 32-bit number
        {com("http://a", "abc", "10"), R::Filial},
        {com("http://a", "-1", "10"), R::Filial},
        {com("http://a", "99999999999999999", "10"), R::Filial},
        {com("http://a", "2147483648", "10"), R::Filial},
        {com("http://a", "0", "10"), R::Filial},
        {com("http://a", "", "10"), R::Filial},
        {com("http://a", "%2012", "10"), R::Filial},
        {com("http://a", "12%20", "10"), R::Filial},
        {com("http://a", "+3", "10"), R::Filial},
        {com("http://a", "$1F", "10"), R::Filial},
        {com("http://a", "0x10", "10"), R::Filial},
        {com("http://a", "00000000001", "10"), R::Filial},  // eleven digits
        // the stock cost centre: 1 to 30 digits, the size of a cost-centre code
        {com("http://a", "3", "-1"), R::CentroCusto},
        {com("http://a", "3", ""), R::CentroCusto},
        {com("http://a", "3", "Almox"), R::CentroCusto},
        {com("http://a", "3", "1.5"), R::CentroCusto},
        {com("http://a", "3", "%C3%A9"), R::CentroCusto},
        {com("http://a", "3", "0000000000000000000000000001234"), R::CentroCusto},
        // the URL: "http://", a host the collector can look up, a port it can connect to, a path
        // the method's path can follow
        {com("", "3", "10"), R::Url},
        {com("ftp://a", "3", "10"), R::Url},
        {com("https://a", "3", "10"), R::Url},
        {com("10.0.0.5:8080", "3", "10"), R::Url},
        {com("http:a", "3", "10"), R::Url},
        {com("http://", "3", "10"), R::Url},
        {com("http:///base", "3", "10"), R::Url},
        {com("http://:8080", "3", "10"), R::Url},
        {com("http://a:", "3", "10"), R::Url},
        {com("http://a:0", "3", "10"), R::Url},
        {com("http://a:65536", "3", "10"), R::Url},
        {com("http://a:8o", "3", "10"), R::Url},
        {com("http://u:p@a", "3", "10"), R::Url},
        {com("http://[fd00::1]:8080", "3", "10"), R::Url},
        {com("http://a b", "3", "10"), R::Url},
        {com("http://a/x y", "3", "10"), R::Url},
        {com("http://a/x?y=1", "3", "10"), R::Url},
        {com("http://a/x#y", "3", "10"), R::Url},
        {com("http://%C3%A1rvore", "3", "10"), R::Url},
        // text first, whichever value holds it
        {com("http://a", "3", "%C3"), R::NaoUtf8},
        {com("http://a/%C3", "3", "10"), R::NaoUtf8},
        {com("http://a", "%C0%B1", "10"), R::NaoUtf8},          // overlong
        {com("http://a", "3", "%ED%A0%80"), R::NaoUtf8},        // a surrogate
        {com("http://a", "3", "%F4%90%80%80"), R::NaoUtf8},     // past U+10FFFF
        {com("http://a", "3", "%E2%82"), R::NaoUtf8},           // cut short
        {com("http://a", "%00", "10"), R::Controle},
        {com("http://a", "3", "10%00"), R::Controle},
        {com("http://a%0A", "3", "10"), R::Controle},
        {com("http://a", "3", "%7F"), R::Controle},
        {com("http://a", "3", "%C2%85"), R::Controle},          // C1
        {com("ftp://a", "abc", "%00"), R::Controle},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        const CodigoConferido lido = ConferirCodigoConfiguracao(c.texto);
        EXPECT_EQ(lido.recusa, c.recusa);
        if (c.recusa != R::Nenhuma) continue;
        const auto formado = LerCodigoConfiguracao(c.texto);
        ASSERT_TRUE(formado);
        EXPECT_EQ(lido.codigo.url, formado->url);
        EXPECT_EQ(lido.codigo.filial, formado->filial);
        EXPECT_EQ(lido.codigo.cc, formado->cc);
    }
}

} // namespace
