// The presenter's choices on tables of what a driver and a surface report.
#include "video/vk/choice.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One row: the formats a surface offers, in its order, and the four expected results.
// VK_FORMAT_UNDEFINED in hdr10 or scrgb means that output is not available.
struct FormatCase {
    std::vector<VkSurfaceFormatKHR> offered;
    VkFormat format;
    VkColorSpaceKHR space;
    VkFormat hdr10, scrgb;
};

constexpr VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
// The colour space an HDR10 entry must carry; the same 10-bit format in sRGB's space does not
// count.
constexpr VkColorSpaceKHR pq = VK_COLOR_SPACE_HDR10_ST2084_EXT;
// The colour space that makes a half-float format an scRGB output.
constexpr VkColorSpaceKHR linear = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;

// The SDR choice tries blue-first UNORM, then red-first UNORM, both only in sRGB's space, and
// otherwise takes the first entry as it is. The HDR10 and scRGB formats are found independently of
// it. In the long row the second PQ entry replaces the first, and the final 10-bit entry is
// ignored because its space is sRGB.
TEST(SurfaceFormats, Table) {
    const FormatCase cases[] = {
        // Only an sRGB format: kept for the swapchain.
        {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}}, VK_FORMAT_B8G8R8A8_SRGB, srgb, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED},
        // Both 8-bit UNORM orders: blue first wins, wherever it stands.
        {{{VK_FORMAT_B8G8R8A8_UNORM, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
         VK_FORMAT_B8G8R8A8_UNORM,
         srgb,
         VK_FORMAT_UNDEFINED,
         VK_FORMAT_UNDEFINED},
        {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
         VK_FORMAT_B8G8R8A8_UNORM,
         srgb,
         VK_FORMAT_UNDEFINED,
         VK_FORMAT_UNDEFINED},
        // Red first beats an earlier first entry that is neither.
        {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
         VK_FORMAT_R8G8B8A8_UNORM,
         srgb,
         VK_FORMAT_UNDEFINED,
         VK_FORMAT_UNDEFINED},
        // A UNORM format in another colour space is not the SDR choice.
        {{{VK_FORMAT_R5G6B5_UNORM_PACK16, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, linear}},
         VK_FORMAT_R5G6B5_UNORM_PACK16,
         srgb,
         VK_FORMAT_UNDEFINED,
         VK_FORMAT_UNDEFINED},
        // HDR outputs: the last 10-bit PQ entry, the half-float linear one.
        {{{VK_FORMAT_B8G8R8A8_UNORM, srgb},
          {VK_FORMAT_A2B10G10R10_UNORM_PACK32, pq},
          {VK_FORMAT_A2R10G10B10_UNORM_PACK32, pq},
          {VK_FORMAT_R16G16B16A16_SFLOAT, linear},
          {VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb}},
         VK_FORMAT_B8G8R8A8_UNORM,
         srgb,
         VK_FORMAT_A2R10G10B10_UNORM_PACK32,
         VK_FORMAT_R16G16B16A16_SFLOAT},
        // Half floats in sRGB's space are no scRGB output.
        {{{VK_FORMAT_R16G16B16A16_SFLOAT, srgb}},
         VK_FORMAT_R16G16B16A16_SFLOAT,
         srgb,
         VK_FORMAT_UNDEFINED,
         VK_FORMAT_UNDEFINED},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const FormatCase& c = cases[i];
        VideoSurfaceChoice got = video_choose_surface_format(c.offered.data(), u32(c.offered.size()));
        // The row's index is printed because the rows have no names; it counts from 0.
        EXPECT_EQ(got.format, c.format) << "case " << i;
        EXPECT_EQ(got.color_space, c.space) << "case " << i;
        EXPECT_EQ(got.hdr10, c.hdr10) << "case " << i;
        EXPECT_EQ(got.scrgb, c.scrgb) << "case " << i;
    }
}

