// The texture cache, the samplers and the draw-data stream on Mesa's
// llvmpipe through surfaceless EGL contexts, in this process (the renderer
// starts once for the whole program). Skips where no context can be made.
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "egl_contexts.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vs.h"
#include "gpu/pica/pica_vtx.h"
#include "gpu/pica/tex.h"
#include "gpu/view/pica_view.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"
#include "render_gl/stream.h"
#include "render_gl/targets.h"
#include "render_gl/textures.h"

namespace {

using namespace pglfn;

// The texture registers hold physical addresses, while guest_mem_range takes virtual ones; unit()
// moves between the two by the difference of these bases.
constexpr u32 vram_va = 0x1F000000;
constexpr u32 vram_pa = 0x18000000;

// Stays false where no context could be made or the renderer refused to start. SetUp then skips
// the case and shows why_not, which holds what the failed start printed to stderr.
bool started = false;
std::string why_not;

// The read-backs the renderer itself never needs.
PFNGLGETTEXIMAGEPROC get_tex_image;
PFNGLGETTEXLEVELPARAMETERIVPROC get_level_param;
PFNGLGETTEXPARAMETERIVPROC get_tex_param;
PFNGLGETSAMPLERPARAMETERIVPROC get_sampler_i;
PFNGLGETSAMPLERPARAMETERFVPROC get_sampler_f;
PFNGLGETINTEGER64I_VPROC get_integer64_i;
PFNGLGETBUFFERSUBDATAPROC get_buffer;

// eglGetProcAddress returns one generic function pointer type, so the caller names the real type
// and must match it to the name.
template <typename F>
F proc(const char* name) {
    return reinterpret_cast<F>(eglGetProcAddress(name));
}

// All cases share one running renderer and one guest memory. What keeps them independent is SetUp,
// which clears the registers, the caches and the hooks before each of them.
class PicaGlTextures : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // GoogleTest runs the suite setup again for each round of a repeated run, so this static
        // keeps the contexts, the renderer and the guest memory from being set up twice.
        static bool tried = false;
        if (tried) return;
        tried = true;
        // Has to come before the contexts are made, as Mesa reads its environment when it starts
        // up.
        plat::env_set("MESA_SHADER_CACHE_DISABLE", "true");
        testing::internal::CaptureStderr();
        const int made = egl_contexts_make();
        if (made == 0) {
            // The renderer gets its contexts through the host calls, so they are handed over
            // before pica_gl_init.
            pica_gl_set_host(egl_contexts_host());
            started = pica_gl_init() == 0;
        }
        why_not = testing::internal::GetCapturedStderr();
        // Without a renderer the read-back pointers stay null and no guest memory is committed;
        // nothing uses either, because SetUp skips every case.
        if (!started) return;
        get_tex_image = proc<PFNGLGETTEXIMAGEPROC>("glGetTexImage");
        get_level_param = proc<PFNGLGETTEXLEVELPARAMETERIVPROC>("glGetTexLevelParameteriv");
        get_tex_param = proc<PFNGLGETTEXPARAMETERIVPROC>("glGetTexParameteriv");
        get_sampler_i = proc<PFNGLGETSAMPLERPARAMETERIVPROC>("glGetSamplerParameteriv");
        get_sampler_f = proc<PFNGLGETSAMPLERPARAMETERFVPROC>("glGetSamplerParameterfv");
        get_integer64_i = proc<PFNGLGETINTEGER64I_VPROC>("glGetInteger64i_v");
        get_buffer = proc<PFNGLGETBUFFERSUBDATAPROC>("glGetBufferSubData");
        EXPECT_EQ(guest_mem_reserve(), 0);
        // VRAM for the texture cases, 6 MiB, and below it 2 MiB of FCRAM from 0x14000000, which
        // covers the vertex buffers placed at 0x14100000. An address used by a case has to fall in
        // one of the two.
        guest_mem_commit(vram_va, 0x600000);
        guest_mem_commit(0x14000000, 0x200000);
    }
    void SetUp() override {
        // A skip here keeps the case's body from running, but TearDown still runs, which is why it
        // checks started as well.
        if (!started) GTEST_SKIP() << "no OpenGL renderer here: " << why_not;
        std::memset(&pica_regs, 0, sizeof pica_regs);
        pica_input.imm_draw = 0;
        pica_gl_reset();  // no targets from an earlier case
        ASSERT_EQ(pica_gl_on_gx_thread(), 1);
        // Several cases count cache entries from zero or expect a first upload, so textures made
        // by an earlier case must be gone.
        pica_gl_textures_forget_for_test();
        pica_gl_textures_set_calls(nullptr);
        // The stream cases rely on starting at offset 0 in region 0 with no draw block to reuse.
        pica_gl_stream_forget_for_test();
        pica_gl_stream_set_wait(nullptr);
    }
    void TearDown() override {
        if (!started) return;
        // The calls passed in point to a local of the case, so they are taken out before the next
        // case can use the cache.
        pica_gl_textures_set_calls(nullptr);
        pica_gl_stream_set_wait(nullptr);
        // GL keeps an error until it is asked for, so one raised anywhere in the case, by the
        // renderer or by a read-back, fails it here.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // Unit u's registers for a texture at a VRAM address.
    static void unit(u32 u, u32 address, u32 width, u32 height, u32 format, u32 largest = 0, u32 param = 0) {
        // Register numbers by unit, since the three units do not lie at one regular distance: a is
        // the address, s the size, f the format, l the largest level and p the sampling
        // parameters.
        static constexpr u32 a[3] = {0x085, 0x095, 0x09D}, s[3] = {0x082, 0x092, 0x09A}, f[3] = {0x08E, 0x096, 0x09E},
                             l[3] = {0x084, 0x094, 0x09C}, p[3] = {0x083, 0x093, 0x09B};
        // Addresses are stored in units of 8 bytes: vram_va + 0x1000 becomes physical 0x18001000
        // and is stored as 0x3000200. Only VRAM addresses come out right, so the case for a bad
        // address writes the register itself.
        pica_regs.reg[a[u]] = (address - vram_va + vram_pa) / 8;
        // Width in the upper half and height in the lower: 32 by 16 is 0x00200010.
        pica_regs.reg[s[u]] = width << 16 | height;
        pica_regs.reg[f[u]] = format;
        pica_regs.reg[l[u]] = largest << 16;
        pica_regs.reg[p[u]] = param;
    }
    static std::vector<u8> random_bytes(size_t n, u32 seed) {
        // The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on
        // each run and platform.
        std::mt19937 rng(seed);
        std::vector<u8> v(n);
        for (u8& b : v) b = u8(rng());
        return v;
    }
    static void put(u32 address, const std::vector<u8>& bytes) {
        // Writes guest memory directly and tells the cache nothing, so a texture already in use
        // notices the change only when the cache next hashes its bytes. The whole range must be
        // committed.
        std::memcpy(guest_mem_range(address, bytes.size()), bytes.data(), bytes.size());
    }
    static std::vector<u8> level_pixels(u32 texture, u32 level) {
        // Binds on unit 7, away from the units 0 to 2 that the cases look up and the units 5 and 6
        // of the buffer textures, so reading back does not disturb their bindings.
        pica_gl_active_unit(7);
        glBindTexture(GL_TEXTURE_2D, texture);
        GLint w = 0, h = 0;
        get_level_param(GL_TEXTURE_2D, GLint(level), GL_TEXTURE_WIDTH, &w);
        get_level_param(GL_TEXTURE_2D, GLint(level), GL_TEXTURE_HEIGHT, &h);
        // GL reports a width and height of 0 for a level that was not made, so the result is then
        // empty and a comparison with real pixels fails. Otherwise it is 4 bytes a texel in RGBA
        // order.
        std::vector<u8> out(size_t(w) * size_t(h) * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        if (!out.empty()) get_tex_image(GL_TEXTURE_2D, GLint(level), GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }
    static std::vector<u8> decoded(u32 address, u32 format, u32 w, u32 h) {
        std::vector<u8> out(size_t(w) * h * 4);
        // The expected pixels come straight from the software decoder, one 32-bit texel each, in
        // the same tight layout that level_pixels returns.
        pica_tex_decode(address, format, w, h, reinterpret_cast<u32*>(out.data()));
        return out;
    }
    static int max_level(u32 texture) {
        pica_gl_active_unit(7);
        glBindTexture(GL_TEXTURE_2D, texture);
        GLint v = -1;
        get_tex_param(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, &v);
        return v;
    }
    static std::vector<u8> buffer_bytes(u32 buffer, u32 offset, u32 n) {
        std::vector<u8> out(n);
        // Where the draw buffer stays mapped, its bytes are read through the mapping. Other
        // buffers, and a draw buffer mapped per draw, are read by GL through the copy-read target,
        // which leaves the vertex, index and uniform bindings alone.
        if (buffer == pgl.draw_buffer && pgl.draw_map) {
            std::memcpy(out.data(), static_cast<u8*>(pgl.draw_map) + offset, n);
        } else {
            glBindBuffer(GL_COPY_READ_BUFFER, buffer);
            get_buffer(GL_COPY_READ_BUFFER, offset, n, out.data());
        }
        return out;
    }
    template <typename T>
    static T buffer_value(u32 buffer, u32 offset) {
        T v;
        const std::vector<u8> b = buffer_bytes(buffer, offset, sizeof v);
        // Copied rather than cast, so T needs no particular alignment within the bytes.
        std::memcpy(&v, b.data(), sizeof v);
        return v;
    }
};

TEST_F(PicaGlTextures, A256TextureWithLargestLevel8Gets6LevelsEachDecodedFromItsBytes) {
    // The size of six levels together, at 4 bytes a texel: 262144 + 65536 + 16384 + 4096 + 1024 +
    // 256 = 349440.
    const u32 bytes = pica_gl_tex_bytes(256, 256, 0, 6);
    put(vram_va, random_bytes(bytes, 1));
    // A largest level of 8 asks for nine levels, but the sides run 256, 128, 64, 32, 16, 8 and
    // stop there, which leaves six.
    unit(0, vram_va, 256, 256, 0, 8);
    // Starts at a value the call does not give, so a 0 afterwards shows that it was written.
    int overlap = -1;
    const u32 t = pica_gl_texture(0, &overlap);
    EXPECT_EQ(overlap, 0);
    ASSERT_NE(t, 0u);
    ASSERT_EQ(pica_gl_texture_entries().size(), 1u);
    EXPECT_EQ(pica_gl_texture_entries()[0].levels, 6u);
    EXPECT_EQ(max_level(t), 5);
    u32 address = vram_va;
    for (u32 k = 0; k < 6; k++) {
        SCOPED_TRACE(k);
        const u32 side = 256 >> k;
        EXPECT_EQ(level_pixels(t, k), decoded(address, 0, side, side));
        // Levels follow one another in guest memory without gaps, so the next one starts after
        // this one's side * side texels.
        address += side * side * 4;
    }
    EXPECT_EQ(level_pixels(t, 5).size(), 8u * 8 * 4);
}

TEST_F(PicaGlTextures, EveryFormatIsDecodedAsTheDecoderDecodesIt) {
    for (u32 f = 0; f < pica_tex_format_count; f++) {
        SCOPED_TRACE(f);
        // Each format gets 64 KiB of its own, far more than the at most 2560 bytes that 32 by 16
        // and 16 by 8 texels need at 4 bytes each, so no entry shares bytes with another.
        const u32 address = vram_va + 0x10000 * f;
        put(address, random_bytes(pica_gl_tex_bytes(32, 16, f, 2), 100 + f));
        unit(1, address, 32, 16, f, 1);
        const u32 t = pica_gl_texture(1, nullptr);
        ASSERT_NE(t, pgl.white);
        EXPECT_EQ(level_pixels(t, 0), decoded(address, f, 32, 16));
        // The byte count of one level is also the offset of the next, whatever the size of a texel
        // in this format.
        EXPECT_EQ(level_pixels(t, 1), decoded(address + pica_gl_tex_bytes(32, 16, f, 1), f, 16, 8));
    }
    EXPECT_EQ(pica_gl_texture_entries().size(), size_t(pica_tex_format_count));
}

TEST_F(PicaGlTextures, WhatIsNoTextureSamplesWhite) {
    // Three separate reasons to refuse: a format number that is none, a width of 0, and an address
    // outside the guest's memory. Each gives the shared white texture and leaves no entry in the
    // cache.
    unit(0, vram_va, 16, 16, 14);
    EXPECT_EQ(pica_gl_texture(0, nullptr), pgl.white);
    unit(0, vram_va, 0, 16, 0);
    EXPECT_EQ(pica_gl_texture(0, nullptr), pgl.white);
    unit(0, vram_va, 16, 16, 0);
    pica_regs.reg[0x085] = 0x10000000 / 8;  // neither VRAM nor FCRAM
    EXPECT_EQ(pica_gl_texture(0, nullptr), pgl.white);
    EXPECT_TRUE(pica_gl_texture_entries().empty());
}

TEST_F(PicaGlTextures, AGuestWriteIsSeenOnceTheGenerationMoves) {
    const u32 address = vram_va + 0x200000;
    std::vector<u8> bytes = random_bytes(16 * 16 * 4, 7);
    put(address, bytes);
    unit(0, address, 16, 16, 0);
    // The counter keeps running across cases, so only its growth from here is compared.
    const u64 uploads = pica_gl_counts.texture_uploads.load();
    const u32 t = pica_gl_texture(0, nullptr);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 1);
    const std::vector<u8> before = level_pixels(t, 0);

    // Flipping all the bits makes sure that the byte differs from the old one, whatever the seed
    // gave.
    bytes[0] ^= 0xFF;
    put(address, bytes);
    EXPECT_EQ(pica_gl_texture(0, nullptr), t);
    EXPECT_EQ(level_pixels(t, 0), before) << "hashed once per generation";
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 1);

    // Ending the batch moves the generation on, so the next use hashes the bytes again. The hash
    // differs, and the new pixels go into the same GL texture, so t stays valid.
    pica_gl_batch_end();
    EXPECT_EQ(pica_gl_texture(0, nullptr), t) << "filled again in place";
    EXPECT_EQ(level_pixels(t, 0), decoded(address, 0, 16, 16));
    EXPECT_NE(level_pixels(t, 0), before);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 2);

    // A new generation only causes a new hash; with equal bytes the upload is left out.
    pica_gl_batch_end();
    pica_gl_texture(0, nullptr);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 2) << "unchanged bytes are not uploaded";

    // The deferred reset makes the next use hash again within a generation.
    bytes[1] ^= 0xFF;
    put(address, bytes);
    pica_gl_textures_reset();
    pica_gl_texture(0, nullptr);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 3);
    EXPECT_EQ(level_pixels(t, 0), decoded(address, 0, 16, 16));
}

