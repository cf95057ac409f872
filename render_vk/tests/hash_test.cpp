#include "render_vk/device/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_vk/pica_vk.h"

namespace {

u64 hash_of(const std::vector<u8>& v) {
    return pica_vk_hash(v.data(), static_cast<u32>(v.size()));
}

std::vector<u8> counting(u32 n) {
    std::vector<u8> v(n);
    for (u32 i = 0; i < n; i++) v[i] = static_cast<u8>(i);
    return v;
}

TEST(PicaVkHash, CheckValues) {
    const u8 abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(pica_vk_hash(abc, 3), 0xC3061E8EF94ED889ull);
    EXPECT_EQ(pica_vk_hash(abc, 0), 0x9123FEDC202DD024ull);
    EXPECT_EQ(hash_of(counting(40)), 0x0327B5A0D531B862ull);
}

// Each byte of a range, in the blocks and in the tail, moves the hash, and
// the length alone does too (zero bytes of different lengths differ).
TEST(PicaVkHash, EveryByteAndTheLengthCount) {
    for (u32 n : {1u, 31u, 32u, 33u, 64u, 95u}) {
        std::vector<u8> v = counting(n);
        const u64 base = hash_of(v);
        for (u32 i = 0; i < n; i++) {
            v[i] ^= 0x01;
            EXPECT_NE(hash_of(v), base) << "n " << n << " byte " << i;
            v[i] ^= 0x01;
        }
    }
    std::vector<u8> z31(31, 0), z32(32, 0), z33(33, 0);
    EXPECT_NE(hash_of(z31), hash_of(z32));
    EXPECT_NE(hash_of(z32), hash_of(z33));
}

// 31 bytes go through the tail alone, 32 through one block and no tail: the
// same words in different lanes must not cancel.
TEST(PicaVkHash, LanesAreNotInterchangeable) {
    std::vector<u8> a(32, 0), b(32, 0);
    a[0] = 1;  // lane h
    b[8] = 1;  // lane a
    EXPECT_NE(hash_of(a), hash_of(b));
    std::vector<u8> c(64, 0), d(64, 0);
    c[0] = 1;   // first block
    d[32] = 1;  // second block
    EXPECT_NE(hash_of(c), hash_of(d));
}

// A word read at an odd offset reads the same as an aligned copy.
TEST(PicaVkHash, UnalignedBytes) {
    std::vector<u8> buf(1 + 100);
    const std::vector<u8> v = counting(100);
    std::memcpy(buf.data() + 1, v.data(), v.size());
    EXPECT_EQ(pica_vk_hash(buf.data() + 1, 100), hash_of(v));
}

constexpr u32 base_addr = 0x14100000;

class RangeChanged : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_reset_for_test();
        plat::env_unset("VXN_VK_HASH_CHECK");
        pica_vk_hash_forget_for_test();
        bytes = guest_mem_range(base_addr, 3 * 4096);
        ASSERT_NE(bytes, nullptr);
        for (u32 i = 0; i < 3 * 4096; i++) bytes[i] = static_cast<u8>(i * 7);
        guest_mem_mark_written(base_addr, base_addr + 3 * 4096);
    }
    void TearDown() override {
        plat::env_unset("VXN_VK_HASH_CHECK");
        pica_vk_hash_forget_for_test();
    }
    void hash_check_on() {
        plat::env_set("VXN_VK_HASH_CHECK", "1");
        pica_vk_hash_forget_for_test();
    }
    // The range's state as its owner keeps it, seen once.
    void see(u32 addr, u32 n) {
        hash = 0;
        gen = 0;
        ASSERT_EQ(pica_vk_range_changed(addr, n, &hash, &gen, "texture"), 1);
        ASSERT_NE(gen, 0u);
    }
    int changed(u32 addr, u32 n, const char* name = "texture") {
        return pica_vk_range_changed(addr, n, &hash, &gen, name);
    }
    u8* bytes = nullptr;
    u64 hash = 0;
    u32 gen = 0;
};

