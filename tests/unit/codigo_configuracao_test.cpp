// The settings code read and written: the form a QR code carries to set a collector up.

#include "common/CodigoConfiguracao.h"

#include <gtest/gtest.h>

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

} // namespace