TEST_F(PicaGlTextures, AColourTargetDrawnInThisBatchIsTheTextureOrMarksAnOverlap) {
    const u32 at = vram_va + 0x300000, other = vram_va + 0x340000;
    put(at, random_bytes(16 * 16 * 4, 11));
    ASSERT_EQ(pica_gl_targets_select(at, 16, 16, 0, 0, 0, 0), 0);
    const u32 drawn = pica_gl_tt.colour->texture;
    // Marks the target as holding pixels that guest memory does not have yet. Selecting another
    // target next means that the texture lookup no longer asks for the one being drawn to.
    pica_gl_targets_drawn();
    ASSERT_EQ(pica_gl_targets_select(other, 16, 16, 0, 0, 0, 0), 0);
    // Same address, size and format as the drawn target, so the target's own GL texture can be
    // sampled without a copy.
    unit(0, at, 16, 16, 0);
    int overlap = -1;
    EXPECT_EQ(pica_gl_texture(0, &overlap), drawn);
    EXPECT_EQ(overlap, 0);
    // Starts 256 bytes into the target's 1024 and covers 256 of them. It shares its bytes but is
    // not the same image, so no texture can stand for it and the caller gets 0 with the overlap
    // flag.
    unit(1, at + 256, 8, 8, 0);
    EXPECT_EQ(pica_gl_texture(1, &overlap), 0u);
    EXPECT_EQ(overlap, 1);
    EXPECT_TRUE(pica_gl_texture_entries().empty()) << "nothing decoded from guest memory";
    // After the batch the target's pixels are back in guest memory, so the same registers now give
    // an ordinary decoded entry in place of the target.
    pica_gl_batch_end();
    const u32 t = pica_gl_texture(0, &overlap);
    EXPECT_EQ(overlap, 0);
    EXPECT_NE(t, drawn);
    ASSERT_EQ(pica_gl_texture_entries().size(), 1u) << "a later batch reads the written-back bytes";
}

