/*
 * Describes vertex layouts in the PICA registers, puts matching bytes into guest memory and checks
 * the values read back. pica_vtx_load reads one vertex attribute by attribute; pica_vtx_fetch
 * reads many at once and must agree with it, except where a plan is full. pica_vtx_index gives the
 * vertex number that a draw position stands for. The attribute base register ties the two sides
 * together: loader and index buffer offsets count from it, so a test that moves the base must
 * write its bytes to match.
 */
#include "gpu/pica/pica_vtx.h"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "pica/pica_test_support.h"

namespace {

using namespace pica_test;

// The same memory as base_va, whose physical address is 0x0C000000 higher.
constexpr u32 base_pa = 0x20100000;  // FCRAM
constexpr u32 base_va = 0x14100000;

enum : u32 { s8 = 0, u8_ = 1, s16 = 2, f32_ = 3 };

// A format is four bits: the type in the lower two, the component count less one above, so two
// floats are 3 | 1 << 2 = 7. Components must be 1 to 4.
u32 format(u32 type, u32 components) {
    return type | (components - 1) << 2;
}

class PicaVtx : public PicaTest {
protected:
    void SetUp() override {
        PicaTest::SetUp();
        // Has to follow the base class's SetUp, which zeroes the registers. The register counts in
        // units of 8 bytes.
        pica_regs.reg[pica_reg_attr_base] = base_pa / 8;
    }
    // Attribute formats and the attribute count.
    static void attributes(std::vector<u32> formats, u32 fixed_mask = 0) {
        u32 low = 0, high = 0;
        for (u32 i = 0; i < formats.size(); i++) {
            if (i < 8)
                low |= formats[i] << (4 * i);
            else
                high |= formats[i] << (4 * (i - 8));
        }
        pica_regs.reg[pica_reg_attr_format_low] = low;
        // Formats 8 to 11 fill the low 16 bits, so more than twelve would run into the fixed mask.
        // The count is stored less one and the list must not be empty: three formats with mask
        // 0b011 give 0x20030000 here.
        pica_regs.reg[pica_reg_attr_format_high] = high | fixed_mask << 16 | u32(formats.size() - 1) << 28;
    }
    static void loader(int k, u32 offset, u32 stride, std::vector<u32> elements) {
        u32 low = 0, high = 0;
        for (u32 e = 0; e < elements.size(); e++) {
            if (e < 8)
                low |= elements[e] << (4 * e);
            else
                high |= elements[e] << (4 * (e - 8));
        }
        // Each loader has three registers. Elements are four bits each, eight in the second
        // register and up to four in the third, below the stride and the count: {0, 13, 1} with
        // stride 24 gives 0x1D0 and 0x30180000.
        u32* r = pica_regs.reg + pica_reg_loader_first + 3 * k;
        r[0] = offset;
        r[1] = low;
        r[2] = high | stride << 16 | u32(elements.size()) << 28;
    }
    template <typename T>
    static void put(u32 address, T value) {
        guest_write(address, &value, sizeof value);
    }
    static void expect_vec(const PicaVec4& v, f32 x, f32 y, f32 z, f32 w) {
        EXPECT_EQ(v.c[0], x);
        EXPECT_EQ(v.c[1], y);
        EXPECT_EQ(v.c[2], z);
        EXPECT_EQ(v.c[3], w);
    }
};

// An element starts at a multiple of its component size, and padding at a multiple of 4. Elements
// 12 and 13 skip 4 and 8 bytes: after 2 bytes, padding 13 starts at 4 and ends at 12, where the
// floats follow.
TEST_F(PicaVtx, ComponentsAlignWithinTheVertex) {
    struct Case {
        const char* what;
        std::vector<u32> formats;
        std::vector<u32> elements;
        u32 second_at;  // where attribute 1 is read
    } cases[] = {
        {"3 signed bytes, then floats at 4", {format(s8, 3), format(f32_, 2)}, {0, 1}, 4},
        {"2 bytes and 8 bytes of padding, then floats at 12", {format(u8_, 2), format(f32_, 2)}, {0, 13, 1}, 12},
        {"1 byte, then halfwords at 2", {format(u8_, 1), format(s16, 2)}, {0, 1}, 2},
        {"3 halfwords, then bytes at 6", {format(s16, 3), format(u8_, 2)}, {0, 1}, 6},
        {"padding of 4 after 4 bytes", {format(u8_, 4), format(u8_, 1)}, {0, 12, 1}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_pica();
        // The reset has cleared the base that SetUp wrote.
        pica_regs.reg[pica_reg_attr_base] = base_pa / 8;
        attributes(c.formats);
        loader(0, 0x40, 24, c.elements);
        for (u32 v = 0; v < 2; v++) {
            const u32 at = base_va + 0x40 + 24 * v;
            std::vector<u8> bytes(24);
            // The 24 background bytes all differ, so a read from a wrong offset does not give the
            // expected value.
            for (u32 i = 0; i < 24; i++) bytes[i] = u8(0xF0 + i);
            guest_write(at, bytes.data(), 24);
            const u32 type = c.formats[1] & 3;
            if (type == f32_) {
                put(at + c.second_at, 1.5f + v);
                put(at + c.second_at + 4, -2.0f);
            } else if (type == s16) {
                put(at + c.second_at, i16(-300 - i16(v)));
                put(at + c.second_at + 2, i16(7));
            } else {
                put(at + c.second_at, u8(200 + v));
                put(at + c.second_at + 1, u8(7));
            }
            PicaVec4 out[pica_attr_limit];
            // Padding is no attribute: three loader elements still count as 2.
            ASSERT_EQ(pica_vtx_load(v, out), 2);
            const f32 first = (c.formats[1] & 3) == f32_ ? 1.5f + v : (type == s16 ? -300.0f - v : 200.0f + v);
            EXPECT_EQ(out[1].c[0], first);
            const u32 n1 = (c.formats[1] >> 2) + 1;
            if (n1 > 1) {
                EXPECT_EQ(out[1].c[1], (type == f32_) ? -2.0f : 7.0f);
            }
            EXPECT_EQ(out[1].c[3], 1.0f);
        }
    }
}

TEST_F(PicaVtx, BytesAreSignedOrNotAndMissingComponentsDefault) {
    attributes({format(s8, 3), format(u8_, 2), format(s16, 1), format(f32_, 4)});
    loader(0, 0, 32, {0, 1, 2, 3});
    // Attribute 0 takes bytes 0 to 2 and attribute 1 bytes 3 and 4. The halfword moves from 5 up
    // to 6 and the floats follow at 8. Values keep their integer size: 0x80 is -128 signed and 128
    // unsigned.
    const u8 bytes[] = {0xFF, 0x02, 0x80, 0xFF, 0x80};
    guest_write(base_va, bytes, sizeof bytes);
    put(base_va + 6, i16(-32768));
    const f32 f[4] = {1, 2, 3, 4};
    guest_write(base_va + 8, f, 16);
    PicaVec4 out[pica_attr_limit];
    ASSERT_EQ(pica_vtx_load(0, out), 4);
    expect_vec(out[0], -1, 2, -128, 1);
    expect_vec(out[1], 255, 128, 0, 1);
    expect_vec(out[2], -32768, 0, 0, 1);
    expect_vec(out[3], 1, 2, 3, 4);
}

TEST_F(PicaVtx, FixedAttributesAndWhatTheLoadersOverride) {
    attributes({format(f32_, 1), format(f32_, 1), format(f32_, 1)}, 0b011);
    pica_input.fixed[0] = {{9, 9, 9, 9}};
    pica_input.fixed[1] = {{5, 6, 7, 8}};
    // The loader names attribute 0 and attribute 5, which is above the count:
    // read (its bytes still take their place) and dropped.
    loader(0, 0, 16, {5, 0});
    put(base_va + 0, 77.0f);
    // Attribute 5 has format bits 0, one signed byte, so attribute 0 moves from offset 1 up to 4
    // and reads 3 instead of 77.
    put(base_va + 4, 3.0f);
    PicaVec4 out[pica_attr_limit];
    // The marker shows which entries the load leaves alone.
    for (auto& v : out) v = {{-1, -1, -1, -1}};
    ASSERT_EQ(pica_vtx_load(0, out), 3);
    expect_vec(out[0], 3, 0, 0, 1);  // the loader wins over the fixed value
    expect_vec(out[1], 5, 6, 7, 8);  // fixed
    expect_vec(out[2], 0, 0, 0, 1);  // neither
    expect_vec(out[5], -1, -1, -1, -1);
}

TEST_F(PicaVtx, TheFetchPlanReadsWhatTheLoaderReads) {
    attributes({format(f32_, 3), format(u8_, 4), format(s16, 2), format(s8, 1)}, 0b1000);
    pica_input.fixed[3] = {{4, 3, 2, 1}};
    loader(0, 0x000, 20, {0, 2});
    // Three entries come out of the two loaders: attributes 0 and 2, 12 bytes apart, and attribute
    // 1. Padding element 12 and the fixed attribute 3 need no fetch.
    loader(3, 0x800, 6, {1, 12});
    for (u32 i = 0; i < 0x1000; i += 4) put(base_va + i, u32(0x01020304u * (i + 1)));
    // Puts ordinary floats over the first 0x180 bytes; the furthest vertex read, 17, ends at 17 *
    // 20 + 16 = 356.
    for (u32 i = 0; i < 0x60; i++) put(base_va + i * 4, f32(i) * 0.5f);

    PicaFetchEntry plan[pica_fetch_limit];
    PicaVec4 defaults[pica_attr_limit];
    ASSERT_EQ(pica_vtx_fetch_plan(plan, defaults), 3);
    EXPECT_EQ(plan[0].address, base_va);
    EXPECT_EQ(plan[1].address, base_va + 12);
    EXPECT_EQ(plan[2].address, base_va + 0x800);
    EXPECT_EQ(plan[2].stride, 6u);
    EXPECT_EQ(plan[2].loader, 3);
    expect_vec(defaults[3], 4, 3, 2, 1);

    // Out of order and with 5 twice, as an index buffer may have them.
    const std::vector<u32> indices = {0, 5, 2, 17, 5};
    std::vector<PicaVec4> fetched(indices.size() * 4);
    pica_vtx_fetch(indices.data(), u32(indices.size()), fetched.data());
    for (size_t v = 0; v < indices.size(); v++) {
        PicaVec4 loaded[pica_attr_limit];
        ASSERT_EQ(pica_vtx_load(indices[v], loaded), 4);
        EXPECT_EQ(std::memcmp(loaded, &fetched[v * 4], 4 * sizeof(PicaVec4)), 0) << v;
    }
}

TEST_F(PicaVtx, APlanHoldsAt48EntriesAndTheRestKeepTheirDefaults) {
    attributes({format(u8_, 1), format(u8_, 1)});
    // Four loaders of twelve one-byte elements fill the 48 entries, all for attribute 0. Loader 4
    // would be the 49th entry, so the fetch leaves attribute 1 at its default while pica_vtx_load
    // still reads 42.
    for (int k = 0; k < 4; k++) loader(k, 0, 12, std::vector<u32>(12, 0));
    loader(4, 0x100, 1, {1});
    put(base_va + 0x100, u8(42));
    PicaFetchEntry plan[pica_fetch_limit];
    PicaVec4 defaults[pica_attr_limit];
    EXPECT_EQ(pica_vtx_fetch_plan(plan, defaults), 48);
    const u32 index = 0;
    PicaVec4 fetched[2];
    pica_vtx_fetch(&index, 1, fetched);
    expect_vec(fetched[1], 0, 0, 0, 1);
    PicaVec4 loaded[pica_attr_limit];
    pica_vtx_load(0, loaded);
    expect_vec(loaded[1], 42, 0, 0, 1);
}

TEST_F(PicaVtx, ImmediateModeVertices) {
    pica_input.imm_draw = 1;
    pica_regs.reg[pica_reg_imm_attr_count] = 15;
    pica_regs.reg[pica_reg_attr_format_high] = 2u << 28;  // not the count in immediate mode
    for (int a = 0; a < 12; a++) pica_input.imm[3][a] = {{f32(a), 0, 0, 1}};
    // The register holds the count less one, so 15 means 16, yet a load stops at twelve
    // attributes.
    EXPECT_EQ(pica_vtx_attr_count(), 16);
    PicaVec4 out[pica_attr_limit];
    ASSERT_EQ(pica_vtx_load(3, out), 12);
    EXPECT_EQ(out[11].c[0], 11.0f);
    PicaFetchEntry plan[pica_fetch_limit];
    // Immediate vertices come from pica_input.imm, not from guest memory, so there is no plan and
    // the answer is -1.
    EXPECT_EQ(pica_vtx_fetch_plan(plan, out), -1);
    pica_regs.reg[pica_reg_imm_attr_count] = 1;
    ASSERT_EQ(pica_vtx_load(3, out), 2);
    pica_input.imm_draw = 0;
    EXPECT_EQ(pica_vtx_attr_count(), 3);
}

TEST_F(PicaVtx, AddressesWrapIn32BitsAndNothingIsReadPastTheTopOfGuestMemory) {
    // FCRAM's last bytes as the base; a stride and index that reach the top of
    // the guest space.
    pica_regs.reg[pica_reg_attr_base] = 0x27FFFFF0 / 8;
    attributes({format(f32_, 4)});
    loader(0, 0, 2, {0});
    const f32 top[4] = {1, 2, 3, 4};
    guest_write(0xFFFFFFF0, top, 16);
    PicaVec4 out[pica_attr_limit];
    pica_vtx_load(0x72000000, out);  // 0x1BFFFFF0 + 0xE4000000 = 0xFFFFFFF0
    expect_vec(out[0], 1, 2, 3, 4);
    pica_vtx_load(0x72000004, out);  // 0xFFFFFFF8: its last 8 bytes would lie past the top
    // A vector that does not fit becomes zero as a whole: w is 0, not the default 1, and the two
    // floats that would still fit are not read.
    expect_vec(out[0], 0, 0, 0, 0);
    pica_vtx_load(0x7FFFFFFF, out);  // wraps around to 0x1BFFFFEE
    expect_vec(out[0], 0, 0, 0, 0);
    // The second index lands at 0xFFFFFFFE, where just two bytes are left.
    const u32 indices[] = {0x72000000, 0x72000007, 0x72000004};
    PicaVec4 fetched[3];
    pica_vtx_fetch(indices, 3, fetched);
    expect_vec(fetched[0], 1, 2, 3, 4);
    expect_vec(fetched[1], 0, 0, 0, 0);
}

TEST_F(PicaVtx, ALoaderReachingPastTheTopStillReadsTheGroupsThatFit) {
    // One loader of two float vectors at 0xFFFFFFE8: the first ends at the
    // top's last bytes, the second would run past it.
    pica_regs.reg[pica_reg_attr_base] = 0x27FFFFF0 / 8;
    attributes({format(f32_, 4), format(f32_, 4)});
    loader(0, 0, 2, {0, 1});
    const f32 top[6] = {1, 2, 3, 4, 5, 6};
    guest_write(0xFFFFFFE8, top, sizeof top);
    PicaVec4 out[pica_attr_limit];
    // The second vector would start at 0xFFFFFFF8. Its 5 and 6 are in memory, but it is dropped
    // whole without harming the first.
    ASSERT_EQ(pica_vtx_load(0x71FFFFFC, out), 2);  // 0x1BFFFFF0 + 0xE3FFFFF8
    expect_vec(out[0], 1, 2, 3, 4);
    expect_vec(out[1], 0, 0, 0, 0);
    // Seven vertices lower both fit.
    const f32 lower[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Seven strides of 2 below 0xFFFFFFE8. The address is no multiple of 4, which is fine because
    // elements align to the vertex's start, not to the address.
    guest_write(0xFFFFFFDA, lower, sizeof lower);
    ASSERT_EQ(pica_vtx_load(0x71FFFFF5, out), 2);
    expect_vec(out[0], 1, 2, 3, 4);
    expect_vec(out[1], 5, 6, 7, 8);
}

TEST_F(PicaVtx, IndexBuffersOfBothWidthsAndTheVertexOffset) {
    const u16 wide[] = {7, 65535, 3};
    guest_write(base_va + 0x200, wide, sizeof wide);
    const u8 narrow[] = {9, 255, 1};
    guest_write(base_va + 0x300, narrow, sizeof narrow);
    // Bit 31 chooses 16-bit indices; the bits below are the offset from the attribute base.
    pica_regs.reg[pica_reg_index_buffer] = 0x80000000 | 0x200;
    EXPECT_EQ(pica_vtx_index(0, 1), 7u);
    EXPECT_EQ(pica_vtx_index(1, 1), 65535u);
    EXPECT_EQ(pica_vtx_index(2, 1), 3u);
    pica_regs.reg[pica_reg_index_buffer] = 0x300;
    EXPECT_EQ(pica_vtx_index(1, 1), 255u);
    EXPECT_EQ(pica_vtx_index(2, 1), 1u);

    // At the top of guest memory an index that does not fit reads 0.
    pica_regs.reg[pica_reg_attr_base] = 0x27FFFFF0 / 8;
    pica_regs.reg[pica_reg_index_buffer] = 0x80000000;
    const u16 last = 0x1234;
    guest_write(0xFFFFFFFE, &last, 2);
    EXPECT_EQ(pica_vtx_index(0x72000007, 1), 0x1234u);  // at 0xFFFFFFFE
    pica_regs.reg[pica_reg_index_buffer] = 0x80000001;
    EXPECT_EQ(pica_vtx_index(0x72000007, 1), 0u);  // at 0xFFFFFFFF, one byte short
    pica_regs.reg[pica_reg_index_buffer] = 0x0000000F;
    // 0x1BFFFFF0 + 0xF + 0xE4000000 = 0xFFFFFFFF, which holds the high byte of the little-endian
    // 0x1234. A single byte still fits there.
    EXPECT_EQ(pica_vtx_index(0xE4000000, 1), 0x12u);  // u8 at 0xFFFFFFFF

    pica_regs.reg[pica_reg_vertex_offset] = 100;
    EXPECT_EQ(pica_vtx_index(5, 0), 105u);
    // The sum wraps in 32 bits, so this offset acts as -1.
    pica_regs.reg[pica_reg_vertex_offset] = 0xFFFFFFFF;
    EXPECT_EQ(pica_vtx_index(2, 0), 1u);
}

}  // namespace
