// The renderer front: the one choice of the renderer and every entry passed
// to it.
#include "gpu/draw/pica_hw.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gpu/draw/pica_draw.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/view/pica_view.h"
#include "platform/clock.h"
#include "platform/system.h"

// Static storage zeroes these counters at start. Only pica_hw_test_reset sets them back here;
// readers work with differences between two readings.
GxTimes gx_times;

namespace {

constexpr int state_unchosen = -1;

// Plain pointers without atomics, so registration has to be finished before another thread calls
// an entry that reads them.
PicaHwRenderers g_renderers{};
// The renderer chosen: -1 not yet, 0 none, 1 the one in g_active.
std::atomic<int> g_state{state_unchosen};
// Null both before the choice and when no hardware renderer runs, so one null test in each entry
// covers both cases.
std::atomic<const PicaRendererOps*> g_active{nullptr};
std::atomic<int> g_starting{0};
std::atomic<bool> g_vk_trace{false};
std::atomic<int> g_scale{1};
std::atomic<int> g_aniso{1};
std::atomic<int> g_cache_files{1};
std::atomic<int> g_shaders_dirty{0};

// The running renderer, or none. Read on every entry: once chosen it never
// changes.
inline const PicaRendererOps* active() {
    // The acquire pairs with the release store in pica_hw_select: a thread that sees the pointer
    // also sees what init wrote before it.
    return g_active.load(std::memory_order_acquire);
}

// Adds the nanoseconds since start to a counter of the GX work.
void add_time(std::atomic<u64>& counter, i64 start) {
    // A negative difference counts as 0, since the cast to u64 would turn -5 into a number near
    // 2^64 and ruin the total. Relaxed order is enough because no other data is published through
    // these sums.
    counter.fetch_add(u64(std::max<i64>(pica_hw_now() - start, 0)), std::memory_order_relaxed);
}

}  // namespace

void pica_hw_set_renderers(const PicaHwRenderers& renderers) {
    // The two pointers are copied, not the records behind them: each PicaRendererOps must stay
    // alive as long as the front may call it.
    g_renderers = renderers;
}

void pica_hw_test_reset() {
    // The registered renderers are kept, so the next pica_hw_select can choose among them without
    // a new registration. A renderer that ran is not shut down here, and its init is called again
    // if it is chosen.
    g_state.store(state_unchosen);
    g_active.store(nullptr);
    g_starting.store(0);
    g_vk_trace.store(false);
    g_scale.store(1);
    g_aniso.store(1);
    g_cache_files.store(1);
    g_shaders_dirty.store(0);
    for (std::atomic<u64>* c :
         {&gx_times.drawing, &gx_times.textures, &gx_times.submitting, &gx_times.hashing, &gx_times.write_backs,
          &gx_times.gpu_waits, &gx_times.gpu_busy_us, &gx_times.wait_targets, &gx_times.wait_gx,
          &gx_times.wait_set_reuse[0], &gx_times.wait_set_reuse[1]})
        c->store(0);
}

// ---- Choosing the renderer

bool pica_hw_select() {
    // The test and the later store are separate steps, so the first call must have returned before
    // another thread calls this. Later calls skip the block and only report the result.
    if (g_state.load(std::memory_order_acquire) == state_unchosen) {
        g_starting.exchange(1);
        const char* want = plat::env_get("VXN_RENDERER");
        // Only the exact text "sw" counts; an unset variable or any other value leaves the
        // hardware renderer chosen.
        const bool software = want && std::strcmp(want, "sw") == 0;
        // Being set is what counts, not the value: VXN_VK_TRACE=0 also turns the trace on. It is
        // stored before init runs, so init can already ask for it.
        g_vk_trace.store(plat::env_get("VXN_VK_TRACE") != nullptr);
        // The renderer goes with the presenter: an OpenGL presenter's
        // context is shared with its renderer, a Vulkan presenter's device
        // with its.
        const PicaRendererOps* r = pica_draw_gpu().video_uses_opengl() ? g_renderers.opengl : g_renderers.vulkan;
        int state = 0;
        if (r && !software) {
            // A record without an init entry is treated like one whose init fails.
            if (r->init && r->init() == 0) {
                // Published only after init succeeded, and before g_state, so that a caller who
                // finds the choice made also finds the pointer.
                g_active.store(r, std::memory_order_release);
                state = 1;
            } else {
                pica_printf("%s: unavailable, using the software renderer\n", r->prefix);
            }
        }
        // A failed start stores 0 as well, which ends the unchosen state and keeps init from being
        // tried again.
        g_state.store(state, std::memory_order_release);
        g_starting.store(0);
    }
    return active() != nullptr;
}

