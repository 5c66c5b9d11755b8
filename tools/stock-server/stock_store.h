// The stock database: products, balances per branch and stock cost centre (and per production
// order for products managed by project), destination cost centres and the write-off log.
#pragma once

#include "quantity.h"
#include "sqlite_db.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace stock {

// Policy of a product whose stock is kept per production order (OP).
inline constexpr const char* kPolicyProject = "J";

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
};

// Outcome of a write-off; only Recorded means the stock was changed.
enum class WriteOffResult {
    Recorded,
    InvalidQuantity,
    ProductNotFound,
    StockCostCentreMissing,
    InvalidDestination,
    OpRequired,
    InsufficientBalance,
};

// The operator-facing text the collector shows after "Erro no Processo: " ("OK" when recorded).
std::string writeOffMessage(WriteOffResult result);

// What a new database gets besides the schema.
enum class NewDatabase { Empty, Demo };

class StockStore {
public:
    // Opens (or creates) the database; a new one gets the schema, and the demo data when asked.
    explicit StockStore(std::string path, NewDatabase fill = NewDatabase::Empty);
    ~StockStore();

    // By product code first, then by barcode.
    std::optional<Product> findProduct(const std::string& codeOrBarcode);

    std::vector<CostCentre> costCentres(std::int32_t branch);

    // Stock of a product in a branch's stock cost centre, summed over its production orders.
    Milli totalBalance(std::int32_t branch, const std::string& stockCostCentre,
                       const std::string& product);

    // The balance a write-off is checked against: per OP for a product managed by project,
    // the whole stock otherwise. 0 for an unknown product.
    Milli balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                     const std::string& stockCostCentre);

    // Checks and records in one write transaction: the check and the lowering of the balance
    // cannot be split by a concurrent write-off.
    WriteOffResult writeOff(const WriteOff& request);

    // Runs a lookup made of the reads above with all its statements on one connection in one
    // read transaction: one state of the database, its locks taken once instead of once per
    // statement. Not for write-offs.
    void read(const std::function<void()>& lookup);

    // Runs work on one of the store's connections (imports and exports).
    void withConnection(const std::function<void(Connection&)>& work);

private:
    class Pool;
    std::unique_ptr<Pool> pool_;
};

} // namespace stock
