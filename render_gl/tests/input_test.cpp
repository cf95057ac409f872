// The parts of the textures and the draw data that need no GPU: level
// counts, replacement levels, sampler keys, the two uniform blocks from the
// registers and the raw fetch plan of a draw's vertex buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"
#include "render_gl/stream.h"
#include "render_gl/textures.h"

namespace {

// The expected count is the smaller of largest + 1 and the number of halvings that keep the
// shorter side at 8 or more. For 64 x 16 with largest 3, the register allows 4 levels, but 16
// halves to 8 only once, so 2 remain.
TEST(PicaGlTextureLevels, TheSmallestLevelKeepsBothSidesAtEight) {
    struct Case {
        u32 largest, width, height, levels;
    } cases[] = {
        {8, 256, 256, 6},  // the last level 8 x 8, not 9 levels
        {0, 256, 256, 1},   {2, 256, 256, 3}, {3, 64, 16, 2},  {4, 8, 8, 1},
        {15, 1024, 512, 7}, {1, 16, 8, 1},    {5, 128, 64, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " largest " << c.largest);
        EXPECT_EQ(pica_gl_tex_levels(c.largest, c.width, c.height), c.levels);
    }
}

// The third argument is the format and the fourth the level count. Each level has half the width
// and height of the one before: 64 x 32 at 4 bits gives 1024 bytes, its 32 x 16 level 256,
// together 1280.
TEST(PicaGlTextureLevels, BytesOfAllLevelsByFormat) {
    EXPECT_EQ(pica_gl_tex_bytes(256, 256, 0, 1), 256u * 256 * 4);
    EXPECT_EQ(pica_gl_tex_bytes(256, 256, 0, 3), (65536u + 16384 + 4096) * 4);
    EXPECT_EQ(pica_gl_tex_bytes(64, 32, 12, 2), 64u * 32 / 2 + 32 * 16 / 2);  // ETC1: 4 bits
    EXPECT_EQ(pica_gl_tex_bytes(16, 16, 1, 1), 16u * 16 * 3);
}

// The extra levels are the whole doublings of the side that grew least, at most 6. A 512 x 256
// image for a 256 x 256 texture grew in one direction only and gets none. The total is the
// texture's own levels plus the extra ones, so 1024 x 1024 for 256 x 256 with 3 levels gives 2 + 3
// = 5.
TEST(PicaGlTextureLevels, ReplacementExtraLevelsAndCount) {
    struct Case {
        u32 rw, rh, w, h, levels, extra, count;
    } cases[] = {
        {1024, 1024, 256, 256, 3, 2, 5},  // 4x: two extra levels
        {256, 256, 256, 256, 3, 0, 3},   {512, 256, 256, 256, 1, 0, 1}, {512, 512, 256, 256, 1, 1, 2},
        {8192, 8192, 64, 64, 1, 6, 7},   {64, 64, 16, 16, 3, 2, 5},     {4, 4, 1, 1, 1, 2, 3},
        {2048, 2048, 8, 8, 1, 6, 7},  // 256x is still 6
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rw << "x" << c.rh << " for " << c.w << "x" << c.h);
        const u32 extra = pica_gl_replacement_extra(c.rw, c.rh, c.w, c.h);
        EXPECT_EQ(extra, c.extra);
        // The computed extra count is passed on, not the expected one, so the two functions are
        // checked as a pair.
        EXPECT_EQ(pica_gl_replacement_levels(c.rw, c.rh, extra, c.levels), c.count);
    }
}

