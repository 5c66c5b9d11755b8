// The store on PostgreSQL: one database that several server processes share. Each write-off is a
// transaction of its own on a connection of this process's pool: the balance's row is locked by
// its UPDATE until the commit, so write-offs through different processes queue on the row and
// each checks the balance the one before left. "OK" only once COMMIT returned.
#include "store/postgresql/pg_store.h"

#include "store/demo_data.h"
#include "store/store_sql.h"
#include "store/transfer.h"

#include "db/postgresql/pg_db.h"

#include <atomic>
#include <chrono>
#include <optional>

namespace stock {

namespace {

// A deadlock or a serialisation failure rolls the transaction back; it is tried again this many
// times before the write-off is answered 503.
constexpr int kRetries = 3;

// After a round trip found the database out of reach, requests in the next moment are answered
// 503 at once instead of each waiting out the bound again: with every connection of the pool
// waiting on a frozen database, the requests behind them would wait for a connection and be
// answered busy, not unavailable. After that, the next request tries the database again.
constexpr std::chrono::milliseconds kFailFast{500};

// Serialises the migrations of processes starting together (pg_advisory_xact_lock's key).
constexpr long long kMigrationLock = 0x436f6c6574L;

[[noreturn]] void unavailable(const pg::Error& e)
{
    using Reason = StoreUnavailable::Reason;
    switch (e.kind()) {
    case pg::Error::Kind::ReadOnly:
        throw StoreUnavailable(Reason::ReadOnly, e.what());
    case pg::Error::Kind::Retry:
    case pg::Error::Kind::TimedOut:
        throw StoreUnavailable(Reason::Waited, e.what());
    case pg::Error::Kind::PoolFull:
        throw StoreUnavailable(Reason::NoConnection, e.what());
    // Refused with none of its connections open (with some, the pool waits for one of them): to
    // this instance the database is not there now (starting up, shutting down, or every
    // connection the role may have taken by others). No outage of the instance: the next
    // request asks again at once.
    case pg::Error::Kind::Refused:
        throw StoreUnavailable(Reason::Unreachable, e.what());
    case pg::Error::Kind::Resources:
        throw StoreUnavailable(e.diskFull() ? Reason::DiskFull : Reason::Unreachable, e.what());
    case pg::Error::Kind::Unreachable:
        throw StoreUnavailable(Reason::Unreachable, e.what());
    case pg::Error::Kind::Other:
        break;
    }
    throw std::runtime_error(std::string("PostgreSQL: ") + e.what());
}

using Clock = std::chrono::steady_clock;

class PgEngine : public StoreEngine {
public:
    PgEngine(std::string uri, NewDatabase fill, PgSettings settings);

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

    // The reads for an event loop: the statement sent on a connection of the pool whose socket
    // the loop watches, the loop serving others meanwhile.
    void lookupLater(EventLoop& loop, std::int32_t branch, std::string_view stockCostCentre,
                     std::string_view codeOrBarcode, ReadDone<std::optional<ProductBalance>> done) override
    {
        pg::Query q(sql::kLookup);
        sql::bindLookup(q, branch, stockCostCentre, codeOrBarcode);
        readLater(loop, std::move(q), std::move(done), [](pg::Rows& rows) { return sql::lookupRow(rows); });
    }

    void costCentresLater(EventLoop& loop, std::int32_t branch, ReadDone<std::vector<CostCentre>> done) override
    {
        pg::Query q(sql::kCostCentres);
        sql::bindCostCentres(q, branch);
        readLater(loop, std::move(q), std::move(done), [](pg::Rows& rows) { return sql::costCentreRows(rows); });
    }

    void balanceForLater(EventLoop& loop, std::int32_t branch, const std::string& product, const std::string& op,
                         const std::string& stockCostCentre, ReadDone<Milli> done) override
    {
        pg::Query q(sql::kBalanceFor);
        sql::bindBalanceFor(q, branch, product, op, stockCostCentre);
        readLater(loop, std::move(q), std::move(done), [](pg::Rows& rows) { return sql::balanceRow(rows); });
    }

    // Several round trips in a transaction, rare (a monitor's every few seconds): the blocking
    // check on a thread of the pool's.
    void checkHealthLater(EventLoop& loop, ReadDone<bool> done) override
    {
        pool_.blockingLater(loop, [this] { checkHealth(); }, [done = std::move(done)](std::exception_ptr error) {
            done({!error, error});
        });
    }

    WriteOffOutcome recordWriteOff(const WriteOff& request, Milli quantity) override;

    // What a write-off would meet now: the database out of reach, taking only reads, or unable to
    // extend a file (its disk full). The last is asked by writing a row into a temporary table
    // of the check's own, which needs a new page on the disk, and rolling it back: nothing stays.
    void checkHealth() override
    {
        withConnection([](pg::Connection& db) {
            pg::WriteTransaction tx(db);
            {
                // A standby, or a database set to read only, answers but takes no write-off.
                auto q = db.prepare(
                    "SELECT NOT pg_is_in_recovery() AND current_setting('transaction_read_only') = 'off'");
                if (!q.step() || q.text(0) != "t")
                    throw StoreUnavailable(StoreUnavailable::Reason::ReadOnly, "o banco de dados só aceita leituras");
            }
            db.exec("CREATE TEMP TABLE saude_disco (x TEXT) ON COMMIT DROP; INSERT INTO saude_disco VALUES ('x')");
        });
    }

