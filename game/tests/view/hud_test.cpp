// The HUD in the wide view: its questions by state, the places and their
// defaults, the stacked heights on the view's fake clock, the touch-screen
// pieces' slots and places, the place beside a split menu, and the in-play
// stage frame by frame: the corner placement and the hearts' size, the
// slide table's settling and its slid pieces landing where they stood
// settled, the known pieces, the hearts row's vertical and horizontal
// places, the counters and the hidden places.
#include "game/view/hud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/settings.h"
#include "game/view/wide.h"
#include "platform/system.h"
#include "view_fixture.h"

namespace {

constexpr u32 sig_heart = 0x12340001, sig_gauge = 0x12340002, sig_other = 0x12340003;

struct Placed {
    f32 sx, sy, ox, oy;
};

class HudTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        plat::env_unset("VXN_EMBR_HUD_ON_TOP");
        embr_hud_reset_for_test();
    }
    // A piece at a box, its class values its own centre, in a 16:9 view.
    static HudPiece piece(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1, f32 hs_y = 0.9375f) {
        const f32 cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        return HudPiece{x0, x1, y0, y1, cx, cy, 1, 1, cy, cx, signature, 16, 16, 0, 4, 0, 1, hs_y, 1, 1, false};
    }
    static int place(const HudPiece& p, Placed* out) {
        return embr_hud_place_piece(p, &out->sx, &out->sy, &out->ox, &out->oy);
    }
    // The next game frame.
    static void next_frame() { embr_wide_frame_reset(0); }
    static void places(int hearts, int gleams, int items, int counters) {
        apply_settings([&](EMBR::Settings& s) {
            s.hud_hearts = hearts;
            s.hud_gleams = gleams;
            s.hud_items = items;
            s.hud_counters = counters;
        });
    }
    // A touch-screen box in touch pixels as the command processor's clip
    // box {x0, x1, y0, y1}.
    static void touch_box(f32 tx0, f32 tx1, f32 ty0, f32 ty1, f32 box[4]) {
        box[0] = (240 - ty1) / 120 - 1;
        box[1] = (240 - ty0) / 120 - 1;
        box[2] = (320 - tx1) / 160 - 1;
        box[3] = (320 - tx0) / 160 - 1;
    }
};

TEST_F(HudTest, TheQuestionsByState) {
    set_keys({});
    EXPECT_EQ(embr_hud_mode(), 0);
    EXPECT_EQ(embr_hud_state_none(), 1);
    EXPECT_EQ(embr_hud_rules_apply(), 0);
    set_keys({embr_key_play});
    EXPECT_EQ(embr_hud_mode(), 1);
    EXPECT_EQ(embr_hud_state_none(), 0);
    EXPECT_EQ(embr_hud_rules_apply(), 1);
    EXPECT_EQ(embr_hud_on_top(), 1);
    set_keys({0x11111111});
    EXPECT_EQ(embr_hud_mode(), 1) << "a menu not split";
    set_keys({0xa9d6226e});
    EXPECT_EQ(embr_hud_mode(), 2);
    EXPECT_EQ(embr_hud_on_top(), 0);
    set_keys({embr_key_file_select, 0xa9d6226e});
    EXPECT_EQ(embr_hud_mode(), 0) << "the file select";
    EXPECT_EQ(embr_hud_rules_apply(), 1);
    set_keys({0x823d81bf});
    EXPECT_EQ(embr_hud_mode(), 1);
    set_keys({embr_key_play, embr_key_dim});
    EXPECT_EQ(embr_hud_on_top(), 0) << "the pause's dim";
    set_keys({embr_key_play});
    apply_settings([](EMBR::Settings& s) { s.show_hud = false; });
    EXPECT_EQ(embr_hud_on_top(), 0);
    EXPECT_EQ(embr_hud_hidden(), 1);
    apply_settings([](EMBR::Settings&) {});
    embr_3ds_mode = true;
    EXPECT_EQ(embr_hud_mode(), 0);
    EXPECT_EQ(embr_hud_on_top(), 0);
    EXPECT_EQ(embr_hud_state_none(), 0);
    embr_3ds_mode = false;
    plat::env_set("VXN_EMBR_HUD_ON_TOP", "0");
    embr_hud_reset_for_test();
    EXPECT_EQ(embr_hud_on_top(), 0);
    plat::env_unset("VXN_EMBR_HUD_ON_TOP");
}

