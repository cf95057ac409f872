// The Vulkan PICA renderer: draws on the Vulkan presenter's device. The
// program registers its operations into the renderer front at start-up.
#pragma once
#include <atomic>

#include "platform/types.h"

struct PicaRendererOps;

// The renderer's counters, only ever added to (the frame statistics print
// them). Its time sums of the GX work are the renderer front's (gx_times).
struct PicaVkStats {
    std::atomic<u64> draws{0}, batches{0}, target_uploads{0}, texture_uploads{0};
    std::atomic<u64> passes{0}, passes_without_depth{0};
    std::atomic<u64> gpu_us{0};  // the GPU's time on its work
    std::atomic<u64> gpu_us_with_depth{0}, gpu_us_without_depth{0};
    std::atomic<u64> fence_wait_us{0};
    std::atomic<u64> vertices{0}, indices{0};
    std::atomic<u64> hashed_bytes{0}, hashed_unneeded_bytes{0};
    std::atomic<u32> vs_compiled{0}, vs_failed{0};  // vertex shaders translated
};
extern PicaVkStats pica_vk_stats;

// Its record of operations for the renderer front.
const PicaRendererOps* pica_vk_renderer();
// Starts it on the presenter's device: 0 when it runs.
int pica_vk_init();

// ---- Content hashing and change tracking (pica_vk_hash.cpp)

// The 64-bit content hash of n bytes: four FNV-1a lanes over 32-byte blocks
// with an xor-shift after each step, then the tail byte by byte. Reads the
// bytes in place; the callers count them into the hashing statistics.
u64 pica_vk_hash(const u8* p, u32 n);
// Whether the guest bytes [addr, addr + n) differ from the stored hash: 1
// when they do, else 0. The page write generations answer first (a range
// not written since *generation costs no hashing); otherwise the bytes are
// hashed and compared. Updates *hash and *generation (0 means never seen).
// name ("target", "texture", "copy") only appears in VXN_VK_HASH_CHECK's
// line. A range outside guest memory counts as changed.
int pica_vk_range_changed(u32 addr, u32 n, u64* hash, u32* generation, const char* name);
// Tests: read VXN_VK_HASH_CHECK again and forget how many lines it printed.
void pica_vk_hash_forget_for_test();

// ---- Start-up's modes (pica_vk_modes.cpp), decided once and read after

// Depth, stencil and cull state built into the pipelines, not dynamic.
extern int pica_vk_static_ds;
// Untranslated vertex programs run on the CPU, not the GPU interpreter.
extern int pica_vk_no_gpu_interp;
// Lighting built into each material's pipeline (else read from registers).
extern int pica_vk_light_spec;
// Vertex shaders may run on the GPU at all.
extern int pica_vk_gpu_vs_allowed;
// The depth targets' format (a VkFormat), whether it has stencil, whether it
// is D24_UNORM_S8_UINT (depth and stencil packed in one word), its aspect
// mask (6 or 2) and whether its images can be blitted.
extern int pica_vk_depth_format, pica_vk_depth_stencil, pica_vk_depth_packed, pica_vk_depth_aspect, pica_vk_depth_blit;
// The GPU cost test of VXN_VK_DBG (0 none, 1 scissor ... 7 nofragdepth).
extern int pica_vk_dbg_mode;
