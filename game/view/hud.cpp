// The HUD's questions (hud.h): the screen state's, the places and sizes, the
// stacked heights, the pieces the wide view leaves out, the touch-screen
// pieces the command processor draws into the view, and the place of a
// top-screen piece beside a split touch-screen menu. The in-play stage is
// hud_play.cpp's.
#include "game/view/hud.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/settings.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/state.h"
#include "game/view/touch.h"
#include "game/view/wide.h"
#include "gpu/view/pica_view.h"
#include "platform/system.h"

namespace {

constexpr f32 stack_gap = 1.0f / 24.0f;
constexpr f64 height_life_s = 0.25;
constexpr f32 edge_top = 0.96666664f;

// The places' defaults, as the settings give them.
constexpr i32 place_defaults[embr_hud_element_count] = {0, 3, 2, 1};

// The file select's pieces the wide view leaves out.
constexpr u32 file_select_hidden[2] = {0x4f417f91, 0xbec71f06};
constexpr u32 title_prompt = 0x7a9729cc;
// A frame that draws this piece draws the two after it over the same box.
constexpr u32 covering_piece = 0xb0f2a040;
constexpr u32 covered_pieces[2] = {0x4f7f6d7c, 0xf897ddec};
constexpr f32 covered_slack = 0.03f;
// Pieces of a screen that hides the dim and the prompt beside it too.
constexpr u32 hiding_pieces[7] = {0x0ad232ea, 0x8e9b045d, 0x0aaa61d5, 0xce6f327e, 0xd679ff32, 0xb062767a, 0x00c81e93};
constexpr u32 dim_signature = 0xdc38d7a7;

// The touch screen's currency counter and item buttons.
constexpr u32 currency_signatures[2] = {0xf897ddec, 0x7a9729cc};
constexpr u32 item_blocking_keys[3] = {0xa98b17d5, 0x2093a6f0, 0xa9d6226e};
constexpr f32 item_box_limit = 66, item_box_least = 0.5f, item_reach = 36;
constexpr f32 item_centres[2][2] = {{289, 72}, {289, 137}};
constexpr f32 band_to = 0.15833333f;
constexpr f32 item_height = 0.29000002f;

// The remembering pieces' frames (the list thread's alone).
struct Remembered {
    bool covering_seen = false;
    u32 covering_frame = 0;
    f32 box[4] = {0, 0, 0, 0};
    bool hiding_seen = false;
    u32 hiding_frame = 0;
};
Remembered g_seen;

// The stacked heights: single values written by the list thread.
struct Stack {
    std::atomic<f32> height[embr_hud_element_count] = {0, 0, 0, 0};
    std::atomic<f64> at[embr_hud_element_count] = {-1e9, -1e9, -1e9, -1e9};
};
Stack g_stack;

std::atomic<int> g_on_top_switch{-1};  // -1 unread, 0 off, 1 on

bool has_key(u32 key) {
    return embr_state_has_keys(&key, 1) != 0;
}

bool file_select() {
    return has_key(embr_key_file_select);
}

bool this_or_last(bool seen, u32 frame) {
    const u32 now = embr_wide_frame_number();
    return seen && (now == frame || now == frame + 1);
}

// Whether the element's height was set less than a quarter second ago.
bool recent(int element, f64 now) {
    return now - g_stack.at[element].load() < height_life_s;
}

// The sum of the recent heights of the elements from..to-1 in a place,
// with the gap after each.
f32 stacked(int from, int to, int place, f64 now) {
    f32 sum = 0;
    for (int j = from; j < to; j++)
        if (embr_hud_place(j) == place && recent(j, now)) sum += g_stack.height[j].load() + stack_gap;
    return sum;
}

bool row_upper(int place) {
    return place >= 0 && place <= 2;
}

int column(int place) {
    return place % 3;
}

}  // namespace

// ---- The screen state's questions

int embr_hud_mode() {
    if (embr_3ds_mode || embr_scene_exempt.load()) return 0;
    const EmbrScreenState s = embr_state_classify();
    if (s == embr_state_play || s == embr_state_minigame) return 1;
    if (s == embr_state_menu && !file_select()) return embr_state_menu_side() != 0 ? 2 : 1;
    return 0;
}

int embr_hud_rules_apply() {
    const EmbrScreenState s = embr_state_classify();
    if (s == embr_state_menu && file_select()) return 1;
    if (embr_3ds_mode || embr_scene_exempt.load()) return 0;
    return s == embr_state_play || s == embr_state_minigame || s == embr_state_menu ? 1 : 0;
}

int embr_hud_state_none() {
    return embr_state_classify() == embr_state_elsewhere && !embr_3ds_mode ? 1 : 0;
}

