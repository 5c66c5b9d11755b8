// The stock database on PostgreSQL, through libpq: a connection with the same face as the SQLite
// one (prepare, bind, step, run), so that the store's SQL runs on either. Every value from
// outside reaches SQL only as a bound parameter. Every round trip to the database is bounded: a
// database that stopped answering costs a request a few seconds, never the TCP timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <thread>
#include <cstdint>
#include <deque>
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

namespace boost::asio {
class io_context;
class thread_pool;
} // namespace boost::asio

namespace stock::pg {

// How long a statement may wait for a lock (a balance's row another write-off or an import holds):
// the database's lock_timeout. A write-off waits as long for SQLite's write lock.
inline constexpr std::chrono::milliseconds kLockWait{2000};
// How long the database works on one statement before it gives up (statement_timeout).
inline constexpr std::chrono::milliseconds kStatementWait{3000};
// How long one round trip (connecting included) may take before the server gives up on the
// database as out of reach. Longer than the two waits above, so that a statement the database
// itself gave up on is told as such (Error::Kind::TimedOut), never taken for an outage.
inline constexpr std::chrono::milliseconds kRoundTripWait{4000};

// A connection's bounds: what the database may take for one statement, and the server for one
// round trip (zero: no bound; connecting stays bounded by kRoundTripWait).
struct Bounds {
    std::chrono::milliseconds lock = kLockWait;
    std::chrono::milliseconds statement = kStatementWait;
    std::chrono::milliseconds roundTrip = kRoundTripWait;
    // How long the database keeps a session that sits inside a transaction without a word (its
    // process frozen or gone) before it ends it and lets go of its rows
    // (idle_in_transaction_session_timeout).
    std::chrono::milliseconds idleInTransaction{5000};
    // Called about every 5 s while a round trip without a bound waits, with the seconds waited
    // (a migration's long step says it is still at work).
    std::function<void(int seconds)> progress;

    // For serving: every bound as above.
    static Bounds serving() { return {}; }
    // For work that may take long (a migration, an export, an import's staging): no bound but
    // connecting, and locks waited for a while longer.
    static Bounds unbounded(std::function<void(int)> progress = {})
    {
        return {std::chrono::milliseconds(30000), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                std::chrono::milliseconds(60000), std::move(progress)};
    }
};

class Error : public std::runtime_error {
public:
    enum class Kind {
        // The database could not be reached, or the connection broke, or it did not answer in
        // time; the connection is no longer usable.
        Unreachable,
        // The database answered the connection attempt with a refusal (too many connections, for
        // the server or for the role; starting up or shutting down; a password it did not take):
        // it is there, and gives no connection now.
        Refused,
        // The database gave up on the statement: it waited longer than lock_timeout for a lock,
        // ran longer than statement_timeout, or was cancelled by an administrator. Nothing of the
        // transaction stays; the connection is fine.
        TimedOut,
        // Every connection the pool may open was in use for longer than the wait.
        PoolFull,
        // The database accepts only reads now (a standby, default_transaction_read_only).
        ReadOnly,
        // Deadlock or serialisation failure: the transaction was rolled back, worth repeating.
        Retry,
        // Out of disk (53100) or another resource on the database's side.
        Resources,
        // Anything else (a fault in the SQL, a constraint).
        Other,
    };
    Error(Kind kind, const std::string& what, std::string sqlState = {}, bool waitedOut = false)
        : std::runtime_error(what), kind_(kind), sqlState_(std::move(sqlState)), waitedOut_(waitedOut)
    {
    }
    Kind kind() const { return kind_; }
    const std::string& sqlState() const { return sqlState_; }
    // Unreachable after waiting out the round trip's bound (a database frozen, a network that
    // drops what is sent), as against a connection refused or closed at once.
    bool waitedOut() const { return waitedOut_; }
    // The database's disk is full (it could not extend a file).
    bool diskFull() const { return sqlState_ == "53100"; }

private:
    Kind kind_;
    std::string sqlState_;
    bool waitedOut_;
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

// A statement and its parameters, as the store writes it ("?1", "?2"...), not yet run.
class Query {
public:
    explicit Query(std::string sql) : sql_(std::move(sql)) {}

    Query& bind(int index, std::string_view text);
    Query& bind(int index, std::int64_t value) { return bind(index, std::to_string(value)); }
    Query& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Query& bind(int index, const char* text) { return bind(index, std::string_view(text)); }