TEST_F(HudTest, TheHeartsSizeAppliesWhereTheWorldIsShown) {
    apply_settings([](EMBR::Settings& s) { s.hearts_size = 0.3f; });  // clamped to 0.5
    struct Case {
        std::vector<u32> keys;
        f32 want;
    } cases[] = {{{}, 0.5f},
                 {{embr_key_play}, 0.5f},
                 {{0x823d81bf}, 0.5f},
                 {{0x11111111}, 0.5f},
                 {{embr_key_file_select, 0x11111111}, 1},
                 {{0x7a9729cc}, 1}};
    for (const Case& c : cases) {
        embr_state_set_frame_keys(c.keys.data(), int(c.keys.size()), false);
        EXPECT_EQ(embr_hud_hearts_size(), c.want);
    }
    embr_scene_exempt.store(true);
    set_keys({embr_key_play});
    EXPECT_EQ(embr_hud_hearts_size(), 1) << "the exempt scene in play";
    set_keys({});
    EXPECT_EQ(embr_hud_hearts_size(), 0.5f);
    embr_scene_exempt.store(false);
    embr_3ds_mode = true;
    EXPECT_EQ(embr_hud_hearts_size(), 1);
    embr_3ds_mode = false;
}

TEST_F(HudTest, AStoredPlaceOutsideTheRangeReadsAsTheDefault) {
    for (int i = 0; i < 4; i++) embr_setting_hud_places[i].store(7);
    EXPECT_EQ(embr_hud_place(embr_hud_hearts), 0);
    EXPECT_EQ(embr_hud_place(embr_hud_gleams), 3);
    EXPECT_EQ(embr_hud_place(embr_hud_items), 2);
    EXPECT_EQ(embr_hud_place(embr_hud_counters), 1);
    embr_setting_hud_places[0].store(-1);
    EXPECT_EQ(embr_hud_place(embr_hud_hearts), -1);
    embr_setting_hud_places[0].store(-2);
    EXPECT_EQ(embr_hud_place(embr_hud_hearts), 0);
    EXPECT_EQ(embr_hud_place(4), -1);
    EXPECT_EQ(embr_hud_place(-1), -1);
    // So does the settings file's.
    const std::string path = ::testing::TempDir() + "hud_places.ini";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("[General]\nhud_hearts = 7\nhud_gleams = 4\n", f);
    std::fclose(f);
    EMBR::Settings s = EMBR::settings_defaults();
    settings_parse(s, path.c_str());
    EMBR::ApplySettings(s);
    EXPECT_EQ(embr_hud_place(embr_hud_hearts), 0);
    EXPECT_EQ(embr_hud_place(embr_hud_gleams), 4);
    std::remove(path.c_str());
}

TEST_F(HudTest, TheHeightsStackInAPlaceForAQuarterSecond) {
    places(0, 0, 2, 1);
    embr_hud_set_height(embr_hud_hearts, 0.2f);
    fake_now += 0.1;
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_gleams), 0.2f + 1.0f / 24, 1e-6f);
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_gleams), 0.2416667f, 1e-6f);
    EXPECT_EQ(embr_hud_stack_before(embr_hud_hearts), 0);
    EXPECT_EQ(embr_hud_stack_before(embr_hud_items), 0) << "another place";
    fake_now += 0.2;
    EXPECT_EQ(embr_hud_stack_before(embr_hud_gleams), 0) << "0.3 s after the hearts were seen";
    embr_hud_set_height(embr_hud_hearts, 0.2f);
    embr_hud_set_height(embr_hud_gleams, 0.1f);
    places(0, 0, 2, 0);
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_counters), 0.3f + 2.0f / 24, 1e-6f);
    embr_hud_set_height(embr_hud_hearts, 0);
    embr_hud_set_height(embr_hud_hearts, -1);
    embr_hud_set_height(7, 1);
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_counters), 0.3f + 2.0f / 24, 1e-6f) << "nothing else set";
}

