// Tunic and cap colours on textures of the game's shapes made here, their
// FNV-1a signatures forged to the table's rows (each step of the hash can be
// undone, so a texture's last word decides its signature): identification,
// the colour keys, the worn tunic, the hue weight, and the recolouring of
// game-sized levels and enlarged replacements on one thread and in bands.
#include "game/extras/tunic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "base/settings.h"
#include "extras_fixture.h"
#include "golden_support.h"
#include "platform/system.h"
#include "tunic_scene.h"

namespace {

namespace fs = std::filesystem;

// Bit 24 marks a colour as chosen, so black (0x1000000) stays distinct from 0, which means no
// colour.
constexpr u32 blue = 0x1000000u | 0x1A5FE0u, red = 0x1000000u | 0xD3203Cu;

// Changes bytes in place. The start value folds in width, height and format, so the same three
// must go to embr_tunic_identify afterwards or the signature no longer matches.
void forge(std::vector<u8>& bytes, u32 w, u32 h, u32 format, u32 signature) {
    tunic_forge(bytes.data(), u32(bytes.size()), tunic_fnv_start(w, h, format), signature);
}

// Greens of several shades with grey blocks, ETC1A4 (caps, body sheets).
std::vector<u8> green_etc(u32 w, u32 h) {
    // The lambda works in block coordinates: in a row of blocks one in seven is grey. The greens
    // lie between about 120 and 137 degrees, where the weight of slot 1 is full.
    return fixture_etc1a4(w, h, [](u32 bx, u32 by) {
        const bool grey = (bx + 2 * by) % 7 == 0;
        return EtcBlock{grey ? rgba(128, 128, 128) : rgba(32 + 16 * (bx % 3), 144 + 16 * (by % 5), 64), 255};
    });
}

// The same as RGBA4 (tunics).
std::vector<u8> green_rgba4(u32 size) {
    // Grey squares of 4 x 4 texels run along the diagonals, one in five, so a recolouring has
    // something it must leave alone next to the greens. Those span roughly 111 to 128 degrees.
    return fixture_rgba4(size, size, [](u32 x, u32 y) {
        return (x / 4 + y / 4) % 5 == 0 ? rgba(128, 128, 128) : rgba(32 + 16 * (x % 3), 160 + 16 * (y % 5), 48);
    });
}

// Hue in degrees from 0 up to 360, or -1 for a grey, which has none. Blue (26, 95, 224) gives (26
// - 95) / 198 + 4 = 3.65, times 60 = 219 degrees. Red (211, 32, 60) gives -9.4, which wraps to
// 350.6.
float hue_of(u32 p) {
    const float r = channel(p, 0), g = channel(p, 1), b = channel(p, 2);
    const float hi = std::max({r, g, b}), lo = std::min({r, g, b}), d = hi - lo;
    if (d == 0) return -1;
    float h = hi == r ? (g - b) / d : hi == g ? (b - r) / d + 2 : (r - g) / d + 4;
    h *= 60;
    return h < 0 ? h + 360 : h;
}

// Measures the shorter way round the circle: 357 and 3 are 354 apart by subtraction but 6 here.
// The -1 of a grey gets no special case; against red's 350.6 it still comes out at 8.4, beyond the
// 6 degrees the tests allow.
float hue_distance(float a, float b) {
    const float d = std::fabs(a - b);
    return std::min(d, 360 - d);
}

// The chosen colours and the worn slot are globals shared by the whole program, so they are
// cleared both before and after a test; a colour left behind would change the next test's results.
class Tunics : public ::testing::Test {
protected:
    void SetUp() override {
        plat::env_unset("VXN_TEXPACK_TRACE");
        embr_tunic_reset_for_test();
        for (int i = 0; i < 3; i++) {
            embr_tunic_colors.tunic[i].store(0);
            embr_tunic_colors.cap[i].store(0);
        }
        embr_tunic_colors.worn.store(0);
    }
    void TearDown() override { SetUp(); }

