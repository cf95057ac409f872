// The tone test game run by the program as a player starts it: it sets the
// DSP up, takes a second of frames' interrupts and stops the pipe. The DSP's
// own trace gives its frames and their pace (fitted over every frame's time,
// so that a loaded machine's late wake-ups do not swing it), the capture file
// holds those frames, and the audio device is opened only when the run is not
// muted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "boot_run.h"
#include "platform/types.h"
#include "probe.h"
#include "testgames/testgames.h"

namespace {

constexpr double frames_a_second = 32728.0 / 160;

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
    BootSetup setup;
    setup.game = "tone";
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
                                           " mixer: volumes 1.000 1.000 0.500 aux bus 0 0 delay enable 1 0 "
                                           "reverb configured",
                                           "game: tone: a second of frames",
                                           ": the pipe ran ",
                                           "game: tone: no interrupt after the pipe stopped",
                                           "game: tone: the DSP took the configuration",
                                           "game: tone: every source idle in both regions",
                                           "game: tone: done",
                                       }));
    EXPECT_EQ(boot_find(r, " failed "), r.log.size());
    EXPECT_EQ(boot_find(r, "svc: unhandled dsp::DSP"), r.log.size());

    Pace p;
    ASSERT_TRUE(pace_of(r, &p)) << boot_log_text(r);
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
    EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos) << "the sources are silent yet";

    EXPECT_EQ(boot_find(r, "vxn: audio output opened"), r.log.size());
    EXPECT_FALSE(std::filesystem::exists(r.dir / "disk.raw")) << "no device was opened";
}

TEST(ToneGame, ARunWithSoundOpensTheDeviceAndFeedsIt) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "tone";
    setup.args = {"--input=none"};
    setup.env = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=disk.raw";
    BootRun r = boot_run("tone-sound", setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {
               "native: boot (input=none, audio=on)",
               "game: tone: pipe addresses 0000000f",
               "vxn: audio output opened (32728 Hz, 2 channels, 512-frame buffer; SDL's disk driver) on ",
               "game: tone: done",
           }));
    // A second of the device's blocks: far more than its first.
    ASSERT_TRUE(std::filesystem::exists(r.dir / "disk.raw")) << boot_log_text(r);
    EXPECT_GT(std::filesystem::file_size(r.dir / "disk.raw"), 8u * 2048);
}
