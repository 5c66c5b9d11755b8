// The write-off journal: the store (outcomes, decisions, limits, entries left open by a run that
// died), the data module writing it around each GravaBaixa, the program killed at random points
// of write-offs, and the CSV export.

#include <gtest/gtest.h>

#include "store/write_off_csv.h"

#include <signal.h>
#include <sqlite3.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/uFuncoes_config.h"
#include "base/error.h"
#include "platform/messages.h"
#include "dados/uDMDados.h"
#include "dados/uDiarioBaixas.h"
#include "support/boxes.h"
#include "support/journal_entry.h"
#include "support/fake_stock_server.h"
#include "support/fifo_reader.h"
#include "support/regional_scope.h"
#include "support/temp_config.h"

using testsupport::FakeMethod;
using testsupport::FakeStockServer;
using testsupport::TempConfigHome;

namespace {

const int64_t kDia = 24 * 3600;

EntradaBaixa exemplo(const std::string& produto, double quantidade = 2.5)
{
    return testsupport::sampleJournalEntry(produto, quantidade);
}

// What `PRAGMA integrity_check` says of the database file.
std::string integridade(const std::string& arquivo)
{
    sqlite3* db = nullptr;
    std::string r = "cannot open";
    if (sqlite3_open_v2(arquivo.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        r.clear();
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) r += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return r;
}

class Diario : public ::testing::Test {
protected:
    std::string arquivo() const { return home.dataFolder() + "baixas.db"; }
    std::unique_ptr<DiarioBaixas> abrir(LimitesDiario limites = {})
    {
        return DiarioBaixas::abrir(arquivo(), limites, [this] { return agora; });
    }
    TempConfigHome home;
    int64_t agora = 1'800'000'000;
};

} // namespace

// --- The store -------------------------------------------------------------------------------------

TEST_F(Diario, CreatedOnFirstUseInTheUsersDataFolderInWalMode)
{
    EXPECT_EQ(CaminhoDiario(), arquivo());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(arquivo())));
    auto d = abrir();
    EXPECT_TRUE(QFile::exists(QString::fromStdString(arquivo())));
    EXPECT_TRUE(d->listar().empty());
    d->registrar(exemplo("P1"));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(arquivo() + "-wal")));
}

