#include "state/quick/state_mem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel_state.h"
#include "state/state_buffer.h"

namespace {

// A run of committed granules is cut so that every range's size fits its
// u32 field.
constexpr u64 range_size_limit = u64(1) << 31;
static_assert(range_size_limit % guest_mem_granule == 0, "ranges are cut at granule boundaries");

MemRange g_save_ranges[state_mem_range_limit];
MemRange g_load_ranges[state_mem_range_limit];

struct CodeRange {
    u64 start, end;
};

CodeRange code_range() {
    return {game_code_base, std::max<u64>(game_code_end, game_code_base)};
}

u64 table_bytes(u64 n) {
    return 4 + 8 * n;
}

}  // namespace

int state_range_add(MemRange* list, int count, u64 start, u64 end) {
    const CodeRange code = code_range();
    auto add = [&](u64 a, u64 b) {
        if (count < state_mem_range_limit && a < b) list[count++] = MemRange{u32(a), u32(b - a)};
    };
    if (start >= end) return count;
    if (end <= code.start || start >= code.end || code.start == code.end) {
        add(start, end);
        return count;
    }
    if (start < code.start) add(start, code.start);
    if (code.end < end) add(code.end, end);
    return count;
}

int state_memory_ranges(MemRange out[state_mem_range_limit]) {
    int count = 0;
    u64 run_start = 0, run_end = 0;
    for (u64 g = 0; g <= guest_mem_granule_count && count < state_mem_range_limit; g++) {
        const u64 at = g * guest_mem_granule;
        const bool committed = g < guest_mem_granule_count && guest_mem_is_committed(u32(at));
        if (committed && run_end == at && run_end - run_start < range_size_limit) {
            run_end = at + guest_mem_granule;
            continue;
        }
        count = state_range_add(out, count, run_start, run_end);
        run_start = at;
        run_end = committed ? at + guest_mem_granule : at;
    }
    return count;
}

u64 state_mem_bytes() {
    const int n = state_memory_ranges(g_save_ranges);
    u64 total = table_bytes(u64(n));
    for (int i = 0; i < n; i++) total += g_save_ranges[i].size;
    return total;
}

void state_write_mem(StateBuffer* out) {
    const int n = state_memory_ranges(g_save_ranges);
    u32 waited[state_mem_arbiter_words];
    const int words = kernel_state_arbiter_words(waited, state_mem_arbiter_words);
    u64 total = 0;
    for (int i = 0; i < n; i++) total += g_save_ranges[i].size;
    // One block for the whole section: its bytes are copied once, never moved.
    state_buf_reserve(out, table_bytes(u64(n)) + total);
    const u32 count = u32(n);
    state_buf_append(out, &count, 4);
    state_buf_append(out, g_save_ranges, u64(n) * sizeof(MemRange));
    for (int i = 0; i < n && !out->failed; i++) {
        const MemRange& r = g_save_ranges[i];
        const u64 p = out->size;
        state_buf_append(out, guest_mem_base + r.address, r.size);
        if (out->failed) break;
        for (int k = 0; k < words; k++) {
            const u32 w = waited[k];
            // The whole word inside the range: one that runs past its end
            // (or past the top of the space) is saved as it is.
            if (w >= r.address && u64(r.address) + r.size >= u64(w) + 4) {
                u32 v;
                std::memcpy(&v, out->data + p + (w - r.address), 4);
                v++;
                std::memcpy(out->data + p + (w - r.address), &v, 4);
            }
        }
    }
    std::fprintf(stderr, "state: %d memory ranges, %.1f MiB\n", n, f64(total) / 1048576.0);
}

int state_check_mem(const StateReader& in) {
    if (in.damaged || in.size < 4) return -1;
    u32 n;
    std::memcpy(&n, in.base, 4);
    if (n > state_mem_read_limit || in.size < table_bytes(n)) return -1;
    u64 sum = 0;
    for (u32 i = 0; i < n; i++) {
        MemRange r;
        std::memcpy(&r, in.base + table_bytes(i), sizeof r);
        if (u64(r.address) + r.size > guest_mem_size) return -1;
        sum += r.size;
    }
    return sum == in.size - table_bytes(n) ? 0 : -1;
}

int state_read_mem(StateReader* in) {
    // Checked whole before anything is given back: a damaged or short body
    // leaves the running game's memory as it is.
    if (state_check_mem(*in) != 0) {
        in->damaged = 1;
        std::fprintf(stderr, "state: the memory section is damaged: guest memory was left as it was\n");
        return -1;
    }
    u32 n = 0;
    state_read(in, &n, 4);
    const u8* table = in->base + in->position;
    in->position += u64(n) * sizeof(MemRange);

    // What the state does not hold reads as zeros: granules that no saved
    // range meets are given back, the others are cleared and then filled.
    static u64 meets[guest_mem_granule_count / 64];
    std::memset(meets, 0, sizeof meets);
    for (u32 i = 0; i < n; i++) {
        MemRange r;
        std::memcpy(&r, table + 8 * u64(i), sizeof r);
        if (r.size == 0) continue;
        for (u64 g = r.address / guest_mem_granule; g <= (u64(r.address) + r.size - 1) / guest_mem_granule; g++)
            meets[g / 64] |= u64(1) << (g % 64);
    }
    const int now = state_memory_ranges(g_load_ranges);
    for (int i = 0; i < now; i++) {
        const MemRange& r = g_load_ranges[i];
        const u64 end = u64(r.address) + r.size;
        for (u64 at = r.address; at < end;) {
            const u64 g = at / guest_mem_granule;
            const u64 to = std::min<u64>((g + 1) * guest_mem_granule, end);
            if (meets[g / 64] >> (g % 64) & 1)
                std::memset(guest_mem_base + at, 0, size_t(to - at));
            else
                guest_mem_decommit(u32(at), to - at);
            at = to;
        }
    }
    for (u32 i = 0; i < n; i++) {
        MemRange r;
        std::memcpy(&r, table + 8 * u64(i), sizeof r);
        guest_mem_commit(r.address, r.size);
        state_read(in, guest_mem_base + r.address, r.size);
    }
    // Every cache of guest bytes (textures, targets) takes them anew.
    guest_mem_mark_all_written();
    return 0;
}
