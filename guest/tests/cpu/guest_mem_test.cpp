/*
 * Checks guest memory through its public calls: reserving the space, committing it by first touch
 * or by range, the accessors and compare-and-swap, the guard past the top, the page table and the
 * write generations. Tests that touch memory use a fixture that reserves it first, and compare the
 * module's own record of commits with what the operating system says of the same address. Most
 * cases sit in tables whose rows run in order against the same memory, so a row can see what
 * earlier rows committed. The generation tests read a counter, mark ranges and ask which pages
 * were written since.
 */
#include "guest/cpu/guest_mem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/crash.h"
#include "platform/vmem.h"

namespace {

// A failed reservation ends SetUp with a fatal failure, and the test body is then not run on a
// missing space.
class GuestMem : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(guest_mem_reserve(), 0); }
};

// Takes 64 bits so that it can also ask about guest_mem_size itself, the first address of the
// guard, which a u32 would wrap to 0.
plat::VmemState os_state(u64 guest_address) {
    return plat::vmem_query(guest_mem_base + guest_address);
}

// Rounds down by masking, which needs a power of two: with 64 KiB granules 0x08112345 gives
// 0x08110000.
u32 granule_of(u32 address) {
    return address & ~(guest_mem_granule - 1);
}

}  // namespace

TEST_F(GuestMem, ReserveTwiceKeepsTheSpace) {
    u8* base = guest_mem_base;
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(guest_mem_reserve(), 0);
    EXPECT_EQ(guest_mem_base, base);
    EXPECT_EQ(os_state(0x01230000), plat::VmemState::Reserved);
    // The guard after the space is reserved too, so nothing else lands there.
    EXPECT_EQ(os_state(guest_mem_size), plat::VmemState::Reserved);
}

// Each address has a granule to itself with untouched neighbours. A new row in or beside a granule
// already listed would fail the checks for exactly one commit and for reserved neighbours.
TEST_F(GuestMem, FirstReadOfUntouchedMemoryIsZeroAndCommitsOneGranule) {
    struct Case {
        u32 address;
        int width;
    } cases[] = {
        {0x08000000, 1},                   // first byte of a granule
        {0x08112345, 1},                   // in the middle of one
        {0x0823FFFC, 4},                   // last word of one
        {0x0835FFFF, 1}, {0xFFFFFFFF, 1},  // the top of the space
        {0x00000000, 4},                   // and its bottom
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        u32 before = guest_mem_committed_granules();
        ASSERT_FALSE(guest_mem_is_committed(c.address));
        // The read itself is what commits: nothing has prepared the address, so the access faults,
        // the granule is committed and the read goes on.
        u32 v = c.width == 1 ? guest_mem_read8(nullptr, c.address) : guest_mem_read32(nullptr, c.address);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(guest_mem_committed_granules(), before + 1);
        EXPECT_TRUE(guest_mem_is_committed(c.address));
        EXPECT_EQ(os_state(granule_of(c.address)), plat::VmemState::Committed);
        u32 g = granule_of(c.address);
        // For granule 0 the address below would wrap to 0xFFFFFFFF, which the row before has
        // already committed.
        if (g > 0) {
            EXPECT_FALSE(guest_mem_is_committed(g - 1));
            EXPECT_EQ(os_state(g - 1), plat::VmemState::Reserved);
        }
        // Added in 64 bits: for the top granule the sum is 0x100000000 and the check is skipped,
        // where 32 bits would wrap to granule 0.
        if (u64(g) + guest_mem_granule < guest_mem_size) {
            EXPECT_FALSE(guest_mem_is_committed(g + guest_mem_granule));
            EXPECT_EQ(os_state(g + guest_mem_granule), plat::VmemState::Reserved);
        }
    }
    // Writes commit as well.
    guest_mem_write32(nullptr, 0x08500010, 0xCAFEF00D);
    EXPECT_EQ(guest_mem_read32(nullptr, 0x08500010), 0xCAFEF00Du);
    EXPECT_TRUE(guest_mem_is_committed(0x08500000));
}

