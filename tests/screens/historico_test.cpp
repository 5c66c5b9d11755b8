// The write-off journal as the operator meets it: each outcome of "Baixar" against the fake stock
// server with the messages it shows, the confirmation question after an uncertain write-off, and
// the history screen with its entry view, "Conferir" and the operator's decision.

#include "screen_support.h"
#include "support/write_off_setup.h"
#include "screen_controls.h"

#include "platform/blocking_call.h"
#include "platform/messages.h"
#include "platform/widgets/application.h"
#include "platform/widgets/dbcontrols.h"
#include "platform/widgets/heldinput.h"
#include "screens/uFrmBaixa.h"
#include "screens/uFrmHistorico.h"
#include "screens/uFrmInicio.h"
#include "screens/uFrmSelecionaCC.h"
#include "server/uDMDados.h"
#include "server/uEnvioFila.h"
#include "support/boxes.h"
#include "support/fake_stock_server.h"
#include "support/http_limits.h"
#include "support/journal_entry.h"
#include "support/sounds.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <chrono>

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kAviso = testsupport::kConnectionWarning;
const std::string kPergunta = "Confirma Baixa de Estoque de 2,5\rProduto : Parafuso sextavado";
const std::string kAvisoIncerta = "Atenção: baixa incerta deste produto nas últimas 24 horas!\r";

// The boxes asked for, in order, the error box by its kind.
std::vector<std::string> pedidos(const testsupport::BoxRecorder& caixas)
{
    std::vector<std::string> r;
    for (const plat::BoxRequest& b : caixas.requests()) r.push_back(b.kind == plat::BoxKind::Error ? "error box" : b.text);
    return r;
}

// The entry's text as the operator reads it (without the marks where a long run may break).
std::string textoEntrada(TFormHistorico& f)
{
    return lbEntrada(f)->text().remove(QChar(0x200B)).toStdString();
}

// Opens a screen as its opener does and runs `acao` while it shows; closes it afterwards.
template <class T>
void abrir(const std::function<void(T&)>& acao)
{
    whileShown<T>(acao);
}

class Historico : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        plat::installMessageBoxes();
        dm = writeOffDataModule(server);
        server.setCostCentres({{"20", "Manutenção"}, {"21", "Elétrica"}});
        plat::setBlockingCallEndHook(plat::dropQueuedPointerInput);
    }
    void TearDown() override
    {
        plat::setBlockingCallEndHook({});
        dm.reset();
        ScreenTest::TearDown();
    }

    // On the write-off screen: destination "20", quantity 2,5, then "Baixar".
    void baixar(TFormBaixa& f)
    {
        DMDados->cdsBaixa->setValue("CC_CODIGO", "20");
        tap(EditQuantidade(f));
        QTest::keyClicks(EditQuantidade(f), "2,5");
        tap(btnBaixar(f));
    }

    // An entry written straight into the journal, as an earlier write-off left it.
    int64_t entrada(const std::string& produto, Desfecho desfecho, const std::string& politica = {},
                    const std::string& resposta = {})
    {
        EntradaBaixa e = sampleJournalEntry(produto, 2.5, server.baseUrl());
        e.politica = politica;
        const int64_t id = DMDados->Diario()->registrar(e);
        DMDados->Diario()->concluir(id, desfecho, resposta);
        return id;
    }

    FakeStockServer server;
    std::unique_ptr<TDMDados> dm;
};

struct CasoDesfecho {
    const char* nome;
    std::function<void(FakeStockServer&)> preparar;
    Desfecho desfecho;
    std::vector<std::string> caixas;  // after the question
    std::string resposta;
};

