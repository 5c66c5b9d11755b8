#pragma once
// SQLite through a table of its functions: a connection, cached prepared statements with bound
// parameters and a write transaction. Every value from outside reaches SQL only as a bound
// parameter. The table comes either from the library opened when first needed (loadedSqlite(),
// the collector's journal: no resident memory until then) or from the library the program is
// linked with (base/sqlite_linked.h, the stock server). Header-only, so that the stock server
// shares it without the collector's libraries.

#include <sqlite3.h>  // types and constants; the functions are called through Api

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace plat::sqlite {

// The SQLite functions called here. Each has been in the library since 3.7.14.
struct Api {
    decltype(&sqlite3_open_v2) open_v2;
    decltype(&sqlite3_close_v2) close_v2;
    decltype(&sqlite3_errmsg) errmsg;
    decltype(&sqlite3_extended_errcode) extended_errcode;
    decltype(&sqlite3_db_readonly) db_readonly;
    decltype(&sqlite3_busy_timeout) busy_timeout;
    decltype(&sqlite3_extended_result_codes) extended_result_codes;
    decltype(&sqlite3_exec) exec;
    decltype(&sqlite3_free) free;
    decltype(&sqlite3_changes) changes;
    decltype(&sqlite3_last_insert_rowid) last_insert_rowid;
    decltype(&sqlite3_prepare_v2) prepare_v2;
    decltype(&sqlite3_finalize) finalize;
    decltype(&sqlite3_reset) reset;
    decltype(&sqlite3_clear_bindings) clear_bindings;
    decltype(&sqlite3_bind_text) bind_text;
    decltype(&sqlite3_bind_int64) bind_int64;
    decltype(&sqlite3_bind_double) bind_double;
    decltype(&sqlite3_bind_null) bind_null;
    decltype(&sqlite3_step) step;
    decltype(&sqlite3_column_text) column_text;
    decltype(&sqlite3_column_bytes) column_bytes;
    decltype(&sqlite3_column_int64) column_int64;
    decltype(&sqlite3_column_double) column_double;
    decltype(&sqlite3_column_type) column_type;
};

// The functions of libsqlite3.so.0, opened at the first call and kept loaded; nullptr when the
// library cannot be opened or lacks one of them (base/sqlite.cpp).
const Api* loadedSqlite();

// Every failure of the database, with SQLite's message and its primary result code.
class Error : public plat::Error {
public:
    explicit Error(const std::string& what, int code = 0) : plat::Error(what), code_(code) {}
    // SQLite's primary result code (SQLITE_BUSY, SQLITE_FULL...), 0 when it is not SQLite's.
    int code() const { return code_; }

private:
    int code_;
};

// A use of a cached prepared statement. Resets it when it goes out of scope, so no read stays
// open on the connection after the caller is done with the rows.
class Statement {
public:
    Statement(const Api& api, sqlite3* db, sqlite3_stmt* stmt) : api_(api), db_(db), stmt_(stmt) {}
    ~Statement()
    {
        if (stmt_) {
            api_.reset(stmt_);
            api_.clear_bindings(stmt_);
        }
    }
    Statement(Statement&& other) noexcept : api_(other.api_), db_(other.db_), stmt_(other.stmt_)
    {
        other.stmt_ = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Parameters are numbered from 1, as in SQLite.
    Statement& bind(int index, std::string_view text)
    {
        return check(api_.bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    Statement& bind(int index, std::int64_t value) { return check(api_.bind_int64(stmt_, index, value)); }
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    // A real number, or NULL for none.
    Statement& bindReal(int index, std::optional<double> value)
    {
        return check(value ? api_.bind_double(stmt_, index, *value) : api_.bind_null(stmt_, index));
    }
    Statement& bindNull(int index) { return check(api_.bind_null(stmt_, index)); }

    // Advances to the next row; false when the statement is done.
    bool step()
    {
        const int rc = api_.step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail();
        return false;
    }
    // Runs a statement to its end, whatever rows it gives.
    void run()
    {
        while (step()) {
        }
    }

    std::string text(int column) const
    {
        const auto* p = reinterpret_cast<const char*>(api_.column_text(stmt_, column));
        return p ? std::string(p, static_cast<std::size_t>(api_.column_bytes(stmt_, column))) : std::string();
    }
    std::int64_t integer(int column) const { return api_.column_int64(stmt_, column); }
    bool isNull(int column) const { return api_.column_type(stmt_, column) == SQLITE_NULL; }
    // The column's real number; none for NULL.
    std::optional<double> real(int column) const
    {
        if (isNull(column))
            return std::nullopt;
        return api_.column_double(stmt_, column);
    }

private:
    Statement& check(int rc)
    {
        if (rc != SQLITE_OK)
            fail();
        return *this;
    }
    [[noreturn]] void fail() const { throw Error(api_.errmsg(db_), api_.extended_errcode(db_) & 0xff); }

    const Api& api_;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    // Opens the file (or URI, with SQLITE_OPEN_URI) with SQLite's open flags; a lock held by
    // another connection is waited for up to `busyMilliseconds`. Throws Error with SQLite's
    // reason alone: the caller says what could not be opened.
    Connection(const Api& api, const std::string& path, int flags, int busyMilliseconds) : api_(api)
    {
        if (const int rc = api_.open_v2(path.c_str(), &db_, flags, nullptr); rc != SQLITE_OK) {
            const std::string reason = db_ ? api_.errmsg(db_) : "out of memory";
            api_.close_v2(db_);
            db_ = nullptr;
            throw Error(reason, rc & 0xff);
        }
        api_.busy_timeout(db_, busyMilliseconds);
    }
    ~Connection()
    {
        for (auto& [sql, stmt] : cache_)
            api_.finalize(stmt);
        api_.close_v2(db_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Fixed SQL text only (no values from outside): schema, pragmas, transactions.
    void exec(const char* sql)
    {
        char* err = nullptr;
        if (const int rc = api_.exec(db_, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
            const std::string message = err ? err : api_.errmsg(db_);
            api_.free(err);
            throw Error(message, rc & 0xff);
        }
    }

    // The prepared statement of a fixed SQL text (made once, kept), its values bound by the caller.
    Statement prepare(const std::string& sql)
    {
        auto it = cache_.find(sql);
        if (it == cache_.end()) {
            sqlite3_stmt* stmt = nullptr;
            if (api_.prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
                throw Error(api_.errmsg(db_), api_.extended_errcode(db_) & 0xff);
            it = cache_.emplace(sql, stmt).first;
        }
        return Statement(api_, db_, it->second);
    }

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const { return api_.changes(db_); }
    std::int64_t lastInsertRowid() const { return api_.last_insert_rowid(db_); }
    // Result codes that tell the kind of a failure (SQLITE_CONSTRAINT_UNIQUE, ...).
    void useExtendedResultCodes() { api_.extended_result_codes(db_, 1); }
    // How long a statement waits for another connection's lock before failing with SQLITE_BUSY.
    void setBusyTimeout(int milliseconds) { api_.busy_timeout(db_, milliseconds); }
    // True when SQLite opened the file read-only (it does so, silently, without write permission).
    bool readOnly() const { return api_.db_readonly(db_, "main") == 1; }

private:
    const Api& api_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE on construction: takes the write lock up front, so a check made inside the
// transaction still holds when the change is written. Rolls back unless commit() was called.
class WriteTransaction {
public:
    explicit WriteTransaction(Connection& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
    ~WriteTransaction()
    {
        if (open_) {
            try {
                db_.exec("ROLLBACK");
            } catch (...) {
                // The transaction may already be gone (SQLite rolls back on some errors itself).
            }
        }
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    void commit()
    {
        db_.exec("COMMIT");
        open_ = false;
    }

private:
    Connection& db_;
    bool open_ = true;
};

} // namespace plat::sqlite
