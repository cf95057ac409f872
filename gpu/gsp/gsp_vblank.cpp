// The VBlank and the screens: the frame loop's VBlank moment, held back
// while the GX thread lags; the 3D slider's word, the frame-buffer entries
// the game left in the shared memory, the VBlank interrupts; the screens'
// records from the LCD registers and the presenter's copy of them; the ring
// of the top screen's eyes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/gsp/gx_internal.h"
#include "gpu/pica/pica_regs.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "guest/kernel/kernel_diag.h"
#include "platform/clock.h"
#include "platform/system.h"

GspVblankStats gsp_vblank_stats;
std::atomic<u32> gsp_top_frames{0};
std::atomic<u32> gsp_bottom_frames{0};

namespace {

constexpr u32 slider_address = 0x1FF81080;      // the 3D slider's float in the shared page
constexpr u32 in_between_picture = 0x1FC00000;  // the in-between picture's top-screen image
constexpr int evtrace_vblank = 33;              // the event trace's kind for a VBlank given
constexpr u32 vblanks_a_second = 60;

// GspFrameBufferInfo of a thread and screen: byte 0 the entry's index (bit
// 0), byte 1 the update flag, then two 28-byte entries.
constexpr u32 fb_info_thread_bytes = 0x80;
constexpr u32 fb_info_screen_bytes = 0x40;
constexpr u32 fb_entry_first = 0x04;
constexpr u32 fb_entry_bytes = 0x1C;
constexpr u32 fb_format_two_eyes = 0x20;
static_assert(fb_entry_first + 2 * fb_entry_bytes <= fb_info_screen_bytes, "both entries fit the record");
static_assert(gsp_fb_info_offset + fb_info_thread_bytes * gsp_thread_limit <= gsp_gx_queue_offset,
              "the frame-buffer records lie before the GX queues");
// Buffers at or below this are no frame buffer the eye ring keeps.
constexpr u32 eye_address_floor = 0xFFFFF;

// The LCD registers of a screen in the register shadow (bottom: + 0x100).
constexpr u32 lcd_screen_stride = 0x100;
constexpr u32 lcd_address_a = 0x400468;
constexpr u32 lcd_address_b = 0x40046C;
constexpr u32 lcd_format = 0x400470;
constexpr u32 lcd_select = 0x400478;
constexpr u32 lcd_stride = 0x400490;
static_assert(lcd_stride + lcd_screen_stride <= gsp_lcd_regs_last, "both screens' registers in the LCD block");

constexpr int eye_ring_size = 12;

struct Switches {
    bool read = false;
    long max_lag = 1;  // holding only above 0
    bool land_after = false;
    bool no_write_back = false;
    bool screen_log = false;
    u64 window_start = 0, window_end = 0;  // ticks; none when equal
};

struct VblankState {
    bool held = false;
    i64 held_since = 0;  // 0 none
    i64 last_given = 0;
    u32 eye[eye_ring_size] = {};
    u32 eye_count = 0;
    u32 counted_left = 0;  // the top screen's address at the last counted picture
    // The main thread's time in the lock at the VBlanks.
    u64 hold_count = 0, hold_ns = 0, landing_ns = 0, longest_ns = 0;
    u64 window_ticks = 0;
};

Switches g_sw;
VblankState g_vb;

i64 platform_now() {
    return i64(plat::monotonic_ns());
}

std::atomic<i64 (*)()> g_clock{platform_now};

i64 now() {
    return g_clock.load(std::memory_order_relaxed)();
}

void read_window(const char* text) {
    if (!text || !*text) return;
    char* end = nullptr;
    const double start = std::strtod(text, &end);
    if (end == text || !(start >= 0)) return;
    double length = 1;
    if (*end == ',') {
        const char* l = end + 1;
        const double v = std::strtod(l, &end);
        if (end != l && v >= 0) length = v;
    }
    g_sw.window_start = u64(start * vblanks_a_second);
    g_sw.window_end = g_sw.window_start + u64(length * vblanks_a_second);
}

// With the GSP lock held (the VBlank's every step holds it).
const Switches& switches() {
    if (g_sw.read) return g_sw;
    g_sw = Switches{};
    // 0 never holds a VBlank back; at most the queue's 15 commands and the
    // one running.
    g_sw.max_lag = long(gsp_env_number("VXN_GX_MAXLAG", 1, 16));
    g_sw.land_after = gsp_env_on("VXN_LAND_AFTER_VBLANK");
    g_sw.no_write_back = gsp_env_on("VXN_VK_NO_VBLANK_WB");
    g_sw.screen_log = gsp_env_on("VXN_GSP_SCREENLOG");
    read_window(plat::env_get("VXN_TRACE_WINDOW"));
    g_sw.read = true;
    return g_sw;
}

u32 get32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// The stereo picture is made: the video output shows two eyes and the
// player has the 3D setting on.
bool stereo_output_on(float* depth) {
    float d = 0;
    int swap = 0;
    const int on = settings_stereo(&d, &swap);
    if (depth) *depth = d;
    return gsp_host().video_stereo_mode() != 0 && on != 0;
}

// The eye ring keeps the last twelve distinct top-screen buffers, each with
// the eye it was last swapped in as (bit 0: right).
void eye_record(u32 address, u32 right) {
    for (u32& w : g_vb.eye) {
        if ((w | 1) == (address | 1)) {
            w = (address & ~1u) | right;
            return;
        }
    }
    g_vb.eye[g_vb.eye_count % eye_ring_size] = (address & ~1u) | right;
    g_vb.eye_count++;
}

void trace_window_tick() {
    const Switches& sw = switches();
    if (sw.window_start == sw.window_end) return;
    const u64 tick = ++g_vb.window_ticks;
    if (tick == sw.window_start) {
        kernel_trace_on = true;
        gsp_printf("vxn: trace window opens\n");
    } else if (tick == sw.window_end) {
        kernel_trace_on = false;
        gsp_printf("vxn: trace window closes\n");
    }
}

}  // namespace

