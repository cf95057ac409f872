/*
 * Builds small PICA command lists, runs them or writes registers directly, and compares the
 * outcome exactly: the calls recorded in seen, the register array, the text on stderr and the dump
 * files. A write may merge bytes, run a side effect, draw, or jump to another buffer, and the end
 * of a run has steps of its own. List numbers, once-only notes, registers and seen outlive a run,
 * so they must start afresh for each test; the list numbers in the expected text count the runs
 * since then. The switches are environment variables, set before the run or draw that is to see
 * them.
 */
#include "gpu/pica/pica_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pica/pica_test_support.h"
#include "platform/system.h"

namespace {

using namespace pica_test;
using Writes = std::vector<Write>;

class PicaList : public PicaTest {};

// The bytes come from the builder's host memory, so 0x14100000 only names the list: a message
// about the command at its byte 8 says 14100008.
std::string captured_run(const ListBuilder& list) {
    testing::internal::CaptureStderr();
    pica_run_list(list.data(), 0x14100000, list.bytes());
    return testing::internal::GetCapturedStderr();
}

// The search goes on one character past the last match, so overlapping matches count too.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A command is a first value, a header (register in the low 16 bits, byte mask from bit 16, number
// n of further parameters from bit 20, consecutive flag in bit 31), then the n parameters, padded
// to an even number of words. With n = 3 that is 2 + 3 + 1 words, 24 bytes; with n = 2 it is 4
// words, 16 bytes. Without the padding rule the pad word would be taken for the next command's
// value.
TEST_F(PicaList, CommandLayoutsBecomeTheirWrites) {
    // In the third case 0x000F0040 is a header for register 0x040 with mask F and n = 0. That
    // command uses 8 of the 12 bytes, and the 4 left over are too few for another.
    struct Case {
        const char* what;
        std::vector<u32> words;
        Writes writes;
    } cases[] = {
        {"n = 3 with the consecutive flag: reg..reg+3, the next command 24 bytes on",
         ListBuilder().cmd(0x010, {1, 2, 3, 4}, 0xF, true).cmd(0x020, {9}).words,
         {{0x010, 1, 0xF}, {0x011, 2, 0xF}, {0x012, 3, 0xF}, {0x013, 4, 0xF}, {0x020, 9, 0xF}}},
        {"n = 2 to one register: the next command 16 bytes on",
         ListBuilder().cmd(0x030, {5, 6, 7}, 0x3).cmd(0x031, {8}).words,
         {{0x030, 5, 0x3}, {0x030, 6, 0x3}, {0x030, 7, 0x3}, {0x031, 8, 0xF}}},
        {"a 12-byte list runs one command", {0x11, 0x000F0040, 0x22}, {{0x040, 0x11, 0xF}}},
        {"fewer than 8 bytes run nothing", {0x11}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_pica();
        pica_run_list(reinterpret_cast<const u8*>(c.words.data()), 0x14100000, u32(c.words.size() * 4));
        EXPECT_EQ(seen.writes, c.writes);
    }
}

TEST_F(PicaList, ByteMasksMergeIntoTheRegister) {
    // Bit i of the mask lets byte i of the value through, byte 0 being the lowest. Mask 0x5 takes
    // bytes 0 and 2, DD and BB, into 0x11223344, which gives 0x11BB33DD.
    struct Case {
        u32 mask, old_value, value, stored;
    } cases[] = {
        {0x5, 0x11223344, 0xAABBCCDD, 0x11BB33DD}, {0xF, 0x11223344, 0xAABBCCDD, 0xAABBCCDD},
        {0x0, 0x11223344, 0xAABBCCDD, 0x11223344}, {0x8, 0x11223344, 0xAABBCCDD, 0xAA223344},
        {0x3, 0x11223344, 0xAABBCCDD, 0x1122CCDD},
    };
    for (const Case& c : cases) {
        pica_regs.reg[0x050] = c.old_value;
        pica_reg_write(0x050, c.value, c.mask);
        EXPECT_EQ(pica_regs.reg[0x050], c.stored) << "mask " << c.mask;
    }
}

// A zero mask keeps the stored value but does not cancel the write: 0x2CC still hands its value to
// the shader program at the cursor, and the draw register still draws. Returning early on a zero
// mask would lose both.
TEST_F(PicaList, MaskZeroStillRunsTheSideEffectAndTheDraw) {
    pica_shader.program_cursor = 7;
    pica_regs.reg[0x2CC] = 0x1234;
    pica_reg_write(0x2CC, 0xFFFFFFFF, 0);
    EXPECT_EQ(pica_shader.program[7], 0x1234u);  // the merged (unchanged) value
    EXPECT_EQ(pica_shader.program_cursor, 8u);
    pica_reg_write(pica_reg_draw_elements, 1, 0);
    EXPECT_EQ(seen.draws, 1);
}

// The size and address registers count in units of 8 bytes, and the address is a physical one. The
// four writes expected are the size, the address, the jump's first parameter and the target's
// single command.
TEST_F(PicaList, AJumpTakesEffectAtOnceAndSkipsTheRestOfItsCommand) {
    const u32 target = 0x14200000;
    guest_write_list(target, ListBuilder().cmd(0x070, {0x77}));
    ListBuilder list;
    list.cmd(pica_reg_cmdbuf_size0, {ListBuilder().cmd(0x070, {0x77}).bytes() / 8});
    list.cmd(pica_reg_cmdbuf_addr0, {ListBuilder::va_to_pa(target) / 8});
    list.cmd(pica_reg_cmdbuf_jump0, {1, 0x111, 0x222});  // the two further parameters are skipped
    list.cmd(0x071, {0x99});                             // and so is everything after the jump
    run(list);
    ASSERT_EQ(seen.writes.size(), 4u);
    EXPECT_EQ(seen.writes[2], (Write{pica_reg_cmdbuf_jump0, 1, 0xF}));
    EXPECT_EQ(seen.writes[3], (Write{0x070, 0x77, 0xF}));
    EXPECT_EQ(pica_regs.reg[0x071], 0u);
    EXPECT_EQ(seen.jumps_recorded, (std::vector<std::pair<u32, u32>>{{target, 8}}));
    EXPECT_EQ(pica_list_addr, target);
}

// The limit of five lines and the list numbers run on across the cases, so their order matters and
// nothing may be reset between them.
TEST_F(PicaList, RefusedJumpsEndTheRunAndOnlyTheFirstFiveSayIt) {
    // An address that maps to no guest memory is printed as 00000000. In the fourth case the
    // address is good, but 0x200000 units of 8 bytes are 0x1000000 bytes, whose low 24 bits are
    // zero, so the jump is refused as one to an empty buffer.
    struct Case {
        u32 size_reg, addr_reg;
        const char* line;
    } cases[] = {
        {0, 0x20000000 / 8, "pica: list 1: a jump to 14000000 (0 bytes) not taken\n"},
        {1, 0x10000000 / 8, "pica: list 2: a jump to 00000000 (8 bytes) not taken\n"},
        {1, 0x18E20000 / 8, "pica: list 3: a jump to 00000000 (8 bytes) not taken\n"},
        {0x200000, 0x20000000 / 8, "pica: list 4: a jump to 14000000 (0 bytes) not taken\n"},  // masked to 24 bits
        {1, 0x28000000 / 8, "pica: list 5: a jump to 00000000 (8 bytes) not taken\n"},
        {1, 0x00000000 / 8, ""},  // the sixth says nothing
    };
    for (const Case& c : cases) {
        ListBuilder list;
        list.cmd(pica_reg_cmdbuf_size0, {c.size_reg}).cmd(pica_reg_cmdbuf_addr0, {c.addr_reg});
        list.cmd(pica_reg_cmdbuf_jump0, {1}).cmd(0x071, {0x99});
        EXPECT_EQ(captured_run(list), c.line);
        EXPECT_EQ(pica_regs.reg[0x071], 0u);
    }
    EXPECT_TRUE(seen.jumps_recorded.empty());
}

// The starting list's jump is the first of the 4096 and the buffer's own jumps are the rest. The
// next one is refused, which ends the run with a single line.
TEST_F(PicaList, TheJumpBudgetIs4096Jumps) {
    // A buffer that counts its passes in a register and jumps to itself.
    const u32 target = 0x1F100000;
    ListBuilder loop;
    loop.cmd(0x010, {1}, 0xF);
    // The buffer sets no size or address: the registers of this channel (+ 1) keep what the
    // starting list wrote, so the jump alone leads back to the buffer's start.
    loop.cmd(pica_reg_cmdbuf_jump0 + 1, {1});
    guest_write_list(target, loop);
    ListBuilder list;
    list.cmd(pica_reg_cmdbuf_size0 + 1, {loop.bytes() / 8});
    list.cmd(pica_reg_cmdbuf_addr0 + 1, {ListBuilder::va_to_pa(target) / 8});
    list.cmd(pica_reg_cmdbuf_jump0 + 1, {1});
    seen.log_events = false;
    const std::string log = captured_run(list);
    EXPECT_EQ(seen.jumps_recorded.size(), pica_jump_limit);
    EXPECT_EQ(log, "pica: list 1: a jump to 1f100000 (16 bytes) not taken\n");
    // A new run has a new budget.
    seen.jumps_recorded.clear();
    // Without the clearing before it, the recorded jumps of both runs would add up to 8192.
    captured_run(list);
    EXPECT_EQ(seen.jumps_recorded.size(), pica_jump_limit);
}

// The first command takes 8 bytes, so the bad one is at 14100008. It is dropped whole: its first
// value, 2, is there, yet 0x011 stays zero.
TEST_F(PicaList, ACountPastTheListsEndStopsTheListWithOneLine) {
    ListBuilder list;
    list.cmd(0x010, {1});
    list.words.push_back(2);
    list.words.push_back(0x011 | 0xF << 16 | 5u << 20);  // five parameters named, two there
    list.words.push_back(3);
    list.words.push_back(4);
    const std::string log = captured_run(list);
    EXPECT_EQ(seen.writes, (Writes{{0x010, 1, 0xF}}));
    EXPECT_EQ(log,
              "pica: list 1: the command at 14100008 has 5 more parameters than the list holds: the list stops "
              "there\n");
    std::string more;
    // With the run above these make seven runs but only five lines. Four of the lines fall into
    // more, and the last of them carries the closing words.
    for (int i = 0; i < 6; i++) more += captured_run(list);
    // Five lines in all, the fifth saying so.
    EXPECT_EQ(count_of(log + more, "more parameters than the list holds"), 5);
    EXPECT_EQ(count_of(more, "the list stops there (no more of these)\n"), 1);
    EXPECT_EQ(pica_regs.reg[0x011], 0u);
}

TEST_F(PicaList, AListBeyondTheTopOfGuestMemoryIsNotRead) {
    // A waiting vertex and a hardware renderer's open batch give the end of the run something to
    // do, so it can be seen even though no command runs.
    seen.hw = true;
    pica_input.imm_count = 1;
    testing::internal::CaptureStderr();
    // The null pointer makes the runner read guest memory. 0xFFFFFF00 + 0x200 wraps to 0x100 in 32
    // bits, so a check of the wrapped end alone would let this list through.
    pica_run_list(nullptr, 0xFFFFFF00, 0x200);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "pica: list 1 at ffffff00 (512 bytes) does not fit in guest memory: not run\n");
    EXPECT_TRUE(seen.writes.empty());
    // The run still ends as every run does.
    EXPECT_EQ(seen.imm_draws, 1);
    EXPECT_EQ(seen.end_lists, 1);
}

TEST_F(PicaList, AListInGuestMemoryIsReadThere) {
    guest_write_list(0x1F000100, ListBuilder().cmd(0x012, {0x5A}));
    pica_run_list_at(nullptr, 0x1F000100, 8);
    EXPECT_EQ(pica_regs.reg[0x012], 0x5Au);
    EXPECT_GT(pica_list_ns.load(), 0u);
}

TEST_F(PicaList, ADrawRunsItsStepsInOrder) {
    pica_reg_write(pica_reg_draw_arrays, 1, 0xF);
    // The whole sequence is compared, so moving a step or adding a recorded one means changing
    // this list.
    const std::vector<std::string> drawn = {"seq", "abandon", "order",  "touch",  "eye",
                                            "dim", "blend",   "draw 0", "restore"};
    EXPECT_EQ(seen.events, drawn);
    u32 lists, draws;
    pica_list_counts(&lists, &draws);
    EXPECT_EQ(draws, 1u);

    // The right eye's top-screen draw ends after the eye's step.
    seen.events.clear();
    // The draw is left at the eye step, before "draw 0", and so the draw count stays at 1.
    seen.skip_eye = 1;
    pica_reg_write(pica_reg_draw_elements, 1, 0xF);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"seq", "abandon", "order", "touch", "eye"}));
    pica_list_counts(&lists, &draws);
    EXPECT_EQ(draws, 1u);
}

