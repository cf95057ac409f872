// dsp::DSP through its command buffers, and the DSP's frame: the pipe, the
// interrupt, the region choice, the configuration, the auxiliary buses, the
// effects and the final mix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dsp_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "state/state_buffer.h"

using namespace dspt;

namespace {

// The guest address the client names as its receive buffer; pipe reads put their bytes there.
constexpr u32 receive_buffer = 0x00610000;

// Reads the flag under the kernel's lock, as other threads may signal the object.
bool signaled(const KernelObject* obj) {
    kernel_lock();
    const bool on = obj->signaled != 0;
    kernel_unlock();
    return on;
}

// Plays the game's part: a wait on a one-shot event would consume the signal in the same way.
// Frames raise the interrupt again only after this.
void take(KernelObject* obj) {
    kernel_lock();
    obj->signaled = 0;
    kernel_unlock();
}

u32 new_event() {
    return kernel_handle_insert(kernel_event_new(kernel_reset_one_shot));
}

class DspCommands : public DspTest {};

// Statuses that no frame wrote, and whether a frame wrote them since (every
// source idle: all zero).
void statuses_stale(u32 region) {
    svct::fill_bytes(region + dsp_status_offset, dsp_source_count * dsp_status_bytes, 0xFF);
}
// True only if every status byte is zero, which holds after a frame with idle sources. A playing
// source writes non-zero bytes and would make this false, so tests with one can use it only to
// show that nothing was written.
bool statuses_written(u32 region) {
    const std::vector<u8> b = svct::read_bytes(region + dsp_status_offset, dsp_source_count * dsp_status_bytes);
    for (u8 v : b)
        if (v != 0) return false;
    return true;
}

}  // namespace

TEST_F(DspCommands, EachCommandAnswersInItsOwnShape) {
    struct Case {
        std::vector<u32> request;
        std::vector<u32> reply;
    };
    // The first word of a request or reply carries the command's number in its upper 16 bits. The
    // 0x000C rows turn a DSP word address into a guest address, 0x1FF40000 + 2 * address: 0x9430
    // gives 0x1FF40000 + 0x12860 = 0x1FF52860.
    const std::vector<Case> cases = {
        {{0x00010040, 0}, {0x00010080, 0, 1}},
        {{0x00020040, 0}, {0x00020080, 0, 1}},
        {{0x00040040, 0}, {0x00040080, 0, 1}},
        {{0x000C0040, 0x9430}, {0x000C0080, 0, 0x1FF52860}},
        {{0x000C0040, 0xBFFF}, {0x000C0080, 0, 0x1FF57FFE}},
        {{0x000F0080, 2, 0}, {0x000F0080, 0, 0}},
        {{0x001100C2, 64, 0xFF, 0xFF, 0x40A, 0x00123450}, {0x00110082, 0, 1, 0xA, 0x40A}},
        {{0x001F0000}, {0x001F0080, 0, 0}},
        {{0x00030082, 2, 0}, {0x00030040, 0}},
        {{0x00070040, 1}, {0x00070040, 0}},
        {{0x00120000}, {0x00120040, 0}},
        {{0x00130082, 0, 0}, {0x00130040, 0}},
        {{0x00140082, 0, 0}, {0x00140040, 0}},
        {{0x00170040, 0}, {0x00170040, 0}},
        {{0x00210000}, {0x00210040, 0}},
    };
    for (const Case& c : cases) {
        std::vector<u32> r;
        const std::string err = ksvc::stderr_of([&] { r = request(c.request, c.reply.size()); });
        EXPECT_EQ(r, c.reply) << std::hex << c.request[0];
        // A handled command prints nothing. This separates it from an unknown one, which also
        // answers success but reports itself.
        EXPECT_EQ(err, "") << std::hex << c.request[0];
    }
}

TEST_F(DspCommands, AnUnknownCommandIsAnsweredAndToldEveryTime) {
    for (u32 request : {0x00050000u, 0x00220040u, 0x00300000u}) {
        // Asked twice, because the line must come every time and not just for the first unknown
        // request.
        for (int time = 0; time < 2; time++) {
            std::vector<u32> r;
            const std::string err = ksvc::stderr_of([&] { r = send({request, 7}, 2); });
            // The reply keeps the command's number and always has the one-word shape: 0x00300000
            // is answered with 0x00300040 and result 0.
            EXPECT_EQ(r, (std::vector<u32>{(request & 0xFFFF0000) | 0x40, 0}));
            char line[80];
            std::snprintf(line, sizeof line, "svc: unhandled dsp::DSP command %08x (replying success)\n", request);
            EXPECT_EQ(err, line);
        }
    }
}

TEST_F(DspCommands, TheSemaphoreEventIsOneEventBehindANewHandleEachTime) {
    const std::vector<u32> a = send({0x00160000}, 4), b = send({0x00160000}, 4);
    EXPECT_EQ(a[0], 0x00160042u);
    EXPECT_EQ(a[1], 0u);
    EXPECT_EQ(a[2], 0u);
    // Handles differ while the object behind them is the same, so the game may close one and still
    // use the other.
    EXPECT_NE(a[3], b[3]);
    KernelObject* event = kernel_handle_object(a[3]);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(kernel_handle_object(b[3]), event);
    EXPECT_EQ(event->kind, u32(kernel_kind_event));
    EXPECT_EQ(event->refs, 2u);
    EXPECT_EQ(dsp_status().semaphore, event);
}

