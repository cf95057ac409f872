// The touch screen's recorded frame: what the recorder keeps of the writes,
// the copies of the draws' vertex data and their room, the texture
// signatures and the frame keys with the dimmed flag, abandoned frames, the
// recording's capacity, and the display-transfer step's swap, base row and
// signature lines. Each test starts from the modules' test resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fi/fi_test_support.h"
#include "pica_view_test_support.h"

using namespace view_test;
using pica_test::guest_write;
using pica_test::ListBuilder;

namespace {

// Builds touch frames out of register writes and simulated transfers, and checks the recorded
// entries, the keys and flags handed to the view, and the log text. A top transfer opens a
// recording, writes and draws fill it, and a bottom transfer makes it the replayed frame if it
// holds a draw. The tests read the shared pica_touch state directly and the fake view's lists for
// what was handed over. Tests that loop over whole frames reset that state at the start of a row,
// so that counters and once-only messages begin afresh.
constexpr u32 vertices_va = 0x14100000;  // FCRAM
constexpr u32 textures_va = 0x14400000;
// The same memory as physical 0x18DE0000, the address the recorded base register holds shifted
// right by 3. The area ends at 0x1FE00000.
constexpr u32 copy_va = 0x1FDE0000;  // the first copy area
constexpr u32 copy_size = 0x20000;
// A 1 x 1 RGBA8 texture word whose signature is the full-screen dim's.
constexpr u32 dim_word = 0xED7A72D8;

// Returns a copy, so a test can hold on to it while later writes refill or swap the recording.
std::vector<TouchRecord> recorded() {
    const TouchRecording& r = pica_touch.recording;
    return {r.entries, r.entries + r.count};
}

std::vector<TouchRecord> replayed() {
    const TouchRecording& r = pica_touch.replay;
    return {r.entries, r.entries + r.count};
}

bool same(const TouchRecord& a, const TouchRecord& b) {
    return a.reg == b.reg && a.mask == b.mask && a.value == b.value;
}

// Serves as the failure message and as a way to compare whole recordings. Even with eight digits
// in each field an entry takes 27 characters, which fits in the 40.
std::string text(const std::vector<TouchRecord>& records) {
    std::string s;
    char one[40];
    for (const TouchRecord& r : records) {
        std::snprintf(one, sizeof one, "%03x=%08x/%x ", r.reg, r.value, r.mask);
        s += one;
    }
    return s;
}

// Texture unit 0 on a 1 x 1 RGBA8 texture of one word, texture i.
void texture(u32 i, u32 word) {
    // The textures lie 0x100 apart, so a test can use many at once without one overwriting
    // another's word.
    const u32 va = textures_va + 0x100 * i;
    guest_write(va, &word, 4);
    pica_reg_write_full(pica_reg_tex_enable, 1);
    pica_reg_write_full(0x082, 1 | 1u << 16);
    pica_reg_write_full(0x08E, 0);
    pica_reg_write_full(0x085, pa_of(va) / 8);
}

// Attribute buffer 0 (16-byte vertices of one float) at an offset from the
// base, three vertices, drawn through three 8-bit indices.
void vertex_buffers() {
    // The vertices start 0x100 and the indices 0x1000 from the base. The highest index is 2, so a
    // draw needs 3 x 16 = 48 vertex bytes; their values differ from one another, so a copy that is
    // shifted or cut short shows.
    pica_reg_write_full(pica_reg_attr_base, pa_of(vertices_va) / 8);
    pica_reg_write_full(pica_reg_loader_first, 0x100);
    pica_reg_write_full(pica_reg_loader_first + 2, 16u << 16 | 1u << 28);
    pica_reg_write_full(pica_reg_index_buffer, 0x1000);
    pica_reg_write_full(pica_reg_vertex_count, 3);
    const u8 indices[3] = {0, 2, 1};
    guest_write(vertices_va + 0x1000, indices, 3);
    u8 vertex_bytes[48];
    for (u32 i = 0; i < 48; i++) vertex_bytes[i] = u8(0x40 + i);
    guest_write(vertices_va + 0x100, vertex_bytes, 48);
}

class Touch : public ViewTest {
protected:
    // A touch frame of one textured draw, recorded and swapped in for replay.
    static void one_frame(u32 touch_word) {
        // The order matters: the top transfer opens the recording, and the bottom transfer swaps
        // it in because it holds a draw. touch_word is the texture's whole content and so decides
        // the frame's one key.
        top_transfer();
        target(touch_va, 320);
        viewport(120, 160);
        texture(0, touch_word);
        pica_reg_write_full(pica_reg_draw_arrays, 1);
        bottom_transfer();
    }
};

TEST_F(Touch, EveryWriteIsRecordedButThoseOfTheCommandBufferRegisters) {
    top_transfer();
    ASSERT_EQ(pica_touch_recording, 1);
    ListBuilder next;
    // Of these four writes 0x0C4 alone belongs in the recording. The other three, like those the
    // jump makes, go to the registers that steer the reading of command lists.
    next.cmd(0x0C4, {2}).cmd(0x239, {5}).cmd(0x23B, {7}).cmd(0x23D, {0});
    guest_write(0x14300000, next.data(), next.bytes());
    ListBuilder list;
    list.cmd(0x0C3, {0x11223344}, 0x5).jump(0x14300000, next.bytes());
    run(list);
    // The masked write is kept with its mask, 0x5, and its value as it was sent, before masking.
    const std::vector<TouchRecord> want = {{0x0C3, 0x5, 0x11223344}, {0x0C4, 0xF, 2}};
    const std::vector<TouchRecord> got = recorded();
    ASSERT_EQ(got.size(), want.size()) << text(got);
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(same(got[i], want[i])) << text(got);
}

TEST_F(Touch, NothingIsRecordedOutsideARecording) {
    pica_reg_write_full(0x0C3, 1);
    touch_draw();
    EXPECT_EQ(pica_touch.recording.count, 0u);
    EXPECT_EQ(pica_touch.recording.draws, 0u);
}

TEST_F(Touch, ACopiedDrawIsPointedAtItsCopyAndBack) {
    // Set up before the recording opens, so the entries compared below are just those the draw
    // itself adds.
    vertex_buffers();
    top_transfer();
    pica_reg_write_full(pica_reg_draw_elements, 1);
    const u32* r = pica_regs.reg;
    // Three entries point the draw at its copy, the draw follows, then the base, the index offset
    // and all twelve loader offsets are put back: 3 + 1 + 2 + 12 = 18. Without the restoring
    // entries, later draws in the replay would read from the copy.
    std::vector<TouchRecord> want = {
        {pica_reg_attr_base, 0xF, (0x18DE0000 >> 3)},
        {pica_reg_index_buffer, 0xF, 0},   // the indices first in the copy
        {pica_reg_loader_first, 0xF, 16},  // the vertices after them, 16-byte aligned
        {pica_reg_draw_elements, 0xF, 1},
        {pica_reg_attr_base, 0xF, r[pica_reg_attr_base]},
        {pica_reg_index_buffer, 0xF, 0x1000},
    };
    for (u32 i = 0; i < 12; i++)
        want.push_back({u16(pica_reg_loader_first + 3 * i), 0xF, r[pica_reg_loader_first + 3 * i]});
    const std::vector<TouchRecord> got = recorded();
    ASSERT_EQ(got.size(), want.size()) << text(got);
    for (size_t i = 0; i < want.size(); i++) EXPECT_TRUE(same(got[i], want[i])) << i << ": " << text(got);
    const u8* copy = guest_mem_range(copy_va, 64);
    EXPECT_EQ(copy[0], 0);
    EXPECT_EQ(copy[1], 2);
    EXPECT_EQ(copy[2], 1);
    for (u32 i = 0; i < 48; i++) ASSERT_EQ(copy[16 + i], u8(0x40 + i)) << "vertex byte " << i;
    // The 3 index bytes are padded to 16 and 48 vertex bytes follow, which makes 64.
    EXPECT_EQ(pica_touch.copy_used, 64u);
    // The next draw's copy follows.
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    // got was taken before this draw, so its size is the index of the first new entry: the base
    // pointing at the second copy, 64 bytes on.
    EXPECT_EQ(pica_touch.recording.entries[got.size()].value, (0x18DE0000 + 64) >> 3);
}

TEST_F(Touch, ADrawTheCopyAreaHasNoRoomForIsRecordedAsItIsAndNothingPastTheAreaIsWritten) {
    // The draw needs 64 bytes. With exactly 64 left it is copied and fills the area; with 63 left
    // it is one byte short and is recorded as it stands.
    struct Row {
        u32 used;
        bool copied;
    } rows[] = {{copy_size - 64, true}, {copy_size - 63, false}, {copy_size - 1, false}, {copy_size, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.used);
        pica_touch_test_reset();
        vertex_buffers();
        top_transfer();
        std::vector<u8> guard(256, 0xA5);
        // The pattern covers the last 128 bytes of the area and the 128 after it. The second half
        // must survive in all four rows.
        guest_write(copy_va + copy_size - 128, guard.data(), 256);
        // Set after the top transfer, so that opening the recording cannot change the fill level
        // under test.
        pica_touch.copy_used = row.used;
        pica_reg_write_full(pica_reg_draw_elements, 1);
        const std::vector<TouchRecord> got = recorded();
        if (row.copied) {
            EXPECT_EQ(got.size(), 18u) << text(got);
            EXPECT_EQ(pica_touch.copy_used, copy_size);
        } else {
            ASSERT_EQ(got.size(), 1u) << text(got);
            EXPECT_TRUE(same(got[0], {pica_reg_draw_elements, 0xF, 1}));
            EXPECT_EQ(pica_touch.copy_used, row.used);
        }
        const u8* after = guest_mem_range(copy_va + copy_size, 128);
        EXPECT_TRUE(std::all_of(after, after + 128, [](u8 b) { return b == 0xA5; })) << "written past the area";
    }
}

TEST_F(Touch, NoCopiesWhenTheyAreSwitchedOff) {
    EnvSwitch off("VXN_EMBR_NO_TOUCH_COPY");
    vertex_buffers();
    top_transfer();
    pica_reg_write_full(pica_reg_draw_elements, 1);
    // The draw's register write alone, where a copied draw leaves 18 entries.
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_EQ(pica_touch.copy_used, 0u);
}

TEST_F(Touch, TheSignatureReadsTheTexturesFirst64KiBSeededWithItsShape) {
    texture(0, 0);
    // ((1 << 8) | 0 | (1 << 20)) ^ 0x811C9DC5, then one word 0 through the
    // FNV-1a step.
    EXPECT_EQ(pica_tex_signature(), 0xEBDACA1Fu);
    // In numbers, the seed is 0x810C9CC5, and multiplying it by 0x01000193 gives 0xEBDACA1F in 32
    // bits. pica_tex0_hash gives the same value while unit 0 is enabled and 0 once it is off.
    EXPECT_EQ(pica_tex0_hash(), 0xEBDACA1Fu);
    texture(0, dim_word);
    EXPECT_EQ(pica_tex_signature(), pica_touch_dim_signature);
    pica_reg_write_full(pica_reg_tex_enable, 0);
    EXPECT_EQ(pica_tex0_hash(), 0u) << "unit 0 off";
    EXPECT_EQ(pica_tex_signature(), pica_touch_dim_signature) << "the signature itself does not ask";

    // 256 x 256 RGBA8: 256 KiB, of which 64 KiB are read.
    pica_reg_write_full(0x082, 256 | 256u << 16);
    const u32 before = pica_tex_signature();
    u8* bytes = guest_mem_range(textures_va, 0x40000);
    // Offset 0x10005 lies past the 0x10000 bytes that are read, and 0xFFFF is the last one inside.
    // Flipping all bits makes sure the byte really changes.
    bytes[0x10000 + 5] ^= 0xFF;
    EXPECT_EQ(pica_tex_signature(), before) << "past 64 KiB";
    bytes[0xFFFF] ^= 0xFF;
    EXPECT_NE(pica_tex_signature(), before) << "the last byte read";
    pica_reg_write_full(0x08E, 12);  // ETC1: 4 bits a texel, another seed
    EXPECT_NE(pica_tex_signature(), before);

    pica_reg_write_full(0x082, 0);
    EXPECT_EQ(pica_tex_signature(), 0u) << "no size";
    // A size again, since a texture without one has signature 0 whatever its address; from here
    // the address alone decides.
    pica_reg_write_full(0x082, 8 | 8u << 16);
    // Both memories are tried at their first address, 0x100 before their end and at the end
    // itself, which is already outside: 0x18000000 to 0x18600000 and 0x20000000 to 0x28000000.
    // 0x18DE0000, the copy area, is in neither.
    struct Row {
        u32 pa;
        bool signed_;
    } rows[] = {{0x10000000, false}, {0x18000000, true}, {0x185FFF00, true}, {0x18600000, false},
                {0x18DE0000, false}, {0x20000000, true}, {0x27FFFF00, true}, {0x28000000, false}};
    for (const Row& row : rows) {
        pica_reg_write_full(0x085, row.pa / 8);
        EXPECT_EQ(pica_tex_signature() != 0, row.signed_) << std::hex << row.pa << ": VRAM and FCRAM only";
    }
}

TEST_F(Touch, TheFrameKeysHoldSixtyFourSignaturesFirstSeenFirstEachOnce) {
    top_transfer();
    target(touch_va, 320);
    viewport(120, 160);
    std::vector<u32> want;
    // 65 textures, one repeat and one untextured draw make 67 draws but 64 keys. The repeat adds
    // no key, and the 65th texture finds the list full.
    for (u32 i = 0; i < 65; i++) {
        texture(i, 0x1000 + i);
        pica_reg_write_full(pica_reg_draw_arrays, 1);
        // Taken while the texture is still bound, since the signature is computed from the current
        // registers.
        if (i < 64) want.push_back(pica_tex_signature());
        if (i == 3) {
            texture(0, 0x1000);  // the first again
            pica_reg_write_full(pica_reg_draw_arrays, 1);
        }
    }
    pica_reg_write_full(pica_reg_tex_enable, 0);
    pica_reg_write_full(pica_reg_draw_arrays, 1);  // untextured: no key
    bottom_transfer();
    ASSERT_EQ(view.keys.size(), 1u);
    EXPECT_EQ(view.keys[0], want);
    EXPECT_EQ(pica_touch.replay.draws, 67u);
}

// A dim texture whose probe says yes sets the flag and another texture clears it. An untextured
// draw and a dim texture whose probe says no leave it as it was, so "Dd" stays dimmed while "Dod",
// cleared by the o, does not become so again.
TEST_F(Touch, TheDimmedFlagFollowsTheLastTexturedDraw) {
    // One draw per letter: D the dim texture (its probe answering yes), d
    // the dim texture (probe no), o another texture, u untextured.
    struct Row {
        const char* draws;
        bool dimmed;
    } rows[] = {{"D", true}, {"Do", false}, {"d", false}, {"Du", true}, {"Dd", true}, {"oD", true}, {"Dod", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.draws);
        pica_touch_test_reset();
        pica_view_set_calls(fake_view_calls());
        // Empties the fake's lists, so dimmed[0] below is this row's own answer.
        view = FakeView{};
        top_transfer();
        target(touch_va, 320);
        viewport(120, 160);
        for (const char* p = row.draws; *p; p++) {
            if (*p == 'u') {
                pica_reg_write_full(pica_reg_tex_enable, 0);
            } else {
                texture(0, *p == 'o' ? 0x1234 : dim_word);
                // The probe's answer has to be waiting before the draw, because the draw asks for
                // it.
                if (*p != 'o') view.touch_dims.push_back(*p == 'D');
            }
            pica_reg_write_full(pica_reg_draw_arrays, 1);
        }
        bottom_transfer();
        ASSERT_EQ(view.dimmed.size(), 1u);
        EXPECT_EQ(view.dimmed[0], row.dimmed);
    }
}

TEST_F(Touch, ATopScreenDrawAfterTheRightEyeDropsTheTouchFrameWithOneLine) {
    // fb_eye_answer says whose picture the next transfer carries: 0 the left eye's, 1 the right
    // eye's. After the right eye's the recording stays open for the touch screen, so a top-screen
    // draw then means that a new frame has begun without it.
    fb_eye_answer = 0;
    top_transfer();
    fb_eye_answer = 1;
    EXPECT_EQ(top_transfer(right_va), 1);
    ASSERT_TRUE(pica_touch.after_right_eye);
    ASSERT_EQ(pica_touch_recording, 1);
    touch_draw();  // the touch screen's viewport: no new frame
    ASSERT_EQ(pica_touch_left_out.load(), 0u);
    testing::internal::CaptureStderr();
    top_draw();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pica_touch_left_out.load(), 1u);
    EXPECT_EQ(pica_touch_frames.load(), 1u);
    EXPECT_EQ(pica_touch_recording, 0);
    EXPECT_EQ(pica_touch.recording.count, 0u);
    // The entries are dropped, but the fact that a touch-screen draw was seen is kept.
    EXPECT_TRUE(pica_touch.touch_seen);
    EXPECT_EQ(said,
              "pica: the game leaves its touch screen out of a frame when it falls behind (its menus stay from the "
              "frame before)\n");
    // Again in a later frame: counted, not said.
    fb_eye_answer = 0;
    top_transfer();
    fb_eye_answer = 1;
    top_transfer(right_va);
    testing::internal::CaptureStderr();
    top_draw();
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pica_touch_left_out.load(), 2u);
    EXPECT_EQ(said, "");
    // The left eye's top draws leave the frame alone.
    fb_eye_answer = 0;
    // A left-eye transfer opens a new recording that no right eye has followed yet, so the top
    // draw after it is an ordinary one.
    top_transfer();
    top_draw();
    EXPECT_EQ(pica_touch_left_out.load(), 2u);
    EXPECT_EQ(pica_touch_recording, 1);
}

