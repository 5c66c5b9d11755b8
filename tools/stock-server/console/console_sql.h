// Every SQL statement of the office console, written once for both engines: the SQLite and the
// PostgreSQL connections take the same statements with the same "?N" parameters. Values from
// outside reach SQL only as bound parameters. Where the dialects differ, Dialect says so.
#pragma once

#include "console/console_data.h"

#include "store/store_sql.h"
#include "store/transfer.h"

#include "db/postgresql/pg_db.h"
#include "db/sqlite/sqlite_db.h"

#include <string>
#include <utility>
#include <vector>

namespace stock::console::sql {

// What SQLite and PostgreSQL spell differently, and nothing else.
struct Dialect {
    // Text compared byte by byte, as SQLite always does: PostgreSQL would otherwise order codes and
    // lower descriptions by the database's locale (a COLLATE of its own on a column's text).
    const char* bytewise;
};

inline constexpr Dialect kSqlite{""};
inline constexpr Dialect kPostgres{" COLLATE \"C\""};

// The log's times are "AAAA-MM-DDTHH:MM:SSZ", UTC: a day's write-offs are those from "AAAA-MM-DDT"
// up to, not including, "AAAA-MM-DDU".
inline std::string dayStart(const std::string& day) { return day + "T"; }
inline std::string dayEnd(const std::string& day) { return day + "U"; }

// A LIKE pattern that finds the text anywhere, its own "%" and "_" taken as they are; ASCII letters
// lowered, as lower() lowers them on both engines.
inline std::string containsPattern(const std::string& text)
{
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out + "%";
}

inline constexpr const char* kWriteOffColumns
    = "w.id, w.created_at, w.branch, w.product, w.quantity_milli, w.destination, w.op, w.stock_cc, "
      "COALESCE(w.write_off_id, ''), w.collector";

// ?1..?6: the filter (day's start and end, collector, product, destination, OP; an empty day, ?1,
// narrows nothing).
inline constexpr const char* kWriteOffFilter
    = "(?1 = '' OR (w.created_at >= ?1 AND w.created_at < ?2)) AND (?3 = '' OR w.collector = ?3) "
      "AND (?4 = '' OR w.product = ?4) AND (?5 = '' OR w.destination = ?5) AND (?6 = '' OR w.op = ?6)";

template <class Statement>
void bindFilter(Statement& q, const WriteOffFilter& f)
{
    q.bind(1, f.day.empty() ? std::string() : dayStart(f.day));
    q.bind(2, f.day.empty() ? std::string() : dayEnd(f.day));
    q.bind(3, f.collector).bind(4, f.product).bind(5, f.costCentre).bind(6, f.op);
}

template <class Statement>
LoggedWriteOff loggedAt(const Statement& q)
{
    return {q.integer(0), q.text(1), static_cast<std::int32_t>(q.integer(2)), q.text(3), q.integer(4),
            q.text(5),    q.text(6), q.text(7),                              q.text(8), q.text(9)};
}

// ConsoleData over a pool of one engine's connections: pool.withConnection(work) lends work a
// connection (Db&) and takes care of the engine's faults.
template <class Pool, class Db>
class SqlConsoleData : public ConsoleData {
public:
    template <class... PoolArgs>
    explicit SqlConsoleData(Dialect dialect, PoolArgs&&... pool)
        : db_(std::forward<PoolArgs>(pool)...), dialect_(dialect)
    {
    }

    // User names are one whatever their case (ASCII letters, as the names are): "Maria" is maria.
    // A database that got both before that rule finds the one written as asked for first.
    static constexpr const char* kUserNamed = "(SELECT name FROM console_users WHERE lower(name) = lower(?1) "
                                              "ORDER BY name <> ?1, name LIMIT 1)";

    std::optional<std::string> passwordHash(const std::string& user) override
    {
        std::optional<std::string> hash;
        db_.withConnection([&](Db& db) {
            hash.reset();
            auto q = db.prepare(std::string("SELECT password_hash FROM console_users WHERE name = ") + kUserNamed);
            q.bind(1, user);
            if (q.step())
                hash = q.text(0);
        });
        return hash;
    }

    bool addUser(const std::string& user, const std::string& hash) override
    {
        return changes("INSERT INTO console_users (name, password_hash, created_at, changed_at) "
                       "SELECT CAST(?1 AS TEXT), CAST(?2 AS TEXT), CAST(?3 AS TEXT), CAST(?3 AS TEXT) "
                       "WHERE NOT EXISTS (SELECT 1 FROM console_users WHERE lower(name) = lower(?1)) "
                       "ON CONFLICT (name) DO NOTHING",
                       user, hash);
    }

    bool setPasswordHash(const std::string& user, const std::string& hash) override
    {
        return changes(
            (std::string("UPDATE console_users SET password_hash = ?2, changed_at = ?3 WHERE name = ") + kUserNamed)
                .c_str(),
            user, hash);
    }

    bool removeUser(const std::string& user) override
    {
        bool removed = false;
        db_.withConnection([&](Db& db) {
            auto q = db.prepare(std::string("DELETE FROM console_users WHERE name = ") + kUserNamed);
            q.bind(1, user);
            q.run();
            removed = db.changes() > 0;
        });
        return removed;
    }

