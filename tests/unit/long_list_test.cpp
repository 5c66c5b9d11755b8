// Reading long lists fast must not change what is read or what an error says: the strict lookup
// that goes on from a value found once equals the lookup from the root, error text included;
// BuscarCentroCustos, which uses it, reports a broken list with the same message; the table's
// posting and field writes notify bound controls.

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>

#include <string>
#include <vector>

#include "common/uFuncoes.h"
#include "platform/error.h"
#include "platform/memtable.h"
#include "server/uDMDados.h"
#include "support/boxes.h"
#include "support/errors.h"
#include "support/fake_stock_server.h"
#include "support/temp_config.h"

using namespace testsupport;

namespace {

// The value found, or the error's text.
struct Resultado {
    const rapidjson::Value* valor = nullptr;
    std::string erro;
    bool operator==(const Resultado&) const = default;
};

template <class F>
Resultado resultadoDe(F&& f)
{
    try {
        return {&f(), {}};
    } catch (const plat::Error& e) {
        return {nullptr, e.what()};
    }
}

std::unique_ptr<RespostaJson> ler(const std::string& json)
{
    std::unique_ptr<RespostaJson> r;
    EXPECT_TRUE(LerCorpoJson(json, r)) << json;
    return r;
}

} // namespace

TEST(LongListLookup, GoingOnFromAFoundValueEqualsTheWalkFromTheRoot)
{
    const char* const respostas[] = {
        R"({"result":[{"fields":{"FCount":2,"FItems":[{"fields":{"CC_CODIGO":"20","CC_DESCRICAO":"A"}},)"
        R"({"fields":{"CC_CODIGO":{"x":1},"CC_DESCRICAO":null}}]}}]})",
        R"({"result":[{"fields":{"FItems":{"0":{"fields":{}}}}}]})",   // an object where a list belongs
        R"({"result":[{"fields":{"FItems":"20"}}]})",                  // a string
        R"({"result":[{"fields":{"FItems":[]}}]})",                    // an empty list
        R"({"result":[{"fields":{"FItems":[[1,2],3,"x",null,true]}}]})",
    };
    const std::string lista = "result[0].fields.FItems";
    const char* const restos[] = {
        "[0].fields.CC_CODIGO", "[1].fields.CC_CODIGO", "[1].fields.CC_DESCRICAO", "[1].fields.CC_CODIGO.x",
        "[1].fields.CC_CODIGO..x", "[1].fields.CC_CODIGO.y.z", "[1].fields.CC_CODIGO[0]", "[2].fields.CC_CODIGO",
        "[x].fields", "[].fields", "[-1]", "[0", "[0][1]", "[0][5]", "[1].a", "[2].a", "[3][0]", "[4].b",
        "[0].fields..", "[0].fields.", "[0]", ".fields", ".0", "..", "",
    };
    for (const char* json : respostas) {
        const auto r = ler(json);
        const rapidjson::Value* itens = ProcurarCaminho(r.get(), lista);
        ASSERT_NE(itens, nullptr) << json;
        for (const char* resto : restos) {
            const std::string caminho = lista + resto;
            SCOPED_TRACE(std::string(json) + "  " + caminho);
            const Resultado daRaiz = resultadoDe([&]() -> decltype(auto) { return ProcurarCaminhoEstrito(r.get(), caminho); });
            const Resultado daLista =
                resultadoDe([&]() -> decltype(auto) { return ProcurarCaminhoEstrito(*itens, caminho, lista.size()); });
            EXPECT_EQ(daLista.valor, daRaiz.valor);
            EXPECT_EQ(daLista.erro, daRaiz.erro);
        }
    }
}

