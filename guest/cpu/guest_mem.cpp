#include "guest/cpu/guest_mem.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/crash.h"
#include "platform/vmem.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's annotation (its run time defines it).
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address, unsigned long size,
                                        const char* description);
#endif

u8* guest_mem_base = nullptr;
alignas(64) u64 guest_page_table[guest_page_count];
std::atomic<u32> guest_mem_generation_counter{1};

namespace {

std::mutex g_reserve_mutex;
// One bit per granule, set once the granule is committed. Written from the
// fault handler, so only lock-free atomics.
constexpr u32 committed_words = guest_mem_granule_count / 64;
std::atomic<u64> g_committed[committed_words];
static_assert(std::atomic<u64>::is_always_lock_free, "the fault handler sets committed bits");

// The all-written generation and the page entries are plain 32-bit stores and
// loads (relaxed atomics): a reader sees the old or the new value, and a
// missed new stamp shows at the next test.
std::atomic<u32> g_all_written{0};
std::atomic<u32*> g_page_gens{nullptr};

bool granule_committed(u32 granule) {
    return (g_committed[granule / 64].load(std::memory_order_acquire) >> (granule % 64)) & 1;
}

bool commit_granule(u32 granule) {
    if (!plat::vmem_commit(guest_mem_base + u64(granule) * guest_mem_granule, guest_mem_granule)) return false;
    g_committed[granule / 64].fetch_or(u64(1) << (granule % 64), std::memory_order_release);
    return true;
}

bool on_fault(u64 address, plat::Access access) {
    return guest_mem_fault_handler(address, access == plat::Access::Execute);
}

// The generation table, made on first use; nullptr when it cannot be.
u32* page_gens() {
    u32* table = g_page_gens.load(std::memory_order_acquire);
    if (table) return table;
    u32* mine = static_cast<u32*>(std::calloc(guest_page_count, sizeof(u32)));
    if (!mine) return nullptr;
    u32* expected = nullptr;
    if (g_page_gens.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
    std::free(mine);
    return expected;
}

u32 take_generation() {
    return guest_mem_generation_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace

int guest_mem_reserve() {
    std::lock_guard<std::mutex> lock(g_reserve_mutex);
    if (guest_mem_base) return 0;
    void* p = plat::vmem_reserve(guest_mem_size + guest_mem_guard);
    if (!p) return -1;
    if (!plat::crash_add_fault_hook(on_fault)) {
        plat::vmem_release(p, guest_mem_size + guest_mem_guard);
        return -1;
    }
    guest_mem_base = static_cast<u8*>(p);
#if defined(__SANITIZE_THREAD__)
    // Guest memory is the handheld's memory, which the game's threads share
    // with the devices (the GPU's transfers and lists, the DSP, the input
    // and GSP blocks, the screens read out) as they do on the handheld: the
    // game orders its side through the kernel's objects and the interrupts,
    // and a device field the host reads as the game writes it is a value of
    // the game's. Host state never lives there; what the host changes in
    // place beside the game (the GSP interrupt queues' headers) it changes
    // with atomics. Races on these bytes are the game's, not the program's.
    AnnotateBenignRaceSized(__FILE__, __LINE__, guest_mem_base, guest_mem_size, "guest memory");
#endif
    return 0;
}

bool guest_mem_fault_handler(u64 host_address, bool is_fetch) {
    u8* base = guest_mem_base;
    if (!base) return false;
    u64 start = u64(reinterpret_cast<uintptr_t>(base));
    if (host_address < start || host_address - start >= guest_mem_size) return false;
    // Guest memory is never executable: committing again would only fault again.
    if (is_fetch) return false;
    // Two threads may fault on one granule; committing it twice is harmless.
    return commit_granule(u32((host_address - start) / guest_mem_granule));
}

void guest_mem_commit(u32 address, u64 length) {
    if (length == 0 || !guest_mem_base) return;
    u64 end = u64(address) + length;
    if (end > guest_mem_size || end < address) end = guest_mem_size;
    u32 first = address / guest_mem_granule;
    u32 last = u32((end - 1) / guest_mem_granule);
    for (u32 g = first; g <= last; g++) {
        if (!granule_committed(g)) commit_granule(g);
    }
}

void guest_mem_decommit(u32 address, u64 length) {
    if (length == 0 || !guest_mem_base) return;
    u64 end = u64(address) + length;
    if (end > guest_mem_size) end = guest_mem_size;
    for (u64 g = address / guest_mem_granule; g * guest_mem_granule < end; g++) {
        const u32 granule = u32(g);
        if (!granule_committed(granule)) continue;
        const u64 from = std::max<u64>(g * guest_mem_granule, address);
        const u64 to = std::min<u64>((g + 1) * guest_mem_granule, end);
        if (to - from == guest_mem_granule &&
            plat::vmem_decommit(guest_mem_base + g * guest_mem_granule, guest_mem_granule)) {
            g_committed[granule / 64].fetch_and(~(u64(1) << (granule % 64)), std::memory_order_release);
            continue;
        }
        std::memset(guest_mem_base + from, 0, size_t(to - from));
    }
}

void guest_mem_build_page_table() {
    for (u32 i = 0; i < guest_page_count; i++)
        guest_page_table[i] = u64(reinterpret_cast<uintptr_t>(guest_mem_base)) + u64(i) * guest_page_size;
}

void guest_mem_reset_for_test() {
    if (!guest_mem_base) return;
    for (u32 w = 0; w < committed_words; w++) {
        const u64 bits = g_committed[w].exchange(0, std::memory_order_acq_rel);
        for (u32 b = 0; b < 64; b++)
            if (bits >> b & 1)
                plat::vmem_decommit(guest_mem_base + (u64(w) * 64 + b) * guest_mem_granule, guest_mem_granule);
    }
    guest_mem_build_page_table();
    guest_mem_mark_all_written();
}

u8* guest_mem_range(u32 address, u64 length) {
    if (!guest_mem_base || length > guest_mem_size - address) return nullptr;
    return guest_mem_base + address;
}

bool guest_mem_is_committed(u32 address) {
    return granule_committed(address / guest_mem_granule);
}

u32 guest_mem_committed_granules() {
    u32 n = 0;
    for (u32 i = 0; i < committed_words; i++) n += u32(__builtin_popcountll(g_committed[i].load()));
    return n;
}

std::vector<GuestRange> guest_mem_committed_ranges() {
    std::vector<GuestRange> out;
    for (u32 g = 0; g < guest_mem_granule_count; g++) {
        if (!granule_committed(g)) continue;
        u32 start = g * guest_mem_granule;
        if (!out.empty() && u64(out.back().start) + out.back().length == start)
            out.back().length += guest_mem_granule;
        else
            out.push_back({start, guest_mem_granule});
    }
    return out;
}

u32 guest_mem_read8(CpuContext*, u32 address) {
    return guest_mem_base[address];
}

u32 guest_mem_read16(CpuContext*, u32 address) {
    u16 v;
    std::memcpy(&v, guest_mem_base + address, sizeof v);
    return v;
}

u32 guest_mem_read32(CpuContext*, u32 address) {
    u32 v;
    std::memcpy(&v, guest_mem_base + address, sizeof v);
    return v;
}

void guest_mem_write8(CpuContext*, u32 address, u32 value) {
    guest_mem_base[address] = u8(value);
}

void guest_mem_write16(CpuContext*, u32 address, u32 value) {
    u16 v = u16(value);
    std::memcpy(guest_mem_base + address, &v, sizeof v);
}

void guest_mem_write32(CpuContext*, u32 address, u32 value) {
    std::memcpy(guest_mem_base + address, &value, sizeof value);
}

// Guest code only compares and swaps aligned words (an unaligned exclusive
// access faults on the handheld), so the host's locked compare-and-exchange
// applies as it is.
u32 guest_mem_cas32(CpuContext*, u32 address, u32 desired, u32 expected) {
    auto* p = reinterpret_cast<u32*>(guest_mem_base + address);
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

u32 guest_mem_cas64(CpuContext*, u32 address, u64 desired, u64 expected) {
    auto* p = reinterpret_cast<u64*>(guest_mem_base + address);
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

void guest_mem_mark_written(u32 start, u32 end) {
    u32* table = page_gens();
    u32 g = take_generation();
    if (!table) {
        // Without the table every page counts as written: only cache misses.
        g_all_written.store(g, std::memory_order_relaxed);
        return;
    }
    if (start >= end) return;
    for (u32 p = start >> 12; p <= (end - 1) >> 12; p++) __atomic_store_n(&table[p], g, __ATOMIC_RELAXED);
}

void guest_mem_mark_all_written() {
    g_all_written.store(take_generation(), std::memory_order_relaxed);
}

int guest_mem_written_since(u32 start, u32 end, u32 generation) {
    if (generation < g_all_written.load(std::memory_order_relaxed)) return 1;
    u32* table = page_gens();
    if (!table) return 1;
    if (start >= end) return 0;
    for (u32 p = start >> 12; p <= (end - 1) >> 12; p++)
        if (__atomic_load_n(&table[p], __ATOMIC_RELAXED) > generation) return 1;
    return 0;
}
