// The GX queue: the order commands are taken in, the host copies the
// enqueue hook keeps, the trigger's inline runs and waits, the interrupts a
// batch owes, and the finder of the game's enqueue function. A recorder
// stands in for the command executor. Each test starts from the modules' test resets: the switches are read once.
#include "gpu/gsp/gx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/activity.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx_internal.h"
#include "gsp_test_support.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "platform/system.h"
#include "platform/thread.h"

using namespace gspt;

namespace {

constexpr u32 list_at = 0x14300000;

void trigger(svct::Client& c) {
    const u32* r = c.send("gsp::Gpu", {0x000C0000});
    EXPECT_EQ(r[0], 0x000C0040u);
    EXPECT_EQ(r[1], 0u);
}

void fill_list(u32 address, u32 size, u8 value) {
    svct::fill_bytes(address, size, value);
}

std::vector<u8> bytes_of(u32 size, u8 value) {
    return std::vector<u8>(size, value);
}

// Until the GX thread has looked at the queues after a trigger and found
// nothing, it may take what the test puts meanwhile. With nothing queued it
// clears its flag and goes to wait under the GSP lock in one step.
bool gx_thread_waiting() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        gsp_lock();
        const bool pending = gx_state().pending;
        gsp_unlock();
        if (!pending) return true;
        plat::thread_yield();
    }
    return false;
}

class GxQueue : public Gsp {};

}  // namespace

TEST_F(GxQueue, EveryCommandOfThreadZeroIsTakenBeforeAnyOfThreadOne) {
    ASSERT_EQ(add_queue(), 1u);
    // Thread 1's queue wraps around the ring; bytes 2 and 3 are the game's.
    set_gx_header(1, 0xCDAB0000 | 14);
    gx_put(1, command_of(gx_cmd_dma, 0x10));
    gx_put(1, command_of(gx_cmd_dma, 0x11));
    gx_put(0, command_of(gx_cmd_flush, 0x00));
    gx_put(1, command_of(gx_cmd_dma, 0x12));
    gx_put(0, command_of(gx_cmd_flush, 0x01));

    struct Taken {
        u32 word1;
        int thread;
        u32 slot;
        bool operator==(const Taken&) const = default;
    };
    std::vector<Taken> taken;
    gsp_lock();
    GxCommand c;
    int thread;
    u32 slot;
    while (gx_next_command(&c, &thread, &slot)) taken.push_back({c.words[1], thread, slot});
    gsp_unlock();
    EXPECT_EQ(taken, (std::vector<Taken>{{0x00, 0, 0}, {0x01, 0, 1}, {0x10, 1, 14}, {0x11, 1, 0}, {0x12, 1, 1}}));
    EXPECT_EQ(gx_header(0), 2u);
    EXPECT_EQ(gx_header(1), 0xCDAB0000u | 2);
}

TEST_F(GxQueue, AListRewrittenAfterItWasQueuedRunsAsQueued) {
    record();
    fill_list(list_at, 0x40, 0xAA);
    gx_enqueue(0, list_command(list_at, 0x40));
    fill_list(list_at, 0x40, 0xBB);
    trigger(client);
    std::vector<Ran> r = ran();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].had_copy);
    EXPECT_EQ(r[0].bytes, bytes_of(0x40, 0xAA));
    // A small batch runs on the triggering thread, its interrupt at the end.
    EXPECT_EQ(r[0].host_thread, plat::thread_id());
    EXPECT_EQ(r[0].queued_irqs, std::vector<int>{});
    EXPECT_EQ(irq_ids(0), std::vector<int>{gsp_irq_list});
    EXPECT_TRUE(signaled(events[0]));
}

TEST_F(GxQueue, WithoutSnapshotsAListRunsAsTheGameLeftIt) {
    plat::env_set("VXN_GX_NO_SNAPSHOT", "1");
    record();
    fill_list(list_at, 0x40, 0xAA);
    gx_enqueue(0, list_command(list_at, 0x40));
    fill_list(list_at, 0x40, 0xBB);
    trigger(client);
    std::vector<Ran> r = ran();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].had_copy);
    EXPECT_EQ(r[0].bytes, bytes_of(0x40, 0xBB));
}

