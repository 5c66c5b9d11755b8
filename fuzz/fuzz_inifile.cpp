// The settings-file reader and writer over arbitrary text: what is read from a file must read
// back the same after the file is written and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/inifile.h"
#include "fuzz_check.h"

namespace {

bool sameEntries(const plat::IniFile::Section& a, const plat::IniFile::Section& b)
{
    if (a.name != b.name || a.comment != b.comment || a.entries.size() != b.entries.size())
        return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto& x = a.entries[i];
        const auto& y = b.entries[i];
        if (x.key != y.key || x.value != y.value || x.comment != y.comment)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const plat::IniFile first = plat::IniFile::fromText(text);
    const std::string written = first.toText();
    const plat::IniFile second = plat::IniFile::fromText(written);

    check(first.sections().size() == second.sections().size());
    for (std::size_t i = 0; i < first.sections().size(); ++i)
        check(sameEntries(first.sections()[i], second.sections()[i]));

    // Each key reads the same, through the lookups the settings store uses.
    for (const auto& section : first.sections()) {
        if (section.comment)
            continue;
        for (const auto& entry : section.entries) {
            if (entry.comment)
                continue;
            check(first.readString(section.name, entry.key, "\x01") ==
                  second.readString(section.name, entry.key, "\x01"));
        }
    }
    // Written once more, the text no longer changes.
    check(second.toText() == written);
    return 0;
}
