// The tone test game run by the program as a player starts it: it sets the
// DSP up with a PCM16 sine on one source and a DSP-ADPCM sine (encoded here,
// handed to the game on its SD card) on another, takes a second of frames'
// interrupts and stops the pipe. The DSP's own trace gives its frames and
// their pace (fitted over every frame's time, so that a loaded machine's late
// wake-ups do not swing it), the capture file holds those frames, whose two
// channels must be the two sines at the levels their gains give, and the
// audio device is opened only when the run is not muted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boot_run.h"
#include "dsp_adpcm_encode.h"
#include "platform/types.h"
#include "probe.h"
#include "testgames/testgames.h"

namespace {

constexpr double frames_a_second = 32728.0 / 160;
constexpr double rate = 32728;
constexpr double pi = 3.14159265358979323846;

// The two sines: the game's own PCM16 one on the left, the ADPCM one from
// here on the right, each at amplitude 12000 and gain 0.5 (master volume 1).
constexpr double pcm_hz = 1000, adpcm_hz = 600;
constexpr double amplitude = 12000, gain = 0.5;
constexpr size_t loop_samples = 4091;  // 125 and 75 whole periods

// The ADPCM loop, as the game reads it from its SD card: the sample count,
// the history before the first sample, the coefficients, then the frames.
void write_adpcm_file(const std::filesystem::path& file) {
    const double w = 2 * pi * adpcm_hz / rate;
    const std::vector<i16> wave = dspt::sine(amplitude, w, loop_samples);
    // The loop runs on from its last two samples.
    const dspt::AdpcmEncoded e =
        dspt::adpcm_encode(wave, dspt::adpcm_sine_coefs(w), wave[loop_samples - 1], wave[loop_samples - 2]);
    std::ofstream out(file, std::ios::binary);
    const u32 n = u32(loop_samples);
    out.write(reinterpret_cast<const char*>(&n), 4);
    out.write(reinterpret_cast<const char*>(&e.yn1), 2);
    out.write(reinterpret_cast<const char*>(&e.yn2), 2);
    out.write(reinterpret_cast<const char*>(e.coefs.data()), 32);
    out.write(reinterpret_cast<const char*>(e.bytes.data()), std::streamsize(e.bytes.size()));
}

BootSetup tone_setup(const std::string& name) {
    const std::filesystem::path input = probe_folder("tone-input-" + name) / "tone-adpcm.bin";
    write_adpcm_file(input);
    BootSetup setup;
    setup.game = "tone";
    setup.before =
        "mkdir -p user/native-save/sdmc && cp " + sh_quote(input.string()) + " user/native-save/sdmc/tone-adpcm.bin";
    return setup;
}

// One channel of the capture's 16-bit stereo frames.
std::vector<double> channel(const std::string& wav, int c) {
    std::vector<double> out;
    for (size_t at = 44 + size_t(c) * 2; at + 2 <= wav.size(); at += 4) {
        i16 v;
        std::memcpy(&v, wav.data() + at, 2);
        out.push_back(v);
    }
    return out;
}

// Frequency from the upward zero crossings.
double crossing_hz(const std::vector<double>& x) {
    size_t first = 0, last = 0, count = 0;
    for (size_t i = 1; i < x.size(); i++)
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (!count) first = i;
            last = i;
            count++;
        }
    return count > 1 ? double(count - 1) * rate / double(last - first) : 0;
}

// The sine of that frequency nearest the samples (least squares): its
// amplitude, and the ratio of the samples' power to what is left, in dB.
struct Fit {
    double amplitude, snr_db;
};
Fit fit(const std::vector<double>& x, double hz) {
    const double w = 2 * pi * hz / rate;
    double a = 0, b = 0;
    for (size_t n = 0; n < x.size(); n++) {
        a += x[n] * std::sin(w * double(n));
        b += x[n] * std::cos(w * double(n));
    }
    a *= 2.0 / double(x.size());
    b *= 2.0 / double(x.size());
    double signal = 0, rest = 0;
    for (size_t n = 0; n < x.size(); n++) {
        const double y = a * std::sin(w * double(n)) + b * std::cos(w * double(n));
        signal += y * y;
        rest += (x[n] - y) * (x[n] - y);
    }
    return {std::hypot(a, b), 10 * std::log10(signal / rest)};
}

double db(double ratio) {
    return 20 * std::log10(ratio);
}

struct Pace {
    unsigned frames = 0;
    double seconds = 0, rate = 0;
};