bool pica_hw_draws() {
    const PicaRendererOps* r = active();
    return r && r->draw;
}

int pica_hw_starting() {
    return g_starting.load(std::memory_order_relaxed);
}

bool pica_hw_vk_trace() {
    return g_vk_trace.load(std::memory_order_relaxed);
}

// ---- Settings kept for the renderer

void pica_hw_set_scale(int scale, int aniso) {
    // A request of 0 is kept as 1 and one of 14 as 10.
    const int s = std::clamp(scale, 1, pica_hw_scale_limit);
    const int a = std::max(aniso, 1);
    g_scale.store(s, std::memory_order_relaxed);
    g_aniso.store(a, std::memory_order_relaxed);
    // A renderer that has not started keeps them for its start.
    for (const PicaRendererOps* r : {g_renderers.opengl, g_renderers.vulkan})
        if (r && r->set_scale) r->set_scale(scale, aniso);
}

int pica_hw_scale() {
    return g_scale.load(std::memory_order_relaxed);
}

int pica_hw_aniso() {
    return g_aniso.load(std::memory_order_relaxed);
}

void pica_hw_set_cache_files(bool on) {
    g_cache_files.store(on ? 1 : 0, std::memory_order_relaxed);
    for (const PicaRendererOps* r : {g_renderers.opengl, g_renderers.vulkan})
        if (r && r->set_cache_files) r->set_cache_files(on ? 1 : 0);
}

bool pica_hw_cache_files() {
    return g_cache_files.load(std::memory_order_relaxed) != 0;
}

int pica_hw_shaders_dirty() {
    // The exchange sets the mark and fetches the old one in a single step, so of several callers
    // after a take only the first gets 0.
    return g_shaders_dirty.exchange(1);
}

int pica_hw_shaders_dirty_take() {
    // Reading and clearing are one step: a mark set at the same moment is either returned now or
    // left for the next take, never lost.
    return g_shaders_dirty.exchange(0);
}

// ---- GX commands on guest memory

i64 pica_hw_now() {
    return i64(plat::monotonic_ns());
}

void pica_hw_fill(u32 start, u32 end, u32 value, u32 width) {
    // The pointer is loaded once, so the null tests and the call use the same record. The entries
    // below follow this pattern.
    if (const PicaRendererOps* r = active(); r && r->fill) r->fill(start, end, value, width);
}

void pica_hw_flush(u32 start, u32 end) {
    if (const PicaRendererOps* r = active(); r && r->flush) r->flush(start, end);
}

void pica_hw_flush_all() {
    if (const PicaRendererOps* r = active(); r && r->flush_all) r->flush_all();
}

void pica_hw_poll() {
    if (const PicaRendererOps* r = active(); r && r->poll) r->poll();
}

void pica_hw_cpu_wrote(u32 start, u32 end) {
    if (const PicaRendererOps* r = active(); r && r->cpu_wrote) r->cpu_wrote(start, end);
}

void pica_hw_invalidate(u32 start, u32 end) {
    if (const PicaRendererOps* r = active(); r && r->invalidate) r->invalidate(start, end);
}

void pica_hw_depth_read(u32 start, u32 end) {
    if (const PicaRendererOps* r = active(); r && r->depth_read) r->depth_read(start, end);
}

