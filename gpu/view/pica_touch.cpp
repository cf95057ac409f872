// The touch screen's frame as register writes: from each top-screen display
// transfer to the next bottom-screen one every register write is recorded
// and every draw's vertex data copied into an area of the runtime's own, so
// that the frame can be drawn again into the top screen's picture; the
// texture signatures that tell the game view its screen state; and the
// display-transfer step that closes, swaps and replays the recordings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gpu/fi/fi.h"
#include "gpu/pica/pica_list.h"
#include "gpu/view/pica_cp.h"
#include "gpu/view/pica_view_internal.h"
#include "guest/cpu/guest_mem.h"
#include "platform/system.h"

PicaTouchState pica_touch = [] {
    PicaTouchState s{};
    // No touch frame is awaited at the start. The row starts as unknown because 0 is a valid row:
    // that of a picture sent from the very start of the top buffer.
    s.touch_seen = true;
    s.base_row = pica_touch_base_row_unknown;
    return s;
}();
// 1 from a top-screen transfer until the next bottom one, or until the frame is given up; 0 while
// the top screen is being drawn.
i32 pica_touch_recording = 0;
std::atomic<u32> pica_touch_frames{0};
std::atomic<u32> pica_touch_left_out{0};

namespace {

constexpr u32 reg_attr_base = pica_reg_attr_base;
constexpr u32 reg_index_buffer = pica_reg_index_buffer;
constexpr u32 reg_tex0_size = 0x082;
constexpr u32 reg_tex0_address = 0x085;
constexpr u32 reg_tex0_format = 0x08E;
constexpr u32 attr_buffer_count = 12;
// The part of a loader's first register that is the offset. The bits above it are carried over
// unchanged.
constexpr u32 copy_offset_mask = 0x0FFFFFFF;
// Both screens are stored turned, so the shared 240 is the transfer's width and 400 or 320 its
// height, which tells the screens apart.
constexpr u32 top_height = 400, bottom_height = 320, screen_width = 240;
constexpr u32 underlog_limit = 5000;
constexpr u32 vram_pa = 0x18000000, vram_size = 0x600000;
constexpr u32 fcram_pa = 0x20000000, fcram_size = 0x8000000;

// Bits of a texel, by texture format.
constexpr u32 texel_bits[16] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0, 0};

// ---- The game view's queries, answering as a view that is not active

int no_dim(int) {
    return 0;
}
int not_wanted() {
    return 0;
}
void no_note(int) {}
void no_keys(const u32*, int, bool) {}
// Writes dx as well as returning 0, because callers add both to their positions.
f32 no_offset(u32, f32, f32, f32, f32, f32* dx) {
    *dx = 0;
    return 0;
}
int no_placement(TouchPlacement*, f32*) {
    return 0;
}
void nothing() {}
void no_element(u32, f32, f32, f32, f32) {}
void no_alpha(u32, f32) {}
int no_line(u32, f32, f32, f32, f32, f32*) {
    return 0;
}
int keep(u32, f32, f32, f32, f32) {
    return 0;
}
int no_shape3(f32*) {
    return 0;
}
int no_box(f32*, f32*) {
    return 0;
}
int no() {
    return 0;
}
int no_band(f32*) {
    return 0;
}
// Slots count from 0, so "none" has to be -1.
int no_slot(u32, const f32*) {
    return -1;
}
f32 no_factor(int) {
    return 0;
}
// Leaves the outputs as the caller set them, which keeps the item where it was.
void stay(int, const f32*, f32, f32, f32*, f32*) {}
void unscaled(f32*, f32*) {}
u64 no_hash(const u8*, u32, u32, u32) {
    return 0;
}
int not_neighbour(u32) {
    return 0;
}

constexpr PicaViewCalls default_view = {
    .touch_dim = no_dim,
    .overlay_wanted = not_wanted,
    .hud_on_top = not_wanted,
    .overlay_set_shown = no_note,
    .frame_reset = no_note,
    .set_frame_keys = no_keys,
    .element_offset = no_offset,
    .opacity = no_placement,
    .frame_begin = nothing,
    .note_element = no_element,
    .note_alpha = no_alpha,
    .frame_end = nothing,
    .dialog_line = no_line,
    .skip = keep,
    .pull_button = no_shape3,
    .title_backdrop = no_box,
    .touch_marker = no_shape3,
    .dimmed = no,
    .top_dim = no_dim,
    .hud_band = no_band,
    .hud_item_slot = no_slot,
    .hud_item_factor = no_factor,
    .hud_place_item = stay,
    .view_hud_scale = unscaled,
    .texture_data_hash = no_hash,
    .neighbours_in_slots = not_neighbour,
};

