// The DSP's sources as a game sets them up in the shared regions: the
// buffer queue, the formats, the interpolation one sample behind, the rates,
// the gains and their ramps, the filters, running dry and catching up, the
// status records and the switches. Each frame's auxiliary buses are taken by
// the game (the fixture), so that what a source mixed into them comes out
// exact in the region the frame writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp_adpcm_encode.h"
#include "dsp_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "guest/services/service.h"
#include "state/state_buffer.h"

using namespace dspt;

namespace {

constexpr u32 second_buffer = buffer_area + 0x10000;
constexpr double pi = 3.14159265358979323846;

// A PCM16 mono buffer of one value.
void constant(u32 address, i16 value, size_t n) {
    write_pcm16(address, std::vector<i16>(n, value));
}

// Gains that hold from the first sample: set while the source is off, so
// that no ramp leads into them.
void steady_gains(DspSources* t, int index, float a = 1, float b = 0) {
    SourceConfig(index).gain(1, a, a, a, a).gain(2, b, b, b, b);
    t->frame();
}

// The coefficient pairs of the hand-built frames: pair 2 predicts 2 yn1 - yn2.
const i16 hand_coefs[16] = {0, 0, 0, 0, 4096, -2048, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

TEST(DspSourceSteps, PhysicalAddressesMapIntoGuestMemoryOrToSilence) {
    const std::pair<u32, u32> cases[] = {
        {0x18000000, 0x1F000000}, {0x18E1FFFF, 0x1FE1FFFF}, {0x18E20000, 0}, {0x17FFFFFF, 0}, {0x20000000, 0x14000000},
        {0x27FFFFFF, 0x1BFFFFFF}, {0x28000000, 0},          {0x1FFFFFFF, 0}, {0x10000000, 0}, {0, 0},
        {0xFFFFFFFF, 0},
    };
    for (auto [physical, guest] : cases) EXPECT_EQ(dsp_guest_address(physical), guest) << std::hex << physical;
}

TEST(DspSourceSteps, DspOrderStoresTheHighHalfFirst) {
    EXPECT_EQ(dsp_word_order(0x56781234), 0x12345678u);
    EXPECT_EQ(dsp_word_order(dsp_word_order(0xDEADBEEF)), 0xDEADBEEFu);
    EXPECT_EQ(dsp_word_order(0x0000FFFF), 0xFFFF0000u);
}

TEST(DspSourceSteps, HandBuiltAdpcmFramesDecodeToTheirSamples) {
    struct Case {
        const char* what;
        u8 frame[8];
        i32 history[2];
        i16 samples[14];
        i32 after[2];
    };
    const Case cases[] = {
        // Pair 2, scale 1; nibbles 1, -1, 7, -8, 0, 0, 3, -3, 2, 0...: each
        // (nibble << 1) * 2048 + 4096 yn1 - 2048 yn2, + 1024, >> 11.
        {"predicted",
         {0x21, 0x1F, 0x78, 0x00, 0x3D, 0x20, 0x00, 0x00},
         {10, 4},
         {18, 24, 44, 48, 52, 56, 66, 70, 78, 86, 94, 102, 110, 118},
         {118, 110}},
        {"the history runs on",
         {0x20, 0, 0, 0, 0, 0, 0, 0},
         {118, 110},
         {126, 134, 142, 150, 158, 166, 174, 182, 190, 198, 206, 214, 222, 230},
         {230, 222}},
        // Scale 13 of pair 0 (no prediction) clamps both ways.
        {"clamped",
         {0x0D, 0x78, 0x70, 0x80, 0x00, 0x00, 0x00, 0x00},
         {0, 0},
         {32767, -32768, 32767, 0, -32768, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0}},
        // -1 at scale 0 is -2048 + 1024 = -1024, which >> 11 takes to -1, not 0.
        {"rounded down",
         {0x00, 0xF1, 0xF0, 0, 0, 0, 0, 0},
         {0, 0},
         {-1, 1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0, 0}},
    };
    for (const Case& c : cases) {
        i32 history[2] = {c.history[0], c.history[1]};
        i16 out[14];
        dsp_adpcm_decode(c.frame, hand_coefs, history, out);
        for (int i = 0; i < 14; i++) EXPECT_EQ(out[i], c.samples[i]) << c.what << " " << i;
        EXPECT_EQ(history[0], c.after[0]) << c.what;
        EXPECT_EQ(history[1], c.after[1]) << c.what;
    }
}

TEST(DspSourceSteps, TheFiltersFollowTheirFixedPointSums) {
    struct Case {
        const char* what;
        DspFilter filter;
        std::vector<i32> in, out;
    };
    auto simple = [](i16 b0, i16 a1) {
        DspFilter f{};
        f.simple_on = 1;
        f.simple_b0 = b0;
        f.simple_a1 = a1;
        return f;
    };
    auto biquad = [](i16 b0, i16 b1, i16 b2, i16 a1, i16 a2) {
        DspFilter f{};
        f.biquad_on = 1;
        f.b0 = b0;
        f.b1 = b1;
        f.b2 = b2;
        f.a1 = a1;
        f.a2 = a2;
        return f;
    };
    // The last output at -32768, so that (-32768)(-32768) twice makes 2^31,
    // which the 32-bit sum wraps to -2^31.
    DspFilter wraps = simple(-32768, -32768);
    wraps.simple_last[0] = wraps.simple_last[1] = -32768;
    DspFilter both = simple(16384, 0);  // halves, then the biquad's two-tap average
    both.biquad_on = 1;
    both.b0 = both.b1 = 8192;
    const Case cases[] = {
        {"off", DspFilter{}, {1000, -7, 32767}, {1000, -7, 32767}},
        {"simple: half", simple(16384, 0), {1000, -1000, 3}, {500, -500, 1}},
        // y = (x b0 + y' a1) >> 15: a leaky integrator.
        {"simple: feedback", simple(16384, 16384), {1000, 0, 0, 0}, {500, 250, 125, 62}},
        {"simple: the sum wraps", wraps, {-32768, -32768}, {-32768, -32768}},
        {"biquad: unity", biquad(16384, 0, 0, 0, 0), {1234, -5}, {1234, -5}},
        {"biquad: a delay of two", biquad(0, 0, 16384, 0, 0), {1, 2, 3, 4}, {0, 0, 1, 2}},
        // y = x + y1 - ... a resonator: 2 y1 - y2.
        {"biquad: feedback", biquad(16384, 0, 0, 32767, -16384), {100, 0, 0, 0}, {100, 199, 297, 394}},
        // -32767 >> 14 rounds down, to -2.
        {"biquad: clamped", biquad(32767, 32767, 0, 0, 0), {32767, 32767, -32768}, {32767, 32767, -2}},
        {"both in turn", both, {1000, 1000, 2000}, {250, 500, 750}},
    };
    for (const Case& c : cases) {
        DspFilter f = c.filter;
        for (size_t i = 0; i < c.in.size(); i++) {
            EXPECT_EQ(dsp_filter_run(&f, 0, c.in[i]), c.out[i]) << c.what << " " << i;
        }
        // The other channel has a state of its own.
        DspFilter g = c.filter;
        dsp_filter_run(&g, 0, 9999);
        EXPECT_EQ(dsp_filter_run(&g, 1, c.in[0]), c.out[0]) << c.what;
    }
}

// Buffers wait in the order of their ids, a new one after those of an equal
// id, whatever slot they came in.
TEST_F(DspSources, BuffersPlayInTheOrderOfTheirIds) {
    struct Case {
        u16 first_slot_id, second_slot_id;
        i32 heard_first;
        u16 then_current;
    };
    const Case cases[] = {{5, 3, 2000, 5}, {3, 5, 1000, 5}, {4, 4, 1000, 4}};
    constant(buffer_area, 1000, 100);
    constant(second_buffer, 2000, 100);
    int index = 0;
    for (const Case& c : cases) {
        steady_gains(this, index);
        SourceConfig(index)
            .format(1, 1)
            .slot(0, physical_of(buffer_area), 100, c.first_slot_id)
            .slot(1, physical_of(second_buffer), 100, c.second_slot_id)
            .enable();
        const std::vector<i32> out = frame()[0];
        const i32 then = c.heard_first == 1000 ? 2000 : 1000;
        EXPECT_EQ(out[0], c.heard_first) << index;
        EXPECT_EQ(out[100], c.heard_first) << index << ": one sample behind";
        EXPECT_EQ(out[101], then) << index;
        EXPECT_EQ(out[159], then) << index;
        EXPECT_EQ(status_of(index, region1).current_id, c.then_current) << index;
        SourceConfig(index).enable(false);
        frame();
        index++;
    }
}

TEST_F(DspSources, ALoopingBufferPlaysAgainFromItsFirstSample) {
    std::vector<i16> b(100);
    for (int k = 0; k < 100; k++) b[size_t(k)] = i16(10 * k + 10);
    write_pcm16(buffer_area, b);
    steady_gains(this, 1);
    // Its first play starts at sample 50.
    SourceConfig(1).format(1, 1).embedded(physical_of(buffer_area), 100, 7, true, 50).enable();
    const std::vector<i32> out = frame()[0];
    EXPECT_EQ(out[0], b[50]);
    EXPECT_EQ(out[1], b[50]);
    EXPECT_EQ(out[49], b[98]);
    EXPECT_EQ(out[50], b[99]) << "the sample before the loop's first";
    EXPECT_EQ(out[51], b[0]) << "again from 0, not from 50";
    EXPECT_EQ(out[52], b[1]);
    EXPECT_EQ(out[150], b[99]);
    EXPECT_EQ(out[151], b[0]);
    EXPECT_EQ(status_of(1, region1).current_id, 7);
    EXPECT_EQ(dsp_sources[1].queued, 1) << "the loop's next pass waits";
    const std::vector<i32> next = frame()[0];  // from sample 10 of the third pass
    EXPECT_EQ(next[0], b[9]);
    EXPECT_EQ(next[90], b[99]);
    EXPECT_EQ(next[91], b[0]);
}

TEST_F(DspSources, ASeventeenthBufferIsDropped) {
    // The source is off, so that nothing leaves its queue.
    u16 id = 1;
    for (int update = 0; update < 4; update++) {
        SourceConfig s(4);
        for (int k = 0; k < 4; k++) s.slot(k, physical_of(buffer_area), 10, id++);
        frame();
    }
    ASSERT_EQ(dsp_sources[4].queued, 16);
    std::string err = ksvc::stderr_of([&] {
        SourceConfig(4).slot(0, physical_of(buffer_area), 10, 0);
        frame();
    });
    EXPECT_EQ(err, "dsp: source 4's queue already holds 16 buffers, so buffer 0 was dropped\n");
    EXPECT_EQ(dsp_sources[4].queued, 16);
    for (int k = 0; k < 16; k++) EXPECT_EQ(dsp_sources[4].queue[k].id, k + 1) << k;
}

TEST_F(DspSources, ALengthWithBit31IsNoBuffer) {
    SourceConfig(3)
        .format(1, 1)
        .slot(0, physical_of(buffer_area), 0x80000010, 1)
        .slot(1, physical_of(buffer_area), 16, 2)
        .slot(2, physical_of(buffer_area), 0xFFFFFFFF, 3)
        .embedded(physical_of(buffer_area), 0x80000000, 4);
    frame();
    ASSERT_EQ(dsp_sources[3].queued, 1);
    EXPECT_EQ(dsp_sources[3].queue[0].id, 2);
    EXPECT_EQ(dsp_sources[3].queue[0].length, 16u);
    EXPECT_EQ(svct::read32(SourceConfig(3).address()), 0u);
    EXPECT_EQ(svct::read16(SourceConfig(3).address() + 0x4A), 0) << "the slots' bits were taken";
}

TEST_F(DspSources, ABufferTheDspCannotReachPlaysSilenceForItsLength) {
    constant(second_buffer, 1000, 200);
    steady_gains(this, 0);
    SourceConfig(0).format(1, 1).slot(0, 0x10000000, 100, 1).slot(1, physical_of(second_buffer), 200, 2).enable();
    const std::vector<i32> out = frame()[0];
    for (int n = 0; n <= 100; n++) ASSERT_EQ(out[size_t(n)], 0) << n;
    EXPECT_EQ(out[101], 1000);
    EXPECT_EQ(status_of(0, region1).current_id, 2);
}

// A buffer whose bytes run past the end of guest memory (a stereo PCM16
// buffer of 2^31 - 1 samples near the top of what the DSP reaches) is never
// read: silence, and one line.
TEST_F(DspSources, ABufferThatLeavesGuestMemoryIsSilentWithOneLine) {
    svct::fill_bytes(0x1BFFF000, 0x1000, 0x55);
    steady_gains(this, 2);
    std::string err = ksvc::stderr_of([&] {
        SourceConfig(2).format(2, 1).embedded(0x27FFF000, 0x7FFFFFFF, 1).enable();
        const std::vector<std::vector<i32>> planes = frame();
        for (int n = 0; n < dsp_frame_samples; n++) {
            ASSERT_EQ(planes[0][size_t(n)], 0) << n;
            ASSERT_EQ(planes[1][size_t(n)], 0) << n;
        }
        frame();
    });
    EXPECT_EQ(err,
              "dsp: source 2's buffer at 1bfff000 (8589934588 bytes) lies outside guest memory, so it plays as "
              "silence\n");
    EXPECT_EQ(status_of(2, region1).position, 320u) << "it plays on, silent";
}

TEST_F(DspSources, RatesInterpolateOneSampleBehindThePosition) {
    struct Case {
        float rate;
        std::vector<i32> out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {1.0f, {1000, 1000, 1100, 1200, 1300}},
        // Each sample twice, the second time halfway to the next.
        {0.5f, {1000, 1000, 1000, 1050, 1100, 1150, 1200}},
        // Every other sample.
        {2.0f, {1000, 1100, 1300, 1500, 1700}},
        {1.5f, {1000, 1050, 1200, 1350, 1500}},
        // Not above 0, or no number: the buffer's own rate.
        {0.0f, {1000, 1000, 1100, 1200}},
        {-3.0f, {1000, 1000, 1100, 1200}},
        {nan, {1000, 1000, 1100, 1200}},
    };
    std::vector<i16> b(300);
    for (int k = 0; k < 300; k++) b[size_t(k)] = i16(1000 + 100 * k);
    write_pcm16(buffer_area, b);
    for (const Case& c : cases) {
        SourceConfig(0).reset().gain(1, 1, 1, 1, 1);
        frame();
        SourceConfig(0).format(1, 1).rate(c.rate).embedded(physical_of(buffer_area), 300, 1).enable();
        const std::vector<i32> out = frame()[0];
        for (size_t n = 0; n < c.out.size(); n++) EXPECT_EQ(out[n], c.out[n]) << c.rate << " at " << n;
    }
}

TEST_F(DspSources, AChangedGainRampsToFullAtTheFramesLastSample) {
    constant(buffer_area, 10000, dsp_frame_samples);
    // Gain 0 into bus A, then 1 in the frame that starts the buffer.
    steady_gains(this, 0, 0);
    SourceConfig(0)
        .format(1, 1)
        .gain(1, 1, 1, 1, 1)
        .embedded(physical_of(buffer_area), dsp_frame_samples, 1, true)
        .enable();
    std::vector<i32> out = frame()[0];
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 62);     // 10000 x 1/159
    EXPECT_EQ(out[80], 5031);  // 10000 x 80/159
    EXPECT_EQ(out[158], 9937);
    EXPECT_EQ(out[159], 10000) << "full gain at the last sample";
    out = frame()[0];
    EXPECT_EQ(out[0], 10000);
    EXPECT_EQ(out[159], 10000);
    // Down to a half: from 1 at the first sample to 0.5 at the last.
    SourceConfig(0).gain(1, 0.5f, 0.5f, 0.5f, 0.5f);
    out = frame()[0];
    EXPECT_EQ(out[0], 10000);
    EXPECT_EQ(out[159], 5000);
    EXPECT_EQ(frame()[0][0], 5000);
}

// Left and right reach the four channels of each bus by the gain's four
// values: front-left and back-left take the left sample, front-right and
// back-right the right one.
TEST_F(DspSources, GainsSendTheTwoChannelsToFourOfEachBus) {
    std::vector<i16> loop;
    for (int k = 0; k < dsp_frame_samples; k++) loop.insert(loop.end(), {1000, -2000});
    write_pcm16(buffer_area, loop);
    const u32 cfg = config_at(region0);
    put_float(cfg + 4, 1.0f);
    svct::write32(cfg, svct::read32(cfg) | 1u << 16);
    SourceConfig(5).gain(0, 0.5f, 0.25f, 0.5f, 0.25f).gain(1, 1, 0.5f, 0.25f, 2).gain(2, 3, 1, 0, -1);
    frame();
    SourceConfig(5).format(2, 1).embedded(physical_of(buffer_area), dsp_frame_samples, 1, true).enable();
    std::vector<std::vector<i32>> planes;
    for (int f = 0; f < 10; f++) planes = frame();
    const i32 expected[8] = {1000, -1000, 250, -4000, 3000, -2000, 0, 2000};
    for (int p = 0; p < 8; p++) {
        EXPECT_EQ(planes[size_t(p)][0], expected[p]) << p;
        EXPECT_EQ(planes[size_t(p)][159], expected[p]) << p;
    }
    // The main bus: front and back of each side at master volume 1.
    const auto got = pull(1600);
    EXPECT_EQ(got[1599].first, dsp_limit(1000, true));
    EXPECT_EQ(got[1599].second, dsp_limit(-1000, true));
}

TEST_F(DspSources, PcmBuffersOfEachWidthAndChannelCount) {
    struct Case {
        const char* what;
        int channels, format;
        std::vector<u8> bytes;
        std::vector<std::pair<i32, i32>> samples;
    };
    const Case cases[] = {
        {"PCM8 mono", 1, 0, {0x10, 0xF0, 0x7F, 0x80}, {{4096, 4096}, {-4096, -4096}, {32512, 32512}, {-32768, -32768}}},
        {"PCM8 stereo", 2, 0, {0x10, 0xF0, 0x20, 0xE0}, {{4096, -4096}, {8192, -8192}}},
        {"PCM16 mono", 1, 1, {0x34, 0x12, 0x00, 0x80}, {{0x1234, 0x1234}, {-32768, -32768}}},
        {"PCM16 stereo", 2, 1, {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F}, {{0x1234, -1}, {-32768, 32767}}},
    };
    for (const Case& c : cases) {
        // A last sample of 0 after them: playback one sample behind hears
        // every sample before a buffer's last.
        std::vector<u8> bytes = c.bytes;
        bytes.resize(bytes.size() + size_t(c.channels * (c.format + 1)), 0);
        svct::write_bytes(buffer_area, bytes);
        SourceConfig(0).reset().gain(1, 1, 1, 0, 0);
        frame();
        SourceConfig(0)
            .format(c.channels, c.format)
            .embedded(physical_of(buffer_area), u32(c.samples.size() + 1), 1)
            .enable();
        const std::vector<std::vector<i32>> planes = frame();
        for (size_t k = 0; k < c.samples.size(); k++) {
            EXPECT_EQ(planes[0][k + 1], c.samples[k].first) << c.what << " " << k;
            EXPECT_EQ(planes[1][k + 1], c.samples[k].second) << c.what << " " << k;
        }
    }
}

// A hand-built frame through a source: the samples as the format gives them,
// one sample behind; a second buffer without its own history runs on from
// the first's.
TEST_F(DspSources, AdpcmBuffersDecodeAsTheFormatSays) {
    svct::write_bytes(buffer_area, {0x21, 0x1F, 0x78, 0x00, 0x3D, 0x20, 0x00, 0x00});
    svct::write_bytes(second_buffer, {0x20, 0, 0, 0, 0, 0, 0, 0});
    steady_gains(this, 0);
    SourceConfig(0)
        .coefs(hand_coefs)
        .format(1, 2)
        .slot(0, physical_of(buffer_area), 14, 1, false, true, 10, 4)
        .slot(1, physical_of(second_buffer), 14, 2)
        .enable();
    const std::vector<i32> out = frame()[0];
    const std::vector<i32> expected = {18,  18,  24,  44,  48,  52,  56,  66,  70,  78,  86,  94,  102, 110, 118,
                                       126, 134, 142, 150, 158, 166, 174, 182, 190, 198, 206, 214, 222, 0};
    for (size_t n = 0; n < expected.size(); n++) EXPECT_EQ(out[n], expected[n]) << n;
}

// A looping ADPCM buffer takes its own history (its loop context) at each
// pass; a sample asked for in an earlier frame than the one held decodes
// again from the buffer's first frame.
TEST_F(DspSources, AnAdpcmLoopStartsFromItsContextAndAnEarlierFrameDecodesAgain) {
    // Two frames: the hand-built one, then one that runs on from it.
    svct::write_bytes(buffer_area, {0x21, 0x1F, 0x78, 0x00, 0x3D, 0x20, 0x00, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0});
    steady_gains(this, 0);
    SourceConfig(0)
        .coefs(hand_coefs)
        .format(1, 2)
        .embedded(physical_of(buffer_area), 28, 3, true, 0, true, 10, 4)
        .enable();
    const std::vector<i32> out = frame()[0];
    EXPECT_EQ(out[1], 18);
    EXPECT_EQ(out[27], 222);
    EXPECT_EQ(out[28], 230) << "the loop's last sample";
    EXPECT_EQ(out[29], 18) << "the second pass decodes from the loop's history again";
    EXPECT_EQ(out[55], 222);
    EXPECT_EQ(out[56], 230);

    dsp_lock(1);
    const int held = dsp_sources[0].adpcm_held;
    i32 sample[2];
    dsp_fetch_sample(0, 3, sample);
    const int held_after = dsp_sources[0].adpcm_held;
    i32 later[2];
    dsp_fetch_sample(0, 20, later);
    dsp_lock(0);
    EXPECT_EQ(held, 1) << "the frame played last";
    EXPECT_EQ(sample[0], 48);
    EXPECT_EQ(held_after, 0);
    EXPECT_EQ(later[0], 174) << "and on from there";
}

// A sine encoded by the tests' own encoder: the DSP gives back exactly what
// the format makes of the bytes, and that follows the sine within the codec's
// error.
TEST_F(DspSources, AnEncodedSineComesBackWithinTheCodecsError) {
    const double w = 2 * pi * 600 / dsp_sample_rate;
    const size_t n = 14 * 250;
    const double amplitude = 12000;
    const std::vector<i16> wave = sine(amplitude, w, n);
    const AdpcmEncoded e = adpcm_encode(wave, adpcm_sine_coefs(w), i16(std::lround(amplitude * std::sin(-w))),
                                        i16(std::lround(amplitude * std::sin(-2 * w))));
    svct::write_bytes(buffer_area, e.bytes);
    steady_gains(this, 6);
    SourceConfig(6)
        .coefs(e.coefs.data())
        .format(1, 2)
        .embedded(physical_of(buffer_area), u32(n), 1, false, 0, true, e.yn1, e.yn2)
        .enable();
    const std::vector<i32> out = left(int(n / dsp_frame_samples) + 2);
    double signal = 0, error = 0;
    for (size_t k = 0; k + 1 < n; k++) {
        ASSERT_EQ(out[k + 1], e.decoded[k]) << k;
        signal += double(wave[k]) * wave[k];
        error += (double(out[k + 1]) - wave[k]) * (double(out[k + 1]) - wave[k]);
    }
    EXPECT_GT(10 * std::log10(signal / error), 40.0) << "the decoded sine's signal to error ratio in dB";
    EXPECT_EQ(out[n + 1], 0) << "silent after the buffer";
}

// The queue runs out in the middle of a frame: the rest of it is silent, and
// after 40 frames with nothing to play the source stops itself, telling the
// game the buffer it played last.
TEST_F(DspSources, ASourceThatRunsDryStopsOnTheFortyFirstEmptyFrame) {
    constant(buffer_area, 3000, 100);
    steady_gains(this, 6);
    SourceConfig(6).format(1, 1).slot(0, physical_of(buffer_area), 100, 6).enable();
    u16 counter = 1;
    std::vector<i32> out = frame()[0];
    EXPECT_EQ(out[99], 3000);
    EXPECT_EQ(out[100], 0) << "silent from where the queue ran out";
    EXPECT_EQ(out[159], 0);
    for (int dry = 1; dry <= 40; dry++) {
        set_counter(region0, ++counter);  // the game moves on, so the id flag clears
        frame();
        const SourceStatus s = status_of(6, region1);
        ASSERT_EQ(s.enabled, 1) << dry;
        ASSERT_EQ(s.current_id, 6) << dry;
        ASSERT_EQ(s.last_id, 0) << dry;
    }
    EXPECT_EQ(status_of(6, region1).id_dirty, 0);
    set_counter(region0, ++counter);
    frame();
    const SourceStatus s = status_of(6, region1);
    EXPECT_EQ(s.enabled, 0);
    EXPECT_EQ(s.last_id, 6) << "the buffer it played";
    EXPECT_EQ(s.current_id, 0);
    EXPECT_EQ(s.id_dirty, 1);
}

// Fed late after running dry, a source goes on as far as it would have
// played meanwhile: 60 samples of the frame it ran out in and two frames.
TEST_F(DspSources, AFeedLateAfterRunningDryGoesOnAsFar) {
    constant(buffer_area, 3000, 100);
    std::vector<i16> ramp(1000);
    for (int k = 0; k < 1000; k++) ramp[size_t(k)] = i16(k);
    write_pcm16(second_buffer, ramp);
    steady_gains(this, 0);
    SourceConfig(0).format(1, 1).slot(0, physical_of(buffer_area), 100, 1).enable();
    frame();
    frame();
    frame();
    SourceConfig(0).slot(0, physical_of(second_buffer), 1000, 2);
    std::vector<i32> out;
    const std::string err = ksvc::stderr_of([&] { out = frame()[0]; });
    EXPECT_EQ(err,
              "dsp: source 0 ran dry for 2 frames (the game fed it late): it went on as far, as the 3DS's DSP "
              "does\n");
    EXPECT_EQ(out[0], 379);
    EXPECT_EQ(out[1], 380);
    EXPECT_EQ(out[159], 538);
}

TEST_F(DspSources, WithDryWaitALateFeedStartsAtItsFirstSample) {
    set_switch("VXN_DSP_DRY_WAIT");
    std::vector<i16> ramp(1000);
    for (int k = 0; k < 1000; k++) ramp[size_t(k)] = i16(k);
    constant(buffer_area, 3000, 100);
    write_pcm16(second_buffer, ramp);
    steady_gains(this, 0);
    SourceConfig(0).format(1, 1).slot(0, physical_of(buffer_area), 100, 1).enable();
    frame();
    frame();
    frame();
    SourceConfig(0).slot(0, physical_of(second_buffer), 1000, 2);
    std::vector<i32> out;
    const std::string err = ksvc::stderr_of([&] { out = frame()[0]; });
    EXPECT_EQ(err, "");
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[159], 158);
}

