// The software sampler beside OSMesa (Mesa's off-screen OpenGL on llvmpipe):
// the same RGBA8 texture, nearest and bilinear, in each wrap mode OpenGL
// shares with the PICA (clamp to the edge, the border colour, repeat,
// mirrored repeat), sampled over a window that crosses the texture's edges
// on both sides. OpenGL gives 8-bit results, so the two agree within 1.
//
// Where the PICA's rules have no OpenGL counterpart the expectations are
// worked out by hand in sw_tex_test.cpp: the wrap modes 2 and 4 to 7 that
// repeat, the border colour's byte order in its register, textures outside
// VRAM and FCRAM or of no format sampling white, the magnification filter
// deciding for every size (here both filters of OpenGL are set alike and no
// mipmaps are made), and a texture rewritten between two samples.
#include <GL/gl.h>
#include <GL/osmesa.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "gpu/soft/sw_tex.h"
#include "sw_stage_test_support.h"

using namespace sw_test;

namespace {

constexpr int view = 128;  // the window, in pixels
// The window spans s and t from -1.5 to 2.5, so that with a 16 x 8 texture
// and 128 pixels no nearest sample lies on a texel's edge and the bilinear
// weights are multiples of 1/8, which both sides hold exactly.
constexpr f32 lo = -1.5f, hi = 2.5f;
constexpr u32 tex_w = 16, tex_h = 8;

const GLenum gl_wrap[4] = {GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER, GL_REPEAT, GL_MIRRORED_REPEAT};
const char* const wrap_name[4] = {"clamp", "border", "repeat", "mirror"};

class SwTexOsmesa : public SwTest {
protected:
    void SetUp() override {
        SwTest::SetUp();
        ctx_ = OSMesaCreateContextExt(OSMESA_RGBA, 0, 0, 0, nullptr);
        ASSERT_NE(ctx_, nullptr);
        frame_.resize(size_t(view) * view * 4);
        ASSERT_TRUE(OSMesaMakeCurrent(ctx_, frame_.data(), GL_UNSIGNED_BYTE, view, view));
    }
    void TearDown() override {
        if (ctx_) OSMesaDestroyContext(ctx_);
    }

    // Draws the window with OpenGL and returns its pixels, row 0 the bottom.
    std::vector<u8> draw_gl(const std::vector<u32>& upright, u32 wrap_s, u32 wrap_t, bool linear, u32 border) {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tex_w, tex_h, 0, GL_RGBA, GL_UNSIGNED_BYTE, upright.data());
        GLint filter = linear ? GL_LINEAR : GL_NEAREST;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLint(gl_wrap[wrap_s]));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLint(gl_wrap[wrap_t]));
        GLfloat bc[4];
        for (int i = 0; i < 4; i++) bc[i] = GLfloat((border >> (8 * i)) & 0xFF) / 255.0f;
        glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, bc);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        glEnable(GL_TEXTURE_2D);
        glViewport(0, 0, view, view);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0, 1, 0, 1, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glBegin(GL_QUADS);
        glTexCoord2f(lo, lo);
        glVertex2f(0, 0);
        glTexCoord2f(hi, lo);
        glVertex2f(1, 0);
        glTexCoord2f(hi, hi);
        glVertex2f(1, 1);
        glTexCoord2f(lo, hi);
        glVertex2f(0, 1);
        glEnd();
        glFinish();
        std::vector<u8> pixels(size_t(view) * view * 4);
        glReadPixels(0, 0, view, view, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glDeleteTextures(1, &tex);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return pixels;
    }

    OSMesaContext ctx_ = nullptr;
    std::vector<u8> frame_;
};

TEST_F(SwTexOsmesa, SamplesAsOpenGLInEveryWrapModeAndFilter) {
    std::mt19937 rng(0x5A3B1E);
    std::vector<u32> layout(tex_w * tex_h);  // texel (x, layout row y) at y * tex_w + x
    for (u32& c : layout) c = u32(rng());
    put_rgba8(vram_va, tex_w, tex_h, [&](u32 x, u32 y) { return layout[y * tex_w + x]; });
    // OpenGL's row r (t grows with r) is the PICA's layout row h - 1 - r.
    std::vector<u32> upright(tex_w * tex_h);
    for (u32 r = 0; r < tex_h; r++)
        for (u32 x = 0; x < tex_w; x++) upright[r * tex_w + x] = layout[(tex_h - 1 - r) * tex_w + x];
    const u32 border = 0xC0306090;

    for (u32 wrap_s = 0; wrap_s < 4; wrap_s++) {
        for (u32 wrap_t = 0; wrap_t < 4; wrap_t++) {
            for (bool linear : {false, true}) {
                SCOPED_TRACE(testing::Message() << "s " << wrap_name[wrap_s] << ", t " << wrap_name[wrap_t]
                                                << (linear ? ", linear" : ", nearest"));
                std::vector<u8> gl = draw_gl(upright, wrap_s, wrap_t, linear, border);
                set_unit(0, vram_pa, pica_tex_rgba8, tex_w, tex_h, param_of(wrap_s, wrap_t, linear), border);
                int bad = 0;
                for (int j = 0; j < view && bad < 8; j++) {
                    for (int i = 0; i < view && bad < 8; i++) {
                        f32 s = lo + (f32(i) + 0.5f) / view * (hi - lo);
                        f32 t = lo + (f32(j) + 0.5f) / view * (hi - lo);
                        f32 out[4];
                        sw_tex_sample(out, 0, s, t);
                        const u8* want = &gl[(size_t(j) * view + i) * 4];
                        for (int c = 0; c < 4; c++) {
                            int got = int(std::lround(out[c] * 255.0f));
                            if (std::abs(got - int(want[c])) > 1) {
                                ADD_FAILURE() << "at s " << s << " t " << t << " channel " << c << ": " << got
                                              << ", OpenGL " << int(want[c]);
                                bad++;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
