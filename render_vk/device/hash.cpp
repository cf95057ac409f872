// The renderer's content hash of guest bytes and the change test every cached
// copy of guest memory goes through.
#include "render_vk/device/hash.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "render_vk/device/stats.h"

namespace {

constexpr u64 fnv_prime = 0x100000001B3ull;
constexpr u64 k0 = 0x9E3779B97F4A7C15ull;
constexpr u64 k1 = 0xC2B2AE3D27D4EB4Full;
constexpr u64 k2 = 0x165667B19E3779F9ull;
constexpr u64 k3 = 0x27D4EB2F165667C5ull;

// The memcpy lets p have any alignment, and the swap on big-endian hosts makes the same bytes hash
// alike on both kinds.
inline u64 load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The multiply carries changes only upward, so the shift brings high bits back down. With x fixed,
// two different words w never give the same result: the xor, the odd multiply and the xor-shift
// can each be undone.
inline u64 lane(u64 x, u64 w) {
    x = (x ^ w) * fnv_prime;
    return x ^ (x >> 29);
}

constexpr u32 check_line_limit = 50;
// -1 until VXN_VK_HASH_CHECK is read, then 0 or 1.
std::atomic<int> g_check{-1};
std::atomic<u32> g_check_lines{0};

// Unset, empty or "0" means off. Threads racing here on the first call may each read the variable,
// which only repeats the work.
bool hash_check() {
    int v = g_check.load(std::memory_order_relaxed);
    if (v < 0) {
        const char* s = plat::env_get("VXN_VK_HASH_CHECK");
        v = s && *s && std::strcmp(s, "0") != 0 ? 1 : 0;
        g_check.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

// Hashes guest bytes, the time into the hashing counter.
u64 timed_hash(const u8* p, u32 n) {
    const u64 t0 = plat::monotonic_ns();
    const u64 h = pica_vk_hash(p, n);
    gx_times.hashing.fetch_add(plat::monotonic_ns() - t0, std::memory_order_relaxed);
    return h;
}

}  // namespace

u64 pica_vk_hash(const u8* p, u32 n) {
    // The length is part of the seed, so it counts even where the bytes are alike, as in
    // zero-filled ranges of two sizes.
    u64 h = n ^ k0, a = k1, b = k2, c = k3;
    u32 o = 0;
    // With n = 70 this takes two blocks, stops at o = 64 and leaves 6 bytes to the loop below.
    for (; o + 32 <= n; o += 32) {
        h = lane(h, load64(p + o));
        a = lane(a, load64(p + o + 8));
        b = lane(b, load64(p + o + 16));
        c = lane(c, load64(p + o + 24));
    }
    // Each lane gets its own multiplier, so lanes holding equal values don't cancel out in the
    // xor.
    h ^= (a * k0) ^ (b * k1) ^ (c * k2);
    for (; o < n; o++) h = (h ^ p[o]) * fnv_prime;
    return h;
}

int pica_vk_range_changed(u32 addr, u32 n, u64* hash, u32* generation, const char* name) {
    const bool check = hash_check();
    // Taken before the hash, so that a write racing with it is seen next time.
    const u32 g = guest_mem_generation();
    const u8* bytes = guest_mem_range(addr, n);
    if (!bytes) {
        // Nothing the renderer could have copied: never the same.
        *generation = 0;
        return 1;
    }
    // Summed in 64 bits because the end can pass the u32 range: 0xFFFFF000 + 0x1000 is
    // 0x100000000, clamped to 0xFFFFFFFF instead of wrapping to 0.
    const u64 end = static_cast<u64>(addr) + n;
    const u32 end32 = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(end);
    if (*generation != 0 && !guest_mem_written_since(addr, end32, *generation)) {
        pica_vk_stats.hashed_unneeded_bytes.fetch_add(n, std::memory_order_relaxed);
        *generation = g;
        if (!check) return 0;
        // Only with the check on: the bytes are hashed although the tracking saw no write. A
        // difference is reported, then handled as a real change so that the caller's copy is
        // renewed.
        const u64 now = timed_hash(bytes, n);
        if (now == *hash) return 0;
        const u32 line = g_check_lines.fetch_add(1, std::memory_order_relaxed);
        if (line < check_line_limit)
            pica_printf("pica_vk: hash check: the %s at %08x (%u bytes) changed without a write the tracking saw%s\n",
                        name, addr, n, line + 1 == check_line_limit ? " (no more of these)" : "");
        *hash = now;
        return 1;
    }
    pica_vk_stats.hashed_bytes.fetch_add(n, std::memory_order_relaxed);
    const u64 now = timed_hash(bytes, n);
    *generation = g;
    // A write that left the same bytes ends here: the newer generation is kept, and the caller
    // need not renew its copy.
    if (now == *hash) return 0;
    *hash = now;
    return 1;
}

void pica_vk_hash_forget_for_test() {
    g_check.store(-1, std::memory_order_relaxed);
    g_check_lines.store(0, std::memory_order_relaxed);
}
