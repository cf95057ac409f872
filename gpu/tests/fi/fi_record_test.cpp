// Frame interpolation's frame records: the VRAM ranges each GX command and
// draw writes (clipped, contained, at most 64), the copies of command lists
// and jumped-to buffers (none past 8 MiB), the draws with their own rows and
// the copies and hashes of their buffers, the recording states around the
// screens' transfers, the close's period estimate and smoothed times, the
// ring that never writes a closed record, the switch's line, and the trace
// pacing. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fi_test_support.h"
#include "gpu/gsp/gx_exec.h"
#include "gpu/pica/pica_list.h"

using namespace fit;

// For the comparisons and gtest's messages (found beside the record).
static bool operator==(const FiWriteRange& a, const FiWriteRange& b) {
    return a.start == b.start && a.end == b.end;
}

static void PrintTo(const FiWriteRange& r, std::ostream* os) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%08x, %08x)", r.start, r.end);
    *os << buf;
}

namespace {

FiFrame& current() {
    return fi_frames[fi_record_index()];
}

std::vector<FiWriteRange> ranges_of(const FiFrame& f) {
    return std::vector<FiWriteRange>(f.ranges, f.ranges + f.range_count);
}

void put(u32 address, const void* bytes, u32 length) {
    u8* p = guest_mem_range(address, length);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, bytes, length);
}

// The PICA's physical address of a guest one (VRAM, FCRAM).
u32 pa_of(u32 va) {
    return va >= 0x1F000000 ? va - 0x07000000 : va + 0x0C000000;
}

// A command that lives for the call it is passed to.
const GxCommand* tmp(const GxCommand& c) {
    return &c;
}

constexpr u32 fcram = 0x14000000;  // guest address of physical 0x20000000

// A draw's vertex data in FCRAM: attribute buffer i at base + offset with a
// stride (and three components).
void set_buffer(u32 i, u32 offset, u32 stride) {
    pica_regs.reg[pica_reg_loader_first + 3 * i] = offset;
    pica_regs.reg[pica_reg_loader_first + 3 * i + 2] = 3u << 28 | stride << 16;
}

void set_base(u32 guest) {
    pica_regs.reg[pica_reg_attr_base] = pa_of(guest) / 8;
}

}  // namespace

// ---- Write ranges

struct RangeCase {
    const char* what;
    GxCommand command;
    std::vector<FiWriteRange> ranges;
};

TEST_F(FiTest, EachCommandRecordsTheVramRangeItWrites) {
    const RangeCase cases[] = {
        {"DMA into VRAM", gx(gx_cmd_dma, {0x14000000, 0x1F001000, 0x100}), {{0x1F001000, 0x1F001100}}},
        {"DMA into FCRAM", gx(gx_cmd_dma, {0x1F000000, 0x14000000, 0x100}), {}},
        {"DMA across VRAM's start", gx(gx_cmd_dma, {0, 0x1EFFFF00, 0x200}), {{0x1F000000, 0x1F000100}}},
        {"DMA across VRAM's end", gx(gx_cmd_dma, {0, 0x1F5FFF00, 0x200}), {{0x1F5FFF00, 0x1F600000}}},
        {"DMA past the top of the space", gx(gx_cmd_dma, {0, 0x1F5FFF00, 0xFFFFFFFF}), {{0x1F5FFF00, 0x1F600000}}},
        {"both fill units",
         gx(gx_cmd_fill, {0x1F000000, 0, 0x1F010000, 0x1F100000, 0, 0x1F110000, 0}),
         {{0x1F000000, 0x1F010000}, {0x1F100000, 0x1F110000}}},
        {"fill unit 1 with start 0",
         gx(gx_cmd_fill, {0, 0, 0x1F010000, 0x1F100000, 0, 0x1F110000, 0}),
         {{0x1F100000, 0x1F110000}}},
        {"fill with its end before its start", gx(gx_cmd_fill, {0x1F010000, 0, 0x1F000000}), {}},
        {"display transfer",
         gx(gx_cmd_transfer, {0x1F000000, 0x1F1E6000, top_size, top_size, 0}),
         {{0x1F1E6000, 0x1F1E6000 + 240 * 400 * 4}}},
        {"texture copy: twice its size",
         gx(gx_cmd_texture_copy, {0x1F000000, 0x1F200000, 0x1000}),
         {{0x1F200000, 0x1F202000}}},
        {"texture copy past the top of the space",
         gx(gx_cmd_texture_copy, {0, 0x1F5FF000, 0xFFFFFFFF}),
         {{0x1F5FF000, 0x1F600000}}},
        {"command list", gx(gx_cmd_list, {0x1F000000, 0x100}), {}},
        {"cache flush", gx(gx_cmd_flush, {0x1F000000, 0x100}), {}},
    };
    for (const RangeCase& c : cases) {
        fi_test_reset();
        enable();
        fi_record_gx(&c.command, nullptr);
        EXPECT_EQ(ranges_of(current()), c.ranges) << c.what;
    }
}