TEST(PicaGlSamplerKey, FieldsOfTheKey) {
    // Both filter bits of the parameter register. The rows that expect 0x30 from the registers
    // alone set both.
    const u32 linear = 1u << 1 | 1u << 2;
    struct Case {
        const char* what;
        // Raw register values. The wrap fields sit at bits 12 and 8 of param, the mipmap filter at
        // bit 24, and the largest level starts at bit 16 of level.
        u32 param, level, border;
        int replaced;
        // Levels a replacement adds on top of the register's largest level. The sum is held to the
        // key's four bits: 12 + 6 = 18 becomes 15.
        u32 extra;
        // The requested anisotropy is rounded down to a power of two, so 3 gives 2x and 15 gives
        // 8x. The smooth flag counts only together with a replacement.
        int smooth, aniso;
        // The driver's limit for anisotropy. With 1 the key has no anisotropy, whatever was
        // requested.
        float max;
        // As the rows show, bits 0-1 and 2-3 hold the wraps, 4-5 the linear filters, 6 the mipmap
        // filter, 7-10 the largest level, 11-12 the border class and 13-15 the anisotropy step.
        // The border class stays 0 unless one of the wraps is 1, so unused border colours do not
        // create further keys.
        u32 key;
    } cases[] = {
        {"nearest, clamp", 0, 0, 0, 0, 0, 0, 1, 16, 0},
        {"wraps", 2u << 12 | 3u << 8, 0, 0, 0, 0, 0, 1, 16, 2 | 3 << 2},
        {"linear with mipmaps up to 5", linear | 1u << 24, 5u << 16, 0, 0, 0, 0, 1, 16, 0x30 | 0x40 | 5 << 7},
        {"extra levels stop at 15", 0, 12u << 16, 0, 1, 6, 0, 1, 16, 15 << 7},
        {"a smooth replacement filters linearly", 0, 0, 0, 1, 2, 1, 1, 16, 0x30 | 2 << 7},
        {"smooth packs without a replacement", 0, 0, 0, 0, 0, 1, 1, 16, 0},
        {"border transparent", 1u << 12, 0, 0x00FFFFFF, 0, 0, 0, 1, 16, 1},
        {"border dark", 1u << 8, 0, 0x80407F40, 0, 0, 0, 1, 16, 1 << 2 | 0x800},
        {"border light", 1u << 8, 0, 0xFF808080, 0, 0, 0, 1, 16, 1 << 2 | 0x1000},
        {"border ignored without clamp to border", 0, 0, 0xFFFFFFFF, 0, 0, 0, 1, 16, 0},
        {"anisotropy 2x", linear, 0, 0, 0, 0, 0, 3, 16, 0x30 | 0x2000},
        {"anisotropy 4x", linear, 0, 0, 0, 0, 0, 4, 16, 0x30 | 0x4000},
        {"anisotropy 8x", linear, 0, 0, 0, 0, 0, 15, 16, 0x30 | 0x6000},
        {"anisotropy 16x", linear, 0, 0, 0, 0, 0, 16, 16, 0x30 | 0x8000},
        {"no anisotropy when nearest", 0, 0, 0, 0, 0, 0, 16, 16, 0},
        {"no anisotropy without the driver's", linear, 0, 0, 0, 0, 0, 16, 1, 0x30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pica_gl_sampler_key(c.param, c.level, c.border, c.replaced, c.extra, c.smooth, c.aniso, c.max),
                  c.key);
    }
}

// Gives each test empty registers. They are globals shared by all tests of the process, so a value
// left by one test would otherwise reach the next.
class PicaGlBlocks : public testing::Test {
protected:
    void SetUp() override {
        // This runs before every test of the fixture, so the call has to return 0 again when the
        // memory is already reserved.
        ASSERT_EQ(guest_mem_reserve(), 0);
        std::memset(&pica_regs, 0, sizeof pica_regs);
        pica_input.imm_draw = 0;
    }
};

TEST_F(PicaGlBlocks, DrawBlockFromTheRegisters) {
    u32* r = pica_regs.reg;
    // Gives each register a value that tells its number. The factor is odd, so no two registers
    // share a value even where the product wraps at 32 bits: 0x113 becomes 0x14141413. A register
    // copied to the wrong place is therefore noticed.
    for (u32 i = 0x040; i < 0x1E0; i++) r[i] = i * 0x01010101u;
    // Light 3 has its 16 registers from 0x170. They are written after the pattern, which would
    // otherwise overwrite them.
    u32* l = r + 0x140 + 16 * 3;
    l[4] = 0x3C00u << 16 | 0xC000u;  // x -2, y 1 (float16)
    l[5] = 0x3800;                   // z 0.5
    l[6] = 0x1801u << 16 | 2047;     // x 1, y -2047 (13-bit: 0x1801 is -2047)
    l[7] = 0x1FFF;                   // z -1 / 2047
    // The float20 here has 12 mantissa bits below a 7-bit exponent biased by 63, so 0x3F000 has
    // exponent 63 and is 1.0, while 0x40000 has 64 and is 2.0.
    l[10] = 0x3F000;                 // float20 1.0
    l[11] = 0x40000;                 // float20 2.0
    // The float24 has the same exponent above 16 mantissa bits, and its sign is bit 23, the only
    // difference between these two values.
    r[0x04D] = 0x3F0000;             // float24 1.0
    r[0x04E] = 0xBF0000;             // float24 -1.0
    PicaGlDrawBlock b;
    pica_gl_draw_block_fill(&b);
    EXPECT_EQ(b.r[0][0], 0x40404040u);
    // Registers are packed four to a row from 0x040. Here 0x113 - 0x40 is 211, which is row 52,
    // column 3.
    EXPECT_EQ(b.r[(0x113 - 0x40) >> 2][(0x113 - 0x40) & 3], 0x113u * 0x01010101u);
    // The last register of the range: 103 * 4 + 3 = 415, and 0x40 + 415 = 0x1DF. An array one row
    // short would miss it.
    EXPECT_EQ(b.r[103][3], 0x1DFu * 0x01010101u);
    EXPECT_FLOAT_EQ(b.lpos[3][0], -2.0f);
    EXPECT_FLOAT_EQ(b.lpos[3][1], 1.0f);
    EXPECT_FLOAT_EQ(b.lpos[3][2], 0.5f);
    EXPECT_EQ(b.lpos[3][3], 0.0f);
    EXPECT_FLOAT_EQ(b.lspot[3][0], 1.0f);
    EXPECT_FLOAT_EQ(b.lspot[3][1], -1.0f);
    EXPECT_FLOAT_EQ(b.lspot[3][2], -1.0f / 2047.0f);
    EXPECT_FLOAT_EQ(b.latt[3][0], 1.0f);
    EXPECT_FLOAT_EQ(b.latt[3][1], 2.0f);
    EXPECT_FLOAT_EQ(b.misc[0], 1.0f);
    EXPECT_FLOAT_EQ(b.misc[1], -1.0f);
}

