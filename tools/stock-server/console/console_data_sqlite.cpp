// The office console on the stock store's SQLite file: the shared statements (console_sql.h) on
// connections of the console's own, configured as the store's are.
#include "console/console_data.h"
#include "console/console_sql.h"

#include "db/sqlite/sqlite_db.h"
#include "store/sqlite/sqlite_store.h"

#include <functional>
#include <memory>
#include <mutex>

namespace stock::console {

namespace {

// Connections to the database, one per page being answered, kept for the next ones.
class ConnectionPool {
public:
    explicit ConnectionPool(std::string path) : path_(std::move(path)) {}

    void withConnection(const std::function<void(Connection&)>& work)
    {
        std::unique_ptr<Connection> c;
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                c = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!c) {
            c = std::make_unique<Connection>(path_);
            configureConnection(*c);
        }
        work(*c);
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(c));
    }

private:
    std::string path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

} // namespace

std::unique_ptr<ConsoleData> sqliteConsoleData(const std::string& path)
{
    return std::make_unique<sql::SqlConsoleData<ConnectionPool, Connection>>(sql::kSqlite, path);
}

} // namespace stock::console