TEST_F(DspCommands, InterruptEventsAreKeptForTheAudioInterruptsChannels) {
    const u32 events[4] = {new_event(), new_event(), new_event(), new_event()};
    for (u32 ch = 0; ch < 4; ch++)
        EXPECT_EQ(send({0x00150082, 2, ch, 0, events[ch]}, 2), (std::vector<u32>{0x00150040, 0}));
    // Neither this request nor the next may touch the four events kept above; the status is read
    // only after both.
    send({0x00150082, 1, 0, 0, new_event()}, 2);  // another interrupt
    send({0x00150082, 2, 4, 0, new_event()}, 2);  // no such channel
    DspStatus s = dsp_status();
    for (u32 ch = 0; ch < 4; ch++) EXPECT_EQ(s.events[ch], kernel_handle_object(events[ch])) << ch;
    // A handle that names nothing clears the channel, and the event kept there before is dropped.
    send({0x00150082, 2, 1, 0, 0x1FFF}, 2);  // a handle that names nothing
    EXPECT_EQ(dsp_status().events[1], nullptr);
}

TEST_F(DspCommands, PipeStatesZeroAndTwoRunFramesAndEveryOtherStopsThem) {
    struct Case {
        u8 state;
        bool runs;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, true}, {3, false}, {0x80, false}, {0xFF, false}};
    // Each state is written both to a running and to a stopped pipe, as the outcome must depend on
    // the new state alone.
    for (bool from_running : {false, true}) {
        for (const Case& c : cases) {
            pipe_state(from_running ? 0 : 1);
            pipe_state(c.state);
            EXPECT_EQ(dsp_status().running, c.runs ? 1 : 0) << int(c.state);
            // The counter is 16 bits wide and is not reset between cases, so the difference is
            // taken as u16 and holds across a wrap.
            const u16 before = dsp_status().frame;
            // Both counters are equal here, so region 1 is read and region 0 is the one that gets
            // the statuses.
            statuses_stale(region0);
            dsp_run_frame();
            dsp_run_frame();
            EXPECT_EQ(u16(dsp_status().frame - before), c.runs ? 2 : 0) << int(c.state);
            EXPECT_EQ(statuses_written(region0), c.runs) << "sources run only in frames";
        }
    }
}

TEST_F(DspCommands, AStoppedPipeRaisesNoInterrupt) {
    const u32 event = new_event();
    send({0x00150082, 2, 2, 0, event}, 2);
    KernelObject* obj = kernel_handle_object(event);
    // Frames before the first pipe write must neither count nor signal.
    for (int i = 0; i < 5; i++) dsp_run_frame();
    EXPECT_FALSE(signaled(obj)) << "no state was ever written";
    EXPECT_EQ(dsp_status().frame, 0);
    pipe_state(1);
    EXPECT_TRUE(signaled(obj)) << "each write to the pipe rings its interrupt";
    // Takes the signal left by the pipe write, so that one seen after the next frames could only
    // come from them.
    take(obj);
    for (int i = 0; i < 5; i++) dsp_run_frame();
    EXPECT_FALSE(signaled(obj));
}

TEST_F(DspCommands, TheRunningPipeHandsOutItsTableAndEachReadTakesFromIt) {
    pipe_state(0);
    // The descriptor holds the buffer's size from bit 14 up: 64 << 14 | 2 offers 64 bytes. The
    // replies below carry the length read in the same place.
    client.set_receive_buffer(64 << 14 | 2, receive_buffer);
    // The filler shows how far a read wrote: after 10 bytes, the 11th must still be 0xAA.
    svct::fill_bytes(receive_buffer, 64, 0xAA);
    std::vector<u32> r = send({0x001000C0, 2, 0, 10}, 5);
    EXPECT_EQ(r, (std::vector<u32>{0x00100082, 0, 10, 10 << 14 | 2, receive_buffer}));
    std::vector<u8> got = svct::read_bytes(receive_buffer, 11);
    const std::vector<u8> first = {0x0F, 0x00, 0xFF, 0xBF, 0x92, 0x9E, 0x80, 0x86, 0x92, 0xA7, 0xAA};
    EXPECT_EQ(got, first);

    // 0x10040 counts as 0x40, so 64 bytes are asked for. Only 32 - 10 = 22 are left, and the read
    // returns those without failing.
    r = send({0x000E00C0, 2, 0, 0x10040}, 5);  // only the size's low 16 bits count
    EXPECT_EQ(r, (std::vector<u32>{0x000E0082, 0, 22, 22 << 14 | 2, receive_buffer}));
    const std::vector<u8> rest = svct::read_bytes(receive_buffer, 22);
    const std::vector<u8> table_tail = {0x30, 0x94, 0x00, 0x84, 0x40, 0x85, 0x92, 0x94, 0x10, 0x87, 0x10,
                                        0x84, 0x12, 0xA9, 0x12, 0xAA, 0xD2, 0xAA, 0x52, 0xAC, 0x5C, 0xAC};
    EXPECT_EQ(rest, table_tail);
    EXPECT_EQ(send({0x001000C0, 2, 0, 64}, 3)[2], 0u) << "empty now";
    EXPECT_EQ(dsp_status().pipe_readable, 0u);

    // Writing a running state fills the pipe again with its 32 bytes. The read that follows asks
    // pipe 1, so it gets nothing and takes nothing from the audio pipe.
    pipe_state(2);
    EXPECT_EQ(send({0x001000C0, 1, 0, 64}, 5), (std::vector<u32>{0x00100082, 0, 0, 2, receive_buffer}))
        << "only the audio pipe has bytes";
    EXPECT_EQ(dsp_status().pipe_readable, 32u);
}