int embr_hud_hidden() {
    if (embr_setting_show_hud.load() || embr_3ds_mode) return 0;
    return embr_state_classify() == embr_state_play && !has_key(dim_signature) ? 1 : 0;
}

int embr_hud_on_top() {
    int sw = g_on_top_switch.load();
    if (sw < 0) {
        const char* v = plat::env_get("VXN_EMBR_HUD_ON_TOP");
        sw = v && std::strcmp(v, "0") == 0 ? 0 : 1;
        g_on_top_switch.store(sw);
    }
    if (!sw || !embr_setting_show_hud.load() || embr_3ds_mode) return 0;
    return embr_state_classify() == embr_state_play && !has_key(dim_signature) ? 1 : 0;
}

f32 embr_hud_hearts_size() {
    if (embr_3ds_mode) return 1;
    const f32 own = std::clamp(embr_setting_hearts_size.load(), 0.5f, 1.0f);
    const EmbrScreenState s = embr_state_classify();
    if (embr_scene_exempt.load()) return s == embr_state_elsewhere ? own : 1;
    if (s == embr_state_elsewhere || s == embr_state_play || s == embr_state_minigame) return own;
    if (s == embr_state_menu && !file_select()) return own;
    return 1;
}

int embr_hud_place(int element) {
    if (element < 0 || element >= embr_hud_element_count) return -1;
    const i32 v = embr_setting_hud_places[element].load();
    if (v == -1) return -1;
    return v >= 0 && v <= 4 ? v : place_defaults[element];
}

// ---- Heights

void embr_hud_set_height(int element, f32 height) {
    if (element < 0 || element >= embr_hud_element_count || !(height > 0)) return;
    g_stack.height[element].store(height);
    g_stack.at[element].store(embr_view_now());
}

f32 embr_hud_stack_before(int element) {
    if (element <= 0 || element >= embr_hud_element_count) return 0;
    const int place = embr_hud_place(element);
    if (place < 0) return 0;
    return stacked(0, element, place, embr_view_now());
}

// ---- Pieces left out

int embr_hud_hide(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1) {
    const EmbrScreenState s = embr_state_classify();
    const bool files = s == embr_state_menu && file_select();
    if (files) {
        if (signature == file_select_hidden[0] || signature == file_select_hidden[1]) return 1;
        if (signature == title_prompt && x0 > 0.75f) return 1;
    }
    if (embr_3ds_mode || embr_scene_exempt.load()) return 0;
    if (s != embr_state_play && s != embr_state_minigame && !(s == embr_state_menu && !files)) return 0;
    if (signature == covering_piece) {
        g_seen.covering_seen = true;
        g_seen.covering_frame = embr_wide_frame_number();
        g_seen.box[0] = x0;
        g_seen.box[1] = x1;
        g_seen.box[2] = y0;
        g_seen.box[3] = y1;
        return 1;
    }
    if ((signature == covered_pieces[0] || signature == covered_pieces[1]) &&
        this_or_last(g_seen.covering_seen, g_seen.covering_frame)) {
        const f32* b = g_seen.box;
        if (x0 >= b[0] - covered_slack && x1 <= b[1] + covered_slack && y0 >= b[2] - covered_slack &&
            y1 <= b[3] + covered_slack)
            return 1;
    }
    if (std::find(std::begin(hiding_pieces), std::end(hiding_pieces), signature) != std::end(hiding_pieces)) {
        g_seen.hiding_seen = true;
        g_seen.hiding_frame = embr_wide_frame_number();
        return 1;
    }
    if (this_or_last(g_seen.hiding_seen, g_seen.hiding_frame))
        return (signature == dim_signature || signature == title_prompt) && x1 < -0.5f ? 1 : 0;
    return signature == title_prompt && x1 < -0.7f && s == embr_state_menu && embr_state_menu_side() != 0 ? 1 : 0;
}

// ---- The touch screen's pieces in the view

int embr_hud_band(f32 band[4]) {
    band[0] = 0;
    band[1] = band_to;
    band[2] = -1;
    band[3] = 1;
    return 1;
}

int embr_hud_item_slot(u32 signature, const f32 box[4]) {
    const f32 x0 = box[0], x1 = box[1], y0 = box[2], y1 = box[3];
    if ((signature == currency_signatures[0] || signature == currency_signatures[1]) && x0 > 0.7f && y1 < -0.55f)
        return embr_hud_place(embr_hud_gleams) < 0 ? -1 : 0;
    if (embr_hud_place(embr_hud_items) < 0) return -1;
    for (u32 key : item_blocking_keys)
        if (has_key(key)) return -1;
    // The box in touch-screen pixels.
    const f32 tx0 = 320 - (y1 + 1) * 160, tx1 = 320 - (y0 + 1) * 160;
    const f32 ty0 = 240 - (x1 + 1) * 120, ty1 = 240 - (x0 + 1) * 120;
    const f32 w = tx1 - tx0, h = ty1 - ty0;
    if (!(w <= item_box_limit && h <= item_box_limit && w >= item_box_least && h >= item_box_least)) return -1;
    const f32 cx = (tx0 + tx1) / 2, cy = (ty0 + ty1) / 2;
    for (int i = 0; i < 2; i++)
        if (std::hypot(cx - item_centres[i][0], cy - item_centres[i][1]) <= item_reach) return i + 1;
    return -1;
}

