// The dynamic-rendering functions taken from a fake device.
#include "video/vk/dynamic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/types.h"

namespace {

// Names the fake device admits to having. Each test fills this before load(), and the lookup
// returns null for any other name.
std::set<std::string> exported;
// The log of what reached the fakes, each entry ending in a space. Tests compare it whole, so
// order and arguments are checked together.
std::string calls;

void VKAPI_CALL begin_rendering(VkCommandBuffer, const VkRenderingInfo*) {
    calls += "begin ";
}
void VKAPI_CALL end_rendering(VkCommandBuffer) {
    calls += "end ";
}
// Writes its five numbers without separators. Faces 3 with zero (1), replace (2), invert (5) and
// less (1) gives "31251".
void VKAPI_CALL stencil_op(VkCommandBuffer, VkStencilFaceFlags faces, VkStencilOp fail, VkStencilOp pass,
                           VkStencilOp depth_fail, VkCompareOp op) {
    calls += "stencil " + std::to_string(faces) + std::to_string(fail) + std::to_string(pass) +
             std::to_string(depth_fail) + std::to_string(op) + " ";
}
// Shared by the six setters that take one 32-bit value, so the log tells them apart only by value
// and position.
void VKAPI_CALL any_state(VkCommandBuffer, u32 value) {
    calls += "state " + std::to_string(value) + " ";
}

// The full name must be in `exported`, but the fake is then picked by prefix, so
// "vkCmdEndRendering" and "vkCmdEndRenderingKHR" reach the same function and leave the same log.
PFN_vkVoidFunction VKAPI_CALL fake_lookup(VkDevice, const char* name) {
    if (!exported.count(name)) return nullptr;
    std::string n = name;
    if (n.rfind("vkCmdBeginRendering", 0) == 0) return reinterpret_cast<PFN_vkVoidFunction>(begin_rendering);
    if (n.rfind("vkCmdEndRendering", 0) == 0) return reinterpret_cast<PFN_vkVoidFunction>(end_rendering);
    if (n.rfind("vkCmdSetStencilOp", 0) == 0) return reinterpret_cast<PFN_vkVoidFunction>(stencil_op);
    return reinterpret_cast<PFN_vkVoidFunction>(any_state);
}

const char* const core_names[] = {"vkCmdBeginRendering",    "vkCmdEndRendering",         "vkCmdSetCullMode",
                                  "vkCmdSetFrontFace",      "vkCmdSetDepthTestEnable",   "vkCmdSetDepthWriteEnable",
                                  "vkCmdSetDepthCompareOp", "vkCmdSetStencilTestEnable", "vkCmdSetStencilOp"};
const char* const ext_names[] = {
    "vkCmdBeginRenderingKHR",    "vkCmdEndRenderingKHR",         "vkCmdSetCullModeEXT",
    "vkCmdSetFrontFaceEXT",      "vkCmdSetDepthTestEnableEXT",   "vkCmdSetDepthWriteEnableEXT",
    "vkCmdSetDepthCompareOpEXT", "vkCmdSetStencilTestEnableEXT", "vkCmdSetStencilOpEXT"};

class Dynamic : public ::testing::Test {
protected:
    void SetUp() override {
        // The lookup must be in place before load(), which resolves the commands through it.
        vkfn::vkGetDeviceProcAddr = fake_lookup;
        exported.clear();
        calls.clear();
    }
    void TearDown() override { vkfn::vkGetDeviceProcAddr = nullptr; }

    std::string load() {
        testing::internal::CaptureStderr();
        // The fixture's address serves as a device handle that is not null. The fake lookup
        // ignores it.
        video_vk_load_dynamic_functions(reinterpret_cast<VkDevice>(this));
        return testing::internal::GetCapturedStderr();
    }
    // Calls each of the nine commands once. The fakes ignore the command buffer and the rendering
    // info, so null does for both. Clockwise is logged as 1 and greater as 4.
    void record_all() {
        VkCommandBuffer cb = nullptr;
        vkCmdBeginRendering(cb, nullptr);
        vkCmdSetCullMode(cb, 2);
        vkCmdSetFrontFace(cb, VK_FRONT_FACE_CLOCKWISE);
        vkCmdSetDepthTestEnable(cb, 1);
        vkCmdSetDepthWriteEnable(cb, 0);
        vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_GREATER);
        vkCmdSetStencilTestEnable(cb, 1);
        vkCmdSetStencilOp(cb, 3, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_INVERT, VK_COMPARE_OP_LESS);
        vkCmdEndRendering(cb);
    }
};

const char* const all_recorded = "begin state 2 state 1 state 1 state 0 state 4 state 1 stencil 31251 end ";

TEST_F(Dynamic, CoreNamesResolveSilently) {
    for (const char* n : core_names) exported.insert(n);
    EXPECT_EQ(load(), "");
    EXPECT_EQ(video_vk_dynamic_missing(), nullptr);
    record_all();
    EXPECT_EQ(calls, all_recorded);
}

TEST_F(Dynamic, ExtensionNamesResolveSilently) {
    for (const char* n : ext_names) exported.insert(n);
    EXPECT_EQ(load(), "");
    EXPECT_EQ(video_vk_dynamic_missing(), nullptr);
    record_all();
    EXPECT_EQ(calls, all_recorded);
}

// Two commands are left out so that the order of the report shows: end comes before depth compare,
// as in core_names.
TEST_F(Dynamic, MissingCommandIsNamedAndNeverCalled) {
    for (const char* n : core_names) {
        if (std::strcmp(n, "vkCmdSetDepthCompareOp") != 0 && std::strcmp(n, "vkCmdEndRendering") != 0)
            exported.insert(n);
    }
    EXPECT_EQ(load(), "video: the device has no vkCmdEndRendering\nvideo: the device has no vkCmdSetDepthCompareOp\n");
    // The set-up refuses the dynamic-rendering mode by the first one missing.
    EXPECT_STREQ(video_vk_dynamic_missing(), "vkCmdEndRendering");
    // Calling the two missing commands must do nothing: "state 4" and "end" are absent, and the
    // rest of the log keeps its order.
    record_all();
    EXPECT_EQ(calls, "begin state 2 state 1 state 1 state 0 state 1 stencil 31251 ");
    // A later device with everything clears the record.
    for (const char* n : core_names) exported.insert(n);
    // The second load runs in the same process, so it has to replace what the first one left
    // behind.
    EXPECT_EQ(load(), "");
    EXPECT_EQ(video_vk_dynamic_missing(), nullptr);
}

}  // namespace
