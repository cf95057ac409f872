// The game font's button glyphs: the scan that finds the font in guest
// memory, its character maps, and the per-frame glyph plan.
//
// The scan reads guest memory while the game runs, without the kernel lock;
// it only ever reads granules that are already committed, because a read of
// an untouched granule would commit it (the game's memory would grow by what
// the scan looked at).
#include "game/extras/font.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "content/texpack.h"
#include "game/extras/buttons.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "video/input/controls.h"

namespace {

// The part of guest memory the game's heaps live in.
constexpr u32 scan_start = 0x14000000, scan_end = 0x1C000000;
// Counted from one scan's start to the next. A scan that takes longer is left to finish, as
// scan_running is still set.
constexpr f64 scan_interval_s = 2.0;
// Bounds the walk along the character map chain, so that blocks linked in a circle still end the
// lookup.
constexpr int cmap_block_limit = 64;
constexpr u32 cmap_pair_limit = 16384;
constexpr u32 code_a = 0xE000;
// Four bits a texel: 512 * 1024 / 2 = 262144 = 0x40000 bytes.
constexpr u32 sheet_width_px = 512, sheet_height_px = 1024, sheet_format_a4 = 11, sheet_bytes = 0x40000;

// Guards font_record, font_found and stored_plan here, and the cell cache of the drawing code. The
// generation is atomic and can be polled without it.
std::mutex font_mutex;
GameFontRecord font_record{};
bool font_found = false;
FontGlyphPlan stored_plan{};
std::atomic<i32> generation{1};

// Taken by the frame that starts a scan and cleared by the scan as its last act. The thread may
// still be returning when this is clear, so it has to be joined all the same.
std::atomic<bool> scan_running{false};
std::atomic<bool> scan_stop{false};
std::atomic<bool> scan_interrupted{false};
// The last scan's thread: joined before the next one starts and at the
// run's end (which may come on a guest thread, the game's own exit), both
// under the thread lock.
std::mutex thread_lock;
plat::Thread* scan_thread = nullptr;
// Set by embr_font_stop for good: after it no further scan starts until a test resets the state.
bool stopped = false;
// Far enough in the past for the first frame's scan to be due at once.
f64 last_scan_start = -1e30;

// Read once, on whichever thread asks first (the main loop, a renderer's
// upload thread); the scan thread starts after the main loop has read them.
std::mutex switch_lock;
// Stored with release after no_scan and forced_mode, which are plain variables: a thread that
// loads true with acquire sees both values complete.
std::atomic<bool> switches_read{false};
std::atomic<int> diagnostics{0};
bool no_scan = false;
int forced_mode = 0;  // 1 PlayStation, 2 keyboard, 3 Xbox, 4 Nintendo

f64 (*clock_now)() = plat::monotonic_seconds;
// Borrowed, not copied: the list has to stay alive until another pointer or null replaces it.
std::atomic<const std::vector<u64>*> test_hashes{nullptr};
std::atomic<void (*)()> scan_hook{nullptr};

void read_switches() {
    if (switches_read.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> hold(switch_lock);
    if (switches_read.load()) return;
    const char* level = plat::env_get("VXN_EMBR_FONTDBG");
    // Set to 0 or to text without a number, the switch still means level 1; a level of 2 or more
    // also makes the sheet redraw write its cells to files.
    diagnostics.store(level ? std::max(1, std::atoi(level)) : 0);
    no_scan = plat::env_get("VXN_EMBR_NO_FONTSCAN") != nullptr;
    forced_mode = 0;
    if (const char* v = plat::env_get("EMBR_BUTTON_ICONS")) {
        const std::string s = v;
        forced_mode = s == "playstation" ? 1 : s == "keyboard" ? 2 : s == "xbox" ? 3 : s == "nintendo" ? 4 : 0;
    }
    switches_read.store(true, std::memory_order_release);
}

// Whether every granule of [address, address + length) is committed, the
// range lying inside the scanned part.
bool committed(u32 address, u32 length) {
    // The sum is made in 64 bits because it can wrap in 32: 0x14000000 + 0xF0000000 would become
    // 0x04000000 and pass as lying below scan_end.
    if (address < scan_start || u64(address) + length > scan_end) return false;
    if (!length) return true;
    // Both end granules are included, so a range that crosses a boundary by one byte still has its
    // second granule checked.
    for (u32 g = address / guest_mem_granule; g <= (address + length - 1) / guest_mem_granule; g++)
        if (!guest_mem_is_committed(g * guest_mem_granule)) return false;
    return true;
}

u32 read16(u32 address) {
    // Copied bytewise, as font fields need not be aligned. The caller has checked the address with
    // committed.
    u16 v;
    std::memcpy(&v, guest_mem_base + address, 2);
    return v;
}

u32 read32(u32 address) {
    u32 v;
    std::memcpy(&v, guest_mem_base + address, 4);
    return v;
}

u32 read8(u32 address) {
    return guest_mem_base[address];
}

constexpr u32 magic(const char (&m)[5]) {
    // The first character lands in the low byte, matching a little-endian read32: "FINF" gives
    // 0x464E4946.
    return u32(u8(m[0])) | u32(u8(m[1])) << 8 | u32(u8(m[2])) << 16 | u32(u8(m[3])) << 24;
}

// A pointer below the font's start counts from it.
u32 resolve(u32 pointer, u32 font) {
    // With the font at 0x15000000, an offset of 0x20 becomes 0x15000020, while a pointer of
    // 0x15000020 stays as it is. Both forms are thus accepted.
    return pointer < font ? pointer + font : pointer;
}

// Turns a glyph index into its texel rectangle. Cells have a one-texel border between them: with
// 20 cells of 24 x 30 to a row, glyph 21 is column 1, row 1, so x = 26 and y = 32. A negative
// index, the lookup's answer for a missing character, gives the default cell.
GlyphCell cell_of(const GameFontRecord& f, int g) {
    GlyphCell c;
    if (g < 0 || !f.cells_per_row) return c;
    const u32 column = u32(g) % f.cells_per_row, row = u32(g) / f.cells_per_row;
    c.x = i32(column * (f.cell_width + 1) + 1);
    c.y = i32(row * (f.cell_height + 1) + 1);
    c.width = i32(f.cell_width);
    c.height = i32(f.cell_height);
    // The index has to fall within one sheet's cells, so a glyph on a later sheet comes out
    // invalid: only the first sheet is hashed and drawn into.
    c.valid = u64(u32(g)) < u64(f.cells_per_row) * f.rows && u32(c.x) + f.cell_width <= f.sheet_width &&
              u32(c.y) + f.cell_height <= f.sheet_height;
    return c;
}

GlyphCell char_cell(const GameFontRecord& f, u32 code) {
    return cell_of(f, embr_font_cmap_lookup(f, code));
}

// The font candidate at f: its record when it passes every check.
bool read_candidate(u32 f, u32 head, GameFontRecord* out) {
    // The byte order mark reads as 0xFEFF when the font is little-endian, which the reads below
    // rely on. The header's own size at +6 then leads to the FINF block.
    if (!committed(f, 64) || read16(f + 4) != 0xFEFF) return false;
    const u32 finf = f + read16(f + 6);
    if (!committed(finf, 32) || read32(finf) != magic("FINF")) return false;
    const bool ffnt = head == magic("FFNT");
    // FFNT keeps its two block pointers four bytes further on than the CFNT and CFNU forms do.
    const u32 tglp_raw = read32(finf + (ffnt ? 20 : 16));
    const u32 cmap_raw = read32(finf + (ffnt ? 28 : 24));
    const u32 tglp = resolve(tglp_raw, f);
    // Block pointers lead past the block's 8-byte head, so the magic is 8 bytes back. The test for
    // less than 8 keeps that subtraction from wrapping.
    if (tglp < 8 || !committed(tglp - 8, 32) || read32(tglp - 8) != magic("TGLP")) return false;
    GameFontRecord r{};
    r.font = f;
    r.cell_width = read8(tglp);
    r.cell_height = read8(tglp + 1);
    r.sheet_size = read32(tglp + 4);
    r.sheet_count = ffnt ? read8(tglp + 2) : read16(tglp + 8);
    r.format = read16(tglp + 10);
    r.cells_per_row = read16(tglp + 12);
    r.rows = read16(tglp + 14);
    r.sheet_width = read16(tglp + 16);
    r.sheet_height = read16(tglp + 18);
    r.sheet = resolve(read32(tglp + 20), f);
    // Stored as the address of the block's head, as embr_font_cmap_lookup expects; 0 means there
    // is no map, and each lookup then answers -1.
    r.cmap = cmap_raw ? resolve(cmap_raw, f) - 8 : 0;
    if (diagnostics > 0)
        log_printf(
            "fontglyphs: font %08x: cell %dx%d, %u sheets of %ux%u format %d (%u x %u cells, %u bytes) at %08x\n", f,
            int(r.cell_width), int(r.cell_height), r.sheet_count, r.sheet_width, r.sheet_height, int(r.format),
            r.cells_per_row, r.rows, r.sheet_size, r.sheet);
    // A zero here would leave no usable cell, and cells_per_row is a divisor in cell_of.
    if (!r.cells_per_row || !r.rows || !r.sheet_width || !r.sheet_height || !r.sheet_count) return false;
    // The whole first sheet has to be committed, because the scan hashes sheet_size bytes of it
    // right after this. The four face characters must then have valid cells as well.
    if (!committed(r.sheet, r.sheet_size)) return false;
    for (u32 c = code_a; c < code_a + 4; c++)
        if (!char_cell(r, c).valid) return false;
    *out = r;
    return true;
}

void scan_body(void*) {
    embr_font_scan();
}

bool single_bit(u32 v, u32* bit) {
    // Clearing the lowest set bit leaves 0 for a power of two: 4 gives bit 2, while 0 and 3 are
    // refused and leave the output untouched.
    if (!v || (v & (v - 1))) return false;
    *bit = u32(__builtin_ctz(v));
    return true;
}

// The face codes of the plan for a mode (0 none, 1 symbols, 2 letters, 3
// swap by layout).
void face_codes(FontGlyphPlan& p, const GameFontRecord& f, int mode, u32 layout, u32 symbols, const i32* keys) {
    // A code left at 0 keeps the game's own glyph, which is what every case without a usable
    // replacement falls back to.
    for (int i = 0; i < 4; i++) {
        i32& code = p.codes[i];
        if (mode == 3) {
            // A layout of 0xE1 has 1 in field 0 and 0 in field 1: the first two glyphs trade
            // places, and fields 2 and 3 hold their own index and stay 0.
            const u32 v = (layout >> (2 * i)) & 3;
            code = v == u32(i) ? 0 : font_code_face + i32(v);
        } else if (mode == 1) {
            const u32 s = (symbols >> (3 * i)) & 7;
            u32 b = 0;
            // Maps the symbol words to the shape order of embr_font_shape_coverage: 1, 2 and 4 are
            // single bits and give shapes 0 (cross), 1 (circle) and 2 (triangle); 3 has two bits
            // and gives shape 3 (square).
            code = !s ? 0 : single_bit(s, &b) ? font_code_symbol + i32(b) : font_code_symbol + 3;
        } else if (mode == 2) {
            const i32 key = keys[HID_A + i];
            if (key == ' ') {
                code = font_code_space;
            } else if ((key >= '0' && key <= '9') || (key >= 'a' && key <= 'z')) {
                // Letters are looked up as capitals: key 'q' draws the font's 'Q'. Any key other
                // than a letter, a digit or the space bar keeps the game's glyph.
                const u32 c = key >= 'a' ? u32(key - 'a' + 'A') : u32(key);
                const GlyphCell cell = char_cell(f, c);
                // The code is set together with its cell, since the drawing reads the character's
                // image through that cell.
                if (cell.valid) {
                    code = font_code_char + i32(c);
                    p.chars[2 * i] = cell;
                }
            }
        }
    }
}

void shoulder_codes(FontGlyphPlan& p, const GameFontRecord& f) {
    for (int side = 0; side < 2; side++) {
        const int t = 4 + side;
        // A font without L or R cells is still usable, unlike one without a face cell; that
        // shoulder is passed over.
        if (!p.targets[t].valid) continue;
        char text[3];
        u32 symbol = 0;
        if (!embr_buttons_shoulder_label(unsigned(side), text, &symbol)) continue;
        u32 b = 0;
        if (symbol) {
            // The same mapping as for the faces: value 4 gives shape 2, and 3, having two bits,
            // gives shape 3.
            p.codes[t] = single_bit(symbol, &b) && b <= 2 ? font_code_symbol + i32(b) : font_code_symbol + 3;
            continue;
        }
        const size_t n = std::strlen(text);
        if (n < 1 || n > 2) continue;
        bool all = true;
        for (size_t k = 0; k < n; k++) {
            // Each target owns two character slots: "L1" for the left side (t = 4) fills slots 8
            // and 9.
            p.chars[2 * t + k] = char_cell(f, u8(text[k]));
            all = all && p.chars[2 * t + k].valid;
        }
        if (all) {
            // The code carries the text's length, so "L1" becomes font_code_text + 2.
            p.codes[t] = font_code_text + i32(n);
        } else {
            // One missing character drops the whole text. Both slots are emptied, so the plan
            // carries no cells for a target whose code is 0.
            p.chars[2 * t] = p.chars[2 * t + 1] = GlyphCell{};
        }
    }
}

// The join of a finished scan's thread (its running flag is already clear,
// so it is ending), or of one told to stop.
void join_scan_thread() {
    // Blocks until the scan returns; the caller holds thread_lock.
    if (scan_thread) plat::thread_join(scan_thread);
    scan_thread = nullptr;
}

// An exit that does not go through the frame loop's shut-down (the game's
// own ExitProcess) still stops the scan before the process's statics go.
bool register_exit_stop() {
    // exit and quick_exit run separate handler lists, so the stop is registered with both. A
    // second call of embr_font_stop finds no thread and does no harm.
    std::atexit([] { embr_font_stop(); });
    std::at_quick_exit([] { embr_font_stop(); });
    return true;
}

}  // namespace

std::mutex& embr_font_mutex() {
    return font_mutex;
}

// Call with embr_font_mutex held. The copy stays consistent after the lock is released, but may by
// then be out of date.
FontGlyphPlan embr_font_plan_locked() {
    return stored_plan;
}

int embr_font_diagnostics() {
    read_switches();
    return diagnostics;
}

i32 embr_font_glyph_generation() {
    return generation.load();
}

bool embr_font_sheet_hash_known(u64 hash) {
    // A test's list replaces the built-in hashes altogether.
    if (const std::vector<u64>* t = test_hashes.load()) return std::find(t->begin(), t->end(), hash) != t->end();
    return hash == font_sheet_hashes[0] || hash == font_sheet_hashes[1];
}

bool embr_font_is_game_sheet(const u8* bytes, u32 width, u32 height, u32 format) {
    // The cheap comparisons come first, so that most textures are turned away without hashing.
    // They also tie the texture to sheet_bytes, the amount read from bytes.
    if (!bytes || width != sheet_width_px || height != sheet_height_px || format != sheet_format_a4) return false;
    return embr_font_sheet_hash_known(city_hash64(bytes, sheet_bytes));
}

// Walks the chain of map blocks and returns the glyph index of the first match, or -1. Every block
// is checked as committed before it is read, because the game may free or reuse the font while
// this runs.
int embr_font_cmap_lookup(const GameFontRecord& f, u32 code) {
    u32 block = f.cmap;
    if (!block) return -1;
    for (int n = 0; n < cmap_block_limit; n++) {
        if (!committed(block, 24) || read32(block) != magic("CMAP")) return -1;
        const u32 method = read16(block + 12);
        // Method 2 is a list of (code, glyph) pairs, searched in order without regard to the
        // block's first and last codes.
        if (method == 2) {
            // The cap keeps a damaged count from asking for more than 4 * 16384 = 65536 bytes.
            const u32 count = std::min(read16(block + 20), cmap_pair_limit);
            if (!committed(block + 22, 4 * count)) return -1;
            for (u32 i = 0; i < count; i++)
                if (read16(block + 22 + 4 * i) == code) return int(read16(block + 24 + 4 * i));
        } else {
            const u32 first = read16(block + 8), last = read16(block + 10);
            if (code >= first && code <= last) {
                // Method 0 numbers glyphs in a run: with first 0x20 and a starting glyph of 5, 'A'
                // (0x41) is 0x21 + 5 = 38.
                if (method == 0) return int(code - first + read16(block + 20));
                if (method == 1) {
                    // Method 1 has a 16-bit glyph index for each code of the range. The entry can
                    // lie well past the 24 bytes checked above, so it gets its own check.
                    const u32 at = block + 20 + 2 * (code - first);
                    if (!committed(at, 2)) return -1;
                    const u32 g = read16(at);
                    // 0xFFFF marks a code without a glyph; the answer is final, and later blocks
                    // are not tried.
                    return g == 0xFFFF ? -1 : int(g);
                }
            }
        }
        // The link also points past the next block's 8-byte head, and 0 ends the chain.
        const u32 next = read32(block + 16);
        if (!next) return -1;
        const u32 at = resolve(next, f.font);
        if (at < 8) return -1;
        block = at - 8;
    }
    return -1;
}

// The scan thread's body. Each way out clears scan_running last, after the result is stored, so a
// new scan cannot start before this one has finished writing.
void embr_font_scan() {
    if (void (*hook)() = scan_hook.load()) hook();
    for (u32 g = scan_start; g < scan_end; g += guest_mem_granule) {
        // Asked once per granule, which bounds how long embr_font_stop waits in its join. An
        // interrupted scan leaves the earlier result alone.
        if (scan_stop.load(std::memory_order_relaxed)) {
            scan_interrupted.store(true);
            scan_running.store(false);
            return;
        }
        if (!guest_mem_is_committed(g)) continue;
        const u8* base = guest_mem_base + g;
        for (u32 off = 0; off + 4 < guest_mem_granule; off += 4) {
            u32 w;
            std::memcpy(&w, base + off, 4);
            if (w != magic("CFNT") && w != magic("CFNU") && w != magic("FFNT")) continue;
            GameFontRecord r;
            if (!read_candidate(g + off, w, &r)) continue;
            // Covers the first sheet, whose bytes read_candidate has just found committed.
            const u64 hash = city_hash64(guest_mem_base + r.sheet, r.sheet_size);
            const bool known = embr_font_sheet_hash_known(hash);
            if (diagnostics > 0)
                log_printf("fontglyphs:   its buttons in the first sheet, hash %016llx%s\n", (unsigned long long)hash,
                           known ? " (drawn into)" : " (not one drawn into)");
            // Another font, or a sheet with other contents, does not end the search; it goes on
            // with the next word.
            if (!known) continue;
            {
                std::lock_guard<std::mutex> hold(font_mutex);
                font_record = r;
                font_found = true;
            }
            scan_running.store(false);
            return;
        }
    }
    {
        // A complete pass without a known sheet withdraws an earlier find, and the next frame then
        // stores an empty plan.
        std::lock_guard<std::mutex> hold(font_mutex);
        font_found = false;
    }
    scan_running.store(false);
}

void embr_font_glyphs_frame() {
    read_switches();
    const f64 now = clock_now();
    // The exchange stands last so that the flag is taken only when a scan is due. If it was
    // already set, a scan is still running and the frame goes on without starting another.
    if (!no_scan && now - last_scan_start >= scan_interval_s && !scan_running.exchange(true)) {
        std::lock_guard<std::mutex> hold(thread_lock);
        last_scan_start = now;
        // The previous thread has cleared its flag but still has to be joined before its handle is
        // replaced.
        join_scan_thread();
        // A function static, so the exit handlers are registered once, before the first scan
        // thread exists.
        static const bool registered = register_exit_stop();
        (void)registered;
        if (!stopped) scan_thread = plat::thread_start_joinable(scan_body, nullptr, "font scan");
        // No thread was started, after a stop or a failed start: the flag is given back, or no
        // later frame could try again.
        if (!scan_thread) scan_running.store(false);
    }

    int mode = 0;  // 0 none, 1 symbols, 2 letters, 3 swap
    if (forced_mode == 3 || forced_mode == 4) {
        mode = 3;
    } else if (forced_mode == 1 || forced_mode == 2) {
        mode = forced_mode;
    } else {
        const i32 style = embr_buttons_style.load();
        mode = style == button_style_xbox || style == button_style_nintendo ? 3
               : style == button_style_playstation                          ? 1
               : style == button_style_keyboard                             ? 2
                                                                            : 0;
    }
    const u32 layout = embr_buttons_layout.load();
    const u32 symbols = embr_buttons_ps_symbols.load();
    const i32* keys = input_key_bindings();

    // Taken after the thread lock's block has closed. A scan needs this mutex to store its result,
    // so joining one while holding it would deadlock.
    std::lock_guard<std::mutex> hold(font_mutex);
    FontGlyphPlan p{};
    if (font_found) {
        const u32 f = font_record.font;
        // The game may have released or reused the memory since the scan, so the header is looked
        // at again each frame. Three letters are enough for both CFNT and CFNU.
        const bool there = committed(f, 4) && ((read8(f) == 'C' && read8(f + 1) == 'F' && read8(f + 2) == 'N') ||
                                               read32(f) == magic("FFNT"));
        if (!there) font_found = false;
    }
    if (font_found) {
        const GameFontRecord& f = font_record;
        p.found = 1;
        p.sheet_width = i32(f.sheet_width);
        p.sheet_height = i32(f.sheet_height);
        for (int t = 0; t < font_targets; t++) p.targets[t] = char_cell(f, code_a + u32(t));
        // All four face cells are required; L and R may be missing.
        for (int t = 0; t < 4; t++)
            if (!p.targets[t].valid) p.found = 0;
        if (p.found) {
            face_codes(p, f, mode, layout, symbols, keys);
            shoulder_codes(p, f);
        } else {
            // Back to the empty plan, so that it compares equal to the one stored when no font is
            // known.
            p = FontGlyphPlan{};
        }
    }
    // An unchanged plan leaves the generation alone, so nothing that follows it has a reason to
    // redraw.
    if (p == stored_plan) return;
    stored_plan = p;
    // Moves on after the plan is stored and under the same lock: whoever sees the new number and
    // then takes the mutex gets this plan or a later one.
    generation.fetch_add(1);
    if (diagnostics > 0)
        log_printf("fontglyphs: the cells: %x %x %x %x, L %x R %x%s\n", p.codes[0], p.codes[1], p.codes[2], p.codes[3],
                   p.codes[4], p.codes[5], p.found ? "" : " (no font)");
}

// Stops scanning for good and waits for the thread. stopped is set under thread_lock, so a frame
// cannot start another scan behind the join. Returns whether a scan was cut short.
bool embr_font_stop() {
    std::lock_guard<std::mutex> hold(thread_lock);
    stopped = true;
    scan_stop.store(true);
    join_scan_thread();
    return scan_interrupted.load();
}

void embr_font_set_clock_for_test(f64 (*now)()) {
    clock_now = now ? now : plat::monotonic_seconds;
}

void embr_font_set_hashes_for_test(const std::vector<u64>* hashes) {
    test_hashes.store(hashes);
}

void embr_font_set_scan_hook_for_test(void (*hook)()) {
    scan_hook.store(hook);
}

bool embr_font_stopping() {
    return scan_stop.load();
}

bool embr_font_scan_running() {
    return scan_running.load();
}

void embr_font_wait_scan_for_test() {
    std::lock_guard<std::mutex> hold(thread_lock);
    join_scan_thread();
}

// The output is written only when a font is known; null asks for the answer alone.
bool embr_font_found_for_test(GameFontRecord* out) {
    std::lock_guard<std::mutex> hold(font_mutex);
    if (font_found && out) *out = font_record;
    return font_found;
}

void embr_font_reset_for_test() {
    {
        std::lock_guard<std::mutex> hold(thread_lock);
        // The stop flag has to be up during the join, to end a running scan early, and down again
        // afterwards, or the next scan would quit at its first granule.
        scan_stop.store(true);
        join_scan_thread();
        scan_stop.store(false);
        scan_interrupted.store(false);
        scan_running.store(false);
        stopped = false;
        last_scan_start = -1e30;
    }
    // The next use reads the environment again, so a test can change the switches between runs.
    switches_read.store(false);
    std::lock_guard<std::mutex> hold(font_mutex);
    font_record = GameFontRecord{};
    font_found = false;
    stored_plan = FontGlyphPlan{};
    generation.store(1);
}
