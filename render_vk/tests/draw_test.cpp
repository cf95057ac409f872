// The Vulkan draw's tables without a GPU: the triangle list of each
// topology, and the raw attribute layout with its refusals.
#include "render_vk/draw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"

namespace {

// One draw of n elements in a topology (0 list, 1 strip, 2 fan) and the element indices its
// triangles must be made of, three per triangle.
struct SequenceCase {
    const char* name;
    u32 topology, n;
    std::vector<u32> want;
};

// In a strip each odd triangle has its first two elements swapped, which keeps its winding: 4
// elements give 0 1 2, then 2 1 3 rather than 1 2 3. A list leaves out a last incomplete triangle,
// and topology 3 goes the same way as a list, so its 5 elements give one triangle.
TEST(PicaVkDraw, ListSequencesOfEachTopology) {
    const SequenceCase cases[] = {
        {"strip of 4", 1, 4, {0, 1, 2, 2, 1, 3}},        {"strip of 5", 1, 5, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
        {"fan of 4", 2, 4, {0, 1, 2, 0, 2, 3}},          {"fan of 3", 2, 3, {0, 1, 2}},
        {"list of 7 draws 6", 0, 7, {0, 1, 2, 3, 4, 5}}, {"list of 6", 0, 6, {0, 1, 2, 3, 4, 5}},
        {"topology 3 is a list", 3, 5, {0, 1, 2}},       {"2 elements draw nothing", 0, 2, {}},
        {"strip of 2 draws nothing", 1, 2, {}},          {"fan of 0", 2, 0, {}},
    };
    for (const SequenceCase& c : cases) {
        // The filler makes an index that was counted but never written show up in the comparison.
        // The extra 3 keep the buffer non-empty for a draw of 0 elements.
        std::vector<u32> out(3 * c.n + 3, 0xDEAD);
        const u32 k = pica_vk_list_sequence(c.topology, c.n, out.data());
        out.resize(k);
        EXPECT_EQ(out, c.want) << c.name;
    }
    // The longest draw fills the sequence table exactly within its size.
    std::vector<u32> big(pica_vk_sequence_limit);
    // A strip of 65536 elements makes 65534 triangles. The last one, number 65533, ends in element
    // 65533 + 2 = 65535, so the final index written is checked too.
    EXPECT_EQ(pica_vk_list_sequence(1, 65536, big.data()), 3u * 65534);
    EXPECT_EQ(big[3 * 65533 + 2], 65535u);
}

// Each default's x is its own attribute number, so a test can tell which default reached the
// layout.
class PicaVkRaw : public ::testing::Test {
protected:
    static constexpr u32 base = 0x14000000;  // FCRAM
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_commit(base, 0x100000);
        for (int i = 0; i < 16; i++) defaults[i] = PicaVec4{{f32(i), 0, 0, 1}};
    }
    PicaVec4 defaults[pica_attr_limit];
};

// The loader number matters beyond the address: entries with the same loader share one packed
// range. Types 0 and 1 take one byte per component, type 2 two and type 3 four.
PicaFetchEntry entry(u32 address, u32 stride, u8 type, u8 components, u8 attribute, u8 loader) {
    return PicaFetchEntry{address, stride, type, components, attribute, loader};
}

TEST_F(PicaVkRaw, PacksEachBufferRangeAndPointsEachAttributeIntoIt) {
    // Loader 0: floats at base (position) and base + 16 (three shorts, the
    // colour); loader 2: two unsigned bytes at an address not a multiple of
    // 4, stride 6.
    const PicaFetchEntry plan[3] = {entry(base, 24, 3, 4, 0, 0), entry(base + 16, 24, 2, 3, 1, 0),
                                    entry(base + 0x1001, 6, 1, 2, 2, 2)};
    const u32 fetch[3] = {7, 5, 9};  // min 5, max 9
    PicaVkRawLayout l;
    // The checks below read the layout, which is only meaningful after raw_ok, so a refusal ends
    // the test here.
    ASSERT_EQ(pica_vk_raw_layout(plan, 3, defaults, 3, fetch, 3, &l), raw_ok);
    EXPECT_EQ(l.min_index, 5u);
    EXPECT_EQ(l.max_index, 9u);
    ASSERT_EQ(l.ranges, 2u);
    // Loader 0: [base + 5 * 24, base + 9 * 24 + 16 + 6) = 120 .. 238, widened to 240.
    EXPECT_EQ(l.range[0].loader, 0u);
    EXPECT_EQ(l.range[0].start, base + 120);
    EXPECT_EQ(l.range[0].bytes, 120u);
    EXPECT_EQ(l.range[0].packed, 0u);
    // Loader 2: [0x1001 + 30, 0x1001 + 54 + 2) = 0x101F .. 0x1039, from 0x101C, 32 bytes.
    EXPECT_EQ(l.range[1].loader, 2u);
    EXPECT_EQ(l.range[1].start, base + 0x101C);
    EXPECT_EQ(l.range[1].bytes, 32u);
    // The second range follows the first directly, so the packed total is 120 + 32 = 152.
    EXPECT_EQ(l.range[1].packed, 120u);
    EXPECT_EQ(l.bytes, 152u);
    // The first word is where the attribute of the lowest index lies in the packed bytes, the
    // second its stride, the third the type with the components from bit 4 and 0x100. Index i is
    // then at first word + (i - 5) * stride.
    const u32 fa0[4] = {0, 24, 3 | 4 << 4 | 0x100, 0};
    const u32 fa1[4] = {16, 24, 2 | 3 << 4 | 0x100, 0};
    // The range was widened down from 0x101F to 0x101C, hence the 3 added to its packed start.
    // Index 7 is at 123 + 2 * 6 = 135.
    const u32 fa2[4] = {120 + 3, 6, 1 | 2 << 4 | 0x100, 0};
    EXPECT_EQ(std::memcmp(l.fa[0], fa0, 16), 0);
    EXPECT_EQ(std::memcmp(l.fa[1], fa1, 16), 0);
    EXPECT_EQ(std::memcmp(l.fa[2], fa2, 16), 0);
    for (int i = 3; i < 12; i++) EXPECT_EQ(l.fa[i][2], 0u) << i;
    // Defaults below the attribute count, (0, 0, 0, 1) above.
    EXPECT_EQ(l.fdef[2][0], 2.0f);
    // Had the default been copied, x would be 3 here.
    EXPECT_EQ(l.fdef[3][0], 0.0f);
    EXPECT_EQ(l.fdef[3][3], 1.0f);
}

TEST_F(PicaVkRaw, RefusesWhatTheRawFetchCannotServe) {
    const PicaFetchEntry floats = entry(base, 16, 3, 4, 0, 0);
    // 65 unique vertices from 0 to last (a span they allow).
    auto spread = [](u32 last) {
        std::vector<u32> f;
        // These are the multiples of 4 up to 252, so a last of 255 or 256 is both new and the
        // highest index.
        for (u32 i = 0; i < 64; i++) f.push_back(i * 4);
        f.push_back(last);
        return f;
    };
    struct Case {
        const char* name;
        std::vector<PicaFetchEntry> plan;
        // Kept apart from the plan's size because immediate mode is passed as -1 entries.
        int entries, attributes;
        std::vector<u32> fetch;
        PicaVkRawRefusal want;
    };
    // A span counts both ends: indices 0 to 75 span 76, the most allowed here for three vertices.
    // With stride 0x1000 and 4 bytes per vertex, a last index of 255 needs 255 * 4096 + 4 =
    // 1044484 bytes, below 1 MiB, while 256 needs 1048580, just past it.
    const Case cases[] = {
        {"span 1001 of 3 unique", {floats}, 1, 1, {0, 1000, 500}, raw_span},
        {"span 76 of 3 unique", {floats}, 1, 1, {0, 75, 30}, raw_ok},
        {"span 77 of 3 unique", {floats}, 1, 1, {0, 76, 30}, raw_span},
        {"immediate mode", {floats}, -1, 1, {0, 1, 2}, raw_no_plan},
        {"13 attributes", {floats}, 1, 13, {0, 1, 2}, raw_no_plan},
        {"attribute twice", {floats, entry(base + 8, 16, 3, 2, 0, 0)}, 2, 1, {0, 1, 2}, raw_entry},
        {"odd short address", {entry(base + 1, 16, 2, 2, 0, 0)}, 1, 1, {0, 1, 2}, raw_entry},
        {"odd short stride", {entry(base, 15, 2, 2, 0, 0)}, 1, 1, {0, 1, 2}, raw_entry},
        {"float address off 4", {entry(base + 2, 16, 3, 2, 0, 0)}, 1, 1, {0, 1, 2}, raw_entry},
        {"float stride off 4", {entry(base, 18, 3, 2, 0, 0)}, 1, 1, {0, 1, 2}, raw_entry},
        {"bytes anywhere", {entry(base + 3, 7, 0, 3, 0, 0)}, 1, 1, {0, 1, 2}, raw_ok},
        {"beyond 4 GiB", {entry(0xFFFFFFF0u, 16, 3, 4, 0, 0)}, 1, 1, {0, 1, 2}, raw_outside_guest},
        {"one loader's entries 3 GiB apart",
         {floats, entry(0xD0000000u, 16, 3, 4, 1, 0)},
         2,
         2,
         {0, 1, 2},
         raw_too_large},
        {"below 1 MiB in all", {entry(base, 0x1000, 0, 4, 0, 0)}, 1, 1, spread(255), raw_ok},
        {"past 1 MiB in all", {entry(base, 0x1000, 0, 4, 0, 0)}, 1, 1, spread(256), raw_too_large},
    };
    for (const Case& c : cases) {
        PicaVkRawLayout l;
        testing::internal::CaptureStderr();
        const PicaVkRawRefusal got = pica_vk_raw_layout(c.plan.data(), c.entries, defaults, c.attributes,
                                                        c.fetch.data(), u32(c.fetch.size()), &l);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << c.name;
        if (c.want == raw_outside_guest) {
            EXPECT_NE(err.find("lie outside guest memory, fetched on the CPU"), std::string::npos) << c.name << err;
        }
    }
}

}  // namespace

