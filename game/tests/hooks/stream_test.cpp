// The sound stream channel hold over a stream object laid out as the sound
// library keeps it: channel 0's finished slot waits while another channel
// still plays it and goes back to the library once all have finished.
#include <gtest/gtest.h>

#include "hooks_fixture.h"

namespace {

constexpr u32 stream = heap_at + 0x6000;

u32 record(u32 channel, u32 slot) {
    return stream + 0x148 + channel * 0x340 + slot * 24;
}

u8 state(u32 channel, u32 slot) {
    return *guest_mem_range(record(channel, slot) + 1, 1);
}

void set_state(u32 channel, u32 slot, u8 s) {
    put_guest8(record(channel, slot) + 1, s);
}

// A stream of the given channels and slots, every slot queued (state 1)
// with buffer ids 10 x channel + slot, the next slot to refill next.
void make_stream(u32 channels, u32 slots, u32 next = 0) {
    put_guest32(stream + 0x68, slots);
    put_guest32(stream + 0x70, next);
    put_guest32(stream + 0xFC, channels);
    for (u32 c = 0; c < channels; c++)
        for (u32 s = 0; s < slots; s++) {
            set_state(c, s, 1);
            put_guest16(record(c, s) + 2, u16(10 * c + s));
        }
}

class StreamHold : public HooksTest {
protected:
    NativeHookFn hold = nullptr;
    void SetUp() override {
        HooksTest::SetUp();
        put_words(start_words);
        install_all();
        const std::vector<NativeHookFn> fns = callbacks_at(0x41A2D4);
        ASSERT_EQ(fns.size(), 1u);
        hold = fns[0];
    }
    // The library's stream update: the hook first, with r0 the stream + 0x44.
    void update() {
        CpuContext c = entry_context(0x41A2D4);
        c.r[0] = stream + 0x44;
        capture([&] { hold(&c); });
    }
};

TEST_F(StreamHold, ChannelZerosSlotWaitsForTheOtherChannelAndIsHandedBackAfterIt) {
    make_stream(2, 4, 2);
    // Channel 0 is done with slot 2, channel 1 still plays it.
    set_state(0, 2, 3);
    set_state(1, 2, 2);
    update();
    EXPECT_EQ(state(0, 2), 2) << "held";
    EXPECT_EQ(err,
              "embr: a sound stream's channels drifted apart (channel 0 done with buffer 2, another still on it): its "
              "slot waits for them all\n");
    // Still playing on channel 1: held on.
    update();
    EXPECT_EQ(state(0, 2), 2);
    EXPECT_EQ(err, "");
    // Channel 1 finishes: the next update hands channel 0's slot back.
    set_state(1, 2, 3);
    update();
    EXPECT_EQ(state(0, 2), 3);
    EXPECT_EQ(err, "");
    // The library refills it; nothing is held any more.
    set_state(0, 2, 1);
    set_state(1, 2, 1);
    update();
    EXPECT_EQ(state(0, 2), 1);
}

TEST_F(StreamHold, SlotsEveryChannelFinishedAreLeftToTheLibraryAndTheWalkStopsAtTheFirstHeld) {
    make_stream(3, 4, 1);
    // Slot 1 done everywhere, slot 2 done on channel 0 but channel 2 queued,
    // slot 3 done on channel 0 too (not reached).
    for (u32 c = 0; c < 3; c++) set_state(c, 1, 3);
    set_state(0, 2, 3);
    set_state(1, 2, 3);
    set_state(2, 2, 1);
    set_state(0, 3, 3);
    set_state(1, 3, 2);
    update();
    EXPECT_EQ(state(0, 1), 3);
    EXPECT_EQ(state(0, 2), 2);
    EXPECT_EQ(state(0, 3), 3);
    EXPECT_EQ(count_of(err, "drifted apart"), 1);
}

TEST_F(StreamHold, AHeldSlotTheLibraryChangedIsDroppedWithoutTouchingIt) {
    make_stream(2, 4, 0);
    set_state(0, 0, 3);
    set_state(1, 0, 2);
    update();
    ASSERT_EQ(state(0, 0), 2);
    // A new buffer in channel 0's slot (after a quick load, say): not ours.
    put_guest16(record(0, 0) + 2, 77);
    set_state(1, 0, 3);
    update();
    EXPECT_EQ(state(0, 0), 2) << "left as it is";
    put_guest16(record(0, 0) + 2, 0);
    update();
    EXPECT_EQ(state(0, 0), 2) << "the record is gone";
}

struct LeftAlone {
    const char* name;
    u32 base, channels, slots, next;
};

class StreamsLeftAlone : public StreamHold, public testing::WithParamInterface<LeftAlone> {};

TEST_P(StreamsLeftAlone, AreNotTouched) {
    const LeftAlone& c = GetParam();
    make_stream(c.channels < 2 ? 2 : c.channels, c.slots < 1 ? 1 : c.slots > 16 ? 16 : c.slots, c.next);
    put_guest32(stream + 0x68, c.slots);
    put_guest32(stream + 0xFC, c.channels);
    set_state(0, 0, 3);
    set_state(1, 0, 2);
    CpuContext ctx = entry_context(0x41A2D4);
    ctx.r[0] = c.base + 0x44;
    capture([&] { hold(&ctx); });
    EXPECT_EQ(state(0, 0), 3);
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamsLeftAlone,
                         testing::Values(LeftAlone{"Mono", stream, 1, 4, 0}, LeftAlone{"NineChannels", stream, 9, 4, 0},
                                         LeftAlone{"NoSlots", stream, 2, 0, 0},
                                         LeftAlone{"SeventeenSlots", stream, 2, 17, 0},
                                         LeftAlone{"NextOutsideTheRing", stream, 2, 4, 4},
                                         LeftAlone{"BelowTheGame", 0x80000, 2, 4, 0},
                                         LeftAlone{"Unmapped", 0x09000000, 2, 4, 0}),
                         [](const testing::TestParamInfo<LeftAlone>& info) { return info.param.name; });

TEST_F(StreamHold, OnlyTheFirstFiveDriftLinesArePrinted) {
    make_stream(2, 4, 0);
    std::string all;
    for (int i = 0; i < 8; i++) {
        set_state(0, 0, 3);
        set_state(1, 0, 2);
        update();  // held
        all += err;
        set_state(1, 0, 3);
        update();  // handed back
        set_state(0, 0, 1);
        set_state(1, 0, 1);
        update();
    }
    const std::string drift =
        "embr: a sound stream's channels drifted apart (channel 0 done with buffer 0, another still on it): its slot "
        "waits for them all";
    std::string want;
    for (int i = 0; i < 4; i++) want += drift + "\n";
    want += drift + " (no more of these)\n";
    EXPECT_EQ(all, want);
}

using StreamHoldOff = HooksTest;

TEST_F(StreamHoldOff, TheSwitchGivesNoHookAndNoLine) {
    put_words(start_words);
    plat::env_set("VXN_EMBR_NO_STREAM_HOLD", "1");
    capture([] { embr_stream_hold_install(); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(callbacks_at(0x41A2D4).empty());
    // Without the words and with the switch: still nothing said.
    put_guest32(0x41A2D4, 0);
    capture([] { embr_stream_hold_install(); });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(hook_list().empty());
}

}  // namespace
