// Write-offs through faults, against the bundled stock server run as a real process behind a
// proxy that loses answers, refuses connections and holds answers while the collector is killed:
// each write-off is recorded on the server exactly once, and its journal entry ends as it ended
// there. The operator makes each write-off on the real write-off screen; the queue sends again.

#include "screen_controls.h"
#include "screen_support.h"

#include "common/uFuncoes.h"
#include "platform/messages.h"
#include "base/sqlite.h"
#include "platform/widgets/application.h"
#include "platform/widgets/messageboxes.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmInicio.h"
#include "server/uDMDados.h"
#include "server/uEnvioFila.h"
#include "support/boxes.h"
#include "support/fake_stock_server.h"
#include "support/fault_proxy.h"
#include "support/http_limits.h"
#include "support/regional_scope.h"
#include "support/stock_server_process.h"
#include "support/journal_entry.h"
#include "support/write_off_setup.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// What the server holds of a write-off, row by row.
struct BaixaNoServidor {
    std::string id;
    std::string coletor;
    std::string produto;
    int64_t milesimos = 0;
    std::string destino;
};

// The operator's write-off on the screen: 2,5 of the current product to cost centre 20.
// `antesDeBaixar` runs with the screen filled in, just before the tap on "Baixar".
void baixar(const std::function<void()>& antesDeBaixar = {})
{
    whileShown<TFormBaixa>([&](TFormBaixa& f) {
        DMDados->cdsBaixa->setValue("CC_CODIGO", "20");
        tap(EditQuantidade(f));
        QTest::keyClicks(EditQuantidade(f), "2,5");
        if (antesDeBaixar) antesDeBaixar();
        tap(btnBaixar(f));
    });
}