TEST_F(DspCommands, APipeReadIntoNoGuestMemoryReadsNothing) {
    pipe_state(0);
    // 32 bytes from 0xFFFFFFF0 would run past the end of the 32-bit address space. The check must
    // come before any byte is taken, or the game would lose the table.
    client.set_receive_buffer(64 << 14 | 2, 0xFFFFFFF0);
    std::vector<u32> r;
    const std::string err = ksvc::stderr_of([&] { r = send({0x001000C0, 2, 0, 32}, 3); });
    EXPECT_EQ(r[2], 0u);
    EXPECT_NE(err.find("dsp: the pipe's destination fffffff0 (32 bytes) lies outside guest memory"), std::string::npos)
        << err;
    EXPECT_EQ(dsp_status().pipe_readable, 32u) << "nothing was taken";
}

TEST(DspRegions, TheNewerCounterIsReadAndTheOtherWritten) {
    struct Case {
        u16 c0, c1;
        int read;
    };
    // Equal counters choose region 1; otherwise the larger unsigned value is newer, as 0x8000
    // against 0x7FFF shows. 0xFFFF is the exception: it wins against 0xFFFE but loses against 0
    // and 0x1234, because the counter has wrapped by then.
    const Case cases[] = {
        {0, 0, 1},           {5, 5, 1},           {1, 0, 0},           {0, 1, 1},
        {0xFFFF, 0, 1},      {0, 0xFFFF, 0},      {0xFFFF, 0xFFFF, 1}, {0xFFFF, 0xFFFE, 0},
        {0xFFFE, 0xFFFF, 1}, {0xFFFF, 0x1234, 1}, {0x1234, 0xFFFF, 0}, {0x8000, 0x7FFF, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dsp_read_region(c.c0, c.c1), c.read) << std::hex << c.c0 << " " << c.c1;
}

TEST_F(DspCommands, AFrameReadsTheNewerRegionsConfigurationOnceAndWritesTheOther) {
    pipe_state(0);
    const u32 cfg0 = config_at(region0), cfg1 = config_at(region1);
    put_float(cfg0 + 4, 0.25f);
    put_float(cfg0 + 8, 0.5f);
    put_float(cfg0 + 12, 0.75f);
    svct::write16(cfg0 + 0x2A, 1);
    svct::write32(cfg0, 1u << 16 | 1u << 24 | 1u << 25 | 1u << 9);
    // Region 1 gets its own volume and dirty bit. Reading the wrong region would show as a volume
    // of 9.0, and the bit must still be there for the later frame that does read it.
    put_float(cfg1 + 4, 9.0f);
    svct::write32(cfg1, 1u << 16);
    // 7 is newer than 6, so region 0 is read and region 1 written.
    set_counter(region0, 7);
    set_counter(region1, 6);
    statuses_stale(region0);
    statuses_stale(region1);
    dsp_run_frame();
    DspStatus s = dsp_status();
    EXPECT_EQ(s.frame, 1);
    EXPECT_EQ(s.read_region, region0);
    EXPECT_EQ(s.write_region, region1);
    EXPECT_EQ(s.read_counter, 7);
    EXPECT_TRUE(statuses_written(region1));
    EXPECT_FALSE(statuses_written(region0)) << "the region read gets no status";
    EXPECT_EQ(s.volumes[0], 0.25f);
    EXPECT_EQ(s.volumes[1], 0.5f);
    EXPECT_EQ(s.volumes[2], 0.75f);
    EXPECT_EQ(s.taken[0], 0);
    EXPECT_EQ(s.taken[1], 1);
    // A frame clears the dirty word it handled, in guest memory, which is how the game can tell
    // its values were taken.
    EXPECT_EQ(svct::read32(cfg0), 0u) << "the dirty bits were handled";
    EXPECT_EQ(svct::read32(cfg1), 1u << 16) << "the region written is not read";

    // A value without its dirty bit is not taken.
    put_float(cfg0 + 4, 0.9f);
    // The dirty word is now 0, so the 0.9 just written has to be ignored.
    dsp_run_frame();
    EXPECT_EQ(dsp_status().volumes[0], 0.25f);

    // 8 is newer than 7, so the two regions swap roles. Nothing has written region 0's statuses
    // since they were made stale, so the check below proves this frame did.
    set_counter(region1, 8);
    dsp_run_frame();
    EXPECT_EQ(dsp_status().read_region, region1);
    EXPECT_EQ(dsp_status().write_region, region0);
    EXPECT_EQ(dsp_status().read_counter, 8);
    EXPECT_TRUE(statuses_written(region0));
    EXPECT_EQ(dsp_status().volumes[0], 9.0f);
    EXPECT_EQ(svct::read32(cfg1), 0u);
}

TEST_F(DspCommands, AFrameRaisesTheInterruptOnlyOnceTheGameTookTheLastOne) {
    pipe_state(0);
    // Runs before any event is registered. With nothing to wait for, the frame counts as raised.
    dsp_run_frame();
    EXPECT_TRUE(dsp_status().raised) << "no event: nothing holds the frame back";

    const u32 event = new_event();
    send({0x00150082, 2, 2, 0, event}, 2);
    KernelObject* obj = kernel_handle_object(event);
    dsp_run_frame();
    EXPECT_TRUE(dsp_status().raised);
    EXPECT_TRUE(signaled(obj));
    // The game is slow: frames go on at their pace without raising more.
    for (int i = 0; i < 3; i++) {
        // The event is still signaled from the frame before, so these frames count and mix but do
        // not raise. Raising again would tell a slow game nothing new.
        dsp_run_frame();
        EXPECT_FALSE(dsp_status().raised);
        EXPECT_TRUE(signaled(obj));
    }
    // One frame without an event, one that raised and three held back: all of them advance the
    // counter.
    EXPECT_EQ(dsp_status().frame, 5);
    take(obj);
    dsp_run_frame();
    EXPECT_TRUE(dsp_status().raised);
    EXPECT_TRUE(signaled(obj));
}

TEST_F(DspCommands, WithoutPacingEveryFrameRaisesTheInterrupt) {
    // With this switch a frame no longer looks at whether the game took the last signal.
    set_switch("VXN_DSP_NOPACE");
    pipe_state(0);
    const u32 event = new_event();
    send({0x00150082, 2, 2, 0, event}, 2);
    dsp_run_frame();
    EXPECT_TRUE(dsp_status().raised);
    dsp_run_frame();
    EXPECT_TRUE(dsp_status().raised) << "raised though the last one was not taken";
}

TEST_F(DspCommands, WithoutSourcesNoSourceRuns) {
    set_switch("VXN_DSP_NOSRC");
    pipe_state(0);
    // A source the game set up, which would play and write its status.
    write_pcm16(buffer_area, std::vector<i16>(320, 3000));
    // The configuration goes into region 1, because equal counters make that the region read. In
    // region 0 the test would pass even with sources running.
    SourceConfig(0, region1).enable().format(1, 1).gain(0, 1, 1, 1, 1).embedded(physical_of(buffer_area), 320, 1);
    put_float(config_at(region1) + 4, 1.0f);
    svct::write32(config_at(region1), 1u << 16);
    statuses_stale(region0);
    for (int f = 0; f < 10; f++) dsp_run_frame();
    EXPECT_EQ(dsp_status().frame, 10);
    EXPECT_FALSE(statuses_written(region0)) << "no status written";
    // The dirty bits are exactly those the setup left, so no frame read this source's
    // configuration.
    EXPECT_EQ(svct::read32(SourceConfig(0, region1).address()), 1u << 16 | 1u << 25 | 1u << 30 | 1u)
        << "the source's configuration is not taken";
    // Ten frames of 160 samples fill the 1600 pulled. The main volume is 1 and the samples are
    // 3000, so a running source would be heard.
    const auto got = pull(1600);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].first, 0) << i;
}

