// The stock database: products, balances per branch and stock cost centre (and per production
// order for products managed by project), destination cost centres and the write-off log.
#pragma once

#include "base/stock_protocol.h"

#include "store/quantity.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace stock {

// Policy of a product whose stock is kept per production order (OP); protocol::isProjectPolicy
// tells it.
inline constexpr const char* kPolicyProject = protocol::kPoliticaProjeto;

// The tables an import fills.
enum class ImportTable { Products, CostCentres, Balances };

// What an import read and took.
struct ImportCount {
    std::size_t rows = 0;   // rows imported
    std::size_t lines = 0;  // lines of the file read, its header and blank lines included
};

struct Product {
    std::string code;
    std::string barcode;
    std::string description;
    std::string unit;
    std::string policy;
};

struct CostCentre {
    std::string code;
    std::string description;
};

struct WriteOff {
    std::int32_t branch = 0;
    std::string quantityText;
    std::string product;
    std::string destination;
    std::string op;
    std::string stockCostCentre;
    // The write-off's identity as the collector gave it (the Idempotency-Key header); empty when
    // it gave none. Kept with the write-off, unique.
    std::string key;
    // The collector that made it, as it named itself; empty when it did not.
    std::string collector;
};

// How long the answer to a write-off with an identity is kept for its repeats (a recorded
// write-off keeps its identity for as long as it is in the log).
inline constexpr int kKeyRetentionDays = 90;

// The longest OP the write-off log keeps, in characters.
inline constexpr std::size_t kMaxOpCharacters = 40;

// Outcome of a write-off; only Recorded means the stock was changed.
enum class WriteOffResult {
    Recorded,
    InvalidQuantity,
    ProductNotFound,
    StockCostCentreMissing,
    InvalidDestination,
    OpRequired,
    InsufficientBalance,
    // A text argument with a control character or bytes that are not UTF-8, or an OP longer
    // than kMaxOpCharacters: refused before anything is looked at.
    ControlCharacter,
    NotUtf8,
    OpTooLong,
    // The identity came before with other arguments: refused, nothing recorded.
    KeyReused,
    // A repeat of an identity whose first write-off was refused (its answer is repeated).
    RefusedBefore,
};

// What a write-off answered. For a repeat of an identity already answered, `repeated` is set and
// `answer` is what the first answered; nothing new was recorded.
struct WriteOffOutcome {
    WriteOffResult result = WriteOffResult::Recorded;
    std::string answer;
    bool repeated = false;
};

// The operator-facing text the collector shows after "Erro no Processo: " ("OK" when recorded).
std::string writeOffMessage(WriteOffResult result);

struct ProductBalance {
    Product product;
    Milli balance = 0;
};

// What a missing database file becomes: a new one with the schema (and the demo data), or an
// error naming the path (Refused: imports and exports make no database by surprise).
enum class NewDatabase { Empty, Demo, Refused };

// The store cannot serve now. Busy: another process held the write lock longer than
// kWriteLockWait (worth trying again); nothing was recorded. Lost: the open database is no longer
// the file at the path (deleted or replaced under the server); every request is refused until a
// restart. Unreachable: the PostgreSQL database did not answer (stopped, restarting, out of
// reach) within the bound; nothing was recorded, and the store connects again by itself.
// ReadOnly: the database takes no writes now; nothing was recorded. Unconfirmed: the connection
// broke while a write-off's commit was on its way, so whether it was recorded is unknown (its
// repeat under the same identity tells). LostAtCommit: the database was found gone from its
// path once a write-off's commit was done: it is in the file the server had open, which is no
// longer the one at the path (the log says how to keep it); from then on as Lost. DiskFull: the
// database's disk has no room for the write; nothing was recorded, and it passes when space
// comes back.
// The reasons of one request alone, which say nothing of the next: Waited: the database gave up
// on this request's statement (a row it needed, a balance, was held by another transaction
// longer than the lock wait; or the statement was cancelled or ran out of time); nothing was
// recorded. NoConnection: this instance got no connection to the database in time (all of its
// own in use, the database refusing more); nothing was recorded. Pending: a write-off with the
// same identity is being written by another request, here or on another instance, whose commit
// may still come: this one recorded nothing, and the first may be recorded.
class StoreUnavailable : public std::runtime_error {
public:
    enum class Reason { Busy, Lost, Unreachable, ReadOnly, Unconfirmed, LostAtCommit, DiskFull, Waited, NoConnection,
                        Pending };
    StoreUnavailable(Reason reason, const std::string& what, bool firstReport = false)
        : std::runtime_error(what), reason_(reason), firstReport_(firstReport)
    {
    }
    Reason reason() const { return reason_; }
    // True for the one report that found the loss: its text says how to recover, for the log.
    bool firstReport() const { return firstReport_; }

private:
    Reason reason_;
    bool firstReport_;
};

