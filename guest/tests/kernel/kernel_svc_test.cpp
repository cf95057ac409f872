// The svc calls through kernel_svc: memory, threads, sleeps, the clock,
// requests to services, debug output and the calls that end the program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/kernel/kernel.h"
#include "guest/services/service.h"
#include "kernel_svc_support.h"
#include "platform/system.h"

using namespace ksvc;

namespace {

// Drives kernel_svc with register contexts and compares the answer registers, guest memory, kernel
// objects and stderr text with expected values. A test calls an svc either from its own host
// thread through call(), or from a guest thread that spawn() starts on a small program of svc
// steps whose results are read back from guest memory. Tests that depend on elapsed time run on a
// fake clock they advance themselves. Where a guest thread must be at a known place, the test
// first waits until it is blocked in a given svc, and only then changes what that thread will see.
// The calls that end the program run in child processes, judged by exit status and message.
constexpr u32 svc_control_memory = 0x01, svc_query_memory = 0x02, svc_exit_process = 0x03, svc_create_thread = 0x08,
              svc_sleep = 0x0A, svc_get_priority = 0x0B, svc_set_priority = 0x0C, svc_create_event = 0x17,
              svc_signal_event = 0x18, svc_create_block = 0x1E, svc_map_block = 0x1F, svc_arbitrate = 0x22,
              svc_wait1 = 0x24, svc_wait_n = 0x25, svc_tick = 0x28, svc_system_info = 0x2A, svc_process_info = 0x2B,
              svc_connect = 0x2D, svc_request = 0x32, svc_open_process = 0x33, svc_thread_id = 0x37,
              svc_resource_limit = 0x38, svc_limit_values = 0x3A, svc_break = 0x3C, svc_debug_string = 0x3D;
// Both commits share the low value 3. The added 0x10000 picks the linear area, where the first
// answer is 0x14000000 instead of the heap's 0x08000000.
constexpr u32 commit = 3, commit_linear = 0x10003, release = 1;
// Passed twice, as the low and high word of a 64-bit timeout, which makes it -1: wait without a
// deadline.
constexpr u32 forever = 0xFFFFFFFF;

// For tests whose results do not depend on exact times; waits between real host threads run on the
// host's clock here.
class Svc : public OnHostClock {};
class SvcOnFakeClock : public OnFakeClock {};

// The fields stand in the order of the answer registers r1 to r4, and the defaulted comparison
// lets one EXPECT_EQ check the four together. A gap between regions has permission 0 and state 0.
struct Query {
    u32 base, size, permission, state;
    bool operator==(const Query&) const = default;
};

// The address goes in r2; r0 and r1 are only overwritten by the answer. r5 has to come back as 0
// for regions and gaps alike, so it is checked here and left out of Query.
Query query(u32 address) {
    CpuContext c = call(svc_query_memory, {0, 0, address});
    EXPECT_EQ(c.r[0], kernel_result_ok);
    EXPECT_EQ(c.r[5], 0u);
    return {c.r[1], c.r[2], c.r[3], c.r[4]};
}

// Fills r0 to r4 with operation, address, 0, size and permission 3, and returns the address from
// r1. It expects success, so refused calls have to go through kernel_svc directly.
u32 control(u32 op, u32 addr0, u32 size) {
    CpuContext c = call(svc_control_memory, {op, addr0, 0, size, 3});
    EXPECT_EQ(c.r[0], kernel_result_ok);
    return c.r[1];
}

// Type 0 with parameter 1 answers the bytes in use in r1. Only the low word is returned, which is
// enough for the sizes used here.
u32 memory_in_use() {
    return call(svc_system_info, {0, 0, 1}).r[1];
}

// Writes exactly text.size() bytes and adds no terminator. A caller that needs a zero-terminated
// name appends '\0' itself, and a text may hold zero bytes in its middle.
void put_text(u32 address, const std::string& text) {
    for (size_t i = 0; i < text.size(); i++) guest_mem_write8(nullptr, address + u32(i), u8(text[i]));
}

// The tick comes back in two halves, the low word in r0 and the high word in r1. After ten hours
// it is 9652026816000, so r1 is 2247 and r0 alone would be far off.
u64 tick_now() {
    CpuContext c = call(svc_tick, {});
    return u64(c.r[0]) | u64(c.r[1]) << 32;
}

// Counts line ends, not pieces of text: a last line without its '\n' adds nothing, so a count of 1
// also shows that the message was finished.
int lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The test's own polling takes the kernel lock for a moment at a time; a
// caller that held it itself would never see it free.
bool lock_comes_free() {
    // The ten-second limit turns a lock that stays taken into a failed check instead of a hung
    // test.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!kernel_mutex().try_lock()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
    }
    // Taking the lock was only the proof that it could be taken. It is given back at once, because
    // the svc that runs the handler goes on to use the kernel afterwards.
    kernel_mutex().unlock();
    return true;
}

}  // namespace