// A bus the game takes goes out to it through the write region and comes
// back from the read region; a bus it leaves runs through the effects,
// which are off, so it falls silent.
TEST_F(DspCommands, TakenBusesGoToTheGameAndOthersThroughTheEffects) {
    pipe_state(0);
    // Makes region 0 the one read, so the bus goes out through region 1 and the game's version is
    // fetched from region 0.
    set_counter(region0, 1);
    const u32 cfg = config_at(region0);
    put_float(cfg + 4, 0.0f);
    put_float(cfg + 8, 1.0f);
    put_float(cfg + 12, 1.0f);
    // The flag at +0x28 takes bus A and bit 8 below marks it as changed. Bus B's flag stays 0.
    svct::write16(cfg + 0x28, 1);
    svct::write32(cfg, 1u << 16 | 1u << 24 | 1u << 25 | 1u << 8);
    // Source 3 plays a stereo loop of one frame, left 4000 + 8n and right
    // -(4000 + 8n) at output sample n (playback runs one sample behind, so the
    // buffer holds each value a sample early): loud on the main bus (at master
    // volume 0), each channel its own level on bus A, and bus B.
    std::vector<i16> loop(2 * dsp_frame_samples);
    // With the one-sample shift, k = 0 holds the value for n = 1 (4008) and the last slot, k =
    // 159, wraps to n = 0 (4000). The loop makes that hold from one frame to the next.
    for (int k = 0; k < dsp_frame_samples; k++) {
        const int n = (k + 1) % dsp_frame_samples;
        loop[2 * k] = i16(4000 + 8 * n);
        loop[2 * k + 1] = i16(-(4000 + 8 * n));
    }
    write_pcm16(buffer_area, loop);
    SourceConfig(3)
        .enable()
        .format(2, 1)
        .gain(0, 5, 5, 5, 5)
        .gain(1, 1, 1, 0.5f, 0.25f)
        .gain(2, 1, 1, 1, 1)
        .embedded(physical_of(buffer_area), dsp_frame_samples, 1, true);
    // The expected sample of bus A per channel under the gains 1, 1, 0.5 and 0.25. At n = 1 these
    // are 4008, -4008, 2004 and -1002. Each value is a multiple of 8, so the divisions leave no
    // remainder.
    auto plane = [](int c, int n) {
        const i32 v = 4000 + 8 * n;
        const i32 values[4] = {v, -v, v / 2, -v / 4};
        return values[c];
    };
    // What the game made of bus A: front-left 100 + n, back-left 7, front-right -50, back-right 0.
    const u32 game_bus = region0 + dsp_intermediate_offset;
    // The bus lies in memory as four planes, one per channel, of 160 samples of 4 bytes, hence the
    // 640. The planes come in the order front-left, front-right, back-left, back-right.
    for (int n = 0; n < dsp_frame_samples; n++) {
        svct::write32(game_bus + 0 * 640 + n * 4, u32(100 + n));
        svct::write32(game_bus + 1 * 640 + n * 4, u32(-50));
        svct::write32(game_bus + 2 * 640 + n * 4, 7);
        svct::write32(game_bus + 3 * 640 + n * 4, 0);
    }
    for (int f = 0; f < 10; f++) dsp_run_frame();  // the ring's start margin
    const u32 out_bus = region1 + dsp_intermediate_offset;
    for (int c = 0; c < dsp_channels; c++)
        for (int n : {0, 1, 159}) EXPECT_EQ(i32(svct::read32(out_bus + c * 640 + n * 4)), plane(c, n)) << c << " " << n;
    // Bus B's area follows bus A's. The source plays on bus B too, so a zero here means the bus
    // was kept inside the DSP.
    EXPECT_EQ(svct::read32(out_bus + dsp_intermediate_bus_bytes), 0u) << "bus B is not taken";
    const auto got = pull(1600);
    for (int n : {0, 5, 159}) {
        // Left is the game's front plus back, (100 + n) + 7, so 112 at n = 5. The main bus adds
        // nothing at volume 0, and bus B is silent because its effects are off.
        EXPECT_EQ(got[n].first, dsp_limit(100 + n + 7, true)) << n;
        EXPECT_EQ(got[n].second, dsp_limit(-50, true)) << n;
    }
}

