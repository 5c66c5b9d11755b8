// Opening a store picks its engine by the database named: a "postgresql://" URI is PostgreSQL,
// anything else an SQLite file.
#include "store/stock_store.h"
#include "store/store_sql.h"

#include "store/postgresql/pg_store.h"
#include "store/sqlite/sqlite_store.h"

#include "db/postgresql/pg_db.h"

namespace stock {

StockStore::StockStore(std::string db, NewDatabase fill, PgSettings pg)
    : shown_(pg::isUri(db) ? pg::shownUri(db) : db),
      engine_(pg::isUri(db) ? openPostgresStore(db, fill, std::move(pg)) : openSqliteStore(db, fill))
{
}

SchemaPlan StockStore::schemaPlan(const std::string& db)
{
    const SchemaAt at = pg::isUri(db) ? postgresSchemaAt(db) : sqliteSchemaAt(db);
    SchemaPlan plan;
    plan.version = at.version;
    plan.ownVersion = sql::kSchemaVersion;
    // Migrated by a newer server that marked its version as working with this one: nothing to do.
    if (plan.newer() && (at.oldestServer == 0 || at.oldestServer > sql::kSchemaVersion))
        throw std::runtime_error("o banco de dados " + (pg::isUri(db) ? pg::shownUri(db) : db)
                                 + " está na versão de esquema " + std::to_string(plan.version)
                                 + ", que este servidor não conhece");
    for (const sql::Migration& m : sql::kMigrations)
        if (m.version > plan.version)
            plan.steps.push_back({m.version, m.summary});
    return plan;
}

} // namespace stock