// Starts with every entry filled, and pica_view_set_calls never stores a null, so callers can use
// any entry without testing it.
PicaViewCalls g_view = default_view;

void no_flush() {}
void no_flush_over(u32, u64) {}
bool no_renderer() {
    return false;
}
void no_end_list() {}
int stereo_off() {
    return 0;
}
int no_eye(u32) {
    return -1;
}
// Filled by position: the order must follow the members of PicaViewGpuCalls.
constexpr PicaViewGpuCalls default_gpu = {no_flush, no_flush_over, no_renderer, no_end_list, stereo_off, no_eye};
PicaViewGpuCalls g_gpu = default_gpu;

template <typename T>
void keep_or_default(T& entry, T given, T fallback) {
    // A null entry puts the default back rather than keeping what was registered before.
    entry = given ? given : fallback;
}

// ---- Switches and the once-only lines

struct Switches {
    bool read = false;
    bool no_copy = false;
    bool ovsig = false;
    bool underlog = false;
};

struct Lines {
    bool abandon_said = false;
    bool full_said = false;
    bool stereo_said = false;
    u32 underlog = 0;
};

Switches g_sw;
Lines g_lines;

const Switches& switches() {
    if (!g_sw.read) {
        g_sw.read = true;
        // Only the presence of these variables counts; whatever their value, they turn the switch
        // on.
        g_sw.no_copy = plat::env_get("VXN_EMBR_NO_TOUCH_COPY") != nullptr;
        g_sw.ovsig = plat::env_get("VXN_EMBR_OVSIG") != nullptr;
        g_sw.underlog = plat::env_get("VXN_EMBR_UNDERLOG") != nullptr;
    }
    return g_sw;
}

bool runtime_busy() {
    // A replay goes through the same register writes as the game. Without this test it would be
    // recorded into the frame that follows it.
    return pica_own_draws_active() || fi_picture_active();
}

// ---- The recording

void empty_frame() {
    PicaTouchState& t = pica_touch;
    // Only the counts go back to zero. The array and its capacity stay for the next frame.
    t.recording.count = 0;
    t.recording.draws = 0;
    t.dimmed = false;
    t.key_count = 0;
    t.ovsig_count = 0;
}

// Drops the frame being recorded and leaves the replay alone, so the last complete touch frame can
// still be drawn.
void stop_recording() {
    pica_touch_recording = 0;
    empty_frame();
}

// Room for n more entries. A frame that cannot have them is left out whole,
// so that a replay never sees half of a draw's writes.
bool reserve(u32 n) {
    TouchRecording& r = pica_touch.recording;
    // Computed in 64 bits, so that a count near the 32-bit limit cannot wrap and pass the test.
    const u64 need = u64(r.count) + n;
    if (need <= r.capacity) return true;
    // Doubles from the present capacity until the need is met: 1000 entries with 2500 needed
    // become 2000, then 4000.
    u64 capacity = r.capacity ? u64(r.capacity) * 2 : pica_touch_first_capacity;
    while (capacity < need) capacity *= 2;
    // The result goes into its own variable because a failed realloc leaves the old block
    // allocated, and the recording still has to own it.
    void* grown =
        capacity <= pica_touch_capacity_limit ? std::realloc(r.entries, capacity * sizeof(TouchRecord)) : nullptr;
    if (!grown) {
        // Reached when the limit is passed or memory runs out. Recording stays off until the next
        // top-screen transfer starts it again.
        stop_recording();
        if (!g_lines.full_said) {
            g_lines.full_said = true;
            pica_printf(
                "pica: a touch-screen frame needs more than %u recorded register writes: it is left out (its menus "
                "stay from the frame before)\n",
                r.capacity);
        }
        return false;
    }
    r.entries = static_cast<TouchRecord*>(grown);
    r.capacity = u32(capacity);
    return true;
}

