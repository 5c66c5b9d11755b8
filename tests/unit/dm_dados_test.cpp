// The data module: its creation from the settings, and the four operations against the fake
// stock server (what goes out on the request path, what comes back from each answer shape).

#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/regional.h"
#include "server/uDMDados.h"
#include "support/boxes.h"
#include "support/errors.h"
#include "support/fake_stock_server.h"
#include "support/regional_scope.h"
#include "support/temp_config.h"

using namespace testsupport;

namespace {

// Each expected request target is this prefix plus the operation's name and its arguments, one
// path segment per argument. The tests compare the whole string, so the order of the arguments,
// empty segments and percent-encoding are all checked at once.
const char* const kPrefixo = "/datasnap/rest/TSMColetorEstoque/";

// Pastes campos unescaped between the braces of the single record, so a caller passes JSON members
// joined by commas, without outer braces.
std::string produtoJson(const std::string& campos)
{
    return "{\"result\":[{\"type\":\"produto\",\"fields\":{" + campos + "}}]}";
}

// The five fields without PRO_POLITICA, and with no trailing comma, so that a case can append
// ",\"PRO_POLITICA\":..." or nothing at all and still have valid JSON.
const std::string kCincoCampos =
    "\"PRS_COD_MPSCC\":\"1001\",\"PRS_RESUMO\":\"Parafuso\",\"PRS_BARRA\":\"789\",\"PRO_UND_CODIGO\":\"UN\","
    "\"AUX_SALDO\":250.5";

// The announced count and the number of items are independent, so the two can disagree:
// centrosJson("3", 2) announces three rows and delivers codes 20 and 21. The count is pasted
// without quotes and arrives as a JSON number.
std::string centrosJson(const std::string& fcount, int itens)
{
    std::string lista;
    for (int i = 0; i < itens; ++i) {
        // The comma goes before every item but the first, which leaves a plain "[]" for zero
        // items.
        if (i)
            lista += ',';
        lista += "{\"type\":\"cc\",\"fields\":{\"CC_CODIGO\":\"" + std::to_string(20 + i) + "\",\"CC_DESCRICAO\":\"Centro "
                 + std::to_string(i) + "\"}}";
    }
    return "{\"result\":[{\"type\":\"ccs\",\"fields\":{\"FCount\":" + fcount + ",\"FItems\":[" + lista + "]}}]}";
}

// Reads the rows by index instead of stepping through the table, as a caller goes on to check the
// current row that the fetch left behind.
std::vector<std::string> codigosDe(plat::MemTable* t)
{
    std::vector<std::string> out;
    for (int i = 0; i < t->rowCount(); ++i)
        out.push_back(t->stringAt(i, "CC_CODIGO"));
    return out;
}

} // namespace

// --- Creation ---------------------------------------------------------------------------------------

TEST(CriarDMDados, ReadsBranchAndStockCostCentreFromTheSettings)
{
    struct Caso {
        const char* config;
        int32_t filial;
        std::string cc;
    };
    // A branch that is not wholly a number becomes 0, not its leading 12, while the cost centre
    // keeps its text, leading zero included. A missing key, an empty file and no file at all end
    // in the same defaults.
    const Caso casos[] = {
        {"[Vestrolan]\r\nFilial=12\r\nCC_ESTOQUE=10\r\n", 12, "10"},
        {"[Vestrolan]\r\nFilial=12a\r\nCC_ESTOQUE=010 Almox\r\n", 0, "010 Almox"},  // text, not a number
        {"[Vestrolan]\r\nURLServer=http://x\r\n", 0, ""},
        {"", 0, ""},
        {nullptr, 0, ""},  // no settings file at all
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.config ? c.config : "(no file)");
        // Each case gets its own home, so the case without a file does not find the settings
        // written by the case before it.
        TempConfigHome home;
        if (c.config)
            home.writeConfig(c.config);
        // The returned pointer owns the module and the global DMDados only refers to it. The
        // global must be null again once the owner is gone, which is checked after the loop.
        auto dm = CriarDMDados();
        EXPECT_EQ(DMDados, dm.get());
        EXPECT_EQ(dm->CodigoFilial, c.filial);
        EXPECT_EQ(dm->CentroCustoEstoque, c.cc);
        EXPECT_EQ(dm->NumeroOP, "");
        ASSERT_TRUE(dm->Produto);
        EXPECT_EQ(dm->Produto->Codigo, "");
        EXPECT_EQ(dm->Produto->Resumo, "");
        EXPECT_EQ(dm->Produto->Politica, "");
        EXPECT_EQ(dm->Produto->Saldo, 0.0);
    }
    EXPECT_EQ(DMDados, nullptr);  // the last module went with its test case
}