    // The texture placed in guest memory, decoded as a renderer uploads it.
    static Picture decoded(const std::vector<u8>& bytes, u32 format, u32 w, u32 h) {
        // Placing the bytes is part of the job: embr_tunic_tint gets the game's texture as a guest
        // address, so the later tint calls of a test depend on this having run, and on the forging
        // having come before it.
        fixture_place(bytes);
        Picture p(w, h);
        p.pixels = fixture_decode(fixture_texture_va, format, w, h);
        return p;
    }
    // w and h describe the game's texture in guest memory; the picture being coloured has its own
    // size, which may be larger. The source is left untouched because the result goes to a
    // separate picture.
    static Picture tinted(TunicCode code, u32 format, u32 w, u32 h, const Picture& source) {
        Picture out(source.width, source.height);
        embr_tunic_tint(code, fixture_texture_va, w, h, format, source.pixels.data(), out.pixels.data(), source.width,
                        source.height);
        return out;
    }
};

}  // namespace

TEST_F(Tunics, EveryRowOfTheTableIsKnownByItsForgedSignature) {
    u32 seen = 0;
    for (const TunicRow& row : embr_tunic_table) {
        // Tunics as 64 x 64 RGBA4, caps as 32 x 32 ETC1A4, body sheets at
        // both heights.
        struct Shape {
            u32 w, h, format;
        };
        // Kind 0 is a tunic, 4 a cap and 8 a body sheet, and the expected code is the slot with
        // the kind's bit added: a body sheet of slot 1 is 1 | 8 = 9. A new kind needs its shapes
        // listed here, since an empty list merely counts the row.
        std::vector<Shape> shapes;
        if (row.kind == 0) shapes = {{64, 64, 4}, {16, 16, 13}};
        if (row.kind == 4) shapes = {{32, 32, 13}, {32, 32, 4}};
        if (row.kind == 8) shapes = {{128, 256, 13}, {128, 128, 13}};
        for (const Shape& s : shapes) {
            std::vector<u8> bytes = s.format == 4 ? green_rgba4(s.w) : green_etc(s.w, s.h);
            forge(bytes, s.w, s.h, s.format, row.signature);
            ASSERT_EQ(embr_tunic_signature(bytes.data(), s.w, s.h, s.format), row.signature);
            EXPECT_EQ(embr_tunic_identify(bytes.data(), s.w, s.h, s.format), TunicCode(row.slot | row.kind))
                << std::hex << row.signature << std::dec << " at " << s.w << "x" << s.h << " fmt " << s.format;
            // The same bytes with one more bit set: nothing.
            bytes[0] ^= 1;
            // The steps of the hash can be undone, so one changed bit must give another signature;
            // the 0 also shows that it does not land on a different row.
            EXPECT_EQ(embr_tunic_identify(bytes.data(), s.w, s.h, s.format), 0);
        }
        seen++;
    }
    // Pins the size of the table: adding or removing a row means changing this number too.
    EXPECT_EQ(seen, 53u);
    // The start folds the shape in: the green tunic's bytes at 32 x 32 are
    // another signature.
    std::vector<u8> bytes = green_rgba4(64);
    forge(bytes, 64, 64, 4, 0xdb26ccea);
    EXPECT_EQ(embr_tunic_identify(bytes.data(), 64, 64, 4), 1);
    EXPECT_EQ(embr_tunic_identify(bytes.data(), 32, 32, 4), 0);
}

TEST_F(Tunics, OtherShapesAreRefusedWithoutReadingTheirBytes) {
    // One byte behind each pointer: reading more is an error the sanitizer
    // stops at.
    const struct {
        // Several of these differ from an accepted shape in one respect: 128 x 256 is taken as
        // format 13 but not as 4, 64 x 64 as 4 but not as 12 or 0.
        u32 w, h, format;
    } refused[] = {{128, 64, 13},  {32, 16, 4}, {32, 16, 13},   {128, 256, 4}, {64, 64, 12},
                   {128, 512, 13}, {8, 8, 4},   {256, 256, 13}, {64, 64, 0},   {0, 0, 4}};
    for (const auto& r : refused) {
        auto one = std::make_unique<u8[]>(1);
        EXPECT_EQ(embr_tunic_identify(one.get(), r.w, r.h, r.format), 0) << r.w << "x" << r.h << " fmt " << r.format;
    }
}