std::vector<CasoDesfecho> casosDesfecho()
{
    using namespace testsupport;
    const std::string erro = "error box";
    return {
        {"recorded", [](FakeStockServer&) {}, Desfecho::Gravada, {}, ""},
        {"refused", [](FakeStockServer& s) { s.setWriteOffAnswer("Saldo bloqueado"); }, Desfecho::Recusada,
         {"Erro no Processo: Saldo bloqueado"}, "Saldo bloqueado"},
        {"connection refused", [](FakeStockServer& s) { s.scripted().refuse(); }, Desfecho::NaoEnviada,
         {kAviso, erro, kPerguntaFila}, ""},
        {"reads the request and closes", [](FakeStockServer& s) { s.scripted().script({Close()}); },
         Desfecho::Incerta, {kAviso, erro, kBaixaIncerta}, ""},
        {"half a body",
         [](FakeStockServer& s) {
             s.scripted().script({Send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"result\":[\"O"), Close()});
         },
         Desfecho::Incerta, {kAviso, erro, kBaixaIncerta}, ""},
        {"never answers", [](FakeStockServer& s) { s.scripted().script({StaySilent()}); }, Desfecho::Incerta,
         {kAviso, erro, kBaixaIncerta}, ""},
        {"an answer without a result", [](FakeStockServer& s) { s.setRawJson(FakeMethod::GravaBaixa, "{}"); },
         Desfecho::Incerta, {erro, kBaixaIncerta}, ""},
    };
}

} // namespace

TEST_F(Historico, EachOutcomeOfBaixarEndsInItsJournalStateWithTheScreensMessages)
{
    testsupport::ScopedHttpLimits limites(2000ms, 300ms);  // "never answers" gives up soon
    bool incertaAntes = false;  // from then on the question says so first
    for (const CasoDesfecho& c : casosDesfecho()) {
        SCOPED_TRACE(c.nome);
        server.clearRaw(FakeMethod::GravaBaixa);
        server.setWriteOffAnswer("OK");
        BoxAnswerer boxes;
        boxes.then("&Yes");
        for (const std::string& t : c.caixas) {
            if (t != kAviso) {
                boxes.then(t == "error box" ? "OK" : t == kPerguntaFila ? "&No" : "&OK");
                continue;
            }
            // The outcome is in the journal before the connection warning shows.
            boxes.thenDo([&](QMessageBox*) {
                const auto agora = DMDados->Diario()->listar();
                ASSERT_FALSE(agora.empty());
                EXPECT_EQ(agora.front().desfecho, c.desfecho) << "while the warning is up";
            }, "&OK");
        }
        testsupport::BoxRecorder caixas{testsupport::BoxRecorder::PassOn{}};
        testsupport::SoundRecorder sons;
        abrir<TFormBaixa>([&](TFormBaixa& f) {
            c.preparar(server);
            baixar(f);
        });
        server.scripted().listen();

        // Heard: the warning of the question after an uncertain write-off, then one for each box
        // that follows it, or the sound of a recorded write-off.
        std::vector<Som> sonsEsperados(incertaAntes ? 1 : 0, Som::Aviso);
        // The question about the queue is asked without a sound.
        sonsEsperados.insert(sonsEsperados.end(), c.caixas.size() - std::count(c.caixas.begin(), c.caixas.end(), kPerguntaFila),
                             Som::Aviso);
        if (c.desfecho == Desfecho::Gravada) sonsEsperados.push_back(Som::BaixaGravada);
        EXPECT_EQ(sons.sounds(), sonsEsperados);

        std::vector<std::string> esperadas{(incertaAntes ? kAvisoIncerta : "") + kPergunta};
        incertaAntes = incertaAntes || c.desfecho == Desfecho::Incerta;
        esperadas.insert(esperadas.end(), c.caixas.begin(), c.caixas.end());
        EXPECT_EQ(pedidos(caixas), esperadas);
        const auto todas = DMDados->Diario()->listar();
        ASSERT_FALSE(todas.empty());
        const EntradaBaixa& e = todas.front();
        EXPECT_EQ(e.desfecho, c.desfecho);
        EXPECT_EQ(e.resposta, c.resposta);
        EXPECT_EQ(e.produto, "P1");
        EXPECT_DOUBLE_EQ(e.quantidade, 2.5);
        EXPECT_EQ(e.destino, "20");
        EXPECT_EQ(e.destinoDescricao, "Manutenção");
        EXPECT_EQ(e.op, "778");
        EXPECT_EQ(e.servidor, server.baseUrl());
        EXPECT_EQ(e.saldoAntes, 10);
        EXPECT_FALSE(DMDados->BaixaIncerta) << "told once";
        EXPECT_TRUE(DMDados->Diario()->semResposta().empty()) << "the queue's question answered No is not asked again";
        DMDados->Produto->Saldo = 10;
    }
    // Nothing was ever sent again on its own: one request per "Baixar" whose connection was taken.
    std::size_t enviadas = 0;
    for (const std::string& r : server.scripted().requests())
        enviadas += r.find("/GravaBaixa/") != std::string::npos;
    EXPECT_EQ(enviadas, casosDesfecho().size() - 1);
}