TEST_F(Diario, AnEntryKeepsWhatWasSentItsOutcomeAndTheOperatorsDecision)
{
    auto d = abrir();
    const int64_t a = d->registrar(exemplo("P1"));
    agora += 60;
    const int64_t b = d->registrar(exemplo("P2", 4));
    d->concluir(a, Desfecho::Recusada, "Saldo insuficiente");
    d->concluir(b, Desfecho::Incerta);
    agora += 60;
    d->decidir(b, Decisao::NaoGravada);

    const auto todas = d->listar();
    ASSERT_EQ(todas.size(), 2u);
    EXPECT_EQ(todas[0].id, b) << "newest first";
    const EntradaBaixa& e = todas[1];
    EXPECT_EQ(e.instante, 1'800'000'000);
    EXPECT_EQ(e.momento.size(), 19u);
    EXPECT_EQ(e.filial, 3);
    EXPECT_EQ(e.produto, "P1");
    EXPECT_EQ(e.descricao, "Parafuso sextavado");
    EXPECT_EQ(e.unidade, "UN");
    EXPECT_DOUBLE_EQ(e.quantidade, 2.5);
    EXPECT_EQ(e.destino, "20");
    EXPECT_EQ(e.destinoDescricao, "Manutenção");
    EXPECT_EQ(e.op, "778");
    EXPECT_EQ(e.ccEstoque, "10");
    EXPECT_EQ(e.servidor, "http://127.0.0.1:8765");
    EXPECT_EQ(e.saldoAntes, 10);
    EXPECT_EQ(e.desfecho, Desfecho::Recusada);
    EXPECT_EQ(e.resposta, "Saldo insuficiente");
    EXPECT_EQ(e.decisao, Decisao::Nenhuma);

    const auto decidida = d->entrada(b);
    ASSERT_TRUE(decidida);
    EXPECT_EQ(decidida->desfecho, Desfecho::Incerta) << "the original outcome stays";
    EXPECT_EQ(decidida->decisao, Decisao::NaoGravada);
    EXPECT_FALSE(decidida->decididaEm.empty());
    EXPECT_FALSE(d->entrada(999));
}

TEST_F(Diario, OpeningTurnsEntriesLeftOnTheirWayIntoUncertainOnesAndTrims)
{
    {
        auto d = abrir();
        for (int i = 0; i < 6; ++i) {
            d->concluir(d->registrar(exemplo("P" + std::to_string(i))), Desfecho::Gravada);
            agora += kDia;
        }
        d->registrar(exemplo("aberta"));  // the run ends during its call
    }
    // Two days back and at most three entries: P0 to P3 are older than two days, or too many.
    auto d = abrir({2, 3});
    const auto todas = d->listar();
    ASSERT_EQ(todas.size(), 3u);
    EXPECT_EQ(todas[0].produto, "aberta");
    EXPECT_EQ(todas[0].desfecho, Desfecho::Incerta);
    EXPECT_FALSE(todas[0].concluidaEm.empty());
    EXPECT_EQ(todas[1].produto, "P5");
    EXPECT_EQ(todas[2].produto, "P4");
    EXPECT_EQ(integridade(arquivo()), "ok");
}

TEST_F(Diario, AnUncertainEntryCountsForItsProductForADayUntilDecided)
{
    auto d = abrir();
    const int64_t incerta = d->registrar(exemplo("P1"));
    d->concluir(incerta, Desfecho::Incerta);
    d->concluir(d->registrar(exemplo("P2")), Desfecho::Recusada, "Erro");
    d->concluir(d->registrar(exemplo("P3")), Desfecho::NaoEnviada);

    EXPECT_TRUE(d->temIncerta("P1"));
    EXPECT_FALSE(d->temIncerta("P2")) << "refused";
    EXPECT_FALSE(d->temIncerta("P3")) << "not sent";
    EXPECT_FALSE(d->temIncerta("P4"));
    agora += kDia - 1;
    EXPECT_TRUE(d->temIncerta("P1"));
    agora += 2;
    EXPECT_FALSE(d->temIncerta("P1")) << "older than 24 hours";
    agora -= 2;
    d->decidir(incerta, Decisao::Gravada);
    EXPECT_FALSE(d->temIncerta("P1")) << "the operator has decided";
}

// --- The data module writes it around each write-off ------------------------------------------------

namespace {

class GravaBaixaDiario : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.pointSettingsHere();
        GravarConfig("Filial", "3");
        GravarConfig("CC_ESTOQUE", "10");
        dm = CriarDMDados();
        dm->Produto->Codigo = "P1";
        dm->Produto->Resumo = "Parafuso";
        dm->Produto->Unidade = "UN";
        dm->Produto->Saldo = 10;
        dm->NumeroOP = "778";
    }
    std::vector<EntradaBaixa> entradas() { return DiarioBaixas::abrir(CaminhoDiario())->listar(); }

    TempConfigHome home;
    FakeStockServer server;
    std::unique_ptr<TDMDados> dm;
};

} // namespace

TEST_F(GravaBaixaDiario, AJournalThatCannotBeOpenedIsSaidOnceAndTheWriteOffGoesOn)
{
    // A file where the journal's folder should be.
    QDir().mkpath(QString::fromStdString(home.root() + "/data"));
    QFile bloqueio(QString::fromStdString(home.root() + "/data/Dravino"));
    ASSERT_TRUE(bloqueio.open(QIODevice::WriteOnly));
    bloqueio.close();

    testsupport::BoxRecorder caixas;
    EXPECT_EQ(dm->GravaBaixa(2, "20"), "OK");
    EXPECT_EQ(caixas.texts(), std::vector<std::string>{kDiarioIndisponivel});
    EXPECT_EQ(server.count(FakeMethod::GravaBaixa), 1u);
    EXPECT_FALSE(dm->TemBaixaIncerta("P1"));

    // Once the folder can be made, the next write-off is written.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(home.root() + "/data/Dravino")));
    EXPECT_EQ(dm->GravaBaixa(2, "20"), "OK");
    EXPECT_EQ(caixas.requests().size(), 1u);
    ASSERT_EQ(entradas().size(), 1u);
}

TEST_F(GravaBaixaDiario, TheBalanceCheckedAgainstIsTheServersForAProductManagedByProject)
{
    server.setBalance(40);
    dm->Produto->Politica = "J";
    EXPECT_DOUBLE_EQ(dm->GetSaldo(), 40);
    dm->GravaBaixa(1, "20");
    dm->Produto->Politica = "";
    dm->GravaBaixa(1, "20");
    const auto e = entradas();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].saldoAntes, 40);
    EXPECT_EQ(e[1].politica, "J");
    EXPECT_EQ(e[0].saldoAntes, 10);
}