TEST(CriarDMDados, TablesStartEmptyWithTheirFieldsAndSizes)
{
    TempConfigHome home;
    auto dm = CriarDMDados();
    for (plat::MemTable* t : {dm->cdsCentroCusto, dm->cdsBaixa}) {
        EXPECT_TRUE(t->isOpen());
        EXPECT_TRUE(t->isEmpty());
        // The tables are QObject children of the module and are deleted with it, so a table
        // pointer taken from dm must not be used after dm is gone.
        EXPECT_EQ(t->parent(), dm.get());
    }
    EXPECT_EQ(dm->cdsCentroCusto->objectName(), "cdsCentroCusto");
    EXPECT_EQ(dm->cdsBaixa->objectName(), "cdsBaixa");

    const auto& cc = dm->cdsCentroCusto->fieldDefs();
    // ASSERT rather than EXPECT: with fewer definitions the indexing below would read past the
    // end, so the test has to stop here.
    ASSERT_EQ(cc.size(), 2u);
    EXPECT_EQ(cc[0].name, "CC_CODIGO");
    EXPECT_EQ(cc[0].size, 30);
    EXPECT_EQ(cc[1].name, "CC_DESCRICAO");
    EXPECT_EQ(cc[1].size, 200);
    const auto& baixa = dm->cdsBaixa->fieldDefs();
    ASSERT_EQ(baixa.size(), 2u);
    EXPECT_EQ(baixa[0].name, "CC_CODIGO");
    EXPECT_EQ(baixa[0].type, plat::FieldType::Text);
    EXPECT_EQ(baixa[0].size, 30);
    EXPECT_EQ(baixa[1].name, "QUANTIDADE");
    EXPECT_EQ(baixa[1].type, plat::FieldType::Double);
}

TEST(CriarDMDados, UnreadableSettingsFileFailsTheCreation)
{
    TempConfigHome home;
    // Writing an empty file first puts the path in place: unlink then has a file to remove, and
    // mkfifo finds the directory it needs.
    home.writeConfig("");
    // A FIFO where the file should be cannot be read, not even by root.
    ASSERT_EQ(::unlink(home.configFile().c_str()), 0);
    ASSERT_EQ(::mkfifo(home.configFile().c_str(), 0600), 0);
    EXPECT_EQ(errorOf([] { CriarDMDados(); }), "Unable to open file \"" + home.configFile() + "\"");
    EXPECT_EQ(DMDados, nullptr);  // no half-made module stays reachable
}

TEST(RemoverSeparadorB, DropsEachSeparatorOfEitherCaseFromTheLeft)
{
    // Matches do not overlap. In "1-B-B-2" the middle dash is used up by the first "-B-", so "B-2"
    // is left as it is and the result is "1B-2". A "-B" without its closing dash is no separator
    // and stays.
    const std::pair<const char*, const char*> casos[] = {
        {"12-B-34", "1234"}, {"12-b-34", "1234"}, {"1-B-B-2", "1B-2"}, {"-B-", ""}, {"-B--b-", ""},
        {"--B--", "--"},     {"-B-B-", "B-"},     {"12-C-34", "12-C-34"}, {"-B", "-B"}, {"", ""},
        {"7896543010018", "7896543010018"},
    };
    for (const auto& [entrada, saida] : casos)
        EXPECT_EQ(RemoverSeparadorB(entrada), saida) << entrada;
}

// --- Operations against the fake server ---------------------------------------------------------------

class DMDadosTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The branch and the stock cost centre are read when the module is created, so the file
        // must be written before that. The 7 and the 10 given here are the first and last
        // arguments in the expected paths below.
        home_.writeConfig("[Vestrolan]\r\nFilial=7\r\nCC_ESTOQUE=10\r\n");
        server_.pointSettingsHere();
        dm_ = CriarDMDados();
    }

    // With no request recorded this gives an empty target, so the comparison fails with a readable
    // difference instead of dereferencing an empty optional.
    std::string alvo(FakeMethod m) const { return server_.lastRequest(m).value_or(FakeRequest{}).target; }

    // Members are destroyed in reverse order, so dm_ goes first, while the server, the settings
    // home and the box recorder still exist. The decimal symbol is '.' unless a test nests a scope
    // of its own.
    ScopedRegionalSymbols simbolos_{'.', ','};
    TempConfigHome home_;
    FakeStockServer server_;
    BoxRecorder caixas_;
    std::unique_ptr<TDMDados> dm_;
};

TEST_F(DMDadosTest, BuscaProdutoSendsBranchCodeWithoutSeparatorsAndStockCostCentre)
{
    // The separators are removed before the path is built, and what is left is percent-encoded: a
    // raw "/" would split the code into two segments and a raw "#" would end the path. A code that
    // is only a separator leaves an empty segment, so the cost centre keeps its position.
    const std::pair<const char*, const char*> casos[] = {
        {"12-B-34", "BuscaProduto/7/1234/10"},
        {"12-b-34", "BuscaProduto/7/1234/10"},
        {"1-B-B-2", "BuscaProduto/7/1B-2/10"},
        {"-B-", "BuscaProduto/7//10"},
        {"A 1/2#", "BuscaProduto/7/A%201%2F2%23/10"},
    };
    for (const auto& [codigo, caminho] : casos) {
        SCOPED_TRACE(codigo);
        dm_->BuscaProduto(codigo);
        EXPECT_EQ(alvo(FakeMethod::BuscaProduto), kPrefixo + std::string(caminho));
    }
    // Both fields are read at the time of the call, not remembered from creation. An empty cost
    // centre still leaves its final slash, and a negative branch is sent with its sign.
    dm_->CentroCustoEstoque = "";
    dm_->CodigoFilial = -3;
    dm_->BuscaProduto("1001");
    EXPECT_EQ(alvo(FakeMethod::BuscaProduto), kPrefixo + std::string("BuscaProduto/-3/1001/"));
    EXPECT_TRUE(caixas_.empty());
}

TEST_F(DMDadosTest, BuscaProdutoFillsTheRecord)
{
    server_.addProduct({"1001", "Parafuso sextavado", "7896543010018", "UN", 250.5, "J"});
    // The lookup is by bar code, so the record's own code, 1001, differs from the text that was
    // asked for.
    auto p = dm_->BuscaProduto("7896543010018");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Codigo, "1001");
    EXPECT_EQ(p->Resumo, "Parafuso sextavado");
    EXPECT_EQ(p->CodigoBarras, "7896543010018");
    EXPECT_EQ(p->Unidade, "UN");
    EXPECT_EQ(p->Saldo, 250.5);
    EXPECT_EQ(p->Politica, "J");
    EXPECT_EQ(dm_->Produto->Codigo, "");  // the operation leaves the current product alone

    // An unknown code: the server's record with an empty code comes through as it is.
    p = dm_->BuscaProduto("999");
    EXPECT_EQ(p->Codigo, "");
    EXPECT_EQ(p->Resumo, "Produto não encontrado");
}

TEST_F(DMDadosTest, BuscaProdutoPolicyIsOptional)
{
    // An absent policy, a null one and one under a lower-case name all give empty text without an
    // error, so the field name is matched by case. The other five fields are still read as usual.
    const std::pair<std::string, std::string> casos[] = {
        {",\"PRO_POLITICA\":\"J\"", "J"},
        {",\"PRO_POLITICA\":\"\"", ""},
        {"", ""},
        {",\"PRO_POLITICA\":null", ""},
        {",\"pro_politica\":\"J\"", ""},
    };
    for (const auto& [extra, politica] : casos) {
        SCOPED_TRACE(extra);
        server_.setRawJson(FakeMethod::BuscaProduto, produtoJson(kCincoCampos + extra));
        auto p = dm_->BuscaProduto("1001");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Politica, politica);
        EXPECT_EQ(p->Codigo, "1001");
    }
}

