// Demo content for a new database: enough products, balances and cost centres to try every
// screen of the collector against a real server.
#pragma once

namespace stock {

class Connection;
namespace pg {
class Connection;
}

// Fills an empty schema; runs inside the caller's transaction.
void seedDemoData(Connection& db);
void seedDemoData(pg::Connection& db);

} // namespace stock
