#include "platform/sound.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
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

class Pcm {
public:
    ~Pcm()
    {
        if (pcm_) snd_pcm_close(pcm_);
    }
    // Opened without waiting for a device another program holds: a busy device is a silent one.
    bool open()
    {
        return snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) >= 0
            && snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kToneRate, 1,
                                  100000) >= 0;
    }
    snd_pcm_t* get() const { return pcm_; }

private:
    snd_pcm_t* pcm_ = nullptr;
};

// Writes the samples without blocking and lets them play out, giving up when the program ends or
// the device takes far longer than the sound lasts.
void playOnDevice(const std::vector<int16_t>& samples, const std::atomic<bool>& stopping)
{
    Pcm device;
    if (!device.open()) return;
    snd_pcm_t* pcm = device.get();
    const auto length = std::chrono::milliseconds(samples.size() * 1000 / kToneRate);
    const auto deadline = Clock::now() + length + kDeviceSlack;
    auto givenUp = [&] { return stopping.load() || Clock::now() > deadline; };

    std::size_t done = 0;
    while (done < samples.size()) {
        if (givenUp()) return;
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, samples.size() - done);
        if (n == -EAGAIN) {
            snd_pcm_wait(pcm, 20);
        } else if (n < 0) {
            if (snd_pcm_recover(pcm, int(n), 1) < 0) return;
        } else {
            done += std::size_t(n);
        }
    }
    // Closing at once would cut the sound off. A sound card drains by itself and answers "again"
    // to a device opened without blocking; a sound server's plugin may drain before it returns.
    if (snd_pcm_drain(pcm) != -EAGAIN) return;
    while (snd_pcm_state(pcm) == SND_PCM_STATE_DRAINING && !givenUp()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        snd_pcm_avail_update(pcm);  // plugins bring their state up to date here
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
        snd_lib_error_set_handler(silentAlsaError);
        for (;;) {
            std::vector<Tone> tones;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
                if (stopping_) return;
                tones = std::move(waiting_.front());
                waiting_.pop_front();
                playing_ = true;
            }
            playOnDevice(renderTones(tones), stopping_);
            std::lock_guard<std::mutex> lock(mutex_);
            playing_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<Tone>> waiting_;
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

} // namespace plat
