// The pool as the program makes it: from VXN_GPU_THREADS at the first job.
// A process of its own, as the size is fixed once the pool is made.
#include <gtest/gtest.h>

#include "gpu/pica/pool.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

int g_runs = 0;
int g_part = -1, g_parts = -1;
u32 g_thread = 0;

void note(int part, int parts) {
    g_runs++;
    g_part = part;
    g_parts = parts;
    g_thread = plat::thread_id();
}

TEST(GpuPoolFromSwitch, OneThreadRunsEveryJobOnTheCaller) {
    ASSERT_TRUE(plat::env_set("VXN_GPU_THREADS", "1"));
    gpu_pool_run(note);
    EXPECT_EQ(g_runs, 1);
    EXPECT_EQ(g_part, 0);
    EXPECT_EQ(g_parts, 1);
    EXPECT_EQ(g_thread, plat::thread_id());
    EXPECT_EQ(gpu_pool_size(), 1);
}

}  // namespace
