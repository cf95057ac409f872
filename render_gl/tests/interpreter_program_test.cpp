// The GPU interpreter of vertex programs on llvmpipe against the CPU vertex
// shader: the interpreter shader as the renderer's start compiled it, one
// vertex captured through transform feedback, on the shared program table
// and on the interpreter's own limits; and its program drawing what the
// pass-through program draws of the same vertices shaded on the CPU.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "gl_programs_support.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/tests/soft/sw_test_support.h"
#include "gpu/tests/vs_cases.h"
#include "guest/cpu/guest_mem.h"

namespace {

namespace gp = gl_programs;
namespace vc = vs_cases;

constexpr u32 inputs_va = 0x14200000;

class PicaGlInterpreter : public ::testing::Test {
protected:
    void SetUp() override {
        GL_PROGRAMS_STARTED();
        ASSERT_EQ(guest_mem_reserve(), 0);
    }
    void TearDown() override {
        std::memset(&pica_regs, 0, sizeof pica_regs);
        std::memset(&pica_shader, 0, sizeof pica_shader);
    }
};

// Within ulps units in the last place; NaN matches NaN; zeros keep their
// sign.
bool close(const PicaVertex& got, const PicaVertex& want, u32 ulps, std::string* why) {
    const f32* g = reinterpret_cast<const f32*>(&got);
    const f32* w = reinterpret_cast<const f32*>(&want);
    const char* names[22] = {"pos.x",  "pos.y",  "pos.z",  "pos.w",  "colour.r", "colour.g", "colour.b", "colour.a",
                             "tc0.s",  "tc0.t",  "tc1.s",  "tc1.t",  "tc2.s",    "tc2.t",    "tc0.w",    "quat.x",
                             "quat.y", "quat.z", "quat.w", "view.x", "view.y",   "view.z"};
    for (int i = 0; i < 22; i++) {
        if (std::isnan(g[i]) && std::isnan(w[i])) continue;
        const u32 a = std::bit_cast<u32>(g[i]), b = std::bit_cast<u32>(w[i]);
        const bool ok =
            !std::isnan(g[i]) && !std::isnan(w[i]) && (a >> 31) == (b >> 31) && (a > b ? a - b : b - a) <= ulps;
        if (!ok) {
            *why = std::string(names[i]) + ": gpu " + std::to_string(g[i]) + " cpu " + std::to_string(w[i]);
            return false;
        }
    }
    return true;
}

TEST_F(PicaGlInterpreter, TheSharedTableOfVertexPrograms) {
    for (const vc::VsCase& c : vc::table()) {
        SCOPED_TRACE(c.name);
        vc::load(c, inputs_va);
        PicaVertex cpu;
        pica_vs_run(&cpu, 0);
        const PicaVertex gpu = gp::interpret(u32(c.inputs.size()), c.inputs);
        std::string why;
        // exp2, log2 and inversesqrt are the driver's own, yet llvmpipe's agree
        // with the CPU's within one unit too.
        EXPECT_TRUE(close(gpu, cpu, 1, &why)) << why;
    }
}

TEST_F(PicaGlInterpreter, LoopsJumpsOutputsAndTheStack) {
    using namespace vc;
    const PicaVec4 one = {{1, 1, 1, 1}};
    struct Case {
        const char* name;
        VsCase program;
        f32 pos_x, quat_x;
    };
    std::vector<Case> cases;
    {
        // LOOP with count 2 runs three times; aL starts at 4 and steps by 3
        // after each pass, ending at 13 (read back through c[aL]).
        VsCase t;
        t.program = {flow(LOOP, 1, 0), arith(ADD, r(0), c(1), r(0), 0), arith(MOV, o(0), r(0), 0, 0),
                     arith(MOV, o(5), c(0), 0, 0, aL), flow(END)};
        t.descriptors = {desc("xyzw")};
        t.ints[0] = int_uniform(2, 4, 3);
        t.uniforms = {{1, one}, {13, {{13, 13, 13, 13}}}};
        cases.push_back({"LOOP count 2 runs three times", t, 3, 13});
    }
    {
        // LOOP with count 0 runs its body once, aL still stepped once.
        VsCase t;
        t.program = {flow(LOOP, 1, 0), arith(ADD, r(0), c(1), r(0), 0), arith(MOV, o(0), r(0), 0, 0),
                     arith(MOV, o(5), c(0), 0, 0, aL), flow(END)};
        t.descriptors = {desc("xyzw")};
        t.ints[0] = int_uniform(0, 7, -2);
        t.uniforms = {{1, one}, {5, {{5, 5, 5, 5}}}};
        cases.push_back({"LOOP count 0 runs once", t, 1, 5});
    }
    for (u32 bools : {0u, 1u << 2}) {
        // JMPU with n bit 0 set jumps when bool 2 is clear, skipping the
        // ADD; with n bit 0 clear it jumps when it is set.
        VsCase t;
        t.program = {flow(JMPU, 2, 1, 2),
                     arith(ADD, r(0), c(1), r(0), 0),
                     flow(JMPU, 4, 0, 2),
                     arith(ADD, r(1), c(1), r(1), 0),
                     arith(MOV, o(0), r(0), 0, 0),
                     arith(MOV, o(5), r(1), 0, 0),
                     flow(END)};
        t.descriptors = {desc("xyzw")};
        t.bools = bools;
        t.uniforms = {{1, one}};
        cases.push_back({bools ? "JMPU with the bool set" : "JMPU with the bool clear", t, bools ? 1.0f : 0.0f,
                         bools ? 0.0f : 1.0f});
    }
    {
        // c[95 + a0x] with a0x = 1 reads (1, 1, 1, 1); c[95 + aL] with aL =
        // 0 reads c95.
        VsCase t;
        t.program = {arith(MOVA, 0, c(2), 0, 1), arith(MOV, r(1), c(3), 0, 0), arith(ADD, o(0), c(95), r(1), 0, a0x),
                     arith(MOV, o(5), c(95), 0, 0, aL), flow(END)};
        t.descriptors = {desc("xyzw"), desc("xy")};
        t.uniforms = {{2, {{1, 0, 0, 0}}}, {3, {{2, 2, 2, 2}}}, {95, {{7, 7, 7, 7}}}};
        cases.push_back({"a uniform index past 95 reads ones", t, 3, 7});
    }
    {
        // An output register beyond the output count is ignored even with
        // its mask bit set: o0 and o5 are masked, o5 the second.
        VsCase t;
        t.program = {arith(MOV, o(0), c(1), 0, 0), arith(MOV, o(5), c(1), 0, 0), flow(END)};
        t.descriptors = {desc("xyzw")};
        t.uniforms = {{1, one}};
        t.output_count = 2;
        t.output_mask = 0x21;
        t.output_map[0] = 0x03020100;
        t.output_map[1] = 0x07060504;  // the quaternion
        cases.push_back({"two outputs", t, 1, 1});
        t.output_count = 1;
        cases.push_back({"an output beyond the count", t, 1, 0});
    }
    {
        // A program that never ends stops after 65536 steps: three words a
        // pass, so 21845 whole passes and one more ADD (not yet moved to o0).
        VsCase t;
        t.program = {arith(ADD, r(0), c(1), r(0), 0), arith(MOV, o(0), r(0), 0, 0), flow(JMPU, 0, 1, 0), flow(END)};
        t.descriptors = {desc("xyzw")};
        t.uniforms = {{1, one}};
        cases.push_back({"the step bound", t, 21845, 0});
    }
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        load(k.program, inputs_va);
        const PicaVertex gpu = gp::interpret(0, {});
        EXPECT_EQ(gpu.pos[0], k.pos_x);
        EXPECT_EQ(gpu.quat[0], k.quat_x);
        // The CPU agrees.
        PicaVertex cpu;
        pica_vs_run(&cpu, 0);
        EXPECT_EQ(cpu.pos[0], k.pos_x);
        EXPECT_EQ(cpu.quat[0], k.quat_x);
    }
}

