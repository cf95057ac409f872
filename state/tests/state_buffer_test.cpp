#include "state/state_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "testgames/mkgame/fixture.h"

namespace {

template <class T>
void put(StateBuffer* b, T value) {
    state_buf_append(b, &value, sizeof value);
}

template <class T>
T take(StateReader* r) {
    T value{};
    state_read(r, &value, sizeof value);
    return value;
}

std::vector<u8> bytes_of(const StateBuffer& b) {
    return b.data ? std::vector<u8>(b.data, b.data + b.size) : std::vector<u8>{};
}

void release(StateBuffer* b) {
    std::free(b->data);
    *b = StateBuffer{};
}

}  // namespace

TEST(StateBuffer, FirstAppendSizesTheBlock) {
    struct Case {
        u64 len;
        u64 capacity;
    } cases[] = {
        {0, 0},  // nothing appended, nothing allocated
        {1, 65536}, {100, 65536}, {65536, 65536}, {65537, 131072}, {131072, 131072}, {131073, 262144}, {300000, 524288},
    };
    for (const Case& c : cases) {
        std::vector<u8> data = mkgame_pattern(size_t(c.len), u32(c.len));
        StateBuffer b;
        state_buf_append(&b, data.data(), c.len);
        EXPECT_EQ(b.capacity, c.capacity) << c.len;
        EXPECT_EQ(b.size, c.len);
        EXPECT_EQ(b.data == nullptr, c.len == 0) << c.len;
        EXPECT_EQ(bytes_of(b), data) << c.len;
        release(&b);
    }
}

TEST(StateBuffer, FullBlockDoublesUntilTheBytesFit) {
    struct Case {
        u64 before, more, capacity;
    } cases[] = {
        {65000, 536, 65536},  // exactly full stays
        {65000, 1000, 131072},
        {65000, 200000, 524288},  // doubled more than once
    };
    for (const Case& c : cases) {
        std::vector<u8> first = mkgame_pattern(size_t(c.before), 1), second = mkgame_pattern(size_t(c.more), 2);
        StateBuffer b;
        state_buf_append(&b, first.data(), c.before);
        ASSERT_EQ(b.capacity, 65536u);
        state_buf_append(&b, second.data(), c.more);
        EXPECT_EQ(b.capacity, c.capacity) << c.before << " + " << c.more;
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(bytes_of(b), first);
        release(&b);
    }
}

// Many appends of odd lengths across several reallocations: every earlier
// byte stays in place, and each growth doubles the block.
TEST(StateBuffer, GrowthKeepsEarlierBytes) {
    const std::vector<u8> whole = mkgame_pattern(3 << 20, 7);
    StateBuffer b;
    std::vector<u64> capacities;
    size_t at = 0;
    for (size_t piece = 1; at < whole.size(); piece = piece * 3 % 9973 + 1) {
        size_t n = std::min(piece, whole.size() - at);
        state_buf_append(&b, whole.data() + at, n);
        at += n;
        if (capacities.empty() || capacities.back() != b.capacity) capacities.push_back(b.capacity);
    }
    EXPECT_EQ(bytes_of(b), whole);
    ASSERT_EQ(capacities.front(), 65536u);
    for (size_t i = 1; i < capacities.size(); i++) EXPECT_EQ(capacities[i], capacities[i - 1] * 2);
    EXPECT_EQ(capacities.back(), u64(4) << 20);
    release(&b);
}