TEST(DspMix, TheLimiterBendsLoudSumsIntoFullScale) {
    struct Case {
        f64 in;
        i16 limited, clamped;
    };
    const f64 nan = std::numeric_limits<f64>::quiet_NaN();
    // With x = in / 32768 the limited values fit x - 4/27 x^3: 0.5 gives 0.48148, or 15777, and 1
    // gives 0.85185, or 27913. The curve reaches full scale at 1.5, which is 49152, and stays
    // there. Fractions are cut toward zero, and a NaN becomes 0.
    const Case cases[] = {
        {0, 0, 0},
        {16384, 15777, 16384},
        {-16384, -15777, -16384},
        {32768, 27913, 32767},
        {49151, 32767, 32767},
        {49152, 32767, 32767},
        {60000, 32767, 32767},
        {1e12, 32767, 32767},
        {-49152, -32768, -32768},
        {-1e12, -32768, -32768},
        {100.9, 100, 100},
        {-100.9, -100, -100},
        {nan, 0, 0},
        {std::numeric_limits<f64>::infinity(), 32767, 32767},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dsp_limit(c.in, true), c.limited) << c.in;
        EXPECT_EQ(dsp_limit(c.in, false), c.clamped) << c.in;
    }
}

TEST(DspMix, TheFinalMixSumsFrontAndBackOfEachBusByItsVolume) {
    static i32 buses[dsp_bus_count][dsp_frame_samples][dsp_channels] = {};
    for (int n = 0; n < dsp_frame_samples; n++) {
        // Left is 10000 + 6384 = 16384 at volume 1, which the limiter turns into 15777. Right is
        // 2000 from the main bus plus 4000 * 0.5 from bus A.
        buses[0][n][0] = 10000;       // main FL
        buses[0][n][2] = 6384;        // main BL
        buses[0][n][1] = 2000;        // main FR
        buses[1][n][3] = 4000;        // A BR
        // Two such values would overflow a 32-bit sum. At volume 0 they must add nothing, so an
        // overflow while summing front and back would show in the left output.
        buses[2][n][0] = 2147483647;  // B FL, at volume 0
        buses[2][n][2] = 2147483647;
    }
    const f32 volumes[3] = {1.0f, 0.5f, 0.0f};
    i16 out[dsp_frame_samples * 2];
    dsp_mix_out(buses, volumes, true, out);
    EXPECT_EQ(out[0], 15777);
    EXPECT_EQ(out[1], dsp_limit(2000 + 2000, true));
    // The output alternates left and right, so 2 * 159 is the left sample of the last pair: the
    // whole frame is mixed.
    EXPECT_EQ(out[2 * 159], 15777);
    const f32 nan_volumes[3] = {std::numeric_limits<f32>::quiet_NaN(), 1.0f, 1.0f};
    dsp_mix_out(buses, nan_volumes, true, out);
    EXPECT_EQ(out[0], 0) << "a volume that is not a number gives silence, not a wild sample";
}

namespace {

// A bus's delay or reverb bytes.
std::vector<u8> effect_bytes(size_t size, std::initializer_list<std::pair<u32, i16>> fields) {
    std::vector<u8> b(size, 0);
    for (auto [at, v] : fields) std::memcpy(&b[at], &v, 2);
    return b;
}

// Clears the bus and puts value * (c + 1) on channel c at one sample, so a mix-up of channels
// shows. A value of 0 gives a silent bus. The clear spells out the full size, since bus is a
// pointer here and sizeof would not give it.
void impulse(i32 (*bus)[dsp_channels], int at, i32 value) {
    std::memset(bus, 0, sizeof(i32) * dsp_frame_samples * dsp_channels);
    for (int c = 0; c < dsp_channels; c++) bus[at][c] = value * (c + 1);
}

}  // namespace