TEST_F(PicaGlInterpreter, SixteenStackEntriesAndNoMore) {
    using namespace vc;
    // Level n's body at 10n counts itself into r0/o0 and calls level n + 1.
    // With 8 levels every call returns and o5.x = 1 is written last; a ninth
    // level is not run and ends the program, as on the CPU, so nothing
    // returns.
    for (u32 levels : {8u, 9u, 17u}) {
        SCOPED_TRACE(levels);
        VsCase t;
        t.program.assign(200, flow(NOP));
        t.program[0] = flow(CALL, 10, 4);
        t.program[1] = arith(MOV, o(5), c(1), 0, 0);
        t.program[2] = flow(END);
        for (u32 n = 1; n <= 17; n++) {
            t.program[10 * n] = arith(ADD, r(0), c(1), r(0), 0);
            t.program[10 * n + 1] = arith(MOV, o(0), r(0), 0, 0);
            if (n < levels) t.program[10 * n + 2] = flow(CALL, 10 * (n + 1), 4);
        }
        t.program[199] = flow(END);
        t.descriptors = {desc("xyzw")};
        t.uniforms = {{1, {{1, 1, 1, 1}}}};
        load(t, inputs_va);
        const PicaVertex gpu = gp::interpret(0, {});
        EXPECT_EQ(gpu.pos[0], 8.0f);
        EXPECT_EQ(gpu.quat[0], levels == 8 ? 1.0f : 0.0f);
        PicaVertex cpu;
        pica_vs_run(&cpu, 0);
        EXPECT_EQ(cpu.pos[0], gpu.pos[0]);
        EXPECT_EQ(cpu.quat[0], gpu.quat[0]);
    }
}

