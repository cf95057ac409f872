// The command pool's host memory: alignment, contents kept through a
// reallocation, chunks taken again once their blocks are freed (in any
// order), large blocks apart.
#include "render_vk/device/command_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

const VkAllocationCallbacks& cb() {
    return *pica_vk_command_memory();
}
void* alloc(size_t size, size_t align) {
    return cb().pfnAllocation(cb().pUserData, size, align, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
}
void release(void* p) {
    cb().pfnFree(cb().pUserData, p);
}

struct Block {
    unsigned char* p;
    size_t size;
    unsigned char fill;
};

bool intact(const Block& b) {
    for (size_t i = 0; i < b.size; i++)
        if (b.p[i] != b.fill) return false;
    return true;
}

TEST(PicaVkCmdMem, BlocksAreAlignedApartAndKeepTheirBytes) {
    std::vector<Block> blocks;
    const size_t aligns[] = {1, 8, 16, 64, 256, 4096};
    unsigned char fill = 1;
    for (size_t size : {1u, 7u, 24u, 100u, 1000u, 16384u, 20000u, 70000u}) {
        for (size_t a : aligns) {
            auto* p = static_cast<unsigned char*>(alloc(size, a));
            ASSERT_NE(p, nullptr) << size << " " << a;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u) << size << " " << a;
            std::memset(p, fill, size);
            blocks.push_back({p, size, fill++});
        }
    }
    for (const Block& b : blocks) EXPECT_TRUE(intact(b)) << b.size;
    // A bad alignment is refused.
    EXPECT_EQ(alloc(16, 24), nullptr);
    for (const Block& b : blocks) release(b.p);
    EXPECT_EQ(pica_vk_command_memory_stats().blocks, 0u);
    EXPECT_EQ(pica_vk_command_memory_stats().large, 0u);
    release(nullptr);
}

TEST(PicaVkCmdMem, ReallocationKeepsTheBytesAndZeroFrees) {
    auto* p = static_cast<unsigned char*>(alloc(40, 8));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 40; i++) p[i] = static_cast<unsigned char>(i + 3);
    auto* q = static_cast<unsigned char*>(
        cb().pfnReallocation(nullptr, p, 30000, 16, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));  // into a large block
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 40; i++) EXPECT_EQ(q[i], i + 3);
    auto* r = static_cast<unsigned char*>(cb().pfnReallocation(nullptr, q, 10, 64, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 64, 0u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(r[i], i + 3);
    EXPECT_EQ(cb().pfnReallocation(nullptr, r, 0, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND), nullptr);
    auto* s =
        static_cast<unsigned char*>(cb().pfnReallocation(nullptr, nullptr, 12, 8, VK_SYSTEM_ALLOCATION_SCOPE_COMMAND));
    ASSERT_NE(s, nullptr);
    release(s);
    EXPECT_EQ(pica_vk_command_memory_stats().blocks, 0u);
    EXPECT_EQ(pica_vk_command_memory_stats().large, 0u);
}

// Recordings freed in a shuffled order, many times: the chunks freed are
// taken again, so the number held stays bounded, and no live block is
// overwritten by another.
TEST(PicaVkCmdMem, FreedChunksAreTakenAgain) {
    std::mt19937 rng(55);
    std::vector<Block> live;
    unsigned char fill = 0;
    u64 most = 0;
    for (int round = 0; round < 400; round++) {
        for (int i = 0; i < 300; i++) {
            const size_t size = 8 + rng() % 600;
            auto* p = static_cast<unsigned char*>(alloc(size, size_t(8) << (rng() % 3)));
            ASSERT_NE(p, nullptr);
            std::memset(p, ++fill, size);
            live.push_back({p, size, fill});
        }
        std::shuffle(live.begin(), live.end(), rng);
        const size_t keep = live.size() / 3;
        for (size_t i = keep; i < live.size(); i++) {
            ASSERT_TRUE(intact(live[i]));
            release(live[i].p);
        }
        live.resize(keep);
        most = std::max(most, pica_vk_command_memory_stats().chunks);
    }
    for (const Block& b : live) {
        EXPECT_TRUE(intact(b));
        release(b.p);
    }
    EXPECT_EQ(pica_vk_command_memory_stats().blocks, 0u);
    // About 150 live blocks of 300 bytes at most between rounds: a few
    // chunks, not one for each round's 90 KiB.
    EXPECT_LT(most, 40u);
    pica_vk_command_memory_release();
    EXPECT_LE(pica_vk_command_memory_stats().chunks, 1u);
}

}  // namespace
