// The store's PostgreSQL engine: a database several server instances share.
#pragma once

#include "store/store_engine.h"

#include <memory>
#include <string>

namespace stock {

// Connects, and brings the schema up to date (the demo data into a new one when asked).
std::unique_ptr<StoreEngine> openPostgresStore(const std::string& uri, NewDatabase fill);

} // namespace stock