TEST_F(Touch, ABottomTransferAfterARecordingWithoutDrawsChangesNothing) {
    one_frame(0x55);
    ASSERT_EQ(pica_touch.sequence, 1u);
    // The frame now replayed has its copies in slot 0, so the next recording must use slot 1. A
    // swap without draws would turn the slots round and let new copies overwrite the ones in
    // replay.
    ASSERT_EQ(pica_touch.copy_slot, 1u);
    const std::vector<TouchRecord> before = replayed();
    ASSERT_FALSE(before.empty());
    top_transfer();
    // One plain write makes the recording non-empty, which shows that draws and not entries decide
    // the swap.
    pica_reg_write_full(0x0C3, 9);
    bottom_transfer();
    EXPECT_EQ(pica_touch.sequence, 1u);
    EXPECT_EQ(pica_touch.copy_slot, 1u);
    EXPECT_EQ(text(replayed()), text(before));
    EXPECT_EQ(pica_touch.replay.draws, 1u);
    EXPECT_EQ(view.keys.size(), 1u) << "no keys handed over again";
    EXPECT_EQ(pica_touch_recording, 0);
}

TEST_F(Touch, TheReplayedFrameIsTheLastRecordingThatDrew) {
    one_frame(0x55);
    one_frame(0x66);
    EXPECT_EQ(pica_touch.sequence, 2u);
    // The slot goes from 0 to 1 and back to 0 over the two swaps.
    EXPECT_EQ(pica_touch.copy_slot, 0u);
    EXPECT_EQ(pica_touch.replay.draws, 1u);
    const std::vector<TouchRecord> r = replayed();
    ASSERT_FALSE(r.empty());
    // No attribute buffer is set up here, so nothing is copied and the draw register stays the
    // last entry, with no restoring entries after it.
    EXPECT_TRUE(same(r.back(), {pica_reg_draw_arrays, 0xF, 1}));
    ASSERT_EQ(view.keys.size(), 2u);
    // Binds the same texture again so that the expected key can be computed from the registers.
    texture(0, 0x66);
    EXPECT_EQ(view.keys[1], std::vector<u32>{pica_tex_signature()});
}

