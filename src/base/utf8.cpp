/*
 * Decodes UTF-8 one sequence at a time. checkUtf8Text walks the text by the lengths
 * utf8SequenceLength returns, so a length of 0 must end the walk before it serves as a step, or
 * the loop would never advance.
 */
#include "base/utf8.h"

namespace plat {

std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
    // The caller must keep i below text.size(); this read has no check.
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
    // min refuses overlong forms: C0 AF decodes to 0x2F, below 0x80.
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return length;
}

Utf8Text checkUtf8Text(std::string_view text, bool c1Allowed)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8SequenceLength(text, i);
        if (n == 0)
            return Utf8Text::NotUtf8;
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 characters are the bytes C2 80 to C2 9F; C2 A0 already passes.
        const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if (c < 0x20 || c == 0x7f || (c1 && !c1Allowed))
            return Utf8Text::ControlCharacter;
        i += n;
    }
    return Utf8Text::Valid;
}

} // namespace plat