TEST_F(Historico, TheQuestionSaysSoFirstWhileAnUncertainWriteOffOfTheProductAwaits)
{
    auto pergunta = [&] {
        testsupport::BoxRecorder caixas{testsupport::BoxRecorder::PassOn{}};
        testsupport::SoundRecorder sons;
        BoxAnswerer boxes;
        boxes.then("&No");
        abrir<TFormBaixa>([&](TFormBaixa& f) { baixar(f); });
        EXPECT_EQ(caixas.requests().size(), 1u);
        const std::string texto = caixas.empty() ? std::string() : caixas.texts().front();
        // Only the question that warns is heard.
        EXPECT_EQ(sons.sounds(), std::vector<Som>(texto.rfind(kAvisoIncerta, 0) == 0 ? 1 : 0, Som::Aviso));
        return texto;
    };
    EXPECT_EQ(pergunta(), kPergunta);
    entrada("P2", Desfecho::Incerta);  // another product
    entrada("P1", Desfecho::Recusada, {}, "Erro");
    EXPECT_EQ(pergunta(), kPergunta);
    const int64_t incerta = entrada("P1", Desfecho::Incerta);
    EXPECT_EQ(pergunta(), kAvisoIncerta + kPergunta);
    DMDados->Diario()->decidir(incerta, Decisao::NaoGravada);
    EXPECT_EQ(pergunta(), kPergunta);
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
}