TEST_F(Touch, TheBaseRowIsWhereTheBottomTransfersSourceLiesInTheTopBuffer) {
    struct Row {
        bool top_known;
        i64 offset;
        // A row of the top buffer is 240 x 4 = 960 bytes, and the division rounds down: 4810 gives
        // 5 and 384959 gives 400. Offset 384960 would be row 401, so it falls back to 80, as do a
        // source before the buffer and an unknown top buffer.
        u32 row;
    } rows[] = {
        {true, 0, 0},         {true, 960 * 5 + 10, 5}, {true, 384959, 400},  {true, 384960, 80},
        {true, 0x100000, 80}, {true, -960, 80},        {false, 960 * 5, 80},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        pica_touch_test_reset();
        if (row.top_known) top_draw();  // outside a recording: the top record
        top_transfer();
        touch_draw();
        // The sum is made in 64 signed bits, so the offset of -960 really lands before the buffer.
        bottom_transfer(u32(i64(top_va) + row.offset));
        EXPECT_EQ(pica_touch.base_row, row.row);
        EXPECT_EQ(pica_touch.sequence, 1u);
    }
}

TEST_F(Touch, ATransferNotBetweenScreensOfTheirWidthDoesNothingHere) {
    top_transfer();
    touch_draw();
    // The source is 320 wide; its height is never looked at.
    pica_on_transfer(touch_va, 320 | 240u << 16, bottom_dims);
    EXPECT_EQ(pica_touch.sequence, 0u);
    // The recording is still open, so the next transfer, of the right width though only 7 high,
    // can swap it in.
    EXPECT_EQ(pica_touch_recording, 1);
    pica_on_transfer(touch_va, 240 | 7u << 16, bottom_dims);
    EXPECT_EQ(pica_touch.sequence, 1u);
}