// Does not check for room: the caller must have had reserve succeed for this entry.
void append(u32 reg, u32 mask, u32 value) {
    TouchRecording& r = pica_touch.recording;
    r.entries[r.count++] = {u16(reg), u16(mask), value};
}

void note_colour_buffer(u32 value) {
    PicaTouchState& t = pica_touch;
    for (u32 i = 0; i < t.ovsig_count; i++)
        if (t.ovsig_buffers[i] == value) return;
    // Each buffer is kept once, in order of first use, for the ovsig log. Those beyond the limit
    // are dropped.
    if (t.ovsig_count < pica_ovsig_buffer_limit) t.ovsig_buffers[t.ovsig_count++] = value;
}

u32 loader_offset_reg(u32 i) {
    return pica_reg_loader_first + 3 * i;
}

// A draw whose vertex data went into the copy area: its buffers are pointed
// at the copy around the draw, and put back after it.
constexpr u32 copied_draw_entries = 1 + 1 + attr_buffer_count + 1 + 1 + 1 + attr_buffer_count;

// True means the draw is dealt with, including when its frame had to be left out. False means
// nothing was appended and the caller records the plain draw, which will then read the game's own
// buffers at replay.
bool record_copied_draw(u32 reg, u32 value, u32 mask) {
    PicaTouchState& t = pica_touch;
    if (switches().no_copy || t.copy_used >= pica_touch_copy_size) return false;
    const bool indexed = reg == pica_reg_draw_elements;
    // The area is two halves, one per slot. The recording fills one while the replay's draws still
    // read the other.
    const u32 dest = pica_touch_copy_pa + t.copy_slot * pica_touch_copy_size + t.copy_used;
    u32 used = 0, offsets[attr_buffer_count], index_offset = 0;
    if (!fi_copy_draw_buffers(indexed, dest, pica_touch_copy_size - t.copy_used, &used, offsets, &index_offset))
        return false;
    // Reserves for the worst case of 1 + 1 + 12 + 1 + 1 + 1 + 12 = 29 entries at once, so the
    // appends below need no checks and a draw is never split.
    if (!reserve(copied_draw_entries)) return true;  // the frame is left out: nothing more to record
    t.copy_used += used;
    const u32* r = pica_regs.reg;
    // The base register holds the address divided by 8 in its low 29 bits; the top three are kept
    // from the game's value. An address of 0x20001000 is written as 0x04000200.
    append(reg_attr_base, 0xF, (dest >> 3) | (r[reg_attr_base] & 0xE0000000));
    if (indexed) append(reg_index_buffer, 0xF, (r[reg_index_buffer] & 0xF0000000) | index_offset);
    for (u32 i = 0; i < attr_buffer_count; i++) {
        const u32 now = r[loader_offset_reg(i)];
        // Offsets that already match need no write, so most draws use fewer entries than were
        // reserved.
        if (offsets[i] != (now & copy_offset_mask))
            append(loader_offset_reg(i), 0xF, offsets[i] | (now & ~copy_offset_mask));
    }
    append(reg, mask, value);
    // The live registers were never changed, so they still hold the game's values. Putting them
    // back after the draw matters because later recorded writes may cover only some bytes and
    // merge with what is there.
    append(reg_attr_base, 0xF, r[reg_attr_base]);
    if (indexed) append(reg_index_buffer, 0xF, r[reg_index_buffer]);
    for (u32 i = 0; i < attr_buffer_count; i++) append(loader_offset_reg(i), 0xF, r[loader_offset_reg(i)]);
    return true;
}

// A write the common path leaves: a colour buffer, a draw, or one that
// needs the array to grow. Out of line, so that the common path keeps a
// small frame.
[[gnu::noinline]] void record_rare(u32 reg, u32 value, u32 mask) {
    if (reg == pica_reg_colour_buffer) note_colour_buffer(value);
    // Clearing bit 0 lets one comparison cover both draw registers. When no copy could be made,
    // the draw falls through and is recorded as a plain write.
    if ((reg & ~1u) == pica_reg_draw_arrays && record_copied_draw(reg, value, mask)) return;
    if (reserve(1)) append(reg, mask, value);
}

// ---- The display-transfer step

