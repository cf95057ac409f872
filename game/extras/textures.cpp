// Recognition of the button textures, the renderers' entry points and the
// texture dump (textures.h).
#include "game/extras/textures.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "content/texpack.h"
#include "game/extras/buttons.h"
#include "game/extras/font.h"
#include "platform/system.h"

namespace {

// Matches a texture's raw bytes against records of known button textures and gives back an id; the
// later entry points turn that id back into a record to draw from. Recognition tries the font
// sheet, then badges, icons and icon sheets, and compares size and format before it hashes
// anything. An id is an index into the records, so the same records must be in force when it is
// drawn. The dump and report lists are shared between threads under one lock, while switches,
// record pointers and found bits are atomics.
std::atomic<const ButtonBadgeSpec*> badge_records{embr_button_badges};
std::atomic<const ButtonIconSpec*> icon_records{embr_button_icons};
std::atomic<const IconSheetSpec*> sheet_records{embr_icon_sheets};

// The run-time lists the renderer threads share. Every addition checks its
// bound and stores under the lock, so that two threads can never both pass
// the check for the last place.
std::mutex lists_lock;
struct DumpRequest {
    int width = -2;  // -2 not read yet, -1 none
    int height = 0;
    int format = 0;
};
DumpRequest dump_request;
u64 dumped[texture_dump_limit];
u32 dumped_count = 0;
u64 reported_sheets[sheet_report_limit];
u32 reported_count = 0;
// Bit n: badge n (or icon n) was reported found.
std::atomic<u32> reported_badges{0}, reported_icons{0};
std::atomic<int> trace_switch{-1};

// Two threads may both see -1 and read the environment; each stores the answer it read, so no lock
// is needed.
bool tracing() {
    int t = trace_switch.load();
    if (t < 0) {
        t = plat::env_get("VXN_EMBR_TRACE") ? 1 : 0;
        trace_switch.store(t);
    }
    return t == 1;
}

// One "%d" of the request's pattern: optional spaces and sign, digits;
// false (nothing stored) when there are none or the number does not fit.
bool parse_int(const char*& p, int* out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    // The INT_MIN and INT_MAX tests matter where long is wider than int; where both are 32 bits,
    // ERANGE catches the overflow.
    if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = int(v);
    p = end;
    return true;
}

// "%dx%d:%d": each field that parses is stored, the rest keep their start.
DumpRequest parse_request(const char* text) {
    DumpRequest r;
    // Moves the width off -2, so that an absent or unreadable variable still counts as read and is
    // not asked for again.
    r.width = -1;
    if (!text) return r;
    const char* p = text;
    // "64x32:13" gives 64, 32 and 13; "64x32" stops at the missing colon and keeps format 0.
    // Stepping past the text's end here does no harm, because the mismatch returns before p is
    // read again.
    if (!parse_int(p, &r.width) || *p++ != 'x') return r;
    if (!parse_int(p, &r.height) || *p++ != ':') return r;
    parse_int(p, &r.format);
    return r;
}

// Multiplies in 64 bits and divides last, so formats of half a byte per texel come out right: 16 x
// 16 at 4 bits is 1024 / 8 = 128 bytes.
u64 byte_count(u32 width, u32 height, u32 format) {
    return u64(width) * height * embr_texture_bits(format) / 8;
}

// Takes the lock twice, once for the request and once for the list, and hashes, logs and writes
// outside it so that other threads do not wait on that work.
void dump(const u8* bytes, u32 width, u32 height, u32 format) {
    DumpRequest r;
    {
        std::lock_guard<std::mutex> hold(lists_lock);
        if (dump_request.width == -2) dump_request = parse_request(plat::env_get("VXN_EMBR_TEXHASH"));
        r = dump_request;
    }
    if (r.width <= 0 || u32(r.width) != width || u32(r.height) != height || u32(r.format) != format) return;
    const u64 signature = embr_texture_data_hash(bytes, width, height, format);
    {
        std::lock_guard<std::mutex> hold(lists_lock);
        if (dumped_count >= texture_dump_limit) return;
        for (u32 i = 0; i < dumped_count; i++)
            if (dumped[i] == signature) return;
        // Entered before the file is written: a second thread with the same texture returns above,
        // and a file that cannot be opened is not tried again.
        dumped[dumped_count++] = signature;
    }
    log_printf("texhash: %ux%u fmt %d %016llx\n", width, height, int(format), (unsigned long long)signature);
    char name[64];
    std::snprintf(name, sizeof name, "texhash_%016llx.bin", (unsigned long long)signature);
    if (FILE* f = std::fopen(name, "wb")) {
        std::fwrite(bytes, 1, size_t(byte_count(width, height, format)), f);
        std::fclose(f);
    }
}

// The texture's signature, computed once however many records ask.
struct LazyHash {
    // Borrowed, not copied: the bytes must stay readable and unchanged until the last get().
    const u8* bytes;
    u32 width, height, format;
    bool done = false;
    u64 value = 0;
    u64 get() {
        if (!done) {
            value = embr_texture_data_hash(bytes, width, height, format);
            done = true;
        }
        return value;
    }
};

// A signature is reported once, under the first sheet number whose size and format it shares. The
// place in the list is taken under the lock and the line is logged after it is released.
void report_sheet(u32 number, u32 width, u32 height, u32 format, u64 signature) {
    {
        std::lock_guard<std::mutex> hold(lists_lock);
        for (u32 i = 0; i < reported_count; i++)
            if (reported_sheets[i] == signature) return;
        if (reported_count >= sheet_report_limit) return;
        reported_sheets[reported_count++] = signature;
    }
    log_printf("embr: not icon sheet %zu: %ux%u fmt %d hash %016llx\n", size_t(number), width, height, int(format),
               (unsigned long long)signature);
}

}  // namespace

