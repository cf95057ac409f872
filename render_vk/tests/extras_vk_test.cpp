// The real presentation extras over the Vulkan renderer's uploads
// (lavapipe): a badge of the game's shape recognised (through the game's
// records with the test's own signature) and redrawn for an Xbox device at
// level 0, drawn again after a refresh and a style change; a texture
// forged to the green tunic's signature recoloured at every level and
// uploaded again as the game has it once the colour is taken back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "game/extras/tests/renderer_extras.h"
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