// The first row meets all the conditions. Each further row changes one thing in it, which must be
// enough to stop the question.
TEST_F(PicaList, TheFadeProbeAsksOnlyForUntexturedSixVertexTopScreenDraws) {
    struct Case {
        const char* what;
        u32 tex, count, half_h;
        int own, picture;
        bool asked;
    } cases[] = {
        {"top screen", 0, 6, 0x469000, 0, 0, true},     {"textured", 1, 6, 0x469000, 0, 0, false},
        {"five vertices", 0, 5, 0x469000, 0, 0, false}, {"touch screen", 0, 6, 0x464000, 0, 0, false},
        {"own draws", 0, 6, 0x469000, 1, 0, false},     {"in-between picture", 0, 6, 0x469000, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Also takes away the fade the case before may have left: the second case expects 0.0
        // after the first one kept 0.5.
        reset_pica();
        pica_regs.reg[pica_reg_tex_enable] = c.tex;
        pica_regs.reg[pica_reg_vertex_count] = c.count;
        pica_regs.reg[pica_reg_viewport_half_h] = c.half_h;
        seen.own_draws = c.own;
        seen.picture = c.picture;
        seen.fade = 0.5f;
        pica_reg_write_full(pica_reg_draw_arrays, 1);
        EXPECT_EQ(count_of(
                      [] {
                          std::string all;
                          for (auto& e : seen.events) all += e + ",";
                          return all;
                      }(),
                      "fade,"),
                  c.asked ? 1 : 0);
        EXPECT_EQ(pica_frame_fade, c.asked ? 0.5f : 0.0f);
    }
    // Only a stronger fade replaces the frame's strongest.
    seen.fade = 0.25f;
    // The last case left a picture under way, which would stop the question, while the top
    // screen's viewport height it set is still in place. The probe now answers 0.25, which must
    // not lower the 0.5 already kept.
    seen.own_draws = 0;
    seen.picture = 0;
    pica_regs.reg[pica_reg_tex_enable] = 0;
    pica_regs.reg[pica_reg_vertex_count] = 6;
    pica_frame_fade = 0.5f;
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    EXPECT_EQ(pica_frame_fade, 0.5f);
}

TEST_F(PicaList, DuringAPictureValuesAreRedirectedAndJumpsReadTheRecordedCopy) {
    seen.picture = 1;
    pica_reg_write_full(pica_reg_colour_buffer, 0x100);
    // The redirect adds 0xC0000 before the value is stored, so the register and the recorded write
    // both hold 0xC0100.
    EXPECT_EQ(pica_regs.reg[pica_reg_colour_buffer], 0x100u + 0xC0000);
    EXPECT_EQ(seen.writes.back(), (Write{pica_reg_colour_buffer, 0x100 + 0xC0000, 0xF}));

    const u32 target = 0x14300000;
    guest_write_list(target, ListBuilder().cmd(0x070, {0x01}));
    // It differs from guest memory in one value, 2 against 1, so register 0x070 tells which of the
    // two ran. It must outlive the run, as jump_copy is a bare pointer to its bytes.
    const ListBuilder copy = ListBuilder().cmd(0x070, {0x02});
    seen.jump_copy = copy.data();
    run(ListBuilder().jump(target, 8));
    EXPECT_EQ(pica_regs.reg[0x070], 0x02u);
    EXPECT_TRUE(seen.jumps_recorded.empty());

    // Without a recorded copy the list reads guest memory.
    seen.jump_copy = nullptr;
    run(ListBuilder().jump(target, 8));
    EXPECT_EQ(pica_regs.reg[0x070], 0x01u);
    EXPECT_TRUE(seen.jumps_recorded.empty());
}

TEST_F(PicaList, ImmediateVerticesAreDrawnBeforeOtherWritesAndAtTheEndOfTheList) {
    pica_input.imm_count = 2;
    // These registers feed immediate vertices, so writing them must not draw the vertices already
    // waiting. The write to 0x040 below is the first to do so.
    for (u32 reg = pica_reg_fixed_index; reg <= pica_reg_fixed_data_last; reg++) pica_reg_write_full(reg, 0);
    EXPECT_EQ(seen.imm_draws, 0);
    pica_reg_write_full(0x040, 0);
    EXPECT_EQ(seen.imm_draws, 1);
    EXPECT_EQ(pica_input.imm_count, 0u);

    seen.hw = true;
    pica_input.imm_count = 1;
    // The list writes only a feeding register, so just the end of the run can draw the waiting
    // vertex, taking the count from 1 to 2.
    run(ListBuilder().cmd(pica_reg_fixed_data_first, {0}));
    EXPECT_EQ(seen.imm_draws, 2);
    EXPECT_EQ(seen.end_lists, 1);
}

// The registers are written without running a list, so the lines say list 0. The colour buffer
// register counts in units of 8 bytes: 0x1000 is printed as 00008000.
TEST_F(PicaList, FirstUseNotesPrintOnce) {
    pica_regs.reg[pica_reg_fog_mode] = 5;
    pica_regs.reg[pica_reg_colour_buffer] = 0x1000;
    testing::internal::CaptureStderr();
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    pica_regs.reg[pica_reg_fog_mode] = 0;
    pica_regs.reg[pica_reg_stencil_test] = 1;
    pica_regs.reg[pica_reg_depth_format] = 3;
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    pica_reg_write_full(pica_reg_proc_tex_first, 0);  // a zero write is no note
    pica_reg_write_full(pica_reg_proc_tex_first + 1, 0x42);
    // The note is shared by the procedural texture registers: 0x0A9 has used it up, so this write
    // says nothing.
    pica_reg_write_full(pica_reg_proc_tex_first + 2, 0x43);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "pica: first draw with fog, list 0, color buffer 00008000, 0x0E0=00000005 0x105=00000000 "
              "0x106=00000000\n"
              "pica: first draw with stencil, list 0, color buffer 00008000, 0x0E0=00000000 0x105=00000001 "
              "0x106=00000000\n"
              "pica: first procedural texture register write 0a9 = 00000042, list 0\n");
}

