#include "platform/sound.h"

#include "base/shared_library.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kAmplitude = 0.5 * 32767;
constexpr int kFadeMs = 5;
// Sounds waiting behind the one that plays; more are dropped.
constexpr std::size_t kMaxWaiting = 3;
// How long the device may take beyond the sound's own length before it is given up on.
constexpr auto kDeviceSlack = std::chrono::seconds(2);
// How long the end of the program waits for a sound that is still playing.
constexpr auto kEndWait = std::chrono::seconds(1);

// ALSA reports every failure on standard error as well ("cannot find card '0'" on a machine
// without sound): here a missing device is an ordinary state, not worth a line.
void silentAlsaError(const char*, int, const char*, int, const char*, ...) {}

// The ALSA functions the player calls. The library is opened by the player thread at the first
// sound, not at the start: most of a collector's day goes by without a sound, and the library's
// pages would be resident all that time.
struct Alsa {
    decltype(&snd_pcm_open) open;
    decltype(&snd_pcm_set_params) setParams;
    decltype(&snd_pcm_close) close;
    decltype(&snd_pcm_writei) writei;
    decltype(&snd_pcm_wait) wait;
    decltype(&snd_pcm_recover) recover;
    decltype(&snd_pcm_drain) drain;
    decltype(&snd_pcm_state) state;
    decltype(&snd_pcm_avail_update) availUpdate;
    decltype(&snd_lib_error_set_handler) setErrorHandler;
};

// The library's functions, or nothing when it cannot be opened or lacks one of them (the program
// then stays silent). The library stays loaded: a device's plugins may keep threads in it.
std::optional<Alsa> loadAlsa(const std::string& library)
{
    void* lib = openLibrary(library.c_str());
    if (!lib) return std::nullopt;
    Alsa a{};
    const bool complete = resolve(lib, a.open, "snd_pcm_open") && resolve(lib, a.setParams, "snd_pcm_set_params")
        && resolve(lib, a.close, "snd_pcm_close") && resolve(lib, a.writei, "snd_pcm_writei")
        && resolve(lib, a.wait, "snd_pcm_wait") && resolve(lib, a.recover, "snd_pcm_recover")
        && resolve(lib, a.drain, "snd_pcm_drain") && resolve(lib, a.state, "snd_pcm_state")
        && resolve(lib, a.availUpdate, "snd_pcm_avail_update")
        && resolve(lib, a.setErrorHandler, "snd_lib_error_set_handler");
    if (!complete) return std::nullopt;
    a.setErrorHandler(silentAlsaError);
    return a;
}

class Pcm {
public:
    explicit Pcm(const Alsa& alsa) : alsa_(alsa) {}
    ~Pcm()
    {
        if (pcm_) alsa_.close(pcm_);
    }
    Pcm(const Pcm&) = delete;
    Pcm& operator=(const Pcm&) = delete;
    // Opened without waiting for a device another program holds: a busy device is a silent one.
    bool open()
    {
        return alsa_.open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) >= 0
            && alsa_.setParams(pcm_, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kToneRate, 1,
                               100000) >= 0;
    }
    snd_pcm_t* get() const { return pcm_; }

private:
    const Alsa& alsa_;
    snd_pcm_t* pcm_ = nullptr;
};

// Writes the samples without blocking and lets them play out, giving up when the program ends or
// the device takes far longer than the sound lasts.
void playOnDevice(const Alsa& alsa, const std::vector<int16_t>& samples, const std::atomic<bool>& stopping)
{
    Pcm device(alsa);
    if (!device.open()) return;
    snd_pcm_t* pcm = device.get();
    const auto length = std::chrono::milliseconds(samples.size() * 1000 / kToneRate);
    const auto deadline = Clock::now() + length + kDeviceSlack;
    auto givenUp = [&] { return stopping.load() || Clock::now() > deadline; };

    std::size_t done = 0;
    while (done < samples.size()) {
        if (givenUp()) return;
        const snd_pcm_sframes_t n = alsa.writei(pcm, samples.data() + done, samples.size() - done);
        if (n == -EAGAIN) {
            alsa.wait(pcm, 20);
        } else if (n < 0) {
            if (alsa.recover(pcm, int(n), 1) < 0) return;
        } else {
            done += std::size_t(n);
        }
    }
    // Closing at once would cut the sound off. A sound card drains by itself and answers "again"
    // to a device opened without blocking; a sound server's plugin may drain before it returns.
    if (alsa.drain(pcm) != -EAGAIN) return;
    while (alsa.state(pcm) == SND_PCM_STATE_DRAINING && !givenUp()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        alsa.availUpdate(pcm);  // plugins bring their state up to date here
    }
}

class Player {
public:
    void add(const std::vector<Tone>& tones)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || waiting_.size() >= kMaxWaiting) return;
        if (!started_) {
            // Detached: a device that hangs may hold the thread past the end of the program.
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                return;  // no thread to spare: silent, and tried again at the next sound
            }
            started_ = true;
        }
        waiting_.push_back(tones);
        changed_.notify_all();
    }

    // The library the next sound is played through, opened when that sound comes.
    void useLibrary(const char* library)
    {
        waitUntilQuiet();
        std::lock_guard<std::mutex> lock(mutex_);
        library_ = library;
    }

    void waitUntilQuiet()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return waiting_.empty() && !playing_; });
    }

    // At the end of the program: nothing more is played, and a sound still playing gets a moment
    // to stop.
    void stop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        waiting_.clear();
        changed_.notify_all();
        changed_.wait_for(lock, kEndWait, [this] { return !playing_; });
    }

private:
    void run()
    {
        // The library opened last and its name: only this thread touches them.
        std::optional<Alsa> alsa;
        std::string opened;
        for (;;) {
            std::vector<Tone> tones;
            std::string library;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (stopping_) return;
                tones = std::move(waiting_.front());
                waiting_.pop_front();
                library = library_;
                playing_ = true;
            }
            if (library != opened) {
                alsa = loadAlsa(library);
                opened = library;
            }
            if (alsa) playOnDevice(*alsa, renderTones(tones), stopping_);
            std::lock_guard<std::mutex> lock(mutex_);
            playing_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<Tone>> waiting_;
    std::string library_ = "libasound.so.2";
    bool started_ = false;
    bool playing_ = false;
    std::atomic<bool> stopping_{false};
};

// Never destroyed: its thread may still be inside the device when the program ends.
Player& player()
{
    static Player* p = new Player;
    return *p;
}

struct StopAtEnd {
    ~StopAtEnd() { player().stop(); }
} stopAtEnd;

} // namespace

std::vector<int16_t> renderTones(const std::vector<Tone>& tones)
{
    std::vector<int16_t> samples;
    const double pi = std::acos(-1.0);
    for (const Tone& t : tones) {
        const int n = int(int64_t(kToneRate) * std::max(t.ms, 0) / 1000);
        const int fade = std::min(kToneRate * kFadeMs / 1000, n / 2);
        samples.reserve(samples.size() + std::size_t(n));
        for (int i = 0; i < n; ++i) {
            double v = 0;
            if (t.hz > 0) {
                const int edge = std::min(i, n - 1 - i);
                const double envelope = edge < fade ? double(edge) / fade : 1.0;
                v = kAmplitude * envelope * std::sin(2 * pi * t.hz * i / kToneRate);
            }
            samples.push_back(int16_t(std::lround(v)));
        }
    }
    return samples;
}

void playTones(const std::vector<Tone>& tones)
{
    player().add(tones);
}

void waitForTones()
{
    player().waitUntilQuiet();
}

void useSoundLibrary(const char* library)
{
    player().useLibrary(library);
}

} // namespace plat
