// The overlay's context and backends without a device: the font list (files
// that are no fonts skipped before they reach the atlas), the Vulkan
// backend's start record, its loader and result check, the error lines, and
// the backends' operations while none runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "overlay/tests/harness.h"
#include "overlay/vulkan_info.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

// These tests check how the overlay sets itself up and how it behaves when a font, a Vulkan
// function or an OpenGL context is not there. Most build an OverlayHarness, which brings up the
// overlay and its Dear ImGui context, and then read the font atlas, the style or the overlay's own
// flags. The Vulkan helpers are called directly with small integers cast to handles, which are
// good for comparing and nothing else. Error lines are checked by capturing stderr around the
// call.
const char* const dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Files that exist but are no fonts: empty, text, a folder, a truncated font.
class NotFonts : public ::testing::Test {
protected:
    // Stays empty when SetUp skips before choosing a folder, which TearDown relies on.
    fs::path dir;
    std::string empty, text, folder, truncated;
    void SetUp() override {
        // The skip returns from SetUp at once. The test body is then left out, but TearDown still
        // runs.
        if (!fs::exists(dejavu)) GTEST_SKIP() << "no DejaVu Sans at " << dejavu;
        // The process id and the test's name keep runs at the same time from writing into each
        // other's folder.
        dir = fs::temp_directory_path() / ("tdw-overlay-fonts-" + std::to_string(plat::process_id()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        // Makes the test's folder and, inside it, a folder whose name ends in .ttf, which a check
        // of the name or of mere existence would let through.
        fs::create_directories(dir / "Fonts.ttf");
        empty = (dir / "empty.ttf").string();
        text = (dir / "text.ttf").string();
        folder = (dir / "Fonts.ttf").string();
        truncated = (dir / "truncated.ttf").string();
        // The unnamed stream creates the file with no bytes and closes it at the end of the
        // statement.
        std::ofstream(empty, std::ios::binary);
        std::ofstream(text, std::ios::binary) << "This is not a font, only a text that is long enough to read.\n";
        std::ifstream in(dejavu, std::ios::binary);
        // The first 4096 bytes of a real font keep its valid header but lose most of the tables,
        // so a look at the first few bytes alone can't tell this file from a good one.
        std::string head(4096, '\0');
        in.read(head.data(), std::streamsize(head.size()));
        std::ofstream(truncated, std::ios::binary) << head;
    }
    void TearDown() override {
        // With an error code a failed removal is ignored instead of throwing out of TearDown.
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// The config belongs to the atlas, so the reference must not be kept longer than the harness that
// owns the context.
const ImFontConfig& config(const ImFont* font) {
    return *font->ConfigData;
}

}  // namespace

// The one good file comes last, behind a missing path and the four bad files. Two fonts in the
// atlas mean that the rejected files left nothing behind and that DejaVu Sans was added twice, at
// 32 pixels for the text and at 64 for titles.
TEST_F(NotFonts, AreSkippedAndTheNextFileTried) {
    OverlayHarness h({"/nowhere/bahnschrift.ttf", empty, text, folder, truncated, dejavu});
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->Fonts.Size, 2);
    // Dear ImGui makes this name itself from the file name and the size, so it shows which file
    // was really loaded.
    EXPECT_STREQ(config(atlas->Fonts[0]).Name, "DejaVuSans.ttf, 32px");
    EXPECT_FLOAT_EQ(config(atlas->Fonts[0]).SizePixels, 32.0f);
    ASSERT_EQ(EMBR::title_font, atlas->Fonts[1]);
    EXPECT_STREQ(config(EMBR::title_font).Name, "DejaVuSans.ttf, 64px");
    EXPECT_FLOAT_EQ(config(EMBR::title_font).SizePixels, 64.0f);
    // The atlas builds (a file that is no font would stop it here), and the
    // base font is the default of every window.
    h.frame();
    EXPECT_TRUE(atlas->IsBuilt());
    EXPECT_EQ(ImGui::GetFont(), atlas->Fonts[0]);
    EXPECT_FLOAT_EQ(atlas->Fonts[0]->FontSize, 32.0f);
    EXPECT_FLOAT_EQ(EMBR::title_font->FontSize, 64.0f);
}

// When no file can be used the overlay falls back to the font built into Dear ImGui, and there is
// no second, larger one. Code that uses title_font therefore has to expect nullptr.
TEST_F(NotFonts, LeaveDearImGuisOwnFontAtThirtyTwoPixels) {
    OverlayHarness h({empty, text, folder, truncated, "/nowhere/arial.ttf"});
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->Fonts.Size, 1);
    EXPECT_FLOAT_EQ(config(atlas->Fonts[0]).SizePixels, 32.0f);
    // A search from the back that may start no later than index 0 matches only at the start, so
    // this checks the prefix and leaves the rest of the name open.
    EXPECT_EQ(std::string(config(atlas->Fonts[0]).Name).rfind("ProggyClean.ttf", 0), 0u)
        << config(atlas->Fonts[0]).Name;
    EXPECT_EQ(EMBR::title_font, nullptr);
    h.frame();
    EXPECT_TRUE(atlas->IsBuilt());
}

// The system's list on a machine where only DejaVu Sans of it is there.
TEST(OverlayFonts, TheSystemListFindsDejaVuSans) {
    // Any of these could be picked in place of the expected path, so the test makes no claim on a
    // machine that has one.
    for (const char* other :
         {"/usr/share/fonts/noto/NotoSans-Regular.ttf", "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
          "/usr/share/fonts/google-noto/NotoSans-Regular.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf"})
        if (fs::exists(other)) GTEST_SKIP() << other << " is here too";
    if (!fs::exists(dejavu)) GTEST_SKIP() << "no DejaVu Sans";
    OverlayHarness h;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->Fonts.Size, 2);
    EXPECT_STREQ(config(atlas->Fonts[0]).Name, "DejaVuSans.ttf, 32px");
    EXPECT_STREQ(config(EMBR::title_font).Name, "DejaVuSans.ttf, 64px");
}

