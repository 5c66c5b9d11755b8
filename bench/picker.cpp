// The cost-centre picker with a long list: the real picker screen on Qt's offscreen platform over
// a data module whose cost-centre table holds N rows (codes and descriptions of the length and
// letters a warehouse uses, accents included).
//
// - shown: from the picker's creation (the list already in the table) to the picker drawn once,
//   the median of several openings;
// - each filter keystroke: a key typed into the filter, to the list narrowed and drawn again;
//   the slowest of a sequence of typed letters and Backspaces (Backspace looks at every row
//   again), with the median beside it;
// - memory: what the heap holds more while the picker is shown with the list, at its largest (a
//   filter that keeps every row), less what the same screen holds over an empty table (its
//   window's picture and controls), against what the table holds.
//
// usage: bench_picker [--rows=N] [--runs=N] [--table=FILE]
// Appends rows (tab-separated: measure, ours, reference, ratio, min, max, goal, met) to FILE.

#include "median.h"

#include "platform/widgets/form.h"
#include "platform/widgets/datasource.h"
#include "screens/uFrmSelecionaCC.h"
#include "dados/uDMDados.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QTest>

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double heapBytes()
{
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);  // large blocks are mapped on their own
}

void fill(plat::MemTable& t, int rows)
{
    static const char* const first[] = {"Manutenção", "Almoxarifado", "Produção", "Expedição", "Elétrica",
                                        "Usinagem", "Pintura", "Caldeiraria", "Montagem", "Qualidade"};
    static const char* const second[] = {"Mecânica", "Central", "Linha", "Setor", "Oficina",
                                         "Predial", "Ferramentaria", "Estoque", "Recebimento", "Laboratório"};
    t.beginBulk();
    t.reserveRows(rows, static_cast<size_t>(rows) * 40);
    for (int i = 0; i < rows; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "%06d", i);
        const std::string desc = std::string(first[i % 10]) + " " + second[(i / 10) % 10] + " " + std::to_string(i / 100);
        const std::string_view values[] = {code, desc};
        t.appendRow(values);
    }
    t.endBulk();
}

} // namespace

