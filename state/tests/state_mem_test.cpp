// The memory section: which guest ranges a state holds (the committed ones
// less the game's code), how a load puts them back, and that a damaged body
// changes nothing.
#include "state/quick/state_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "kernel_svc_support.h"
#include "state/state_buffer.h"
#include "testgames/mkgame/fixture.h"

namespace {

using Bytes = std::vector<u8>;

// Sets the global code bounds for one scope and puts the old ones back at its end, so a test's
// bounds never reach the next test. Objects may nest: they are destroyed in reverse order, so each
// restores what the one before it had set.
struct CodeRange {
    CodeRange(u32 base, u32 end) : base0(game_code_base), end0(game_code_end) {
        game_code_base = base;
        game_code_end = end;
    }
    ~CodeRange() {
        game_code_base = base0;
        game_code_end = end0;
    }
    u32 base0, end0;
};

// Starts from a count of 0, so the result holds just the pieces that state_range_add made of this
// one range; an empty vector means that nothing was left of it.
std::vector<MemRange> add(u64 start, u64 end) {
    MemRange list[state_mem_range_limit];
    int n = state_range_add(list, 0, start, end);
    return std::vector<MemRange>(list, list + n);
}

// Takes the buffer's memory over: the bytes are copied out, the block is released with std::free,
// and the buffer is reset so that no pointer to the freed block stays in it.
Bytes body_of(StateBuffer* b) {
    Bytes out(b->data, b->data + b->size);
    std::free(b->data);
    *b = StateBuffer{};
    return out;
}

// Builds a body by hand: a u32 count, the table of 8-byte address and size records, then the bytes
// of the ranges back to back in table order. One range of 0x1000 bytes makes 4 + 8 + 4096 = 4108
// bytes. Nothing here compares the data with the table, so a caller can also build bodies that
// don't fit together.
Bytes mem_body(const std::vector<MemRange>& ranges, const std::vector<Bytes>& data) {
    Bytes b;
    const u32 n = u32(ranges.size());
    b.insert(b.end(), reinterpret_cast<const u8*>(&n), reinterpret_cast<const u8*>(&n) + 4);
    for (const MemRange& r : ranges)
        b.insert(b.end(), reinterpret_cast<const u8*>(&r), reinterpret_cast<const u8*>(&r) + sizeof r);
    for (const Bytes& d : data) b.insert(b.end(), d.begin(), d.end());
    return b;
}

class StateMem : public ksvc::OnFakeClock {};

}  // namespace

// Ranges are half-open, so one that only touches an end of the code stays whole. The straddling
// case, 0x000F0000 to 0x00110000, loses 0x4000 bytes in its middle: 0x10000 bytes stay below the
// code, and 0x00110000 - 0x00104000 = 0xC000 above it.
TEST(StateRangeAdd, TheCodeRangeIsLeftOut) {
    CodeRange code(0x00100000, 0x00104000);
    struct Case {
        u64 start, end;
        std::vector<MemRange> want;
    } cases[] = {
        {0x00110000, 0x00120000, {{0x00110000, 0x10000}}},                        // above
        {0x00080000, 0x00100000, {{0x00080000, 0x80000}}},                        // ends where the code starts
        {0x00104000, 0x00110000, {{0x00104000, 0xC000}}},                         // starts where it ends
        {0x000F0000, 0x00110000, {{0x000F0000, 0x10000}, {0x00104000, 0xC000}}},  // straddles it: two pieces
        {0x00100000, 0x00110000, {{0x00104000, 0xC000}}},                         // its granule: the rest of it
        {0x00101000, 0x00103000, {}},                                             // wholly inside
        {0x00200000, 0x00200000, {}},                                             // empty
    };
    for (const Case& c : cases) EXPECT_EQ(add(c.start, c.end), c.want) << std::hex << c.start << "-" << c.end;

    // With empty code bounds nothing is cut: the range that lost its first 0x4000 bytes above now
    // comes out whole.
    CodeRange none(0, 0);
    EXPECT_EQ(add(0x00100000, 0x00110000), (std::vector<MemRange>{{0x00100000, 0x10000}}));
}

