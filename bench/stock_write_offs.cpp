// Write-offs per second of the stock server, end to end (GravaBaixa over HTTP on loopback, keep-alive
// clients), beside a bare SQLite loop that does the same work with the same durability settings:
// per write-off, BEGIN IMMEDIATE, the balance update with its guard, the insert into the log and
// COMMIT, on the same schema and data, in the same folder, WAL with synchronous FULL. The two run
// in turns; each round gives a ratio (ours / bare) and the table shows the median with the smallest
// and largest.
//
// usage: stock_write_offs <stock-server binary> [--rounds=N] [--seconds=S] [--clients=N] [--dir=PATH]
//   --rounds   turns of each side (default 5)
//   --seconds  length of each turn (default 3)
//   --clients  concurrent keep-alive connections to the server (default 8)
//   --dir      folder for the databases (default: a new one under the current folder, so on the
//              disk the server would use, not on a memory file system)

#include "median.h"
#include "base/stock_protocol.h"

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Enough stock that no turn runs out of it.
constexpr const char* kPlenty =
    "UPDATE balances SET quantity_milli = 1000000000000 WHERE branch = 1 AND stock_cc = '10' AND product = '1001'";

void exec(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string message = err ? err : "?";
        sqlite3_free(err);
        throw std::runtime_error(std::string(sql) + ": " + message);
    }
}

struct Server {
    pid_t pid = -1;
    int port = 0;
};

// Starts the server on a free loopback port and reads the port from its first line.
Server startServer(const std::string& binary, const std::string& db, bool demo)
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {binary, "--db", db, "--port", "0", "--host", "127.0.0.1", "--quiet"};
    if (demo)
        args.push_back("--demo");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Server s;
    if (posix_spawn(&s.pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + binary);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    const auto colon = line.rfind(':');
    if (line.find("http://") == std::string::npos || colon == std::string::npos)
        throw std::runtime_error("the server did not start: " + line);
    s.port = std::atoi(line.c_str() + colon + 1);
    return s;
}

void stopServer(Server& s)
{
    kill(s.pid, SIGTERM);
    int status = 0;
    waitpid(s.pid, &status, 0);
}

// A fresh database with the server's schema and demo data, and stock to spare.
void freshDatabase(const std::string& binary, const std::string& db)
{
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(db + suffix);
    Server s = startServer(binary, db, true);
    stopServer(s);
    sqlite3* c = nullptr;
    sqlite3_open(db.c_str(), &c);
    exec(c, kPlenty);
    sqlite3_close(c);
}

