// The sounds as the sound device receives them. ALSA reads a configuration of the test's own,
// whose default device writes the raw samples to a file (or cannot play at all), so the test
// looks at what really came out of the library.

#include <gtest/gtest.h>

#include "platform/sound.h"
#include "dados/uSons.h"
#include "support/boxes.h"
#include "support/temp_config.h"

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char* kAlsa = "libasound.so.2";

class SoundDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* v = std::getenv("ALSA_CONFIG_PATH")) oldConfig_ = v;
    }
    void TearDown() override
    {
        plat::useSoundLibrary(kAlsa);
        if (oldConfig_)
            setenv("ALSA_CONFIG_PATH", oldConfig_->c_str(), 1);
        else
            unsetenv("ALSA_CONFIG_PATH");
    }

    // Points ALSA at a configuration holding only `text`; each one in a file of its own, so the
    // library reads it afresh.
    void useAlsaConfig(const std::string& text)
    {
        const std::string path = dir_.filePath(QString("asound-%1.conf").arg(++configs_)).toStdString();
        std::ofstream(path) << text << "\n";
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }

    // A default device that writes what it plays, as raw signed 16-bit samples, to `file`.
    static std::string recordingDevice(const std::string& file)
    {
        return "pcm.!default { type file slave.pcm { type null } file \"" + file + "\" format raw }";
    }

    std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }

    static std::vector<int16_t> samplesOf(const std::string& bytes)
    {
        std::vector<int16_t> s(bytes.size() / 2);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
        return s;
    }

    testsupport::TempConfigHome home_;  // no settings file: the sounds are on
    QTemporaryDir dir_;
    std::optional<std::string> oldConfig_;
    int configs_ = 0;
};

// How many samples the sound's tones last.
std::size_t lengthOf(Som som)
{
    int ms = 0;
    for (const plat::Tone& t : TonsDoSom(som)) ms += t.ms;
    return std::size_t(ms) * plat::kToneRate / 1000;
}

std::string readAll(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

// Each sound comes out whole: as many samples as its tones last, loud, its first tone at its pitch.
TEST_F(SoundDevice, EachSoundComesOutWholeAndAtItsPitch)
{
    const std::string out = path("out.raw");
    useAlsaConfig(recordingDevice(out));
    for (Som som : {Som::ProdutoEncontrado, Som::Aviso, Som::BaixaGravada}) {
        SCOPED_TRACE(int(som));
        std::remove(out.c_str());
        TocarSom(som);
        plat::waitForTones();

        const std::vector<int16_t> s = samplesOf(readAll(out));
        EXPECT_EQ(s.size(), lengthOf(som));

        int maior = 0;
        for (int16_t v : s) maior = std::max(maior, std::abs(int(v)));
        EXPECT_GT(maior, 10000) << "silence";

        const std::vector<plat::Tone> tons = TonsDoSom(som);
        // The pitch of the first tone from its zero crossings: two in each period.
        const std::size_t n = std::min(s.size(), std::size_t(tons[0].ms) * plat::kToneRate / 1000);
        int cruzamentos = 0;
        for (std::size_t i = 1; i < n; ++i) cruzamentos += (s[i - 1] < 0) != (s[i] < 0);
        EXPECT_NEAR(cruzamentos / 2.0 / (tons[0].ms / 1000.0), tons[0].hz, tons[0].hz * 0.03);
    }
}

// No sound card, no default device, an output that cannot be written, no ALSA library at all
// (it is opened at the first sound, so a machine without it still starts): nothing is heard,
// and nothing is said either, neither in a box nor on standard error.
TEST_F(SoundDevice, ADeviceThatCannotPlayIsSilentWithoutAWord)
{
    const std::string gravado = path("out.raw");
    struct Caso {
        const char* nome;
        std::string config;
        const char* biblioteca;
    } casos[] = {
        {"no sound card", "pcm.!default { type hw card 7 }", kAlsa},
        {"no default device", "", kAlsa},
        {"output that cannot be written", recordingDevice(path("missing/out.raw")), kAlsa},
        {"no ALSA library", recordingDevice(gravado), "libasound-absent.so.2"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        useAlsaConfig(c.config);
        plat::useSoundLibrary(c.biblioteca);
        testsupport::BoxRecorder boxes;

        const std::string erros = path("stderr.txt");
        std::fflush(stderr);
        const int saved = dup(2);
        const int fd = open(erros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, 2);
        TocarSom(Som::Aviso);
        plat::waitForTones();
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(fd);

        EXPECT_EQ(readAll(erros), "");
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(readAll(gravado), "");
    }
}

// A device that hangs (here: a pipe nobody reads yet, so it cannot even be opened) does not hold
// the caller; the sound comes out whole once the device takes it.
TEST_F(SoundDevice, PlayingNeverWaitsForTheDevice)
{
    const std::string fifo = path("device.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    useAlsaConfig(recordingDevice(fifo));

    auto tocar = std::async(std::launch::async, [] { TocarSom(Som::ProdutoEncontrado); });
    EXPECT_EQ(tocar.wait_for(10s), std::future_status::ready) << "the caller waited for the device";

    const int fd = open(fifo.c_str(), O_RDONLY);  // the device opens now
    ASSERT_GE(fd, 0);
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, std::size_t(n));
    close(fd);
    tocar.wait();
    plat::waitForTones();
    EXPECT_EQ(bytes.size(), 2 * lengthOf(Som::ProdutoEncontrado));
}
