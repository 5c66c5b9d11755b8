/*
 * Reads semicolon-separated text into records and builds lines in the same format. readCsv
 * validates the whole text first, then walks it once byte by byte, with flags telling whether it
 * is inside quotes and whether the line holds anything yet. CsvLine goes the other way: cells are
 * appended in call order, and text() hands its cell to value(), which does the quoting.
 */
#include "base/csv.h"

#include "base/ascii.h"

namespace stock {

// Decodes the character and compares it with the smallest value its length may carry, which
// rejects overlong forms: C0 80 decodes to 0, below 0x80. i must be less than text.size().
std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned int min = 0;
    unsigned int value = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xe0) == 0xc0) {
        length = 2;
        min = 0x80;
        value = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        length = 3;
        min = 0x800;
        value = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        length = 4;
        min = 0x10000;
        value = c & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (cc & 0x3f);
    }
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return length;
}

namespace {

// Once this passes, readCsv can look at single bytes: in valid UTF-8 no byte of a longer sequence
// equals ";", a quote or a line break.
void checkUtf8(std::string_view text)
{
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0)
            throw CsvError(line, "o texto não é UTF-8 (salve a planilha como CSV UTF-8)");
        if (text[i] == '\n')
            ++line;
        i += n;
    }
}

} // namespace

std::vector<CsvRecord> readCsv(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    checkUtf8(text);

    std::vector<CsvRecord> records;
    CsvRecord record;
    std::string field;
    bool quoted = false;      // inside a quoted field
    bool wasQuoted = false;   // the current field was quoted (kept as written)
    bool lineHasText = false;
    std::size_t line = 1;
    std::size_t quoteLine = 0;
    auto endField = [&] {
        record.fields.push_back(wasQuoted ? field : std::string(plat::trimBlanks(field)));
        field.clear();
        wasQuoted = false;
    };
    auto endRecord = [&] {
        if (lineHasText) {
            endField();
            records.push_back(std::move(record));
        }
        record = CsvRecord{};
        field.clear();
        wasQuoted = false;
        lineHasText = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A CR does not count as text, so an empty line ending in CRLF yields no record. A record
        // with a quoted field that spans lines keeps the line it began on.
        if (!lineHasText && c != '\r' && c != '\n') {
            lineHasText = true;
            record.line = line;
        }
        if (quoted) {
            // A doubled quote stands for one and leaves the field open: "a""b" reads as a"b. It
            // must be tested before the closing quote, or its first half would end the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                if (c == '\n')
                    ++line;
                field += c;
            }
            continue;
        }
        switch (c) {
        case '"':
            // Blanks before an opening quote are allowed, and the clear below discards them.
            if (!std::string(plat::trimBlanks(field)).empty())
                throw CsvError(line, "aspas no meio de um campo");
            field.clear();
            quoted = true;
            wasQuoted = true;
            quoteLine = line;
            break;
        case ';': endField(); break;
        case '\r': break;
        case '\n':
            endRecord();
            ++line;
            break;
        default:
            if (wasQuoted && c != ' ' && c != '\t')
                throw CsvError(line, "texto depois das aspas que fecham um campo");
            if (!wasQuoted)
                field += c;
        }
    }
    if (quoted)
        throw CsvError(quoteLine, "aspas abertas e não fechadas");
    // Stores a last line that has no line break; after a final break nothing is pending and no
    // record is added.
    endRecord();
    return records;
}

CsvLine& CsvLine::value(std::string_view cell)
{
    // Counting cells, rather than testing line_ for emptiness, keeps the separator after an empty
    // first cell.
    if (cells_++ > 0)
        line_ += ';';
    // Blanks at either end would be trimmed on reading: quoted, they stay.
    const bool blankEnd = !cell.empty() && (plat::isBlank(cell.front()) || plat::isBlank(cell.back()));
    if (cell.find_first_of(";\"\r\n") == std::string_view::npos && !blankEnd) {
        line_ += cell;
        return *this;
    }
    line_ += '"';
    for (const char c : cell) {
        if (c == '"')
            line_ += '"';
        line_ += c;
    }
    line_ += '"';
    return *this;
}

CsvLine& CsvLine::text(std::string_view cell)
{
    // "=1+1" goes out as "'=1+1"; the empty test must come first because front() needs a
    // character.
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos)
        return value("'" + std::string(cell));
    return value(cell);
}

std::string CsvLine::end()
{
    line_ += "\r\n";
    return std::move(line_);
}

} // namespace stock
