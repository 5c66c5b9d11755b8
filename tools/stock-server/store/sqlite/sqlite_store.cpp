#include "store/sqlite/sqlite_store.h"

#include "store/demo_data.h"
#include "store/store_sql.h"
#include "store/transfer.h"

#include "base/ascii.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>

namespace stock {

void configureConnection(Connection& db)
{
    db.setBusyTimeout(kWriteLockWaitMs);
    db.exec("PRAGMA foreign_keys = ON");
    // FULL: a commit that returned is on the disk, so an "OK" outlives a power cut too, not only
    // a crash of the server.
    db.exec("PRAGMA synchronous = FULL");
}

namespace {

std::string ownerAndMode(const struct stat& st)
{
    const passwd* user = getpwuid(st.st_uid);
    const group* grp = getgrgid(st.st_gid);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "dono " + (user ? std::string(user->pw_name) : std::to_string(st.st_uid)) + ":"
           + (grp ? std::string(grp->gr_name) : std::to_string(st.st_gid)) + ", modo " + mode;
}

std::string processUser()
{
    const passwd* user = getpwuid(geteuid());
    return user ? user->pw_name : std::to_string(geteuid());
}

// The database, its -wal and -shm files and its folder must be writable by this process:
// otherwise SQLite opens the file read-only without a word and every write-off fails later.
void checkWritable(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0 && ::access(folder.c_str(), W_OK | X_OK) != 0)
        throw DbError("sem permissão para gravar na pasta " + folder.string() + " do banco de dados ("
                      + ownerAndMode(st) + "; este processo roda como " + processUser()
                      + "): o SQLite cria ali os arquivos -wal e -shm; corrija com: chown " + processUser()
                      + ": " + folder.string());
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
        if (::stat(file.c_str(), &st) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0)
            throw DbError("sem permissão para gravar em " + file + " (" + ownerAndMode(st)
                          + "; este processo roda como " + processUser() + "); corrija com: chown "
                          + processUser() + ": " + file);
    }
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// What the copies the server saves of a database found gone are called: "<path>.recuperado-...".
std::string savedCopyPrefix(const std::string& path)
{
    return path + ".recuperado-";
}

} // namespace

void checkLeftovers(const std::string& db)
{
    if (exists(db))
        return;
    std::vector<std::string> left;
    std::string wal;
    for (const char* suffix : {"-wal", "-shm"}) {
        if (exists(db + suffix))
            left.push_back(db + suffix);
    }
    if (!left.empty() && left.front() == db + "-wal")
        wal = left.front();
    std::vector<std::string> copies;
    const std::filesystem::path file(db);
    const std::string prefix = savedCopyPrefix(file.filename().string());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.has_parent_path() ? file.parent_path() : ".", ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            copies.push_back((file.parent_path() / entry.path().filename()).string());
    }
    std::sort(copies.begin(), copies.end());
    left.insert(left.end(), copies.begin(), copies.end());
    if (left.empty())
        return;
    std::string list;
    for (std::size_t i = 0; i < left.size(); ++i)
        list += (i == 0 ? "" : i + 1 == left.size() ? " e " : ", ") + left[i];
    const std::string name = file.filename().string();
    std::string text = "o banco de dados " + db + " não existe, mas ao lado dele " + (left.size() == 1 ? "ficou " : "ficaram ")
                       + list + ": ele foi apagado ou movido. ";
    if (!copies.empty())
        text += copies.back() + " é a cópia que o servidor salvou ao encontrá-lo apagado, com todas as baixas "
                "respondidas com OK: ponha essa cópia nesse caminho, com o nome " + name
                + ", apague o " + name + "-wal e o " + name + "-shm que sobrarem e inicie o servidor de novo";
    else
        text += std::string(wal.empty() ? "" : "No " + wal + " podem estar as últimas baixas gravadas. ")
                + "Ponha o próprio banco de volta nesse caminho, com o -wal e o -shm ao lado dele, ou outro (a cópia "
                  "de segurança) depois de apagar o -wal e o -shm, e inicie o servidor de novo";
    text += "; para começar um banco novo, tire antes esses arquivos da pasta";
    throw DbError(text);
}

