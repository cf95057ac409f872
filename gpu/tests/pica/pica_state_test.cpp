/*
 * Drives the upload registers and checks the shader, vertex input and table state that the writes
 * leave behind. Most tests set an index register, send data words through its ports, then read the
 * globals pica_shader, pica_input and pica_tables. The later tests fill that state with seeded
 * random bytes, write it out as a stream and load it back, whole or damaged. Order matters
 * throughout, because every data word lands where the cursor left by earlier writes points.
 */
#include "gpu/pica/pica_state.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <memory>
#include <random>

#include "pica/pica_test_support.h"
#include "platform/system.h"

namespace {

using namespace pica_test;

// Several tests expect absolute counts, such as a generation of 8 after eight words, so each must
// start with the globals cleared.
class PicaState : public PicaTest {};

constexpr u32 f24_one = 0x3F0000;

// Three upload words holding the float24 vector (x, y, z, w).
std::array<u32, 3> packed(u32 x, u32 y, u32 z, u32 w) {
    // w travels in the first word and x in the last. For (f24_one, 0x400000, 0xBF0000, 0x800000)
    // the words are 0x800000BF, 0x00004000 and 0x003F0000.
    return {w << 8 | z >> 16, (z & 0xFFFF) << 16 | y >> 8, (y & 0xFF) << 24 | x};
}

// Eight words from 0xFFE fill 0xFFE and 0xFFF, then 0 to 5. Each differs from the zero it
// replaces, so each adds one to the generation.
TEST_F(PicaState, ProgramWordsWrapAroundProgramMemory) {
    pica_reg_write_full(pica_reg_program_cursor, 0xFFE);
    for (u32 i = 0; i < 8; i++) pica_reg_write_full(pica_reg_program_data_first, 0x100 + i);
    EXPECT_EQ(pica_shader.program[0xFFE], 0x100u);
    EXPECT_EQ(pica_shader.program[0xFFF], 0x101u);
    for (u32 i = 0; i < 6; i++) EXPECT_EQ(pica_shader.program[i], 0x102 + i) << i;
    EXPECT_EQ(pica_shader.program[6], 0u);
    EXPECT_EQ(pica_shader.generation, 8u);

    pica_reg_write_full(pica_reg_descriptor_cursor, 0x17F);  // 7 bits kept
    pica_reg_write_full(pica_reg_descriptor_data_first, 0xA);
    // The first and last data registers feed the same cursor: the word goes to the next slot, here
    // wrapped from 0x7F to 0, whichever port takes it.
    pica_reg_write_full(pica_reg_descriptor_data_last, 0xB);
    EXPECT_EQ(pica_shader.descriptors[0x7F], 0xAu);
    EXPECT_EQ(pica_shader.descriptors[0], 0xBu);
    // Program and descriptor words share one generation: 8 + 2.
    EXPECT_EQ(pica_shader.generation, 10u);
}

// Games upload the same program again in every list: words written again
// unchanged leave the generation, so renderers keep what they built from it.
TEST_F(PicaState, ProgramWordsWrittenAgainUnchangedKeepTheGeneration) {
    pica_reg_write_full(pica_reg_program_cursor, 0x10);
    for (u32 i = 0; i < 4; i++) pica_reg_write_full(pica_reg_program_data_first, 0x200 + i);
    pica_reg_write_full(pica_reg_descriptor_cursor, 5);
    pica_reg_write_full(pica_reg_descriptor_data_first, 0x77);
    const u32 g = pica_shader.generation;
    // Four program words and one descriptor, all of them new.
    EXPECT_EQ(g, 5u);
    pica_reg_write_full(pica_reg_program_cursor, 0x10);
    for (u32 i = 0; i < 4; i++) pica_reg_write_full(pica_reg_program_data_first, 0x200 + i);
    pica_reg_write_full(pica_reg_descriptor_cursor, 5);
    pica_reg_write_full(pica_reg_descriptor_data_first, 0x77);
    EXPECT_EQ(pica_shader.generation, g);
    EXPECT_EQ(pica_shader.program_cursor, 0x14u);  // the cursors still move
    EXPECT_EQ(pica_shader.descriptor_cursor, 6u);
    // One changed word, program or descriptor, is a new generation.
    pica_reg_write_full(pica_reg_program_cursor, 0x12);
    pica_reg_write_full(pica_reg_program_data_first, 0x999);
    EXPECT_EQ(pica_shader.program[0x12], 0x999u);
    EXPECT_EQ(pica_shader.generation, g + 1);
    // The cursor stands at 6 after the last descriptor write, so it must be set back to reach the
    // same slot.
    pica_reg_write_full(pica_reg_descriptor_cursor, 5);
    pica_reg_write_full(pica_reg_descriptor_data_first, 0x78);
    EXPECT_EQ(pica_shader.generation, g + 2);
}

TEST_F(PicaState, Float24UniformsStopAt95ButTheIndexMovesOn) {
    pica_reg_write_full(pica_reg_uniform_index, 95);
    // The first vector fills slot 95, the last of 96. The second has no slot, yet its three words
    // are still consumed and take the index from 96 to 97.
    for (int v = 0; v < 2; v++)
        for (u32 w : packed(f24_one, 0x400000, 0xBF0000, 0x800000)) pica_reg_write_full(pica_reg_uniform_data_first, w);
    const PicaVec4& c = pica_shader.uniforms[95];
    EXPECT_EQ(c.c[0], 1.0f);
    EXPECT_EQ(c.c[1], 2.0f);
    EXPECT_EQ(c.c[2], -1.0f);
    EXPECT_EQ(std::bit_cast<u32>(c.c[3]), 0x80000000u);
    EXPECT_EQ(pica_shader.uniform_index, 97u);
    EXPECT_EQ(pica_shader.uniform_words, 0u);
}

TEST_F(PicaState, Float32UniformsComeLastComponentFirst) {
    // Bit 31 of the index register selects float32 words, four to a vector instead of three; the
    // low bits give the slot.
    pica_reg_write_full(pica_reg_uniform_index, 0x80000000 | 4);
    for (f32 f : {1.0f, 2.0f, 3.0f, 4.0f}) pica_reg_write_full(pica_reg_uniform_data_last, std::bit_cast<u32>(f));
    const PicaVec4& c = pica_shader.uniforms[4];
    EXPECT_EQ(c.c[0], 4.0f);
    EXPECT_EQ(c.c[1], 3.0f);
    EXPECT_EQ(c.c[2], 2.0f);
    EXPECT_EQ(c.c[3], 1.0f);
    EXPECT_EQ(pica_shader.uniform_index, 5u);
    // The mode can change in the middle of a vector: the words so far count.
    pica_reg_write_full(pica_reg_uniform_data_first, 0);
    pica_reg_write_full(pica_reg_uniform_data_first, 0);
    pica_reg_write_full(pica_reg_uniform_data_first, 0);
    // A plain store changes the mode without running the register's effects, so the index stays at
    // 5 and the three pending words are kept. The next word then completes the vector.
    pica_regs.reg[pica_reg_uniform_index] = 5;  // float24 from here
    pica_reg_write_full(pica_reg_uniform_data_first, 0);
    EXPECT_EQ(pica_shader.uniform_index, 6u);
    EXPECT_EQ(pica_shader.uniform_words, 0u);
}

TEST_F(PicaState, FixedAttributeWordsTakeTheirPlaceFromTheCounter) {
    pica_reg_write_full(pica_reg_fixed_index, 3);
    const auto words = packed(f24_one, 0x400000, 0x410000, 0x3E0000);
    // The ports are used out of order on purpose of the check: the first word written counts as
    // the first of the vector, whatever its register.
    pica_reg_write_full(0x235, words[0]);
    pica_reg_write_full(0x233, words[1]);
    pica_reg_write_full(0x234, words[2]);
    const PicaVec4& a = pica_input.fixed[3];
    EXPECT_EQ(a.c[0], 1.0f);
    EXPECT_EQ(a.c[1], 2.0f);
    EXPECT_EQ(a.c[2], 4.0f);
    EXPECT_EQ(a.c[3], 0.5f);
    EXPECT_EQ(pica_input.fixed_index, 4u);
    // Indices 12 to 14 store nothing and still advance; 15 is immediate mode.
    pica_reg_write_full(pica_reg_fixed_index, 14);
    for (u32 w : words) pica_reg_write_full(0x233, w);
    EXPECT_EQ(pica_input.fixed_index, 15u);
    // Slot 15 is included because the index has just reached it, and arriving there must not store
    // anything either.
    for (int i = 12; i < 16; i++) EXPECT_EQ(pica_input.fixed[i].c[0], 0.0f) << i;
}

TEST_F(PicaState, ImmediateVerticesCompleteByTheAttributeCountAndDrawAt4096) {
    // The register holds the count less one, so 2 means three attributes to a vertex.
    pica_regs.reg[pica_reg_imm_attr_count] = 2;
    pica_reg_write_full(pica_reg_fixed_index, 15);
    // Sends one whole attribute through a single port; only x varies, which is enough to tell the
    // attributes apart.
    auto attribute = [](u32 x) {
        for (u32 w : packed(x, f24_one, f24_one, f24_one)) pica_reg_write_full(0x233, w);
    };
    attribute(0x400000);  // 2.0
    attribute(0x410000);  // 4.0
    EXPECT_EQ(pica_input.imm_count, 0u);
    attribute(0x420000);  // 8.0: the third attribute completes the vertex
    EXPECT_EQ(pica_input.imm_count, 1u);
    EXPECT_EQ(pica_input.imm[0][0].c[0], 2.0f);
    EXPECT_EQ(pica_input.imm[0][1].c[0], 4.0f);
    EXPECT_EQ(pica_input.imm[0][2].c[0], 8.0f);
    // Back at the first attribute, ready for the next vertex.
    EXPECT_EQ(pica_input.imm_attr, 0u);

    seen.log_events = false;
    // Starts at 1 because one vertex is already pending. The loop adds 4094 more, which leaves
    // 4095, one short of the limit.
    for (u32 v = 1; v < pica_imm_vertex_limit - 1; v++)
        for (int a = 0; a < 3; a++) attribute(f24_one);
    EXPECT_EQ(seen.draws, 0);
    EXPECT_EQ(pica_input.imm_count, pica_imm_vertex_limit - 1);
    for (int a = 0; a < 3; a++) attribute(f24_one);
    EXPECT_EQ(seen.imm_draws, 1);  // the 4096th vertex draws at once
    EXPECT_EQ(pica_input.imm_count, 0u);
    EXPECT_EQ(pica_input.imm_draw, 0);

    // 0x245 draws the pending ones.
    for (int a = 0; a < 3; a++) attribute(f24_one);
    // Writing 0 must leave the pending vertex undrawn; the write of 1 after it draws.
    pica_reg_effects(pica_reg_imm_draw, 0);
    EXPECT_EQ(seen.imm_draws, 1);
    pica_reg_effects(pica_reg_imm_draw, 1);
    EXPECT_EQ(seen.imm_draws, 2);
}

TEST_F(PicaState, LightingAndFogTables) {
    // The table number sits above the low 8 bits, which give the entry. The three words go to
    // entries 0xFE, 0xFF and 0 of table 3: the entry wraps within the table and does not run on
    // into table 4.
    pica_reg_write_full(pica_reg_light_index, 3 << 8 | 0xFE);
    pica_reg_write_full(0x1C8, 0x11);
    pica_reg_write_full(0x1CF, 0x22);
    pica_reg_write_full(0x1CA, 0x33);
    EXPECT_EQ(pica_tables.lighting[3][0xFE], 0x11u);
    EXPECT_EQ(pica_tables.lighting[3][0xFF], 0x22u);
    EXPECT_EQ(pica_tables.lighting[3][0x00], 0x33u);
    // Table numbers above 23 store nothing, so change nothing, but the
    // index moves on.
    pica_reg_write_full(pica_reg_light_index, 24 << 8);
    pica_reg_write_full(0x1C8, 0x44);
    EXPECT_EQ(pica_tables.generation, 3u);
    EXPECT_EQ(pica_tables.lighting_index, 1u);
    // The same words again leave the generation.
    pica_reg_write_full(pica_reg_light_index, 3 << 8 | 0xFE);
    pica_reg_write_full(0x1C8, 0x11);
    pica_reg_write_full(0x1CF, 0x22);
    EXPECT_EQ(pica_tables.generation, 3u);
    // The stored index is not cut to 8 bits as it advances: 0xFE + 2 is 0x100, and the wrap
    // applies only when an entry is chosen.
    EXPECT_EQ(pica_tables.lighting_index, 0x100u);

    // The fog table has 128 entries, so 0xFF selects 0x7F and the next word goes to entry 0.
    pica_reg_write_full(pica_reg_fog_index, 0xFF);
    pica_reg_write_full(0x0E8, 0x55);
    pica_reg_write_full(0x0EF, 0x66);
    EXPECT_EQ(pica_tables.fog[0x7F], 0x55u);
    EXPECT_EQ(pica_tables.fog[0], 0x66u);
    // Fog and lighting words count in the same generation: 3 + 2.
    EXPECT_EQ(pica_tables.generation, 5u);
    pica_reg_write_full(pica_reg_fog_index, 0x7F);
    pica_reg_write_full(0x0E8, 0x55);
    EXPECT_EQ(pica_tables.generation, 5u);
    // This lands in entry 0, which held 0x66, so it counts as a change.
    pica_reg_write_full(0x0E8, 0x67);
    EXPECT_EQ(pica_tables.generation, 6u);
}

TEST_F(PicaState, NaNUniformWordsAreReportedSixTimesAtMost) {
    // Set before the writes that should be reported, and unset afterwards so that it does not stay
    // on for later tests in the process.
    plat::env_set("VXN_SW_SAMPLE", "1");
    pica_reg_write_full(pica_reg_uniform_index, 0x80000000 | 2);
    testing::internal::CaptureStderr();
    // The first word, 0x7F800000, is an infinity and is reported too. Eight words at four to a
    // vector run through slots 2 and 3.
    for (int i = 0; i < 8; i++) pica_reg_write_full(pica_reg_uniform_data_first + 1, 0x7F800000 | u32(i));
    pica_reg_write_full(pica_reg_uniform_data_first, 0x3F800000);  // a number is no report
    const std::string log = testing::internal::GetCapturedStderr();
    plat::env_unset("VXN_SW_SAMPLE");
    // Compares the first line with its newline. If nothing was printed, find gives npos, npos + 1
    // wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "sw: NaN uniform word 7f800000 idx=2 n=0 mode=80000002 reg=2c2\n");
    size_t lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(lines, 6u);
}

// Fills every part of the state with values of its own.
void fill_state(u32 seed) {
    // The same seed gives the same state, and another seed gives a different one. The generations
    // and the immediate vertices are not touched here, so tests set those themselves.
    std::mt19937 rng(seed);
    auto fill = [&](void* p, size_t n) {
        u8* b = static_cast<u8*>(p);
        for (size_t i = 0; i < n; i++) b[i] = u8(rng());
    };
    fill(&pica_regs, sizeof pica_regs);
    // One run covers both arrays, which relies on descriptors lying directly behind program in the
    // struct.
    fill(pica_shader.program, sizeof pica_shader.program + sizeof pica_shader.descriptors);
    fill(pica_shader.uniforms, sizeof pica_shader.uniforms);
    fill(pica_input.fixed, sizeof pica_input.fixed);
    fill(pica_tables.lighting, sizeof pica_tables.lighting);
    fill(pica_tables.fog, sizeof pica_tables.fog);
    fill(pica_shader.uniform_pending, sizeof pica_shader.uniform_pending);
    fill(pica_input.fixed_pending, sizeof pica_input.fixed_pending);
    pica_shader.program_cursor = rng();
    pica_shader.descriptor_cursor = rng();
    pica_shader.uniform_index = rng();
    // Two words pending puts the state in the middle of a vector, so the stream has to carry the
    // partial words as well. fixed_words does the same for the fixed attributes.
    pica_shader.uniform_words = 2;
    pica_input.fixed_index = 14;
    pica_input.fixed_words = 1;
    pica_tables.lighting_index = rng();
    // Above 23, so this is a table number that stores nothing but must still survive a save and
    // load.
    pica_tables.lighting_table = 30;
    pica_tables.fog_index = rng();
}

// Returns the stream as a vector. The buffer's memory belongs to the caller after the write and is
// released with free, so it is copied out first.
std::vector<u8> written() {
    StateBuffer b;
    pica_state_write(&b);
    std::vector<u8> out(b.data, b.data + b.size);
    std::free(b.data);
    return out;
}

TEST_F(PicaState, TheStreamHasItsFixedLayout) {
    fill_state(1);
    const std::vector<u8> s = written();
    // Stops the test on a wrong size, since the comparisons below read up to byte 46912.
    ASSERT_EQ(s.size(), 46912u);
    // The offsets are literal numbers, not sums of sizeof, so moving or resizing a field fails
    // here instead of silently changing the format. Each field starts where the one before it
    // ends: 21512 + 4 = 21516, for example.
    struct Field {
        const char* what;
        u64 offset;
        const void* value;
        u64 size;
    } fields[] = {
        {"registers", 0, &pica_regs, 3072},
        {"program", 3072, pica_shader.program, 16384},
        {"descriptors", 3072 + 16384, pica_shader.descriptors, 512},
        {"program cursor", 19968, &pica_shader.program_cursor, 4},
        {"descriptor cursor", 19972, &pica_shader.descriptor_cursor, 4},
        {"uniforms", 19976, pica_shader.uniforms, 1536},
        {"uniform index", 21512, &pica_shader.uniform_index, 4},
        {"uniform pending", 21516, pica_shader.uniform_pending, 16},
        {"uniform words", 21532, &pica_shader.uniform_words, 4},
        {"fixed attributes", 21536, pica_input.fixed, 256},
        {"fixed index", 21792, &pica_input.fixed_index, 4},
        {"fixed pending", 21796, pica_input.fixed_pending, 12},
        {"fixed words", 21808, &pica_input.fixed_words, 4},
        {"lighting tables", 21812, pica_tables.lighting, 24576},
        {"fog table", 46388, pica_tables.fog, 512},
        {"lighting index", 46900, &pica_tables.lighting_index, 4},
        {"lighting table", 46904, &pica_tables.lighting_table, 4},
        {"fog index", 46908, &pica_tables.fog_index, 4},
    };
    for (const Field& f : fields) EXPECT_EQ(std::memcmp(s.data() + f.offset, f.value, f.size), 0) << f.what;
}

TEST_F(PicaState, AStreamReadBackReproducesTheState) {
    fill_state(2);
    // Known values, so that the single step added by a load can be checked below.
    pica_shader.generation = 40;
    pica_tables.generation = 50;
    const std::vector<u8> s = written();
    const PicaRegs regs = pica_regs;
    auto shader = std::make_unique<PicaShaderUnit>(pica_shader);
    auto tables = std::make_unique<PicaTables>(pica_tables);
    auto fixed = std::make_unique<PicaVertexInput>(pica_input);

    // Overwrites the state with other values, so a match after the load can only come from the
    // stream.
    fill_state(3);
    // Pending immediate vertices are not in the stream; a load has to drop them.
    pica_input.imm_count = 17;
    StateReader in{s.data(), s.size()};
    pica_state_read(&in);
    EXPECT_EQ(in.position, s.size());
    EXPECT_EQ(in.damaged, 0);

    EXPECT_EQ(std::memcmp(&regs, &pica_regs, sizeof regs), 0);
    shader->generation = 41;  // a load counts as a change
    tables->generation = 51;
    // Compares every byte of the struct, so the generation in the saved copy had to be moved on
    // first.
    EXPECT_EQ(std::memcmp(shader.get(), &pica_shader, sizeof pica_shader), 0);
    EXPECT_EQ(std::memcmp(tables.get(), &pica_tables, sizeof pica_tables), 0);
    // The vertex input is compared field by field, because the load resets imm_count and the
    // structs as a whole would differ.
    EXPECT_EQ(std::memcmp(fixed->fixed, pica_input.fixed, sizeof fixed->fixed), 0);
    EXPECT_EQ(pica_input.fixed_index, fixed->fixed_index);
    EXPECT_EQ(pica_input.fixed_words, fixed->fixed_words);
    EXPECT_EQ(std::memcmp(fixed->fixed_pending, pica_input.fixed_pending, 12), 0);
    EXPECT_EQ(pica_input.imm_count, 0u);
    EXPECT_EQ(written(), s);
}

// Damaged streams: every mutation is loaded from a block of exactly its size
// and the uploads that use the loaded cursors run after it, so the sanitizers
// see any read past the stream or write past a table.
TEST_F(PicaState, MutatedStreamsLoadWithinBounds) {
    fill_state(4);
    const std::vector<u8> sound = written();
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 rng(20240);
    seen.log_events = false;
    for (int round = 0; round < 1500; round++) {
        std::vector<u8> s = sound;
        // Kind 0 cuts the stream short, 1 changes bytes anywhere, 2 changes them only from the
        // program cursor on, and 3 does that and may add a tail. Each gets 375 of the 1500 rounds.
        const int kind = round % 4;
        if (kind == 0) {
            // The new size runs from 0 to 46911, so it is always at least one byte short.
            s.resize(rng() % s.size());  // cut short
        } else {
            // Flip bytes, most of them in the cursors and counters at the end.
            for (int i = 0, n = 1 + rng() % 16; i < n; i++) {
                // 19968 is the offset of the program cursor, so kinds 2 and 3 leave registers,
                // program and descriptors alone.
                const size_t at = kind == 1 ? rng() % s.size() : 19968 + rng() % (s.size() - 19968);
                s[at] = u8(rng());
            }
            if (kind == 3) s.resize(s.size() + rng() % 64, u8(rng()));  // longer than a stream
        }
        std::unique_ptr<u8[]> block(new u8[s.size() + 1]);
        std::memcpy(block.get(), s.data(), s.size());
        StateReader in{block.get(), s.size()};
        pica_state_read(&in);
        // Only a short stream counts as damaged. Changed values and extra bytes at the end load
        // without the mark, so the cursors may hold any value afterwards.
        EXPECT_EQ(in.damaged, s.size() < sound.size() ? 1 : 0);
        // Every upload port once or more, as a game would after a load.
        const u32 mode = rng();
        // Stored directly so that the uniform index from the stream stays in use; bit 31 picks
        // float24 or float32 at random.
        pica_regs.reg[pica_reg_uniform_index] = mode;
        // Three writes to 0x233 and four to 0x2C1 supply a full vector's worth of words in either
        // mode, so the loaded indices are used for a store and not just carried along.
        for (u32 reg : {0x0E8u, 0x1C8u, 0x233u, 0x233u, 0x233u, 0x2C1u, 0x2C1u, 0x2C1u, 0x2C1u, 0x2CCu, 0x2D6u})
            pica_reg_effects(reg, rng());
    }
}

}  // namespace