// --- Killed at random points ----------------------------------------------------------------------

namespace {

// The child: write-offs one after another until it is killed, opening the journal again every few
// write-offs as a new run does. Each write-off carries its own OP, so the test can tell them apart
// on the server's side, and is announced on `marcos` as it starts, so the kills land among
// write-offs however busy the machine is.
[[noreturn]] void baixasSemFim(int rodada, int marcos)
{
    plat::setBoxPresenter({});
    for (int n = 0;;) {
        auto dm = CriarDMDados();
        dm->Produto->Codigo = "P1";
        dm->Produto->Saldo = 1000;
        for (int i = 0; i < 3; ++i, ++n) {
            dm->NumeroOP = std::to_string(rodada) + "-" + std::to_string(n);
            [[maybe_unused]] const auto escrito = ::write(marcos, "b", 1);
            try {
                dm->GravaBaixa(1, "20");
            } catch (...) {
            }
        }
    }
}

} // namespace

// The collector named in its entries: the optional key "Coletor", else the host name; the
// program never writes the key.
TEST_F(GravaBaixaDiario, EachEntryNamesTheCollectorThatMadeIt)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(dm->GravaBaixa(1, "20"), "OK");
    GravarConfig("Coletor", "  Doca 3  ");
    EXPECT_EQ(dm->GravaBaixa(1, "20"), "OK");
    const auto e = entradas();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].coletor, "Doca 3");
    EXPECT_EQ(e[1].coletor, host);
    EXPECT_EQ(e[0].identificador.size(), 36u);
}

TEST_F(GravaBaixaDiario, KilledAtRandomPointsNoEntryIsLostHalfWrittenOrCorrupt)
{
    dm.reset();
    // On a memory file system where there is one: a killed process loses nothing the kernel holds,
    // so the disk's flushes would add only time here, not faults.
    QTemporaryDir memoria(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/coletor-XXXXXX")
                                                                     : QDir::tempPath() + "/coletor-XXXXXX");
    ASSERT_TRUE(memoria.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(memoria.path()));
    const std::string arquivo = CaminhoDiario();
    std::mt19937 sorte(20261215);
    std::uniform_int_distribution<int> marcosAntes(0, 4);  // write-offs begun before the kill
    std::uniform_int_distribution<int> espera(0, 1500);    // then microseconds
    const std::set<std::string> estados = {"enviando", "gravada", "recusada", "nao_enviada", "incerta"};

    for (int rodada = 0; rodada < 200; ++rodada) {
        if (rodada % 3 == 1) server.setWriteOffAnswer("Saldo insuficiente");
        if (rodada % 3 == 2) server.setWriteOffAnswer("OK");
        int marcos[2];
        ASSERT_EQ(::pipe(marcos), 0);
        const pid_t filho = ::fork();
        ASSERT_GE(filho, 0);
        if (filho == 0) {
            ::close(marcos[0]);
            baixasSemFim(rodada, marcos[1]);
        }
        ::close(marcos[1]);
        char marco;
        for (int m = marcosAntes(sorte); m > 0; --m) ASSERT_EQ(::read(marcos[0], &marco, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(espera(sorte)));
        ::kill(filho, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(filho, &status, 0), filho);
        ::close(marcos[0]);
        if (!QFile::exists(QString::fromStdString(arquivo))) continue;

        ASSERT_EQ(integridade(arquivo), "ok") << "after kill " << rodada;
        // As the killed run left it: each entry complete, in one of the states.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(arquivo.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT desfecho, produto, op, servidor FROM baixas", -1, &st, nullptr)
            != SQLITE_OK) {
            // Killed while the journal was being made: a file without its table yet.
            EXPECT_STREQ(sqlite3_errmsg(db), "no such table: baixas");
            sqlite3_close(db);
            continue;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* desfecho = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            ASSERT_TRUE(desfecho && estados.count(desfecho)) << (desfecho ? desfecho : "(null)");
            EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "P1");
            EXPECT_EQ(sqlite3_column_bytes(st, 3), static_cast<int>(server.baseUrl().size()));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    // Every write-off that reached the server has its entry; opened again, none is left open,
    // and one the server recorded is never told as not sent.
    const auto todas = DiarioBaixas::abrir(arquivo)->listar();
    std::map<std::string, Desfecho> porOp;
    for (const auto& e : todas) {
        EXPECT_NE(e.desfecho, Desfecho::Enviando);
        porOp[e.op] = e.desfecho;
    }
    const auto pedidos = server.requests(FakeMethod::GravaBaixa);
    EXPECT_GT(pedidos.size(), 50u) << "the kills should land among write-offs, not only before them";
    for (const auto& p : pedidos) {
        ASSERT_EQ(p.args.size(), 7u);
        const auto e = porOp.find(p.args[4]);
        ASSERT_NE(e, porOp.end()) << "a write-off reached the server without its entry: OP " << p.args[4];
        EXPECT_NE(e->second, Desfecho::NaoEnviada) << p.args[4];
    }
    EXPECT_EQ(integridade(arquivo), "ok");
}

// --- Identity ------------------------------------------------------------------------------------

TEST_F(Diario, EveryEntryGetsItsOwnTimeOrderedIdentityWhenWritten)
{
    auto d = abrir();
    EntradaBaixa dada = exemplo("P0");
    dada.identificador = "019c2b7e-4d2a-7c31-8f00-0123456789ab";  // one already given is kept
    d->registrar(dada);
    for (int i = 1; i <= 3; ++i) d->registrar(exemplo("P" + std::to_string(i)));
    const auto todas = d->listar();
    ASSERT_EQ(todas.size(), 4u);
    EXPECT_EQ(todas[3].identificador, dada.identificador);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& id = todas[i].identificador;
        ASSERT_EQ(id.size(), 36u) << id;
        EXPECT_EQ(id[14], '7') << id;
        if (i > 0) {
            EXPECT_GT(todas[i - 1].identificador, id) << "newer entries sort later";
        }
    }
    // An identity is one write-off's: the journal refuses a second entry with it.
    EXPECT_THROW(d->registrar(dada), plat::Error);
}