TEST_F(HudTest, TheTouchScreensItemButtonsAndCurrency) {
    set_keys({embr_key_play});
    f32 box[4];
    touch_box(269, 309, 52, 92, box);  // centred on (289, 72), 40 x 40
    EXPECT_EQ(embr_hud_item_slot(0x55555555, box), 1);
    touch_box(269, 309, 117, 157, box);
    EXPECT_EQ(embr_hud_item_slot(0x55555555, box), 2);
    touch_box(229, 269, 52, 92, box);  // centred 40 to the left
    EXPECT_EQ(embr_hud_item_slot(0x55555555, box), -1);
    touch_box(234, 274, 52, 92, box);  // 35 to the left
    EXPECT_EQ(embr_hud_item_slot(0x55555555, box), 1);
    touch_box(255, 322, 52, 92, box);  // 67 wide
    EXPECT_EQ(embr_hud_item_slot(0x55555555, box), -1);
    touch_box(289, 289.4f, 52, 92, box);  // too thin
    EXPECT_EQ(embr_hud_item_slot(0x55555555, box), -1);
    touch_box(269, 309, 52, 92, box);
    set_keys({embr_key_play, 0xa98b17d5});
    EXPECT_EQ(embr_hud_item_slot(0x55555555, box), -1) << "a key that keeps the buttons";
    set_keys({embr_key_play});
    places(0, 3, -1, 1);
    EXPECT_EQ(embr_hud_item_slot(0x55555555, box), -1) << "the items hidden";
    // The currency in the screen's top right.
    touch_box(260, 310, 5, 30, box);
    EXPECT_EQ(embr_hud_item_slot(0xf897ddec, box), 0);
    EXPECT_EQ(embr_hud_item_slot(0x7a9729cc, box), 0);
    places(0, -1, 2, 1);
    EXPECT_EQ(embr_hud_item_slot(0xf897ddec, box), -1) << "the gleams hidden";
    EXPECT_EQ(embr_hud_item_factor(1), 0.6f);
    EXPECT_EQ(embr_hud_item_factor(2), 0.6f);
    EXPECT_EQ(embr_hud_item_factor(0), 0);
    f32 band[4];
    ASSERT_EQ(embr_hud_band(band), 1);
    EXPECT_EQ(band[0], 0);
    EXPECT_NEAR(band[1], 0.15833333f, 1e-7f);
}

