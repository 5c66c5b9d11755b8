#include "stock_store.h"

#include "csv.h"
#include "demo_data.h"

#include "platform/ascii.h"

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

namespace {

constexpr int kSchemaVersion = 2;

constexpr const char* kSchema = R"sql(
CREATE TABLE products (
    code        TEXT PRIMARY KEY,
    barcode     TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL,
    unit        TEXT NOT NULL,
    policy      TEXT NOT NULL DEFAULT ''
);
CREATE INDEX products_by_barcode ON products(barcode) WHERE barcode <> '';

CREATE TABLE cost_centres (
    branch      INTEGER NOT NULL,
    code        TEXT NOT NULL,
    description TEXT NOT NULL,
    PRIMARY KEY (branch, code)
);

-- op is '' for products not managed by project.
CREATE TABLE balances (
    branch         INTEGER NOT NULL,
    stock_cc       TEXT NOT NULL,
    product        TEXT NOT NULL REFERENCES products(code),
    op             TEXT NOT NULL DEFAULT '',
    quantity_milli INTEGER NOT NULL CHECK (quantity_milli >= 0),
    PRIMARY KEY (branch, stock_cc, product, op)
);

CREATE TABLE write_offs (
    id             INTEGER PRIMARY KEY,
    created_at     TEXT NOT NULL,
    branch         INTEGER NOT NULL,
    product        TEXT NOT NULL,
    quantity_milli INTEGER NOT NULL CHECK (quantity_milli > 0),
    destination    TEXT NOT NULL,
    op             TEXT NOT NULL,
    stock_cc       TEXT NOT NULL
);
)sql";

// Version 2: the write-off's identity and the collector that made it, and the answers given to
// identities, for their repeats. Write-offs of version 1 have none (NULL, '').
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE write_offs ADD COLUMN write_off_id TEXT;
ALTER TABLE write_offs ADD COLUMN collector TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX write_offs_by_id ON write_offs(write_off_id) WHERE write_off_id IS NOT NULL;

-- request: the arguments as the server understood them, to tell a repeat from another
-- write-off under the same identity; answer: the text the first one got.
CREATE TABLE write_off_keys (
    key        TEXT PRIMARY KEY,
    request    TEXT NOT NULL,
    answer     TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)sql";

std::string utcAt(std::chrono::system_clock::time_point when)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string utcNow()
{
    return utcAt(std::chrono::system_clock::now());
}

void configure(Connection& db)
{
    db.setBusyTimeout(kWriteLockWaitMs);
    db.exec("PRAGMA foreign_keys = ON");
    // FULL: a commit that returned is on the disk, so an "OK" outlives a power cut too, not only
    // a crash of the server.
    db.exec("PRAGMA synchronous = FULL");
}

// What a write-off's texts may hold: UTF-8 without control characters (C0, DEL and C1), and an
// OP the log keeps.
WriteOffResult checkTexts(const WriteOff& w)
{
    for (const std::string* text : {&w.quantityText, &w.product, &w.destination, &w.op, &w.stockCostCentre}) {
        for (std::size_t i = 0; i < text->size();) {
            const std::size_t n = utf8SequenceLength(*text, i);
            if (n == 0)
                return WriteOffResult::NotUtf8;
            const auto c = static_cast<unsigned char>((*text)[i]);
            const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>((*text)[i + 1]) < 0xa0;
            if (c < 0x20 || c == 0x7f || c1)
                return WriteOffResult::ControlCharacter;
            i += n;
        }
    }
    std::size_t characters = 0;
    for (const char c : plat::trimBlanks(w.op))
        characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return characters > kMaxOpCharacters ? WriteOffResult::OpTooLong : WriteOffResult::Recorded;
}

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

std::optional<Product> productByCode(Connection& db, const std::string& code)
{
    auto q = db.prepare(
        "SELECT code, barcode, description, unit, policy FROM products WHERE code = ?1");
    q.bind(1, code);
    if (!q.step())
        return std::nullopt;
    return Product{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)};
}

Milli balanceIn(Connection& db, std::int32_t branch, const std::string& stockCc,
                const std::string& product, const std::string& op)
{
    auto q = db.prepare("SELECT quantity_milli FROM balances "
                        "WHERE branch = ?1 AND stock_cc = ?2 AND product = ?3 AND op = ?4");
    q.bind(1, branch).bind(2, stockCc).bind(3, product).bind(4, op);
    return q.step() ? q.integer(0) : 0;
}

} // namespace