TEST_F(Historico, ListEntryConferirAndTheOperatorsDecision)
{
    entrada("P1", Desfecho::Gravada);
    entrada("P2", Desfecho::Recusada, {}, "Saldo bloqueado");
    entrada("P3", Desfecho::NaoEnviada);
    const int64_t projeto = entrada("P9", Desfecho::Incerta, "J");
    const int64_t incerta = entrada("P1", Desfecho::Incerta);
    server.addProduct({"P1", "Parafuso sextavado", "789", "UN", 7.5, ""});
    server.setBalance(12);

    abrir<TFormHistorico>([&](TFormHistorico& f) {
        EXPECT_EQ(f.objectName(), "FormHistorico");
        EXPECT_EQ(f.windowTitle(), "Histórico de Baixas");
        expectFillsWorkArea(&f);
        EXPECT_EQ(ListaBaixas(f)->geometry(), QRect(0, 26, 240, 294));
        EXPECT_FALSE(PnEntrada(f)->isVisible());

        // Newest first; the uncertain and refused ones stand out.
        ASSERT_EQ(ListaBaixas(f)->count(), 5);
        const auto linha = [&](int i) { return ListaBaixas(f)->item(i)->text().toStdString(); };
        EXPECT_NE(linha(0).find("Incerta\n2,5 UN  P1 - Parafuso sextavado\n→ 20 - Manutenção  OP 778"),
                  std::string::npos)
            << linha(0);
        EXPECT_NE(linha(2).find("Não enviada"), std::string::npos);
        EXPECT_NE(linha(3).find("Recusada"), std::string::npos);
        EXPECT_NE(linha(4).find("Gravada"), std::string::npos);
        const auto destaca = [&](int i) { return ListaBaixas(f)->item(i)->font().bold(); };
        EXPECT_TRUE(destaca(0) && destaca(1) && destaca(3));
        EXPECT_FALSE(destaca(2) || destaca(4));
        EXPECT_NE(ListaBaixas(f)->item(0)->background(), ListaBaixas(f)->item(3)->background());

        // An entry already settled: shown whole, nothing to check.
        tapRow(ListaBaixas(f), 3);
        ASSERT_TRUE(PnEntrada(f)->isVisible());
        EXPECT_FALSE(ListaBaixas(f)->isVisible());
        EXPECT_NE(textoEntrada(f).find("Situação: Recusada\nResposta: Saldo bloqueado"),
                  std::string::npos);
        EXPECT_FALSE(BtnConferir(f)->isEnabled());
        EXPECT_FALSE(BtnGravada(f)->isEnabled());
        tap(BtnVoltar(f));
        EXPECT_TRUE(ListaBaixas(f)->isVisible());

        // The uncertain one: the balance now beside the one it expected, then the decision.
        tapRow(ListaBaixas(f), 0);
        EXPECT_EQ(BtnConferir(f)->geometry(), QRect(0, 226, 240, 34));
        EXPECT_EQ(PnDecisao(f)->geometry(), QRect(0, 260, 240, 34));
        EXPECT_EQ(BtnGravada(f)->text(), "Foi gravada");
        EXPECT_EQ(BtnNaoGravada(f)->text(), "Não foi gravada");
        const std::string inteira = textoEntrada(f);
        EXPECT_EQ(inteira.substr(inteira.find('\n') + 1),
                  "Produto: P1 - Parafuso sextavado\nQuantidade: 2,5 UN\nDestino: 20 - Manutenção\nOP: 778\n"
                  "Filial: 3   CC Estoque: 10\nServidor: " + server.baseUrl() + "\nSituação: Incerta\nIdentificador:\n" + DMDados->Diario()->listar().front().identificador);
        // The whole entry is in view, the id line too, and nothing runs past the right edge.
        EXPECT_LE(lbEntrada(f)->heightForWidth(lbEntrada(f)->width()), lbEntrada(f)->height());
        EXPECT_LE(lbEntrada(f)->minimumSizeHint().width(), AreaEntrada(f)->viewport()->width());
        EXPECT_LE(lbEntrada(f)->width(), AreaEntrada(f)->viewport()->width());
        tap(BtnConferir(f));
        EXPECT_EQ(lbConferencia(f)->text().toStdString(),
                  "Saldo antes: 10,00 UN\nSe gravada: 7,50 UN\nSaldo atual: 7,50 UN");
        ASSERT_EQ(server.count(FakeMethod::BuscaProduto), 1u);
        EXPECT_EQ(server.lastRequest(FakeMethod::BuscaProduto)->args[1], "P1");
        tap(BtnGravada(f));
        EXPECT_NE(textoEntrada(f).find("Conferida: Gravada em "), std::string::npos);
        EXPECT_FALSE(lbConferencia(f)->text().isEmpty()) << "the balances stay in view";
        tap(BtnVoltar(f));
        EXPECT_NE(linha(0).find("Incerta (conferida: gravada)"), std::string::npos) << linha(0);

        // A product managed by project: the server's balance for the entry's OP.
        tapRow(ListaBaixas(f), 1);
        tap(BtnConferir(f));
        ASSERT_EQ(server.count(FakeMethod::GetSaldo), 1u);
        EXPECT_EQ(server.lastRequest(FakeMethod::GetSaldo)->args,
                  (std::vector<std::string>{"3", "P9", "778", "10"}));
        EXPECT_NE(lbConferencia(f)->text().toStdString().find("Saldo atual: 12,00 UN"), std::string::npos);
        tap(BtnNaoGravada(f));
        tap(BtnVoltar(f));
        tap(BtnVoltar(f));
    });

    const auto decidida = DMDados->Diario()->entrada(incerta);
    EXPECT_EQ(decidida->desfecho, Desfecho::Incerta);
    EXPECT_EQ(decidida->decisao, Decisao::Gravada);
    EXPECT_EQ(DMDados->Diario()->entrada(projeto)->decisao, Decisao::NaoGravada);
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 0u);
}

