// The stock database on PostgreSQL, through libpq: a connection with the same face as the SQLite
// one (prepare, bind, step, run), so that the store's SQL runs on either. Every value from
// outside reaches SQL only as a bound parameter. Every round trip to the database is bounded: a
// database that stopped answering costs a request a few seconds, never the TCP timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace stock::pg {

// How long one round trip (connecting included) may take before it fails as Unreachable.
inline constexpr std::chrono::milliseconds kRoundTripWait{4000};

class Error : public std::runtime_error {
public:
    enum class Kind {
        // The database could not be reached, or the connection broke, or it did not answer in
        // time; the connection is no longer usable.
        Unreachable,
        // The database accepts only reads now (a standby, default_transaction_read_only).
        ReadOnly,
        // Deadlock or serialisation failure: the transaction was rolled back, worth repeating.
        Retry,
        // Out of disk or another resource on the database's side.
        Resources,
        // Anything else (a fault in the SQL, a constraint).
        Other,
    };
    Error(Kind kind, const std::string& what, std::string sqlState = {})
        : std::runtime_error(what), kind_(kind), sqlState_(std::move(sqlState))
    {
    }
    Kind kind() const { return kind_; }
    const std::string& sqlState() const { return sqlState_; }

private:
    Kind kind_;
    std::string sqlState_;
};

// True for a --db value that names a PostgreSQL database ("postgresql://..." or "postgres://...").
bool isUri(std::string_view db);

// The URI as it may be shown and logged: a password in it is replaced by "***". (The server
// refuses such a URI anyway; see checkNoPassword.)
std::string shownUri(std::string_view uri);

// Throws Error(Other) for a URI that carries a password: it would be on the command line, in
// the process list and in logs. The password belongs in ~/.pgpass, PGPASSFILE or a service file.
void checkNoPassword(std::string_view uri);

class Connection;

class Statement {
public:
    Statement(Connection& db, std::string sql) : db_(&db), sql_(std::move(sql)) {}
    Statement(Statement&&) noexcept;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value) { return bind(index, std::to_string(value)); }
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }

    // Runs the statement on the first call; then true while there is a row to read.
    bool step();
    void run();

    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool isNull(int column) const;

private:
    void execute();

    Connection* db_;
    std::string sql_;
    std::vector<std::optional<std::string>> params_;
    pg_result* result_ = nullptr;
    int row_ = -1;
    bool executed_ = false;
};

class Connection {
public:
    class Transaction;

    // Connects within kRoundTripWait; throws Error(Unreachable) when it cannot. The URI may name
    // anything libpq knows (host, port, user, sslmode, service...).
    explicit Connection(const std::string& uri);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // "?1", "?2"... in sql become "$1", "$2": the store's SQL is written once for both engines.
    Statement prepare(const std::string& sql) { return Statement(*this, sql); }
    // One or more statements without parameters.
    void exec(const std::string& sql);
    // Rows changed by the last statement run.
    std::int64_t changes() const { return changes_; }
    // False once the connection broke or a round trip ran out of time: it is thrown away.
    bool usable() const { return usable_; }

    // Runs a statement and waits for its result within kRoundTripWait. Throws Error.
    pg_result* roundTrip(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                         bool withParams);

private:
    void waitFor(bool writing, std::chrono::steady_clock::time_point deadline);
    // Sends what was queued and collects the result(s); throws Error for the first failure.
    pg_result* awaitResult(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void broke(const std::string& why);

    pg_conn* conn_ = nullptr;
    std::int64_t changes_ = 0;
    // The command tag of the last statement run ("COMMIT", "ROLLBACK", "UPDATE 1"...).
    std::string lastTag_;
    bool usable_ = true;
    // Statements prepared on this connection: SQL -> name.
    std::unordered_map<std::string, std::string> prepared_;
};

// BEGIN on construction; rolls back unless commit() was called. Row locks taken inside (an
// UPDATE's) are held until the end, so a check made in the UPDATE's WHERE holds when it is
// committed.
class Connection::Transaction {
public:
    explicit Transaction(Connection& db) : db_(db) { db_.exec("BEGIN"); }
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& db_;
    bool open_ = true;
};

using WriteTransaction = Connection::Transaction;

// Connections to one database, one per piece of work in flight, kept for the next. One that
// broke is dropped; the next piece of work connects anew, so whoever uses the pool serves again
// by itself once the database is back. Checks the URI for a password (checkNoPassword).
class ConnectionPool {
public:
    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<Connection> c, bool reused)
            : pool_(pool), conn_(std::move(c)), reused_(reused)
        {
        }
        ~Lease() { pool_.giveBack(std::move(conn_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() { return *conn_; }
        // True for a connection kept from earlier work (it may have died meanwhile).
        bool reused() const { return reused_; }

    private:
        ConnectionPool& pool_;
        std::unique_ptr<Connection> conn_;
        bool reused_;
    };

    ConnectionPool(std::string uri, std::size_t maxIdle);

    // A kept connection, or a new one (connecting may throw Error(Unreachable)).
    std::unique_ptr<Lease> take();

    // A kept connection that fails at once died while it waited (the database restarted): the
    // others kept with it are gone too (dropKept), and the work may be tried once on a new
    // connection. A connection that fails after a wait, or a new one, is a database out of reach.
    static bool diedWhileKept(const Lease* lease, std::chrono::steady_clock::time_point started, const Error& e);
    void dropKept();

    // Runs work on a connection, once more on a new one when a kept one had died. Throws Error.
    template <class F>
    auto withConnection(F work) -> decltype(work(std::declval<Connection&>()))
    {
        for (bool again = true;; again = false) {
            const auto started = std::chrono::steady_clock::now();
            std::unique_ptr<Lease> lease;
            try {
                lease = take();
                return work(**lease);
            } catch (const Error& e) {
                if (!again || !diedWhileKept(lease.get(), started, e))
                    throw;
                lease.reset();
                dropKept();
            }
        }
    }

private:
    void giveBack(std::unique_ptr<Connection> c);

    std::string uri_;
    std::size_t maxIdle_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

} // namespace stock::pg
