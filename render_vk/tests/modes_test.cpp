/*
 * Checks how pica_vk_choose_modes turns device facts and environment switches into the renderer's
 * global mode variables. The fixture stands in for the device: a map gives the features of the
 * depth formats, and choose() wraps it with a driver id and version, runs the choice and returns
 * what went to stderr. A test sets switches or edits the map, calls choose(), then compares the
 * globals and the printed text. Switches and globals belong to the process, so the fixture clears
 * them before and after a test.
 */
#include "render_vk/device/modes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/system.h"

namespace {

constexpr VkFormatFeatureFlags attach = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
constexpr VkFormatFeatureFlags copy = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
constexpr VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;

// A switch set by a test has to be listed here, or its value would stay in the environment and
// steer the tests that run after it.
const char* const switches[] = {"VXN_VK_STATIC_DS",     "VXN_VK_GPU_INTERP", "VXN_VK_DEPTH",      "VXN_VK_NO_D32S8",
                                "VXN_VK_NO_DEPTH_BLIT", "VXN_VK_DBG",        "VXN_VK_LIGHT_SPEC", "VXN_VK_CPU_VS"};

class Modes : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing first also keeps switches from the shell that started the tests out of the
        // results.
        for (const char* s : switches) plat::env_unset(s);
        pica_vk_modes_reset_for_test();
        // D32_SFLOAT_S8_UINT has no transfer bits here and is still expected as the first choice,
        // whereas D24_UNORM_S8_UINT is passed over without them.
        formats = {{VK_FORMAT_D32_SFLOAT_S8_UINT, attach | blit},
                   {VK_FORMAT_D24_UNORM_S8_UINT, attach | copy | blit},
                   {VK_FORMAT_D32_SFLOAT, attach | copy | blit}};
    }
    void TearDown() override {
        for (const char* s : switches) plat::env_unset(s);
        pica_vk_modes_reset_for_test();
    }
    // Runs the choice; the lines it printed.
    std::string choose(u32 driver_id = 0, u32 version = 0, bool vk11 = false, int expect = 0) {
        PicaVkDeviceFacts f;
        f.vk11 = vk11;
        f.driver_id = driver_id;
        f.driver_version = version;
        // The map is read when the choice asks, so a test can edit formats between two calls of
        // choose(). A format erased from it reports no features at all.
        f.features = [this](VkFormat fmt) { return formats.count(fmt) ? formats[fmt] : VkFormatFeatureFlags(0); };
        testing::internal::CaptureStderr();
        // expect is the return value wanted: 0 when modes were chosen, -1 when no depth format
        // fits. A mismatch is recorded without leaving the function, so the capture is still ended
        // below.
        EXPECT_EQ(pica_vk_choose_modes(f), expect);
        return testing::internal::GetCapturedStderr();
    }
    std::map<VkFormat, VkFormatFeatureFlags> formats;
};

// Packs a version with the major number from bit 22 and the minor from bit 12, leaving the low 12
// bits for the patch. 26.3 gives 109051904 + 12288 = 109064192, and version(26, 2) | 999 is
// 26.2.999, still below it.
constexpr u32 version(u32 major, u32 minor) {
    return (major << 22) | (minor << 12);
}