// The queue settles an uncertain entry while the operator has it open: the list and the entry
// show it at once, and the entry can no longer be marked; one settled in the moment between
// (no refresh yet) keeps the server's word when the operator taps a decision.
TEST_F(Historico, WhatTheQueueSettlesShowsAtOnceAndIsNotMarkedAgain)
{
    auto& pausas = TEnvioFila::pausas();
    const TEnvioFila::Pausas antes = pausas;
    pausas.inicial = pausas.ociosa = 1h;  // the queue itself sends nothing here
    TEnvioFila fila(*DMDados);
    const int64_t primeira = entrada("P1", Desfecho::Incerta);
    const int64_t segunda = entrada("P2", Desfecho::Incerta);

    abrir<TFormHistorico>([&](TFormHistorico& f) {
        tapRow(ListaBaixas(f), 1);  // P1, the older one
        ASSERT_TRUE(BtnNaoGravada(f)->isEnabled());
        DMDados->Diario()->concluirPelaFila(primeira, Desfecho::Gravada);
        emit fila.Mudou();
        EXPECT_NE(textoEntrada(f).find("Situação: Gravada"), std::string::npos);
        EXPECT_FALSE(BtnGravada(f)->isEnabled());
        EXPECT_FALSE(BtnNaoGravada(f)->isEnabled());
        tap(BtnVoltar(f));
        EXPECT_NE(ListaBaixas(f)->item(1)->text().toStdString().find("Gravada"), std::string::npos);
        EXPECT_EQ(ListaBaixas(f)->currentRow(), 1) << "the same entry stays current";

        tapRow(ListaBaixas(f), 0);  // P2
        DMDados->Diario()->concluirPelaFila(segunda, Desfecho::Gravada);  // not heard yet
        tap(BtnNaoGravada(f));
        EXPECT_NE(textoEntrada(f).find("Situação: Gravada"), std::string::npos);
        EXPECT_EQ(textoEntrada(f).find("Conferida"), std::string::npos);
        EXPECT_FALSE(BtnNaoGravada(f)->isEnabled());
    });
    for (const int64_t id : {primeira, segunda}) {
        EXPECT_EQ(DMDados->Diario()->entrada(id)->desfecho, Desfecho::Gravada);
        EXPECT_EQ(DMDados->Diario()->entrada(id)->decisao, Decisao::Nenhuma);
    }
    pausas = antes;
}

TEST_F(Historico, AJournalThatCannotBeOpenedIsSaidAndTheListStaysEmpty)
{
    // A file where the journal's folder should be.
    const QString dados = qEnvironmentVariable("XDG_DATA_HOME");
    ASSERT_TRUE(QDir().mkpath(dados));
    QFile bloqueio(dados + "/Dravino");
    ASSERT_TRUE(bloqueio.open(QIODevice::WriteOnly));
    bloqueio.close();

    testsupport::BoxRecorder caixas{testsupport::BoxRecorder::PassOn{}};
    BoxAnswerer boxes;
    abrir<TFormHistorico>([&](TFormHistorico& f) { EXPECT_EQ(ListaBaixas(f)->count(), 0); });
    EXPECT_EQ(caixas.texts(), std::vector<std::string>{"Não foi possível abrir o histórico de baixas."});
}

