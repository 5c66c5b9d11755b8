// Real data in and out of the stock database: products, cost centres and balances from CSV
// files, the write-off log to a CSV file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stock {

class Connection;

enum class ImportTable { Products, CostCentres, Balances };

// The table named on the command line ("produtos", "centros", "saldos").
ImportTable importTableNamed(std::string_view name);

// Reads every row of csvText into the table in one transaction: a bad row throws CsvError
// (its line and the reason) and nothing of the file stays. Rows with a key already in the
// database replace it. Returns the number of rows imported.
std::size_t importCsv(Connection& db, ImportTable table, std::string_view csvText);

// One write-off of the log, as the export writes it.
struct LoggedWriteOff {
    std::int64_t record = 0; // the server's own number of the write-off
    std::string createdAt;   // as stored: "2026-03-05T14:07:09Z"
    std::int32_t branch = 0;
    std::string product;
    std::int64_t quantityMilli = 0;
    std::string destination;
    std::string op;
    std::string stockCostCentre;
    std::string writeOffId;
    std::string collector;
};

// The export's header line and one write-off's line (CRLF, decimal comma, text cells that a
// spreadsheet would compute quoted with "'"). Whatever writes the log as CSV writes it so.
std::string writeOffCsvHeader();
std::string writeOffCsvLine(const LoggedWriteOff& w);
// "2026-03-05T14:07:09Z" as spreadsheets read a date and time: "2026-03-05 14:07:09".
std::string writeOffTimeText(const std::string& createdAt);
// A quantity with the decimal comma the export uses: "2,5".
std::string writeOffQuantityText(std::int64_t quantityMilli);

// The write-offs recorded on or after since ("AAAA-MM-DD", UTC; empty for all) as CSV, in the
// order they were recorded.
std::string exportWriteOffs(Connection& db, const std::string& since);

} // namespace stock