// A partly covered granule counts whole. 0x20400001 + 0x2FFFF ends at 0x20430000, exclusive, so it
// meets the three granules from 0x20400000 and not a fourth; 0x2011FFFF + 2 has one byte on each
// side of a boundary and meets two.
TEST_F(GuestMem, CommitCoversExactlyTheGranulesARangeMeets) {
    struct Case {
        u32 address;
        u64 length;
        u32 first;  // the granules it must commit: [first, first + count x 64 KiB)
        u32 count;
    } cases[] = {
        {0x20008000, 1, 0x20000000, 1},       {0x2011FFFF, 2, 0x20110000, 2},
        {0x20200000, 0x10000, 0x20200000, 1}, {0x20300000, 0, 0x20300000, 0},
        {0x20400001, 0x2FFFF, 0x20400000, 3}, {0xFFFE8000, 0x20000, 0xFFFE0000, 2},  // stops at 4 GiB
        {0xFFFD0000, ~u64(0), 0xFFFD0000, 3},  // a length that wraps: the rest of the space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.length);
        u64 end = u64(c.first) + u64(c.count) * guest_mem_granule;
        // The neighbours' state is noted first and compared afterwards, so the check is that the
        // commit left them alone, whatever they were.
        bool below = c.first > 0 && guest_mem_is_committed(c.first - 1);
        bool above = end < guest_mem_size && guest_mem_is_committed(u32(end));
        u32 before = guest_mem_committed_granules();
        guest_mem_commit(c.address, c.length);
        // The counter is 64 bits wide because the last two rows end at 0x100000000; a u32 would
        // wrap to 0 and the loop would not end.
        for (u64 g = c.first; g < end; g += guest_mem_granule) EXPECT_TRUE(guest_mem_is_committed(u32(g)));
        if (c.first > 0) {
            EXPECT_EQ(guest_mem_is_committed(c.first - 1), below);
        }
        if (end < guest_mem_size) {
            EXPECT_EQ(guest_mem_is_committed(u32(end)), above);
        }
        // An upper bound only, as rows may overlap: the last one covers three granules, two of
        // which the row before it has committed.
        EXPECT_LE(guest_mem_committed_granules(), before + c.count);
        if (c.count == 0) {
            EXPECT_EQ(guest_mem_committed_granules(), before);
        }
    }
    EXPECT_EQ(os_state(guest_mem_size), plat::VmemState::Reserved);
    // The record lists them as runs.
    bool found = false;
    // One entry must cover all three granules of the 0x20400001 row, so neighbouring granules have
    // to be joined. It may reach further on either side.
    for (const GuestRange& r : guest_mem_committed_ranges())
        if (r.start <= 0x20400000 && u64(r.start) + r.length >= 0x20430000) found = true;
    EXPECT_TRUE(found);
}

// The address is odd, so the wider accesses are all unaligned or at odds with the word. From a on
// the bytes are 44 33 22 11, which is why the halfword at a + 1 reads 0x2233.
TEST_F(GuestMem, AccessorsStoreTheirWidthAtAnyAlignment) {
    constexpr u32 a = 0x30000001;
    guest_mem_commit(a, 16);
    guest_mem_write32(nullptr, a, 0x11223344);
    EXPECT_EQ(guest_mem_read32(nullptr, a), 0x11223344u);
    EXPECT_EQ(guest_mem_read8(nullptr, a), 0x44u);
    EXPECT_EQ(guest_mem_read16(nullptr, a + 1), 0x2233u);
    EXPECT_EQ(guest_mem_base[a + 3], 0x11);  // little-endian in host memory too

    // Values wider than the access lose their upper bits: the byte is FF and the halfword 01 80,
    // with an untouched zero between them, so the word reads 0x800100FF.
    guest_mem_write8(nullptr, a + 8, 0xABCDEFFF);
    guest_mem_write16(nullptr, a + 10, 0xFFFF8001);
    EXPECT_EQ(guest_mem_read32(nullptr, a + 8), 0x800100FFu);
    EXPECT_EQ(guest_mem_read8(nullptr, a + 9), 0u);         // write8 kept to its byte
    EXPECT_EQ(guest_mem_read16(nullptr, a + 10), 0x8001u);  // zero-extended, not sign-extended
    EXPECT_EQ(guest_mem_read8(nullptr, a + 8), 0xFFu);
}