namespace {

// Undoes what a failed step began; SQLite may have rolled it back already with the error.
void undo(Connection& db, const char* statement)
{
    try {
        db.exec(statement);
    } catch (const DbError&) {
    }
}

// Where the files deleted under this process can still be read, while it runs.
std::string openDeletedCopies(const std::string& path)
{
    std::string out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkEc).string();
        for (const char* suffix : {"", "-wal"}) {
            if (target == path + suffix + " (deleted)")
                out += " /proc/" + std::to_string(getpid()) + "/fd/" + entry.path().filename().string() + " ("
                       + std::filesystem::path(path + suffix).filename().string() + ")";
        }
    }
    return out;
}

// Room a write-off's commit takes in the write-ahead log, with some to spare: a few pages and
// their frame headers. With less free on the disk than the log's size and this, the log is
// brought into the database and its room given back at once, while the database still has the
// room it needs to grow by what the log holds: otherwise a disk much smaller than the log's own
// limit (1 000 pages) fills up with the log before it is ever brought in, and stays full.
constexpr std::uint64_t kWriteOffRoom = 256 * 1024;

// Brings the write-ahead log's commits into the database file with mode "FULL", or "TRUNCATE",
// which also gives the log's room on the disk back. True when every commit is in the database.
// Without waiting, it brings in what no reader or writer holds up, and the next one goes on.
enum class Wait { ForReaders, No };
bool checkpoint(Connection& db, const char* mode, Wait wait = Wait::ForReaders)
{
    if (wait == Wait::No)
        db.setBusyTimeout(0);
    bool whole = false;
    try {
        auto q = db.prepare(std::string("PRAGMA wal_checkpoint(") + mode + ")");
        whole = q.step() && q.integer(0) == 0 && q.integer(1) == q.integer(2);
    } catch (const DbError&) {
    }
    db.setBusyTimeout(kWriteLockWaitMs);
    return whole;
}

// The database in one SQLite file: several threads of this process, write-offs written in
// group commits, and the file watched for being deleted or replaced under the server.
class SqliteEngine : public StoreEngine {
public:
    SqliteEngine(std::string path, NewDatabase fill);
    ~SqliteEngine() override;

    std::optional<ProductBalance> lookup(std::int32_t branch, std::string_view stockCostCentre,
                                         std::string_view codeOrBarcode) override
    {
        auto lease = pool_.read();
        return sql::lookup(*lease, branch, stockCostCentre, codeOrBarcode);
    }

    std::vector<CostCentre> costCentres(std::int32_t branch) override
    {
        auto lease = pool_.read();
        return sql::costCentres(*lease, branch);
    }

    Milli balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                     const std::string& stockCostCentre) override
    {
        auto lease = pool_.read();
        return sql::balanceFor(*lease, branch, product, op, stockCostCentre);
    }

    WriteOffOutcome recordWriteOff(const WriteOff& request, Milli quantity) override;
    void readTogether(const std::function<void()>& reads) override;
    void checkNotLost() const override;
    void checkHealth() override;
    void watchFiles(std::function<void(const std::string&)> report) override;

    ImportCount importCsv(ImportTable table, std::string_view csvText) override
    {
        auto lease = pool_.take();
        return stock::importCsv(*lease, table, csvText);
    }

    std::string exportWriteOffs(const std::string& since) override
    {
        auto lease = pool_.take();
        return stock::exportWriteOffs(*lease, since);
    }