TEST(DspEffects, LinesHoldAFrameAtLeastAndAtMost64000Samples) {
    // A frame is 160 samples, so 2 frames give 320 and 400 give 64000, the longest line. 0 frames
    // still give 160: a line shorter than a frame would have to return input from the frame being
    // processed.
    const std::pair<u32, i32> cases[] = {{0, 160},     {1, 160},     {2, 320},       {400, 64000},
                                         {401, 64000}, {500, 64000}, {0xFFFF, 64000}};
    for (auto [frames, samples] : cases) EXPECT_EQ(dsp_line_samples(frames), samples) << frames;
}

TEST(DspEffects, ADelayWithOnlyItsLineGivesTheBusBackALineLater) {
    DspEffect e;
    // On, 0 frames (a 160-sample line), d1 = 1.
    dsp_delay_setup(&e, effect_bytes(dsp_delay_bytes, {{2, 1}, {12, 0}, {16, 128}}).data());
    // Zero frames are raised to the shortest line. In the coefficients 128 stands for 1.0, so 128
    // at +16 returns the line unchanged.
    ASSERT_EQ(e.delay.length, 160);
    i32 bus[dsp_frame_samples][dsp_channels];
    impulse(bus, 5, 1000);
    dsp_effect_run(&e, bus);
    // The line is exactly one frame long, so an impulse at sample 5 cannot come out before sample
    // 5 of the next run.
    for (int n = 0; n < dsp_frame_samples; n++) EXPECT_EQ(bus[n][0], 0) << n;
    impulse(bus, 0, 0);
    dsp_effect_run(&e, bus);
    for (int c = 0; c < dsp_channels; c++) EXPECT_EQ(bus[5][c], 1000 * (c + 1)) << c;
    EXPECT_EQ(bus[4][0], 0);
    EXPECT_EQ(bus[6][0], 0);

    // d2 feeds the last output back: y = d1 L + d2 y', so the echo decays.
    dsp_delay_setup(&e, effect_bytes(dsp_delay_bytes, {{2, 1}, {12, 0}, {16, 128}, {18, 64}}).data());
    impulse(bus, 5, 1000);
    dsp_effect_run(&e, bus);
    impulse(bus, 0, 0);
    dsp_effect_run(&e, bus);
    // 64 is 0.5, so each output brings back half of the one before: 1000, 500, 250.
    EXPECT_EQ(bus[5][0], 1000);
    EXPECT_EQ(bus[6][0], 500);
    EXPECT_EQ(bus[7][0], 250);

    // Cleared, the line holds nothing.
    impulse(bus, 5, 1000);
    dsp_effect_run(&e, bus);
    // The clear comes between the impulse going in and the run that would return it, so a line
    // that survived would give 1000 at sample 5.
    dsp_effect_clear(&e);
    impulse(bus, 0, 0);
    dsp_effect_run(&e, bus);
    EXPECT_EQ(bus[5][0], 0);
}

TEST(DspEffects, AReverbReadsItsLinesAndBothOffFallSilent) {
    DspEffect e;
    i32 bus[dsp_frame_samples][dsp_channels];
    // A new effect has neither part on. The bus is then overwritten with silence and not passed
    // through.
    impulse(bus, 3, 800);
    dsp_effect_run(&e, bus);
    for (int n = 0; n < dsp_frame_samples; n++)
        for (int c = 0; c < dsp_channels; c++) ASSERT_EQ(bus[n][c], 0) << "both effects off";

    // On, line 0 of 2 frames, r0 = 1: the input comes back 320 samples on.
    dsp_effect_setup(&e, effect_bytes(dsp_reverb_bytes, {{2, 1}, {28, 2}, {38, 128}}).data());
    ASSERT_EQ(e.lines[0].length, 320);
    ASSERT_EQ(e.lines[4].length, 160);
    impulse(bus, 3, 800);
    // The impulse enters at sample 3 and the line is 320 samples, so it leaves at sample 323: past
    // this run and the next, at sample 3 of the third.
    dsp_effect_run(&e, bus);
    EXPECT_EQ(bus[3][0], 0);
    impulse(bus, 0, 0);
    dsp_effect_run(&e, bus);
    EXPECT_EQ(bus[3][0], 0);
    impulse(bus, 0, 0);
    dsp_effect_run(&e, bus);
    // Channel 1 carries 800 * 2, so 1600 shows that the channel kept its own line content.
    EXPECT_EQ(bus[3][1], 1600);
    EXPECT_EQ(bus[2][1], 0);
}

TEST(DspEffects, FeedbackThatRunsAwaySaturatesInsteadOfOverflowing) {
    DspEffect e;
    // The delay's own feedback at -1 x L minus its input: the line doubles each pass.
    dsp_delay_setup(&e, effect_bytes(dsp_delay_bytes, {{2, 1}, {14, -32768}, {16, 32767}, {18, 32767}}).data());
    i32 bus[dsp_frame_samples][dsp_channels];
    // Constant loud input for 40 passes of growing feedback goes far beyond 32 bits.
    for (int pass = 0; pass < 40; pass++) {
        for (auto& s : bus)
            for (i32& v : s) v = 30000;
        dsp_effect_run(&e, bus);
    }
    // Every sample on every channel must sit at the largest i32. A wrapped sum would show as a
    // negative or smaller value.
    for (auto& s : bus)
        for (i32 v : s) ASSERT_EQ(v, 2147483647);
}