// Values go in as the little-endian bytes of the file format, at any
// offset, and come back the same through a reader.
TEST(StateBuffer, ValuesRoundTripLittleEndianUnaligned) {
    StateBuffer b;
    put(&b, u8(0x11));
    put(&b, u16(0x2233));
    put(&b, u32(0x44556677));
    put(&b, u64(0x8899AABBCCDDEEFFull));
    put(&b, i32(-2));
    put(&b, f32(1.0f));
    put(&b, f64(-0.5));
    const std::vector<u8> expect = {
        0x11,                                            //
        0x33, 0x22,                                      //
        0x77, 0x66, 0x55, 0x44,                          //
        0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,  //
        0xFE, 0xFF, 0xFF, 0xFF,                          //
        0x00, 0x00, 0x80, 0x3F,                          //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xBF,
    };
    EXPECT_EQ(bytes_of(b), expect);

    StateReader r{b.data, b.size};
    EXPECT_EQ(take<u8>(&r), 0x11);
    EXPECT_EQ(take<u16>(&r), 0x2233);
    EXPECT_EQ(take<u32>(&r), 0x44556677u);
    EXPECT_EQ(take<u64>(&r), 0x8899AABBCCDDEEFFull);
    EXPECT_EQ(take<i32>(&r), -2);
    EXPECT_EQ(take<f32>(&r), 1.0f);
    EXPECT_EQ(take<f64>(&r), -0.5);
    EXPECT_EQ(r.damaged, 0);
    EXPECT_EQ(r.position, r.size);
    release(&b);
}

TEST(StateBuffer, SectionIsTagLengthBodyAndEmptiesTheSection) {
    StateBuffer payload, section;
    const std::vector<u8> body = mkgame_pattern(70000, 3);
    state_buf_append(&section, body.data(), body.size());
    state_buf_section(&payload, "KERN", &section);
    // The section's block is given back and it is empty again, ready for reuse.
    EXPECT_EQ(section.data, nullptr);
    EXPECT_EQ(section.size, 0u);
    EXPECT_EQ(section.capacity, 0u);
    // An empty section still names itself with a length of 0.
    state_buf_section(&payload, "FS  ", &section);

    std::vector<u8> expect = {'K', 'E', 'R', 'N', 0x70, 0x11, 0x01, 0, 0, 0, 0, 0};
    expect.insert(expect.end(), body.begin(), body.end());
    const u8 empty[] = {'F', 'S', ' ', ' ', 0, 0, 0, 0, 0, 0, 0, 0};
    expect.insert(expect.end(), std::begin(empty), std::end(empty));
    EXPECT_EQ(bytes_of(payload), expect);
    EXPECT_EQ(payload.capacity, 131072u);
    release(&payload);
}

// Short and exact reads, with the destination prefilled so that the zero
// fill of a failed read shows over its whole length, and the body followed
// by bytes that are not the reader's (a reader over one record of a larger
// section must not see them).
TEST(StateReader, ReadsStayInsideTheBody) {
    struct Case {
        u64 size, position, len;
        bool fits;
    } cases[] = {
        {12, 8, 8, false},                     // 4 left: all 8 bytes are zeros, not the 4 that remained
        {12, 4, 8, true},                      // exactly to the end
        {12, 12, 0, true},                     // nothing at the end
        {12, 12, 1, false},                    // one byte at the end
        {12, 0, 13, false}, {0, 0, 4, false},  // an empty body
        {0, 0, 0, true},
    };
    const std::vector<u8> backing = mkgame_pattern(64, 9);
    for (const Case& c : cases) {
        StateReader r{backing.data() + 16, c.size, c.position};
        std::vector<u8> out(size_t(c.len) + 1, 0xCC);
        state_read(&r, out.data(), c.len);
        std::vector<u8> expect(size_t(c.len) + 1, 0);
        if (c.fits) std::memcpy(expect.data(), backing.data() + 16 + c.position, size_t(c.len));
        expect.back() = 0xCC;  // never written past len
        EXPECT_EQ(out, expect) << c.size << " " << c.position << " " << c.len;
        EXPECT_EQ(r.damaged, c.fits ? 0 : 1) << c.size << " " << c.position << " " << c.len;
        EXPECT_EQ(r.position, c.fits ? c.position + c.len : c.size);
    }
}