// Traces the addresses handed out from an empty start. The order of the commits matters, since
// each expected address follows from the sizes before it.
TEST_F(Svc, ControlMemoryHandsOutHeapAndLinearAddressesInWholePages) {
    EXPECT_EQ(memory_in_use(), 0u);
    // 0x1800 bytes take two pages, 0x2000, so the next linear commit starts at 0x14002000.
    EXPECT_EQ(control(commit_linear, 0, 0x1800), 0x14000000u);
    EXPECT_EQ(control(commit_linear, 0, 0x1000), 0x14002000u);
    // Side by side with the same permission and state: one region.
    EXPECT_EQ(query(0x14000000), (Query{0x14000000, 0x3000, 3, 7}));

    EXPECT_EQ(control(commit, 0, 0x1800), 0x08000000u);
    // Sixteen bytes still take a whole page when the kernel picks the address: 0x2000 from the
    // first commit and 0x1000 from this one give the region of 0x3000 checked next.
    EXPECT_EQ(control(commit, 0, 0x10), 0x08002000u);
    EXPECT_EQ(query(0x08002000), (Query{0x08000000, 0x3000, 3, 5}));
    // At an address: the heap's end follows it, unrounded.
    EXPECT_EQ(control(commit, 0x09000000, 0x10), 0x09000000u);
    // The commit before ended at 0x09000000 + 0x10, and the next one without an address starts
    // right there, off any page boundary.
    EXPECT_EQ(control(commit, 0, 0x1000), 0x09000010u);
    // The heap counts from its start to its end, including the hole between 0x08003000 and
    // 0x09000000 that was not committed. The end is 0x09000010 + 0x1000 = 0x09001010, and the
    // linear area adds its 0x3000.
    EXPECT_EQ(memory_in_use(), 0x3000u + (0x09001010u - 0x08000000u));
    EXPECT_EQ(call(svc_process_info, {0, 0, 2}).r[1], memory_in_use());

    // Freeing zeroes the memory and leaves the regions.
    for (u32 a = 0x08000000; a < 0x08003000; a += 0x400) guest_mem_write32(nullptr, a, 0xAABBCCDD);
    // The release covers the second and third page. The marker at 0x08000C00, the last one written
    // in the first page, has to survive, which shows that the zeroing starts no earlier than
    // asked.
    EXPECT_EQ(control(release, 0x08001000, 0x2000), 0x08001000u);
    EXPECT_EQ(guest_mem_read32(nullptr, 0x08000C00), 0xAABBCCDDu);
    for (u32 a = 0x08001000; a < 0x08003000; a += 0x400) EXPECT_EQ(guest_mem_read32(nullptr, a), 0u) << a;
    EXPECT_EQ(query(0x08002000), (Query{0x08000000, 0x3000, 3, 5}));
    // Any other operation answers its address.
    EXPECT_EQ(control(4, 0x0A000000, 0x1000), 0x0A000000u);
}

// Regions are rounded to pages, joined when they touch and agree in permission and state, and cut
// at the top of the address space. An address in none of them answers the gap up to its
// neighbours.
TEST_F(Svc, QueryMemoryGivesTheRegionOrTheGapAroundTheAddress) {
    // With no region recorded there are no neighbours to measure a gap from, and the whole answer
    // is 0.
    EXPECT_EQ(query(0x00100000), (Query{0, 0, 0, 0}));
    kernel_memory_add_region(0x100000, 0x1000, 5, 4);
    // The 0x800 bytes round up to a page and join the region before: 0x100000 with size 0x2000.
    // The first case asks for 0x101800, which lies only in the rounded part.
    kernel_memory_add_region(0x101000, 0x800, 5, 4);
    kernel_memory_add_region(0x200000, 0x1000, 3, 5);
    kernel_memory_add_region(0x102000, 0x1000, 1, 4);    // follows, but reads only
    kernel_memory_add_region(0x300000, 0, 3, 5);         // nothing
    kernel_memory_add_region(0xFFFFF000, 0x2000, 3, 5);  // cut at the top
    struct Case {
        u32 address;
        Query expected;
    } cases[] = {
        {0x101800, {0x100000, 0x2000, 5, 4}},
        {0x102FFF, {0x102000, 0x1000, 1, 4}},
        {0x150000, {0x103000, 0x200000 - 0x103000, 0, 0}},
        {0x000010, {0, 0x100000, 0, 0}},
        {0x300000, {0x201000, 0xFFFFF000 - 0x201000, 0, 0}},
        {0xFFFFFFFF, {0xFFFFF000, 0x1000, 3, 5}},
    };
    // The gap cases follow from the neighbours: 0x150000 lies between the end at 0x103000 and the
    // start at 0x200000. Around 0x300000 the gap runs from 0x201000 to 0xFFFFF000, so the empty
    // region left no trace. The last region ends at 2^32, which a u32 cannot hold, and its last
    // byte must still be found.
    for (const Case& c : cases) EXPECT_EQ(query(c.address), c.expected) << std::hex << c.address;
    EXPECT_EQ(kernel_memory_state_at(0x100FFF), 4u);
    EXPECT_EQ(kernel_memory_state_at(0x250000), 0u);
    u32 addresses[8], sizes[8], states[8];
    // Six regions were added; one joined its neighbour and one was empty, which leaves four. They
    // come in the order they were added, not by address: index 1 is 0x200000 with state 5,
    // although 0x102000 lies below it.
    ASSERT_EQ(kernel_memory_regions(addresses, sizes, states, 8), 4);
    EXPECT_EQ(addresses[3], 0xFFFFF000u);
    EXPECT_EQ(sizes[0], 0x2000u);
    EXPECT_EQ(states[1], 5u);
}