TEST_F(DMDadosTest, BuscaProdutoFailures)
{
    const std::string fields = "result[0].fields.";
    struct Caso {
        std::string json;
        std::string erro;
    };
    // The second argument of invalidPath names the place where the walk stopped: the missing
    // AUX_SALDO itself, or "[0]" when the result list is empty. The empty list also shows the
    // order of reading, as the error names PRO_UND_CODIGO, the first field read.
    const Caso casos[] = {
        {produtoJson("\"PRS_COD_MPSCC\":\"1\",\"PRS_RESUMO\":\"R\",\"PRS_BARRA\":\"B\",\"PRO_UND_CODIGO\":\"UN\""),
         invalidPath(fields + "AUX_SALDO", "AUX_SALDO")},
        {produtoJson("\"PRS_COD_MPSCC\":\"1\",\"PRS_RESUMO\":\"R\",\"PRS_BARRA\":null,\"PRO_UND_CODIGO\":\"UN\","
                     "\"AUX_SALDO\":1"),
         "Cannot convert data from Null value"},
        {produtoJson("\"PRS_COD_MPSCC\":\"1\",\"PRS_RESUMO\":\"R\",\"PRS_BARRA\":\"B\",\"PRO_UND_CODIGO\":\"UN\","
                     "\"AUX_SALDO\":\"muito\""),
         "Invalid float value : muito"},
        {"{\"result\":[]}", invalidPath(fields + "PRO_UND_CODIGO", "[0]")},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.json);
        server_.setRawJson(FakeMethod::BuscaProduto, c.json);
        EXPECT_EQ(errorOf([&] { dm_->BuscaProduto("1"); }), c.erro);
    }
    EXPECT_TRUE(caixas_.empty());

    // A failed call: the warning first, then the error of the first read on the empty value.
    server_.setRawHttp(FakeMethod::BuscaProduto, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}");
    // Nothing of the path could be walked, so the part where it stopped is the whole path again.
    EXPECT_EQ(errorOf([&] { dm_->BuscaProduto("1"); }),
              invalidPath(fields + "PRO_UND_CODIGO", fields + "PRO_UND_CODIGO"));
    ASSERT_EQ(caixas_.requests().size(), 1u);
    EXPECT_EQ(caixas_.requests()[0].kind, plat::BoxKind::Warning);
    EXPECT_EQ(caixas_.requests()[0].caption, "Warning");
    EXPECT_EQ(caixas_.requests()[0].text, kConnectionWarning);

    // An empty body: no warning, only the error.
    server_.setRawHttp(FakeMethod::BuscaProduto, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(errorOf([&] { dm_->BuscaProduto("1"); }),
              invalidPath(fields + "PRO_UND_CODIGO", fields + "PRO_UND_CODIGO"));
    // The recorder still holds the box of the failed call above, so a count that stays at 1 shows
    // that the empty body added none.
    EXPECT_EQ(caixas_.requests().size(), 1u);
    EXPECT_EQ(dm_->Produto->Codigo, "");
}

TEST_F(DMDadosTest, BuscarCentroCustosFillsTheTableInTheServersOrder)
{
    // The codes are deliberately out of order, to show that nothing sorts them. The third centre
    // is too long for both fields: its 35 characters are cut to 30 and its 250 to 200.
    server_.setCostCentres({{"30", "Expedição"}, {"20", "Manutenção"}, {std::string(35, 'C'), std::string(250, 'd')}});
    dm_->BuscarCentroCustos();
    EXPECT_EQ(alvo(FakeMethod::BuscarCentroCustos), kPrefixo + std::string("BuscarCentroCustos/7"));

    plat::MemTable* t = dm_->cdsCentroCusto;
    EXPECT_EQ(codigosDe(t), (std::vector<std::string>{"30", "20", std::string(30, 'C')}));
    EXPECT_EQ(t->stringAt(1, "CC_DESCRICAO"), "Manutenção");
    EXPECT_EQ(t->stringAt(2, "CC_DESCRICAO"), std::string(200, 'd'));
    EXPECT_EQ(t->currentRow(), 2);  // the last row added
    EXPECT_EQ(t->state(), plat::MemTable::State::Browse);

    // A second fetch replaces the rows instead of adding to them.
    server_.setCostCentres({{"20", "Manutenção"}, {"21", "Elétrica"}});
    dm_->BuscarCentroCustos();
    EXPECT_EQ(codigosDe(t), (std::vector<std::string>{"20", "21"}));
    EXPECT_TRUE(caixas_.empty());
}

