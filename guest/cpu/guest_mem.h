// Guest memory: the game's 4 GiB address space as one host reservation, a
// guest address being the offset from its start. 64 KiB granules are
// committed on first touch (or before the emulation copies data in); the page
// table turns guest pages into host addresses for the native code; the page
// write generations tell caches whether the emulation rewrote guest bytes.
#pragma once
#include <atomic>
#include <vector>

#include "guest/cpu.h"
#include "platform/types.h"

constexpr u64 guest_mem_size = 0x100000000ull;  // the whole u32 range
constexpr u32 guest_mem_granule = 0x10000;      // committed at once, from the reservation's start
constexpr u32 guest_mem_granule_count = u32(guest_mem_size / guest_mem_granule);
constexpr u32 guest_page_size = 0x1000;
constexpr u32 guest_page_count = u32(guest_mem_size / guest_page_size);
// Reserved after the 4 GiB and never committed, so that an access that runs
// past the top of the space (a wide access at 0xFFFFFFFF) faults instead of
// reaching whatever the host keeps there.
constexpr u64 guest_mem_guard = 0x10000;
static_assert(guest_page_count == 1048576, "one page table entry per 4 KiB guest page");

// Start of the reservation; guest address A lives at guest_mem_base + A.
extern u8* guest_mem_base;
// Entry i: guest_mem_base + i * 4096 (filled by guest_mem_build_page_table).
extern u64 guest_page_table[guest_page_count];

// Reserves the space (nothing committed) and installs the first-touch fault
// handler: 0, or -1 when the reservation fails (nothing is installed then).
// Calling it again once it has succeeded does nothing and answers 0.
int guest_mem_reserve();
// The first-touch handler: commits the granule that holds a faulting host
// address inside the space and answers true; anything else (an address
// outside, the guard, an instruction fetch) it leaves to the crash report.
bool guest_mem_fault_handler(u64 host_address, bool is_fetch);
// Commits every granule that meets [address, address + length), the end
// clamped to 4 GiB. A failed commit is not reported. The system's own calls
// (a file read into a guest buffer) do not fault on untouched memory but
// fail, so the emulation commits a range before it hands it to them.
void guest_mem_commit(u32 address, u64 length);
// Gives back every committed granule that lies wholly inside [address,
// address + length), the end clamped to 4 GiB; the committed bytes of the
// granules it only meets are set to zero. Either way the range reads as zero
// bytes afterwards (a granule given back commits again at its next touch).
// Only while no guest code runs (the quick load).
void guest_mem_decommit(u32 address, u64 length);
// Fills the page table (the native-code module's loader calls it).
void guest_mem_build_page_table();
// Tests, with nothing else touching guest memory: every committed granule
// given back (it reads as zeros again once touched), the page table filled
// afresh, and all of memory counted as written. The reservation stays.
void guest_mem_reset_for_test();

// The host address of [address, address + length) when the whole range lies
// inside the guest space, else nullptr. Every range that the game chooses
// (buffers, copies, transfers) goes through this before host code touches it.
u8* guest_mem_range(u32 address, u64 length);

// The record of committed granules.
struct GuestRange {
    u32 start;
    u64 length;
};
bool guest_mem_is_committed(u32 address);
u32 guest_mem_committed_granules();
// The committed granules as runs, in address order.
std::vector<GuestRange> guest_mem_committed_ranges();

// The accessors every CpuContext carries.
u32 guest_mem_read8(CpuContext* ctx, u32 address);
u32 guest_mem_read16(CpuContext* ctx, u32 address);
u32 guest_mem_read32(CpuContext* ctx, u32 address);
void guest_mem_write8(CpuContext* ctx, u32 address, u32 value);
void guest_mem_write16(CpuContext* ctx, u32 address, u32 value);
void guest_mem_write32(CpuContext* ctx, u32 address, u32 value);
// 1 when the word held expected (it now holds desired), else 0 and unchanged.
u32 guest_mem_cas32(CpuContext* ctx, u32 address, u32 desired, u32 expected);
u32 guest_mem_cas64(CpuContext* ctx, u32 address, u64 desired, u64 expected);

// Page write generations. A cache reads guest_mem_generation when it copies
// guest bytes; guest_mem_written_since on that range with that value later
// answers 1 when the emulation has marked a write there since (or everything
// counts as written).
void guest_mem_mark_written(u32 start, u32 end);
void guest_mem_mark_all_written();
// The newest generation handed out: read inline, because the interpreter
// asks it between two blocks of guest code.
extern std::atomic<u32> guest_mem_generation_counter;
inline u32 guest_mem_generation() {
    return guest_mem_generation_counter.load(std::memory_order_acquire);
}
int guest_mem_written_since(u32 start, u32 end, u32 generation);
