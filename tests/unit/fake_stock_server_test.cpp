// The fake stock server answers what the test set and records what the client asked, through
// the real ChamarServidor.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/uFuncoes_config.h"
#include "common/uFuncoes_json.h"
#include "common/uFuncoes_rest.h"
#include "support/boxes.h"
#include "support/fake_stock_server.h"
#include "support/temp_config.h"

using namespace testsupport;

namespace {

// Drives ChamarServidor over HTTP against an in-process fake server and checks both sides of each
// exchange. A test first sets what the fake will answer, then makes the call, reads the parsed
// answer by path and finally looks at the requests the fake kept. SetUp must redirect URLServer
// before the first call, because the client takes its address from the settings. Requests and
// warning boxes accumulate over a test, so the expected counts are running totals.
class FakeStockServerTest : public ::testing::Test {
protected:
    void SetUp() override { server_.pointSettingsHere(); }

    TempConfigHome home_;
    FakeStockServer server_;
    BoxRecorder boxes_;
};

// The lookup walks the path from the answer's root, with zero-based indexes. It borrows the
// pointer, so the caller keeps the answer alive.
std::string texto(const RespostaJson* r, const char* path) { return JsonTexto(ProcurarCaminhoEstrito(r, path)); }

} // namespace

TEST_F(FakeStockServerTest, PointsTheSettingsAtItself)
{
    EXPECT_EQ(LerConfig("URLServer"), server_.baseUrl());
}

TEST_F(FakeStockServerTest, AnswersFromItsDataAndRecordsDecodedSegments)
{
    // The quotes in the name must be escaped in the JSON, or the client could not parse the
    // answer.
    server_.addProduct({"1001", "Parafuso \"M8\"", "7896543010018", "UN", 250.5, "J"});
    server_.setCostCentres({{"20", "Manutenção"}, {"21", "Elétrica"}});
    server_.setBalance(12.5);

    auto porCodigo = ChamarServidor("TSMColetorEstoque/BuscaProduto", {int32_t{1}, std::string("1001"), std::string("")});
    EXPECT_EQ(texto(porCodigo.get(), "result[0].fields.PRS_RESUMO"), "Parafuso \"M8\"");
    EXPECT_EQ(JsonDouble(ProcurarCaminhoEstrito(porCodigo.get(), "result[0].fields.AUX_SALDO")), 250.5);
    EXPECT_EQ(texto(porCodigo.get(), "result[0].fields.PRO_POLITICA"), "J");

    // The blank and the slash in the last argument must stay inside one path segment: it travels
    // as a%20b%2Fc and is recorded as "a b/c".
    auto porBarra = ChamarServidor("TSMColetorEstoque/BuscaProduto", {int32_t{1}, std::string("7896543010018"), std::string("a b/c")});
    EXPECT_EQ(texto(porBarra.get(), "result[0].fields.PRS_COD_MPSCC"), "1001");

    // An unknown code still gets a record, with an empty code and the message in the description.
    auto desconhecido = ChamarServidor("TSMColetorEstoque/BuscaProduto", {int32_t{1}, std::string("x"), std::string("")});
    EXPECT_EQ(texto(desconhecido.get(), "result[0].fields.PRS_COD_MPSCC"), "");
    EXPECT_EQ(texto(desconhecido.get(), "result[0].fields.PRS_RESUMO"), "Produto não encontrado");

    auto cc = ChamarServidor("TSMColetorEstoque/BuscarCentroCustos", {int32_t{1}});
    EXPECT_EQ(JsonInteiro(ProcurarCaminhoEstrito(cc.get(), "result[0].fields.FCount")), 2);
    EXPECT_EQ(texto(cc.get(), "result[0].fields.FItems[1].fields.CC_DESCRICAO"), "Elétrica");

    // The balance comes from setBalance, 12.5, not from the product's own 250.5.
    auto saldo = ChamarServidor("TSMColetorEstoque/GetSaldo", {int32_t{1}, std::string("1001"), std::string(""), std::string("10")});
    EXPECT_EQ(JsonDouble(ProcurarCaminhoEstrito(saldo.get(), "result[0]")), 12.5);

    auto baixa = ChamarServidor("TSMColetorEstoque/GravaBaixa", {int32_t{1}, 2.0, std::string("1001"), std::string("20"),
                                                                 std::string(""), std::string("0"), std::string("10")});
    EXPECT_EQ(texto(baixa.get(), "result[0]"), "OK");
    server_.setWriteOffAnswer("Saldo insuficiente");
    baixa = ChamarServidor("TSMColetorEstoque/GravaBaixa", {int32_t{1}});
    EXPECT_EQ(texto(baixa.get(), "result[0]"), "Saldo insuficiente");

    EXPECT_TRUE(boxes_.empty());
    // Three product lookups, one cost centre list, one balance and two write-offs make 7.
    ASSERT_EQ(server_.requests().size(), 7u);
    EXPECT_EQ(server_.count(FakeMethod::BuscaProduto), 3u);
    const auto segundo = server_.requests(FakeMethod::BuscaProduto)[1];
    EXPECT_EQ(segundo.target, "/datasnap/rest/TSMColetorEstoque/BuscaProduto/1/7896543010018/a%20b%2Fc");
    EXPECT_EQ(segundo.args, (std::vector<std::string>{"1", "7896543010018", "a b/c"}));
    // The double 2.0 arrives as "2", and the empty argument keeps its place between "20" and "0".
    EXPECT_EQ(server_.requests(FakeMethod::GravaBaixa)[0].args,
              (std::vector<std::string>{"1", "2", "1001", "20", "", "0", "10"}));
}

TEST_F(FakeStockServerTest, RawAnswersDelayAndUnknownPaths)
{
    // A null element is found and returned as null, unlike a missing path.
    server_.setRawJson(FakeMethod::GetSaldo, "{\"result\":[null]}");
    auto r = ChamarServidor("TSMColetorEstoque/GetSaldo", {int32_t{1}});
    EXPECT_TRUE(ProcurarCaminhoEstrito(r.get(), "result[0]").IsNull());

    server_.setRawHttp(FakeMethod::GetSaldo, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    server_.setDelay(FakeMethod::GetSaldo, 50);
    r = ChamarServidor("TSMColetorEstoque/GetSaldo", {int32_t{1}});
    EXPECT_TRUE(r->vazia());
    EXPECT_EQ(boxes_.requests().size(), 1u);

    // Dropping the raw reply brings back the answer built from setBalance.
    server_.clearRaw(FakeMethod::GetSaldo);
    server_.setBalance(3);
    r = ChamarServidor("TSMColetorEstoque/GetSaldo", {int32_t{1}});
    EXPECT_EQ(JsonDouble(ProcurarCaminhoEstrito(r.get(), "result[0]")), 3.0);

    r = ChamarServidor("TSMColetorEstoque/Outro", {int32_t{1}});
    EXPECT_TRUE(r->vazia());
    // One box from the 500 reply and one from the unknown method.
    EXPECT_EQ(boxes_.requests().size(), 2u);
    EXPECT_EQ(server_.lastRequest(FakeMethod::Other)->target, "/datasnap/rest/TSMColetorEstoque/Outro/1");
    server_.clearRequests();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(server_.lastRequest(FakeMethod::GetSaldo).has_value());
}
