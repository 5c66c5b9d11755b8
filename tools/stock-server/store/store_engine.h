// The store's engines: what StockStore asks of the database it opened, SQLite or PostgreSQL.
#pragma once

#include "store/stock_store.h"

namespace stock {

// The schema version a database is at (0: none yet) and the oldest server that works on that
// version, as recorded (0: none recorded).
struct SchemaAt {
    int version = 0;
    std::int64_t oldestServer = 0;
};

class StoreEngine {
public:
    virtual ~StoreEngine() = default;

    virtual std::optional<ProductBalance> lookup(std::int32_t branch, std::string_view stockCostCentre,
                                                 std::string_view codeOrBarcode) = 0;
    virtual std::vector<CostCentre> costCentres(std::int32_t branch) = 0;
    virtual Milli balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                             const std::string& stockCostCentre) = 0;
    // The same reads for an event loop (StockStore::lookupLater): by default the plain read,
    // done called at once.
    virtual void lookupLater(EventLoop&, std::int32_t branch, std::string_view stockCostCentre,
                             std::string_view codeOrBarcode, ReadDone<std::optional<ProductBalance>> done)
    {
        done(now([&] { return lookup(branch, stockCostCentre, codeOrBarcode); }));
    }
    virtual void costCentresLater(EventLoop&, std::int32_t branch, ReadDone<std::vector<CostCentre>> done)
    {
        done(now([&] { return costCentres(branch); }));
    }
    virtual void balanceForLater(EventLoop&, std::int32_t branch, const std::string& product, const std::string& op,
                                 const std::string& stockCostCentre, ReadDone<Milli> done)
    {
        done(now([&] { return balanceFor(branch, product, op, stockCostCentre); }));
    }
    virtual void checkHealthLater(EventLoop&, ReadDone<bool> done)
    {
        done(now([&] {
            checkHealth();
            return true;
        }));
    }
    // A write-off whose texts were checked and whose quantity was read (positive).
    virtual WriteOffOutcome recordWriteOff(const WriteOff& request, Milli quantity) = 0;
    // Runs the reads made on this thread together (StockStore::readTogether); by default each
    // on its own.
    virtual void readTogether(const std::function<void()>& reads) { reads(); }
    virtual void checkNotLost() const {}
    virtual void watchFiles(std::function<void(const std::string&)>) {}
    virtual void checkHealth() = 0;
    virtual ImportCount importCsv(ImportTable table, std::string_view csvText) = 0;
    virtual std::string exportWriteOffs(const std::string& since) = 0;

protected:
    // What read() returns or throws, as a ReadResult.
    template <class Read>
    static auto now(Read read) -> ReadResult<decltype(read())>
    {
        ReadResult<decltype(read())> r;
        try {
            r.value = read();
        } catch (...) {
            r.error = std::current_exception();
        }
        return r;
    }
};

} // namespace stock