// The calls take the desired value before the expected one, and the table keeps that order;
// swapping them would still compile. The result is 1 when the word was changed and 0 when not.
TEST_F(GuestMem, CompareAndSwapChangesTheWordOnlyWhenItHeldTheExpectedValue) {
    struct Case {
        u64 initial, desired, expected;
        u32 result;
        u64 after;
    } cases[] = {
        {5, 9, 5, 1, 9},
        {5, 9, 6, 0, 5},  // a wrong expected value leaves the word
        {0, 0xFFFFFFFF, 0, 1, 0xFFFFFFFF},
        {0x100000005ull, 9, 5, 0, 0x100000005ull},  // 64-bit: all of the doubleword counts
    };
    constexpr u32 a = 0x30100000;
    for (const Case& c : cases) {
        // Rows that need more than 32 bits go to the doubleword form alone. In the last row the
        // low word matches the expected 5, and only the high word makes the swap fail.
        if (c.initial <= 0xFFFFFFFF && c.after <= 0xFFFFFFFF) {
            guest_mem_write32(nullptr, a, u32(c.initial));
            // A known word next door shows that the 32-bit swap does not write eight bytes.
            guest_mem_write32(nullptr, a + 4, 0x77777777);
            EXPECT_EQ(guest_mem_cas32(nullptr, a, u32(c.desired), u32(c.expected)), c.result);
            EXPECT_EQ(guest_mem_read32(nullptr, a), u32(c.after));
            EXPECT_EQ(guest_mem_read32(nullptr, a + 4), 0x77777777u);
        }
        guest_mem_write32(nullptr, a + 8, u32(c.initial));
        guest_mem_write32(nullptr, a + 12, u32(c.initial >> 32));
        EXPECT_EQ(guest_mem_cas64(nullptr, a + 8, c.desired, c.expected), c.result);
        EXPECT_EQ(guest_mem_read32(nullptr, a + 8) | u64(guest_mem_read32(nullptr, a + 12)) << 32, c.after);
    }
}

// An empty range is inside even at the last address. The row with ~0 guards against a wrapped sum:
// 0x10000000 plus that length is 0x0FFFFFFF in 64 bits and would look as if it fitted.
TEST_F(GuestMem, RangeHelperRefusesRangesThatLeaveTheSpace) {
    struct Case {
        u32 address;
        u64 length;
        bool inside;
    } cases[] = {
        {0, 0, true},           {0, guest_mem_size, true},    {1, guest_mem_size, false},
        {0xFFFFFFFF, 1, true},  {0xFFFFFFFF, 2, false},       {0xFFFFFFFC, 4, true},
        {0xFFFFFFFC, 8, false}, {0x10000000, ~u64(0), false}, {0xFFFFFFFF, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.length);
        u8* p = guest_mem_range(c.address, c.length);
        if (c.inside)
            EXPECT_EQ(p, guest_mem_base + c.address);
        else
            EXPECT_EQ(p, nullptr);
    }
}