void pica_hw_screens_invalidate(u32 start, u32 end) {
    if (const PicaRendererOps* r = active(); r && r->screens_invalidate) r->screens_invalidate(start, end);
}

int pica_hw_texture_copy(u32 in, u32 out, u32 size, u32 in_line, u32 out_line) {
    const PicaRendererOps* r = active();
    return r && r->texture_copy ? r->texture_copy(in, out, size, in_line, out_line) : 0;
}

int pica_hw_display_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags) {
    const PicaRendererOps* r = active();
    return r && r->display_transfer ? r->display_transfer(in, out, in_size, out_size, flags) : 0;
}

int pica_hw_screen_transfer(u32 in, u32 out, u32 in_size, u32 out_size, u32 flags) {
    const PicaRendererOps* r = active();
    // Returns before the clock is read, so an entry that does nothing adds no time.
    if (!r || !r->screen_transfer) return 0;
    const i64 start = pica_hw_now();
    const int done = r->screen_transfer(in, out, in_size, out_size, flags);
    // The time is added even when the renderer answers 0, since the attempt cost it too.
    add_time(gx_times.submitting, start);
    return done;
}

// ---- The renderer's work

i64 pica_hw_end_list() {
    const PicaRendererOps* r = active();
    if (!r) return 0;
    if (r->end_list) {
        const i64 start = pica_hw_now();
        r->end_list();
        add_time(gx_times.submitting, start);
    }
    // This is the running total, not this call's share: with 5000 ns counted before and 300 ns
    // spent here it returns 5300. A renderer without end_list still gets the total.
    return i64(gx_times.submitting.load(std::memory_order_relaxed));
}

void pica_hw_reset() {
    if (const PicaRendererOps* r = active(); r && r->reset) r->reset();
}

int pica_hw_pipelines_built() {
    const PicaRendererOps* r = active();
    return r && r->pipelines_built ? r->pipelines_built() : 0;
}

void pica_hw_wait_saver() {
    if (const PicaRendererOps* r = active(); r && r->wait_saver) r->wait_saver();
}

int pica_hw_gpu_vs() {
    const PicaRendererOps* r = active();
    // The capability is tested first, so gpu_vs is not asked of a renderer that does not declare
    // GPU shading.
    return r && r->caps.gpu_vertex_shading && r->gpu_vs ? r->gpu_vs() : 0;
}

int pica_hw_draw_ready() {
    const PicaRendererOps* r = active();
    if (!r) return 0;
    // Here a missing entry means yes, unlike elsewhere, while having no renderer at all means no.
    if (r->caps.draws_always_ready || !r->draw_ready) return 1;
    return r->draw_ready();
}

void pica_hw_draw(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                  u32 count, u32 topology) {
    const PicaRendererOps* r = active();
    if (!r || !r->draw) return;
    // The runtime's relocated draws leave some out, whichever renderer draws.
    if (pica_ov_skip_draw(vertices, slots, unique)) return;
    // The clock starts after the skip test, so draws left out add nothing to the drawing time.
    const i64 start = pica_hw_now();
    r->draw(vertices, fetch, slots, unique, index, count, topology);
    add_time(gx_times.drawing, start);
}

// ---- Presented screens

void pica_hw_screens_lock(int lock) {
    if (const PicaRendererOps* r = active(); r && r->screens_lock) r->screens_lock(lock);
}

int pica_hw_screen_copy(u32 address, u8* out) {
    const PicaRendererOps* r = active();
    return r && r->screen_copy ? r->screen_copy(address, out) : 0;
}

int pica_hw_screen_image(u32 address, u64* view, int* width, int* height) {
    const PicaRendererOps* r = active();
    // Without a renderer or this entry the outputs are left unwritten, so the caller must check
    // the result before using them.
    return r && r->screen_image ? r->screen_image(address, view, width, height) : 0;
}