private:
    // One connection per request in flight: SQLite connections must not be shared between
    // threads mid-statement, and separate connections let reads run while a write-off holds the
    // lock.
    // The driver's pool, and the reads run together on one thread sharing its connection.
    class Pool {
    public:
        using Lease = ConnectionPool::Lease;

        explicit Pool(std::string path) : connections_(std::move(path), configureConnection) {}

        Lease take() { return connections_.take(); }
        // A connection of the store's own, outside the pool.
        std::unique_ptr<Connection> open() { return connections_.open(); }
        // Once the store is open: a connection opened later does not make a file gone from the
        // path again, empty.
        void openOnlyWhatIsThere() { connections_.openOnlyWhatIsThere(); }

        // For a read: the connection of the reads run together on this thread, else one of its own.
        Lease read()
        {
            if (readingPool == this)
                return Lease(*readingConnection);
            return take();
        }

        // While reads runs on this thread, every read() of this pool on it uses connection.
        static void readWith(Pool& pool, Connection& connection, const std::function<void()>& reads)
        {
            readingPool = &pool;
            readingConnection = &connection;
            try {
                reads();
            } catch (...) {
                readingPool = nullptr;
                throw;
            }
            readingPool = nullptr;
        }

    private:
        static thread_local Pool* readingPool;
        static thread_local Connection* readingConnection;

        ConnectionPool connections_;
    };

    // The files the server writes to, as opened: device and inode of the database and of its
    // -wal and -shm files. A file deleted, or replaced by a rename, under the server has another
    // (or no) identity at the path, while the server would go on writing to the old one.
    struct Identity {
        struct File {
            bool present = false;
            dev_t device = 0;
            ino_t inode = 0;
            bool operator==(const File&) const = default;
        };
        File main, wal, shm;

        static File of(const std::string& path)
        {
            struct stat st{};
            if (::stat(path.c_str(), &st) != 0)
                return {};
            return {true, st.st_dev, st.st_ino};
        }
        static Identity at(const std::string& path) { return {of(path), of(path + "-wal"), of(path + "-shm")}; }
        bool operator==(const Identity&) const = default;
    };

    // A write-off waiting for its turn in a commit.
    struct PendingWriteOff {
        const WriteOff* request = nullptr;
        Milli quantity = 0;
        std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
        WriteOffOutcome outcome;
        std::exception_ptr error;
        bool done = false;
    };

    // Writes the write-offs in one transaction and hands each its outcome.
    void commitBatch(const std::vector<PendingWriteOff*>& batch);
    void writeBatch(Connection& db, const std::vector<PendingWriteOff*>& batch);
    // Throws what a write that failed for want of room or of write access means to the store,
    // the log's room given back where it can be; rethrows anything else. Within a catch.
    [[noreturn]] void rethrowWriteFault(Connection& db, const DbError& e);

    // Runs f in the write-offs' turn: no commit of this engine is on its way meanwhile.
    template <class F>
    void inTurn(F f);
    bool stillAtPath() const { return Identity::at(path_) == identity_; }
    // In the write-offs' turn: marks the database lost the first time, keeps what was written
    // (keepWhatWasWritten) and returns the story for the log; empty when it was lost already.
    std::string loseOnce();
    std::string keepWhatWasWritten(const Identity& now);
    // A copy of the database as the server has it open, beside the path; empty when it failed.
    std::string saveCopy();
    // The error for a request that found the database lost, with the story when it found the
    // loss first: to the log at once when the files are watched, else in the error, once.
    StoreUnavailable lostError(StoreUnavailable::Reason reason, const std::string& story);
    // The files changed in the folder: the loss found at once.
    void filesChanged();

    std::uint64_t freeBytes() const;
    bool onReadOnlyFileSystem() const;
    // The log's size and the disk's free room: short when the log could fill it (kWriteOffRoom).
    bool shortOfRoom() const;
    // A write as small as one page, in the write-offs' turn: throws what a write-off would get.
    void probeWrite();

    std::string path_;
    std::string folder_;
    Pool pool_;
    Identity identity_;
    // Kept open from the start, never leased: it holds the files as first opened (its -wal read
    // already) for keepWhatWasWritten(). Used in the write-offs' turn only.
    std::unique_ptr<Connection> keeper_;
    std::atomic<bool> lost_{false};
    std::mutex lostMutex_;
    std::function<void(const std::string&)> report_;
    // The disk's free bytes when a write-off last failed for want of room (after the log gave
    // back what it could); -1 when the last write went through.
    std::atomic<long long> fullAt_{-1};
    // Write-offs waiting for the next commit, and whether one is being written now.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::vector<PendingWriteOff*> queue_;
    bool committing_ = false;
    // The watch on the folder (watchFiles), and what stops it.
    int inotify_ = -1;
    int stopWatching_ = -1;
    std::thread watcher_;
};

