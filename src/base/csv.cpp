#include "base/csv.h"

#include "base/ascii.h"
#include "base/utf8.h"

#include <cstdio>

namespace stock {

std::size_t csvLines(std::string_view text)
{
    std::size_t lines = 0;
    for (const char c : text)
        lines += c == '\n';
    return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::string shownText(std::string_view text, std::size_t maxCharacters)
{
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (characters++ == maxCharacters)
            return out + "...";
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = plat::utf8SequenceLength(text, i);
        char escaped[8];
        if (n == 0 || c < 0x20 || c == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            ++i;
        } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += escaped;
            i += 2;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

// "(U+001B)" for a control character.
std::string controlCharacter(unsigned int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "(U+%04X)", code);
    return "caractere de controle " + std::string(text) + " no texto";
}

void checkUtf8(std::string_view text)
{
    std::size_t line = 1;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = plat::utf8SequenceLength(text, i);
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
        // A tab is a blank at a field's ends, and trimmed off; one that stays is a control character.
        if (record.fields.back().find('\t') != std::string::npos)
            throw CsvError(line, controlCharacter('\t'));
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
        const auto u = static_cast<unsigned char>(c);
        if (!lineHasText && c != '\r' && c != '\n') {
            lineHasText = true;
            record.line = line;
        }
        // A line break inside quotes: a quote left open, or a doubled one where the closing one
        // was meant, would take the next lines into this field.
        if (quoted && (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')))
            throw CsvError(quoteLine, "aspas abertas e não fechadas na mesma linha (um campo entre aspas não pode "
                                      "continuar na linha seguinte)");
        if ((u < 0x20 && c != '\n' && c != '\t' && (c != '\r' || quoted)) || u == 0x7f)
            throw CsvError(line, controlCharacter(u));
        if (u == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) // C1, as UTF-8 (checked above)
            throw CsvError(line, controlCharacter(static_cast<unsigned char>(text[i + 1])));
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        switch (c) {
        case '"':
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
    endRecord();
    return records;
}

CsvLine& CsvLine::value(std::string_view cell)
{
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