TEST_F(Modes, StaticDepthStencilByDriver) {
    struct Case {
        u32 driver, version;
        bool vk11;
        const char* env;
        int on;
        bool radv_line;
    } cases[] = {
        {3, version(26, 3), false, nullptr, 1, true},  // RADV 26.3.0 exactly
        {3, version(26, 2) | 999, false, nullptr, 0, false},
        {3, version(27, 0), false, nullptr, 1, true},
        {3, version(26, 3), false, "0", 0, false},  // the switch wins, no RADV line
        {9, 0, false, nullptr, 1, false},           // Arm
        {4, 0, false, nullptr, 0, false},           // another driver
        {4, 0, false, "1", 1, false},
        {4, 0, true, "0", 1, false},  // 1.1 mode: always
    };
    // The globals are not reset between cases, so this also shows that a later choice overwrites
    // an earlier one, as from 1 to 0 in the second case.
    for (const Case& c : cases) {
        if (c.env)
            plat::env_set("VXN_VK_STATIC_DS", c.env);
        else
            plat::env_unset("VXN_VK_STATIC_DS");
        const std::string out = choose(c.driver, c.version, c.vk11);
        EXPECT_EQ(pica_vk_static_ds, c.on) << c.driver << " " << c.version;
        EXPECT_EQ(out.find("pica_vk: RADV 2") != std::string::npos, c.radv_line) << out;
        // RADV cases expect this general line as well as their own. In 1.1 mode the state is in
        // the pipelines too, but the line is not printed.
        EXPECT_EQ(
            out.find("pica_vk: depth and stencil state in the pipelines (not dynamic state)\n") != std::string::npos,
            c.on && !c.vk11)
            << out;
    }
    // The last case leaves the switch at "0", which would suppress the RADV line looked for next.
    plat::env_unset("VXN_VK_STATIC_DS");
    EXPECT_NE(choose(3, version(26, 3))
                  .find("pica_vk: RADV 26.3: the depth and stencil state in the pipelines (its dynamic state crashed "
                        "in 26.3)\n"),
              std::string::npos);
}

TEST_F(Modes, GpuInterpreterAndCpuVertexShaders) {
    choose();
    EXPECT_EQ(pica_vk_no_gpu_interp, 0);
    EXPECT_EQ(pica_vk_gpu_vs_allowed, 1);
    plat::env_set("VXN_VK_GPU_INTERP", "0");
    plat::env_set("VXN_VK_CPU_VS", "");
    const std::string out = choose();
    EXPECT_EQ(pica_vk_no_gpu_interp, 1);
    EXPECT_EQ(pica_vk_gpu_vs_allowed, 0);
    EXPECT_NE(out.find("pica_vk: vertex shaders not yet translated run on the CPU (no GPU interpreter)\n"),
              std::string::npos);
}

struct DepthCase {
    const char* name;
    const char* depth;  // VXN_VK_DEPTH, or null
    bool no_d32s8;
    std::vector<VkFormat> missing;  // formats the device lacks
    // Return value wanted from the choice. The format below is compared only when this is 0.
    int result;
    VkFormat format;
    const char* line;  // expected in the output, or ""
};

TEST_F(Modes, DepthFormatChoice) {
    const DepthCase cases[] = {
        {"first usable", nullptr, false, {}, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, ""},
        {"no d32s8",
         nullptr,
         false,
         {VK_FORMAT_D32_SFLOAT_S8_UINT},
         0,
         VK_FORMAT_D24_UNORM_S8_UINT,
         "pica_vk: depth targets in D24_UNORM_S8_UINT (no D32_SFLOAT_S8_UINT)\n"},
        {"VXN_VK_NO_D32S8", nullptr, true, {}, 0, VK_FORMAT_D24_UNORM_S8_UINT, "(no D32_SFLOAT_S8_UINT)"},
        {"d24s8 asked",
         "d24s8",
         false,
         {},
         0,
         VK_FORMAT_D24_UNORM_S8_UINT,
         "pica_vk: depth targets in D24_UNORM_S8_UINT (VXN_VK_DEPTH)\n"},
        {"d32 asked",
         "d32",
         false,
         {},
         0,
         VK_FORMAT_D32_SFLOAT,
         "pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n"},
        {"d24s8 asked, missing",
         "d24s8",
         false,
         {VK_FORMAT_D24_UNORM_S8_UINT},
         -1,
         VK_FORMAT_UNDEFINED,
         "pica_vk: no depth format for the targets (VXN_VK_DEPTH)\n"},
        {"d32s8 asked with NO_D32S8", "d32s8", true, {}, -1, VK_FORMAT_UNDEFINED, "(VXN_VK_DEPTH)"},
        {"empty text: the usual order", "", false, {}, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, ""},
        {"no stencil formats",
         nullptr,
         false,
         {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT},
         0,
         VK_FORMAT_D32_SFLOAT,
         "stencil test unavailable"},
        {"none",
         nullptr,
         false,
         {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT},
         -1,
         VK_FORMAT_UNDEFINED,
         "pica_vk: no depth format for the targets\n"},
    };
    for (const DepthCase& c : cases) {
        // Run by hand for each case, because the previous one may have erased formats or set
        // switches, and gtest calls it just once for the whole test.
        SetUp();
        if (c.depth) plat::env_set("VXN_VK_DEPTH", c.depth);
        if (c.no_d32s8) plat::env_set("VXN_VK_NO_D32S8", "1");
        for (VkFormat f : c.missing) formats.erase(f);
        const std::string out = choose(0, 0, false, c.result);
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
        if (c.result == 0) {
            EXPECT_EQ(pica_vk_depth_format, c.format) << c.name;
            // D32_SFLOAT is the one candidate without stencil bits. The aspect is then 2 (depth);
            // with stencil it is 2 | 4 = 6.
            const bool stencil = c.format != VK_FORMAT_D32_SFLOAT;
            EXPECT_EQ(pica_vk_depth_stencil, stencil) << c.name;
            EXPECT_EQ(pica_vk_depth_aspect, stencil ? 6 : 2) << c.name;
            EXPECT_EQ(pica_vk_depth_packed, c.format == VK_FORMAT_D24_UNORM_S8_UINT) << c.name;
        }
    }
}