SqliteEngine::SqliteEngine(std::string path, NewDatabase fill)
    : path_(path), folder_(std::filesystem::absolute(path).parent_path().string()), pool_(std::move(path))
{
    checkLeftovers(path_);
    if (fill == NewDatabase::Refused && !exists(path_))
        throw DbError("o banco de dados " + path_ + " não existe");
    // A new database is the server's user and group's only: it holds the console's password
    // hashes. SQLite gives its -wal and -shm files the database's own mode.
    if (!exists(path_)) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd >= 0)
            ::close(fd);
    }
    checkWritable(path_);
    auto lease = pool_.take();
    Connection& db = *lease;
    if (db.readOnly())
        throw DbError("o banco de dados " + path_ + " só pode ser lido, não gravado, por este processo ("
                      + processUser() + ")");
    // WAL lets lookups go on while a write-off is being written.
    db.exec("PRAGMA journal_mode = WAL");

    // A database of an older version, with data: copied as it is beside itself before the
    // migration (stock.db.pre-v3), a consistent copy even with other processes writing, for going
    // back to the version before.
    {
        std::int64_t before = 0;
        {
            auto q = db.prepare("PRAGMA user_version");
            if (q.step())
                before = q.integer(0);
        }
        const std::string copy = path_ + ".pre-v" + std::to_string(sql::kSchemaVersion);
        if (before >= 1 && before < sql::kSchemaVersion && !exists(copy)) {
            auto q = db.prepare("VACUUM INTO ?1");
            q.bind(1, copy);
            q.run();
        }
    }

    WriteTransaction tx(db);
    std::int64_t version = 0;
    {
        auto q = db.prepare("PRAGMA user_version");
        if (q.step())
            version = q.integer(0);
    }
    db.exec(sql::kCompatibilityTable);
    // Migrated by a newer server: served as it is when that one marked it as working with servers
    // of this version.
    if (version > sql::kSchemaVersion && !sql::worksOn(db, version))
        throw DbError("o banco de dados " + path_ + " tem a versão de esquema " + std::to_string(version)
                      + ", que este servidor não conhece");
    if (version < sql::kSchemaVersion) {
        // The missing versions in one transaction with the new user_version.
        for (const sql::Migration& m : sql::kMigrations) {
            if (m.version <= version)
                continue;
            db.exec(m.sqlite);
            if (m.version == 1 && fill == NewDatabase::Demo)
                seedDemoData(db);
        }
        db.exec(("PRAGMA user_version = " + std::to_string(sql::kSchemaVersion)).c_str());
    }
    if (version <= sql::kSchemaVersion)
        sql::recordCompatibility(db, sql::kSchemaVersion);
    sql::forgetOldRefusals(db);
    tx.commit();
    pool_.openOnlyWhatIsThere();
    // A log left by a server stopped short (killed, or on a full disk) is brought in while there
    // is room for it.
    if (shortOfRoom())
        checkpoint(db, "TRUNCATE");
    // The connections stay open, so the -wal and -shm files stay with them. The keeper reads
    // once, which opens the -wal it will bring in should the file at the path go.
    keeper_ = pool_.open();
    keeper_->prepare("SELECT COUNT(*) FROM sqlite_master").run();
    identity_ = Identity::at(path_);
}

SqliteEngine::~SqliteEngine()
{
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stopWatching_, &one, sizeof one);
        watcher_.join();
    }
    for (const int fd : {inotify_, stopWatching_})
        if (fd >= 0)
            ::close(fd);
}

thread_local SqliteEngine::Pool* SqliteEngine::Pool::readingPool = nullptr;
thread_local Connection* SqliteEngine::Pool::readingConnection = nullptr;

void SqliteEngine::readTogether(const std::function<void()>& reads)
{
    auto lease = pool_.take();
    Connection& db = *lease;
    // A deferred transaction: the first read takes the snapshot, the end lets it go.
    db.exec("BEGIN");
    try {
        Pool::readWith(pool_, db, reads);
    } catch (...) {
        undo(db, "ROLLBACK");
        throw;
    }
    db.exec("COMMIT");
}

void SqliteEngine::checkNotLost() const
{
    if (lost_.load(std::memory_order_acquire))
        throw StoreUnavailable(StoreUnavailable::Reason::Lost,
                               "banco de dados " + path_ + " perdido: apagado ou substituído com o servidor no ar");
}

