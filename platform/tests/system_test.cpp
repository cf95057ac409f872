// The machine's and the process's memory figures and the process's
// processor time, as the frame statistics read them.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

TEST(SystemFigures, TheMachinesMemory) {
    plat::MemoryFacts m;
    ASSERT_TRUE(plat::memory_facts(&m));
    EXPECT_GT(m.total, u64(64) << 20);
    EXPECT_LE(m.available, m.total);
    EXPECT_GT(m.commit_limit, 0u);
    EXPECT_LE(m.commit_available, m.commit_limit);
}

// Memory the process takes and writes shows in both of its figures.
TEST(SystemFigures, TheProcessesMemoryGrowsWithWhatItTakes) {
    constexpr size_t size = size_t(96) << 20;
    plat::ProcessMemory before;
    ASSERT_TRUE(plat::process_memory(&before));
    EXPECT_GT(before.working_set, 0u);
    char* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    plat::ProcessMemory after;
    ASSERT_TRUE(plat::process_memory(&after));
    EXPECT_GE(after.committed, before.committed + size - (size_t(8) << 20));
    EXPECT_GE(after.working_set, before.working_set + size - (size_t(8) << 20));
    volatile char keep = block[size / 2];
    (void)keep;
    std::free(block);
}

// Work on the processor moves the process's time on.
TEST(SystemFigures, ProcessTimeMovesWithWork) {
    const f64 start = plat::process_cpu_seconds();
    ASSERT_GE(start, 0);
    volatile u64 sum = 0;
    f64 now = start;
    for (u64 i = 0; now < start + 0.02 && i < (u64(1) << 34); i++) {
        sum = sum + i;
        if ((i & 0xFFFFF) == 0) now = plat::process_cpu_seconds();
    }
    EXPECT_GE(now, start + 0.02);
}

// A thread's own time moves with its work and not with another thread's.
TEST(SystemFigures, ThreadTimeIsTheThreadsOwn) {
    const f64 start = plat::thread_cpu_seconds();
    ASSERT_GE(start, 0);
    std::thread busy([] {
        const f64 t0 = plat::thread_cpu_seconds();
        volatile u64 sum = 0;
        for (u64 i = 0; plat::thread_cpu_seconds() < t0 + 0.05 && i < (u64(1) << 34); i++) sum = sum + i;
    });
    busy.join();
    EXPECT_LT(plat::thread_cpu_seconds() - start, 0.04);
}

}  // namespace
