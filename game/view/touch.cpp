// The touch screen's picture in the view (touch.h): the want, the placement
// in its five cases, the split of a menu, the element rules, the backdrops,
// the marker and the per-frame collection.
#include "game/view/touch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/settings.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/state.h"
#include "game/view/wide.h"
#include "gpu/view/pica_view.h"
#include "platform/system.h"

// Decides whether the touch screen's picture goes into the view, where it lands and which elements
// it loses. While a picture is drawn, embr_overlay_frame_begin clears the collection, the note
// functions gather element boxes and opacity, and embr_overlay_frame_end publishes the result. The
// decisions thus combine element facts from the last finished frame with the screen state
// classified at the moment of the call. Placement, opacity, skipping and the backdrop each test
// that state for themselves, so a change to one case usually touches several of them. The
// collected flags have no lock and rely on staying on one thread.
OverlayElements embr_overlay_elements;
TouchMarker embr_touch_marker;

namespace {

constexpr f32 aspect_5_3 = 1.6666666f;

// The signatures the rules name.
constexpr u32 sig_cover = 0x91896374;
constexpr u32 sig_map_tab = 0x967a08bb;
constexpr u32 sig_bar = 0xa4258a8b;
// The same value stands in minigame_kept, so this element also stays in a minigame's picture.
constexpr u32 sig_prompt = 0x7a9729cc;
constexpr u32 sig_dim = embr_key_dim;
constexpr u32 sig_counter = 0xf897ddec;
// Elements of a minigame's picture that stay in it.
constexpr u32 minigame_kept[] = {0x823d81bf, 0x1ab1c1bf, 0x7a9729cc, 0x9c4ee7b0, 0x320323c9, 0xea979e4a, 0xf1bae89e};
// The file select's pieces left out over its list of files.
constexpr u32 file_list_left_out[] = {0xe23c07a2, 0x91896374, 0x47eb78e4, 0x2f055f70, 0x2c0fa6d4};
// A split menu's pieces left out.
constexpr u32 split_left_out[] = {0x91b40f6b, 0xe281d0be};

// The bottom band: an element whose top is this low or lower.
constexpr f32 band_low = 205, band_high = 235, bar_width = 200;
constexpr f32 split_band = 200;
// The circle spans x 321 to 365, wholly right of the 320-wide picture; embr_overlay_touch_marker
// lets the marker go there while the map is pulled up.
constexpr f32 pull_x = 343, pull_y = 34, pull_radius = 22;
constexpr f32 map_tab_du = -314, map_tab_dv = 193;
constexpr f64 marker_shown_s = 4;
constexpr u32 ovskip_limit = 32;

// ---- Switches

struct Switches {
    // -1 means not forced, which keeps a forced 0 (no picture) apart from no setting at all.
    int overlay = -1;
    bool no_split = false;
    u32 skip[ovskip_limit];
    u32 skip_count = 0;
};
std::mutex g_switch_lock;
std::atomic<bool> g_switches_read{false};
Switches g_switches;

const Switches& switches() {
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the finished g_switches and can read it without the lock. The second test, inside the lock,
    // keeps two first callers from both reading the environment.
    if (!g_switches_read.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(g_switch_lock);
        if (!g_switches_read.load(std::memory_order_relaxed)) {
            Switches s;
            if (const char* v = plat::env_get("VXN_EMBR_OVERLAY")) {
                char* end = nullptr;
                const long n = std::strtol(v, &end, 10);
                // Text with no leading number, or a negative one, leaves -1. The cap comes before
                // the cast so that a large long still fits an int: 5000 becomes 1000.
                if (end != v && n >= 0) s.overlay = int(std::min(n, 1000L));
            }
            s.no_split = plat::env_get("VXN_EMBR_NO_SPLIT") != nullptr;
            // Hexadecimal signatures separated by commas; the reading stops
            // at the first entry that is not one.
            if (const char* v = plat::env_get("VXN_EMBR_OVSKIP")) {
                const char* p = v;
                while (*p && s.skip_count < ovskip_limit) {
                    char* end = nullptr;
                    const unsigned long n = std::strtoul(p, &end, 16);
                    // An entry followed by anything but a comma or the end is dropped itself,
                    // while those before it stay: "a1,b2 ,c3" keeps only a1.
                    if (end == p || (*end && *end != ',')) break;
                    s.skip[s.skip_count++] = u32(n);
                    if (!*end) break;
                    p = end + 1;
                }
            }
            g_switches = s;
            g_switches_read.store(true, std::memory_order_release);
        }
    }
    return g_switches;
}

// ---- The title prompt (under the touch lock)

struct Prompt {
    bool frame_title = false;  // this touch frame is the title's or the paintings'
    // The frame_ values gather the picture being drawn; box, alpha and seen hold the last finished
    // one, so a reader does not meet a half-built box.
    bool frame_seen = false;
    f32 frame_box[4] = {0, 0, 0, 0};
    f32 frame_alpha = 0;
    bool seen = false;
    // Stands in until a prompt has been collected, so the title's placement has a centre to work
    // from (x 159.5, y 119.5).
    f32 box[4] = {123, 196, 112, 130};
    f32 alpha = 0;
    f32 fade = 0;
    bool stepped = false;
    f64 last_step = 0;
    bool logged = false;
};
std::mutex g_touch_lock;
Prompt g_prompt;

// ---- The GX thread's own: the flags being collected, the file list's log,
// the darkening's easing.

struct Collect {
    bool cover = false, map_tab = false, bar = false;
    // -1 before the first finished frame, then 1 while the list is shown and 0 otherwise, so each
    // change is logged once.
    int file_list_logged = -1;
};
Collect g_collect;

struct Darkening {
    // A negative value means nothing has been eased yet, and the first call then jumps straight to
    // its target.
    f32 value = -1;
    f64 last = 0;
};
std::mutex g_dark_lock;
Darkening g_dark;

std::atomic<bool> g_shown{false};

bool in(u32 signature, const u32* list, size_t n) {
    return std::find(list, list + n, signature) != list + n;
}
template <size_t n>
bool in(u32 signature, const u32 (&list)[n]) {
    return in(signature, list, n);
}

bool has_keys(std::initializer_list<u32> keys) {
    return embr_state_has_keys(keys.begin(), int(keys.size())) != 0;
}

bool cutscene_skip_prompt() {
    return has_keys({sig_dim, embr_key_skip_prompt});
}

bool file_list_shown(EmbrScreenState s) {
    // The cover flag starts as true, so the list does not count as shown until a finished frame
    // has lacked the cover.
    return s == embr_state_menu && !embr_overlay_elements.cover_on_screen.load() && embr_state_file_list();
}

f32 panel_scale() {
    return std::clamp(embr_setting_panel_scale.load(), 0.5f, 1.0f);
}

// The view's aspect over its interface's: a (along the 240 side) and f
// (along the 400 side).
void view_factors(f32* a, f32* f) {
    const f32 v = embr_view_aspect.load();
    // At least one factor is at most 1 and neither exceeds it. With a 5:3 base, a 16:9 view gives
    // a = 1 and f = 0.9375, and a 4:3 view gives a = 0.8 and f = 1.
    const f32 m = std::max(embr_view_ui_base(), v);
    *a = v / m;
    *f = aspect_5_3 / m;
}

}  // namespace

