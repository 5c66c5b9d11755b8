/*
 * Checks that numbers are written and read with the decimal and grouping symbols in force at that
 * moment. Those symbols are shared state: a ScopedRegionalSymbols object or a direct set call puts
 * them in place, and the formatting calls that follow pick them up. The two-argument parse takes
 * its decimal symbol from the same state, while the three-argument one is handed it by the caller.
 * The table tests name the running case with SCOPED_TRACE, and the last test feeds formatted text
 * back into the parser.
 */
#include <gtest/gtest.h>

#include <QLocale>

#include <cmath>
#include <string>

#include "support/regional_scope.h"
#include "platform/regional.h"

namespace reg = plat::regional;

using testsupport::ScopedRegionalSymbols;

TEST(RegionalSymbols, FromLocales)
{
    struct Case {
        QLocale locale;
        char decimal, grouping;
    };
    const Case cases[] = {
        {QLocale(QLocale::Portuguese, QLocale::Brazil), ',', '.'},
        {QLocale(QLocale::English, QLocale::UnitedStates), '.', ','},
        {QLocale(QLocale::German, QLocale::Germany), ',', '.'},
        {QLocale::c(), '.', ','},
        // Non-ASCII grouping symbols become single bytes: a narrow no-break space becomes a
        // blank, the Swiss apostrophe an ASCII apostrophe.
        {QLocale(QLocale::French, QLocale::France), ',', ' '},
        {QLocale(QLocale::German, QLocale::Switzerland), '.', '\''},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        const reg::Symbols s = reg::symbolsOf(c.locale);
        EXPECT_EQ(s.decimal, c.decimal);
        EXPECT_EQ(s.grouping, c.grouping);
    }
}

TEST(RegionalSymbols, SetReplacesWhatFormatsUse)
{
    // The set call below overwrites the symbols while this scope is still alive, so the same 2.5
    // is written first as 2,5 and then as 2.5.
    ScopedRegionalSymbols br(',', '.');
    EXPECT_EQ(reg::symbols().decimal, ',');
    EXPECT_EQ(reg::formatGeneral(2.5), "2,5");
    reg::set({'.', ','});
    EXPECT_EQ(reg::formatGeneral(2.5), "2.5");
}

TEST(RegionalFormatBalance, BothSeparators)
{
    struct Case {
        double v;
        const char* br;  // "," decimal, "." grouping
        const char* us;  // "." decimal, "," grouping
    };
    const Case cases[] = {
        {1234.5, "1.234,50", "1,234.50"},
        {0, "0,00", "0.00"},
        {-0.0, "0,00", "0.00"},
        {8, "8,00", "8.00"},
        {0.001, "0,00", "0.00"},
        {-0.001, "0,00", "0.00"},       // rounds to zero: no sign
        {-0.004999, "0,00", "0.00"},
        {-0.005, "-0,01", "-0.01"},     // half away from zero
        {0.125, "0,13", "0.13"},
        {2.675, "2,68", "2.68"},        // taken at 15 digits, not at its binary value 2.67499999...
        {1.005, "1,01", "1.01"},
        {0.994, "0,99", "0.99"},
        {0.995, "1,00", "1.00"},
        {999.995, "1.000,00", "1,000.00"},  // carry adds a group
        {-1234567.891, "-1.234.567,89", "-1,234,567.89"},
        {100, "100,00", "100.00"},
        {123456, "123.456,00", "123,456.00"},
        {1e15, "1.000.000.000.000.000,00", "1,000,000,000,000,000.00"},
        {1e-300, "0,00", "0.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        {
            ScopedRegionalSymbols br(',', '.');
            EXPECT_EQ(reg::formatBalance(c.v), c.br);
        }
        {
            ScopedRegionalSymbols us('.', ',');
            EXPECT_EQ(reg::formatBalance(c.v), c.us);
        }
    }
}

