// A database copied whole, between engines, and a live SQLite database backed up.
#include "store/stock_store.h"

#include "store/sqlite/sqlite_store.h"
#include "store/store_sql.h"

#include "db/postgresql/pg_db.h"
#include "db/sqlite/sqlite_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace stock {

namespace {

// lstat() does not follow links, so a symbolic link counts as present even when its target is
// gone. A failed lstat() reads as absent.
bool present(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The form of a database name used in messages: a file path stays as it is, a URI goes through
// shownUri().
std::string shown(const std::string& db)
{
    return pg::isUri(db) ? pg::shownUri(db) : db;
}

// A table as it is copied: its columns, those of whole numbers among them, and the order of its
// rows (its key).
struct Table {
    const char* name;
    std::vector<const char*> columns;
    // Parallel to columns, one flag for each: true binds the value as an integer (bigint on
    // PostgreSQL), false as text.
    std::vector<bool> whole;
    const char* order;
};

// Parents before children: balances name products.
const std::vector<Table> kTables = {
    {"products", {"code", "barcode", "description", "unit", "policy"}, {false, false, false, false, false}, "code"},
    {"cost_centres", {"branch", "code", "description"}, {true, false, false}, "branch, code"},
    {"balances", {"branch", "stock_cc", "product", "op", "quantity_milli"}, {true, false, false, false, true},
     "branch, stock_cc, product, op"},
    {"write_offs",
     {"id", "created_at", "branch", "product", "quantity_milli", "destination", "op", "stock_cc", "write_off_id",
      "collector"},
     {true, false, true, false, true, false, false, false, false, false},
     "id"},
    {"write_off_keys", {"key", "request", "answer", "created_at"}, {false, false, false, false}, "key"},
    {"console_users", {"name", "password_hash", "created_at", "changed_at"}, {false, false, false, false}, "name"},
};

using Row = std::vector<std::optional<std::string>>;
// Bounds how many rows are in memory at once: a table of 12000 rows travels as 5000, 5000 and
// 2000.
constexpr std::size_t kBatch = 5000;

// The same list serves the SELECT and the INSERT, so a value's position in a Row means the same
// column on both sides.
std::string columnList(const Table& t)
{
    std::string out;
    for (const char* c : t.columns)
        out += (out.empty() ? "" : ", ") + std::string(c);
    return out;
}

template <class Statement>
Row rowOf(const Statement& q, std::size_t columns)
{
    Row row;
    // Values of both kinds travel as text, and nullopt keeps a NULL apart from an empty string.
    for (std::size_t i = 0; i < columns; ++i)
        row.push_back(q.isNull(static_cast<int>(i)) ? std::nullopt : std::optional(q.text(static_cast<int>(i))));
    return row;
}

// The rows of a table in batches, from one state of the source (its read transaction).
void readRows(Connection& db, const Table& t, const std::function<void(const std::vector<Row>&)>& batch)
{
    auto q = db.prepare("SELECT " + columnList(t) + " FROM " + t.name + " ORDER BY " + t.order);
    std::vector<Row> rows;
    while (q.step()) {
        rows.push_back(rowOf(q, t.columns.size()));
        if (rows.size() == kBatch) {
            batch(rows);
            rows.clear();
        }
    }
    // The last, short batch. An empty table never calls batch at all.
    if (!rows.empty())
        batch(rows);
}

void readRows(pg::Connection& db, const Table& t, const std::function<void(const std::vector<Row>&)>& batch)
{
    // A cursor declared without HOLD lives only inside a transaction, so beginSnapshot() must have
    // run on this connection.
    db.exec("DECLARE copia NO SCROLL CURSOR FOR SELECT " + columnList(t) + " FROM " + t.name + " ORDER BY " + t.order);
    for (;;) {
        // Each FETCH goes on from where the one before stopped. A table of exactly 5000 rows takes
        // a second, empty FETCH to end the loop.
        auto q = db.prepare("FETCH " + std::to_string(kBatch) + " FROM copia");
        std::vector<Row> rows;
        while (q.step())
            rows.push_back(rowOf(q, t.columns.size()));
        if (rows.empty())
            break;
        batch(rows);
    }
    // Frees the cursor's name, which the next table declares again in the same transaction.
    db.exec("CLOSE copia");
}

void writeRows(Connection& db, const Table& t, const std::vector<Row>& rows)
{
    // For cost_centres this builds INSERT INTO cost_centres (branch, code, description) VALUES
    // (?1, ?2, ?3).
    std::string sql = "INSERT INTO " + std::string(t.name) + " (" + columnList(t) + ") VALUES (";
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        sql += (i ? ", ?" : "?") + std::to_string(i + 1);
    sql += ")";
    for (const Row& row : rows) {
        auto q = db.prepare(sql);
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Placeholders count from 1, row positions from 0.
            const int at = static_cast<int>(i) + 1;
            if (!row[i])
                q.bindNull(at);
            else if (t.whole[i])
                q.bind(at, static_cast<std::int64_t>(std::stoll(*row[i])));
            else
                q.bind(at, *row[i]);
        }
        q.run();
    }
}

// A PostgreSQL array literal of one column's values, NULL where a value is missing.
std::string arrayOf(const std::vector<Row>& rows, std::size_t column)
{
    // The values a"b, missing and empty become {"a\"b",NULL,""}.
    std::string out = "{";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r)
            out += ',';
        // Unquoted, NULL is a missing value; in quotes it would be the four-letter text.
        if (!rows[r][column]) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (const char c : *rows[r][column]) {
            // Inside quotes only the quote and the backslash need escaping; commas and braces
            // stand as they are.
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// On PostgreSQL a batch is one statement: its columns as arrays.
void writeRows(pg::Connection& db, const Table& t, const std::vector<Row>& rows)
{
    // For cost_centres this gives ?1::bigint[], ?2::text[], ?3::text[]. unnest() pairs the arrays
    // by position, and arrayOf() adds one element per row even for NULL, so they have equal
    // lengths. The number of parameters follows the columns, not the rows.
    std::string unnest;
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        unnest += (i ? ", ?" : "?") + std::to_string(i + 1) + (t.whole[i] ? "::bigint[]" : "::text[]");
    auto q = db.prepare("INSERT INTO " + std::string(t.name) + " (" + columnList(t) + ") SELECT * FROM unnest("
                        + unnest + ")");
    for (std::size_t i = 0; i < t.columns.size(); ++i)
        q.bind(static_cast<int>(i) + 1, arrayOf(rows, i));
    q.run();
}

// Write-offs numbered by the copy: the next one the target numbers comes after them.
void afterCopy(Connection&) {}
void afterCopy(pg::Connection& db)
{
    // With false as the last argument, the value set is the very next one handed out: 42 when the
    // highest id is 41, and 1 when the table is empty.
    db.exec("SELECT setval(pg_get_serial_sequence('write_offs', 'id'), (SELECT COALESCE(MAX(id), 0) + 1 FROM write_offs), false)");
}

void beginSnapshot(Connection& db)
{
    // A plain BEGIN reads nothing yet; the first SELECT fixes the state that the later ones see.
    db.exec("BEGIN");
}
void beginSnapshot(pg::Connection& db)
{
    // Under the default isolation each statement would see its own state, and balances could name
    // products missing from the products already read.
    db.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

// Looks only at the tables being copied, so the schema's own version records do not make a new
// target count as filled.
template <class Target>
bool holdsRows(Target& db)
{
    for (const Table& t : kTables) {
        auto q = db.prepare("SELECT 1 FROM " + std::string(t.name) + " LIMIT 1");
        if (q.step())
            return true;
    }
    return false;
}

template <class Source, class Target>
std::vector<std::pair<std::string, std::size_t>> copyTables(Source& from, Target& to, const std::string& toName)
{
    std::vector<std::pair<std::string, std::size_t>> copied;
    beginSnapshot(from);
    // The check for rows, the inserts and the renumbering share this one transaction, so a failure
    // at a later table does not leave the earlier ones committed.
    typename Target::Transaction tx(to);
    if (holdsRows(to))
        throw std::runtime_error("o banco de dados de destino " + toName
                                 + " já tem dados: a cópia vai só para um banco vazio");
    for (const Table& t : kTables) {
        std::size_t n = 0;
        readRows(from, t, [&](const std::vector<Row>& rows) {
            writeRows(to, t, rows);
            n += rows.size();
        });
        // Empty tables are reported too, with a count of 0, in the order of kTables.
        copied.emplace_back(t.name, n);
    }
    afterCopy(to);
    tx.commit();
    from.exec("COMMIT");
    return copied;
}

std::unique_ptr<Connection> sqliteConnection(const std::string& path)
{
    auto c = std::make_unique<Connection>(path);
    configureConnection(*c);
    return c;
}

// The caller has settled the source's engine; the target's is settled here, which covers all four
// pairings of the two.
template <class Source>
std::vector<std::pair<std::string, std::size_t>> copyFrom(Source& from, const std::string& to)
{
    if (pg::isUri(to)) {
        pg::Connection target(to, pg::Bounds::unbounded());
        return copyTables(from, target, shown(to));
    }
    auto target = sqliteConnection(to);
    return copyTables(from, *target, to);
}

} // namespace

void StockStore::backup(const std::string& db, const std::string& file)
{
    if (pg::isUri(db))
        throw std::runtime_error("o banco de dados " + shown(db)
                                 + " é PostgreSQL: a cópia de segurança dele se faz com o pg_dump, por exemplo pg_dump -Fc -f "
                                 + file + " \"" + shown(db) + "\"");
    if (!present(db))
        throw std::runtime_error("o banco de dados " + db + " não existe");
    if (present(file))
        throw std::runtime_error(file + " já existe: a cópia vai para um arquivo novo");
    // The copy grows under a temporary name beside the final one, so the requested name appears
    // only once the copy is complete, and the rename stays within one directory.
    const std::string partial = file + ".parcial";
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    std::string fault;
    // SQLite normally sets the handle even when opening fails, which is why the message can be
    // read from it and why it is closed below on either path.
    if (sqlite3_open_v2(db.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        fault = "não foi possível abrir " + db + ": " + sqlite3_errmsg(source);
    else if (sqlite3_open_v2(partial.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        fault = "não foi possível criar " + partial + ": " + sqlite3_errmsg(target);
    if (fault.empty()) {
        // Waits up to ten seconds for a lock held by another connection.
        sqlite3_busy_timeout(source, 10000);
        // One step: one read transaction, one state of the database; writers go on meanwhile (WAL).
        sqlite3_backup* copy = sqlite3_backup_init(target, "main", source, "main");
        // -1 asks for all the pages at once. When the backup could not start, the reason is on the
        // target's handle.
        const int step = copy ? sqlite3_backup_step(copy, -1) : sqlite3_errcode(target);
        sqlite3_backup_finish(copy);
        if (step != SQLITE_DONE)
            fault = "a cópia falhou: " + std::string(sqlite3_errstr(step));
    }
    // Closing a null handle does nothing, which covers a target never opened because the source
    // failed.
    sqlite3_close_v2(source);
    sqlite3_close_v2(target);
    if (fault.empty() && std::rename(partial.c_str(), file.c_str()) != 0)
        fault = "não foi possível dar à cópia o nome " + file;
    if (!fault.empty()) {
        // Reached by any failure from opening the source to the rename, so no partial copy is left
        // behind.
        std::remove(partial.c_str());
        throw std::runtime_error(fault);
    }
}

std::vector<std::pair<std::string, std::size_t>> StockStore::copy(const std::string& from, const std::string& to)
{
    if (from == to)
        throw std::runtime_error("a origem e o destino são o mesmo banco de dados");
    const SchemaPlan plan = schemaPlan(from);
    // The copy takes the tables as this server knows them: a newer schema's would lose what it added.
    if (plan.newer())
        throw std::runtime_error("o banco de dados de origem " + shown(from) + " está na versão de esquema "
                                 + std::to_string(plan.version) + ", que este servidor não conhece");
    // The source is only read here, never migrated, so an older schema is refused before the
    // target is touched.
    if (!plan.steps.empty())
        throw std::runtime_error("o banco de dados de origem " + shown(from) + " está na versão de esquema "
                                 + std::to_string(plan.version) + ": atualize-o antes com migrar");
    // The target gets the schema (a new SQLite file is made), empty.
    const bool newFile = !pg::isUri(to) && !present(to);
    // Whether the file is new had to be settled before this point, because opening the store
    // creates it. The inner braces close that store before the copy opens its own connection.
    try {
        { StockStore target(to, NewDatabase::Empty); }
        if (pg::isUri(from)) {
            pg::Connection source(from, pg::Bounds::unbounded());
            return copyFrom(source, to);
        }
        auto source = sqliteConnection(from);
        return copyFrom(*source, to);
    } catch (...) {
        // Only a file that this call created is deleted, with its WAL and shared-memory
        // companions; a target that existed before stays, as when it is refused for holding rows.
        if (newFile) {
            for (const char* suffix : {"", "-wal", "-shm"})
                std::remove((to + suffix).c_str());
        }
        throw;
    }
}

} // namespace stock
