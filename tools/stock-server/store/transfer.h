// Real data in and out of the stock database: products, cost centres and balances from CSV
// files, the write-off log to a CSV file.
#pragma once

#include "store/stock_store.h"

#include <string>
#include <string_view>

namespace stock {

class Connection;
namespace pg {
class Connection;
}

// The table named on the command line ("produtos", "centros", "saldos").
ImportTable importTableNamed(std::string_view name);

// Reads every row of csvText into the table in one transaction: a bad row throws CsvError
// (its line and the reason) and nothing of the file stays. Rows with a key already in the
// database replace it. Returns the number of rows imported.
std::size_t importCsv(Connection& db, ImportTable table, std::string_view csvText);
std::size_t importCsv(pg::Connection& db, ImportTable table, std::string_view csvText);

// The write-offs recorded on or after since ("AAAA-MM-DD", UTC; empty for all) as CSV, in the
// order they were recorded.
std::string exportWriteOffs(Connection& db, const std::string& since);
std::string exportWriteOffs(pg::Connection& db, const std::string& since);

} // namespace stock