// "dsp: frame N: the pipe ran F frames in T s, R frames a second"
bool pace_of(const BootRun& r, Pace* p) {
    const size_t at = boot_find(r, ": the pipe ran ");
    if (at == r.log.size()) return false;
    unsigned frame = 0;
    return std::sscanf(r.log[at].c_str(), "dsp: frame %u: the pipe ran %u frames in %lf s, %lf frames a second", &frame,
                       &p->frames, &p->seconds, &p->rate) == 4;
}

unsigned hex_after(const BootRun& r, const std::string& text) {
    const size_t at = boot_find(r, text);
    if (at == r.log.size()) return 0;
    return unsigned(std::stoul(r.log[at].substr(r.log[at].find(text) + text.size()), nullptr, 16));
}

u32 le32(const std::string& s, size_t at) {
    u32 v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | u8(s[at + size_t(i)]);
    return v;
}

}  // namespace

TEST(ToneGame, AMutedRunPacesItsFramesCapturesThemAndOpensNoDevice) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup = tone_setup("muted");
    setup.env = "VXN_DSP_TRACE=1 VXN_DSP_WAV=tone.wav SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=disk.raw";
    BootRun r = boot_run("tone-muted", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "native: boot (input=none, audio=muted)",
                                           "game: tone: service",
                                           "game: tone: semaphore event",
                                           "game: tone: registered",
                                           "game: tone: loaded",
                                           "game: tone: no interrupt before the pipe runs",
                                           "game: tone: pipe addresses 0000000f",
                                           "game: tone: config at 1ff52860, frame counter at 1ff57ffe",
                                           "game: tone: buffers written",
                                           " mixer: volumes 1.000 1.000 0.500 aux bus 0 0 delay enable 1 0 "
                                           "reverb configured",
                                           " src 0 enabled=1 cur_id=7 last_id=0 queue=1 sync=0 rate=1.000 "
                                           "cur_len=4091",
                                           " src 1 enabled=1 cur_id=9 last_id=0 queue=1 sync=0 rate=1.000 "
                                           "cur_len=4091",
                                           "game: tone: a second of frames",
                                           ": the pipe ran ",
                                           "game: tone: no interrupt after the pipe stopped",
                                           "game: tone: the DSP took the configuration",
                                           "game: tone: sources 0 and 1 playing, every other one idle, in "
                                           "both regions",
                                           "game: tone: done",
                                       }));
    EXPECT_EQ(boot_find(r, " failed "), r.log.size());
    EXPECT_EQ(boot_find(r, "svc: unhandled dsp::DSP"), r.log.size());

    Pace p;
    ASSERT_TRUE(pace_of(r, &p)) << boot_log_text(r);
    // The pace fitted to the frames that came on their schedule (those run
    // to catch up after the machine held the DSP thread back are left out of
    // the fit: with them it read 212.8 beside a parallel build).
    EXPECT_NEAR(p.rate, frames_a_second, frames_a_second * 0.01) << "frames a second over the run";
    // About a second of them (a starved DSP thread skips frames rather than
    // bursting them out, which the pace above does not see).
    EXPECT_GE(p.frames, 150u);
    EXPECT_LE(p.frames, 300u);
    // Every interrupt the game took came from a frame: no more than the frames,
    // and a game that waits for each one misses few.
    const unsigned interrupts = hex_after(r, "game: tone: interrupts ");
    EXPECT_LE(interrupts, p.frames);
    EXPECT_GE(interrupts, p.frames / 2);

    const std::string wav = probe_read(r.dir / "tone.wav");
    ASSERT_EQ(wav.size(), 44u + p.frames * 640u) << "160 frames of 4 bytes for each DSP frame";
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(wav, 4), u32(wav.size() - 8));
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 24), 32728u);
    EXPECT_EQ(le32(wav, 28), 130912u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), p.frames * 640u);

    // From a tenth of a second after the sound starts: the left channel the
    // PCM16 sine, the right one the ADPCM sine, each at 12000 x 0.5 (within
    // 1 dB) and at its frequency (within 1 %); the ADPCM one follows its sine
    // within the codec's error (and the final mix's gentle limiter).
    std::vector<double> left = channel(wav, 0), right = channel(wav, 1);
    size_t start = 0;
    while (start < left.size() && left[start] == 0) start++;
    start += size_t(rate / 10);
    ASSERT_LT(start + size_t(rate / 2), left.size()) << "half a second of sound at least";
    left.erase(left.begin(), left.begin() + std::ptrdiff_t(start));
    right.erase(right.begin(), right.begin() + std::ptrdiff_t(start));
    EXPECT_NEAR(crossing_hz(left), pcm_hz, pcm_hz * 0.01);
    EXPECT_NEAR(crossing_hz(right), adpcm_hz, adpcm_hz * 0.01);
    double power = 0;
    for (double v : left) power += v * v;
    const double rms = std::sqrt(power / double(left.size()));
    EXPECT_NEAR(db(rms / (amplitude * gain / std::sqrt(2.0))), 0, 1) << "the PCM tone's level in dB";
    const Fit pcm = fit(left, pcm_hz), adpcm = fit(right, adpcm_hz);
    EXPECT_NEAR(db(pcm.amplitude / (amplitude * gain)), 0, 1);
    EXPECT_NEAR(db(adpcm.amplitude / (amplitude * gain)), 0, 1) << "the ADPCM tone's level in dB";
    EXPECT_GT(pcm.snr_db, 40);
    EXPECT_GT(adpcm.snr_db, 40) << "the ADPCM tone against its sine";

    EXPECT_EQ(boot_find(r, "vxn: audio output opened"), r.log.size());
    EXPECT_FALSE(std::filesystem::exists(r.dir / "disk.raw")) << "no device was opened";
}