    const std::string& sql() const { return sql_; }
    const std::vector<std::optional<std::string>>& params() const { return params_; }

private:
    std::string sql_;
    std::vector<std::optional<std::string>> params_;
};

// The rows a statement returned, read one at a time: step() is true while there is one.
class Rows {
public:
    Rows() = default;
    explicit Rows(pg_result* result) : result_(result) {}
    Rows(Rows&& other) noexcept : result_(other.result_), row_(other.row_) { other.result_ = nullptr; }
    Rows& operator=(Rows&& other) noexcept;
    ~Rows();
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    bool step();
    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool isNull(int column) const;

private:
    pg_result* result_ = nullptr;
    int row_ = -1;
};

// A query on a connection, run on the first step() or run().
class Statement : public Query {
public:
    Statement(Connection& db, std::string sql) : Query(std::move(sql)), db_(&db) {}

    // Runs the statement on the first call; then true while there is a row to read.
    bool step();
    void run();

    std::string text(int column) const { return rows_.text(column); }
    std::int64_t integer(int column) const { return rows_.integer(column); }
    bool isNull(int column) const { return rows_.isNull(column); }

private:
    void execute();

    Connection* db_;
    Rows rows_;
    bool executed_ = false;
};

class Connection {
public:
    class Transaction;

    // Connects within kRoundTripWait; throws Error(Unreachable) when the database cannot be
    // reached, Error(Refused) when it answered with a refusal. The URI may name anything libpq
    // knows (host, port, user, sslmode, service...).
    explicit Connection(const std::string& uri, Bounds bounds = Bounds::serving());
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

    // Runs a statement and waits for its result within the round trip's bound. Throws Error.
    pg_result* roundTrip(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                         bool withParams);

private:
    friend class LaterRoundTrip;

    // What came back of a round trip so far: the last result, and the first failure.
    struct Collected {
        Collected() = default;
        Collected(const Collected&) = delete;
        Collected& operator=(const Collected&) = delete;
        ~Collected();
        pg_result* kept = nullptr;
        std::optional<Error> failed;
    };

    // No deadline: a round trip without a bound.
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    Deadline deadline() const;
    void waitFor(bool writing, Deadline deadline);
    // Sends what was queued and collects the result(s); throws Error for the first failure.
    pg_result* awaitResult(Deadline deadline);
    // The steps of a round trip, whoever waits for the socket between them (this thread with
    // poll(), or an event loop). Each throws Error as the connection fails.
    // The name of the statement prepared for sql; nullptr when it is not prepared yet.
    const std::string* preparedName(const std::string& sql) const;
    // Sends the preparation of sql under a new name; awaited as any round trip, then prepared().
    std::string sendPrepare(const std::string& sql);
    void prepared(const std::string& sql, std::string name) { prepared_.emplace(sql, std::move(name)); }
    void sendPrepared(const std::string& name, const std::vector<std::optional<std::string>>& params);
    // True once what was queued is all sent; else the socket is to be waited for, writable.
    bool flushed();
    // Reads what the socket has.
    void consume();
    // Takes the results in so far; true once they are all in, false while the socket is to be
    // waited for, readable.
    bool resultsIn(Collected& got);
    // The round trip's result once all are in, or the first failure thrown.
    pg_result* finish(Collected& got);
    [[noreturn]] void broke(const std::string& why, bool waitedOut = false);
    // The round trip's bound ran out.
    [[noreturn]] void waitedOut();

    pg_conn* conn_ = nullptr;
    Bounds bounds_;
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

// Connections to one database, one per piece of work in flight, kept for the next: at most
// `size` open at once. Work that finds them all in use waits for one to be given back, up to
// kPoolWait, then fails as PoolFull; the database refusing a new one (too many connections)
// makes the work wait for one of those open, and the pool opens no more for a while. One that
// broke is dropped; the next piece of work connects anew, so whoever uses the pool serves again
// by itself once the database is back. A connection unused for kIdleRelease is closed, so an
// instance at rest holds none. Checks the URI for a password (checkNoPassword).
class ConnectionPool {
public:
    // How long work waits for a free connection.
    static constexpr std::chrono::milliseconds kPoolWait{2000};
    // How long a connection is kept unused before it is closed.
    static constexpr std::chrono::seconds kIdleRelease{10};
    // After the database refused a connection, how long the pool keeps to those it has.
    static constexpr std::chrono::seconds kRefusedPause{5};