// A new buffer from a slot sets the buffer id dirty flag, which the game
// sees from the first frame that raises its interrupt until its counter has
// moved two frames on from that frame's.
TEST_F(DspSources, TheBufferIdFlagShowsUntilTheGameMovesTwoFramesOn) {
    const u32 event = kernel_handle_insert(kernel_event_new(kernel_reset_one_shot));
    send({0x00150082, 2, 2, 0, event}, 2);
    KernelObject* irq = kernel_handle_object(event);
    // Buffer 9 lasts two frames; buffer 10 starts as it ends.
    SourceConfig(0)
        .format(1, 1)
        .slot(0, physical_of(buffer_area), 2 * dsp_frame_samples, 9)
        .slot(1, physical_of(buffer_area), 100000, 10)
        .enable();
    struct Step {
        u16 counter;
        bool take_interrupt;  // the game took the last interrupt before this frame
        u16 current_id;
        u8 id_dirty;
    };
    const Step steps[] = {
        {1, false, 9, 1},                        // raises the interrupt: shown from counter 1
        {2, false, 10, 1},                       // raises none (not taken); buffer 10 starts at its end
        {3, false, 10, 1},                       // raises none, so buffer 10's flag is not shown yet...
        {10, false, 10, 1},                      // ...however far the counter moves
        {11, true, 10, 1},                       // raises it: shown from counter 11
        {12, false, 10, 1}, {13, false, 10, 0},  // two frames on: cleared
        {14, true, 10, 0},
    };
    for (const Step& s : steps) {
        if (s.take_interrupt) {
            kernel_lock();
            irq->signaled = 0;
            kernel_unlock();
        }
        set_counter(region0, s.counter);
        frame();
        const SourceStatus st = status_of(0, region1);
        EXPECT_EQ(st.current_id, s.current_id) << s.counter;
        EXPECT_EQ(st.id_dirty, s.id_dirty) << s.counter;
    }
}

