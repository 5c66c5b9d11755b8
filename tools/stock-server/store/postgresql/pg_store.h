// The store's PostgreSQL engine: a database several server instances share.
#pragma once

#include "store/store_engine.h"

#include <memory>
#include <string>

namespace stock {

// Connects, and brings the schema up to date (the demo data into a new one when asked).
std::unique_ptr<StoreEngine> openPostgresStore(const std::string& uri, NewDatabase fill, PgSettings settings);

// The schema version the database is at, read without changing anything.
SchemaAt postgresSchemaAt(const std::string& uri);

} // namespace stock