TEST_F(FiTest, The65thRangeIsDroppedWithItsLineAndAContainedOneAddsNothing) {
    enable();
    for (u32 i = 0; i < 64; i++) fi_record_gx(tmp(gx(gx_cmd_dma, {0, 0x1F000000 + i * 0x1000, 0x100})), nullptr);
    ASSERT_EQ(current().range_count, 64u);

    ::testing::internal::CaptureStderr();
    fi_record_gx(tmp(gx(gx_cmd_dma, {0, 0x1F000010, 0x10})), nullptr);  // inside the first
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(current().range_count, 64u);

    ::testing::internal::CaptureStderr();
    for (u32 i = 0; i < 4; i++) fi_record_gx(tmp(gx(gx_cmd_dma, {0, 0x1F100000 + i * 0x1000, 0x100})), nullptr);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines,
              "fi: a frame wrote more than 64 ranges of VRAM: 1f100000-1f100100 is left out of its record\n"
              "fi: a frame wrote more than 64 ranges of VRAM: 1f101000-1f101100 is left out of its record\n"
              "fi: a frame wrote more than 64 ranges of VRAM: 1f102000-1f102100 is left out of its record (no more "
              "of these)\n");
    EXPECT_EQ(current().range_count, 64u);
    EXPECT_EQ(current().ranges[63].start, 0x1F03F000u);
    EXPECT_EQ(current().gx_count, 69);
}

TEST_F(FiTest, ADrawRecordsItsTargetsInVram) {
    enable();
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    u32* r = pica_regs.reg;
    r[pica_reg_fb_size] = 240 | 399u << 12;
    r[pica_reg_colour_buffer] = pa_of(0x1F000000) / 8;
    r[pica_reg_depth_buffer] = pa_of(fcram) / 8;  // outside VRAM: nothing
    fi_record_draw(0);
    EXPECT_EQ(ranges_of(current()), (std::vector<FiWriteRange>{{0x1F000000, 0x1F000000 + 240 * 400 * 4}}));

    r[pica_reg_colour_buffer] = pa_of(0x1F5FF000) / 8;  // clipped at VRAM's end
    r[pica_reg_depth_buffer] = pa_of(0x1F300000) / 8;
    fi_record_draw(0);
    EXPECT_EQ(ranges_of(current()), (std::vector<FiWriteRange>{{0x1F000000, 0x1F000000 + 240 * 400 * 4},
                                                               {0x1F5FF000, 0x1F600000},
                                                               {0x1F300000, 0x1F300000 + 240 * 400 * 4}}));
}

// ---- Copies of command lists and jumped-to buffers

TEST_F(FiTest, ListsUpTo8MiBAreCopiedAndLongerOnesKeepNoCopyWithTheirLine) {
    enable();
    std::vector<u8> bytes(0x800008);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = u8(i * 7 + 3);

    struct Case {
        u32 size;
        bool given;
        u32 copied;
        const char* line;
    } cases[] = {
        {16, true, 16, ""},
        {0x800000, true, 0x800000, ""},
        {0x800008, true, 0,
         "fi: a command list of 8388616 bytes at 14000000 is over 8 MiB: its frame's record keeps no copy of it\n"},
        {0, true, 0, ""},
        {64, false, 0, ""},  // no bytes given (the list lay outside guest memory)
    };
    for (const Case& c : cases) {
        const u64 used_before = current().copy_used;
        const GxCommand list = gx(gx_cmd_list, {0x14000000, c.size});
        ::testing::internal::CaptureStderr();
        fi_record_gx(&list, c.given ? bytes.data() : nullptr);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.size;
        const FiGxRecord& r = current().gx[current().gx_count - 1];
        EXPECT_EQ(r.copy_length, c.copied) << c.size;
        EXPECT_EQ(current().copy_used, used_before + c.copied) << c.size;
        if (c.copied) {
            EXPECT_EQ(r.copy_offset, used_before);
            EXPECT_EQ(std::memcmp(current().copy + r.copy_offset, bytes.data(), c.copied), 0) << c.size;
        }
    }
}