TEST(DspPace, FramesComeEvery160Over32728SecondsAndNeverInABurst) {
    // 0 selects the DSP's own rate, 160 samples at 32728 a second, about 4.89 ms. Any other
    // argument is in frames per second, so 100 gives 10 ms.
    EXPECT_DOUBLE_EQ(dsp_base_period_ns(0), 1e9 * 160 / 32728);
    EXPECT_DOUBLE_EQ(dsp_base_period_ns(100), 1e7);
    // A zeroed pacer has no deadline yet, so its first step counts one period from the time it is
    // given.
    DspPacer p{};
    const f64 period = dsp_base_period_ns(0);
    EXPECT_DOUBLE_EQ(dsp_pace_step(&p, period, 1e9), 1e9 + period);
    // Woken a little late: the next deadline still follows the first, so
    // the pace does not drift.
    EXPECT_DOUBLE_EQ(dsp_pace_step(&p, period, 1e9 + period + 2e6), 1e9 + 2 * period);
    // Late by more than a period: the frame is due at once, and the one after too.
    EXPECT_EQ(dsp_pace_step(&p, period, 1e9 + 4 * period), 0);
    // At 4 periods the missed deadline at 3 and the one just due at 4 both return 0, meaning run
    // at once. The third call finds the deadline at 5 still ahead, so the pace is back on its old
    // grid.
    EXPECT_EQ(dsp_pace_step(&p, period, 1e9 + 4 * period), 0);
    EXPECT_DOUBLE_EQ(dsp_pace_step(&p, period, 1e9 + 4 * period), 1e9 + 5 * period);
    // Stalled for a second: no burst of 200 frames, the deadline starts from now.
    const f64 later = 2e9 + 5 * period;
    // The deadline lies far behind by now. Catching up would run every missed frame in a row, so
    // the grid is dropped and the next deadline is one period from this time.
    EXPECT_EQ(dsp_pace_step(&p, period, later), 0);
    EXPECT_DOUBLE_EQ(dsp_pace_step(&p, period, later), later + period);
}

TEST_F(DspCommands, ABufferOutsideGuestMemoryIsSilentWithOneLine) {
    EXPECT_NE(dsp_buffer_bytes(3, 0x14000000, 0x1000), nullptr);
    std::string err = ksvc::stderr_of([] {
        // The length is 2^32 and does not fit 32 bits, so it has to be carried in 64. The repeat
        // right after it names the same buffer and must not add a second line.
        EXPECT_EQ(dsp_buffer_bytes(3, 0x1FF00000, 0x100000000ull), nullptr);
        EXPECT_EQ(dsp_buffer_bytes(3, 0x1FF00000, 0x100000000ull), nullptr);
    });
    EXPECT_EQ(err,
              "dsp: source 3's buffer at 1ff00000 (4294967296 bytes) lies outside guest memory, so it plays as "
              "silence\n");
    // The same source with another address is a new case and gets its own line.
    err = ksvc::stderr_of([] { EXPECT_EQ(dsp_buffer_bytes(3, 0xFFFFF000, 0x2000), nullptr); });
    EXPECT_NE(err.find("source 3's buffer at fffff000 (8192 bytes)"), std::string::npos) << "another buffer: " << err;
    // Every turn has a different address, so none is dropped as a repeat and only the overall
    // limit can stop the lines.
    err = ksvc::stderr_of([] {
        for (int i = 0; i < 40; i++) dsp_buffer_bytes(i % 24, 0xFFFF0000u - u32(i), 0x20000);
    });
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    // The two buffers reported earlier in this test count toward the 32, which leaves 30. One more
    // bad buffer above would change this number.
    EXPECT_EQ(lines, 30u) << "32 in all, the last saying so";
    EXPECT_NE(err.find("(no more of these)"), std::string::npos);
}

TEST_F(DspCommands, TheHangLineTellsTheFlagsAndTheEvents) {
    // The pipe starts before the events are registered, so its own signal reaches neither of them;
    // channel 2 is signaled by the first frame.
    pipe_state(0);
    const u32 event = new_event();
    send({0x00150082, 2, 0, 0, new_event()}, 2);
    send({0x00150082, 2, 2, 0, event}, 2);
    dsp_run_frame();
    dsp_run_frame();
    const std::string err = ksvc::stderr_of([] { dsp_hang_report(); });
    // The four words are channels 0 to 3: 0 has an event nobody signaled, 2 has the one the frames
    // raised, and - marks a channel without any. The semaphore event was never asked for, so it is
    // - too.
    EXPECT_EQ(err, "hang: dsp running 1 frame 2 pipe irq events clear - signaled -, semaphore event -\n");
}