// A journal from before the ids: its entries keep an empty id (they went out without one), new
// entries get theirs, and a read-only export reads it as it is.
TEST_F(Diario, AJournalFromBeforeTheIdsIsMigratedInPlace)
{
    QDir().mkpath(QString::fromStdString(home.dataFolder()));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(arquivo().c_str(), &db), SQLITE_OK);
        const char* v1 = R"(
CREATE TABLE baixas (id INTEGER PRIMARY KEY AUTOINCREMENT, instante INTEGER NOT NULL, momento TEXT NOT NULL,
  filial INTEGER NOT NULL, produto TEXT NOT NULL, descricao TEXT NOT NULL, unidade TEXT NOT NULL,
  politica TEXT NOT NULL, quantidade REAL NOT NULL, destino TEXT NOT NULL, destino_descricao TEXT NOT NULL,
  op TEXT NOT NULL, cc_estoque TEXT NOT NULL, servidor TEXT NOT NULL, saldo_antes REAL, desfecho TEXT NOT NULL,
  resposta TEXT NOT NULL DEFAULT '', concluida_em TEXT NOT NULL DEFAULT '', decisao TEXT,
  decidida_em TEXT NOT NULL DEFAULT '');
CREATE INDEX baixas_produto ON baixas (produto, instante);
INSERT INTO baixas (instante, momento, filial, produto, descricao, unidade, politica, quantidade, destino,
  destino_descricao, op, cc_estoque, servidor, desfecho)
  VALUES (1800000000, '2027-01-15 05:00:00', 3, 'antiga', '', 'UN', '', 1, '20', '', '', '10', 'x', 'gravada');
)";
        ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    auto somenteLeitura = DiarioBaixas::abrirParaLeitura(arquivo());
    ASSERT_TRUE(somenteLeitura);
    ASSERT_EQ(somenteLeitura->listar().size(), 1u);
    EXPECT_EQ(somenteLeitura->listar()[0].identificador, "");
    somenteLeitura.reset();

    {
        auto d = abrir();
        d->registrar(exemplo("nova"));
        d->registrar(exemplo("outra"));
        const auto todas = d->listar();
        ASSERT_EQ(todas.size(), 3u);
        EXPECT_EQ(todas[2].produto, "antiga");
        EXPECT_EQ(todas[2].identificador, "");
        EXPECT_EQ(todas[2].desfecho, Desfecho::Gravada);
        EXPECT_EQ(todas[1].identificador.size(), 36u);
        EXPECT_NE(todas[0].identificador, todas[1].identificador);
    }
    // Opened again, nothing changes; and the file says its version.
    EXPECT_EQ(abrir()->listar().size(), 3u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(arquivo().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 3);
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(integridade(arquivo()), "ok");
}

// --- The queue -------------------------------------------------------------------------------------