TEST_F(FiTest, JumpsAreCopiedOnlyWhileRecordingAndUpTo8MiB) {
    enable();
    const u32 at = 0x14200000;
    const u8 buffer[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    put(at, buffer, sizeof buffer);

    fi_record_jump(at, 24);  // before any GX command: no record is open
    EXPECT_EQ(current().jump_count, 0);

    run_gx(gx(gx_cmd_list, {at, 8}));
    fi_record_jump(at, 24);
    fi_record_jump(at, 0);
    fi_record_jump(0xFFFFFF00, 0x200);  // past the top of the space
    ::testing::internal::CaptureStderr();
    fi_record_jump(at, 0x800008);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "fi: a jump to a command buffer of 8388616 bytes at 14200000 is over 8 MiB: its frame's record keeps "
              "no copy of it\n");
    fi_record_jump(at + 8, 8);

    const FiFrame& f = current();
    ASSERT_EQ(f.jump_count, 2);
    EXPECT_EQ(f.jumps[0].address, at);
    EXPECT_EQ(f.jumps[0].length, 24u);
    EXPECT_EQ(std::memcmp(f.copy + f.jumps[0].copy_offset, buffer, 24), 0);
    EXPECT_EQ(f.jumps[1].address, at + 8);
    EXPECT_EQ(std::memcmp(f.copy + f.jumps[1].copy_offset, buffer + 8, 8), 0);
}

// Through the GX executor and the list runner: the record keeps the list as
// queued (the host copy, not what guest memory holds by then) and a copy of
// the buffer the list jumps to.
TEST_F(FiTest, TheExecutorsRecordTheQueuedListAndItsJump) {
    PicaCalls calls{};
    calls.fi_record_jump = fi_record_jump;
    calls.fi_blend_draw = fi_blend_draw;
    pica_set_calls(calls);
    enable();

    const u32 list_at = 0x14100000, target = 0x14200000;
    const u32 target_words[2] = {0x12345678, 0x000F0010};  // one write to register 0x010
    put(target, target_words, 8);
    const u32 list_words[6] = {
        1, 0x000F0000 | pica_reg_cmdbuf_size0, pa_of(target) / 8, 0x000F0000 | pica_reg_cmdbuf_addr0,
        1, 0x000F0000 | pica_reg_cmdbuf_jump0};
    std::unique_ptr<u8[]> copy(new u8[sizeof list_words]);
    std::memcpy(copy.get(), list_words, sizeof list_words);
    const u32 changed[6] = {};
    put(list_at, changed, sizeof changed);  // the game rewrote its list after queueing it

    gx_execute(gx(gx_cmd_list, {list_at, sizeof list_words}), std::move(copy));
    const FiFrame& f = current();
    ASSERT_EQ(f.gx_count, 1);
    ASSERT_EQ(f.gx[0].copy_length, sizeof list_words);
    EXPECT_EQ(std::memcmp(f.copy + f.gx[0].copy_offset, list_words, sizeof list_words), 0);
    ASSERT_EQ(f.jump_count, 1);
    EXPECT_EQ(f.jumps[0].address, target);
    EXPECT_EQ(f.jumps[0].length, 8u);
    EXPECT_EQ(std::memcmp(f.copy + f.jumps[0].copy_offset, target_words, 8), 0);
    EXPECT_EQ(pica_regs.reg[0x010], 0x12345678u);
    pica_list_test_reset();
}

// ---- Draws

TEST_F(FiTest, ADrawKeepsItsKeyAndUniformsAndTheRowsItSetItself) {
    set_switch("VXN_FI_NO_VCOPY", "1");
    enable();
    u32* r = pica_regs.reg;
    r[pica_reg_vs_entry] = 0xABCD0012;
    r[pica_reg_loader_first] = 0x1000;
    r[pica_reg_index_buffer] = 0x80000200;
    r[pica_reg_vertex_count] = 36;
    r[0x085] = 0x3001000;
    r[pica_reg_colour_buffer] = 0x3000000;
    for (u32 i = 0; i < 96; i++) pica_shader.uniforms[i] = {{f32(i), 1, 2, 3}};

    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    fi_record_draw(1);
    pica_shader.uniforms[5].c[2] = 9;
    pica_shader.uniforms[0].c[0] = -0.0f;  // differs from 0 bit for bit
    pica_shader.uniforms[70].c[1] = 5;
    fi_record_draw(1);
    const FiFrame& f = current();
    ASSERT_EQ(f.draw_count, 2);
    EXPECT_EQ(f.draws[0].key, (FiDrawKey{0x0012, 0x1000, 0x80000200, 36, 0x3001000, 0x3000000}));
    EXPECT_EQ(f.draws[0].uniforms[7].c[0], 7.0f);
    EXPECT_EQ(f.draws[1].uniforms[5].c[2], 9.0f);
    // The first draw of the first frame has no draw before it: every row is its own.
    EXPECT_EQ(f.draws[0].own_rows[0], ~0u);
    EXPECT_EQ(f.draws[0].own_rows[2], ~0u);
    EXPECT_EQ(f.draws[1].own_rows[0], 1u << 0 | 1u << 5);
    EXPECT_EQ(f.draws[1].own_rows[1], 0u);
    EXPECT_EQ(f.draws[1].own_rows[2], 1u << (70 - 64));
    EXPECT_EQ(f.draws[1].copy_address, 0u);

    // The next frame's first draw is told against the last draw of the frame closed.
    run_gx(top_transfer());
    run_gx(bottom_transfer());
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    pica_shader.uniforms[95].c[3] = 1;
    fi_record_draw(1);
    EXPECT_EQ(current().draws[0].own_rows[0], 0u);
    EXPECT_EQ(current().draws[0].own_rows[2], 1u << (95 - 64));
}