// Each case starts inside the 32-bit space and runs over its end, so a sum computed in 32 bits
// would wrap to a small address and look valid.
TEST_F(Svc, EveryGameRangeOutsideTheGuestSpaceIsRefusedWithOneLine) {
    u32 block = call(svc_create_block, {0, 0x10000000, 0x200}).r[1];
    // Creating a block that reaches past the top is accepted; the refusal comes when
    // MapMemoryBlock would have to copy its 0x200 bytes.
    u32 high_block = call(svc_create_block, {0, 0xFFFFFF00, 0x200}).r[1];
    // Fills the last 16 bytes of the space; the loop ends when the address wraps from 0xFFFFFFFF
    // to 0. The search for the name's terminator then reaches the top without finding one.
    for (u32 a = 0xFFFFFFF0; a != 0; a++) guest_mem_write8(nullptr, a, 'x');  // a name without its end
    // The overruns in numbers: two handles of 4 bytes at 0xFFFFFFFC need 8 where 4 are left; a
    // word at 0xFFFFFFFE needs 4 where 2 are left; two limit values of 8 bytes at 0xFFFFFFF8 need
    // 16 where 8 are left; the block of 0x200 bytes has only 0x80 left at 0xFFFFFF80.
    struct Case {
        const char* name;
        u32 svc;
        std::vector<u32> regs;
    } cases[] = {
        {"ControlMemory commit", svc_control_memory, {commit, 0xFFFFF000, 0, 0x2000}},
        {"ControlMemory free", svc_control_memory, {release, 0xFFFFF000, 0, 0x2000}},
        {"MapMemoryBlock to the top", svc_map_block, {block, 0xFFFFFF80}},
        {"MapMemoryBlock from the top", svc_map_block, {high_block, 0x10000000}},
        {"WaitSynchronizationN", svc_wait_n, {0, 0xFFFFFFFC, 2, 0, 0}},
        {"ArbitrateAddress", svc_arbitrate, {0, 0xFFFFFFFE, 1, 5, 0, 0}},
        {"OutputDebugString", svc_debug_string, {0xFFFFFF00, 0x200}},
        {"GetResourceLimitCurrentValues", svc_limit_values, {0xFFFFFFF8, 0, 0x00600000, 2}},
        {"ConnectToPort", svc_connect, {0, 0xFFFFFFF0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CpuContext r;
        std::string err = stderr_of([&] {
            CpuContext ctx;
            // The registers come from a table, so the context is filled by hand. Clearing it first
            // makes the registers a case does not name 0 instead of leftover stack contents.
            std::memset(&ctx, 0, sizeof ctx);
            for (size_t i = 0; i < c.regs.size(); i++) ctx.r[i] = c.regs[i];
            kernel_svc(&ctx, c.svc, call_site);
            r = ctx;
        });
        // A refusal is an answer to the game, not the end of the program: the svc returns, the
        // result says invalid address and one line on stderr tells about it.
        EXPECT_EQ(r.r[0], kernel_result_invalid_address);
        EXPECT_EQ(lines(err), 1) << err;
        EXPECT_NE(err.find("lies outside the guest's memory"), std::string::npos) << err;
    }
    // Nothing moved.
    EXPECT_EQ(object(block)->address, 0x10000000u);
    EXPECT_EQ(object(high_block)->address, 0xFFFFFF00u);
    // The refused commit was not counted either, so the check comes before the bookkeeping or is
    // undone with it.
    EXPECT_EQ(memory_in_use(), 0u);
}

// A mapping to a new address copies the contents and changes the recorded address together; the
// game and the services that share the block both go by that address.
TEST_F(Svc, MapMemoryBlockMovesTheBlockWithItsBytes) {
    u32 block = call(svc_create_block, {0, 0x10000000, 0x100}).r[1];
    EXPECT_EQ(object(block)->kind, u32(kernel_kind_shmem));
    // Each word gets a value of its own, from 0x1000 to 0x10FC, so a copy that is shifted or cut
    // short shows up at the word where it goes wrong.
    for (u32 i = 0; i < 0x100; i += 4) guest_mem_write32(nullptr, 0x10000000 + i, 0x1000 + i);
    EXPECT_EQ(call(svc_map_block, {block, 0x10100000}).r[0], kernel_result_ok);
    EXPECT_EQ(object(block)->address, 0x10100000u);
    for (u32 i = 0; i < 0x100; i += 4) EXPECT_EQ(guest_mem_read32(nullptr, 0x10100000 + i), 0x1000 + i);
    // Address 0 or its own address: it stays.
    EXPECT_EQ(call(svc_map_block, {block, 0}).r[0], kernel_result_ok);
    EXPECT_EQ(call(svc_map_block, {block, 0x10100000}).r[0], kernel_result_ok);
    EXPECT_EQ(object(block)->address, 0x10100000u);
    // Address 0 for a new block is the default place.
    EXPECT_EQ(object(call(svc_create_block, {0, 0, 0x1000}).r[1])->address, 0x11000000u);
    // 0x1FFF is a handle number that no object was given, so there is no block to move.
    EXPECT_EQ(call(svc_map_block, {0x1FFF, 0x10200000}).r[0], kernel_result_invalid_handle);
}

// The input writer reads a block's address on the frame loop's thread
// without the kernel lock while the game maps the block (in one atomic load
// each, a race ThreadSanitizer sees): it sees the old place or the new one,
// never another.
TEST_F(Svc, ABlockMovedByMapMemoryBlockIsReadAtOnePlaceOrTheOther) {
    const u32 block = call(svc_create_block, {0, 0x10000000, 0x100}).r[1];
    // Looked up once, before the reader starts, so that the reader only follows this pointer and
    // does not touch the handle table.
    KernelObject* obj = object(block);
    std::atomic<bool> moving{true};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (moving.load()) {
            // Relaxed order is enough, because only the address value itself is checked and
            // nothing else is read on the strength of it.
            const u32 at = __atomic_load_n(&obj->address, __ATOMIC_RELAXED);
            if (at != 0x10000000 && at != 0x10100000) odd++;
        }
    });
    // Even rounds map to 0x10100000 and odd rounds back. The last round is 199, an odd one, so the
    // block ends at 0x10000000, as the final check expects.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(call(svc_map_block, {block, i % 2 ? 0x10000000u : 0x10100000u}).r[0], kernel_result_ok);
    // Has to come before the join, since the reader leaves its loop only when it sees the flag
    // cleared.
    moving = false;
    reader.join();
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(obj->address, 0x10000000u);
}