template <class F>
void SqliteEngine::inTurn(F f)
{
    std::unique_lock lock(queueMutex_);
    queueChanged_.wait(lock, [this] { return !committing_; });
    committing_ = true;
    lock.unlock();
    try {
        f();
    } catch (...) {
        lock.lock();
        committing_ = false;
        queueChanged_.notify_all();
        throw;
    }
    lock.lock();
    committing_ = false;
    queueChanged_.notify_all();
}

std::string SqliteEngine::loseOnce()
{
    std::lock_guard lock(lostMutex_);
    if (lost_.load())
        return {};
    // From now on every request is refused: no new reader holds the log up, nothing more is
    // written to the files the server has open.
    lost_.store(true, std::memory_order_release);
    const Identity now = Identity::at(path_);
    return "BANCO DE DADOS PERDIDO: " + path_ + (now.main == identity_.main ? " (ou seu -wal/-shm)" : "")
           + " foi apagado ou substituído com o servidor no ar; todas as requisições são recusadas (503) até o "
             "servidor ser reiniciado. "
           + keepWhatWasWritten(now);
}

std::string SqliteEngine::keepWhatWasWritten(const Identity& now)
{
    // The database itself is still the file at the path: every commit of the -wal the server has
    // open goes into it, and no crash can take them any more.
    if (now.main == identity_.main && checkpoint(*keeper_, "FULL"))
        return "As baixas gravadas, que estavam no -wal aberto pelo servidor, foram passadas para " + path_
               + ": nenhuma se perdeu. Para voltar: pare o servidor, apague os arquivos -wal e -shm que sobrarem "
                 "ao lado do banco e inicie o servidor de novo";
    // Another file, or none, at the path: every commit into the file the server has open (a
    // database moved elsewhere has them all), its -wal left empty, so that it does no harm to
    // whatever database is put at the path next; and the database as the server has it, beside
    // the path.
    checkpoint(*keeper_, "TRUNCATE");
    const std::string copy = saveCopy();
    if (!copy.empty())
        return "Uma cópia do banco que o servidor tinha aberto, com todas as baixas respondidas com OK, foi salva em "
               + copy + ". Para recuperar: pare o servidor, ponha no caminho o banco certo (essa cópia, com o nome "
               + std::filesystem::path(path_).filename().string()
               + ", ou a de segurança), apague os arquivos -wal e -shm que sobrarem ao lado dele e inicie o servidor "
                 "de novo";
    const std::string copies = openDeletedCopies(std::filesystem::absolute(path_).lexically_normal().string());
    return "Para recuperar: "
           + (copies.empty() ? std::string()
                             : "antes de parar o servidor, copie os arquivos apagados, ainda abertos em" + copies
                                   + ", para outra pasta, com os nomes entre parênteses (neles estão as baixas "
                                     "já respondidas com OK); ")
           + "pare o servidor, ponha no caminho o banco certo (a cópia feita agora ou a de segurança), "
             "apague os arquivos -wal e -shm que sobrarem ao lado dele e inicie o servidor de novo";
}

std::string SqliteEngine::saveCopy()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    for (int n = 1; n < 100; ++n) {
        const std::string copy = savedCopyPrefix(path_) + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        if (exists(copy))
            continue;
        try {
            keeper_->prepare("VACUUM INTO ?").bind(1, copy).run();
        } catch (const DbError&) {
            ::unlink(copy.c_str());
            return {};
        }
        // On the disk before the log says it is there.
        for (const std::string& file : {copy, folder_}) {
            if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
                (void)::fsync(fd);
                ::close(fd);
            }
        }
        return copy;
    }
    return {};
}

StoreUnavailable SqliteEngine::lostError(StoreUnavailable::Reason reason, const std::string& story)
{
    if (story.empty())
        return StoreUnavailable(reason, "banco de dados " + path_ + " perdido: apagado ou substituído com o servidor no ar");
    if (report_) {
        report_(story);
        return StoreUnavailable(reason, story);
    }
    return StoreUnavailable(reason, story, true);
}

void SqliteEngine::filesChanged()
{
    if (lost_.load() || stillAtPath())
        return;
    std::string story;
    inTurn([&] { story = loseOnce(); });
    if (!story.empty())
        report_(story);
}