TEST(OverlayContext, IsSetUpForKeysAndPadsWithoutFiles) {
    OverlayHarness h;
    const ImGuiIO& io = ImGui::GetIO();
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad);
    EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_HasGamepad);
    // Null names keep Dear ImGui from writing its settings and log files into the working folder.
    EXPECT_EQ(io.IniFilename, nullptr);
    EXPECT_EQ(io.LogFilename, nullptr);
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.WindowPadding.x, 26.0f);
    EXPECT_EQ(style.FramePadding.y, 7.0f);
    // An alpha of 0 means that Dear ImGui's own window background is not visible.
    EXPECT_EQ(style.Colors[ImGuiCol_WindowBg].w, 0.0f);
    EXPECT_EQ(style.Colors[ImGuiCol_Text].z, 0.9f);
}

TEST(OverlayVulkanInfo, ImageCountIsOneMoreThanTheSwapchainsAndAtLeastThree) {
    struct Case {
        u32 images, want;
    };
    // The count is images + 1, raised to 3 if lower: 2 gives 3 by either rule, 4 gives 5. The
    // largest u32 wraps round to 0 when one is added and so ends at 3 as well.
    const Case cases[] = {{0, 3}, {1, 3}, {2, 3}, {3, 4}, {4, 5}, {8, 9}, {0xFFFFFFFFu, 3}};
    for (const Case& c : cases) {
        EMBR::OverlayVulkanInit r{};
        r.image_count = c.images;
        r.render_pass = reinterpret_cast<VkRenderPass>(uintptr_t(0x10));
        const ImGui_ImplVulkan_InitInfo info = overlay_vulkan_info(r, VK_NULL_HANDLE);
        EXPECT_EQ(info.ImageCount, c.want) << c.images;
        EXPECT_EQ(info.MinImageCount, 2u);
        // Dear ImGui's Vulkan backend asserts this when it starts.
        EXPECT_GE(info.ImageCount, info.MinImageCount);
    }
}

