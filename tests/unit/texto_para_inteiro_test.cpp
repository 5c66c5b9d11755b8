// Whole-number conversion of a setting's text.

#include <gtest/gtest.h>

#include "common/uFuncoes_config.h"

#include <climits>

namespace {

struct Case {
    // A std::string, so that a row can hold a NUL byte or a text built to an exact length.
    std::string text;
    int32_t expected;
};

} // namespace

TEST(TextoParaInteiro, ConversionTable)
{
    // A sign goes before the base prefix. Decimals outside int32_t give 0, but the other bases may
    // fill all 32 bits, read as two's complement: $FFFFFFFF is -1, so -$FFFFFFFF is 1. Refused
    // text gives 0 too, just like a real zero. The length rows set the limit at 255 bytes, leading
    // blanks and zeros included: 254 blanks and a 7 give 7, one blank more gives 0.
    const Case cases[] = {
        // decimal
        {"12", 12}, {"0", 0}, {"-7", -7}, {"+7", 7}, {"007", 7}, {"-0", 0},
        {" 12", 12}, {"\t12", 12}, {" \t \t12", 12}, {" -12", -12},
        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"2147483648", 0}, {"-2147483649", 0}, {"+2147483648", 0},
        {"00000000000000000000002147483647", INT32_MAX},
        {"99999999999999999999999999", 0},
        // hexadecimal
        {"$1F", 31}, {"$1f", 31}, {"0x10", 16}, {"0X10", 16}, {"x10", 16}, {"X10", 16},
        {"$FFFFFFFF", -1}, {"$80000000", INT32_MIN}, {"$7FFFFFFF", INT32_MAX}, {"$100000000", 0},
        {"$000000000FF", 255}, {"-$1", -1}, {"-0x10", -16}, {"+$A", 10}, {"-$FFFFFFFF", 1},
        {"$aBcDeF", 0xABCDEF}, {"$G", 0}, {"0x", 0}, {"$", 0},
        // octal and binary
        {"&17", 15}, {"&8", 0}, {"&37777777777", -1}, {"&40000000000", 0},
        {"%101", 5}, {"%2", 0}, {"%11111111111111111111111111111111", -1},
        {"%111111111111111111111111111111111", 0}, {"-%1", -1},
        // not a number
        {"", 0}, {" ", 0}, {"\t", 0}, {"+", 0}, {"-", 0}, {"--1", 0}, {"+-1", 0},
        {"12 ", 0}, {"12\t", 0}, {"12a", 0}, {"1 2", 0}, {"1.0", 0}, {"1e3", 0}, {"1,000", 0},
        {"\n12", 0}, {"12\n", 0}, {"- 1", 0}, {"$ 1", 0}, {"0x-1", 0}, {"00x10", 0},
        {"١٢", 0}, {"１２", 0}, {std::string("1\0", 2), 0},
        // length
        {std::string(254, ' ') + "7", 7}, {std::string(255, ' ') + "7", 0},
        {std::string(255, '0') + "7", 0}, {std::string(254, '0') + "7", 7},
    };
    // EXPECT lets the remaining rows run after a mismatch; the byte count tells apart texts that
    // print alike.
    for (const auto& c : cases)
        EXPECT_EQ(TextoParaInteiro(c.text), c.expected) << "text [" << c.text << "] (" << c.text.size() << " bytes)";
}