TEST(StateRangeAdd, AFullListTakesNoMore) {
    CodeRange none(0, 0);
    static MemRange list[state_mem_range_limit];
    int n = 0;
    // Each range is 0x1000 bytes long and starts 0x10000 after the one before, so no two of them
    // touch and the count can't stay low through neighbours being joined.
    for (int i = 0; i < state_mem_range_limit + 5; i++)
        n = state_range_add(list, n, u64(i) << 16, (u64(i) << 16) + 0x1000);
    EXPECT_EQ(n, state_mem_range_limit);
    // The last slot still holds the range of its own index, so the five extra ones did not
    // overwrite it.
    EXPECT_EQ(list[state_mem_range_limit - 1].address, u32(state_mem_range_limit - 1) << 16);
}

TEST_F(StateMem, RangesAreTheCommittedGranulesLessTheCode) {
    CodeRange code(0x00100000, 0x00102000);
    guest_mem_commit(0x00100000, 0x20000);  // the code's granule and the next
    guest_mem_commit(0x04000000, 0x10000);
    MemRange ranges[state_mem_range_limit];
    const int n = state_memory_ranges(ranges);
    std::vector<MemRange> got(ranges, ranges + n);
    bool in_code = false, code_rest = false, later = false;
    for (const MemRange& r : got) {
        // The usual overlap test for half-open ranges: a range that ends exactly at 0x00100000 or
        // starts exactly at 0x00102000 is not in the code.
        in_code |= r.address < 0x00102000 && r.address + r.size > 0x00100000;
        // Of the 0x20000 bytes committed at 0x00100000 the code takes the first 0x2000, which
        // leaves 0x1E000. The size may be larger, since the range may run on into committed memory
        // after it.
        code_rest |= r.address == 0x00102000 && r.size >= 0x1E000;
        later |= r.address <= 0x04000000 && r.address + r.size >= 0x04010000;
        EXPECT_EQ(r.address % 0x1000, 0u);
        EXPECT_EQ(r.size % 0x1000, 0u);
    }
    EXPECT_FALSE(in_code);
    EXPECT_TRUE(code_rest);
    EXPECT_TRUE(later);
    // The ranges come in strictly rising order of address, so none is listed twice.
    for (int i = 1; i < n; i++) EXPECT_GT(ranges[i].address, ranges[i - 1].address);
}

TEST_F(StateMem, ALoadPutsTheRangesBackAndEverythingElseReadsAsZeros) {
    CodeRange code(0x00100000, 0x00101000);
    guest_mem_commit(0x00100000, 0x10000);
    const Bytes code_bytes = mkgame_pattern(0x1000, 1);
    std::memcpy(guest_mem_base + 0x00100000, code_bytes.data(), code_bytes.size());
    const Bytes a = mkgame_pattern(0x30000, 2);
    guest_mem_commit(0x02000000, a.size());
    std::memcpy(guest_mem_base + 0x02000000, a.data(), a.size());
    guest_mem_write32(nullptr, 0x00101000, 0x11111111);  // beside the code, in its granule

    StateBuffer out;
    // The writer reports on stderr, and the text checked here is also what the game tests search
    // the log for to find the moment of a save.
    testing::internal::CaptureStderr();
    state_write_mem(&out);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(" memory ranges, "), std::string::npos) << said;
    const Bytes body = body_of(&out);
    StateReader check{body.data(), body.size()};
    EXPECT_EQ(state_check_mem(check), 0);

    // The game goes on: new bytes, a new granule, even its code changed.
    std::memset(guest_mem_base + 0x02000000 + 100, 0, 5000);
    guest_mem_commit(0x03000000, 16);
    guest_mem_write32(nullptr, 0x03000000, 0xDEADBEEF);
    guest_mem_write32(nullptr, 0x00101000, 0x22222222);
    guest_mem_write32(nullptr, 0x00100000, 0x33333333);
    // Taken after the test's own writes, so that only the load can make the memory count as
    // written since.
    const u32 generation = guest_mem_generation();

    StateReader in{body.data(), body.size()};
    ASSERT_EQ(state_read_mem(&in), 0);
    EXPECT_EQ(in.damaged, 0);
    EXPECT_EQ(Bytes(guest_mem_base + 0x02000000, guest_mem_base + 0x02000000 + a.size()), a);
    EXPECT_EQ(guest_mem_read32(nullptr, 0x00101000), 0x11111111u);
    // This has to come before the read below, because the read itself commits the granule again.
    EXPECT_FALSE(guest_mem_is_committed(0x03000000));
    EXPECT_EQ(guest_mem_read32(nullptr, 0x03000000), 0u);  // touched again: zeros
    // The code range is neither saved nor given back.
    EXPECT_EQ(guest_mem_read32(nullptr, 0x00100000), 0x33333333u);
    // Caches of guest bytes see everything as written.
    EXPECT_EQ(guest_mem_written_since(0x02000000, 0x02001000, generation), 1);
}

