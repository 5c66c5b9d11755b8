#pragma once
// Keys and taps from the window system, told apart by their timing.
//
// A barcode scanner types its code and Enter as a burst: every key press within a few
// milliseconds of the one before, far quicker than a person can press two keys. The gap is
// measured between the presses' own timestamps (given by the window system when the key arrived),
// so keys held back during a server call keep their timing. A burst never answers a message box:
// its keys are dropped and the dropped sign is given. A screen may see a burst as a whole (see
// Form::wantsBurst). A key that might begin a burst is held for a moment (about twice the gap) to
// see whether another follows; a person's key reaches its control that much later.
//
// Taps: the tap that opens a screen or a box is often the first of a double tap, whose second tap
// would land on the control of the new window at the same place. A tap that arrives within the
// double-tap interval of the tap that opened a window is dropped, with its release.

#include <functional>

namespace plat {

// Scanners in keyboard mode send a key every 1 to 10 ms (wireless ones up to about 20 ms); the
// quickest typists take 50 ms and more between two presses, and a handheld's keypad far more.
constexpr int kDefaultBurstGapMs = 30;

// Installs the filter on the application's input, with the longest gap between two presses of a
// burst in milliseconds (a value outside 1 to 1000 gives the default).
void installScanInput(int burstGapMs = kDefaultBurstGapMs);
int burstGapMs();

// Given each time a burst is dropped at a box (the collector plays its warning).
void setBurstDroppedSign(std::function<void()> sign);

// Whether keys are being held to tell a burst from a person's key (they go on within about twice
// the gap, or as soon as the next key decides).
bool keysHeld();

// A screen or a box has opened: a tap within the double-tap interval of the last tap is dropped.
void noteWindowOpened();

} // namespace plat
