// The real presentation extras over the Vulkan renderer's uploads
// (lavapipe): a badge of the game's shape recognised (through the game's
// records with the test's own signature) and redrawn for an Xbox device at
// level 0, drawn again after a refresh and a style change; a texture
// forged to the green tunic's signature recoloured at every level and
// uploaded again as the game has it once the colour is taken back; the
// game's font sheet replaced by a pack, its button cells rewritten on the
// GPU after a style change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "content/texpack.h"
#include "game/extras/buttons.h"
#include "game/extras/font.h"
#include "game/extras/font_cells.h"
#include "game/extras/tests/font_fixture.h"
#include "game/extras/tests/renderer_extras.h"
#include "game/extras/textures.h"
#include "gpu/pica/tex.h"
#include "render_vk/textures/cache.h"
#include "test_support.h"
#include "video/input/controls.h"

namespace {

namespace rx = renderer_extras;

constexpr u32 address = 0x14100000;

// As the program registers them (core/calls.cpp).
const PicaVkExtrasCalls real_extras = {
    embr_buttons_recognise,
    embr_buttons_generation,
    embr_buttons_draw,
    embr_buttons_fill_replacement,
    embr_buttons_font_cells,
    embr_tunic_identify,
    [](i32 code) { return i32(embr_tunic_color_key(code)); },
    [](i32 code, u32 a, u32 w, u32 h, u32 f, const u8* in, u8* out, u32 ow, u32 oh) {
        embr_tunic_tint(code, a, w, h, f, reinterpret_cast<const u32*>(in), reinterpret_cast<u32*>(out), ow, oh);
    },
    [](i32 code, u32 h) { embr_tunic_note_worn(code, h); },
};

class PicaVkRealExtras : public PicaVkDeviceTest {
protected:
    void SetUp() override {
        PicaVkDeviceTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(start_quiet(), 0);
        rx::reset();
        input_bindings_reset();
        pica_vk_set_extras_calls(real_extras);
    }
    void TearDown() override {
        pica_vk_set_extras_calls({});
        rx::reset();
        PicaVkDeviceTest::TearDown();
    }
    static void put(const std::vector<u8>& bytes) {
        guest_mem_commit(address, bytes.size());
        std::memcpy(guest_mem_range(address, bytes.size()), bytes.data(), bytes.size());
        guest_mem_mark_written(address, address + u32(bytes.size()));
    }
    static int lookup(u32 size, u32 format, u32 levels) {
        PicaVkTexView v;
        return pica_vk_texture_lookup(address, size, size, i32(format), i32(levels),
                                      pica_vk_tex_bytes(size, size, format, levels), &v);
    }
    static TextureEntry* entry() {
        for (TextureEntry& e : pica_vk_textures)
            if (e.addr == address) return &e;
        return nullptr;
    }
};

}  // namespace

TEST_F(PicaVkRealExtras, ABadgeIsRecognisedRedrawnAndDrawnAgainAfterARefresh) {
    const rx::Records records;
    embr_buttons_set_records({records.badges, nullptr, nullptr});
    testing::internal::CaptureStderr();
    embr_buttons_apply_style(button_style_xbox);
    put(rx::badge_bytes());
    ASSERT_EQ(lookup(rx::badge_size, rx::badge_format, 1), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("embr: button badge 1 ("), std::string::npos) << said;
    TextureEntry* e = entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->button_id, button_id_badge + 1);
    pica_vk_end_batch();
    const std::vector<u8> xbox = rx::expected_badge(address);
    EXPECT_NE(xbox, rx::decoded_bytes(address, rx::badge_format, 32, 32)) << "the redraw changes the badge";
    EXPECT_EQ(read_image(e->image.image, 32, 32, VK_IMAGE_ASPECT_COLOR_BIT, 4), xbox);

    // The same use again: nothing uploaded. After a refresh: uploaded again.
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    ASSERT_EQ(lookup(rx::badge_size, rx::badge_format, 1), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads);
    embr_buttons_refresh();
    ASSERT_EQ(lookup(rx::badge_size, rx::badge_format, 1), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    pica_vk_end_batch();
    // A new style: drawn in it.
    testing::internal::CaptureStderr();
    embr_buttons_apply_style(button_style_playstation);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(lookup(rx::badge_size, rx::badge_format, 1), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 2);
    pica_vk_end_batch();
    const std::vector<u8> playstation = rx::expected_badge(address);
    EXPECT_NE(playstation, xbox);
    EXPECT_EQ(read_image(e->image.image, 32, 32, VK_IMAGE_ASPECT_COLOR_BIT, 4), playstation);
}