    // Commands' work, on a connection of its own without the serving bounds: a big file or a long
    // log takes the time it takes.
    ImportCount importCsv(ImportTable table, std::string_view csvText) override
    {
        return withOwnConnection([&](pg::Connection& db) { return stock::importCsv(db, table, csvText); });
    }

    std::string exportWriteOffs(const std::string& since) override
    {
        return withOwnConnection([&](pg::Connection& db) { return stock::exportWriteOffs(db, since); });
    }

private:
    using Lease = pg::ConnectionPool::Lease;

    std::unique_ptr<Lease> take(pg::ConnectionPool::Use use)
    {
        if (recentlyUnreachable())
            throw StoreUnavailable(StoreUnavailable::Reason::Unreachable, "o PostgreSQL estava fora de alcance há instantes");
        return pool_.take(use);
    }

    template <class F>
    auto withConnection(F work, pg::ConnectionPool::Use use = pg::ConnectionPool::Use::Read)
        -> decltype(work(std::declval<pg::Connection&>()))
    {
        if (recentlyUnreachable())
            throw StoreUnavailable(StoreUnavailable::Reason::Unreachable, "o PostgreSQL estava fora de alcance há instantes");
        try {
            return pool_.withConnection(work, use);
        } catch (const pg::Error& e) {
            noteFailure(e);
            unavailable(e);
        }
    }

    // A read for an event loop: the same fast failure, the same errors as withConnection().
    template <class T, class Read>
    void readLater(EventLoop& loop, pg::Query query, ReadDone<T> done, Read read)
    {
        if (recentlyUnreachable()) {
            done({T{}, std::make_exception_ptr(StoreUnavailable(StoreUnavailable::Reason::Unreachable,
                                                                "o PostgreSQL estava fora de alcance há instantes"))});
            return;
        }
        pool_.queryLater(loop, std::move(query),
                         [this, done = std::move(done), read](pg::Rows rows, std::exception_ptr error) {
                             ReadResult<T> r;
                             try {
                                 try {
                                     if (error)
                                         std::rethrow_exception(error);
                                     r.value = read(rows);
                                 } catch (const pg::Error& e) {
                                     noteFailure(e);
                                     unavailable(e);
                                 }
                             } catch (...) {
                                 r.error = std::current_exception();
                             }
                             done(std::move(r));
                         });
    }

    template <class F>
    auto withOwnConnection(F work) -> decltype(work(std::declval<pg::Connection&>()))
    {
        try {
            pg::Connection db(uri_, pg::Bounds::unbounded());
            return work(db);
        } catch (const pg::Error& e) {
            unavailable(e);
        }
    }

    bool recentlyUnreachable() const
    {
        const auto at = unreachableAt_.load(std::memory_order_relaxed);
        return at != 0 && Clock::now().time_since_epoch().count() - at < kFailFastTicks;
    }

