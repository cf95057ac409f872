#include "gpu/pica/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "platform/thread.h"

namespace {

constexpr int parts = 4;

TEST(GpuPoolSwitch, ValuesAreClampedToOneToThirtyTwo) {
    struct Case {
        const char* text;
        int parts;
    };
    const Case cases[] = {
        {nullptr, 4}, {"", 4},    {"0", 1},   {"1", 1},    {"-3", 1},
        {"7", 7},     {"32", 32}, {"33", 32}, {"100", 32}, {"99999999999999999999", 32},
        {"four", 4},  {"8x", 4},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_pool_parts_from(c.text), c.parts) << (c.text ? c.text : "(unset)");
}

TEST(GpuPool, TheFirstSizeStays) {
    EXPECT_EQ(gpu_pool_start(parts), parts);
    EXPECT_EQ(gpu_pool_start(9), parts);
    EXPECT_EQ(gpu_pool_size(), parts);
}

std::atomic<int> g_a[gpu_pool_limit], g_b[gpu_pool_limit];
std::atomic<int> g_bad_parts{0};

// The workers' parts take longer than the caller's, so that a poster that
// returned before every part was done would see a count missing.
void lag(int part) {
    for (int i = 0; part != 0 && i < 20; i++) plat::thread_yield();
}

void job_a(int part, int n) {
    if (n != parts) g_bad_parts++;
    lag(part);
    g_a[part]++;
}

void job_b(int part, int n) {
    if (n != parts) g_bad_parts++;
    lag(part);
    g_b[part]++;
}

// Jobs posted straight after each other, many times, so that a worker slow
// to wake meets a new job while the last one's signal is still on its way.
TEST(GpuPool, BackToBackJobsRunEachPartExactlyOnce) {
    ASSERT_EQ(gpu_pool_start(parts), parts);
    for (int round = 1; round <= 500; round++) {
        gpu_pool_run(job_a);
        for (int p = 0; p < parts; p++) ASSERT_EQ(g_a[p].load(), round) << "job A, part " << p;
        gpu_pool_run(job_b);
        for (int p = 0; p < parts; p++) ASSERT_EQ(g_b[p].load(), round) << "job B, part " << p;
        for (int p = 0; p < parts; p++) ASSERT_EQ(g_a[p].load(), round) << "job A ran again in job B";
    }
    for (int p = parts; p < gpu_pool_limit; p++) EXPECT_EQ(g_a[p].load() + g_b[p].load(), 0);
    EXPECT_EQ(g_bad_parts.load(), 0);
}

u32 g_thread[gpu_pool_limit];
int g_priority[gpu_pool_limit];

void note_thread(int part, int) {
    g_thread[part] = plat::thread_id();
    g_priority[part] = plat::thread_priority_step();
}

TEST(GpuPool, TheCallerRunsPartZeroAndWorkersOfNormalPriorityTheRest) {
    ASSERT_EQ(gpu_pool_start(parts), parts);
    gpu_pool_run(note_thread);
    EXPECT_EQ(g_thread[0], plat::thread_id());
    EXPECT_EQ(g_priority[0], 0);
    std::set<u32> threads(g_thread, g_thread + parts);
    EXPECT_EQ(threads.size(), size_t(parts));
    for (int p = 1; p < parts; p++) EXPECT_EQ(g_priority[p], 0) << "part " << p;
}

void nothing(int, int) {}

TEST(GpuPool, EveryJobAdvancesTheGeneration) {
    ASSERT_EQ(gpu_pool_start(parts), parts);
    u32 before = gpu_pool_generation();
    gpu_pool_run(nothing);
    gpu_pool_run(nothing);
    EXPECT_EQ(gpu_pool_generation(), before + 2);
}

// The workers' parts of a posted job wait until the poster, back from
// gpu_pool_post, lets them go: a post that waited for them would find them
// still held when their wait runs out.
std::atomic<bool> g_release{false};
std::atomic<int> g_held_out{0}, g_posted_runs[gpu_pool_limit];
u32 g_posted_thread0;

void held_job(int part, int) {
    if (part == 0) {
        g_posted_thread0 = plat::thread_id();
    } else {
        int spins = 0;
        while (!g_release.load(std::memory_order_acquire) && spins++ < 2000000) plat::thread_yield();
        if (!g_release.load(std::memory_order_acquire)) g_held_out++;
    }
    g_posted_runs[part]++;
}

TEST(GpuPool, APostReturnsWhileTheWorkersRunAndTheJoinWaitsForThem) {
    ASSERT_EQ(gpu_pool_start(parts), parts);
    const u32 before = gpu_pool_generation();
    g_release = false;
    gpu_pool_post(held_job);
    EXPECT_EQ(gpu_pool_generation(), before + 1);
    EXPECT_FALSE(gpu_pool_workers_done()) << "the held parts cannot be done";
    EXPECT_EQ(g_posted_runs[0].load(), 0) << "part 0 waits for the join";
    g_release = true;
    gpu_pool_join();
    EXPECT_TRUE(gpu_pool_workers_done());
    EXPECT_EQ(g_held_out.load(), 0) << "the post waited for the workers' parts";
    for (int p = 0; p < parts; p++) EXPECT_EQ(g_posted_runs[p].load(), 1) << "part " << p;
    EXPECT_EQ(g_posted_thread0, plat::thread_id());
    gpu_pool_join();  // nothing posted: nothing runs
    for (int p = 0; p < parts; p++) EXPECT_EQ(g_posted_runs[p].load(), 1) << "part " << p;
}

// A job run or posted while another is posted starts after every part of
// that one is done.
std::atomic<int> g_first[gpu_pool_limit], g_second_saw_first_short{0}, g_second[gpu_pool_limit];

void first_job(int part, int) {
    lag(part);
    g_first[part]++;
}

void second_job(int part, int) {
    for (int p = 0; p < parts; p++)
        if (g_first[p].load() != g_second[part].load() + 1) g_second_saw_first_short++;
    g_second[part]++;
}

TEST(GpuPool, ARunOrAPostJoinsThePostedJobFirst) {
    ASSERT_EQ(gpu_pool_start(parts), parts);
    for (int round = 0; round < 200; round++) {
        gpu_pool_post(first_job);
        if (round & 1) {
            gpu_pool_run(second_job);
        } else {
            gpu_pool_post(second_job);
            gpu_pool_join();
        }
    }
    EXPECT_EQ(g_second_saw_first_short.load(), 0);
    for (int p = 0; p < parts; p++) {
        EXPECT_EQ(g_first[p].load(), 200) << "part " << p;
        EXPECT_EQ(g_second[p].load(), 200) << "part " << p;
    }
}

// Any-thread jobs: parts taken by whichever thread comes first, the caller
// taking what is left after part 0. Back to back with lagging parts, and
// between jobs whose parts stay with their workers, so that a worker slow to
// wake meets a job whose parts are already gone or a job of the other kind;
// every part of every job still runs exactly once, part 0 on the caller.
std::atomic<int> g_any[gpu_pool_limit], g_any_extra{0}, g_any_part0_elsewhere{0};
std::atomic<int> g_fixed_rounds[gpu_pool_limit];
u32 g_caller;

void any_job(int part, int n) {
    if (n != parts) g_bad_parts++;
    if (part == 0 && plat::thread_id() != g_caller) g_any_part0_elsewhere++;
    lag(part);
    g_any[part]++;
}

void fixed_job(int part, int) {
    g_fixed_rounds[part]++;
}

TEST(GpuPool, AnyThreadJobsRunEachPartExactlyOnce) {
    ASSERT_EQ(gpu_pool_start(parts), parts);
    g_caller = plat::thread_id();
    const u32 before = gpu_pool_generation();
    for (int round = 1; round <= 500; round++) {
        if (round % 3 == 0) {
            gpu_pool_post(any_job, true);
            gpu_pool_join();
        } else {
            gpu_pool_run(any_job, true);
        }
        for (int p = 0; p < parts; p++) ASSERT_EQ(g_any[p].load(), round) << "part " << p;
        if (round % 7 == 0) {
            gpu_pool_run(fixed_job);
            for (int p = 0; p < parts; p++) ASSERT_EQ(g_fixed_rounds[p].load(), round / 7) << "part " << p;
        }
    }
    EXPECT_EQ(gpu_pool_generation(), before + 500 + 500 / 7);
    for (int p = parts; p < gpu_pool_limit; p++) EXPECT_EQ(g_any[p].load(), 0);
    EXPECT_EQ(g_any_part0_elsewhere.load(), 0);
    EXPECT_EQ(g_bad_parts.load(), 0);
}

// A part that a worker took and holds keeps the join waiting, though the
// caller has taken every other part: the held part lets go by itself after
// a while, and the join must only come back after it.
std::atomic<int> g_holding{0}, g_parts_done{0};

void hold_one_job(int part, int) {
    if (part != 0 && plat::thread_id() != g_caller && g_holding.fetch_add(1) == 0)
        for (int i = 0; i < 20000; i++) plat::thread_yield();
    g_parts_done++;
}

TEST(GpuPool, AnAnyThreadJoinWaitsForThePartsWorkersTook) {
    ASSERT_EQ(gpu_pool_start(parts), parts);
    g_caller = plat::thread_id();
    int held_rounds = 0;
    for (int round = 0; round < 20; round++) {
        g_holding = 0;
        g_parts_done = 0;
        gpu_pool_post(hold_one_job, true);
        // Give a worker the time to take a part (on a busy machine none may:
        // the caller then takes them all).
        for (int i = 0; i < 2000 && g_holding.load() == 0; i++) plat::thread_yield();
        gpu_pool_join();
        EXPECT_EQ(g_parts_done.load(), parts) << "round " << round;
        held_rounds += g_holding.load() > 0;
    }
    EXPECT_GT(held_rounds, 0) << "no worker ever took a part";
}

}  // namespace