    std::vector<WriteOffRow> writeOffs(const WriteOffFilter& filter, std::int64_t afterRecord,
                                       std::size_t limit) override
    {
        std::vector<WriteOffRow> rows;
        db_.withConnection([&](Db& db) {
            rows.clear();
            auto q = db.prepare(std::string("SELECT ") + kWriteOffColumns
                                + ", COALESCE(p.description, ''), COALESCE(p.unit, '') FROM write_offs w "
                                  "LEFT JOIN products p ON p.code = w.product WHERE "
                                + kWriteOffFilter + " AND w.id > ?7 ORDER BY w.id DESC LIMIT ?8");
            bindFilter(q, filter);
            q.bind(7, afterRecord).bind(8, static_cast<std::int64_t>(limit));
            while (q.step())
                rows.push_back({loggedAt(q), q.text(10), q.text(11)});
        });
        return rows;
    }

    std::vector<LoggedWriteOff> writeOffsInOrder(const WriteOffFilter& filter, std::int64_t afterRecord,
                                                 std::size_t limit) override
    {
        std::vector<LoggedWriteOff> rows;
        db_.withConnection([&](Db& db) {
            rows.clear();
            auto q = db.prepare(std::string("SELECT ") + kWriteOffColumns + " FROM write_offs w WHERE "
                                + kWriteOffFilter + " AND w.id > ?7 ORDER BY w.id LIMIT ?8");
            bindFilter(q, filter);
            q.bind(7, afterRecord).bind(8, static_cast<std::int64_t>(limit));
            while (q.step())
                rows.push_back(loggedAt(q));
        });
        return rows;
    }

    std::vector<BalanceRow> balances(const std::string& search, std::size_t productLimit) override
    {
        const std::string c = dialect_.bytewise;
        std::vector<BalanceRow> rows;
        db_.withConnection([&](Db& db) {
            rows.clear();
            auto q = db.prepare(
                "SELECT p.code, p.description, p.unit, p.policy, b.branch, b.stock_cc, b.op, b.quantity_milli "
                "FROM (SELECT code, description, unit, policy FROM products "
                "      WHERE code = ?1 OR (?1 <> '' AND barcode = ?1) OR lower(description" + c + ") LIKE ?2 ESCAPE '\\' "
                "      ORDER BY code" + c + " LIMIT ?3) p "
                "LEFT JOIN balances b ON b.product = p.code "
                "ORDER BY p.code" + c + ", b.branch, b.stock_cc" + c + ", b.op" + c);
            q.bind(1, search).bind(2, containsPattern(search)).bind(3, static_cast<std::int64_t>(productLimit));
            while (q.step()) {
                BalanceRow r;
                r.product = q.text(0);
                r.description = q.text(1);
                r.unit = q.text(2);
                r.policy = q.text(3);
                if (!q.isNull(4)) {
                    r.branch = static_cast<std::int32_t>(q.integer(4));
                    r.stockCostCentre = q.text(5);
                    r.op = q.text(6);
                    r.quantityMilli = q.integer(7);
                }
                rows.push_back(std::move(r));
            }
        });
        return rows;
    }

    std::vector<CountRow> writeOffsPerDay(const std::string& from, const std::string& to) override
    {
        // Days are digits and "-": any collation orders them alike.
        std::vector<CountRow> rows;
        db_.withConnection([&](Db& db) {
            rows.clear();
            auto q = db.prepare("SELECT substr(created_at, 1, 10) AS day, COUNT(*) FROM write_offs "
                                "WHERE created_at >= ?1 AND created_at < ?2 GROUP BY day ORDER BY day");
            q.bind(1, dayStart(from)).bind(2, dayEnd(to));
            while (q.step())
                rows.push_back({q.text(0), {}, q.integer(1)});
        });
        return rows;
    }

    std::vector<CountRow> writeOffsPerCostCentre(const std::string& from, const std::string& to) override
    {
        const std::string c = dialect_.bytewise;
        std::vector<CountRow> rows;
        db_.withConnection([&](Db& db) {
            rows.clear();
            auto q = db.prepare("SELECT w.destination, COALESCE(MAX(c.description), ''), COUNT(*) "
                                "FROM write_offs w LEFT JOIN cost_centres c "
                                "ON c.branch = w.branch AND c.code = w.destination "
                                "WHERE w.created_at >= ?1 AND w.created_at < ?2 "
                                "GROUP BY w.destination ORDER BY COUNT(*) DESC, w.destination" + c);
            q.bind(1, dayStart(from)).bind(2, dayEnd(to));
            while (q.step())
                rows.push_back({q.text(0), q.text(1), q.integer(2)});
        });
        return rows;
    }

    std::vector<StockPlace> stockPlaces() override
    {
        const std::string c = dialect_.bytewise;
        std::vector<StockPlace> rows;
        db_.withConnection([&](Db& db) {
            rows.clear();
            auto q = db.prepare("SELECT DISTINCT branch, stock_cc" + c + " AS cc FROM balances ORDER BY branch, cc");
            while (q.step())
                rows.push_back({static_cast<std::int32_t>(q.integer(0)), q.text(1)});
        });
        return rows;
    }

protected:
    // Runs a statement of (?1 user, ?2 hash, ?3 now); true when it changed a row.
    bool changes(const char* sql, const std::string& user, const std::string& hash)
    {
        bool changed = false;
        db_.withConnection([&](Db& db) {
            auto q = db.prepare(sql);
            q.bind(1, user).bind(2, hash).bind(3, stock::sql::utcNow());
            q.run();
            changed = db.changes() > 0;
        });
        return changed;
    }

    Pool db_;
    Dialect dialect_;
};

} // namespace stock::console::sql