void gsp_vblank_restore_held(bool held) {
    __atomic_store_n(&g_vb.held, held, __ATOMIC_RELAXED);
    g_vb.held_since = held ? now() : 0;
}

i64 gsp_vblank_now() {
    return now();
}

i64 gsp_vblank_last_given() {
    return __atomic_load_n(&g_vb.last_given, __ATOMIC_RELAXED);
}

void gsp_vblank_set_clock(i64 (*now_ns)()) {
    g_clock.store(now_ns ? now_ns : platform_now, std::memory_order_relaxed);
}

void gsp_vblank_test_reset() {
    gsp_lock();
    g_sw = Switches{};
    g_vb = VblankState{};
    gsp_vblank_stats.ticks = 0;
    gsp_vblank_stats.held_ticks = 0;
    gsp_vblank_stats.given = 0;
    gsp_vblank_stats.late = 0;
    gsp_vblank_stats.held_ns = 0;
    gsp_top_frames = 0;
    gsp_bottom_frames = 0;
    gsp_unlock();
}

void gsp_vblank_tick() {
    gsp_lock();
    const i64 start = now();
    // The window counts the frame loop's VBlank moments, held or not.
    trace_window_tick();
    const Switches& sw = switches();
    GxState& gx = gx_state();
    const long lag = long(gx_queued_commands()) + (gx.busy ? 1 : 0);
    gsp_vblank_stats.ticks.fetch_add(1, std::memory_order_relaxed);
    u64 landing = 0;
    if (sw.max_lag > 0 && lag > sw.max_lag) {
        // The game would run ahead of its own pictures: its VBlank waits
        // until the GX thread has caught up (gx_command_done gives it).
        gx_timeline("vblank held (lag %ld)\n", lag);
        gsp_vblank_stats.held_ticks.fetch_add(1, std::memory_order_relaxed);
        __atomic_store_n(&g_vb.held, true, __ATOMIC_RELAXED);
        if (!g_vb.held_since) g_vb.held_since = start;
    } else {
        gx_timeline("vblank\n");
        if (sw.land_after) gsp_vblank_deliver();
        // Write-backs land only while no GX command runs: the renderer is
        // the GX thread's then.
        if (!sw.no_write_back && !gx.busy) {
            const i64 t = now();
            pica_hw_poll();
            landing = u64(std::max<i64>(now() - t, 0));
        }
        if (!sw.land_after) gsp_vblank_deliver();
    }
    const u64 held = u64(std::max<i64>(now() - start, 0));
    g_vb.hold_count++;
    g_vb.hold_ns += held;
    g_vb.landing_ns += landing;
    g_vb.longest_ns = std::max(g_vb.longest_ns, held);
    gsp_unlock();
}

bool gsp_vblank_held() {
    // Also read without the lock, by the hang lines.
    return __atomic_load_n(&g_vb.held, __ATOMIC_RELAXED);
}