// ---- Want and shown

int embr_overlay_wanted() {
    const Switches& sw = switches();
    // A forced want overrides even the 3DS view and the hidden menus below.
    if (sw.overlay >= 0) return sw.overlay;
    if (embr_3ds_mode) return 0;
    switch (embr_state_classify()) {
    case embr_state_play: return embr_touch_pulled_up.load() && embr_state_classify() == embr_state_play ? 1 : 0;
    case embr_state_title:
    case embr_state_paintings: return 1;
    case embr_state_menu: return embr_state_menu_hidden() ? 0 : 1;
    case embr_state_minigame: return embr_touch_fade() > 0 ? 1 : 0;
    default: return 0;
    }
}

void embr_overlay_set_shown(int shown) {
    g_shown.store(shown != 0);
}

int embr_overlay_shown() {
    return g_shown.load() ? 1 : 0;
}

// ---- Placement

TouchSplit embr_touch_split() {
    if (switches().no_split || embr_3ds_mode || embr_state_classify() != embr_state_menu) return {0, 1.0f};
    const int menu = embr_state_menu_side();
    if (menu == 0) return {0, 1.0f};
    const f32 b = aspect_5_3 / std::max(embr_view_ui_base(), embr_view_aspect.load());
    // 288 is the picture's 320 points at the 0.9 that embr_touch_place uses, so the two must
    // change together. At full panel scale and b = 1 the sum is 629.2 and the scale about 0.598; a
    // very wide view makes b small and the scale stops at 1.
    const f32 scale = std::min(1.0f, 376.0f / (panel_scale() * 288.0f * b + b * 341.2f));
    return {menu == 2 ? 1 : -1, scale};
}