// The upload calls a test sees.
struct Fake {
    // The first fields are the answers the callbacks give, the counters record how often each was
    // called, and the generations and keys are what a case changes to provoke a new upload or
    // dump.
    int active = 1;
    TexpackId id = 0x77;
    // 0 means not ready yet, 1 means that pixels are handed over, and a negative value means that
    // they cannot be read. By default the first request finds nothing and later ones succeed.
    int take_answer[4] = {0, 1, 1, 1};
    int takes = 0, touches = 0, lookups = 0, dumps = 0, draws = 0, tints = 0, worn = 0;
    i32 dump_generation = 0;
    i32 button = 0;
    i32 button_generation = 1;
    i32 tunic = 0;
    i32 tunic_key = 0;
    u32 rw = 1024, rh = 1024;
    // Must hold rw * rh * 4 bytes before a take answers 1, since the callback hands out a pointer
    // into this vector.
    std::vector<u8> pixels;
};
// The callbacks capture nothing, so they find their answers and counters in this global. A case
// that uses them assigns a new Fake first, or it would see an earlier case's counts.
Fake fake;

PicaGlUploadCalls fake_calls() {
    // Value-initialised, so a call not set below is null rather than garbage.
    PicaGlUploadCalls c{};
    c.packs.active = [] { return fake.active != 0; };
    c.packs.lookup = [](const u8*, u32, u32, u32, u64, int* pending) {
        fake.lookups++;
        *pending = 0;
        return fake.id;
    };
    c.packs.take = [](TexpackId, bool want_gpu, void** gpu, const u8** rgba, u32* w, u32* h) {
        // The cache is expected to ask for pixels in memory, not for a GPU object, so gpu is
        // answered with null.
        EXPECT_FALSE(want_gpu);
        *gpu = nullptr;
        // The first three requests use their own answers and all later ones the fourth.
        const int answer = fake.take_answer[fake.takes < 3 ? fake.takes : 3];
        fake.takes++;
        // The outputs are filled only with a positive answer, so the caller must not read them
        // after 0 or a negative one.
        if (answer > 0) {
            *rgba = fake.pixels.data();
            *w = fake.rw;
            *h = fake.rh;
        }
        return answer;
    };
    c.packs.touch = [](TexpackId) { fake.touches++; };
    c.packs.dump = [](const u8*, u32, u32, u32, u64) { fake.dumps++; };
    c.packs.dump_generation = [] { return fake.dump_generation; };
    c.extras.buttons_recognise = [](const u8*, u32, u32, u32) { return fake.button; };
    c.extras.buttons_generation = [](i32) { return fake.button_generation; };
    c.extras.buttons_draw = [](i32, u8* rgba, u32, u32) {
        fake.draws++;
        // Drawing marks byte 0 and tinting byte 1, so a single read-back shows that both took
        // place and that neither undid the other.
        rgba[0] = 0x42;
    };
    c.extras.buttons_fill_replacement = [](i32, const u8*, u32, u32, const u8*, u8*, u32, u32) {};
    c.extras.tunic_identify = [](const u8*, u32, u32, u32) { return fake.tunic; };
    c.extras.tunic_color_key = [](i32) { return fake.tunic_key; };
    c.extras.tunic_tint = [](i32, u32, u32, u32, u32, const u8*, u8* to, u32, u32) {
        fake.tints++;
        to[1] = 0x24;
    };
    c.extras.tunic_note_worn = [](i32, u32) { fake.worn++; };
    return c;
}

