// The queue of write-offs against the bundled stock server on loopback: N write-offs waiting in
// the journal ("Na fila") drained by the queue, versus N write-offs made one after the other
// through the data module's GravaBaixa, as the write-off screen makes them (journal entry, call,
// outcome). Both sides send their write-offs with their ids (the server announces it honours
// them) to the same server, over a new connection each, and both journals keep every commit on
// the disk. The rounds alternate which side goes first; each side starts from a journal of its
// own with nothing else in it but the entries it sends.
//
// With --history=H both journals hold H recorded write-offs before the measure, as a device's
// journal does after weeks of work (it keeps 90 days, up to 100 000 entries).
//
// usage: bench_fila [--entries=N] [--rounds=N] [--history=H] [--table=FILE]
// Appends one row (tab-separated: measure, ours, reference, ratio, min, max, goal, met) to FILE.

#include "median.h"

#include "common/uFuncoes.h"
#include "platform/regional.h"
#include "base/sqlite.h"
#include "platform/uuid.h"
#include "server/uDMDados.h"
#include "server/uDiarioBaixas.h"
#include "server/uEnvioFila.h"
#include "../tests/support/stock_server_process.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int historico = 0;  // recorded write-offs in each journal before the measure

double segundos(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A data folder of its own for a side's journal.
std::unique_ptr<QTemporaryDir> novaPasta()
{
    auto pasta = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", pasta->path().toUtf8());
    return pasta;
}

std::unique_ptr<TDMDados> novoDataModule()
{
    auto dm = CriarDMDados();
    dm->Produto = dm->BuscaProduto("1001");
    return dm;
}

// Writes entries straight into a new journal in one transaction (the preparation is not
// measured): `gravadas` recorded ones, then `naFila` that did not leave and wait in the queue, as
// GravaBaixa and the operator's answer would have left them.
void preencherDiario(const std::string& base, int gravadas, int naFila)
{
    DiarioBaixas::abrir(CaminhoDiario()).reset();  // the journal's tables
    plat::sqlite::Connection db(*plat::sqlite::loadedSqlite(), CaminhoDiario(), SQLITE_OPEN_READWRITE, 2000);
    db.exec("BEGIN");
    const int64_t agora = std::time(nullptr);
    for (int i = 0; i < gravadas + naFila; ++i) {
        db.prepare("INSERT INTO baixas (instante, momento, filial, produto, descricao, unidade, politica, quantidade, "
                   "destino, destino_descricao, op, cc_estoque, servidor, saldo_antes, desfecho, identificador, "
                   "coletor, com_identificador) VALUES (?1, '2026-01-01 00:00:00', 1, '1001', 'Parafuso', 'UN', '', "
                   "0.01, '20', 'Manutenção', '', '10', ?2, 250, ?4, ?3, 'Banco', 0)")
            .bind(1, agora)
            .bind(2, base)
            .bind(3, plat::newUuidV7Text())
            .bind(4, i < gravadas ? "gravada" : "na_fila")
            .run();
    }
    db.exec("COMMIT");
}

// N write-offs one after the other, as the operator makes them.
double umaAUma(const std::string& base, int n)
{
    const auto pasta = novaPasta();
    preencherDiario(base, historico, 0);
    auto dm = novoDataModule();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (dm->GravaBaixa(0.01, "20") != "OK") {
            std::fprintf(stderr, "bench_fila: a write-off was not recorded\n");
            std::exit(1);
        }
    }
    return segundos(Clock::now() - t0);
}