f32 embr_touch_place(TouchPlacement* out) {
    f32 a = 1, f = 1;
    view_factors(&a, &f);
    const f32 e = panel_scale();
    f32 box[4];
    // This takes the touch lock, which is not recursive, so embr_touch_place must not be called
    // with that lock held.
    embr_overlay_prompt_box(box);
    const f32 cx = (box[0] + box[1]) / 2, cy = (box[2] + box[3] - 3) / 2;
    const EmbrScreenState s = embr_state_classify();
    const bool own = !embr_3ds_mode;
    f32 k = 0, at240 = 0, at400 = 0;
    auto scales = [&](f32 factor) { k = factor; };
    f64 fade = 0;
    if (s == embr_state_title && own) {
        scales(0.8f * e);
        // A touch point lands at offset + (240 - ty) * scale on the 240 side and offset + (320 -
        // tx) * scale on the 400 side. Solving for the offset puts the prompt's centre at 120 -
        // 73a, and at 200, the middle, on the other side.
        at240 = 120 - 73 * a - (240 - cy) * k * a;
        at400 = 200 - (320 - cx) * k * f;
    } else if (s == embr_state_paintings && own) {
        scales(0.65f * e);
        // The prompt's lower edge, less 2 points, lands at 5a, so the picture follows the prompt's
        // height.
        at240 = 5 * a - (240 - (box[3] - 2)) * k * a;
        at400 = 200 - (320 - cx) * k * f;
    } else if ((fade = embr_touch_fade()) > 0) {
        scales(0.28f * e);
        const f32 m = k * a, F = f32(fade);
        // At fade 1, touch row 46 sits 7a inside the 240 edge. At fade 0, row 194 has moved to
        // 242, so all rows above it are outside the view and the picture can be dropped without a
        // visible jump.
        at240 = (148 * m + 7 * a + 2) * (1 - F) + (240 - 7 * a - 194 * m);
        at400 = 7 * f - 43 * k * f;
    } else if (file_list_shown(s)) {
        scales(0.75f * e);
        // Touch row 16 lands at 232 whatever the scale, and the picture grows from there toward 0.
        at240 = 232 - 224 * k * a;
        at400 = (400 - 320 * k * f) / 2;
    } else {
        const TouchSplit split = embr_touch_split();
        scales(0.9f * e * split.scale);
        at240 = (240 - 240 * k * a) / 2;
        // A split picture keeps 8 units from its edge of the view; otherwise it is centred.
        // Unsplit at full scale with f = 1 it is 288 long and starts at 56.
        at400 = split.side > 0 ? 392 - 320 * k * f : split.side < 0 ? 8 : (400 - 320 * k * f) / 2;
    }
    *out = TouchPlacement{at240, at400, k * a, k * f};
    return at400;
}

int embr_overlay_opacity(TouchPlacement* placement, f32* alpha) {
    const EmbrScreenState s = embr_state_classify();
    f32 target = 0;
    // These two pictures lie over the view without darkening. The title and the paintings are left
    // out below because embr_overlay_title_backdrop draws their own.
    if (file_list_shown(s) || (s == embr_state_menu && cutscene_skip_prompt())) {
        target = 0;
    } else if (!embr_view_world_shown() && !(embr_touch_fade() > 0) && s != embr_state_title &&
               s != embr_state_paintings) {
        target = std::clamp(embr_setting_menu_backdrop.load(), 0.0f, 1.0f);
    }
    const f64 now = embr_view_now();
    {
        std::lock_guard<std::mutex> hold(g_dark_lock);
        Darkening& d = g_dark;
        const f64 dt = now - d.last;
        // After more than half a second without a call the old value is stale, so it jumps instead
        // of easing from it.
        if (d.value < 0 || dt > 0.5) {
            d.value = target;
        } else {
            // A full swing takes 0.2 s: a 0.016 s frame moves the value by 0.08. A clock that
            // steps back counts as no time.
            const f32 step = f32(std::max(0.0, dt) / 0.2);
            d.value = d.value < target ? std::min(target, d.value + step) : std::max(target, d.value - step);
        }
        d.last = now;
        *alpha = d.value;
    }
    embr_touch_place(placement);
    return 1;
}