TEST_F(FiTest, ADrawsBuffersAreCopiedIntoItsRecordsArea) {
    enable();
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    set_base(fcram);
    const u16 indices[3] = {0, 5, 2};
    put(fcram + 0x100, indices, sizeof indices);
    u8 vertices[72];
    for (u32 i = 0; i < 72; i++) vertices[i] = u8(0x80 + i);
    put(fcram + 0x1000, vertices, sizeof vertices);
    u8 colours[24];
    for (u32 i = 0; i < 24; i++) colours[i] = u8(i);
    put(fcram + 0x2000, colours, sizeof colours);
    u32* r = pica_regs.reg;
    r[pica_reg_vertex_count] = 3;
    r[pica_reg_index_buffer] = 0x80000000 | 0x100;
    set_buffer(0, 0x1000, 12);                      // 6 vertices of 12 bytes: 72, padded to 80
    set_buffer(1, 0x2000, 4);                       // 24, padded to 32
    r[pica_reg_loader_first + 3 * 2] = 0x30012345;  // not used: its offset is kept

    fi_record_draw(1);
    const int index = fi_record_index();
    const FiDraw& d = current().draws[0];
    const u32 area = 0x18C60000 + u32(index) * 0x80000;
    EXPECT_EQ(d.copy_address, area);
    EXPECT_EQ(d.copy_index_offset, 0u);
    EXPECT_EQ(d.copy_offsets[0], 16u);  // after the 6 bytes of indices, padded to 16
    EXPECT_EQ(d.copy_offsets[1], 96u);
    EXPECT_EQ(d.copy_offsets[2], 0x0012345u);
    EXPECT_EQ(current().vcopy_used, 16u + 80 + 32);
    const u8* copy = guest_mem_range(area + 0x07000000, 128);
    EXPECT_EQ(std::memcmp(copy, indices, 6), 0);
    EXPECT_EQ(std::memcmp(copy + 16, vertices, 72), 0);
    EXPECT_EQ(std::memcmp(copy + 96, colours, 24), 0);

    // The next draw's copy follows in the area.
    fi_record_draw(1);
    EXPECT_EQ(current().draws[1].copy_address, area + 128);
    EXPECT_EQ(fi_stats.draws_copied.load(), 2u);
    EXPECT_EQ(fi_stats.bytes_copied.load(), 256u);
}

TEST_F(FiTest, DrawsThatCannotBeCopiedGetNone) {
    struct Case {
        const char* what;
        u32 count;
        int indexed;
        u32 base;    // guest address of the attribute base
        u32 first;   // first vertex of a non-indexed draw
        u32 stride;  // buffer 0's
        u32 dest;    // physical address of the copy
        u32 room;
        bool copied;
        u32 used;
    } cases[] = {
        {"a plain draw", 4, 0, fcram, 0, 16, 0x18C60000, 0x80000, true, 64},
        {"a plain draw from its first vertex", 2, 0, fcram, 4, 16, 0x18C60000, 0x80000, true, 96},
        {"no vertices", 0, 0, fcram, 0, 16, 0x18C60000, 0x80000, false, 0},
        {"65536 vertices", 65536, 0, fcram, 0, 1, 0x18C60000, 0x80000, true, 65536},
        {"65537 vertices", 65537, 0, fcram, 0, 1, 0x18C60000, 0x80000, false, 0},
        {"indices outside FCRAM", 4, 1, 0x1F000000, 0, 16, 0x18C60000, 0x80000, false, 0},
        {"vertices outside FCRAM", 4, 0, 0x1F000000, 0, 16, 0x18C60000, 0x80000, false, 0},
        {"vertices past FCRAM's end", 4, 0, 0x1BFFFFF0, 0, 16, 0x18C60000, 0x80000, false, 0},
        {"no room left", 4, 0, fcram, 0, 16, 0x18C60000, 48, false, 0},
        {"more than 256 KiB", 0x4001, 0, fcram, 0, 16, 0x18C60000, 0x80000, false, 0},
        {"a destination that converts to nothing", 4, 0, fcram, 0, 16, 0x10000000, 0x80000, false, 0},
    };
    for (const Case& c : cases) {
        std::memset(&pica_regs, 0, sizeof pica_regs);
        u32* r = pica_regs.reg;
        r[pica_reg_vertex_count] = c.count;
        r[pica_reg_vertex_offset] = c.first;
        r[pica_reg_index_buffer] = 0;
        set_base(c.base);
        set_buffer(0, 0, c.stride);
        u32 used = 99, offsets[12] = {}, index_offset = 99;
        EXPECT_EQ(fi_copy_draw_buffers(c.indexed, c.dest, c.room, &used, offsets, &index_offset), c.copied ? 1 : 0)
            << c.what;
        EXPECT_EQ(used, c.used) << c.what;
    }
}