// The interpreter's programs (generic and specialised fragment) draw what
// the pass-through program draws of the same vertices shaded on the CPU,
// reading each vertex's attributes by its index from where the draw's
// start.
TEST_F(PicaGlInterpreter, TheInterpreterProgramDrawsAsThePassThrough) {
    using namespace vc;
    sw_test::plain_regs(&pica_regs);
    VsCase t;
    // o0 = v0 with x and y scaled by c0, o1 = v1 (the colour).
    t.program = {arith(MUL, o(0), c(0), v(0), 0), arith(MOV, o(1), v(1), 0, 0), flow(END)};
    t.descriptors = {desc("xyzw")};
    t.uniforms = {{0, {{0.5f, 0.75f, 1, 1}}}};
    t.inputs = {{{0, 0, 0, 1}}, {{0, 0, 0, 1}}};
    load(t, inputs_va);
    const PicaRegs program = pica_regs;
    sw_test::plain_regs(&pica_regs);
    for (u32 r = 0x04F; r <= 0x056; r++) pica_regs.reg[r] = program.reg[r];
    for (u32 r = 0x2B0; r <= 0x2BD; r++) pica_regs.reg[r] = program.reg[r];
    using sw_test::at;
    const PicaVertex corners[4] = {at(0, 0, 0.1f, 0.9f, 0.1f, 0.2f, 1.0f), at(64, 0, 0.5f, 0.2f, 0.8f, 0.3f, 0.75f),
                                   at(64, 64, 0.9f, 0.1f, 0.3f, 0.9f, 0.5f), at(0, 64, 0.5f, 0.6f, 0.6f, 0.6f, 0.25f)};
    const int order[6] = {0, 1, 2, 0, 2, 3};
    gp::DrawInput gpu_in, cpu_in;
    for (int i : order) {
        const PicaVertex& p = corners[i];
        gpu_in.attributes.push_back({{p.pos[0], p.pos[1], p.pos[2], p.pos[3]}});
        gpu_in.attributes.push_back({{p.colour[0], p.colour[1], p.colour[2], p.colour[3]}});
        PicaVertex s{};
        s.pos[0] = p.pos[0] * 0.5f;
        s.pos[1] = p.pos[1] * 0.75f;
        s.pos[2] = p.pos[2];
        s.pos[3] = p.pos[3];
        std::memcpy(s.colour, p.colour, sizeof s.colour);
        cpu_in.vertices.push_back(s);
    }
    gpu_in.count = 6;
    gpu_in.per_vertex = 2;
    gpu_in.first = 5;
    const u32 background = 0xFF302010;
    const std::vector<u32> c = gp::draw(gp::generic_program(false), cpu_in, background);
    const u32 programs[2] = {gp::generic_program(true), gp::specialised_program(true)};
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k ? "specialised" : "generic");
        ASSERT_NE(programs[k], 0u);
        const std::vector<u32> g = gp::draw(programs[k], gpu_in, background);
        ASSERT_EQ(g.size(), c.size());
        int worst = 0;
        u32 drawn = 0;
        for (u32 i = 0; i < g.size(); i++) {
            worst = std::max(worst, gp::channel_diff(g[i], c[i]));
            drawn += c[i] != background;
        }
        EXPECT_LE(worst, 1);
        // The scaled quad covers the middle half by three quarters.
        EXPECT_NEAR(f64(drawn), 64 * 64 * 0.5 * 0.75, 64);
    }
}

}  // namespace
