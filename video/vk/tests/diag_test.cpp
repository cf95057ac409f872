// The device-loss report against a fake driver's diagnostics.
#include "video/vk/diag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The fake driver's answers, which a test fills before it reports a loss. They are globals because
// the driver functions are plain function pointers with nowhere else to keep state, so SetUp must
// reset them for each test.
std::vector<VkCheckpointDataNV> checkpoints;
// Returned by the counting call of get_fault; the filling call answers VK_SUCCESS whatever this
// holds.
VkResult fault_result = VK_SUCCESS;
std::vector<VkDeviceFaultAddressInfoEXT> fault_addresses;
std::vector<VkDeviceFaultVendorInfoEXT> fault_vendors;
int fault_calls = 0;
bool offer_checkpoint_data = true;

// Does nothing: the tests look at whether video_vk_set_checkpoint is null, not at what recording a
// marker does.
void VKAPI_CALL set_checkpoint(VkCommandBuffer, const void*) {}

void VKAPI_CALL get_checkpoints(VkQueue, u32* count, VkCheckpointDataNV* data) {
    // Vulkan's two-call habit: with no array the caller asks how many records there are, with one
    // it gets them.
    if (!data) {
        *count = u32(checkpoints.size());
        return;
    }
    // The caller's count is the room in its array, so no more than that is copied: with 40
    // checkpoints and room for 32, 32 are written and the count comes back as 32.
    u32 n = *count < checkpoints.size() ? *count : u32(checkpoints.size());
    for (u32 i = 0; i < n; i++) data[i] = checkpoints[i];
    *count = n;
}

// Answers the counting call and then the filling call, and checks on the second that the report
// has cut the counts down to its own room.
VkResult VKAPI_CALL get_fault(VkDevice, VkDeviceFaultCountsEXT* counts, VkDeviceFaultInfoEXT* info) {
    fault_calls++;
    if (!info) {
        counts->addressInfoCount = u32(fault_addresses.size());
        counts->vendorInfoCount = u32(fault_vendors.size());
        // A vendor binary is offered so that the check for 0 below means something: the report has
        // to turn it down itself before it asks for the records.
        counts->vendorBinarySize = 4096;
        return fault_result;
    }
    // The loops below write as many records as the counts ask for, so the counts must already fit
    // the caller's arrays. A driver that holds 20 addresses is asked for 16 at most.
    EXPECT_LE(counts->addressInfoCount, 16u);
    EXPECT_LE(counts->vendorInfoCount, 16u);
    EXPECT_EQ(counts->vendorBinarySize, 0u);
    std::strcpy(info->description, "page fault in the fragment stage");
    for (u32 i = 0; i < counts->addressInfoCount; i++) info->pAddressInfos[i] = fault_addresses[i];
    for (u32 i = 0; i < counts->vendorInfoCount; i++) info->pVendorInfos[i] = fault_vendors[i];
    return VK_SUCCESS;
}

// Takes the place of vkGetDeviceProcAddr. An unknown name gives null, as from a driver without
// that extension.
PFN_vkVoidFunction VKAPI_CALL lookup(VkDevice, const char* name) {
    std::string n = name;
    if (n == "vkCmdSetCheckpointNV") return reinterpret_cast<PFN_vkVoidFunction>(set_checkpoint);
    // With the flag off, markers can be set but not read back, the case at the end of
    // SetUpLineSaysWhatTheReportHolds.
    if (n == "vkGetQueueCheckpointDataNV" && offer_checkpoint_data)
        return reinterpret_cast<PFN_vkVoidFunction>(get_checkpoints);
    if (n == "vkGetDeviceFaultInfoEXT") return reinterpret_cast<PFN_vkVoidFunction>(get_fault);
    return nullptr;
}

// The marker number travels as the pointer's own value; there is no memory behind it to read.
VkCheckpointDataNV checkpoint(VkPipelineStageFlagBits stage, u32 marker) {
    VkCheckpointDataNV c{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV};
    c.stage = stage;
    c.pCheckpointMarker = reinterpret_cast<void*>(uintptr_t(marker));
    return c;
}

class Diag : public ::testing::Test {
protected:
    // Made-up handles: the fake functions ignore the device and queue they are given.
    VkDevice dev = reinterpret_cast<VkDevice>(uintptr_t(0x1000));
    VkQueue queue = reinterpret_cast<VkQueue>(uintptr_t(0x2000));