TEST_F(PicaVkRealExtras, AForgedTunicIsRecolouredAtEveryLevelAndFollowsItsColour) {
    put(rx::tunic_bytes(2));
    embr_tunic_colors.tunic[0].store(rx::blue);
    ASSERT_EQ(lookup(rx::tunic_size, rx::tunic_format, 2), 0);
    TextureEntry* e = entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tunic_code, 1);
    EXPECT_EQ(u32(e->tunic_key), rx::blue);
    pica_vk_end_batch();
    for (u32 level = 0; level < 2; level++) {
        const u32 s = rx::tunic_size >> level;
        const std::vector<u8> want = rx::expected_tunic(address, level);
        EXPECT_EQ(read_image(e->image.image, s, s, VK_IMAGE_ASPECT_COLOR_BIT, 4, level), want) << "level " << level;
    }
    EXPECT_NE(rx::expected_tunic(address, 0), rx::decoded_bytes(address, rx::tunic_format, 32, 32));
    // The game's own colours again: uploaded again as decoded.
    embr_tunic_colors.tunic[0].store(0);
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    ASSERT_EQ(lookup(rx::tunic_size, rx::tunic_format, 2), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    pica_vk_end_batch();
    EXPECT_EQ(read_image(e->image.image, 32, 32, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              rx::decoded_bytes(address, rx::tunic_format, 32, 32));
}

namespace {

// A texture pack's 2x replacement of the fixture font's sheet: faint alpha
// everywhere (so that the font fill finds every glyph there) and ring-shaped
// button glyphs at the six button cells.
struct FontPack {
    static inline std::vector<u32> pixels;
    static bool active() { return true; }
    static TexpackId lookup(const u8*, u32 w, u32 h, u32, u64, int* pending) {
        *pending = 0;
        return w == 512 && h == 1024 ? 0x5151 : 0;
    }
    static int take(TexpackId id, bool, void** gpu, const u8** rgba, u32* w, u32* h) {
        if (id != 0x5151) return -1;
        *gpu = nullptr;
        *rgba = reinterpret_cast<const u8*>(pixels.data());
        *w = 1024;
        *h = 2048;
        return 1;
    }
    static void touch(TexpackId) {}
};
const PicaTexpackCalls font_pack = {FontPack::active, FontPack::lookup, FontPack::take, FontPack::touch};

std::vector<u32> font_replacement() {
    std::vector<u32> px(1024 * 2048, 0x08FFFFFFu);
    for (int t = 0; t < 6; t++) {
        const int g = fixture_button_glyph + t, cx = (g % 26) * 19 + 1, cy = (g / 26) * 25 + 1;
        for (int i = 0; i < 48; i++)
            for (int j = 0; j < 36; j++) {
                const f32 r = std::hypot(f32(j) + 0.5f - 18, f32(i) + 0.5f - 24) / 36;
                u32 v = r > 0.36f && r < 0.48f ? 0xFF404040u
                        : r < 0.2f             ? 0xC0000000u | u32(0x11 * (t + 1))
                                               : 0x08FFFFFFu;
                if (t >= 4) v = (i < 6 || i >= 42 || j < 5 || j >= 31) && i >= 2 && i < 46 ? 0xFF202020u : 0x08FFFFFFu;
                px[size_t(2047 - (2 * cy + i)) * 1024 + 2 * cx + j] = v;
            }
    }
    return px;
}

struct Rect {
    i32 x, y, w, h;
    std::vector<u8> px;
};
void record_rect(void* user, i32 x, i32 y, i32 w, i32 h, const u8* rgba) {
    static_cast<std::vector<Rect>*>(user)->push_back({x, y, w, h, std::vector<u8>(rgba, rgba + size_t(w) * h * 4)});
}

// A 1024 x 2048 picture with the rectangles written into it, and one
// rectangle cut out of a picture.
std::vector<u8> written(const u8* picture, const std::vector<Rect>& rects) {
    std::vector<u8> out(picture, picture + size_t(1024) * 2048 * 4);
    for (const Rect& r : rects)
        for (i32 i = 0; i < r.h; i++)
            std::memcpy(&out[(size_t(r.y + i) * 1024 + r.x) * 4], &r.px[size_t(i) * r.w * 4], size_t(r.w) * 4);
    return out;
}
std::vector<u8> cut(const std::vector<u8>& picture, const Rect& r) {
    std::vector<u8> out;
    for (i32 i = 0; i < r.h; i++) {
        const u8* row = &picture[(size_t(r.y + i) * 1024 + r.x) * 4];
        out.insert(out.end(), row, row + size_t(r.w) * 4);
    }
    return out;
}

}  // namespace

// The game's font sheet (the fixture font's first sheet, its signature
// accepted) replaced by a pack: a style change rewrites its six button cells
// in the replacement on the GPU and nothing else, without an upload.
TEST_F(PicaVkRealExtras, AStyleChangeRewritesTheFontsSixCellsOnTheGpu) {
    FixtureFont f;
    f.at = 0x15000000;
    fixture_place_font(f);
    const u32 sheet = f.at + fixture_sheet;
    guest_mem_mark_written(sheet, sheet + f.sheet_size);
    std::vector<u64> accepted = {city_hash64(guest_mem_base + sheet, f.sheet_size)};
    embr_font_set_hashes_for_test(&accepted);
    embr_font_reset_for_test();
    embr_font_cells_reset_for_test();
    FontPack::pixels = font_replacement();
    pica_vk_textures_set_texpack(&font_pack);
    testing::internal::CaptureStderr();
    embr_buttons_apply_style(button_style_xbox);
    embr_font_glyphs_frame();  // finds the font
    embr_font_wait_scan_for_test();
    embr_font_glyphs_frame();
    testing::internal::GetCapturedStderr();

    PicaVkTexView v;
    const auto use = [&] {
        return pica_vk_texture_lookup(sheet, 512, 1024, pica_tex_a4, 1, pica_vk_tex_bytes(512, 1024, pica_tex_a4, 1),
                                      &v);
    };
    ASSERT_EQ(use(), 0);
    TextureEntry* e = nullptr;
    for (TextureEntry& t : pica_vk_textures)
        if (t.addr == sheet) e = &t;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->button_id, button_id_font);
    ASSERT_TRUE(e->rep.image);
    ASSERT_EQ(e->rep_width, 1024u);
    pica_vk_end_batch();
    const std::vector<u8> before = read_image(e->rep.image, 1024, 2048, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    // Uploaded whole with the first plan drawn: the face glyphs as the pack
    // has them (the identity layout), L and R lettered "LB" and "RB".
    std::vector<Rect> first;
    ASSERT_EQ(embr_font_write_cells(1024, 2048, record_rect, &first), 1);
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(written(reinterpret_cast<const u8*>(FontPack::pixels.data()), first), before);
    for (int t = 0; t < 4; t++) EXPECT_EQ(first[size_t(t)].px, cut(before, first[size_t(t)])) << t;

    // A and B swapped: the plan changes, the font's generation moves on.
    const i32 generation = embr_font_glyph_generation();
    embr_buttons_layout.store(1 | 0 << 2 | 2 << 4 | 3 << 6);
    embr_font_glyphs_frame();
    ASSERT_EQ(embr_font_glyph_generation(), generation + 1);
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    testing::internal::CaptureStderr();
    ASSERT_EQ(use(), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("pica_vk: the font's button cells drawn again in place (1024x2048"), std::string::npos) << said;
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads);
    pica_vk_end_batch();
    const std::vector<u8> after = read_image(e->rep.image, 1024, 2048, VK_IMAGE_ASPECT_COLOR_BIT, 4);

    std::vector<Rect> rects;
    ASSERT_EQ(embr_font_write_cells(1024, 2048, record_rect, &rects), 1);
    ASSERT_EQ(rects.size(), 6u);
    const std::vector<u8> want = written(before.data(), rects);
    EXPECT_NE(want, before) << "A and B trade pictures";
    size_t differ = 0;
    for (size_t i = 0; i < want.size(); i++) differ += want[i] != after[i];
    EXPECT_EQ(differ, 0u) << "only the six cells are written";
    // A's cell now holds B's picture, as the pack drew it.
    const Rect& a = rects[0];
    const Rect& b = rects[1];
    for (i32 i = 0; i < a.h; i++)
        ASSERT_EQ(std::memcmp(&after[(size_t(a.y + i) * 1024 + a.x) * 4], &before[(size_t(b.y + i) * 1024 + b.x) * 4],
                              size_t(a.w) * 4),
                  0)
            << i;

    pica_vk_textures_set_texpack(nullptr);
    embr_font_set_hashes_for_test(nullptr);
    embr_font_reset_for_test();
    embr_font_cells_reset_for_test();
}
