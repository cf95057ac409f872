// The HUD questions of the interface placement (hud.h) and its in-play
// stage. The questions read the screen state from the touch screen's frame
// keys; the pieces the game draws only on the handheld's screens are left
// out by their signatures.
#include "game/view/hud.h"

#include <algorithm>
#include <cmath>

#include "base/settings.h"
#include "game/view/frame.h"
#include "game/view/state.h"
#include "game/view/wide.h"

namespace {

constexpr f32 third = 1.0f / 3.0f;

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

// The frames the remembering pieces were seen in (the GX thread's alone).
struct Remembered {
    bool covering_seen = false;
    u32 covering_frame = 0;
    f32 box[4] = {0, 0, 0, 0};
    bool hiding_seen = false;
    u32 hiding_frame = 0;
};
Remembered g_seen;

bool file_select() {
    const u32 key = embr_key_file_select;
    return embr_state_has_keys(&key, 1) != 0;
}

bool dim_shown() {
    const u32 key = embr_key_dim;
    return embr_state_has_keys(&key, 1) != 0;
}

bool this_or_last(bool seen, u32 frame) {
    const u32 now = embr_wide_frame_number();
    return seen && (now == frame || now == frame + 1);
}

}  // namespace

int embr_hud_rules_apply() {
    const EmbrScreenState s = embr_state_classify();
    if (s == embr_state_menu && file_select()) return 1;
    if (embr_3ds_mode || embr_scene_exempt.load()) return 0;
    return s == embr_state_play || s == embr_state_minigame || s == embr_state_menu ? 1 : 0;
}

int embr_hud_hidden() {
    if (embr_setting_show_hud.load() || embr_3ds_mode) return 0;
    return embr_state_classify() == embr_state_play && !dim_shown() ? 1 : 0;
}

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

// Until the HUD's own placement in play is built, every piece keeps its
// place in its third: the left and right thirds meet the HUD area's edges,
// the upper and lower ones its top and bottom.
int embr_hud_place_piece(const HudPiece& p, f32* scale_x, f32* scale_y, f32* offset_x, f32* offset_y) {
    *scale_x = p.hs_x;
    *scale_y = p.hs_y;
    *offset_y = p.h > third ? p.ha_y - p.hs_y : p.h < -third ? p.hs_y - p.ha_y : 0;
    *offset_x = p.v < -third ? p.hs_x - p.ha_x : p.v > third ? p.ha_x - p.hs_x : 0;
    return 1;
}

void embr_hud_reset_for_test() {
    g_seen = Remembered{};
}