// A list that breaks part way fails with the error of a walk from the root, wherever the walk
// stops (before the list, in it, or in a row), and leaves the rows read before the break. Each
// case runs on an empty table and on one an earlier fetch filled: no row of that fetch survives,
// whatever happens, and a bound control hears of the new list once it is in.
TEST_F(DMDadosTest, BuscarCentroCustosKeepsTheRowsReadBeforeABreak)
{
    using Linhas = std::vector<std::pair<std::string, std::string>>;  // code, description
    // The rows that centrosJson delivers, as the table should hold them: centros(2) is what
    // remains of a list of three items when FCount is 2.
    const auto centros = [](int n) {
        Linhas l;
        for (int i = 0; i < n; ++i)
            l.push_back({std::to_string(20 + i), "Centro " + std::to_string(i)});
        return l;
    };
    // Equal rows joined by commas, without the brackets, for cases where only the number of rows
    // matters.
    const auto iguais = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += std::string(i ? "," : "") + R"({"fields":{"CC_CODIGO":"1","CC_DESCRICAO":"A"}})";
        return s;
    };
    // The place named in the error depends on the break. A missing FItems, or one that is no
    // array, leaves the rest of the path from that point, while an index past the end of an array
    // is named alone, such as "[2]".
    const std::string item0 = "result[0].fields.FItems[0].fields.CC_CODIGO";
    // The escape decodes to two UTF-8 bytes, which makes 201 bytes for a field of 200. Cutting at
    // exactly 200 would keep half a character, so the expected text is the 199 letters alone.
    const std::string longa = std::string(199, 'x') + "\\u00e7";  // "ç" would straddle the 200th byte
    struct Caso {
        std::string json;
        Linhas linhas;
        std::string erro;
        bool ouve;  // a bound control hears of the list: the reading began a row
    };
    // FCount decides how many rows are tried: 0 and -1 read none and raise no error, even with two
    // items present. In each row the code is read before the description, and the row is kept only
    // if both succeed.
    const Caso casos[] = {
        {centrosJson("0", 2), {}, "(no error)", false},
        {centrosJson("-1", 2), {}, "(no error)", false},
        {centrosJson("2", 3), centros(2), "(no error)", true},  // items past FCount are never read
        {centrosJson("3", 2), centros(2), invalidPath("result[0].fields.FItems[2].fields.CC_CODIGO", "[2]"), true},
        {R"({"result":[{"fields":{"FItems":[]}}]})", {}, invalidPath("result[0].fields.FCount", "FCount"), false},
        {R"({"result":[{"fields":{"FCount":"2x","FItems":[]}}]})", {}, "\"2x\" is an invalid integer", false},
        {R"({"result":[{"fields":{"FCount":1}}]})", {}, invalidPath(item0, "FItems[0].fields.CC_CODIGO"), true},
        {R"({"result":[{"fields":{"FCount":1,"FItems":{"a":1}}}]})", {}, invalidPath(item0, "[0].fields.CC_CODIGO"),
         true},
        {R"({"result":[{"fields":{"FCount":1,"FItems":"x"}}]})", {}, invalidPath(item0, "[0].fields.CC_CODIGO"), true},
        {R"({"result":[{"fields":{"FCount":1,"FItems":[7]}}]})", {}, invalidPath(item0, ".fields.CC_CODIGO"), true},
        {R"({"result":[{"fields":{"FCount":1,"FItems":[{"fields":{"CC_CODIGO":"1"}}]}}]})", {},
         invalidPath("result[0].fields.FItems[0].fields.CC_DESCRICAO", "CC_DESCRICAO"), true},
        // a row missing its description is dropped; the one before it stays
        {R"({"result":[{"fields":{"FCount":2,"FItems":[{"fields":{"CC_CODIGO":"20","CC_DESCRICAO":"A"}},)"
         R"({"fields":{"CC_CODIGO":"21"}}]}}]})",
         {{"20", "A"}}, invalidPath("result[0].fields.FItems[1].fields.CC_DESCRICAO", "CC_DESCRICAO"), true},
        // a number for a code, a description cut without splitting a character, then the break
        {R"({"result":[{"fields":{"FCount":3,"FItems":[)"
         R"({"fields":{"CC_CODIGO":"10","CC_DESCRICAO":"Manuten\u00e7\u00e3o"}},)"
         R"({"fields":{"CC_DESCRICAO":")" + longa + R"(","CC_CODIGO":20}},)"
         R"({"fields":{"CC_CODIGO":"30"}}]}}]})",
         {{"10", "Manutenção"}, {"20", std::string(199, 'x')}},
         invalidPath("result[0].fields.FItems[2].fields.CC_DESCRICAO", "CC_DESCRICAO"), true},
        {R"({"result":[{"fields":{"FCount":12,"FItems":[)" + iguais(11) + "]}}]}", Linhas(11, {"1", "A"}),
         invalidPath("result[0].fields.FItems[11].fields.CC_CODIGO", "[11]"), true},
        // a count far beyond the list's rows reads the rows there are, then fails on the first
        // missing one
        {R"({"result":[{"fields":{"FCount":2147483647,"FItems":[)" + iguais(1) + "]}}]}", Linhas(1, {"1", "A"}),
         invalidPath("result[0].fields.FItems[1].fields.CC_CODIGO", "[1]"), true},
        {R"({"result":[{"fields":{"FCount":1,"FItems":[)" + iguais(1) + "]}}]}", Linhas(1, {"1", "A"}), "(no error)",
         true},
        // rows whose fields are no object, or whose value no text, stop the list where the walk stops
        {R"({"result":[{"fields":{"FCount":1,"FItems":[{"fields":"x"}]}}]})", {}, invalidPath(item0, ".CC_CODIGO"),
         true},
        {R"({"result":[{"fields":{"FCount":1,"FItems":[{"fields":{"CC_CODIGO":[],"CC_DESCRICAO":"A"}}]}}]})", {},
         "Cannot convert data from array value", true},
    };
    for (const Caso& c : casos) {
        for (const int antes : {0, 4}) {
            SCOPED_TRACE(c.json + " after " + std::to_string(antes) + " rows");
            // The old module goes before the new one is made. A plain assignment would have both
            // alive for a moment, sharing the one DMDados global.
            dm_.reset();
            dm_ = CriarDMDados();
            plat::MemTable* t = dm_->cdsCentroCusto;
            if (antes) {
                server_.setRawJson(FakeMethod::BuscarCentroCustos, centrosJson(std::to_string(antes), antes));
                dm_->BuscarCentroCustos();
                ASSERT_EQ(t->rowCount(), antes);
            }
            // Connected only after the earlier fetch, so the log holds just the signals of the
            // fetch under test, in the order they are sent. dataChanged logs its field name, which
            // the expected list never contains, so a signal for a single field fails the case.
            QStringList ouvido;
            QObject::connect(t, &plat::MemTable::rowsChanged, [&] { ouvido << "rows"; });
            QObject::connect(t, &plat::MemTable::currentChanged, [&] { ouvido << "current"; });
            QObject::connect(t, &plat::MemTable::dataChanged, [&](const QString& f) { ouvido << f; });

            server_.setRawJson(FakeMethod::BuscarCentroCustos, c.json);
            // errorOf gives "(no error)" when nothing is thrown, so the same comparison serves the
            // cases that succeed.
            EXPECT_EQ(errorOf([&] { dm_->BuscarCentroCustos(); }), c.erro);
            Linhas lidas;
            for (int i = 0; i < t->rowCount(); ++i)
                lidas.push_back({t->stringAt(i, "CC_CODIGO"), t->stringAt(i, "CC_DESCRICAO")});
            EXPECT_EQ(lidas, c.linhas);
            // For an empty table this expects -1, meaning no current row.
            EXPECT_EQ(t->currentRow(), int(c.linhas.size()) - 1);  // the last row read
            EXPECT_EQ(t->state(), plat::MemTable::State::Browse);
            // Each row of the earlier fetch goes with the usual signals; the new list is told once.
            QStringList esperado;
            // One pair of signals per old row, plus one pair if the reading began a row: with 4
            // old rows and ouve true that is 5 pairs, or 10 entries, however many new rows came
            // in.
            for (int i = 0; i < antes + c.ouve; ++i)
                esperado << "rows" << "current";
            EXPECT_EQ(ouvido, esperado);
        }
    }
    EXPECT_TRUE(caixas_.empty());
}