TEST_F(Touch, AFrameTheRecordingCannotHoldIsLeftOutWithOneLine) {
    one_frame(0x55);
    const std::string before = text(replayed());
    top_transfer();
    // One entry per write fills the recording to exactly its limit, which is still allowed; the
    // next write is the one too many.
    for (u32 i = 0; i < pica_touch_capacity_limit; i++) pica_reg_write_full(0x0C3, i);
    ASSERT_EQ(pica_touch.recording.count, pica_touch_capacity_limit);
    EXPECT_EQ(pica_touch.recording.capacity, pica_touch_capacity_limit);
    testing::internal::CaptureStderr();
    pica_reg_write_full(0x0C3, 1);
    // Comes after the recording was dropped, so it adds nothing and causes no second message.
    touch_draw();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "pica: a touch-screen frame needs more than 4194304 recorded register writes: it is left out (its menus "
              "stay from the frame before)\n");
    EXPECT_EQ(pica_touch_recording, 0);
    EXPECT_EQ(pica_touch.recording.count, 0u);
    bottom_transfer();
    EXPECT_EQ(pica_touch.sequence, 1u) << "the frame before stays the replayed one";
    EXPECT_EQ(text(replayed()), before);
    // The next frame records again.
    one_frame(0x66);
    EXPECT_EQ(pica_touch.sequence, 2u);
    EXPECT_EQ(pica_touch.replay.draws, 1u);
}