// Only a write-off that did not leave waits in the queue; the queue takes the oldest first, and an
// uncertain one only when its request carried its id and its server honours ids; one being sent
// when the program dies is uncertain at the next start, with or without its id as it went.
TEST_F(Diario, TheQueueTakesWhatMayGoAgainOldestFirst)
{
    auto d = abrir();
    const int64_t gravada = d->registrar(exemplo("G"));
    d->concluir(gravada, Desfecho::Gravada);
    EXPECT_FALSE(d->enfileirar(gravada));
    EntradaBaixa comId = exemplo("I");
    comId.comIdentificador = true;
    const int64_t incertaComId = d->registrar(comId);
    d->concluir(incertaComId, Desfecho::Incerta);
    const int64_t incertaSemId = d->registrar(exemplo("S"));
    d->concluir(incertaSemId, Desfecho::Incerta);
    const int64_t a = d->registrar(exemplo("A"));
    d->concluir(a, Desfecho::NaoEnviada);
    const int64_t b = d->registrar(exemplo("B"));
    d->concluir(b, Desfecho::NaoEnviada);
    EXPECT_EQ(d->pendentes(), 1) << "the uncertain one that goes again with its id";
    EXPECT_TRUE(d->enfileirar(b));
    EXPECT_TRUE(d->enfileirar(a));
    EXPECT_EQ(d->pendentes(), 3);

    const auto nunca = [](const std::string&) { return false; };
    const auto sempre = [](const std::string&) { return true; };
    EXPECT_EQ(d->proximaParaEnviar(nunca)->id, a);
    EXPECT_EQ(d->proximaParaEnviar(sempre)->id, incertaComId);

    d->marcarEnviando(a, true);
    d->concluirPelaFila(b, Desfecho::Recusada, "Saldo insuficiente");
    EXPECT_EQ(d->pendentes(), 3) << "one on its way, one refused not yet seen, one uncertain";
    EXPECT_EQ(d->aguardando(), 2);
    d->avisosVistos();
    EXPECT_EQ(d->pendentes(), 2);
    d.reset();

    d = abrir();  // killed while sending a
    const auto e = d->entrada(a);
    EXPECT_EQ(e->desfecho, Desfecho::Incerta);
    EXPECT_TRUE(e->comIdentificador);
    EXPECT_EQ(d->pendentes(), 2) << "both uncertain ones go again with their ids";
    EXPECT_EQ(d->proximaParaEnviar(nunca), std::nullopt);
    EXPECT_EQ(d->proximaParaEnviar(sempre)->id, incertaComId);
    d->decidir(incertaComId, Decisao::NaoGravada);
    EXPECT_EQ(d->proximaParaEnviar(sempre)->id, a);
    EXPECT_EQ(d->entrada(incertaSemId)->desfecho, Desfecho::Incerta);
}

// What waits for each product, for the reminder of a new write-off of it: the newest of those
// in the queue, on their way, or uncertain and sent again with their ids; nothing settled,
// decided, or uncertain without an id.
TEST_F(Diario, TheWaitingWriteOffOfAProduct)
{
    auto d = abrir();
    const auto registrarComo = [&](const std::string& produto, Desfecho desfecho, bool comId = false) {
        EntradaBaixa e = exemplo(produto);
        e.comIdentificador = comId;
        const int64_t id = d->registrar(e);
        if (desfecho == Desfecho::NaFila) {
            d->concluir(id, Desfecho::NaoEnviada);
            d->enfileirar(id);
        } else if (desfecho != Desfecho::Enviando) {
            d->concluir(id, desfecho);
        }
        return id;
    };
    registrarComo("gravada", Desfecho::Gravada, true);
    registrarComo("recusada", Desfecho::Recusada, true);
    registrarComo("nao_enviada", Desfecho::NaoEnviada, true);
    registrarComo("incerta_sem_id", Desfecho::Incerta, false);
    const int64_t decidida = registrarComo("incerta_decidida", Desfecho::Incerta, true);
    d->decidir(decidida, Decisao::NaoGravada);
    for (const char* p : {"gravada", "recusada", "nao_enviada", "incerta_sem_id", "incerta_decidida", "outro"})
        EXPECT_EQ(d->aguardando(p), std::nullopt) << p;

    const int64_t naFila = registrarComo("P", Desfecho::NaFila);
    EXPECT_EQ(d->aguardando("P")->id, naFila);
    const int64_t incerta = registrarComo("P", Desfecho::Incerta, true);
    EXPECT_EQ(d->aguardando("P")->id, incerta) << "the newest";
    const int64_t enviando = registrarComo("Q", Desfecho::Enviando);
    EXPECT_EQ(d->aguardando("Q")->id, enviando);
}

