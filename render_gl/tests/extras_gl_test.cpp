// The real presentation extras over the OpenGL renderer's uploads (Mesa's
// llvmpipe through a surfaceless EGL context, in this process): a badge of
// the game's shape recognised (through the game's records with the test's
// own signature) and redrawn for an Xbox device at level 0, drawn again
// after a refresh and a style change; a texture forged to the green
// tunic's signature recoloured at every level and uploaded again as the
// game has it once the colour is taken back. Skips where no context can be
// made.
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "egl_contexts.h"
#include "game/extras/tests/renderer_extras.h"
#include "gpu/pica/pica_regs.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/targets.h"
#include "render_gl/textures.h"
#include "video/input/controls.h"

namespace {

using namespace pglfn;
namespace rx = renderer_extras;

// These tests run texture uploads through the real extras and read the resulting pixels back from
// OpenGL. The suite creates the contexts, the renderer and the guest memory once; each test then
// starts from cleared registers and an empty texture cache. A test writes its texture with put(),
// has it uploaded through use(), and compares level_pixels() with an image computed separately by
// the renderer_extras helpers. The upload counter shows whether a later use() uploaded again or
// took the texture from the cache.
constexpr u32 vram_va = 0x1F000000, vram_pa = 0x18000000;

// Set once for the suite and read by each test; without a renderer the tests skip and show the
// captured messages.
bool started = false;
std::string why_not;
PFNGLGETTEXIMAGEPROC get_tex_image;
PFNGLGETTEXLEVELPARAMETERIVPROC get_level_param;

// As the program registers them (core/calls.cpp), over no texture pack.
PicaGlUploadCalls real_calls() {
    PicaGlUploadCalls c{pica_texpack_calls_or_none(nullptr), {}};
    // The entries are matched to the record by position, so their order must follow its
    // declaration. The lambdas only adapt types, such as pixel bytes to 32-bit words.
    c.extras = {
        embr_buttons_recognise,
        embr_buttons_generation,
        embr_buttons_draw,
        embr_buttons_fill_replacement,
        embr_tunic_identify,
        [](i32 code) { return i32(embr_tunic_color_key(code)); },
        [](i32 code, u32 a, u32 w, u32 h, u32 f, const u8* in, u8* out, u32 ow, u32 oh) {
            embr_tunic_tint(code, a, w, h, f, reinterpret_cast<const u32*>(in), reinterpret_cast<u32*>(out), ow, oh);
        },
        [](i32 code, u32 h) { embr_tunic_note_worn(code, h); },
    };
    return c;
}

class PicaGlRealExtras : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite setup can run again in one process, for example when tests are repeated, and
        // the contexts and memory reservation must not be made twice.
        static bool tried = false;
        if (tried) return;
        tried = true;
        // This has to be set before the contexts exist, because Mesa reads it while starting up.
        plat::env_set("MESA_SHADER_CACHE_DISABLE", "true");
        testing::internal::CaptureStderr();
        if (egl_contexts_make() == 0) {
            // The host must be in place before pica_gl_init, which works through its callbacks.
            pica_gl_set_host(egl_contexts_host());
            started = pica_gl_init() == 0;
        }
        why_not = testing::internal::GetCapturedStderr();
        if (!started) return;
        get_tex_image = reinterpret_cast<PFNGLGETTEXIMAGEPROC>(eglGetProcAddress("glGetTexImage"));
        get_level_param =
            reinterpret_cast<PFNGLGETTEXLEVELPARAMETERIVPROC>(eglGetProcAddress("glGetTexLevelParameteriv"));
        EXPECT_EQ(guest_mem_reserve(), 0);
        guest_mem_commit(vram_va, 0x100000);
    }
    void SetUp() override {
        if (!started) GTEST_SKIP() << "no OpenGL renderer here: " << why_not;
        std::memset(&pica_regs, 0, sizeof pica_regs);
        pica_gl_reset();
        pica_gl_textures_forget_for_test();
        rx::reset();
        input_bindings_reset();
        // The record is a fixture member because the renderer is given its address, which must
        // stay valid until TearDown takes it back.
        calls_ = real_calls();
        pica_gl_textures_set_calls(&calls_);
    }
    void TearDown() override {
        // GoogleTest still calls TearDown after a skip in SetUp, and without a context there would
        // be nothing to clean up or query.
        if (!started) return;
        pica_gl_textures_set_calls(nullptr);
        rx::reset();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    static void put(const std::vector<u8>& bytes) {
        std::memcpy(guest_mem_range(vram_va, bytes.size()), bytes.data(), bytes.size());
    }
    // Unit 0's registers for the texture at the start of VRAM; its texture.
    static u32 use(u32 size, u32 format, u32 largest) {
        // The address register counts in units of 8 bytes, so 0x18000000 is written as 0x03000000.
        pica_regs.reg[0x085] = vram_pa / 8;
        pica_regs.reg[0x082] = size << 16 | size;
        pica_regs.reg[0x08E] = format;
        // The number of the largest mipmap level goes in from bit 16: 0 means one level, 1 means
        // two.
        pica_regs.reg[0x084] = largest << 16;
        return pica_gl_texture(0, nullptr);
    }
    static std::vector<u8> level_pixels(u32 texture, u32 level) {
        // Reading through unit 7 leaves the binding of unit 0, which use() sets up, as it was.
        pica_gl_active_unit(7);
        glBindTexture(GL_TEXTURE_2D, texture);
        GLint w = 0, h = 0;
        get_level_param(GL_TEXTURE_2D, GLint(level), GL_TEXTURE_WIDTH, &w);
        get_level_param(GL_TEXTURE_2D, GLint(level), GL_TEXTURE_HEIGHT, &h);
        std::vector<u8> out(size_t(w) * size_t(h) * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // A level that does not exist reports a size of 0 and gives an empty result instead of a
        // read.
        if (!out.empty()) get_tex_image(GL_TEXTURE_2D, GLint(level), GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }

    PicaGlUploadCalls calls_{};
};

}  // namespace

TEST_F(PicaGlRealExtras, ABadgeIsRecognisedRedrawnAndDrawnAgainAfterARefresh) {
    const rx::Records records;
    embr_buttons_set_records({records.badges, nullptr, nullptr});
    // Capture starts before the style is applied and ends after the upload, so the recognition
    // message is caught wherever in between it is printed.
    testing::internal::CaptureStderr();
    embr_buttons_apply_style(button_style_xbox);
    put(rx::badge_bytes());
    const u32 t = use(rx::badge_size, rx::badge_format, 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("embr: button badge 1 ("), std::string::npos) << said;
    ASSERT_EQ(pica_gl_texture_entries().size(), 1u);
    EXPECT_EQ(pica_gl_texture_entries()[0].button, button_id_badge + 1);
    const std::vector<u8> xbox = rx::expected_badge(vram_va);
    // If the redraw equalled the plain decoded badge, the pixel comparison below would also pass
    // with no redraw at all.
    EXPECT_NE(xbox, rx::decoded_bytes(vram_va, rx::badge_format, 32, 32)) << "the redraw changes the badge";
    EXPECT_EQ(level_pixels(t, 0), xbox);

    const u64 uploads = pica_gl_counts.texture_uploads.load();
    use(rx::badge_size, rx::badge_format, 0);
    // Nothing has changed since the first use, so the count must stay the same. This makes the
    // later increases meaningful.
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads);
    embr_buttons_refresh();
    use(rx::badge_size, rx::badge_format, 0);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 1) << "drawn again after the refresh";
    testing::internal::CaptureStderr();
    embr_buttons_apply_style(button_style_playstation);
    testing::internal::GetCapturedStderr();
    use(rx::badge_size, rx::badge_format, 0);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 2);
    // The expected image is computed again because it depends on the current style. The pixels are
    // read from the texture name returned by the first use, so the new upload must have gone into
    // that same texture.
    const std::vector<u8> playstation = rx::expected_badge(vram_va);
    EXPECT_NE(playstation, xbox);
    EXPECT_EQ(level_pixels(t, 0), playstation);
}

