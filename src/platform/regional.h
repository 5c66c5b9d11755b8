#pragma once
// The regional number settings: decimal and digit-grouping symbols of the system locale, read
// once at start ("." and "," where the locale gives none), and the formats that depend on them.

#include <string>
#include <string_view>

class QLocale;

namespace plat::regional {

struct Symbols {
    char decimal = '.';
    char grouping = ',';
};

const Symbols& symbols();
// The symbols a locale gives, reduced to one byte each (see regional.cpp for the fallbacks).
Symbols symbolsOf(const QLocale& locale);
// Reads QLocale::system() once; the program calls it at start.
void readFromSystem();
// Replaces the symbols (tests set them per case).
void set(Symbols s);

// The text of a value that is not finite: "NAN", "INF" or "-INF".
std::string nonFinite(double v);

// General number format: shortest form with up to 15 significant digits, the regional decimal
// symbol, no grouping ("1", "2,5").
std::string formatGeneral(double v);
// "#,##0.00" with the regional symbols ("1.234,50").
std::string formatBalance(double v);
// A decimal number with the regional decimal symbol, optional sign and exponent ("1E2" is 100).
// False when the text does not convert.
bool parseFloat(std::string_view text, double& out);
// The same with a given decimal symbol (the JSON reader first tries ".").
bool parseFloat(std::string_view text, char decimal, double& out);

} // namespace plat::regional