TEST_F(DMDadosTest, BuscarCentroCustosFailedCallLeavesTheTableEmpty)
{
    server_.setCostCentres({{"20", "Manutenção"}});
    dm_->BuscarCentroCustos();
    // The table must hold a row before the failing call, or finding it empty at the end would
    // prove nothing.
    ASSERT_EQ(dm_->cdsCentroCusto->rowCount(), 1);

    server_.scripted().refuse();
    EXPECT_EQ(errorOf([&] { dm_->BuscarCentroCustos(); }),
              invalidPath("result[0].fields.FCount", "result[0].fields.FCount"));
    ASSERT_EQ(caixas_.requests().size(), 1u);
    EXPECT_EQ(caixas_.requests()[0].text, kConnectionWarning);
    EXPECT_TRUE(dm_->cdsCentroCusto->isEmpty());
}

TEST_F(DMDadosTest, GetSaldoSendsProductOpAndStockCostCentre)
{
    // GetSaldo takes no arguments: the product code and the order number come from the module's
    // own fields. When one is empty its segment stays in the path as an empty one, so the
    // arguments after it do not shift.
    dm_->Produto->Codigo = "9001";
    dm_->NumeroOP = "778";
    server_.setBalance(12.5);
    EXPECT_EQ(dm_->GetSaldo(), 12.5);
    EXPECT_EQ(alvo(FakeMethod::GetSaldo), kPrefixo + std::string("GetSaldo/7/9001/778/10"));

    dm_->NumeroOP = "";
    dm_->GetSaldo();
    EXPECT_EQ(alvo(FakeMethod::GetSaldo), kPrefixo + std::string("GetSaldo/7/9001//10"));

    dm_->NumeroOP = "778";
    dm_->CentroCustoEstoque = "";
    dm_->GetSaldo();
    EXPECT_EQ(alvo(FakeMethod::GetSaldo), kPrefixo + std::string("GetSaldo/7/9001/778/"));

    // After a failed lookup there is no product: an empty code goes, nothing crashes.
    dm_->Produto.reset();
    dm_->GetSaldo();
    EXPECT_EQ(alvo(FakeMethod::GetSaldo), kPrefixo + std::string("GetSaldo/7//778/"));
}