TEST_F(HudTest, TheTouchScreensPiecesPlaces) {
    embr_view_aspect.store(1.7777778f);  // hs (1, 0.9375), ha (1, 1)
    const f32 d = 0.9375f, f = 0.045f * d;
    places(0, 3, 2, 1);
    f32 x = 0, y = 0;
    embr_hud_place_item(1, nullptr, 0.2f, 0.3f, &x, &y);
    EXPECT_NEAR(x, 0.96666664f - 0.29000002f + 0.12500001f - 0.1f, 1e-5f);
    EXPECT_NEAR(y, 0.21f * d + f - 1, 1e-5f) << "the upper right";
    embr_hud_place_item(2, nullptr, 0.2f, 0.3f, &x, &y);
    EXPECT_NEAR(y, f - 1, 1e-5f);
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_counters), 0, 1e-6f) << "the items' height at their place";
    places(0, 3, 1, 1);
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_counters), 0.29000002f + 1.0f / 24, 1e-6f);
    // Lower left, under the hearts and gleams stacked there.
    places(3, 3, 3, 1);
    embr_hud_set_height(embr_hud_hearts, 0.2f);
    embr_hud_set_height(embr_hud_gleams, 0.1f);
    embr_hud_place_item(1, nullptr, 0.2f, 0.3f, &x, &y);
    EXPECT_NEAR(x, 0.3f + 2.0f / 24 - 0.96666664f + 0.12500001f - 0.1f, 1e-5f);
    EXPECT_NEAR(y, 0.21f * d + 1 - f - 0.36f * d, 1e-5f);
    // The currency: upper middle, under the hearts.
    places(1, 1, 2, 1);
    embr_hud_place_item(0, nullptr, 0.1f, 0.4f, &x, &y);
    EXPECT_NEAR(x, 0.96666664f - (0.2f + 1.0f / 24) - 0.1f, 1e-5f);
    EXPECT_NEAR(y, -0.2f, 1e-5f);
    places(0, 3, 2, 1);
    embr_hud_place_item(0, nullptr, 0.1f, 0.4f, &x, &y);
    EXPECT_NEAR(x, -0.96666664f, 1e-5f) << "lower left, no hearts there";
    EXPECT_NEAR(y, 1 - f - 0.4f, 1e-5f);
    places(0, 4, 2, 1);
    embr_hud_place_item(0, nullptr, 0.1f, 0.4f, &x, &y);
    EXPECT_NEAR(y, -0.2f, 1e-5f) << "lower middle";
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_gleams), 0, 1e-6f);
    places(4, 4, 2, 1);
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_items), 0, 1e-6f) << "the items elsewhere";
}

TEST_F(HudTest, APieceBesideASplitMenu) {
    apply_settings([](EMBR::Settings& s) { s.panel_scale = 1.0f; });
    embr_view_aspect.store(1.7777778f);
    f32 s = 0, oy = 0, ox = 0;
    set_keys({0x11111111});
    EXPECT_EQ(embr_hud_touch_follow(&s, &oy, &ox), 0) << "no split";
    // Side +1 (the picture at the view's left): the split's scale 0.63742
    // and the picture at 51.16, 219.90 with scales 0.57368 and 0.53782.
    set_keys({0xa9d6226e});
    ASSERT_EQ(embr_hud_touch_follow(&s, &oy, &ox), 1);
    EXPECT_NEAR(s, 0.85f * 0.63742f, 1e-4f);
    EXPECT_NEAR(oy, -0.40107f, 1e-3f);
    EXPECT_NEAR(ox, -0.11945f, 1e-3f);
    // In mode 2 a middle-third piece follows it.
    const HudPiece p = piece(0, -0.1f, 0.1f, -0.1f, 0.1f);
    Placed o;
    ASSERT_EQ(place(p, &o), 1);
    EXPECT_NEAR(o.sx, s, 1e-6f);
    EXPECT_NEAR(o.sy, 0.9375f * s, 1e-6f);
    EXPECT_NEAR(o.ox, ox, 1e-6f);
    EXPECT_NEAR(o.oy, oy, 1e-6f);
    // Unless the picture has the full-view dim.
    embr_wide_note_full_view_dim(0);
    ASSERT_EQ(place(p, &o), 1);
    EXPECT_EQ(o.sx, 1);
    EXPECT_EQ(o.ox, 0);
}