TEST_F(PicaGlTextures, A1024ReplacementOfA3Level256TextureGets2ExtraLevels) {
    fake = Fake{};
    fake.pixels = random_bytes(1024 * 1024 * 4, 3);
    const PicaGlUploadCalls calls = fake_calls();
    pica_gl_textures_set_calls(&calls);
    put(vram_va, random_bytes(pica_gl_tex_bytes(256, 256, 0, 3), 4));
    // A largest level of 2 gives the game's texture three levels: 256, 128 and 64.
    unit(0, vram_va, 256, 256, 0, 2, 1u << 1 | 1u << 2 | 1u << 24);
    // The first use looks the texture up in the pack and asks for its pixels once, and the answer
    // is 0. The game's own texture has to be returned in the meantime.
    const u32 game = pica_gl_texture(0, nullptr);
    int in_use = -1, extra = -1;
    pica_gl_unit_replacement(0, &in_use, &extra);
    EXPECT_EQ(in_use, 0) << "not ready yet: the game's texture meanwhile";
    EXPECT_EQ(pica_gl_texture_entries()[0].levels, 3u);

    // The second use asks again and gets the pixels. 1024 is four times 256, which is two more
    // halvings, so the three levels become five: 1024, 512, 256, 128, 64.
    const u32 rep = pica_gl_texture(0, nullptr);
    EXPECT_NE(rep, game);
    pica_gl_unit_replacement(0, &in_use, &extra);
    EXPECT_EQ(in_use, 1);
    EXPECT_EQ(extra, 2);
    EXPECT_EQ(max_level(rep), 4) << "5 levels";
    EXPECT_EQ(level_pixels(rep, 0), fake.pixels);
    EXPECT_EQ(level_pixels(rep, 4).size(), 64u * 64 * 4);
    EXPECT_EQ(fake.touches, 1);
    GLfloat lod = 0;
    get_sampler_f(pica_gl_sampler(0), GL_TEXTURE_MAX_LOD, &lod);
    // The register's largest level counts from the game's 256 texels; with the two larger levels
    // on top the limit is 2 + 2 = 4. Without them the sampler could not reach the replacement's
    // smallest levels.
    EXPECT_EQ(lod, 4.0f) << "the unit's largest level and the extra levels";

    EXPECT_EQ(pica_gl_texture(0, nullptr), rep);
    EXPECT_EQ(fake.takes, 2) << "made once";
    EXPECT_EQ(fake.lookups, 1);
}

TEST_F(PicaGlTextures, AReplacementThatCannotBeReadKeepsTheGameTextureForGood) {
    fake = Fake{};
    // Only the first answer is a failure. A second request would be answered with 1, so getting
    // the game's texture again shows that none was made.
    fake.take_answer[0] = -1;
    const PicaGlUploadCalls calls = fake_calls();
    pica_gl_textures_set_calls(&calls);
    put(vram_va, random_bytes(64 * 64 * 4, 5));
    unit(2, vram_va, 64, 64, 0);
    const u32 game = pica_gl_texture(2, nullptr);
    EXPECT_EQ(pica_gl_texture(2, nullptr), game);
    EXPECT_EQ(pica_gl_texture(2, nullptr), game);
    EXPECT_EQ(fake.takes, 1);
    // The entry's pack id is cleared by the failure, which is what stops further requests.
    EXPECT_EQ(pica_gl_texture_entries()[0].pack, 0u);
}

TEST_F(PicaGlTextures, ButtonsTunicsAndDumpsAtUpload) {
    fake = Fake{};
    fake.active = 0;
    fake.button = 9;
    fake.tunic = 1;
    fake.tunic_key = 5;
    const PicaGlUploadCalls calls = fake_calls();
    pica_gl_textures_set_calls(&calls);
    put(vram_va, random_bytes(pica_gl_tex_bytes(32, 32, 0, 2), 6));
    // Two levels, 32 and 16, so that work done on level 0 only can be told from work done on each
    // level.
    unit(0, vram_va, 32, 32, 0, 1);
    const u64 uploads = pica_gl_counts.texture_uploads.load();
    const u32 t = pica_gl_texture(0, nullptr);
    EXPECT_EQ(fake.draws, 1) << "level 0 only";
    EXPECT_EQ(fake.tints, 2) << "every level";
    const std::vector<u8> level0 = level_pixels(t, 0);
    EXPECT_EQ(level0[0], 0x42);
    EXPECT_EQ(level0[1], 0x24);
    EXPECT_EQ(fake.lookups, 0) << "no pack active";

    pica_gl_texture(0, nullptr);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 1);
    // The guest bytes and the batch are the same as before, so only the changed button generation
    // can cause this upload. The same holds for the tunic colour below.
    fake.button_generation = 2;
    pica_gl_texture(0, nullptr);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 2) << "a new button layout";
    fake.tunic_key = 6;
    pica_gl_texture(0, nullptr);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 3) << "a new tunic colour";

    EXPECT_EQ(fake.dumps, 0);
    // Dumping follows a generation number of its own: a texture is dumped once for each new value
    // and not uploaded for it, so the upload count at the end is still 3.
    fake.dump_generation = 3;
    pica_gl_texture(0, nullptr);
    EXPECT_EQ(fake.dumps, 1) << "dumped at its next use without a change";
    pica_gl_texture(0, nullptr);
    EXPECT_EQ(fake.dumps, 1);
    fake.dump_generation = 4;
    pica_gl_texture(0, nullptr);
    EXPECT_EQ(fake.dumps, 2);
    EXPECT_EQ(pica_gl_counts.texture_uploads.load(), uploads + 3);
    EXPECT_EQ(fake.worn, 0) << "only told with a pack's replacement";
}

