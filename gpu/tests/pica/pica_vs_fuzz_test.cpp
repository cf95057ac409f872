// Random vertex programs give the same results in the shader module as in the
// plain interpreter of the tests: every processed vertex of a draw (shaded four
// at a time, on the pool for large draws, with lanes that part ways at
// comparisons), and the whole register state after a body run on its own.
// The values come from a pool of the awkward ones (zeros of both signs,
// infinities, NaNs, denormals, numbers on the edges of the uniform range), and
// control flow only jumps forward, so that every program ends.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "pica/pica_test_support.h"
#include "pica/vs_reference.h"
#include "vs_cases.h"

namespace {

using namespace pica_test;
namespace vc = vs_cases;

constexpr int programs = 1500;
constexpr u32 inputs_va = 0x14300000;
constexpr u32 max_attributes = 6;

struct Gen {
    std::mt19937 rng{20240611};

    u32 below(u32 n) { return u32(rng() % n); }
    bool chance(u32 percent) { return below(100) < percent; }

    f32 value() {
        static const f32 awkward[] = {0.0f,  -0.0f,   1.0f,   -1.0f,      0.5f,          2.0f,          3.9f, -3.9f,
                                      -1.5f, 95.0f,   96.0f,  -33.0f,     INFINITY,      -INFINITY,     NAN,  -NAN,
                                      1e30f, -1e-30f, 1e-40f, 8388609.0f, 2147483648.0f, -2147483904.0f};
        switch (below(4)) {
        case 0:
        case 1: return awkward[below(sizeof awkward / sizeof awkward[0])];
        case 2: return f32(i32(below(200)) - 100);  // small integers: addresses, loop bounds
        default: return std::ldexp(f32(i32(below(2001)) - 1000) / 1000.0f, i32(below(20)) - 10);
        }
    }
    PicaVec4 vec() { return {{value(), value(), value(), value()}}; }

