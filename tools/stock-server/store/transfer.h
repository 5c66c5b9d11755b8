// Real data in and out of the stock database: products, cost centres and balances from CSV
// files, the write-off log to a CSV file.
#pragma once

#include "store/stock_store.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace stock {

class Connection;
namespace pg {
class Connection;
}

// The table named on the command line ("produtos", "centros", "saldos").
ImportTable importTableNamed(std::string_view name);

// What an imported field holds at most: what the collector's cost centre table holds (a code
// of 30 bytes, a description of 200), for every code and description of every table alike; an
// OP as a write-off takes it (kMaxOpCharacters characters).
inline constexpr std::size_t kMaxImportedCodeBytes = 30;
inline constexpr std::size_t kMaxImportedDescriptionBytes = 200;

// Reads every row of csvText into the table in one transaction: a bad row throws CsvError
// (its line and the reason) and nothing of the file stays. Rows with a key already in the
// database replace it.
ImportCount importCsv(Connection& db, ImportTable table, std::string_view csvText);
ImportCount importCsv(pg::Connection& db, ImportTable table, std::string_view csvText);

// "N linha(s) importada(s) em <table> (M linha(s) lida(s), cabeçalho incluído)".
std::string importedText(const ImportCount& count, const std::string& table);

// The write-offs recorded on or after since ("AAAA-MM-DD", UTC; empty for all) as CSV, in the
// order they were recorded.
std::string exportWriteOffs(Connection& db, const std::string& since);
std::string exportWriteOffs(pg::Connection& db, const std::string& since);

} // namespace stock
