// One write-off of the log as a line of the export's CSV: the header and a line, for the export
// (export baixas) and whatever else writes write-offs for the office (the console's download).
#pragma once

#include <cstdint>
#include <string>

namespace stock {

struct LoggedWriteOff {
    std::int64_t record = 0; // the server's own number of the write-off
    std::string createdAt;   // as stored: "2026-03-05T14:07:09Z"
    std::int32_t branch = 0;
    std::string product;
    std::int64_t quantityMilli = 0;
    std::string destination;
    std::string op;
    std::string stockCostCentre;
    std::string writeOffId;
    std::string collector;
};

// The export's header line, after a UTF-8 byte order mark, and one write-off's line: CRLF,
// decimal comma, every text cell (the id among them) by CsvLine's one rule. exportWriteOffs() and
// the console's CSV download write their lines with these, and nothing else.
std::string writeOffCsvHeader();
std::string writeOffCsvLine(const LoggedWriteOff& w);
// "2026-03-05T14:07:09Z" as spreadsheets read a date and time: "2026-03-05 14:07:09".
std::string writeOffTimeText(const std::string& createdAt);
// A quantity with the export's decimal comma: "2,5".
std::string writeOffQuantityText(std::int64_t quantityMilli);

} // namespace stock
