#include "platform/regional.h"

#include "base/ascii.h"

#include <QLocale>
#include <QString>

#include <charconv>
#include <cmath>
#include <cstdlib>

// Every format and parse here goes through std::to_chars / std::from_chars, which ignore the C
// locale: the only symbols that count are the two held in Symbols.

namespace plat::regional {

namespace {

struct State {
    Symbols symbols;
    bool ready = false;
};

State& state()
{
    static State s;
    return s;
}

// A locale symbol reduced to one byte. The collector's formats work on single bytes, so a
// symbol outside ASCII is replaced: blanks (no-break space, narrow no-break space, thin space:
// the grouping of French, Russian, Norwegian...) by an ASCII blank, apostrophe-like marks (Swiss
// grouping) by "'", the Arabic separators by their Latin look-alikes, anything else by the
// default. The caller makes sure decimal and grouping differ afterwards.
char oneByte(const QString& symbol, char fallback)
{
    if (symbol.isEmpty())
        return fallback;
    const QChar c = symbol.at(0);
    const char16_t u = c.unicode();
    if (u > 0x20 && u < 0x7f)
        return static_cast<char>(u);
    if (c.isSpace())
        return ' ';
    switch (u) {
    case 0x2019: // right single quotation mark
    case 0x02BC: // modifier letter apostrophe
    case 0x2018:
        return '\'';
    case 0x066B: // Arabic decimal separator
        return ',';
    case 0x066C: // Arabic thousands separator
        return '.';
    default:
        return fallback;
    }
}

struct Digits15 {
    bool negative = false;
    char d[15];  // value = d[0].d[1]...d[14] x 10^exp
    int exp = 0;
};

// |v| rounded to 15 significant digits (correctly, by to_chars). v must be finite and non-zero.
Digits15 digits15(double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
    Digits15 out;
    const char* p = buf;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    out.d[0] = *p++;
    ++p;  // '.'
    for (int i = 1; i < 15; ++i)
        out.d[i] = *p++;
    ++p;  // 'e'
    if (*p == '+')
        ++p;
    std::from_chars(p, r.ptr, out.exp);
    return out;
}

} // namespace

std::string nonFinite(double v)
{
    if (std::isnan(v))
        return "NAN";
    return v < 0 ? "-INF" : "INF";
}

Symbols symbolsOf(const QLocale& locale)
{
    Symbols s;
    s.decimal = oneByte(locale.decimalPoint(), '.');
    s.grouping = oneByte(locale.groupSeparator(), ',');
    if (s.grouping == s.decimal)
        s.grouping = s.decimal == ',' ? '.' : ',';
    return s;
}

const Symbols& symbols()
{
    if (!state().ready)
        readFromSystem();
    return state().symbols;
}

void readFromSystem()
{
    set(symbolsOf(QLocale::system()));
}

void set(Symbols s)
{
    state().symbols = s;
    state().ready = true;
}

std::string formatGeneral(double v)
{
    if (!std::isfinite(v))
        return nonFinite(v);
    if (v == 0)
        return "0";
    const Digits15 x = digits15(v);
    int n = 15;
    while (n > 1 && x.d[n - 1] == '0')
        --n;
    const char dec = symbols().decimal;
    std::string out;
    if (x.negative)
        out += '-';
    if (x.exp >= 15 || x.exp < -5) {
        // Exponent form, as the classic general format writes it: "1E20", "1,5E-7".
        out += x.d[0];
        if (n > 1) {
            out += dec;
            out.append(x.d + 1, n - 1);
        }
        out += 'E';
        out += std::to_string(x.exp);
        return out;
    }
    if (x.exp < 0) {
        out += '0';
        out += dec;
        out.append(static_cast<size_t>(-x.exp - 1), '0');
        out.append(x.d, n);
        return out;
    }
    const int intDigits = x.exp + 1;
    for (int i = 0; i < intDigits; ++i)
        out += i < n ? x.d[i] : '0';
    if (n > intDigits) {
        out += dec;
        out.append(x.d + intDigits, n - intDigits);
    }
    return out;
}

std::string formatBalance(double v)
{
    if (!std::isfinite(v))
        return nonFinite(v);
    const Symbols& sym = symbols();
    // Hundredths of |v| as decimal digits. The value is first taken to 15 significant digits, the
    // precision a double carries, and then rounded half away from zero: 2.675 shows as 2,68
    // although its binary value lies a hair below.
    std::string cents;
    bool negative = false;
    if (v != 0) {
        const Digits15 x = digits15(v);
        negative = x.negative;
        const int keep = x.exp + 3;  // digits at or above 10^-2
        if (keep >= 15) {
            cents.assign(x.d, 15);
            cents.append(static_cast<size_t>(keep - 15), '0');
        } else if (keep >= 0) {
            cents.assign(x.d, static_cast<size_t>(keep));
            if (x.d[keep] >= '5') {
                int i = keep - 1;
                for (; i >= 0 && cents[i] == '9'; --i)
                    cents[i] = '0';
                if (i >= 0)
                    ++cents[i];
                else
                    cents.insert(cents.begin(), '1');
            }
        }
    }
    size_t lead = cents.find_first_not_of('0');
    cents.erase(0, lead == std::string::npos ? cents.size() : lead);
    if (cents.empty())
        negative = false;  // -0.001 shows as 0,00
    if (cents.size() < 3)
        cents.insert(0, 3 - cents.size(), '0');

    const size_t intDigits = cents.size() - 2;
    std::string out;
    if (negative)
        out += '-';
    for (size_t i = 0; i < intDigits; ++i) {
        if (i > 0 && (intDigits - i) % 3 == 0)
            out += sym.grouping;
        out += cents[i];
    }
    out += sym.decimal;
    out.append(cents, intDigits, 2);
    return out;
}

bool parseFloat(std::string_view text, char decimal, double& out)
{
    text = trimBlanks(text);

    // [sign] digits [decimal digits] [(e|E) [sign] digits], at least one digit before the exponent.
    std::string norm;
    norm.reserve(text.size());
    size_t i = 0;
    const size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-')
            norm += '-';
        ++i;
    }
    size_t mantissa = 0;
    for (; i < n && isDigit(text[i]); ++i, ++mantissa)
        norm += text[i];
    if (i < n && text[i] == decimal) {
        norm += '.';
        for (++i; i < n && isDigit(text[i]); ++i, ++mantissa)
            norm += text[i];
    }
    if (mantissa == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        norm += 'e';
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            norm += text[i++];
        size_t expDigits = 0;
        for (; i < n && isDigit(text[i]); ++i, ++expDigits)
            norm += text[i];
        if (expDigits == 0)
            return false;
    }
    if (i != n)
        return false;

    double value = 0;
    const char* end = norm.data() + norm.size();
    auto r = std::from_chars(norm.data(), end, value, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != end)
        return false;  // includes overflow and underflow to zero
    out = value;
    return true;
}

bool parseFloat(std::string_view text, double& out)
{
    return parseFloat(text, symbols().decimal, out);
}

} // namespace plat::regional
