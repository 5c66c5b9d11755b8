// The store on PostgreSQL: one database that several server processes share. Each write-off is a
// transaction of its own on a connection of this process's pool: the balance's row is locked by
// its UPDATE until the commit, so write-offs through different processes queue on the row and
// each checks the balance the one before left. "OK" only once COMMIT returned.

#include "demo_data.h"
#include "pg_db.h"
#include "store_engine.h"
#include "store_sql.h"

#include <mutex>

namespace stock {

namespace {

// A deadlock or a serialisation failure rolls the transaction back; it is tried again this many
// times before the write-off is answered 503.
constexpr int kRetries = 3;

// Serialises the migrations of processes starting together (pg_advisory_xact_lock's key).
constexpr long long kMigrationLock = 0x436f6c6574L;

[[noreturn]] void unavailable(const pg::Error& e)
{
    switch (e.kind()) {
    case pg::Error::Kind::ReadOnly:
        throw StoreUnavailable(StoreUnavailable::Reason::ReadOnly, e.what());
    case pg::Error::Kind::Retry:
        throw StoreUnavailable(StoreUnavailable::Reason::Busy, e.what());
    case pg::Error::Kind::Unreachable:
    case pg::Error::Kind::Resources:
        throw StoreUnavailable(StoreUnavailable::Reason::Unreachable, e.what());
    case pg::Error::Kind::Other:
        break;
    }
    throw std::runtime_error(std::string("PostgreSQL: ") + e.what());
}

class PgEngine : public StoreEngine {
public:
    PgEngine(std::string uri, NewDatabase fill);

    std::optional<ProductBalance> lookup(std::int32_t branch, std::string_view stockCostCentre,
                                         std::string_view codeOrBarcode) override
    {
        return withConnection([&](pg::Connection& db) { return sql::lookup(db, branch, stockCostCentre, codeOrBarcode); });
    }

    std::vector<CostCentre> costCentres(std::int32_t branch) override
    {
        return withConnection([&](pg::Connection& db) { return sql::costCentres(db, branch); });
    }

    Milli balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                     const std::string& stockCostCentre) override
    {
        return withConnection(
            [&](pg::Connection& db) { return sql::balanceFor(db, branch, product, op, stockCostCentre); });
    }

    WriteOffOutcome recordWriteOff(const WriteOff& request, Milli quantity) override;

    void checkHealth() override
    {
        // A standby, or a database set to read only, answers but takes no write-off.
        const bool writable = withConnection([](pg::Connection& db) {
            auto q = db.prepare("SELECT NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off'");
            return q.step() && q.text(0) == "t";
        });
        if (!writable)
            throw StoreUnavailable(StoreUnavailable::Reason::ReadOnly, "o banco de dados só aceita leituras");
    }

    std::size_t importCsv(ImportTable table, std::string_view csvText) override
    {
        return withConnection([&](pg::Connection& db) { return stock::importCsv(db, table, csvText); });
    }

    std::string exportWriteOffs(const std::string& since) override
    {
        return withConnection([&](pg::Connection& db) { return stock::exportWriteOffs(db, since); });
    }

private:
    // The process's connections: one per request in flight, kept for the next while they work.
    // A connection that broke is dropped; the next request connects anew, so the store serves
    // again by itself once the database is back.
    class Lease {
    public:
        Lease(PgEngine& engine, std::unique_ptr<pg::Connection> c) : engine_(engine), conn_(std::move(c)) {}
        ~Lease() { engine_.giveBack(std::move(conn_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        pg::Connection& operator*() { return *conn_; }

    private:
        PgEngine& engine_;
        std::unique_ptr<pg::Connection> conn_;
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
        return Lease(*this, std::make_unique<pg::Connection>(uri_));
    }

    void giveBack(std::unique_ptr<pg::Connection> c)
    {
        if (!c || !c->usable())
            return;
        std::lock_guard lock(mutex_);
        if (idle_.size() < kMaxIdle)
            idle_.push_back(std::move(c));
    }

    template <class F>
    auto withConnection(F work) -> decltype(work(std::declval<pg::Connection&>()))
    {
        try {
            auto lease = take();
            return work(*lease);
        } catch (const pg::Error& e) {
            unavailable(e);
        }
    }

    void migrate(NewDatabase fill);

    static constexpr std::size_t kMaxIdle = 32;
    std::string uri_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<pg::Connection>> idle_;
};

PgEngine::PgEngine(std::string uri, NewDatabase fill) : uri_(std::move(uri))
{
    pg::checkNoPassword(uri_);
    try {
        migrate(fill);
    } catch (const pg::Error& e) {
        throw std::runtime_error("banco de dados " + pg::shownUri(uri_) + ": " + e.what());
    }
}

void PgEngine::migrate(NewDatabase fill)
{
    auto lease = take();
    pg::Connection& db = *lease;
    // Each version in a transaction of its own, with its record; processes starting together
    // take turns, and the second finds the work done.
    for (const sql::Migration& m : sql::kMigrations) {
        pg::WriteTransaction tx(db);
        db.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
        db.exec("CREATE TABLE IF NOT EXISTS schema_versions (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
        std::int64_t newest = 0;
        {
            auto q = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_versions");
            if (q.step())
                newest = q.integer(0);
        }
        if (newest > sql::kSchemaVersion)
            throw pg::Error(pg::Error::Kind::Other, "o esquema está na versão " + std::to_string(newest)
                                                        + ", que este servidor não conhece");
        if (newest >= m.version)
            continue;
        db.exec(m.postgres);
        if (m.version == 1 && fill == NewDatabase::Demo)
            seedDemoData(db);
        auto q = db.prepare("INSERT INTO schema_versions (version, applied_at) VALUES (?1, ?2)");
        q.bind(1, m.version).bind(2, sql::utcNow());
        q.run();
        tx.commit();
    }
    sql::forgetOldRefusals(db);
}

WriteOffOutcome PgEngine::recordWriteOff(const WriteOff& request, Milli quantity)
{
    for (int attempt = 0;; ++attempt) {
        bool committing = false;
        try {
            auto lease = take();
            pg::Connection& db = *lease;
            pg::WriteTransaction tx(db);
            WriteOffOutcome outcome = sql::applyKeyedWriteOff(db, request, quantity);
            committing = true;
            tx.commit();
            return outcome;
        } catch (const pg::Error& e) {
            if (e.kind() == pg::Error::Kind::Retry && attempt < kRetries)
                continue;
            // The COMMIT went out and no answer came back: it may or may not have been done.
            if (committing && e.kind() == pg::Error::Kind::Unreachable)
                throw StoreUnavailable(StoreUnavailable::Reason::Unconfirmed, e.what());
            unavailable(e);
        }
    }
}

} // namespace

std::unique_ptr<StoreEngine> openPostgresStore(const std::string& uri, NewDatabase fill)
{
    return std::make_unique<PgEngine>(uri, fill);
}

} // namespace stock