TEST_F(FiTest, AFullAreaLeavesDrawsUncopiedAndCountsIt) {
    enable();
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    set_base(fcram);
    pica_regs.reg[pica_reg_vertex_count] = 0x1000;
    set_buffer(0, 0, 16);  // 64 KiB a draw: eight of them fill the area
    for (int i = 0; i < 9; i++) fi_record_draw(0);
    const FiFrame& f = current();
    EXPECT_EQ(f.vcopy_used, 0x80000u);
    EXPECT_NE(f.draws[7].copy_address, 0u);
    EXPECT_EQ(f.draws[8].copy_address, 0u);
    EXPECT_EQ(fi_stats.area_filled.load(), 1u);
    EXPECT_EQ(fi_stats.draws_copied.load(), 8u);
}

TEST_F(FiTest, TheBufferHashesAreFnv1aOfTheIndicesAndOfBufferZero) {
    set_base(fcram);
    u32* r = pica_regs.reg;
    put(fcram + 0x200, "foobar", 6);
    u32 index_hash = 0;

    // Sixteen-bit indices are hashed as values: the same as the bytes of
    // "foobar" (0xBF9CF968).
    const u16 wide[6] = {'f', 'o', 'o', 'b', 'a', 'r'};
    put(fcram + 0x100, wide, sizeof wide);
    r[pica_reg_vertex_count] = 6;
    r[pica_reg_index_buffer] = 0x80000000 | 0x100;
    set_buffer(0, 0x200, 1);
    fi_draw_buffer_hashes(&index_hash);
    EXPECT_EQ(index_hash, 0xBF9CF968u);

    // Eight-bit indices up to 5: the vertex bytes are six, "foobar".
    const u8 narrow[3] = {0, 5, 2};
    put(fcram + 0x300, narrow, 3);
    r[pica_reg_vertex_count] = 3;
    r[pica_reg_index_buffer] = 0x300;
    EXPECT_EQ(fi_draw_buffer_hashes(&index_hash), 0xBF9CF968u);

    // One index 0 ("\0": 0x050C5D1F), one vertex of six bytes.
    r[pica_reg_vertex_count] = 1;
    set_buffer(0, 0x200, 6);
    EXPECT_EQ(fi_draw_buffer_hashes(&index_hash), 0xBF9CF968u);
    EXPECT_EQ(index_hash, 0x050C5D1Fu);

    set_buffer(0, 0x200, 0);  // no stride: the offset basis
    EXPECT_EQ(fi_draw_buffer_hashes(&index_hash), 0x811C9DC5u);
    r[pica_reg_vertex_count] = 0x10001;
    EXPECT_EQ(fi_draw_buffer_hashes(&index_hash), 0u);
    EXPECT_EQ(index_hash, 0u);
    r[pica_reg_vertex_count] = 1;
    r[pica_reg_attr_base] = 0x10000000 / 8;  // converts to nothing
    EXPECT_EQ(fi_draw_buffer_hashes(&index_hash), 0u);
    EXPECT_EQ(index_hash, 0u);
}

TEST_F(FiTest, OnlyTheDrawsTheCheckNamesAreHashed) {
    set_switch("VXN_FI_VBCHECK", "1-2");
    enable();
    set_base(fcram);
    put(fcram, "foobar", 6);
    put(fcram + 0x100, "\0", 1);  // one index, 0
    pica_regs.reg[pica_reg_vertex_count] = 1;
    pica_regs.reg[pica_reg_index_buffer] = 0x100;
    set_buffer(0, 0, 6);
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    for (int i = 0; i < 4; i++) fi_record_draw(0);
    const FiFrame& f = current();
    EXPECT_EQ(f.draws[0].vertex_hash, 0u);
    EXPECT_EQ(f.draws[1].vertex_hash, 0xBF9CF968u);
    EXPECT_EQ(f.draws[2].vertex_hash, 0xBF9CF968u);
    EXPECT_EQ(f.draws[3].vertex_hash, 0u);
}