// Without effects a bus the game leaves passes as the sources mixed it, and
// the final mix is only clamped.
TEST_F(DspCommands, WithoutEffectsTheBusesPassAndTheMixIsOnlyClamped) {
    set_switch("VXN_DSP_NOFX");
    pipe_state(0);
    set_counter(region0, 1);
    const u32 cfg = config_at(region0);
    put_float(cfg + 4, 1.0f);
    put_float(cfg + 8, 1.0f);
    svct::write32(cfg, 1u << 16 | 1u << 24);
    // Left 16384 on the main bus's front-left (unlimited), right 20000 on bus
    // A's front-right and back-right (40000, clamped).
    std::vector<i16> loop;
    // One frame of stereo pairs. With the gains below, right reaches bus A's front-right and
    // back-right, and 20000 + 20000 = 40000 is clamped to 32767. Left stays 16384, where the
    // limiter would have made it 15777.
    for (int k = 0; k < dsp_frame_samples; k++) loop.insert(loop.end(), {16384, 20000});
    write_pcm16(buffer_area, loop);
    SourceConfig(0)
        .enable()
        .format(2, 1)
        .gain(0, 1, 0, 0, 0)
        .gain(1, 0, 1, 0, 1)
        .embedded(physical_of(buffer_area), dsp_frame_samples, 1, true);
    for (int frame = 0; frame < 10; frame++) dsp_run_frame();
    const auto got = pull(1600);
    // The first frame ramps the new gains up; from the second on they hold.
    EXPECT_EQ(got[dsp_frame_samples], (std::pair<i16, i16>{16384, 32767}));
    EXPECT_EQ(got[1599], (std::pair<i16, i16>{16384, 32767}));
}

// The trace's ring line comes every 500 frames of the DSP's 16-bit frame
// counter: after its wrap at 65536 too (frame 0, then 500).
TEST_F(DspCommands, TheRingTraceCountsTheSixteenBitFrameCounter) {
    set_switch("VXN_DSP_TRACE");
    pipe_state(0);
    // The counter is put at 65000 through a state: the frame word is where
    // two states a frame apart differ.
    auto save = [] {
        StateBuffer out;
        dsp_lock(1);
        dsp_state_save(&out);
        dsp_lock(0);
        std::vector<u8> bytes(out.data, out.data + out.size);
        std::free(out.data);
        return bytes;
    };
    // The two frames run inside the capture only to keep their trace lines out of the test's
    // output.
    ksvc::stderr_of([] { dsp_run_frame(); });
    std::vector<u8> a = save();
    ksvc::stderr_of([] { dsp_run_frame(); });
    const std::vector<u8> b = save();
    ASSERT_EQ(a.size(), b.size());
    // The first byte that differs is the low byte of the frame counter. The asserts below confirm
    // it by its values, 1 and then 2, so the test needs no fixed offset.
    size_t at = 0;
    while (at < a.size() && a[at] == b[at]) at++;
    ASSERT_LT(at + 4, a.size());
    ASSERT_EQ(a[at], 1);
    ASSERT_EQ(b[at], 2);
    // 65000 is 0xFDE8, stored low byte first: 0xE8, then 0xFD.
    a[at] = u8(65000 & 0xFF);
    a[at + 1] = u8(65000 >> 8);
    StateReader in{a.data(), a.size()};
    dsp_lock(1);
    dsp_state_load(&in);
    dsp_lock(0);
    ASSERT_FALSE(in.damaged);
    ASSERT_EQ(dsp_status().frame, 65000);
    const std::string err = ksvc::stderr_of([] {
        // 536 frames bring the counter from 65000 to its wrap at 65536, and 500 more bring it to
        // 500. On the way it passes 65500, 0 and 500, the three multiples of 500 expected below.
        for (int f = 0; f < 1036; f++) dsp_run_frame();
    });
    std::vector<std::string> frames;
    // Collects the number between each " frame " (7 characters) and the next comma. The captured
    // text as a whole must begin with "dsp:", or nothing is collected and the comparison fails.
    for (size_t p = err.find(" frame "); p != std::string::npos; p = err.find(" frame ", p + 1)) {
        const size_t end = err.find(',', p);
        if (err.compare(0, 4, "dsp:") == 0 && end != std::string::npos)
            frames.push_back(err.substr(p + 7, end - p - 7));
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"65500", "0", "500"})) << err;
    EXPECT_EQ(dsp_status().frame, 500);
}

// "reverb configured" looks at each bus's reverb words from +2 on: a word
// at +0 of either bus's record is no reverb.
TEST_F(DspCommands, TheMixerTraceTellsAReverbByItsOwnWords) {
    set_switch("VXN_DSP_TRACE");
    pipe_state(0);
    const u32 cfg = config_at(region0);
    // Region 0 stays the newer one, so every case's frame reads the configuration written there.
    set_counter(region0, 1);
    set_counter(region1, 0);
    // Cases with and without a reverb alternate, so an answer left over from the case before would
    // be caught.
    struct Case {
        const char* what;
        u32 bus, offset;
        const char* said;
    } cases[] = {
        {"bus B's +0", 1, 0, "reverb off"},       {"bus A's +2", 0, 2, "reverb configured"},
        {"bus A's +0", 0, 0, "reverb off"},       {"bus B's +50", 1, 50, "reverb configured"},
        {"bus B's +0 again", 1, 0, "reverb off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears both buses' reverb records first, so that the one word written next is the only
        // one set.
        svct::fill_bytes(cfg + dsp_config_reverb, dsp_aux_count * dsp_reverb_bytes, 0);
        svct::write16(cfg + dsp_config_reverb + c.bus * dsp_reverb_bytes + c.offset, 1);
        // The frame clears this word when it handles it, so each case has to set it again to get a
        // line.
        svct::write32(cfg, 1u << 16);  // a dirty word: the mixer's line when anything changed
        const std::string err = ksvc::stderr_of([] { dsp_run_frame(); });
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
}
