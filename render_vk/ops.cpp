// The Vulkan renderer's record of operations for the renderer front: it
// takes every draw (pica_vk_draw) and may shade their vertices on the GPU.
//
// Every entry holds pica_vk_entry_mutex (targets/table.h); the main thread's
// poll only tries it, so it never waits for the GX thread's work.
#include <mutex>

#include "gpu/draw/pica_hw.h"
#include "guest/cpu/guest_mem.h"
#include "render_vk/device/modes.h"
#include "render_vk/draw.h"
#include "render_vk/pica_vk.h"
#include "render_vk/pipelines/cache_file.h"
#include "render_vk/targets/batch.h"
#include "render_vk/targets/screens.h"
#include "render_vk/targets/table.h"
#include "render_vk/targets/writeback.h"
#include "render_vk/textures/cache.h"

// Fills the one table of callbacks through which the renderer front drives this renderer. Entries
// that work on batches, targets or textures take this mutex and forward to the matching pica_vk_
// function, handing back its result where there is one. The screen entries, gpu_vs and wait_saver
// run without it. The mutex is not recursive, so code running under an entry must not come back
// through another entry that locks it, or the thread would block on itself.
std::mutex pica_vk_entry_mutex;

namespace {

using Guard = std::lock_guard<std::mutex>;

int init() {
    Guard g(pica_vk_entry_mutex);
    return pica_vk_init();
}

// After a state load nothing the GPU held survives.
void reset() {
    Guard g(pica_vk_entry_mutex);
    // Comes first, because the steps below drop state that work still on the GPU may be using.
    pica_vk_wait_idle();
    // Pending write-backs are forgotten, not carried out: guest memory now holds the loaded state,
    // and old pixels must not land on it.
    for (u32 i = 0; i < pica_vk_target_count; i++) pica_vk_targets[i].wb_pending = 0;
    pica_vk_targets_empty();
    pica_vk_aliases_drop();
    pica_vk_textures_resync();
    // The load replaced guest memory as a whole, so all of it is marked as written and copies
    // checked against those marks count as out of date.
    guest_mem_mark_all_written();
    // Moves the count on although nothing is submitted here, so a number remembered from before
    // the load no longer equals it.
    pica_vk_batch.submissions++;
}

void poll() {
    // When another entry holds the mutex this poll does nothing, and the work is left to a later
    // one.
    std::unique_lock<std::mutex> g(pica_vk_entry_mutex, std::try_to_lock);
    if (g.owns_lock()) pica_vk_poll();
}

}  // namespace

// The table is built on the first call, which C++ makes safe against concurrent first calls, and
// the same pointer is returned from then on. It lives as long as the program, so the caller must
// not free it.
const PicaRendererOps* pica_vk_renderer() {
    static const PicaRendererOps ops = [] {
        // Value-initialised, so an entry not assigned below stays null or zero.
        PicaRendererOps o{};
        o.prefix = "pica_vk";
        o.caps.gpu_vertex_shading = true;
        o.init = init;
        o.fill = [](u32 start, u32 end, u32 value, u32 width) {
            Guard g(pica_vk_entry_mutex);
            pica_vk_fill(start, end, value, width);
        };
        o.flush = [](u32 start, u32 end) {
            Guard g(pica_vk_entry_mutex);
            pica_vk_flush(start, end);
        };
        o.flush_all = [] {
            Guard g(pica_vk_entry_mutex);
            pica_vk_flush_all();
        };
        o.poll = poll;
        o.cpu_wrote = [](u32 start, u32 end) {
            Guard g(pica_vk_entry_mutex);
            pica_vk_cpu_wrote(start, end);
        };
        o.invalidate = [](u32 start, u32 end) {
            Guard g(pica_vk_entry_mutex);
            pica_vk_invalidate(start, end);
        };
        o.depth_read = [](u32 start, u32 end) {
            Guard g(pica_vk_entry_mutex);
            pica_vk_depth_read(start, end);
        };
        o.texture_copy = [](u32 in, u32 out, u32 size, u32 in_line, u32 out_line) {
            Guard g(pica_vk_entry_mutex);
            return pica_vk_texture_copy(in, out, size, in_line, out_line);
        };
        o.display_transfer = [](u32 in, u32 out, u32 in_size, u32 out_size, u32 flags) {
            Guard g(pica_vk_entry_mutex);
            return pica_vk_display_transfer(in, out, in_size, out_size, flags);
        };
        o.screen_transfer = [](u32 in, u32 out, u32 in_size, u32 out_size, u32 flags) {
            Guard g(pica_vk_entry_mutex);
            return pica_vk_screen_transfer(in, out, in_size, out_size, flags);
        };
        // The presenter's entries take only the presented-screens lock.
        o.screens_invalidate = pica_vk_screens_invalidate;
        o.screens_lock = pica_vk_screens_lock;
        o.screen_image = pica_vk_screen_image;
        o.screen_copy = pica_vk_screen_copy;
        o.end_list = [] {
            Guard g(pica_vk_entry_mutex);
            pica_vk_end_batch();
        };
        o.reset = reset;
        // Reads the flag at each call, unlike the capability above, which is fixed when the table
        // is built.
        o.gpu_vs = [] { return pica_vk_gpu_vs_allowed; };
        // The mutex is released again on return, so another entry may run between this answer and
        // the draw.
        o.draw_ready = [] {
            Guard g(pica_vk_entry_mutex);
            return pica_vk_draw_ready();
        };
        o.draw = [](const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                    u32 count, u32 topology) {
            Guard g(pica_vk_entry_mutex);
            pica_vk_draw(vertices, fetch, slots, unique, index, count, topology);
        };
        // Called directly, so a wait in here does not hold up the entries that need the mutex.
        o.wait_saver = pica_vk_saver_wait;
        return o;
    }();
    return &ops;
}