TEST_F(PicaGlRealExtras, AForgedTunicIsRecolouredAtEveryLevelAndFollowsItsColour) {
    put(rx::tunic_bytes(2));
    // The colour is set before the first use, so the very first upload is already recoloured and
    // the entry's key holds this colour.
    embr_tunic_colors.tunic[0].store(rx::blue);
    const u32 t = use(rx::tunic_size, rx::tunic_format, 1);
    ASSERT_EQ(pica_gl_texture_entries().size(), 1u);
    EXPECT_EQ(pica_gl_texture_entries()[0].tunic, 1);
    EXPECT_EQ(u32(pica_gl_texture_entries()[0].tunic_key), rx::blue);
    for (u32 level = 0; level < 2; level++)
        EXPECT_EQ(level_pixels(t, level), rx::expected_tunic(vram_va, level)) << "level " << level;
    EXPECT_NE(rx::expected_tunic(vram_va, 0), rx::decoded_bytes(vram_va, rx::tunic_format, 32, 32));
    // A colour of 0 means no recolouring. The guest's bytes are untouched, so the one further
    // upload is caused by the colour alone and must bring back the plain decoded pixels.
    embr_tunic_colors.tunic[0].store(0);
    const u64 uploads = pica_gl_counts.texture_uploads.load();
    use(rx::tunic_size, rx::tunic_format, 1);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 1);
    EXPECT_EQ(level_pixels(t, 0), rx::decoded_bytes(vram_va, rx::tunic_format, 32, 32));
}
