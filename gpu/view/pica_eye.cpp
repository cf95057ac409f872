// Which eye each top-screen display transfer is. In 3D the game draws and
// transfers the top screen twice a frame and the bottom screen once; the
// port shows one top picture unless the output is stereoscopic, so it has
// to tell the left eye's transfer (the touch screen's picture goes there,
// frame interpolation closes its frames there) from the right eye's (whose
// draws are left out when only one eye is shown).
//
// Everything here runs on the thread that runs GX commands.
#include <cstdint>

#include "gpu/fi/fi.h"
#include "gpu/view/pica_view_internal.h"
#include "platform/system.h"

namespace {

constexpr u32 top_height = 400, bottom_height = 320, screen_width = 240;
constexpr int eye_log_limit = 200;

struct Switches {
    bool read = false;
    bool by_touch = false;
    bool both_eyes = false;
    bool log = false;
};

struct Eyes {
    int eye = -1;
    bool pair_closed = true;  // so that the run's first top transfer is a left eye
    // The game drew no right eye last time. So it is at the run's start: a
    // right eye is left out only once a pair had one, and a game that only
    // ever draws its top screen never loses its second picture.
    bool mono = true;
    bool skip_right = false;      // the top-screen draws that follow are the right eye's
    u32 drawn = 0, left_out = 0;  // top-screen draws since the last bottom transfer
    u64 left_out_total = 0;
    int log_lines = 0;
};

Switches g_sw;
Eyes g_eyes;
int (*g_fb_eye)(u32) = nullptr;  // a test's, else the registered query

const Switches& switches() {
    if (!g_sw.read) {
        g_sw.read = true;
        g_sw.by_touch = plat::env_get("VXN_EYES_BY_TOUCH") != nullptr;
        g_sw.both_eyes = plat::env_get("VXN_BOTH_EYES") != nullptr;
        g_sw.log = plat::env_get("VXN_EYE_LOG") != nullptr;
    }
    return g_sw;
}

void right_eye() {
    g_eyes.mono = false;
    g_eyes.eye = 1;
    g_eyes.pair_closed = true;
}

}  // namespace

bool pica_eyes_by_touch() {
    return switches().by_touch;
}

bool pica_eye_log() {
    return switches().log;
}

int pica_eye_current() {
    return g_eyes.eye;
}

int pica_eye_at_transfer(u32 output, u32 output_size) {
    Eyes& e = g_eyes;
    e.eye = -1;
    if ((output_size & 0xFFFF) != screen_width) return e.eye;
    const u32 height = output_size >> 16;
    if (height == bottom_height) {
        if (!e.pair_closed) e.mono = true;
        e.pair_closed = true;
        return e.eye;
    }
    if (height != top_height) return e.eye;
    if (!switches().by_touch) {
        const int given = g_fb_eye ? g_fb_eye(output) : pica_view_gpu().fb_eye(output);
        // A buffer the game never named is the right eye's when no touch
        // frame came since the left one.
        if (given == 1 || (given == -1 && !pica_touch.touch_seen && !e.pair_closed)) {
            right_eye();
            return e.eye;
        }
    } else if (!pica_touch.touch_seen) {
        right_eye();
        return e.eye;
    }
    // A left eye straight after a left eye: the game drew no right one.
    if (!e.pair_closed) e.mono = true;
    e.eye = 0;
    e.pair_closed = false;
    return e.eye;
}

void pica_eye_after_transfer(u32 output_size) {
    Eyes& e = g_eyes;
    e.skip_right = e.eye == 0 && !e.mono && !switches().both_eyes && pica_view_gpu().stereo_mode() == 0;
    if ((output_size >> 16) != bottom_height) return;
    pica_touch_frames.fetch_add(1, std::memory_order_relaxed);
    if (switches().log && e.left_out != 0 && e.left_out != e.drawn && e.log_lines < eye_log_limit) {
        e.log_lines++;
        pica_printf("eyes: frame with %u top draws drawn, %u left out as the right eye's\n", e.drawn, e.left_out);
    }
    e.drawn = 0;
    e.left_out = 0;
}

int pica_eye_skip_draw() {
    if (pica_own_draws_active() || fi_picture_active()) return 0;
    Eyes& e = g_eyes;
    const bool top = pica_f24_to_f32(pica_regs.reg[pica_reg_viewport_half_h]) == 200.0f;
    if (e.skip_right) {
        if (top) {
            e.left_out++;
            if (e.left_out_total++ == 0)
                pica_printf(
                    "pica: the right eye's draws are left out (the game draws both eyes every frame; no "
                    "stereoscopic 3D shown)\n");
            return 1;
        }
        // The right eye's top screen is done once another viewport is drawn.
        e.skip_right = false;
    }
    if (top) e.drawn++;
    return 0;
}

void pica_eye_set_fb_eye(int (*fb_eye)(u32 address)) {
    g_fb_eye = fb_eye;
}

void pica_eye_test_reset() {
    g_sw = Switches{};
    g_eyes = Eyes{};
    g_fb_eye = nullptr;
}