// The two 8-bit sRGB formats map to the UNORM format with the same channel order. A format that is
// already UNORM comes back unchanged, the 10-bit one included.
TEST(SurfaceFormats, PresenterDrawsInTheUnormTwin) {
    EXPECT_EQ(video_presenter_format_of(VK_FORMAT_B8G8R8A8_SRGB), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(video_presenter_format_of(VK_FORMAT_R8G8B8A8_SRGB), VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(video_presenter_format_of(VK_FORMAT_B8G8R8A8_UNORM), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(video_presenter_format_of(VK_FORMAT_A2B10G10R10_UNORM_PACK32), VK_FORMAT_A2B10G10R10_UNORM_PACK32);
}

// One image more than the minimum is asked for, capped at the maximum, where 0 means no limit. So
// 2 with no limit gives 3, 1 of at most 8 gives 2, and 3 of at most 3 stays at 3.
TEST(ImageCount, Table) {
    struct {
        u32 min, max, asked;
    } cases[] = {{2, 0, 3}, {3, 3, 3}, {1, 8, 2}, {2, 2, 2}, {3, 0, 4}, {0, 0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(video_swapchain_image_count(c.min, c.max), c.asked) << c.min << "-" << c.max;
    }
}

// Opaque wins when it is supported, and inherit comes after both multiplied modes. Pre- and
// post-multiplied are not compared with each other. With no bit set the answer is still opaque, so
// a caller gets one valid flag.
TEST(CompositeAlpha, FirstSupportedInOrder) {
    EXPECT_EQ(video_composite_alpha(VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR),
              VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
    EXPECT_EQ(video_composite_alpha(VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR | VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR),
              VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR);
    EXPECT_EQ(video_composite_alpha(VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR | VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR),
              VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR);
    EXPECT_EQ(video_composite_alpha(VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR), VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR);
    EXPECT_EQ(video_composite_alpha(0), VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
}

// With vsync, FIFO stays as long as refresh + 1 reaches the frame rate: 143 + 1 covers 144, but
// 142 + 1 does not, and mailbox is taken if offered. An unknown refresh of 0 acts like 60 in these
// rows, so 60 a second keeps FIFO and 90 does not. Without vsync, mailbox comes before immediate,
// whatever their order in the list, and FIFO is the last resort.
TEST(PresentMode, Table) {
    const VkPresentModeKHR fifo = VK_PRESENT_MODE_FIFO_KHR, mailbox = VK_PRESENT_MODE_MAILBOX_KHR,
                           immediate = VK_PRESENT_MODE_IMMEDIATE_KHR, relaxed = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    struct Case {
        bool vsync;
        int rate, refresh;
        // What the surface reports. FIFO may be the answer even when it is absent here, as in the
        // rows with an empty list or only mailbox.
        std::vector<VkPresentModeKHR> offered;
        VkPresentModeKHR want;
    };
    const Case cases[] = {
        {true, 120, 120, {fifo, mailbox, immediate}, fifo},    // the display keeps up
        {true, 120, 60, {fifo, mailbox, immediate}, mailbox},  // it does not: no waiting on 60 Hz
        {true, 120, 60, {fifo, immediate}, fifo},              // without mailbox vsync stays
        {true, 60, 0, {fifo, mailbox}, fifo},                  // unknown display, 60 a second
        {true, 90, 0, {immediate, mailbox}, mailbox},          // unknown display, faster than 60
        {true, 144, 144, {mailbox}, fifo},                     // refresh + 1 >= rate
        {true, 144, 143, {mailbox}, fifo},
        {true, 144, 142, {mailbox}, mailbox},
        {false, 60, 60, {fifo, immediate}, immediate},
        {false, 60, 60, {immediate, mailbox}, mailbox},
        {false, 60, 60, {fifo, relaxed}, fifo},
        {false, 60, 60, {}, fifo},
        {true, 120, 60, {}, fifo},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        EXPECT_EQ(video_choose_present_mode(c.vsync, c.rate, c.refresh, c.offered.data(), u32(c.offered.size())),
                  c.want)
            << "case " << i;
    }
    // The names serve the log; a mode without a name of its own must still give printable text.
    EXPECT_STREQ(video_present_mode_name(relaxed), "FIFO relaxed");
    EXPECT_STREQ(video_present_mode_name(VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR), "other");
}

// Mode 2 halves the width, and the height too if the half would be narrower than 4:3. From 798x300
// each half is 399 wide: 399 * 3 = 1197 is less than 300 * 4 = 1200, so the eye is 399x150. At 800
// wide both products are 1200 and the height stays. Neither side falls below 1, and a height of 1
// is not halved.
TEST(EyeSize, Table) {
    struct {
        int stereo;
        u32 w, h, eye_w, eye_h;
        bool halved;
    } cases[] = {
        {0, 1920, 1080, 1920, 1080, false}, {1, 1920, 1080, 1920, 1080, false}, {2, 1920, 1080, 960, 540, true},
        {2, 3840, 1080, 1920, 1080, false}, {2, 1, 600, 1, 300, true},          {2, 1, 1, 1, 1, false},
        {2, 800, 300, 400, 300, false},  // exactly 4:3 stays
        {2, 798, 300, 399, 150, true},
    };
    for (const auto& c : cases) {
        // No row expects a size of 0, so an output that is never written fails the test.
        u32 w = 0, h = 0;
        bool halved = false;
        video_eye_size(c.stereo, c.w, c.h, &w, &h, &halved);
        EXPECT_EQ(w, c.eye_w) << c.stereo << " " << c.w << "x" << c.h;
        EXPECT_EQ(h, c.eye_h) << c.stereo << " " << c.w << "x" << c.h;
        EXPECT_EQ(halved, c.halved) << c.stereo << " " << c.w << "x" << c.h;
    }
}

const VkPhysicalDeviceType discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
const VkPhysicalDeviceType integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
const VkPhysicalDeviceType cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

// Without an override the discrete GPU wins. An override is an index or a part of the name in
// either case: "LLVM" finds llvmpipe, and "intel" picks the integrated GPU over the discrete one.
// An index out of range, a number too long to hold or an unknown name falls back to the normal
// choice, device 1.
TEST(DeviceChoice, ScoresAndOverride) {
    const std::vector<VideoDeviceCandidate> three = {
        {"Intel UHD 630", integrated, true}, {"NVIDIA GeForce RTX 3060", discrete, true}, {"llvmpipe", cpu, true}};
    struct {
        const char* override;
        int want;
    } cases[] = {{nullptr, 1}, {"", 1},        {"0", 0},     {"2", 2},      {"7", 1},
                 {"LLVM", 2},  {"geforce", 1}, {"intel", 0}, {"radeon", 1}, {"99999999999999999999", 1}};
    for (const auto& c : cases) {
        // A null override cannot be streamed as a string, so the message shows a substitute.
        EXPECT_EQ(video_choose_device(three.data(), 3, c.override), c.want) << (c.override ? c.override : "(none)");
    }
}

// Equal scores go to the device listed first, so the choice follows the driver's order and stays
// the same from run to run while that order holds.
TEST(DeviceChoice, SkippedAndTiedDevices) {
    const std::vector<VideoDeviceCandidate> tie = {{"first", discrete, true}, {"second", discrete, true}};
    EXPECT_EQ(video_choose_device(tie.data(), 2, nullptr), 0);
    // A device that cannot present is never chosen, even by its index.
    const std::vector<VideoDeviceCandidate> skip = {{"headless", discrete, false}, {"llvmpipe", cpu, true}};
    // Index 0 names the headless device; the override is dropped and the software device is taken.
    EXPECT_EQ(video_choose_device(skip.data(), 2, "0"), 1);
    EXPECT_EQ(video_choose_device(skip.data(), 2, nullptr), 1);
    const std::vector<VideoDeviceCandidate> none = {{"headless", discrete, false}};
    // -1 reports that nothing can present, both for a list of unusable devices and for an empty
    // one.
    EXPECT_EQ(video_choose_device(none.data(), 1, nullptr), -1);
    EXPECT_EQ(video_choose_device(none.data(), 0, nullptr), -1);
}

// The list is written to stderr as a side effect of choosing, so the returned index is ignored
// here. Passing a count of 1 for the same two-entry table shows that a single device prints
// nothing.
TEST(DeviceChoice, ListedOnlyWithTwoOrMore) {
    const std::vector<VideoDeviceCandidate> list = {{"headless", discrete, false}, {"llvmpipe", cpu, true}};
    testing::internal::CaptureStderr();
    video_choose_device(list.data(), 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    video_choose_device(list.data(), 2, nullptr);
    // The whole text is compared, so a change to the wording, the index base or the line ends
    // breaks this test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "video: Vulkan device 0 of 2: headless (discrete), cannot show the window\n"
              "video: Vulkan device 1 of 2: llvmpipe (software)\n");
}

// The first argument selects how the packed number is split. For 0x10DE the major part starts at
// bit 22 and the minor at bit 14, padded to two digits, so 5 reads "05". For 0x8086 the low 14
// bits are the second part. The other two rows use Vulkan's own three-part layout.
TEST(DeviceFacts, DriverVersionText) {
    EXPECT_EQ(video_driver_version_text(0x10DE, (535u << 22) | (98u << 14)), "535.98");
    EXPECT_EQ(video_driver_version_text(0x10DE, (470u << 22) | (5u << 14)), "470.05");
    EXPECT_EQ(video_driver_version_text(0x8086, (101u << 14) | 4255u), "101.4255");
    EXPECT_EQ(video_driver_version_text(0x10005, VK_MAKE_VERSION(0, 0, 1)), "0.0.1");
    EXPECT_EQ(video_driver_version_text(0x1002, VK_MAKE_VERSION(2, 0, 279)), "2.0.279");
}

// Units are powers of 1024: 314572800 / 1048576 = 300 MB. That size still counts as off, so a
// window slightly above 256 MB is not taken for a resizable one. Zero gets its own wording instead
// of "0 MB".
TEST(DeviceFacts, BarText) {
    EXPECT_EQ(video_bar_text(8ull << 30), ", Resizable BAR on (8.0 GB)");
    EXPECT_EQ(video_bar_text(256ull << 20), ", Resizable BAR off (256 MB)");
    EXPECT_EQ(video_bar_text(314572800ull), ", Resizable BAR off (300 MB)");
    EXPECT_EQ(video_bar_text(0), ", no graphics memory the processor writes");
}

// Dynamic mode needs version 1.3 on both sides and both feature flags; losing one drops to Vulkan
// 1.1 mode. A 1.0 version on either side, or the sixth input, leaves no Vulkan mode at all. OpenGL
// is suggested only when the last input is true, dynamic mode was not reached and the fifth input
// does not hold on to Vulkan.
TEST(Mode, Table) {
    const u32 v10 = VK_API_VERSION_1_0, v11 = VK_API_VERSION_1_1, v12 = VK_API_VERSION_1_2, v13 = VK_API_VERSION_1_3;
    struct {
        VideoModeInput in;
        VideoVkMode mode;
        bool opengl;
    } cases[] = {
        {{v13, v13, true, true, false, false, true}, vk_mode_dynamic, false},
        {{v13, v13, true, false, false, false, false}, vk_mode_11, false},  // no demote to helper
        {{v13, v12, false, false, false, false, true}, vk_mode_11, true},   // 1.2 on the first automatic try
        {{v13, v12, false, false, false, false, false}, vk_mode_11, false},
        {{v13, v13, false, false, true, false, true}, vk_mode_11, false},    // VXN_VK11 keeps Vulkan
        {{v10, v13, false, false, false, false, true}, vk_mode_none, true},  // an old loader
        {{v10, v13, false, false, false, false, false}, vk_mode_none, false},
        {{v13, v10, false, false, false, false, false}, vk_mode_none, false},
        {{v13, v13, true, true, false, true, true}, vk_mode_none, true},  // VXN_NO_VULKAN=13
        {{v13, v13, true, true, false, true, false}, vk_mode_none, false},
        {{v11, v11, false, false, true, false, true}, vk_mode_11, false},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        VideoModeChoice c = video_choose_mode(cases[i].in);
        // Both results are checked, because the same mode can come with either OpenGL answer: rows
        // 2 and 3 differ only in the last input.
        EXPECT_EQ(c.mode, cases[i].mode) << "case " << i;
        EXPECT_EQ(c.try_opengl, cases[i].opengl) << "case " << i;
    }
}

}  // namespace
