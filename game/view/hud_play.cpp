// The HUD's in-play stage of the interface placement (hud.h): each interface
// piece is anchored in its third of the picture, or, in the left third, put
// into the hearts row's corner; the row keeps its measures of the frame
// before to stand a set distance from the HUD area's edge at the chosen
// place, its pieces that the game slides in and out land where they stood
// settled, and the counters stack beside the pieces that share their place.
//
// Everything here runs on the list thread, one draw at a time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "game/view/hud.h"
#include "game/view/panels.h"
#include "game/view/wide.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "platform/system.h"
#include "render_vk/vsgen/vsgen.h"

namespace {

constexpr f32 third = 1.0f / 3.0f;
constexpr u32 sig_in_third = 0xe2c3977d;  // kept in its third wherever it is
constexpr u32 sig_prompt = 0x7a9729cc;
constexpr u32 sig_row_cap = 0x76a51947;  // drawn over the hearts row: its own measures
// Clip x runs up the picture and clip y runs to its left here, so tops are large x values and left
// edges large y values.
constexpr f32 across = 0.95f;            // a piece this tall along x spans the picture
constexpr f32 tall_slack = 0.05f;
constexpr f32 occurrence_reach = 0.012f, slide_reach = 0.012f, slide_least = 0.012f;
constexpr f32 stable_reach = 0.008f;
// The count must pass this, so the twentieth stable update in a row settles a piece.
constexpr i32 settled_after = 19;  // stable updates above this settle a piece
constexpr i32 trusted_after = 3;   // an unsettled piece this stable is kept in its corner
constexpr u32 stable_gap_frames = 3;
constexpr f32 row_reach = 0.01f;
constexpr u32 row_seen_frames = 2;
constexpr u32 row_window_frames = 120;
constexpr f32 gauge_cy = 0.8f, gauge_span = 0.45f;
constexpr u32 gauge_shown_frames = 30;
// The starting values lie outside the range known() accepts, so a measure that no piece touched
// reads as unknown. Maxima start from the low one and minima from the high one.
constexpr f32 none = 1e8f, low_start = -1e9f, high_start = 1e9f;
constexpr f32 tops_close = 0.04f;
constexpr f32 row_top_gap = 1.0f / 30.0f, row_bottom_gap = 0.044f;
constexpr u32 known_frames = 30;
constexpr f32 known_slack = 0.03f;
constexpr u32 hudstack_every = 60;
constexpr u32 uniform_dump_limit = 16;
constexpr u32 format_ia4 = 9;
constexpr u32 reg_tex0_size = 0x082, reg_tex0_address = 0x085, reg_blend = 0x101;

bool known(f32 v) {
    return v > -none && v < none;
}

struct Switches {
    bool read = false, by_group = false, hudstack = false;
};

// How many further pieces with this signature and height across the picture were drawn since the
// first one in the same picture.
struct Occurrence {
    u32 signature;
    f32 cy;
    u32 count;
};
// Game frames and pictures between them each have a list, so a picture between does not disturb
// the numbering of a game frame.
struct Occurrences {
    Occurrence entries[embr_hud_occurrence_limit];
    u32 count = 0;
};

// A window of a row piece's extent: x_hi, x_lo, y_hi, y_lo.
using Extent = f32[4];

// The largest extent of one row piece in the current window of frames and in the window before it.
struct RowPiece {
    bool used = false;
    u32 signature = 0, last = 0, window_start = 0;
    f32 cx = 0, cy = 0;
    Extent previous = {0, 0, 0, 0}, current = {0, 0, 0, 0};
};

// One frame's measures of the hearts row and the counters.
struct RowValues {
    // The bottom covers every row piece but the cap; still_bottom also leaves out the 32x16
    // pieces, so it stays steady when those change size. Left is a maximum and right a minimum,
    // since y grows to the left.
    f32 gauge_top = low_start, hearts_top = low_start, bottom = high_start, still_bottom = high_start;
    f32 left = low_start, right = high_start;
    f32 cap_top = low_start, cap_bottom = high_start;
    f32 counters_x_min = high_start, counters_x_max = low_start, counters_y_min = high_start,
        counters_y_max = low_start;
};

struct Row {
    // Pieces are measured into current and placed by previous, because the full row is not known
    // until its last piece has been drawn.
    RowValues current, previous;
    f32 settled_gauge_top = low_start, settled_hearts_top = low_start, settled_bottom = high_start;
    bool hearts_seen = false, gauge_seen = false, slid_seen = false, slid_seen_before = false;
    bool gauge_shown = false;
    // Frames of the row in a row without a wide gauge piece, counted up to gauge_shown_frames.
    u32 gauge_count = 0;
    bool rolled = false;
    u32 rolled_frame = 0, rolls = 0;
};

struct Play {
    Switches sw;
    HudSlideEntry slides[embr_hud_slide_limit] = {};
    Occurrences occurrences[2];
    RowPiece rows[embr_hud_row_piece_limit];
    Row row;
    u64 dumped[uniform_dump_limit] = {};
    u32 dumped_count = 0;
};
Play g;

void read_switches() {
    if (g.sw.read) return;
    g.sw.read = true;
    g.sw.by_group = plat::env_get("VXN_EMBR_HUD_BY_GROUP") != nullptr;
    g.sw.hudstack = plat::env_get("VXN_EMBR_HUDSTACK") != nullptr;
}

// Places 0 to 2 are the upper row. The column is the place modulo 3: left, middle, right. A
// negative place drops the piece.
bool upper(int place) {
    return place >= 0 && place <= 2;
}

// A point lands at scale times its clip coordinate plus the offset.
struct Placed {
    f32 sx, sy, ox, oy;
};

// Only thirds goes on to after_thirds, and only the two corner outcomes go on to hearts_row. The
// slid one differs in that it carries a slide and may use the row's settled measures.
enum class Outcome { thirds, thirds_final, left_edge, corner, slid_corner };

// Scaling alone would bring the picture's edge from 1 to hs; the offset ha - hs carries it on to
// the HUD area's edge. With hs 0.5 and ha 0.9 the edge lands at 0.5 + 0.4 = 0.9. Middle thirds
// stay centred.
Placed thirds(const HudPiece& p) {
    const bool left = p.h > third, right = p.h < -third;
    return {p.hs_x, p.hs_y,
            p.v < -third  ? p.hs_x - p.ha_x
            : p.v > third ? p.ha_x - p.hs_x
                          : 0,
            left    ? p.ha_y - p.hs_y
            : right ? p.hs_y - p.ha_y
                    : 0};
}

// The corner placement, shrunk by the hearts' size toward the HUD area's
// corner at x = -ha.x, y = +ha.y.
Placed corner(const HudPiece& p) {
    Placed o{p.hs_x, p.hs_y, p.hs_x - p.ha_x, p.ha_y - p.hs_y};
    const f32 k = embr_hud_hearts_size();
    // Scaling the offset by k and adding (1 - k) of the corner keeps the corner itself fixed while
    // the rest shrinks toward it. Sizes of 1 and above change nothing.
    if (k < 0.999f) {
        o.sx *= k;
        o.sy *= k;
        o.oy = k * o.oy + (1 - k) * p.ha_y;
        o.ox = k * o.ox - (1 - k) * p.ha_x;
    }
    return o;
}

bool within(const PanelBox& b, const HudPiece& p, f32 slack) {
    return p.x0 >= b.x0 - slack && p.x1 <= b.x1 + slack && p.y0 >= b.y0 - slack && p.y1 <= b.y1 + slack;
}

bool within_a_tall_box(const HudPiece& p) {
    const PanelLists l = embr_wide_panel_lists();
    for (u32 i = 0; i < l.tall_count; i++)
        if (within(l.tall[i], p, tall_slack)) return true;
    return false;
}

// Mode 0 uses plain thirds whichever side the piece is on.
Outcome by_mode(int mode, bool left) {
    if (mode == 0) return Outcome::thirds_final;
    return left ? Outcome::corner : Outcome::thirds;
}

// A left piece that is not known to belong to the row stays at the left edge at its own height and
// does not enter the row's measures.
Outcome known_rule(bool left, bool is_known) {
    if (!left) return Outcome::thirds;
    return is_known ? Outcome::corner : Outcome::left_edge;
}

// ---- The slide table

u32 occurrence_of(const HudPiece& p) {
    Occurrences& o = g.occurrences[p.picture_kind ? 1 : 0];
    for (u32 i = 0; i < o.count; i++) {
        Occurrence& e = o.entries[i];
        if (e.signature == p.signature && std::fabs(e.cy - p.cy) < occurrence_reach) return ++e.count;
    }
    // When the list is full the piece is not recorded and counts as the first of its kind.
    if (o.count < embr_hud_occurrence_limit) o.entries[o.count++] = Occurrence{p.signature, p.cy, 0};
    return 0;
}

// Matches without looking at cx, since that is the coordinate that changes while a piece slides. A
// signature of 0 marks a free entry.
HudSlideEntry* find_slide(const HudPiece& p, u32 occurrence) {
    for (HudSlideEntry& e : g.slides)
        if (e.signature && e.signature == p.signature && e.occurrence == occurrence &&
            std::fabs(e.cy - p.cy) < slide_reach)
            return &e;
    return nullptr;
}

// The first free entry, else the one seen longest ago (the lowest index on
// ties), made over for the piece.
HudSlideEntry* new_slide(const HudPiece& p, u32 occurrence) {
    HudSlideEntry* pick = nullptr;
    for (HudSlideEntry& e : g.slides)
        if (!e.signature) {
            pick = &e;
            break;
        }
    if (!pick) {
        pick = &g.slides[0];
        for (HudSlideEntry& e : g.slides)
            if (e.last_frame < pick->last_frame) pick = &e;
    }
    *pick = HudSlideEntry{};
    pick->signature = p.signature;
    pick->occurrence = occurrence;
    pick->cy = p.cy;
    pick->cx = p.cx;
    // Not seen before: its first update starts the count whatever the
    // frame's number.
    pick->last_frame = embr_wide_frame_number() - stable_gap_frames;
    return pick;
}

// An update is stable when cx moved less than 0.008 since the last one, fewer than three frames
// ago, with the centre above the picture's lower edge. A slide resets the count but keeps the
// settled place, which changes only after twenty stable updates elsewhere.
void stability(HudSlideEntry& e, const HudPiece& p) {
    const u32 frame = embr_wide_frame_number();
    if (p.cx > -1 && std::fabs(e.cx - p.cx) < stable_reach && frame - e.last_frame < stable_gap_frames) {
        if (++e.stable > settled_after) {
            e.settled = true;
            e.settled_cx = p.cx;
            e.half_x = (p.x1 - p.x0) / 2;
            e.half_y = (p.y1 - p.y0) / 2;
        }
    } else {
        e.stable = 0;
    }
    e.last_frame = frame;
    e.cx = p.cx;
}

// The slide step of a left-third piece with a signature.
Outcome slide_step(const HudPiece& p, int mode, bool left, f32* slide) {
    const bool real = p.picture_kind == 0;
    const u32 occurrence = occurrence_of(p);
    HudSlideEntry* e = find_slide(p, occurrence);
    // A settled piece is placed as if it stood at its settled cx. Settled at -0.8 and now at -1.0,
    // it gets a slide of 0.2; differences below 0.012 count as none. The slide is taken before
    // stability() may move the settled place.
    if (e && e->settled) {
        *slide = std::fabs(e->settled_cx - p.cx) < slide_least ? 0 : e->settled_cx - p.cx;
        if (real) stability(*e, p);
        return Outcome::slid_corner;
    }
    const bool cap = p.signature == sig_row_cap;
    if (cap && !(mode == 1 && real)) return by_mode(mode, left);
    // Stable a few times but not yet settled: it goes into the corner without asking
    // embr_hud_known, so it does not switch sides while its count grows.
    if (!cap && e && e->stable >= trusted_after) {
        if (!real || mode != 1) return by_mode(mode, left);
        if (!left) return Outcome::thirds;
        stability(*e, p);
        return Outcome::corner;
    }
    // The cap counts as known without the lookup.
    const bool is_known = cap || embr_hud_known(p.signature, p.x0, p.x1, p.y0, p.y1);
    if (!real || mode != 1) return mode == 0 ? Outcome::thirds_final : known_rule(left, is_known);
    if (!left) return Outcome::thirds;
    if (!e) e = new_slide(p, occurrence);
    stability(*e, p);
    return known_rule(left, is_known);
}

// The tests go from the most specific to the general. A piece spanning the picture is excluded
// before anything else, and signature rules apply in the left third alone. With the by_group
// switch on, or for an untextured piece, the mode and side decide.
Outcome base_placement(const HudPiece& p, int mode, bool left, f32* slide) {
    if (p.x1 - p.x0 > across || p.signature == sig_in_third) return mode == 0 ? Outcome::thirds_final : Outcome::thirds;
    // In mode 2 a left-third piece goes to the corner unless it lies inside one of the tall panel
    // boxes.
    if (mode == 2) return p.cy > third && !within_a_tall_box(p) ? Outcome::corner : Outcome::thirds;
    if (p.cy > third) {
        if (mode == 0 && !embr_hud_state_none()) return Outcome::thirds_final;
        // The prompt follows the known rule but is not entered in the slide table, so it never
        // becomes a settled piece that others are compared with.
        if (!g.sw.by_group && p.signature == sig_prompt) {
            if (mode == 0) return Outcome::thirds_final;
            return known_rule(left, embr_hud_known(p.signature, p.x0, p.x1, p.y0, p.y1));
        }
        if (!g.sw.by_group && p.signature) return slide_step(p, mode, left, slide);
    }
    return by_mode(mode, left);
}

// ---- The row's measures

void roll_over(const HudPiece& p) {
    Row& r = g.row;
    const u32 frame = embr_wide_frame_number();
    if (r.rolled && r.rolled_frame == frame) return;
    r.rolled = true;
    r.rolled_frame = frame;
    r.previous = r.current;
    r.current = RowValues{};
    const RowValues& v = r.previous;
    // Settled heights are kept from frames that had a settled piece, for the row's return after an
    // absence.
    if (r.slid_seen) {
        r.settled_gauge_top = v.gauge_top;
        r.settled_hearts_top = v.hearts_top;
        r.settled_bottom = v.bottom;
    }
    if (r.hearts_seen) {
        // A wide gauge piece shows the gauge at once, while hiding it takes 30 row frames without
        // one. This keeps short gaps from regrouping the pieces; frames without the row do not
        // count.
        if (r.gauge_seen) {
            r.gauge_shown = true;
            r.gauge_count = 0;
        } else if (r.gauge_count < gauge_shown_frames && ++r.gauge_count >= gauge_shown_frames) {
            r.gauge_shown = false;
        }
    }
    r.slid_seen_before = r.slid_seen;
    r.slid_seen = r.hearts_seen = r.gauge_seen = false;

    // The heights the other pieces stack by.
    const f32 top = std::max(v.gauge_top, v.hearts_top);
    if (known(top) && known(v.still_bottom)) {
        f32 height = top - v.still_bottom;
        if (known(v.cap_top) && known(v.cap_bottom)) {
            // At an upper place the cap is put below the row, so both heights add up: a cap of 0.1
            // and a row of 0.2 make 0.3. At a lower place the cap matters only where it reaches
            // above the row.
            if (upper(embr_hud_place(embr_hud_hearts)))
                height = v.cap_top - v.cap_bottom + height;
            else if (top < v.cap_top)
                height = v.cap_top - v.still_bottom;
        }
        // The row was measured in the game's clip units, so its height is scaled to the view here.
        // The counters below are measured after placement and need no scaling.
        embr_hud_set_height(embr_hud_hearts, embr_hud_hearts_size() * p.hs_x * height);
    }
    if (known(v.counters_x_min) && known(v.counters_x_max))
        embr_hud_set_height(embr_hud_counters, v.counters_x_max - v.counters_x_min);
    if (g.sw.hudstack && ++r.rolls % hudstack_every == 0)
        log_printf(
            "hudstack: hearts gauge top %.3f hearts top %.3f bottom %.3f (not beating %.3f) left %.3f right %.3f; "
            "counts %.3f..%.3f, %.3f..%.3f\n",
            double(v.gauge_top), double(v.hearts_top), double(v.bottom), double(v.still_bottom), double(v.left),
            double(v.right), double(v.counters_x_min), double(v.counters_x_max), double(v.counters_y_min),
            double(v.counters_y_max));
}

// The piece's extent over its last two windows of 120 frames.
void measure_row_piece(const HudPiece& p, f32 x0, f32 x1, f32 cx, Extent out) {
    const u32 frame = embr_wide_frame_number();
    const Extent box = {x1, x0, p.y1, p.y0};
    RowPiece* e = nullptr;
    // The match needs nearly the same position and a draw at most two frames ago. The x values
    // already include the slide, so a sliding piece keeps its entry.
    for (RowPiece& r : g.rows)
        if (r.used && r.signature == p.signature && std::fabs(r.cx - cx) < row_reach &&
            std::fabs(r.cy - p.cy) < row_reach && frame - r.last <= row_seen_frames) {
            e = &r;
            break;
        }
    if (!e) {
        for (RowPiece& r : g.rows)
            if (!r.used) {
                e = &r;
                break;
            }
        if (!e) {
            // With no free entry, the one unseen for longest is taken over. Comparing ages instead
            // of frame numbers holds when the counter wraps.
            e = &g.rows[0];
            for (RowPiece& r : g.rows)
                if (frame - r.last > frame - e->last) e = &r;
        }
        *e = RowPiece{};
        e->used = true;
        e->signature = p.signature;
        e->window_start = frame;
        // Both windows start from the same box, so joining them is valid from the first frame.
        std::copy(box, box + 4, e->previous);
        std::copy(box, box + 4, e->current);
    } else if (frame - e->window_start >= row_window_frames) {
        std::copy(e->current, e->current + 4, e->previous);
        std::copy(box, box + 4, e->current);
        e->window_start = frame;
    } else {
        e->current[0] = std::max(e->current[0], box[0]);
        e->current[1] = std::min(e->current[1], box[1]);
        e->current[2] = std::max(e->current[2], box[2]);
        e->current[3] = std::min(e->current[3], box[3]);
    }
    e->last = frame;
    e->cx = cx;
    e->cy = p.cy;
    out[0] = std::max(e->previous[0], e->current[0]);
    out[1] = std::min(e->previous[1], e->current[1]);
    out[2] = std::max(e->previous[2], e->current[2]);
    out[3] = std::min(e->previous[3], e->current[3]);
}

// Step 8: the hearts row.
int hearts_row(const HudPiece& p, bool slid, f32 slide, Placed* o) {
    const int place = embr_hud_place(embr_hud_hearts);
    if (place < 0) return 3;
    Row& r = g.row;
    const f32 x0 = p.x0 + slide, x1 = p.x1 + slide, cx = p.cx + slide;
    const bool cap = p.signature == sig_row_cap;
    const bool ia4_bar = p.tex_width == 32 && p.tex_height == 16 && p.tex_format == format_ia4;
    // A wide piece near the left edge is the gauge by itself. While the gauge is shown, narrower
    // pieces there are grouped with it, so its parts share one top.
    const bool wide_gauge = !cap && p.cy >= gauge_cy && x1 - x0 >= gauge_span;
    const bool gauge = wide_gauge || (!cap && p.cy >= gauge_cy && r.gauge_shown);
    // Pictures between are placed by the measures but add nothing to them.
    if (p.picture_kind == 0) {
        Extent e;
        measure_row_piece(p, x0, x1, cx, e);
        RowValues& c = r.current;
        if (wide_gauge) r.gauge_seen = true;
        if (cap) {
            c.cap_top = std::max(c.cap_top, e[0]);
            c.cap_bottom = std::min(c.cap_bottom, e[1]);
        } else {
            if (gauge)
                c.gauge_top = std::max(c.gauge_top, e[0]);
            else if (!ia4_bar)
                c.hearts_top = std::max(c.hearts_top, e[0]);
            c.bottom = std::min(c.bottom, e[1]);
            c.left = std::max(c.left, e[2]);
            c.right = std::min(c.right, e[3]);
            if (!ia4_bar) c.still_bottom = std::min(c.still_bottom, e[1]);
        }
        r.hearts_seen = true;
        if (slid) r.slid_seen = true;
    }
    // The row's top and bottom of the frame before; a slid piece whose
    // frame before had none takes where the row stood settled (the frame
    // before's when it never stood settled yet).
    const RowValues& v = r.previous;
    f32 gauge_top = v.gauge_top, hearts_top = v.hearts_top, bottom = v.bottom;
    // Applies on the first frame of a slide back in, when the frame before has no settled piece to
    // measure by.
    if (slid && !r.slid_seen_before && (known(r.settled_gauge_top) || known(r.settled_hearts_top))) {
        gauge_top = r.settled_gauge_top;
        hearts_top = r.settled_hearts_top;
        bottom = r.settled_bottom;
    }
    // Gauge and hearts each align by their own top, unless the two are within 0.04: tops of 0.50
    // and 0.53 both use 0.53, so the pieces keep their relative heights.
    f32 top = gauge ? gauge_top : hearts_top;
    if (known(gauge_top) && known(hearts_top) && std::fabs(gauge_top - hearts_top) <= tops_close)
        top = std::max(gauge_top, hearts_top);
    const f32 row_top = std::max(gauge_top, hearts_top);
    // Adding the row's height to the cap's top makes the cap land just below the row at an upper
    // place.
    if (cap && known(v.cap_top) && known(row_top) && known(v.still_bottom))
        top = v.cap_top + (row_top - v.still_bottom);
    // Solves for the offset that puts the top a fixed gap under the area's upper edge, or the
    // bottom a scaled gap above its lower one. With no measure yet, the corner's offset stays.
    if (upper(place)) {
        if (known(top)) o->ox = p.ha_x - row_top_gap - top * o->sx;
    } else if (known(bottom)) {
        o->ox = (row_bottom_gap - bottom) * o->sx - p.ha_x;
    }
    // The slid piece lands where it stood settled.
    o->ox += slide * o->sx;
    const int column = place % 3;
    if (column != 0 && known(v.left) && known(v.right)) {
        // d is the sum of the row's placed left and right edges. Taking off half centres the row,
        // and taking off all of it mirrors it: a row from 0.9 to 0.3 has d = 1.2 and moves to
        // 0.3..-0.3 or to -0.3..-0.9.
        const f32 d = (v.left + v.right) * o->sy + 2 * o->oy;
        o->oy -= column == 1 ? d / 2 : d;
    }
    return 1;
}

// Step 9: a thirds piece beside a split menu, or one of the counters.
int after_thirds(const HudPiece& p, int mode, Placed* o) {
    const bool real = p.picture_kind == 0;
    // In mode 2 the middle column takes the scale and offsets of the touch picture when there are
    // any, except under a full-view dim.
    if (mode == 2 && std::fabs(p.h) <= third && !embr_wide_full_view_dim(p.picture_kind)) {
        f32 s = 0, fy = 0, fx = 0;
        if (embr_hud_touch_follow(&s, &fy, &fx)) {
            *o = Placed{p.hs_x * s, p.hs_y * s, fx, fy};
            return 1;
        }
    }
    // The counters are the pieces of the upper right third; the rest keep their thirds placement.
    if (!(p.v > third && p.h < -third)) return 1;
    const int c = embr_hud_place(embr_hud_counters);
    if (c < 0) return 3;
    Row& r = g.row;
    // Recorded before the moves below, so the measures stay in the thirds placement and do not
    // feed back into themselves from frame to frame.
    if (real) {
        RowValues& v = r.current;
        v.counters_x_min = std::min(v.counters_x_min, o->sx * p.x0 + o->ox);
        v.counters_x_max = std::max(v.counters_x_max, o->sx * p.x1 + o->ox);
        v.counters_y_min = std::min(v.counters_y_min, o->sy * p.y0 + o->oy);
        v.counters_y_max = std::max(v.counters_y_max, o->sy * p.y1 + o->oy);
    }
    const RowValues& v = r.previous;
    // The counters' first frame is not shown: there is nothing to place it
    // by yet.
    if (!known(v.counters_x_min) || !known(v.counters_x_max) || !known(v.counters_y_min) || !known(v.counters_y_max))
        return 3;
    // The stack distance pushes the counters away from the edge they share with other pieces: down
    // from the top, or up from the bottom. Subtracting the sum of both edges mirrors the block to
    // the opposite edge; half of the sum centres it. Place 2 needs no sideways move.
    const f32 st = embr_hud_stack_before(embr_hud_counters);
    if (upper(c))
        o->ox -= st;
    else
        o->ox += st - (v.counters_x_max + v.counters_x_min);
    if (c % 3 == 0) o->oy -= v.counters_y_max + v.counters_y_min;
    if (c % 3 == 1) o->oy -= (v.counters_y_max + v.counters_y_min) / 2;
    return 1;
}

// Writes the uniforms once for each shader key, up to the limit, so a logged scene does not repeat
// them at every draw.
void dump_uniforms() {
    if (!plat::env_get("VXN_EMBR_UIDBG_UNI") || g.dumped_count >= uniform_dump_limit) return;
    const u64 key = vsgen_program_key();
    if (std::find(g.dumped, g.dumped + g.dumped_count, key) != g.dumped + g.dumped_count) return;
    g.dumped[g.dumped_count++] = key;
    char part[160];
    std::snprintf(part, sizeof part, "uidbg: shader %016llx uniforms:", static_cast<unsigned long long>(key));
    std::string line = part;
    for (u32 i = 0; i < pica_uniform_count; i++) {
        const f32* c = pica_shader.uniforms[i].c;
        std::snprintf(part, sizeof part, " c%u(%g %g %g %g)", i, double(c[0]), double(c[1]), double(c[2]),
                      double(c[3]));
        line += part;
    }
    const u32* r = pica_regs.reg;
    std::snprintf(part, sizeof part, " bool %04x int0 %08x\n", r[pica_reg_bool_uniforms] & 0xFFFF,
                  r[pica_reg_int_uniforms]);
    line += part;
    log_printf("%s", line.c_str());
}

// The PICA address registers hold addresses divided by eight, hence the multiplications.
void box_line(const HudPiece& p, const Placed& o, f32 slide) {
    const u32* r = pica_regs.reg;
    log_printf(
        "uidbg: box x %.3f..%.3f y %.3f..%.3f w %.1f..%.1f scale %.3f %.3f edges %.3f %.3f -> off %.3f %.3f (slid %.3f "
        "size %.3f) (%u vertices, tex %08x key %08x dim %08x fmt %u, frame %u, list %08x, shader %016llx, blend %08x, "
        "world aspect %.3f, color buffer %08x%s)\n",
        double(p.x0), double(p.x1), double(p.y0), double(p.y1), double(p.wmin), double(p.wmax), double(o.sx),
        double(o.sy), double(p.ha_x), double(p.ha_y), double(o.ox), double(o.oy), double(slide),
        double(embr_hud_hearts_size()), p.count, r[reg_tex0_address] * 8, p.signature, r[reg_tex0_size], p.tex_format,
        embr_wide_frame_number(), pica_list_addr, static_cast<unsigned long long>(vsgen_program_key()), r[reg_blend],
        double(embr_wide_find_projection()), r[pica_reg_colour_buffer] * 8,
        p.picture_kind ? ", a picture between" : "");
    dump_uniforms();
}

}  // namespace

