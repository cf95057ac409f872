// The HUD items in the top view: when the game view shows the top screen
// without the touch screen's picture but wants the HUD over it, the items
// (told apart by the game view) are lifted out of the recorded touch frame
// and drawn at corners of the top view. A capture pass projects every draw
// of the frame without drawing it, to learn each draw's box; a placement
// pass then draws only the HUD groups' draws, each group moved and scaled
// to its place. The capture runs once per touch frame: the right eye's copy
// and in-between pictures reuse it.
//
// Everything here runs on the list thread under pica_list_mutex.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/fi/fi.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_state.h"
#include "gpu/view/pica_ov_internal.h"
#include "platform/system.h"

// Turns a recorded list of register writes into per-group placements, then replays the list with
// them. pica_hud_draw drives it: it gets the timer band, replays once with capture_pass set,
// assigns slots, works out one placement per group and replays again with placement_pass set. The
// two replays meet the draw path through pica_hud_skip, which pica_ov_skip_draw calls for a draw
// while own_draws is set; it stores the box in the first pass and filters by slot in the second.
// Both passes find a draw by its running number in pica_hud.draws, so they must count draws alike.
PicaHudState pica_hud{};

namespace {

constexpr u32 reg_scissor_mode = 0x065, reg_scissor_pos = 0x066, reg_scissor_size = 0x067;
constexpr u32 reg_viewport_offset = 0x068;
constexpr u32 reg_tex0_size = 0x082, reg_tex0_address = 0x085, reg_tex0_format = 0x08E;
constexpr u32 depth_test_and_write = 0x1001;
constexpr u32 summary_limit = 8;
constexpr u32 frame_line_limit = 200;
constexpr u32 vram_pa = 0x18000000, vram_end_pa = 0x18600000;
constexpr const char* group_names[pica_hud_group_count] = {"ring", "name", "medals", "lives"};

// Read from the environment once; a later change is not seen until pica_hud_test_reset clears
// read.
struct Switches {
    bool read = false;
    int log = 0;  // VXN_EMBR_HUDLOG's value; -1 set to something else
    bool no_depth = false;
};

// Budgets that keep the log short, and the last pattern frame_lines printed, with one extra byte
// for its terminator.
struct Lines {
    u32 summaries = 0;
    u32 frame_lines = 0;
    char last_frame[pica_hud_draw_limit + 1] = {};
    bool any_frame = false;
};

Switches g_sw;
Lines g_lines;

const Switches& switches() {
    if (g_sw.read) return g_sw;
    g_sw.read = true;
    if (const char* log = plat::env_get("VXN_EMBR_HUDLOG")) {
        char* end = nullptr;
        const long v = std::strtol(log, &end, 10);
        // Only leading digits count: "3" and "3x" give 3, while "0", "9" and "abc" give -1, which
        // still prints the first summaries.
        g_sw.log = end != log && v >= 1 && v <= 4 ? int(v) : -1;
    }
    g_sw.no_depth = plat::env_get("VXN_EMBR_HUD_NO_DEPTH") != nullptr;
    return g_sw;
}

bool is_draw(u32 reg) {
    return reg == pica_reg_draw_arrays || reg == pica_reg_draw_elements;
}

// Maps both 10-bit halves and keeps the bits around them. With scale 0.5 and offset 30, x 100
// becomes 80; a result below 0 or above 1023 is clamped, as it would otherwise spill into other
// bits.
u32 place_corner(u32 value, const TouchPlacement& p) {
    const i32 x = pica_round(f32(value & 0x3FF) * p.scale_x + p.offset_x);
    const i32 y = pica_round(f32(value >> 16 & 0x3FF) * p.scale_y + p.offset_y);
    return (value & 0xFC00FC00) | u32(std::clamp(x, 0, 1023)) | u32(std::clamp(y, 0, 1023)) << 16;
}

// The draw's viewport and scissor from the copies, at the placement in
// force. The scissor keeps its recorded mode.
void write_placed(const PicaReplayRegs& c) {
    const TouchPlacement& p = pica_placement;
    pica_reg_write_full(pica_reg_viewport_half_w, pica_f32_to_f24(pica_f24_to_f32(c.half_w) * p.scale_x));
    pica_reg_write_full(pica_reg_viewport_half_h, pica_f32_to_f24(pica_f24_to_f32(c.half_h) * p.scale_y));
    pica_reg_write_full(reg_viewport_offset, pica_place_offset(c.offset, p));
    pica_reg_write_full(reg_scissor_mode, c.scissor[0]);
    pica_reg_write_full(reg_scissor_pos, place_corner(c.scissor[1], p));
    pica_reg_write_full(reg_scissor_size, place_corner(c.scissor[2], p));
}

// Notes the texture and buffer facts from the registers as they stand just before the draw is
// issued. The box is not known yet: pica_hud_skip adds it when the draw's vertices arrive. Draws
// past the limit are counted by the caller but not stored.
void capture_draw(u32 colour_buffer) {
    PicaHudState& h = pica_hud;
    if (h.draw_number >= i32(pica_hud_draw_limit)) return;
    const u32* r = pica_regs.reg;
    PicaHudDraw& d = h.draws[h.draw_number];
    d.tex_address = r[reg_tex0_address];
    d.tex_size = r[reg_tex0_size];
    d.colour_buffer = colour_buffer;
    d.tex_format = r[reg_tex0_format] & 0xF;
    d.signature = (r[pica_reg_tex_enable] & 1) ? pica_tex_signature() : 0;
}

bool whole_screen(const f32* b) {
    const f32 e = pica_whole_screen_edge;
    return b[0] <= -e && b[1] >= e && b[2] <= -e && b[3] >= e;
}

struct GroupBox {
    f32 x_from, x_to, y_from, y_to;
    // Written as a negation so that the inverted starting box, a box without width or height and a
    // NaN edge all count as empty.
    bool empty() const { return !(x_to > x_from && y_to > y_from); }
};

// Each captured draw's group, and the box each group's draws cover.
void assign_slots(GroupBox groups[pica_hud_group_count]) {
    PicaHudState& h = pica_hud;
    for (u32 g = 0; g < pica_hud_group_count; g++) groups[g] = {1e9f, -1e9f, 1e9f, -1e9f};
    for (u32 i = 0; i < pica_hud_draw_limit; i++) {
        PicaHudDraw& d = h.draws[i];
        // Cleared for the whole array, not just the captured part, so that no slot from a longer
        // earlier frame survives.
        d.slot = -1;
        if (i >= h.captured_count || !d.box_valid || whole_screen(d.box)) continue;
        const int slot = pica_view().hud_item_slot(d.signature, d.box);
        if (slot < 0 || slot >= int(pica_hud_group_count)) continue;
        d.slot = slot;
        GroupBox& g = groups[slot];
        g.x_from = std::min(g.x_from, d.box[0]);
        g.x_to = std::max(g.x_to, d.box[1]);
        g.y_from = std::min(g.y_from, d.box[2]);
        g.y_to = std::max(g.y_to, d.box[3]);
    }
}

// Each group's placement in the top view: scaled to the band's width (or
// by its fixed factor), at the corner the game view gives it.
void place_groups(const f32 band[4], const GroupBox groups[pica_hud_group_count]) {
    PicaHudState& h = pica_hud;
    f32 sx = 1, sy = 1;
    pica_view().view_hud_scale(&sx, &sy);
    const f32 band_w = band[1] - band[0];
    for (u32 i = 0; i < pica_hud_group_count; i++) {
        const GroupBox& g = groups[i];
        // A scale of 0 marks a group that has no place; pica_hud_draw then drops its draws.
        h.groups[i] = {0, 0, 0, 0};
        if (!(band_w > 0) || g.empty()) continue;
        const f32 w = g.x_to - g.x_from;
        const f32 k = pica_view().hud_item_factor(int(i));
        const f32 n = k > 0 ? k : band_w / w;
        const f32 m = sy * n / sx;
        // Converts a clip-space height from the touch screen's half height of 160 pixels to the
        // top view's 200.
        const f32 height = (g.y_to - g.y_from) * 160 * m / 200;
        // The default place is the band mirrored to the other side, centred on y 0; the game view
        // may change both values.
        f32 px = -band[1], py = -height / 2;
        pica_view().hud_place_item(int(i), band, w * n, height, &px, &py);
        // The offset is the wanted pixel edge less the scaled recorded one. For x from -0.5 to 0
        // and a band of 0.6 to 0.9, n is 0.6 and px -0.9, so the offset is 12 - 36 = -24; the
        // recorded edge at pixel 60 then lands at 60 * 0.6 - 24 = 12.
        h.groups[i] = {(px + 1) * 120 - (g.x_from + 1) * 120 * n, (py + 1) * 200 - (g.y_from + 1) * 160 * m, n, m};
    }
}

// Appends to a line, cut at its end, so that numbers of any size (a box of
// a vertex near w 0) cannot run past it.
__attribute__((format(printf, 4, 5))) void append(char* line, size_t size, size_t* used, const char* format, ...) {
    if (*used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + *used, size - *used, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not the length it wrote, so the sum is held to the
    // terminator's position.
    if (n > 0) *used = std::min(*used + size_t(n), size - 1);
}

// An empty group prints its inverted starting box of 1e9 to -1e9 with scale 0.
void summary_line(const f32 band[4], const GroupBox groups[pica_hud_group_count]) {
    const PicaHudState& h = pica_hud;
    char line[160 + 120 * pica_hud_group_count];
    size_t used = 0;
    append(line, sizeof line, &used, "hud: timer x %.3f..%.3f y %.3f..%.3f; %d draws;", f64(band[0]), f64(band[1]),
           f64(band[2]), f64(band[3]), int(h.captured_count));
    for (u32 i = 0; i < pica_hud_group_count; i++) {
        const GroupBox& g = groups[i];
        const TouchPlacement& p = h.groups[i];
        append(line, sizeof line, &used, " %s x %.2f..%.2f y %.2f..%.2f scale %.3f %.3f at %.1f %.1f;", group_names[i],
               f64(g.x_from), f64(g.x_to), f64(g.y_from), f64(g.y_to), f64(p.scale_x), f64(p.scale_y), f64(p.offset_x),
               f64(p.offset_y));
    }
    pica_printf("%s\n", line);
}

// Sums the frame up as one letter per draw: R for slot 0, a dot for any other draw with a box, u
// for one without. The details follow only when this pattern differs from the last one printed.
void frame_lines() {
    const PicaHudState& h = pica_hud;
    char text[pica_hud_draw_limit + 1];
    for (u32 i = 0; i < h.captured_count; i++) {
        const PicaHudDraw& d = h.draws[i];
        text[i] = d.slot == 0 ? 'R' : d.box_valid ? '.' : 'u';
    }
    text[h.captured_count] = 0;
    if (g_lines.any_frame && std::strcmp(text, g_lines.last_frame) == 0) return;
    if (g_lines.frame_lines >= frame_line_limit) return;
    g_lines.frame_lines++;
    g_lines.any_frame = true;
    std::memcpy(g_lines.last_frame, text, sizeof text);
    pica_printf("hud frame %u: %s\n", h.captured_sequence, text);
    for (u32 i = 0; i < h.captured_count; i++) {
        const PicaHudDraw& d = h.draws[i];
        if (!d.box_valid) {
            pica_printf("  draw %d: no box (a vertex at w <= 0, or none), tex %08x cb %08x\n", int(i),
                        d.tex_address * 8, d.colour_buffer * 8);
            continue;
        }
        const char* slot = d.slot == 0 ? "ring" : d.slot < 0 ? "none" : "other";
        pica_printf("  draw %d: x %.3f..%.3f y %.3f..%.3f tex %08x cb %08x -> %s\n", int(i), f64(d.box[0]),
                    f64(d.box[1]), f64(d.box[2]), f64(d.box[3]), d.tex_address * 8, d.colour_buffer * 8, slot);
    }
}

void item_lines() {
    const PicaHudState& h = pica_hud;
    for (u32 i = 0; i < h.captured_count; i++) {
        const PicaHudDraw& d = h.draws[i];
        const u32 pa = d.tex_address * 8;
        // The address register counts in units of 8 bytes, hence the multiplication above; only
        // textures within the VRAM range are listed.
        if (pa < vram_pa || pa >= vram_end_pa) continue;
        pica_printf("hud item: touch frame %u draw %d %s x %.3f..%.3f y %.3f..%.3f tex %08x dim %08x fmt %u\n",
                    h.captured_sequence, int(i), d.box_valid ? "box" : "no box", f64(d.box[0]), f64(d.box[1]),
                    f64(d.box[2]), f64(d.box[3]), pa, d.tex_size, d.tex_format);
    }
}

void logs(bool captured, const f32 band[4], const GroupBox groups[pica_hud_group_count]) {
    const int log = switches().log;
    if (log == 0) return;
    // Value 4 lifts the limit for fresh captures; reused ones still stop after the first eight
    // summaries.
    if (g_lines.summaries < summary_limit || (log == 4 && captured)) {
        g_lines.summaries++;
        summary_line(band, groups);
    }
    if (!captured) return;
    if (log == 2) frame_lines();
    if (log == 3) item_lines();
}

}  // namespace

int pica_hud_pass_active() {
    return pica_hud.placement_pass && !pica_ov.own_geometry ? 1 : 0;
}

// Returns 1 to skip the draw, 0 to draw it and -1 when no HUD pass is running, which lets the
// caller go on with its own rules. A null box leaves box_valid false, so the draw never gets a
// slot.
int pica_hud_skip(const f32* box) {
    PicaHudState& h = pica_hud;
    if (h.capture_pass) {
        if (box && h.draw_number >= 0 && h.draw_number < i32(pica_hud_draw_limit)) {
            PicaHudDraw& d = h.draws[h.draw_number];
            d.box_valid = true;
            std::memcpy(d.box, box, sizeof d.box);
        }
        return 1;
    }
    if (h.placement_pass)
        return h.draw_number < 0 || h.draw_number >= i32(pica_hud_draw_limit) || h.draws[h.draw_number].slot < 0;
    return -1;
}

void pica_hud_replay(int capture) {
    PicaHudState& h = pica_hud;
    pica_write_top_fb();
    PicaReplayRegs copies = pica_replay_start();
    // Starts one below zero because the count goes up before each draw is handled.
    h.draw_number = -1;
    const bool no_depth = switches().no_depth;
    u32 colour_buffer = pica_regs.reg[pica_reg_colour_buffer];
    const TouchRecording& frame = pica_touch.replay;
    for (u32 i = 0; i < frame.count; i++) {
        const TouchRecord& e = frame.entries[i];
        if (capture && e.reg == pica_reg_colour_buffer) {
            colour_buffer = e.value;
            continue;
        }
        // Viewport and scissor writes go only into the copies, and frame buffer writes are dropped
        // so that the replay stays on the top screen's buffer.
        if (pica_replay_keeps_fb(e.reg) || pica_replay_merge(&copies, e)) continue;
        if (!is_draw(e.reg)) {
            pica_reg_write(e.reg, e.value, e.mask);
            continue;
        }
        // Must come before any skip: slots found in the capture are looked up by this number in
        // the placement pass.
        h.draw_number++;
        if (capture) {
            capture_draw(colour_buffer);
        } else {
            if (h.draw_number >= i32(pica_hud_draw_limit) || h.draws[h.draw_number].slot < 0) continue;
            pica_placement = h.groups[h.draws[h.draw_number].slot];
        }
        write_placed(copies);
        // Done at each draw, since a recorded write in between may have set the bits again.
        if (!capture && no_depth)
            pica_reg_write_full(pica_reg_depth_colour_mask,
                                pica_regs.reg[pica_reg_depth_colour_mask] & ~depth_test_and_write);
        pica_reg_write(e.reg, e.value, e.mask);
    }
    pica_flush_immediate();
}

int pica_hud_draw() {
    PicaHudState& h = pica_hud;
    PicaOvState& o = pica_ov;
    f32 band[4];
    if (fi_picture_active()) {
        // An in-between picture does not ask for the band but uses the one last saved; without one
        // there is nothing to draw.
        if (!h.band_saved) return 0;
        std::memcpy(band, h.band, sizeof band);
    } else {
        if (!pica_view().hud_band(band)) {
            h.band_saved = false;
            return 0;
        }
        std::memcpy(h.band, band, sizeof band);
        h.band_saved = true;
    }
    StateBuffer saved{};
    pica_state_save(&saved);
    // Without this flag pica_ov_skip_draw returns 0 at once and neither pass would see its draws.
    o.own_draws = true;
    pica_placement = {0, 0, 1, 1};
    const bool capture = pica_touch.sequence != h.captured_sequence;
    if (capture) {
        // The capture only ever sets box_valid, so old boxes must be invalidated first.
        for (PicaHudDraw& d : h.draws) d.box_valid = false;
        h.capture_pass = true;
        pica_hud_replay(1);
        h.capture_pass = false;
        h.captured_sequence = pica_touch.sequence;
        // draw_number is the last index, so a frame without draws gives -1 + 1 = 0; the limit
        // keeps the count within the array.
        h.captured_count = u32(std::min<i32>(h.draw_number + 1, i32(pica_hud_draw_limit)));
    }
    GroupBox groups[pica_hud_group_count];
    assign_slots(groups);
    place_groups(band, groups);
    logs(capture, band, groups);
    // Follows the logs, which therefore still show the slot the game view chose.
    for (PicaHudDraw& d : h.draws)
        if (d.slot >= 0 && !(h.groups[d.slot].scale_x > 0)) d.slot = -1;
    // The capture replay left the recorded frame's registers behind; the placement pass has to
    // start from the saved state too.
    if (capture) pica_state_restore(saved);
    if (!switches().no_depth) {
        // The top view's depth reset, so that the items' own depth tests
        // pass over the picture.
        pica_write_top_fb();
        // Lets the clear's own shape through pica_ov_skip_draw without the element rules.
        o.own_geometry = true;
        pica_own_depth_clear();
        o.own_geometry = false;
        pica_flush_immediate();
        pica_state_restore(saved);
    }
    h.placement_pass = true;
    pica_hud_replay(0);
    h.placement_pass = false;
    o.own_draws = false;
    pica_state_restore(saved);
    // The same saved state serves every restore above and is freed once; both early returns come
    // before it is made.
    std::free(saved.data);
    return 1;
}

void pica_hud_test_reset() {
    pica_hud = PicaHudState{};
    g_sw = Switches{};
    g_lines = Lines{};
}