    void SetUp() override {
        // The lookup has to be in place before a test calls init, which is where the extension
        // functions are found.
        vkfn::vkGetDeviceProcAddr = lookup;
        // Since only the first loss is reported, a loss left over from an earlier test would
        // silence this one.
        video_vk_diag_reset();
        checkpoints.clear();
        fault_addresses.clear();
        fault_vendors.clear();
        fault_result = VK_SUCCESS;
        fault_calls = 0;
        offer_checkpoint_data = true;
    }
    void TearDown() override {
        video_vk_diag_reset();
        vkfn::vkGetDeviceProcAddr = nullptr;
    }
    // Sets up the diagnostics and returns what they wrote to stderr, so that a test can compare
    // whole log lines.
    std::string init(bool fault, bool cps) {
        testing::internal::CaptureStderr();
        video_vk_diag_init(dev, queue, fault, cps);
        return testing::internal::GetCapturedStderr();
    }
    std::string lose(const char* by) {
        testing::internal::CaptureStderr();
        video_vk_device_lost(by);
        return testing::internal::GetCapturedStderr();
    }
};

const std::string last_line = "video: there is no way back from a lost GPU: the game ends\n";

std::string first(const char* by) {
    return "video: the GPU was lost (seen by " + std::string(by) + "): what it was doing\n";
}

// The first call passes a count of 1 although the array holds all three names: entries past the
// count must not be found.
TEST_F(Diag, CheckFindsBothExtensions) {
    VkExtensionProperties exts[3] = {};
    std::strcpy(exts[0].extensionName, "VK_KHR_swapchain");
    std::strcpy(exts[1].extensionName, "VK_EXT_device_fault");
    std::strcpy(exts[2].extensionName, "VK_NV_device_diagnostic_checkpoints");
    bool fault = false, cps = false;
    video_vk_diag_check(exts, 1, &fault, &cps);
    EXPECT_FALSE(fault);
    EXPECT_FALSE(cps);
    video_vk_diag_check(exts, 3, &fault, &cps);
    EXPECT_TRUE(fault);
    EXPECT_TRUE(cps);
}

// Set up several times without a reset between: each call must replace what the one before left,
// so the checkpoint function goes back to null when checkpoints are off.
TEST_F(Diag, SetUpLineSaysWhatTheReportHolds) {
    EXPECT_EQ(init(true, true),
              "video: if the GPU is lost, the log says where (checkpoints, the driver's fault report)\n");
    EXPECT_NE(video_vk_set_checkpoint, nullptr);
    EXPECT_EQ(init(true, false), "video: if the GPU is lost, the log says where (the driver's fault report)\n");
    EXPECT_EQ(video_vk_set_checkpoint, nullptr);
    EXPECT_EQ(init(false, true), "video: if the GPU is lost, the log says where (checkpoints)\n");
    EXPECT_EQ(init(false, false), "");
    // Checkpoints that cannot be read back are not recorded at all.
    offer_checkpoint_data = false;
    EXPECT_EQ(init(false, true), "");
    EXPECT_EQ(video_vk_set_checkpoint, nullptr);
}

// The second loss writes nothing and does not replace the name of the call that saw the first.
TEST_F(Diag, OnlyTheFirstReportIsWritten) {
    init(false, false);
    EXPECT_EQ(video_vk_lost_by(), nullptr);
    EXPECT_EQ(lose("vkQueueSubmit"), first("vkQueueSubmit") + last_line);
    EXPECT_EQ(lose("vkWaitForFences"), "");
    EXPECT_STREQ(video_vk_lost_by(), "vkQueueSubmit");
}

// Both sources are set up and a checkpoint is waiting, yet the report is just its first and last
// lines and the fault function is not called.
TEST_F(Diag, SimulatedLossAsksNoDriver) {
    init(true, true);
    checkpoints.push_back(checkpoint(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, video_checkpoint(checkpoint_frame, 1)));
    EXPECT_EQ(lose("a test (VXN_TEST_GPU_LOST)"), first("a test (VXN_TEST_GPU_LOST)") + last_line);
    EXPECT_EQ(fault_calls, 0);
}

