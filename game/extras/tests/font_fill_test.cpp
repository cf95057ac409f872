// A texture pack's font repaired: a 512 x 1024 A4 sheet of the game's shape
// made here in the PICA's tiled order (through the GPU module's own tiling)
// with a few glyphs, replacements at 2 and 4 times its size that lack some
// of them, and the outline levels of a replacement's alpha.
#include "game/extras/font_fill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/extras/font.h"
#include "gpu/pica/tiles.h"
#include "platform/system.h"

namespace {

constexpr u32 sheet_w = 512, sheet_h = 1024;

struct GameSheet {
    std::vector<u8> bytes = std::vector<u8>(sheet_w * sheet_h / 2, 0);
    void set(u32 x, u32 y, u32 v) {
        const u64 i = pica_tiled_index(x, y, sheet_w);
        u8& b = bytes[i / 2];
        b = i & 1 ? u8((b & 0x0F) | v << 4) : u8((b & 0xF0) | v);
    }
    // Cell t's 18 x 24 glyph area all at v, or a plus of value v.
    void flat(u32 t, u32 v) {
        for (u32 r = 0; r < 24; r++)
            for (u32 c = 0; c < 18; c++) set(19 * (t % 26) + 1 + c, 25 * (t / 26) + 1 + r, v);
    }
    void plus(u32 t, u32 v) {
        for (u32 k = 3; k < 21; k++) {
            set(19 * (t % 26) + 1 + 9, 25 * (t / 26) + 1 + k, v);
            set(19 * (t % 26) + 1 + k % 18, 25 * (t / 26) + 1 + 12, v);
        }
    }
};

// The cells the tests' sheet has glyphs in.
constexpr u32 outline_cell = 3, body_cell = 30, plus_cell = 57, kept_cells[] = {100, 1039};

GameSheet game() {
    GameSheet g;
    g.flat(outline_cell, 8);
    g.flat(body_cell, 15);
    g.plus(plus_cell, 12);
    for (u32 t : kept_cells) g.plus(t, 15);
    return g;
}

struct Replacement {
    u32 q, width, height;
    std::vector<u32> px;
    explicit Replacement(u32 scale, u32 fill = 0x00FFFFFFu)
        : q(scale), width(sheet_w * scale), height(sheet_h * scale), px(size_t(width) * height, fill) {}
    // Pixel (c, r) of cell t's area at this scale (r counting texel rows as
    // stored, so image rows from the bottom).
    u32& at(u32 t, u32 c, u32 r) {
        return px[size_t(height - 1 - q * (25 * (t / 26) + 1) - r) * width + q * (19 * (t % 26) + 1) + c];
    }
    // The cell drawn (a mark at its middle, where any sampling finds it).
    void draw(u32 t) {
        for (u32 r = 0; r < 24 * q; r++)
            for (u32 c = 0; c < 18 * q; c++) at(t, c, r) = 0xC0FFFFFFu;
    }
};

struct Fill {
    std::vector<u32> out;
    std::string said;
};
Fill fill(const GameSheet& g, const Replacement& r) {
    Fill f{r.px, ""};
    testing::internal::CaptureStderr();
    embr_font_sheet_fill(g.bytes.data(), sheet_w, sheet_h, r.px.data(), f.out.data(), r.width, r.height);
    f.said = testing::internal::GetCapturedStderr();
    return f;
}

std::string lacks(size_t n, int of) {
    return "embr: the texture pack's font lacks " + std::to_string(n) + " of the game's " + std::to_string(of) +
           " characters: drawn from the game's own (";
}

class FontFill : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"VXN_EMBR_NO_FONTFILL", "VXN_EMBR_NO_FONTOUTLINE"}) plat::env_unset(v);
        embr_font_fill_reset_for_test();
    }
    void TearDown() override { SetUp(); }
};

}  // namespace

TEST_F(FontFill, AReplacementWithEveryGlyphIsLeftAsItIs) {
    const GameSheet g = game();
    Replacement r(4);
    for (u32 t : {outline_cell, body_cell, plus_cell, kept_cells[0], kept_cells[1]}) r.draw(t);
    const Fill f = fill(g, r);
    EXPECT_EQ(f.out, r.px);
    EXPECT_EQ(f.said, "");
}

TEST_F(FontFill, AReplacementOfUnequalFactorsIsLeftAlone) {
    const GameSheet g = game();
    std::vector<u32> rep(1024 * 1024, 0), out = rep;
    testing::internal::CaptureStderr();
    embr_font_sheet_fill(g.bytes.data(), sheet_w, sheet_h, rep.data(), out.data(), 1024, 1024);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, rep);
    // Another game texture size is no font sheet either.
    std::vector<u32> r2(1024 * 2048, 0), o2 = r2;
    embr_font_sheet_fill(g.bytes.data(), 256, 1024, r2.data(), o2.data(), 1024, 2048);
    EXPECT_EQ(o2, r2);
}