class FilaComFalhas : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        ASSERT_TRUE(pasta_.isValid());
        banco_ = pasta_.filePath("stock.db").toStdString();
        servidor_.start(banco_, {"--demo"});
        proxy_ = std::make_unique<FaultProxy>(static_cast<std::uint16_t>(servidor_.port()));
        GravarConfig("URLServer", proxy_->url());
        GravarConfig("Filial", "1");
        GravarConfig("CC_ESTOQUE", "10");
        home_.writeConfig(home_.readConfig() + "Coletor=Doca 3\r\n");
        pausas_ = TEnvioFila::pausas();
        TEnvioFila::pausas() = {0ms, 50ms, 200ms, 50ms};
        dm = CriarDMDados();
    }
    void TearDown() override
    {
        TEnvioFila::pausas() = pausas_;
        dm.reset();
        ScreenTest::TearDown();
    }

    // The product 1001 (250 UN in the demo) looked up, as the lookup screen leaves it.
    void consultar() { DMDados->Produto = DMDados->BuscaProduto("1001"); }

    std::unique_ptr<plat::sqlite::Connection> bancoServidor() const
    {
        return std::make_unique<plat::sqlite::Connection>(*plat::sqlite::loadedSqlite(), banco_,
                                                          SQLITE_OPEN_READONLY, 2000);
    }
    std::vector<BaixaNoServidor> baixasNoServidor() const
    {
        auto db = bancoServidor();
        auto c = db->prepare("SELECT COALESCE(write_off_id, ''), collector, product, quantity_milli, destination "
                             "FROM write_offs ORDER BY id");
        std::vector<BaixaNoServidor> r;
        while (c.step()) r.push_back({c.text(0), c.text(1), c.text(2), c.integer(3), c.text(4)});
        return r;
    }
    // The ids the server keeps with the answer each got.
    std::vector<std::pair<std::string, std::string>> chavesNoServidor() const
    {
        auto db = bancoServidor();
        auto c = db->prepare("SELECT key, answer FROM write_off_keys ORDER BY key");
        std::vector<std::pair<std::string, std::string>> r;
        while (c.step()) r.emplace_back(c.text(0), c.text(1));
        return r;
    }
    // The product 1001's balance on the server, in thousandths.
    int64_t saldoNoServidor() const
    {
        auto db = bancoServidor();
        auto c = db->prepare("SELECT SUM(quantity_milli) FROM balances WHERE branch = 1 AND stock_cc = '10' "
                             "AND product = '1001'");
        return c.step() ? c.integer(0) : -1;
    }

    // The one write-off of the test, recorded once on the server under the journal entry's id,
    // and the entry recorded.
    void gravadaUmaVez(const EntradaBaixa& e)
    {
        EXPECT_FALSE(e.identificador.empty());
        const std::vector<BaixaNoServidor> baixas = baixasNoServidor();
        ASSERT_EQ(baixas.size(), 1u);
        EXPECT_EQ(baixas[0].id, e.identificador);
        EXPECT_EQ(baixas[0].coletor, "Doca 3");
        EXPECT_EQ(baixas[0].produto, "1001");
        EXPECT_EQ(baixas[0].milesimos, 2500);
        EXPECT_EQ(baixas[0].destino, "20");
        EXPECT_EQ(chavesNoServidor(), (std::vector<std::pair<std::string, std::string>>{{e.identificador, "OK"}}));
        EXPECT_EQ(saldoNoServidor(), 247500);
    }

    // The journal's only entry once the queue has brought it to `desfecho`.
    EntradaBaixa esperar(Desfecho desfecho)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return DMDados->Diario()->listar().front().desfecho == desfecho; }, 20000))
            << NomeDesfecho(DMDados->Diario()->listar().front().desfecho);
        QTest::qWait(300);  // and nothing more goes
        const std::vector<EntradaBaixa> entradas = DMDados->Diario()->listar();
        EXPECT_EQ(entradas.size(), 1u);
        return entradas.front();
    }

    // This test program run again as another collector, in the same settings and journal folders:
    // the test ColetorMorto.DISABLED_FazUmaBaixa in the given mode. Not waited for.
    void iniciarOutroColetor(QProcess& coletor, const QString& modo)
    {
        coletor.setProgram(QCoreApplication::applicationFilePath());
        coletor.setArguments({"--gtest_also_run_disabled_tests", "--gtest_filter=ColetorMorto.DISABLED_FazUmaBaixa"});
        QProcessEnvironment ambiente = QProcessEnvironment::systemEnvironment();
        ambiente.insert("COLETOR_TESTE_MORTO", modo);
        coletor.setProcessEnvironment(ambiente);
        coletor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        coletor.start();
        ASSERT_TRUE(coletor.waitForStarted());
    }

    QTemporaryDir pasta_;
    std::string banco_;
    StockServerProcess servidor_{STOCK_SERVER_BIN};
    std::unique_ptr<FaultProxy> proxy_;
    ScopedHttpLimits limites_{5000ms, 5000ms};
    TEnvioFila::Pausas pausas_;
    std::unique_ptr<TDMDados> dm;
};

} // namespace

TEST_F(FilaComFalhas, AnAnswerLostAfterTheServerRecordedGoesAgainWithItsIdAndCountsOnce)
{
    consultar();
    proxy_->answers(FaultProxy::Answer::Drop, "GravaBaixa");
    {
        BoxRecorder caixas{BoxRecorder::PassOn{}};
        BoxAnswerer boxes;
        boxes.then("&Yes").then("&OK").then("OK").then("&OK");
        baixar();
        // Its server honours ids: the collector sends it again by itself, and says so.
        EXPECT_EQ(caixas.texts().back(), kBaixaIncertaVaiSozinha);
    }
    EXPECT_EQ(proxy_->dropped(), 1u);
    const EntradaBaixa incerta = DMDados->Diario()->listar().front();
    EXPECT_EQ(incerta.desfecho, Desfecho::Incerta);
    EXPECT_TRUE(incerta.comIdentificador);
    gravadaUmaVez(incerta);  // recorded, though the collector never heard it

    // The queue sends it again with its id; the server knows it and answers as the first time.
    proxy_->answers(FaultProxy::Answer::Pass);
    const std::size_t antes = proxy_->connections();
    TEnvioFila fila(*DMDados);
    const EntradaBaixa gravada = esperar(Desfecho::Gravada);
    EXPECT_EQ(gravada.identificador, incerta.identificador);
    EXPECT_EQ(proxy_->connections(), antes + 1);
    gravadaUmaVez(gravada);
}