TEST_F(PicaGlTextures, UnitsWithTheSameParametersShareASampler) {
    const u32 param = 2u << 12 | 3u << 8 | 1u << 1;  // repeat, mirrored repeat, linear magnification
    unit(0, vram_va, 16, 16, 0, 3, param);
    // The address and size differ from unit 0's while the parameters and largest level agree. The
    // sampler must not depend on the former.
    unit(1, vram_va + 0x1000, 32, 32, 0, 3, param);
    // One more bit, the linear minification filter, is enough to need a sampler of its own.
    unit(2, vram_va, 16, 16, 0, 3, param | 1u << 2);
    const u32 s0 = pica_gl_sampler(0), s1 = pica_gl_sampler(1), s2 = pica_gl_sampler(2);
    EXPECT_NE(s0, 0u);
    EXPECT_EQ(s0, s1);
    EXPECT_NE(s0, s2);
    EXPECT_EQ(pica_gl_sampler(2), s2);
    GLint v = 0;
    get_sampler_i(s0, GL_TEXTURE_WRAP_S, &v);
    EXPECT_EQ(v, GL_REPEAT);
    get_sampler_i(s0, GL_TEXTURE_WRAP_T, &v);
    EXPECT_EQ(v, GL_MIRRORED_REPEAT);
    get_sampler_i(s0, GL_TEXTURE_MAG_FILTER, &v);
    EXPECT_EQ(v, GL_LINEAR);
    get_sampler_i(s0, GL_TEXTURE_MIN_FILTER, &v);
    EXPECT_EQ(v, GL_NEAREST_MIPMAP_NEAREST);
    get_sampler_i(s2, GL_TEXTURE_MIN_FILTER, &v);
    EXPECT_EQ(v, GL_LINEAR_MIPMAP_NEAREST);
    GLfloat lod = 0;
    get_sampler_f(s0, GL_TEXTURE_MAX_LOD, &lod);
    // The highest level of detail is the largest level from the registers.
    EXPECT_EQ(lod, 3.0f);
    // Clamp to border with a light border colour: opaque white.
    pica_regs.reg[0x083] = 1u << 12;
    pica_regs.reg[0x081] = 0xFFFFFFFF;
    GLfloat border[4] = {};
    get_sampler_f(pica_gl_sampler(0), GL_TEXTURE_BORDER_COLOR, border);
    EXPECT_EQ(border[0], 1.0f);
    EXPECT_EQ(border[3], 1.0f);
    get_sampler_i(pica_gl_sampler(0), GL_TEXTURE_WRAP_S, &v);
    EXPECT_EQ(v, GL_CLAMP_TO_BORDER);
    // The anisotropy asked for, within the driver's most, on filtered units.
    pica_gl_set_scale(1, 8);
    GLfloat aniso = 0;
    get_sampler_f(pica_gl_sampler(1), GL_TEXTURE_MAX_ANISOTROPY, &aniso);
    // A driver that allows 16 gives the 8 asked for, one that allows 4 gives 4, and one without
    // anisotropy stays at 1.
    EXPECT_EQ(aniso, pgl.max_aniso > 1 ? std::min(pgl.max_aniso, 8.0f) : 1.0f);
    if (pgl.max_aniso > 1) EXPECT_NE(pica_gl_sampler(1), s1);
    // Getting s1 back shows that the filtered sampler was made beside the old one and did not
    // alter it. It also restores a setting that SetUp leaves alone.
    pica_gl_set_scale(1, 1);
    EXPECT_EQ(pica_gl_sampler(1), s1);
}

// ---- The draw-data stream

std::vector<PicaVertex> vertices(u32 n) {
    std::vector<PicaVertex> v(n);
    for (u32 i = 0; i < n; i++) {
        f32* f = reinterpret_cast<f32*>(&v[i]);
        // A vertex is 22 floats, 88 bytes. Vertex 5 holds 5, 5.03125, 5.0625 and so on; 21/32
        // stays below 1, so a value tells both its vertex and its place.
        for (u32 j = 0; j < 22; j++) f[j] = f32(i) + f32(j) / 32.0f;
        // A w other than 1 shows that the view's shift is multiplied by it: 0.5 moves x by 1.
        v[i].pos[3] = 2.0f;
    }
    return v;
}

TEST_F(PicaGlTextures, CpuShadedVerticesAreCopiedInUniqueOrderWithTheViewAdjustment) {
    const std::vector<PicaVertex> v = vertices(10);
    // The order in which the vertices are copied. The index entries name these slots and are
    // rewritten to positions in this list, so 5, 2, 9, 9, 2, 5 becomes 0, 1, 2, 2, 1, 0.
    const u32 slots[] = {5, 2, 9};
    const u32 index[] = {5, 2, 9, 9, 2, 5};
    const u32 triangles[] = {0, 1, 2, 3, 4, 5};
    PicaGlDrawIn in;
    in.vertices = v.data();
    in.slots = slots;
    in.unique = 3;
    in.index = index;
    in.triangles = triangles;
    in.triangle_entries = 6;
    // Mirrors x and shifts it by half of w: vertex 5 has x = 5 and w = 2 and arrives as -5 + 1 =
    // -4.
    in.view = PicaGlView{-1, 1, 0.5f, 0};
    // An offset off any likely alignment, so that the rounding up for the uniform block is put to
    // use.
    pica_gl_stream().offset = 100;
    PicaGlDrawOut out;
    ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
    EXPECT_EQ(out.draw_block % u32(pgl.ubo_align), 0u);
    EXPECT_GE(out.draw_block, 100u);
    // The vertices start at a multiple of their own size so that base_vertex can be a whole
    // number. With a block at 256 its 2064 bytes end at 2320, and the next multiple of 88 is 2376,
    // vertex 27.
    EXPECT_EQ(out.input % 88, 0u);
    EXPECT_GE(out.input, out.draw_block + 2064);
    EXPECT_EQ(out.base_vertex, i32(out.input / 88));
    for (u32 k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        PicaVertex want = v[slots[k]];
        want.pos[0] = -want.pos[0] + want.pos[3] * 0.5f;
        const std::vector<u8> got = buffer_bytes(pgl.draw_buffer, out.input + 88 * k, 88);
        EXPECT_EQ(std::memcmp(got.data(), &want, 88), 0);
    }
    const std::vector<u8> idx = buffer_bytes(pgl.draw_buffer, out.indices, 24);
    const u32 want_idx[] = {0, 1, 2, 2, 1, 0};
    EXPECT_EQ(std::memcmp(idx.data(), want_idx, 24), 0);
    GLint64 start = -1, size = -1;
    get_integer64_i(GL_UNIFORM_BUFFER_START, 0, &start);
    get_integer64_i(GL_UNIFORM_BUFFER_SIZE, 0, &size);
    EXPECT_EQ(start, GLint64(out.draw_block));
    EXPECT_EQ(size, 2064);
    // The indices come last, so the next draw's data goes right after these 6 * 4 bytes.
    EXPECT_EQ(pica_gl_stream().offset, out.indices + 24);
}