TEST(OverlayVulkanInfo, ANullRenderPassDrawsWithDynamicRendering) {
    EMBR::OverlayVulkanInit r{};
    r.instance = reinterpret_cast<VkInstance>(uintptr_t(1));
    r.device = reinterpret_cast<VkDevice>(uintptr_t(2));
    r.queue_family = 3;
    r.image_count = 2;
    r.color_format = VK_FORMAT_B8G8R8A8_UNORM;
    const VkDescriptorPool pool = reinterpret_cast<VkDescriptorPool>(uintptr_t(0x20));
    ImGui_ImplVulkan_InitInfo info = overlay_vulkan_info(r, pool);
    EXPECT_TRUE(info.UseDynamicRendering);
    EXPECT_EQ(info.ColorAttachmentFormat, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(info.DescriptorPool, pool);
    EXPECT_EQ(info.QueueFamily, 3u);
    EXPECT_EQ(info.Device, r.device);
    // Dear ImGui takes 0 as one sample per pixel.
    EXPECT_EQ(info.MSAASamples, 0);
    EXPECT_EQ(info.Subpass, 0u);
    EXPECT_EQ(info.PipelineCache, VK_NULL_HANDLE);
    EXPECT_EQ(info.CheckVkResultFn, overlay_vk_check);
    // The same record with a render pass: the color format is still set in it, but is no longer
    // handed on, as the pass already fixes the attachment's format.
    r.render_pass = reinterpret_cast<VkRenderPass>(uintptr_t(0x10));
    info = overlay_vulkan_info(r, pool);
    EXPECT_FALSE(info.UseDynamicRendering);
    EXPECT_EQ(info.ColorAttachmentFormat, VK_FORMAT_UNDEFINED);
}

namespace {

// Global because a vkGetInstanceProcAddr function has no parameter for the caller's own data. It
// keeps growing, so a test that reads it clears it first.
std::vector<std::string> asked;
// Notes the name and finds nothing, so a caller sees both what was asked for and a driver without
// a single function.
PFN_vkVoidFunction VKAPI_CALL recording_gipa(VkInstance, const char* name) {
    asked.push_back(name);
    return nullptr;
}

}  // namespace

// Dynamic rendering became core in Vulkan 1.3, where a driver need not offer the KHR names unless
// the extension is enabled. The suffix is dropped for the two rendering commands at 1.3, while at
// 1.1 the name goes through as it is.
TEST(OverlayVulkanLoader, TakesDynamicRenderingByItsCoreNamesAtOneThree) {
    struct Case {
        u32 api;
        const char* name;
        const char* want;
    };
    const Case cases[] = {
        {VK_API_VERSION_1_3, "vkCmdBeginRenderingKHR", "vkCmdBeginRendering"},
        {VK_API_VERSION_1_3, "vkCmdEndRenderingKHR", "vkCmdEndRendering"},
        {VK_API_VERSION_1_3, "vkCmdDrawIndexed", "vkCmdDrawIndexed"},
        {VK_API_VERSION_1_1, "vkCmdBeginRenderingKHR", "vkCmdBeginRenderingKHR"},
    };
    for (const Case& c : cases) {
        asked.clear();
        OverlayVulkanLoader loader{VK_NULL_HANDLE, recording_gipa, c.api};
        EXPECT_EQ(overlay_vk_loader(c.name, &loader), nullptr);
        // One request for each lookup: a null answer doesn't lead to a second try under the other
        // name.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], c.want);
    }
}

TEST(OverlayVulkanInit, WithoutItsFunctionsTheBackendStaysDown) {
    OverlayHarness h;
    EMBR::OverlayVulkanInit r{};
    r.api_version = VK_API_VERSION_1_3;
    r.image_count = 2;
    r.get_instance_proc_addr = recording_gipa;
    testing::internal::CaptureStderr();
    h.overlay().InitVulkan(r);
    const std::string err = testing::internal::GetCapturedStderr();
    // Compared with the whole of stderr, so a second line, such as one for each function not
    // found, would fail the test.
    EXPECT_EQ(err, "embr: Frontend <Error> Settings overlay: Vulkan functions unavailable\n");
    EXPECT_FALSE(h.overlay().backend_ready);
}

TEST(OverlayErrors, OneLineWithTheValueInPlaceOfTheFirstBraces) {
    struct Case {
        const char* message;
        i32 value;
        const char* want;
    };
    const Case cases[] = {
        {"Settings overlay Vulkan error {}", -4, "embr: Frontend <Error> Settings overlay Vulkan error -4\n"},
        {"a {} and {}", 7, "embr: Frontend <Error> a 7 and {}\n"},
        {"no braces", 3, "embr: Frontend <Error> no braces\n"},
    };
    for (const Case& c : cases) {
        // GoogleTest allows one stderr capture at a time, so each round has to fetch its text
        // before the next begins.
        testing::internal::CaptureStderr();
        overlay_report_error_int("Error", "Frontend", c.message, c.value);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
    testing::internal::CaptureStderr();
    // The level is the first argument and the source the second, but the line prints them the
    // other way round.
    overlay_report_error("Warning", "Video", "text");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: Video <Warning> text\n");
}

// The check is for anything other than 0, not for negative values: VK_SUBOPTIMAL_KHR is positive
// and counts as a success code in Vulkan, yet it is reported too.
TEST(OverlayErrors, EveryVulkanResultButSuccessIsReported) {
    struct Case {
        VkResult result;
        const char* want;
    };
    const Case cases[] = {
        {VK_SUCCESS, ""},
        {VK_ERROR_DEVICE_LOST, "embr: Frontend <Error> Settings overlay Vulkan error -4\n"},
        {VK_SUBOPTIMAL_KHR, "embr: Frontend <Error> Settings overlay Vulkan error 1000001003\n"},
        {VK_ERROR_OUT_OF_DATE_KHR, "embr: Frontend <Error> Settings overlay Vulkan error -1000001004\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        overlay_vk_check(c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
}

TEST(OverlayBackends, WithoutABackendNothingIsDrawnAndShutdownDoesNothing) {
    OverlayHarness h;
    EMBR::Overlay& o = h.overlay();
    h.frame();
    const int frames = ImGui::GetFrameCount();
    const f64 last = o.last_frame_time;
    // The clock moves on so that a frame begun by mistake would change last_frame_time. With the
    // clock standing still the comparison below would prove nothing.
    h.now += 1;
    o.RenderVulkan(VK_NULL_HANDLE, 1280, 720);
    o.RenderOpenGL(1280, 720);
    EXPECT_EQ(ImGui::GetFrameCount(), frames);
    EXPECT_EQ(o.last_frame_time, last);
    o.Shutdown();
    o.Shutdown();
    EXPECT_FALSE(o.backend_ready);
}

// With no OpenGL context current the backend cannot start: one line, and
// the overlay draws nothing.
TEST(OverlayBackends, OpenGLWithoutAContextStaysDown) {
    OverlayHarness h;
    testing::internal::CaptureStderr();
    h.overlay().InitOpenGL();
    const std::string err = testing::internal::GetCapturedStderr();
    // Searched for rather than compared, so other output around the line doesn't matter.
    EXPECT_NE(err.find("embr: Frontend <Error> Settings overlay: OpenGL initialization failed\n"), std::string::npos)
        << err;
    EXPECT_FALSE(h.overlay().backend_ready);
    EXPECT_FALSE(h.overlay().backend_opengl);
}