TEST_F(DspSources, WithUpdateOnceTheBufferIdFlagShowsInOneStatus) {
    set_switch("VXN_DSP_UPDATE_ONCE");
    SourceConfig(0).format(1, 1).slot(0, physical_of(buffer_area), 100000, 9).enable();
    frame();
    EXPECT_EQ(status_of(0, region1).id_dirty, 1);
    frame();
    EXPECT_EQ(status_of(0, region1).id_dirty, 0) << "though the game's counter stood still";
}

// Dirty words are cleared once taken; the status tells the sync count, the
// play position in DSP order and the ids.
TEST_F(DspSources, TheConfigurationIsTakenOnceAndTheStatusTellsThePosition) {
    SourceConfig s(7);
    s.sync(77).format(1, 1).embedded(physical_of(buffer_area), 0x20000, 12, false, 0x12345).enable();
    frame();
    EXPECT_EQ(svct::read32(s.address()), 0u);
    const SourceStatus st = status_of(7, region1);
    EXPECT_EQ(st.enabled, 1);
    EXPECT_EQ(st.sync, 77);
    EXPECT_EQ(st.current_id, 12);
    EXPECT_EQ(st.position, 0x12345u + 160);
    EXPECT_EQ(svct::read_bytes(region1 + dsp_status_offset + 7 * dsp_status_bytes + 4, 4),
              (std::vector<u8>{0x01, 0x00, 0xE5, 0x23}))
        << "the high half first";
    // The same values again without their dirty bits change nothing.
    svct::write16(s.address() + 0xA2, 5);
    frame();
    EXPECT_EQ(status_of(7, region1).sync, 77);
    EXPECT_EQ(dsp_sources[7].queued, 0);
}

