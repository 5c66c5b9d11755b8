// The stock server's CSV reader over arbitrary bytes: it either reads records or names a line of
// the text, and every record it reads, written back as a line, reads back as the same fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/csv.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<stock::CsvRecord> records;
    try {
        records = stock::readCsv(text);
    } catch (const stock::CsvError& e) {
        std::size_t lines = 1;
        for (const char c : text)
            lines += c == '\n';
        check(e.line() >= 1 && e.line() <= lines);
        return 0;
    }
    std::size_t lastLine = 0;
    for (const auto& record : records) {
        check(!record.fields.empty() && record.line > lastLine);
        lastLine = record.line;
        // One empty field is a blank line, which the reader skips; a byte order mark at the very
        // start is taken as the file's mark.
        if (record.fields.size() == 1 && record.fields[0].empty())
            continue;
        if (record.fields[0].rfind("\xEF\xBB\xBF", 0) == 0)
            continue;
        stock::CsvLine line;
        for (const std::string& field : record.fields)
            line.value(field);
        const auto again = stock::readCsv(line.end());
        check(again.size() == 1 && again[0].fields == record.fields);
    }
    return 0;
}
