/*
 * Starts a GUI program on an X display, finds its first ordinary window and reads its memory use.
 * Connect before starting the program, since a window mapped before the root's event mask is set
 * raises no event here. The pid from the fork ties the rest together: windows are matched to it,
 * and its exit ends the wait early. The settings folder must outlive the program, which receives
 * only paths to it.
 */
#include "x_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace bench {

namespace fs = std::filesystem;

std::optional<X> connectX()
{
    const auto limite = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        int tela = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &tela);
        if (!xcb_connection_has_error(c)) {
            X x;
            x.conn = c;
            xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
            // For display ":0.1" tela is 1, so one step reaches the second screen.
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
        // A failed connection is still an allocated object, so each retry must release it.
        xcb_disconnect(c);
        if (Clock::now() > limite)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

long windowPid(const X& x, xcb_window_t w)
{
    auto* r = xcb_get_property_reply(x.conn, xcb_get_property(x.conn, 0, w, x.wmPid, XCB_ATOM_CARDINAL, 0, 1),
                                     nullptr);
    long pid = -1;
    // A window without the property answers with format 0, which leaves pid at -1.
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
        pid = *static_cast<uint32_t*>(xcb_get_property_value(r));
    std::free(r);
    return pid;
}

SettingsFolder::SettingsFolder(const std::string& url)
    : path_(fs::temp_directory_path() / ("coletor_bench." + std::to_string(::getpid())))
{
    fs::remove_all(path_);
    fs::create_directories(path_ / "Dravino");
    fs::create_directories(path_ / "runtime");
    // The XDG rules want mode 0700 here, whatever the umask gave.
    fs::permissions(path_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(path_ / "Dravino" / "config.ini")
        << "[Vestrolan]\r\nURLServer=" << url << "\r\nFilial=1\r\nCC_ESTOQUE=10\r\n";
}

SettingsFolder::~SettingsFolder()
{
    // With an error code a failed removal cannot throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

pid_t startProgram(const std::string& program, const SettingsFolder& folder)
{
    const pid_t pid = ::fork();
    // The environment changes stay in the child; _exit skips the exit handlers and buffers copied
    // from the parent.
    if (pid == 0) {
        ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder.path() / "runtime").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void endProgram(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

bool stillRunning(pid_t pid)
{
    int st = 0;
    // Zero means not yet exited; an exited child is reaped here and gives false.
    return ::waitpid(pid, &st, WNOHANG) == 0;
}

std::optional<Mapped> waitForWindow(const X& x, pid_t pid, Clock::time_point deadline)
{
    while (Clock::now() < deadline && stillRunning(pid)) {
        xcb_generic_event_t* e = xcb_poll_for_event(x.conn);
        if (!e) {
            if (xcb_connection_has_error(x.conn))
                break;
            // Sleeps at most 50 ms, so the deadline and the program's exit are rechecked.
            pollfd p{xcb_get_file_descriptor(x.conn), POLLIN, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        // Taken before windowPid, whose round trip would inflate the time.
        const auto agora = Clock::now();
        std::optional<Mapped> m;
        // The top bit marks events sent by clients: 0x93 becomes 0x13, MapNotify.
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto* mapa = reinterpret_cast<const xcb_map_notify_event_t*>(e);
            if (!mapa->override_redirect && windowPid(x, mapa->window) == pid)
                m = Mapped{mapa->window, agora};
        }
        std::free(e);
        if (m)
            return m;
    }
    return std::nullopt;
}

long residentKb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string linha;
    while (std::getline(f, linha))
        if (linha.rfind("VmRSS:", 0) == 0)
            return std::atol(linha.c_str() + 6);
    return -1;
}

} // namespace bench