// A body with no ranges gives back everything outside the code and puts
// nothing back: only the code's own granule stays, its rest cleared.
TEST_F(StateMem, NoRangesLeaveOnlyTheCode) {
    CodeRange code(0x00100000, 0x00101000);
    guest_mem_commit(0x00100000, 0x10000);
    guest_mem_write32(nullptr, 0x00100000, 0x12345678);
    guest_mem_commit(0x05000000, 0x10000);
    guest_mem_write32(nullptr, 0x05000000, 7);
    const Bytes body = mem_body({}, {});
    StateReader in{body.data(), body.size()};
    ASSERT_EQ(state_read_mem(&in), 0);
    EXPECT_FALSE(guest_mem_is_committed(0x05000000));
    // Dirties the rest of the code's granule after the first load, so that the second load has
    // something to clear there.
    guest_mem_write32(nullptr, 0x00101000, 9);
    StateReader again{body.data(), body.size()};
    ASSERT_EQ(state_read_mem(&again), 0);
    MemRange ranges[state_mem_range_limit];
    ASSERT_EQ(state_memory_ranges(ranges), 1);
    // The granule's 0x10000 bytes less the 0x1000 of code leave 0xF000, and as the only range it
    // shows that every other granule was given back.
    EXPECT_EQ(ranges[0], (MemRange{0x00101000, 0xF000}));
    EXPECT_EQ(guest_mem_read32(nullptr, 0x00101000), 0u);
    EXPECT_EQ(guest_mem_read32(nullptr, 0x00100000), 0x12345678u);
}

// The whole body is checked before anything is given back: a damaged or
// short one leaves guest memory exactly as it is.
TEST_F(StateMem, ADamagedBodyChangesNothing) {
    CodeRange none(0, 0);
    guest_mem_commit(0x06000000, 0x10000);
    const Bytes live = mkgame_pattern(0x10000, 3);
    std::memcpy(guest_mem_base + 0x06000000, live.data(), live.size());
    const Bytes page = mkgame_pattern(0x1000, 4);
    Bytes many(4, 0);
    const u32 too_many = state_mem_read_limit + 1;
    std::memcpy(many.data(), &too_many, 4);
    // The table is there in full, 4 + 8 * 65537 = 524300 bytes, and its zero-sized ranges need no
    // data, so the count alone is what gets this body refused.
    many.resize(4 + 8 * size_t(too_many), 0);
    struct Case {
        const char* what;
        Bytes body;
    } cases[] = {
        {"shorter than its count", Bytes(3, 0)},
        {"65537 ranges", many},
        {"a cut table",
         [&] {
             // The count promises one record, which ends at byte 12; cut at 8, the body holds the
             // record's address but not its size.
             Bytes b = mem_body({{0x07000000, 0x1000}}, {page});
             b.resize(8);
             return b;
         }()},
        {"its last range short",
         [&] {
             // The whole body is 4 + 16 + 0x2000 = 8212 bytes and one is taken off, so the first
             // range is complete and only the second can't be filled.
             Bytes b = mem_body({{0x07000000, 0x1000}, {0x07001000, 0x1000}}, {page, page});
             b.resize(b.size() - 1);
             return b;
         }()},
        {"bytes beyond its ranges",
         [&] {
             Bytes b = mem_body({{0x07000000, 0x1000}}, {page});
             b.push_back(0);
             return b;
         }()},
        {"a range past 4 GiB", mem_body({{0xFFFFF000, 0x2000}}, {page, page})},
    };
    // Both entry points must refuse each body: the check by itself, and the load, which also marks
    // its reader as damaged. Each gets a fresh reader over the same bytes. The last case has the
    // right length and fails on its address alone: 0xFFFFF000 + 0x2000 is 0x100001000, which 32
    // bits would wrap to 0x1000.
    for (const Case& c : cases) {
        StateReader check{c.body.data(), c.body.size()};
        EXPECT_EQ(state_check_mem(check), -1) << c.what;
        StateReader in{c.body.data(), c.body.size()};
        testing::internal::CaptureStderr();
        EXPECT_EQ(state_read_mem(&in), -1) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(in.damaged, 1) << c.what;
        EXPECT_TRUE(guest_mem_is_committed(0x06000000)) << c.what;
        EXPECT_EQ(Bytes(guest_mem_base + 0x06000000, guest_mem_base + 0x06010000), live) << c.what;
        // The table of most bodies names this address, so a load that placed ranges before it had
        // checked them all would have committed it.
        EXPECT_FALSE(guest_mem_is_committed(0x07000000)) << c.what;
    }
}

