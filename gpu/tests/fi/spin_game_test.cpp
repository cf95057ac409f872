// In-between pictures of a moving game: the spin test game, run by the
// program at 120 frames a second as a player starts it, moves one triangle
// between its game frames by its vertex program's uniforms. The pictures the
// GX thread makes between its last two frames are taken at the moments 0,
// 0.5 and 1 in turn (VXN_FI_MOMENTS) and written out (VXN_FI_DUMP); the game
// saves its own last two frames. At 0 and 1 a picture is the older and the
// newer frame, pixel for pixel; at 0.5 the triangle lies halfway between
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "boot_run.h"
#include "core/tests/probe.h"
#include "platform/types.h"
#include "spin_scene.h"
#include "testgames/testgames.h"

namespace {

constexpr int W = int(TRI_WIDTH), H = int(TRI_HEIGHT);
constexpr size_t frame_bytes = TRI_TOP_FB_BYTES;

// Where the triangle lies in an RGB8 frame buffer (row 0 the buffer's first
// memory row): every pixel that is not the clear colour.
struct Place {
    int pixels = 0;
    int x0 = W, x1 = -1, y0 = H, y1 = -1;
    double cx = 0, cy = 0;
};

Place place_of(const std::string& fb) {
    Place p;
    if (fb.size() != frame_bytes) return p;
    // The clear colour R 0x20, G 0x30, B 0x40 in memory order B, G, R.
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const size_t i = 3 * (size_t(y) * W + x);
            if (u8(fb[i]) == 0x40 && u8(fb[i + 1]) == 0x30 && u8(fb[i + 2]) == 0x20) continue;
            p.pixels++;
            p.x0 = std::min(p.x0, x), p.x1 = std::max(p.x1, x), p.y0 = std::min(p.y0, y), p.y1 = std::max(p.y1, y);
            p.cx += x, p.cy += y;
        }
    }
    if (p.pixels) p.cx /= p.pixels, p.cy /= p.pixels;
    return p;
}

std::string text_of(const Place& p) {
    return std::to_string(p.pixels) + " pixels in x " + std::to_string(p.x0) + ".." + std::to_string(p.x1) + ", y " +
           std::to_string(p.y0) + ".." + std::to_string(p.y1) + ", centroid (" + std::to_string(p.cx) + ", " +
           std::to_string(p.cy) + ")";
}

// A picture's file: its first line, and the image after it.
struct Dumped {
    std::string header;
    std::string image;
};

Dumped dumped(const BootRun& r, const char* moment) {
    const std::string bytes = probe_read(r.dir / (std::string("pic_") + moment + ".bin"));
    const size_t end = bytes.find('\n');
    if (end == std::string::npos) return {};
    return {bytes.substr(0, end), bytes.substr(end + 1)};
}

// The header's " frame N " word: the game frame the picture drew again.
std::string frame_word(const std::string& header) {
    const size_t at = header.find(" frame ");
    if (at == std::string::npos) return "";
    return header.substr(at, header.find(" picture ") - at);
}

}  // namespace

TEST(SpinGame, InBetweenPicturesMoveTheTriangleBetweenTheGamesFrames) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "spin";
    setup.args = {"--input=none", "--mute", "--fps=120"};
    // The frames as the game draws them: the handheld's own view, which the
    // game view leaves as it is (elsewhere it fits them into the wider view).
    setup.settings = "[General]\nlanguage = 5\noriginal_3ds = true\n";
    // Every pipeline made at once: the Vulkan renderer leaves no draw of the
    // first frames out; every batch finished as it ends: the game's frame
    // buffer holds each picture when the game reads it.
    setup.env = "VXN_FI_MOMENTS=0,0.5,1 VXN_FI_DUMP=pic VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
    const BootRun r = boot_run("spin", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {"game: spin: registered", "game: spin: frames 0000000c",
                                        "game: spin: saved 0008ca00", "game: spin: done"}));
    EXPECT_EQ(boot_find(r, " failed "), r.log.size()) << boot_log_text(r);

    const std::string frames = boot_save(r, "frames.bin");
    ASSERT_EQ(frames.size(), 2 * frame_bytes);
    const std::string older = frames.substr(0, frame_bytes), newer = frames.substr(frame_bytes);
    const Place a = place_of(older), b = place_of(newer);
    // The game itself moved the triangle by one step (window y up is a row
    // nearer the buffer's start).
    ASSERT_GT(a.pixels, 1000) << text_of(a);
    EXPECT_EQ(b.pixels, a.pixels);
    EXPECT_EQ(b.x0 - a.x0, SPIN_STEP_X) << text_of(a) << "; " << text_of(b);
    EXPECT_EQ(a.y0 - b.y0, SPIN_STEP_Y) << text_of(a) << "; " << text_of(b);

    const Dumped at0 = dumped(r, "0.000"), at_half = dumped(r, "0.500"), at1 = dumped(r, "1.000");
    for (const Dumped* d : {&at0, &at_half, &at1}) {
        ASSERT_EQ(d->image.size(), frame_bytes) << "header: " << d->header << "\n" << boot_log_text(r);
        EXPECT_NE(d->header.find("size 240x400 format 1"), std::string::npos) << d->header;
    }
    // The last picture at each moment drew the game's last frame again, with
    // the frame before as its partner.
    EXPECT_FALSE(frame_word(at1.header).empty()) << at1.header;
    EXPECT_EQ(frame_word(at0.header), frame_word(at1.header));
    EXPECT_EQ(frame_word(at_half.header), frame_word(at1.header));

    EXPECT_TRUE(at0.image == older) << "at 0: " << text_of(place_of(at0.image)) << "; the older frame " << text_of(a);
    EXPECT_TRUE(at1.image == newer) << "at 1: " << text_of(place_of(at1.image)) << "; the newer frame " << text_of(b);
    const Place m = place_of(at_half.image);
    const std::string seen = text_of(m) + "; between " + text_of(a) + " and " + text_of(b);
    EXPECT_LE(std::abs(m.pixels - a.pixels), a.pixels / 20) << seen;
    EXPECT_LE(std::abs(m.x0 - (a.x0 + b.x0) / 2.0), 1.0) << seen;
    EXPECT_LE(std::abs(m.x1 - (a.x1 + b.x1) / 2.0), 1.0) << seen;
    EXPECT_LE(std::abs(m.y0 - (a.y0 + b.y0) / 2.0), 1.0) << seen;
    EXPECT_LE(std::abs(m.y1 - (a.y1 + b.y1) / 2.0), 1.0) << seen;
    EXPECT_LE(std::abs(m.cx - (a.cx + b.cx) / 2), 1.0) << seen;
    EXPECT_LE(std::abs(m.cy - (a.cy + b.cy) / 2), 1.0) << seen;
    // Halfway, the picture is neither frame.
    EXPECT_NE(at_half.image, older);
    EXPECT_NE(at_half.image, newer);
}