TEST_F(GuestMem, AWideAccessPastTheTopFaultsInTheGuard) {
    // Commits the top granule beforehand, so that the fault in the death test below can come only
    // from the guard: the read at 0xFFFFFFFE has two bytes in the space and two after it.
    EXPECT_EQ(guest_mem_read8(nullptr, 0xFFFFFFFF), 0u);
    // The guard is never committed: the access ends in the crash handling
    // instead of reading host memory that lies after the space.
    EXPECT_DEATH(
        {
            volatile u32 v = guest_mem_read32(nullptr, 0xFFFFFFFE);
            (void)v;
        },
        "");
    // The first byte after the space and the last one before it: false means the handler does not
    // take the fault as its own.
    EXPECT_FALSE(guest_mem_fault_handler(u64(reinterpret_cast<uintptr_t>(guest_mem_base)) + guest_mem_size, false));
    EXPECT_FALSE(guest_mem_fault_handler(u64(reinterpret_cast<uintptr_t>(guest_mem_base)) - 1, false));
    // Running code in guest memory is refused rather than retried for ever.
    EXPECT_FALSE(guest_mem_fault_handler(u64(reinterpret_cast<uintptr_t>(guest_mem_base)) + 0x40000000, true));
    EXPECT_FALSE(guest_mem_is_committed(0x40000000));
}

// The statement runs in a child process, so the crash handler installed there does not stay for
// later tests. The read's last two bytes lie past the space, so the reported offset is 100000000
// in hex, where the guard begins, and not the address the read started from.
TEST_F(GuestMem, FaultsOutsideTheSpaceStillReachTheCrashHandler) {
    EXPECT_DEATH(
        {
            plat::crash_install(
                [](const plat::CrashInfo* info) {
                    std::fprintf(stderr, "reported: %s at +%llx\n", info->access == plat::Access::Read ? "read" : "?",
                                 static_cast<unsigned long long>(info->fault_address -
                                                                 u64(reinterpret_cast<uintptr_t>(guest_mem_base))));
                },
                nullptr);
            // Guest memory still commits on first touch with the crash handler in place.
            if (guest_mem_read32(nullptr, 0x0A000000) == 0) std::fprintf(stderr, "committed\n");
            volatile u32 v = guest_mem_read32(nullptr, 0xFFFFFFFE);
            (void)v;
        },
        "committed\nreported: read at \\+100000000\n");
}

// Eight threads race for the first touch of one granule: their addresses are 0x1000 apart, 0x8000
// in all, within 64 KiB. A granule counted twice, or cleared again after a thread had written,
// would show in the checks after the join.
TEST_F(GuestMem, ThreadsTouchingOneGranuleTogetherAllSeeZero) {
    constexpr u32 a = 0x50000000;
    u32 before = guest_mem_committed_granules();
    std::atomic<int> go{0};
    std::atomic<int> nonzero{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&, i] {
            // Holds the threads until all have been started, so that their first reads fall as
            // close together as possible.
            while (!go.load()) {
            }
            if (guest_mem_read32(nullptr, a + u32(i) * 0x1000) != 0) nonzero++;
            // Written beside the word that was read, not over it, so each thread's zero check
            // stays independent of the writes.
            guest_mem_write32(nullptr, a + u32(i) * 0x1000 + 4, u32(i) + 1);
        });
    }
    go = 1;
    for (auto& t : threads) t.join();
    EXPECT_EQ(nonzero.load(), 0);
    EXPECT_EQ(guest_mem_committed_granules(), before + 1);
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(guest_mem_read32(nullptr, a + i * 0x1000 + 4), i + 1);
}

// The table is indexed by the address divided by 4096 and holds host addresses: 0x00123454 is
// found through entry 0x123 at offset 0x454. The last entry is checked too, as the end of the
// space.
TEST_F(GuestMem, PageTableMapsEveryPageLinearly) {
    guest_mem_build_page_table();
    for (u32 i : {0u, 1u, 0x100u, guest_page_count - 1})
        EXPECT_EQ(guest_page_table[i], u64(reinterpret_cast<uintptr_t>(guest_mem_base)) + u64(i) * 4096);
    guest_mem_write32(nullptr, 0x00123454, 0x5A5A1234);
    u32 v;
    std::memcpy(&v, reinterpret_cast<const u8*>(uintptr_t(guest_page_table[0x123])) + 0x454, 4);
    EXPECT_EQ(v, 0x5A5A1234u);
}

