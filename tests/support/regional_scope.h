#pragma once
// Sets the regional number symbols for the life of a test scope and puts the old ones back.

#include "platform/regional.h"

namespace testsupport {

class SimbolosRegionais {
public:
    SimbolosRegionais(char decimal, char grouping) : old_(plat::regional::symbols())
    {
        plat::regional::set({decimal, grouping});
    }
    ~SimbolosRegionais() { plat::regional::set(old_); }
    SimbolosRegionais(const SimbolosRegionais&) = delete;
    SimbolosRegionais& operator=(const SimbolosRegionais&) = delete;

private:
    plat::regional::Symbols old_;
};

} // namespace testsupport
