// The office console on the stock store's SQLite file: the shared statements (console_sql.h) on
// connections of the console's own, configured as the store's are.
#include "console/console_data.h"
#include "console/console_sql.h"

#include "db/sqlite/sqlite_db.h"
#include "store/sqlite/sqlite_store.h"

#include <memory>
#include <string>

namespace stock::console {

namespace {

// The driver's pool, its connections set up as the store's; the store made the database, and one
// gone from the path since is not made again, empty.
class ConsolePool : public ConnectionPool {
public:
    explicit ConsolePool(std::string path) : ConnectionPool(std::move(path), configureConnection, false) {}
};

} // namespace

std::unique_ptr<ConsoleData> sqliteConsoleData(const std::string& path)
{
    return std::make_unique<sql::SqlConsoleData<ConsolePool, Connection>>(sql::kSqlite, path);
}

} // namespace stock::console