// Write generations: one table per situation, each query a range and the
// generation it is asked against.
namespace {
// The range leaves out its end. The expected answer is 1 for written since that generation, 0 for
// not.
struct Query {
    u32 start, end;
    int generation;  // index into the generations the scenario read
    int expected;
};
void check(const std::vector<u32>& gens, const std::vector<Query>& queries) {
    for (const Query& q : queries) {
        SCOPED_TRACE(testing::Message() << std::hex << "[" << q.start << ", " << q.end << ") against g"
                                        << q.generation);
        EXPECT_EQ(guest_mem_written_since(q.start, q.end, gens[size_t(q.generation)]), q.expected);
    }
}
}  // namespace

TEST(GuestMemGenerations, NothingMarkedAnswersNotWritten) {
    u32 g = guest_mem_generation();
    check({g}, {{0, 0xFFFFFFFF, 0, 0}, {0x1000, 0x2000, 0, 0}, {5, 5, 0, 0}});
}

// Marks are kept by page, so a query needs only one byte in a marked page: [0x0FFF, 0x1001)
// touches page 1 with its last byte and answers 1, while [0x0000, 0x1000) stops just short of it.
TEST(GuestMemGenerations, AMarkIsSeenOnlyByItsPagesAndOnlyAfterTheGenerationWasRead) {
    u32 g0 = guest_mem_generation();
    guest_mem_mark_written(0x1000, 0x2000);  // page 1 only: the end is exclusive
    u32 g1 = guest_mem_generation();
    EXPECT_GT(g1, g0);
    check({g0, g1}, {
                        {0x1000, 0x2000, 0, 1},
                        {0x1FFF, 0x2000, 0, 1},
                        {0x0FFF, 0x1001, 0, 1},
                        {0x0000, 0x1000, 0, 0},
                        {0x2000, 0x3000, 0, 0},
                        {0x1000, 0x2000, 1, 0},  // read after the mark
                        {0x1800, 0x1800, 0, 0},  // an empty range
                    });
}

// A range whose end lies before its start is treated as empty as well. The query spans both marks,
// so a page marked by either would show.
TEST(GuestMemGenerations, AnEmptyMarkAdvancesTheCounterButMarksNoPage) {
    u32 g0 = guest_mem_generation();
    guest_mem_mark_written(0x7000, 0x7000);
    guest_mem_mark_written(0x9000, 0x8000);
    EXPECT_EQ(guest_mem_generation(), g0 + 2);
    check({g0}, {{0x6000, 0xA000, 0, 0}});
}

// An exclusive end of 0x100000000 does not fit in 32 bits, so 0xFFFFFFFF stands as the end, and
// the top page must still be marked.
TEST(GuestMemGenerations, TheTopPageCanBeMarked) {
    u32 g0 = guest_mem_generation();
    guest_mem_mark_written(0xFFFFF000, 0xFFFFFFFF);
    check({g0}, {{0xFFFFFFF0, 0xFFFFFFFF, 0, 1}, {0xFFFFE000, 0xFFFFF000, 0, 0}});
}

// A generation read before the mark answers 1 for whatever is asked, even an empty range, which an
// ordinary mark answers with 0. Against one read after it, only the later mark at 0x50000 counts,
// and the earlier one at 0x40000 does not.
TEST(GuestMemGenerations, EverythingCountsAsWrittenAfterMarkAll) {
    guest_mem_mark_written(0x40000, 0x41000);
    u32 before = guest_mem_generation();
    guest_mem_mark_all_written();
    u32 after = guest_mem_generation();
    guest_mem_mark_written(0x50000, 0x50004);
    check({before, after}, {
                               {0x0, 0x1000, 0, 1},
                               {0x60000, 0x60000, 0, 1},  // also an empty range
                               {0xFFFFF000, 0xFFFFFFFF, 0, 1},
                               {0x0, 0x1000, 1, 0},  // after it, the pages answer again
                               {0x40000, 0x41000, 1, 0},
                               {0x50000, 0x51000, 1, 1},
                           });
}