u32 physical_of(u32 va) {
    // Two virtual windows are known: 0x1F000000 becomes 0x18000000 and 0x14000000 becomes
    // 0x20000000. Anything else gives 0. Used for the ovsig log alone.
    if (va >= 0x1F000000 && va < 0x1FE20000) return va - 0x07000000;
    if (va >= 0x14000000 && va < 0x1C000000) return va + 0x0C000000;
    return 0;
}

void end_batch() {
    if (g_gpu.renderer_active()) g_gpu.renderer_end_list();
}

bool replay_ready() {
    // A recording can hold writes without any draw, and replaying that would show nothing.
    return pica_touch.replay.count != 0 && pica_touch.replay.draws != 0;
}

void underlog(bool picture) {
    if (!switches().underlog || g_lines.underlog >= underlog_limit) return;
    g_lines.underlog++;
    // For an in-between picture the menu's state comes from the frame record, otherwise from the
    // game view as it is now.
    const int menu = picture ? fi_frame_overlay_shown() : g_view.overlay_wanted();
    pica_printf("under: transfer, picture between %d, drawn under %d, menu %d\n", picture ? 1 : 0,
                pica_touch.drawn_under[picture ? 1 : 0] ? 1 : 0, menu);
}

// An in-between picture's top transfer: what the frame record drew.
void picture_transfer(u32 source) {
    PicaTouchState& t = pica_touch;
    // An in-between picture is drawn into a shifted copy of the top buffer, so the source is
    // compared with the shifted address.
    if (t.top.valid && source == fi_vram_shift(pica_fb_address(t.top.colour_buffer)) && replay_ready()) {
        if (fi_frame_overlay_shown()) {
            // When the menus were already drawn under the dim they must not be drawn a second
            // time, but the batch still has to end before the transfer.
            if (!t.drawn_under[1]) pica_ov_draw();
            end_batch();
        } else if (fi_frame_hud_drawn()) {
            pica_hud_draw();
            end_batch();
        }
    }
    t.drawn_under[1] = false;
    g_view.frame_reset(1);
}

void right_eye_transfer(u32 source) {
    PicaTouchState& t = pica_touch;
    // Runs only between the left eye's transfer and the touch screen's, and only if the left eye
    // got menus or HUD, so that both eyes show the same. The source must also be the buffer that
    // was recorded as the right eye's.
    if (!t.touch_seen && t.armed && (t.overlay_shown || t.hud_drawn) && t.right.valid && g_gpu.stereo_mode() != 0 &&
        source == pica_fb_address(t.right.colour_buffer) && replay_ready()) {
        const PicaFbRecord top = t.top;
        // The replay draws into whatever the top record names, so the right eye's record stands in
        // for it during the replay and the left eye's is put back afterwards.
        t.top = t.right;
        t.right_eye_copy = true;
        if (!t.overlay_shown) {
            pica_hud_draw();
        } else if (!t.drawn_under[0]) {
            pica_ov_draw();
        }
        t.right_eye_copy = false;
        t.top = top;
        end_batch();
        if (!g_lines.stereo_said) {
            g_lines.stereo_said = true;
            pica_printf("pica: stereoscopic 3D: the touch screen's menus and HUD drawn into the right eye too\n");
        }
    }
    // Cleared even when nothing was drawn, so one left-eye transfer serves at most one right-eye
    // transfer.
    t.armed = false;
    // From here pica_touch_abandon watches for a frame whose touch screen never comes.
    t.after_right_eye = !pica_eyes_by_touch();
}

void left_eye_transfer(u32 source) {
    PicaTouchState& t = pica_touch;
    bool shown = false, hud = false;
    // A transfer from any buffer but the one last recorded for the top screen gets nothing drawn
    // into it.
    if (t.top.valid && source == pica_fb_address(t.top.colour_buffer) && replay_ready()) {
        // The menus take precedence: the HUD is considered only when the overlay is not wanted. It
        // counts as drawn only if pica_hud_draw says so, while the overlay counts as shown even if
        // it was drawn earlier, under the dim.
        if (g_view.overlay_wanted()) {
            if (!t.drawn_under[0]) pica_ov_draw();
            end_batch();
            shown = true;
        } else if (g_view.hud_on_top()) {
            if (pica_hud_draw()) {
                end_batch();
                hud = true;
            }
        }
    }
    g_view.overlay_set_shown(shown ? 1 : 0);
    t.overlay_shown = shown;
    t.hud_drawn = hud;
    t.armed = true;
    // Forgets the right eye's buffer from the frame before. pica_touch_draw fills it again if this
    // frame draws one.
    t.right = {};
    t.after_right_eye = false;
}