// How long a write-off waits for the write lock held by another process (an import, a backup).
inline constexpr int kWriteLockWaitMs = 2000;

// One engine of the store: SQLite (a file) or PostgreSQL (a server several instances share).
class StoreEngine;

// How many connections to a PostgreSQL database an instance opens at most, by default: room for
// several instances and the commands within PostgreSQL's default max_connections (100).
inline constexpr std::size_t kDefaultPgConnections = 6;

// What a store on PostgreSQL takes beside its URI.
struct PgSettings {
    // Connections open at once at most (--pg-conexoes); at least 1.
    std::size_t connections = kDefaultPgConnections;
    // Where a migration's long step says, now and then, that it is still at work; nowhere when
    // empty.
    std::function<void(const std::string&)> progress;
};

// The schema's version a database is at, and the steps a migration would apply to it: none for
// a version newer than this server's that records this server as working on it.
struct SchemaPlan {
    int version = 0;
    int ownVersion = 0;  // this server's
    bool newer() const { return version > ownVersion; }
    struct Step {
        int version;
        std::string summary;
    };
    std::vector<Step> steps;
};

// What a read that completes later gives back: its value, or what it threw.
template <class T>
struct ReadResult {
    T value{};
    std::exception_ptr error;

    // The value, or the read's exception thrown again.
    T get() &&
    {
        if (error)
            std::rethrow_exception(error);
        return std::move(value);
    }
};

// An event loop (one thread, Boost.Asio's io_context), on which a read that completes later is
// started and calls back.
using EventLoop = boost::asio::io_context;

template <class T>
using ReadDone = std::function<void(ReadResult<T>)>;

// The store: the same operations on either engine, chosen by the database named: a file path is
// SQLite, a "postgresql://" URI is PostgreSQL. Both keep the same schema, versioned; a database
// of an older version is brought up to date when opened, each step whole or not at all.
class StockStore {
public:
    // Opens (or creates) the database; a new one gets the schema, and the demo data when asked.
    // Throws DbError when the file is missing (Refused, or checkLeftovers) or this process cannot
    // write it (the message names the owner and the mode of what is in the way). For PostgreSQL the database
    // must exist; its schema is made or migrated; throws std::runtime_error when it cannot be
    // reached.
    explicit StockStore(std::string db, NewDatabase fill = NewDatabase::Empty, PgSettings pg = {});
    ~StockStore();

    // What a scan asks for: the product by code first, then by barcode, with its stock in a
    // branch's stock cost centre summed over its production orders. One statement, so one state
    // of the database (the balance is the committed one) and no transaction to begin and end.
    using ProductBalance = stock::ProductBalance;
    std::optional<ProductBalance> lookup(std::int32_t branch, std::string_view stockCostCentre,
                                         std::string_view codeOrBarcode);

    std::vector<CostCentre> costCentres(std::int32_t branch);