// Compares the piece with entries that are settled and were seen in the last 30 frames. The same
// signature is enough; otherwise its box must lie inside the union of their boxes, give or take
// 0.03. A union reaching x = -0.7 accepts a piece up to -0.67.
int embr_hud_known(u32 signature, f32 x0, f32 x1, f32 y0, f32 y1) {
    const u32 frame = embr_wide_frame_number();
    const f32 cy = (y0 + y1) / 2;
    const bool left_edge = cy >= gauge_cy;
    bool any = false;
    f32 ux0 = 0, ux1 = 0, uy0 = 0, uy1 = 0;
    for (const HudSlideEntry& e : g.slides) {
        if (!e.signature || !e.settled || frame - e.last_frame >= known_frames) continue;
        if (e.signature == signature) return 1;
        // Pieces at the far left and those further in are compared separately, so a gauge does not
        // widen the box that hearts are judged by.
        if ((e.cy >= gauge_cy) != left_edge) continue;
        const f32 ex0 = e.settled_cx - e.half_x, ex1 = e.settled_cx + e.half_x;
        const f32 ey0 = e.cy - e.half_y, ey1 = e.cy + e.half_y;
        if (!any) {
            ux0 = ex0, ux1 = ex1, uy0 = ey0, uy1 = ey1;
            any = true;
        } else {
            ux0 = std::min(ux0, ex0), ux1 = std::max(ux1, ex1);
            uy0 = std::min(uy0, ey0), uy1 = std::max(uy1, ey1);
        }
    }
    // With nothing settled to compare with, the piece counts as known and goes to the corner.
    if (!any) return 1;
    return x0 >= ux0 - known_slack && x1 <= ux1 + known_slack && y0 >= uy0 - known_slack && y1 <= uy1 + known_slack ? 1
                                                                                                                    : 0;
}

