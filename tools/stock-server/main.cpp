// coletor-stock-server: the bundled reference stock server for the collectors, and its import
// and export of real data. See printUsage() for the command line.
// Serving prints "coletor-stock-server escutando em http://HOST:PORT" once it accepts connections, then
// the networks allowed to connect; it logs to stderr and stops cleanly on SIGINT or SIGTERM.

#include "base/csv.h"
#include "base/special_file.h"
#include "net/allow_list.h"
#include "console/console_server.h"
#include "console/console_users.h"
#include "net/http_server.h"
#include "log/log.h"
#include "options.h"
#include "db/postgresql/pg_db.h"
#include "api/rest_api.h"
#include "db/sqlite/sqlite_db.h"
#include "store/sqlite/sqlite_store.h"
#include "store/stock_store.h"
#include "store/transfer.h"
#include "version.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace stock;

constexpr const char* kProgram = kProgramName;

// "<program>: <text>" on stderr, for what stops the program or the command: an error where stderr
// goes to the journal.
void printError(const std::string& text)
{
    std::fprintf(stderr, "%s%s: %s\n", journalPrefix(Priority::Error).c_str(), kProgram, text.c_str());
}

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

    ~StopSignals() { finish(); }

    // Returns once the waiting thread is done, with what it stops: only then may those go.
    void finish()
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
    std::printf("%s escutando em http://%s%s%s:%d\n", kProgram, ipv6 ? "[" : "", options.host.c_str(),
                ipv6 ? "]" : "", port);
    std::printf("clientes permitidos: %s%s\n", allow.text().c_str(),
                options.allow.empty() ? " (padrão; mude com --allow)" : "");
    std::fflush(stdout);
}

