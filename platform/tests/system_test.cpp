// The machine's and the process's memory figures and the process's
// processor time, as the frame statistics read them.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Variables set, replaced and removed while another thread keeps reading the
// environment (as the graphics drivers' threads do): every read sees a whole
// entry, and the changes are what the next read gives.
TEST(Environment, ChangesWhileAnotherThreadReadsIt) {
    std::atomic<bool> stop{false};
    std::atomic<u64> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const char* v = plat::env_get("TDW_ENV_TEST_0");
            if (v) EXPECT_EQ(std::strncmp(v, "value", 5), 0);
            reads++;
        }
    });
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 64; i++) {
            const std::string name = "TDW_ENV_TEST_" + std::to_string(i);
            ASSERT_TRUE(plat::env_set(name.c_str(), ("value" + std::to_string(round)).c_str()));
        }
        EXPECT_STREQ(plat::env_get("TDW_ENV_TEST_63"), ("value" + std::to_string(round)).c_str());
        for (int i = 0; i < 64; i++) ASSERT_TRUE(plat::env_unset(("TDW_ENV_TEST_" + std::to_string(i)).c_str()));
        EXPECT_EQ(plat::env_get("TDW_ENV_TEST_0"), nullptr);
    }
    while (reads.load() == 0) std::this_thread::yield();
    stop = true;
    reader.join();
}

TEST(Environment, NamesThatCannotBeSetAreRefused) {
    EXPECT_FALSE(plat::env_set("", "1"));
    EXPECT_FALSE(plat::env_set("A=B", "1"));
    EXPECT_FALSE(plat::env_unset("A=B"));
    EXPECT_TRUE(plat::env_set("TDW_ENV_TEST_EQ", "a=b"));
    EXPECT_STREQ(plat::env_get("TDW_ENV_TEST_EQ"), "a=b");
    EXPECT_TRUE(plat::env_unset("TDW_ENV_TEST_EQ"));
    EXPECT_TRUE(plat::env_unset("TDW_ENV_TEST_EQ"));  // already gone
}