TEST_F(PicaGlTextures, ThePanelClampRunsOnTheCopiedVerticesBeforeTheViewAdjustment) {
    // Static because a lambda without captures cannot reach an ordinary local. It is set to 0
    // again on the next line, since the initialiser runs only once in the program.
    static u32 clamped = 0;
    clamped = 0;
    pica_gl_stream_set_panel([](PicaVertex* copied, u32 count, const PanelClamp* clamp) {
        clamped = count;
        EXPECT_EQ(clamp->on, 1);
        for (u32 k = 0; k < count; k++) copied[k].pos[0] = 0.25f;
    });
    const std::vector<PicaVertex> v = vertices(2);
    const u32 slots[] = {1, 0};
    const u32 triangles[] = {0, 1, 1};
    PanelClamp panel;
    panel.on = 1;
    PicaGlDrawIn in;
    in.vertices = v.data();
    in.slots = slots;
    in.unique = 2;
    in.index = slots;
    in.triangles = triangles;
    in.triangle_entries = 3;
    // The view doubles x, which shows the order: 0.25 from the clamp and then the view gives 0.5,
    // while the other way round 0.25 would be left.
    in.view = PicaGlView{2, 1, 0, 0};
    in.panel = &panel;
    PicaGlDrawOut out;
    ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
    // The hook outlives the case and SetUp does not clear it, so it is removed here.
    pica_gl_stream_set_panel(nullptr);
    EXPECT_EQ(clamped, 2u);
    EXPECT_EQ(buffer_value<f32>(pgl.draw_buffer, out.input), 0.5f);
    EXPECT_EQ(buffer_value<f32>(pgl.draw_buffer, out.input + 88), 0.5f);
    EXPECT_EQ(v[1].pos[0], 1.0f) << "the game's vertices are left as they are";
}

// One triangle whose slots, indices and copy order are all 0, 1, 2. The result points into v and
// into static arrays, so v must live until the draw is done.
PicaGlDrawIn small_cpu_draw(const std::vector<PicaVertex>& v) {
    static const u32 slots[] = {0, 1, 2};
    static const u32 triangles[] = {0, 1, 2};
    PicaGlDrawIn in;
    in.vertices = v.data();
    in.slots = slots;
    in.unique = 3;
    in.index = slots;
    in.triangles = triangles;
    in.triangle_entries = 3;
    return in;
}

TEST_F(PicaGlTextures, TheDrawBlockIsReusedWhileUnchangedInTheEpoch) {
    const std::vector<PicaVertex> v = vertices(3);
    const PicaGlDrawIn in = small_cpu_draw(v);
    pica_regs.reg[0x100] = 0xE4;
    PicaGlDrawOut a, b, c;
    ASSERT_EQ(pica_gl_stream_draw(in, &a), 0);
    ASSERT_EQ(pica_gl_stream_draw(in, &b), 0);
    EXPECT_EQ(a.reused_draw_block, 0);
    EXPECT_EQ(b.reused_draw_block, 1);
    EXPECT_EQ(b.draw_block, a.draw_block);
    GLint64 start = -1;
    get_integer64_i(GL_UNIFORM_BUFFER_START, 0, &start);
    EXPECT_EQ(start, GLint64(a.draw_block));
    // The block holds the registers from 0x40 on, one word each, so 0x100 lies 0xC0 words or 768
    // bytes in.
    EXPECT_EQ(buffer_value<u32>(pgl.draw_buffer, a.draw_block + 4 * (0x100 - 0x40)), 0xE4u);
    pica_regs.reg[0x100] = 0xE5;
    ASSERT_EQ(pica_gl_stream_draw(in, &c), 0);
    EXPECT_EQ(c.reused_draw_block, 0);
    // The changed block is written after the earlier draws' data and not over the old block, which
    // those draws may still have to read.
    EXPECT_GT(c.draw_block, b.indices);
    EXPECT_EQ(buffer_value<u32>(pgl.draw_buffer, c.draw_block + 4 * (0x100 - 0x40)), 0xE5u);
}

int wait_answer = 1, waits = 0;
int fake_wait(void*, u64 timeout) {
    // The wait is given in nanoseconds: 5 seconds.
    EXPECT_EQ(timeout, 5000000000ull);
    waits++;
    return wait_answer;
}

TEST_F(PicaGlTextures, ARegionSwitchStartsANewEpochAndAFenceThatTimedOutIsWaitedForAgain) {
    if (!pgl.draw_map) GTEST_SKIP() << "the draw data is mapped per draw here";
    const std::vector<PicaVertex> v = vertices(3);
    const PicaGlDrawIn in = small_cpu_draw(v);
    PicaGlStream& s = pica_gl_stream();
    // A buffer that stays mapped is used as four equal regions, and a fence for each tells when
    // the GPU has finished with it.
    const u32 quarter = u32(pgl.draw_size / 4);
    wait_answer = 1;
    waits = 0;
    pica_gl_stream_set_wait(fake_wait);
    PicaGlDrawOut out;
    ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
    for (u32 r = 1; r < 4; r++) {
        // Leaves 64 bytes in the region. Even without a new block the draw needs 3 * 88 + 12 =
        // 276, so it has to move to the next region.
        s.offset = r * quarter - 64;
        const u32 epoch = s.epoch;
        ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
        EXPECT_EQ(s.region, r);
        EXPECT_EQ(s.epoch, epoch + 1);
        EXPECT_EQ(out.reused_draw_block, 0) << "a new epoch writes the block again";
        EXPECT_GE(out.draw_block, r * quarter);
        // The fence of the region just left is set on the way out, so that coming back to it later
        // can wait for the draws that read it.
        EXPECT_NE(s.fence[r - 1], nullptr);
    }
    EXPECT_EQ(waits, 0) << "regions never used before have no fence";

    // Back to region 0, whose fence the GPU has not passed in time.
    s.offset = 4 * quarter - 64;
    wait_answer = 0;
    // The word at the start of region 0, where the next draw would write, taken now to show that a
    // timeout leaves it untouched.
    const u32 before = buffer_value<u32>(pgl.draw_buffer, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_gl_stream_draw(in, &out), -1);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("pica_gl: the GPU still reads the draw data after 5 s: a draw dropped"), std::string::npos)
        << line;
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(s.region, 0u);
    EXPECT_EQ(s.offset, 0u) << "nothing written";
    // The stream has already moved to region 0 but keeps its fence after the timeout. Without the
    // fence the next draw would write over data the GPU may still be reading.
    EXPECT_NE(s.fence[0], nullptr);
    EXPECT_EQ(buffer_value<u32>(pgl.draw_buffer, 0), before);

    wait_answer = 1;
    ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
    EXPECT_EQ(waits, 2) << "waited for again";
    EXPECT_EQ(s.fence[0], nullptr);
    EXPECT_LT(out.draw_block, quarter);
    // The fence is gone after a wait that succeeded, so further draws in the region do not wait.
    ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
    EXPECT_EQ(waits, 2);
}