TEST_F(PicaGlBlocks, VsDrawBlockFromTheShaderRegisters) {
    u32* r = pica_regs.reg;
    r[0x2B0] = 0xAAAA;
    // The high half is filled on purpose, so an entry point taken without masking would not come
    // out as 0x0123.
    r[0x2BA] = 0x7FFF0123;  // the entry point is the low half
    r[0x2BD] = 0x55;
    r[0x04F] = 7;
    for (u32 i = 0; i < 4; i++) r[0x2B1 + i] = 0x100 + i;
    r[0x2BB] = 0x76543210;
    r[0x2BC] = 0xBA98;
    // The register holds the attribute count minus one in its top four bits, so 4 here must arrive
    // as 5 in perm[2].
    r[0x202] = 4u << 28;  // five attributes
    // Seven registers for eight places in omap: the last one lands in omap[1][2], and omap[1][3]
    // has no register and must be 0.
    for (u32 i = 0; i < 7; i++) r[0x050 + i] = 0x1F1F0000 + i;
    // The last of the 96 float uniforms, so a copy that stops early is noticed.
    pica_shader.uniforms[95] = {{1, 2, 3, 4}};
    PicaGlVsDrawBlock b;
    pica_gl_vs_block_fill(&b, PicaGlView{-1, 1, 0.25f, 0});
    EXPECT_EQ(b.c[95][3], 4.0f);
    EXPECT_EQ(b.ib[0], 0xAAAAu);
    EXPECT_EQ(b.ib[1], 0x0123u);
    EXPECT_EQ(b.ib[2], 0x55u);
    EXPECT_EQ(b.ib[3], 7u);
    EXPECT_EQ(b.iu[3], 0x103u);
    EXPECT_EQ(b.perm[0], 0x76543210u);
    EXPECT_EQ(b.perm[1], 0xBA98u);
    EXPECT_EQ(b.perm[2], 5u);
    EXPECT_EQ(b.omap[1][2], 0x1F1F0006u);
    EXPECT_EQ(b.omap[1][3], 0u);
    EXPECT_EQ(b.xf[0], -1.0f);
    EXPECT_EQ(b.xf[2], 0.25f);
}

// Vertex buffers in FCRAM for the raw fetch plan.
constexpr u32 base_pa = 0x20100000;
// The guest's virtual address of base_pa. The registers take the physical address and the plan
// answers with virtual ones, so the expected starts are built on this.
constexpr u32 base_va = 0x14100000;
enum : u32 { s8 = 0, u8_ = 1, s16 = 2, f32_ = 3 };
// One format nibble: the type in the low two bits and the component count minus one above, so
// three floats are 3 | 2 << 2 = 11. Only counts from 1 to 4 fit.
u32 attr_format(u32 type, u32 components) {
    return type | (components - 1) << 2;
}