std::string writeOffMessage(WriteOffResult result)
{
    switch (result) {
    case WriteOffResult::Recorded: return "OK";
    case WriteOffResult::InvalidQuantity: return "Quantidade inválida";
    case WriteOffResult::ProductNotFound: return "Produto não encontrado";
    case WriteOffResult::StockCostCentreMissing: return "Centro de custo de estoque não informado";
    case WriteOffResult::InvalidDestination: return "Centro de custo destino inválido";
    case WriteOffResult::OpRequired: return "OP obrigatória para item com política por projeto";
    case WriteOffResult::InsufficientBalance: return "Saldo insuficiente";
    case WriteOffResult::ControlCharacter: return "Caractere de controle nos dados da baixa";
    case WriteOffResult::NotUtf8: return "Texto inválido nos dados da baixa (não é UTF-8)";
    case WriteOffResult::RefusedBefore: return "Baixa recusada antes";
    case WriteOffResult::KeyReused:
        return "Identificador de baixa já usado com outros dados; nada foi gravado";
    case WriteOffResult::OpTooLong:
        return "OP longa demais (até " + std::to_string(kMaxOpCharacters) + " caracteres)";
    }
    return "Erro desconhecido";
}

// One connection per request in flight: SQLite connections must not be shared between threads
// mid-statement, and separate connections let reads run while a write-off holds the lock.
class StockStore::Pool {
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
        configure(*c);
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

thread_local StockStore::Pool* StockStore::Pool::readingPool = nullptr;
thread_local Connection* StockStore::Pool::readingConnection = nullptr;

// The files the server writes to, as opened: device and inode of the database and of its -wal
// and -shm files. A file deleted, or replaced by a rename, under the server has another (or no)
// identity at the path, while the server would go on writing to the old one.
struct StockStore::Identity {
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

StockStore::StockStore(std::string path, NewDatabase fill)
    : path_(path), pool_(std::make_unique<Pool>(std::move(path)))
{
    if (fill == NewDatabase::Refused && !exists(path_))
        throw DbError("o banco de dados " + path_ + " não existe");
    checkWritable(path_);
    auto lease = pool_->take();
    Connection& db = *lease;
    if (db.readOnly())
        throw DbError("o banco de dados " + path_ + " só pode ser lido, não gravado, por este processo ("
                      + processUser() + ")");
    // WAL lets lookups go on while a write-off is being written.
    db.exec("PRAGMA journal_mode = WAL");

    WriteTransaction tx(db);
    std::int64_t version = 0;
    {
        auto q = db.prepare("PRAGMA user_version");
        if (q.step())
            version = q.integer(0);
    }
    if (version == 0) {
        db.exec(kSchema);
        db.exec(kSchemaV2);
        if (fill == NewDatabase::Demo)
            seedDemoData(db);
        db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    } else if (version == 1) {
        db.exec(kSchemaV2);
        db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    } else if (version != kSchemaVersion) {
        throw DbError("o banco de dados " + path_ + " tem a versão de esquema " + std::to_string(version)
                      + ", que este servidor não conhece");
    }
    {
        // Answers to refused write-offs are kept for their repeats a while; a recorded one keeps
        // its identity with it.
        auto q = db.prepare("DELETE FROM write_off_keys WHERE created_at < ?1 AND answer <> 'OK'");
        q.bind(1, utcAt(std::chrono::system_clock::now() - std::chrono::hours(24 * kKeyRetentionDays)));
        q.run();
    }
    tx.commit();
    // The connection stays open in the pool, so the -wal and -shm files stay with it.
    identity_ = std::make_unique<Identity>(Identity::at(path_));
}

void StockStore::readTogether(const std::function<void()>& reads)
{
    auto lease = pool_->take();
    Connection& db = *lease;
    // A deferred transaction: the first read takes the snapshot, the end lets it go.
    db.exec("BEGIN");
    try {
        Pool::readWith(*pool_, db, reads);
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

void StockStore::checkNotLost() const
{
    if (lost_.load(std::memory_order_acquire))
        throw StoreUnavailable(StoreUnavailable::Reason::Lost,
                               "banco de dados " + path_ + " perdido: apagado ou substituído com o servidor no ar");
}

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

} // namespace

void StockStore::checkStillAtPath()
{
    checkNotLost();
    const Identity now = Identity::at(path_);
    if (now == *identity_)
        return;
    std::lock_guard lock(lostMutex_);
    if (lost_.load())
        checkNotLost();
    lost_.store(true, std::memory_order_release);
    const std::string copies = openDeletedCopies(std::filesystem::absolute(path_).lexically_normal().string());
    throw StoreUnavailable(
        StoreUnavailable::Reason::Lost,
        "BANCO DE DADOS PERDIDO: " + path_ + (now.main == identity_->main ? " (ou seu -wal/-shm)" : "")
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

StockStore::~StockStore() = default;

void StockStore::withConnection(const std::function<void(Connection&)>& work)
{
    auto lease = pool_->take();
    work(*lease);
}

std::optional<StockStore::ProductBalance> StockStore::lookup(std::int32_t branch, std::string_view stockCostCentre,
                                                            std::string_view codeOrBarcode)
{
    checkNotLost();
    if (codeOrBarcode.empty())
        return std::nullopt;
    auto lease = pool_->read();
    // The code as a product's code first; else the lowest code among the products with it as
    // their barcode ("barcode <> ''" repeats the barcode index's condition, so that the index
    // answers; min() instead of ORDER BY ... LIMIT 1 needs no sorter). Both through an index.
    auto q = (*lease).prepare(
        "SELECT p.code, p.barcode, p.description, p.unit, p.policy, "
        "(SELECT COALESCE(SUM(b.quantity_milli), 0) FROM balances b "
        "WHERE b.branch = ?1 AND b.stock_cc = ?2 AND b.product = p.code) "
        "FROM products p WHERE p.code = COALESCE((SELECT code FROM products WHERE code = ?3), "
        "(SELECT min(code) FROM products WHERE barcode = ?3 AND barcode <> ''))");
    q.bind(1, branch).bind(2, stockCostCentre).bind(3, codeOrBarcode);
    if (!q.step())
        return std::nullopt;
    return ProductBalance{Product{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)}, q.integer(5)};
}

std::vector<CostCentre> StockStore::costCentres(std::int32_t branch)
{
    checkNotLost();
    auto lease = pool_->read();
    auto q = (*lease).prepare(
        "SELECT code, description FROM cost_centres WHERE branch = ?1 ORDER BY code");
    q.bind(1, branch);
    std::vector<CostCentre> out;
    while (q.step())
        out.push_back({q.text(0), q.text(1)});
    return out;
}

Milli StockStore::balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                             const std::string& stockCostCentre)
{
    checkNotLost();
    // One statement, so one state of the database without a transaction around it: the row of
    // the OP for a product managed by project (?5), the sum over its rows otherwise.
    auto lease = pool_->read();
    auto q = (*lease).prepare(
        "SELECT CASE WHEN p.policy = ?5 THEN (SELECT b.quantity_milli FROM balances b "
        "WHERE b.branch = ?1 AND b.stock_cc = ?2 AND b.product = p.code AND b.op = ?4) "
        "ELSE (SELECT SUM(b.quantity_milli) FROM balances b "
        "WHERE b.branch = ?1 AND b.stock_cc = ?2 AND b.product = p.code) END "
        "FROM products p WHERE p.code = ?3");
    q.bind(1, branch).bind(2, stockCostCentre).bind(3, product).bind(4, plat::trimBlanks(op));
    q.bind(5, std::string_view(kPolicyProject));
    return q.step() && !q.isNull(0) ? q.integer(0) : 0;
}

namespace {

// The checks and the change of one write-off, inside the caller's write transaction. A refusal
// changes nothing.
WriteOffResult applyWriteOff(Connection& db, const WriteOff& request, Milli quantity)
{
    const auto product = productByCode(db, request.product);
    if (!product)
        return WriteOffResult::ProductNotFound;
    if (request.stockCostCentre.empty())
        return WriteOffResult::StockCostCentreMissing;
    {
        auto q = db.prepare("SELECT 1 FROM cost_centres WHERE branch = ?1 AND code = ?2");
        q.bind(1, request.branch).bind(2, request.destination);
        if (!q.step())
            return WriteOffResult::InvalidDestination;
    }

    const std::string op = std::string(plat::trimBlanks(request.op));
    const bool perOp = protocol::isProjectPolicy(product->policy);
    if (perOp && op.empty())
        return WriteOffResult::OpRequired;

    // Stock without project policy is kept in one row (op ''); the OP typed is only logged.
    const std::string balanceOp = perOp ? op : std::string();
    if (balanceIn(db, request.branch, request.stockCostCentre, product->code, balanceOp) < quantity)
        return WriteOffResult::InsufficientBalance;

    {
        // The balance guard repeats the check in the statement itself.
        auto q = db.prepare("UPDATE balances SET quantity_milli = quantity_milli - ?5 "
                            "WHERE branch = ?1 AND stock_cc = ?2 AND product = ?3 AND op = ?4 "
                            "AND quantity_milli >= ?5");
        q.bind(1, request.branch).bind(2, request.stockCostCentre).bind(3, product->code);
        q.bind(4, balanceOp).bind(5, quantity);
        q.run();
    }
    if (db.changes() != 1)
        return WriteOffResult::InsufficientBalance;

    auto q = db.prepare("INSERT INTO write_offs (created_at, branch, product, quantity_milli, "
                        "destination, op, stock_cc, write_off_id, collector) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULLIF(?8, ''), ?9)");
    q.bind(1, utcNow()).bind(2, request.branch).bind(3, product->code).bind(4, quantity);
    q.bind(5, request.destination).bind(6, op).bind(7, request.stockCostCentre);
    q.bind(8, request.key).bind(9, request.collector);
    q.run();
    return WriteOffResult::Recorded;
}

// What tells one write-off from another under the same identity: the arguments as the server
// reads them (the quantity as a number, so "2,5" and "2.5" are one).
std::string requestPrint(const WriteOff& w, Milli quantity)
{
    std::string out = std::to_string(w.branch);
    for (const std::string& part : {std::to_string(quantity), w.product, w.destination,
                                    std::string(plat::trimBlanks(w.op)), w.stockCostCentre}) {
        out += '\x1f';
        out += part;
    }
    return out;
}

// A write-off with its identity, if it has one: the repeat of an identity already answered gets
// that answer and changes nothing (a repeat that came while its first was in the same commit
// finds it too); an identity answered for other arguments is refused; a new one is applied and
// its answer kept, refusals too.
WriteOffOutcome applyKeyedWriteOff(Connection& db, const WriteOff& request, Milli quantity)
{
    if (request.key.empty()) {
        const WriteOffResult r = applyWriteOff(db, request, quantity);
        return {r, writeOffMessage(r)};
    }
    const std::string print = requestPrint(request, quantity);
    {
        auto q = db.prepare("SELECT request, answer FROM write_off_keys WHERE key = ?1");
        q.bind(1, request.key);
        if (q.step()) {
            if (q.text(0) != print)
                return {WriteOffResult::KeyReused, writeOffMessage(WriteOffResult::KeyReused)};
            const std::string answer = q.text(1);
            return {answer == writeOffMessage(WriteOffResult::Recorded) ? WriteOffResult::Recorded
                                                                         : WriteOffResult::RefusedBefore,
                    answer, true};
        }
    }
    const WriteOffResult r = applyWriteOff(db, request, quantity);
    auto q = db.prepare("INSERT INTO write_off_keys (key, request, answer, created_at) VALUES (?1, ?2, ?3, ?4)");
    q.bind(1, request.key).bind(2, print).bind(3, writeOffMessage(r)).bind(4, utcNow());
    q.run();
    return {r, writeOffMessage(r)};
}

} // namespace

// A write-off waiting for its turn in a commit.
struct StockStore::PendingWriteOff {
    const WriteOff* request = nullptr;
    Milli quantity = 0;
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
    WriteOffOutcome outcome;
    std::exception_ptr error;
    bool done = false;
};

WriteOffResult StockStore::writeOff(const WriteOff& request)
{
    return recordWriteOff(request).result;
}

WriteOffOutcome StockStore::recordWriteOff(const WriteOff& request)
{
    // Refusals that depend on nothing but the arguments are the same for every repeat.
    if (const WriteOffResult textFault = checkTexts(request); textFault != WriteOffResult::Recorded)
        return {textFault, writeOffMessage(textFault)};
    const auto quantity = parseQuantity(request.quantityText);
    if (!quantity || *quantity <= 0)
        return {WriteOffResult::InvalidQuantity, writeOffMessage(WriteOffResult::InvalidQuantity)};
    checkNotLost();

    // Group commit: write-offs that arrive while a commit is being written wait for it, and the
    // next one to get the turn writes all of them in one transaction, each in a savepoint of its
    // own, with one flush to disk. Every one is checked against the balance its predecessors left.
    PendingWriteOff mine;
    mine.request = &request;
    mine.quantity = *quantity;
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

void StockStore::commitBatch(const std::vector<PendingWriteOff*>& batch)
{
    try {
        auto lease = pool_->take();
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
                p->outcome = applyKeyedWriteOff(db, *p->request, p->quantity);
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
        // write-off that is in the file at the path once committed.
        checkStillAtPath();
        started->commit();
        checkStillAtPath();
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

} // namespace stock