namespace {

// Random plans and source indices: a layout the raw fetch accepts keeps
// every entry's bytes inside its packed range, and every range inside the
// guest space.
TEST_F(PicaVkRaw, RandomPlansStayInsideTheirPackedRanges) {
    // A fixed seed repeats the same sequence on each run. It must not be zero, since the shifts
    // and xors would then yield zero forever.
    u64 state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return u32(state >> 11);
    };
    u32 accepted = 0;
    for (int round = 0; round < 20000; round++) {
        PicaFetchEntry plan[pica_fetch_limit];
        const int entries = int(next() % 13);
        for (int i = 0; i < entries; i++) {
            // Addresses in the top 64 KiB make address + index * stride pass 4 GiB, where 32-bit
            // sums would wrap.
            const u32 near_top = 0xFFFFFFFFu - (next() % 0x10000);
            const u32 address = next() % 4 == 0 ? near_top : base + (next() % 0x10000);
            const u8 type = u8(next() % 4);
            const u32 stride = next() % 4 == 0 ? next() % 256 : (next() % 64) * (type == 3 ? 4 : type == 2 ? 2 : 1);
            // Aligning the address to its type keeps too many plans from being refused for that
            // alone. Odd strides and repeated attributes still get some refused.
            plan[i] = entry(type == 3   ? address & ~3u
                            : type == 2 ? address & ~1u
                                        : address,
                            stride, type, u8(1 + next() % 4), u8(next() % 12), u8(next() % 12));
        }
        const u32 unique = 1 + next() % 8;
        std::vector<u32> fetch(unique);
        // Starting near the top of 32 bits lets some indices wrap to small values, which puts the
        // lowest and highest far apart.
        const u32 first = next() % 4 == 0 ? 0xFFFFFF00u + next() % 0x100 : next() % 1000;
        for (u32& f : fetch) f = first + next() % (next() % 2 ? 40 : 200);
        PicaVkRawLayout l;
        testing::internal::CaptureStderr();
        const PicaVkRawRefusal r = pica_vk_raw_layout(plan, entries, defaults, 12, fetch.data(), unique, &l);
        testing::internal::GetCapturedStderr();
        if (r != raw_ok) continue;
        accepted++;
        for (u32 k = 0; k < l.ranges; k++) {
            // The sum is taken in 64 bits because a range may end exactly at 4 GiB, which would
            // wrap to 0 in 32.
            EXPECT_LE(u64(l.range[k].start) + l.range[k].bytes, u64(1) << 32);
            EXPECT_LE(u64(l.range[k].packed) + l.range[k].bytes, pica_vk_raw_limit);
            EXPECT_EQ(l.range[k].start % 4, 0u);
            EXPECT_EQ(l.range[k].bytes % 4, 0u);
        }
        for (int i = 0; i < entries; i++) {
            const PicaFetchEntry& e = plan[i];
            const PicaVkRawRange* range = nullptr;
            for (u32 k = 0; k < l.ranges; k++)
                if (l.range[k].loader == e.loader) range = &l.range[k];
            ASSERT_NE(range, nullptr);
            const u32* fa = l.fa[e.attribute];
            const u64 size = (e.type <= 1 ? 1u : e.type == 2 ? 2u : 4u) * e.components;
            EXPECT_GE(fa[0], range->packed) << round;
            // The lowest index is held against the range's start and the highest against its end;
            // strides are not negative, so the indices between them lie inside too.
            EXPECT_LE(u64(fa[0]) + u64(l.max_index - l.min_index) * e.stride + size, u64(range->packed) + range->bytes)
                << round;
        }
        // A plan of no entries can leave no ranges, and ranges - 1 would then wrap.
        if (l.ranges) EXPECT_EQ(l.range[l.ranges - 1].packed + l.range[l.ranges - 1].bytes, l.bytes);
    }
    // Without this the test would also pass if nearly every plan were refused and nothing were
    // checked.
    EXPECT_GT(accepted, 1000u);
}

}  // namespace
