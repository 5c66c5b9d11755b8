// Cold start and resident memory of a GUI program, measured from outside: the program is
// started under the X server named by $DISPLAY with a settings folder of its own
// (XDG_CONFIG_HOME), the time runs from just before the fork to the X server's MapNotify of the
// program's first top-level window (matched by _NET_WM_PID), and the resident memory is VmRSS
// from /proc once it has stopped changing. The program is then ended.
//
// usage: cold_start [--runs=N] [--table=FILE] PROGRAM REFERENCE
// Runs each once to warm the caches, then N times each, alternating; prints the medians and the
// median, smallest and largest of the ratios of each pair of runs, and appends the rows
// (tab-separated: measure, ours, reference, ratio, min, max, goal, met) to FILE.

#include "median.h"
#include "x_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
namespace fs = std::filesystem;

struct Medida {
    double inicioMs = 0;
    long rssKb = 0;
};

std::optional<Medida> medir(const bench::X& x, const std::string& programa)
{
    // The settings a collector in use has; nothing listens at that address.
    const bench::SettingsFolder pasta("http://127.0.0.1:9");
    while (xcb_generic_event_t* e = xcb_poll_for_event(x.conn))
        std::free(e);

    const auto t0 = Clock::now();
    const pid_t pid = bench::startProgram(programa, pasta);
    std::optional<Medida> m;
    if (auto janela = bench::waitForWindow(x, pid, t0 + std::chrono::seconds(20)))
        m = Medida{std::chrono::duration<double, std::milli>(janela->at - t0).count(), 0};

    if (m) {
        // At rest: VmRSS unchanged for 400 ms (at most 5 s of waiting).
        long ultimo = -1;
        int iguais = 0;
        const auto fim = Clock::now() + std::chrono::seconds(5);
        while (iguais < 20 && Clock::now() < fim) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const long rss = bench::residentKb(pid);
            iguais = rss == ultimo ? iguais + 1 : 0;
            ultimo = rss;
        }
        m->rssKb = ultimo;
    } else {
        std::fprintf(stderr, "%s: no window shown\n", programa.c_str());
    }
    bench::endProgram(pid);
    return m;
}


} // namespace

int main(int argc, char** argv)
{
    int execucoes = 9;
    std::string tabela;
    std::vector<std::string> programas;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            execucoes = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strncmp(argv[i], "--table=", 8) == 0)
            tabela = argv[i] + 8;
        else
            programas.push_back(argv[i]);
    }
    if (programas.size() != 2) {
        std::fprintf(stderr, "usage: cold_start [--runs=N] [--table=FILE] PROGRAM REFERENCE\n");
        return 2;
    }
    auto x = bench::connectX();
    if (!x) {
        std::fprintf(stderr, "cold_start: cannot connect to the X server\n");
        return 1;
    }

    std::vector<double> inicio[2], memoria[2];
    for (int r = -1; r < execucoes; ++r) {
        for (int p = 0; p < 2; ++p) {
            auto m = medir(*x, programas[p]);
            if (!m)
                return 1;
            if (r < 0)
                continue;  // warming the caches
            inicio[p].push_back(m->inicioMs);
            memoria[p].push_back(m->rssKb / 1024.0);
            std::printf("run %d %-40s %8.1f ms %8.1f MiB\n", r + 1, fs::path(programas[p]).filename().c_str(),
                        m->inicioMs, m->rssKb / 1024.0);
        }
    }
    xcb_disconnect(x->conn);

    // Ratios of the runs side by side.
    auto razoes = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            r.push_back(a[i] / b[i]);
        return r;
    };
    struct Linha {
        const char* medida;
        double a, b;
        std::vector<double> razoes;
        const char* unidade;
        double meta;
    } linhas[] = {
        {"cold start to main menu shown vs minimal Qt", bench::median(inicio[0]), bench::median(inicio[1]),
         razoes(inicio[0], inicio[1]), "ms", 1.00},
        {"resident memory at rest vs minimal Qt", bench::median(memoria[0]), bench::median(memoria[1]),
         razoes(memoria[0], memoria[1]), "MiB", 1.03},
    };
    std::FILE* saida = tabela.empty() ? nullptr : std::fopen(tabela.c_str(), "a");
    for (const Linha& l : linhas) {
        const double razao = bench::median(l.razoes);
        const double minimo = *std::min_element(l.razoes.begin(), l.razoes.end());
        const double maximo = *std::max_element(l.razoes.begin(), l.razoes.end());
        const char* ok = razao <= l.meta ? "met" : "NOT met";
        std::printf("%-50s %9.1f %s %9.1f %s %6.2f (%.2f-%.2f) <=%.2f %s\n", l.medida, l.a, l.unidade, l.b,
                    l.unidade, razao, minimo, maximo, l.meta, ok);
        if (saida)
            std::fprintf(saida, "%s\t%.1f %s\t%.1f %s\t%.2f\t%.2f\t%.2f\t<=%.2f\t%s\n", l.medida, l.a, l.unidade, l.b,
                         l.unidade, razao, minimo, maximo, l.meta, ok);
    }
    if (saida)
        std::fclose(saida);
    return 0;
}
