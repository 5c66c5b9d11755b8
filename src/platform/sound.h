#pragma once
// Short tones generated in code and played through ALSA's default device (which reaches
// PipeWire and PulseAudio through their ALSA plugins). Playing never waits for the device: the
// tones go to a player thread of their own, which opens the ALSA library at the first sound. A
// library, device or sound server that is missing, busy or failing keeps the program silent,
// without a message of any kind.

#include <cstdint>
#include <vector>

namespace plat {

// One tone of a sound: its pitch (0: a pause) and its length.
struct Tone {
    int hz = 0;
    int ms = 0;
};

// Samples per second of the generated sound: signed 16-bit, one channel.
constexpr int kToneRate = 48000;

// The samples of the tones, one after the other; each tone fades in and out over a few
// milliseconds, so it starts and ends without a click.
std::vector<int16_t> renderTones(const std::vector<Tone>& tones);

// Queues the tones for the player thread and returns at once. While a few sounds already wait,
// a new one is dropped: a sound heard late tells the operator nothing.
void playTones(const std::vector<Tone>& tones);

// Waits until every queued sound has played or been given up on: for tests, which look at what
// a device received.
void waitForTones();

// The file name of the ALSA library the next sounds are played through (by default
// "libasound.so.2"), for tests of a machine without it. Waits for the sounds queued before.
void useSoundLibrary(const char* library);

} // namespace plat