void gsp_vblank_deliver() {
    kernel_evtrace(evtrace_vblank, 0, 0);
    __atomic_store_n(&g_vb.held, false, __ATOMIC_RELAXED);
    gsp_vblank_stats.given.fetch_add(1, std::memory_order_relaxed);
    const i64 t = now();
    __atomic_store_n(&g_vb.last_given, t, __ATOMIC_RELAXED);
    if (g_vb.held_since) {
        gsp_vblank_stats.held_ns.fetch_add(u64(std::max<i64>(t - g_vb.held_since, 0)), std::memory_order_relaxed);
        g_vb.held_since = 0;
    }
    float depth = 0;
    const float slider = stereo_output_on(&depth) ? depth : 0.0f;
    if (u8* word = guest_mem_range(slider_address, 4)) std::memcpy(word, &slider, 4);
    if (gsp_shared_memory()) {
        gsp_vblank_swap(0);
        gsp_vblank_swap(1);
    }
    gsp_irq(gsp_irq_vblank_top);
    gsp_irq(gsp_irq_vblank_bottom);
}

void gsp_vblank_swap(int screen) {
    screen &= 1;
    u8* shared = gsp_shared_memory();
    if (!shared) return;
    ScreenInfo& info = gsp_screens()[screen];
    for (int t = 0; t < gsp_registered_threads(); t++) {
        u8* record = shared + gsp_fb_info_offset + fb_info_thread_bytes * u32(t) + fb_info_screen_bytes * u32(screen);
        // The game sets the flag from its own threads, without the lock.
        if (__atomic_load_n(record + 1, __ATOMIC_ACQUIRE) == 0) continue;
        const u32 which = record[0] & 1;
        const u8* entry = record + fb_entry_first + fb_entry_bytes * which;
        const u32 active = get32(entry), left = get32(entry + 4), right = get32(entry + 8);
        const u32 stride = get32(entry + 12), format = get32(entry + 16), select = get32(entry + 20);
        const bool two_eyes = screen == 0 && (format & fb_format_two_eyes);
        info = {left, stride, format & 7, 1, two_eyes ? right : 0};
        if (screen == 0) {
            if (two_eyes && right != 0 && right != left && right > eye_address_floor) eye_record(right, 1);
            if (left > eye_address_floor) eye_record(left, 0);
        }
        __atomic_store_n(record + 1, u8(0), __ATOMIC_RELEASE);
        gsp_lcd_regs_changed() = false;
        if (switches().screen_log)
            gsp_printf(
                "gsp: swap screen %d thread %d entry %u: active %u left %08x right %08x format %08x select %08x\n",
                screen, t, which, active, left, right, format, select);
        if (screen == 1) {
            gsp_bottom_frames.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        gsp_frame_stats.frames.fetch_add(1, std::memory_order_relaxed);
        gsp_frame_account(now());
        if (info.left != g_vb.counted_left) {
            g_vb.counted_left = info.left;
            gsp_top_frames.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void gsp_screen_update(int screen) {
    screen &= 1;
    const u32* shadow = gsp_reg_shadow();
    if (!shadow) return;
    const u32 base = lcd_screen_stride * u32(screen);
    auto reg = [&](u32 offset) { return shadow[(offset + base) / 4]; };
    const u32 pa = (reg(lcd_select) & 1) ? reg(lcd_address_b) : reg(lcd_address_a);
    const u32 address = pica_pa_to_va(pa);
    if (!address) return;
    gsp_screens()[screen] = {address, reg(lcd_stride), reg(lcd_format) & 7, 1, 0};
}

bool gsp_screen_info(ScreenInfo* top, ScreenInfo* bottom) {
    gsp_lock();
    // The flag stays set until the next entry is taken from the shared
    // memory, so a game that drives the screens through the registers
    // alone is followed at every look.
    if (gsp_lcd_regs_changed()) {
        gsp_screen_update(0);
        gsp_screen_update(1);
    }
    *top = gsp_screens()[0];
    *bottom = gsp_screens()[1];
    gsp_unlock();
    if (top->set) {
        if (fi_picture_current() && !stereo_output_on(nullptr)) top->left = in_between_picture;
        return true;
    }
    return bottom->set != 0;
}

void gsp_vblank_hold_text(char* buffer, size_t size) {
    gsp_lock();
    if (g_vb.hold_count) {
        const double n = double(g_vb.hold_count);
        std::snprintf(buffer, size,
                      "; the main thread held it at the VBlanks %.2f ms each (landing render targets %.2f), "
                      "the longest %.1f ms",
                      double(g_vb.hold_ns) / n / 1e6, double(g_vb.landing_ns) / n / 1e6, double(g_vb.longest_ns) / 1e6);
    } else if (size) {
        buffer[0] = 0;
    }
    g_vb.hold_count = g_vb.hold_ns = g_vb.landing_ns = g_vb.longest_ns = 0;
    gsp_unlock();
}

int gsp_fb_eye(u32 address) {
    gsp_lock();
    int eye = -1;
    for (u32 w : g_vb.eye) {
        if (w && (w | 1) == (address | 1)) {
            eye = int(w & 1);
            break;
        }
    }
    gsp_unlock();
    return eye;
}
