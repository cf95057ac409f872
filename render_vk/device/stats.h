// The Vulkan renderer's counters, read by the frame statistics.
#pragma once
#include <atomic>

#include "platform/types.h"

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