f32 embr_hud_item_factor(int slot) {
    return slot == 1 || slot == 2 ? 0.6f : 0;
}

void embr_hud_place_item(int slot, const f32*, f32 b, f32 c, f32* out_x, f32* out_y) {
    f32 hs_x = 1, hs_y = 1, ha_x = 1, ha_y = 1;
    embr_view_hud_scale(&hs_x, &hs_y);
    embr_view_hud_area(&ha_x, &ha_y);
    const f32 d = hs_y, f = 0.045f * d;
    const f64 now = embr_view_now();
    if (slot == 1 || slot == 2) {
        const int p = embr_hud_place(embr_hud_items);
        const f32 sum = p < 0 ? 0 : stacked(embr_hud_hearts, embr_hud_items, p, now);
        f32 w = ha_y - f - 0.36f * d;
        const f32 h = -0.18f * d;
        f32 x0 = 0;
        if (!row_upper(p)) {
            x0 = sum - edge_top;
            if (column(p) != 0) w = h;
        } else {
            x0 = edge_top - sum - item_height;
            if (column(p) == 2) w = f - ha_y;
            if (column(p) == 1) w = h;
        }
        *out_x = x0 + 0.12500001f - b / 2;
        *out_y = f32(2 - slot) * 0.21f * d + w;
        embr_hud_set_height(embr_hud_items, item_height);
        return;
    }
    const int p = embr_hud_place(embr_hud_gleams);
    const f32 u = embr_hud_place(embr_hud_hearts) == p && recent(embr_hud_hearts, now)
                      ? g_stack.height[embr_hud_hearts].load() + stack_gap
                      : 0;
    if (!row_upper(p)) {
        *out_x = u - edge_top;
        *out_y = column(p) != 0 ? -c / 2 : ha_y - f - c;
    } else {
        *out_x = edge_top - u - b;
        *out_y = column(p) == 0 ? ha_y - f - c : column(p) == 2 ? f - ha_y : -c / 2;
    }
    if (b > 0) embr_hud_set_height(embr_hud_gleams, b);
}

// ---- Beside a split touch-screen menu

int embr_hud_touch_follow(f32* scale, f32* offset_y, f32* offset_x) {
    const TouchSplit split = embr_touch_split();
    if (split.side == 0) return 0;
    TouchPlacement p;
    embr_touch_place(&p);
    f32 hs_x = 1, hs_y = 1;
    embr_view_hud_scale(&hs_x, &hs_y);
    const f32 a = hs_x;
    f32 g = split.scale, h = edge_top;
    if (split.side < 0) {
        const f64 now = embr_view_now();
        f32 sum = 0;
        int n = 0;
        for (int j = 0; j < embr_hud_element_count; j++)
            if (embr_hud_place(j) == 0 && recent(j, now)) sum += g_stack.height[j].load() + (n++ ? stack_gap : 0);
        if (sum > 0) h = edge_top - (sum + 0.033333335f);
    } else {
        g = 0.85f * g;
    }
    f32 e = (28 * p.scale_x + p.offset_x) / 120 - 1 + 0.05f;
    const f32 s = std::min(g, std::max(0.3f, (h - e) / (1.48f * a)));
    const f32 m = 0.74f * a * s;
    h -= m;
    e += m;
    h = std::max(h, e);
    const f32 a2 = 0.241f * a * s, c = hs_y, o = 0.85300004f * c * s;
    f32 r = 0;
    if (split.side < 0) {
        h = e > a2 ? e : std::min(h, a2);
        r = std::min((320 * p.scale_y + p.offset_y) / 200 - 1 + 0.08f + o, 0.96f - o);
    } else {
        h = e > 0 ? e : std::min(h, 0.0f);
        r = p.offset_y / 200 - 1 - 0.08f - o;
    }
    *scale = s;
    *offset_y = 0.025000006f * c * s + r;
    *offset_x = h - a2;
    return 1;
}

void embr_hud_play_reset_for_test();  // hud_play.cpp

void embr_hud_reset_for_test() {
    embr_hud_play_reset_for_test();
    g_seen = Remembered{};
    for (int i = 0; i < embr_hud_element_count; i++) {
        g_stack.height[i].store(0);
        g_stack.at[i].store(-1e9);
    }
    g_on_top_switch.store(-1);
}