    // Only a database out of reach makes the next moment's requests answer at once: a lock waited
    // for, a statement cancelled, a connection refused or none free concern one request. And only
    // one that let a request wait out the bound (frozen, behind a broken network): one that fails
    // at once (stopped, or a connection that broke while this process was frozen itself) costs
    // the next request no wait.
    void noteFailure(const pg::Error& e)
    {
        if (e.kind() == pg::Error::Kind::Unreachable && e.waitedOut())
            unreachableAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    static constexpr Clock::rep kFailFastTicks = std::chrono::duration_cast<Clock::duration>(kFailFast).count();
    // When a round trip last found the database out of reach (steady clock ticks; 0: never).
    std::atomic<Clock::rep> unreachableAt_{0};

    void migrate(NewDatabase fill);

    std::string uri_;
    PgSettings settings_;
    // The process's connections: one per request in flight, kept for the next while they work.
    // Write-offs leave two to lookups, and lookups (as many in flight as there are connections)
    // leave the others to write-offs only as they finish.
    pg::ConnectionPool pool_;
};

PgEngine::PgEngine(std::string uri, NewDatabase fill, PgSettings settings)
    : uri_(uri), settings_(std::move(settings)), pool_(std::move(uri), settings_.connections, 2)
{
    try {
        migrate(fill);
    } catch (const pg::Error& e) {
        throw std::runtime_error("banco de dados " + pg::shownUri(uri_) + ": " + e.what());
    }
}

void PgEngine::migrate(NewDatabase fill)
{
    // Without the serving bounds: building an index on a big table takes what it takes, and says
    // now and then that it is at it.
    std::string step;
    pg::Connection db(uri_, pg::Bounds::unbounded([&](int seconds) {
        if (settings_.progress && !step.empty())
            settings_.progress("esquema: " + step + " em andamento há " + std::to_string(seconds) + " s");
    }));
    // Each version in a transaction of its own, with its record; processes starting together
    // take turns, and the second finds the work done.
    for (const sql::Migration& m : sql::kMigrations) {
        step = "a espera da vez de migrar";
        pg::WriteTransaction tx(db);
        db.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
        db.exec("CREATE TABLE IF NOT EXISTS schema_versions (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
        db.exec(sql::kCompatibilityTable);
        std::int64_t newest = 0;
        {
            auto q = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_versions");
            if (q.step())
                newest = q.integer(0);
        }
        if (newest > sql::kSchemaVersion) {
            // Migrated by a newer server: served as it is when that one marked it as working with
            // servers of this version (several instances upgraded one at a time).
            if (!sql::worksOn(db, newest))
                throw pg::Error(pg::Error::Kind::Other, "o esquema está na versão " + std::to_string(newest)
                                                            + ", que este servidor não conhece");
            tx.commit();
            if (settings_.progress)
                settings_.progress("esquema na versão " + std::to_string(newest) + ", mais nova que a deste servidor ("
                                   + std::to_string(sql::kSchemaVersion) + "), e compatível com ela");
            return;
        }
        sql::recordCompatibility(db, newest);
        if (newest >= m.version) {
            tx.commit();
            continue;
        }
        step = "versão " + std::to_string(m.version) + " (" + m.summary + ")";
        const auto started = Clock::now();
        db.exec(m.postgres);
        if (m.version == 1 && fill == NewDatabase::Demo)
            seedDemoData(db);
        auto q = db.prepare("INSERT INTO schema_versions (version, applied_at) VALUES (?1, ?2)");
        q.bind(1, m.version).bind(2, sql::utcNow());
        q.run();
        sql::recordCompatibility(db, m.version);
        tx.commit();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        if (settings_.progress && took >= 1000)
            settings_.progress("esquema: versão " + std::to_string(m.version) + " aplicada em "
                               + std::to_string(took / 1000) + "," + std::to_string(took % 1000 / 100) + " s");
    }
    step = "limpeza das respostas antigas";
    sql::forgetOldRefusals(db);
}

WriteOffOutcome PgEngine::recordWriteOff(const WriteOff& request, Milli quantity)
{
    bool staleTried = false;
    for (int attempt = 0;; ++attempt) {
        bool committing = false;
        bool claimed = false;
        const auto started = Clock::now();
        std::unique_ptr<Lease> lease;
        try {
            lease = take(pg::ConnectionPool::Use::Write);
            pg::Connection& db = **lease;
            pg::WriteTransaction tx(db);
            WriteOffOutcome outcome = sql::applyKeyedWriteOff(db, request, quantity, &claimed);
            committing = true;
            tx.commit();
            return outcome;
        } catch (const pg::Error& e) {
            if (e.kind() == pg::Error::Kind::Retry && attempt < kRetries)
                continue;
            // Before its COMMIT, a transaction on a connection that died is rolled back by the
            // database: trying it again changes nothing twice.
            if (!committing && !staleTried && pg::ConnectionPool::diedWhileKept(lease.get(), started, e)) {
                staleTried = true;
                lease.reset();
                pool_.dropKept();
                continue;
            }
            noteFailure(e);
            // The identity's claim waited for another write-off's under the same identity (a
            // repeat sent on by a proxy while the first is still on its way): that one may yet
            // be recorded.
            if (!claimed && !request.key.empty() && e.kind() == pg::Error::Kind::TimedOut)
                throw StoreUnavailable(StoreUnavailable::Reason::Pending, e.what());
            // The COMMIT went out and no answer came back: it may or may not have been done.
            if (committing && e.kind() == pg::Error::Kind::Unreachable)
                throw StoreUnavailable(StoreUnavailable::Reason::Unconfirmed, e.what());
            unavailable(e);
        }
    }
}

} // namespace

SchemaAt postgresSchemaAt(const std::string& uri)
{
    try {
        pg::Connection db(uri, pg::Bounds::unbounded());
        const auto missing = [&](const char* table) {
            auto q = db.prepare(std::string("SELECT to_regclass('") + table + "') IS NULL");
            return !q.step() || q.text(0) == "t";
        };
        SchemaAt at;
        if (missing("schema_versions"))
            return at;
        {
            auto q = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_versions");
            at.version = q.step() ? static_cast<int>(q.integer(0)) : 0;
        }
        if (!missing("schema_compatibility"))
            at.oldestServer = sql::oldestServerOn(db, at.version);
        return at;
    } catch (const pg::Error& e) {
        throw std::runtime_error("banco de dados " + pg::shownUri(uri) + ": " + e.what());
    }
}

std::unique_ptr<StoreEngine> openPostgresStore(const std::string& uri, NewDatabase fill, PgSettings settings)
{
    return std::make_unique<PgEngine>(uri, fill, std::move(settings));
}

} // namespace stock