void top_transfer(u32 source) {
    PicaTouchState& t = pica_touch;
    // The replay comes first, from the last complete touch frame. Only then are the flags and the
    // recording reset for the new one.
    if (pica_eye_current() == 1) {
        right_eye_transfer(source);
    } else {
        left_eye_transfer(source);
    }
    t.drawn_under[0] = false;
    t.previous_fade = pica_frame_fade;
    pica_frame_fade = 0;
    g_view.frame_reset(0);
    t.touch_seen = false;
    // Recording restarts after either eye. The right eye's draws, recorded after the left eye's
    // transfer, are thrown away here at the right eye's own transfer.
    empty_frame();
    // Rewinds the current half of the copy area, which no finished recording uses yet.
    t.copy_used = 0;
    pica_touch_recording = 1;
}

bool keys_changed() {
    const PicaTouchState& t = pica_touch;
    // Keys are distinct within a frame, so equal counts with every key found means the same set.
    // Order does not matter: {A, B} after {B, A} is no change.
    if (t.key_count != t.previous_count) return true;
    for (u32 i = 0; i < t.key_count; i++) {
        const u32* end = t.previous_keys + t.previous_count;
        if (std::find(t.previous_keys, end, t.keys[i]) == end) return true;
    }
    return false;
}

void ovsig_lines(u32 source) {
    const PicaTouchState& t = pica_touch;
    // Each key takes nine characters, a space and eight digits, on top of the line's opening text.
    char line[64 + 9 * pica_touch_key_limit];
    // Called after the swap in bottom_transfer, so the replay's draw count is that of the frame
    // just finished.
    int n = std::snprintf(line, sizeof line, "ovsig: %d draws, %d textures:", int(t.replay.draws), int(t.key_count));
    for (u32 i = 0; i < t.key_count; i++) n += std::snprintf(line + n, sizeof line - size_t(n), " %08x", t.keys[i]);
    pica_printf("%s\n", line);
    n = std::snprintf(line, sizeof line, "ovsig: sent from %08x (pa %08x), top %08x; its color buffers:", source,
                      physical_of(source), t.top.colour_buffer);
    for (u32 i = 0; i < t.ovsig_count; i++)
        n += std::snprintf(line + n, sizeof line - size_t(n), " %08x", t.ovsig_buffers[i]);
    pica_printf("%s\n", line);
}

u32 base_row(u32 source) {
    const PicaTouchState& t = pica_touch;
    if (!t.top.valid) return pica_touch_base_row_unknown;
    const u32 top = pica_fb_address(t.top.colour_buffer);
    // The difference is unsigned, so a source below the top buffer has to be ruled out before
    // subtracting.
    if (source < top || source - top >= pica_touch_base_offset_limit) return pica_touch_base_row_unknown;
    return (source - top) / pica_touch_row_bytes;
}

void bottom_transfer(u32 source) {
    PicaTouchState& t = pica_touch;
    // A touch frame without draws changes nothing here: the replay, its sequence number and the
    // keys stay those of the frame before.
    if (pica_touch_recording && t.recording.draws != 0) {
        // Trades the two arrays instead of copying them. stop_recording below then empties the
        // older one for reuse.
        std::swap(t.recording, t.replay);
        t.sequence++;
        // The new replay's draws point into the half just filled, so the next recording has to
        // write to the other one.
        t.copy_slot ^= 1;
        t.copy_used = 0;
        t.base_row = base_row(source);
        if (keys_changed() && switches().ovsig) ovsig_lines(source);
        // Remembered whether or not the log is on, because the next frame's comparison needs it.
        std::copy(t.keys, t.keys + t.key_count, t.previous_keys);
        t.previous_count = t.key_count;
        g_view.set_frame_keys(t.keys, int(t.key_count), t.dimmed);
    }
    // Recording ends even if the frame had no draws, so the top screen's draws that follow are not
    // recorded.
    stop_recording();
    if (pica_eye_log() && !t.after_right_eye && t.touch_seen)
        pica_printf("eyes: the touch screen's picture after a draw taken for a new frame's\n");
    t.touch_seen = true;
    t.after_right_eye = false;
}

}  // namespace

