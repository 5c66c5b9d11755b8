#include "write_off_csv.h"

#include "csv.h"
#include "quantity.h"

namespace stock {

std::string writeOffTimeText(const std::string& createdAt)
{
    if (createdAt.size() == 20 && createdAt[10] == 'T' && createdAt[19] == 'Z')
        return createdAt.substr(0, 10) + " " + createdAt.substr(11, 8);
    return createdAt;
}

std::string writeOffQuantityText(std::int64_t quantityMilli)
{
    std::string quantity = formatQuantity(quantityMilli);
    if (const auto dot = quantity.find('.'); dot != std::string::npos)
        quantity[dot] = ',';
    return quantity;
}

std::string writeOffCsvHeader()
{
    // The first nine columns are the collector's export's, named alike: the office pairs the two
    // on id_baixa. registro is the server's own number of the write-off. A byte order mark first,
    // as the collector's export has it: spreadsheets that take a CSV without one for the
    // system's code page (Windows-1252 in Brazil) then read its accents as UTF-8.
    return "\xEF\xBB\xBF" + csvLine({"id_baixa", "data_hora_utc", "coletor", "filial", "produto", "quantidade", "destino", "op",
                    "cc_estoque", "registro"});
}

std::string writeOffCsvLine(const LoggedWriteOff& w)
{
    // Codes, the OP and the collector's name are text from outside: none may reach a
    // spreadsheet as a formula.
    return csvLine({w.writeOffId, writeOffTimeText(w.createdAt), spreadsheetText(w.collector),
                    std::to_string(w.branch), spreadsheetText(w.product), writeOffQuantityText(w.quantityMilli),
                    spreadsheetText(w.destination), spreadsheetText(w.op), spreadsheetText(w.stockCostCentre),
                    std::to_string(w.record)});
}

} // namespace stock
