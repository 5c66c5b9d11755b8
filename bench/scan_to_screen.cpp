// Scan to screen: what the operator waits for. ColetorEstoque runs under the X server named by
// $DISPLAY against a loopback server inside this program; the main menu's lookup button is
// pressed, a product code typed and its Enter key sent, all through the X server (XTEST). The
// time runs from just before the Enter key is sent to the X server's damage report of the last
// drawing into the balance label's area (DAMAGE, raw rectangles on the lookup screen's window):
// the new balance painted. Right after each scan the floor client (floor_client.h) makes the same
// request on the same server five times; the measure is the scan minus the quickest of those
// round trips, which is what the collector adds on its way from the key to the screen.
//
// Two codes with different balances take turns, so every scan paints a new balance.
//
// usage: scan_to_screen [--runs=N] [--table=FILE] [--verbose] PROGRAM
// Appends one row (tab-separated: measure, ours, reference, ratio, min, max, goal, met) to FILE;
// here "ours" is the scan, "reference" the floor's round trip, and ratio/min/max the difference in
// milliseconds.

#include "median.h"
#include "floor_client.h"
#include "loopback_server.h"
#include "x_session.h"

#include "common/uFuncoes.h"
#include "base/http_url.h"
#include "base/stock_protocol.h"

#include <xcb/damage.h>
#include <xcb/xtest.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using namespace std::chrono_literals;

// Where the screens put things, in window coordinates (240 x 320 display): the main menu's
// lookup button and the band of the lookup screen's balance label.
constexpr int kBotaoX = 120, kBotaoY = 100;
constexpr int kSaldoX0 = 72, kSaldoY0 = 152, kSaldoX1 = 240, kSaldoY1 = 180;

struct Codigo {
    const char* codigo;
    const char* saldo;
};
const Codigo kCodigos[] = {{"1001", "250.5"}, {"1002", "17"}};

bool verboso = false;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }


class Teclado {
public:
    explicit Teclado(xcb_connection_t* c)
    {
        const xcb_setup_t* setup = xcb_get_setup(c);
        const auto primeiro = setup->min_keycode;
        const int n = setup->max_keycode - primeiro + 1;
        auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, primeiro, n), nullptr);
        if (!r)
            return;
        const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < r->keysyms_per_keycode; ++j)
                codigos_.emplace(s[k * r->keysyms_per_keycode + j], static_cast<xcb_keycode_t>(primeiro + k));
        std::free(r);
    }
    // The first keycode that gives the keysym, or 0.
    xcb_keycode_t operator()(xcb_keysym_t s) const
    {
        auto it = codigos_.find(s);
        return it == codigos_.end() ? 0 : it->second;
    }

private:
    std::multimap<xcb_keysym_t, xcb_keycode_t> codigos_;
};

void tecla(const bench::X& x, xcb_keycode_t k, bool solta)
{
    xcb_test_fake_input(x.conn, solta ? XCB_KEY_RELEASE : XCB_KEY_PRESS, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

// Reads events until `fim`; calls f(event, arrival) for each; stops early when f returns true.
template <class F>
bool eventos(const bench::X& x, Clock::time_point fim, F f)
{
    for (;;) {
        xcb_generic_event_t* e = xcb_poll_for_event(x.conn);
        if (!e) {
            const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - Clock::now()).count();
            if (falta <= 0 || xcb_connection_has_error(x.conn))
                return false;
            pollfd p{xcb_get_file_descriptor(x.conn), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(falta));
            continue;
        }
        const bool parar = f(e, Clock::now());
        std::free(e);
        if (parar)
            return true;
    }
}

void esperar(const bench::X& x, std::chrono::milliseconds t)
{
    eventos(x, Clock::now() + t, [](xcb_generic_event_t*, Clock::time_point) { return false; });
}

} // namespace

