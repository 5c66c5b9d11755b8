// Cold start and resident memory of a GUI program, measured from outside: the program is
// started under the X server named by $DISPLAY with a settings folder of its own
// (XDG_CONFIG_HOME), the time runs from just before the fork to the X server's MapNotify of the
// program's first top-level window (matched by _NET_WM_PID), and the resident memory is VmRSS
// from /proc once it has stopped changing. The program is then ended.
//
// usage: cold_start [--runs=N] [--table=FILE] PROGRAM REFERENCE
// Runs each once to warm the caches, then N times each, alternating; prints the medians and the
// median of the ratios of each pair of runs, and appends the rows (tab-separated: measure, ours, reference, ratio, goal, met) to FILE.

#include <xcb/xcb.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct X {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t wmPid = 0;
};

struct Medida {
    double inicioMs = 0;
    long rssKb = 0;
};

std::optional<X> conectar()
{
    // The X server may still be coming up.
    const auto limite = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        int tela = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &tela);
        if (!xcb_connection_has_error(c)) {
            X x;
            x.conn = c;
            xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
            for (int i = 0; i < tela; ++i)
                xcb_screen_next(&it);
            x.root = it.data->root;
            const uint32_t mascara = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, x.root, XCB_CW_EVENT_MASK, &mascara);
            const char* nome = "_NET_WM_PID";
            auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(nome), nome), nullptr);
            if (r) {
                x.wmPid = r->atom;
                std::free(r);
            }
            xcb_flush(c);
            return x;
        }
        xcb_disconnect(c);
        if (Clock::now() > limite)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

long pidDaJanela(const X& x, xcb_window_t w)
{
    auto* r = xcb_get_property_reply(x.conn, xcb_get_property(x.conn, 0, w, x.wmPid, XCB_ATOM_CARDINAL, 0, 1),
                                     nullptr);
    long pid = -1;
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
        pid = *static_cast<uint32_t*>(xcb_get_property_value(r));
    std::free(r);
    return pid;
}

long vmRss(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string linha;
    while (std::getline(f, linha))
        if (linha.rfind("VmRSS:", 0) == 0)
            return std::atol(linha.c_str() + 6);
    return -1;
}

bool vivo(pid_t pid)
{
    int st = 0;
    return ::waitpid(pid, &st, WNOHANG) == 0;
}

std::optional<Medida> medir(const X& x, const std::string& programa)
{
    // A settings folder of its own, with the settings a collector in use has.
    const fs::path pasta = fs::temp_directory_path() / ("cold_start." + std::to_string(::getpid()));
    fs::remove_all(pasta);
    fs::create_directories(pasta / "Dravino");
    fs::create_directories(pasta / "runtime");
    fs::permissions(pasta / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(pasta / "Dravino" / "config.ini")
        << "[Vestrolan]\r\nURLServer=http://127.0.0.1:9\r\nFilial=1\r\nCC_ESTOQUE=10\r\n";

    while (xcb_generic_event_t* e = xcb_poll_for_event(x.conn))
        std::free(e);

    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_CONFIG_HOME", pasta.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (pasta / "runtime").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::execl(programa.c_str(), programa.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    std::optional<Medida> m;
    const auto limite = t0 + std::chrono::seconds(20);
    while (!m && Clock::now() < limite && vivo(pid)) {
        xcb_generic_event_t* e = xcb_poll_for_event(x.conn);
        if (!e) {
            if (xcb_connection_has_error(x.conn))
                break;
            pollfd p{xcb_get_file_descriptor(x.conn), POLLIN, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        const auto agora = Clock::now();
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto* mapa = reinterpret_cast<const xcb_map_notify_event_t*>(e);
            if (!mapa->override_redirect && pidDaJanela(x, mapa->window) == pid)
                m = Medida{std::chrono::duration<double, std::milli>(agora - t0).count(), 0};
        }
        std::free(e);
    }

    if (m) {
        // At rest: VmRSS unchanged for 400 ms (at most 5 s of waiting).
        long ultimo = -1;
        int iguais = 0;
        const auto fim = Clock::now() + std::chrono::seconds(5);
        while (iguais < 20 && Clock::now() < fim) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const long rss = vmRss(pid);
            iguais = rss == ultimo ? iguais + 1 : 0;
            ultimo = rss;
        }
        m->rssKb = ultimo;
    } else {
        std::fprintf(stderr, "%s: no window shown\n", programa.c_str());
    }
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    fs::remove_all(pasta);
    return m;
}

double mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    int execucoes = 7;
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
    auto x = conectar();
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

    // Ratio: the median of the ratios of the runs side by side.
    auto razoes = [](const std::vector<double>& a, const std::vector<double>& b) {
        std::vector<double> r;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            r.push_back(a[i] / b[i]);
        return mediana(r);
    };
    struct Linha {
        const char* medida;
        double a, b, razao;
        const char* unidade;
    } linhas[] = {
        {"cold start to main menu shown vs minimal Qt", mediana(inicio[0]), mediana(inicio[1]),
         razoes(inicio[0], inicio[1]), "ms"},
        {"resident memory at rest vs minimal Qt", mediana(memoria[0]), mediana(memoria[1]),
         razoes(memoria[0], memoria[1]), "MiB"},
    };
    std::FILE* saida = tabela.empty() ? nullptr : std::fopen(tabela.c_str(), "a");
    for (const Linha& l : linhas) {
        const double razao = l.razao;
        const char* ok = razao <= 1.25 ? "met" : "NOT met";
        std::printf("%-55s %9.1f %s %9.1f %s %7.2f <=1.25 %s\n", l.medida, l.a, l.unidade, l.b, l.unidade, razao, ok);
        if (saida)
            std::fprintf(saida, "%s\t%.1f %s\t%.1f %s\t%.2f\t<=1.25\t%s\n", l.medida, l.a, l.unidade, l.b,
                         l.unidade, razao, ok);
    }
    if (saida)
        std::fclose(saida);
    return 0;
}
