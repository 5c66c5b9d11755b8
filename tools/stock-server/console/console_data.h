// What the office console reads and writes in the stock database, behind one interface: the
// pages never hold SQL. Every statement of the console is in console_sql.h, written once for
// both engines; console_data_sqlite.cpp and console_data_pg.cpp lend it their connections.
#pragma once

#include "store/transfer.h"
#include "store/write_off_csv.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stock {
namespace console {

// The database cannot be reached now (stopped, restarting, its network down); nothing was
// changed. The page is answered 503, to be asked again in a moment.
class DatabaseUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the write-off list is narrowed to; an empty field narrows nothing.
struct WriteOffFilter {
    std::string day;         // AAAA-MM-DD, UTC (the log's times are UTC)
    std::string collector;   // the collector's name, whole
    std::string product;     // product code, whole
    std::string costCentre;  // destination cost centre, whole
    std::string op;          // production order, whole
};

// A write-off as the list shows it: the log's row and the product's description and unit.
struct WriteOffRow {
    LoggedWriteOff log;
    std::string description;
    std::string unit;
};

// One balance: a product in a branch's stock cost centre (and OP, for products managed by
// project).
struct BalanceRow {
    std::string product;
    std::string description;
    std::string unit;
    std::string policy;
    std::int32_t branch = 0;
    std::string stockCostCentre;
    std::string op;
    std::int64_t quantityMilli = 0;
};

struct CountRow {
    std::string key;          // the day (AAAA-MM-DD) or the cost centre's code
    std::string description;  // the cost centre's description, where one is known
    std::int64_t count = 0;
};

// A branch and stock cost centre that hold stock: what a collector can be set up for.
struct StockPlace {
    std::int32_t branch = 0;
    std::string stockCostCentre;
};

class ConsoleData {
public:
    static constexpr std::size_t kEveryRow = static_cast<std::size_t>(INT64_MAX);

    virtual ~ConsoleData() = default;

    // Users: the stored Argon2id hash of a user's password, none for an unknown user.
    virtual std::optional<std::string> passwordHash(const std::string& user) = 0;
    // False when the user exists already.
    virtual bool addUser(const std::string& user, const std::string& hash) = 0;
    // False when there is no such user.
    virtual bool setPasswordHash(const std::string& user, const std::string& hash) = 0;
    virtual bool removeUser(const std::string& user) = 0;

    // The newest write-offs that match, newest first, only those after afterRecord (0: all),
    // at most limit of them.
    virtual std::vector<WriteOffRow> writeOffs(const WriteOffFilter& filter, std::int64_t afterRecord,
                                               std::size_t limit) = 0;
    // The write-offs that match, in the order they were recorded (the export's order), only those
    // after afterRecord (0: from the first), at most limit of them.
    virtual std::vector<LoggedWriteOff> writeOffsInOrder(const WriteOffFilter& filter, std::int64_t afterRecord = 0,
                                                         std::size_t limit = kEveryRow) = 0;

    // Balances of the products whose code is the text or whose description holds it (any case),
    // at most productLimit products; by product, branch, stock cost centre and OP.
    virtual std::vector<BalanceRow> balances(const std::string& search, std::size_t productLimit) = 0;

    // Write-offs per day and per destination cost centre, days from and to included (UTC).
    virtual std::vector<CountRow> writeOffsPerDay(const std::string& from, const std::string& to) = 0;
    virtual std::vector<CountRow> writeOffsPerCostCentre(const std::string& from, const std::string& to) = 0;

    virtual std::vector<StockPlace> stockPlaces() = 0;
};

// The console's tables are the schema's own (its migrations make them): the store opens the
// database first, so that it exists and is up to date.

// On the SQLite stock database at the path, through connections of the console's own,
// configured as the store's are.
std::unique_ptr<ConsoleData> sqliteConsoleData(const std::string& path);
// On the PostgreSQL database the URI names (never with a password in it: libpq finds that in
// ~/.pgpass, PGPASSFILE or a service file).
std::unique_ptr<ConsoleData> postgresConsoleData(const std::string& uri);
// The one the --db value names: a postgresql:// URI or an SQLite file's path.
std::unique_ptr<ConsoleData> consoleDataFor(const std::string& db);

} // namespace console
} // namespace stock