TEST_F(DMDadosTest, GetSaldoAnswers)
{
    struct Caso {
        std::string json;
        char decimal;
        double saldo;
        std::string erro;
    };
    // Only text depends on the regional symbols. "12.5" is accepted even where the decimal symbol
    // is a comma, but "12,5" is refused where it is a point. Elements after the first are ignored,
    // and "Result" does not match "result".
    const Caso casos[] = {
        {"{\"result\":[4]}", '.', 4, ""},
        {"{\"result\":[0.001, 9]}", '.', 0.001, ""},
        {"{\"result\":[\"12.5\"]}", ',', 12.5, ""},
        {"{\"result\":[\"12,5\"]}", ',', 12.5, ""},
        {"{\"result\":[\"12,5\"]}", '.', 0, "Invalid float value : 12,5"},
        {"{\"result\":[null]}", '.', 0, "Cannot convert data from Null value"},
        {"{\"result\":[]}", '.', 0, invalidPath("result[0]", "[0]")},
        {"{\"Result\":[1]}", '.', 0, invalidPath("result[0]", "result[0]")},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.json);
        // Overrides the fixture's symbols for this case only. The second symbol is picked as the
        // opposite of the first, so the two never coincide.
        ScopedRegionalSymbols s(c.decimal, c.decimal == ',' ? '.' : ',');
        server_.setRawJson(FakeMethod::GetSaldo, c.json);
        if (c.erro.empty())
            EXPECT_EQ(dm_->GetSaldo(), c.saldo);
        else
            EXPECT_EQ(errorOf([&] { dm_->GetSaldo(); }), c.erro);
    }
}