void SqliteEngine::watchFiles(std::function<void(const std::string&)> report)
{
    report_ = std::move(report);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopWatching_ = ::eventfd(0, EFD_CLOEXEC);
    if (inotify_ < 0 || stopWatching_ < 0
        || ::inotify_add_watch(inotify_, folder_.c_str(),
                               IN_DELETE | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF)
               < 0)
        return; // without a watch the next request finds the loss
    const std::string name = std::filesystem::path(path_).filename().string();
    watcher_ = std::thread([this, name] {
        alignas(inotify_event) char events[4096];
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {stopWatching_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            bool ours = false;
            for (ssize_t n; (n = ::read(inotify_, events, sizeof events)) > 0;) {
                for (char* at = events; at < events + n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(at);
                    const std::string changed = e->len ? e->name : "";
                    ours = ours || (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) || changed == name
                           || changed == name + "-wal" || changed == name + "-shm";
                    at += sizeof(inotify_event) + e->len;
                }
            }
            if (ours)
                filesChanged();
        }
    });
}

std::uint64_t SqliteEngine::freeBytes() const
{
    struct statvfs fs{};
    if (::statvfs(folder_.c_str(), &fs) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool SqliteEngine::onReadOnlyFileSystem() const
{
    struct statvfs fs{};
    return ::statvfs(folder_.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY);
}

bool SqliteEngine::shortOfRoom() const
{
    struct stat wal{};
    const std::uint64_t log = ::stat((path_ + "-wal").c_str(), &wal) == 0 ? static_cast<std::uint64_t>(wal.st_size) : 0;
    return freeBytes() < log + kWriteOffRoom;
}

void SqliteEngine::probeWrite()
{
    inTurn([this] {
        auto lease = pool_.take();
        Connection& db = *lease;
        try {
            checkpoint(db, "TRUNCATE", Wait::No);
            WriteTransaction tx(db);
            db.exec(("PRAGMA user_version = " + std::to_string(sql::kSchemaVersion)).c_str());
            tx.commit();
        } catch (const DbError& e) {
            if (e.code() == SQLITE_BUSY)
                throw StoreUnavailable(StoreUnavailable::Reason::Busy,
                                       "o banco de dados está ocupado por outro processo: tente de novo");
            rethrowWriteFault(db, e);
        }
        fullAt_ = -1;
    });
}

void SqliteEngine::checkHealth()
{
    checkNotLost();
    if (!stillAtPath()) {
        std::string story;
        inTurn([&] { story = loseOnce(); });
        throw lostError(StoreUnavailable::Reason::Lost, story);
    }
    if (onReadOnlyFileSystem())
        throw StoreUnavailable(StoreUnavailable::Reason::ReadOnly,
                               "o sistema de arquivos de " + folder_ + " está montado só para leitura");
    // Full when a write-off found it so and no room came since; with little room and no write-off
    // to tell, a write tells.
    const std::uint64_t free = freeBytes();
    const long long fullAt = fullAt_.load();
    if (fullAt >= 0 && free < static_cast<std::uint64_t>(fullAt) + kWriteOffRoom)
        throw StoreUnavailable(StoreUnavailable::Reason::DiskFull,
                               std::to_string(free) + " bytes livres em " + folder_);
    if (free < kWriteOffRoom)
        probeWrite();
    auto lease = pool_.take();
    (*lease).prepare("SELECT 1").run();
}

WriteOffOutcome SqliteEngine::recordWriteOff(const WriteOff& request, Milli quantity)
{
    // Group commit: write-offs that arrive while a commit is being written wait for it, and the
    // next one to get the turn writes all of them in one transaction, each in a savepoint of its
    // own, with one flush to disk. Every one is checked against the balance its predecessors left.
    PendingWriteOff mine;
    mine.request = &request;
    mine.quantity = quantity;
    std::unique_lock lock(queueMutex_);
    queue_.push_back(&mine);
    while (!mine.done) {
        if (committing_) {
            queueChanged_.wait(lock);
            continue;
        }
        committing_ = true;
        std::vector<PendingWriteOff*> batch;
        batch.swap(queue_);
        lock.unlock();
        commitBatch(batch);
        lock.lock();
        committing_ = false;
        queueChanged_.notify_all();
    }
    lock.unlock();
    if (mine.error)
        std::rethrow_exception(mine.error);
    return mine.outcome;
}

void SqliteEngine::rethrowWriteFault(Connection& db, const DbError& e)
{
    if (e.code() == SQLITE_FULL) {
        // Nothing of it was written (SQLite rolled it back). What the log holds goes into the
        // database while there is room, and the log's room is given back for the next one.
        checkpoint(db, "TRUNCATE", Wait::No);
        fullAt_ = static_cast<long long>(std::min<std::uint64_t>(freeBytes(), std::numeric_limits<long long>::max()));
        throw StoreUnavailable(StoreUnavailable::Reason::DiskFull, e.what());
    }
    if (e.code() == SQLITE_READONLY || (e.code() == SQLITE_IOERR && onReadOnlyFileSystem()))
        throw StoreUnavailable(StoreUnavailable::Reason::ReadOnly, std::string("só para leitura: ") + e.what());
    throw;
}

void SqliteEngine::writeBatch(Connection& db, const std::vector<PendingWriteOff*>& batch)
{
    // The wait for the write lock counts from the oldest arrival: one that queued behind a
    // commit held up by another process's lock waits about kWriteLockWaitMs in all, not twice.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - batch.front()->arrived);
    db.setBusyTimeout(std::max<int>(1, kWriteLockWaitMs - static_cast<int>(waited.count())));
    std::optional<WriteTransaction> started;
    try {
        started.emplace(db);
    } catch (const DbError& e) {
        db.setBusyTimeout(kWriteLockWaitMs);
        if (e.code() != SQLITE_BUSY)
            throw;
        throw StoreUnavailable(StoreUnavailable::Reason::Busy,
                               "o banco de dados está ocupado por outro processo: tente de novo");
    }
    db.setBusyTimeout(kWriteLockWaitMs);
    for (PendingWriteOff* p : batch) {
        db.exec("SAVEPOINT baixa");
        try {
            p->outcome = sql::applyKeyedWriteOff(db, *p->request, p->quantity);
        } catch (...) {
            // What failed for this one (a full disk) fails the whole commit.
            undo(db, "ROLLBACK TO baixa");
            throw;
        }
        db.exec("RELEASE baixa");
    }
    // Nothing goes into a file that is no longer the database at the path; and "OK" only for a
    // write-off that is in the file at the path once committed. Found gone only after the
    // commit, the write-offs are in the file written to: never said to be unrecorded. Either
    // way what was written is kept (keepWhatWasWritten).
    if (lost_.load() || !stillAtPath()) {
        started.reset();
        throw lostError(StoreUnavailable::Reason::Lost, loseOnce());
    }
    started->commit();
    fullAt_ = -1;
    if (lost_.load() || !stillAtPath())
        throw lostError(StoreUnavailable::Reason::LostAtCommit, loseOnce());
    if (shortOfRoom())
        checkpoint(db, "TRUNCATE", Wait::No);
}

void SqliteEngine::commitBatch(const std::vector<PendingWriteOff*>& batch)
{
    try {
        auto lease = pool_.take();
        Connection& db = *lease;
        try {
            writeBatch(db, batch);
        } catch (const DbError& e) {
            rethrowWriteFault(db, e);
        }
    } catch (const StoreUnavailable& e) {
        // The story of a lost database goes to the log once, with the first of them.
        batch.front()->error = std::current_exception();
        for (std::size_t i = 1; i < batch.size(); ++i)
            batch[i]->error = std::make_exception_ptr(StoreUnavailable(e.reason(), e.what()));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        for (PendingWriteOff* p : batch)
            p->error = error;
    }
    for (PendingWriteOff* p : batch)
        p->done = true;
}

} // namespace

std::unique_ptr<StoreEngine> openSqliteStore(const std::string& path, NewDatabase fill)
{
    return std::make_unique<SqliteEngine>(path, fill);
}

SchemaAt sqliteSchemaAt(const std::string& path)
{
    if (!exists(path))
        throw DbError("o banco de dados " + path + " não existe");
    Connection db(path);
    SchemaAt at;
    {
        auto q = db.prepare("PRAGMA user_version");
        at.version = q.step() ? static_cast<int>(q.integer(0)) : 0;
    }
    auto q = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_compatibility'");
    if (q.step())
        at.oldestServer = sql::oldestServerOn(db, at.version);
    return at;
}

} // namespace stock