// A broken list fails BuscarCentroCustos with the error a walk from the root gives, wherever the
// walk stops: before the list, in it, or in a row.
TEST(LongListLookup, BrokenListsFailWithTheWholePathAndTheStepWhereTheWalkStopped)
{
    TempConfigHome home;
    FakeStockServer server;
    server.pointSettingsHere();
    BoxRecorder boxes;
    auto dm = CriarDMDados();

    const std::string item0 = "result[0].fields.FItems[0].fields.CC_CODIGO";
    auto linhas = [](int k) {
        std::string s;
        for (int i = 0; i < k; ++i)
            s += std::string(i ? "," : "") + R"({"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}})";
        return s;
    };
    struct Caso {
        std::string json;
        std::string erro;
        int linhas;
    };
    const Caso casos[] = {
        {R"({"result":[{"fields":{"FCount":1}}]})", invalidPath(item0, "FItems[0].fields.CC_CODIGO"), 0},
        {R"({"result":[{"fields":{"FCount":1,"FItems":{"a":1}}}]})", invalidPath(item0, "[0].fields.CC_CODIGO"), 0},
        {R"({"result":[{"fields":{"FCount":1,"FItems":"x"}}]})", invalidPath(item0, "[0].fields.CC_CODIGO"), 0},
        {R"({"result":[{"fields":{"FCount":1,"FItems":[7]}}]})", invalidPath(item0, ".fields.CC_CODIGO"), 0},
        {R"({"result":[{"fields":{"FCount":1,"FItems":[{"fields":{"CC_CODIGO":"1"}}]}}]})",
         invalidPath("result[0].fields.FItems[0].fields.CC_DESCRICAO", "CC_DESCRICAO"), 0},
        {R"({"result":[{"fields":{"FCount":12,"FItems":[)" + linhas(11) + "]}}]}",
         invalidPath("result[0].fields.FItems[11].fields.CC_CODIGO", "[11]"), 11},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.json);
        server.setRawJson(FakeMethod::BuscarCentroCustos, c.json);
        EXPECT_EQ(errorOf([&] { dm->BuscarCentroCustos(); }), c.erro);
        EXPECT_EQ(dm->cdsCentroCusto->rowCount(), c.linhas);
    }
}

// Posting moves the pending row into the table and field names are made once: every value
// arrives and every change is notified.
TEST(LongListTable, PostedRowsKeepTheirValuesAndWritesStillNotify)
{
    plat::MemTable t(QStringLiteral("t"), {{"CC_CODIGO", plat::FieldType::Text, 30}, {"CC_DESCRICAO", plat::FieldType::Text, 8}});
    QStringList dados;
    QObject::connect(&t, &plat::MemTable::dataChanged, [&](const QString& nome) { dados << nome; });
    const std::string longo = "Manutenção";  // cut at the field's size without splitting the "ç"
    for (int i = 0; i < 3; ++i) {
        t.append();
        t.setValue("cc_codigo", std::to_string(i));
        std::string d = longo;
        t.setValue("CC_DESCRICAO", d);
        EXPECT_EQ(d, longo);  // an lvalue is copied, not taken
        t.post();
    }
    ASSERT_EQ(t.rowCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t.stringAt(i, "CC_CODIGO"), std::to_string(i));
        EXPECT_EQ(t.stringAt(i, "CC_DESCRICAO"), "Manuten");
    }
    ASSERT_EQ(dados.size(), 6);
    EXPECT_EQ(dados.at(0), QStringLiteral("CC_CODIGO"));  // the defined name, not the one asked
    EXPECT_EQ(dados.at(1), QStringLiteral("CC_DESCRICAO"));

    // Editing moves the edited row back in; the next append starts from empty values.
    ASSERT_TRUE(t.moveTo(1));
    t.edit();
    t.setValue("CC_CODIGO", std::string("x"));
    t.post();
    EXPECT_EQ(t.stringAt(1, "CC_CODIGO"), "x");
    EXPECT_EQ(t.stringAt(1, "CC_DESCRICAO"), "Manuten");
    t.append();
    EXPECT_TRUE(t.isNull("CC_CODIGO"));
    EXPECT_TRUE(t.isNull("CC_DESCRICAO"));
    t.cancel();
    EXPECT_EQ(t.rowCount(), 3);
}
