// The test traces' lines over records of the game's own kind laid out in
// guest memory: the GPU request queue, the sound library's voices, buffers
// and streams, and the frame controller's VBlanks.
#include <gtest/gtest.h>

#include "hooks_fixture.h"

namespace {

using Traces = HooksTest;

// Runs the trace hooks directly on hand-built guest memory and compares the text they write to the
// character. A test sets an environment switch, calls install_all so that the hooks are
// registered, writes the fields a hook reads, finds the callback by its address and calls it with
// a CpuContext whose registers hold the arguments. The switch has to be set before install_all,
// and the records written before the call. Addresses are those of the first release; release_addr
// turns them into the ones of the release under test. After each capture, err holds that call's
// output alone.
NativeHookFn only_callback(u32 first_release) {
    const std::vector<NativeHookFn> fns = callbacks_at(release_addr(first_release));
    EXPECT_EQ(fns.size(), 1u) << std::hex << first_release;
    return fns.empty() ? nullptr : fns[0];
}

class GxqTrace : public Traces, public testing::WithParamInterface<i32> {};

TEST_P(GxqTrace, EachSiteNamesTheQueuesStateAndItsNextEntry) {
    // Chosen before install_all and before any release_addr call, since the hook sites and the
    // queue's own address follow from it.
    dump_region = GetParam();
    plat::env_set("VXN_EMBR_GXQ_TRACE", "1");
    install_all();
    EXPECT_EQ(count_of(err, "gxq: tracing the GPU request queue\n"), 1);
    const u32 queue = release_addr(0x41CFA0), list = heap_at + 0x100, entries = heap_at + 0x400;
    put_guest8(queue + 0x11, 1);
    put_guest8(queue + 0x12, 2);
    put_guest8(queue + 0x18, 3);
    const NativeHookFn issue = only_callback(0x28C638), dma = only_callback(0x28AEE8);
    // Stops here when a hook is absent, as the calls below go through these pointers.
    ASSERT_TRUE(issue && dma);
    CpuContext c = entry_context(release_addr(0x28C638), 0x123456);
    capture([&] { issue(&c); });
    EXPECT_EQ(err, "gxq: issue lr=00123456 (no list)\n");

    // Until this pointer is set the trace has no list to read, which is why the first line ended
    // in (no list).
    put_guest32(queue + 0xA0, list);
    put_guest32(list + 0x18, entries);
    put_guest32(list + 0x20, 9);
    put_guest32(list + 0x24, 7);
    put_guest32(list + 0x28, 2);
    // Entries are 28 bytes apart and the done count picks the next one: done 2 reads the bytes at
    // entries + 56, giving type 4 and flags 5 6.
    put_guest8(entries + 2 * 28 + 0, 4);
    put_guest8(entries + 2 * 28 + 1, 5);
    put_guest8(entries + 2 * 28 + 2, 6);
    c.r[15] = release_addr(0x28AEE8);
    capture([&] { dma(&c); });
    EXPECT_EQ(err, "gxq: DMA   run 1 auto 2 stop 3 list 08000100 count 9 issued 7 done 2 next-done type 4 flags 5 6\n");
    // With done at 1024 the line shows 255 for the type and both flags in place of an entry's
    // bytes.
    put_guest32(list + 0x28, 1024);
    capture([&] { dma(&c); });
    EXPECT_EQ(err,
              "gxq: DMA   run 1 auto 2 stop 3 list 08000100 count 9 issued 7 done 1024 next-done type 255 flags 255 "
              "255\n");
}

INSTANTIATE_TEST_SUITE_P(Releases, GxqTrace, testing::Values(0, 1));

// A voice object of the sound library with its voice and list.
struct Voices {
    static constexpr u32 object = heap_at + 0x1000, voice = heap_at + 0x2000;
    static constexpr u32 buffers = heap_at + 0x3000;  // 0x40 apart
    static u32 buffer(int i) { return buffers + 0x40 * u32(i); }
    // The voice's list: buffers[0] -> buffers[1] -> (end).
    static void make() {
        put_guest32(object + 104, voice);
        put_guest16(voice + 4, 17);
        put_guest16(voice + 52, u16(-2));
        put_guest32(voice + 48, buffer(0));
        put_guest32(buffer(0) + 20, buffer(1));
        put_guest32(buffer(1) + 20, 0);
        // The id sits in the upper half and the status in bits 8 to 15: 0x00050200 is printed as
        // id 5 st 2.
        put_guest32(buffer(0) + 16, 5u << 16 | 2u << 8);
        put_guest32(buffer(1) + 16, 6u << 16 | 1u << 8);
        // Buffer 2 gets an id and a status but no link from the list, so the tests can use it as
        // the buffer no voice holds.
        put_guest32(buffer(2) + 16, 7u << 16 | 3u << 8);
    }
};

TEST_F(Traces, TheSoundTraceReportsABufferAppendedAgainWithTheVoiceAndItsLastEvents) {
    plat::env_set("VXN_EMBR_SNDTRACE", "1");
    install_all();
    EXPECT_EQ(count_of(err, "snd: tracing wave-buffer queues\n"), 1);
    Voices::make();
    const NativeHookFn append = only_callback(0x3E14A0), status = only_callback(0x3E1068);
    ASSERT_TRUE(append && status);
    // A buffer not in the list: recorded, nothing said.
    CpuContext c = entry_context(0x3E14A0, 0x3E0000);
    c.r[0] = Voices::object;
    c.r[1] = Voices::buffer(2);
    capture([&] { append(&c); });
    EXPECT_EQ(err, "");
    // A DSP status update for the voice: the sound object's table at +5596.
    const u32 sound = heap_at + 0x8000, record = heap_at + 0x9000;
    // The table has four-byte slots, so slot 3, passed in r1 below, leads from the status update
    // to the voice object and its id 17.
    put_guest32(sound + 5596 + 4 * 3, Voices::object);
    put_guest32(record, 0x00070000u | 0x1234);
    // The upper half is the last id (22), the lower half the one playing (21); in the word before,
    // the upper half is the sync count 7.
    put_guest32(record + 8, 22u << 16 | 21u);
    CpuContext s = entry_context(0x3E1068);
    s.r[0] = sound;
    s.r[1] = 3;
    s.r[2] = record;
    capture([&] { status(&s); });
    EXPECT_EQ(err, "");
    // Appending the list's head again is reported.
    c.r[1] = Voices::buffer(0);
    // The history printed with the report ends with this very append, and also shows the two
    // earlier calls that were silent.
    capture([&] { append(&c); });
    EXPECT_EQ(err,
              "snd: buffer 08003000 appended again while in its voice's list (status 2, lr 003e0000)\n"
              "snd: before voice 08002000 next-id 17 sent -2: 08003000(id 5 st 2) 08003040(id 6 st 1)\n"
              "snd:   append 08003080 (status 3)\n"
              "snd:   DSP status: sync 7 (voice 17) playing id 21, last id 22\n"
              "snd:   append 08003000 (status 2)\n");
    // Eight reports at most.
    capture([&] {
        for (int i = 0; i < 20; i++) append(&c);
    });
    // One report was made above, so these 20 calls can add only seven before the limit of eight.
    EXPECT_EQ(count_of(err, "appended again"), 7) << err;
    // The 200th append is counted once.
    c.r[1] = Voices::buffer(2);
    capture([&] {
        // 22 appends came before this loop, so the 200th falls on its 178th pass and the total
        // ends at 222.
        for (int i = 0; i < 200; i++) append(&c);
    });
    EXPECT_EQ(err, "snd: 200 appends seen\n");
}

TEST_F(Traces, TheSoundTraceReportsABufferClearedWhileAVoiceHoldsIt) {
    plat::env_set("VXN_EMBR_SNDTRACE", "1");
    install_all();
    Voices::make();
    // A node that points to itself ends the list (and the dump says so).
    put_guest32(Voices::buffer(1) + 20, Voices::buffer(1));
    CpuContext c = entry_context(0x3E14A0, 0x3E0000);
    c.r[0] = Voices::object;
    c.r[1] = Voices::buffer(2);
    // This append has to come first: the clear hook below receives only a buffer, and the voice is
    // known from the object passed here.
    only_callback(0x3E14A0)(&c);
    CpuContext k = entry_context(0x3DE244, 0x3D0000);
    k.r[0] = Voices::buffer(1);
    capture([&] { only_callback(0x3DE244)(&k); });
    EXPECT_EQ(err,
              "snd: buffer 08003040 cleared for reuse while in voice 08002000's list (lr 003d0000)\n"
              "snd: then voice 08002000 next-id 17 sent -2: 08003000(id 5 st 2) 08003040(id 6 st 1) ->itself\n"
              "snd:   append 08003080 (status 3)\n");
    // Buffer 2 was in the last append, yet clearing it is silent: what counts is the voice's list
    // as it stands in memory, not the recorded events.
    k.r[0] = Voices::buffer(2);
    capture([&] { only_callback(0x3DE244)(&k); });
    EXPECT_EQ(err, "") << "a buffer in no voice's list";
}

TEST_F(Traces, TheSoundTraceShowsAStreamsFirstTwoChannelsAsItLoadsASlot) {
    plat::env_set("VXN_EMBR_SNDTRACE", "1");
    install_all();
    const u32 stream = heap_at + 0x4000;
    put_guest32(stream + 252, 2);
    for (u32 ch = 0; ch < 2; ch++)
        for (u32 k = 0; k < 6; k++) {
            // Channels are 832 bytes apart and their records 24. Channel 1's record 5 lies at
            // stream + 1280 and prints as 205:1, the id from +2 and the state from +1.
            const u32 rec = stream + 328 + ch * 832 + k * 24;
            put_guest8(rec + 1, u8(k % 4));
            put_guest16(rec + 2, u16(100 * (ch + 1) + k));
        }
    CpuContext c = entry_context(0x41A57C);
    c.r[0] = stream;
    c.r[2] = 4;
    const NativeHookFn load = only_callback(0x41A57C);
    capture([&] { load(&c); });
    EXPECT_EQ(err,
              "snd: stream 08004000 loads slot 4 (2 channels): ch0 [100:0 101:1 102:2 103:3 104:0 105:1] ch1 [200:0 "
              "201:1 202:2 203:3 204:0 205:1]\n");
    put_guest32(stream + 252, 9);
    capture([&] { load(&c); });
    EXPECT_EQ(err, "") << "more than eight channels";
    put_guest32(stream + 252, 1);
    capture([&] {
        for (int i = 0; i < 500; i++) load(&c);
    });
    // The first load used one of the 400 lines and the refused nine-channel load none, which
    // leaves 399 for these 500 calls.
    EXPECT_EQ(count_of(err, "snd: stream"), 399) << "400 lines in all";
    EXPECT_EQ(count_of(err, " ch1 ["), 0) << "one channel";
}

TEST_F(Traces, TheVsyncSwitchWritesItsCountAtEveryCallAndSaysSoOnce) {
    plat::env_set("VXN_EMBR_VSYNC", "2");
    install_all();
    const NativeHookFn fn = only_callback(0x1CEE48);
    ASSERT_TRUE(fn);
    const u32 controller = heap_at + 0x500;
    put_guest32(controller + 92, 1);
    CpuContext c = entry_context(0x1CEE48);
    c.r[0] = controller;
    capture([&] { fn(&c); });
    EXPECT_EQ(err, "vsync: frame controller 08000500, 1 vblanks a frame -> 2\n");
    EXPECT_EQ(get_guest32(controller + 92), 2u);
    // Put back to 1 so that the second call's write can be seen; without this the check would pass
    // even if the hook wrote only once.
    put_guest32(controller + 92, 1);
    capture([&] { fn(&c); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(get_guest32(controller + 92), 2u);
}

TEST_F(Traces, AVsyncCountOutsideItsRangeIsRefusedWithOneLine) {
    for (const char* v : {"0", "61", "1.5", "two"}) {
        // Both resets clear what the previous value left behind, so the empty hook list and the
        // single refusal line belong to this value alone.
        native_reset_for_test();
        embr_hooks_reset_for_test();
        plat::env_set("VXN_EMBR_VSYNC", v);
        install_all();
        EXPECT_TRUE(hook_list().empty()) << v;
        EXPECT_EQ(count_of(err, "vsync: VXN_EMBR_VSYNC="), 1) << v << "\n" << err;
    }
}

// Needs the switches of the tests above to be unset: one still in force would install its hook and
// print its opening line.
TEST_F(Traces, WithoutTheirSwitchesTheTracesHookNothing) {
    install_all();
    EXPECT_TRUE(hook_list().empty());
    EXPECT_EQ(err.find("gxq:"), std::string::npos);
    EXPECT_EQ(err.find("snd:"), std::string::npos);
}

}  // namespace