class PicaGlRawPlan : public PicaGlBlocks {
protected:
    void SetUp() override {
        // The base class clears all registers, so it must run before the attribute base is set.
        PicaGlBlocks::SetUp();
        guest_mem_commit(base_va, 0x10000);
        // The register counts in units of 8 bytes, so a base must be a multiple of 8 to survive
        // the division.
        pica_regs.reg[pica_reg_attr_base] = base_pa / 8;
    }
    // Packs the formats four bits each, eight in the low register and the rest in the high one,
    // whose top nibble takes the count minus one. The list must not be empty: the count would wrap
    // and claim 16 attributes.
    static void attributes(const std::vector<u32>& formats) {
        u32 low = 0, high = 0;
        for (u32 i = 0; i < formats.size(); i++) {
            if (i < 8)
                low |= formats[i] << (4 * i);
            else
                high |= formats[i] << (4 * (i - 8));
        }
        pica_regs.reg[pica_reg_attr_format_low] = low;
        pica_regs.reg[pica_reg_attr_format_high] = high | u32(formats.size() - 1) << 28;
    }
    // Fills the three registers of loader k. The elements are attribute numbers in the order they
    // lie in a vertex. Twelve is the most that fits, since a thirteenth nibble would run into the
    // stride at bit 16.
    static void loader(int k, u32 offset, u32 stride, const std::vector<u32>& elements) {
        u32 low = 0, high = 0;
        for (u32 e = 0; e < elements.size(); e++) {
            if (e < 8)
                low |= elements[e] << (4 * e);
            else
                high |= elements[e] << (4 * (e - 8));
        }
        u32* r = pica_regs.reg + pica_reg_loader_first + 3 * k;
        r[0] = offset;
        r[1] = low;
        r[2] = high | stride << 16 | u32(elements.size()) << 28;
    }
};

TEST_F(PicaGlRawPlan, OffsetsAndStridesOfTwoBuffers) {
    // Buffer 0: position (3 floats) and colour (4 bytes), 16 bytes a vertex;
    // buffer 1 at 0x1000: one pair of shorts, 4 bytes a vertex.
    attributes({attr_format(f32_, 3), attr_format(u8_, 4), attr_format(s16, 2)});
    loader(0, 0, 16, {0, 1});
    loader(1, 0x1000, 4, {2});
    // Unordered on purpose: the smallest id is not the first, so the plan has to search for it.
    const u32 fetch[] = {12, 10, 11, 13};
    PicaGlRawFetch plan;
    ASSERT_EQ(pica_gl_raw_fetch_plan(fetch, 4, &plan), 1);
    EXPECT_EQ(plan.min, 10u);
    ASSERT_EQ(plan.buffers, 2u);
    // The buffer starts at the smallest id, not at vertex 0: 10 * 16 = 160 bytes are left out.
    EXPECT_EQ(plan.buffer[0].start, base_va + 160);
    EXPECT_EQ(plan.buffer[0].length, 4u * 16);  // vertices 10-13, the last ending at its colour
    EXPECT_EQ(plan.buffer[1].start, base_va + 0x1000 + 40);
    // Three strides up to vertex 13 and its one pair of shorts: 3 * 4 + 4 = 16.
    EXPECT_EQ(plan.buffer[1].length, 16u);
    EXPECT_EQ(plan.bytes, 80u);
    // The words of an input are its offset in the sent bytes, its stride, then components << 4 |
    // type with 0x100 marking it as fetched. The buffers are sent one after another, so attribute
    // 2 starts at 64, where buffer 0 ends.
    const u32 fa0[4] = {0, 16, 3 << 4 | 3 | 0x100, 0};
    const u32 fa1[4] = {12, 16, 4 << 4 | 1 | 0x100, 0};
    const u32 fa2[4] = {64, 4, 2 << 4 | 2 | 0x100, 0};
    EXPECT_EQ(std::memcmp(plan.fa[0], fa0, 16), 0);
    EXPECT_EQ(std::memcmp(plan.fa[1], fa1, 16), 0);
    EXPECT_EQ(std::memcmp(plan.fa[2], fa2, 16), 0);
    // Inputs without an attribute have no 0x100 mark and must not be fetched.
    for (int i = 3; i < 12; i++) EXPECT_EQ(plan.fa[i][2], 0u) << i;
    EXPECT_EQ(plan.fdef[11][3], 1.0f);
}

