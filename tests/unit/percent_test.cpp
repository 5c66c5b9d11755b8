// Percent-encoding and the UTF-8 checks of src/base, as each caller relies on them: request
// paths and the settings code refuse a broken escape, the console's forms and the test server
// keep it; only a form reads "+" as a space; the collector's name may hold C1, a write-off not.

#include "base/percent.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct DecodeCase {
    const char* text;
    bool plusIsSpace;
    std::optional<std::string> refusing; // percentDecode
    std::string keeping;                 // percentDecodeKeepingBroken
};

TEST(Percent, DecodesOnceAndRefusesOrKeepsBrokenEscapes)
{
    const DecodeCase cases[] = {
        {"", false, "", ""},
        {"a%2Fb", false, "a/b", "a/b"}, // an encoded "/" is a byte like any other
        {"%2f%3b", false, "/;", "/;"},  // either case
        {"%252F", false, "%2F", "%2F"}, // once only
        {"%C3%A7", false, "\xC3\xA7", "\xC3\xA7"},
        {"%00x", false, std::string("\0x", 2), std::string("\0x", 2)},
        {"a+b", false, "a+b", "a+b"},   // a path keeps its plus
        {"a+b", true, "a b", "a b"},    // a form's plus is a space
        {"%2B+", true, "+ ", "+ "},     // an encoded plus stays one
        {"100%", false, std::nullopt, "100%"},
        {"%4", false, std::nullopt, "%4"},
        {"a%41%", false, std::nullopt, "aA%"},
        {"%G1", false, std::nullopt, "%G1"},
        {"%1G", false, std::nullopt, "%1G"},
        {"%%41", false, std::nullopt, "%A"},
        {"%+41", true, std::nullopt, "% 41"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plat::percentDecode(c.text, c.plusIsSpace), c.refusing);
        EXPECT_EQ(plat::percentDecodeKeepingBroken(c.text, c.plusIsSpace), c.keeping);
    }
}

TEST(Percent, EncodesWhatTheKeepSetLeavesOutInUpperCase)
{
    const std::string text = "Doca 3/\xC3\xA7&=;:@~%";
    EXPECT_EQ(plat::percentEncode(text, plat::isUnreserved), "Doca%203%2F%C3%A7%26%3D%3B%3A%40~%25");
    EXPECT_EQ(plat::percentEncode(text, plat::isPathSegmentChar), "Doca%203%2F%C3%A7&=;:@~%25");
    EXPECT_EQ(plat::percentEncode(std::string("\0\x7f\xff", 3), plat::isUnreserved), "%00%7F%FF");

    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    for (const auto keep : {plat::isUnreserved, plat::isPathSegmentChar})
        EXPECT_EQ(plat::percentDecode(plat::percentEncode(every, keep)), every);
}

TEST(Utf8, RefusesMalformedSequencesAndControlCharacters)
{
    using plat::Utf8Text;
    const struct {
        const char* text;
        Utf8Text strict;    // C1 refused: write-offs, the settings code
        Utf8Text c1Allowed; // the collector's name
    } cases[] = {
        {"a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x93\xA6", Utf8Text::Valid, Utf8Text::Valid},
        {"\xC2\xA0", Utf8Text::Valid, Utf8Text::Valid}, // no-break space: the first after C1
        {"\xC2\x85", Utf8Text::ControlCharacter, Utf8Text::Valid},
        {"a\tb", Utf8Text::ControlCharacter, Utf8Text::ControlCharacter},
        {"\x7f", Utf8Text::ControlCharacter, Utf8Text::ControlCharacter},
        {"\xC0\xAF", Utf8Text::NotUtf8, Utf8Text::NotUtf8},         // overlong
        {"\xED\xA0\x80", Utf8Text::NotUtf8, Utf8Text::NotUtf8},     // surrogate
        {"\xF4\x90\x80\x80", Utf8Text::NotUtf8, Utf8Text::NotUtf8}, // beyond U+10FFFF
        {"\xC3", Utf8Text::NotUtf8, Utf8Text::NotUtf8},             // cut
        {"\x01\xFF", Utf8Text::ControlCharacter, Utf8Text::ControlCharacter}, // the first fault
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(plat::checkUtf8Text(c.text), c.strict);
        EXPECT_EQ(plat::checkUtf8Text(c.text, true), c.c1Allowed);
    }
    EXPECT_EQ(plat::utf8CharacterCount("a\xC3\xA7\xC3\xA3o\xF0\x9F\x93\xA6"), 5u);
}

} // namespace