// A word that a blocked decrementing arbiter wait lowered is saved one
// higher; one that runs past its range's end is saved as it is.
TEST_F(StateMem, AWaitedWordIsSavedAsItWasBeforeTheWait) {
    CodeRange none(0, 0);
    const u32 inside = 0x00620000, at_end = 0x0062FFFE;  // the last one ends 2 bytes beyond the granule
    guest_mem_commit(inside, 0x10000);
    guest_mem_write32(nullptr, inside, 0);
    // The word is 0, below the 1 that the call passes, so the call lowers it to 0xFFFFFFFF and the
    // thread blocks.
    ksvc::Program p = ksvc::program({{0x22, {0, inside, 2, 1}}});
    GuestThread* t = ksvc::spawn(p);
    ASSERT_TRUE(ksvc::wait_until([&] { return ksvc::blocked_in(t, 0x22); }));
    ASSERT_EQ(guest_mem_read32(nullptr, inside), 0xFFFFFFFFu);
    std::memcpy(guest_mem_base + at_end, "\x01\x02", 2);
    // The kernel stays paused from here until the body is written, so the wait and its word can't
    // change while they are being saved.
    ASSERT_EQ(kernel_pause(1000), 0);
    StateBuffer out;
    testing::internal::CaptureStderr();
    state_write_mem(&out);
    testing::internal::GetCapturedStderr();
    kernel_resume();
    const Bytes body = body_of(&out);
    u32 n;
    std::memcpy(&n, body.data(), 4);
    // The data starts right after the table. The loop adds the size of each range it passes, so
    // p_at is always where the current range's bytes begin in the body.
    size_t p_at = 4 + 8 * size_t(n);
    bool found = false;
    for (u32 i = 0; i < n; i++) {
        MemRange r;
        std::memcpy(&r, body.data() + 4 + 8 * size_t(i), 8);
        if (r.address <= inside && inside < r.address + r.size) {
            u32 v;
            std::memcpy(&v, body.data() + p_at + (inside - r.address), 4);
            // Guest memory holds 0xFFFFFFFF at this moment; saved one higher, it wraps round to
            // the 0 from before the wait.
            EXPECT_EQ(v, 0u);
            EXPECT_EQ(body[p_at + (at_end - r.address)], 1);
            found = true;
        }
        p_at += r.size;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(guest_mem_read32(nullptr, inside), 0xFFFFFFFFu);  // guest memory itself is left alone
    ksvc::call(0x22, {0, inside, 0, 1});                        // the signal lets it go
    // Waits for the thread to end, so that the test leaves no blocked thread behind.
    EXPECT_TRUE(ksvc::wait_until([&] { return ksvc::ended(t); }));
}

TEST(GuestMemDecommit, WholeGranulesGoBackAndPartsAreCleared) {
    // There is no fixture here, so the test reserves guest memory itself before it commits any.
    ASSERT_EQ(guest_mem_reserve(), 0);
    const u32 a = 0x09000000;
    guest_mem_commit(a, 0x30000);
    std::memset(guest_mem_base + a, 0x77, 0x30000);
    // Clears a + 0x8000 up to a + 0x28000. Only the granule at a + 0x10000 lies wholly inside and
    // is given back; the two at the ends stay committed, and the byte checks below sit on either
    // side of both edges.
    guest_mem_decommit(a + 0x8000, 0x20000);  // half of the first, the second, half of the third
    EXPECT_TRUE(guest_mem_is_committed(a));
    EXPECT_FALSE(guest_mem_is_committed(a + 0x10000));
    EXPECT_TRUE(guest_mem_is_committed(a + 0x20000));
    EXPECT_EQ(guest_mem_base[a + 0x7FFF], 0x77);
    EXPECT_EQ(guest_mem_base[a + 0x8000], 0);
    EXPECT_EQ(guest_mem_base[a + 0x27FFF], 0);
    EXPECT_EQ(guest_mem_base[a + 0x28000], 0x77);
    EXPECT_EQ(guest_mem_read32(nullptr, a + 0x10000), 0u);  // committed again at the touch, as zeros
    EXPECT_TRUE(guest_mem_is_committed(a + 0x10000));
}