TEST_F(Diag, FaultReportWithRecordsLimited) {
    init(true, false);
    for (int i = 0; i < 20; i++) {
        VkDeviceFaultAddressInfoEXT a{};
        // 99 is no value of the enum, so these records must come out as "another kind" instead of
        // failing.
        a.addressType = i == 0 ? VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT : VkDeviceFaultAddressTypeEXT(99);
        a.reportedAddress = 0x1000 + u64(i);
        a.addressPrecision = 0x100;
        fault_addresses.push_back(a);
    }
    VkDeviceFaultVendorInfoEXT v{};
    std::strcpy(v.description, "shader core 3");
    v.vendorFaultCode = 0x42;
    v.vendorFaultData = 0xBEEF;
    fault_vendors.push_back(v);
    std::string out = lose("vkQueuePresentKHR");
    // The number in brackets is the VkResult of the filling call, 0 for VK_SUCCESS.
    EXPECT_NE(out.find("video: the driver's fault report (0): \"page fault in the fragment stage\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("video:   a write to an invalid address, at 0x1000 (to within 0x100)\n"), std::string::npos)
        << out;
    // The addresses run up from 0x1000, so 0x100f is record 15, the sixteenth and last one kept.
    EXPECT_NE(out.find("video:   another kind, at 0x100f (to within 0x100)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("at 0x1010"), std::string::npos) << out;  // the 17th is left out
    EXPECT_NE(out.find("video:   \"shader core 3\": code 0x42, data 0xbeef\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - last_line.size()), last_line);
}

TEST_F(Diag, NoFaultReportFromTheDriver) {
    init(true, false);
    // The counting call itself fails, so there is nothing to fill; -1 in the log is this result's
    // value.
    fault_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    EXPECT_EQ(lose("vkDeviceWaitIdle"),
              first("vkDeviceWaitIdle") + "video: no fault report from the driver (-1)\n" + last_line);
}

// Pass details are kept in slots that numbers 256 apart share. The note for 263 takes over the
// slot of 7, so the marker for 7 must be printed without details rather than with those of 263.
TEST_F(Diag, CheckpointsLimitedWithPassDetails) {
    init(false, true);
    video_vk_note_pass(5, 0x18000000, 400, 240, 0, 0x18100000, 2);
    video_vk_note_pass(7, 0x18200000, 240, 240, 2, 0, 1);
    video_vk_note_pass(7 + 256, 0x18300000, 64, 64, 1, 0, 1);  // reuses 7's slot
    checkpoints.push_back(checkpoint(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, video_checkpoint(checkpoint_game_pass, 5)));
    checkpoints.push_back(checkpoint(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, video_checkpoint(checkpoint_game_pass, 7)));
    checkpoints.push_back(checkpoint(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, video_checkpoint(checkpoint_fsr, 9)));
    // The top byte of a marker is its kind and the low 24 bits its number: this is number 3 of a
    // kind without a text, printed as "? 3".
    checkpoints.push_back(checkpoint(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0x0E000003));
    checkpoints.push_back(checkpoint(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, video_checkpoint(checkpoint_game_pass, 11)));
    // Filled up to 40, eight more than the report prints. The five markers checked below come
    // first, so the limit does not cut them off.
    while (checkpoints.size() < 40) {
        checkpoints.push_back(
            checkpoint(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, video_checkpoint(checkpoint_frame_end, 1)));
    }
    std::string out = lose("vkQueueSubmit");
    EXPECT_NE(out.find("video: the last markers the GPU reached: 32\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("video:   started a pass of the game's 5 (into 18000000, 400x240 x2, format 0, depth 18100000)\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("video:   finished a pass of the game's 7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("video:   reached its FSR upscaling 9\n"), std::string::npos) << out;
    EXPECT_NE(out.find("video:   started ? 3\n"), std::string::npos) << out;
    // A slot never written gives no details, even for a number that could match.
    EXPECT_NE(out.find("video:   started a pass of the game's 11\n"), std::string::npos) << out;
    size_t lines = 0;
    // Marker lines are the ones indented by three spaces. Stepping one past each match keeps find
    // from returning the same line again.
    for (size_t at = 0; (at = out.find("video:   ", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 32u);
}

// The text depends on the kind in the top byte alone, so even the largest number, 0xFFFFFF, must
// not spill into it. Kind 0 and unknown kinds give "?".
TEST_F(Diag, CheckpointTexts) {
    EXPECT_STREQ(video_checkpoint_text(0), "?");
    EXPECT_STREQ(video_checkpoint_text(video_checkpoint(checkpoint_game_uploads, 0)), "uploads of the game's batch");
    EXPECT_STREQ(video_checkpoint_text(video_checkpoint(checkpoint_frame_end, 0xFFFFFF)), "the end of the frame");
    EXPECT_STREQ(video_checkpoint_text(0x0E000000), "?");
    EXPECT_STREQ(video_checkpoint_text(0xFF000000), "?");
}

}  // namespace