TEST_F(DspSources, AResetZeroesTheSourceAndItsFiltersAndClearingEmptiesTheQueue) {
    SourceConfig(2)
        .rate(2)
        .sync(3)
        .format(2, 1)
        .filters(true, true)
        .simple(100, 200)
        .biquad(1, 2, 3, 4, 5)
        .slot(0, physical_of(buffer_area), 10, 1)
        .slot(1, physical_of(buffer_area), 10, 2);
    frame();
    EXPECT_EQ(dsp_sources[2].queued, 2);
    EXPECT_EQ(dsp_filters[2].a2, 5);
    SourceConfig(2).dirty(1u << 4);
    frame();
    EXPECT_EQ(dsp_sources[2].queued, 0);
    EXPECT_EQ(dsp_sources[2].rate, 2.0f) << "clearing the queue keeps the rest";
    SourceConfig(2).reset();
    frame();
    DspSource idle{};
    idle.channels = 1;
    idle.rate = 1.0f;
    EXPECT_EQ(std::memcmp(&dsp_sources[2], &idle, sizeof idle), 0);
    const DspFilter off{};
    EXPECT_EQ(std::memcmp(&dsp_filters[2], &off, sizeof off), 0);
}

TEST_F(DspSources, FiltersShapeTheSourceAndForgetTheirSettingsWhenTurnedOff) {
    constant(buffer_area, 1000, dsp_frame_samples);
    steady_gains(this, 0);
    SourceConfig(0)
        .format(1, 1)
        .filters(true, false)
        .simple(16384, 0)
        .embedded(physical_of(buffer_area), dsp_frame_samples, 1, true)
        .enable();
    EXPECT_EQ(frame()[0][10], 500);
    SourceConfig(0).filters(false, true).biquad(16384, 16384, 0, 0, 0);
    EXPECT_EQ(frame()[0][10], 2000) << "the biquad alone: x + x1";
    EXPECT_EQ(dsp_filters[0].simple_b0, 0);
    SourceConfig(0).filters(false, false);
    EXPECT_EQ(frame()[0][10], 1000);
    const DspFilter off{};
    EXPECT_EQ(std::memcmp(&dsp_filters[0], &off, sizeof off), 0);
}

