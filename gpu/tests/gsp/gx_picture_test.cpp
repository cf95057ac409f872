// In-between pictures on the GX thread: the frame loop's ask, what the GX
// thread runs again of the newest recorded frame and where it writes, and
// what the ask answers when the picture is late. A recorder stands in for the
// command executor (and then runs it). Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/fi/fi.h"
#include "gpu/fi/fi_internal.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gsp_test_support.h"
#include "guest/cpu/guest_mem.h"

using namespace gspt;

namespace {

constexpr u32 list_at = 0x00300000;
constexpr u32 colour = 0x1F000000;  // the frame's colour buffer, 240 x 400 RGBA8
constexpr u32 top_fb = 0x1F100000;
constexpr u32 bottom_fb = 0x1F200000;
constexpr u32 picture = 0x1FC00000;
constexpr u32 shadow = 0x600000;
constexpr u32 colour_bytes = 240 * 400 * 4;

void trigger(svct::Client& c) {
    const u32* r = c.send("gsp::Gpu", {0x000C0000});
    EXPECT_EQ(r[0], 0x000C0040u);
}

GxCommand transfer(u32 from, u32 to, u32 height) {
    GxCommand c = command_of(gx_cmd_transfer, from, to);
    c.words[3] = c.words[4] = 240 | height << 16;
    return c;  // RGBA8 in and out
}

// A game frame: its list, a fill of the colour buffer, the top screen's
// transfer (which closes the frame's record) and the bottom screen's.
void queue_frame(svct::Client& client, u32 value) {
    GxCommand fill = command_of(gx_cmd_fill, colour, value);
    fill.words[3] = colour + colour_bytes;
    fill.words[7] = 0x201;
    gx_enqueue(0, list_command(list_at, 0x10));
    gx_enqueue(0, fill);
    gx_enqueue(0, transfer(colour, top_fb, 400));
    gx_enqueue(0, transfer(colour, bottom_fb, 320));
    trigger(client);
}

// The clock of the asks' waits: it moves only when a test moves it; the
// last time an ask read from it tells the test that the ask has looked.
std::atomic<i64> g_ask_ns{1};
std::atomic<i64> g_ask_read_ns{0};
i64 ask_clock() {
    const i64 now = g_ask_ns.load();
    g_ask_read_ns.store(now);
    return now;
}

// Moves the asks' clock on by ms: its new time.
i64 move_ask_clock(int ms) {
    return g_ask_ns.fetch_add(i64(ms) * 1000000) + i64(ms) * 1000000;
}

// Until the ask has read the clock at t (polling, up to a generous bound).
bool ask_looked_at(i64 t) {
    return ksvc::wait_until([t] { return g_ask_read_ns.load() == t; });
}

// An ask on a thread of its own, its answer read once it has returned.
class Ask {
public:
    Ask(double moment, int first_ms, int extra_ms)
        : thread_([this, moment, first_ms, extra_ms] {
              answer_ = gx_ask_picture(moment, first_ms, extra_ms);
              done_ = true;
          }) {}
    ~Ask() {
        if (thread_.joinable()) late();
    }
    // The answer once the picture is made, the clock standing still (up to
    // a generous bound, after which the clock moves past every wait).
    int made() {
        if (!ksvc::wait_until([this] { return done_.load(); })) return late();
        thread_.join();
        return answer_;
    }
    // The answer once the clock has moved past the waits.
    int late() {
        while (!done_.load()) {
            move_ask_clock(60000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
        return answer_;
    }

private:
    std::atomic<bool> done_{false};
    int answer_ = 99;
    std::thread thread_;
};

class GxPicture : public Gsp {
protected:
    void SetUp() override {
        Gsp::SetUp();
        gx_picture_set_clock(ask_clock);
        fi_test_reset();  // no pictures or records of the test before
        ::testing::internal::CaptureStderr();
        fi_set_enabled(true);
        ::testing::internal::GetCapturedStderr();
        // The list: two ends of a list.
        const u32 words[4] = {0x12345678, 0x000F0010, 0x12345678, 0x000F0010};
        std::memcpy(guest_mem_range(list_at, 16), words, 16);
    }
    void TearDown() override { gx_picture_set_clock(nullptr); }
};

u32 word_at(u32 address) {
    u32 w;
    std::memcpy(&w, guest_mem_range(address, 4), 4);
    return w;
}

}  // namespace

TEST_F(GxPicture, TheNewestFrameRunsAgainIntoTheShadowAndThePicturesOwnImage) {
    record();
    queue_frame(client, 0x11111111);
    ASSERT_TRUE(wait_ran(4));
    queue_frame(client, 0x22222222);
    ASSERT_TRUE(wait_ran(8));
    ASSERT_TRUE(ksvc::wait_until([] { return irq_ids(0).size() >= 8; }));
    const std::vector<int> irqs_before = irq_ids(0);
    // The game has drawn on since: its own buffers hold other bytes now.
    std::memset(guest_mem_range(colour, colour_bytes), 0x55, colour_bytes);
    std::memset(guest_mem_range(top_fb, colour_bytes), 0x66, colour_bytes);

    const u64 commands = gx_stats.commands.load();
    EXPECT_EQ(Ask(0.5, 5000, 0).made(), 1);
    EXPECT_EQ(fi_pictures_made(), 1u);
    EXPECT_EQ(gx_stats.commands.load(), commands) << "nor counts as the game's commands";
    const std::vector<Ran> r = ran();
    ASSERT_EQ(r.size(), 11u) << "the newest frame's list, fill and top-screen transfer";
    EXPECT_EQ(gx_command_id(r[8].command), gx_cmd_list);
    EXPECT_TRUE(r[8].had_copy) << "a list runs from its recorded copy";
    EXPECT_EQ(r[8].bytes, r[4].bytes);
    EXPECT_EQ(r[9].command.words[2], 0x22222222u) << "frame N's fill, as recorded";
    EXPECT_EQ(r[9].command.words[1], colour) << "the executor moves it into the shadow";
    EXPECT_EQ(r[10].command.words[1], colour + shadow) << "the last transfer reads the shadow";
    EXPECT_EQ(r[10].command.words[2], picture) << "and writes the picture's image";

    EXPECT_EQ(word_at(colour + shadow), 0x22222222u) << "the fill went into the shadow";
    EXPECT_EQ(word_at(picture), 0x22222222u) << "the picture shows frame N's fill";
    EXPECT_EQ(word_at(colour), 0x55555555u) << "the game's colour buffer is left alone";
    EXPECT_EQ(word_at(top_fb), 0x66666666u) << "and its frame buffer";
    EXPECT_EQ(irq_ids(0), irqs_before) << "a picture raises no interrupt";

    // The presenter shows the picture while it is current: until the game
    // is two frames on.
    gsp_lock();
    gsp_screens()[0] = ScreenInfo{top_fb, 240 * 3, 1, 1, 0};
    gsp_unlock();
    ScreenInfo top{}, bottom{};
    ASSERT_TRUE(gsp_screen_info(&top, &bottom));
    EXPECT_EQ(top.left, picture);
    gsp_frame_stats.frames.fetch_add(2);
    ASSERT_TRUE(gsp_screen_info(&top, &bottom));
    EXPECT_EQ(top.left, top_fb);
}

TEST_F(GxPicture, TheAskSaysWhetherThePictureWasLateOrBehindTheOneBefore) {
    record();
    queue_frame(client, 0x11111111);
    queue_frame(client, 0x22222222);
    ASSERT_TRUE(wait_ran(8));

    // The picture's first command is held: begun, not done in time.
    record(true);
    {
        Ask ask(0.5, 300, 0);
        ASSERT_TRUE(wait_entered(1));
        EXPECT_EQ(ask.late(), -1);
    }
    // The next ask finds the GX thread still at the one before.
    EXPECT_EQ(Ask(0.25, 300, 0).late(), -2);
    release();
    ASSERT_TRUE(ksvc::wait_until([] { return fi_pictures_made() == 2; }));

    // Begun within the first wait, the further wait lets it end: it is
    // released only after the first wait is over.
    record(true);
    {
        Ask ask(0.75, 1000, 5000);
        ASSERT_TRUE(wait_entered(1));
        ASSERT_TRUE(ask_looked_at(move_ask_clock(1001)));
        release();
        EXPECT_EQ(ask.made(), 1);
    }
    EXPECT_EQ(fi_pictures_made(), 3u);

    // A game command the GX thread is held in: the picture is not begun.
    record(true);
    gx_enqueue(0, list_command(list_at, 0x10000));  // too large to run inline
    trigger(client);
    ASSERT_TRUE(wait_entered(1));
    EXPECT_EQ(Ask(0.5, 300, 0).late(), 0);
    release();
    // The list ends, then the pictures asked are made (the GX thread's work
    // is all seen here once this one is).
    EXPECT_EQ(Ask(0.5, 5000, 0).made(), 1);
    EXPECT_GE(fi_pictures_made(), 4u);
}