int main(int argc, char** argv)
{
    int execucoes = 9;
    std::string tabela;
    std::string programa;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            execucoes = std::max(1, std::atoi(argv[i] + 7));
        else if (std::strncmp(argv[i], "--table=", 8) == 0)
            tabela = argv[i] + 8;
        else if (std::strcmp(argv[i], "--verbose") == 0)
            verboso = true;
        else
            programa = argv[i];
    }
    if (programa.empty()) {
        std::fprintf(stderr, "usage: scan_to_screen [--runs=N] [--table=FILE] [--verbose] PROGRAM\n");
        return 2;
    }

    bench::LoopbackServer servidor;
    std::string pedidos[2];
    for (int i = 0; i < 2; ++i) {
        const std::string url =
            MontarUrl(servidor.baseUrl(), protocol::qualified(protocol::kBuscaProduto), {int32_t{1}, std::string(kCodigos[i].codigo), std::string("10")});
        servidor.answer(url.substr(servidor.baseUrl().size()),
                        bench::answerWithLength(bench::productJson(kCodigos[i].codigo, kCodigos[i].saldo)));
        pedidos[i] = http::requestBytes(*http::splitUrl(url));
    }

    auto x = bench::connectX();
    if (!x) {
        std::fprintf(stderr, "scan_to_screen: cannot connect to the X server\n");
        return 1;
    }
    auto* versao = xcb_damage_query_version_reply(x->conn, xcb_damage_query_version(x->conn, 1, 1), nullptr);
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(x->conn, &xcb_damage_id);
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(x->conn, &xcb_test_id);
    if (!versao || !damage || !damage->present || !xtest || !xtest->present) {
        std::fprintf(stderr, "scan_to_screen: the X server lacks DAMAGE or XTEST\n");
        return 1;
    }
    std::free(versao);
    const Teclado teclado(x->conn);
    const xcb_keycode_t enter = teclado(0xff0d);  // Return
    xcb_keycode_t digito[10];
    for (int d = 0; d < 10; ++d)
        digito[d] = teclado(static_cast<xcb_keysym_t>('0' + d));
    if (!enter || !digito[0]) {
        std::fprintf(stderr, "scan_to_screen: no keycode for Return or the digits\n");
        return 1;
    }

    const bench::SettingsFolder pasta(servidor.baseUrl());
    const pid_t pid = bench::startProgram(programa, pasta);
    int rc = 1;
    std::vector<double> scans, pisos, diferencas;
    do {
        const auto menu = bench::waitForWindow(*x, pid, Clock::now() + 20s);
        if (!menu) {
            std::fprintf(stderr, "scan_to_screen: no main menu shown\n");
            break;
        }
        esperar(*x, 500ms);
        // The lookup button, by the pointer.
        xcb_test_fake_input(x->conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, menu->window, kBotaoX, kBotaoY, 0);
        xcb_test_fake_input(x->conn, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(x->conn, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(x->conn);
        const auto consulta = bench::waitForWindow(*x, pid, Clock::now() + 10s);
        if (!consulta) {
            std::fprintf(stderr, "scan_to_screen: the lookup screen did not open\n");
            break;
        }
        const xcb_damage_damage_t dano = xcb_generate_id(x->conn);
        xcb_damage_create(x->conn, dano, consulta->window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        esperar(*x, 500ms);
        xcb_set_input_focus(x->conn, XCB_INPUT_FOCUS_POINTER_ROOT, consulta->window, XCB_CURRENT_TIME);
        xcb_flush(x->conn);
        esperar(*x, 200ms);

        const uint8_t eventoDano = damage->first_event + XCB_DAMAGE_NOTIFY;
        std::string buffer;
        bench::FloorProduct produto;
        bool falhou = false;
        for (int r = -2; r < execucoes && !falhou; ++r) {
            const int qual = (r + 2) % 2;
            for (const char* c = kCodigos[qual].codigo; *c; ++c) {
                tecla(*x, digito[*c - '0'], false);
                tecla(*x, digito[*c - '0'], true);
            }
            xcb_flush(x->conn);
            esperar(*x, 150ms);  // the typed code painted and quiet

            const auto t0 = Clock::now();
            tecla(*x, enter, false);
            xcb_flush(x->conn);
            tecla(*x, enter, true);
            xcb_flush(x->conn);
            // The last drawing into the balance's band, once none has come for 300 ms.
            std::optional<Clock::time_point> ultimo;
            const auto limite = t0 + 10s;
            for (;;) {
                const auto fim = ultimo ? std::min(limite, *ultimo + 300ms) : limite;
                const bool viu = eventos(*x, fim, [&](xcb_generic_event_t* e, Clock::time_point quando) {
                    if (e->response_type != eventoDano)
                        return false;
                    const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
                    const xcb_rectangle_t& a = d->area;
                    if (verboso)
                        std::printf("  damage %+8.2f ms: %d,%d %ux%u\n", ms(quando - t0), a.x, a.y, a.width, a.height);
                    if (a.x < kSaldoX1 && a.x + a.width > kSaldoX0 && a.y < kSaldoY1 && a.y + a.height > kSaldoY0) {
                        ultimo = quando;
                        return true;
                    }
                    return false;
                });
                if (!viu)
                    break;
            }
            if (!ultimo) {
                std::fprintf(stderr, "scan_to_screen: no new balance painted\n");
                falhou = true;
                break;
            }
            const double scan = ms(*ultimo - t0);
            // The floor's round trip: the quickest of five, so a busy moment of the machine
            // during one of them does not count as the collector's own time.
            double piso = 0;
            bool ok = true;
            for (int k = 0; k < 5 && ok; ++k) {
                const auto p0 = Clock::now();
                ok = bench::floorLookup(servidor.port(), pedidos[qual], buffer, produto);
                const double t = ms(Clock::now() - p0);
                piso = k == 0 ? t : std::min(piso, t);
            }
            if (!ok || produto.codigo != kCodigos[qual].codigo) {
                std::fprintf(stderr, "scan_to_screen: the floor client failed\n");
                falhou = true;
                break;
            }
            if (r < 0)
                continue;  // warming: the first paint of each balance's glyphs
            scans.push_back(scan);
            pisos.push_back(piso);
            diferencas.push_back(scan - piso);
            std::printf("scan %d: %7.2f ms to the balance painted, floor %6.3f ms, difference %7.2f ms\n", r + 1, scan,
                        piso, scan - piso);
        }
        if (!falhou)
            rc = 0;
    } while (false);
    bench::endProgram(pid);
    xcb_disconnect(x->conn);
    if (rc != 0)
        return rc;

    const double med = bench::median(diferencas);
    const double minimo = *std::min_element(diferencas.begin(), diferencas.end());
    const double maximo = *std::max_element(diferencas.begin(), diferencas.end());
    const char* ok = med <= 16.0 ? "met" : "NOT met";
    std::printf("%-50s %8.2f ms %8.3f ms %7.2f ms (%.2f-%.2f) <=16 ms %s\n", "scan to screen minus floor round trip",
                bench::median(scans), bench::median(pisos), med, minimo, maximo, ok);
    if (!tabela.empty()) {
        if (std::FILE* saida = std::fopen(tabela.c_str(), "a")) {
            std::fprintf(saida, "scan to screen minus floor round trip (ms)\t%.2f ms\t%.3f ms\t%.2f\t%.2f\t%.2f\t<=16\t%s\n",
                         bench::median(scans), bench::median(pisos), med, minimo, maximo, ok);
            std::fclose(saida);
        }
    }
    return 0;
}
