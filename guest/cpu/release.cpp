/*
 * Carries addresses and branch instructions over to the European release's layout, and finds code
 * by its pattern in the loaded game. release_addr looks an address up in a sorted table of ranges
 * and adds that range's shift; release_branch puts both ends of a branch through it and encodes
 * the new distance. For other releases both return their input unchanged. release_find_code uses
 * no table but scans the game's code range, which must be set first. All three answer 0 on
 * failure, so callers must check for it before use.
 */
#include "guest/cpu/release.h"

#include <algorithm>
#include <mutex>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"

// The scan covers base up to but not including end. While both are zero, release_find_code returns
// 0 without a message.
u32 game_code_base = 0;
u32 game_code_end = 0;
u32 game_code_size = 0;

namespace {

constexpr i32 european_release = 1;

// Sorted by start and disjoint; addresses in the gaps below 0x800000 have no
// counterpart. Row 32 starts at an address that is not word-aligned.
constexpr ReleaseRange release_ranges[release_range_count] = {
    {0x100000, 0x152A8C, +0},   {0x152A8C, 0x152A90, +4},  {0x152AA0, 0x152AA8, -12}, {0x152AA8, 0x152AAC, -8},
    {0x152AAC, 0x152AB0, -4},   {0x152AB4, 0x152AB8, +0},  {0x152AB8, 0x152AC0, +4},  {0x152AC4, 0x152AC8, +0},
    {0x152AC8, 0x152AD0, +4},   {0x152AD4, 0x152B54, +0},  {0x152B6C, 0x167E04, +4},  {0x167E48, 0x25070C, +0},
    {0x250710, 0x250714, +16},  {0x250724, 0x250760, +0},  {0x250764, 0x250768, -4},  {0x250768, 0x25076C, +4},
    {0x250770, 0x250798, +0},   {0x2507AC, 0x2507F4, +20}, {0x2507FC, 0x250800, +24}, {0x250800, 0x250834, +36},
    {0x250834, 0x297B34, +40},  {0x297B4C, 0x297B50, +24}, {0x297B50, 0x297BB4, +48}, {0x297BB8, 0x297C14, +144},
    {0x297C74, 0x297C78, +164}, {0x297D08, 0x297D0C, +76}, {0x297D34, 0x297D38, +64}, {0x297D40, 0x297D44, +60},
    {0x297DB8, 0x297DBC, -32},  {0x297DD4, 0x300538, -36}, {0x300548, 0x30059C, -52}, {0x30059C, 0x300780, -36},
    {0x3007D2, 0x300BE4, +100}, {0x300C6C, 0x3D3DB8, -36}, {0x3D4220, 0x445130, -32}, {0x44513C, 0x69211C, -40},
    {0x693000, 0x7AF434, +0},
};

// The binary search in release_addr relies on this order. Ranges may touch, since the end is
// exclusive, but may not overlap or be empty.
constexpr bool ranges_sorted() {
    for (int i = 0; i < release_range_count; i++) {
        if (release_ranges[i].start >= release_ranges[i].end) return false;
        if (i > 0 && release_ranges[i - 1].end > release_ranges[i].start) return false;
    }
    return release_ranges[release_range_count - 1].end <= release_fixed_from;
}
static_assert(ranges_sorted(), "the release ranges are sorted, disjoint and below the fixed area");

std::mutex g_reported_mutex;
// Addresses already reported, so that each is printed once; when the table is full, further ones
// are printed on each request.
u32 g_reported[release_reported_limit];
int g_reported_count = 0;

u32 read_code_word(u32 address) {
    return guest_mem_read32(nullptr, address);
}

}  // namespace

u32 release_addr(u32 a) {
    if (dump_region != european_release || a == 0) return a;
    const ReleaseRange* end = release_ranges + release_range_count;
    const ReleaseRange* it =
        std::upper_bound(release_ranges, end, a, [](u32 v, const ReleaseRange& r) { return v < r.start; });
    // The search finds the first range starting above the address, so only the one before it can
    // hold it. 0x250710 becomes 0x250720, while 0x25070C lies in a gap and gives 0. Negative
    // shifts work by unsigned wraparound: 0x152AA0 becomes 0x152A94.
    if (it != release_ranges && a < (it - 1)->end) return a + u32((it - 1)->delta);
    if (a >= release_fixed_from) return a;
    std::lock_guard<std::mutex> lock(g_reported_mutex);
    if (std::find(g_reported, g_reported + g_reported_count, a) != g_reported + g_reported_count) return 0;
    if (g_reported_count < release_reported_limit) g_reported[g_reported_count++] = a;
    native_printf("release: the European game has no counterpart of %08x (code or data it changed)\n", a);
    return 0;
}

u32 release_branch(u32 a, u32 w) {
    // Bits 27-25 equal to 5 mark an ARM immediate branch; other words pass through unchanged.
    if (dump_region != european_release || ((w >> 25) & 7) != 5) return w;
    u32 off = u32(i32(w << 8) >> 8) * 4;  // the sign-extended 24-bit field, times 4
    if ((w >> 28) == 15) {
        // BLX immediate: the H bit adds a halfword, the target is Thumb code.
        u32 h = (w >> 24) & 1;
        u32 d = release_addr(a), e = release_addr(a + off + 2 * h + 8);
        if (!d || !e) return 0;
        u32 delta = e - d - 8;
        return 0xFA000000 | ((delta >> 1) & 1) << 24 | ((delta >> 2) & 0xFFFFFF);
    }
    // The 8 is the ARM pc's lead over the instruction. 0xEB000001 at 0x152A80 targets 0x152A8C,
    // which moves to 0x152A90 while the branch stays, so the word becomes 0xEB000002.
    u32 d = release_addr(a), e = release_addr(a + off + 8);
    if (!d || !e) return 0;
    return (w & 0xFF000000) | (((e - d - 8) >> 2) & 0xFFFFFF);
}

u32 release_find_code(const char* name, const u32 offsets[], const u32 words[], const u32 masks[], int count) {
    u32 start = game_code_base, end = game_code_end;
    if (count <= 0 || start >= end) return 0;
    if (u64(end) < u64(start) + 4) {
        native_printf("native: %s: %s in the game's code\n", name, "not found");
        return 0;
    }
    auto matches = [&](u32 p, int j) {
        // Summed in 64 bits, so that a large offset falls beyond the end instead of wrapping back
        // into the code.
        u64 at = u64(p) + offsets[j];
        // The first word is left to the scan loop's own bound, which covers it when offsets[0] is
        // 0.
        if (j > 0 && (at < start || at + 4 > end)) return false;
        u32 mask = masks ? masks[j] : 0xFFFFFFFF;
        return ((read_code_word(u32(at)) ^ words[j]) & mask) == 0;
    };
    int found = 0;
    u32 first = 0;
    // The scan goes on after a match, because a pattern that occurs twice must be refused rather
    // than resolved to its first place.
    for (u64 p = start; p + 4 <= end; p += 4) {
        bool all = true;
        for (int j = 0; j < count && all; j++) all = matches(u32(p), j);
        if (!all) continue;
        if (found++ == 0) first = u32(p);
    }
    if (found == 1) return first;
    native_printf("native: %s: %s in the game's code\n", name, found ? "found more than once" : "not found");
    return 0;
}