// General format keeps at most 15 significant digits and drops trailing zeros. The table shows
// plain notation from 0.00001 up to 123456789012345 and the exponent form for 1.25e-6 and for
// 1e15.
TEST(RegionalFormatGeneral, ShortestUpTo15Digits)
{
    ScopedRegionalSymbols br(',', '.');
    struct Case {
        double v;
        const char* text;
    };
    const Case cases[] = {
        {3, "3"},
        {4.0, "4"},
        {1, "1"},
        {0, "0"},
        {-0.0, "0"},
        {2.5, "2,5"},
        {-2.5, "-2,5"},
        {0.1, "0,1"},
        {12.5, "12,5"},
        {1234567, "1234567"},  // no grouping
        {1.0 / 3, "0,333333333333333"},
        {2.0 / 3, "0,666666666666667"},
        {0.1 + 0.2, "0,3"},  // 0.30000000000000004 at 15 digits
        {123456789012345, "123456789012345"},
        {0.00001, "0,00001"},
        {0.000015, "0,000015"},
        {1e15, "1E15"},
        {1.5e20, "1,5E20"},
        {-1e-7, "-1E-7"},
        {1.25e-6, "1,25E-6"},
        {999999999999999.9, "1E15"},  // rounding to 15 digits reaches the exponent form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reg::formatGeneral(c.v), c.text);
    }
    // Opened while the comma scope is still alive; the scope opened last decides what the
    // formatter uses.
    ScopedRegionalSymbols us('.', ',');
    EXPECT_EQ(reg::formatGeneral(1234.5), "1234.5");
}

// The decimal symbol comes from the table here, so the outcome does not depend on any regional
// scope.
TEST(RegionalParseFloat, Cases)
{
    struct Case {
        const char* text;
        char decimal;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"2,5", ',', true, 2.5},
        {"2.5", '.', true, 2.5},
        {"2.5", ',', false, 0},       // the point is no decimal symbol here, and no grouping is allowed
        {"1,5", '.', false, 0},
        {"1.234,5", ',', false, 0},
        {"1,2,3", ',', false, 0},
        {"1E2", ',', true, 100},
        {"1e2", '.', true, 100},
        {"2,5E-1", ',', true, 0.25},
        {"1E+2", ',', true, 100},
        {"-3", ',', true, -3},
        {"+3", ',', true, 3},
        {" 12,5 ", ',', true, 12.5},  // blanks at both ends are ignored
        {"\t7\t", ',', true, 7},
        {",5", ',', true, 0.5},
        {"5,", ',', true, 5},
        {"-", ',', false, 0},
        {"+", ',', false, 0},
        {"", ',', false, 0},
        {"   ", ',', false, 0},
        {",", ',', false, 0},
        {"E2", ',', false, 0},
        {"1E", ',', false, 0},
        {"1E+", ',', false, 0},
        {"--1", ',', false, 0},
        {"+-1", ',', false, 0},
        {"1 2", ',', false, 0},
        {"12a", ',', false, 0},
        {"inf", '.', false, 0},
        {"nan", '.', false, 0},
        {"0x10", '.', false, 0},
        {"1e400", '.', false, 0},  // beyond a double
        {"0", ',', true, 0},
        {"007", ',', true, 7},
        {"0.1", '.', true, 0.1},
        {"123456789,123456789", ',', true, 123456789.123456789},
    };
    for (const Case& c : cases) {
        // Starting from a std::string makes the decimal symbol join the text as a character
        // instead of being added as a number.
        SCOPED_TRACE(std::string("\"") + c.text + "\" with " + c.decimal);
        // No case has -42 as its value, so finding it again after a refused text shows that the
        // parser left its output alone.
        double v = -42;
        EXPECT_EQ(reg::parseFloat(c.text, c.decimal, v), c.ok);
        if (c.ok)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_EQ(v, -42) << "output touched on failure";
    }
}

TEST(RegionalParseFloat, UsesRegionalDecimal)
{
    double v = 0;
    {
        ScopedRegionalSymbols br(',', '.');
        EXPECT_TRUE(reg::parseFloat("2,5", v));
        EXPECT_EQ(v, 2.5);
        EXPECT_FALSE(reg::parseFloat("2.5", v));
    }
    {
        ScopedRegionalSymbols us('.', ',');
        EXPECT_TRUE(reg::parseFloat("2.5", v));
        EXPECT_FALSE(reg::parseFloat("2,5", v));
    }
}

// Exact comparison works because each value needs no more than 15 significant digits. A value such
// as 1.0 / 3 would be written as 0,333333333333333 and come back as a different double. 1e-7 and
// 3.0e20 take the exponent form on the way.
TEST(RegionalRoundTrip, GeneralFormatParsesBack)
{
    ScopedRegionalSymbols br(',', '.');
    for (double v : {0.1, 2.5, -7.25, 1234.5678, 1e-7, 3.0e20, 0.000123}) {
        double back = 0;
        ASSERT_TRUE(reg::parseFloat(reg::formatGeneral(v), back)) << reg::formatGeneral(v);
        EXPECT_EQ(back, v);
    }
}
