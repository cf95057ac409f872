// The presenter on an OpenGL that makes only 3.3 core contexts (Mesa told
// so before the program's first context): no FSR programs, the line saying
// so once, and the fsr filter drawn as sharp bilinear.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system.h"
#include "video/gl/gl.h"
#include "video/gl/present.h"
#include "video/gl/tests/gl_env.h"
#include "video/tests/filter_cases.h"

namespace {

// Before the environment makes its window.
const bool only_33 = [] {
    plat::env_set("MESA_GL_VERSION_OVERRIDE", "3.3");
    plat::env_set("MESA_GLSL_VERSION_OVERRIDE", "330");
    return true;
}();

TEST(Gl33, NoFsrAndTheLineOnce) {
    ASSERT_TRUE(only_33);
    ASSERT_TRUE(gl_test.up);
    EXPECT_EQ(video_gl_version(), 33);
    EXPECT_NE(gl_test.log.find("video: OpenGL 3.3 (Core Profile) Mesa "), std::string::npos) << gl_test.log;
    const std::string line = "video: no FSR on this OpenGL: sharp bilinear instead\n";
    ASSERT_NE(gl_test.log.find(line), std::string::npos) << gl_test.log;
    EXPECT_EQ(gl_test.log.find(line), gl_test.log.rfind(line));
    EXPECT_NE(video_gl_kit.present, 0u);
    EXPECT_EQ(video_gl_kit.fsr_easu, 0u);
    EXPECT_EQ(video_gl_kit.fsr_rcas, 0u);
}

TEST(Gl33, TheFsrFilterDrawsAsSharpBilinear) {
    ASSERT_TRUE(gl_test.up);
    std::vector<u8> src(400 * 240 * 4);
    for (size_t i = 0; i < src.size(); i += 4) {
        const u8 v = (i / 4) % 2 ? 255 : 0;  // black and white columns
        src[i] = src[i + 1] = src[i + 2] = v;
        src[i + 3] = 255;
    }
    std::vector<u8> bottom = filter_cases::flat(320, 240, 0, 0, 0);
    auto frame = [&](i32 filter) {
        VideoGlFrame f{};
        f.drawable_width = 880;
        f.drawable_height = 528;
        f.top = src.data();
        f.bottom = bottom.data();
        f.top_rect = ScreenRect{0, 0, 880, 528, 1};
        f.filter = filter;
        f.fsr_sharpness = 0.25f;
        video_gl_frame(f);
        return gl_test_read(video_gl_kit.frame);
    };
    std::vector<u8> fsr = frame(video_gl_filter_fsr), sharp = frame(video_gl_filter_sharp),
                    nearest = frame(video_gl_filter_nearest);
    EXPECT_EQ(filter_cases::largest_difference(fsr, sharp), 0);
    EXPECT_GT(filter_cases::largest_difference(fsr, nearest), 100);
    EXPECT_EQ(video_gl_kit.easu[0].texture, 0u);
    EXPECT_EQ(glfn::glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