    // The balance a write-off is checked against: per OP for a product managed by project,
    // the whole stock otherwise. 0 for an unknown product.
    Milli balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                     const std::string& stockCostCentre);

    // The reads above and the health check for an event loop: each calls done once, on loop's
    // thread, with what the plain one returns or throws. On an engine with a database server the
    // loop serves others while the database works (as many reads in flight as the instance has
    // connections); on a file, the read is a function call and done is called at once.
    void lookupLater(EventLoop& loop, std::int32_t branch, std::string_view stockCostCentre,
                     std::string_view codeOrBarcode, ReadDone<std::optional<ProductBalance>> done);
    void costCentresLater(EventLoop& loop, std::int32_t branch, ReadDone<std::vector<CostCentre>> done);
    void balanceForLater(EventLoop& loop, std::int32_t branch, const std::string& product, const std::string& op,
                         const std::string& stockCostCentre, ReadDone<Milli> done);
    // value: true when the database answers and takes writes.
    void checkHealthLater(EventLoop& loop, ReadDone<bool> done);

    // Checks and records atomically: the check and the lowering of the balance cannot be split
    // by a concurrent write-off, of this process or of another on the same database. Recorded
    // only once the commit is done (and, for SQLite, the database written to is still the file at
    // the path). Throws StoreUnavailable.
    WriteOffResult writeOff(const WriteOff& request);
    // The same, for a write-off that may carry an identity: a repeat with the same arguments gets
    // the first answer again and changes nothing; with other arguments it is refused. A repeat
    // that arrives while the first is still being written waits for it.
    WriteOffOutcome recordWriteOff(const WriteOff& request);

    // Runs reads (lookups, balances, cost-centre lists) made on this thread in one read
    // transaction on one connection: one snapshot, taken when the first of them reads, and the
    // write-ahead log's index locked and unlocked once for all of them. On PostgreSQL each read is
    // a statement of its own, which sees every commit made before it by any instance.
    void readTogether(const std::function<void()>& reads);

    // Throws StoreUnavailable(Lost) once the database was found gone from its path.
    void checkNotLost() const;

    // Throws StoreUnavailable with what a write-off would get now, unless the database answers
    // and takes writes: Lost, ReadOnly, DiskFull, Busy, Unreachable.
    void checkHealth();

    // For a database in a file: watches its files from now on, so that one deleted or replaced
    // under the server is found at once, not only by the next request; report gets the story for
    // the log (from then on it gets it also when a request finds the loss). Whoever finds it, the
    // write-offs already recorded are kept: brought into the database at the path when only its
    // -wal or -shm went, else saved in a copy beside the path ("<path>.recuperado-<UTC time>").
    // Nothing for a database on a server.
    void watchFiles(std::function<void(const std::string&)> report);

    // Imports and exports (transfer.h), on the store's engine.
    ImportCount importCsv(ImportTable table, std::string_view csvText);
    std::string exportWriteOffs(const std::string& since);

    // The database as it may be logged (a URI without its password).
    const std::string& shownName() const { return shown_; }

    // What opening the database would migrate, read without changing anything. Throws as the
    // constructor does (a missing file, a database out of reach) and std::runtime_error for a
    // version this server does not know.
    static SchemaPlan schemaPlan(const std::string& db);

    // A copy of a live SQLite database into a new file (SQLite's online backup: one consistent
    // state, while the servers go on writing). Throws std::runtime_error for a file that exists
    // already, and for a PostgreSQL database, whose copies pg_dump makes.
    static void backup(const std::string& db, const std::string& file);

    // Copies a whole database into another, of either engine: products, cost centres, balances,
    // write-offs with their numbers, identities and answers, and the console's users, as one state
    // of the source, in one transaction into a target that holds none of them (a new SQLite file
    // is made). Returns the rows copied per table ("products 120", ...). Throws
    // std::runtime_error when the source is not at this server's schema version or the target
    // holds data, and leaves the target as it was.
    static std::vector<std::pair<std::string, std::size_t>> copy(const std::string& from, const std::string& to);

private:
    std::string shown_;
    std::unique_ptr<StoreEngine> engine_;
};

} // namespace stock