// ---- What the other files ask

u32 pica_fb_address(u32 colour_buffer) {
    // The register holds the physical address divided by 8: 0x03000000 stands for 0x18000000,
    // which is then turned into a virtual address.
    return pica_pa_to_va((colour_buffer * 8) & 0x7FFFFFF8);
}

bool pica_fb_is_top() {
    // The size register stores the height minus one, so the top screen reads as 240 and 399.
    const u32 dims = pica_regs.reg[pica_reg_fb_size];
    return (dims & 0x7FF) == screen_width && (dims >> 12 & 0x3FF) == top_height - 1;
}

u32 pica_tex_signature() {
    const u32* r = pica_regs.reg;
    const u32 h = r[reg_tex0_size] & 0x7FF, w = r[reg_tex0_size] >> 16 & 0x7FF;
    const u32 format = r[reg_tex0_format] & 0xF;
    // Size in bytes: 64 x 64 texels of 4 bits give 2048. The two formats with 0 bits give 0 and so
    // have no signature.
    const u64 size = u64(w) * h * texel_bits[format] / 8;
    if (size == 0) return 0;
    // Only the game's own memory holds its textures: not the runtime's areas
    // that lie above VRAM.
    const u32 pa = (r[reg_tex0_address] * 8) & 0x7FFFFFF8;
    if (!(pa >= vram_pa && pa < vram_pa + vram_size) && !(pa >= fcram_pa && pa < fcram_pa + fcram_size)) return 0;
    const u32 address = pica_pa_to_va(pa);
    // Rounds up to whole words after capping the length, so a 2-byte texture still reads one word
    // and 2048 bytes read 512. Textures of the same size and format that differ only beyond the
    // cap share a signature.
    const u32 words = u32((std::min<u64>(size, pica_touch_signature_bytes) - 1) / 4 + 1);
    const u8* bytes = guest_mem_range(address, u64(words) * 4);
    if (!bytes) return 0;
    // A texture this list drew into is signed as drawn.
    g_gpu.draw_flush_over(address, u64(words) * 4);
    // Size and format seed the hash, so the same texels used with another shape get a different
    // signature.
    u32 hash = ((h << 8) | format | (w << 20)) ^ 0x811C9DC5u;
    for (u32 i = 0; i < words; i++) {
        u32 word;
        std::memcpy(&word, bytes + 4 * i, 4);
        hash = (hash ^ word) * 0x01000193u;
    }
    // 0 is kept for "no texture", so a hash that happens to be 0 becomes 1.
    return hash ? hash : 1;
}

u32 pica_tex0_hash() {
    return (pica_regs.reg[pica_reg_tex_enable] & 1) ? pica_tex_signature() : 0;
}

const PicaViewCalls& pica_view() {
    return g_view;
}

