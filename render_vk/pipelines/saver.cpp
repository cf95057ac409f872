// The cache saver's trigger at a batch end: hands the saver a snapshot of
// the pipeline table when the shader cache's content changed, and asks for
// the pipeline cache whenever it hands over.
#include <cstring>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "platform/system.h"
#include "render_vk/pipelines/builtin.h"
#include "render_vk/pipelines/cache_file.h"
#include "render_vk/pipelines/table.h"
#include "render_vk/pipelines/translated.h"

namespace {

constexpr f64 trigger_gap_ms = 5000;
f64 g_last_ms = -1e300;
bool g_shaders_changed = false;  // taken from the renderer front's flag, kept until saved

// Every ready entry with a pipeline, its vertex module told by kind (entries
// whose translated module has no known key are left out).
std::vector<PicaVkSaverRecord> snapshot() {
    std::vector<PicaVkSaverRecord> out;
    const u32 n = pica_vk_pipeline_count();
    out.reserve(n);
    for (u32 i = 0; i < n; i++) {
        const PicaPipelineEntry* e = pica_vk_pipeline_at(i);
        if (!e || !e->ready.load(std::memory_order_acquire) || !e->pipeline.load(std::memory_order_acquire)) continue;
        const u64 handle = u64(e->key.w[0]) | u64(e->key.w[1]) << 32;
        VkShaderModule module = VK_NULL_HANDLE;
        std::memcpy(&module, &handle, sizeof module);
        PicaVkSaverRecord r{};
        if (module == pica_vk_vs_passthrough) {
            r.kind = 0;
        } else if (module == pica_vk_vs_interp) {
            r.kind = 1;
        } else {
            r.kind = 2;
            if (!vsgen_module_key(module, &r.program_key)) continue;
        }
        std::memcpy(r.key, e->key.w, sizeof r.key);
        r.stamp = e->last_use;
        r.index = i;
        out.push_back(r);
    }
    return out;
}

}  // namespace

bool pica_vk_saver_trigger(f64 now_ms) {
    if (pica_hw_shaders_dirty_take()) g_shaders_changed = true;
    if (pica_vk_table_changed.load()) g_shaders_changed = true;
    const bool created = pica_vk_pipeline_created.load() != 0;
    if (!created && !g_shaders_changed) return false;
    if (now_ms - g_last_ms < trigger_gap_ms) return false;
    const bool with_snapshot = g_shaders_changed && pica_hw_cache_files() && !plat::env_get("VXN_NO_PRELOAD");
    // The driver's pipeline cache is written whatever the switches say:
    // without the shader seed it still makes the pipelines cheap to build.
    if (!pica_vk_saver_hand_over(with_snapshot ? snapshot : nullptr, true)) return false;
    if (with_snapshot) {
        g_shaders_changed = false;
        pica_vk_table_changed.store(0);
    }
    pica_vk_pipeline_created.store(0);
    g_last_ms = now_ms;
    return true;
}

void pica_vk_saver_trigger_reset_for_test() {
    g_last_ms = -1e300;
    g_shaders_changed = false;
}
