// The stock database: products, balances per branch and stock cost centre (and per production
// order for products managed by project), destination cost centres and the write-off log.
#pragma once

#include "platform/stock_protocol.h"

#include "quantity.h"
#include "sqlite_db.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stock {

// Policy of a product whose stock is kept per production order (OP); protocol::isProjectPolicy
// tells it.
inline constexpr const char* kPolicyProject = protocol::kPoliticaProjeto;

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

// What a missing database file becomes: a new one with the schema (and the demo data), or an
// error naming the path (Refused: imports and exports make no database by surprise).
enum class NewDatabase { Empty, Demo, Refused };

// The store cannot serve now; nothing was recorded. Busy: another process held the write lock
// longer than kWriteLockWait (worth trying again). Lost: the open database is no longer the file
// at the path (deleted or replaced under the server); every request is refused until a restart.
class StoreUnavailable : public std::runtime_error {
public:
    enum class Reason { Busy, Lost };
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

class StockStore {
public:
    // Opens (or creates) the database; a new one gets the schema, and the demo data when asked.
    // Throws DbError when the file is missing (Refused) or this process cannot write it (the
    // message names the owner and the mode of what is in the way).
    explicit StockStore(std::string path, NewDatabase fill = NewDatabase::Empty);
    ~StockStore();

    // What a scan asks for: the product by code first, then by barcode, with its stock in a
    // branch's stock cost centre summed over its production orders. One statement, so one state
    // of the database (the balance is the committed one) and no transaction to begin and end.
    struct ProductBalance {
        Product product;
        Milli balance = 0;
    };
    std::optional<ProductBalance> lookup(std::int32_t branch, std::string_view stockCostCentre,
                                         std::string_view codeOrBarcode);

    std::vector<CostCentre> costCentres(std::int32_t branch);

    // The balance a write-off is checked against: per OP for a product managed by project,
    // the whole stock otherwise. 0 for an unknown product.
    Milli balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                     const std::string& stockCostCentre);

    // Checks and records in one write transaction: the check and the lowering of the balance
    // cannot be split by a concurrent write-off. Recorded only once the commit is done and the
    // database written to is still the file at the path. Throws StoreUnavailable.
    WriteOffResult writeOff(const WriteOff& request);
    // The same, for a write-off that may carry an identity: a repeat with the same arguments gets
    // the first answer again and changes nothing; with other arguments it is refused. A repeat
    // that arrives while the first is still being written waits for it (the write lock).
    WriteOffOutcome recordWriteOff(const WriteOff& request);

    // Runs reads (lookups, balances, cost-centre lists) made on this thread in one read
    // transaction on one connection: one snapshot, taken when the first of them reads, and the
    // write-ahead log's index locked and unlocked once for all of them.
    void readTogether(const std::function<void()>& reads);

    // Throws StoreUnavailable(Lost) once a write-off found the database gone from its path.
    void checkNotLost() const;

    // Runs work on one of the store's connections (imports and exports).
    void withConnection(const std::function<void(Connection&)>& work);

private:
    class Pool;
    struct Identity;
    struct PendingWriteOff;
    // Writes the write-offs in one transaction and hands each its outcome.
    void commitBatch(const std::vector<PendingWriteOff*>& batch);
    // Throws StoreUnavailable(Lost), the first time with the whole story for the log.
    void checkStillAtPath();

    std::string path_;
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<Identity> identity_;
    std::atomic<bool> lost_{false};
    std::mutex lostMutex_;
    // Write-offs waiting for the next commit, and whether one is being written now.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::vector<PendingWriteOff*> queue_;
    bool committing_ = false;
};

} // namespace stock