// A write-off that did not leave waits for the queue's question until it is answered, across a
// restart; the operator's check applies only to an entry still uncertain.
TEST_F(Diario, TheQueuesQuestionIsKeptUntilAnsweredAndASettledEntryIsNotCheckedAgain)
{
    auto d = abrir();
    const int64_t a = d->registrar(exemplo("A"));
    d->concluir(a, Desfecho::NaoEnviada);
    const int64_t b = d->registrar(exemplo("B"));
    d->concluir(b, Desfecho::NaoEnviada);
    const int64_t c = d->registrar(exemplo("C"));
    d->concluir(c, Desfecho::Gravada);
    EXPECT_EQ(d->semResposta(), (std::vector<int64_t>{a, b}));
    d.reset();
    d = abrir();
    EXPECT_EQ(d->semResposta(), (std::vector<int64_t>{a, b}));
    EXPECT_TRUE(d->enfileirar(a));
    d->semFila(b);
    EXPECT_TRUE(d->semResposta().empty());
    EXPECT_EQ(d->entrada(b)->desfecho, Desfecho::NaoEnviada);

    const int64_t i = d->registrar(exemplo("I"));
    d->concluir(i, Desfecho::Incerta);
    d->concluirPelaFila(i, Desfecho::Gravada);  // settled by the queue while the screen showed it
    EXPECT_FALSE(d->decidir(i, Decisao::NaoGravada));
    EXPECT_EQ(d->entrada(i)->decisao, Decisao::Nenhuma);
    EXPECT_FALSE(d->decidir(c, Decisao::Gravada));
}

// --- Export ----------------------------------------------------------------------------------------