TEST_F(Tunics, ColourKeysFollowTheChosenColours) {
    // A key of 0 stands for the game's own colours. Tunic and cap codes give the chosen colour
    // itself, read from the entry at slot - 1.
    EXPECT_EQ(embr_tunic_color_key(1), 0u);
    embr_tunic_colors.tunic[0].store(blue);
    EXPECT_EQ(embr_tunic_color_key(1), blue);
    EXPECT_EQ(embr_tunic_color_key(1 | tunic_kind_cap), 0u);
    EXPECT_EQ(embr_tunic_color_key(2), 0u) << "another slot";
    EXPECT_EQ(embr_tunic_color_key(0), 0u);
    EXPECT_EQ(embr_tunic_color_key(tunic_kind_body), 0u) << "no slot";
    const u32 tunic_only = embr_tunic_color_key(1 | tunic_kind_body);
    // A body sheet depends on two colours, so its key mixes both, modulo 2^32. Blue is 0x11A5FE0;
    // times 31 it is 0x22319C20, and with the top bit 0xA2319C20. The top bit keeps the key away
    // from 0 and from a plain colour's key, which ends at bit 24.
    EXPECT_EQ(tunic_only, ((blue * 31u) ^ 0u) | 0x80000000u);
    embr_tunic_colors.tunic[0].store(0);
    embr_tunic_colors.cap[0].store(blue);
    const u32 cap_only = embr_tunic_color_key(1 | tunic_kind_body);
    // The cap has a different multiplier from the tunic, so the same blue moved from one to the
    // other gives a new key.
    EXPECT_EQ(cap_only, (blue * 0x9E3779B1u) | 0x80000000u);
    EXPECT_NE(cap_only, tunic_only);
    EXPECT_EQ(embr_tunic_color_key(1 | tunic_kind_cap), blue);
    embr_tunic_colors.cap[0].store(0);
    // With neither colour chosen the top bit is left out as well, and the key is 0 again.
    EXPECT_EQ(embr_tunic_color_key(1 | tunic_kind_body), 0u);
    // Black is a colour.
    embr_tunic_colors.tunic[2].store(0x1000000u);
    EXPECT_EQ(embr_tunic_color_key(3), 0x1000000u);
}

TEST_F(Tunics, OnlyATallBodySheetTellsTheWornTunic) {
    // The return value is the code with its slot removed, whatever the height; recording the slot
    // in worn is a side effect that needs both the body kind and a height of 256.
    EXPECT_EQ(embr_tunic_note_worn(2 | tunic_kind_body, 128), tunic_kind_body);
    EXPECT_EQ(embr_tunic_colors.worn.load(), 0);
    EXPECT_EQ(embr_tunic_note_worn(3 | tunic_kind_tunic, 256), tunic_kind_tunic);
    EXPECT_EQ(embr_tunic_note_worn(3 | tunic_kind_cap, 256), tunic_kind_cap);
    EXPECT_EQ(embr_tunic_colors.worn.load(), 0);
    EXPECT_EQ(embr_tunic_note_worn(2 | tunic_kind_body, 256), tunic_kind_body);
    EXPECT_EQ(embr_tunic_colors.worn.load(), 2);
    // A short sheet of slot 3 does not clear or replace the 2 recorded before it.
    EXPECT_EQ(embr_tunic_note_worn(3 | tunic_kind_body, 128), tunic_kind_body);
    EXPECT_EQ(embr_tunic_colors.worn.load(), 2);
}