TEST_F(DspSources, WithoutFiltersTheSourcePlaysUnshaped) {
    set_switch("VXN_DSP_NOFILTER");
    constant(buffer_area, 1000, dsp_frame_samples);
    steady_gains(this, 0);
    SourceConfig(0)
        .format(1, 1)
        .filters(true, true)
        .simple(16384, 0)
        .biquad(0, 0, 0, 0, 0)
        .embedded(physical_of(buffer_area), dsp_frame_samples, 1, true)
        .enable();
    EXPECT_EQ(frame()[0][10], 1000);
    EXPECT_EQ(dsp_filters[0].simple_b0, 16384) << "the settings are kept";
}

namespace {

f64 g_test_seconds = 0;

}  // namespace

// The source named stands still once the test clock reaches the time:
// neither its configuration nor its playback moves, only its status is
// written; then it goes on.
TEST_F(DspSources, TheLagSwitchHoldsOneSourceStillForItsFrames) {
    set_switch("VXN_DSP_LAG", "2@5:3");
    ServiceHostCalls host{};
    host.seconds_since = [](f64 base) { return g_test_seconds - base; };
    services_set_host_calls(host);
    std::vector<i16> ramp(10000);
    for (int k = 0; k < 10000; k++) ramp[size_t(k)] = i16(k);
    write_pcm16(buffer_area, ramp);
    steady_gains(this, 2);
    SourceConfig(2).format(1, 1).embedded(physical_of(buffer_area), 10000, 1).enable();
    frame();
    EXPECT_EQ(status_of(2, region1).position, 160u);
    g_test_seconds = 5;
    std::string err;
    for (int f = 0; f < 3; f++) {
        err += ksvc::stderr_of([&] {
            SourceConfig(2).sync(u16(f + 1));
            const std::vector<i32> out = frame()[0];
            EXPECT_EQ(out[0], 0) << f;
        });
        const SourceStatus s = status_of(2, region1);
        EXPECT_EQ(s.position, 160u) << f;
        EXPECT_EQ(s.sync, 0) << f;
    }
    EXPECT_EQ(err, "dsp: VXN_DSP_LAG: source 2 stands still from frame 2\n");
    const std::vector<i32> out = frame()[0];
    EXPECT_EQ(out[0], 159) << "it goes on where it stood";
    EXPECT_EQ(status_of(2, region1).sync, 3);
}

