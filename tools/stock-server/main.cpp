// stock-server: the bundled reference stock server for the collectors.
//   stock-server [--db <path>] [--port <n>] [--host <address>] | --help | --version
// Prints "stock-server listening on http://HOST:PORT" once it accepts connections, logs one
// line per request to stderr and stops cleanly on SIGINT or SIGTERM.

#include "rest_api.h"
#include "stock_store.h"
#include "version.h"

#include <httplib.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string db = "./stock.db";
    std::string host = "127.0.0.1";
    int port = 8080;
};

void usage(std::FILE* to)
{
    std::fputs("usage: stock-server [--db <path>] [--port <n>] [--host <address>]\n"
               "  --db    SQLite database file, created with demo data when new (default ./stock.db)\n"
               "  --port  TCP port, 0 picks a free one (default 8080)\n"
               "  --host  address to listen on (default 127.0.0.1)\n"
               "  --help  show this help;  --version  show the version\n",
               to);
}

bool parsePort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(text);
    return port <= 65535;
}

// Returns false (after telling why) when the command line is not usable.
bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (arg == "--version" || arg == "-V") {
            std::printf("stock-server (ColetorEstoque) %s\n", COLETOR_VERSION);
            std::exit(0);
        }
        if (arg != "--db" && arg != "--port" && arg != "--host") {
            std::fprintf(stderr, "stock-server: unknown option %s\n", argv[i]);
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "stock-server: %s needs a value\n", arg.c_str());
                return false;
            }
            value = argv[++i];
        }
        if (arg == "--db") {
            options.db = value;
        } else if (arg == "--host") {
            options.host = value;
        } else if (!parsePort(value, options.port)) {
            std::fprintf(stderr, "stock-server: invalid port %s\n", value.c_str());
            return false;
        }
    }
    return !options.db.empty() && !options.host.empty();
}

// Request targets come from the network: keep control bytes out of the log.
std::string printable(const std::string& text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

std::mutex logMutex;

void logLine(const std::string& line)
{
    std::lock_guard lock(logMutex);
    std::cerr << line << std::endl;
}

constexpr const char* kJson = "application/json; charset=utf-8";

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        usage(stderr);
        return 2;
    }

    // Signals are taken by one waiting thread; block them before any other thread exists so
    // that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<stock::StockStore> store;
    try {
        store = std::make_unique<stock::StockStore>(options.db);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stock-server: %s\n", e.what());
        return 1;
    }
    stock::RestApi api(*store);

    httplib::Server server;
    server.set_payload_max_length(64 * 1024);
    server.set_pre_routing_handler([&api](const httplib::Request& req, httplib::Response& res) {
        stock::Reply reply = api.handle(req.method, req.target);
        res.status = reply.status;
        res.set_content(reply.body, kJson);
        if (!reply.logNote.empty())
            logLine("error: " + printable(reply.logNote));
        return httplib::Server::HandlerResponse::Handled;
    });
    // Requests that httplib itself refuses (malformed request line, URI too long...).
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content("{\"error\":\"Requisição inválida\"}", kJson);
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        logLine(printable(req.method) + " " + printable(req.target) + " " + std::to_string(res.status));
    });

    // Our own listening-socket options: SO_REUSEADDR for quick restarts, but not SO_REUSEPORT,
    // so a second server on a taken port fails instead of sharing the collectors' requests.
    int listenFd = -1;
    server.set_socket_options([&listenFd](socket_t fd) {
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listenFd = fd;
    });

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port < 0)
            port = 0;
    } else if (!server.bind_to_port(options.host, port)) {
        port = 0;
    }
    if (port == 0) {
        std::fprintf(stderr, "stock-server: cannot listen on %s:%d\n", options.host.c_str(),
                     options.port);
        return 1;
    }

    // The library listens with a backlog of 5; a shift start with a dozen collectors at once
    // would see dropped connection attempts and one-second retries. Raise it.
    if (listenFd >= 0)
        ::listen(listenFd, SOMAXCONN);

    std::atomic<bool> listenReturned{false};
    std::thread signalWaiter([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // stop() does nothing until the server runs; repeat until the listen loop has ended.
        while (!listenReturned) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    const bool hostIsIpv6 = options.host.find(':') != std::string::npos;
    std::printf("stock-server listening on http://%s%s%s:%d\n", hostIsIpv6 ? "[" : "",
                options.host.c_str(), hostIsIpv6 ? "]" : "", port);
    std::fflush(stdout);

    const bool ok = server.listen_after_bind();
    listenReturned = true;
    pthread_kill(signalWaiter.native_handle(), SIGTERM); // wakes it if no signal came
    signalWaiter.join();

    logLine("stock-server stopped");
    return ok || !server.is_running() ? 0 : 1;
}