// ---- The conditions of the pulled-up map

int embr_map_pulled_up() {
    return embr_overlay_elements.map_tab_low.load() && embr_touch_pulled_up.load() &&
                   embr_state_classify() == embr_state_play && !embr_state_map_special() && !embr_3ds_mode
               ? 1
               : 0;
}

int embr_touch_band_in_use() {
    // Either element is enough here, while embr_map_pulled_up insists on the map's tab.
    const bool low = embr_overlay_elements.bottom_bar_low.load() || embr_overlay_elements.map_tab_low.load();
    if (!low || !embr_touch_pulled_up.load() || embr_state_classify() != embr_state_play || embr_state_map_special())
        return 0;
    return embr_3ds_mode ? 0 : 1;
}

// ---- Elements

f32 embr_overlay_element_offset(u32 signature, f32, f32, f32 v_from, f32, f32* dv) {
    *dv = 0;
    // The shift is in touch points and has to be scaled like the picture. scale_x belongs to the
    // 240 side, so it goes with the vertical part: at 0.9 the 193 becomes 173.7.
    if (signature == sig_map_tab && embr_map_pulled_up()) {
        TouchPlacement p;
        embr_touch_place(&p);
        *dv = map_tab_dv * p.scale_x;
        return map_tab_du * p.scale_y;
    }
    if (v_from >= split_band && embr_touch_split().side != 0) {
        TouchPlacement p;
        embr_touch_place(&p);
        // The distance from the picture's middle column (tx 160) to the middle of the 400 side,
        // which recentres the bottom strip of a split menu. With scale 0.538 and offset 8 it is
        // about 106.
        return 200 - (160 * p.scale_y + p.offset_y);
    }
    return 0;
}

int embr_overlay_skip(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1) {
    const Switches& sw = switches();
    if (in(signature, sw.skip, sw.skip_count)) return 1;
    const EmbrScreenState s = embr_state_classify();
    const bool own = !embr_3ds_mode;
    // Returns before the other rules, so on these screens the prompt alone remains.
    if ((s == embr_state_title || s == embr_state_paintings) && own) return signature == sig_prompt ? 0 : 1;
    const bool fading = embr_touch_fade() > 0;
    if (signature == sig_dim) {
        if (s == embr_state_menu && cutscene_skip_prompt()) return 1;
        if (fading) return 1;
        if (y0 >= band_low && embr_touch_band_in_use()) return 1;
    } else {
        if (fading) return in(signature, minigame_kept) ? 0 : 1;
        // The map's tab is spared because embr_overlay_element_offset moves it instead.
        if (y0 >= band_low && signature != sig_map_tab && embr_touch_band_in_use()) return 1;
    }
    if (file_list_shown(s)) {
        if (in(signature, file_list_left_out)) return 1;
        // Leaves out what is centred in the top 28 rows or lies wholly beside the screen: rows 10
        // to 40 centre on 25 and go.
        if ((y0 + y1) / 2 < 28 || x1 <= 0 || x0 >= 320) return 1;
    }
    if (s != embr_state_menu) return 0;
    const int side = embr_state_menu_side();
    if (side == 0) return 0;
    if (in(signature, split_left_out)) return 1;
    if (side == 1 && (signature == sig_prompt || signature == sig_counter) && x0 > 250) return y1 < 34 ? 1 : 0;
    return 0;
}

int embr_overlay_dialog_line(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1, f32* line) {
    // Needs a width of 250 or more, whereas embr_overlay_note_element takes the same signature
    // under 200 as the bottom bar, so one element cannot count as both.
    if (signature != sig_bar || x1 - x0 < 250 || !(y0 > 190 && y0 < 236) || !(y1 > 240)) return 0;
    if (embr_state_classify() != embr_state_menu || embr_state_menu_side() == 0) return 0;
    *line = (y0 + y1) / 2;
    return 1;
}