TEST_F(Touch, TheSignatureLinesComeWhenTheKeysChange) {
    EnvSwitch on("VXN_EMBR_OVSIG");
    top_draw();  // the top record
    testing::internal::CaptureStderr();
    top_transfer();
    // Three target changes but two different buffers, and the line names each once: 0x18200000 / 8
    // = 0x03040000 and 0x18240000 / 8 = 0x03048000.
    target(touch_va, 320);
    target(touch_va + 0x40000, 320);
    target(touch_va, 320);
    viewport(120, 160);
    texture(0, 0);
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    texture(1, dim_word);
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    bottom_transfer();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said,
              "ovsig: 2 draws, 2 textures: ebdaca1f dc38d7a7\n"
              "ovsig: sent from 1f200000 (pa 18200000), top 03000000; its color buffers: 03040000 03048000\n");
    // The same keys in another order: no lines.
    testing::internal::CaptureStderr();
    top_transfer();
    target(touch_va, 320);
    viewport(120, 160);
    // The two textures of the frame before, drawn the other way round: the comparison that decides
    // on the lines ignores the order.
    texture(1, dim_word);
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    texture(0, 0);
    pica_reg_write_full(pica_reg_draw_arrays, 1);
    bottom_transfer();
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "");
    EXPECT_EQ(view.keys.size(), 2u) << "handed over all the same";
}