u32 embr_texture_bits(u32 format) {
    static constexpr u8 bits[16] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0, 0};
    return bits[format % 16];
}

u64 embr_texture_data_hash(const u8* bytes, u32 width, u32 height, u32 format) {
    const u64 n = byte_count(width, height, format);
    // Null bytes with a nonzero size give 0 instead of being read.
    if (!bytes && n) return 0;
    return city_hash64(bytes, size_t(n));
}

// Keeps the pointers, so the tables must outlive their use. The three are stored one after
// another, so change them while no other thread is recognising or drawing.
void embr_buttons_set_records(const ButtonRecords& r) {
    badge_records.store(r.badges ? r.badges : embr_button_badges);
    icon_records.store(r.icons ? r.icons : embr_button_icons);
    sheet_records.store(r.sheets ? r.sheets : embr_icon_sheets);
}

ButtonRecords embr_buttons_records() {
    return {badge_records.load(), icon_records.load(), sheet_records.load()};
}

ButtonIconId embr_buttons_recognise(const u8* bytes, u32 width, u32 height, u32 format) {
    if (!bytes) return 0;
    if (embr_font_is_game_sheet(bytes, width, height, format)) return button_id_font;
    // Runs before the records are searched, so textures that match none of them can be dumped too;
    // the font sheet has already returned and is not dumped.
    dump(bytes, width, height, format);

    const ButtonRecords r = embr_buttons_records();
    LazyHash hash{bytes, width, height, format};
    for (u32 n = 0; n < button_badge_count; n++) {
        const ButtonBadgeSpec& b = r.badges[n];
        if (b.width != width || b.height != height || b.format != format || hash.get() != b.signature) continue;
        // fetch_or returns the bits as they were, so of several threads that find badge 2 (mask 4)
        // together just one sees it clear and logs.
        if (!(reported_badges.fetch_or(1u << n) & (1u << n)))
            log_printf("embr: button badge %zu (%016llx) found: drawn for the device\n", size_t(n),
                       (unsigned long long)b.signature);
        return button_id_badge + i32(n);
    }
    for (u32 n = 0; n < button_icon_count; n++) {
        const ButtonIconSpec& c = r.icons[n];
        if (c.width != width || c.height != height || c.format != format || hash.get() != c.signature) continue;
        if (!(reported_icons.fetch_or(1u << n) & (1u << n)))
            log_printf("embr: button icon %zu (%016llx) found: drawn for the device\n", size_t(n),
                       (unsigned long long)c.signature);
        return button_id_icon + i32(n);
    }
    for (u32 n = 0; n < icon_sheet_count; n++) {
        const IconSheetSpec& s = r.sheets[n];
        if (s.width != width || s.height != height || s.format != format) continue;
        const u64 signature = hash.get();
        // Sheets count from 1 because 0 means no match.
        if (signature == s.signature) return i32(n + 1);
        if (tracing()) report_sheet(n + 1, width, height, format, signature);
    }
    return 0;
}

// The font sheet follows the font's own counter; every other id, 0 included, gets the button
// layout's.
i32 embr_buttons_generation(ButtonIconId id) {
    if (id == button_id_font) return embr_font_glyph_generation();
    return i32(embr_buttons_layout_generation.load());
}

// Subtracts the id's base to get the record, so 259 draws badge 3. The range tests keep the index
// inside its table, and an id outside all of them leaves the pixels untouched.
void embr_buttons_draw(ButtonIconId id, u8* rgba, u32 width, u32 height) {
    if (!rgba) return;
    const ButtonRecords r = embr_buttons_records();
    if (id == button_id_font) {
        embr_font_redraw_sheet(reinterpret_cast<u32*>(rgba), width, height);
    } else if (id >= button_id_badge && id < button_id_badge + i32(button_badge_count)) {
        embr_buttons_draw_badge(r.badges[id - button_id_badge], rgba, width, height);
    } else if (id >= button_id_icon && id < button_id_icon + i32(button_icon_count)) {
        embr_buttons_draw_icon(r.icons[id - button_id_icon], rgba, width, height);
    } else if (id >= 1 && id <= i32(icon_sheet_count)) {
        embr_buttons_draw_sheet_with(r.sheets[id - 1], rgba, width, height);
    }
}

// Acts on the font sheet alone; for any other id the output is not written.
void embr_buttons_fill_replacement(ButtonIconId id, const u8* bytes, u32 width, u32 height, const u8* replacement,
                                   u8* out, u32 rw, u32 rh) {
    if (id != button_id_font) return;
    embr_font_sheet_fill(bytes, width, height, reinterpret_cast<const u32*>(replacement), reinterpret_cast<u32*>(out),
                         rw, rh);
}

i32 embr_buttons_font_cells(ButtonIconId id, u32 width, u32 height, FontCellWriteFn write, void* user) {
    if (id != button_id_font) return 0;
    return embr_font_write_cells(width, height, write, user);
}

// Puts the width back to -2, so the next dump reads the variable again. The records set by
// embr_buttons_set_records stay in force.
void embr_buttons_recognition_reset_for_test() {
    std::lock_guard<std::mutex> hold(lists_lock);
    dump_request = DumpRequest{};
    dumped_count = 0;
    reported_count = 0;
    reported_badges.store(0);
    reported_icons.store(0);
    trace_switch.store(-1);
}
