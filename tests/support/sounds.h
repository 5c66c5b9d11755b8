#pragma once
// Records every sound the collector plays, in order, instead of playing it, for the life of a
// test scope (the "Som" setting is applied before the recorder hears of a sound).

#include <ostream>
#include <vector>

#include "dados/uSons.h"

// Sounds by name in test failures.
void PrintTo(Som som, std::ostream* os);

namespace testsupport {

class SoundRecorder {
public:
    SoundRecorder();
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    const std::vector<Som>& sounds() const { return sounds_; }
    void clear() { sounds_.clear(); }

private:
    std::vector<Som> sounds_;
    TocadorSom previous_;
};

} // namespace testsupport
