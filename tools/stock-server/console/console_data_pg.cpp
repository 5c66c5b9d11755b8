// The office console on a PostgreSQL stock database that several server processes share: the
// shared statements (console_sql.h) on connections of the console's own. The users are one list
// for every instance on the database, and every page reads what any instance wrote.
#include "console/console_data.h"
#include "console/console_sql.h"

#include "db/postgresql/pg_db.h"
#include "db/sqlite/sqlite_db.h"

#include <functional>
#include <memory>

namespace stock::console {

namespace {

// The database's connections, one per page being answered, kept for the next ones.
class PgConnectionPool {
public:
    // Two connections: the office's pages are few, and the instance's own pool is sized apart.
    explicit PgConnectionPool(std::string uri) : uri_(uri), pool_(std::move(uri), 2) {}

    void withConnection(const std::function<void(pg::Connection&)>& work)
    {
        try {
            pool_.withConnection(work);
        } catch (const pg::Error& e) {
            const std::string what = "banco de dados " + pg::shownUri(uri_) + ": " + e.what();
            if (e.kind() != pg::Error::Kind::Other && e.kind() != pg::Error::Kind::ReadOnly)
                throw DatabaseUnavailable(what);
            throw std::runtime_error(what);
        }
    }

private:
    std::string uri_;
    pg::ConnectionPool pool_;
};

class PgConsoleData final : public sql::SqlConsoleData<PgConnectionPool, pg::Connection> {
public:
    explicit PgConsoleData(const std::string& uri) : SqlConsoleData(sql::kPostgres, uri) {}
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