TEST_F(Touch, TheUnderLogHasALineForEachTopTransfer) {
    EnvSwitch on("VXN_EMBR_UNDERLOG");
    testing::internal::CaptureStderr();
    top_transfer();
    // Turns "menu 0" into "menu 1" in the second line. The bottom transfer and the 320-wide one
    // add no line, so four transfers give two.
    view.wanted = 1;
    top_transfer();
    bottom_transfer();
    pica_on_transfer(top_va, 320 | 240u << 16, top_dims);  // not the screens' width
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "under: transfer, picture between 0, drawn under 0, menu 0\n"
              "under: transfer, picture between 0, drawn under 0, menu 1\n");
}

TEST_F(Touch, TheEyeLogTellsOfATouchFrameWithNoTopTransferBeforeIt) {
    EnvSwitch log("VXN_EYE_LOG");
    const std::string line = "eyes: the touch screen's picture after a draw taken for a new frame's\n";
    struct Row {
        const char* steps;  // t a top transfer, b a bottom one, r a right-eye transfer, a an abandoned frame
        int lines;
    } rows[] = {{"tb", 0}, {"b", 1}, {"tbb", 1}, {"trb", 0}, {"trab", 1}, {"tbtbb", 1}};
    // A bottom transfer uses up the top transfer before it: in "tbb" the second b has none left
    // and gives the line. In "trab" the abandoned frame takes it away, while in "trb" the right
    // eye's transfer does not.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.steps);
        pica_touch_test_reset();
        pica_eye_test_reset();
        pica_eye_set_fb_eye([](u32) { return fb_eye_answer; });
        testing::internal::CaptureStderr();
        for (const char* p = row.steps; *p; p++) {
            fb_eye_answer = *p == 'r' ? 1 : 0;
            if (*p == 't') top_transfer();
            if (*p == 'r') top_transfer(right_va);
            if (*p == 'b') bottom_transfer();
            if (*p == 'a') top_draw();
        }
        const std::string said = testing::internal::GetCapturedStderr();
        std::string want;
        for (int i = 0; i < row.lines; i++) want += line;
        // The abandoned frame says its own line first.
        if (std::strchr(row.steps, 'a'))
            want =
                "pica: the game leaves its touch screen out of a frame when it falls behind (its menus stay from the "
                "frame before)\n" +
                want;
        EXPECT_EQ(said, want);
    }
}

