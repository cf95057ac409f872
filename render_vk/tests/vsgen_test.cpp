// The vertex-shader translator without a GPU: the structured-form checks and
// their refusals, the dispatcher's cases, exact pieces of the GLSL text, the
// program key and the cache version; every program of the shared table
// validated by glslangValidator for both targets in both forms, and reading
// its control words only at the run-time base.
#include "render_vk/vsgen/vsgen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "pica_test_support.h"
#include "platform/system.h"
#include "vs_cases.h"
#include "vsgen_forms.h"

namespace {

using namespace vs_cases;

// The address passed with each case to load() and vsgen_load_in_form(). The tests compare
// translated text and keys, so none of them reads back what lies there.
constexpr u32 inputs_va = 0x14200000;

// Gives each test a translator with no kept state. The switches are process-wide and their effect
// outlasts one translation, so both are cleared around every test. A test sets up a program, calls
// vsgen_translate(), and only then reads vsgen_report() or text().
class Vsgen : public pica_test::PicaTest {
protected:
    void SetUp() override {
        PicaTest::SetUp();
        // The switches go first and the reset last. The tests keep the same order: each change of
        // a switch is followed by vsgen_test_reset() before the next translation, so that the new
        // setting is read.
        plat::env_unset("VXN_VSGEN_FLAT");
        plat::env_unset("VXN_VSGEN_OPT");
        vsgen_test_reset();
    }
    void TearDown() override {
        // Cleared again here, because a test may end with VXN_VSGEN_FLAT or VXN_VSGEN_OPT still
        // set, and a test outside this fixture would then inherit the forced form.
        plat::env_unset("VXN_VSGEN_FLAT");
        plat::env_unset("VXN_VSGEN_OPT");
        vsgen_test_reset();
        PicaTest::TearDown();
    }
    // A program from word 0 (the words between are zero: an ADD with
    // descriptor 0, which writes nothing), descriptor 4 writing everything,
    // one attribute and the default output map.
    static void program(const std::vector<std::pair<u32, u32>>& words, u32 entry = 0) {
        VsCase k;
        // Five entries, so the last one has index 4. That is the descriptor number which mov(),
        // add() and most of the hand-written instructions pass.
        k.descriptors = {0, 0, 0, 0, desc("xyzw")};
        k.entry = entry;
        k.inputs = {PicaVec4{{1, 2, 3, 4}}};
        load(k, inputs_va);
        for (auto [a, w] : words) pica_shader.program[a] = w;
        // The words were written straight into the shader unit after load(). The program key keeps
        // its hash until the generation moves, so without this step a key taken afterwards could
        // still describe the earlier program.
        pica_shader.generation++;
    }
    // Copies by the returned length rather than up to a terminator. A test can therefore translate
    // again and still hold the earlier text.
    static std::string text() {
        size_t n = 0;
        const char* t = vsgen_text(&n);
        return std::string(t, n);
    }
    // Copies constant 1 to output register out with all four components. mov(5), for example,
    // appears in the texts below as o5.xyzw assigned from d.c[1].xyzw.
    static u32 mov(u32 out) { return arith(MOV, o(out), c(1), 0, 4); }
    // Adds constant 1 to r0 and leaves the sum in r0, so source and destination are the same
    // register. The text has to go through the temporary t_.
    static u32 add() { return arith(ADD, r(0), c(1), r(0), 4); }
};

// One program and the exact report expected for it. The words are sparse pairs of address and
// instruction, in the form that program() takes.
struct RefusalCase {
    const char* name;
    std::vector<std::pair<u32, u32>> words;
    const char* report;  // "structured" or the refusal
};

TEST_F(Vsgen, EachProgramTakesItsFormWithTheRefusalText) {
    std::vector<RefusalCase> cases;
    // Level n's body at 10n counts and calls the next: 8 levels nest, 9 do not.
    for (int levels : {8, 9}) {
        RefusalCase k{levels == 8 ? "eight levels" : "nine levels",
                      {{0, flow(CALL, 10, 3)}, {1, flow(END)}},
                      levels == 8 ? "structured" : "nesting deeper than 8"};
        // With 8 levels, word 0 calls 10, 11 calls 20, and so on until 71 calls 80, whose body
        // calls nothing. With 9 levels, 81 also calls 90, and that one extra call is what gets
        // refused.
        for (int n = 1; n <= levels; n++) {
            k.words.push_back({u32(10 * n), add()});
            if (n < levels) k.words.push_back({u32(10 * n + 1), flow(CALL, u32(10 * (n + 1)), 3)});
        }
        cases.push_back(k);
    }
    // The called range is words 10 to 12 and holds a call to itself at 11. Following it goes one
    // level deeper each time, so the depth limit is what stops the check. That the inner call is
    // conditional makes no difference.
    cases.push_back({"a subroutine calling itself",
                     {{0, flow(CALL, 10, 3)}, {1, flow(END)}, {10, add()}, {11, flow(CALLU, 10, 3, 0)}},
                     "nesting deeper than 8"});
    // The jump at 10 lands on 20, beyond the END at 15. The check may not stop at the first END it
    // meets, since the code after it is still reached.
    cases.push_back(
        {"a forward jump over an END", {{10, flow(JMPU, 20, 0, 1)}, {15, flow(END)}, {30, flow(END)}}, "structured"});
    // The called range is words 10 to 14, and the jump at 11 goes to 40, outside it. A target past
    // the range's end is accepted and does not force the dispatcher.
    cases.push_back({"a jump out of a called range",
                     {{0, flow(CALL, 10, 5)}, {1, flow(END)}, {11, flow(JMPU, 40, 0, 1)}},
                     "structured"});
    cases.push_back({"a backward jump", {{3, flow(JMPU, 1, 0, 0)}, {4, flow(END)}}, "a backward jump"});
    // The boundary of the rule above: a target equal to the jump's own address counts as backward
    // too.
    cases.push_back({"a jump to itself", {{3, flow(JMPC, 3, 0, cond(1, 1, 0))}, {4, flow(END)}}, "a backward jump"});
    // The IF at 10 has its else part from 20 up to 20 + 30 = 50, so the target 40 lies inside it.
    // Nested blocks of text have no place where such a jump could enter.
    cases.push_back({"a jump into an IF",
                     {{5, flow(JMPU, 40, 0, 0)}, {10, flow(IFU, 20, 30, 0)}, {60, flow(END)}},
                     "a jump into an IF or LOOP"});
    // The LOOP at 5 has its last word at 20, so the jump from 2 to 12 lands in the middle of the
    // body without passing the loop's setup.
    cases.push_back({"a jump into a LOOP",
                     {{2, flow(JMPU, 12, 0, 0)}, {5, flow(LOOP, 20, 0, 0)}, {30, flow(END)}},
                     "a jump into an IF or LOOP"});
    // The block would end at 8 + 2 = 10, before the IF itself at 12, so there is no forward range
    // to nest.
    cases.push_back(
        {"an IF ending before itself", {{12, flow(IFU, 8, 2, 0)}, {20, flow(END)}}, "an IF ending before itself"});
    // The last word of the body would be 11, one before the LOOP at 12. This is the nearest target
    // that is refused for ending too early.
    cases.push_back(
        {"a LOOP ending before itself", {{12, flow(LOOP, 11, 0, 0)}, {20, flow(END)}}, "a LOOP ending before itself"});
    {
        RefusalCase k{"65 pending jumps", {}, "too many jumps"};
        // The jumps fill words 0 to 64 and their targets are 200 to 264. No target is reached
        // before the last jump is read, so all 65 are waiting at once. The case with 64 shows that
        // the limit itself is allowed.
        for (u32 i = 0; i < 65; i++) k.words.push_back({i, flow(JMPU, 200 + i, 0, 0)});
        k.words.push_back({300, flow(END)});
        cases.push_back(k);
        RefusalCase k64{"64 pending jumps", {}, "structured"};
        for (u32 i = 0; i < 64; i++) k64.words.push_back({i, flow(JMPU, 200 + i, 0, 0)});
        k64.words.push_back({300, flow(END)});
        cases.push_back(k64);
    }
    {
        // 511 distinct called ranges fit beside the main range; one more does not.
        for (u32 count : {511u, 512u}) {
            RefusalCase k{
                count == 511 ? "512 ranges" : "513 ranges", {}, count == 511 ? "structured" : "too many ranges"};
            // Each CALL names its own one-word range from 1000 on. A range met twice takes a
            // single entry in the table, so repeated targets would not bring the count to the
            // limit.
            for (u32 i = 0; i < count; i++) k.words.push_back({i, flow(CALL, 1000 + i, 1)});
            k.words.push_back({count, flow(END)});
            cases.push_back(k);
        }
    }
    for (const RefusalCase& k : cases) {
        SCOPED_TRACE(k.name);
        program(k.words);
        // A refusal is not a failure. The translation still returns 0, because the dispatcher
        // takes over the programs that the structured form turns down; only the report and the
        // text tell the two apart.
        ASSERT_EQ(vsgen_translate(), 0);
        EXPECT_STREQ(vsgen_report(), k.report);
        const std::string t = text();
        const bool dispatcher = t.find("switch (pc)") != std::string::npos;
        // The report and the text must agree: a structured program has the function for the main
        // range and no switch on pc, and a refused one has the reverse.
        EXPECT_EQ(dispatcher, std::string(k.report) != "structured");
        EXPECT_EQ(t.find("int f0_4096() {") != std::string::npos, !dispatcher);
    }
}

TEST_F(Vsgen, AnEntryPointPastTheProgramFailsTheTranslation) {
    // The program has 4096 words, numbered 0 to 0x0FFF, so 0x1000 is the first entry point that
    // does not exist. Each way of asking for text has to fail on it.
    program({{0, flow(END)}}, 0x1000);
    EXPECT_EQ(vsgen_translate(), -1);
    EXPECT_STREQ(vsgen_report(), "entry point out of range");
    EXPECT_EQ(vsgen_gen_dispatcher(), -1);
    EXPECT_EQ(vsgen_glsl_opengl("(z)", nullptr, nullptr), -1);
    // The same entry point with the dispatcher forced. The failure may not depend on which form
    // was asked for.
    plat::env_set("VXN_VSGEN_FLAT", "1");
    vsgen_test_reset();
    EXPECT_EQ(vsgen_translate(), -1);

    // 0x0FFF translates its one instruction.
    plat::env_unset("VXN_VSGEN_FLAT");
    vsgen_test_reset();
    program({{4095, mov(0)}}, 0x0FFF);
    ASSERT_EQ(vsgen_translate(), 0);
    EXPECT_STREQ(vsgen_report(), "structured");
    // The last word has no END after it. Its range runs to 4096 and the function returns 0 by
    // reaching its end, where an END would have made it return 1.
    EXPECT_NE(
        text().find("int f4095_4096() {\n    { vec4 t_ = (d.c[1].xyzw); o0.xyzw = t_.xyzw; }\n    return 0;\n}\n"),
        std::string::npos);
    EXPECT_NE(text().find("  f4095_4096();\n"), std::string::npos);
}

TEST_F(Vsgen, TheRangeTableHoldsEachCheckedRangeOnceAtItsDeepestDepth) {
    // Main calls A=[20,22) and B=[30,32); B calls A again one level deeper.
    program({{0, flow(CALL, 20, 2)}, {1, flow(CALL, 30, 2)}, {2, flow(END)}, {31, flow(CALL, 20, 2)}});
    ASSERT_EQ(vsgen_translate(), 0);
    // A is checked twice, once from the main range and once from B, but it has one entry. The
    // count is therefore the main range, A and B.
    ASSERT_EQ(vsgen_range_count(), 3);
    const VsgenRange* r = vsgen_ranges();
    EXPECT_EQ(r[0].start, 0);
    EXPECT_EQ(r[0].end, 4096);
    EXPECT_EQ(r[1].start, 20);
    // A is first met at depth 1 from the main range and then at depth 2 through B. The entry keeps
    // the larger of the two, so a later check at a shallower depth would not lower it.
    EXPECT_EQ(r[1].depth, 2);
    EXPECT_EQ(r[2].start, 30);
    EXPECT_EQ(r[2].depth, 1);
    const std::string t = text();
    // GLSL needs a function declared before it is called. The prototypes come first, so the bodies
    // can call each other whatever their order.
    EXPECT_NE(t.find("int f0_4096();\nint f20_22();\nint f30_32();\n"), std::string::npos);
    // A called function returns 1 when it met an END. The caller passes the 1 on, so that an END
    // inside a subroutine ends the whole program and not just the call.
    EXPECT_NE(t.find("    if (true) { if (f20_22() == 1) return 1; }\n"), std::string::npos);
}

TEST_F(Vsgen, StructuredJumpsSkipSegments) {
    // JMPU at 10 to 20, END at 15, code at 20 up to the END at 30.
    program({{10, flow(JMPU, 20, 1, 2)}, {12, mov(5)}, {15, flow(END)}, {20, mov(0)}, {30, flow(END)}});
    ASSERT_EQ(vsgen_translate(), 0);
    ASSERT_STREQ(vsgen_report(), "structured");
    const std::string t = text();
    // jt_ holds the target of a taken jump, and each segment runs only when jt_ is not above its
    // first word. After the jump at 10 sets jt_ to 20, the segment from 11 is skipped because 20 >
    // 11, and the one from 20 runs because 20 <= 20. When the jump is not taken, jt_ stays 0 and
    // the segment from 11 runs and returns at its END. The zero words add no text.
    const char* want =
        "int f0_4096() {\n"
        "    uint jt_ = 0u;\n"
        "    if (jt_ <= 0u) {\n"
        "    if ((bu(2u) != true)) jt_ = 20u;\n"
        "    }\n"
        "    if (jt_ <= 11u) {\n"
        "    { vec4 t_ = (d.c[1].xyzw); o5.xyzw = t_.xyzw; }\n"
        "    return 1;\n"
        "    }\n"
        "    if (jt_ <= 20u) {\n"
        "    { vec4 t_ = (d.c[1].xyzw); o0.xyzw = t_.xyzw; }\n"
        "    return 1;\n"
        "    }\n"
        "    return 0;\n"
        "}\n";
    EXPECT_NE(t.find(want), std::string::npos) << t;
}

TEST_F(Vsgen, DispatcherCasesAndTheStack) {
    // A self-calling subroutine: the dispatcher with its stack.
    program({{0, flow(CALL, 10, 3)}, {1, flow(END)}, {10, add()}, {11, flow(CALLU, 10, 3, 0)}, {12, flow(END)}});
    ASSERT_EQ(vsgen_translate(), 0);
    ASSERT_STREQ(vsgen_report(), "nesting deeper than 8");
    std::string t = text();
    // The stack is eight parallel arrays deep, the same limit as the nesting in the structured
    // form. It is declared only where the program needs one, which the END-only program further
    // down checks.
    EXPECT_NE(t.find("  uint st_final[8], st_ret[8], st_start[8]; int st_rep[8], st_inc[8]; bool st_loop[8]; int sp = "
                     "0;\n"),
              std::string::npos);
    // A ninth level is not pushed: the program ends there.
    const char* call =
        "    case 0u: {\n"
        "      if (true) {\n"
        "      if (sp >= 8) { pc = 4096u; break; }\n"
        "      st_start[sp] = 10u; st_final[sp] = 13u; st_ret[sp] = 1u; st_rep[sp] = -1; st_inc[sp] = 0; st_loop[sp] = "
        "false; sp++;\n"
        "      pc = 10u; } else pc = 1u;\n"
        "      break;\n"
        "    }\n";
    // CALL 10, 3 at word 0 pushes start 10, final 10 + 3 = 13 and return 1, then moves pc to 10.
    // The depth is tested before the push, so no index past 7 is written.
    EXPECT_NE(t.find(call), std::string::npos) << t;
    EXPECT_NE(t.find("    case 10u: {\n    { vec4 t_ = ((d.c[1].xyzw) + (r0.xyzw)); r0.xyzw = t_.xyzw; }\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("    case 12u: {\n"), std::string::npos);  // after the CALLU
    EXPECT_EQ(t.find("    case 13u: {\n"), std::string::npos);  // labelled, never reached
    // END sets pc to 4096, one past the last word. The switch's default branch uses the same
    // value, so a pc without a case ends the program as well.
    EXPECT_NE(t.find("    case 1u: {\n      pc = 4096u; break;\n    }\n"), std::string::npos);

    // A program that is only END: one case, no stack, the initial outputs.
    program({{0, flow(END)}});
    plat::env_set("VXN_VSGEN_FLAT", "1");
    // The translator has already worked in its free choice of form in this test, so it has to be
    // reset before the switch counts.
    vsgen_test_reset();
    ASSERT_EQ(vsgen_translate(), 0);
    EXPECT_STREQ(vsgen_report(), "dispatcher (VXN_VSGEN_FLAT)");
    t = text();
    EXPECT_EQ(t.find("st_final"), std::string::npos);
    EXPECT_NE(
        t.find("    switch (pc) {\n    case 0u: {\n      pc = 4096u; break;\n    }\n    default: pc = 4096u; break;\n"),
        std::string::npos)
        << t;
}

TEST_F(Vsgen, InstructionAndOutputTexts) {
    program({{0, arith(MOV, o(0), c(3), 0, 1, a0y)},
             {1, cmp(v(0), r(2), 4, never6, lt)},
             {2, mad(MAD, r(3), v(1), c(4), v(2), 2, aL)},
             {3, arith(MOVA, 0, v(0), 0, 3)},
             {4, flow(LOOP, 6, 0, 2)},
             {5, flow(BREAKC, 0, 0, cond(1, 0, 3))},
             {6, arith(LITP, o(1), v(0), 0, 4)},
             {7, flow(END)}});
    // Descriptor 1 writes x and w and reads its first source negated as wzyx, which gives o0.xw
    // and -(...).wzyx below. Descriptor 2 writes only y, reads source 1 as xxxx, negates source 2
    // and reads source 3 as zzzz.
    pica_shader.descriptors[1] = desc("xw", "wzyx", true);
    pica_shader.descriptors[2] = desc("y", "x", false, "xyzw", true, "zzzz");
    pica_shader.descriptors[3] = desc("xy");
    pica_regs.reg[pica_reg_output_count] = 2;
    // The set bits are paired with the map words in rising order: o0 takes the first map word and
    // o2 the second. The unused o1 takes none, although the program writes it.
    pica_regs.reg[pica_reg_vs_output_mask] = 0b101;  // o0 and o2
    // The bytes are read from the lowest up: o0.x goes to 0x00 and o0.y to 0x01, the position's x
    // and y. The two 0x1F bytes name no output, so z keeps 0.0 and w keeps 1.0. The next word
    // sends o2's components to 0x08 to 0x0B, the colour.
    pica_regs.reg[pica_reg_output_map] = 0x1F1F0100;
    pica_regs.reg[pica_reg_output_map + 1] = 0x0B0A0908;
    ASSERT_EQ(vsgen_translate(), 0);
    ASSERT_STREQ(vsgen_report(), "structured");
    const std::string t = text();
    // Whole lines are compared, including spaces. In the LOOP line, f5_7 is the body at words 5
    // and 6. Its result 1 ends the program, while the 2 from BREAKC ends only this loop. The bound
    // is k_ <= n_, so a count of 3 runs the body four times.
    for (const char* line : {
             "    { vec4 t_ = -(cr(3 + a0y).wzyx); o0.xw = t_.xw; }\n",
             "    { vec4 a_ = (v0.xyzw), b_ = (r2.xyzw); cx = a_.x != b_.x; cy = a_.y < b_.y; }\n    cx = false;\n",
             "    { vec4 t_ = pmul4((v1.xxxx), -(cr(4 + aL).xyzw)) + (v2.zzzz); r3.y = t_.y; }\n",
             "    { vec4 a_ = (v0.xyzw); a0x = int(a_.x); a0y = int(a_.y); }\n",
             "    { uint iu_ = d.iu[2u + Z0]; aL = int((iu_ >> 8) & 0xffu); int n_ = int(iu_ & 0xffu), s_ = int(iu_ << "
             "8) >> "
             "24;\n      for (int k_ = 0; k_ <= n_; k_++) { int r_ = f5_7(); if (r_ == 1) return 1; if (r_ == 2) "
             "break; aL += s_; } }\n",
             "    if ((cy == false)) return 2;\n",
             "    { vec4 a_ = (v0.xyzw); cx = a_.x >= 0.0; cy = a_.y >= 0.0;\n    { vec4 t_ = vec4(max(a_.x, 0.0), "
             "max(a_.y, 0.0), a_.z, clamp(a_.w, -127.9961, 127.9961)); o1.xyzw = t_.xyzw; }\n    }\n",
             "  v0 = fetch(0u);\n",
             // o0 gives position x, y; o2 the colour; w and alpha stay 1.
             "  gl_Position = vec4((o0.x) * d.xf.x + (1.0) * d.xf.z, (o0.y) * d.xf.y + (1.0) * d.xf.w, -(0.0), 1.0);\n",
             "  v_col = min(abs(vec4(o2.x, o2.y, o2.z, o2.w)), vec4(1.0));\n",
             "  v_uv01 = vec4(0.0, 0.0, 0.0, 0.0);\n  v_uv2tw = vec3(0.0, 0.0, 0.0);\n",
         })
        EXPECT_NE(t.find(line), std::string::npos) << line << "\n---\n" << t;

    const char* gl = nullptr;
    size_t n = 0;
    ASSERT_EQ(vsgen_glsl_opengl("vec2(z, w).x", &gl, &n), 0);
    const std::string g(gl, n);
    // rfind() with position 0 tests only the start of the text. The header has to come first,
    // since #version must precede the rest, and the caller's depth expression goes into CLIP_Z
    // unchanged.
    EXPECT_EQ(g.rfind("#version 330 core\n#define CLIP_Z(z, w) vec2(z, w).x\n#define gl_VertexIndex gl_VertexID\n", 0),
              0u);
    EXPECT_NE(g.find("CLIP_Z(-(0.0), 1.0), 1.0);\n"), std::string::npos);
    // The next translation is for Vulkan again.
    ASSERT_EQ(vsgen_translate(), 0);
    EXPECT_EQ(text().rfind("#version 450\n", 0), 0u);
}

TEST_F(Vsgen, TheKeyFollowsTheProgramAndTheOutputConfiguration) {
    program({{0, mov(0)}, {1, flow(END)}});
    const u64 base = vsgen_program_key();
    EXPECT_EQ(vsgen_program_key(), base);
    // Register changes reach the key without the generation moving, unlike the program words
    // below. Flipping the same bit twice restores the register, and with it the first key.
    pica_regs.reg[pica_reg_output_map + 3] ^= 1;
    const u64 map = vsgen_program_key();
    EXPECT_NE(map, base);
    pica_regs.reg[pica_reg_output_map + 3] ^= 1;
    EXPECT_EQ(vsgen_program_key(), base);
    pica_regs.reg[pica_reg_attr_format_high] += 1u << 28;  // two attributes
    EXPECT_NE(vsgen_program_key(), base);
    pica_regs.reg[pica_reg_attr_format_high] -= 1u << 28;
    // A program word written without the generation moving is not seen
    // (the hash is kept); with it, it is.
    const u32 word2 = pica_shader.program[2];
    pica_shader.program[2] = mov(1);
    EXPECT_EQ(vsgen_program_key(), base);
    pica_shader.generation++;
    const u64 changed = vsgen_program_key();
    EXPECT_NE(changed, base);
    // The same words uploaded again (the generation moves) keep the key; a
    // descriptor or program word that differs after it changes it.
    pica_shader.generation++;
    EXPECT_EQ(vsgen_program_key(), changed);
    pica_shader.descriptors[5] ^= 0x10;
    pica_shader.generation++;
    EXPECT_NE(vsgen_program_key(), changed);
    pica_shader.descriptors[5] ^= 0x10;
    pica_shader.generation++;
    EXPECT_EQ(vsgen_program_key(), changed);
    // The last program word counts as well, so the hash has to run to the end of the array and not
    // stop at the last instruction in use.
    pica_shader.program[pica_program_words - 1] ^= 1;
    pica_shader.generation++;
    EXPECT_NE(vsgen_program_key(), changed);
    pica_shader.program[pica_program_words - 1] ^= 1;
    pica_shader.program[2] = word2;
    pica_shader.generation++;
    EXPECT_EQ(vsgen_program_key(), base);

    // The hash by hand for an all-zero shader unit and registers.
    std::memset(&pica_regs, 0, sizeof pica_regs);
    std::memset(&pica_shader, 0, sizeof pica_shader);
    // Zeroing the shader unit also sets its generation back, and the generation decides whether
    // the kept hash is current. The kept hash therefore has to be dropped explicitly.
    vsgen_test_reset();
    // The words are all zero, so the xor changes nothing, but the multiplication and the shift
    // still move h at each step. The test thus fixes the start value, the mixing and the number of
    // words, 4224 + 12 = 4236.
    u64 h = 0xCBF29CE484222325ull;
    for (int i = 0; i < 4224 + 12; i++) {
        h = (h ^ 0) * 0x100000001B3ull;
        h ^= h >> 31;
    }
    EXPECT_EQ(vsgen_program_key(), h);
}

TEST_F(Vsgen, TheCacheVersionText) {
    const std::string v = vsgen_cache_version();
    // "vsgen " is 6 characters, then come 24 hexadecimal digits and " O0", 33 in all. The
    // comparisons below cut the text at 30, where the digits end.
    ASSERT_EQ(v.size(), 6u + 24 + 3);
    EXPECT_EQ(v.rfind("vsgen ", 0), 0u);
    EXPECT_EQ(v.substr(v.size() - 3), " O0");
    for (char ch : v.substr(6, 24)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch)));
    // "5" is a number but not a level in use, so it gives O0 silently. "x" is not a number and
    // gives O0 with one line on stderr.
    struct {
        const char* opt;
        const char* flat;
        const char* tail;
    } cases[] = {{"2", nullptr, " O2"}, {"1", "1", " O1 flat"}, {"5", nullptr, " O0"}, {"x", nullptr, " O0"}};
    for (const auto& k : cases) {
        plat::env_set("VXN_VSGEN_OPT", k.opt);
        if (k.flat)
            plat::env_set("VXN_VSGEN_FLAT", k.flat);
        else
            plat::env_unset("VXN_VSGEN_FLAT");
        vsgen_test_reset();
        testing::internal::CaptureStderr();
        const std::string w = vsgen_cache_version();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, std::string(k.opt) == "x"
                           ? "vsgen: VXN_VSGEN_OPT=x is not a number from 0 to 1000000000, so it stays at its default\n"
                           : "")
            << k.opt;
        // The switches may change only the tail. The first 30 characters have to stay equal to
        // those taken before any switch was set.
        EXPECT_EQ(w.substr(0, 30), v.substr(0, 30));
        EXPECT_EQ(w.substr(30), k.tail) << k.opt;
    }
}

// ---- glslangValidator on every program of the shared table

std::string temp_folder() {
    // A static filled by a lambda, so the folder is made once and shared by all calls. mkdtemp()
    // writes the final name into its argument, which is why name is an array and not a pointer to
    // a literal. If it fails, the files go straight into /tmp.
    static std::string folder = [] {
        char name[] = "/tmp/vsgen-glsl-XXXXXX";
        const char* made = mkdtemp(name);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

// 0 when glslangValidator accepts the text; else its output in *why.
int validate(const std::string& glsl, bool vulkan, const std::string& name, std::string* why) {
    const std::string path = temp_folder() + "/" + name + ".vert";
    // The stream is a temporary, closed at the end of this statement. The text is therefore
    // completely on disk before the validator opens it.
    std::ofstream(path) << glsl;
    const std::string log = path + ".log";
    // With -V the text is checked under the Vulkan rules and the result is thrown away. Without it
    // the same tool checks OpenGL GLSL. The ending .vert tells it the shader stage.
    const std::string cmd = std::string("glslangValidator ") +
                            (vulkan ? "-V --target-env vulkan1.1 -o /dev/null " : "") + path + " >" + log + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    why->assign(std::istreambuf_iterator<char>(in), {});
    std::remove(log.c_str());
    // Only an accepted text is removed. A refused one stays in the folder, so the failing shader
    // can be looked at after the run.
    if (rc == 0) std::remove(path.c_str());
    return rc;
}

TEST_F(Vsgen, EveryTableProgramValidatesForBothTargetsInBothForms) {
    if (std::system("glslangValidator --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no glslangValidator";
    int index = 0, structured = 0;
    for (const VsCase& k : table()) {
        SCOPED_TRACE(k.name);
        for (bool flat : {false, true}) {
            vsgen_load_in_form(k, flat, inputs_va);
            if (k.entry >= 0x1000) {
                EXPECT_EQ(vsgen_translate(), -1);
                continue;
            }
            ASSERT_EQ(vsgen_translate(), 0);
            // Counted only in the pass that leaves the form free, so each program adds one at
            // most.
            if (!flat && std::string(vsgen_report()) == "structured") structured++;
            const std::string name = "case" + std::to_string(index) + (flat ? "f" : "s");
            std::string why;
            EXPECT_EQ(validate(text(), true, name + "vk", &why), 0) << why;
            const char* gl = nullptr;
            size_t n = 0;
            ASSERT_EQ(vsgen_glsl_opengl("(z)", &gl, &n), 0);
            EXPECT_EQ(validate(std::string(gl, n), false, name + "gl", &why), 0) << why;
        }
        index++;
    }
    // Most of the table nests; the few that do not are the point of the other form.
    EXPECT_GE(structured, int(table().size()) - 4);
}

// The Vulkan text reads the block's control words (attribute formats,
// boolean and loop uniforms) only at the base main() reads from the block,
// never at a constant offset: a driver that folds such words into the shader
// compiles it again whenever they change, on every draw of a scene.
TEST_F(Vsgen, VulkanTextReadsControlWordsOnlyAtTheRunTimeBase) {
    // Group 1 is the name of the block member, and group 2 the bracket right after it. For d.iu[2u
    // + Z0] they are iu and [2u + Z0]. A read without a bracket leaves group 2 empty and fails the
    // check below as well.
    const std::regex read(R"(d\.(ib|iu|fa)(\[[^\]]*\])?)");
    int loops = 0;
    for (const VsCase& k : table()) {
        if (k.entry >= 0x1000) continue;
        SCOPED_TRACE(k.name);
        for (bool flat : {false, true}) {
            vsgen_load_in_form(k, flat, inputs_va);
            ASSERT_EQ(vsgen_translate(), 0);
            const std::string t = text();
            const size_t main_at = t.find("void main() {\n  Z0_SET\n");
            EXPECT_NE(main_at, std::string::npos) << "main() does not set the base first";
            EXPECT_NE(t.find("#define Z0_SET z0_ = d.perm.w;"), std::string::npos);
            // The iterators point into t, so the string has to outlive the loop and stay unchanged
            // while it runs.
            for (std::sregex_iterator m(t.begin(), t.end(), read), end; m != end; ++m) {
                const std::string at = (*m)[2];
                EXPECT_NE(at.find("Z0"), std::string::npos) << "read at a constant offset: " << m->str();
                if ((*m)[1] == "iu") loops++;
            }
        }
    }
    // The table's loops were among the texts checked.
    EXPECT_GT(loops, 0);
}

}  // namespace
