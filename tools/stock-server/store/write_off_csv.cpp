#include "store/write_off_csv.h"

#include "base/csv.h"
#include "store/quantity.h"

#include "base/stock_protocol.h"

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
    CsvLine line;
    for (const std::string_view name : protocol::kWriteOffCsvColumns)
        line.value(name);
    return "\xEF\xBB\xBF" + line.value("registro").end();
}

std::string writeOffCsvLine(const LoggedWriteOff& w)
{
    // In the header's order. The id, codes, the OP and the collector's name are text from
    // outside: none may reach a spreadsheet as a formula.
    return CsvLine()
        .text(w.writeOffId)
        .value(writeOffTimeText(w.createdAt))
        .text(w.collector)
        .value(std::to_string(w.branch))
        .text(w.product)
        .value(writeOffQuantityText(w.quantityMilli))
        .text(w.destination)
        .text(w.op)
        .text(w.stockCostCentre)
        .value(std::to_string(w.record))
        .end();
}

} // namespace stock