int embr_hud_place_piece(const HudPiece& p, f32* scale_x, f32* scale_y, f32* offset_x, f32* offset_y) {
    read_switches();
    const int mode = embr_hud_mode();
    const bool left = p.h > third;
    f32 slide = 0;
    const Outcome outcome = base_placement(p, mode, left, &slide);
    // Comes before the placement steps, which read the frame before and add to the current one.
    roll_over(p);
    Placed o{};
    int result = 1;
    switch (outcome) {
    case Outcome::thirds_final: o = thirds(p); break;
    case Outcome::left_edge:
        o = thirds(p);
        o.oy = p.ha_y - p.hs_y;
        break;
    case Outcome::thirds:
        o = thirds(p);
        result = after_thirds(p, mode, &o);
        break;
    case Outcome::corner:
    case Outcome::slid_corner:
        o = corner(p);
        result = hearts_row(p, outcome == Outcome::slid_corner, slide, &o);
        break;
    }
    // A dropped piece leaves the caller's outputs untouched.
    if (result == 3) return 3;
    *scale_x = o.sx;
    *scale_y = o.sy;
    *offset_x = o.ox;
    *offset_y = o.oy;
    if (p.log) box_line(p, o, slide);
    return 1;
}

// Needed at the start of each picture: without it the occurrence numbers would run on from the
// last picture and no longer match the slide entries.
void embr_hud_picture_reset(int kind) {
    g.occurrences[kind ? 1 : 0].count = 0;
}

// Points at the live table of embr_hud_slide_limit entries, free ones included; later draws change
// it.
const HudSlideEntry* embr_hud_slides() {
    return g.slides;
}

// Replaces the whole table: entries past count are cleared, and a count above the limit is cut.
void embr_hud_set_slides(const HudSlideEntry* entries, u32 count) {
    count = std::min(count, embr_hud_slide_limit);
    for (u32 i = 0; i < embr_hud_slide_limit; i++) g.slides[i] = i < count ? entries[i] : HudSlideEntry{};
}

void embr_hud_play_reset_for_test() {
    // The switches are part of this state, so the environment is read again at the next piece.
    g = Play{};
}
