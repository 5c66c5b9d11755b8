/*
 * Puts the checks that need no database in front of the storage engine, which does the actual
 * reading and writing. Plain reads first make sure the database was not lost, then return what the
 * engine finds or throw. Their event-loop counterparts make the same check but hand its exception
 * to the callback. A write-off passes its texts, its quantity and the loss check, in that order,
 * before the engine sees it.
 */
#include "store/stock_store.h"

#include "store/store_engine.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace stock {

namespace {

// What a write-off's texts may hold: UTF-8 without control characters (C0, DEL and C1), and an
// OP the log keeps.
WriteOffResult checkTexts(const WriteOff& w)
{
    // The first text with a fault, in this order, decides the answer, so a request with several
    // faults reports one.
    for (const std::string* text : {&w.quantityText, &w.product, &w.destination, &w.op, &w.stockCostCentre}) {
        switch (plat::checkUtf8Text(*text)) {
        case plat::Utf8Text::Valid: break;
        case plat::Utf8Text::NotUtf8: return WriteOffResult::NotUtf8;
        case plat::Utf8Text::ControlCharacter: return WriteOffResult::ControlCharacter;
        }
    }
    // The limit counts characters, not bytes: an OP of 40 accented letters of two bytes each takes
    // 80 bytes and still passes.
    const std::size_t characters = plat::utf8CharacterCount(plat::trimBlanks(w.op));
    // Recorded here means only that no fault was found; nothing has been written yet.
    return characters > kMaxOpCharacters ? WriteOffResult::OpTooLong : WriteOffResult::Recorded;
}

} // namespace

std::string writeOffMessage(WriteOffResult result)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a result is added.
    switch (result) {
    case WriteOffResult::Recorded: return "OK";
    case WriteOffResult::InvalidQuantity: return "Quantidade inválida";
    case WriteOffResult::ProductNotFound: return "Produto não encontrado";
    case WriteOffResult::StockCostCentreMissing: return "Centro de custo de estoque não informado";
    case WriteOffResult::InvalidDestination: return "Centro de custo destino inválido";
    case WriteOffResult::OpRequired: return "OP obrigatória para item com política por projeto";
    case WriteOffResult::InsufficientBalance: return "Saldo insuficiente";
    case WriteOffResult::ControlCharacter: return "Caractere de controle nos dados da baixa";
    case WriteOffResult::NotUtf8: return "Texto inválido nos dados da baixa (não é UTF-8)";
    case WriteOffResult::RefusedBefore: return "Baixa recusada antes";
    case WriteOffResult::KeyReused:
        return "Identificador de baixa já usado com outros dados; nada foi gravado";
    case WriteOffResult::OpTooLong:
        return "OP longa demais (até " + std::to_string(kMaxOpCharacters) + " caracteres)";
    }
    return "Erro desconhecido";
}

// Defined here because the header only forward-declares StoreEngine, and unique_ptr needs the
// complete type to delete it.
StockStore::~StockStore() = default;

void StockStore::checkNotLost() const
{
    engine_->checkNotLost();
}

void StockStore::readTogether(const std::function<void()>& reads)
{
    engine_->readTogether(reads);
}

void StockStore::checkHealth()
{
    engine_->checkHealth();
}

void StockStore::watchFiles(std::function<void(const std::string&)> report)
{
    engine_->watchFiles(std::move(report));
}

std::optional<ProductBalance> StockStore::lookup(std::int32_t branch, std::string_view stockCostCentre,
                                                 std::string_view codeOrBarcode)
{
    checkNotLost();
    // Tested after the loss check, so a lost database is reported even for an empty code.
    if (codeOrBarcode.empty())
        return std::nullopt;
    return engine_->lookup(branch, stockCostCentre, codeOrBarcode);
}

std::vector<CostCentre> StockStore::costCentres(std::int32_t branch)
{
    checkNotLost();
    return engine_->costCentres(branch);
}

Milli StockStore::balanceFor(std::int32_t branch, const std::string& product, const std::string& op,
                             const std::string& stockCostCentre)
{
    checkNotLost();
    return engine_->balanceFor(branch, product, op, stockCostCentre);
}

namespace {

// True when check() threw: done was called with it.
template <class T, class Check>
bool failedAtOnce(const ReadDone<T>& done, Check check)
{
    // done is taken by reference and called only on failure, so when this returns false the caller
    // can still move it into the engine. On failure it runs before the calling method returns.
    try {
        check();
        return false;
    } catch (...) {
        // current_exception keeps the exception alive beyond this handler, so ReadResult::get can
        // throw it again later.
        done({T{}, std::current_exception()});
        return true;
    }
}

} // namespace

void StockStore::lookupLater(EventLoop& loop, std::int32_t branch, std::string_view stockCostCentre,
                             std::string_view codeOrBarcode, ReadDone<std::optional<ProductBalance>> done)
{
    if (failedAtOnce(done, [this] { checkNotLost(); }))
        return;
    if (codeOrBarcode.empty()) {
        // An empty optional with no error: the product is not found, which is not a failed read.
        done({});
        return;
    }
    engine_->lookupLater(loop, branch, stockCostCentre, codeOrBarcode, std::move(done));
}

void StockStore::costCentresLater(EventLoop& loop, std::int32_t branch, ReadDone<std::vector<CostCentre>> done)
{
    if (!failedAtOnce(done, [this] { checkNotLost(); }))
        engine_->costCentresLater(loop, branch, std::move(done));
}

void StockStore::balanceForLater(EventLoop& loop, std::int32_t branch, const std::string& product,
                                 const std::string& op, const std::string& stockCostCentre, ReadDone<Milli> done)
{
    if (!failedAtOnce(done, [this] { checkNotLost(); }))
        engine_->balanceForLater(loop, branch, product, op, stockCostCentre, std::move(done));
}

void StockStore::checkHealthLater(EventLoop& loop, ReadDone<bool> done)
{
    engine_->checkHealthLater(loop, std::move(done));
}

WriteOffResult StockStore::writeOff(const WriteOff& request)
{
    // Drops the answer text, so a repeat of a refused write-off shows here as RefusedBefore
    // without the first reason.
    return recordWriteOff(request).result;
}

WriteOffOutcome StockStore::recordWriteOff(const WriteOff& request)
{
    // Refusals that depend on nothing but the arguments are the same for every repeat.
    if (const WriteOffResult textFault = checkTexts(request); textFault != WriteOffResult::Recorded)
        return {textFault, writeOffMessage(textFault)};
    const auto quantity = parseQuantity(request.quantityText);
    // Text that does not parse, zero and negative quantities all get the same refusal. These early
    // returns never reach the engine, so nothing is kept under the request's key.
    if (!quantity || *quantity <= 0)
        return {WriteOffResult::InvalidQuantity, writeOffMessage(WriteOffResult::InvalidQuantity)};
    // Comes after the argument checks: a malformed request gets its refusal even when the database
    // is lost, while a well-formed one throws StoreUnavailable.
    checkNotLost();
    return engine_->recordWriteOff(request, *quantity);
}

ImportCount StockStore::importCsv(ImportTable table, std::string_view csvText)
{
    return engine_->importCsv(table, csvText);
}

std::string StockStore::exportWriteOffs(const std::string& since)
{
    return engine_->exportWriteOffs(since);
}

} // namespace stock
