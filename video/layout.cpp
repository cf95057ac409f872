/*
 * Decides where the two screens go in a window and which render scale suits the result. Either the
 * game view's callbacks place the screens, or one of five fixed boxes is scaled to the window and
 * centred. The options are read afresh on each call, so a change shows at the next one. The
 * automatic scale starts from the same rectangles, so it follows the layout and the aspect
 * setting.
 */
#include "video/layout.h"

#include <cmath>

#include "base/log.h"
#include "gpu/draw/pica_hw.h"
#include "platform/system.h"
#include "video/status.h"

// Only the value 1 makes the automatic layout use the auto_gameplay choice; with any other value
// it is stacked.
std::atomic<i32> video_auto_gameplay{0};

namespace {

// Any of these callbacks may be null, and each use tests for that first.
VideoViewCalls g_view{};

// A fixed layout: its box in the handheld's pixels and each screen's place
// in it {x, y, w, h}.
struct LayoutBox {
    f32 w, h;
    f32 top[4];
    bool top_shown;
    f32 bottom[4];
    bool bottom_shown;
};

// Indexed by layout number, so the rows must keep the order of the layout values. A hidden screen
// still has a rectangle, which is placed but marked as not shown.
constexpr LayoutBox boxes[] = {
    {400, 480, {0, 0, 400, 240}, true, {40, 240, 320, 240}, true},   // stacked
    {720, 240, {0, 0, 400, 240}, true, {400, 0, 320, 240}, true},    // side
    {560, 240, {0, 0, 400, 240}, true, {400, 120, 160, 120}, true},  // large
    {400, 240, {0, 0, 400, 240}, true, {40, 240, 320, 240}, false},  // top
    {320, 240, {0, 0, 400, 240}, false, {0, 0, 320, 240}, true},     // bottom
};

const LayoutBox& box_of(int layout) {
    // Layouts without a box fall back to stacked. The options are read again after view_places, so
    // a change in between can bring one here.
    return layout >= layout_stacked && layout <= layout_bottom ? boxes[layout] : boxes[layout_stacked];
}

const char* const names[] = {"stacked", "side", "large", "top", "bottom", "single", "auto"};
const char* const banners[] = {"Layout: stacked",     "Layout: side by side",  "Layout: large top", "Layout: top only",
                               "Layout: bottom only", "Layout: single screen", "Layout: auto"};

// The game view places the screens: no own layouts, or a single screen asked
// for directly or by the automatic layout in play.
bool view_places() {
    if (!video_own_layouts()) return true;
    int layout = video_options.layout.load(std::memory_order_relaxed);
    if (layout == layout_single) return true;
    return layout == layout_auto && video_auto_gameplay.load(std::memory_order_relaxed) == 1 &&
           video_options.auto_gameplay.load(std::memory_order_relaxed) == layout_single;
}

ScreenRect rect_of(const f32 r[4], bool shown) {
    return {r[0], r[1], r[2], r[3], shown ? 1 : 0};
}

}  // namespace

void video_set_view_calls(const VideoViewCalls& calls) {
    g_view = calls;
}

bool video_own_layouts() {
    // Read once, at the first call; setting the variable later has no effect.
    static const bool debug_layout = plat::env_get("VXN_DEBUG_LAYOUT") != nullptr;
    return debug_layout || (g_view.original && g_view.original() != 0);
}

const char* video_layout_name(int layout) {
    return layout >= 0 && layout < layout_count ? names[layout] : nullptr;
}

const char* video_layout_banner(int layout) {
    return layout >= 0 && layout < layout_count ? banners[layout] : nullptr;
}

ScreenLayout video_effective_layout() {
    if (!video_own_layouts()) return layout_single;
    int layout = video_options.layout.load(std::memory_order_relaxed);
    if (layout == layout_auto)
        layout = video_auto_gameplay.load(std::memory_order_relaxed) == 1
                     ? video_options.auto_gameplay.load(std::memory_order_relaxed)
                     : layout_stacked;
    return ScreenLayout(layout);
}

int video_layout_rects(int width, int height, ScreenRect* top, ScreenRect* bottom) {
    const f32 W = f32(width), H = f32(height);
    if (view_places()) {
        // Without a layout callback the top screen fills the window.
        f32 t[4] = {0, 0, W, H}, b[4] = {0, 0, 0, 0};
        if (g_view.layout) g_view.layout(W, H, t, b);
        int apart = g_view.bottom_apart ? (g_view.bottom_apart() != 0) : 0;
        *top = rect_of(t, true);
        *bottom = rect_of(b, apart != 0);
        return apart;
    }
    const LayoutBox& box = box_of(video_effective_layout());
    f32 sx = W / box.w, sy = H / box.h;
    const int aspect = video_options.aspect.load(std::memory_order_relaxed);
    if (aspect != aspect_stretch) {
        // The smaller factor lets the box fit both ways. For the side box in 1000 by 480 the
        // factors are 1.39 and 2, so 1.39 is used, or 1 with whole multiples, which leaves margins
        // of 140 and 120.
        f32 s = sx < sy ? sx : sy;
        // Whole multiples only from 1 up: a window smaller than the box
        // still shows it all.
        if (aspect == aspect_integer && s >= 1) s = std::floor(s);
        sx = sy = s;
    }
    const f32 ox = (W - box.w * sx) / 2, oy = (H - box.h * sy) / 2;
    auto place = [&](const f32 r[4], bool shown) {
        return ScreenRect{ox + r[0] * sx, oy + r[1] * sy, r[2] * sx, r[3] * sy, shown ? 1 : 0};
    };
    *top = place(box.top, box.top_shown);
    *bottom = place(box.bottom, box.bottom_shown);
    return bottom->shown;
}

void video_next_layout() {
    int next = (video_options.layout.load() + 1) % layout_count;
    // The remainder of a negative number is not positive in C++, so a bad stored value could
    // otherwise index before the tables.
    if (next < 0) next = 0;
    video_options.layout = next;
    video_status_show(banners[next], 1.5);
    log_printf("vxn: layout %s\n", names[next]);
}

int video_auto_scale(int width, int height) {
    ScreenRect top, bottom;
    video_layout_rects(width, height, &top, &bottom);
    const f32 t = top.shown ? top.h : 0;
    // With the top screen hidden or less than a pixel high, the window's height stands in.
    const int p = t >= 1 ? int(t + 0.5f) : height;
    // Rounds to the nearest multiple of 240 lines: 599 gives 2 and 600 gives 3. The result is then
    // kept between 1 and the limit.
    int scale = (p + 120) / 240;
    return scale < 1 ? 1 : scale > video_scale_limit ? video_scale_limit : scale;
}

int video_auto_resolution(int width, int height) {
    int scale = video_auto_scale(width, height);
    // Returns 1 when the scale already fits, so pica_hw_set_scale runs only on a real change,
    // which returns 0.
    if (scale == video_options.resolution_scale.load()) return 1;
    video_options.resolution_scale = scale;
    pica_hw_set_scale(scale, video_options.aniso.load());
    return 0;
}