TEST_F(Tunics, TheHueWeightOfEachSlot) {
    // In the saturation row the hue is 120, a full green, and the delta is 13 / 255 = 0.051, above
    // the 0.02 limit, so its 0 comes from the saturation, 13 / 125 = 0.104.
    const struct {
        int slot;
        u32 pixel;
        float want;
    } cases[] = {
        {1, rgba(40, 200, 60), 1},    // green, 126 degrees
        {1, rgba(200, 200, 40), 0},   // yellow, 60
        {1, rgba(128, 128, 128), 0},  // grey
        {1, rgba(130, 128, 128), 0},  // delta below 0.02
        {1, rgba(112, 125, 112), 0},  // saturation 0.104: at most 0.12
        {2, rgba(30, 90, 220), 1},    // blue, 221
        {2, rgba(40, 200, 60), 0},    // green
        {3, rgba(220, 30, 40), 1},    // red, 357
        {3, rgba(220, 40, 30), 1},    // red, 3 (past 0)
        {3, rgba(230, 150, 30), 0},   // orange, 36
        {3, rgba(30, 90, 220), 0},    // blue
        {7, rgba(220, 30, 40), 1},    // any other slot is red's
    };
    for (const auto& c : cases)
        EXPECT_NEAR(embr_tunic_hue_weight(c.slot, c.pixel), c.want, 1e-4f)
            << "slot " << c.slot << " pixel " << std::hex << c.pixel;
    // The edges are smooth: green at 73 degrees is half way up.
    const float mid = embr_tunic_hue_weight(1, rgba(207, 255, 0));  // hue 71.3
    EXPECT_GT(mid, 0.1f);
    EXPECT_LT(mid, 0.9f);
    // Alpha is not looked at.
    EXPECT_EQ(embr_tunic_hue_weight(1, rgba(40, 200, 60, 0)), embr_tunic_hue_weight(1, rgba(40, 200, 60, 255)));
}

TEST_F(Tunics, ASameSizeRecolouringMovesGreensToTheColourAndKeepsGreysExactly) {
    std::vector<u8> bytes = green_rgba4(64);
    forge(bytes, 64, 64, 4, 0xdb26ccea);
    ASSERT_EQ(embr_tunic_identify(bytes.data(), 64, 64, 4), 1);
    const Picture source = decoded(bytes, 4, 64, 64);
    // No colour: as the game has it.
    EXPECT_EQ(tinted(1, 4, 64, 64, source).pixels, source.pixels);
    embr_tunic_colors.tunic[0].store(blue);
    const Picture out = tinted(1, 4, 64, 64, source);
    u32 moved = 0, kept = 0;
    for (size_t i = 0; i < out.pixels.size(); i++) {
        const u32 s = source.pixels[i], o = out.pixels[i];
        EXPECT_EQ(o >> 24, s >> 24) << "alpha stays";
        // Weights strictly between 0 and 1 blend the old and the new colour, so those pixels get
        // no check beyond their alpha.
        const float w = embr_tunic_hue_weight(1, s);
        if (w == 0) {
            ASSERT_EQ(o, s) << "weight 0 at " << i;
            kept++;
        } else if (w == 1) {
            EXPECT_LT(hue_distance(hue_of(o), hue_of(rgba(0x1A, 0x5F, 0xE0))), 6.0f)
                << std::hex << s << " became " << o;
            moved++;
        }
    }
    // Of the 4096 texels 52 squares of 16, or 832, are generated grey and 3264 green; the limits
    // leave room for the texels the forging alters.
    EXPECT_GT(moved, 3000u);
    EXPECT_GT(kept, 500u);
    // Black recolours too: dark, and no longer green.
    embr_tunic_colors.tunic[0].store(0x1000000u);
    const Picture black = tinted(1, 4, 64, 64, source);
    EXPECT_NE(black.pixels, source.pixels);
    for (size_t i = 0; i < black.pixels.size(); i++)
        if (embr_tunic_hue_weight(1, source.pixels[i]) == 1) {
            // The source greens are generated at 160 or more, so a value under 120 shows that the
            // texel became darker.
            EXPECT_LT(channel(black.pixels[i], 1), 120u) << i;
        }
    // The pictures are written before the golden comparison, so they are there to look at when it
    // fails. The folder is relative to the working directory.
    fs::create_directories("extras-pictures");
    golden_write_png("extras-pictures/tunic-before.png", source.upright(), 64, 64);
    golden_write_png("extras-pictures/tunic-blue.png", out.upright(), 64, 64);
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/tunic-blue.png", out.upright(), 64, 64, "row %u from the top");
}