TEST_F(DMDadosTest, GravaBaixaSendsItsSevenArguments)
{
    dm_->Produto->Codigo = "P1";
    dm_->NumeroOP = "778";
    struct Caso {
        double quantidade;
        char decimal;
        std::string segmento;
    };
    // The quantity goes out as text with the regional decimal symbol and no padding: 4.0 becomes
    // "4" and 0.125 becomes "0,125".
    const Caso casos[] = {{2.5, ',', "2,5"}, {2.5, '.', "2.5"}, {4.0, ',', "4"}, {0.125, ',', "0,125"}};
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.segmento);
        ScopedRegionalSymbols s(c.decimal, c.decimal == ',' ? '.' : ',');
        EXPECT_EQ(dm_->GravaBaixa(c.quantidade, "45"), "OK");
        // After the branch come the quantity, the product, the cost centre passed in, the order
        // number, a constant 0 and the stock cost centre. The stock cost centre comes from the
        // module, not from the caller.
        EXPECT_EQ(alvo(FakeMethod::GravaBaixa), kPrefixo + std::string("GravaBaixa/7/") + c.segmento + "/P1/45/778/0/10");
        EXPECT_EQ(server_.lastRequest(FakeMethod::GravaBaixa)->args,
                  (std::vector<std::string>{"7", c.segmento, "P1", "45", "778", "0", "10"}));
    }

    dm_->NumeroOP = "";
    dm_->CentroCustoEstoque = "";
    dm_->GravaBaixa(1, "");
    EXPECT_EQ(alvo(FakeMethod::GravaBaixa), kPrefixo + std::string("GravaBaixa/7/1/P1///0/"));
    // Four calls in the loop and the one just above make five.
    EXPECT_EQ(server_.count(FakeMethod::GravaBaixa), 5u);  // one request per call, never repeated
}

TEST_F(DMDadosTest, GravaBaixaReturnsTheServersTextAsItIs)
{
    dm_->Produto->Codigo = "P1";
    // The answer is not trimmed, changed in case or judged: "OK " keeps its space, and a refusal
    // or an empty text comes back as a normal result, not as an error. Telling success from
    // refusal is left to the caller.
    for (const std::string answer : {"OK", "ok", "OK ", "Saldo insuficiente", ""}) {
        server_.setWriteOffAnswer(answer);
        EXPECT_EQ(dm_->GravaBaixa(1, "20"), answer);
    }
    server_.setRawJson(FakeMethod::GravaBaixa, "{\"result\":[true]}");
    // A JSON true is turned into the text "True", with a capital, whereas an object has no text
    // form and raises an error.
    EXPECT_EQ(dm_->GravaBaixa(1, "20"), "True");
    server_.setRawJson(FakeMethod::GravaBaixa, "{\"result\":[{\"a\":1}]}");
    EXPECT_EQ(errorOf([&] { dm_->GravaBaixa(1, "20"); }), "Cannot convert data from object value");

    server_.setRawHttp(FakeMethod::GravaBaixa, "HTTP/1.1 404 Not Found\r\nContent-Length: 15\r\n\r\n{\"result\":[1]}");
    EXPECT_EQ(errorOf([&] { dm_->GravaBaixa(1, "20"); }), invalidPath("result[0]", "result[0]"));
    ASSERT_EQ(caixas_.requests().size(), 1u);
    EXPECT_EQ(caixas_.requests()[0].text, kConnectionWarning);
}

TEST_F(DMDadosTest, SettingsSavedAMomentBeforeAreUsedByTheNextCall)
{
    dm_->BuscarCentroCustos();
    ASSERT_EQ(server_.count(FakeMethod::BuscarCentroCustos), 1u);

    FakeStockServer outro;
    outro.setCostCentres({{"99", "Outro"}});
    // The module is not created again after this, so the next call reaches the new server only
    // because the address is looked up per call. The branch is held in memory instead, which is
    // why it has to be set by hand below.
    outro.pointSettingsHere();
    dm_->CodigoFilial = 3;  // what the settings screen does on save
    dm_->BuscarCentroCustos();
    // Still the one request from before the change: the first server has received nothing more.
    EXPECT_EQ(server_.count(FakeMethod::BuscarCentroCustos), 1u);
    EXPECT_EQ(outro.lastRequest(FakeMethod::BuscarCentroCustos)->target, kPrefixo + std::string("BuscarCentroCustos/3"));
    EXPECT_EQ(codigosDe(dm_->cdsCentroCusto), (std::vector<std::string>{"99"}));
}