namespace {

struct CasoCsv {
    const char* nome;
    std::vector<EntradaBaixa> entradas;
    std::string csv;
};

// The device's zone for the export of a decision's local time: UTC-3 without any zone files.
class ZonaLocal {
public:
    explicit ZonaLocal(const char* tz)
    {
        if (const char* antes = std::getenv("TZ")) antes_ = antes;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZonaLocal()
    {
        if (antes_) setenv("TZ", antes_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> antes_;
};

EntradaBaixa paraCsv(Desfecho desfecho, double quantidade)
{
    EntradaBaixa e = exemplo("1001", quantidade);
    e.instante = 1'797'335'609;  // 2026-12-15 11:53:29 UTC
    e.momento = "2026-12-15 08:53:29";
    e.identificador = "019c2b7e-4d2a-7c31-8f00-0123456789ab";
    e.coletor = "coletor-07";
    e.saldoAntes = 1234.5;
    e.desfecho = desfecho;
    return e;
}

const std::string kCabecalho =
    "\xEF\xBB\xBF"
    "id_baixa;data_hora_utc;coletor;filial;produto;quantidade;destino;op;cc_estoque;descricao;unidade;"
    "descricao_destino;servidor;saldo_antes;situacao;resposta_servidor;conferencia;conferida_em_utc\r\n";

std::vector<CasoCsv> casosCsv()
{
    EntradaBaixa recusada = paraCsv(Desfecho::Recusada, 1);
    recusada.resposta = "Saldo \"baixo\"; tente\r\nde novo";
    recusada.op = "";
    recusada.saldoAntes.reset();
    EntradaBaixa decidida = paraCsv(Desfecho::Incerta, 0.125);
    decidida.decisao = Decisao::NaoGravada;
    decidida.decididaEm = "2026-12-16 08:00:00";  // local, UTC-3
    // Written before the journal kept ids: no id, no collector.
    EntradaBaixa antiga = paraCsv(Desfecho::NaoEnviada, 3);
    antiga.identificador.clear();
    antiga.coletor.clear();
    // Texts a spreadsheet would compute; a negative balance is a number and stays one.
    EntradaBaixa formulas = paraCsv(Desfecho::Recusada, 1);
    formulas.coletor = "-c";
    formulas.produto = "=1+1";
    formulas.descricao = "@SOMA(A1)";
    formulas.destino = "+20";
    formulas.op = "-778";
    formulas.ccEstoque = "\t10";
    formulas.resposta = "\rx";
    formulas.saldoAntes = -3;
    const std::string id = "019c2b7e-4d2a-7c31-8f00-0123456789ab;2026-12-15 11:53:29;";
    const std::string inicio = id + "coletor-07;3;1001;";
    const std::string meio = ";20;778;10;Parafuso sextavado;UN;Manutenção;http://127.0.0.1:8765;";
    return {
        {"no entries", {}, kCabecalho},
        {"recorded, decimal comma", {paraCsv(Desfecho::Gravada, 2.5)},
         kCabecalho + inicio + "2,5" + meio + "1234,5;Gravada;;;\r\n"},
        {"refused text quoted, no OP, no balance", {recusada},
         kCabecalho + inicio + "1;20;;10;Parafuso sextavado;UN;Manutenção;http://127.0.0.1:8765;;Recusada;"
             "\"Saldo \"\"baixo\"\"; tente\r\nde novo\";;\r\n"},
        {"decided uncertain, decision time in UTC", {decidida},
         kCabecalho + inicio + "0,125" + meio + "1234,5;Incerta;;Não gravada;2026-12-16 11:00:00\r\n"},
        {"from before the ids", {antiga},
         kCabecalho + ";2026-12-15 11:53:29;;3;1001;3" + meio + "1234,5;Não enviada;;;\r\n"},
        {"formulas kept as text", {formulas},
         kCabecalho + id + "'-c;3;'=1+1;1;'+20;'-778;'\t10;'@SOMA(A1);UN;Manutenção;"
                      "http://127.0.0.1:8765;-3;Recusada;\"'\rx\";;\r\n"},
    };
}

} // namespace

// The same bytes whatever the device's locale: the office pairs them with the server's export.
TEST(ExportarBaixas, TheCsvBytesUnderEachDecimalSymbol)
{
    ZonaLocal zona("<-03>3");
    for (const char decimal : {',', '.'}) {
        testsupport::ScopedRegionalSymbols simbolos(decimal, decimal == ',' ? '.' : ',');
        for (const CasoCsv& c : casosCsv()) EXPECT_EQ(CsvBaixas(c.entradas), c.csv) << c.nome << " " << decimal;
    }
}

// The quantity as the operator typed it: the shortest text that reads back as the same number,
// with a decimal comma, a refused one with more decimals than the server keeps included. What
// the server records (whole thousandths) comes out as the server's own export writes it, so the
// two files agree on every write-off they share.
TEST(ExportarBaixas, TheQuantityAsTypedAndAsTheServersExportWritesIt)
{
    const auto coluna = [](const EntradaBaixa& e, int n) {
        std::string linha = CsvBaixas({e}).substr(kCabecalho.size());
        for (int i = 0; i < n; ++i) linha.erase(0, linha.find(';') + 1);
        return linha.substr(0, linha.find(';'));
    };
    const auto naPlanilha = [&](double quantidade) { return coluna(paraCsv(Desfecho::Recusada, quantidade), 5); };
    const struct {
        double quantidade;
        const char* texto;
    } casos[] = {
        {1.23456, "1,23456"}, {0.0004, "0,0004"}, {1e-7, "0,0000001"}, {0.1 + 0.2, "0,30000000000000004"},
        {2.5, "2,5"},         {3, "3"},           {1234567.125, "1234567,125"}, {1e21, "1000000000000000000000"},
        {0, "0"},             {-0.0, "0"},        {-1.5, "-1,5"},
    };
    for (const auto& c : casos) EXPECT_EQ(naPlanilha(c.quantidade), c.texto) << c.texto;
    for (const std::int64_t milesimos : {1LL, 10LL, 125LL, 999LL, 1000LL, 2500LL, 12345LL, 100000000LL, 987654321987LL})
        EXPECT_EQ(naPlanilha(static_cast<double>(milesimos) / 1000), stock::writeOffQuantityText(milesimos)) << milesimos;

    // The balance before is the server's, in thousandths, also after the collector lowered it.
    EntradaBaixa baixada = paraCsv(Desfecho::Gravada, 0.2);
    baixada.saldoAntes = 10 - 0.1 - 0.2;
    EXPECT_EQ(coluna(baixada, 13), "9,7");
}

TEST_F(Diario, ExportFromADateIntoAFileAndItsErrors)
{
    testsupport::ScopedRegionalSymbols simbolos(',', '.');
    const std::string destino = home.root() + "/baixas.csv";
    std::string erro;
    auto ler = [&] {
        QFile f(QString::fromStdString(destino));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("(none)");
    };

    // No journal on the device: the header alone, and no journal made by the export.
    ASSERT_TRUE(ExportarBaixas(destino, "", erro)) << erro;
    EXPECT_EQ(ler(), kCabecalho);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(arquivo())));