TEST_F(Tunics, TheBodySheetKeepsItsLowerRowsAndTakesTheCapColourOnlyWhenChosen) {
    std::vector<u8> bytes = green_etc(128, 256);
    forge(bytes, 128, 256, 13, 0xfe92e46b);
    const TunicCode code = embr_tunic_identify(bytes.data(), 128, 256, 13);
    ASSERT_EQ(code, 1 | tunic_kind_body);
    const Picture source = decoded(bytes, 13, 128, 256);
    const auto row_of = [](size_t i) { return u32(i / 128); };  // rows as the decoder delivers them
    // The cap's region in texels of the 128 x 256 sheet: above row 102 and right of an edge that
    // slants from x = 93 at the top to 72 at row 42, then runs straight down. In row 10 the edge
    // is 72 + 21 x 0.75 = 87.75, so x = 90 is cap and x = 80 is tunic. It has to agree with the
    // region embr_tunic_tint uses.
    const auto is_cap = [](u32 x, u32 y) {
        const float yy = y + 0.5f, xx = x + 0.5f;
        return yy < 102 && xx > 72 + 21 * std::max(0.0f, 1 - yy / 42);
    };
    // The tunic's colour stays set while the cap's is added, so the two results differ by the cap
    // colour alone.
    embr_tunic_colors.tunic[0].store(blue);
    const Picture tunic_only = tinted(code, 13, 128, 256, source);
    embr_tunic_colors.cap[0].store(red);
    const Picture both = tinted(code, 13, 128, 256, source);
    u32 cap_moved = 0, tunic_moved = 0;
    for (size_t i = 0; i < source.pixels.size(); i++) {
        const u32 y = row_of(i), x = u32(i % 128);
        // Comes before the weight test because these rows must stay as they are even where they
        // are fully green.
        if (y >= 150) {
            ASSERT_EQ(tunic_only.pixels[i], source.pixels[i]) << "row " << y;
            ASSERT_EQ(both.pixels[i], source.pixels[i]) << "row " << y;
            continue;
        }
        if (embr_tunic_hue_weight(1, source.pixels[i]) < 1) continue;
        if (is_cap(x, y)) {
            EXPECT_EQ(tunic_only.pixels[i], source.pixels[i]) << "no cap colour: the cap stays, " << x << "," << y;
            EXPECT_LT(hue_distance(hue_of(both.pixels[i]), hue_of(rgba(0xD3, 0x20, 0x3C))), 6.0f) << x << "," << y;
            cap_moved++;
        } else {
            EXPECT_LT(hue_distance(hue_of(tunic_only.pixels[i]), hue_of(rgba(0x1A, 0x5F, 0xE0))), 6.0f)
                << x << "," << y;
            // Choosing a cap colour must not alter a pixel outside the cap's region.
            EXPECT_EQ(both.pixels[i], tunic_only.pixels[i]);
            tunic_moved++;
        }
    }
    // Without these minimums the loop could pass by having compared hardly anything.
    EXPECT_GT(cap_moved, 500u);
    EXPECT_GT(tunic_moved, 5000u);
    // Source on the left, both colours on the right, with rows in the decoder's order and not
    // turned upright; the golden picture is stored the same way.
    const Picture pair = [&] {
        Picture p(256, 256);
        for (u32 y = 0; y < 256; y++)
            for (u32 x = 0; x < 128; x++) {
                p.pixels[size_t(y) * 256 + x] = source.pixels[size_t(y) * 128 + x];
                p.pixels[size_t(y) * 256 + 128 + x] = both.pixels[size_t(y) * 128 + x];
            }
        return p;
    }();
    golden_expect(std::string(TDW_GOLDEN_DIR) + "/body-blue-red.png", pair.pixels, 256, 256, "decoded row %u");
}

