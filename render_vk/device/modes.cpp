// What the Vulkan renderer decides at start-up from the device and the
// switches: the modes the rest of it reads.
#include "render_vk/device/modes.h"

#include <cstdlib>
#include <cstring>

#include "gpu/pica/pica_regs.h"
#include "platform/system.h"
#include "render_vk/device/device.h"
#include "video/vk/setup.h"

// Turns the device's facts and the VXN_VK_ switches into plain global ints that the rest of the
// renderer reads. pica_vk_device_facts gathers the facts, and pica_vk_choose_modes takes them as a
// parameter and writes the modes, with choose_depth settling the depth format and the values that
// follow from it. Only the depth format can make the start-up fail. The facts hold a copy of
// pica_vk_dev.phys, so they must be gathered after that device is taken.
int pica_vk_static_ds = 0, pica_vk_no_gpu_interp = 0, pica_vk_light_spec = 1, pica_vk_gpu_vs_allowed = 1;
int pica_vk_depth_format = 0, pica_vk_depth_stencil = 0, pica_vk_depth_packed = 0, pica_vk_depth_aspect = 0,
    pica_vk_depth_blit = 0;
int pica_vk_dbg_mode = 0;

namespace {

constexpr u32 driver_radv = 3;  // VK_DRIVER_ID_MESA_RADV
constexpr u32 driver_qualcomm = 8;
constexpr u32 driver_arm = 9;
// The major number sits from bit 22 and the minor from bit 12, so a plain integer compare orders
// releases.
constexpr u32 radv_26_3 = (26u << 22) | (3u << 12);

// The position is the mode number less one: "scissor" at index 0 is mode 1. A name inserted in the
// middle would renumber the modes after it.
const char* const dbg_names[] = {"scissor", "nodraw", "half", "simplefs", "nolight", "notex", "nofragdepth"};

struct DepthCandidate {
    const char* name;
    VkFormat format;
    bool stencil, packed;
};
// In order of preference, as the first usable entry wins: d32 comes last because it costs the
// stencil test.
const DepthCandidate depth_candidates[] = {
    {"d32s8", VK_FORMAT_D32_SFLOAT_S8_UINT, true, false},
    {"d24s8", VK_FORMAT_D24_UNORM_S8_UINT, true, true},
    {"d32", VK_FORMAT_D32_SFLOAT, false, false},
};

int env_int(const char* s) {
    return static_cast<int>(std::strtol(s, nullptr, 10));
}

bool usable(const DepthCandidate& c, VkFormatFeatureFlags f) {
    if (!(f & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) return false;
    // The packed format must also allow copies in both directions; the other two need only be
    // usable as an attachment.
    if (c.packed) {
        const VkFormatFeatureFlags copy = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
        if ((f & copy) != copy) return false;
    }
    return true;
}

int choose_depth(const PicaVkDeviceFacts& facts) {
    const char* want = plat::env_get("VXN_VK_DEPTH");
    const bool no_d32s8 = plat::env_get("VXN_VK_NO_D32S8") != nullptr;
    const DepthCandidate* chosen = nullptr;
    for (const DepthCandidate& c : depth_candidates) {
        // An empty value counts as unset here. A name that matches no candidate skips them all, so
        // the choice fails instead of falling back.
        if (want && *want && std::strcmp(want, c.name) != 0) continue;
        if (no_d32s8 && c.format == VK_FORMAT_D32_SFLOAT_S8_UINT) continue;
        if (usable(c, facts.features(c.format))) {
            chosen = &c;
            break;
        }
    }
    if (!chosen) {
        pica_printf("pica_vk: no depth format for the targets%s\n", want ? " (VXN_VK_DEPTH)" : "");
        return -1;
    }
    if (chosen->packed)
        pica_printf("pica_vk: depth targets in D24_UNORM_S8_UINT%s\n",
                    want ? " (VXN_VK_DEPTH)" : " (no D32_SFLOAT_S8_UINT)");
    if (!chosen->stencil) pica_printf("pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n");
    pica_vk_depth_format = chosen->format;
    pica_vk_depth_stencil = chosen->stencil;
    pica_vk_depth_packed = chosen->packed;
    // Aspect bits: depth is 2 and stencil 4, so 6 asks for both.
    pica_vk_depth_aspect = chosen->stencil ? 6 : 2;
    const VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    pica_vk_depth_blit = (facts.features(chosen->format) & blit) == blit;
    if (plat::env_get("VXN_VK_NO_DEPTH_BLIT")) pica_vk_depth_blit = 0;
    return 0;
}

}  // namespace

const char* pica_vk_dbg_name(int mode) {
    return mode >= 1 && mode <= 7 ? dbg_names[mode - 1] : "";
}

int pica_vk_choose_modes(const PicaVkDeviceFacts& facts) {
    // Static depth and stencil state.
    const char* static_ds = plat::env_get("VXN_VK_STATIC_DS");
    // The Vulkan 1.1 mode comes before the switch, so VXN_VK_STATIC_DS=0 has no effect there;
    // elsewhere the switch beats both driver rules.
    if (facts.vk11) {
        pica_vk_static_ds = 1;
    } else if (static_ds) {
        pica_vk_static_ds = env_int(static_ds) != 0;
    } else if (facts.driver_id == driver_radv && facts.driver_version >= radv_26_3) {
        pica_vk_static_ds = 1;
        pica_printf(
            "pica_vk: RADV %u.%u: the depth and stencil state in the pipelines (its dynamic state crashed in "
            "26.3)\n",
            facts.driver_version >> 22, (facts.driver_version >> 12) & 0x3FF);
    } else {
        pica_vk_static_ds = facts.driver_id == driver_arm;
    }
    // Text that is no number parses as 0, so "off" turns the interpreter off just as "0" does.
    if (const char* interp = plat::env_get("VXN_VK_GPU_INTERP")) pica_vk_no_gpu_interp = env_int(interp) == 0;
    if (pica_vk_static_ds && !facts.vk11)
        pica_printf("pica_vk: depth and stencil state in the pipelines (not dynamic state)\n");
    if (pica_vk_no_gpu_interp)
        pica_printf("pica_vk: vertex shaders not yet translated run on the CPU (no GPU interpreter)\n");
    // A failure leaves here at once, with the debug, lighting and CPU vertex modes not yet
    // decided.
    if (choose_depth(facts) != 0) return -1;
    // The GPU cost test.
    pica_vk_dbg_mode = 0;
    if (const char* dbg = plat::env_get("VXN_VK_DBG")) {
        for (int m = 1; m <= 7; m++) {
            if (std::strcmp(dbg, pica_vk_dbg_name(m)) == 0) pica_vk_dbg_mode = m;
        }
        if (pica_vk_dbg_mode)
            pica_printf("pica_vk: VXN_VK_DBG=%s: a GPU cost test, the picture is wrong\n",
                        pica_vk_dbg_name(pica_vk_dbg_mode));
    }
    // Lighting specialisation.
    const char* light = plat::env_get("VXN_VK_LIGHT_SPEC");
    const char* light_line = "pica_vk: lighting read from the registers, not built into each material's shader%s\n";
    if (light) {
        // The switch overrides the driver rule in both directions.
        pica_vk_light_spec = env_int(light) != 0;
        if (!pica_vk_light_spec) pica_printf(light_line, " (VXN_VK_LIGHT_SPEC=0)");
    } else if (facts.driver_id == driver_qualcomm) {
        pica_vk_light_spec = 0;
        pica_printf(light_line, " (Qualcomm's Adreno driver; VXN_VK_LIGHT_SPEC=1 builds it in)");
    } else {
        pica_vk_light_spec = 1;
    }
    // Being set is enough, whatever the value, so "0" also forbids GPU vertex shaders.
    if (plat::env_get("VXN_VK_CPU_VS")) pica_vk_gpu_vs_allowed = 0;
    return 0;
}

void pica_vk_modes_reset_for_test() {
    pica_vk_static_ds = pica_vk_no_gpu_interp = 0;
    pica_vk_light_spec = pica_vk_gpu_vs_allowed = 1;
    pica_vk_depth_format = pica_vk_depth_stencil = pica_vk_depth_packed = pica_vk_depth_aspect = pica_vk_depth_blit = 0;
    pica_vk_dbg_mode = 0;
}

PicaVkDeviceFacts pica_vk_device_facts() {
    PicaVkDeviceFacts f;
    f.vk11 = video_vk11_mode != 0;
    f.driver_id = video_driver_id;
    f.driver_version = video_driver_version;
    // Looked up here: only the renderer asks for format features.
    auto query = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties>(
        vkfn::vkGetInstanceProcAddr(video_vk.inst, "vkGetPhysicalDeviceFormatProperties"));
    const VkPhysicalDevice phys = pica_vk_dev.phys;
    f.features = [query, phys](VkFormat format) -> VkFormatFeatureFlags {
        // Without the query or the device each format reports no features, which makes
        // choose_depth refuse them all.
        if (!query || !phys) return 0;
        VkFormatProperties p{};
        query(phys, format, &p);
        return p.optimalTilingFeatures;
    };
    return f;
}