TEST_F(GxQueue, ACopyWhoseSlotWentToAnotherListIsDropped) {
    record();
    fill_list(list_at, 0x40, 0xAA);
    fill_list(list_at + 0x1000, 0x40, 0xCC);
    // The hook copied one list, but the game put another into the slot.
    svct::write32(0x00380000, gx_queue_address(0));
    GxCommand copied = list_command(list_at, 0x40);
    std::memcpy(guest_mem_range(0x00380020, 32), &copied, 32);
    CpuContext ctx{};
    ctx.r[0] = 0x00380000;
    ctx.r[1] = 0x00380020;
    gx_enqueue_hook(&ctx);
    gx_put(0, list_command(list_at + 0x1000, 0x40));
    trigger(client);
    std::vector<Ran> r = ran();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].had_copy);
    EXPECT_EQ(r[0].bytes, bytes_of(0x40, 0xCC));
}

// The hook copies a length the game gives: only a list inside what the GPU
// reaches, and none longer than the longest worth a copy (up to 4 GiB
// otherwise), is copied; the list command itself checks its range again.
TEST_F(GxQueue, AListOutsideWhatTheGpuReachesOrTooLongIsNotCopiedAndSaysSo) {
    struct Case {
        u32 address, length;
        const char* line;
    } cases[] = {
        {0xFFFFF000, 0x2000,
         "gsp: the GX enqueue's command list of 2000 bytes at fffff000 lies outside what the GPU reaches (VRAM and "
         "FCRAM), refused\n"},
        {0x00100000, 0x100,
         "gsp: the GX enqueue's command list of 100 bytes at 00100000 lies outside what the GPU reaches (VRAM and "
         "FCRAM), refused\n"},
        {0x14000000, 0xFFFFFFF0,
         "gsp: the GX enqueue's command list of fffffff0 bytes at 14000000 is longer than 800000: not copied\n"},
        {0x14000000, 0x800001,
         "gsp: the GX enqueue's command list of 800001 bytes at 14000000 is longer than 800000: not copied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        record();
        std::string err = ksvc::stderr_of([&] { gx_enqueue(0, list_command(c.address, c.length)); });
        EXPECT_EQ(err, c.line);
        ksvc::stderr_of([&] { trigger(client); });
        ASSERT_TRUE(wait_ran(1, 10));  // a long list runs on the GX thread
        std::vector<Ran> r = ran();
        EXPECT_FALSE(r.back().had_copy);
    }
}

TEST_F(GxQueue, ABatchRunInlineRaisesItsInterruptsInOrderWhenItEnds) {
    record();
    gx_enqueue(0, list_command(list_at, 0x10));
    gx_enqueue(0, fill_command(0x1F000000, 0));
    gx_enqueue(0, command_of(gx_cmd_transfer, 0x1F000000, 0x1F100000));
    gx_enqueue(0, command_of(gx_cmd_flush, list_at, 0x10));
    gx_enqueue(0, fill_command(0, 0x1F200000));
    trigger(client);
    std::vector<Ran> r = ran();
    ASSERT_EQ(r.size(), 5u);
    for (const Ran& x : r) {
        EXPECT_EQ(x.host_thread, plat::thread_id());
        EXPECT_EQ(x.queued_irqs, std::vector<int>{}) << "held until the batch ends";
    }
    EXPECT_EQ(irq_ids(0), (std::vector<int>{gsp_irq_list, gsp_irq_fill0, gsp_irq_transfer, gsp_irq_fill1}));
    EXPECT_EQ(gx_header(0) & 0xFFFF, 5u) << "index 5, nothing left";
}

TEST_F(GxQueue, ALargeListNeitherRunsInlineNorMakesTheTriggerWait) {
    record(true);
    gx_enqueue(0, list_command(list_at, 0x10000));
    auto start = std::chrono::steady_clock::now();
    trigger(client);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The GX thread has it and is held there; a waiting trigger would have
    // taken its 400 passes.
    ASSERT_TRUE(wait_entered(1));
    EXPECT_EQ(ran_count(), 0u);
    EXPECT_LT(took, 1.0);
    release();
    ASSERT_TRUE(wait_ran(1));
    EXPECT_NE(ran()[0].host_thread, plat::thread_id());
    EXPECT_TRUE(ksvc::wait_until([] { return irq_ids(0) == std::vector<int>{gsp_irq_list}; }));
}

TEST_F(GxQueue, WithOpenGlASmallBatchRunsOnTheGxThreadWhileTheTriggerWaits) {
    GspHostCalls host{};
    host.video_uses_opengl = [] { return true; };
    gsp_set_host_calls(host);
    record();
    gx_enqueue(0, list_command(list_at, 0x10));
    gx_enqueue(0, command_of(gx_cmd_dma, list_at, list_at + 0x100));
    trigger(client);
    std::vector<Ran> r = ran();
    ASSERT_EQ(r.size(), 2u) << "the trigger returned before the GX thread ran the batch";
    EXPECT_NE(r[0].host_thread, plat::thread_id());
    EXPECT_EQ(r[1].queued_irqs, std::vector<int>{}) << "held while the trigger waits";
    EXPECT_EQ(irq_ids(0), (std::vector<int>{gsp_irq_list, gsp_irq_dma}));
}

TEST_F(GxQueue, TheHookWaitsForRoomWhileTheGxThreadCatchesUp) {
    record();
    // The GX thread exists (a trigger of nothing wakes it and goes).
    trigger(client);
    ASSERT_TRUE(gx_thread_waiting());
    for (u32 i = 0; i < 15; i++) gx_put(0, command_of(gx_cmd_dma, i));
    EXPECT_EQ((gx_header(0) >> 8) & 0xFF, 15u);
    gx_enqueue(0, command_of(gx_cmd_dma, 15));
    EXPECT_GE(ran_count(), 1u) << "the hook returned with the queue still full";
    trigger(client);
    ASSERT_TRUE(wait_ran(16));
    std::vector<Ran> r = ran();
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(r[i].command.words[1], i);
}

namespace {

class GxFinder : public GspKernel {
protected:
    void SetUp() override {
        GspKernel::SetUp();
        game_code_base = 0x00100000;
        game_code_end = 0x00101000;
        svct::fill_bytes(game_code_base, 0x1000, 0);
    }
    void put(u32 at, const std::vector<std::pair<u32, u32>>& words) {
        for (auto [offset, word] : words) svct::write32(at + offset, word);
    }
};

}  // namespace

TEST_F(GxFinder, TheFirstBuildsEnqueueIsFoundAndHooked) {
    put(0x00100240, {{0, 0xE92D47F0}, {4, 0xE5903000}, {8, 0xE3530000}, {0x14, 0xE5D32001}, {0x18, 0xE352000F}});
    std::string err = ksvc::stderr_of(gsp_hook_gx_enqueue);
    EXPECT_EQ(err, "gsp: the GX enqueue at 00100240: command lists copied as the game queues them\n");
}

TEST_F(GxFinder, TheSecondBuildsEnqueueIsFoundWhenTheFirstIsNot) {
    put(0x00100800, {{0, 0xE92D41F0}, {4, 0xE5902000}, {8, 0xE3520000}, {0x18, 0xE5D23001}, {0x1C, 0xE353000F}});
    std::string err = ksvc::stderr_of(gsp_hook_gx_enqueue);
    EXPECT_EQ(err,
              "native: the GX enqueue: not found in the game's code\n"
              "gsp: the GX enqueue at 00100800: command lists copied as the game queues them\n");
}

TEST_F(GxFinder, WithoutEitherTheListsRunFromGuestMemory) {
    // Almost the first build: the count compared with 16.
    put(0x00100240, {{0, 0xE92D47F0}, {4, 0xE5903000}, {8, 0xE3530000}, {0x14, 0xE5D32001}, {0x18, 0xE3520010}});
    std::string err = ksvc::stderr_of(gsp_hook_gx_enqueue);
    EXPECT_EQ(err,
              "native: the GX enqueue: not found in the game's code\n"
              "native: the GX enqueue (Skyhop's build): not found in the game's code\n"
              "gsp: no GX enqueue found: command lists run from guest memory\n");
}

// A list run inline on the game's thread holds the GX thread's activity
// slot as the GX thread would, so that the watchdog sees one that never
// ends (a vertex program that loops) there too; the slot is given back after.
TEST_F(GxQueue, AListRunInlineNamesItselfInTheGxThreadsSlot) {
    record(true);
    gx_enqueue(0, list_command(list_at, 0x10));
    std::thread game([&] { trigger(client); });
    ASSERT_TRUE(wait_entered(1));
    const char* text = native_activity_slots[1].text.load();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "running a PICA command list inline on a game thread");
    release();
    game.join();
    ASSERT_TRUE(wait_ran(1));
    EXPECT_EQ(native_activity_slots[1].text.load(), nullptr);
}
