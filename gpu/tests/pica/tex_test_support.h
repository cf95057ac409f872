// Textures in guest memory for the decoder's tests.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "guest/cpu/guest_mem.h"

namespace tex_test {

// Where the tests put their textures (the start of VRAM as the game sees it).
constexpr u32 texture_address = 0x1F000000;

// The guest bytes at an address, committed and ready to write.
inline u8* guest_bytes(u32 address, u64 length) {
    EXPECT_EQ(guest_mem_reserve(), 0);
    guest_mem_commit(address, length);
    u8* p = guest_mem_range(address, length);
    EXPECT_NE(p, nullptr);
    return p;
}

inline void put_texture(const std::vector<u8>& bytes, u32 address = texture_address) {
    std::memcpy(guest_bytes(address, bytes.size()), bytes.data(), bytes.size());
}

inline std::vector<u8> random_bytes(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (u8& b : v) b = u8(rng());
    return v;
}

inline u32 rgba(u32 r, u32 g, u32 b, u32 a) {
    return r | g << 8 | b << 16 | a << 24;
}

}  // namespace tex_test