// Checks the same facts from both sides: what the guest thread is told about itself through the
// current-thread handle, and what another thread is told through the thread's own handle.
TEST_F(Svc, ThreadsMadeByCreateThreadRunTellTheirIdAndPriorityAndEndAWait) {
    Program p = program(
        {{svc_thread_id, {0, kernel_handle_current_thread}}, {svc_get_priority, {0, kernel_handle_current_thread}}});
    GuestThread* t = spawn(p, 0x2A);
    ASSERT_NE(t, nullptr);
    // Each slot has its own piece of thread-local memory at a fixed distance from the base, so the
    // register's value follows from the slot alone.
    EXPECT_EQ(t->context.tpidruro, kernel_tls_base + u32(t->slot) * kernel_tls_size);
    // The test's thread waits for the guest thread's end.
    EXPECT_EQ(call(svc_wait1, {t->handle, 0, forever, forever}).r[0], kernel_result_ok);
    EXPECT_TRUE(ended(t));
    // A thread's id is its slot plus 0x100, so the thread in slot 0 has id 0x100 and cannot be
    // confused with the 0 that a host thread gets below.
    EXPECT_EQ(result_r1(p, 0), u32(t->slot) + 0x100);
    EXPECT_EQ(result_r1(p, 1), 0x2Au);
    EXPECT_EQ(guest_mem_read32(nullptr, p.block + done_offset(p.steps)), 1u);

    // The thread has ended, but its handle still leads to its record, so id and priority can be
    // asked for and even set.
    EXPECT_EQ(call(svc_thread_id, {0, t->handle}).r[1], u32(t->slot) + 0x100);
    EXPECT_EQ(call(svc_thread_id, {0, kernel_handle_current_thread}).r[1], 0u);
    EXPECT_EQ(call(svc_set_priority, {t->handle, 5}).r[0], kernel_result_ok);
    EXPECT_EQ(t->priority, 5);
    EXPECT_EQ(call(svc_get_priority, {0, t->handle}).r[1], 5u);
    u32 e = call(svc_create_event, {0, 0}).r[1];
    // The handle is valid but names an event, and the priority calls need a thread. The answer is
    // the same as for a handle that does not exist.
    EXPECT_EQ(call(svc_set_priority, {e, 5}).r[0], kernel_result_invalid_handle);
    CpuContext bad = call(svc_get_priority, {0, e});
    EXPECT_EQ(bad.r[0], kernel_result_invalid_handle);
    // The failed call also writes a priority of 0, so the game does not read back whatever was in
    // r1.
    EXPECT_EQ(bad.r[1], 0u);
}

// Only processor 1 puts a thread beside the game's threads; -2 leaves it among them. The
// difference shows in the log line, the flag and the scheduling key.
TEST_F(Svc, AnInterpretedThreadForTheOtherCoreRunsBesideTheGameThreads) {
    for (u32 processor : {u32(-2), 1u}) {
        Program p = program({});
        CpuContext c;
        std::string err = stderr_of([&] {
            // r0 to r4 hold priority, entry, argument, stack top and processor.
            c = call(svc_create_thread, {20, p.entry, p.block, 0x00580000, processor});
        });
        GuestThread* t = object(c.r[1])->thread;
        EXPECT_NE(err.find("kernel: thread at 00"), std::string::npos) << err;
        EXPECT_EQ(err.find("other core") != std::string::npos, processor == 1) << err;
        EXPECT_EQ(t->beside, processor == 1 ? 1u : 0u);
        // A lower key is more urgent. Beside the game 64 is added, so priority 20 becomes 84 and
        // such a thread gives way to game threads of larger priority numbers.
        EXPECT_EQ(kernel_thread_key(t), processor == 1 ? 84 : 20);
        // Both rounds use the same stack top, so the first thread has to end before the second one
        // starts.
        ASSERT_TRUE(wait_until([&] { return ended(t); }));
    }
}