int embr_overlay_pull_button(f32 circle[3]) {
    if (!embr_map_pulled_up()) return 0;
    circle[0] = pull_x;
    circle[1] = pull_y;
    circle[2] = pull_radius;
    return 1;
}

int embr_overlay_touch_marker(f32 point[3]) {
    if (!embr_overlay_shown()) return 0;
    const EmbrScreenState s = embr_state_classify();
    if (s == embr_state_title || s == embr_state_paintings || s == embr_state_minigame) return 0;
    const TouchMarker& m = embr_touch_marker;
    const bool pressed = m.pressed.load();
    // A held touch keeps the marker up past the 4 s. The starting time of -100 keeps it hidden
    // when the clock begins near 0.
    if (!(embr_view_now() - m.last.load() < marker_shown_s) && !pressed) return 0;
    const f32 x = m.x.load(), y = m.y.load();
    if (x >= 320 && !embr_map_pulled_up()) return 0;
    point[0] = x;
    point[1] = y;
    point[2] = pressed ? 5 : 7;
    return 1;
}

// ---- The title's backdrop

void embr_overlay_prompt_box(f32 box[4]) {
    std::lock_guard<std::mutex> hold(g_touch_lock);
    std::copy(g_prompt.box, g_prompt.box + 4, box);
}

int embr_overlay_title_backdrop(f32 box[4], f32 colour[4]) {
    const EmbrScreenState s = embr_state_classify();
    const f64 now = embr_view_now();
    f32 d = 0, floor = 0;
    f32 prompt[4];
    {
        std::lock_guard<std::mutex> hold(g_touch_lock);
        Prompt& p = g_prompt;
        // The first call moves nothing, and a long pause counts as 0.1 s at most, so the fade
        // cannot jump to its end.
        const f64 h = p.stepped ? std::clamp(now - p.last_step, 0.0, 0.1) : 0;
        p.stepped = true;
        p.last_step = now;
        if (s == embr_state_title) {
            // Rises over 0.25 s while the prompt is seen and falls over 0.15 s once it is gone.
            p.fade = p.seen ? std::min(1.0f, p.fade + f32(4 * h)) : std::max(0.0f, p.fade - f32(h / 0.15));
            // Smoothstep, flat at both ends: a fade of 0.25 gives about 0.156 and 0.5 gives 0.5.
            d = (3 - 2 * p.fade) * p.fade * p.fade;
        } else if (s == embr_state_paintings) {
            // Cleared so that a later title fades in from nothing.
            p.fade = 0;
            if (!p.seen) return 0;
            d = p.alpha;
            floor = 0.85f;
        } else {
            p.fade = 0;
        }
        std::copy(p.box, p.box + 4, prompt);
    }
    // The floor makes the paintings' backdrop at least 0.85 before the prompt's own opacity scales
    // it: a setting of 0.5 gives 0.5 on the title and 0.85 here at full opacity.
    const f32 alpha = std::min(1.0f, std::max(floor, embr_setting_menu_backdrop.load())) * d;
    if (!(alpha > 0)) return 0;
    // The starting box {123, 196, 112, 130} becomes {113, 206, 111, 128}.
    box[0] = prompt[0] - 10;
    box[1] = prompt[1] + 10;
    box[2] = prompt[2] - 1;
    box[3] = prompt[3] - 2;
    colour[0] = 0.19f;
    colour[1] = 0.055f;
    colour[2] = 0.01f;
    colour[3] = alpha;
    return 1;
}

// ---- The per-frame collection

void embr_overlay_frame_begin() {
    g_collect.cover = g_collect.map_tab = g_collect.bar = false;
    // Classified before the touch lock is taken, and held for the whole frame in frame_title, so
    // the elements of one picture are judged by one state.
    const EmbrScreenState s = embr_state_classify();
    const bool title = (s == embr_state_title || s == embr_state_paintings) && !embr_3ds_mode;
    std::lock_guard<std::mutex> hold(g_touch_lock);
    g_prompt.frame_title = title;
    g_prompt.frame_seen = false;
    g_prompt.frame_alpha = 0;
}