    {
        auto d = abrir();
        d->registrar(exemplo("velho"));
        agora += 3 * kDia;
        d->concluir(d->registrar(exemplo("novo")), Desfecho::Gravada);
    }
    // The UTC day of the newer one.
    const std::time_t novo = static_cast<std::time_t>(DiarioBaixas::abrir(arquivo())->listar().front().instante);
    std::tm utc{};
    gmtime_r(&novo, &utc);
    char dia[16];
    std::strftime(dia, sizeof dia, "%Y-%m-%d", &utc);
    ASSERT_TRUE(ExportarBaixas(destino, dia, erro)) << erro;
    const std::string csv = ler();
    EXPECT_NE(csv.find(";novo;"), std::string::npos);
    EXPECT_EQ(csv.find(";velho;"), std::string::npos);
    ASSERT_TRUE(ExportarBaixas(destino, "", erro));
    EXPECT_LT(ler().find(";velho;"), ler().find(";novo;")) << "oldest first";

    for (const char* ruim : {"2026-13-01", "2026-02-30", "15/12/2026", "2026-1-01", "x"}) {
        EXPECT_FALSE(ExportarBaixas(destino, ruim, erro)) << ruim;
        EXPECT_NE(erro.find("AAAA-MM-DD"), std::string::npos) << erro;
    }
    // A folder that cannot be made: a file stands where it should be.
    EXPECT_FALSE(ExportarBaixas(destino + "/x.csv", "", erro));
    EXPECT_NE(erro.find("x.csv"), std::string::npos) << erro;
    // A folder that is not there is not made.
    const std::string semPasta = home.root() + "/nao/existe/baixas.csv";
    EXPECT_FALSE(ExportarBaixas(semPasta, "", erro));
    EXPECT_NE(erro.find("a pasta " + home.root() + "/nao/existe não existe"), std::string::npos) << erro;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(home.root() + "/nao")));
}

// A pipe at the path (a tool reading from a FIFO, /dev/stdout): the export goes into it and the
// pipe stays a pipe. Saving by renaming a new file over the path put a plain file there instead
// (run as root, even over /dev/null).
TEST_F(Diario, ExportIntoAPipeLeavesItAPipe)
{
    testsupport::ScopedRegionalSymbols simbolos(',', '.');
    const std::string fifo = home.root() + "/baixas.fifo";
    testsupport::FifoReader leitor(fifo);
    ASSERT_TRUE(leitor.valid());
    std::string erro;
    EXPECT_TRUE(ExportarBaixas(fifo, "", erro)) << erro;
    const std::string lido = leitor.readAll();
    EXPECT_TRUE(leitor.stillAPipe()) << "the pipe was replaced by a file";
    EXPECT_EQ(lido, kCabecalho);
}

// The office exports a journal it may only read (another user's, a copy from a device): the
// export needs no write access to it or to its folder, and leaves both as they were. Run in a
// child process as an unprivileged user when the tests run as root.
TEST_F(Diario, ExportReadsAJournalItMayNotWrite)
{
    testsupport::ScopedRegionalSymbols simbolos(',', '.');
    {
        auto d = abrir();
        d->concluir(d->registrar(exemplo("1001")), Desfecho::Gravada);
    }
    const std::string saida = home.root() + "/saida";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(saida)));
    const std::string dados = home.dataFolder();
    QFile::setPermissions(QString::fromStdString(home.root()), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                                   | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(QString::fromStdString(home.root() + "/data"),
                          QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(QString::fromStdString(dados), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QFile::setPermissions(QString::fromStdString(arquivo()), QFile::ReadOwner | QFile::ReadOther);
    QFile::setPermissions(QString::fromStdString(saida), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                             | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
    const QStringList antes = QDir(QString::fromStdString(dados)).entryList(QDir::Files | QDir::Hidden);

    const pid_t filho = fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        std::string erro;
        _exit(ExportarBaixas(saida + "/baixas.csv", "", erro) ? 0 : 1);
    }
    int estado = 0;
    ASSERT_EQ(waitpid(filho, &estado, 0), filho);
    QFile::setPermissions(QString::fromStdString(dados), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(QString::fromStdString(home.root() + "/data"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(QString::fromStdString(arquivo()), QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(WIFEXITED(estado));
    EXPECT_EQ(WEXITSTATUS(estado), 0);
    QFile csv(QString::fromStdString(saida + "/baixas.csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_NE(csv.readAll().toStdString().find(";1001;"), std::string::npos);
    EXPECT_EQ(QDir(QString::fromStdString(dados)).entryList(QDir::Files | QDir::Hidden), antes);
}