TEST_F(FilaComFalhas, AWriteOffMadeWhileTheServerIsOutOfReachGoesOnceWhenItIsBack)
{
    consultar();
    TFormInicio inicio;
    TEnvioFila fila(*DMDados);
    QObject::connect(&fila, &TEnvioFila::Mudou, &inicio, [&] { inicio.AtualizarHistorico(); });
    {
        BoxRecorder caixas{BoxRecorder::PassOn{}};
        BoxAnswerer boxes;
        boxes.then("&Yes").then("&OK").then("OK").then("&Yes");
        baixar([&] { proxy_->refuse(); });
        EXPECT_EQ(caixas.texts().back(), kPerguntaFila);
    }
    // Tried and tried again while the server cannot be reached; nothing reaches it.
    QTest::qWait(500);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fila.Enviando(); }, 10000));  // between two tries
    EXPECT_EQ(DMDados->Diario()->listar().front().desfecho, Desfecho::NaFila);
    inicio.AtualizarHistorico();
    EXPECT_EQ(BtnHistorico(inicio)->text(), "Histórico (1)");
    EXPECT_TRUE(baixasNoServidor().empty());
    EXPECT_EQ(saldoNoServidor(), 250000);

    proxy_->listen();
    const EntradaBaixa gravada = esperar(Desfecho::Gravada);
    EXPECT_TRUE(gravada.comIdentificador);
    gravadaUmaVez(gravada);
    EXPECT_TRUE(QTest::qWaitFor([&] { return BtnHistorico(inicio)->text() == "Histórico"; }, 10000));
}

// The collector killed after its request reached the server and before the answer came back
// (a program of its own: this test program run again with only the test below). Started again,
// it finds the entry uncertain, asks the server for a balance to hear whether it still honours
// ids, and sends it again with its id: one write-off on the server.
TEST_F(FilaComFalhas, ACollectorKilledWhileSendingSendsTheWriteOffAgainOnceAfterItsRestart)
{
    proxy_->answers(FaultProxy::Answer::Hold, "GravaBaixa");
    QProcess coletor;
    iniciarOutroColetor(coletor, "1");
    const bool retida = proxy_->waitHeld(1, 60s);
    coletor.kill();  // SIGKILL
    ASSERT_TRUE(coletor.waitForFinished(20000));
    ASSERT_TRUE(retida) << coletor.readAllStandardOutput().toStdString();
    EXPECT_EQ(coletor.exitStatus(), QProcess::CrashExit);
    proxy_->answers(FaultProxy::Answer::Pass);
    proxy_->release();
    ASSERT_EQ(baixasNoServidor().size(), 1u);

    // Started again: nothing heard from the server in this run yet.
    EXPECT_FALSE(AnuncioIdentidades(proxy_->url()).has_value());
    const EntradaBaixa incerta = DMDados->Diario()->listar().front();
    EXPECT_EQ(incerta.desfecho, Desfecho::Incerta);
    EXPECT_TRUE(incerta.comIdentificador);
    EXPECT_EQ(incerta.identificador, baixasNoServidor().front().id);
    TEnvioFila fila(*DMDados);
    const EntradaBaixa gravada = esperar(Desfecho::Gravada);
    EXPECT_EQ(gravada.identificador, incerta.identificador);
    gravadaUmaVez(gravada);
}