// Once damaged a reader stays so and keeps giving zeros, so that a section
// reader can go on to its end and test the flag once.
TEST(StateReader, DamageSticksAndLaterReadsGiveZeros) {
    const u8 body[] = {1, 2, 3, 4, 5, 6};
    StateReader r{body, sizeof body};
    u32 v = 0;
    state_read(&r, &v, 4);
    EXPECT_EQ(v, 0x04030201u);
    u64 w = 0xFFFF;
    state_read(&r, &w, 8);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(r.damaged, 1);
    EXPECT_EQ(r.position, 6u);
    v = 0xFFFFFFFF;
    state_read(&r, &v, 2);
    EXPECT_EQ(v, 0xFFFF0000u);  // the two bytes asked for are zeros
    state_read(&r, &v, 0);
    EXPECT_EQ(r.damaged, 1);
    EXPECT_EQ(r.position, 6u);
}

// A length that no block can hold ends the process with the one line, never
// a wrapped size and a write past the block.
TEST(StateBufferDeath, UnreachableSizeIsOutOfMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const u8 byte = 0;
    EXPECT_DEATH(
        {
            StateBuffer b;
            state_buf_append(&b, &byte, 1);
            state_buf_append(&b, &byte, UINT64_MAX);
        },
        "^state: out of memory\n$");
    EXPECT_DEATH(
        {
            StateBuffer b;
            state_buf_append(&b, &byte, (u64(1) << 63) + 1);
        },
        "^state: out of memory\n$");
}

// A buffer that may fail keeps what it holds and takes nothing more once
// memory cannot be had (here: growing past its limit, or a length no block
// can hold), and a failed section fails its payload: the quick save then
// refuses the save and the game goes on.
TEST(StateBuffer, MayFailMarksTheBufferFailedInsteadOfEndingTheProcess) {
    const std::vector<u8> data = mkgame_pattern(1000, 5);
    struct Case {
        u64 limit, first, second;
        bool fails;
    } cases[] = {
        {1500, 1000, 500, false},  // exactly the limit
        {1500, 1000, 501, true},
        {0, 1000, UINT64_MAX, true},          // no block holds it
        {0, 1000, (u64(1) << 63) + 1, true},  // no doubling reaches it
    };
    for (const Case& c : cases) {
        StateBuffer b;
        b.may_fail = true;
        b.limit = c.limit;
        state_buf_append(&b, data.data(), c.first);
        std::vector<u8> second = c.second <= 1000 ? mkgame_pattern(size_t(c.second), 6) : std::vector<u8>(1, 0);
        state_buf_append(&b, second.data(), c.second);
        EXPECT_EQ(b.failed, c.fails) << c.second;
        std::vector<u8> expect(data.begin(), data.begin() + std::ptrdiff_t(c.first));
        if (!c.fails) expect.insert(expect.end(), second.begin(), second.end());
        EXPECT_EQ(bytes_of(b), expect) << c.second;
        // Nothing more goes in once failed.
        if (c.fails) {
            state_buf_append(&b, data.data(), 1);
            EXPECT_EQ(b.size, expect.size());
        }
        release(&b);
    }

    StateBuffer payload, section;
    payload.may_fail = true;
    section.may_fail = true;
    section.limit = 10;
    state_buf_append(&section, data.data(), 11);
    ASSERT_TRUE(section.failed);
    state_buf_section(&payload, "MEM ", &section);
    EXPECT_TRUE(payload.failed);
    EXPECT_EQ(payload.size, 0u);
    EXPECT_EQ(section.data, nullptr);
    release(&payload);
}

// A reserve makes the room at once, by the same growth as an append.
TEST(StateBuffer, ReserveGrowsAsAnAppendWould) {
    StateBuffer b;
    state_buf_reserve(&b, 300000);
    EXPECT_EQ(b.capacity, 524288u);
    EXPECT_EQ(b.size, 0u);
    const u8* block = b.data;
    std::vector<u8> data = mkgame_pattern(300000, 8);
    state_buf_append(&b, data.data(), data.size());
    EXPECT_EQ(b.data, block);  // no second allocation
    EXPECT_EQ(bytes_of(b), data);
    release(&b);
}