TEST_F(Tunics, AnEnlargedReplacementKeepsWhatIsNotTheTunicAndTracesEachCall) {
    std::vector<u8> bytes = green_rgba4(32);
    forge(bytes, 32, 32, 4, 0x61b08c70);  // the blue tunic
    ASSERT_EQ(embr_tunic_identify(bytes.data(), 32, 32, 4), 2);
    const Picture game = decoded(bytes, 4, 32, 32);
    // The replacement: the game's texture four times as large, and on it
    // some blue pixels of its own, where the game's texture is grey.
    Picture rep = game.scaled(4);
    embr_tunic_colors.tunic[1].store(0x1000000u | 0x1F8A1C);
    plat::env_set("VXN_TEXPACK_TRACE", "1");
    // The reset follows the change of the variable, the same order as in SetUp.
    embr_tunic_reset_for_test();
    // Two identical calls show that the trace line belongs to the call and is not held back for a
    // texture already told.
    for (int call = 0; call < 2; call++) {
        testing::internal::CaptureStderr();
        Picture out(128, 128);
        embr_tunic_tint(2, fixture_texture_va, 32, 32, 4, rep.pixels.data(), out.pixels.data(), 128, 128);
        const std::string err = testing::internal::GetCapturedStderr();
        // The line goes on with a measurement that varies, so just its beginning is compared.
        EXPECT_EQ(err.rfind("tunic: 128x128 (of 32x32, tunic 2) colored in ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // The sampled weight, worked out here from the game's texture.
        u32 kept = 0;
        for (u32 y = 0; y < 128; y++)
            for (u32 x = 0; x < 128; x++) {
                // Maps the centre of an output pixel to the game's texels: x = 6 gives 6.5 / 4 -
                // 0.5 = 1.125, a mix of texels 1 and 2 with 0.125 of the second. The clamp handles
                // the borders, where x = 0 would give -0.375 and x = 127 would give 31.375.
                const float fx = std::clamp((x + 0.5f) / 4 - 0.5f, 0.0f, 31.0f);
                const float fy = std::clamp((y + 0.5f) / 4 - 0.5f, 0.0f, 31.0f);
                const u32 x0 = u32(fx), y0 = u32(fy), x1 = std::min(x0 + 1, 31u), y1 = std::min(y0 + 1, 31u);
                // The weights are interpolated, not the colours: a weight taken from a blended
                // colour would differ at the edges between green and grey.
                const auto w = [&](u32 xx, u32 yy) { return embr_tunic_hue_weight(2, game.pixels[yy * 32 + xx]); };
                const float ax = fx - x0, ay = fy - y0;
                const float v =
                    (w(x0, y0) * (1 - ax) + w(x1, y0) * ax) * (1 - ay) + (w(x0, y1) * (1 - ax) + w(x1, y1) * ax) * ay;
                // Up to 0.02 the replacement's pixel has to come through bit for bit, not merely
                // close.
                if (v <= 0.02f) {
                    ASSERT_EQ(out.pixels[y * 128 + x], rep.pixels[y * 128 + x]) << x << "," << y;
                    kept++;
                }
            }
        EXPECT_GT(kept, 1000u);
    }
}

TEST_F(Tunics, BandsRunAboveThreeHundredThousandPixelsAndGiveTheSameBytes) {
    std::vector<u8> bytes = green_etc(128, 256);
    forge(bytes, 128, 256, 13, 0xfe92e46b);
    const Picture game = decoded(bytes, 13, 128, 256);
    embr_tunic_colors.tunic[0].store(blue);
    embr_tunic_colors.cap[0].store(red);
    // The code embr_tunic_identify gives for the signature forged above, written out by hand.
    const TunicCode code = 1 | tunic_kind_body;
    // Up to and including 300,000 pixels the caller works alone; beyond that the thread count is
    // the smaller of the processor count and six. 600 x 500 sits on the limit and 601 x 500 =
    // 300,500 is just past it.
    const struct {
        u32 w, h;
        int processors, threads;
    } cases[] = {
        {600, 500, 6, 1},     // exactly 300,000
        {601, 500, 6, 6},     // above
        {601, 500, 3, 3},     // as many as there are processors
        {1024, 1024, 16, 6},  // at most six
        {1024, 1024, 1, 1},   // one processor: every size on the caller
        {601, 500, 2, 2},
    };
    for (const auto& c : cases) {
        Picture rep(c.w, c.h);
        // Enlarges by nearest texel: row 499 of 500 takes 499 x 256 / 500 = 255, the last one, so
        // the index stays inside the game's texture.
        for (u32 y = 0; y < c.h; y++)
            for (u32 x = 0; x < c.w; x++)
                rep.pixels[size_t(y) * c.w + x] = game.pixels[(y * 256 / c.h) * 128 + x * 128 / c.w];
        // The run on one processor is the reference for the banded and the in-place results.
        embr_tunic_set_processors(1);
        std::vector<u32> one(rep.pixels.size());
        embr_tunic_tint(code, fixture_texture_va, 128, 256, 13, rep.pixels.data(), one.data(), c.w, c.h);
        EXPECT_EQ(embr_tunic_last_threads(), 1);
        embr_tunic_set_processors(c.processors);
        std::vector<u32> many(rep.pixels.size());
        embr_tunic_tint(code, fixture_texture_va, 128, 256, 13, rep.pixels.data(), many.data(), c.w, c.h);
        EXPECT_EQ(embr_tunic_last_threads(), c.threads) << c.w << "x" << c.h << " on " << c.processors;
        EXPECT_EQ(many, one) << c.w << "x" << c.h << " on " << c.threads << " threads";
        // Guards the comparisons around it, which would also hold if nothing had been recoloured.
        EXPECT_NE(one, rep.pixels);
        // In place, in bands, the same.
        std::vector<u32> in_place = rep.pixels;
        // Source and destination are the same buffer, so this breaks if a pixel's result comes to
        // depend on its neighbours there, which may already be overwritten.
        embr_tunic_tint(code, fixture_texture_va, 128, 256, 13, in_place.data(), in_place.data(), c.w, c.h);
        EXPECT_EQ(in_place, one);
    }
}

TEST_F(Tunics, WithoutAColourOrASizeOnlyTheCopyIsMade) {
    std::vector<u8> bytes = green_rgba4(64);
    const Picture game = decoded(bytes, 4, 64, 64);
    // The filler value shows that the copy really wrote the output.
    std::vector<u32> out(64 * 64, 0x12345678u);
    embr_tunic_tint(1, fixture_texture_va, 64, 64, 4, game.pixels.data(), out.data(), 64, 64);
    EXPECT_EQ(out, game.pixels);
    // 0 means that no recolouring pass ran; a pass on the caller alone reports 1.
    EXPECT_EQ(embr_tunic_last_threads(), 0);
    embr_tunic_colors.tunic[0].store(blue);
    // A game texture of no width or no height.
    for (const u32 side : {0u, 1u}) {
        std::fill(out.begin(), out.end(), 0x12345678u);
        // The first round has width 0 and height 64, the second width 64 and height 0. The picture
        // to fill is still 64 x 64, so it must be copied in full.
        embr_tunic_tint(1, fixture_texture_va, side ? 64 : 0, side ? 0 : 64, 4, game.pixels.data(), out.data(), 64, 64);
        EXPECT_EQ(out, game.pixels) << side;
        EXPECT_EQ(embr_tunic_last_threads(), 0);
    }
    std::fill(out.begin(), out.end(), 0x12345678u);
    // Blue is still chosen for slot 1 here, so the plain copy follows from the code 0 and not from
    // a missing colour.
    embr_tunic_tint(0, fixture_texture_va, 64, 64, 4, game.pixels.data(), out.data(), 64, 64);
    EXPECT_EQ(out, game.pixels) << "slot 0";
    // In place without a colour: nothing is copied (a buffer of one pixel
    // for 64 x 64 would be read past its end otherwise).
    embr_tunic_colors.tunic[0].store(0);
    auto one = std::make_unique<u32[]>(1);
    one[0] = 7;
    embr_tunic_tint(1, fixture_texture_va, 64, 64, 4, one.get(), one.get(), 64, 64);
    EXPECT_EQ(one[0], 7u);
}