TEST_F(FontFill, MissingGlyphsTheGameLacksTooDrawNothing) {
    const GameSheet g = game();
    Replacement r(2);
    for (u32 t : {outline_cell, body_cell, plus_cell, kept_cells[0], kept_cells[1]}) r.draw(t);
    // The replacement has nothing in cells 0, 1, 2, 500 ...: nor has the game.
    const Fill f = fill(g, r);
    EXPECT_EQ(f.out, r.px);
    EXPECT_EQ(f.said, "");
}

TEST_F(FontFill, TheMissingGlyphsAreDrawnFromTheGamesAtBothScales) {
    const GameSheet g = game();
    for (u32 q : {2u, 4u}) {
        SCOPED_TRACE(q);
        embr_font_fill_reset_for_test();
        Replacement r(q);
        for (u32 t : kept_cells) r.draw(t);
        Fill f = fill(g, r);
        EXPECT_EQ(f.said.rfind(lacks(3, 5), 0), 0u) << f.said;
        EXPECT_EQ(f.said.substr(f.said.size() - 5), " ms)\n") << f.said;
        // The flat outline area near the game's outline level, the body near
        // opaque, both black; the cells the pack had and everything outside
        // the missing cells as they were.
        Replacement filled(q);
        filled.px = f.out;
        const u32 mid_c = 9 * q, mid_r = 12 * q;
        EXPECT_EQ(filled.at(outline_cell, mid_c, mid_r), 136u << 24);
        EXPECT_EQ(filled.at(body_cell, mid_c, mid_r), 255u << 24);
        EXPECT_EQ(filled.at(plus_cell, 9 * q + q / 2, mid_r) & 0xFFFFFF, 0u);
        EXPECT_GT(filled.at(plus_cell, 9 * q + q / 2, mid_r) >> 24, 200u);  // on the plus's bar (12 of 15)
        EXPECT_EQ(filled.at(plus_cell, 2 * q, 2 * q) >> 24, 0u);            // far from it
        // The edges fade: the glyph's area ends in zero texels beyond it.
        EXPECT_LT(filled.at(outline_cell, 0, mid_r) >> 24, 136u);
        size_t changed_outside = 0;
        Replacement mask(q, 0);
        for (u32 t : {outline_cell, body_cell, plus_cell})
            for (u32 rr = 0; rr < 24 * q; rr++)
                for (u32 c = 0; c < 18 * q; c++) mask.at(t, c, rr) = 1;
        for (size_t i = 0; i < f.out.size(); i++) changed_outside += !mask.px[i] && f.out[i] != r.px[i];
        EXPECT_EQ(changed_outside, 0u);
    }
}

TEST_F(FontFill, OneThreadAndSixGiveTheSameBytes) {
    const GameSheet g = game();
    Replacement r(4);
    std::vector<u32> outs[2];
    int i = 0;
    for (int processors : {1, 12}) {
        embr_font_fill_set_processors_for_test(processors);
        outs[i++] = fill(g, r).out;
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_NE(outs[0], r.px);
}

TEST_F(FontFill, OnlyTheFirstFourFillsOfARunSaySo) {
    const GameSheet g = game();
    Replacement r(2);
    for (int n = 1; n <= 6; n++) {
        SCOPED_TRACE(n);
        const Fill f = fill(g, r);
        EXPECT_NE(f.out, r.px);  // every fill draws
        if (n <= 4)
            EXPECT_EQ(f.said.rfind(lacks(5, 5), 0), 0u) << f.said;
        else
            EXPECT_EQ(f.said, "");
    }
}

TEST_F(FontFill, TheNoFillSwitchKeepsTheReplacement) {
    plat::env_set("VXN_EMBR_NO_FONTFILL", "1");
    embr_font_fill_reset_for_test();
    Replacement r(2);
    const Fill f = fill(game(), r);
    EXPECT_EQ(f.out, r.px);
    EXPECT_EQ(f.said, "");
}

TEST_F(FontFill, TheCubicWeights) {
    // The B-spline at Q = 2: phase 0 lies a quarter texel before the
    // source texel's centre, phase 1 a quarter after.
    const std::vector<CubicWeight> b = embr_font_cubic_weights(2, 1, 0);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].first, -2);
    EXPECT_EQ(b[1].first, -1);
    const f32 bspline_quarter = (3 * 0.015625f - 6 * 0.0625f + 4) / 6;  // k(0.25)
    EXPECT_NEAR(b[0].weights[2], bspline_quarter, 1e-6f);
    EXPECT_NEAR(b[1].weights[1], bspline_quarter, 1e-6f);
    for (u32 q : {1u, 2u, 3u, 4u, 8u})
        for (const auto& t : {embr_font_cubic_weights(q, 1, 0), embr_font_cubic_weights(q, 1.0f / 3, 1.0f / 3)})
            for (const CubicWeight& w : t)
                EXPECT_NEAR(w.weights[0] + w.weights[1] + w.weights[2] + w.weights[3], 1.0f, 1e-5f) << q;
    // Mitchell-Netravali at 0 and 1: (6 - 2B) / 6 and B / 6, with B = 1/3
    // 8/9 and 1/18.
    const std::vector<CubicWeight> one = embr_font_cubic_weights(1, 1.0f / 3, 1.0f / 3);
    EXPECT_EQ(one[0].first, -1);
    EXPECT_NEAR(one[0].weights[1], 8.0f / 9, 1e-6f);
    EXPECT_NEAR(one[0].weights[0], 1.0f / 18, 1e-6f);
    EXPECT_NEAR(one[0].weights[2], 1.0f / 18, 1e-6f);
    EXPECT_NEAR(one[0].weights[3], 0.0f, 1e-6f);
}

