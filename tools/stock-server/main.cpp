// stock-server: the bundled reference stock server for the collectors, and its import and
// export of real data. See printUsage() for the command line.
// Serving prints "stock-server listening on http://HOST:PORT" once it accepts connections, then
// the networks allowed to connect; it logs to stderr and stops cleanly on SIGINT or SIGTERM.

#include "allow_list.h"
#include "http_server.h"
#include "log.h"
#include "options.h"
#include "rest_api.h"
#include "sqlite_db.h"
#include "stock_store.h"
#include "transfer.h"
#include "version.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace stock;

// SIGINT and SIGTERM taken by one waiting thread that calls onStop. Constructed before any
// other thread exists, so that every thread inherits the blocked mask.
class StopSignals {
public:
    StopSignals()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }

    ~StopSignals()
    {
        if (waiter_.joinable()) {
            pthread_kill(waiter_.native_handle(), SIGTERM); // wakes it if no signal came
            waiter_.join();
        }
    }

    template <class F>
    void onStop(F stop)
    {
        waiter_ = std::thread([this, stop] {
            int sig = 0;
            sigwait(&set_, &sig);
            stop();
        });
    }

private:
    sigset_t set_;
    std::thread waiter_;
};

AllowList allowListFor(const Options& options, bool listensOnLoopback)
{
    if (options.allow.empty())
        return listensOnLoopback ? AllowList::loopback() : AllowList::localNetworks();
    std::vector<Network> networks;
    for (const auto& text : options.allow)
        networks.push_back(*Network::parse(text));
    return AllowList(std::move(networks));
}

void printBanner(const Options& options, int port, const AllowList& allow)
{
    const bool ipv6 = options.host.find(':') != std::string::npos;
    std::printf("stock-server listening on http://%s%s%s:%d\n", ipv6 ? "[" : "", options.host.c_str(),
                ipv6 ? "]" : "", port);
    std::printf("clientes permitidos: %s%s\n", allow.text().c_str(),
                options.allow.empty() ? " (padrão; mude com --allow)" : "");
    std::fflush(stdout);
}

int serve(const Options& options)
{
    StopSignals signals;
    std::unique_ptr<StockStore> store;
    try {
        store = std::make_unique<StockStore>(options.db, options.demo ? NewDatabase::Demo : NewDatabase::Empty);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stock-server: %s\n", e.what());
        return 1;
    }
    RestApi api(*store);
    Log log(options.quiet);

    HttpServer server([&api](std::string_view method, std::string_view target) { return api.handle(method, target); },
                      ConnectionLimits(), log);
    server.writeLane(&RestApi::writes);
    int port = 0;
    try {
        port = server.listen(options.host, options.port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stock-server: %s\n", e.what());
        return 1;
    }
    const AllowList allow = allowListFor(options, server.listensOnLoopback());
    server.allow(allow);
    signals.onStop([&server] { server.stop(); });
    printBanner(options, port, allow);
    server.run();
    log.line("stock-server stopped");
    return 0;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("não foi possível abrir " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int importFile(const Options& options)
{
    try {
        const std::string text = readWholeFile(options.file);
        StockStore store(options.db);
        std::size_t rows = 0;
        store.withConnection([&](Connection& db) { rows = importCsv(db, importTableNamed(options.table), text); });
        std::printf("%s: %zu linha(s) importada(s) em %s\n", options.file.c_str(), rows, options.table.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stock-server: %s: %s; nada foi importado\n", options.file.c_str(), e.what());
        return 1;
    }
}

int exportFile(const Options& options)
{
    try {
        StockStore store(options.db);
        std::string text;
        store.withConnection([&](Connection& db) { text = exportWriteOffs(db, options.since); });
        std::ofstream out(options.file, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out)
            throw std::runtime_error("não foi possível gravar " + options.file);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stock-server: %s\n", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const auto options = parseOptions(argc, argv);
    if (!options) {
        printUsage(stderr);
        return 2;
    }
    switch (options->command) {
    case Command::Help:
        printUsage(stdout);
        return 0;
    case Command::Version:
        std::printf("stock-server (ColetorEstoque) %s\n", COLETOR_VERSION);
        return 0;
    case Command::Import:
        return importFile(*options);
    case Command::Export:
        return exportFile(*options);
    case Command::Serve:
        break;
    }
    return serve(*options);
}
