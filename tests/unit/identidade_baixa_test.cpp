// A write-off's identity on the wire: sent only to a server whose answers said it honours ids,
// and the request exactly as before to any other.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <string>

#include "common/uFuncoes_rest.h"
#include "server/uDMDados.h"
#include "server/uDiarioBaixas.h"
#include "support/boxes.h"
#include "support/regional_scope.h"
#include "support/scripted_server.h"
#include "support/stock_server_process.h"
#include "support/temp_config.h"

using namespace testsupport;

namespace {

std::string announcing(const std::string& json)
{
    return "HTTP/1.1 200 OK\r\nIdempotency-Key-Suportado: 1\r\nContent-Type: application/json\r\nContent-Length: "
           + std::to_string(json.size()) + "\r\n\r\n" + json;
}

} // namespace

TEST(IdentidadeBaixa, SentOnlyAfterTheServerSaidItHonoursIds)
{
    TempConfigHome home;
    ScriptedServer server;
    BoxRecorder boxes;
    ScopedRegionalSymbols simbolos(',', '.');
    home.writeConfig("[Vestrolan]\r\nURLServer=" + server.url() + "\r\nFilial=1\r\nCC_ESTOQUE=10\r\nColetor=Doca 3/ç\r\n");
    auto dm = CriarDMDados();
    dm->Produto->Codigo = "1001";
    const std::string linha = "GET /datasnap/rest/TSMColetorEstoque/GravaBaixa/1/2,5/1001/20//0/10 HTTP/1.1\r\nHost: 127.0.0.1:"
                              + std::to_string(server.port()) + "\r\n";
    auto ultimaEntrada = [&] { return dm->Diario()->listar().front(); };

    // Not heard from yet, then heard without the header: the bytes of every collector before.
    server.replyJson(R"({"result":["OK"]})");
    server.replyJson(R"({"result":["OK"]})");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(dm->GravaBaixa(2.5, "20"), "OK");
        EXPECT_EQ(server.requests().back(), linha + "\r\n");
        EXPECT_FALSE(ultimaEntrada().comIdentificador);
    }
    // An answer says it: the write-off after it carries its id and the collector's name.
    server.reply(announcing(R"({"result":["OK"]})"));
    EXPECT_EQ(dm->GravaBaixa(2.5, "20"), "OK");
    EXPECT_EQ(server.requests().back(), linha + "\r\n");
    EXPECT_TRUE(ServidorHonraIdentidades(server.url()));
    server.reply(announcing(R"({"result":["OK"]})"));
    EXPECT_EQ(dm->GravaBaixa(2.5, "20"), "OK");
    const EntradaBaixa e = ultimaEntrada();
    EXPECT_TRUE(e.comIdentificador);
    EXPECT_EQ(server.requests().back(),
              linha + "Idempotency-Key: \"" + e.identificador + "\"\r\nColetor: Doca%203%2F%C3%A7\r\n\r\n");
    // The server at that address no longer says it: the next one goes as before.
    server.replyJson(R"({"result":["OK"]})");
    EXPECT_EQ(dm->GravaBaixa(2.5, "20"), "OK");
    server.replyJson(R"({"result":["OK"]})");
    EXPECT_EQ(dm->GravaBaixa(2.5, "20"), "OK");
    EXPECT_EQ(server.requests().back(), linha + "\r\n");
    EXPECT_FALSE(ultimaEntrada().comIdentificador);
    EXPECT_TRUE(boxes.empty());
}

// With the bundled server: the collector's journal and the server's export name the same
// write-off by the same id, and the collector's name travels with it.
TEST(IdentidadeBaixa, TheBundledServerKeepsTheCollectorsId)
{
    QTemporaryDir pasta;
    StockServerProcess servidor{STOCK_SERVER_BIN};
    const std::string banco = pasta.filePath("stock.db").toStdString();
    servidor.start(banco, {"--demo"});
    TempConfigHome home;
    BoxRecorder boxes;
    ScopedRegionalSymbols simbolos('.', ',');
    home.writeConfig("[Vestrolan]\r\nURLServer=" + servidor.baseUrl() + "\r\nFilial=1\r\nCC_ESTOQUE=10\r\nColetor=Doca 3\r\n");
    auto dm = CriarDMDados();
    dm->Produto = dm->BuscaProduto("2001");
    EXPECT_EQ(dm->GravaBaixa(2.5, "20"), "OK");
    const EntradaBaixa e = dm->Diario()->listar().front();
    EXPECT_TRUE(e.comIdentificador);
    servidor.stop();

    const std::string csv = pasta.filePath("b.csv").toStdString();
    ASSERT_EQ(runStockServerCommand(STOCK_SERVER_BIN, {"export", "baixas", csv, "--db", banco}).code, 0);
    std::string exportado;
    ASSERT_TRUE(ExportarBaixas(pasta.filePath("c.csv").toStdString(), "", exportado)) << exportado;
    QFile s(QString::fromStdString(csv)), c(pasta.filePath("c.csv"));
    ASSERT_TRUE(s.open(QIODevice::ReadOnly) && c.open(QIODevice::ReadOnly));
    const std::string doServidor = s.readAll().toStdString(), doColetor = c.readAll().toStdString();
    // The first nine columns of both: the id, a time in UTC, the collector and the write-off.
    const std::string comum = e.identificador + ";";
    const auto linhaDe = [&](const std::string& texto) {
        const auto inicio = texto.find("\r\n" + comum) + 2;
        return texto.substr(inicio, texto.find("\r\n", inicio) - inicio);
    };
    const auto colunas = [](const std::string& linha, int n) {
        std::size_t fim = 0;
        for (int i = 0; i < n; ++i) fim = linha.find(';', fim) + 1;
        return linha.substr(0, fim);
    };
    const std::string ls = linhaDe(doServidor), lc = linhaDe(doColetor);
    ASSERT_EQ(colunas(ls, 2).size(), comum.size() + 20) << ls;
    ASSERT_EQ(colunas(lc, 2).size(), comum.size() + 20) << lc;
    EXPECT_EQ(colunas(ls, 9).substr(comum.size() + 20), colunas(lc, 9).substr(comum.size() + 20));
    EXPECT_NE(ls.find(";Doca 3;1;2001;2,5;20;;10;"), std::string::npos) << ls;
    // The same byte order mark and the same first nine columns in both headers.
    const std::size_t registro = doServidor.find("registro");
    EXPECT_EQ(doServidor.rfind("\xEF\xBB\xBFid_baixa;", 0), 0u);
    EXPECT_EQ(doServidor.substr(0, registro), doColetor.substr(0, registro));
    EXPECT_TRUE(boxes.empty());
}
