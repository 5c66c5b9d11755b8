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
Connection::Connection(const std::string& path) try
    : plat::sqlite::Connection(serverSqlite(), path,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, 10000)
{
    useExtendedResultCodes();
} catch (const DbError& e) {
    throw DbError("não foi possível abrir o banco de dados " + path + ": " + e.what(), e.code());
}

} // namespace stock
