// The GSP in the quick save: the GX side drained first, so that nothing is
// in flight, then the "GSP " section (the shared memory and the events by
// their object numbers, the screens' records, the register shadow's
// non-zero words) written and read back.
#include <cstring>
#include <memory>
#include <new>

#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx_internal.h"
#include "guest/kernel/kernel_objects.h"
#include "state/state_buffer.h"

namespace {

constexpr i64 drain_wait_ns = 1000000;
constexpr int screen_words = 5;  // left, stride, format, set, right
static_assert(sizeof(ScreenInfo) == 4 * screen_words, "a screen's record is five words");
constexpr u64 pair_bytes = 8;  // {u32 word index, u32 value}

void put32(StateBuffer* out, u32 v) {
    state_buf_append(out, &v, 4);
}

u32 take32(StateReader* in) {
    u32 v = 0;
    state_read(in, &v, 4);
    return v;
}

// An object number of the section: none (0), or an object of that kind.
bool object_of(u32 number, u32 kind, KernelObject** out) {
    *out = nullptr;
    if (number == 0) return true;
    KernelObject* obj = kernel_state_object(number);
    if (!obj || obj->kind != kind) return false;
    *out = obj;
    return true;
}

// What the section holds, read whole before any of it is taken.
struct LoadedGsp {
    u32 shared;
    u32 registered;
    u32 events[gsp_thread_limit];
    u32 screens[2][screen_words];
    u32 lcd_changed;
    u32 frames;  // not restored: the counter only grows
    u32 held;
    u32 pairs;
};

// Reads the section whole: false when it ends early, holds a count it
// cannot hold or bytes after its pairs. The pairs stay in the body, at
// *pairs.
bool read_gsp(StateReader* in, LoadedGsp* L, const u8** pairs) {
    L->shared = take32(in);
    L->registered = take32(in);
    for (u32& e : L->events) e = take32(in);
    for (auto& screen : L->screens)
        for (u32& v : screen) v = take32(in);
    L->lcd_changed = take32(in);
    L->frames = take32(in);
    L->held = take32(in);
    L->pairs = take32(in);
    // The pairs are checked against what is left before anything is made
    // for them: a count that cannot be there is damage, not an allocation.
    if (in->damaged || L->registered > u32(gsp_thread_limit) || L->pairs > gsp_reg_words ||
        u64(L->pairs) * pair_bytes != in->size - in->position)
        return false;
    *pairs = in->base + in->position;
    in->position = in->size;
    return true;
}

}  // namespace

int gsp_state_check(const StateReader& body, const StateObjects& objects) {
    StateReader in = body;
    LoadedGsp L{};
    const u8* pairs = nullptr;
    bool sound = read_gsp(&in, &L, &pairs) && state_object_is(objects, L.shared, kernel_kind_shmem);
    for (u32 e : L.events) sound = sound && state_object_is(objects, e, kernel_kind_event);
    return sound ? 0 : -1;
}

int gsp_state_drain(int passes) {
    gsp_lock();
    GxState& gx = gx_state();
    for (int pass = 0; pass < passes; pass++) {
        const bool queued = gsp_shared_memory() && gx_queued_commands() != 0;
        if (!gx.busy && !gx.pending && !queued && gsp_irq_hold_depth() == 0) {
            pica_draw_flush();
            pica_hw_flush_all();
            return 0;
        }
        if (!gx.busy) {
            gx.pending = true;
            gx.work.notify_one();
        }
        gsp_cond_wait(gx.gx_done, drain_wait_ns);
    }
    return -1;
}

void gsp_state_write(StateBuffer* out) {
    put32(out, kernel_state_object_index(gsp_shared_object()));
    put32(out, u32(gsp_registered()));
    for (int i = 0; i < gsp_thread_limit; i++) put32(out, kernel_state_object_index(gsp_events()[i]));
    const ScreenInfo* screens = gsp_screens();
    for (int s = 0; s < 2; s++) {
        const ScreenInfo& i = screens[s];
        for (u32 v : {i.left, i.stride, i.format, i.set, i.right}) put32(out, v);
    }
    put32(out, gsp_lcd_regs_changed() ? 1 : 0);
    put32(out, gsp_frame_stats.frames.load(std::memory_order_relaxed));
    put32(out, gsp_vblank_held() ? 1 : 0);
    const u32* shadow = gsp_reg_shadow();
    u32 n = 0;
    if (shadow)
        for (u32 i = 0; i < gsp_reg_words; i++) n += shadow[i] != 0;
    put32(out, n);
    if (!shadow) return;
    for (u32 i = 0; i < gsp_reg_words; i++) {
        if (!shadow[i]) continue;
        const u32 pair[2] = {i, shadow[i]};
        state_buf_append(out, pair, sizeof pair);
    }
}

int gsp_state_read(StateReader* in) {
    LoadedGsp L{};
    const u8* pair_bytes_at = nullptr;
    bool sound = read_gsp(in, &L, &pair_bytes_at);
    std::unique_ptr<u32[]> pairs;
    if (sound && L.pairs) {
        pairs.reset(new (std::nothrow) u32[2 * u64(L.pairs)]);
        if (pairs) std::memcpy(pairs.get(), pair_bytes_at, size_t(L.pairs * pair_bytes));
        sound = pairs != nullptr;
    }
    KernelObject* shared = nullptr;
    KernelObject* events[gsp_thread_limit] = {};
    sound = sound && object_of(L.shared, kernel_kind_shmem, &shared);
    for (int i = 0; i < gsp_thread_limit; i++) sound = sound && object_of(L.events[i], kernel_kind_event, &events[i]);
    if (!sound) {
        in->damaged = 1;
        gsp_printf("gsp: the save state's GSP section does not hold together, so the GSP keeps its own state\n");
        return -1;
    }

    gsp_shared_object() = shared;
    gsp_registered() = int(L.registered);
    for (int i = 0; i < gsp_thread_limit; i++) gsp_events()[i] = events[i];
    ScreenInfo* screens = gsp_screens();
    for (int s = 0; s < 2; s++) {
        const u32* v = L.screens[s];
        screens[s] = ScreenInfo{v[0], v[1], v[2], v[3], v[4]};
    }
    gsp_lcd_regs_changed() = L.lcd_changed != 0;
    gsp_vblank_restore_held(L.held != 0);
    if (u32* shadow = gsp_reg_shadow_cleared()) {
        for (u32 k = 0; k < L.pairs; k++) {
            const u32 index = pairs[2 * k], value = pairs[2 * k + 1];
            if (index < gsp_reg_words) shadow[index] = value;
        }
    } else {
        gsp_printf("gsp: no memory for the GPU register shadow: the saved registers are left out\n");
    }
    // Nothing of the GX side's own work survives a load: its copies were of
    // lists this state never queued.
    gx_drop_copies();
    gsp_irq_hold_clear();
    GxState& gx = gx_state();
    gx.pending = false;
    gx.spin_deadline = 0;
    return 0;
}
