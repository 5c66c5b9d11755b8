#include "store/sqlite/sqlite_store.h"

#include "store/demo_data.h"
#include "store/store_sql.h"
#include "store/transfer.h"

#include "base/ascii.h"

#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <ctime>
#include <filesystem>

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

} // namespace


namespace {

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


// The database in one SQLite file: several threads of this process, write-offs written in
// group commits, and the file watched for being deleted or replaced under the server.
class SqliteEngine : public StoreEngine {
public:
    SqliteEngine(std::string path, NewDatabase fill);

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

    void checkHealth() override
    {
        checkNotLost();
        auto lease = pool_.take();
        (*lease).prepare("SELECT 1").run();
    }

    std::size_t importCsv(ImportTable table, std::string_view csvText) override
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
    class Pool {
    public:
        explicit Pool(std::string path) : path_(std::move(path)) {}

        class Lease {
        public:
            Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
            // The connection of the reads run together on this thread, only borrowed.
            Lease(Pool& pool, Connection& shared) : pool_(pool), shared_(&shared) {}
            ~Lease()
            {
                if (conn_)
                    pool_.giveBack(std::move(conn_));
            }
            Lease(const Lease&) = delete;
            Lease& operator=(const Lease&) = delete;
            Connection& operator*() { return conn_ ? *conn_ : *shared_; }

        private:
            Pool& pool_;
            std::unique_ptr<Connection> conn_;
            Connection* shared_ = nullptr;
        };

        Lease take()
        {
            {
                std::lock_guard lock(mutex_);
                if (!idle_.empty()) {
                    auto c = std::move(idle_.back());
                    idle_.pop_back();
                    return Lease(*this, std::move(c));
                }
            }
            auto c = std::make_unique<Connection>(path_);
            configureConnection(*c);
            return Lease(*this, std::move(c));
        }

        // For a read: the connection of the reads run together on this thread, else one of its own.
        Lease read()
        {
            if (readingPool == this)
                return Lease(*this, *readingConnection);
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

        void giveBack(std::unique_ptr<Connection> c)
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(std::move(c));
        }

        std::string path_;
        std::mutex mutex_;
        std::vector<std::unique_ptr<Connection>> idle_;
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
    // Throws StoreUnavailable(Lost), the first time with the whole story for the log; after a
    // commit (committed), LostAtCommit: what was just written is in the file the server had open.
    void checkStillAtPath(bool committed = false);

    std::string path_;
    Pool pool_;
    Identity identity_;
    std::atomic<bool> lost_{false};
    std::mutex lostMutex_;
    // Write-offs waiting for the next commit, and whether one is being written now.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::vector<PendingWriteOff*> queue_;
    bool committing_ = false;
};

SqliteEngine::SqliteEngine(std::string path, NewDatabase fill) : path_(path), pool_(std::move(path))
{
    if (fill == NewDatabase::Refused && !exists(path_))
        throw DbError("o banco de dados " + path_ + " não existe");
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
    // The connection stays open in the pool, so the -wal and -shm files stay with it.
    identity_ = Identity::at(path_);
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
        try {
            db.exec("ROLLBACK");
        } catch (const DbError&) {
            // Gone already with the error.
        }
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

void SqliteEngine::checkStillAtPath(bool committed)
{
    checkNotLost();
    const Identity now = Identity::at(path_);
    if (now == identity_)
        return;
    std::lock_guard lock(lostMutex_);
    if (lost_.load())
        checkNotLost();
    lost_.store(true, std::memory_order_release);
    const std::string copies = openDeletedCopies(std::filesystem::absolute(path_).lexically_normal().string());
    throw StoreUnavailable(
        committed ? StoreUnavailable::Reason::LostAtCommit : StoreUnavailable::Reason::Lost,
        "BANCO DE DADOS PERDIDO: " + path_ + (now.main == identity_.main ? " (ou seu -wal/-shm)" : "")
            + " foi apagado ou substituído com o servidor no ar; todas as requisições são recusadas (503) "
              "até o servidor ser reiniciado. Para recuperar: "
            + (copies.empty() ? std::string()
                              : "antes de parar o servidor, copie os arquivos apagados, ainda abertos em" + copies
                                    + ", para outra pasta, com os nomes entre parênteses (neles estão as baixas "
                                      "já respondidas com OK); ")
            + "pare o servidor, ponha no caminho o banco certo (a cópia feita agora ou a de segurança), "
              "apague os arquivos -wal e -shm que sobrarem ao lado dele e inicie o servidor de novo",
        true);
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

void SqliteEngine::commitBatch(const std::vector<PendingWriteOff*>& batch)
{
    try {
        auto lease = pool_.take();
        Connection& db = *lease;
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
                // What failed for this one (a full disk) fails the whole commit. SQLite may have
                // rolled the transaction back already.
                try {
                    db.exec("ROLLBACK TO baixa");
                } catch (const DbError&) {
                }
                throw;
            }
            db.exec("RELEASE baixa");
        }
        // Nothing goes into a file that is no longer the database at the path; and "OK" only for a
        // write-off that is in the file at the path once committed. Found gone only after the
        // commit, the write-offs are in the file written to: never said to be unrecorded.
        checkStillAtPath();
        started->commit();
        checkStillAtPath(true);
    } catch (const StoreUnavailable& e) {
        // The story of a lost database goes to the log once, with the first of them.
        batch.front()->error = std::current_exception();
        for (std::size_t i = 1; i < batch.size(); ++i)
            batch[i]->error = std::make_exception_ptr(StoreUnavailable(e.reason(), e.what()));
    } catch (const DbError& e) {
        // A full disk refuses the whole commit (SQLite rolls it back): the store's own reason.
        const std::exception_ptr error =
            e.code() == SQLITE_FULL ? std::make_exception_ptr(StoreUnavailable(StoreUnavailable::Reason::DiskFull, e.what()))
                                    : std::current_exception();
        for (PendingWriteOff* p : batch)
            p->error = error;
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

int sqliteSchemaVersion(const std::string& path)
{
    if (!exists(path))
        throw DbError("o banco de dados " + path + " não existe");
    Connection db(path);
    auto q = db.prepare("PRAGMA user_version");
    return q.step() ? static_cast<int>(q.integer(0)) : 0;
}

} // namespace stock