    // One instruction at pc of a program whose words lie in [first, last).
    u32 word(u32 pc, u32 first, u32 last) {
        // Comparisons of inputs early on: flags that differ from vertex to
        // vertex for the flow control after them.
        if (pc < first + 2 && chance(60))
            return vc::cmp(below(max_attributes), below(max_attributes), below(128), below(6), below(6));
        const u32 r = below(100);
        if (r < 50) {
            // Arithmetic with any fields: opcodes 0x00-0x1F, or CMP.
            const u32 opcode = chance(20) ? 0x2E + below(2) : below(0x20);
            return opcode << 26 | (rng() & 0x03FFFFFF);
        }
        if (r < 62) return (chance(50) ? 6u : 7u) << 29 | (rng() & 0x1FFFFFFF);  // MADI, MAD
        if (r < 70) {
            // MOVA from an input or a temporary, so that relative reads land on
            // both sides of the uniform range.
            return vc::arith(vc::MOVA, 0, below(0x20), 0, below(8));
        }
        if (r < 76) return vc::arith(vc::MOV, below(0x20), 0x20 + below(96), 0, below(8), below(4));
        // Flow control, forward only.
        // The ones that follow the comparisons come twice: where the lanes of
        // a draw part ways.
        static const vc::Op ops[] = {vc::BREAK, vc::NOP,  vc::END, vc::BREAKC, vc::CALL, vc::CALLC,
                                     vc::CALLU, vc::IFU,  vc::IFC, vc::LOOP,   vc::EMIT, vc::SETEMIT,
                                     vc::JMPC,  vc::JMPU, vc::IFC, vc::CALLC,  vc::JMPC, vc::BREAKC};
        const vc::Op op = ops[below(sizeof ops / sizeof ops[0])];
        // A target past word 4095 does not fit the field: it would jump back.
        u32 dst = pc + 1 + below(last - pc + 2);
        if (dst > 4095) dst = 4095;
        if (dst <= pc) return vc::flow(vc::END);
        return vc::flow(op, dst, below(5), below(16));
    }
};

// A random program with its uniforms and register set-up, as a case of the
// shared table's form (its inputs unused: each vertex gets its own).
vc::VsCase random_case(Gen& g) {
    vc::VsCase k;
    const u32 first = g.chance(10) ? 4096 - 8 - g.below(8) : g.below(64);
    const u32 length = 4 + g.below(28);
    const u32 last = first + length < 4096 ? first + length : 4096;
    // Words past the program end it: a body that runs off its end stops there.
    k.program.assign(last + 4 < 4096 ? last + 4 : 4096, vc::flow(vc::END));
    for (u32 pc = 0; pc < first; pc++) k.program[pc] = vc::flow(vc::NOP);
    for (u32 pc = first; pc < last; pc++) k.program[pc] = g.word(pc, first, last);
    if (g.chance(70) && last > first + 1) k.program[last - 1] = vc::flow(vc::END);
    for (int d = 0; d < 128; d++) k.descriptors.push_back(u32(g.rng()) & 0x7FFFFFFF);
    for (u32 i = 0; i < 96; i++) k.uniforms.push_back({i, g.vec()});
    k.bools = g.below(0x10000);
    for (u32& i : k.ints) i = vc::int_uniform(g.below(3), g.below(100), i32(g.below(9)) - 4);
    k.entry = g.chance(3) ? 0x1000 : first;
    k.inputs.assign(1 + g.below(max_attributes), PicaVec4{});
    if (g.chance(50)) {
        k.input_map = 0;
        for (int i = 0; i < 16; i++) k.input_map |= u64(g.below(16)) << (4 * i);
    }
    k.output_count = g.below(8);
    k.output_mask = g.below(0x10000);
    for (u32& m : k.output_map) m = g.rng() & 0x1F1F1F1F;
    return k;
}

bool same_bits(f32 a, f32 b) {
    return std::isnan(a) ? std::isnan(b) : std::bit_cast<u32>(a) == std::bit_cast<u32>(b);
}

::testing::AssertionResult same_regs(const PicaShaderRegs& got, const PicaShaderRegs& want) {
    const PicaVec4* a = got.v;
    const PicaVec4* b = want.v;
    for (int i = 0; i < 48; i++)
        for (int c = 0; c < 4; c++)
            if (!same_bits(a[i].c[c], b[i].c[c]))
                return ::testing::AssertionFailure()
                       << "register " << i << "." << c << " is " << a[i].c[c] << ", should be " << b[i].c[c];
    if (got.a0x != want.a0x || got.a0y != want.a0y || got.aL != want.aL || got.cmp_x != want.cmp_x ||
        got.cmp_y != want.cmp_y)
        return ::testing::AssertionFailure() << "an address register or flag differs";
    return ::testing::AssertionSuccess();
}

class PicaVsFuzz : public PicaTest {};

TEST_F(PicaVsFuzz, TheReferenceInterpreterPassesTheSharedTable) {
    for (const vc::VsCase& c : vc::table()) {
        SCOPED_TRACE(c.name);
        vc::load(c, inputs_va);
        PicaVertex out;
        std::string why;
        EXPECT_TRUE(vc::matches(*vs_reference::run(&out, 0), c.expected, &why)) << why;
    }
}

TEST_F(PicaVsFuzz, RandomProgramsShadeAsThePlainInterpreterDoes) {
    Gen g;
    for (int p = 0; p < programs; p++) {
        SCOPED_TRACE(p);
        const vc::VsCase k = random_case(g);
        vc::load(k, inputs_va);
        // Vertex v's attributes, one after another at the loader's stride.
        const u32 n = u32(k.inputs.size());
        const u32 vertices = g.chance(5) ? 130 + g.below(100) : 1 + g.below(23);
        std::vector<PicaVec4> data;
        for (u32 i = 0; i < vertices * n; i++) data.push_back(g.vec());
        // Some draws have vertices that agree (lanes that never part).
        if (g.chance(20))
            for (u32 v = 1; v < vertices; v++)
                for (u32 a = 0; a < n; a++) data[v * n + a] = data[a];
        guest_write(inputs_va, data.data(), u32(data.size() * sizeof(PicaVec4)));

        std::vector<u32> fetch(vertices), slots(vertices);
        for (u32 j = 0; j < vertices; j++) {
            fetch[j] = vertices - 1 - j;
            slots[j] = j;
        }
        std::vector<PicaVertex> out(vertices);
        u32 count = vertices;
        pica_vs_shade({fetch.data(), slots.data(), &count, out.data()});
        for (u32 j = 0; j < vertices; j++) {
            PicaVertex want;
            vs_reference::run(&want, fetch[j]);
            std::string why;
            ASSERT_TRUE(vc::matches(out[j], want, &why)) << "vertex " << j << ": " << why;
        }

        // A body on its own, from a random state.
        PicaShaderRegs regs{};
        for (PicaVec4* r = regs.v; r < regs.v + 48; r++)
            if (g.chance(40)) *r = g.vec();
        regs.a0x = i32(g.below(140)) - 40;
        regs.a0y = i32(g.below(140)) - 40;
        regs.aL = i32(g.below(140)) - 40;
        regs.cmp_x = i32(g.below(2));
        regs.cmp_y = i32(g.below(2));
        PicaShaderRegs want = regs;
        const u32 start = g.below(u32(k.program.size()));
        const u32 end = g.chance(10) ? 0xFFFFFFFF : start + g.below(40);
        const int expected = vs_reference::exec(&want, start, end);
        ASSERT_EQ(pica_vs_exec(&regs, start, end), expected) << "body " << start << ".." << end;
        ASSERT_TRUE(same_regs(regs, want)) << "body " << start << ".." << end;
    }
}

}  // namespace