TEST(DspSwitches, ALagThatDoesNotParseIsOff) {
    set_switch("VXN_DSP_LAG", "2@soon");
    EXPECT_FALSE(services_switches().dsp_lag);
}

TEST_F(DspSources, TheDcSwitchTellsASourceWhoseMeanLiesFarFromZero) {
    set_switch("VXN_DSP_DC");
    constant(buffer_area, 1000, dsp_frame_samples);
    constant(second_buffer, 200, dsp_frame_samples);
    SourceConfig(0).format(1, 1).embedded(physical_of(buffer_area), dsp_frame_samples, 1, true).enable();
    SourceConfig(1).format(1, 1).embedded(physical_of(second_buffer), dsp_frame_samples, 1, true).enable();
    const std::string err = ksvc::stderr_of([&] {
        for (int f = 0; f < 205; f++) dsp_run_frame();
    });
    EXPECT_EQ(err,
              "dspdc: source 0 mean 1000 over 32800 samples (format 1, mono, rate 1.000, buffer 14200000 len 160, "
              "coef 0 0)\n");
}

TEST_F(DspSources, TheTraceTellsTheSourcesSettingsAndStates) {
    set_switch("VXN_DSP_TRACE");
    ksvc::stderr_of([&] { frame(); });  // the mixer's own lines
    const u32 at = SourceConfig(3).address();
    guest_mem_range(at + 0x38, 2)[0] = 1;
    guest_mem_range(at + 0x38, 2)[1] = 0x2A;
    std::string err = ksvc::stderr_of([&] {
        SourceConfig(3)
            .rate(1.5f)
            .dirty(1u << 17)
            .filters(true, false)
            .simple(3, -4)
            .gain(1, 1, 0.5f, 0, 0)
            .format(1, 1)
            .embedded(physical_of(buffer_area), 1000, 4)
            .enable();
        frame();
    });
    EXPECT_EQ(err,
              "dsp: frame 1 src 3 interpolation 1 2a rate 1.500\n"
              "dsp: frame 1 src 3 filters 10 simple b0 3 a1 -4 biquad b 0 0 0 a 0 0\n"
              "dsp: frame 1 src 3 gain 1: 1.000 0.500 0.000 0.000\n"
              "dsp: frame 1 src 3 enabled=1 cur_id=4 last_id=0 queue=0 sync=0 rate=1.500 cur_len=1000 pos=240\n");
    // The same gain again, and a frame that changes no state: nothing.
    err = ksvc::stderr_of([&] {
        SourceConfig(3).gain(1, 1, 0.5f, 0, 0);
        frame();
    });
    EXPECT_EQ(err, "");
}