// ---- Recording states

TEST_F(FiTest, ARecordSpansFromTheBottomScreensTransferToTheTopScreens) {
    enable();
    run_gx(gx(gx_cmd_dma, {0, 0x1F000000, 1}));
    run_gx(top_transfer());
    const int first = fi_last_closed.load();
    ASSERT_EQ(first, 0);
    run_gx(gx(gx_cmd_fill, {0x1F000000, 0, 0x1F000100}));  // after the close: not recorded
    run_gx(bottom_transfer());                             // not recorded either, but starts over
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    run_gx(gx(gx_cmd_flush));
    run_gx(top_transfer());
    const FiFrame& f = fi_frames[fi_last_closed.load()];
    ASSERT_EQ(f.gx_count, 3);
    EXPECT_EQ(gx_command_id(f.gx[0].command), u32(gx_cmd_list));
    EXPECT_EQ(gx_command_id(f.gx[1].command), u32(gx_cmd_flush));
    EXPECT_EQ(gx_command_id(f.gx[2].command), u32(gx_cmd_transfer));
    EXPECT_EQ(f.valid, 1u);
    EXPECT_EQ(fi_previous_closed.load(), first);
}

TEST_F(FiTest, TheRightEyeRestartsTheRecordingUntilTheBottomScreensDraws) {
    enable();
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    run_gx(top_transfer(), 0);
    ASSERT_EQ(fi_last_closed.load(), 0);
    run_gx(top_transfer(), 1);  // the right eye's: recording starts again
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    u32* r = pica_regs.reg;
    fi_record_draw(0);  // the right eye's own draw
    r[pica_reg_viewport_half_w] = pica_f32_to_f24(120);
    r[pica_reg_viewport_half_h] = pica_f32_to_f24(160);
    fi_record_draw(0);  // the bottom screen's: this frame's top screen is done
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    FiFrame& f = current();
    EXPECT_EQ(f.draw_count, 1);
    EXPECT_EQ(f.gx_count, 1);   // the list before the bottom screen's draw
    run_gx(top_transfer(), 0);  // stopped: no close
    EXPECT_EQ(fi_last_closed.load(), 0);
}

TEST_F(FiTest, WithEyesByTouchTheRightEyesTransferIsIgnored) {
    set_switch("VXN_EYES_BY_TOUCH", "1");
    enable();
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    run_gx(top_transfer(), 0);
    run_gx(top_transfer(), 1);
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    run_gx(top_transfer(), 0);
    EXPECT_EQ(fi_last_closed.load(), 0);
    EXPECT_EQ(fi_previous_closed.load(), -1);
    // A transfer that is neither screen's changes nothing either.
    run_gx(gx(gx_cmd_transfer, {0x1F000000, 0x1F100000, 0x00800080, 0x00800080, 0}), -1);
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    run_gx(top_transfer(), 0);
    EXPECT_EQ(fi_last_closed.load(), 0);
}

TEST_F(FiTest, NothingIsRecordedWhileSwitchedOff) {
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    fi_record_draw(0);
    run_gx(top_transfer());
    EXPECT_EQ(fi_last_closed.load(), -1);
    EXPECT_EQ(fi_frames[0].gx_count, 0);
    EXPECT_EQ(fi_frames[0].draw_count, 0);
}

// ---- Closing

TEST_F(FiTest, TheFirstFrameAfterSwitchingOnHasNoFrameBefore) {
    enable();
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    fi_record_draw(0);
    clock_now = 123.5;
    run_gx(top_transfer());
    const FiFrame& f = fi_frames[fi_last_closed.load()];
    EXPECT_EQ(f.close_time, 123.5);
    EXPECT_EQ(f.smoothed_time, 123.5);
    ASSERT_GE(f.match_capacity, 1);
    EXPECT_EQ(f.match[0], -1);
    EXPECT_EQ(fi_stats.frames_matched.load(), 0u);
    EXPECT_EQ(fi_period, 1.0 / 60);
}

