// The renderer front's entries, the GX-thread rule, the deferred reset
// after a state load and the time profile.
#include <cstdio>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "render_gl/draw.h"
#include "render_gl/state.h"
#include "render_gl/stream.h"
#include "render_gl/targets.h"
#include "render_gl/textures.h"
#include "render_gl/transfers.h"

namespace {

std::atomic<int> reset_pending{0};
std::atomic<int> off_thread_said{0};

struct Profile {
    u32 count[7] = {};
    double ms[7] = {};
    double period_start = 0;  // 0: not started
};
Profile profile;
const char* const profile_names[7] = {"target uploads", "write-backs", "textures", "uploads",
                                      "state+draw",     "draws",       "flushes"};

double (*clock_ms)() = nullptr;

}  // namespace

double pica_gl_now_ms() {
    return clock_ms ? clock_ms() : plat::monotonic_seconds() * 1000.0;
}

void pica_gl_set_clock(double (*now_ms)()) {
    clock_ms = now_ms;
}

void pica_gl_profile_add(int kind, double ms) {
    if (kind < 0 || kind >= 7) return;
    profile.count[kind]++;
    profile.ms[kind] += ms;
}

void pica_gl_profile_print() {
    const double now = pica_gl_now_ms();
    if (profile.period_start == 0) {
        profile.period_start = now;
        return;
    }
    if (now - profile.period_start < 2000.0) return;
    char line[512];
    size_t n =
        static_cast<size_t>(std::snprintf(line, sizeof line, "pica_gl: in %.0f ms:", now - profile.period_start));
    for (int k = 0; k < 7 && n < sizeof line; k++) {
        const int w = std::snprintf(line + n, sizeof line - n, " %s %.1f ms (%u)", profile_names[k], profile.ms[k],
                                    profile.count[k]);
        n += w > 0 ? static_cast<size_t>(w) : 0;
    }
    pica_printf("%s\n", line);
    profile = Profile{};
    profile.period_start = now;
}

void pica_gl_reset_objects() {
    pica_gl_targets_reset();
    pica_gl_copies_reset();
    pica_gl_screens_reset();
    pica_gl_textures_reset();
    pica_gl_stream_forget_program();
}

void pica_gl_drop_read_backs() {
    pica_gl_targets_drop_read_backs();
    pica_gl_copies_drop_inside(0, 0xFFFFFFFFu);
}

int pica_gl_on_gx_thread() {
    if (!pica_gl_active()) return 0;
    if (plat::thread_id() == pgl.thread) {
        if (reset_pending.exchange(0)) pica_gl_reset_objects();
        return 1;
    }
    if (!off_thread_said.exchange(1)) pica_printf("pica_gl: called off the GX worker (ignored)\n");
    return 0;
}

int pica_gl_reset_is_pending() {
    return reset_pending.load();
}

int pica_gl_gpu_vs() {
    return pica_gl_active() && pgl.gpu_vs ? 1 : 0;
}

int pica_gl_set_scale(int scale, int aniso) {
    pgl.scale = scale < 1 ? 1 : scale > pica_hw_scale_limit ? pica_hw_scale_limit : scale;
    pgl.aniso = aniso < 1 ? 1 : aniso;
    return 1;
}

void pica_gl_reset() {
    if (!pica_gl_active()) return;
    reset_pending.store(1);
    pica_gl_drop_read_backs();
}

int pica_gl_end_list() {
    if (!pica_gl_on_gx_thread()) return 0;
    if (pica_gl_tt.drawn) {
        PicaGlTimed t(pica_gl_prof_flushes);
        pica_gl_batch_end();
    }
    if (pgl.profiling) pica_gl_profile_print();
    return 1;
}

void pica_gl_draw(const PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                  u32 count, u32 topology) {
    if (!pica_gl_on_gx_thread()) return;
    if (!vertices && !pgl.gpu_vs) return;
    PicaGlTimed t(pica_gl_prof_draws);
    pica_gl_draw_body(vertices, fetch, slots, unique, index, count, topology);
}

namespace {
void set_scale_op(int scale, int aniso) {
    pica_gl_set_scale(scale, aniso);
}
void end_list_op() {
    pica_gl_end_list();
}
void wait_saver_op() {
    pica_gl_save_cache();
}
void fill_op(u32 start, u32 end, u32, u32) {
    pica_gl_fill(start, end);
}
void flush_op(u32 start, u32 end) {
    PicaGlTimed t(pica_gl_prof_write_backs);
    pica_gl_flush(start, end);
}
// A range the game took over: the copies wholly inside drop their read-back.
void invalidate_op(u32 start, u32 end) {
    pica_gl_copies_drop_inside(start, end);
}
}  // namespace

const PicaRendererOps* pica_gl_renderer() {
    static const PicaRendererOps ops = [] {
        PicaRendererOps o{};
        o.prefix = "pica_gl";
        o.caps.gpu_vertex_shading = true;
        o.caps.draws_always_ready = true;
        o.init = pica_gl_init;
        o.set_scale = set_scale_op;
        o.set_cache_files = pica_gl_set_cache_files;
        o.pipelines_built = pica_gl_programs_built;
        o.wait_saver = wait_saver_op;
        o.gpu_vs = pica_gl_gpu_vs;
        o.end_list = end_list_op;
        o.reset = pica_gl_reset;
        o.fill = fill_op;
        o.flush = flush_op;
        o.flush_all = pica_gl_flush_all;
        o.poll = pica_gl_poll;
        o.cpu_wrote = pica_gl_cpu_wrote;
        o.depth_read = pica_gl_depth_read;
        o.invalidate = invalidate_op;
        o.texture_copy = pica_gl_texture_copy;
        o.display_transfer = pica_gl_display_transfer;
        o.screens_invalidate = pica_gl_screens_invalidate;
        o.screen_transfer = pica_gl_screen_transfer;
        o.screens_lock = pica_gl_screens_lock;
        o.screen_copy = pica_gl_screen_copy;
        o.draw = pica_gl_draw;
        return o;
    }();
    return &ops;
}
