// The store's SQLite engine: the database in one file, several threads of this process, write-offs
// in group commits, the file watched for being deleted or replaced under the server.
#pragma once

#include "store/store_engine.h"

#include "db/sqlite/sqlite_db.h"

#include <memory>
#include <string>

namespace stock {

// Opens (or creates) the file and brings its schema up to date.
std::unique_ptr<StoreEngine> openSqliteStore(const std::string& path, NewDatabase fill);

// Throws DbError when the database file is missing while what is beside its path shows there was
// one: its -wal or -shm, or a copy the server saved when it found the file gone
// (StockStore::watchFiles). A new database is not made in its place: the text says what is there
// and how to go on. Nothing for a missing file with nothing beside it.
void checkLeftovers(const std::string& path);

// The schema version the file is at, read without changing anything.
SchemaAt sqliteSchemaAt(const std::string& path);

// Sets a new connection to the SQLite file up as the store's own: a write waits for another's
// lock as long as a write-off does, foreign keys hold, and a commit that returned is on the disk.
void configureConnection(Connection& db);

} // namespace stock