TEST_F(PicaList, TestSwitchesChangeOneDrawAndPutTheRegistersBack) {
    plat::env_set("VXN_TEST_FOG", "1");
    plat::env_set("VXN_TEST_STENCIL", "1");
    // Static, because a lambda without captures cannot reach an ordinary local. The values have to
    // be taken inside the draw, as the registers are already put back when the write returns.
    static u32 during[4];
    PicaCalls c = recording_calls();
    c.draw = [](int) {
        const u32* r = pica_regs.reg;
        during[0] = r[pica_reg_fog_mode];
        during[1] = r[pica_reg_fog_colour];
        during[2] = r[pica_reg_stencil_test];
        during[3] = r[pica_reg_stencil_op];
    };
    pica_set_calls(c);
    pica_regs.reg[pica_reg_depth_colour_mask] = 1;
    // The switch puts 5 into the low bits and keeps the others, so the draw sees 0x125; afterwards
    // 0x120 is back.
    pica_regs.reg[pica_reg_fog_mode] = 0x120;
    pica_regs.reg[pica_reg_fog_colour] = 0x333;
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    // The environment belongs to the process, so a switch left set would reach the tests that
    // follow.
    plat::env_unset("VXN_TEST_FOG");
    plat::env_unset("VXN_TEST_STENCIL");
    EXPECT_EQ(during[0], 0x125u);
    EXPECT_EQ(during[1], 0x0000FFu);
    EXPECT_EQ(during[2], 0xFF00FF21u);
    EXPECT_EQ(during[3], 0x00000300u);
    EXPECT_EQ(pica_regs.reg[pica_reg_fog_mode], 0x120u);
    EXPECT_EQ(pica_regs.reg[pica_reg_fog_colour], 0x333u);
    EXPECT_EQ(pica_regs.reg[pica_reg_stencil_test], 0u);
    // The fog table is not among the registers put back: it still holds the test's fog after the
    // draw.
    EXPECT_EQ(pica_tables.fog[0], 0xFFE000u);
    EXPECT_EQ(pica_tables.fog[126], 0xFFE000u);
    EXPECT_EQ(pica_tables.fog[127], 0xFFF801u);
}