TEST_F(RangeChanged, NeverSeenIsHashedAndCounted) {
    const u64 hashed = pica_vk_stats.hashed_bytes.load();
    see(base_addr, 100);
    EXPECT_EQ(hash, pica_vk_hash(bytes, 100));
    EXPECT_EQ(pica_vk_stats.hashed_bytes.load() - hashed, 100u);
    // Never seen but holding the right hash already (a stored record): same.
    gen = 0;
    EXPECT_EQ(changed(base_addr, 100), 0);
    EXPECT_NE(gen, 0u);
}

TEST_F(RangeChanged, UnwrittenRangeCostsNoHashing) {
    see(base_addr, 4096);
    const u64 hashed = pica_vk_stats.hashed_bytes.load();
    const u64 passed = pica_vk_stats.hashed_unneeded_bytes.load();
    // A write to another page moves the generation but not this range.
    guest_mem_mark_written(base_addr + 2 * 4096, base_addr + 2 * 4096 + 4);
    const u32 before = gen;
    EXPECT_EQ(changed(base_addr, 4096), 0);
    EXPECT_EQ(pica_vk_stats.hashed_bytes.load(), hashed);
    EXPECT_EQ(pica_vk_stats.hashed_unneeded_bytes.load() - passed, 4096u);
    EXPECT_GT(gen, before);
}

TEST_F(RangeChanged, WrittenWithTheSameBytesIsUnchanged) {
    see(base_addr, 2 * 4096);
    const u32 before = gen;
    const u64 old_hash = hash;
    guest_mem_mark_written(base_addr + 4096, base_addr + 4097);  // same byte rewritten
    EXPECT_EQ(changed(base_addr, 2 * 4096), 0);
    EXPECT_EQ(hash, old_hash);
    EXPECT_GT(gen, before);  // the next look costs no hashing again
}

TEST_F(RangeChanged, WrittenWithOtherBytesIsChanged) {
    see(base_addr + 10, 5000);  // straddles two pages
    bytes[10 + 4999] ^= 0xFF;   // the last byte, on the second page
    guest_mem_mark_written(base_addr + 10 + 4999, base_addr + 10 + 5000);
    EXPECT_EQ(changed(base_addr + 10, 5000), 1);
    EXPECT_EQ(hash, pica_vk_hash(bytes + 10, 5000));
    // Seen now: the next look says unchanged.
    EXPECT_EQ(changed(base_addr + 10, 5000), 0);
}

// A write no path marked goes unseen without the check...
TEST_F(RangeChanged, UnmarkedWriteIsMissedWithoutTheCheck) {
    see(base_addr, 64);
    bytes[3] ^= 0xFF;
    EXPECT_EQ(changed(base_addr, 64), 0);
}

// ...and is caught and reported with it, at most 50 lines.
TEST_F(RangeChanged, HashCheckCatchesAnUnmarkedWrite) {
    hash_check_on();
    see(base_addr, 64);
    testing::internal::CaptureStderr();
    bytes[3] ^= 0xFF;
    EXPECT_EQ(changed(base_addr, 64, "copy"), 1);
    EXPECT_EQ(hash, pica_vk_hash(bytes, 64));
    EXPECT_EQ(changed(base_addr, 64, "copy"), 0);  // unchanged since: no line
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pica_vk: hash check: the copy at 14100000 (64 bytes) changed without a write the tracking saw\n");
}

TEST_F(RangeChanged, HashCheckLinesAreLimited) {
    hash_check_on();
    see(base_addr, 16);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 60; i++) {
        bytes[0]++;
        EXPECT_EQ(changed(base_addr, 16, "target"), 1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 50u);
    EXPECT_NE(err.find("(16 bytes) changed without a write the tracking saw (no more of these)\n"), std::string::npos);
    EXPECT_EQ(err.find("(no more of these)"), err.rfind("(no more of these)"));
}

TEST_F(RangeChanged, OutsideGuestMemoryCountsAsChanged) {
    hash = 1;
    gen = 5;
    EXPECT_EQ(changed(0xFFFFF000, 0x2000), 1);
    EXPECT_EQ(gen, 0u);
}

}  // namespace
