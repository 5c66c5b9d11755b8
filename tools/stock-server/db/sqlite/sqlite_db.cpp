#include "db/sqlite/sqlite_db.h"

#include "base/sqlite_linked.h"

namespace stock {

namespace {

// SQLite as the server uses it. Set before SQLite's first use: no global memory statistics,
// whose lock every allocation of every connection would take.
const plat::sqlite::Api& serverSqlite()
{
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    return plat::sqlite::linkedSqlite();
}

} // namespace

// Another connection (or another server on the same file) may hold the write lock for a moment;
// wait for it instead of failing the request.
Connection::Connection(const std::string& path, bool create) try
    : plat::sqlite::Connection(serverSqlite(), path,
                               SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, 10000)
{
    useExtendedResultCodes();
} catch (const DbError& e) {
    throw DbError("não foi possível abrir o banco de dados " + path + ": " + e.what(), e.code());
}

ConnectionPool::ConnectionPool(std::string path, SetUp setUp, bool create)
    : path_(std::move(path)), setUp_(std::move(setUp)), creates_(create)
{
}

ConnectionPool::Lease ConnectionPool::take()
{
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(c));
        }
    }
    return Lease(*this, open());
}

std::unique_ptr<Connection> ConnectionPool::open()
{
    auto c = std::make_unique<Connection>(path_, creates_.load(std::memory_order_relaxed));
    if (setUp_)
        setUp_(*c);
    return c;
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> c)
{
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
}

} // namespace stock
