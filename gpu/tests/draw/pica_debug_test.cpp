// Draw debugging: the switches' parsing, the frame signature (its entries,
// which hash each change moves, the full buffer, vertex data near the top of
// guest memory), the frame's uniforms, the draw statistic with its 64 keys
// and its period, and the draw dumps (their choice, count, delay and lines).
// Draws come through the draw front end with a rasteriser of the test's own,
// or straight to pica_draw_debug where only registers matter.
#include "gpu/draw/pica_debug.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "pica/pica_test_support.h"
#include "platform/system.h"
#include "vs_cases.h"

using namespace pica_test;
using namespace vs_cases;

namespace {

// Guest virtual addresses. The registers hold a physical address / 8, so SetUp shifts these first:
// the FCRAM one by +0x0C000000 (0x14200000 becomes 0x20200000), the VRAM ones by -0x07000000
// (0x1F123000 becomes 0x18123000, stored as 0x03024600).
constexpr u32 vertex_at = 0x14200000;  // FCRAM
constexpr u32 colour_at = 0x1F123000;  // VRAM
constexpr u32 tex0_at = 0x1F0C0000;
// Program word at which SetUp puts the two-instruction shader. It appears as the entry in the
// expected lines, so changing it means changing those texts too.
constexpr u32 entry_at = 5;
// Bytes a vertex, which must equal sizeof(PicaVec4): SetUp writes the vertices as an array of
// those, and the expected hashes step through guest memory by this stride.
constexpr u32 stride = 16;

// SetUp and TearDown unset each of these, and the filter test does so between its rows. A switch
// missing here could reach a test from the environment of the run and add lines to the captured
// output.
const char* const all_switches[] = {
    "VXN_FRAMESIG",     "VXN_FRAMESIG_UNI", "VXN_DRAWSTAT",    "VXN_DRAWDBG",      "VXN_DRAWDBG_TEX",
    "VXN_DRAWDBG_LIST", "VXN_DRAWDBG_BOX",  "VXN_DRAWDBG_UNI", "VXN_DRAWDBG_UNIL", "VXN_DRAWDBG_RAW",
    "VXN_DRAWDBG_VS",   "VXN_SKIP",         "VXN_SKIP_DUMP",   "VXN_SKIP_TEX",
};

// FNV-1a as its authors publish it, held against their test vectors below.
u32 fnv(const void* bytes, size_t n, u32 h = 0x811C9DC5) {
    // h is the running state: passing an earlier result hashes several ranges as if they were
    // joined. The signature tests chain calls this way, so the order of the ranges matters.
    const u8* p = static_cast<const u8*>(bytes);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The time in seconds that the draw debugging sees. It moves only when a test assigns it, so
// periods and delays can be checked at their exact edges without waiting.
f64 g_time = 0;
f64 fake_now() {
    return g_time;
}

// Accepts a draw whatever its registers, answers 0 for each triangle and has an empty last
// callback. Draws thus run through the front end, vertex shading included, without this rasteriser
// writing a pixel.
const PicaSoftRaster no_raster{[](const PicaRegs&) { return true; },
                               [](const PicaVertex&, const PicaVertex&, const PicaVertex&) { return u32(0); }, [] {}};

// The lines of text that start with prefix, in order and without their newlines. Tests capture all
// of stderr and pick out one kind of line with it; "framesig" does not match a "frameuni" line.
std::vector<std::string> lines_of(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline still counts: end becomes the text's size, at then passes
        // it and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Splits at spaces, a run of them counting as one, so the indent of a dump line gives no empty
// word.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
        const size_t end = line.find(' ', at);
        // For the last word end is npos, which substr takes as "to the end"; at becomes npos as
        // well, and the next search from there finds nothing and ends the loop.
        out.push_back(line.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return out;
}

// Hex without leading zeros, the form of the statistic's entry points. The hashes of the signature
// are padded instead, see hex8.
std::string hex(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

std::string hex8(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Fixture that puts the environment, the debug state, the front end and the registers into one
// known state, so that a draw of a few vertices succeeds and prints nothing until a test sets a
// switch.
class Debug : public PicaTest {
protected:
    void SetUp() override {
        PicaTest::SetUp();
        for (const char* name : all_switches) plat::env_unset(name);
        // The switches are read once, at the first draw or query after this reset. A test
        // therefore sets its variables before its first draw, and one that changes them later must
        // reset again.
        pica_debug_test_reset();
        pica_debug_set_clock(fake_now);
        g_time = 100;
        pica_draw_test_reset();
        pica_hw_test_reset();
        pica_hw_set_renderers({nullptr, nullptr});
        pica_draw_set_raster(&no_raster);
        // Tests count frames from 5, and the number appears in their expected lines ("framesig
        // 5:"). The draw debugging notices a new frame when this counter changes.
        gsp_frame_stats.frames.store(5);
        pica_list_addr = 0;
        // MOV o0, v0; END at the entry point: the position as loaded.
        pica_shader.program[entry_at] = arith(MOV, o(0), v(0), 0, 0);
        pica_shader.program[entry_at + 1] = flow(END);
        pica_shader.descriptors[0] = desc("xyzw");
        u32* r = pica_regs.reg;
        // The high half is filled to show that it is ignored: the lines must print entry 5, not
        // 7fff0005.
        r[pica_reg_vs_entry] = 0x7FFF0000 | entry_at;
        // One hex digit for each attribute, each naming the input register of the same number, so
        // attribute 0 arrives in v0, which the shader reads.
        r[pica_reg_vs_input_map_low] = 0x76543210;
        r[pica_reg_output_count] = 1;
        r[pica_reg_vs_output_mask] = 1;
        r[pica_reg_output_map] = 0x03020100;
        // Attribute 0: four floats from loader 0, 16 bytes a vertex.
        r[pica_reg_attr_base] = (vertex_at + 0x0C000000) / 8;
        r[pica_reg_attr_format_low] = 0xF;
        // Bytes a vertex from bit 16, the number of the loader's components from bit 28: 16 << 16
        // | 1 << 28 is 0x10100000. The wrap test later replaces the stride in this same word.
        r[pica_reg_loader_first + 2] = stride << 16 | 1u << 28;
        r[pica_reg_colour_buffer] = (colour_at - 0x07000000) / 8;
        // Width 240 as it is, height from bit 12 as the height less one: 399 for 400 lines.
        r[pica_reg_fb_size] = 240 | (400 - 1) << 12;
        r[0x085] = (tex0_at - 0x07000000) / 8;
        std::vector<PicaVec4> v(64);
        // Each vertex differs from its neighbours, so hashing the wrong ones gives another value;
        // the signature test that draws from offset 2 relies on this.
        for (u32 i = 0; i < 64; i++) v[i] = {{0.01f * f32(i), -0.02f * f32(i), 0.5f, 1}};
        guest_write(vertex_at, v.data(), u32(v.size() * sizeof(PicaVec4)));
    }
    void TearDown() override {
        // Clock and rasteriser are global and outlive the test. Left in place, a later suite in
        // the same program would draw with a clock that stands still and a rasteriser that draws
        // nothing.
        pica_debug_set_clock(nullptr);
        pica_draw_set_raster(nullptr);
        for (const char* name : all_switches) plat::env_unset(name);
        PicaTest::TearDown();
    }

    // One draw through the whole front end. offset is the first vertex fetched, so draw(3, 2)
    // takes vertices 2, 3 and 4; the topology sits from bit 8 of its register. The three registers
    // keep their values after the call.
    static void draw(u32 count, u32 offset = 0, u32 topology = pica_topology_list) {
        pica_regs.reg[pica_reg_vertex_count] = count;
        pica_regs.reg[pica_reg_vertex_offset] = offset;
        pica_regs.reg[pica_reg_topology] = topology << 8;
        pica_draw(0);
    }
    // The "framesig" lines that the first draw of the next frame prints
    // (the draw is that frame's first).
    static std::vector<std::string> next_frame_lines() {
        // The counter goes up before the draw, so the draw finds a new frame and prints the
        // entries of the one before. It is itself recorded in the new frame, which the next call
        // of this function prints.
        gsp_frame_stats.frames.fetch_add(1);
        testing::internal::CaptureStderr();
        draw(3);
        return lines_of(testing::internal::GetCapturedStderr(), "framesig");
    }
    // The fields of a frame's single entry.
    static std::vector<std::string> entry_fields(const std::string& line) {
        // Skips the ": " after the frame number and cuts at slashes. The line must hold one entry:
        // with two, the last field of the first would run on into the second.
        std::vector<std::string> f;
        const std::string entry = line.substr(line.find(':') + 2);
        size_t at = 0;
        for (;;) {
            const size_t slash = entry.find('/', at);
            f.push_back(entry.substr(at, slash == std::string::npos ? slash : slash - at));
            if (slash == std::string::npos) return f;
            at = slash + 1;
        }
    }
};

// ---- The switches

std::string describe(const PicaDebugSwitches& s) {
    // Turns all the switches into one text, so that a single comparison covers them and a failure
    // shows each value. A field added to PicaDebugSwitches must be added here too, or a difference
    // in it goes unnoticed.
    char b[512];
    std::snprintf(b, sizeof b,
                  "framesig %d uni %d %x,%u stat %d dbg %d %08x %lld %g %u tex %d %x-%llx list %d %x-%llx box %d "
                  "boxuni %d %u-%u uni %d %u-%u raw %d %u vs %d marks %d",
                  s.framesig, s.frameuni, s.frameuni_entry, s.frameuni_count, s.drawstat, s.drawdbg, s.target,
                  static_cast<long long>(s.entry), s.delay, s.count, s.tex.on, s.tex.from,
                  static_cast<unsigned long long>(s.tex.to), s.list.on, s.list.from,
                  static_cast<unsigned long long>(s.list.to), s.box, s.box_uni, s.box_uni_first, s.box_uni_last,
                  s.dump_uni, s.dump_uni_first, s.dump_uni_last, s.raw, s.raw_count, s.vs, s.marks);
    return b;
}

// The switches with nothing set. The entry starts at -1 because 0 is a real entry point that
// VXN_DRAWDBG can choose, as the row ",0,," shows.
PicaDebugSwitches defaults() {
    PicaDebugSwitches s{};
    s.entry = -1;
    s.count = 400;
    return s;
}

// Each row sets one switch alone, reads all of them and compares the result with the defaults as
// changed by want. So a row also shows that its switch touches no other field.
TEST_F(Debug, TheSwitchesParseAsTheirFormsSayAndABadOneStaysOffWithALine) {
    using Set = void (*)(PicaDebugSwitches*);
    // A null want means that the defaults must come back unchanged. It goes with the refused
    // values (good false) and with VXN_SKIP_DUMP "0", which is accepted silently but marks
    // nothing.
    struct Row {
        const char* name;
        const char* value;
        bool good;
        Set want;
    } rows[] = {
        {"VXN_FRAMESIG", "", true, [](PicaDebugSwitches* s) { s->framesig = true; }},
        {"VXN_DRAWSTAT", "1", true, [](PicaDebugSwitches* s) { s->drawstat = true; }},
        // Hex entry points, with and without a vertex count.
        {"VXN_FRAMESIG_UNI", "2a", true,
         [](PicaDebugSwitches* s) {
             s->frameuni = true;
             s->frameuni_entry = 0x2A;
         }},
        {"VXN_FRAMESIG_UNI", "0x1F,36", true,
         [](PicaDebugSwitches* s) {
             s->frameuni = true;
             s->frameuni_entry = 0x1F;
             s->frameuni_count = 36;
         }},
        {"VXN_FRAMESIG_UNI", "2a,x", false, nullptr},
        {"VXN_FRAMESIG_UNI", "", false, nullptr},
        // The four dump fields, each optional.
        {"VXN_DRAWDBG", "0", true, [](PicaDebugSwitches* s) { s->drawdbg = true; }},
        {"VXN_DRAWDBG", "", true, [](PicaDebugSwitches* s) { s->drawdbg = true; }},
        {"VXN_DRAWDBG", "1F000000,2a,1.5,7", true,
         [](PicaDebugSwitches* s) {
             s->drawdbg = true;
             s->target = 0x1F000000;
             s->entry = 0x2A;
             s->delay = 1.5;
             s->count = 7;
         }},
        {"VXN_DRAWDBG", "0x1f000000,-1,,3", true,
         [](PicaDebugSwitches* s) {
             // Entry -1 is the default and the empty delay stays 0, so target and count are the
             // sole differences from the defaults.
             s->drawdbg = true;
             s->target = 0x1F000000;
             s->count = 3;
         }},
        {"VXN_DRAWDBG", ",0,,", true,
         [](PicaDebugSwitches* s) {
             s->drawdbg = true;
             s->entry = 0;
         }},
        {"VXN_DRAWDBG", "0,0,0,0,0", false, nullptr},
        {"VXN_DRAWDBG", "0,zz", false, nullptr},
        {"VXN_DRAWDBG", "0,0,-1", false, nullptr},
        {"VXN_DRAWDBG", "0,0,0,4x", false, nullptr},
        {"VXN_DRAWDBG", "100000000", false, nullptr},
        // Ranges: a single address is one byte wide, even the last one.
        {"VXN_DRAWDBG_TEX", "1F0C0000", true,
         [](PicaDebugSwitches* s) {
             s->tex = {true, 0x1F0C0000, 0x1F0C0001};
         }},
        {"VXN_DRAWDBG_TEX", "0x1f0c0000-1F0C2000", true,
         [](PicaDebugSwitches* s) {
             // The end is kept as written and is exclusive, unlike the uniform ranges further
             // down, whose last number is included. The filter test shows this with a list exactly
             // at 14100000, which the range 14000000-14100000 leaves out.
             s->tex = {true, 0x1F0C0000, 0x1F0C2000};
         }},
        {"VXN_DRAWDBG_TEX", "ffffffff", true,
         [](PicaDebugSwitches* s) {
             // The end is one past the address and needs more than 32 bits: 0xFFFFFFFF + 1 would
             // wrap to 0 and leave an empty range.
             s->tex = {true, 0xFFFFFFFF, 0x100000000ull};
         }},
        {"VXN_DRAWDBG_LIST", "14000000-14100000", true,
         [](PicaDebugSwitches* s) {
             s->list = {true, 0x14000000, 0x14100000};
         }},
        {"VXN_DRAWDBG_TEX", "1F0C0000-", false, nullptr},
        {"VXN_DRAWDBG_TEX", "-1F0C0000", false, nullptr},
        {"VXN_DRAWDBG_LIST", "14000000-14100000x", false, nullptr},
        {"VXN_DRAWDBG_LIST", "g", false, nullptr},
        // Uniform ranges and counts, decimal.
        {"VXN_DRAWDBG_UNI", "4,7", true,
         [](PicaDebugSwitches* s) {
             s->box_uni = true;
             s->box_uni_first = 4;
             s->box_uni_last = 7;
         }},
        {"VXN_DRAWDBG_UNIL", "5", true,
         [](PicaDebugSwitches* s) {
             s->dump_uni = true;
             s->dump_uni_first = s->dump_uni_last = 5;
         }},
        {"VXN_DRAWDBG_UNIL", "90,200", true,
         [](PicaDebugSwitches* s) {
             s->dump_uni = true;
             s->dump_uni_first = 90;
             // The last index is cut to 95, the highest of the 96 uniforms, while a first index of
             // 96 is refused as the row "96" shows.
             s->dump_uni_last = 95;
         }},
        {"VXN_DRAWDBG_UNI", "7,4", false, nullptr},
        {"VXN_DRAWDBG_UNI", "96", false, nullptr},
        {"VXN_DRAWDBG_RAW", "3", true,
         [](PicaDebugSwitches* s) {
             s->raw = true;
             s->raw_count = 3;
         }},
        {"VXN_DRAWDBG_RAW", "", true, [](PicaDebugSwitches* s) { s->raw = true; }},
        {"VXN_DRAWDBG_RAW", "0x3", false, nullptr},
        {"VXN_DRAWDBG_BOX", "1", true, [](PicaDebugSwitches* s) { s->box = true; }},
        {"VXN_DRAWDBG_VS", "1", true, [](PicaDebugSwitches* s) { s->vs = true; }},
        {"VXN_SKIP_DUMP", "12", true, [](PicaDebugSwitches* s) { s->marks = true; }},
        {"VXN_SKIP_DUMP", "0", true, nullptr},
    };
    for (const Row& row : rows) {
        // Without the reset the switches read for the row before would still hold and this row's
        // variable would go unread.
        pica_debug_test_reset();
        plat::env_set(row.name, row.value);
        // The message for a bad value is printed while the switches are being read, so the capture
        // has to start before the query.
        testing::internal::CaptureStderr();
        const PicaDebugSwitches got = pica_debug_switches();
        const std::string said = testing::internal::GetCapturedStderr();
        plat::env_unset(row.name);
        PicaDebugSwitches want = defaults();
        if (row.want) row.want(&want);
        const std::string which = std::string(row.name) + "=\"" + row.value + "\"";
        EXPECT_EQ(describe(got), describe(want)) << which;
        if (row.good) {
            EXPECT_EQ(said, "") << which;
            continue;
        }
        // One line that names the switch and its value.
        EXPECT_EQ(said.rfind("pica: " + which + " is not ", 0), 0u) << said;
        // The size check comes first because said.size() - tail.size() is unsigned and would wrap
        // for a shorter message.
        const std::string tail = ": the switch is off\n";
        EXPECT_TRUE(said.size() > tail.size() && said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
            << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

// ---- The frame signature

TEST_F(Debug, FnvOfTheTestMatchesItsPublishedVectors) {
    // The signature tests build their expected hashes with this helper, so it is held against
    // known results first. With no bytes it returns its starting value.
    EXPECT_EQ(fnv("", 0), 0x811C9DC5u);
    EXPECT_EQ(fnv("a", 1), 0xE40C292Cu);
    EXPECT_EQ(fnv("foobar", 6), 0xBF9CF968u);
}

// Two equal draws in frame 5 must give two equal entries. The expected hashes are formed here from
// the live registers, uniforms, tables and guest bytes, which still hold what the draws saw, as
// nothing changes them in between.
TEST_F(Debug, AFrameLineComesWithTheNextFrameThatDrawsAndHoldsEachDrawsFieldsAndHashes) {
    plat::env_set("VXN_FRAMESIG", "1");
    pica_shader.uniforms[3] = {{1.5f, -2, 0, 7}};
    pica_tables.lighting[4][9] = 0x1234;
    pica_tables.fog[3] = 0x77;
    // The tables are written directly here, so their generation is raised by hand. The table rows
    // of the next test do the same, for a reader that goes by the generation to see new words.
    pica_tables.generation++;
    testing::internal::CaptureStderr();
    draw(3, 2);
    draw(3, 2);
    // Frame 6 draws nothing; frame 7's first draw prints frame 5's line.
    gsp_frame_stats.frames.store(7);
    draw(3, 2);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr(), "framesig");
    ASSERT_EQ(lines.size(), 1u);

    const u32* r = pica_regs.reg;
    const u32 u = fnv(pica_shader.uniforms, sizeof pica_shader.uniforms);
    // One running hash over these registers, four bytes each, in this order. Sorting the list or
    // adding to it changes the result even if no register changed.
    u32 look = 0x811C9DC5;
    for (u32 reg : {0x080, 0x081, 0x082, 0x083, 0x085, 0x08E, 0x092, 0x095, 0x09A, 0x09D,
                    0x0C0, 0x0C1, 0x0C2, 0x0C3, 0x0C8, 0x0C9, 0x0CA, 0x0CB, 0x100, 0x101})
        look = fnv(&r[reg], 4, look);
    // Registers 0x040 to 0x1FF, 0x1C0 (448) of them or 1792 bytes. It includes the chosen ones
    // above, so a change to one of those moves both hashes.
    const u32 block = fnv(&r[0x040], (0x200 - 0x040) * 4);
    const u32 tables =
        fnv(pica_tables.fog, sizeof pica_tables.fog, fnv(pica_tables.lighting, sizeof pica_tables.lighting));
    // Buffers 0, 1 and 2 all lie at the attribute base (their offsets are
    // 0); only buffer 0 has bytes a vertex, and the draw fetches 2, 3, 4.
    u32 v = 0x811C9DC5;
    // A buffer's address goes in as one 32-bit step rather than byte by byte, followed by its
    // fetched bytes. For buffer 0 these are 48 bytes from offset 32, which is vertices 2 to 4.
    for (int i = 0; i < 3; i++) {
        v = (v ^ vertex_at) * 16777619u;
        if (i == 0) v = fnv(guest_mem_range(vertex_at + 2 * stride, 3 * stride), 3 * stride, v);
    }
    const std::string entry =
        " 123/5/1f0c0000/3/" + hex8(u) + "/" + hex8(look) + "/" + hex8(block) + "/" + hex8(tables) + "/" + hex8(v);
    EXPECT_EQ(lines[0], "framesig 5:" + entry + entry);
}

TEST_F(Debug, EachChangeMovesItsOwnHashAlone) {
    plat::env_set("VXN_FRAMESIG", "1");
    // One draw a frame: each next_frame_lines() prints the frame of the
    // draw before it.
    draw(3);
    // Prints frame 5 with its single draw, the baseline of the first row. The draw this call makes
    // belongs to frame 6 and is equal to it.
    const std::vector<std::string> first = next_frame_lines();
    ASSERT_EQ(first.size(), 1u);
    std::vector<std::string> before = entry_fields(first[0]);
    ASSERT_EQ(before.size(), 9u) << first[0];
    // Fields: 0 colour bits, 1 entry, 2 texture 0, 3 count, 4 U, 5 R, 6 B,
    // 7 T, 8 V.
    struct Row {
        const char* change;
        void (*apply)();
        // Fields expected to change, in rising order as the loop below collects them. The two
        // vertex rows sit on the edge of what draw(3) fetches: byte 2 * 16 + 15 = 47 is the last
        // one hashed, byte 48 the first one not.
        std::vector<int> moved;
    } rows[] = {
        {"a uniform", [] { pica_shader.uniforms[90].c[2] = 3; }, {4}},
        {"a register of the chosen ones", [] { pica_regs.reg[0x0C9] ^= 1; }, {5, 6}},
        {"a register of the block alone", [] { pica_regs.reg[0x1FF] ^= 1; }, {6}},
        {"a register outside both", [] { pica_regs.reg[0x2C0] ^= 1; }, {}},
        {"a lighting table word",
         [] {
             pica_tables.lighting[23][255] ^= 1;
             pica_tables.generation++;
         },
         {7}},
        {"a fog table word",
         [] {
             pica_tables.fog[0] ^= 1;
             pica_tables.generation++;
         },
         {7}},
        {"a byte of a fetched vertex", [] { guest_mem_range(vertex_at + 2 * stride + 15, 1)[0] ^= 1; }, {8}},
        {"a byte of a vertex not fetched", [] { guest_mem_range(vertex_at + 3 * stride, 1)[0] ^= 1; }, {}},
        // Buffers 1 and 2 have no bytes a vertex: only where they lie counts.
        {"where buffer 1 lies", [] { pica_regs.reg[pica_reg_loader_first + 3] = 0x40; }, {8}},
        {"buffer 2 moved out of guest memory", [] { pica_regs.reg[pica_reg_loader_first + 6] = 0x10000000; }, {8}},
        {"the colour buffer", [] { pica_regs.reg[pica_reg_colour_buffer] = (0x1F456000 - 0x07000000) / 8; }, {0, 6}},
    };
    // The changes are never undone. Each row builds on the rows above it, so moving or removing
    // one alters the state that the later ones start from.
    for (const Row& row : rows) {
        row.apply();
        // Prints the frame drawn before the change, which must still equal before: the hashes are
        // taken at the draw, not when the line is printed. The draw of this call is the first to
        // see the change.
        const std::vector<std::string> lines = next_frame_lines();
        ASSERT_EQ(lines.size(), 1u) << row.change;
        EXPECT_EQ(entry_fields(lines[0]), before) << row.change << ": the frame drawn before it";
        const std::vector<std::string> after_lines = next_frame_lines();
        ASSERT_EQ(after_lines.size(), 1u) << row.change;
        const std::vector<std::string> after = entry_fields(after_lines[0]);
        std::vector<int> moved;
        for (int f = 0; f < 9; f++)
            if (after[size_t(f)] != before[size_t(f)]) moved.push_back(f);
        EXPECT_EQ(moved, row.moved) << row.change;
        // The next row's first line prints the draw just made, so what it must match is this row's
        // result and not the original baseline.
        before = after;
    }
}

TEST_F(Debug, AFullBufferTakesNoMoreEntriesAndItsLineEndsWithTheLastThatFitted) {
    plat::env_set("VXN_FRAMESIG", "1");
    draw(3);
    const std::string one = next_frame_lines().at(0);
    // Keeps the entry's leading space, since the space counts towards the buffer's length and
    // separates the entries in the expected line.
    const std::string entry = one.substr(one.find(':') + 1);
    // Every draw's entry the same, so the buffer takes the first k of them:
    // an entry is appended while the buffer holds at most 32767 - 80.
    const size_t fits = (32767 - 80) / entry.size() + 1;
    // An entry here has 62 characters: 32687 / 62 = 527, and since 527 * 62 = 32674 is still
    // within the limit a 528th goes in, giving 32736. That is past the limit, so the 50 further
    // draws must leave no trace.
    for (size_t i = 0; i < fits + 50; i++) draw(3);
    const std::vector<std::string> lines = next_frame_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string want = "framesig 6:";
    for (size_t i = 0; i < fits; i++) want += entry;
    EXPECT_EQ(lines[0].size(), want.size());
    EXPECT_EQ(lines[0], want);
    EXPECT_LE(lines[0].size() - std::string("framesig 6:").size(), size_t(32767));
}

// base + index * stride wraps in 32 bits; a vertex running past the top of
// guest memory is left out of the hash and the raw dump instead of being
// read beyond the reservation.
TEST_F(Debug, VertexBytesAreReadOnlyWhereGuestMemoryHoldsThemAfterA32BitWrap) {
    // Signature and raw dump are switched on together because both read the vertex's bytes, and
    // the same draw can then check the two.
    plat::env_set("VXN_FRAMESIG", "1");
    plat::env_set("VXN_DRAWDBG", "0");
    plat::env_set("VXN_DRAWDBG_RAW", "1");
    constexpr u32 odd_stride = 201;  // odd: any address is base + index * stride for some index
    pica_regs.reg[pica_reg_loader_first + 2] = odd_stride << 16 | 1u << 28;
    u32 inverse = 1;  // odd_stride * inverse == 1 modulo 2^32 (Newton's steps)
    // Each step doubles the number of correct low bits. For an odd number 1 is right in the lowest
    // bit, so five steps reach 2, 4, 8, 16 and then all 32 bits.
    for (int i = 0; i < 5; i++) inverse *= 2 - odd_stride * inverse;
    ASSERT_EQ(odd_stride * inverse, 1u);
    struct Row {
        u32 address;  // of the draw's one vertex
        bool inside;
    } rows[] = {
        {0xFFFFFF80, false},                  // its 201 bytes would cross the top
        {0xFFFFFFFF - odd_stride + 1, true},  // the last bytes of the space
        {0x00004000, true},                   // wrapped round past 4 GiB
    };
    for (const Row& row : rows) {
        // Solves vertex_at + index * 201 = address modulo 2^32. The multiplication is meant to
        // wrap; the assertion below confirms the index before it is used.
        const u32 index = (row.address - vertex_at) * inverse;
        ASSERT_EQ(vertex_at + index * odd_stride, row.address);
        std::vector<u8> bytes(odd_stride);
        if (row.inside) {
            // Neighbouring bytes differ, so a read that starts one byte off changes both the hash
            // and the first raw word.
            for (u32 i = 0; i < odd_stride; i++) bytes[i] = u8(i * 7 + 1);
            guest_write(row.address, bytes.data(), odd_stride);
        }
        // A frame of this one draw, printed by the next frame's draw.
        testing::internal::CaptureStderr();
        // The first draw opens a new frame and prints the row before it; the second opens another
        // and prints this row's. That is why the checks take sig.back().
        gsp_frame_stats.frames.fetch_add(1);
        draw(1, index);
        gsp_frame_stats.frames.fetch_add(1);
        draw(1, index);
        const std::string out = testing::internal::GetCapturedStderr();
        const std::vector<std::string> sig = lines_of(out, "framesig");
        ASSERT_FALSE(sig.empty()) << hex(row.address);
        // The word "framesig", the frame number and one entry. This guards entry_fields, which
        // needs a line with a single entry.
        ASSERT_EQ(words_of(sig.back()).size(), 3u) << sig.back();
        u32 v = 0x811C9DC5;
        for (int i = 0; i < 3; i++) {
            v = (v ^ vertex_at) * 16777619u;
            // For the vertex that would cross the top, the buffer's address still enters the hash
            // and just its bytes are left out.
            if (i == 0 && row.inside) v = fnv(bytes.data(), odd_stride, v);
        }
        EXPECT_EQ(entry_fields(sig.back()).at(8), hex8(v)) << hex(row.address);
        const std::vector<std::string> raw = lines_of(out, "    raw[");
        ASSERT_FALSE(raw.empty()) << hex(row.address);
        if (row.inside) {
            u32 w0;
            std::memcpy(&w0, bytes.data(), 4);
            // The label and 50 whole words: 201 / 4 rounds down, so the vertex's last byte is not
            // printed.
            EXPECT_EQ(words_of(raw[0]).size(), 1u + odd_stride / 4) << raw[0];
            EXPECT_EQ(words_of(raw[0]).at(1), hex8(w0)) << raw[0];
        } else {
            EXPECT_EQ(raw[0], "    raw[" + std::to_string(index) + "]: beyond guest memory");
        }
    }
}

TEST_F(Debug, TheFramesUniformsComeOnceAFrameForTheMatchingDraw) {
    plat::env_set("VXN_FRAMESIG", "1");
    // Entry point 5 in hex and a count of 4 vertices. Both must match, which is why the draw of
    // three vertices gives no line.
    plat::env_set("VXN_FRAMESIG_UNI", "5,4");
    pica_shader.uniforms[2] = {{0.5f, -1, 2, 3}};
    testing::internal::CaptureStderr();
    draw(3);  // three vertices: not the one
    draw(4);
    draw(4);
    gsp_frame_stats.frames.store(6);
    draw(4);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr(), "frameuni");
    // Three draws match, two in frame 5 and one in frame 6, but each frame prints once. Unlike the
    // signature, the line comes at the matching draw and does not wait for the next frame.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("frameuni 5: tex 1f0c0000 00000000 00000000 c0=0,0,0,0 c1=0,0,0,0 c2=0.5,-1,2,3 c3=", 0),
              0u)
        << lines[0];
    // Six words come first ("frameuni", the frame, "tex" and three texture addresses), then one
    // for each of the 96 uniforms.
    EXPECT_EQ(words_of(lines[0]).size(), 6u + 96u);
    EXPECT_EQ(lines[1].rfind("frameuni 6: ", 0), 0u);
    // Without the frame signature the uniforms are not printed.
    pica_debug_test_reset();
    // VXN_FRAMESIG_UNI stays set, so the silence below shows that it needs VXN_FRAMESIG beside it.
    plat::env_unset("VXN_FRAMESIG");
    testing::internal::CaptureStderr();
    draw(4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- The draw statistic

TEST_F(Debug, TheStatisticCountsSixtyFourKeysAtMostBetweenTwoLines) {
    plat::env_set("VXN_DRAWSTAT", "1");
    u32* r = pica_regs.reg;
    // The key's first part is the top byte of this address: 0x1F123450 prints as 1f, and
    // 0x14000000 later as 14.
    pica_list_addr = 0x1F123450;
    r[0x229] = 2;
    // Makes one draw with the given entry point, the key's last part, and returns what it printed.
    // It calls pica_draw_debug directly, since the statistic needs registers and no shaded
    // vertices.
    auto draw_entry = [&](u32 entry) {
        r[pica_reg_vs_entry] = 0x7FFF0000 | entry;
        testing::internal::CaptureStderr();
        pica_draw_debug(3, 0, 0);
        return testing::internal::GetCapturedStderr();
    };
    // The first draw prints at once.
    EXPECT_EQ(draw_entry(0), "drawstat: 1f/2/0:1\n");
    // Within 0.1 s: 65 new keys and key 1 again.
    for (u32 k = 1; k <= 65; k++) {
        // The 65 steps end at 100.065 s, inside the 0.1 s since the first line. Keys 1 to 64 fill
        // the table and key 65 finds no place.
        g_time += 0.001;
        EXPECT_EQ(draw_entry(k), "") << k;
    }
    EXPECT_EQ(draw_entry(1), "");
    // The next draw after 0.1 s finds the table full (its key goes
    // uncounted) and prints the 64 keys that found a place.
    g_time = 100.25;
    // Makes the next draw's key 14/2/1, which is new. With the same key as before, the full table
    // would still have counted it.
    pica_list_addr = 0x14000000;
    // Key 1 was drawn twice, the second time when the table was already full: a full table turns
    // away new keys but goes on counting the ones it holds.
    std::string want = "drawstat: 1f/2/1:2";
    for (u32 k = 2; k <= 64; k++) want += " 1f/2/" + hex(k) + ":1";
    EXPECT_EQ(draw_entry(1), want + "\n");
    // The table starts empty again.
    g_time = 100.3;
    EXPECT_EQ(draw_entry(1), "");
    // The period runs from the last line at 100.25 s: 0.05 s at the draw before, 0.125 s now. The
    // count of 2 is that draw and this one, so the draw that prints is counted first.
    g_time = 100.375;
    EXPECT_EQ(draw_entry(1), "drawstat: 14/2/1:2\n");
}

// ---- The draw dumps

TEST_F(Debug, ADumpOfZeroTakesTheFirst400DrawsOfAnyTarget) {
    plat::env_set("VXN_DRAWDBG", "0");
    u32* r = pica_regs.reg;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 450; i++) {
        // Seven colour buffers and five entry points in turn, so a target of 0 read as an address,
        // or an entry filter left on, would dump fewer than 400.
        r[pica_reg_colour_buffer] = (0x1F000000 + 0x1000 * u32(i % 7) - 0x07000000) / 8;
        r[pica_reg_vs_entry] = u32(i % 5);
        pica_draw_debug(3, 0, 0);
    }
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr(), "drawdbg:").size(), size_t(pica_drawdbg_default_count));
}

TEST_F(Debug, TheFiltersChooseTheDrawsToDump) {
    u32* r = pica_regs.reg;
    struct Draw {
        u32 colour, entry, tex0, tex2, list;
    };
    const Draw draws[] = {
        {0x1F000000, 0x10, 0x1F0C0000, 0, 0x14000000},           // 0
        {0x1F100000, 0x10, 0x1F0C0000, 0, 0x14000000},           // 1
        {0x1F000000, 0x20, 0x1F0C0008, 0, 0x14100000},           // 2
        {0x1F000000, 0x10, 0x1F0D0000, 0x1F0C0000, 0x140FFFF8},  // 3
    };
    struct Row {
        // The switches of a row are set together and a draw must pass each of them: in
        // "1f000000,10" with list 14000000, draws 0 and 3 pass the first, and draw 3 falls to the
        // list address.
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<int> dumped;
    } rows[] = {
        {{{"VXN_DRAWDBG", "0"}}, {0, 1, 2, 3}},
        {{{"VXN_DRAWDBG", "1f000000"}}, {0, 2, 3}},
        {{{"VXN_DRAWDBG", "0,20"}}, {2}},
        {{{"VXN_DRAWDBG", "0,-1,0,2"}}, {0, 1}},
        // A single texture address matches that address alone, on any unit.
        {{{"VXN_DRAWDBG", "0"}, {"VXN_DRAWDBG_TEX", "1f0c0000"}}, {0, 1, 3}},
        {{{"VXN_DRAWDBG", "0"}, {"VXN_DRAWDBG_TEX", "1f0c0000-1f0c0010"}}, {0, 1, 2, 3}},
        {{{"VXN_DRAWDBG", "0"}, {"VXN_DRAWDBG_LIST", "14000000-14100000"}}, {0, 1, 3}},
        {{{"VXN_DRAWDBG", "1f000000,10"}, {"VXN_DRAWDBG_LIST", "14000000"}}, {0}},
        // Without VXN_DRAWDBG the filters alone dump nothing.
        {{{"VXN_DRAWDBG_TEX", "1f0c0000"}, {"VXN_DRAWDBG_BOX", "1"}}, {}},
    };
    for (const Row& row : rows) {
        // Clears the row before it first; a filter left over from there would narrow this row's
        // draws.
        for (const char* name : all_switches) plat::env_unset(name);
        for (const auto& [name, value] : row.env) plat::env_set(name, value);
        pica_debug_test_reset();
        pica_debug_set_clock(fake_now);
        std::vector<int> dumped;
        for (int i = 0; i < 4; i++) {
            const Draw& d = draws[i];
            r[pica_reg_colour_buffer] = (d.colour - 0x07000000) / 8;
            r[pica_reg_vs_entry] = d.entry;
            r[0x085] = (d.tex0 - 0x07000000) / 8;
            // An address of 0 is kept as a register of 0. Subtracting from it would wrap and give
            // 0x1F200000, an address no row means to test.
            r[0x09D] = d.tex2 ? (d.tex2 - 0x07000000) / 8 : 0;
            pica_list_addr = d.list;
            testing::internal::CaptureStderr();
            pica_draw_debug(3, 0, 0);
            if (!lines_of(testing::internal::GetCapturedStderr(), "drawdbg:").empty()) dumped.push_back(i);
        }
        EXPECT_EQ(dumped, row.dumped) << row.env.back().first << "=" << row.env.back().second;
    }
}

TEST_F(Debug, ADelayHoldsTheDumpsBackFromTheSwitchesBeingRead) {
    plat::env_set("VXN_DRAWDBG", "0,,2.5,3");
    // Read at the first draw, at 100 s; three dumps in all.
    struct Row {
        f64 time;
        int dumps;  // so far
    } rows[] = {{100, 0}, {101, 0}, {102.25, 0}, {102.5, 1}, {103, 2}, {104, 3}, {105, 3}};
    // A running total over all rows. The wait is over at exactly 2.5 s (102.5 - 100), and the
    // three draws held back before that do not use up the count: the dumps come at 102.5, 103 and
    // 104 s, and 105 finds it spent.
    int dumps = 0;
    for (const Row& row : rows) {
        g_time = row.time;
        testing::internal::CaptureStderr();
        pica_draw_debug(3, 0, 0);
        dumps += int(lines_of(testing::internal::GetCapturedStderr(), "drawdbg:").size());
        EXPECT_EQ(dumps, row.dumps) << row.time;
    }
}

TEST_F(Debug, TheDumpsLinesNameEachRegisterInItsPlace) {
    plat::env_set("VXN_DRAWDBG", "0");
    plat::env_set("VXN_DRAWDBG_UNIL", "1,2");
    plat::env_set("VXN_DRAWDBG_VS", "1");
    u32* r = pica_regs.reg;
    // Every register holds its own id, so each field shows which it is.
    for (u32 i = 0; i < pica_reg_count; i++) r[i] = 0x1000 + i;
    r[pica_reg_vs_entry] = 0x0FFA;  // the program words wrap at 4096
    // Unit 1 gets an address inside VRAM and prints it. Unit 2 keeps 0x109D, and 0x109D * 8 =
    // 0x84E8 lies in no texture memory, so its address prints as 00000000.
    r[0x095] = (0x1F0C4000 - 0x07000000) / 8;
    // The register holds the number of attributes less one from bit 28, so 3 stands for the
    // nattr=4 of the first line; the raw word appears in the attr line.
    r[0x202] = 3u << 28;  // four attributes
    for (u32 k = 0; k < 4096; k++) pica_shader.program[k] = 0xA0000000 | k;
    for (u32 d = 0; d < 128; d++) pica_shader.descriptors[d] = 0xD0000000 | d;
    for (u32 c = 0; c < 10; c++) pica_shader.uniforms[c] = {{f32(c), 0.5f, -1, 2}};
    testing::internal::CaptureStderr();
    pica_draw_debug(0, 2, 0);
    const std::string out = testing::internal::GetCapturedStderr();
    // The whole text is compared, so the order of the lines and their spacing are checked too. At
    // vs@ffa twelve words are printed: six up to word 0xFFF, then six from word 0.
    EXPECT_EQ(out,
              "drawdbg: n=0 topo=2 nattr=4 entry=ffa idx[0..2]=0,0,0\n"
              "    tex1 dim=1092 addr=1f0c4000 fmt=1096 param=1093 lod=1094  tex2 dim=109a addr=00000000 fmt=109e "
              "param=109b lod=109c  t0 param=1083 lod=1084\n"
              "    regs cull=1040 vp=1041,1043 scissor=1065 tex=1080 t0 dim=1082 addr=1085 fmt=108e blend=1100/1101 "
              "alpha=1104 stencil=1105 depth=1107 lighting=108f tev0=10c0,10c1,10c2,10c3 dscale=104d dofs=104e "
              "wbuf=106d\n"
              "    tev [10c0 10c1 10c2 10c3 10c4] [10c8 10c9 10ca 10cb 10cc] [10d0 10d1 10d2 10d3 10d4] [10d8 10d9 "
              "10da 10db 10dc] [10f0 10f1 10f2 10f3 10f4] [10f8 10f9 10fa 10fb 10fc] buf=10e0 "
              "lightcfg=11c3,11c4,11c6,11d0 lutsel=11d1,11d2,11d3 nlights=11c2\n"
              "    attr base=1200 fmt=1201,30000000 buf0=[1203 1204 1205] buf1=[1206 1207 1208] buf2=[1209 120a "
              "120b] buf3=[120c 120d 120e] ib=1227 first=122a vsin=12b9 perm=12bb,12bc scissor=1066,1067 "
              "vpxy=1068 imm_attrs=1242 fb=111c,111d,111e,1117\n"
              "    uni: c1=(1 0.5 -1 2) c2=(2 0.5 -1 2)\n"
              "    vs@ffa: a0000ffa a0000ffb a0000ffc a0000ffd a0000ffe a0000fff a0000000 a0000001 a0000002 "
              "a0000003 a0000004 a0000005\n"
              "    swz10-17: d0000010 d0000011 d0000012 d0000013 d0000014 d0000015 d0000016 d0000017\n"
              "    cf8-9: (8 0.5 -1 2) (9 0.5 -1 2)\n"
              "    cf0-7: (0 0.5 -1 2) (1 0.5 -1 2) (2 0.5 -1 2) (3 0.5 -1 2) (4 0.5 -1 2) (5 0.5 -1 2) (6 0.5 -1 "
              "2) (7 0.5 -1 2) outmap=1050,1051,1052 outmask=12bd\n");
}

TEST_F(Debug, AShadedDrawGivesItsVerticesAndItsBox) {
    plat::env_set("VXN_DRAWDBG", "0");
    // Vertices 0-3 of the buffer, x 0..0.03, y 0..-0.06, z 0.5, w 1; vertex
    // 2 with w 2 and vertex 3 with w 0, which the box leaves out.
    std::vector<PicaVec4> v = {{{0.25f, 0.5f, 0.5f, 1}}, {{-0.5f, 0, 0.25f, 1}}, {{1, 1, 1, 2}}, {{9, 9, 9, 0}}};
    guest_write(vertex_at, v.data(), u32(v.size() * sizeof(PicaVec4)));
    testing::internal::CaptureStderr();
    draw(4, 0, pica_topology_fan);
    std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> pos = lines_of(out, "    pos ");
    // The draw has four vertices, but the dump lists the first three.
    ASSERT_EQ(pos.size(), 3u) << out;
    // The shader writes the position and nothing else, so colour and texture coordinates show the
    // values of outputs that were never written: 0 0 0 1 and 0 0.
    EXPECT_EQ(pos[0], "    pos 0.25 0.5 0.5 1 col 0 0 0 1 uv 0 0");
    EXPECT_EQ(pos[2], "    pos 1 1 1 2 col 0 0 0 1 uv 0 0");
    EXPECT_EQ(lines_of(out, "drawdbg: n=4 topo=2 nattr=1 entry=5 idx[0..2]=0,1,2").size(), 1u) << out;

    // The switches were read by the draw above, so they must be forgotten before the box switches
    // are set. VXN_DRAWDBG stays on, as the box is a form of the dump.
    pica_debug_test_reset();
    plat::env_set("VXN_DRAWDBG_BOX", "1");
    plat::env_set("VXN_DRAWDBG_UNI", "0,1");
    pica_shader.uniforms[1] = {{1, 2, 3, 4}};
    u32* r = pica_regs.reg;
    r[0x100] = 0x100;
    r[pica_reg_depth_colour_mask] = 0x1F41;
    r[0x06D] = 1;
    r[0x04D] = 0xBF0000;  // -1 as float24
    r[pica_reg_depth_format] = 3;
    r[pica_reg_attr_format_low] = 0xF;
    testing::internal::CaptureStderr();
    draw(4, 0, pica_topology_fan);
    out = testing::internal::GetCapturedStderr();
    // The box divides by w: x is 0.25, -0.5 and 1 / 2 = 0.5, hence -0.50 to 0.50. Vertex 3 with w
    // 0 is left out there and from the w range, but the model line takes the raw attributes and so
    // reaches 9.
    EXPECT_EQ(out,
              "box: tgt=1f123000 entry=5 n=4 tex0=1f0c0000 box=[-0.50 0.00]-[0.50 0.50] w=[1.0 2.0] blend=100 "
              "depth=1f41 z/w=[0.250000 0.500000] map 1 scale -1 offset 0 dfmt 3\n"
              "box:   c0=(0 0 0 0)\n"
              "box:   c1=(1 2 3 4)\n"
              "box:   model x[-0.50 9.00] y[0.00 9.00] z[0.25 9.00] stride=16 fmt=f\n");
    // Shaded on the GPU: the box needs the shaded vertices, so the dump
    // comes instead, without them.
    testing::internal::CaptureStderr();
    // Called directly with a count and no shaded vertices, in place of going through the front
    // end, to stand for a draw whose vertices never reach the CPU.
    pica_draw_debug(4, 2, 0);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(out, "drawdbg:").size(), 1u) << out;
    EXPECT_TRUE(lines_of(out, "    pos ").empty()) << out;
    EXPECT_TRUE(lines_of(out, "box:").empty()) << out;
}

TEST_F(Debug, TheFrontEndsMarkedDrawsAreDumpedWithoutTheDumpSwitch) {
    // Every form of the frame number that the front end takes marks its
    // draws here too.
    struct Row {
        const char* frame;
        size_t marked;
    } rows[] = {{"5", 2}, {" 5", 2}, {"+5", 2}, {"5x", 2}, {"0", 0}, {"6", 0}};
    for (const Row& row : rows) {
        // Four draws are made and the range 1-2 covers two of them, so a marked frame gives 2 and
        // any other 0. VXN_DRAWDBG is never set here.
        plat::env_set("VXN_SKIP", "1-2");
        plat::env_set("VXN_SKIP_DUMP", row.frame);
        // The front end and the draw debugging each read the switches for themselves, so both are
        // reset. With one reset alone, the two could disagree on which frame is marked.
        pica_debug_test_reset();
        pica_draw_test_reset();
        gsp_frame_stats.frames.store(5);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 4; i++) draw(3);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_of(out, "skipdump:").size(), row.marked) << row.frame << ": " << out;
        EXPECT_EQ(lines_of(out, "drawdbg:").size(), row.marked) << row.frame << ": " << out;
    }
    // The frame after the marked one: nothing is marked.
    plat::env_set("VXN_SKIP_DUMP", "5");
    pica_debug_test_reset();
    pica_draw_test_reset();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; i++) draw(3);
    // The same four draws in frame 6 must add nothing: the totals below stay at frame 5's two.
    gsp_frame_stats.frames.store(6);
    for (int i = 0; i < 4; i++) draw(3);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_of(out, "skipdump:").size(), 2u) << out;
    EXPECT_EQ(lines_of(out, "drawdbg:").size(), 2u) << out;
}

TEST_F(Debug, WithNoSwitchADrawPrintsNothing) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) draw(3);
    // Moving to another frame matters here: a signature or a statistic switched on by mistake
    // would print at this draw.
    gsp_frame_stats.frames.store(9);
    draw(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(describe(pica_debug_switches()), describe(defaults()));
}

}  // namespace