// A write-off that did not leave, put in the queue by the operator: the menu counts it, it goes by
// itself once the server is back, once, as it was made, and ends as the server answered. An
// uncertain one is never sent again to a server that does not honour ids.
TEST_F(Historico, AQueuedWriteOffGoesByItselfWhenTheServerIsBack)
{
    testsupport::ScopedHttpLimits limites(2000ms, 300ms);
    auto& pausas = TEnvioFila::pausas();
    const TEnvioFila::Pausas antes = pausas;
    pausas = {0ms, 50ms, 200ms, 50ms};
    TFormInicio inicio;
    TEnvioFila fila(*DMDados);
    QObject::connect(&fila, &TEnvioFila::Mudou, &inicio, [&] { inicio.AtualizarHistorico(); });
    auto* botao = inicio.findChild<QPushButton*>("BtnHistorico");
    ASSERT_TRUE(botao);

    // An uncertain one first: the request went out, no answer.
    {
        BoxAnswerer boxes;
        boxes.then("&Yes").then("&OK").then("OK").then("&OK");
        abrir<TFormBaixa>([&](TFormBaixa& f) {
            server.scripted().script({Close()});
            baixar(f);
        });
    }
    ASSERT_EQ(DMDados->Diario()->listar().front().desfecho, Desfecho::Incerta);
    // Then one that did not leave, queued.
    {
        testsupport::BoxRecorder caixas{testsupport::BoxRecorder::PassOn{}};
        BoxAnswerer boxes;
        boxes.then("&Yes").then("&OK").then("OK").then("&Yes");
        abrir<TFormBaixa>([&](TFormBaixa& f) {
            server.scripted().refuse();
            baixar(f);
        });
        EXPECT_EQ(pedidos(caixas).back(), kPerguntaFila);
    }
    const int64_t id = DMDados->Diario()->listar().front().id;
    // Tried at once, in vain: it waits.
    EXPECT_TRUE(QTest::qWaitFor([&] { return DMDados->Diario()->entrada(id)->desfecho == Desfecho::NaFila; }, 10000));
    inicio.AtualizarHistorico();
    EXPECT_EQ(botao->text(), "Histórico (1)");

    // While the server cannot be reached it waits; back, it goes once.
    QTest::qWait(300);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fila.Enviando(); }, 10000));  // between two tries
    EXPECT_EQ(DMDados->Diario()->entrada(id)->desfecho, Desfecho::NaFila);
    const std::size_t antesDeVoltar = server.count(FakeMethod::GravaBaixa);
    server.scripted().listen();
    EXPECT_TRUE(QTest::qWaitFor([&] { return DMDados->Diario()->entrada(id)->desfecho == Desfecho::Gravada; }, 10000));
    QTest::qWait(300);
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), antesDeVoltar + 1);
    EXPECT_EQ(server.lastRequest(FakeMethod::GravaBaixa)->args,
              (std::vector<std::string>{"3", "2,5", "P1", "20", "778", "0", "10"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return botao->text() == "Histórico"; }, 10000)) << botao->text().toStdString();
    EXPECT_EQ(DMDados->Diario()->listar()[1].desfecho, Desfecho::Incerta) << "never sent again";

    // Refused on the way: counted until the history is opened, and marked there.
    server.setWriteOffAnswer("Saldo bloqueado");
    {
        BoxAnswerer boxes;
        boxes.then("&Yes").then("&OK").then("OK").then("&Yes");
        abrir<TFormBaixa>([&](TFormBaixa& f) {
            server.scripted().refuse();
            baixar(f);
        });
    }
    server.scripted().listen();
    fila.Acordar();
    const int64_t recusada = DMDados->Diario()->listar().front().id;
    EXPECT_TRUE(QTest::qWaitFor([&] { return DMDados->Diario()->entrada(recusada)->desfecho == Desfecho::Recusada; }, 10000));
    EXPECT_EQ(DMDados->Diario()->entrada(recusada)->resposta, "Saldo bloqueado");
    // The menu hears it from the sending thread a moment after the journal has it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return botao->text() == "Histórico (1)"; }, 10000)) << botao->text().toStdString();
    abrir<TFormHistorico>([&](TFormHistorico& f) {
        EXPECT_EQ(ListaBaixas(f)->item(0)->background().color(), QColor(0xF4, 0xA6, 0xA6));
    });
    inicio.AtualizarHistorico();
    EXPECT_EQ(botao->text(), "Histórico");
    pausas = antes;
}