// The bare loop, kept open across its slices of time.
class BareLoop {
public:
    explicit BareLoop(const std::string& db)
    {
        if (sqlite3_open(db.c_str(), &c_) != SQLITE_OK)
            throw std::runtime_error("open " + db);
        exec(c_, "PRAGMA journal_mode = WAL");
        exec(c_, "PRAGMA synchronous = FULL");
        exec(c_, "PRAGMA foreign_keys = ON");
        sqlite3_prepare_v2(c_,
                           "UPDATE balances SET quantity_milli = quantity_milli - ?5 WHERE branch = ?1 AND stock_cc = ?2 "
                           "AND product = ?3 AND op = ?4 AND quantity_milli >= ?5",
                           -1, &update_, nullptr);
        sqlite3_prepare_v2(c_,
                           "INSERT INTO write_offs (created_at, branch, product, quantity_milli, destination, op, "
                           "stock_cc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           -1, &insert_, nullptr);
    }
    ~BareLoop()
    {
        sqlite3_finalize(update_);
        sqlite3_finalize(insert_);
        sqlite3_close(c_);
    }

    // Write-offs done in the slice.
    long run(Clock::time_point until)
    {
        long done = 0;
        while (Clock::now() < until) {
            exec(c_, "BEGIN IMMEDIATE");
            sqlite3_bind_int(update_, 1, 1);
            sqlite3_bind_text(update_, 2, "10", -1, SQLITE_STATIC);
            sqlite3_bind_text(update_, 3, "1001", -1, SQLITE_STATIC);
            sqlite3_bind_text(update_, 4, "", -1, SQLITE_STATIC);
            sqlite3_bind_int64(update_, 5, 1);
            sqlite3_step(update_);
            sqlite3_reset(update_);
            sqlite3_bind_text(insert_, 1, "2026-12-15T12:00:00Z", -1, SQLITE_STATIC);
            sqlite3_bind_int(insert_, 2, 1);
            sqlite3_bind_text(insert_, 3, "1001", -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert_, 4, 1);
            sqlite3_bind_text(insert_, 5, "20", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert_, 6, "778", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert_, 7, "10", -1, SQLITE_STATIC);
            sqlite3_step(insert_);
            sqlite3_reset(insert_);
            exec(c_, "COMMIT");
            ++done;
        }
        return done;
    }

private:
    sqlite3* c_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One answer off a keep-alive connection: true for {"result":["OK"]}; closes and clears fd when the
// server closes the connection.
bool readAnswer(int& fd, std::string& buffer)
{
    for (;;) {
        const auto headEnd = buffer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const auto at = buffer.find("Content-Length: ");
            const std::size_t length = at < headEnd ? std::strtoul(buffer.c_str() + at + 16, nullptr, 10) : 0;
            if (buffer.size() >= headEnd + 4 + length) {
                const bool ok = buffer.compare(headEnd + 4, length, "{\"result\":[\"OK\"]}") == 0;
                const bool closes = buffer.substr(0, headEnd).find("Connection: close") != std::string::npos;
                buffer.erase(0, headEnd + 4 + length);
                if (closes) {
                    close(fd);
                    fd = -1;
                }
                return ok;
            }
        }
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            close(fd);
            fd = -1;
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Keep-alive clients writing off through the server, let run only during its slices.
class ServerClients {
public:
    ServerClients(const std::string& binary, const std::string& db, int clients)
        : server_(startServer(binary, db, false))
    {
        for (int t = 0; t < clients; ++t)
            threads_.emplace_back([this] { work(); });
    }
    ~ServerClients()
    {
        quit_ = true;
        for (auto& t : threads_)
            t.join();
        stopServer(server_);
    }

    // Write-offs answered OK in the slice (the ones in flight at its start and end count where they end).
    long run(Clock::time_point until)
    {
        const long before = ok_.load();
        go_ = true;
        std::this_thread::sleep_until(until);
        go_ = false;
        return ok_.load() - before;
    }

private:
    void work()
    {
        const std::string request = "GET /" + protocol::methodPrefix() + protocol::kGravaBaixa
                                    + "/1/0,001/1001/20/778/0/10 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        int fd = -1;
        std::string buffer;
        while (!quit_) {
            if (!go_) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (fd < 0) {
                fd = connectTo(server_.port);
                buffer.clear();
                if (fd < 0)
                    continue;
            }
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                close(fd);
                fd = -1;
                continue;
            }
            if (readAnswer(fd, buffer))
                ++ok_;
        }
        if (fd >= 0)
            close(fd);
    }

    Server server_;
    std::vector<std::thread> threads_;
    std::atomic<long> ok_{0};
    std::atomic<bool> go_{false};
    std::atomic<bool> quit_{false};
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <stock-server binary> [--rounds=N] [--seconds=S] [--clients=N] [--dir=PATH]\n",
                     argv[0]);
        return 2;
    }
    const std::string binary = argv[1];
    int rounds = 5;
    double seconds = 3;
    int clients = 8;
    std::string dir;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0)
            rounds = std::atoi(a.c_str() + 9);
        else if (a.rfind("--seconds=", 0) == 0)
            seconds = std::atof(a.c_str() + 10);
        else if (a.rfind("--clients=", 0) == 0)
            clients = std::atoi(a.c_str() + 10);
        else if (a.rfind("--dir=", 0) == 0)
            dir = a.substr(6);
        else {
            std::fprintf(stderr, "unknown option: %s\n", a.c_str());
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    bool madeDir = false;
    if (dir.empty()) {
        std::string pattern = (fs::current_path() / "write-offs-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return 1;
        dir = pattern;
        madeDir = true;
    }
    const std::string bareDb = dir + "/bare.db";
    const std::string serverDb = dir + "/server.db";
    std::vector<double> ours, bare, ratios;
    // Each round: both sides in turns of a tenth of a second, so that both meet the same disk
    // (its flush times move with whatever else the machine writes).
    constexpr auto kSlice = std::chrono::milliseconds(100);
    for (int r = 0; r < rounds; ++r) {
        freshDatabase(binary, bareDb);
        freshDatabase(binary, serverDb);
        BareLoop bareSide(bareDb);
        ServerClients serverSide(binary, serverDb, clients);
        long bareCount = 0, serverCount = 0;
        double bareTime = 0, serverTime = 0;
        const int slices = static_cast<int>(seconds / 0.1);
        for (int i = 0; i < slices; ++i) {
            auto t0 = Clock::now();
            bareCount += bareSide.run(t0 + kSlice);
            auto t1 = Clock::now();
            bareTime += std::chrono::duration<double>(t1 - t0).count();
            serverCount += serverSide.run(t1 + kSlice);
            serverTime += std::chrono::duration<double>(Clock::now() - t1).count();
        }
        const double b = bareCount / bareTime;
        const double o = serverCount / serverTime;
        bare.push_back(b);
        ours.push_back(o);
        ratios.push_back(o / b);
        std::printf("round %d: server %.0f/s, bare SQLite %.0f/s, ratio %.2f\n", r + 1, o, b, o / b);
        std::fflush(stdout);
    }
    if (madeDir)
        fs::remove_all(dir);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("\n| measure | ours | reference | ratio | min | max | goal |\n|---|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| write-offs per second, %d keep-alive connection(s), vs a bare SQLite loop (WAL, synchronous FULL) "
                "| %.0f/s | %.0f/s | %.2f | %.2f | %.2f | >= 0.80 |\n",
                clients, bench::median(ours), bench::median(bare), bench::median(ratios), *lo, *hi);
    return 0;
}