TEST_F(HudTest, TheHeartsCornerShrinksTowardTheHudAreasCorner) {
    apply_settings([](EMBR::Settings& s) { s.hearts_size = 0.7f; });
    set_keys({embr_key_play});
    // Untextured: no slide table, the corner at once.
    const HudPiece p = piece(0, 0.7f, 0.9f, 0.6f, 0.9f, 0.6944444f);
    Placed o;
    ASSERT_EQ(place(p, &o), 1);
    EXPECT_NEAR(o.sx, 0.7f, 1e-6f);
    EXPECT_NEAR(o.sy, 0.4861111f, 1e-6f);
    EXPECT_NEAR(o.ox, -0.3f, 1e-6f) << "no row measured before";
    EXPECT_NEAR(o.oy, 0.5138889f, 1e-6f);
    // The next frame the row's top stands 1/30 below the HUD area's top.
    next_frame();
    ASSERT_EQ(place(p, &o), 1);
    EXPECT_NEAR(0.9f * o.sx + o.ox, 1 - 1.0f / 30, 1e-5f);
    // The hearts' height for stacking: the row's 0.2, at its size.
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_gleams), 0, 1e-6f) << "the gleams lower left";
    places(0, 0, 2, 1);
    EXPECT_NEAR(embr_hud_stack_before(embr_hud_gleams), 0.7f * 0.2f + 1.0f / 24, 1e-5f);
}

TEST_F(HudTest, HiddenPlacesDropTheirPieces) {
    set_keys({embr_key_play});
    const HudPiece heart = piece(0, 0.7f, 0.9f, 0.6f, 0.9f);
    const HudPiece counter = piece(0, 0.8f, 0.95f, -0.9f, -0.6f);
    Placed o;
    places(-1, 3, 2, 1);
    for (int f = 0; f < 3; f++, next_frame()) EXPECT_EQ(place(heart, &o), 3);
    places(0, 3, 2, -1);
    for (int f = 0; f < 3; f++, next_frame()) EXPECT_EQ(place(counter, &o), 3);
    places(0, 3, 2, 1);
    EXPECT_EQ(place(counter, &o), 3) << "the counters' first frame";
    next_frame();
    EXPECT_EQ(place(counter, &o), 1);
}

TEST_F(HudTest, TheCountersStandInTheirPlaceAfterTheirFirstFrame) {
    set_keys({embr_key_play});
    const HudPiece counter = piece(0, 0.8f, 0.95f, -0.9f, -0.6f);
    Placed o;
    places(0, 3, 2, 1);
    ASSERT_EQ(place(counter, &o), 3);
    next_frame();
    ASSERT_EQ(place(counter, &o), 1);
    // Upper middle: centred along y, at the top.
    EXPECT_NEAR((-0.9f + -0.6f) / 2 * o.sy + o.oy, 0, 1e-5f);
    EXPECT_NEAR(0.95f * o.sx + o.ox, 0.95f, 1e-5f);
    // Lower left, over the gleams stacked there.
    places(0, 3, 2, 3);
    embr_hud_set_height(embr_hud_gleams, 0.1f);
    next_frame();
    ASSERT_EQ(place(counter, &o), 1);
    EXPECT_NEAR(0.8f * o.sx + o.ox, -0.95f + 0.1f + 1.0f / 24, 1e-5f);
    EXPECT_NEAR(-0.6f * o.sy + o.oy, 0.9f * 0.9375f + 0.0625f, 1e-5f) << "mirrored to the left";
}

TEST_F(HudTest, APieceSettlesOnThe20thStableUpdateInARow) {
    set_keys({embr_key_play});
    const HudPiece p = piece(sig_heart, 0.7f, 0.9f, 0.6f, 0.9f);
    Placed o;
    // The first update makes the entry; twenty in a row within 0.008 settle it.
    ASSERT_EQ(place(p, &o), 1);
    const HudSlideEntry* e = embr_hud_slides();
    ASSERT_EQ(e[0].signature, sig_heart);
    for (int i = 1; i <= 20; i++) {
        next_frame();
        HudPiece q = p;
        q.cx += (i % 2 ? 0.007f : -0.007f) * 0.5f;  // within 0.008 of the last
        ASSERT_EQ(place(q, &o), 1);
        EXPECT_EQ(e[0].settled, i == 20) << "update " << i;
    }
    // A gap of three frames starts the count over.
    embr_hud_reset_for_test();
    ASSERT_EQ(place(p, &o), 1);
    for (int i = 1; i <= 19; i++) {
        next_frame();
        place(p, &o);
    }
    for (int i = 0; i < 3; i++) next_frame();
    place(p, &o);
    EXPECT_FALSE(e[0].settled);
    EXPECT_EQ(e[0].stable, 0);
    // A move of 0.008 does too.
    embr_hud_reset_for_test();
    place(p, &o);
    next_frame();
    place(p, &o);
    next_frame();
    HudPiece moved = p;
    moved.cx += 0.008f;
    place(moved, &o);
    EXPECT_EQ(e[0].stable, 0);
}