TEST_F(PicaList, TheRegisterLogPrintsTheNamedRegisters) {
    // The numbers are hex, separated by a comma or a semicolon. 11d is named but never written by
    // the list, and 042 is written but not named, so neither gets a line.
    plat::env_set("VXN_PICA_REGLOG", "11d,2ba;41");
    pica_regs.reg[pica_reg_colour_buffer] = 0x77;
    testing::internal::CaptureStderr();
    run(ListBuilder().cmd(pica_reg_vs_entry, {0x1234}, 0x3).cmd(0x042, {1}).cmd(0x041, {2}));
    const std::string log = testing::internal::GetCapturedStderr();
    plat::env_unset("VXN_PICA_REGLOG");
    EXPECT_EQ(log,
              "pica: list 1 reg 2ba = 00001234 mask 3 (fb 00000077)\n"
              "pica: list 1 reg 041 = 00000002 mask f (fb 00000077)\n");
}

// Dumps go to the current directory under fixed names, so each test works in a temporary directory
// named after it. The current directory is shared by the whole process, so these tests cannot run
// side by side on threads of one process.
class PicaListDumps : public PicaList {
protected:
    void SetUp() override {
        PicaList::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("pica_dumps_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Files left by an aborted run would upset the checks for which dumps exist.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // TearDown also runs after an assertion has ended a test early, so the switches and the
        // clock are cleared here and not in the tests.
        for (const char* s : {"VXN_PICA_DUMP", "VXN_PICA_DUMP_AT", "VXN_PICA_DUMP_FB", "VXN_PICA_DUMP_JUMP"})
            plat::env_unset(s);
        pica_list_set_clock(nullptr);
        // The directory must be left before it is removed, as some systems refuse to delete a
        // current directory.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        PicaList::TearDown();
    }
    // A missing file reads as an empty string, so the comparison with the expected text fails.
    static std::string read(const char* name) {
        std::ifstream f(name);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    }
    std::filesystem::path dir_, old_;
};

// The time in seconds for the tests' clock. It is global so that a lambda without captures can
// read it, and it keeps its value between tests, so a test that uses the clock sets it before its
// first run.
f64 g_now = 0;

TEST_F(PicaListDumps, RegistersAbove0x2FFAreRecordedAndDumpedButStoredNowhere) {
    // The value is the number of the list to dump, here the first. A dump line holds register,
    // value and mask in hex.
    plat::env_set("VXN_PICA_DUMP", "1");
    const PicaRegs before = pica_regs;
    run(ListBuilder().cmd(0x300, {0xABCD}).cmd(0xFFFF, {1}));
    EXPECT_EQ(read("pica_dump.txt"), "300 0000abcd f\nffff 00000001 f\n");
    // Comparing the whole block also catches a register number that was wrapped into the valid
    // range and stored there.
    EXPECT_EQ(std::memcmp(&before, &pica_regs, sizeof before), 0);
    EXPECT_EQ(seen.writes, (Writes{{0x300, 0xABCD, 0xF}, {0xFFFF, 1, 0xF}}));
}

TEST_F(PicaListDumps, TheNumberedListAndTheListAfterTheDelay) {
    pica_list_set_clock([] { return g_now; });
    plat::env_set("VXN_PICA_DUMP_AT", "2.5");
    g_now = 100;
    run(ListBuilder().cmd(0x001, {1}));  // the first run notes the time
    g_now = 102;
    run(ListBuilder().cmd(0x002, {2}));
    EXPECT_FALSE(std::filesystem::exists("pica_dump.txt"));
    // The delay counts from the first run at 100: at 102 only 2 seconds had passed, and reaching
    // 2.5 exactly is enough.
    g_now = 102.5;
    testing::internal::CaptureStderr();
    run(ListBuilder().cmd(0x003, {3}, 0x1));
    run(ListBuilder().cmd(0x004, {4}));  // the switch is spent
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica: dumping list 3\n");
    EXPECT_EQ(read("pica_dump.txt"), "003 00000003 1\n");
}

TEST_F(PicaListDumps, AListThatSetsAColourBufferInTheRange) {
    // The range is in guest addresses, while the register holds a physical address divided by 8:
    // 0x18100000 / 8 = 0x03020000 stands for 1f100000, the first address in the range.
    plat::env_set("VXN_PICA_DUMP_FB", "1f100000-1f200000");
    pica_regs.reg[pica_reg_vs_entry] = 0x10;
    pica_regs.reg[pica_reg_fb_size] = 0x20;
    run(ListBuilder().cmd(pica_reg_colour_buffer, {0x18000000 / 8}));  // 1f000000: outside
    testing::internal::CaptureStderr();
    // Found among the further parameters of a consecutive command.
    run(ListBuilder().cmd(pica_reg_colour_buffer - 1, {0, 0x18100000 / 8}, 0xF, true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica: dumping list 2 (color buffer 1f100000)\n");
    EXPECT_FALSE(std::filesystem::exists("pica_dump_fb_1.txt"));
    // The first line gives the registers as they stood before the list, so 11d is still the
    // 03000000 of list 1. The choice to dump therefore has to be made from the list's words,
    // before its writes run.
    EXPECT_EQ(read("pica_dump_fb_2.txt"),
              "# at start: 2ba 00000010 11e 00000020 11d 03000000 1c5..: lists before 2\n"
              "11c 00000000 f\n11d 03020000 f\n");
}

TEST_F(PicaListDumps, JumpsIntoTheRangeAfterTheDelayForCountLists) {
    pica_list_set_clock([] { return g_now; });
    g_now = 10;
    // The fields are the range, the delay in seconds and the number of lists. The first run notes
    // time 10 and is too early; at 11, lists 2 and 3 use up the count and list 4 is not dumped.
    // The files are numbered by list.
    plat::env_set("VXN_PICA_DUMP_JUMP", "14200000-14300000,1,2");
    const u32 target = 0x14200000;
    guest_write_list(target, ListBuilder().cmd(0x070, {0x01}));
    run(ListBuilder().jump(target, 8));  // too early
    g_now = 11;
    for (int i = 0; i < 3; i++) run(ListBuilder().jump(target, 8));
    EXPECT_FALSE(std::filesystem::exists("pica_dump_jump_1.txt"));
    EXPECT_EQ(read("pica_dump_jump_2.txt"), "# jump to 14200000 size 8\n070 00000001 f\n");
    EXPECT_TRUE(std::filesystem::exists("pica_dump_jump_3.txt"));
    EXPECT_FALSE(std::filesystem::exists("pica_dump_jump_4.txt"));  // the count is spent
}

TEST_F(PicaList, HardwareRenderersEndTheirBatchAtTheEndOfEveryList) {
    run(ListBuilder().cmd(0x001, {1}));
    EXPECT_EQ(seen.end_lists, 0);
    seen.hw = true;
    run(ListBuilder().cmd(0x001, {1}));
    // An empty list counts as a run and ends the batch too, which makes two ends and three lists
    // in all.
    run(ListBuilder());
    EXPECT_EQ(seen.end_lists, 2);
    u32 lists, draws;
    pica_list_counts(&lists, &draws);
    EXPECT_EQ(lists, 3u);
}

// The statistics read the counts on the main thread while the GX thread
// runs lists (a race ThreadSanitizer sees): every count read lies between
// the last one read and the lists run, and none is lost.
TEST_F(PicaList, CountsReadWhileListsRunGrowAndEndAtTheListsAndDrawsRun) {
    const ListBuilder list = ListBuilder().cmd(pica_reg_draw_arrays, {1});
    std::atomic<bool> running{true};
    std::atomic<int> backwards{0};
    std::thread stats([&] {
        u32 last_lists = 0, last_draws = 0;
        while (running.load()) {
            u32 lists, draws;
            pica_list_counts(&lists, &draws);
            // Each count is held only against its own last value, so the two need not come from
            // the same moment.
            if (lists < last_lists || draws < last_draws) backwards++;
            last_lists = lists;
            last_draws = draws;
        }
    });
    for (int i = 0; i < 500; i++) run(list);
    running = false;
    // The join comes before the last reads, so the reader is done with backwards, and before the
    // locals it refers to go away.
    stats.join();
    EXPECT_EQ(backwards.load(), 0);
    u32 lists, draws;
    pica_list_counts(&lists, &draws);
    EXPECT_EQ(lists, 500u);
    EXPECT_EQ(draws, 500u);
}

// The rasteriser's workers note them at the same time: still one line each.
TEST_F(PicaList, LogicOperationsNotedFromManyThreadsAreSaidOnceEach) {
    testing::internal::CaptureStderr();
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; t++)
        workers.emplace_back([t] {
            // Thread t starts at operation t, so the threads tend to note different operations at
            // once, while each operation is noted 8 * 200 = 1600 times.
            for (int round = 0; round < 200; round++)
                for (u32 op = 0; op < 16; op++) pica_logic_op_note((op + u32(t)) % 16);
        });
    for (std::thread& w : workers) w.join();
    const std::string err = testing::internal::GetCapturedStderr();
    for (u32 op = 0; op < 16; op++) {
        // The space on each side of the number keeps operation 1 from being found in the line of
        // operation 11.
        const std::string line = "pica: logic op " + std::to_string(op) + " drawn as Copy\n";
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << op;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << op << " said twice";
    }
}

// 16 lies outside the operations 0 to 15 and says nothing. The test above has already had 3 and 15
// printed, so the record of what was said must start anew for each test.
TEST_F(PicaList, LogicOperationsAreNotedOnceEach) {
    testing::internal::CaptureStderr();
    for (u32 op : {3u, 3u, 16u, 15u, 3u}) pica_logic_op_note(op);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica: logic op 3 drawn as Copy\npica: logic op 15 drawn as Copy\n");
}

}  // namespace
