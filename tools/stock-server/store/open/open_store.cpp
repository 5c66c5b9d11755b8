// Opening a store picks its engine by the database named: a "postgresql://" URI is PostgreSQL,
// anything else an SQLite file.
#include "store/stock_store.h"

#include "store/postgresql/pg_store.h"
#include "store/sqlite/sqlite_store.h"

#include "db/postgresql/pg_db.h"

namespace stock {

StockStore::StockStore(std::string db, NewDatabase fill)
    : shown_(pg::isUri(db) ? pg::shownUri(db) : db),
      engine_(pg::isUri(db) ? openPostgresStore(db, fill) : openSqliteStore(db, fill))
{
}

} // namespace stock