TEST_F(Touch, DuringAnInBetweenPictureNothingIsRecordedAndOnlyATopTransferActs) {
    EnvSwitch under("VXN_EMBR_UNDERLOG");
    fi_test_reset();
    fi_set_clock(fit::test_clock);
    testing::internal::CaptureStderr();
    fi_set_enabled(true);
    // fi_picture_begin needs a finished frame to work from. The steps after it leave one touch
    // frame in replay and a second, half recorded, so that a change to either would show.
    fit::record_frame({});  // a closed frame for the picture to be made of
    one_frame(0x55);
    top_transfer();
    pica_reg_write_full(0x0C3, 1);
    touch_draw();
    testing::internal::GetCapturedStderr();
    const std::string before = text(recorded()), replay = text(replayed());
    const u32 draws = pica_touch.recording.draws;
    // Clears what the game's own transfers left in the fake, so the lists checked at the end hold
    // the picture's calls alone.
    view = FakeView{};

    const u8* copies = nullptr;
    const FiGxRecord* records = nullptr;
    int count = 0;
    const StateBuffer* state = nullptr;
    ASSERT_EQ(fi_picture_begin(0.5, &copies, &records, &count, &state), 1);
    testing::internal::CaptureStderr();
    // The same kinds of steps that record and swap for the game: a write, a draw, a bottom and a
    // top transfer. The top transfer is the one that acts, with one log line and one reset of the
    // probes.
    pica_reg_write_full(0x0C3, 2);
    touch_draw();
    pica_on_transfer(touch_va, bottom_dims, bottom_dims);
    pica_on_transfer(fi_vram_shift(top_va), top_dims, top_dims);
    const std::string said = testing::internal::GetCapturedStderr();
    fi_picture_end();
    fi_set_enabled(false);

    EXPECT_EQ(said, "under: transfer, picture between 1, drawn under 0, menu 0\n");
    EXPECT_EQ(text(recorded()), before) << "the picture's writes are not the game's";
    EXPECT_EQ(pica_touch.recording.draws, draws);
    EXPECT_EQ(pica_touch_recording, 1) << "the game's recording goes on after the picture";
    EXPECT_EQ(text(replayed()), replay) << "the bottom transfer swapped nothing";
    EXPECT_EQ(pica_touch.sequence, 1u);
    EXPECT_TRUE(view.keys.empty());
    EXPECT_EQ(view.resets, std::vector<int>{1}) << "the picture's top transfer resets the probes";
    EXPECT_TRUE(view.shown.empty());
    fi_test_reset();
}