// Settles the piece in the hearts row and returns its placement on a
// settled frame.
Placed settle(const HudPiece& p) {
    Placed o{};
    for (int i = 0; i < 25; i++) {
        embr_wide_frame_reset(0);
        EXPECT_EQ(embr_hud_place_piece(p, &o.sx, &o.sy, &o.ox, &o.oy), 1);
    }
    EXPECT_TRUE(embr_hud_slides()[0].settled);
    return o;
}

TEST_F(HudTest, ASettledPieceDrawnNearItsPlaceIsNotSlidAndFartherIs) {
    set_keys({embr_key_play});
    const HudPiece p = piece(sig_heart, 0.7f, 0.9f, 0.6f, 0.9f);
    // Each from a fresh settling: a piece drawn off its place widens the
    // row's measured extent for the frames after it.
    auto shifted = [&](f32 d, Placed* settled, Placed* o) {
        embr_hud_reset_for_test();
        *settled = settle(p);
        HudPiece q = p;
        q.x0 += d, q.x1 += d, q.cx += d;
        embr_wide_frame_reset(0);
        return place(q, o);
    };
    Placed settled, o;
    ASSERT_EQ(shifted(0.01f, &settled, &o), 1);
    EXPECT_NEAR(o.ox, settled.ox, 1e-6f) << "0.01 away: drawn where the game drew it";
    ASSERT_EQ(shifted(0.02f, &settled, &o), 1);
    EXPECT_NEAR(o.ox, settled.ox - 0.02f * o.sx, 1e-6f) << "0.02 away: slid back";
}

// A slid piece lands where the settled piece of its signature stood, in an
// upper and a lower place alike, slid either way.
TEST_F(HudTest, ASlidPieceLandsWhereItStoodSettled) {
    for (int hearts : {0, 3}) {
        for (f32 d : {0.02f, -0.02f}) {
            SCOPED_TRACE(testing::Message() << "place " << hearts << ", slid by " << d);
            embr_view_reset_for_test();
            embr_view_set_clock([] { return fake_now; });
            places(hearts, 3, 2, 1);
            set_keys({embr_key_play});
            const HudPiece p = piece(sig_heart, 0.6f, 0.8f, 0.6f, 0.9f);
            const Placed settled = settle(p);
            HudPiece q = p;
            q.x0 += d, q.x1 += d, q.cx += d;
            Placed o;
            embr_wide_frame_reset(0);
            ASSERT_EQ(place(q, &o), 1);
            for (f32 x : {q.x0, q.x1})
                EXPECT_NEAR(x * o.sx + o.ox, (x - d) * settled.sx + settled.ox, 1e-5f) << "the piece's edge " << x;
            // The row is measured where the piece stood, so the next frame
            // places it the same.
            embr_wide_frame_reset(0);
            ASSERT_EQ(place(q, &o), 1);
            EXPECT_NEAR(q.x1 * o.sx + o.ox, p.x1 * settled.sx + settled.ox, 1e-5f);
            // In the lower place the row's bottom stands 0.044 above the
            // area's.
            if (hearts == 3) {
                EXPECT_NEAR(p.x0 * settled.sx + settled.ox, -1 + 0.044f * settled.sx, 1e-5f);
            }
        }
    }
}