// The queue draining N waiting write-offs, from its first look to the last one's outcome.
double fila(const std::string& base, int n)
{
    const auto pasta = novaPasta();
    preencherDiario(base, historico, n);
    auto dm = novoDataModule();
    TEnvioFila::pausas().inicial = std::chrono::hours(1);  // it goes when told below
    int prontas = 0;
    TEnvioFila envio(*dm);
    QObject::connect(&envio, &TEnvioFila::Mudou, [&] {
        if (++prontas == n) QCoreApplication::quit();
    });
    const auto t0 = Clock::now();
    envio.Acordar();
    QCoreApplication::exec();
    const double s = segundos(Clock::now() - t0);
    int gravadas = 0;
    for (const EntradaBaixa& e : dm->Diario()->listar()) gravadas += e.desfecho == Desfecho::Gravada;
    if (gravadas != historico + n) {
        std::fprintf(stderr, "bench_fila: %d of %d queued write-offs recorded\n", gravadas, n);
        std::exit(1);
    }
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    int n = 1000;
    int rodadas = 5;
    std::string tabela;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--entries=", 10) == 0) n = std::atoi(argv[i] + 10);
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0) rodadas = std::atoi(argv[i] + 9);
        else if (std::strncmp(argv[i], "--history=", 10) == 0) historico = std::atoi(argv[i] + 10);
        else if (std::strncmp(argv[i], "--table=", 8) == 0) tabela = argv[i] + 8;
        else {
            std::fprintf(stderr, "usage: bench_fila [--entries=N] [--rounds=N] [--history=H] [--table=FILE]\n");
            return 2;
        }
    }
    QCoreApplication app(argc, argv);
    plat::regional::set({',', '.'});  // a Brazilian device: quantities go with a decimal comma
    QTemporaryDir pasta;
    qputenv("XDG_CONFIG_HOME", pasta.path().toUtf8());
    testsupport::StockServerProcess servidor(STOCK_SERVER_BIN);
    servidor.start((pasta.path() + "/stock.db").toStdString(), {"--demo"});
    GravarConfig("URLServer", servidor.baseUrl());
    GravarConfig("Filial", "1");
    GravarConfig("CC_ESTOQUE", "10");
    // 0,01 each: product 1001 holds 250 in the demo, room for 12 500 write-offs.
    if (2 * n * (rodadas + 1) > 25000) {
        std::fprintf(stderr, "bench_fila: too many write-offs for the demo's balance\n");
        return 2;
    }

    umaAUma(servidor.baseUrl(), n / 10);  // warming: the server's pages, the libraries
    fila(servidor.baseUrl(), n / 10);
    std::vector<double> ratios, nossos, referencias;
    for (int r = 0; r < rodadas; ++r) {
        double a, b;
        if (r % 2 == 0) {
            b = umaAUma(servidor.baseUrl(), n);
            a = fila(servidor.baseUrl(), n);
        } else {
            a = fila(servidor.baseUrl(), n);
            b = umaAUma(servidor.baseUrl(), n);
        }
        std::printf("round %d: queue %.3f s, one after another %.3f s, ratio %.2f\n", r + 1, a, b, a / b);
        std::fflush(stdout);
        nossos.push_back(a);
        referencias.push_back(b);
        ratios.push_back(a / b);
    }
    const double razao = bench::median(ratios);
    const bool met = razao <= 1.5;
    char a[64], b[64], medida[128];
    std::snprintf(a, sizeof a, "%.2f s", bench::median(nossos));
    std::snprintf(b, sizeof b, "%.2f s", bench::median(referencias));
    if (historico > 0)
        std::snprintf(medida, sizeof medida, "%d queued write-offs drained vs one after another, journal of %d", n,
                      historico);
    else
        std::snprintf(medida, sizeof medida, "%d queued write-offs drained vs made one after another", n);
    const double minimo = *std::min_element(ratios.begin(), ratios.end());
    const double maximo = *std::max_element(ratios.begin(), ratios.end());
    std::printf("%-58s %12s %12s %6.2f %6.2f %6.2f <=1.50 %s\n", medida, a, b, razao, minimo, maximo,
                met ? "met" : "NOT met");
    if (!tabela.empty()) {
        if (std::FILE* saida = std::fopen(tabela.c_str(), "a")) {
            std::fprintf(saida, "%s\t%s\t%s\t%.2f\t%.2f\t%.2f\t<=1.50\t%s\n", medida, a, b, razao, minimo, maximo,
                         met ? "met" : "NOT met");
            std::fclose(saida);
        }
    }
    return 0;
}