TEST_F(PicaGlTextures, ADrawOverAQuarterOfTheBufferIsDroppedWithItsLine) {
    if (!pgl.draw_map) GTEST_SKIP() << "the draw data is mapped per draw here";
    // 17 MiB of CPU-shaded vertices in the 64 MiB buffer's 16 MiB regions.
    ASSERT_EQ(pgl.draw_size, size_t(64) << 20);
    // 202565 vertices, just under 17 MiB. The single triangle uses three of them, but the copy
    // takes all the unique ones, so these decide the size.
    const u32 n = (17u << 20) / 88;
    std::vector<PicaVertex> v(n);
    std::vector<u32> slots(n);
    for (u32 i = 0; i < n; i++) slots[i] = i;
    const u32 triangles[] = {0, 1, 2};
    PicaGlDrawIn in;
    in.vertices = v.data();
    in.slots = slots.data();
    in.unique = n;
    in.index = slots.data();
    in.triangles = triangles;
    in.triangle_entries = 3;
    PicaGlDrawOut out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_gl_stream_draw(in, &out), -1);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("pica_gl: a draw's data does not fit, dropped\n"), std::string::npos) << line;
    // The size is checked before any space is taken, so a refused draw leaves the stream where it
    // was.
    EXPECT_EQ(pica_gl_stream().offset, 0u);
    // One that fits still draws.
    in.unique = (15u << 20) / 88;
    EXPECT_EQ(pica_gl_stream_draw(in, &out), 0);
}

TEST_F(PicaGlTextures, AFullBufferMappedPerDrawIsOrphanedAndStartsANewEpoch) {
    if (pgl.draw_map) GTEST_SKIP() << "the draw data is mapped for good here";
    const std::vector<PicaVertex> v = vertices(3);
    const PicaGlDrawIn in = small_cpu_draw(v);
    PicaGlStream& s = pica_gl_stream();
    PicaGlDrawOut first, out;
    ASSERT_EQ(pica_gl_stream_draw(in, &first), 0);
    // 256 bytes are left and the draw needs 276 for its vertices and indices alone, so the buffer
    // has to start over with new storage.
    s.offset = u32(pgl.draw_size) - 256;
    const u32 epoch = s.epoch;
    ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
    EXPECT_EQ(s.epoch, epoch + 1);
    EXPECT_EQ(out.reused_draw_block, 0) << "the orphaned storage holds no block";
    EXPECT_EQ(out.draw_block, 0u);
    const std::vector<u8> got = buffer_bytes(pgl.draw_buffer, out.input + 88, 88);
    EXPECT_EQ(std::memcmp(got.data(), &v[1], 88), 0);
    // The buffer textures see the new storage.
    for (u32 unit : {5u, 6u}) {
        pica_gl_active_unit(unit);
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_BUFFER, &bound);
        // Units 5 and 6 keep the two views of the draw buffer; both must still be bound and still
        // refer to that buffer after its storage was replaced.
        EXPECT_EQ(u32(bound), unit == 5 ? pgl.attr_tex : pgl.raw_tex);
        GLint store = 0;
        get_level_param(GL_TEXTURE_BUFFER, 0, GL_TEXTURE_BUFFER_DATA_STORE_BINDING, &store);
        EXPECT_EQ(u32(store), pgl.draw_buffer);
    }
    ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
    EXPECT_EQ(out.reused_draw_block, 1);
}

// Vertex buffers in FCRAM for the GPU-shaded draws.
constexpr u32 base_pa = 0x20100000;
// The virtual address of the same FCRAM as base_pa: the registers take the physical one, and the
// bytes are written through this one.
constexpr u32 base_va = 0x14100000;

void two_buffers() {
    // Buffer 0: 3 floats and 4 unsigned bytes, 16 bytes a vertex; buffer 1
    // at 0x1000: two shorts, 4 bytes a vertex.
    u32* r = pica_regs.reg;
    r[pica_reg_attr_base] = base_pa / 8;
    // Four bits an attribute, the type in the lower two and the component count less one in the
    // upper two: 0xB is three floats, 0xD four unsigned bytes, 0x6 two shorts, together 0x6DB.
    r[pica_reg_attr_format_low] = (3 | 2 << 2) | (1 | 3 << 2) << 4 | (2 | 1 << 2) << 8;
    // The number of attributes less one, so 2 stands for three.
    r[pica_reg_attr_format_high] = 2u << 28;
    r[pica_reg_loader_first + 0] = 0;
    // The attributes of this buffer in order, four bits each from the low end: 0, then 1. The next
    // word holds the stride of 16 and the count of 2.
    r[pica_reg_loader_first + 1] = 0x10;
    r[pica_reg_loader_first + 2] = 16u << 16 | 2u << 28;
    r[pica_reg_loader_first + 3] = 0x1000;
    r[pica_reg_loader_first + 4] = 2;
    r[pica_reg_loader_first + 5] = 4u << 16 | 1u << 28;
    std::mt19937 rng(9);
    u8* p = guest_mem_range(base_va, 0x2000);
    // Covers both buffers up to vertex 400, the highest that a case fetches: it ends at 0x1910 in
    // buffer 0 and at 0x1644 in buffer 1.
    for (u32 i = 0; i < 0x2000; i++) p[i] = u8(rng());
}

