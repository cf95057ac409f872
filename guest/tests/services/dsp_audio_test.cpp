// The audio output's DSP side on the tests' own device: the ring between the
// DSP's frames and the callback, the start margin, the skip with its
// cross-fade, underruns, the volume, the pace it asks of the DSP, the
// lateness check, the capture file and the lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "dsp_test_support.h"
#include "platform/system.h"

using namespace dspt;

namespace {

// Each test drives the output by hand: frames are pushed in as the DSP would, pull asks for them
// as the device callback would, and the time is a number passed in, so nothing waits on a real
// clock or sound card.
class DspAudio : public DspTest {
protected:
    void SetUp() override {
        // A driver named in the environment keeps the output where it is, so one set in the shell
        // that runs the tests would break those that expect it to move.
        plat::env_unset("SDL_AUDIODRIVER");
        DspTest::SetUp();
    }
    // The first running frame opens the device.
    void open_device() {
        dsp_audio_first_frame();
        // A failed ASSERT leaves this helper alone; the test that called it runs on.
        ASSERT_TRUE(dsp_audio_counts().open);
    }
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so the size checks are what catch it.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

u32 le32(const std::string& s, size_t at) {
    u32 v = 0;
    // From the highest byte down. The cast to u8 matters where char is signed: 1920 is stored as
    // 80 07 00 00, and its 80 would otherwise spread ones over the upper bits.
    for (int i = 3; i >= 0; i--) v = v << 8 | u8(s[at + size_t(i)]);
    return v;
}
u16 le16(const std::string& s, size_t at) {
    return u16(u8(s[at]) | u8(s[at + 1]) << 8);
}

std::filesystem::path temp_file(const char* name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tdw-dsp-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Emptied on each call, so nothing stays from an earlier run; a second call in the same test
    // would also delete what the first one's path holds.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir / name;
}

}  // namespace

// The DSP writes whole frames of 160, so the margin is seen at 1440 and 1600.
TEST_F(DspAudio, PlayingStartsOnceTheRingHoldsItsMargin) {
    open_device();
    EXPECT_EQ(device().opened, (std::vector<std::string>{""}));
    EXPECT_EQ(device().blocks, (std::vector<u32>{512}));
    push_sequence(1, 9);  // 1440
    auto got = pull(100);
    for (auto f : got) EXPECT_EQ(f, (std::pair<i16, i16>{0, 0}));
    EXPECT_FALSE(dsp_audio_counts().started);
    EXPECT_EQ(dsp_audio_counts().underruns, 0u) << "waiting for the margin is no underrun";
    EXPECT_EQ(dsp_audio_counts().fill, 1440u) << "nothing was taken";
    push_value(7);  // 1600
    got = pull(100);
    EXPECT_EQ(got[0], (std::pair<i16, i16>{1, -1}));
    EXPECT_EQ(got[99], (std::pair<i16, i16>{100, -100}));
    EXPECT_TRUE(dsp_audio_counts().started);
    // The 100 silent frames count as consumed too, while the fill falls by just the 100 that left
    // the ring: 1600 - 100.
    EXPECT_EQ(dsp_audio_counts().consumed, 200u) << "the device asked for 200 frames";
    EXPECT_EQ(dsp_audio_counts().fill, 1500u);
}

TEST_F(DspAudio, AnUnderrunPlaysSilenceAndWaitsForTheMarginAgain) {
    open_device();
    push_sequence(1, 10);
    pull(1500);
    // One request across the end of the ring: 100 real frames, the last of value 1600, then 412 of
    // silence. It counts as one underrun, not one for each missing frame.
    auto got = pull(512);  // 100 frames left
    EXPECT_EQ(got[99], (std::pair<i16, i16>{1600, -1600}));
    EXPECT_EQ(got[100], (std::pair<i16, i16>{0, 0}));
    EXPECT_EQ(got[511], (std::pair<i16, i16>{0, 0}));
    EXPECT_EQ(dsp_audio_counts().underruns, 1u);
    // Not started again, so the next frames are held back until the margin is reached, as at the
    // beginning.
    EXPECT_FALSE(dsp_audio_counts().started);
    EXPECT_EQ(dsp_audio_glitches(), 1u);
}

TEST_F(DspAudio, AFullRingSkipsToItsTargetBehindTheWriterWithACrossFade) {
    open_device();
    push_sequence(0, 56);  // 8960 frames, values 0 to 8959
    // This frame just moves the writer on; the skip below ends at value 7583 and never reads it.
    push_value(0);         // 9120
    // Too short a request to skip, so it starts the playing and leaves the read position at a
    // known 120.
    pull(120);             // started; fill 9000, read at 120
    const auto got = pull(512);
    // The new place is 512 + 1536 = 2048 behind the writer (at 9120): 7072.
    const u32 to = 9120 - 2048;
    // The fade takes 256 frames: the first is still wholly the old place, the one at 128 is half
    // of each, (248 + 7200) / 2 = 3724, and 255 is the last before the new place plays alone.
    for (u32 i : {0u, 1u, 128u, 255u}) {
        const f32 w = f32(i) / 256;
        const i16 expected = i16(f32(i16(120 + i)) * (1 - w) + f32(i16(to + i)) * w);
        EXPECT_EQ(got[i].first, expected) << i;
    }
    EXPECT_EQ(got[256].first, i16(to + 256));
    EXPECT_EQ(got[511].first, i16(to + 511));
    EXPECT_EQ(got[511].second, i16(-i32(to + 511)));
    const DspAudioCounts c = dsp_audio_counts();
    EXPECT_EQ(c.skips, 1u);
    // Counted from the old read position to the new one, 7072 - 120 = 6952, although the fade
    // still played 256 of those frames.
    EXPECT_EQ(c.dropped, to - 120);
    // After the request the ring is left at 1536 frames, which is why the target lies a whole
    // request further back.
    EXPECT_EQ(c.fill, 9120 - (to + 512));
    EXPECT_EQ(dsp_audio_glitches(), 1u);
}

TEST_F(DspAudio, ASmallRequestNeverSkipsHoweverFullTheRing) {
    open_device();
    // 16320 frames, just short of the 16384 the ring holds, so none is dropped on the way in.
    push_sequence(0, 102);  // 16320 frames
    for (int i = 0; i < 10; i++) {
        // One frame fewer than the 256 of the cross-fade. Ten such requests must join up without a
        // gap: the second starts at 255, the third at 510.
        const auto got = pull(255);
        EXPECT_EQ(got[0].first, i16(i * 255));
        EXPECT_EQ(got[254].first, i16(i * 255 + 254));
    }
    EXPECT_EQ(dsp_audio_counts().skips, 0u);
    EXPECT_EQ(dsp_audio_counts().dropped, 0u);
}

TEST_F(DspAudio, FramesThatDoNotFitAreDroppedAndCounted) {
    open_device();
    push_sequence(0, 103);  // 16480 frames into 16384
    const DspAudioCounts c = dsp_audio_counts();
    EXPECT_EQ(c.fill, 16384u);
    EXPECT_EQ(c.dropped, 96u);
    // Kept short so that no skip passes over the oldest frames before they are looked at.
    const auto got = pull(255);
    EXPECT_EQ(got[0].first, 0) << "the oldest frames stay";
}

TEST_F(DspAudio, WithoutADeviceTheRingStaysEmpty) {
    device().refuse = [](const std::string&) { return true; };
    std::string err = ksvc::stderr_of([] { dsp_audio_first_frame(); });
    EXPECT_EQ(err, "") << "the device tells its own failure";
    EXPECT_FALSE(dsp_audio_counts().open);
    // 3200 frames go nowhere: with no device they are neither held nor counted as dropped.
    push_value(100, 20);
    EXPECT_EQ(dsp_audio_counts().fill, 0u);
    EXPECT_EQ(dsp_audio_counts().dropped, 0u);
    EXPECT_DOUBLE_EQ(dsp_audio_pace(), 1.0) << "the DSP keeps its plain pace";
    err = ksvc::stderr_of([] { dsp_audio_report(); });
    EXPECT_EQ(err, "");
}

TEST_F(DspAudio, TheVolumeScalesTheSamplesAndStaysBetween0And1) {
    open_device();
    // Both pushes are needed to reach the margin, 800 + 800 frames; the four pulls below take one
    // frame each and so all see -3.
    push_value(-3, 5);
    push_value(1001, 5);
    // Set after the frames went in: the volume acts as they are taken out, so a change is heard
    // without waiting for the ring to drain.
    dsp_audio_set_volume(0.5f);
    // -3 * 0.5 is -1.5, which rounding down would make -2.
    EXPECT_EQ(pull(1)[0], (std::pair<i16, i16>{-1, -1})) << "truncated towards zero";
    dsp_audio_set_volume(1.5f);
    EXPECT_EQ(pull(1)[0], (std::pair<i16, i16>{-3, -3}));
    dsp_audio_set_volume(-0.2f);
    EXPECT_EQ(pull(1)[0], (std::pair<i16, i16>{0, 0}));
    // NaN fails every comparison, so a plain clamp would let it through; it has to come out as
    // silence.
    dsp_audio_set_volume(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(pull(1)[0], (std::pair<i16, i16>{0, 0}));
}

TEST_F(DspAudio, AStateLoadEmptiesTheRingAtTheWriter) {
    open_device();
    push_sequence(0, 12);
    pull(100);
    // Drops the 1820 frames still waiting, so no sound from before the load is heard after it.
    dsp_audio_flush();
    push_sequence(50000, 1);  // after the load
    // 160 frames are far below the margin and yet play at once: the flush leaves the output
    // started.
    const auto got = pull(160);
    EXPECT_EQ(got[0].first, i16(50000));
    EXPECT_EQ(got[159].first, i16(50159));
    EXPECT_EQ(dsp_audio_counts().underruns, 0u);
}

TEST_F(DspAudio, TheDspSpeedsUpWhileTheRingIsLowAndSlowsDownWhileItIsFull) {
    open_device();
    // A factor below 1 makes the DSP run faster. The ring is empty here, but one call moves the
    // factor by less than 0.01, so a brief dip in the fill does not bend the pace.
    f64 factor = dsp_audio_pace();
    EXPECT_LT(factor, 1.0);
    EXPECT_GT(factor, 0.99) << "the fill is smoothed from its target";
    // Enough calls for the smoothed fill to settle; the factor then rests 5% from 1, on either
    // side.
    for (int i = 0; i < 1000; i++) factor = dsp_audio_pace();
    EXPECT_DOUBLE_EQ(factor, 0.95);
    push_sequence(0, 100);
    for (int i = 0; i < 1000; i++) factor = dsp_audio_pace();
    EXPECT_DOUBLE_EQ(factor, 1.05);
}

namespace {

// One second of the device taking ratio x real time, then the check.
void late_second(f64* now, f64 ratio) {
    const u32 frames = u32(ratio * dsp_sample_rate);
    pull(frames);
    *now += 1.0;
    dsp_audio_after_frame(*now);
}

}  // namespace

TEST_F(DspAudio, AnOutputLateTwoSecondsOfThreeMovesToTheAlternateDriver) {
    open_device();
    f64 now = 100;
    dsp_audio_after_frame(now);  // the check starts
    // One late second alone must not move the output.
    late_second(&now, 0.96);
    EXPECT_EQ(device().opened.size(), 1u);
    const std::string err = ksvc::stderr_of([&] { late_second(&now, 0.96); });
    EXPECT_NE(err.find("vxn: audio: the output took 96% of the sound in the last second (late again and again): "
                       "opening it again through ALSA\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(device().closes, 1);
    EXPECT_EQ(device().opened, (std::vector<std::string>{"", "alsa"}));
    // The alternate driver starts with blocks twice as long as the default's 512.
    EXPECT_EQ(device().blocks.back(), 1024u);
    EXPECT_TRUE(dsp_audio_counts().alternate);
    // Reading the switch clears it, so the caller can act on the change once.
    EXPECT_TRUE(dsp_audio_take_directsound_switch());
    EXPECT_FALSE(dsp_audio_take_directsound_switch()) << "told once";
    // 0.96 of 32728 leaves about 1309 frames short in each of the two seconds; the 4 allows for
    // rounding.
    EXPECT_GT(dsp_audio_counts().frames_short, 2u * 1309u - 4u);
}

TEST_F(DspAudio, AnOutputAlittleShortOnlyCountsTheFramesShort) {
    open_device();
    f64 now = 100;
    dsp_audio_after_frame(now);
    // 0.975 is above the limit for a late second where 0.96 is below it, so even five in a row
    // move nothing, though the shortfall still adds up.
    for (int i = 0; i < 5; i++) late_second(&now, 0.975);
    EXPECT_EQ(device().opened.size(), 1u);
    // 818 a second by this sum, while late_second rounds the frames down to 31909 and so leaves
    // 819; the tolerance of 10 below covers the difference.
    const u32 expected = 5 * u32(0.025 * dsp_sample_rate);
    EXPECT_NEAR(f64(dsp_audio_counts().frames_short), expected, 10);
    const std::string err = ksvc::stderr_of([] { dsp_audio_report(); });
    char line[200];
    // At 32.728 frames a millisecond, 4095 frames short read as 125 ms. The underruns stay at 0
    // because the playing never started.
    std::snprintf(line, sizeof line,
                  "vxn: audio ring fill 0 frames, underruns 0, dropped 0 in 0 skips; the output %u ms short in all\n",
                  u32(dsp_audio_counts().frames_short / 32.728));
    EXPECT_EQ(err, line);
}

TEST_F(DspAudio, LateSecondsThatAreNotTwoOfTheLastThreeMoveNothing) {
    open_device();
    f64 now = 100;
    dsp_audio_after_frame(now);
    // One late second and two good ones, over and over: wherever a window of three falls, it holds
    // a single late one.
    for (int i = 0; i < 3; i++) {
        late_second(&now, 0.96);
        late_second(&now, 1.0);
        late_second(&now, 1.0);
    }
    EXPECT_EQ(device().opened.size(), 1u);
    // A device that is not playing restarts the check.
    late_second(&now, 0.9);
    device().playing = false;
    late_second(&now, 0.9);
    device().playing = true;
    // The first second after the pause just starts the check anew, so of these two one counts as
    // late; had the check not restarted, there would be enough to move the output.
    late_second(&now, 0.9);
    late_second(&now, 0.9);
    EXPECT_EQ(device().opened.size(), 1u) << "the late second before the pause does not count";
}

TEST_F(DspAudio, ThroughTheAlternateDriverLatenessDoublesTheBlockUpTo4096) {
    // Makes the alternate driver the first choice, which is ALSA here, before the device is
    // opened.
    dsp_audio_set_directsound(true);
    open_device();
    EXPECT_EQ(device().opened, (std::vector<std::string>{"alsa"}));
    EXPECT_EQ(device().blocks, (std::vector<u32>{1024}));
    f64 now = 100;
    dsp_audio_after_frame(now);
    late_second(&now, 0.9);
    const std::string err = ksvc::stderr_of([&] { late_second(&now, 0.9); });
    EXPECT_NE(err.find("vxn: audio: the output took 90% of the sound in the last second through ALSA too: its blocks "
                       "twice as long (2048 frames)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(device().blocks.back(), 2048u);
    EXPECT_FALSE(dsp_audio_take_directsound_switch()) << "it was on already";

    // A block of 2048 starts playing at 5/4 of it, 2560 frames.
    push_value(4, 15);  // 2400
    pull(64);
    EXPECT_FALSE(dsp_audio_counts().started);
    push_value(8);  // 2560
    EXPECT_EQ(pull(1)[0], (std::pair<i16, i16>{4, 4}));

    // Eight more late seconds would be enough to double again and again, but the blocks end at
    // 4096.
    for (int i = 0; i < 4; i++) {
        late_second(&now, 0.9);
        late_second(&now, 0.9);
    }
    EXPECT_EQ(device().blocks, (std::vector<u32>{1024, 2048, 4096})) << "doubled to the first block above 4095";
}

TEST_F(DspAudio, AnAlternateDriverThatWillNotOpenLeavesTheDefaultForGood) {
    open_device();
    // Set after the default has opened, so the refusal meets the move and not the start.
    device().refuse = [](const std::string& driver) { return driver == "alsa"; };
    f64 now = 100;
    dsp_audio_after_frame(now);
    late_second(&now, 0.9);
    late_second(&now, 0.9);
    // Refused attempts are listed too: the start, the move to ALSA that failed, and the default
    // opened again.
    EXPECT_EQ(device().opened, (std::vector<std::string>{"", "alsa", ""}));
    EXPECT_FALSE(dsp_audio_counts().alternate);
    EXPECT_TRUE(dsp_audio_counts().stay);
    EXPECT_TRUE(dsp_audio_counts().open);
    EXPECT_FALSE(dsp_audio_take_directsound_switch());
    // Far later than what caused the first move; without the stay mark each pair could try ALSA
    // again and break the sound each time.
    for (int i = 0; i < 6; i++) late_second(&now, 0.5);
    EXPECT_EQ(device().opened.size(), 3u) << "it stays";
}

TEST_F(DspAudio, WithNoDeviceLeftItTriesAgainQuietlyEveryThreeSeconds) {
    open_device();
    device().refuse = [](const std::string&) { return true; };
    f64 now = 100;
    dsp_audio_after_frame(now);
    late_second(&now, 0.9);
    late_second(&now, 0.9);  // 102: both opens fail
    ASSERT_FALSE(dsp_audio_counts().open);
    EXPECT_EQ(device().opened.size(), 3u);
    // 2.9 seconds after the failure at 102 is too early for another try; 105.1 below is 3.1
    // seconds after it.
    dsp_audio_after_frame(104.9);
    EXPECT_EQ(device().opened.size(), 3u);
    device().refuse = nullptr;
    dsp_audio_after_frame(105.1);
    EXPECT_EQ(device().opened.size(), 4u);
    EXPECT_TRUE(dsp_audio_counts().open);
}

TEST_F(DspAudio, StayModeNeverMovesTheOutput) {
    set_switch("VXN_AUDIO_STAY");
    open_device();
    f64 now = 100;
    dsp_audio_after_frame(now);
    // Each of these seconds is late by half, so any check still running would have both moved the
    // output and counted frames short.
    for (int i = 0; i < 6; i++) late_second(&now, 0.5);
    EXPECT_EQ(device().opened.size(), 1u);
    EXPECT_EQ(dsp_audio_counts().frames_short, 0u) << "nor is it checked";
}

TEST_F(DspAudio, ADriverNamedInTheEnvironmentStaysUnlessLatenessIsSimulated) {
    // Set after SetUp has cleared the variable, so the name is there when the device opens.
    set_switch("SDL_AUDIODRIVER", "pulseaudio");
    open_device();
    f64 now = 100;
    dsp_audio_after_frame(now);
    for (int i = 0; i < 6; i++) late_second(&now, 0.5);
    EXPECT_EQ(device().opened.size(), 1u);
}

TEST_F(DspAudio, SimulatedLatenessStillMovesAnOutputWhoseDriverWasNamed) {
    set_switch("SDL_AUDIODRIVER", "pulseaudio");
    set_switch("VXN_AUDIO_LATE", "1000:0");
    open_device();
    f64 now = 100;
    dsp_audio_after_frame(now);
    // The same named driver as in the test above, where six such seconds change nothing; with the
    // simulation on, two are enough.
    late_second(&now, 0.5);
    late_second(&now, 0.5);
    EXPECT_EQ(device().opened.size(), 2u);
}

TEST_F(DspAudio, AMutedRunCapturesTheMixButOpensNoDevice) {
    const auto wav = temp_file("capture.wav");
    set_switch("VXN_DSP_WAV", wav.c_str());
    device().muted = true;
    dsp_audio_first_frame();
    EXPECT_TRUE(device().opened.empty());
    EXPECT_EQ(read_file(wav).size(), 44u) << "the header is there at once";
    // 3 DSP frames of 160 stereo samples, 4 bytes each: 640 bytes a frame and 1920 in all.
    push_sequence(10, 3);
    // The lengths in the header are read after this call, when all the data is in the file.
    dsp_wav_finish();
    const std::string w = read_file(wav);
    ASSERT_EQ(w.size(), 44u + 3 * 640);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    // This length leaves out the 8 bytes up to its own end: 44 - 8 = 36, plus the data.
    EXPECT_EQ(le32(w, 4), 36u + 3 * 640);
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(w, 16), 16u);
    EXPECT_EQ(le16(w, 20), 1);
    EXPECT_EQ(le16(w, 22), 2);
    EXPECT_EQ(le32(w, 24), 32728u);
    EXPECT_EQ(le32(w, 28), 130912u);
    EXPECT_EQ(le16(w, 32), 4);
    EXPECT_EQ(le16(w, 34), 16);
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(le32(w, 40), 3u * 640);
    EXPECT_EQ(i16(le16(w, 44)), 10);
    EXPECT_EQ(i16(le16(w, 46)), -10);
    // The last of the 480 stereo samples, 10 + 479, so none was lost at the end.
    EXPECT_EQ(i16(le16(w, 44 + 4 * 479)), 489);
    // The capture takes the mix without the ring, which stays empty as no device is open.
    EXPECT_EQ(dsp_audio_counts().fill, 0u);
}

TEST_F(DspAudio, AMutedRunOpensTheDummyDriverForItsTest) {
    set_switch("VXN_DSP_DUMMY_TEST");
    device().muted = true;
    dsp_audio_first_frame();
    EXPECT_EQ(device().opened, (std::vector<std::string>{"dummy"}));
    EXPECT_EQ(device().blocks, (std::vector<u32>{512}));
}

TEST_F(DspAudio, TheAlternateDriverFailingAtTheStartFallsBackToTheDefault) {
    dsp_audio_set_directsound(true);
    device().refuse = [](const std::string& driver) { return driver == "alsa"; };
    dsp_audio_first_frame();
    EXPECT_EQ(device().opened, (std::vector<std::string>{"alsa", ""}));
    // The fallback returns to the default's own block of 512 and does not keep the 1024 meant for
    // ALSA.
    EXPECT_EQ(device().blocks, (std::vector<u32>{1024, 512}));
    EXPECT_TRUE(dsp_audio_counts().open);
    EXPECT_FALSE(dsp_audio_counts().alternate);
}

TEST_F(DspAudio, ACaptureFileThatCannotBeMadeIsToldOnce) {
    const auto dir = temp_file("in-the-way");
    // A directory under the capture's own name is what makes creating the file fail.
    std::filesystem::create_directories(dir);
    set_switch("VXN_DSP_WAV", dir.c_str());
    const std::string err = ksvc::stderr_of([] { dsp_audio_first_frame(); });
    EXPECT_NE(err.find("dsp: VXN_DSP_WAV: " + dir.string() + " could not be created"), std::string::npos) << err;
    // The push and the finish run with no capture file open and must simply do nothing to it.
    push_value(1, 3);
    dsp_wav_finish();
    EXPECT_TRUE(dsp_audio_counts().open) << "the sound plays on";
}

// A FIFO (with or without a reader) or a device would hold the DSP thread
// in its open or its writes: each is refused with one line, at once. A
// regular file that is there is written over.
TEST_F(DspAudio, OnlyARegularFileTakesTheCapture) {
    const auto fifo = temp_file("capture.fifo");
    ASSERT_EQ(std::system(("mkfifo '" + fifo.string() + "'").c_str()), 0);
    // Built from the FIFO's folder, as another call to temp_file would delete the FIFO.
    const auto old = fifo.parent_path() / "old.wav";
    // Longer than the 1324 bytes the capture will write, so a tail left from the old contents
    // would show in the size.
    std::ofstream(old) << std::string(5000, 'x');
    struct Case {
        std::string name, path;
        bool reader;  // the FIFO is held open to read
        std::string said;
    } cases[] = {
        {"fifo", fifo.string(), false, "dsp: VXN_DSP_WAV: " + fifo.string() + " is not a regular file"},
        {"fifo-read", fifo.string(), true, "dsp: VXN_DSP_WAV: " + fifo.string() + " is not a regular file"},
        {"device", "/dev/null", false, "dsp: VXN_DSP_WAV: /dev/null is not a regular file"},
        {"old", old.string(), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fstream reader;
        if (c.reader) reader.open(c.path, std::ios::in | std::ios::out);  // read and write: opens at once
        // On a thread of its own, so that an open that blocks fails the test after 10 seconds and
        // does not hang it.
        auto opened =
            std::async(std::launch::async, [&] { return ksvc::stderr_of([&] { dsp_wav_open(c.path.c_str()); }); });
        if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // The future of std::async waits for its thread when destroyed, so FAIL could not
            // return while the open is stuck; a reader on the FIFO frees it.
            std::ifstream release(c.path);  // lets the stuck open go before failing
            FAIL() << "opening the capture waited";
        }
        const std::string err = opened.get();
        if (c.said.empty())
            EXPECT_EQ(err.find("VXN_DSP_WAV"), std::string::npos) << err;
        else
            EXPECT_NE(err.find(c.said + ", so nothing is captured"), std::string::npos) << err;
        // Done for the refused paths too: with no file open, pushing and finishing must still
        // return.
        push_value(1, 2);
        dsp_wav_finish();
        if (c.name == "old") {
            EXPECT_EQ(read_file(old).size(), 44u + 2 * 640) << "written over from its start";
        }
    }
}
