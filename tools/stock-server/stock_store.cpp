#include "stock_store.h"

#include "demo_data.h"

#include "platform/ascii.h"

#include <chrono>
#include <ctime>

namespace stock {

namespace {

constexpr int kSchemaVersion = 1;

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

std::string utcNow()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void configure(Connection& db)
{
    db.exec("PRAGMA foreign_keys = ON");
    db.exec("PRAGMA synchronous = NORMAL");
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
    }
    return "Erro desconhecido";
}

// The connection of the read() running on this thread, and its pool.
thread_local Connection* readingOn = nullptr;
thread_local const void* readingPool = nullptr;

// One connection per request in flight: SQLite connections must not be shared between threads
// mid-statement, and separate connections let reads run while a write-off holds the lock.
class StockStore::Pool {
public:
    explicit Pool(std::string path) : path_(std::move(path)) {}

    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
        // The connection of a read() in progress, lent again.
        Lease(Pool& pool, Connection& reading) : pool_(pool), reading_(&reading) {}
        ~Lease()
        {
            if (conn_)
                pool_.giveBack(std::move(conn_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() { return reading_ ? *reading_ : *conn_; }

    private:
        Pool& pool_;
        std::unique_ptr<Connection> conn_;
        Connection* reading_ = nullptr;
    };

    Lease take()
    {
        if (readingOn && readingPool == this)
            return Lease(*this, *readingOn);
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

private:
    void giveBack(std::unique_ptr<Connection> c)
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(c));
    }

    std::string path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

StockStore::StockStore(std::string path, NewDatabase fill) : pool_(std::make_unique<Pool>(std::move(path)))
{
    auto lease = pool_->take();
    Connection& db = *lease;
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
        if (fill == NewDatabase::Demo)
            seedDemoData(db);
        db.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    } else if (version != kSchemaVersion) {
        throw DbError("database schema version " + std::to_string(version)
                      + " is not supported by this server");
    }
    tx.commit();
}

StockStore::~StockStore() = default;

void StockStore::read(const std::function<void()>& lookup)
{
    if (readingOn && readingPool == pool_.get()) {
        lookup();
        return;
    }
    auto lease = pool_->take();
    Connection& db = *lease;
    db.prepare("BEGIN").run();
    readingOn = &db;
    readingPool = pool_.get();
    try {
        lookup();
    } catch (...) {
        readingOn = nullptr;
        readingPool = nullptr;
        db.prepare("ROLLBACK").run();
        throw;
    }
    readingOn = nullptr;
    readingPool = nullptr;
    db.prepare("COMMIT").run();
}

void StockStore::withConnection(const std::function<void(Connection&)>& work)
{
    auto lease = pool_->take();
    work(*lease);
}

std::optional<Product> StockStore::findProduct(const std::string& codeOrBarcode)
{
    if (codeOrBarcode.empty())
        return std::nullopt;
    auto lease = pool_->take();
    Connection& db = *lease;
    if (auto p = productByCode(db, codeOrBarcode))
        return p;
    auto q = db.prepare("SELECT code, barcode, description, unit, policy FROM products "
                        "WHERE barcode = ?1 ORDER BY code LIMIT 1");
    q.bind(1, codeOrBarcode);
    if (!q.step())
        return std::nullopt;
    return Product{q.text(0), q.text(1), q.text(2), q.text(3), q.text(4)};
}

std::vector<CostCentre> StockStore::costCentres(std::int32_t branch)
{
    auto lease = pool_->take();
    auto q = (*lease).prepare(
        "SELECT code, description FROM cost_centres WHERE branch = ?1 ORDER BY code");
    q.bind(1, branch);
    std::vector<CostCentre> out;
    while (q.step())
        out.push_back({q.text(0), q.text(1)});
    return out;
}

Milli StockStore::totalBalance(std::int32_t branch, const std::string& stockCostCentre,
                               const std::string& product)
{
    auto lease = pool_->take();
    auto q = (*lease).prepare("SELECT COALESCE(SUM(quantity_milli), 0) FROM balances "
                              "WHERE branch = ?1 AND stock_cc = ?2 AND product = ?3");
    q.bind(1, branch).bind(2, stockCostCentre).bind(3, product);
    return q.step() ? q.integer(0) : 0;
}

Milli StockStore::balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                             const std::string& stockCostCentre)
{
    std::optional<Product> p;
    {
        auto lease = pool_->take();
        p = productByCode(*lease, product);
        if (p && p->policy == kPolicyProject)
            return balanceIn(*lease, branch, stockCostCentre, product, std::string(plat::trimBlanks(op)));
    }
    if (!p)
        return 0;
    return totalBalance(branch, stockCostCentre, product);
}

WriteOffResult StockStore::writeOff(const WriteOff& request)
{
    const auto quantity = parseQuantity(request.quantityText);
    if (!quantity || *quantity <= 0)
        return WriteOffResult::InvalidQuantity;

    auto lease = pool_->take();
    Connection& db = *lease;
    WriteTransaction tx(db);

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
    const bool perOp = product->policy == kPolicyProject;
    if (perOp && op.empty())
        return WriteOffResult::OpRequired;

    // Stock without project policy is kept in one row (op ''); the OP typed is only logged.
    const std::string balanceOp = perOp ? op : std::string();
    if (balanceIn(db, request.branch, request.stockCostCentre, product->code, balanceOp) < *quantity)
        return WriteOffResult::InsufficientBalance;

    {
        // The balance guard repeats the check in the statement itself.
        auto q = db.prepare("UPDATE balances SET quantity_milli = quantity_milli - ?5 "
                            "WHERE branch = ?1 AND stock_cc = ?2 AND product = ?3 AND op = ?4 "
                            "AND quantity_milli >= ?5");
        q.bind(1, request.branch).bind(2, request.stockCostCentre).bind(3, product->code);
        q.bind(4, balanceOp).bind(5, *quantity);
        q.run();
    }
    if (db.changes() != 1)
        return WriteOffResult::InsufficientBalance;

    {
        auto q = db.prepare("INSERT INTO write_offs (created_at, branch, product, quantity_milli, "
                            "destination, op, stock_cc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        q.bind(1, utcNow()).bind(2, request.branch).bind(3, product->code).bind(4, *quantity);
        q.bind(5, request.destination).bind(6, op).bind(7, request.stockCostCentre);
        q.run();
    }
    tx.commit();
    return WriteOffResult::Recorded;
}

} // namespace stock