TEST_F(PicaGlTextures, RawFetchSendsTheGameBytesWithTheirOffsetsAndStrides) {
    two_buffers();
    // Out of order but close together: 10 to 13, so one run of four vertices from each buffer can
    // be copied as it is.
    const u32 fetch[] = {12, 10, 11, 13};
    const u32 slots[] = {0, 1, 2, 3};
    const u32 index[] = {0, 1, 2, 3};
    const u32 triangles[] = {0, 1, 2, 2, 1, 3};
    PicaGlDrawIn in;
    in.fetch = fetch;
    in.slots = slots;
    in.unique = 4;
    in.index = index;
    in.triangles = triangles;
    in.triangle_entries = 6;
    in.vertex_kind = 2;
    in.view = PicaGlView{1, -1, 0, 0.25f};
    PicaGlDrawOut out;
    ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
    ASSERT_EQ(out.raw, 1);
    EXPECT_EQ(out.vs_block % u32(pgl.ubo_align), 0u);
    EXPECT_EQ(out.input % 256, 0u);
    PicaGlVsDrawBlock vs;
    const std::vector<u8> block = buffer_bytes(pgl.draw_buffer, out.vs_block, sizeof vs);
    std::memcpy(&vs, block.data(), sizeof vs);
    EXPECT_EQ(vs.perm[3], out.input / 4);
    EXPECT_EQ(vs.perm[2], 3u);
    // Byte offset, stride and format of each attribute within the copied data. The bytes follow
    // the three floats at 12, and the shorts start at 64, after four 16-byte vertices of the first
    // buffer.
    const u32 fa0[4] = {0, 16, 3 << 4 | 3 | 0x100, 0}, fa1[4] = {12, 16, 4 << 4 | 1 | 0x100, 0},
              fa2[4] = {64, 4, 2 << 4 | 2 | 0x100, 0};
    EXPECT_EQ(std::memcmp(vs.fa[0], fa0, 16), 0);
    EXPECT_EQ(std::memcmp(vs.fa[1], fa1, 16), 0);
    EXPECT_EQ(std::memcmp(vs.fa[2], fa2, 16), 0);
    EXPECT_EQ(vs.fdef[5][3], 1.0f);
    // The view travels in the block because the vertices are raw game bytes here and cannot be
    // adjusted while they are copied.
    EXPECT_EQ(vs.xf[1], -1.0f);
    EXPECT_EQ(vs.xf[3], 0.25f);
    // The game's bytes: vertices 10-13 of each buffer, one after the other.
    const std::vector<u8> data = buffer_bytes(pgl.draw_buffer, out.input, 80);
    // Vertex 10 starts at 10 * 16 = 160 in the first buffer and at 10 * 4 = 40 in the second.
    EXPECT_EQ(std::memcmp(data.data(), guest_mem_range(base_va + 160, 64), 64), 0);
    EXPECT_EQ(std::memcmp(data.data() + 64, guest_mem_range(base_va + 0x1000 + 40, 16), 16), 0);
    const std::vector<u8> idx = buffer_bytes(pgl.draw_buffer, out.indices, 24);
    const u32 want[] = {2, 0, 1, 1, 0, 3};  // fetch ids less the lowest
    EXPECT_EQ(std::memcmp(idx.data(), want, 24), 0);
    GLint64 start = -1, size = -1;
    get_integer64_i(GL_UNIFORM_BUFFER_START, 1, &start);
    get_integer64_i(GL_UNIFORM_BUFFER_SIZE, 1, &size);
    EXPECT_EQ(start, GLint64(out.vs_block));
    EXPECT_EQ(size, 2016);
}

TEST_F(PicaGlTextures, TheInterpreterTakesAttributesFetchedOnTheCpu) {
    two_buffers();
    // From 100 to 400 is a span of 301 vertices for three that are used, so copying the whole run
    // is given up even for the kind that could read raw bytes.
    const u32 fetch[] = {100, 101, 400};
    // The index entries 3, 5, 7 are slots and stand at positions 1, 2, 0 of this list, which are
    // the indices expected below.
    const u32 slots[] = {7, 3, 5};
    const u32 index[] = {3, 5, 7};
    const u32 triangles[] = {0, 1, 2};
    PicaGlDrawIn in;
    in.fetch = fetch;
    in.slots = slots;
    in.unique = 3;
    in.index = index;
    in.triangles = triangles;
    in.triangle_entries = 3;
    for (u32 kind : {1u, 2u}) {
        SCOPED_TRACE(kind);
        in.vertex_kind = kind;  // the interpreter, and a translation with ids too far apart
        PicaGlDrawOut out;
        ASSERT_EQ(pica_gl_stream_draw(in, &out), 0);
        EXPECT_EQ(out.raw, 0);
        PicaGlVsDrawBlock vs;
        const std::vector<u8> block = buffer_bytes(pgl.draw_buffer, out.vs_block, sizeof vs);
        std::memcpy(&vs, block.data(), sizeof vs);
        // The start of the input is counted in 16-byte vectors for the interpreter and in 4-byte
        // words for the translation.
        EXPECT_EQ(vs.perm[3], kind == 1 ? out.input / 16 : out.input / 4);
        for (u32 i = 0; i < 12; i++) {
            EXPECT_EQ(vs.fa[i][0], 16 * i);
            // Three attributes of 16 bytes each make 48 bytes a vertex. The format 0x143 is four
            // floats, as the CPU fetch has already widened each attribute.
            EXPECT_EQ(vs.fa[i][1], 48u);
            EXPECT_EQ(vs.fa[i][2], 0x143u);
        }
        std::vector<PicaVec4> want(9);
        pica_vtx_fetch(fetch, 3, want.data());
        const std::vector<u8> data = buffer_bytes(pgl.draw_buffer, out.input, 9 * 16);
        // Compared as bytes, since floats made from random bits may be NaN, which does not equal
        // itself.
        EXPECT_EQ(std::memcmp(data.data(), want.data(), 9 * 16), 0);
        const std::vector<u8> idx = buffer_bytes(pgl.draw_buffer, out.indices, 12);
        const u32 positions[] = {1, 2, 0};
        EXPECT_EQ(std::memcmp(idx.data(), positions, 12), 0);
    }
}

TEST_F(PicaGlTextures, TablesAndProgramWordsAreSentWhenTheirVersionsChange) {
    const std::vector<PicaVertex> v = vertices(3);
    const PicaGlDrawIn cpu = small_cpu_draw(v);
    PicaGlDrawOut out;
    pica_tables.lighting[0][0] = 0x1234;
    pica_tables.fog[127] = 0x5678;
    // Raising the generation is what announces a change; the stream compares it with the one it
    // sent last and does not look at the contents.
    pica_tables.generation++;
    pica_shader.program[0] = 0xABCD;
    pica_shader.descriptors[127] = 0x9999;
    pica_shader.generation++;
    ASSERT_EQ(pica_gl_stream_draw(cpu, &out), 0);
    EXPECT_EQ(buffer_value<u32>(pgl.lut_buffer, 0), 0x1234u);
    EXPECT_EQ(buffer_value<u32>(pgl.lut_buffer, 0x6000 + 127 * 4), 0x5678u);
    EXPECT_NE(buffer_value<u32>(pgl.prog_buffer, 0), 0xABCDu) << "a CPU-shaded draw sends no program";

    pica_tables.lighting[0][0] = 0x4321;  // not a new version: not sent
    pica_gl_stream_tables(1);
    EXPECT_EQ(buffer_value<u32>(pgl.lut_buffer, 0), 0x1234u);
    EXPECT_EQ(buffer_value<u32>(pgl.prog_buffer, 0), 0xABCDu);
    // The 128 descriptors follow the program words from 0x4000, so the last one is the last word
    // of the 0x4200 bytes.
    EXPECT_EQ(buffer_value<u32>(pgl.prog_buffer, 0x4200 - 4), 0x9999u);

    pica_shader.program[0] = 0xDCBA;
    // The program changed but its generation did not, so the old word stays until the stream
    // forgets what it has sent.
    pica_gl_stream_tables(1);
    EXPECT_EQ(buffer_value<u32>(pgl.prog_buffer, 0), 0xABCDu);
    pica_gl_stream_forget_program();  // the deferred reset's
    pica_gl_stream_tables(1);
    EXPECT_EQ(buffer_value<u32>(pgl.prog_buffer, 0), 0xDCBAu);
}

}  // namespace