TEST_F(Touch, TheLeftEyeTellsTheGameViewWhetherThePictureWentIn) {
    view.wanted = 1;
    fb_eye_answer = 0;  // every top transfer a left eye
    top_draw();
    top_transfer();  // no replayed frame yet
    one_frame(0x55);
    top_transfer();  // the picture goes in
    view.wanted = 0;
    top_transfer();
    // One entry per top transfer: no replayed frame yet; the one inside one_frame, whose swap
    // comes after it; then the picture; then none, because it is no longer wanted.
    EXPECT_EQ(view.shown, (std::vector<int>{0, 0, 1, 0}));
    EXPECT_EQ(view.resets, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_TRUE(pica_touch.armed);
}

TEST_F(Touch, TheTopTransferMovesTheFrameStrongestFadeOn) {
    pica_frame_fade = 0.25f;
    top_transfer();
    // 0.25 is exact in binary and is moved without arithmetic, so plain equality holds.
    EXPECT_EQ(pica_touch.previous_fade, 0.25f);
    EXPECT_EQ(pica_frame_fade, 0.0f);
}

TEST_F(Touch, TheRightEyesCopyIsSaidOnceInStereo) {
    stereo_mode = 1;
    view.wanted = 1;
    fb_eye_answer = 0;
    top_draw();
    one_frame(0x55);
    // Kept for comparison: drawing into the right eye must leave the record of the top buffer as
    // it was.
    const PicaFbRecord top = pica_touch.top;
    top_transfer();  // the left eye shows the picture
    ASSERT_TRUE(pica_touch.overlay_shown);
    // The left eye's transfer armed the recording, and a draw now tells which buffer is the right
    // eye's. The transfer below has to come from that same buffer.
    top_draw(right_va);  // the right eye's draw inside the armed recording
    ASSERT_TRUE(pica_touch.right.valid);
    fb_eye_answer = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(top_transfer(right_va), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica: stereoscopic 3D: the touch screen's menus and HUD drawn into the right eye too\n");
    EXPECT_EQ(std::memcmp(&pica_touch.top, &top, sizeof top), 0) << "the top record is put back";
    // The right eye's transfer uses up the arming, so a new left-eye transfer is needed before the
    // menus can go into a right eye again.
    EXPECT_FALSE(pica_touch.armed);
    EXPECT_TRUE(pica_touch.after_right_eye);
    // Without stereo output nothing is drawn into the right eye.
    stereo_mode = 0;
    fb_eye_answer = 0;
    top_transfer();
    top_draw(right_va);
    fb_eye_answer = 1;
    testing::internal::CaptureStderr();
    top_transfer(right_va);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Touch, TheRightEyeGetsTheMenusOnlyInStereoAfterALeftEyeThatHadThem) {
    const std::string said = "pica: stereoscopic 3D: the touch screen's menus and HUD drawn into the right eye too\n";
    // The first row meets all the conditions; each of the others breaks one of them.
    struct Row {
        const char* what;
        int stereo, wanted;
        bool right_draw, touch_between;
        u32 source;
        bool drawn;
    } rows[] = {
        {"stereo", 1, 1, true, false, right_va, true},
        {"one eye shown", 0, 1, true, false, right_va, false},
        {"the left eye had no picture", 1, 0, true, false, right_va, false},
        {"no right-eye draw", 1, 1, false, false, right_va, false},
        {"another source", 1, 1, true, false, right_va + 0x1000, false},
        {"a touch frame between", 1, 1, true, true, right_va, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The message is said once per reset, so without this a row that drew wrongly after the
        // first would stay silent and pass.
        pica_touch_test_reset();
        pica_eye_test_reset();
        pica_view_set_calls(fake_view_calls());
        pica_eye_set_fb_eye([](u32) { return fb_eye_answer; });
        view = FakeView{};
        stereo_mode = row.stereo;
        view.wanted = row.wanted;
        fb_eye_answer = 0;
        top_draw();
        one_frame(0x55);
        top_transfer();
        if (row.right_draw) top_draw(right_va);
        // A touch frame between the two eyes ends the pairing, even though the right eye's buffer
        // has been seen.
        if (row.touch_between) bottom_transfer();
        fb_eye_answer = 1;
        testing::internal::CaptureStderr();
        // The transfer is answered with 1 in all rows, as the right eye's, whether or not the
        // menus were drawn into it.
        EXPECT_EQ(top_transfer(row.source), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.drawn ? said : "");
    }
}

}  // namespace
