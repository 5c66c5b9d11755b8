// CSV as Brazilian spreadsheets write it: UTF-8, fields separated by ";", quoted with '"' when
// they hold a ";", a quote or a line break (a quote inside doubled), lines ending in CRLF or LF.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stock {

// A fault in an input file, with the line it is on (counted from 1).
class CsvError : public std::runtime_error {
public:
    CsvError(std::size_t line, const std::string& reason)
        : std::runtime_error("linha " + std::to_string(line) + ": " + reason), line_(line)
    {
    }
    std::size_t line() const { return line_; }

private:
    std::size_t line_;
};

struct CsvRecord {
    std::size_t line = 0; // where the record starts
    std::vector<std::string> fields;
};

// Every record of the text; blank lines are skipped and a leading UTF-8 byte order mark is
// dropped. Throws CsvError for text that is not UTF-8 and for a quote left open.
std::vector<CsvRecord> readCsv(std::string_view text);

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid UTF-8.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

// One line of a CSV file the server writes for the office, cell by cell, ";" between them, quoted
// where they hold a ";", a quote, a line break or blanks at either end, ending in CRLF. Every
// text column goes through text(): codes, names, ids, whatever came from outside; one that begins
// with "=", "+", "-", "@", a tab or a CR, which a spreadsheet would compute, gets a leading "'"
// (shown as text). value() is for what the server formats itself: numbers, dates, column names.
class CsvLine {
public:
    CsvLine& text(std::string_view cell);
    CsvLine& value(std::string_view cell);
    // The line, with its CRLF, taken out of this CsvLine.
    std::string end();

private:
    std::string line_;
    std::size_t cells_ = 0;
};

} // namespace stock