// Registers start with 7 where a case wants to see whether they are written: an expected 7 means
// the svc leaves the register alone, an expected 0 that it clears it.
TEST_F(Svc, TheSvcsThatOnlyAnswer) {
    struct Case {
        u32 svc;
        std::vector<u32> regs;
        std::vector<u32> expected;  // r0, r1, ...
    } cases[] = {
        {0x0D, {7, 7}, {0, 0}},
        {0x0E, {7, 7}, {0, 7}},
        {0x0F, {7, 7}, {0, 0}},
        {0x10, {7, 7}, {0, 7}},
        {0x11, {7, 7}, {0, 7}},
        {0x20, {7, 7}, {0, 7}},
        {0x29, {7, 7, 7}, {0, 0, 0}},
        {0x2C, {7, 7}, {0, 0}},
        {0x35, {7, 7}, {0, 0x28}},
        {svc_process_info, {7, 7, 20}, {0, 0x0C000000, 0}},
        {svc_process_info, {7, 7, 5}, {0, 0, 0}},
        {svc_system_info, {7, 1, 1}, {0, 0, 0}},
        {0x70, {7, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
    };
    // They change nothing of the kernel's: no handle is taken, no region
    // recorded, no memory handed out.
    const u32 first_free = call(svc_create_event, {0, 0}).r[1];
    // Closes the event again, so its number is free. The next event must get the same number after
    // the loop; a handle taken by one of the svcs would shift it.
    call(0x23, {first_free});
    u32 addresses[4], sizes[4], states[4];
    const int regions = kernel_memory_regions(addresses, sizes, states, 4);
    for (const Case& c : cases) {
        CpuContext ctx;
        std::memset(&ctx, 0, sizeof ctx);
        for (size_t i = 0; i < c.regs.size(); i++) ctx.r[i] = c.regs[i];
        kernel_svc(&ctx, c.svc, call_site);
        // Only the registers a case lists are compared. For svc 0x70 these are r1 to r5 with
        // distinct values, which shows that nothing but r0 changes.
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ(ctx.r[i], c.expected[i]) << std::hex << c.svc << " r" << i;
    }
    EXPECT_EQ(call(svc_create_event, {0, 0}).r[1], first_free);
    EXPECT_EQ(kernel_memory_regions(addresses, sizes, states, 4), regions);
    EXPECT_EQ(memory_in_use(), 0u);
    u32 process = call(svc_open_process, {}).r[1];
    // Opening the process twice gives the same handle, while each request for the resource limit
    // below gives a new one.
    EXPECT_EQ(call(svc_open_process, {}).r[1], process);
    EXPECT_EQ(object(process)->kind, u32(kernel_kind_process));
    u32 limit = call(svc_resource_limit, {}).r[1];
    EXPECT_NE(call(svc_resource_limit, {}).r[1], limit);
    EXPECT_EQ(object(limit)->kind, u32(kernel_kind_reslimit));

    // Gives the limit that counts memory a value other than 0, so that it stands out among the
    // zeros.
    control(commit, 0, 0x3000);
    constexpr u32 values = 0x00600000, names = 0x00600100;
    for (u32 i = 0; i < 3; i++) {
        guest_mem_write32(nullptr, names + i * 4, i);  // name 1: the memory in use
        // Names are 4 bytes apart and values 8. Both words of each value are filled with a pattern
        // first, so a high word that is not written shows as 0xEEEEEEEE.
        guest_mem_write32(nullptr, values + i * 8, 0xEEEEEEEE);
        guest_mem_write32(nullptr, values + i * 8 + 4, 0xEEEEEEEE);
    }
    EXPECT_EQ(call(svc_limit_values, {values, limit, names, 3}).r[0], kernel_result_ok);
    std::vector<u32> got;
    for (u32 i = 0; i < 6; i++) got.push_back(guest_mem_read32(nullptr, values + i * 4));
    // Each value is low word first. Name 1 therefore fills words 2 and 3 with 0x3000 and 0, and
    // names 0 and 2 answer 0.
    EXPECT_EQ(got, (std::vector<u32>{0, 0, 0x3000, 0, 0, 0}));
}

// A guest thread sends the request, and the handler notes what it finds while it runs: its caller,
// the command buffer, the state of the lock and what the thread's record says about the call.
TEST_F(Svc, SendSyncRequestRunsTheSessionsHandlerOnTheCallingThreadWithoutTheKernelLock) {
    struct Seen {
        GuestThread* caller = nullptr;
        u32* buffer = nullptr;
        u32 header = 0;
        bool lock_free = false;
        u32 recorded_header = 0;
        const char* recorded_service = nullptr;
        u32 in_svc = 0;
    };
    // Static, because the handler captures nothing and can reach only objects of static lifetime.
    static Seen seen;
    // Also static: the session keeps a pointer to this entry. The handler copies the header before
    // it writes the reply over the same words.
    static ServiceEntry entry{"tst:u", [](GuestThread* caller, u32* buffer, KernelObject*) {
                                  seen.caller = caller;
                                  seen.buffer = buffer;
                                  seen.header = buffer[0];
                                  seen.lock_free = lock_comes_free();
                                  seen.recorded_header = caller ? caller->ipc_header : 0;
                                  seen.recorded_service = caller ? caller->service_name : nullptr;
                                  seen.in_svc = caller ? caller->in_svc : 0;
                                  buffer[0] = 0x00010040;
                                  buffer[1] = 0;
                              }};
    KernelObject* session = kernel_object_new(kernel_kind_session);
    session->service = &entry;
    u32 handle = kernel_handle_insert(session);
    // The command buffer lies in the thread's own memory, and its address is known only once the
    // thread has a slot. The gate holds the thread between its start and its request, so the test
    // can fill the buffer in between.
    u32 gate = call(svc_create_event, {0, 0}).r[1];
    Program p = program({{svc_wait1, {gate, 0, forever, forever}}, {svc_request, {handle}}});
    GuestThread* t = spawn(p);
    ASSERT_TRUE(wait_until([&] { return blocked_in(t, svc_wait1); }));
    // The command buffer starts 0x80 bytes into the thread's piece of memory.
    u32 buffer = kernel_tls_base + u32(t->slot) * kernel_tls_size + 0x80;
    guest_mem_write32(nullptr, buffer, 0x00010002);
    call(svc_signal_event, {gate});
    ASSERT_TRUE(wait_until([&] { return ended(t); }));
    EXPECT_EQ(result_r0(p, 1), kernel_result_ok);
    EXPECT_EQ(seen.caller, t);
    // The handler works on guest memory in place through a host pointer, so its reply needs no
    // copy back. The reads from guest memory below find it there.
    EXPECT_EQ(seen.buffer, reinterpret_cast<u32*>(guest_mem_base + buffer));
    EXPECT_EQ(seen.header, 0x00010002u);
    EXPECT_TRUE(seen.lock_free);
    EXPECT_EQ(seen.recorded_header, 0x00010002u);
    EXPECT_STREQ(seen.recorded_service, "tst:u");
    EXPECT_EQ(seen.in_svc, 1u);
    EXPECT_EQ(guest_mem_read32(nullptr, buffer), 0x00010040u);
    EXPECT_EQ(guest_mem_read32(nullptr, buffer + 4), 0u);

    // Not a session, or a session of no known service: a bad handle.
    KernelObject* orphan = kernel_object_new(kernel_kind_session);
    // Three ways to fail with one answer: a handle to an event, a session whose service was not
    // set, and a number without an object.
    for (u32 bad : {gate, kernel_handle_insert(orphan), 0x1FFFu}) {
        CpuContext c;
        std::string err = stderr_of([&] { c = call(svc_request, {bad}); });
        EXPECT_EQ(c.r[0], kernel_result_invalid_handle);
        char expected[80];
        std::snprintf(expected, sizeof expected, "kernel: SendSyncRequest on bad handle %x at %08x\n", bad, call_site);
        EXPECT_EQ(err, expected);
    }
}

// An unknown name is an ordinary answer to the game, with the handle register cleared. Names that
// run off the end of guest memory are the different case that answers an invalid address.
TEST_F(Svc, ConnectToPortOfANameNoServiceHasAnswersNoSuchPort) {
    put_text(0x00600000, std::string("nosuch:") + '\0');
    CpuContext c = call(svc_connect, {0, 0x00600000});
    EXPECT_EQ(c.r[0], kernel_result_no_port);
    EXPECT_EQ(c.r[1], 0u);
    put_text(0x00600000, std::string(100, 'a'));  // longer than any port's name
    EXPECT_EQ(call(svc_connect, {0, 0x00600000}).r[0], kernel_result_no_port);
}

TEST_F(Svc, ConnectToPortMakesASessionWithTheServiceAndTracesThePortsNameEscaped) {
    kernel_trace_on = true;
    put_text(0x00600000, std::string("srv:") + '\0');
    CpuContext c;
    std::string err = stderr_of([&] { c = call(svc_connect, {0, 0x00600000}); });
    EXPECT_EQ(c.r[0], kernel_result_ok);
    const KernelObject* session = object(c.r[1]);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->kind, u32(kernel_kind_session));
    // The handle holds the one reference, so closing it is what lets the session go.
    EXPECT_EQ(session->refs, 1u);
    EXPECT_EQ(session->service, svc_find_service("srv:"));
    char expected[64];
    // The -1 stands for the slot of a caller that is not a guest thread, here the test's own.
    std::snprintf(expected, sizeof expected, "[k-1] ConnectToPort(\"srv:\") -> %x\n", c.r[1]);
    EXPECT_EQ(err, expected);

    // The name is the game's text: a line end in it cannot start a line of its own.
    put_text(0x00600000, std::string("srv:\n[k0] ExitThread\x1b") + '\0');
    err = stderr_of([&] { c = call(svc_connect, {0, 0x00600000}); });
    // The switch is global. It is turned off before the checks, so that a failing one does not
    // leave tracing on for whatever runs later.
    kernel_trace_on = false;
    EXPECT_EQ(c.r[0], kernel_result_no_port);
    EXPECT_EQ(err, "[k-1] ConnectToPort(\"srv:\\x0a[k0] ExitThread\\x1b\") -> 0\n");
}

TEST_F(Svc, OutputDebugStringEscapesControlBytesSoGameTextStaysOnItsOwnLine) {
    // The zero byte is added as a single character, since a string literal passed whole would end
    // there. The length handed to the svc counts it, so the text must go on behind it.
    const std::string text = std::string("frame\nnative: hang\r\x01") + '\0' + "\x1b[2J\x7f\xc3\xa9 end";
    put_text(0x00600000, text);
    CpuContext c;
    std::string err = stderr_of([&] { c = call(svc_debug_string, {0x00600000, u32(text.size())}); });
    EXPECT_EQ(c.r[0], kernel_result_ok);
    // Bytes below 0x20 come out as \x and two digits. 0x7f and the two bytes of the accented
    // letter pass unchanged, so text beyond ASCII stays readable.
    EXPECT_EQ(err, "game: frame\\x0anative: hang\\x0d\\x01\\x00\\x1b[2J\x7f\xc3\xa9 end\n");

    put_text(0x00600000, std::string(1500, 'a'));
    err = stderr_of([&] { call(svc_debug_string, {0x00600000, 1500}); });
    // Of the 1500 bytes the first 1024 are printed, and the line still gets its end.
    EXPECT_EQ(err, "game: " + std::string(1024, 'a') + "\n");
}

TEST_F(SvcOnFakeClock, TheSystemTickIsExactAfterTenHours) {
    // Results are rounded down: 3 ns are 0.8 ticks and give 0, and one nanosecond short of a
    // second gives one tick less than the rate. The plain product of nanoseconds and rate outgrows
    // 64 bits at about 68.8024 seconds, so the rows of ten hours and more need a conversion that
    // does not rely on it.
    struct Case {
        u64 ns, ticks;
    } cases[] = {
        {0, 0},
        {3, 0},
        {999999999, 268111855},
        {1000000000, kernel_tick_rate},
        {68800000001, 18446095693},  // past the point where ns x rate leaves 64 bits
        {36000000000000, 9652026816000},
        {36000500000000, 9652160871928},
        {4611686018427387904, 1236447697689817172},
    };
    for (const Case& c : cases) EXPECT_EQ(kernel_ticks_from_ns(c.ns), c.ticks) << c.ns;
    fake_advance(36000000000000);  // ten hours of kernel time
    EXPECT_EQ(tick_now(), 9652026816000u);
    EXPECT_EQ(kernel_system_tick(), 9652026816000u);
}

// The game's own frame timers read the tick from one known call. For them the answer is the start
// of the current frame instead of the moment of the call, but only for a timer's first read in
// that frame; further reads see time pass.
TEST_F(SvcOnFakeClock, TheGamesFrameTimeReadSeesTheFrameStartOncePerTimerAndFrame) {
    // The game's call of its tick function, and that function's svc.
    guest_mem_write32(nullptr, 0x13C65C, 0xEB0186E1);
    guest_mem_write32(nullptr, 0x19E1EC, 0xEF000028);
    // Sets up what the kernel can see of that call: the svc's address, a return address just
    // behind the call at 0x13C65C, and the timer in r4, which tells one timer from another.
    auto frame_read = [](u32 timer) {
        CpuContext ctx;
        native_context_init(&ctx, 0x19E1F0);
        ctx.r[14] = 0x13C660;
        ctx.r[4] = timer;
        kernel_svc(&ctx, svc_tick, 0x19E1EC);
        return u64(ctx.r[0]) | u64(ctx.r[1]) << 32;
    };
    constexpr u64 period = 16666666;
    fake_advance(1000000000);
    kernel_vblank_time(period, 0);
    u64 start = kernel_ticks_from_ns(u64(fake_time()));
    // Moves the clock away from the frame start, so that the frame start and the real time are
    // different answers from here on.
    fake_advance(5000000);
    std::string err = stderr_of([&] { EXPECT_EQ(frame_read(7), start); });
    EXPECT_EQ(err, "native: the game's frame time follows the VBlanks (whole refreshes, #73)\n");
    EXPECT_EQ(frame_read(7), kernel_ticks_from_ns(u64(fake_time())));
    EXPECT_EQ(frame_read(9), start);  // another timer's first read
    EXPECT_GT(tick_now(), start);     // any other caller gets the real time
    // A whole period late the frame start is stale: the real time.
    fake_advance(period);
    // By now 5 ms plus a whole period have passed since the VBlank, so even the first read of a
    // new timer gets the real time.
    EXPECT_EQ(frame_read(11), kernel_ticks_from_ns(u64(fake_time())));
    // The next frame, 3 ms late.
    fake_advance(period);
    // The second argument says how late the VBlank was noticed. The frame start is that much
    // before now, not the moment of this call.
    kernel_vblank_time(period, 3000000);
    u64 next_start = kernel_ticks_from_ns(u64(fake_time()) - 3000000);
    // A new frame gives both timers their first read again, although each of them has read in the
    // frame before.
    EXPECT_EQ(frame_read(7), next_start);
    EXPECT_EQ(frame_read(9), next_start);
}

TEST_F(SvcOnFakeClock, WithoutTheGamesCallThereTheFrameTimeIsTheRealTime) {
    guest_mem_write32(nullptr, 0x19E1EC, 0xEF000028);  // the svc, but not the call
    fake_advance(1000000000);
    kernel_vblank_time(16666666, 0);
    fake_advance(5000000);
    CpuContext ctx;
    native_context_init(&ctx, 0x19E1F0);
    // The return address alone matches. The instruction at the calling address is not there, so
    // the kernel must not treat this as the frame timer's read.
    ctx.r[14] = 0x13C660;
    std::string err = stderr_of([&] { kernel_svc(&ctx, svc_tick, 0x19E1EC); });
    EXPECT_EQ(err, "native: the game's frame time is the real time\n");
    EXPECT_EQ(u64(ctx.r[0]) | u64(ctx.r[1]) << 32, kernel_ticks_from_ns(u64(fake_time())));
}

TEST_F(SvcOnFakeClock, SleepThreadSleepsInStepsOfAtMost20Milliseconds) {
    i64 before = fake_time();
    // A negative time and a time of 0 both return without a timer sleep and without moving the
    // clock.
    call(svc_sleep, {u32(-1), u32(-1)});
    call(svc_sleep, {0, 0});
    EXPECT_TRUE(fake_timer_sleeps().empty());
    constexpr u64 ns = 50000000;
    call(svc_sleep, {u32(ns), 0});
    EXPECT_GE(fake_time() - before, i64(ns));
    std::vector<u64> sleeps = fake_timer_sleeps();
    // With steps of at most 20 ms, 50 ms need at least three, for example 20, 20 and 10.
    EXPECT_GE(sleeps.size(), 3u);
    for (u64 s : sleeps) EXPECT_LE(s, 20000000u);
}

TEST_F(SvcOnFakeClock, ASleepingThreadHasGivenTheRunTokenAway) {
    // The sleeper stays inside its sleep until the other thread has run.
    struct Release {
        // Lets the sleeper go on however the test is left, including by a failed ASSERT; otherwise
        // its host thread would stay held in the timer sleep.
        ~Release() { fake_hold_timer_sleeps(false); }
    } release;
    fake_hold_timer_sleeps(true);
    Program sleeper_p = program({{svc_sleep, {50000000, 0}}});
    GuestThread* sleeper = spawn(sleeper_p, 0x30);
    ASSERT_TRUE(wait_until([&] { return blocked_in(sleeper, svc_sleep); }));
    Program other_p = program({});
    GuestThread* other = spawn(other_p, 0x30);  // as urgent: it runs only on a token given away
    ASSERT_TRUE(wait_until([&] { return ended(other); }));
    // Still in its sleep after the other thread has ended: the other one did not run merely
    // because the sleeper had finished.
    EXPECT_TRUE(wait_until([&] { return blocked_in(sleeper, svc_sleep); }));
    fake_hold_timer_sleeps(false);
    ASSERT_TRUE(wait_until([&] { return ended(sleeper); }));
}

TEST(SvcExit, TheProgramEndsWhileAGuestThreadStillWaits) {
    // The child starts threads, so it is run as a fresh process instead of a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit status tells the outcomes apart: 0 for a proper end, 3 if the guest thread did not
    // reach its wait, 7 if the exit hung for five seconds.
    EXPECT_EXIT(
        {
            start();
            const u32 never = call(svc_create_event, {0, 0}).r[1];
            Program p = program({{svc_wait1, {never, 0, forever, forever}}});
            GuestThread* t = spawn(p);
            if (!wait_until([&] { return blocked_in(t, svc_wait1); })) std::_Exit(3);
            // An exit that hangs is ended here with another status.
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::seconds(5));
                std::_Exit(7);
            }).detach();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SvcDeath, AnUnknownSvcEndsTheProgramWithItsNumberAndAddress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Four numbers without an implementation. The last one lies above 0x7F, so the message also
    // has to print a number outside that range.
    for (u32 svc : {0x26u, 0x39u, 0x7Fu, 0x80u}) {
        char expected[80];
        std::snprintf(expected, sizeof expected, "kernel: unimplemented svc 0x%02x at %08x", svc, call_site);
        EXPECT_DEATH(
            {
                start();
                call(svc, {});
            },
            expected);
    }
}

TEST(SvcDeath, BreakEndsTheProgramWithItsReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, hence the escaped brackets around the reason.
    EXPECT_DEATH(
        {
            start();
            call(svc_break, {7});
        },
        "kernel: svcBreak\\(7\\) at 00100100");
}

TEST(SvcDeath, ExitProcessEndsTheProgramAtOnceWithStatus0) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The svc must not return. If it did, the abort would end the child by a signal and the
    // expected status 0 would not appear.
    EXPECT_EXIT(
        {
            start();
            call(svc_exit_process, {});
            std::fprintf(stderr, "still running\n");
            std::abort();
        },
        testing::ExitedWithCode(0), "");
}
