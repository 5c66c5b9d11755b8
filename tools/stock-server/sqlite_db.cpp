/*
 * Wraps SQLite's C calls so that failed opens, binds and steps arrive as DbError and handles are
 * released by destructors. A Connection owns the database handle and a cache of compiled
 * statements; prepare lends one out as a Statement, which is bound, stepped and read, then reset
 * for its next use. A Statement must therefore be gone before its Connection is. WriteTransaction
 * brackets such work on the same connection.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

namespace stock {

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what)
{
    // Connections report extended codes, and the mask brings them back to the primary one: 517
    // (SQLITE_BUSY_SNAPSHOT) & 0xff is 5, SQLITE_BUSY.
    throw DbError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
                  db ? (sqlite3_extended_errcode(db) & 0xff) : SQLITE_NOMEM);
}

} // namespace

Statement& Statement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step().
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
        != SQLITE_OK)
        fail(db_, "bind");
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        fail(db_, "bind");
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(db_, "step");
}

void Statement::run()
{
    while (step()) {
    }
}

std::string Statement::text(int column) const
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p)
        return {};
    // The size is asked for after the text, because converting a value to text can change it.
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Statement::~Statement()
{
    if (stmt_) {
        // A reset keeps the bound values, so they are cleared separately; the statement itself
        // stays in the connection's cache.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

Connection::Connection(const std::string& path)
{
    // Before SQLite's first use: no global memory statistics, whose lock every allocation of
    // every connection would take.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, and the destructor will not run after a throw
        // here. The message belongs to the handle, so it is copied before the close.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("não foi possível abrir o banco de dados " + path + ": " + msg, rc & 0xff);
    }
    // Another connection (or another server on the same file) may hold the write lock for a
    // moment; wait for it instead of failing the request.
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection()
{
    // Statements go first: sqlite3_close refuses to close while one is not finalized.
    for (auto& [sql, stmt] : cache_)
        sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

void Connection::exec(const char* sql)
{
    char* err = nullptr;
    if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DbError(msg, rc & 0xff);
    }
}

Statement Connection::prepare(const char* sql)
{
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
            fail(db_, std::string("prepare ") + sql);
        it = cache_.emplace(sql, stmt).first;
    }
    // Two live Statements for the same text would share one sqlite3_stmt, so the first must be
    // finished before the text is prepared again.
    return Statement(db_, it->second);
}

void Connection::setBusyTimeout(int milliseconds)
{
    sqlite3_busy_timeout(db_, milliseconds);
}

bool Connection::readOnly() const
{
    return sqlite3_db_readonly(db_, "main") == 1;
}

std::int64_t Connection::changes() const
{
    return sqlite3_changes64(db_);
}

WriteTransaction::WriteTransaction(Connection& db) : db_(db)
{
    db_.exec("BEGIN IMMEDIATE");
}

WriteTransaction::~WriteTransaction()
{
    if (open_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
            // The transaction may already be gone (SQLite rolls back on some errors itself).
        }
    }
}

void WriteTransaction::commit()
{
    // open_ is cleared only once COMMIT has succeeded, so the destructor still rolls back after a
    // failed one.
    db_.exec("COMMIT");
    open_ = false;
}

} // namespace stock
