// Finding a typed text in names: case and Latin accents aside, at the start of the name or of any
// of its words.

#include "platform/textsearch.h"

#include <gtest/gtest.h>

namespace {

TEST(TextSearch, BeginsTheNameOrAWordOfItCaseAndAccentsAside)
{
    const struct {
        const char* nome;
        const char* digitado;
        bool acha;
    } casos[] = {
        {"Manutenção Elétrica", "ele", true},
        {"Manutenção Elétrica", "ELÉ", true},
        {"Manutenção Elétrica", "manutencao e", true},  // past a word's end
        {"Manutenção Elétrica", "tenc", false},         // inside a word
        {"Oficina - manutenção", "manu", true},
        {"Setor/Caldeiraria", "cald", true},            // any character but a letter or digit parts words
        {"Linha 2", "2", true},
        {"ÇÃO", "cao", true},
        {"Straße", "strasse", false},                   // one letter for one: ß is s
        {"Straße", "strase", true},
        {"Ωmega", "ω", false},                          // beyond Latin-1: bytes as they are, not folded
        {"Ωmega", "Ω", true},
        {"", "a", false},
        {"qualquer", "", true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.nome) + " / " + c.digitado);
        EXPECT_EQ(plat::beginsAWord(c.nome, plat::foldForSearch(c.digitado)), c.acha);
    }
    EXPECT_TRUE(plat::beginsWith("CC-0012", plat::foldForSearch("cc-00")));
    EXPECT_FALSE(plat::beginsWith("CC-0012", plat::foldForSearch("0012")));
}

} // namespace
