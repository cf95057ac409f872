/*
 * Puts small vertex programs, descriptors and uniforms into the global PICA state and checks what
 * the shader module makes of them. One vertex goes through pica_vs_run, a range of program words
 * through pica_vs_exec, a single source operand through pica_vs_operand and a whole draw through
 * pica_vs_shade. Vertex inputs lie in guest memory, so they must be written before a draw is
 * shaded. The fixture clears the shared state before each test; within a test, uploads and
 * register changes carry over.
 */
#include "gpu/pica/pica_vs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "pica/pica_test_support.h"
#include "platform/system.h"
#include "vs_cases.h"

namespace {

using namespace pica_test;
namespace vc = vs_cases;

constexpr u32 inputs_va = 0x14200000;

class PicaVs : public PicaTest {};

TEST_F(PicaVs, TheSharedTableOfVertexPrograms) {
    for (const vc::VsCase& c : vc::table()) {
        SCOPED_TRACE(c.name);
        vc::load(c, inputs_va);
        PicaVertex out;
        // The fill keeps a field that the run leaves unwritten from passing as a zero.
        std::memset(&out, 0xA5, sizeof out);
        EXPECT_EQ(pica_vs_run(&out, 0), &out);
        std::string why;
        EXPECT_TRUE(vc::matches(out, c.expected, &why)) << why;
    }
}

// The answers are 0 for a body that reached its end, 1 for END and 2 for BREAK. flow(CALL, 2, 1)
// runs one word from word 2, so the END there is passed up as 1, while the BREAK that word 4 calls
// ends just the called body and the caller answers 0.
TEST_F(PicaVs, NestedBodiesAnswerHowTheyEnded) {
    using namespace vc;
    const u32 program[] = {
        arith(MOV, r(0), c(1), 0, 0),  // 0: a body that runs to its end
        flow(BREAK),                   // 1
        flow(END),                     // 2
        flow(CALL, 2, 1),              // 3: a call that ends the program
        flow(CALL, 1, 1),              // 4: a call that only breaks
    };
    std::copy(std::begin(program), std::end(program), pica_shader.program);
    pica_shader.descriptors[0] = desc("xyzw");
    pica_shader.uniforms[1] = {{1, 2, 3, 4}};
    PicaShaderRegs regs{};
    EXPECT_EQ(pica_vs_exec(&regs, 0, 1), 0);
    EXPECT_EQ(regs.r[0].c[3], 4.0f);
    EXPECT_EQ(pica_vs_exec(&regs, 1, 2), 2);
    EXPECT_EQ(pica_vs_exec(&regs, 2, 3), 1);
    EXPECT_EQ(pica_vs_exec(&regs, 3, 4), 1);
    EXPECT_EQ(pica_vs_exec(&regs, 4, 5), 0);
    EXPECT_EQ(pica_vs_exec(&regs, 5, 3), 0);  // empty
    // Program memory ends at word 4095 whatever the end asked.
    pica_shader.program[4095] = arith(MOV, r(1), c(1), 0, 0);
    EXPECT_EQ(pica_vs_exec(&regs, 4095, 0xFFFFFFFF), 0);
    EXPECT_EQ(regs.r[1].c[0], 1.0f);

    // pica_vs_exec runs one level down: seven more calls are allowed, the
    // eighth counts as END.
    for (u32 k = 0; k < 10; k++) pica_shader.program[100 + k] = flow(CALL, 101 + k, 1);
    // Words 100 to 106 make the seven calls that are allowed. The one in word 107 is the eighth,
    // so it ends the program and 1 comes back through the whole chain.
    EXPECT_EQ(pica_vs_exec(&regs, 100, 101), 1);
    // With a MOV in word 107 the seventh call has a plain body to run, so the chain answers 0 and
    // r2 gets c1.
    pica_shader.program[107] = arith(MOV, r(2), c(1), 0, 0);
    EXPECT_EQ(pica_vs_exec(&regs, 100, 101), 0);
    EXPECT_EQ(regs.r[2].c[1], 2.0f);
}

TEST_F(PicaVs, OperandsReadTheirRegisters) {
    PicaShaderRegs regs{};
    regs.v[3] = {{1, 2, 3, 4}};
    regs.r[15] = {{5, 6, 7, 8}};
    regs.a0y = -2;
    regs.aL = 90;
    pica_shader.uniforms[10] = {{9, 10, 11, 12}};
    auto expect = [](const PicaVec4& v, f32 x, f32 y, f32 z, f32 w) {
        EXPECT_EQ(v.c[0], x);
        EXPECT_EQ(v.c[1], y);
        EXPECT_EQ(v.c[2], z);
        EXPECT_EQ(v.c[3], w);
    };
    expect(pica_vs_operand(&regs, 0x03, 0x1B, 0, 0), 1, 2, 3, 4);       // xyzw
    // Temporaries start at operand 0x10, so 0x1F is r15. A swizzle holds two bits a component, the
    // first at the top: 0xE4 is 3, 2, 1, 0, which picks 8, 7, 6, 5 before the sign is turned.
    expect(pica_vs_operand(&regs, 0x1F, 0xE4, 1, 0), -8, -7, -6, -5);   // wzyx, negated
    expect(pica_vs_operand(&regs, 0x03, 0x1B, 0, 2), 1, 2, 3, 4);       // no offset outside the uniforms
    expect(pica_vs_operand(&regs, 0x20 + 12, 0x00, 0, 2), 9, 9, 9, 9);  // c12 + a0.y
    // 6 + 90 = 96 is one past the last uniform, c95, and such a read gives ones.
    expect(pica_vs_operand(&regs, 0x20 + 6, 0x1B, 0, 3), 1, 1, 1, 1);   // c96 by aL
}

TEST_F(PicaVs, ADrawsVerticesGoToTheirSlots) {
    // Vertex k's attribute 0 is (k, 2k, 0, 1); the program copies it.
    vc::VsCase c;
    c.program = {vc::arith(vc::MOV, vc::o(0), vc::v(0), 0, 0), vc::flow(vc::END)};
    c.descriptors = {vc::desc("xyzw")};
    c.inputs = {{{0, 0, 0, 1}}};
    for (u32 count : {100u, 300u}) {
        SCOPED_TRACE(count);
        vc::load(c, inputs_va);
        // The larger draw reads up to vertex 2 * 299 + 1 = 599, hence 600 vertices of one 16-byte
        // attribute.
        for (u32 k = 0; k < 600; k++) {
            const PicaVec4 a = {{f32(k), f32(2 * k), 0, 1}};
            guest_write(inputs_va + 16 * k, &a, 16);
        }
        std::vector<u32> fetch(count), slots(count);
        for (u32 j = 0; j < count; j++) {
            // Odd vertices in, slots in reverse: with 100 vertices, j = 0 reads vertex 1 into slot
            // 99 and j = 99 reads vertex 199 into slot 0. Mixing up position, fetch index and slot
            // therefore shows.
            fetch[j] = 2 * j + 1;
            slots[j] = count - 1 - j;
        }
        std::vector<PicaVertex> out(count);
        pica_vs_shade({fetch.data(), slots.data(), &count, out.data()});
        for (u32 j = 0; j < count; j++) {
            ASSERT_EQ(out[slots[j]].pos[0], f32(fetch[j])) << j;
            ASSERT_EQ(out[slots[j]].pos[1], f32(2 * fetch[j])) << j;
        }
    }
}

// The words, descriptors and uniforms that command lists upload between two
// draws are what the second draw runs, on the calling thread and on the pool.
TEST_F(PicaVs, UploadsBetweenDrawsReachTheNextDraw) {
    const vc::VsCase& c = vc::typical();
    vc::load(c, inputs_va);
    const u32 n = u32(c.inputs.size());
    // Each further vertex gets the inputs of vertex 0, so one expected colour holds for the whole
    // draw.
    for (u32 k = 1; k < 200; k++) guest_write(inputs_va + 16 * n * k, c.inputs.data(), 16 * n);
    auto draw = [](u32 count) {
        std::vector<u32> fetch(count), slots(count);
        for (u32 j = 0; j < count; j++) fetch[j] = slots[j] = j;
        std::vector<PicaVertex> out(count);
        pica_vs_shade({fetch.data(), slots.data(), &count, out.data()});
        return out;
    };
    auto expect_colour = [](const std::vector<PicaVertex>& out, f32 r, f32 g, f32 b, f32 a) {
        for (const PicaVertex& v : out) {
            ASSERT_EQ(v.colour[0], r);
            ASSERT_EQ(v.colour[1], g);
            ASSERT_EQ(v.colour[2], b);
            ASSERT_EQ(v.colour[3], a);
        }
    };
    for (u32 count : {5u, 200u}) {
        SCOPED_TRACE(count);
        // Restores word 14, descriptor 7 and c11, which the round before has changed.
        vc::load(c, inputs_va);
        const auto first = draw(count);
        std::string why;
        ASSERT_TRUE(vc::matches(first[count - 1], c.expected, &why)) << why;
        // Word 14 (colour = c11 x v2) becomes a plain copy of c11.
        run(ListBuilder()
                .cmd(pica_reg_program_cursor, {14})
                .cmd(pica_reg_program_data_first, {vc::arith(vc::MOV, vc::o(1), vc::c(11), 0, 7)}));
        expect_colour(draw(count), 0.5f, 1, 0.25f, 1);
        // Its descriptor (7) reverses the components.
        run(ListBuilder()
                .cmd(pica_reg_descriptor_cursor, {7})
                .cmd(pica_reg_descriptor_data_first, {vc::desc("xyzw", "wzyx")}));
        expect_colour(draw(count), 1, 0.25f, 1, 0.5f);
        // c11 = (0.25, 0.75, 0.5, 1) as float32 words, w first.
        run(ListBuilder()
                .cmd(pica_reg_uniform_index, {0x80000000u | 11})
                .cmd(pica_reg_uniform_data_first,
                     {std::bit_cast<u32>(1.0f), std::bit_cast<u32>(0.5f), std::bit_cast<u32>(0.75f),
                      std::bit_cast<u32>(0.25f)},
                     0xF, true));
        expect_colour(draw(count), 1, 0.5f, 0.75f, 0.25f);
        // The same words uploaded again change nothing.
        run(ListBuilder()
                .cmd(pica_reg_program_cursor, {14})
                .cmd(pica_reg_program_data_first, {vc::arith(vc::MOV, vc::o(1), vc::c(11), 0, 7)}));
        expect_colour(draw(count), 1, 0.5f, 0.75f, 0.25f);
    }
}

TEST_F(PicaVs, NaNVerticesAreReportedTwiceAtMost) {
    plat::env_set("VXN_SW_SAMPLE", "1");
    vc::VsCase c;
    c.program = {vc::arith(vc::MOV, vc::o(0), vc::v(0), 0, 0), vc::flow(vc::END)};
    c.descriptors = {vc::desc("xyzw")};
    c.inputs = {{{NAN, 1, 2, 3}}};
    vc::load(c, inputs_va);
    testing::internal::CaptureStderr();
    PicaVertex out;
    for (int i = 0; i < 3; i++) pica_vs_run(&out, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // The environment belongs to the whole process, so the variable goes before the checks.
    plat::env_unset("VXN_SW_SAMPLE");
    size_t reports = 0;
    // The first search wants the full header, so a wrong index, entry or attribute count leaves
    // the count at 0.
    for (size_t at = log.find("sw: NaN vertex idx=0 entry=0 nattr=1"); at != std::string::npos;
         at = log.find("sw: NaN vertex", at + 1))
        reports++;
    EXPECT_EQ(reports, 2u);
    EXPECT_NE(log.find("    v0=(nan 1 2 3) r0=(0 0 0 0)\n"), std::string::npos);
    // hi packs one element from bit 28 and the stride of 16 from bit 16: 1 << 28 | 16 << 16 =
    // 0x10100000.
    EXPECT_NE(log.find("    loader0 off=00000000 comps=00000000 hi=10100000\n"), std::string::npos);
    EXPECT_NE(log.find("    uniform mode reg 0x2C0=00000000\n"), std::string::npos);
}

}  // namespace