// Replaces the whole table at once: entries left null in the argument go back to the defaults,
// even if an earlier call had set them.
void pica_view_set_calls(const PicaViewCalls& calls) {
    const PicaViewCalls& d = default_view;
    keep_or_default(g_view.touch_dim, calls.touch_dim, d.touch_dim);
    keep_or_default(g_view.overlay_wanted, calls.overlay_wanted, d.overlay_wanted);
    keep_or_default(g_view.hud_on_top, calls.hud_on_top, d.hud_on_top);
    keep_or_default(g_view.overlay_set_shown, calls.overlay_set_shown, d.overlay_set_shown);
    keep_or_default(g_view.frame_reset, calls.frame_reset, d.frame_reset);
    keep_or_default(g_view.set_frame_keys, calls.set_frame_keys, d.set_frame_keys);
    keep_or_default(g_view.element_offset, calls.element_offset, d.element_offset);
    keep_or_default(g_view.opacity, calls.opacity, d.opacity);
    keep_or_default(g_view.frame_begin, calls.frame_begin, d.frame_begin);
    keep_or_default(g_view.note_element, calls.note_element, d.note_element);
    keep_or_default(g_view.note_alpha, calls.note_alpha, d.note_alpha);
    keep_or_default(g_view.frame_end, calls.frame_end, d.frame_end);
    keep_or_default(g_view.dialog_line, calls.dialog_line, d.dialog_line);
    keep_or_default(g_view.skip, calls.skip, d.skip);
    keep_or_default(g_view.pull_button, calls.pull_button, d.pull_button);
    keep_or_default(g_view.title_backdrop, calls.title_backdrop, d.title_backdrop);
    keep_or_default(g_view.touch_marker, calls.touch_marker, d.touch_marker);
    keep_or_default(g_view.dimmed, calls.dimmed, d.dimmed);
    keep_or_default(g_view.top_dim, calls.top_dim, d.top_dim);
    keep_or_default(g_view.hud_band, calls.hud_band, d.hud_band);
    keep_or_default(g_view.hud_item_slot, calls.hud_item_slot, d.hud_item_slot);
    keep_or_default(g_view.hud_item_factor, calls.hud_item_factor, d.hud_item_factor);
    keep_or_default(g_view.hud_place_item, calls.hud_place_item, d.hud_place_item);
    keep_or_default(g_view.view_hud_scale, calls.view_hud_scale, d.view_hud_scale);
    keep_or_default(g_view.texture_data_hash, calls.texture_data_hash, d.texture_data_hash);
    keep_or_default(g_view.neighbours_in_slots, calls.neighbours_in_slots, d.neighbours_in_slots);
}

const PicaViewGpuCalls& pica_view_gpu() {
    return g_gpu;
}

void pica_view_set_gpu_calls(const PicaViewGpuCalls& calls) {
    const PicaViewGpuCalls& d = default_gpu;
    keep_or_default(g_gpu.draw_flush, calls.draw_flush, d.draw_flush);
    keep_or_default(g_gpu.draw_flush_over, calls.draw_flush_over, d.draw_flush_over);
    keep_or_default(g_gpu.renderer_active, calls.renderer_active, d.renderer_active);
    keep_or_default(g_gpu.renderer_end_list, calls.renderer_end_list, d.renderer_end_list);
    keep_or_default(g_gpu.stereo_mode, calls.stereo_mode, d.stereo_mode);
    keep_or_default(g_gpu.fb_eye, calls.fb_eye, d.fb_eye);
}

// ---- The recorder, inside the register writes

void pica_touch_record(u32 reg, u32 value, u32 mask) {
    // The game's own writes are the only ones recorded, and only between the two screens'
    // transfers.
    if (!pica_touch_recording || runtime_busy()) return;
    // The replay is the flat run of writes with the jumps already followed.
    if (reg - pica_reg_cmdbuf_size0 <= pica_reg_cmdbuf_jump0 + 1 - pica_reg_cmdbuf_size0) return;
    TouchRecording& r = pica_touch.recording;
    // Most writes are neither a draw nor a colour buffer and find room.
    const bool special = reg == pica_reg_colour_buffer || (reg & ~1u) == pica_reg_draw_arrays;
    // The room test here replaces reserve; a full array goes the slower way, which can grow it.
    if (!special && r.count < r.capacity) [[likely]] {
        r.entries[r.count++] = {u16(reg), u16(mask), value};
        return;
    }
    record_rare(reg, value, mask);
}