int main(int argc, char** argv)
{
    int rows = 100000, runs = 9;
    std::string tabela;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rows=", 7) == 0) rows = std::atoi(argv[i] + 7);
        else if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::atoi(argv[i] + 7);
        else if (std::strncmp(argv[i], "--table=", 8) == 0) tabela = argv[i] + 8;
        else {
            std::fprintf(stderr, "usage: bench_picker [--rows=N] [--runs=N] [--table=FILE]\n");
            return 2;
        }
    }
    // No settings of the machine's own, and no display needed.
    char pasta[] = "/tmp/bench_pickerXXXXXX";
    if (!mkdtemp(pasta)) return 1;
    setenv("XDG_CONFIG_HOME", pasta, 1);
    setenv("XDG_DATA_HOME", pasta, 1);
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    auto dm = CriarDMDados();

    // One picker over an empty table first: what Qt sets up once (fonts, style) is not counted.
    DMDados->cdsBaixa->insert();
    plat::DataSource dsBaixa(QStringLiteral("dsBaixa"), DMDados->cdsBaixa, nullptr);
    {
        auto p = plat::createForm<TFormSelecionaCC>(&dsBaixa);
        p->show();
        QCoreApplication::processEvents();
        p->repaint();
    }
    QCoreApplication::processEvents();
    // What the screen itself holds while shown (its window's picture, its controls): the same
    // over any list, and not what a long list adds.
    double telaVazia = 0;
    {
        const double antes = heapBytes();
        auto p = plat::createForm<TFormSelecionaCC>(&dsBaixa);
        p->show();
        QCoreApplication::processEvents();
        p->repaint();
        telaVazia = heapBytes() - antes;
    }
    QCoreApplication::processEvents();

    const double antesTabela = heapBytes();
    fill(*DMDados->cdsCentroCusto, rows);
    const double tabelaBytes = heapBytes() - antesTabela;

    std::vector<double> mostrado;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        auto p = plat::createForm<TFormSelecionaCC>(&dsBaixa);
        p->show();
        QCoreApplication::processEvents();
        p->repaint();
        mostrado.push_back(ms(Clock::now() - t0));
        p.reset();
        QCoreApplication::processEvents();
    }

    const double antesSeletor = heapBytes();
    auto p = plat::createForm<TFormSelecionaCC>(&dsBaixa);
    p->show();
    QCoreApplication::processEvents();
    p->repaint();
    auto* filtro = p->findChild<QLineEdit*>(QStringLiteral("EdtFiltro"));
    std::vector<double> teclas;
    const char* sequencia[] = {"m", "a", "n", "u", "\b", "\b", "\b", "\b", "e", "l", "e", "t", "\b", "\b", "\b",
                               "\b", "0", "0", "1", "2", "\b", "\b", "\b"};
    double maiorMemoria = heapBytes() - antesSeletor - telaVazia;
    for (const char* k : sequencia) {
        const auto t0 = Clock::now();
        if (*k == '\b') QTest::keyClick(filtro, Qt::Key_Backspace);
        else QTest::keyClick(filtro, *k);
        p->repaint();
        teclas.push_back(ms(Clock::now() - t0));
        if (getenv("BENCH_VERBOSE"))
            std::printf("  %-6s %7.2f ms, %d rows\n", filtro->text().toUtf8().constData(), teclas.back(),
                        p->findChild<QAbstractItemView*>(QStringLiteral("ListaCC"))->model()->rowCount());
        if (filtro->text() == QLatin1String("0"))  // every code begins with 0: every row kept
            maiorMemoria = std::max(maiorMemoria, heapBytes() - antesSeletor - telaVazia);
    }
    p.reset();

    const double mediana = bench::median(mostrado);
    const double pior = *std::max_element(teclas.begin(), teclas.end());
    const double razaoMemoria = maiorMemoria / tabelaBytes;
    struct Linha {
        std::string medida, ours, reference;
        double ratio, min, max;
        std::string goal;
        bool met;
    };
    char a[64], b[64];
    std::vector<Linha> linhas;
    std::snprintf(a, sizeof a, "%.1f ms", mediana);
    linhas.push_back({"cost-centre picker shown, " + std::to_string(rows) + " rows (ms, not a ratio)", a, "-", mediana,
                      *std::min_element(mostrado.begin(), mostrado.end()),
                      *std::max_element(mostrado.begin(), mostrado.end()), "<= 150 ms", mediana <= 150});
    std::snprintf(a, sizeof a, "%.1f ms", pior);
    std::snprintf(b, sizeof b, "median %.1f ms", bench::median(teclas));
    linhas.push_back({"picker filter keystroke, slowest of " + std::to_string(teclas.size()) + " (ms, not a ratio)", a, b,
                      pior, *std::min_element(teclas.begin(), teclas.end()), pior, "<= 30 ms", pior <= 30});
    std::snprintf(a, sizeof a, "%.3f MiB", maiorMemoria / 1048576.0);
    std::snprintf(b, sizeof b, "%.3f MiB", tabelaBytes / 1048576.0);
    linhas.push_back({"memory added by the picker at its largest vs the table's", a, b, razaoMemoria, razaoMemoria,
                      razaoMemoria, "<= 0.10", razaoMemoria <= 0.10});
    std::snprintf(b, sizeof b, "%.2f MiB", telaVazia / 1048576.0);
    std::printf("(the picker screen itself, over an empty table: %s)\n", b);

    std::FILE* saida = tabela.empty() ? nullptr : std::fopen(tabela.c_str(), "a");
    for (const Linha& l : linhas) {
        std::printf("%-62s %12s %16s %7.2f (%.2f-%.2f) %s %s\n", l.medida.c_str(), l.ours.c_str(), l.reference.c_str(),
                    l.ratio, l.min, l.max, l.goal.c_str(), l.met ? "met" : "NOT met");
        if (saida)
            std::fprintf(saida, "%s\t%s\t%s\t%.2f\t%.2f\t%.2f\t%s\t%s\n", l.medida.c_str(), l.ours.c_str(),
                         l.reference.c_str(), l.ratio, l.min, l.max, l.goal.c_str(), l.met ? "met" : "NOT met");
    }
    if (saida) std::fclose(saida);
    dm.reset();
    std::error_code ec;
    std::filesystem::remove_all(pasta, ec);
    return 0;
}
