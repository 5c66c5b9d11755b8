#include "store/stock_store.h"

#include "store/store_engine.h"

#include "base/ascii.h"
#include "base/csv.h"

namespace stock {

namespace {

// What a write-off's texts may hold: UTF-8 without control characters (C0, DEL and C1), and an
// OP the log keeps.
WriteOffResult checkTexts(const WriteOff& w)
{
    for (const std::string* text : {&w.quantityText, &w.product, &w.destination, &w.op, &w.stockCostCentre}) {
        for (std::size_t i = 0; i < text->size();) {
            const std::size_t n = utf8SequenceLength(*text, i);
            if (n == 0)
                return WriteOffResult::NotUtf8;
            const auto c = static_cast<unsigned char>((*text)[i]);
            const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>((*text)[i + 1]) < 0xa0;
            if (c < 0x20 || c == 0x7f || c1)
                return WriteOffResult::ControlCharacter;
            i += n;
        }
    }
    std::size_t characters = 0;
    for (const char c : plat::trimBlanks(w.op))
        characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return characters > kMaxOpCharacters ? WriteOffResult::OpTooLong : WriteOffResult::Recorded;
}

} // namespace

std::string writeOffMessage(WriteOffResult result)
{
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

std::optional<ProductBalance> StockStore::lookup(std::int32_t branch, std::string_view stockCostCentre,
                                                 std::string_view codeOrBarcode)
{
    checkNotLost();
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

WriteOffResult StockStore::writeOff(const WriteOff& request)
{
    return recordWriteOff(request).result;
}

WriteOffOutcome StockStore::recordWriteOff(const WriteOff& request)
{
    // Refusals that depend on nothing but the arguments are the same for every repeat.
    if (const WriteOffResult textFault = checkTexts(request); textFault != WriteOffResult::Recorded)
        return {textFault, writeOffMessage(textFault)};
    const auto quantity = parseQuantity(request.quantityText);
    if (!quantity || *quantity <= 0)
        return {WriteOffResult::InvalidQuantity, writeOffMessage(WriteOffResult::InvalidQuantity)};
    checkNotLost();
    return engine_->recordWriteOff(request, *quantity);
}

std::size_t StockStore::importCsv(ImportTable table, std::string_view csvText)
{
    return engine_->importCsv(table, csvText);
}

std::string StockStore::exportWriteOffs(const std::string& since)
{
    return engine_->exportWriteOffs(since);
}

} // namespace stock