TEST_F(PicaGlRawPlan, AByteStartIsRoundedDownAndTheOffsetKeepsIt) {
    attributes({attr_format(u8_, 3)});
    loader(0, 0x21, 3, {0});  // three bytes a vertex at an odd address
    const u32 fetch[] = {0, 1, 2};
    PicaGlRawFetch plan;
    ASSERT_EQ(pica_gl_raw_fetch_plan(fetch, 3, &plan), 1);
    EXPECT_EQ(plan.buffer[0].start, base_va + 0x20);
    EXPECT_EQ(plan.buffer[0].length, 12u);  // (0x21 + 9 + 3 - 0x20) rounded down to 4
    // The byte lost by rounding the start down comes back as the offset. The last vertex then ends
    // at 1 + 2 * 3 + 3 = 10, inside the 12 bytes sent.
    EXPECT_EQ(plan.fa[0][0], 1u);
    EXPECT_EQ(plan.fa[0][1], 3u);
}

TEST_F(PicaGlRawPlan, CasesThatFetchOnTheCpu) {
    struct Case {
        const char* what;
        std::vector<u32> formats;
        u32 offset, stride;
        std::vector<u32> fetch;
    } cases[] = {
        {"ids 100, 101 and 400 lie too far apart", {attr_format(f32_, 4)}, 0, 16, {100, 101, 400}},
        {"a float at an address not a multiple of 4", {attr_format(f32_, 2)}, 2, 8, {0, 1}},
        {"a float stride not a multiple of 4", {attr_format(f32_, 1)}, 0, 6, {0, 1}},
        {"a short at an odd address", {attr_format(s16, 2)}, 1, 4, {0, 1}},
        {"thirteen attributes", std::vector<u32>(13, attr_format(u8_, 1)), 0, 13, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round rewrites the formats and the whole of loader 0, and the other loaders stay
        // empty from SetUp, so no case depends on the one before.
        attributes(c.formats);
        std::vector<u32> elements;
        // A loader holds at most 12 elements, so the case of thirteen attributes is told only by
        // the attribute count.
        for (u32 i = 0; i < c.formats.size() && i < 12; i++) elements.push_back(i);
        loader(0, c.offset, c.stride, elements);
        PicaGlRawFetch plan;
        EXPECT_EQ(pica_gl_raw_fetch_plan(c.fetch.data(), u32(c.fetch.size()), &plan), 0);
    }
    // Dense enough: 3 unique vertices may span 3 x 4 + 64 ids.
    attributes({attr_format(f32_, 4)});
    loader(0, 0, 16, {0});
    // Both ends count: 175 - 100 + 1 = 76 ids, exactly the limit of 3 * 4 + 64. The id 176 below
    // makes it 77 and is refused.
    const u32 dense[] = {100, 101, 175};
    PicaGlRawFetch plan;
    EXPECT_EQ(pica_gl_raw_fetch_plan(dense, 3, &plan), 1);
    const u32 sparse[] = {100, 101, 176};
    EXPECT_EQ(pica_gl_raw_fetch_plan(sparse, 3, &plan), 0);
}

TEST_F(PicaGlRawPlan, ARangePastTheTopOfGuestMemoryIsFetchedOnTheCpuWithALine) {
    // FCRAM's last bytes as the base; vertex 0x39000000 lands at 0xFFFFFFF0
    // and its successors past the top.
    pica_regs.reg[pica_reg_attr_base] = 0x27FFFFF0 / 8;
    attributes({attr_format(f32_, 4)});
    // The stride of 4 is shorter than the 16-byte attribute, so vertices overlap and the range is
    // 8 * 4 + 16 = 48 bytes. The ids span only 9 and everything is aligned, so the other reasons
    // for refusal do not apply.
    loader(0, 0, 4, {0});
    const u32 fetch[] = {0x39000000, 0x39000008};
    PicaGlRawFetch plan;
    // The capture has to begin before the call, since the notice goes to the error stream.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_gl_raw_fetch_plan(fetch, 2, &plan), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("pica_gl: vertex buffer fffffff0 (48 bytes) lies outside guest memory: fetched on the CPU"),
              std::string::npos)
        << out;
}

}  // namespace

