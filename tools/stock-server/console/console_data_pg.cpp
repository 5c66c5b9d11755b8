// The office console on a PostgreSQL stock database that several server processes share: the
// shared statements (console_sql.h) on connections of the console's own. The users are one list
// for every instance on the database, and every page reads what any instance wrote.
#include "console_data.h"
#include "console_sql.h"

#include "pg_db.h"
#include "sqlite_db.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace stock::console {

namespace {

// Connections to the database, one per page being answered, kept for the next ones. One that
// broke is dropped; the next page connects anew, so the console serves again by itself once the
// database is back.
class PgConnectionPool {
public:
    explicit PgConnectionPool(std::string uri) : uri_(std::move(uri)) { pg::checkNoPassword(uri_); }

    void withConnection(const std::function<void(pg::Connection&)>& work)
    {
        for (bool again = true;; again = false) {
            std::unique_ptr<pg::Connection> c;
            {
                std::lock_guard lock(mutex_);
                if (!idle_.empty()) {
                    c = std::move(idle_.back());
                    idle_.pop_back();
                }
            }
            const bool kept = c != nullptr;
            const auto started = std::chrono::steady_clock::now();
            try {
                if (!c)
                    c = std::make_unique<pg::Connection>(uri_);
                work(*c);
            } catch (const pg::Error& e) {
                // A kept connection that fails at once died while it waited (the database
                // restarted): the others kept with it went too, and the work is tried once on a
                // new connection. Nothing was committed on the dead one.
                const bool diedWhileKept = kept && e.kind() == pg::Error::Kind::Unreachable && e.sqlState() != "57014"
                                           && std::chrono::steady_clock::now() - started < std::chrono::seconds(1);
                if (again && diedWhileKept) {
                    std::lock_guard lock(mutex_);
                    idle_.clear();
                    continue;
                }
                const std::string what = "banco de dados " + pg::shownUri(uri_) + ": " + e.what();
                if (e.kind() == pg::Error::Kind::Unreachable)
                    throw DatabaseUnavailable(what);
                throw std::runtime_error(what);
            }
            if (!c->usable())
                return;
            std::lock_guard lock(mutex_);
            if (idle_.size() < kMaxIdle)
                idle_.push_back(std::move(c));
            return;
        }
    }

private:
    static constexpr std::size_t kMaxIdle = 8;
    std::string uri_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<pg::Connection>> idle_;
};

class PgConsoleData final : public sql::SqlConsoleData<PgConnectionPool, pg::Connection> {
public:
    explicit PgConsoleData(const std::string& uri) : SqlConsoleData(sql::kPostgres, uri) {}

    // The import's own errors (CsvError) go through as they are; the database refusing it is told
    // as on SQLite, as the page shows it.
    std::size_t importCsv(ImportTable table, std::string_view csvText) override
    {
        std::size_t rows = 0;
        db_.withConnection([&](pg::Connection& db) {
            try {
                rows = stock::importCsv(db, table, csvText);
            } catch (const pg::Error& e) {
                if (e.kind() == pg::Error::Kind::Other)
                    throw DbError(e.what());
                throw;
            }
        });
        return rows;
    }
};

} // namespace

std::unique_ptr<ConsoleData> postgresConsoleData(const std::string& uri)
{
    return std::make_unique<PgConsoleData>(uri);
}

std::unique_ptr<ConsoleData> consoleDataFor(const std::string& db)
{
    return pg::isUri(db) ? postgresConsoleData(db) : sqliteConsoleData(db);
}

} // namespace stock::console