// The sources' records are the save state's: a source saved in the middle of
// an ADPCM loop, at a rate between samples and with both filters on, plays
// on after a load exactly as it did after the save.
TEST_F(DspSources, ASavedSourcePlaysOnTheSameAfterALoad) {
    const double w = 2 * pi * 440 / dsp_sample_rate;
    const std::vector<i16> wave = sine(9000, w, 14 * 40);
    const AdpcmEncoded e = adpcm_encode(wave, adpcm_sine_coefs(w), 0, 0);
    svct::write_bytes(buffer_area, e.bytes);
    SourceConfig(8)
        .coefs(e.coefs.data())
        .format(1, 2)
        .filters(true, true)
        .simple(30000, 2000)
        .biquad(12000, 3000, 1000, 4000, -2000)
        .rate(1.37f)
        .gain(1, 0.7f, 0.6f, 0.5f, 0.4f)
        .embedded(physical_of(buffer_area), u32(wave.size()), 2, true, 0, true)
        .enable();
    frame();
    frame();
    StateBuffer out;
    dsp_lock(1);
    dsp_state_save(&out);
    dsp_lock(0);
    const std::vector<u8> state(out.data, out.data + out.size);
    std::free(out.data);
    auto run = [&] {
        std::vector<std::vector<i32>> planes;
        for (int f = 0; f < 6; f++) {
            const std::vector<std::vector<i32>> p = frame();
            planes.insert(planes.end(), p.begin(), p.begin() + 4);
        }
        return planes;
    };
    const std::vector<std::vector<i32>> first = run();
    StateReader in{state.data(), state.size()};
    dsp_lock(1);
    dsp_state_load(&in);
    dsp_lock(0);
    ASSERT_FALSE(in.damaged);
    EXPECT_EQ(run(), first);
    EXPECT_NE(first[0], std::vector<i32>(dsp_frame_samples, 0)) << "it plays";
}

// A gain that is no number silences its channel and an infinite one
// saturates it; both are kept as numbers, so that a state saved with them
// loads back.
TEST_F(DspSources, GainsThatAreNoNumberOrInfiniteStayNumbers) {
    constant(buffer_area, 1000, dsp_frame_samples);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    SourceConfig(0).gain(1, nan, inf, -inf, 1);
    frame();
    SourceConfig(0).format(1, 1).embedded(physical_of(buffer_area), dsp_frame_samples, 1, true).enable();
    const std::vector<std::vector<i32>> planes = frame();
    EXPECT_EQ(planes[0][5], 0);
    EXPECT_EQ(planes[1][5], 2147483647);
    EXPECT_EQ(planes[2][5], -2147483647 - 1);
    EXPECT_EQ(planes[3][5], 1000);
    StateBuffer out;
    dsp_lock(1);
    dsp_state_save(&out);
    StateReader in{out.data, out.size};
    dsp_state_load(&in);
    dsp_lock(0);
    std::free(out.data);
    EXPECT_FALSE(in.damaged);
}