    // What a piece of work does: writes may take all connections but readsReserved, so that
    // lookups find one while write-offs wait for rows.
    enum class Use { Read, Write };

    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<Connection> c, bool reused)
            : pool_(pool), conn_(std::move(c)), reused_(reused)
        {
        }
        ~Lease() { pool_.giveBack(std::move(conn_), write_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Connection& operator*() { return *conn_; }
        // True for a connection kept from earlier work (it may have died meanwhile).
        bool reused() const { return reused_; }

    private:
        friend class ConnectionPool;
        ConnectionPool& pool_;
        std::unique_ptr<Connection> conn_;
        bool reused_;
        bool write_ = false;
    };

    // size: connections open at most (at least 1); readsReserved: of those, how many writes
    // leave to reads (fewer when size is small: writes may always take one).
    ConnectionPool(std::string uri, std::size_t size, std::size_t readsReserved = 0, Bounds bounds = Bounds::serving());
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A kept connection, or a new one, or one given back within kPoolWait. Throws
    // Error(Unreachable) when connecting fails, Error(PoolFull) when none came in time.
    std::unique_ptr<Lease> take(Use use = Use::Read);

    // A kept connection that fails at once died while it waited (the database restarted): the
    // others kept with it are gone too (dropKept), and the work may be tried once on a new
    // connection. A connection that fails after a wait, or a new one, is a database out of reach.
    static bool diedWhileKept(const Lease* lease, std::chrono::steady_clock::time_point started, const Error& e)
    {
        return lease && diedWhileKept(lease->reused(), started, e);
    }
    static bool diedWhileKept(bool reused, std::chrono::steady_clock::time_point started, const Error& e);
    void dropKept();

    // Connections open now (in use or kept), for the log and the tests.
    std::size_t open() const;

    // For an event loop, which may never block: each of these calls back later, on loop's thread,
    // and holds the loop meanwhile only with its timers and its sockets. The loop runs until
    // done was called (it has work until then).
    using LeaseDone = std::function<void(std::unique_ptr<Lease> lease, std::exception_ptr error)>;
    using RowsDone = std::function<void(Rows rows, std::exception_ptr error)>;
    // As take(): a kept connection, a new one (connected on a thread of the pool's, never on the
    // loop) or one given back within kPoolWait; else Error(PoolFull).
    void takeLater(boost::asio::io_context& loop, Use use, LeaseDone done);
    // As withConnection() for one statement: run on a connection of the pool with its socket on
    // the loop, within the round trip's bound; once more on a new connection when a kept one had
    // died. The error is the Error the blocking way throws.
    void queryLater(boost::asio::io_context& loop, Query query, RowsDone done);
    // Work that blocks (several round trips, e.g. a check made in a transaction), run on a thread
    // of the pool's; done on loop with what it threw, if anything.
    void blockingLater(boost::asio::io_context& loop, std::function<void()> work,
                       std::function<void(std::exception_ptr error)> done);

    // Runs work on a connection, once more on a new one when a kept one had died. Throws Error.
    template <class F>
    auto withConnection(F work, Use use = Use::Read) -> decltype(work(std::declval<Connection&>()))
    {
        for (bool again = true;; again = false) {
            const auto started = std::chrono::steady_clock::now();
            std::unique_ptr<Lease> lease;
            try {
                lease = take(use);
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
    using Clock = std::chrono::steady_clock;
    struct Kept {
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
    };

    // Takes a kept connection (Kept, into `kept`), or room to open one (Connect: counted as open
    // from now on), or nothing (None); with the lock held.
    enum class Grant { Kept, Connect, None };
    Grant grantLocked(bool write, std::unique_ptr<Connection>& kept);
    // Opening a connection failed: its room given back. True when the work is to wait for a
    // connection already open (the database refused one more); with the lock held.
    bool connectFailedLocked(const Error& e, bool write);
    std::unique_ptr<Lease> leaseOf(std::unique_ptr<Connection> c, bool reused, bool write);
    Error poolFull() const;
    // Something changed for those waiting for a connection: one given back (oneFreed: one waiter
    // woken, the one waiting longest), or room made for more; with the lock held.
    void changedLocked(bool oneFreed = false);
    void giveBack(std::unique_ptr<Connection> c, bool write);
    // Closes the connections kept unused for kIdleRelease; on a thread of its own.
    void releaseIdle();

    struct Waiter;
    // woken: by changedLocked(), which the waiter passes on when its wait is over.
    void grantLater(const std::shared_ptr<Waiter>& waiter, bool woken = false);
    void connectLater(const std::shared_ptr<Waiter>& waiter);
    void queryLater(boost::asio::io_context& loop, std::shared_ptr<Query> query, RowsDone done, bool again);

    std::string uri_;
    std::size_t size_;
    std::size_t readsReserved_;
    Bounds bounds_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable stopped_;
    std::vector<Kept> idle_;
    // Connections open (kept, in use or being opened), and of those in use by writes.
    std::size_t open_ = 0;
    std::size_t writing_ = 0;
    // Until then no new connection is opened beyond those open (the database refused one).
    Clock::time_point refusedUntil_{};
    bool stopping_ = false;
    // Event-loop work waiting for a connection: woken (on its loop) by changedLocked().
    std::deque<std::weak_ptr<Waiter>> waiters_;
    std::thread releaser_;
    // Where connections for event loops are opened, and their blocking work done.
    std::unique_ptr<boost::asio::thread_pool> helpers_;
};

} // namespace stock::pg