TEST_F(Modes, D24S8NeedsCopiesAndBlitsAreAsked) {
    formats.erase(VK_FORMAT_D32_SFLOAT_S8_UINT);
    formats[VK_FORMAT_D24_UNORM_S8_UINT] = attach | blit;  // no transfers: unusable
    choose();
    EXPECT_EQ(pica_vk_depth_format, VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(pica_vk_depth_blit, 1);
    // One blit direction is not enough: with the source bit alone, depth blits must be off.
    formats[VK_FORMAT_D32_SFLOAT] = attach | VK_FORMAT_FEATURE_BLIT_SRC_BIT;
    choose();
    EXPECT_EQ(pica_vk_depth_blit, 0);
    // Both blit bits are back, so the 0 expected below can come only from the switch.
    formats[VK_FORMAT_D32_SFLOAT] = attach | blit;
    plat::env_set("VXN_VK_NO_DEPTH_BLIT", "");
    choose();
    EXPECT_EQ(pica_vk_depth_blit, 0);
}

TEST_F(Modes, CostTestModes) {
    EXPECT_EQ(choose().find("VXN_VK_DBG"), std::string::npos);
    // Takes each mode from number to name, through the switch, and back to the number.
    for (int m = 1; m <= 7; m++) {
        plat::env_set("VXN_VK_DBG", pica_vk_dbg_name(m));
        const std::string out = choose();
        EXPECT_EQ(pica_vk_dbg_mode, m);
        const std::string line =
            std::string("pica_vk: VXN_VK_DBG=") + pica_vk_dbg_name(m) + ": a GPU cost test, the picture is wrong\n";
        // Comparing the whole text also proves that the other choices print nothing with driver 0
        // and the full set of formats.
        EXPECT_EQ(out, line);  // once, and nothing else
    }
    // An unknown name falls back to mode 0 without a message.
    plat::env_set("VXN_VK_DBG", "halfway");
    EXPECT_EQ(choose(), "");
    EXPECT_EQ(pica_vk_dbg_mode, 0);
}

TEST_F(Modes, LightingSpecialisation) {
    // Driver 4 gets lighting built into the shaders by default and driver 8 does not. The switch
    // then reverses both: "1" turns it on for 8, "0" turns it off for 4.
    choose(4);
    EXPECT_EQ(pica_vk_light_spec, 1);
    EXPECT_NE(choose(8).find("pica_vk: lighting read from the registers, not built into each material's shader "
                             "(Qualcomm's Adreno driver; VXN_VK_LIGHT_SPEC=1 builds it in)\n"),
              std::string::npos);
    EXPECT_EQ(pica_vk_light_spec, 0);
    plat::env_set("VXN_VK_LIGHT_SPEC", "1");
    EXPECT_EQ(choose(8).find("lighting"), std::string::npos);
    EXPECT_EQ(pica_vk_light_spec, 1);
    plat::env_set("VXN_VK_LIGHT_SPEC", "0");
    // The reason in brackets now names the switch instead of the driver.
    EXPECT_NE(choose(4).find("shader (VXN_VK_LIGHT_SPEC=0)\n"), std::string::npos);
    EXPECT_EQ(pica_vk_light_spec, 0);
}

}  // namespace