void pica_touch_draw(int indexed) {
    if (runtime_busy()) return;
    PicaTouchState& t = pica_touch;
    if (!pica_touch_recording) {
        // Outside a recording, draws into a buffer of the top screen's size keep the top record up
        // to date. The last one before the transfer is what the replay draws into.
        if (pica_fb_is_top()) {
            const u32* r = pica_regs.reg;
            t.top = {r[pica_reg_depth_format],  r[pica_reg_colour_format], r[pica_reg_depth_buffer],
                     r[pica_reg_colour_buffer], r[pica_reg_fb_size],       1};
        }
        return;
    }
    const u32 s = pica_tex0_hash();
    if (s == pica_touch_dim_signature) {
        // The signature alone is not enough; the game view decides whether this draw really is the
        // dim.
        if (g_view.touch_dim(indexed)) t.dimmed = true;
    } else if (s != 0) {
        // A textured draw after the dim lies on top of it, so the frame no longer ends dimmed.
        // Draws without a texture leave the flag alone.
        t.dimmed = false;
    }
    // Each signature is kept once, which keys_changed relies on. Further ones are dropped when the
    // list is full.
    if (s != 0 && t.key_count < pica_touch_key_limit &&
        std::find(t.keys, t.keys + t.key_count, s) == t.keys + t.key_count)
        t.keys[t.key_count++] = s;
    // A draw of the top screen's size after the left eye's transfer belongs to the right eye,
    // whose buffer is noted for right_eye_transfer.
    if (pica_fb_is_top() && t.armed) {
        const u32* r = pica_regs.reg;
        t.right = {r[pica_reg_depth_format],  r[pica_reg_colour_format], r[pica_reg_depth_buffer],
                   r[pica_reg_colour_buffer], r[pica_reg_fb_size],       1};
    }
    // bottom_transfer and replay_ready both take a count of 0 to mean there is nothing to show.
    t.recording.draws++;
}

void pica_touch_abandon() {
    PicaTouchState& t = pica_touch;
    // Watches only between the right eye's transfer and the touch screen's, which clears the flag.
    if (!t.after_right_eye || runtime_busy()) return;
    const u32* r = pica_regs.reg;
    // Half sizes of 120 and 200 are the full 240 x 400 view; a draw with a smaller viewport is not
    // taken as the start of a new frame.
    if (pica_f24_to_f32(r[pica_reg_viewport_half_w]) != 120.0f ||
        pica_f24_to_f32(r[pica_reg_viewport_half_h]) != 200.0f || !pica_fb_is_top())
        return;
    // The next frame's top screen is being drawn and the touch screen of
    // this one never came.
    t.after_right_eye = false;
    t.touch_seen = true;
    pica_touch_frames.fetch_add(1, std::memory_order_relaxed);
    pica_touch_left_out.fetch_add(1, std::memory_order_relaxed);
    // Without this the new frame's top-screen draws would go into the touch recording and the top
    // record would not be updated.
    stop_recording();
    if (!g_lines.abandon_said) {
        g_lines.abandon_said = true;
        pica_printf(
            "pica: the game leaves its touch screen out of a frame when it falls behind (its menus stay from the "
            "frame before)\n");
    }
}

// ---- The display-transfer step

void pica_on_transfer(u32 input, u32 input_size, u32 output_size) {
    const u32 target_height = output_size >> 16;
    // Sizes hold the width in the low half and the height in the high half. Transfers that are not
    // 240 wide on both sides and 400 or 320 high do not end a screen and are ignored.
    if ((input_size & 0xFFFF) != screen_width || (output_size & 0xFFFF) != screen_width) return;
    if (target_height != top_height && target_height != bottom_height) return;
    std::lock_guard<std::mutex> lock(pica_list_mutex);
    const bool picture = fi_picture_active();
    const bool top = target_height == top_height;
    // Has to come before the steps below, which clear the drawn_under flags it prints.
    if (top) underlog(picture);
    if (picture) {
        // An in-between picture has only its top screen handled; a bottom transfer during one
        // leaves the recording as it is.
        if (top) picture_transfer(input);
    } else if (top) {
        top_transfer(input);
    } else {
        bottom_transfer(input);
    }
    // The replays' draws are in the input before the transfer reads it.
    g_gpu.draw_flush();
}

void pica_touch_test_reset() {
    PicaTouchState& t = pica_touch;
    // Holds on to the two arrays before the state is wiped, since it has the only pointers to
    // them. Their counts start again from 0 and their capacities are kept.
    const TouchRecording recording = t.recording, replay = t.replay;
    t = PicaTouchState{};
    t.recording = {recording.entries, 0, recording.capacity, 0};
    t.replay = {replay.entries, 0, replay.capacity, 0};
    t.touch_seen = true;
    t.base_row = pica_touch_base_row_unknown;
    pica_touch_recording = 0;
    pica_touch_frames = 0;
    pica_touch_left_out = 0;
    g_sw = Switches{};
    g_lines = Lines{};
    // Only the game view's calls go back to the defaults; the GPU calls stay as registered.
    g_view = default_view;
}
