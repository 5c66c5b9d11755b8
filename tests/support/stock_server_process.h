// Runs the bundled stock server as a child process for tests: starts it on a free loopback
// port with a database of the test's choosing and stops it again.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class StockServerProcess {
public:
    // binary: path of the stock-server executable (STOCK_SERVER_BIN in the test targets).
    explicit StockServerProcess(std::string binary);
    ~StockServerProcess();
    StockServerProcess(const StockServerProcess&) = delete;
    StockServerProcess& operator=(const StockServerProcess&) = delete;

    // Starts the server on 127.0.0.1 with a port it picks itself and returns that port, once
    // the server accepts connections. extraArgs follow the database, port and host (e.g.
    // "--demo" for a new database with the demo data). The server's request log goes to
    // logPath(). Throws std::runtime_error when it does not come up.
    int start(const std::string& dbPath, const std::vector<std::string>& extraArgs = {});
    // Where the log goes (before start): by default the database's path with ".log", which a
    // PostgreSQL URI has no room for.
    void logTo(std::string path) { logTo_ = std::move(path); }

    // SIGTERM and wait. Returns the exit code (128 + signal when it had to be killed, -1 when
    // it was not running). Called by the destructor.
    int stop();

    bool running() const { return pid_ > 0; }
    // The server's process id while it runs (for a test that kills it), -1 otherwise.
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>", the value a collector keeps as its server URL.
    std::string baseUrl() const;
    const std::string& logPath() const { return logPath_; }

    // What the server printed after its first line (the networks it allows), read at start.
    const std::string& banner() const { return banner_; }

private:
    std::string binary_;
    std::string banner_;
    std::string logPath_;
    std::string logTo_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// One run of a stock-server command to its end (import, export...): exit code and output.
// A file's bytes; empty when it cannot be read (the test's checks then fail on the content).
std::string readFile(const std::string& path);

struct CommandResult {
    int code = -1;
    std::string out;
    std::string err;
};
CommandResult runStockServerCommand(const std::string& binary, const std::vector<std::string>& args);

} // namespace testsupport