void embr_overlay_note_element(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1) {
    if (signature == sig_prompt && x1 > 0 && x0 < 320 && y1 > 0 && y0 < 240) {
        std::lock_guard<std::mutex> hold(g_touch_lock);
        Prompt& p = g_prompt;
        if (p.frame_title) {
            f32* b = p.frame_box;
            if (!p.frame_seen) {
                b[0] = x0, b[1] = x1, b[2] = y0, b[3] = y1;
            } else {
                // The prompt may arrive in several pieces, and the box grows to hold them: x 123
                // to 160 and 158 to 196 give 123 to 196.
                b[0] = std::min(b[0], x0), b[1] = std::max(b[1], x1);
                b[2] = std::min(b[2], y0), b[3] = std::max(b[3], y1);
            }
            p.frame_seen = true;
        }
    }
    if (signature == sig_cover && x1 > 0 && x0 < 320) g_collect.cover = true;
    // An element whose top is at 235 or lower shows too little to count as being in the band.
    const bool low = y0 >= band_low && y0 < band_high;
    if (signature == sig_map_tab && low) g_collect.map_tab = true;
    if (signature == sig_bar && low && x1 - x0 < bar_width) g_collect.bar = true;
}

void embr_overlay_note_alpha(u32 signature, f32 alpha) {
    if (signature != sig_prompt) return;
    std::lock_guard<std::mutex> hold(g_touch_lock);
    // Keeps the strongest opacity of the pieces, whatever order they are drawn in.
    g_prompt.frame_alpha = std::max(g_prompt.frame_alpha, alpha);
}

void embr_overlay_frame_end() {
    embr_overlay_elements.cover_on_screen.store(g_collect.cover);
    embr_overlay_elements.map_tab_low.store(g_collect.map_tab);
    embr_overlay_elements.bottom_bar_low.store(g_collect.bar);
    {
        std::lock_guard<std::mutex> hold(g_touch_lock);
        Prompt& p = g_prompt;
        p.alpha = p.frame_alpha;
        if (p.frame_seen) {
            // Without a prompt the old box stays, so placement keeps its last position while only
            // seen goes false.
            std::copy(p.frame_box, p.frame_box + 4, p.box);
            // The state is told with the touch lock held: the touch lock,
            // then the frame-key lock.
            if (!p.logged && embr_state_classify() == embr_state_title) {
                p.logged = true;
                log_printf("[state] the title's prompt in the view (its text at touch x %.0f..%.0f, y %.0f..%.0f)\n",
                           double(p.box[0]), double(p.box[1]), double(p.box[2]), double(p.box[3]));
            }
        }
        p.seen = p.frame_title && p.frame_seen;
    }
    const EmbrScreenState s = embr_state_classify();
    int& logged = g_collect.file_list_logged;
    if (s == embr_state_menu && !g_collect.cover && embr_state_file_list()) {
        if (logged != 1)
            log_printf("[state] %s\n", "the file select's list of files (its plates alone over the picture)");
        logged = 1;
    } else {
        // Logged only after the list was shown; the first finished frame without it merely sets 0.
        if (logged == 1) log_printf("[state] %s\n", "the file select's list left");
        logged = 0;
    }
}

// The locks are taken one after another, not nested, so no lock order arises. g_collect is cleared
// without one, so no picture may be drawn meanwhile.
void embr_touch_reset_for_test() {
    {
        std::lock_guard<std::mutex> hold(g_switch_lock);
        g_switches = Switches{};
        g_switches_read.store(false);
    }
    {
        std::lock_guard<std::mutex> hold(g_touch_lock);
        g_prompt = Prompt{};
    }
    {
        std::lock_guard<std::mutex> hold(g_dark_lock);
        g_dark = Darkening{};
    }
    g_collect = Collect{};
    g_shown.store(false);
    embr_overlay_elements.cover_on_screen.store(true);
    embr_overlay_elements.map_tab_low.store(false);
    embr_overlay_elements.bottom_bar_low.store(false);
    embr_touch_marker.x.store(160);
    embr_touch_marker.y.store(120);
    embr_touch_marker.last.store(-100);
    embr_touch_marker.pressed.store(false);
}