int serve(const Options& options)
{
    StopSignals signals;
    Log log(options.quiet);
    std::unique_ptr<StockStore> store;
    try {
        PgSettings pg;
        if (options.pgConnections > 0)
            pg.connections = options.pgConnections;
        pg.progress = [&log](const std::string& line) { log.line(line); };
        store = std::make_unique<StockStore>(options.db, options.demo ? NewDatabase::Demo : NewDatabase::Empty, pg);
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    }
    RestApi api(*store);
    store->watchFiles([&log](const std::string& story) { log.error(story); });
    // Which shared database this instance serves, as it may be shown (never with a password).
    if (pg::isUri(options.db))
        log.line("banco de dados " + store->shownName());

    HttpServer server(
        [&api](std::string_view, std::string_view, const RequestHead& head) { return api.handle(head); },
        ConnectionLimits(), log);
    server.writeLane([](const RequestHead& head) { return RestApi::writes(head.method, head.path); }, busyReply());
    server.headFields(RestApi::headFields(), RestApi::answerFields());
    server.readTogether([&store](const std::function<void()>& reads) { store->readTogether(reads); });
    // On a database server, reads wait for it on its connections, not on the event loops: each
    // loop starts them and serves its other connections meanwhile. On a file, a read is a
    // function call that is over before a loop could do anything else.
    if (pg::isUri(options.db))
        server.readLater([&api](const RequestHead& head, boost::asio::io_context& loop, HttpServer::Later done) {
            api.handleLater(head, loop, std::move(done));
        });
    int port = 0;
    try {
        port = server.listen(options.host, options.port);
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    }
    const AllowList allow = allowListFor(options, server.listensOnLoopback());
    server.allow(allow);
    // The office console, on its own address and port, when asked for.
    std::unique_ptr<console::Console> office;
    int officePort = 0;
    if (options.consolePort) {
        console::ConsoleOptions co;
        co.host = options.consoleHost;
        co.port = *options.consolePort;
        for (const auto& text : options.consoleProxies)
            co.trustedProxies.push_back(*Network::parse(text));
        co.apiHost = options.host;
        co.apiPort = port;
        try {
            office = std::make_unique<console::Console>(*store, options.db, log, std::move(co));
            officePort = office->listen();
        } catch (const std::exception& e) {
            printError(e.what());
            return 1;
        }
    }
    signals.onStop([&server, &office] {
        server.stop();
        if (office)
            office->stop();
    });
    printBanner(options, port, allow);
    if (office) {
        const bool ipv6 = options.consoleHost.find(':') != std::string::npos;
        std::printf("console escutando em http://%s%s%s:%d\n", ipv6 ? "[" : "", options.consoleHost.c_str(),
                    ipv6 ? "]" : "", officePort);
        std::fflush(stdout);
        office->start();
    }
    server.run();
    // The signal's thread may still be stopping the console: it is done before anything goes.
    signals.finish();
    if (office)
        office->stop();
    log.flushRepeats();
    log.line(std::string(kProgram) + " parado");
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

// Whether anything (a file, a link, a folder) is at the path.
bool present(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string folderOf(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// A new, empty database file for a first import. Made by root in the service's folder, it belongs
// to the folder's owner, so the service can write it.
void createEmptyDatabase(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0)
        throw std::runtime_error("não foi possível criar o banco de dados " + path + ": " + std::strerror(errno));
    struct stat folder{};
    if (::geteuid() == 0 && ::stat(folderOf(path).c_str(), &folder) == 0 && folder.st_uid != 0
        && ::fchown(fd, folder.st_uid, folder.st_gid) != 0) {
        // Left to root, the service could not write it: no database rather than that one.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw std::runtime_error("não foi possível dar o banco de dados novo " + path + " ao dono da pasta ("
                                 + std::to_string(folder.st_uid) + ":" + std::to_string(folder.st_gid)
                                 + "): " + std::strerror(err));
    }
    ::close(fd);
}

int importFile(const Options& options)
{
    const std::string& db = options.db;
    // A PostgreSQL database is made by its administrator; its schema by the store.
    const bool file = !pg::isUri(db);
    bool created = false;
    try {
        const std::string text = readWholeFile(options.file);
        if (file && !present(db)) {
            if (!options.create)
                throw std::runtime_error("o banco de dados " + db
                                         + " não existe (para começar um banco novo com esta importação, use --criar)");
            // Not over the -wal and -shm of a database deleted: they would be read into the new one.
            checkLeftovers(db);
            createEmptyDatabase(db);
            created = true;
        }
        // An import run by another user (root) leaves the file as the server's user has it.
        struct stat before{};
        const bool known = file && ::stat(db.c_str(), &before) == 0;
        ImportCount count;
        {
            StockStore store(db, NewDatabase::Refused);
            count = store.importCsv(importTableNamed(options.table), text);
        }
        // The rows are in; what could not be given back is said, with the command that does it.
        struct stat after{};
        std::string notRestored;
        if (known && ::stat(db.c_str(), &after) == 0) {
            if ((after.st_uid != before.st_uid || after.st_gid != before.st_gid)
                && ::chown(db.c_str(), before.st_uid, before.st_gid) != 0)
                notRestored = "o dono (" + std::string(std::strerror(errno)) + "; chown "
                              + std::to_string(before.st_uid) + ":" + std::to_string(before.st_gid) + " " + db + ")";
            if ((after.st_mode & 07777) != (before.st_mode & 07777) && ::chmod(db.c_str(), before.st_mode & 07777) != 0) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(before.st_mode & 07777));
                notRestored += (notRestored.empty() ? "" : " e ") + std::string("o modo (") + std::strerror(errno)
                               + "; chmod " + mode + " " + db + ")";
            }
        }
        if (created)
            std::printf("banco de dados novo: %s\n", db.c_str());
        std::printf("%s: %s\n", shownText(options.file, std::string::npos).c_str(), importedText(count, options.table).c_str());
        if (!notRestored.empty()) {
            printError("erro: não foi possível devolver a " + db + " " + notRestored
                       + "; o serviço pode não conseguir gravá-lo");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        if (created) {
            for (const char* suffix : {"", "-wal", "-shm"})
                ::unlink((db + suffix).c_str());
        }
        printError(shownText(options.file, std::string::npos) + ": " + e.what() + "; nada foi importado");
        return 1;
    }
}