namespace {

// Random loader registers and fetch ids: whatever the plan accepts, every
// attribute of every vertex lies inside the bytes it sends, and those lie
// in guest memory.
TEST_F(PicaGlRawPlan, RandomLayoutsKeepEveryAttributeInsideTheRawBytes) {
    // A fixed seed, so a failing round can be run again. One more or one fewer call of rng shifts
    // all the layouts that follow.
    std::mt19937 rng(60);
    int accepted = 0;
    for (int round = 0; round < 400; round++) {
        u32* r = pica_regs.reg;
        // Every third round takes any address at all, mostly to be refused. The others stay within
        // FCRAM, so that enough plans are accepted.
        r[pica_reg_attr_base] = (round % 3 == 0 ? rng() : 0x20000000u + (rng() & 0x7FFFFFF)) / 8;
        // The formats keep these random bits as types and component counts. The loader registers
        // are given consistent fields further down.
        for (u32 i = pica_reg_attr_format_low; i < pica_reg_loader_first + 36; i++) r[i] = rng();
        // Up to three loaders share out the attributes (a nibble of 12 or
        // more pads), at offsets and strides mostly word-aligned.
        const u32 count = 1 + rng() % 12;
        r[pica_reg_attr_format_high] = (r[pica_reg_attr_format_high] & 0x0FFFFFFFu) | (count - 1) << 28;
        std::vector<u32> order(count);
        for (u32 i = 0; i < count; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        const u32 loaders = 1 + rng() % 3;
        // Loaders past the chosen number are written too, with no elements, because the random
        // fill above would otherwise leave them active. The used ones deal out the shuffled
        // attributes in turn: with 5 attributes and 2 loaders, the first gets three and the second
        // two.
        for (u32 k = 0; k < pica_loader_count; k++) {
            u32* l = r + pica_reg_loader_first + 3 * k;
            std::vector<u32> elements;
            if (k < loaders)
                for (u32 i = k; i < count; i += loaders) {
                    elements.push_back(order[i]);
                    if (rng() % 5 == 0) elements.push_back(12 + rng() % 4);
                }
            // Padding can push a list past the 12 nibbles there is room for. Cutting it may leave
            // an attribute without a loader, which the plan has to cope with as well.
            elements.resize(std::min<size_t>(elements.size(), 12));
            u32 low = 0, high = 0;
            for (u32 e = 0; e < elements.size(); e++) (e < 8 ? low : high) |= elements[e] << (4 * (e % 8));
            // One round in four allows any stride up to 63 and any offset, the rest only multiples
            // of 4. A stride of 0, where every vertex reads the same bytes, can occur in both.
            const u32 stride = round % 4 ? (rng() % 16) * 4 : rng() % 64;
            l[0] = round % 4 ? l[0] & 0xFFFFFCu : l[0] & 0xFFFFFFu;
            l[1] = low;
            l[2] = high | stride << 16 | u32(elements.size()) << 28;
        }
        const u32 unique = 1 + rng() % 8;
        // One round in five starts anywhere in 32 bits, so ids may wrap and addresses may run past
        // the top.
        const u32 first = round % 5 == 0 ? rng() : rng() % 64;
        std::vector<u32> fetch(unique);
        // Ids may repeat. A span of 1000 is often too sparse for a plan, while one of 24 is within
        // the density limit even for a single vertex.
        for (u32& id : fetch) id = first + rng() % (round % 4 == 0 ? 1000 : 24);
        PicaGlRawFetch plan;
        if (!pica_gl_raw_fetch_plan(fetch.data(), unique, &plan)) continue;
        accepted++;
        // Summed in 64 bits, so a wrapped 32-bit total in the plan could not match by chance.
        u64 total = 0;
        for (u32 b = 0; b < plan.buffers; b++) {
            EXPECT_NE(guest_mem_range(plan.buffer[b].start, plan.buffer[b].length), nullptr);
            EXPECT_EQ(plan.buffer[b].start % 4, 0u);
            total += plan.buffer[b].length;
        }
        // The bound below is measured against plan.bytes, so that number has to be right before it
        // is used.
        ASSERT_EQ(total, plan.bytes);
        for (u32 i = 0; i < 12; i++) {
            const u32* fa = plan.fa[i];
            if (!(fa[2] & 0x100)) continue;
            const u32 type = fa[2] & 3, size = type == 3 ? 4 : type == 2 ? 2 : 1;
            // The end of the attribute is worked out in 64 bits, so an overflow cannot pass as a
            // small number. With offset 12, stride 16, smallest id 10 and four byte components, id
            // 13 ends at 12 + 48 + 4 = 64. An id below plan.min would wrap to a huge distance and
            // fail for any stride but 0.
            for (u32 id : fetch)
                EXPECT_LE(u64(fa[0]) + u64(fa[1]) * (id - plan.min) + ((fa[2] >> 4) & 15) * size, plan.bytes)
                    << "round " << round << " input " << i;
        }
    }
    // Refused layouts are skipped without a check, so a plan that refused everything would pass
    // unnoticed without this lower bound.
    EXPECT_GT(accepted, 20);
}

}  // namespace