// Two closes d seconds apart: only intervals between 2.5 ms and 100 ms
// (both excluded) move the period estimate, by a tenth of the way.
TEST_F(FiTest, ThePeriodEstimateTakesOnlyIntervalsBetween2_5And100Ms) {
    const struct {
        f64 d;
        f64 period;
    } cases[] = {
        {0.0025, 1.0 / 60},
        {0.0026, 1.0 / 60 * 0.9 + 0.0026 * 0.1},
        {0.02, 1.0 / 60 * 0.9 + 0.002},
        {0.0999, 1.0 / 60 * 0.9 + 0.0999 * 0.1},
        {0.1, 1.0 / 60},
        {0.5, 1.0 / 60},
    };
    for (const auto& c : cases) {
        fi_test_reset();
        fi_set_clock(test_clock);
        enable();
        clock_now = 0;  // so that the interval is d exactly
        run_gx(gx(gx_cmd_list, {0x14000000, 8}));
        run_gx(top_transfer());
        run_gx(bottom_transfer());
        clock_now = c.d;
        run_gx(gx(gx_cmd_list, {0x14000000, 8}));
        run_gx(top_transfer());
        EXPECT_NEAR(fi_period, c.period, 1e-12) << c.d;
    }
}

// The smoothed close time follows the expected time (the one before's
// smoothed time plus the period): half the error above a tenth of the
// period, a tenth of it below, none of it past half the period.
TEST_F(FiTest, TheSmoothedTimeFollowsTheExpectedOne) {
    const f64 p = 1.0 / 60;
    // With a frame already closed at 10 (smoothed 10), the next close at
    // 10 + p + e; the period first takes a tenth of the interval.
    const struct {
        f64 e;
        f64 f;  // the share of the error taken, -1: the close time itself
    } cases[] = {
        {0, 0.1}, {0.3 * p, 0.5}, {0.2 * p, 0.5}, {0.09 * p, 0.1}, {-0.3 * p, 0.1}, {0.6 * p, -1}, {-0.6 * p, -1},
    };
    for (const auto& c : cases) {
        fi_test_reset();
        fi_set_clock(test_clock);
        enable();
        clock_now = 10;
        run_gx(gx(gx_cmd_list, {0x14000000, 8}));
        run_gx(top_transfer());
        run_gx(bottom_transfer());
        const f64 now = 10 + p + c.e;
        clock_now = now;
        run_gx(gx(gx_cmd_list, {0x14000000, 8}));
        run_gx(top_transfer());
        const f64 period = p * 0.9 + (p + c.e) * 0.1;
        const f64 expected = 10 + period;
        const f64 err = now - expected;
        const FiFrame& f = fi_frames[fi_last_closed.load()];
        EXPECT_EQ(f.close_time, now) << c.e / p;
        EXPECT_NEAR(f.smoothed_time, c.f < 0 ? now : expected + c.f * err, 1e-12) << c.e / p;
    }
}

TEST_F(FiTest, TheCloseKeepsTheFramesFlags) {
    fi_set_host_calls({[] { return 1; }, nullptr, nullptr});
    enable();
    EXPECT_EQ(fi_frame_overlay_shown(), 0);
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    run_gx(top_transfer());
    EXPECT_EQ(fi_frame_overlay_shown(), 1);
    EXPECT_EQ(fi_frame_hud_drawn(), 0);
}

TEST_F(FiTest, TheCloseMatchesTheFramesDraws) {
    set_switch("VXN_FI_NO_VCOPY", "1");
    enable();
    for (int frame = 0; frame < 2; frame++) {
        run_gx(gx(gx_cmd_list, {0x14000000, 8}));
        for (u32 k = 0; k < 3; k++) {
            pica_regs.reg[pica_reg_vertex_count] = 3 + k;
            pica_shader.uniforms[k].c[0] = f32(frame);
            fi_record_draw(0);
        }
        run_gx(top_transfer());
        run_gx(bottom_transfer());
    }
    const FiFrame& f = fi_frames[fi_last_closed.load()];
    EXPECT_EQ(f.match[0], 0);
    EXPECT_EQ(f.match[1], 1);
    EXPECT_EQ(f.match[2], 2);
    EXPECT_EQ(f.draws[2].deltas[2].c[0], 1.0f);
    EXPECT_EQ(fi_stats.frames_matched.load(), 1u);
}

