// The data module against the bundled stock server, run as a real process on a fresh demo
// database: the settings file points at it, and every operation goes over the wire.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>
#include <vector>

#include "server/uDMDados.h"
#include "support/boxes.h"
#include "support/regional_scope.h"
#include "support/stock_server_process.h"
#include "support/temp_config.h"
#include "common/uProduto.h"

using namespace testsupport;

namespace {

class DMDadosWithStockServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dbDir_.isValid());
        server_.start(dbDir_.filePath("stock.db").toStdString(), {"--demo"});
        home_.writeConfig("[Vestrolan]\r\nURLServer=" + server_.baseUrl() + "\r\nFilial=1\r\nCC_ESTOQUE=10\r\n");
        dm_ = CriarDMDados();
    }

    void TearDown() override
    {
        dm_.reset();
        EXPECT_TRUE(boxes_.empty()) << boxes_.texts().front();
    }

    // Looks the code up and makes the record the current product, as the lookup screen does.
    TProduto& buscar(const std::string& codigo)
    {
        dm_->Produto = dm_->BuscaProduto(codigo);
        return *dm_->Produto;
    }

    QTemporaryDir dbDir_;
    StockServerProcess server_{STOCK_SERVER_BIN};
    TempConfigHome home_;
    ScopedRegionalSymbols symbols_{',', '.'};  // a pt_BR device: quantities travel with a decimal comma
    BoxRecorder boxes_;
    std::unique_ptr<TDMDados> dm_;
};

} // namespace

TEST_F(DMDadosWithStockServer, LooksProductsUpByCodeAndByBarcode)
{
    const TProduto& porCodigo = buscar("1001");
    EXPECT_EQ(porCodigo.Codigo, "1001");
    EXPECT_EQ(porCodigo.Resumo, "Parafuso sextavado M8 x 30");
    EXPECT_EQ(porCodigo.CodigoBarras, "7896543010018");
    EXPECT_EQ(porCodigo.Unidade, "UN");
    EXPECT_EQ(porCodigo.Saldo, 250.0);
    EXPECT_EQ(porCodigo.Politica, "");

    const TProduto& porBarra = buscar("7896543020017");
    EXPECT_EQ(porBarra.Codigo, "2001");
    EXPECT_EQ(porBarra.Resumo, "Óleo hidráulico 68");
    EXPECT_EQ(porBarra.Unidade, "L");
    EXPECT_EQ(porBarra.Saldo, 180.5);

    // A scanner label with "-B-" in it reaches the product the server knows.
    EXPECT_EQ(buscar("10-B-05").Codigo, "1005");

    const TProduto& desconhecido = buscar("424242");
    EXPECT_EQ(desconhecido.Codigo, "");
    EXPECT_EQ(desconhecido.Resumo, "Produto não encontrado");
}

TEST_F(DMDadosWithStockServer, CostCentresOfTheBranch)
{
    dm_->BuscarCentroCustos();
    ASSERT_EQ(dm_->cdsCentroCusto->rowCount(), 12);
    EXPECT_EQ(dm_->cdsCentroCusto->stringAt(0, "CC_CODIGO"), "20");
    EXPECT_EQ(dm_->cdsCentroCusto->stringAt(0, "CC_DESCRICAO"), "Manutenção mecânica");
    EXPECT_EQ(dm_->cdsCentroCusto->stringAt(11, "CC_CODIGO"), "31");
}

TEST_F(DMDadosWithStockServer, WriteOffLowersTheServersBalance)
{
    ASSERT_EQ(buscar("1005").Saldo, 12.0);
    EXPECT_EQ(dm_->GravaBaixa(2.5, "20"), "OK");  // sent as 2,5
    EXPECT_EQ(buscar("1005").Saldo, 9.5);

    dm_->NumeroOP = "778";  // only logged for a product not managed by project
    EXPECT_EQ(dm_->GravaBaixa(9.5, "22"), "OK");
    EXPECT_EQ(buscar("1005").Saldo, 0.0);
}

TEST_F(DMDadosWithStockServer, ProjectProductBalancePerProductionOrder)
{
    const TProduto& p = buscar("9001");
    EXPECT_EQ(p.Politica, "J");
    EXPECT_EQ(p.Saldo, 14.0);  // summed over its production orders

    dm_->NumeroOP = "778";
    EXPECT_EQ(dm_->GetSaldo(), 4.0);
    dm_->NumeroOP = "1020";
    EXPECT_EQ(dm_->GetSaldo(), 10.0);
    dm_->NumeroOP = "";
    EXPECT_EQ(dm_->GetSaldo(), 0.0);

    dm_->NumeroOP = "778";
    EXPECT_EQ(dm_->GravaBaixa(1, "25"), "OK");
    EXPECT_EQ(dm_->GetSaldo(), 3.0);
    dm_->NumeroOP = "1020";
    EXPECT_EQ(dm_->GetSaldo(), 10.0);
}

TEST_F(DMDadosWithStockServer, RefusedWriteOffsChangeNothing)
{
    buscar("1001");
    EXPECT_EQ(dm_->GravaBaixa(1000, "20"), "Saldo insuficiente");
    EXPECT_EQ(dm_->GravaBaixa(1, "99"), "Centro de custo destino inválido");

    buscar("9003");
    dm_->NumeroOP = "";
    EXPECT_EQ(dm_->GravaBaixa(1, "20"), "OP obrigatória para item com política por projeto");

    EXPECT_EQ(buscar("1001").Saldo, 250.0);
    EXPECT_EQ(buscar("9003").Saldo, 230.5);
}