TEST_F(FontFill, TheUpscaleReadsNothingBeyondTheGlyph) {
    std::vector<f32> flat(18 * 24, 1.0f);
    const std::vector<f32> up = embr_font_resample_cell(flat, 3, embr_font_cubic_weights(3, 1, 0));
    ASSERT_EQ(up.size(), 54u * 72);
    EXPECT_NEAR(up[36 * 54 + 27], 1.0f, 1e-5f);
    EXPECT_LT(up[36 * 54 + 0], 0.9f);  // the zero texels past the left edge
    EXPECT_LT(up[0], up[36 * 54 + 0]);
}

namespace {
// A replacement whose alpha is mostly one level: count pixels at level,
// a few at 0 and 255 and the rest spread.
std::vector<u8> pixels_at(u32 level, size_t count, size_t at_level) {
    std::vector<u8> p(count * 4, 0x80);
    for (size_t i = 0; i < count; i++) p[i * 4 + 3] = u8(i < at_level ? level : i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : 30);
    return p;
}
}  // namespace

TEST_F(FontFill, TheOutlineLevelIsBroughtToTheGames) {
    const u64 game_hash = 0xd8373a57facba0eaull, other_hash = 0x6e6bee6b031136f8ull;
    // At 136 already: kept.
    std::vector<u8> p = pixels_at(136, 10000, 2000);
    std::vector<u8> copy = p;
    testing::internal::CaptureStderr();
    embr_font_pack_outline(game_hash, p.data(), 10000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(p, copy);
    // At 200: 200 to 136, 0 and 255 kept, 30 scaled with the lower part and
    // 220 with the upper.
    p = pixels_at(200, 10000, 2000);
    p[2000 * 4 + 3] = 220;
    copy = p;
    testing::internal::CaptureStderr();
    embr_font_pack_outline(other_hash, p.data(), 10000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "embr: the texture pack's font: its letters' outline brought to the game's (200 to 136 of 255)\n");
    for (size_t i = 0; i < 10000; i++) {
        const u8 a = copy[i * 4 + 3];
        const u8 want = a == 200   ? 136
                        : a == 0   ? 0
                        : a == 255 ? 255
                        : a == 30  ? u8((30 * 136 + 100) / 200)
                        : a == 220 ? u8(136 + (119 * 20 + 27) / 55)
                                   : 0;
        ASSERT_EQ(p[i * 4 + 3], want) << i;
        ASSERT_EQ(p[i * 4], copy[i * 4]);  // the colour stays
    }
}

TEST_F(FontFill, AnOutlineLevelWithoutAClearPeakOrOfAnotherTextureStays) {
    // Fewer than one pixel in 500 at the most frequent level in 48..239.
    std::vector<u8> p(10000 * 4, 0);
    for (size_t i = 0; i < 19; i++) p[i * 4 + 3] = 200;
    std::vector<u8> copy = p;
    embr_font_pack_outline(0xd8373a57facba0eaull, p.data(), 10000);
    EXPECT_EQ(p, copy);
    p = pixels_at(200, 10000, 2000);
    copy = p;
    embr_font_pack_outline(0x1234, p.data(), 10000);
    EXPECT_EQ(p, copy);
    plat::env_set("VXN_EMBR_NO_FONTOUTLINE", "1");
    embr_font_fill_reset_for_test();
    embr_font_pack_outline(0xd8373a57facba0eaull, p.data(), 10000);
    EXPECT_EQ(p, copy);
}