// Writes the text to a temporary file beside the path and renames it over the path: the office
// sees the old file or the new one, never half of one, and a symbolic link at the path is
// replaced by the file, not followed.
void replaceAtPath(const std::string& path, const std::string& text)
{
    // A device or a pipe (/dev/stdout, a FIFO) is written into: a rename would put a file there.
    if (plat::isSpecialFile(path)) {
        if (!plat::writeInto(path, text))
            throw std::runtime_error("não foi possível gravar " + path + ": " + std::strerror(errno));
        return;
    }
    const std::string folder = folderOf(path);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("a pasta " + folder + " não existe");
    std::string tmp = folder + "/." + std::filesystem::path(path).filename().string() + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        throw std::runtime_error("não foi possível gravar em " + folder + ": " + std::strerror(errno));
    // The mode a new file gets (mkstemp makes it private), or the one of the file replaced.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat old{};
    const bool replacesFile = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    (void)::fchmod(fd, replacesFile ? (old.st_mode & 07777) : (0640 & ~mask));
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0 || (n < 0 && errno == EINTR);
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("não foi possível gravar " + path + ": " + std::strerror(err));
    }
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

// What a database of a newer schema that this server works on is told: there is nothing to do.
void sayNewerAndWorking(const std::string& shown, const SchemaPlan& plan)
{
    std::printf("banco de dados %s: esquema na versão %d, mais nova que a deste servidor (%d), mas este servidor "
                "funciona com ela: nada a fazer\n",
                shown.c_str(), plan.version, plan.ownVersion);
}

// Says at which version the database is and what a migration would apply to it.
int listMigrations(const Options& options)
{
    try {
        const SchemaPlan plan = StockStore::schemaPlan(options.db);
        const std::string shown = pg::isUri(options.db) ? pg::shownUri(options.db) : options.db;
        if (plan.newer()) {
            sayNewerAndWorking(shown, plan);
            return 0;
        }
        if (plan.steps.empty()) {
            std::printf("banco de dados %s: esquema na versão %d, a deste servidor: nada a fazer\n", shown.c_str(),
                        plan.version);
            return 0;
        }
        std::printf("banco de dados %s: esquema na versão %d; migrar aplica, cada versão numa transação:\n",
                    shown.c_str(), plan.version);
        for (const auto& step : plan.steps)
            std::printf("  versão %d: %s\n", step.version, step.summary.c_str());
        return 0;
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    }
}

// Brings the database's schema up to date and says at which version it is.
int migrate(const Options& options)
{
    if (options.list)
        return listMigrations(options);
    try {
        PgSettings pg;
        pg.progress = [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        };
        StockStore store(options.db, NewDatabase::Refused, pg);
        // Opened on a newer schema that works with this server: nothing was migrated.
        if (const SchemaPlan plan = StockStore::schemaPlan(options.db); plan.newer()) {
            sayNewerAndWorking(store.shownName(), plan);
            return 0;
        }
        std::printf("banco de dados %s: esquema atualizado\n", store.shownName().c_str());
        return 0;
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    }
}

int backupDatabase(const Options& options)
{
    try {
        StockStore::backup(options.db, options.file);
        std::printf("cópia de %s gravada em %s\n", options.db.c_str(), options.file.c_str());
        return 0;
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    }
}

int copyDatabase(const Options& options)
{
    try {
        const auto copied = StockStore::copy(options.copyFrom, options.copyTo);
        std::string counts;
        for (const auto& [table, rows] : copied)
            counts += (counts.empty() ? "" : ", ") + table + " " + std::to_string(rows);
        std::printf("banco de dados copiado para %s: %s\n",
                    (pg::isUri(options.copyTo) ? pg::shownUri(options.copyTo) : options.copyTo).c_str(), counts.c_str());
        return 0;
    } catch (const std::exception& e) {
        printError(std::string(e.what()) + "; nada foi copiado");
        return 1;
    }
}

int exportFile(const Options& options)
{
    try {
        StockStore store(options.db, NewDatabase::Refused);
        const std::string text = store.exportWriteOffs(options.since);
        replaceAtPath(options.file, text);
        return 0;
    } catch (const std::exception& e) {
        printError(e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // What the server makes (the database and its -wal and -shm, exports) is for its own user
    // and group: the database holds the console's password hashes.
    ::umask(::umask(0) | 027);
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
        std::printf("%s (ColetorEstoque) %s\n", kProgram, COLETOR_VERSION);
        return 0;
    case Command::Import:
        return importFile(*options);
    case Command::Export:
        return exportFile(*options);
    case Command::Migrate:
        return migrate(*options);
    case Command::Backup:
        return backupDatabase(*options);
    case Command::Copy:
        return copyDatabase(*options);
    case Command::User:
        return console::runUserCommand(options->db, options->userAction, options->userName);
    case Command::Serve:
        break;
    }
    return serve(*options);
}