// The request of a write-off is lost on the way; the operator, hurried, repeats it with Enter on
// every box. The collector said it would send the first again by itself, and the reminder of the
// repeat answers No to Enter: one write-off on the server, sent by the queue with its id.
TEST_F(FilaComFalhas, ALostRequestAndAHurriedRepeatWithEnterOnEveryBoxRecordOneWriteOff)
{
    consultar();
    proxy_->answers(FaultProxy::Answer::DropRequest, "GravaBaixa");
    {
        BoxAnswerer boxes;
        for (int i = 0; i < 4; ++i) boxes.then("key:Return");
        baixar();
        ASSERT_EQ(boxes.seen().size(), 4u) << ::testing::PrintToString(boxes.texts());
        EXPECT_EQ(boxes.seen().back().text, plat::boxText(kBaixaIncertaVaiSozinha).toStdString());
    }
    EXPECT_EQ(proxy_->dropped(), 1u);
    EXPECT_TRUE(baixasNoServidor().empty());
    proxy_->answers(FaultProxy::Answer::Pass);

    TFormInicio inicio;
    TEnvioFila::pausas().inicial = std::chrono::hours(1);  // it goes once the repeat is answered
    TEnvioFila fila(*DMDados);
    QObject::connect(&fila, &TEnvioFila::Mudou, &inicio, [&] { inicio.AtualizarHistorico(); });
    inicio.AtualizarHistorico();
    EXPECT_EQ(BtnHistorico(inicio)->text(), "Histórico (1)") << "the uncertain one waits to go again";
    {
        BoxAnswerer boxes;
        boxes.then("key:Return").then("key:Return");
        baixar();
        ASSERT_EQ(boxes.seen().size(), 1u) << ::testing::PrintToString(boxes.texts());
        const SeenBox& lembrete = boxes.seen().front();
        EXPECT_EQ(lembrete.defaultButton, "&No");
        EXPECT_EQ(lembrete.text.rfind("Atenção: baixa deste produto aguardando envio!\n2,5 UN em ", 0), 0u)
            << lembrete.text;
        EXPECT_NE(lembrete.text.find("(Incerta, será enviada de novo)\nConfirma Baixa de Estoque de 2,5"),
                  std::string::npos)
            << lembrete.text;
    }
    fila.Acordar();
    const EntradaBaixa gravada = esperar(Desfecho::Gravada);
    gravadaUmaVez(gravada);
    EXPECT_TRUE(QTest::qWaitFor([&] { return BtnHistorico(inicio)->text() == "Histórico"; }, 10000));

    // Settled, the product takes a new write-off with the usual question, Yes by default.
    BoxAnswerer boxes;
    boxes.then("key:Escape");
    baixar();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen().front().defaultButton, "&Yes");
}

// A write-off queued while the server was out of reach, and the collector closed with Sair: the
// menu says it waits. Started again (another process, which has heard nothing from the server),
// the collector sends it by itself, without any lookup by the operator: once.
TEST_F(FilaComFalhas, AQueuedWriteOffLeavesByItselfAtTheNextStart)
{
    consultar();
    {
        BoxAnswerer boxes;
        boxes.then("&Yes").then("&OK").then("OK").then("&Yes");
        baixar([&] { proxy_->refuse(); });
        EXPECT_EQ(boxes.texts().back(), plat::boxText(kPerguntaFila).toStdString());
    }
    ASSERT_EQ(DMDados->Diario()->listar().front().desfecho, Desfecho::NaFila);
    {
        TFormInicio inicio;
        TEnvioFila fila(*DMDados);  // the server is still out of reach
        inicio.show();
        BoxAnswerer boxes;
        boxes.then("&OK");
        tap(BtnSair(inicio));
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{"1 baixa aguarda envio.\nEla será enviada quando o coletor "
                                                          "for aberto de novo."});
        EXPECT_FALSE(inicio.isVisible());
    }
    EXPECT_TRUE(baixasNoServidor().empty());

    proxy_->listen();
    QProcess coletor;
    iniciarOutroColetor(coletor, "fila");
    ASSERT_TRUE(coletor.waitForFinished(60000));
    EXPECT_EQ(coletor.exitCode(), 0);
    gravadaUmaVez(esperar(Desfecho::Gravada));
}

// The collector ended at the error box that follows the connection warning (Cancel), before the
// question of the queue came. At the next start it asks about that write-off, and it goes.
TEST_F(FilaComFalhas, AWriteOffLeftUnaskedAtTheErrorBoxIsAskedAboutAtTheNextStart)
{
    consultar();
    proxy_->refuse();
    QProcess coletor;
    iniciarOutroColetor(coletor, "cancela");
    ASSERT_TRUE(coletor.waitForFinished(60000));
    EXPECT_EQ(coletor.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(coletor.exitCode(), 0) << "Cancel ends the program";
    ASSERT_EQ(DMDados->Diario()->listar().size(), 1u);
    EXPECT_EQ(DMDados->Diario()->listar().front().desfecho, Desfecho::NaoEnviada);

    proxy_->listen();
    TFormInicio inicio;
    TEnvioFila fila(*DMDados);
    {
        BoxAnswerer boxes;
        boxes.then("&Yes");
        inicio.PerguntarBaixasSemResposta();
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{"1 baixa não foi enviada e ficou sem resposta.\nEnviar "
                                                          "sozinha quando a conexão voltar?"});
    }
    gravadaUmaVez(esperar(Desfecho::Gravada));
    BoxAnswerer nenhuma;
    inicio.PerguntarBaixasSemResposta();  // asked once
    EXPECT_TRUE(nenhuma.seen().empty());
}