TEST(ToneGame, ARunWithSoundOpensTheDeviceAndFeedsIt) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup = tone_setup("sound");
    setup.args = {"--input=none"};
    setup.env = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=disk.raw";
    BootRun r = boot_run("tone-sound", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    // The device opens with the pipe's first frame, which the game's next
    // lines may come before or after.
    EXPECT_TRUE(boot_lines_in_order(
        r, {
               "native: boot (input=none, audio=on)",
               "game: tone: no interrupt before the pipe runs",
               "vxn: audio output opened (32728 Hz, 2 channels, 512-frame buffer; SDL's disk driver) on ",
               "game: tone: done",
           }));
    EXPECT_LT(boot_find(r, "game: tone: pipe addresses 0000000f"), r.log.size()) << boot_log_text(r);
    // A second of the device's blocks: far more than its first.
    ASSERT_TRUE(std::filesystem::exists(r.dir / "disk.raw")) << boot_log_text(r);
    EXPECT_GT(std::filesystem::file_size(r.dir / "disk.raw"), 8u * 2048);
}

// The tone-music game plays its RomFS's music.bcwav, which a game mod
// replaces with an Ogg Vorbis file (made here with sox and oggenc): the
// RomFS with mods serves the converted BCWAV, and the DSP's capture follows
// the source's two sines.
TEST(ToneGame, AModsMusicPlaysThroughTheDspInPlaceOfTheGamesTrack) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    // A quarter of a second at the DSP's rate: 150 and 250 whole periods, so
    // that the whole-track loop runs on without a seam.
    constexpr double left_hz = 600, right_hz = 1000, level = 0.5 * 32767;
    BootSetup setup;
    setup.game = "tone-music";
    setup.before =
        "mkdir -p user/mods/game/Music/romfs && sox -D -r 32728 -c 2 -n -b 16 music.wav synth 8182s sine 600 sine "
        "1000 vol 0.5 && oggenc -Q -q 8 -o user/mods/game/Music/romfs/music.ogg music.wav";
    setup.env = "VXN_DSP_WAV=tone.wav";
    BootRun r = boot_run("tone-music", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "embr: music: music.ogg in place of music.bcwav: 32728 Hz, 0.2 s, "
                                           "looping 0.0-0.2 s (the whole track), made in ",
                                           "game: tone: music.bcwav samples 00001ff6",
                                           "game: tone: buffers written",
                                           "game: tone: a second of frames",
                                           "game: tone: sources 0 and 1 playing, every other one idle, in "
                                           "both regions",
                                           "game: tone: done",
                                       }));
    EXPECT_EQ(boot_find(r, " failed "), r.log.size());

    const std::string wav = probe_read(r.dir / "tone.wav");
    std::vector<double> left = channel(wav, 0), right = channel(wav, 1);
    size_t start = 0;
    while (start < left.size() && left[start] == 0) start++;
    start += size_t(rate / 10);
    ASSERT_LT(start + size_t(rate / 2), left.size()) << "half a second of sound at least";
    left.erase(left.begin(), left.begin() + std::ptrdiff_t(start));
    right.erase(right.begin(), right.begin() + std::ptrdiff_t(start));
    EXPECT_NEAR(crossing_hz(left), left_hz, left_hz * 0.01);
    EXPECT_NEAR(crossing_hz(right), right_hz, right_hz * 0.01);
    const Fit l = fit(left, left_hz), rr = fit(right, right_hz);
    EXPECT_NEAR(db(l.amplitude / (level * gain)), 0, 1) << "the left sine's level in dB";
    EXPECT_NEAR(db(rr.amplitude / (level * gain)), 0, 1) << "the right sine's level in dB";
    EXPECT_GT(l.snr_db, 30) << "the left channel against its sine";
    EXPECT_GT(rr.snr_db, 30) << "the right channel against its sine";
}