// Whatever the game does, the record being written is never one of the two
// closed ones, and nothing but their own close changes a closed record.
TEST_F(FiTest, TheRingNeverWritesTheTwoClosedRecords) {
    set_switch("VXN_FI_NO_VCOPY", "1");
    enable();
    std::mt19937 rng(1234);
    struct Seen {
        i32 gx, draws;
        u64 copy;
    };
    auto snapshot = [](int i) { return Seen{fi_frames[i].gx_count, fi_frames[i].draw_count, fi_frames[i].copy_used}; };
    int closes = 0;
    for (int step = 0; step < 4000; step++) {
        const int prev = fi_previous_closed.load(), last = fi_last_closed.load();
        Seen before_prev{}, before_last{};
        if (prev >= 0) before_prev = snapshot(prev);
        if (last >= 0) before_last = snapshot(last);
        const int what = int(rng() % 100);
        bool closing = false;
        if (what < 40) {
            run_gx(gx(gx_cmd_list, {0x14000000, 8}));
        } else if (what < 60) {
            fi_record_draw(0);
        } else if (what < 70) {
            fi_record_jump(0x14000000, 16);
        } else if (what < 82) {
            closing = true;
            run_gx(top_transfer(), 0);
        } else if (what < 90) {
            run_gx(bottom_transfer());
        } else if (what < 97) {
            run_gx(top_transfer(), 1);
        } else {
            closing = true;  // a switch off and on starts over
            ::testing::internal::CaptureStderr();
            fi_set_enabled(false);
            fi_set_enabled(true);
            ::testing::internal::GetCapturedStderr();
        }
        const int now_prev = fi_previous_closed.load(), now_last = fi_last_closed.load();
        if (now_last != last) closes++;
        const int writing = fi_record_index();
        EXPECT_TRUE(writing != now_prev && writing != now_last) << step;
        if (closing) continue;
        if (prev >= 0) {
            const Seen s = snapshot(prev);
            EXPECT_TRUE(s.gx == before_prev.gx && s.draws == before_prev.draws && s.copy == before_prev.copy) << step;
        }
        if (last >= 0) {
            const Seen s = snapshot(last);
            EXPECT_TRUE(s.gx == before_last.gx && s.draws == before_last.draws && s.copy == before_last.copy) << step;
        }
    }
    EXPECT_GT(closes, 100);
}

// ---- The switch and the trace pacing

TEST_F(FiTest, EachSwitchPrintsItsLineAndOnlyAChangeStartsOver) {
    ::testing::internal::CaptureStderr();
    fi_set_enabled(true);
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    run_gx(top_transfer());
    ASSERT_EQ(fi_last_closed.load(), 0);
    run_gx(bottom_transfer());
    run_gx(gx(gx_cmd_list, {0x14000000, 8}));
    fi_set_enabled(true);  // no change: the frame being recorded goes on
    EXPECT_EQ(fi_last_closed.load(), 0);
    run_gx(top_transfer());
    EXPECT_EQ(fi_last_closed.load(), 1);
    EXPECT_EQ(fi_previous_closed.load(), 0);
    fi_set_enabled(false);
    EXPECT_FALSE(fi_enabled());
    EXPECT_EQ(fi_last_closed.load(), -1);
    EXPECT_EQ(fi_previous_closed.load(), -1);
    EXPECT_EQ(fi_record_index(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[settings] frame interpolation on\n[settings] frame interpolation on\n[settings] frame interpolation "
              "off\n");
}

TEST_F(FiTest, WithoutTheTraceSwitchNoTraceIsDue) {
    int counter = 0;
    for (int i = 0; i < 5; i++) EXPECT_EQ(fi_log_due(&counter, 3), 0);
}

TEST_F(FiTest, ATraceOfAtMostOneLetsTheFirstCallsThrough) {
    for (const char* value : {"1", "0.5", "0"}) {
        set_switch("VXN_FI_TRACE", value);
        int counter = 0, other = 0;
        std::vector<int> due;
        for (int i = 0; i < 5; i++) due.push_back(fi_log_due(&counter, 3));
        EXPECT_EQ(due, (std::vector<int>{1, 1, 1, 0, 0})) << value;
        EXPECT_EQ(fi_log_due(&other, 1), 1) << value;  // each trace counts its own calls
    }
}

TEST_F(FiTest, ALargerTraceLetsTheLinesOfOneAndAHalfSecondsThrough) {
    set_switch("VXN_FI_TRACE", "10");
    int counter = 0;
    clock_now = 50;
    EXPECT_EQ(fi_log_due(&counter, 1), 0);  // the first call starts the clock
    const struct {
        f64 at;
        int due;
    } cases[] = {{59.99, 0}, {60, 1}, {61.49, 1}, {61.5, 0}, {70, 0}};
    for (const auto& c : cases) {
        clock_now = c.at;
        EXPECT_EQ(fi_log_due(&counter, 1), c.due) << c.at;
    }
}

TEST_F(FiTest, FromLoadTheTraceTimesComeFromTheTestClock) {
    set_switch("VXN_FI_TRACE", "10");
    set_switch("VXN_TEST_FROM_LOAD", "1");
    static f64 test_seconds = 0;
    fi_set_host_calls({nullptr, [](f64) { return test_seconds; }, nullptr});
    int counter = 0;
    clock_now = 1000;
    test_seconds = 10.5;
    EXPECT_EQ(fi_log_due(&counter, 1), 1);
    test_seconds = 9;
    EXPECT_EQ(fi_log_due(&counter, 1), 0);
    test_seconds = -1;  // before the test clock's start
    EXPECT_EQ(fi_log_due(&counter, 1), 0);
}