// An uncertain write-off sent with its id, found after a restart, whose server no longer says it
// honours ids (another server at the address): the look at a balance hears it, and the write-off
// is never sent again, nor the look repeated.
using FilaSemIdentidades = ScreenTest;

TEST_F(FilaSemIdentidades, AnUncertainWriteOffIsNeverSentAgainToAServerThatNoLongerHonoursIds)
{
    FakeStockServer server;
    auto dm = writeOffDataModule(server);
    const auto pausas = TEnvioFila::pausas();
    TEnvioFila::pausas() = {0ms, 50ms, 200ms, 50ms};
    EntradaBaixa e = sampleJournalEntry("P1", 2.5, server.baseUrl());
    e.comIdentificador = true;
    const int64_t id = DMDados->Diario()->registrar(e);
    DMDados->Diario()->concluir(id, Desfecho::Incerta);
    {
        TEnvioFila fila(*DMDados);
        EXPECT_TRUE(QTest::qWaitFor([&] { return server.count(FakeMethod::GetSaldo) == 1; }, 20000));
        QTest::qWait(400);
    }
    EXPECT_EQ(server.lastRequest(FakeMethod::GetSaldo)->args, (std::vector<std::string>{"3", "P1", "778", "10"}));
    EXPECT_EQ(server.count(FakeMethod::GetSaldo), 1u);
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
    EXPECT_EQ(DMDados->Diario()->entrada(id)->desfecho, Desfecho::Incerta);
    EXPECT_EQ(AnuncioIdentidades(server.baseUrl()), std::optional<bool>(false));
    TEnvioFila::pausas() = pausas;
}

// The collector of the killed collector's test: a lookup and a write-off on the screen, whose answer never
// comes. Run only by that test, in the settings and journal folders it hands down.
// Its modes:
//   1        a lookup and a write-off whose answer never comes (the test kills it);
//   cancela  a write-off of product 1001 while the server cannot be reached, ended with Cancel at
//            the error box after the connection warning (the program ends there, exit code 0);
//   fila     the collector started again: only its queue runs, until the journal's one entry is
//            recorded (exit code 0) or a minute has gone by.
TEST(ColetorMorto, DISABLED_FazUmaBaixa)
{
    const QString modo = qEnvironmentVariable("COLETOR_TESTE_MORTO");
    if (modo.isEmpty()) GTEST_SKIP() << "run by the tests above";
    ScopedRegionalSymbols simbolos(',', '.');
    plat::installMessageBoxes();
    auto dm = CriarDMDados();
    if (modo == "fila") {
        TEnvioFila fila(*DMDados);
        EXPECT_TRUE(QTest::qWaitFor(
            [] { return DMDados->Diario()->listar().front().desfecho == Desfecho::Gravada; }, 60000));
        return;
    }
    BoxAnswerer boxes;
    if (modo == "cancela") {
        DMDados->Produto = std::make_unique<TProduto>();
        DMDados->Produto->Codigo = "1001";
        DMDados->Produto->Unidade = "UN";
        DMDados->Produto->Saldo = 250;
        // The destination list as the write-off screen would have fetched it before the link went.
        DMDados->cdsCentroCusto->append();
        DMDados->cdsCentroCusto->setValue("CC_CODIGO", "20");
        DMDados->cdsCentroCusto->setValue("CC_DESCRICAO", "Manutenção");
        DMDados->cdsCentroCusto->post();
        boxes.then("&Yes").then("&OK").then("Cancel");
        baixar();
        ADD_FAILURE() << "Cancel did not end the program";
        return;
    }
    DMDados->Produto = DMDados->BuscaProduto("1001");
    boxes.then("&Yes");
    baixar();
    ADD_FAILURE() << "the write-off's answer came back";
}
