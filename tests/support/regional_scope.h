#pragma once
// Sets the regional number symbols for the life of a test scope and puts the old ones back.

#include "platform/regional.h"

namespace testsupport {

class ScopedRegionalSymbols {
public:
    ScopedRegionalSymbols(char decimal, char grouping) : old_(plat::regional::symbols())
    {
        plat::regional::set({decimal, grouping});
    }
    ~ScopedRegionalSymbols() { plat::regional::set(old_); }
    ScopedRegionalSymbols(const ScopedRegionalSymbols&) = delete;
    ScopedRegionalSymbols& operator=(const ScopedRegionalSymbols&) = delete;

private:
    plat::regional::Symbols old_;
};

} // namespace testsupport
