// VXN_VK_NO_DIAG, read once: set for this whole program before any test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system.h"
#include "video/vk/diag.h"

namespace {

// An initialiser at namespace scope runs before main() starts the tests; the returned true exists
// just so there is a value to initialise.
const bool switch_set = [] {
    plat::env_set("VXN_VK_NO_DIAG", "1");
    return true;
}();

TEST(NoDiag, NeitherExtensionAndOnlyTheFirstAndLastLines) {
    ASSERT_TRUE(switch_set);
    VkExtensionProperties exts[2] = {};
    std::strcpy(exts[0].extensionName, "VK_EXT_device_fault");
    std::strcpy(exts[1].extensionName, "VK_NV_device_diagnostic_checkpoints");
    // Both start true, so a false below can come only from the check writing it, although the list
    // names both extensions.
    bool fault = true, checkpoints = true;
    video_vk_diag_check(exts, 2, &fault, &checkpoints);
    EXPECT_FALSE(fault);
    EXPECT_FALSE(checkpoints);
    testing::internal::CaptureStderr();
    video_vk_diag_init(reinterpret_cast<VkDevice>(uintptr_t(1)), nullptr, fault, checkpoints);
    video_vk_device_lost("vkQueueSubmit");
    // The whole capture is compared, so an extra line from any diagnostic fails the test.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "video: the GPU was lost (seen by vkQueueSubmit): what it was doing\n"
              "video: there is no way back from a lost GPU: the game ends\n");
    video_vk_diag_reset();
}

}  // namespace