TEST_F(HudTest, ANewPieceBesideTheSettledOnesIsKnownAndOneFarOffIsNot) {
    set_keys({embr_key_play});
    settle(piece(sig_heart, 0.6f, 0.8f, 0.6f, 0.9f));
    EXPECT_EQ(embr_hud_known(sig_heart, -0.5f, -0.4f, -0.5f, -0.4f), 1) << "its own signature";
    EXPECT_EQ(embr_hud_known(sig_other, 0.62f, 0.82f, 0.6f, 0.92f), 1) << "within the union and 0.03";
    EXPECT_EQ(embr_hud_known(sig_other, 0.62f, 0.9f, 0.6f, 0.92f), 0);
    EXPECT_EQ(embr_hud_known(sig_other, 0.1f, 0.2f, 0.85f, 0.9f), 1) << "no settled piece at the edge";
    // A left piece not known keeps to the left edge in its third.
    Placed o;
    embr_wide_frame_reset(0);
    const HudPiece far = piece(sig_other, 0.1f, 0.3f, 0.5f, 0.7f);
    ASSERT_EQ(place(far, &o), 1);
    EXPECT_EQ(o.sx, 1);
    EXPECT_NEAR(o.oy, 1 - 0.9375f, 1e-6f);
    EXPECT_EQ(o.ox, 0);
    // Thirty frames unseen, the settled piece is forgotten.
    for (int i = 0; i < 30; i++) embr_wide_frame_reset(0);
    EXPECT_EQ(embr_hud_known(sig_other, 0.62f, 0.9f, 0.6f, 0.92f), 1);
}

TEST_F(HudTest, TheHeartsRowIsCentredOrMirroredInTheMiddleAndRightPlaces) {
    set_keys({embr_key_play});
    const HudPiece p = piece(0, 0.7f, 0.9f, 0.6f, 0.9f);
    Placed o;
    for (int hearts : {1, 2}) {
        embr_hud_reset_for_test();
        apply_settings([&](EMBR::Settings& s) {
            s.hud_hearts = hearts;
            s.hearts_size = 1.0f;
        });
        place(p, &o);
        next_frame();
        ASSERT_EQ(place(p, &o), 1);
        const f32 left = 0.9f * o.sy + o.oy, right = 0.6f * o.sy + o.oy;
        if (hearts == 1) {
            EXPECT_NEAR(left + right, 0, 1e-5f) << "centred";
        } else {
            EXPECT_NEAR(right, -(1 - 0.9375f) - 0.9f * 0.9375f, 1e-5f) << "mirrored";
        }
    }
}

TEST_F(HudTest, TheBoxLineNamesThePiecesPlacement) {
    set_keys({embr_key_play});
    HudPiece p = piece(0x00abcdef, 0.7f, 0.9f, 0.6f, 0.9f);
    p.log = true;
    Placed o;
    testing::internal::CaptureStderr();
    ASSERT_EQ(place(p, &o), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(log.rfind("uidbg: box x 0.700..0.900 y 0.600..0.900 w 1.0..1.0 scale ", 0), 0u) << log;
    EXPECT_NE(log.find(" key 00abcdef "), std::string::npos) << log;
    EXPECT_NE(log.find("(slid 0.000 size 0.700)"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    // With the uniforms switch, each program's uniforms once.
    plat::env_set("VXN_EMBR_UIDBG_UNI", "1");
    testing::internal::CaptureStderr();
    next_frame();
    place(p, &o);
    next_frame();
    place(p, &o);
    const std::string uni = testing::internal::GetCapturedStderr();
    plat::env_unset("VXN_EMBR_UIDBG_UNI");
    const std::string dump = lines_of(uni, "uidbg: shader ");
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1) << dump;
    EXPECT_NE(dump.find(" c0(0 0 0 0) c1("), std::string::npos);
    EXPECT_NE(dump.find(" c95("), std::string::npos);
    EXPECT_NE(dump.find(" bool 0000 int0 00000000\n"), std::string::npos);
}

}  // namespace
