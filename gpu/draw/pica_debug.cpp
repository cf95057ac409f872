// Draw debugging: frame signatures, the draw statistic and the draw dumps.
#include "gpu/draw/pica_debug.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/draw/pica_draw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vtx.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace {

// The one word a draw tests: 0 before the switches are read, then
// `on_read` with a bit for each part that has something to do.
enum : u32 {
    // Set by every read of the switches, even when they are all off, so a word that has been read
    // is never 0 again until the test reset.
    on_read = 1,
    on_framesig = 2,
    on_drawstat = 4,
    on_drawdbg = 8,
    on_marks = 16,
};
// The value `on_read` alone means read and nothing to do, which is the case pica_draw_debug leaves
// on first.
u32 g_on = 0;

constexpr u32 fnv_basis = 0x811C9DC5;
constexpr u32 fnv_prime = 16777619;

constexpr u32 reg_cull = 0x040;
constexpr u32 reg_tex0_address = 0x085;
constexpr u32 reg_tex1_address = 0x095;
constexpr u32 reg_tex2_address = 0x09D;
constexpr u32 reg_gs_mode = 0x229;
constexpr u32 reg_depth_scale = 0x04D;
constexpr u32 reg_depth_offset = 0x04E;
constexpr u32 reg_w_buffer = 0x06D;
constexpr u32 reg_colour_op = 0x100;
// Only loaders 0 to 2 enter the signature's vertex hash; a change in a later buffer shows there
// only through the register block.
constexpr u32 attr_buffers_hashed = 3;
constexpr u32 vs_words_shown = 12;
// Vertices whose w is no larger than this in magnitude stay out of the box line, as dividing by it
// would swamp the range.
constexpr f32 w_floor = 1e-6f;
constexpr f32 sentinel = 1e30f;  // a range over nothing
constexpr f64 drawstat_period = 0.1;
// While sig_len is at most this, pica_sig_entry_room characters and the terminator are still free,
// so an entry is begun only where that much room is left.
constexpr u32 sig_append_limit = pica_sig_buffer_size - 1 - pica_sig_entry_room;
// Also keeps the unsigned subtraction above from wrapping round to a huge limit.
static_assert(pica_sig_buffer_size > 2 * pica_sig_entry_room, "a frame holds many entries");

// The registers that say most about how a draw looks: texture units, the
// first two combiner stages, the colour operation and blending.
constexpr u32 look_regs[] = {0x080, 0x081, 0x082, 0x083, 0x085, 0x08E, 0x092, 0x095, 0x09A, 0x09D,
                             0x0C0, 0x0C1, 0x0C2, 0x0C3, 0x0C8, 0x0C9, 0x0CA, 0x0CB, 0x100, 0x101};
// Both ends are included: 0x1FF - 0x040 + 1 = 0x1C0, or 448 registers.
constexpr u32 block_first = 0x040, block_last = 0x1FF;
static_assert(block_last < pica_reg_count, "the hashed block lies in the register file");

f64 system_now() {
    return plat::monotonic_seconds();
}

// What the debugging remembers between draws, apart from g_on and g_now. The test reset assigns a
// fresh one, so a new field needs a default initialiser to be reset too. Nothing here locks: draws
// must come from one thread at a time.
struct DebugState {
    PicaDebugSwitches sw{};
    f64 read_at = 0;  // when the switches were read: the dump delay counts from it
    // The frame signature.
    char sig[pica_sig_buffer_size] = {};
    // Characters in sig without the terminator. Zero also means there is no line to print when the
    // frame changes.
    u32 sig_len = 0;
    u32 sig_frame = 0;
    // Needed beside uni_frame, whose initial 0 would otherwise pass for a line already printed in
    // frame 0.
    bool uni_said = false;  // this frame's "frameuni" line
    u32 uni_frame = 0;
    bool tables_hashed = false;  // the tables' hash, kept while their generation stands
    u32 tables_generation = 0;
    u32 tables_hash = 0;
    // The draw statistic.
    u32 stat_keys[pica_drawstat_key_limit] = {};
    // Runs parallel to stat_keys. Only the first stat_used entries of both mean anything, so
    // setting stat_used to 0 empties the table.
    u32 stat_counts[pica_drawstat_key_limit] = {};
    int stat_used = 0;
    // Lets the first counted draw print at once, whatever the clock reads at that time.
    bool stat_printed = false;
    f64 stat_last = 0;
    // The dumps.
    u32 remaining = 0;
};
// Allocated once and never deleted, so no destructor takes the state away from a draw made while
// the process exits.
DebugState& S = *new DebugState;
f64 (*g_now)() = system_now;

// ---- FNV-1a

inline u32 fnv_bytes(u32 h, const u8* p, size_t n) {
    // The caller passes the hash so far, so calls chain: start from fnv_basis and feed each result
    // into the next call. The product wraps at 32 bits, as FNV needs.
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * fnv_prime;
    return h;
}

// Takes the word's lowest byte first by shifting, so the result doesn't depend on the host's byte
// order and equals fnv_bytes over the word stored little-endian.
inline u32 fnv_word(u32 h, u32 w) {
    for (int i = 0; i < 4; i++) h = (h ^ ((w >> (8 * i)) & 0xFF)) * fnv_prime;
    return h;
}

u32 fnv_words(u32 h, const u32* w, size_t n) {
    for (size_t i = 0; i < n; i++) h = fnv_word(h, w[i]);
    return h;
}

u32 fnv_floats(u32 h, const f32* f, size_t n) {
    for (size_t i = 0; i < n; i++) {
        u32 bits;
        // Hashes the bit pattern and not the value: 0 and -0 differ, and a NaN hashes like any
        // other number.
        std::memcpy(&bits, &f[i], 4);
        h = fnv_word(h, bits);
    }
    return h;
}

// ---- Text

struct Text {
    // A report is gathered here piece by piece and printed with one call. It goes out through
    // "%s", so a percent sign in it is not read as a format.
    std::string s;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void print() const { pica_printf("%s", s.c_str()); }
};

void Text::add(const char* format, ...) {
    // Room for the longest piece: a "box:" line of sentinels (1e30 printed
    // whole) runs near 500 characters.
    char line[1024];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole piece would have had, which can exceed the buffer;
    // the minimum keeps the append to the 1023 characters really written. A negative result is an
    // error and adds nothing.
    if (n > 0) s.append(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

// ---- Switches

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A number of one to eight significant digits (hex with an optional "0x"),
// at most 0xFFFFFFFF; *end is the first character after it.
bool parse_u32(const char* t, int base, u32* out, const char** end) {
    // The prefix is skipped only when a hex digit follows. A bare "0x" then reads as the number 0
    // ending at the x, which the callers refuse as trailing text.
    if (base == 16 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && is_hex(t[2])) t += 2;
    u64 v = 0;
    const char* p = t;
    for (;; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && is_hex(*p))
            d = (*p | 0x20) - 'a' + 10;
        else
            break;
        v = v * u64(base) + u64(d);
        // Checked after each digit: v was at most 0xFFFFFFFF before the step, so the 64-bit
        // product and sum can't overflow before the test sees them.
        if (v > 0xFFFFFFFFull) return false;
    }
    // No digit at all is a failure, so empty text and "-5" are refused. On any failure *out and
    // *end keep their old values.
    if (p == t) return false;
    *out = u32(v);
    *end = p;
    return true;
}

// The whole text as one number.
bool parse_whole(const char* t, int base, u32* out) {
    const char* end = nullptr;
    return parse_u32(t, base, out, &end) && *end == 0;
}

// The end is exclusive: "18000000" becomes 0x18000000 to 0x18000001, one address, and
// "18000000-18001000" reaches 0x18000FFF. The sum is made in 64 bits so that 0xFFFFFFFF still has
// an end past it. A range whose end is not above its start is accepted and matches nothing.
bool parse_range(const char* t, PicaDebugRange* out) {
    const char* end = nullptr;
    u32 from = 0, to = 0;
    if (!parse_u32(t, 16, &from, &end)) return false;
    if (*end == 0) {
        *out = {true, from, u64(from) + 1};
        return true;
    }
    if (*end != '-' || !parse_u32(end + 1, 16, &to, &end) || *end != 0) return false;
    *out = {true, from, to};
    return true;
}

// "first,last" or "first" of the uniforms c0-c95.
bool parse_uniforms(const char* t, u32* first, u32* last) {
    const char* end = nullptr;
    if (!parse_u32(t, 10, first, &end)) return false;
    *last = *first;
    if (*end == ',' && !parse_u32(end + 1, 10, last, &end)) return false;
    // The first number must name a real uniform, while the last is only cut down: "90,200" gives
    // c90 to c95, but "96" and "5,3" are refused.
    if (*end != 0 || *first > *last || *first >= pica_uniform_count) return false;
    *last = std::min(*last, pica_uniform_count - 1);
    return true;
}

// Splits off the next comma-separated field of *t (which moves past it).
std::string next_field(const char** t) {
    // After the last field *t rests on the terminator, so further calls return empty strings.
    // parse_drawdbg relies on this for the fields a user leaves out.
    const char* comma = std::strchr(*t, ',');
    std::string f = comma ? std::string(*t, size_t(comma - *t)) : std::string(*t);
    *t = comma ? comma + 1 : *t + std::strlen(*t);
    return f;
}

// Reads target, entry, delay and count. An empty field keeps the value the caller put in sw:
// ",,2.5" sets only the delay. A failure may come after some fields were written, so the caller
// must put all four back.
bool parse_drawdbg(const char* t, PicaDebugSwitches* sw) {
    const char* at = t;
    const std::string target = next_field(&at), entry = next_field(&at), delay = next_field(&at),
                      count = next_field(&at);
    if (*at != 0) return false;  // a fifth field
    if (!target.empty() && !parse_whole(target.c_str(), 16, &sw->target)) return false;
    // An entry of -1 stands for any shader; it is tested first because parse_whole takes no sign.
    if (entry == "-1") {
        sw->entry = -1;
    } else if (!entry.empty()) {
        u32 e = 0;
        if (!parse_whole(entry.c_str(), 16, &e)) return false;
        sw->entry = e;
    }
    if (!delay.empty()) {
        char* end = nullptr;
        const f64 d = std::strtod(delay.c_str(), &end);
        // strtod also accepts "inf" and "nan", which would make the delay test meaningless, so
        // only finite values from 0 up pass.
        if (end == delay.c_str() || *end != 0 || !std::isfinite(d) || d < 0) return false;
        sw->delay = d;
    }
    if (!count.empty() && !parse_whole(count.c_str(), 10, &sw->count)) return false;
    return true;
}

void say_bad(const char* name, const char* text, const char* what) {
    pica_printf("pica: %s=\"%s\" is not %s: the switch is off\n", name, text, what);
}

// Builds the switches from the environment. Those compared with nullptr go by presence alone, so a
// value of "0" turns them on as well. One whose text doesn't parse is reported, turned off and
// given its defaults back, so no half-read value remains.
PicaDebugSwitches read_switches() {
    PicaDebugSwitches sw{};
    sw.entry = -1;
    sw.count = pica_drawdbg_default_count;
    sw.framesig = plat::env_get("VXN_FRAMESIG") != nullptr;
    if (const char* t = plat::env_get("VXN_FRAMESIG_UNI")) {
        const char* end = nullptr;
        // "1a0,36" asks for entry 0x1A0 with draws of 36 vertices; without the comma the count
        // stays 0, which frameuni takes as any count.
        sw.frameuni = parse_u32(t, 16, &sw.frameuni_entry, &end) &&
                      (*end == 0 || (*end == ',' && parse_whole(end + 1, 10, &sw.frameuni_count)));
        if (!sw.frameuni) {
            say_bad("VXN_FRAMESIG_UNI", t, "a shader entry point in hex, or one with a comma and a vertex count");
            sw.frameuni_entry = sw.frameuni_count = 0;
        }
    }
    sw.drawstat = plat::env_get("VXN_DRAWSTAT") != nullptr;
    if (const char* t = plat::env_get("VXN_DRAWDBG")) {
        sw.drawdbg = parse_drawdbg(t, &sw);
        if (!sw.drawdbg) {
            say_bad("VXN_DRAWDBG", t,
                    "a target address and a shader entry point in hex, a delay in seconds and a count of draws, "
                    "separated by commas");
            sw.target = 0;
            sw.entry = -1;
            sw.delay = 0;
            sw.count = pica_drawdbg_default_count;
        }
    }
    const char* range_form = "a guest address in hex, or two joined by a dash";
    if (const char* t = plat::env_get("VXN_DRAWDBG_TEX"); t && !parse_range(t, &sw.tex)) {
        say_bad("VXN_DRAWDBG_TEX", t, range_form);
        sw.tex = {};
    }
    if (const char* t = plat::env_get("VXN_DRAWDBG_LIST"); t && !parse_range(t, &sw.list)) {
        say_bad("VXN_DRAWDBG_LIST", t, range_form);
        sw.list = {};
    }
    sw.box = plat::env_get("VXN_DRAWDBG_BOX") != nullptr;
    const char* uniform_form = "a uniform number, or the first and the last joined by a comma (0 to 95)";
    if (const char* t = plat::env_get("VXN_DRAWDBG_UNI")) {
        sw.box_uni = parse_uniforms(t, &sw.box_uni_first, &sw.box_uni_last);
        if (!sw.box_uni) {
            say_bad("VXN_DRAWDBG_UNI", t, uniform_form);
            sw.box_uni_first = sw.box_uni_last = 0;
        }
    }
    if (const char* t = plat::env_get("VXN_DRAWDBG_UNIL")) {
        sw.dump_uni = parse_uniforms(t, &sw.dump_uni_first, &sw.dump_uni_last);
        if (!sw.dump_uni) {
            say_bad("VXN_DRAWDBG_UNIL", t, uniform_form);
            sw.dump_uni_first = sw.dump_uni_last = 0;
        }
    }
    if (const char* t = plat::env_get("VXN_DRAWDBG_RAW")) {
        // An empty value is valid here: it turns the raw part on and leaves the count at its
        // default.
        sw.raw = !*t || parse_whole(t, 10, &sw.raw_count);
        if (!sw.raw) {
            say_bad("VXN_DRAWDBG_RAW", t, "a count of vertices");
            sw.raw_count = 0;
        }
    }
    sw.vs = plat::env_get("VXN_DRAWDBG_VS") != nullptr;
    // The draw front end marks draws only for a frame of VXN_SKIP_DUMP; the
    // number is read as the front end reads it, so that both agree on
    // whether there is one.
    if (const char* t = plat::env_get("VXN_SKIP_DUMP")) {
        char* end = nullptr;
        const u32 frame = u32(std::strtoull(t, &end, 10));
        sw.marks = end != t && frame != 0;
    }
    return sw;
}

// Reads the environment once, starts the dump delay and fills the budget of dumps. The texture,
// list, box, uniform, raw and shader switches get no bit, since they only narrow or shape dumps
// that VXN_DRAWDBG or a mark brings about.
u32 take_switches() {
    S.sw = read_switches();
    S.read_at = g_now();
    S.remaining = S.sw.count;
    u32 on = on_read;
    if (S.sw.framesig) on |= on_framesig;
    if (S.sw.drawstat) on |= on_drawstat;
    if (S.sw.drawdbg) on |= on_drawdbg;
    if (S.sw.marks) on |= on_marks;
    g_on = on;
    return on;
}

// ---- What a draw is

inline const u32* regs() {
    return pica_regs.reg;
}

inline u32 va_of(u32 reg) {
    // Address registers hold a physical address divided by 8: 0x03000000 * 8 is 0x18000000, the
    // start of VRAM, which is then translated to the guest's address.
    return pica_pa_to_va(regs()[reg] * 8);
}

inline f32 f24(u32 reg) {
    return pica_f24_to_f32(regs()[reg]);
}

u32 colour_address() {
    return va_of(pica_reg_colour_buffer);
}

u32 entry_point() {
    return regs()[pica_reg_vs_entry] & 0xFFFF;
}

// Attribute buffer i: its guest address (0 outside VRAM and FCRAM) and its
// bytes per vertex.
struct AttrBuffer {
    u32 address;
    u32 stride;
};

// Each loader has three registers: the offset from the shared base comes from the first and the
// stride from bits 16 to 23 of the third. With a base of 0x20100000, an offset of 0x1060 and a
// third word of 0x10100000, the buffer is at physical 0x20101060 with 16 bytes a vertex.
AttrBuffer attr_buffer(u32 i) {
    const u32* r = regs();
    const u32 pa = r[pica_reg_attr_base] * 8 + r[pica_reg_loader_first + 3 * i];
    return {pica_pa_to_va(pa), (r[pica_reg_loader_first + 3 * i + 2] >> 16) & 0xFF};
}

// The bytes of vertex u of a buffer, or null when they would run past the
// top of guest memory.
const u8* vertex_bytes(const AttrBuffer& b, u32 u) {
    return guest_mem_range(b.address + u * b.stride, b.stride);
}

// The hash of a buffer's bytes over the vertices of the fetch list.
u32 hash_vertices(u32 h, const AttrBuffer& b, const PicaDrawList& list) {
    // Follows the order of the fetch list, so the order counts as well as the bytes. A vertex past
    // the top of guest memory adds nothing.
    for (u32 j = 0; j < list.unique; j++)
        if (const u8* p = vertex_bytes(b, list.fetch[j])) h = fnv_bytes(h, p, b.stride);
    return h;
}

// ---- The frame signature

u32 tables_hash() {
    // Hashing every table for each draw would be slow, so the result is kept until the generation
    // changes. Code that writes the tables must change the generation, or signatures go on showing
    // the old hash.
    if (S.tables_hashed && S.tables_generation == pica_tables.generation) return S.tables_hash;
    u32 h = fnv_words(fnv_basis, &pica_tables.lighting[0][0], pica_light_table_count * pica_light_table_size);
    h = fnv_words(h, pica_tables.fog, pica_fog_table_size);
    S.tables_hashed = true;
    S.tables_generation = pica_tables.generation;
    S.tables_hash = h;
    return h;
}

void frameuni(u32 frame, u32 n) {
    const PicaDebugSwitches& sw = S.sw;
    // One line a frame, from the first draw that matches. Draws turned away below leave uni_said
    // alone, so a later one in the frame can still match.
    if (S.uni_said && S.uni_frame == frame) return;
    if (entry_point() != sw.frameuni_entry || (sw.frameuni_count && n != sw.frameuni_count)) return;
    S.uni_said = true;
    S.uni_frame = frame;
    Text t;
    t.add("frameuni %u: tex %08x %08x %08x", frame, va_of(reg_tex0_address), va_of(reg_tex1_address),
          va_of(reg_tex2_address));
    for (u32 c = 0; c < pica_uniform_count; c++) {
        const f32* v = pica_shader.uniforms[c].c;
        t.add(" c%u=%g,%g,%g,%g", c, f64(v[0]), f64(v[1]), f64(v[2]), f64(v[3]));
    }
    t.add("\n");
    t.print();
}

void frame_signature(u32 n) {
    const u32 frame = pica_draw_gpu().game_frame();
    // A frame's line is printed by the first draw of another frame, as nothing here is told when a
    // frame ends; the latest frame stays in the buffer until then.
    if (frame != S.sig_frame) {
        if (S.sig_len) pica_printf("framesig %u:%s\n", S.sig_frame, S.sig);
        S.sig_len = 0;
        S.sig[0] = 0;
        S.sig_frame = frame;
    }
    // Once the buffer is nearly full, the frame's remaining draws are left out and none of their
    // hashes are computed.
    if (S.sig_len <= sig_append_limit) {
        const u32* r = regs();
        const u32 u = fnv_floats(fnv_basis, &pica_shader.uniforms[0].c[0], pica_uniform_count * 4);
        u32 look = fnv_basis;
        for (u32 reg : look_regs) look = fnv_word(look, r[reg]);
        const u32 block = fnv_words(fnv_basis, &r[block_first], block_last - block_first + 1);
        const u32 tables = tables_hash();
        const PicaDrawList& list = pica_draw_list();
        // Each buffer's place enters the hash (nothing of one outside VRAM
        // and FCRAM), then its bytes. A buffer at offset 0 from the base is
        // hashed too: a game that keeps its vertices there would otherwise
        // see none of them moved.
        u32 v = fnv_basis;
        for (u32 i = 0; i < attr_buffers_hashed; i++) {
            const AttrBuffer b = attr_buffer(i);
            // The address goes in as one whole word, unlike fnv_word's four bytes; swapping one
            // for the other would change every signature. An address of 0 still multiplies the
            // hash, so an unusable buffer keeps its place in the sequence.
            v = (v ^ b.address) * fnv_prime;
            if (b.address && b.stride) v = hash_vertices(v, b, list);
        }
        // The first field is bits 12 to 23 of the colour buffer's address: 0x1F0E6000 prints as
        // e6. Then come the entry point, texture 0, the vertex count and the five hashes:
        // uniforms, look, block, tables and vertices.
        const int k = std::snprintf(S.sig + S.sig_len, pica_sig_buffer_size - S.sig_len,
                                    " %x/%x/%x/%u/%08x/%08x/%08x/%08x/%08x", (colour_address() >> 12) & 0xFFF,
                                    entry_point(), va_of(reg_tex0_address), n, u, look, block, tables, v);
        // snprintf returns the uncut length, so the minimum keeps sig_len on the terminator even
        // if an entry was cut short.
        if (k > 0) S.sig_len = std::min(S.sig_len + u32(k), pica_sig_buffer_size - 1);
    }
    if (S.sw.frameuni) frameuni(frame, n);
}

// ---- The draw statistic

void draw_statistic() {
    // Packs three things into one word: the top byte of the list's address, the geometry mode in
    // bits 20 and 21, and the entry point in the low 16. A list at 0x14003000 with mode 0 and
    // entry 0x1A gives 0x1400001A, printed as 14/0/1a.
    const u32 key = (pica_list_addr & 0xFF000000) | ((regs()[reg_gs_mode] & 3) << 20) | entry_point();
    int at = 0;
    while (at < S.stat_used && S.stat_keys[at] != key) at++;
    if (at < S.stat_used) {
        S.stat_counts[at]++;
    } else if (S.stat_used < pica_drawstat_key_limit) {
        // With the table full, a new key goes uncounted until the next print empties it; keys
        // already there keep counting.
        S.stat_keys[S.stat_used] = key;
        S.stat_counts[S.stat_used++] = 1;
    }
    const f64 now = g_now();
    // Tested only when a draw arrives, so 0.1 s is the least time between lines and not a fixed
    // beat. The counts build up over the draws that return here.
    if (S.stat_printed && now - S.stat_last < drawstat_period) return;
    S.stat_printed = true;
    S.stat_last = now;
    Text t;
    t.add("drawstat:");
    for (int i = 0; i < S.stat_used; i++)
        t.add(" %02x/%x/%x:%u", S.stat_keys[i] >> 24, (S.stat_keys[i] >> 20) & 3, S.stat_keys[i] & 0xFFFF,
              S.stat_counts[i]);
    t.add("\n");
    t.print();
    S.stat_used = 0;
}

// ---- The draw dumps

bool in_range(const PicaDebugRange& range, u32 address) {
    return address >= range.from && u64(address) < range.to;
}

bool chosen(u32 on) {
    // A marked draw passes over every filter below and the budget, though the delay in draw_dump
    // still holds it back.
    if ((on & on_marks) && pica_draw_dump_marked()) return true;
    const PicaDebugSwitches& sw = S.sw;
    if (!(on & on_drawdbg) || S.remaining < 1) return false;
    // A target of 0 means any colour buffer.
    if (sw.target && sw.target != colour_address()) return false;
    if (sw.entry != -1 && sw.entry != i64(entry_point())) return false;
    // One texture unit inside the range is enough, and the test doesn't ask whether that unit is
    // enabled.
    if (sw.tex.on && !in_range(sw.tex, va_of(reg_tex0_address)) && !in_range(sw.tex, va_of(reg_tex1_address)) &&
        !in_range(sw.tex, va_of(reg_tex2_address)))
        return false;
    if (sw.list.on && !in_range(sw.list, pica_list_addr)) return false;
    return true;
}

// The format must take one %u and then four floating-point values, in that order.
void add_uniform(Text* t, const char* format, u32 c) {
    const f32* v = pica_shader.uniforms[c].c;
    t->add(format, c, f64(v[0]), f64(v[1]), f64(v[2]), f64(v[3]));
}

// Prints the draw's extent after the divide by w, then the model's extent before shading. It reads
// the shaded vertices, so it may be called only for a draw that was shaded.
void box_line(u32 n) {
    const u32* r = regs();
    const PicaDrawList& list = pica_draw_list();
    f32 x0 = sentinel, x1 = -sentinel, y0 = sentinel, y1 = -sentinel, w0 = sentinel, w1 = -sentinel;
    f32 z0 = sentinel, z1 = -sentinel;
    for (u32 i = 0; i < n; i++) {
        const f32* p = list.shaded[list.index[i]].pos;
        // Written as a negated "greater than" so that a NaN w is skipped too. A negative w of
        // enough size is kept.
        if (!(std::fabs(p[3]) > w_floor)) continue;
        // A position of (1, -2, 0.5, 2) counts as x 0.5, y -1 and z 0.25.
        const f32 x = p[0] / p[3], y = p[1] / p[3], z = p[2] / p[3];
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
        z0 = std::min(z0, z), z1 = std::max(z1, z);
        w0 = std::min(w0, p[3]), w1 = std::max(w1, p[3]);
    }
    Text t;
    t.add(
        "box: tgt=%08x entry=%x n=%u tex0=%08x box=[%.2f %.2f]-[%.2f %.2f] w=[%.1f %.1f] blend=%x depth=%x "
        "z/w=[%.6f %.6f] map %x scale %g offset %g dfmt %x\n",
        colour_address(), entry_point(), n, va_of(reg_tex0_address), f64(x0), f64(y0), f64(x1), f64(y1), f64(w0),
        f64(w1), r[reg_colour_op], r[pica_reg_depth_colour_mask], f64(z0), f64(z1), r[reg_w_buffer],
        f64(f24(reg_depth_scale)), f64(f24(reg_depth_offset)), r[pica_reg_depth_format]);
    if (S.sw.box_uni)
        for (u32 c = S.sw.box_uni_first; c <= S.sw.box_uni_last; c++) add_uniform(&t, "box:   c%u=(%g %g %g %g)\n", c);
    // The model's extent: the first three floats of each vertex of buffer 0.
    const AttrBuffer b = attr_buffer(0);
    const u32 format = r[pica_reg_attr_format_low] & 0xF;
    // The low two bits give the type, 3 being float, and the next two the component count less
    // one. 0xB has 3 and 2, three floats, and passes; 0x7 has 3 and 1, two floats, and leaves the
    // model's range at its sentinels.
    const bool floats3 = (format & 3) == 3 && (format >> 2) >= 2;
    f32 lo[3] = {sentinel, sentinel, sentinel}, hi[3] = {-sentinel, -sentinel, -sentinel};
    if (floats3 && b.stride && b.address) {
        for (u32 j = 0; j < list.unique; j++) {
            // Asks for the 12 bytes read below rather than the stride, which may be smaller.
            const u8* p = guest_mem_range(b.address + list.fetch[j] * b.stride, 12);
            if (!p) continue;
            f32 xyz[3];
            std::memcpy(xyz, p, sizeof xyz);
            for (int k = 0; k < 3; k++) lo[k] = std::min(lo[k], xyz[k]), hi[k] = std::max(hi[k], xyz[k]);
        }
    }
    t.add("box:   model x[%.2f %.2f] y[%.2f %.2f] z[%.2f %.2f] stride=%u fmt=%x\n", f64(lo[0]), f64(hi[0]), f64(lo[1]),
          f64(hi[1]), f64(lo[2]), f64(hi[2]), b.stride, format);
    t.print();
}

void dump(u32 n, u32 topology, int shaded) {
    const u32* r = regs();
    const PicaDrawList& list = pica_draw_list();
    const PicaDebugSwitches& sw = S.sw;
    Text t;
    // A draw may have fewer than three vertices; the missing indices print as 0 instead of being
    // read from beyond the draw's part of the list.
    auto idx = [&](u32 i) { return i < n ? list.index[i] : 0u; };
    t.add("drawdbg: n=%u topo=%d nattr=%u entry=%x idx[0..2]=%u,%u,%u\n", n, int(topology), u32(pica_vtx_attr_count()),
          entry_point(), idx(0), idx(1), idx(2));
    t.add(
        "    tex1 dim=%x addr=%08x fmt=%x param=%x lod=%x  tex2 dim=%x addr=%08x fmt=%x param=%x lod=%x  t0 param=%x "
        "lod=%x\n",
        r[0x092], va_of(reg_tex1_address), r[0x096], r[0x093], r[0x094], r[0x09A], va_of(reg_tex2_address), r[0x09E],
        r[0x09B], r[0x09C], r[0x083], r[0x084]);
    t.add(
        "    regs cull=%x vp=%x,%x scissor=%x tex=%x t0 dim=%x addr=%x fmt=%x blend=%x/%x alpha=%x stencil=%x "
        "depth=%x lighting=%x tev0=%x,%x,%x,%x dscale=%x dofs=%x wbuf=%x\n",
        r[reg_cull], r[pica_reg_viewport_half_w], r[pica_reg_viewport_half_h], r[0x065], r[pica_reg_tex_enable],
        r[0x082], r[reg_tex0_address], r[0x08E], r[reg_colour_op], r[reg_colour_op + 1], r[0x104],
        r[pica_reg_stencil_test], r[pica_reg_depth_colour_mask], r[0x08F], r[0x0C0], r[0x0C1], r[0x0C2], r[0x0C3],
        r[reg_depth_scale], r[reg_depth_offset], r[reg_w_buffer]);
    t.add("    tev");
    // The stages are listed because their registers aren't evenly spaced: they step by 8 up to
    // 0x0D8 and then jump to 0x0F0.
    for (u32 stage : {0x0C0u, 0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u})
        t.add(" [%x %x %x %x %x]", r[stage], r[stage + 1], r[stage + 2], r[stage + 3], r[stage + 4]);
    t.add(" buf=%x lightcfg=%x,%x,%x,%x lutsel=%x,%x,%x nlights=%x\n", r[0x0E0], r[0x1C3], r[0x1C4], r[0x1C6], r[0x1D0],
          r[0x1D1], r[0x1D2], r[0x1D3], r[0x1C2]);
    t.add("    attr base=%x fmt=%x,%x", r[pica_reg_attr_base], r[pica_reg_attr_format_low],
          r[pica_reg_attr_format_high]);
    for (u32 i = 0; i < 4; i++) {
        const u32 l = pica_reg_loader_first + 3 * i;
        t.add(" buf%u=[%x %x %x]", i, r[l], r[l + 1], r[l + 2]);
    }
    t.add(" ib=%x first=%x vsin=%x perm=%x,%x scissor=%x,%x vpxy=%x imm_attrs=%x fb=%x,%x,%x,%x\n",
          r[pica_reg_index_buffer], r[pica_reg_vertex_offset], r[0x2B9], r[pica_reg_vs_input_map_low],
          r[pica_reg_vs_input_map_high], r[0x066], r[0x067], r[0x068], r[pica_reg_imm_attr_count],
          r[pica_reg_depth_buffer], r[pica_reg_colour_buffer], r[pica_reg_fb_size], r[pica_reg_colour_format]);
    if (sw.dump_uni) {
        t.add("    uni:");
        for (u32 c = sw.dump_uni_first; c <= sw.dump_uni_last; c++) add_uniform(&t, " c%u=(%g %g %g %g)", c);
        t.add("\n");
    }
    if (sw.raw) {
        const AttrBuffer b = attr_buffer(0);
        // A stride of 0 leaves no bytes to hash, so the line shows the bare basis, 811c9dc5.
        const u32 h = b.stride ? hash_vertices(fnv_basis, b, list) : fnv_basis;
        t.add("    raw: vbase=%08x stride=%u nv=%u hash=%08x\n", b.address, b.stride, list.unique, h);
        for (u32 j = 0; j < std::min(sw.raw_count, list.unique); j++) {
            t.add("    raw[%u]:", list.fetch[j]);
            if (const u8* p = vertex_bytes(b, list.fetch[j])) {
                // Prints whole words only: a stride of 14 shows three words and leaves out the
                // last two bytes.
                for (u32 k = 0; k + 4 <= b.stride; k += 4) {
                    u32 w;
                    std::memcpy(&w, p + k, 4);
                    t.add(" %08x", w);
                }
            } else {
                t.add(" beyond guest memory");
            }
            t.add("\n");
        }
    }
    if (sw.vs) {
        const u32 entry = entry_point();
        t.add("    vs@%x:", entry);
        // The entry is a 16-bit value and may lie near or past the end of the program, so the
        // index wraps instead of running off the array.
        for (u32 k = 0; k < vs_words_shown; k++) t.add(" %08x", pica_shader.program[(entry + k) % pica_program_words]);
        t.add("\n    swz10-17:");
        for (u32 d = 0x10; d <= 0x17; d++) t.add(" %08x", pica_shader.descriptors[d]);
        const f32* c8 = pica_shader.uniforms[8].c;
        const f32* c9 = pica_shader.uniforms[9].c;
        t.add("\n    cf8-9: (%g %g %g %g) (%g %g %g %g)", f64(c8[0]), f64(c8[1]), f64(c8[2]), f64(c8[3]), f64(c9[0]),
              f64(c9[1]), f64(c9[2]), f64(c9[3]));
        t.add("\n    cf0-7:");
        for (u32 c = 0; c < 8; c++) {
            const f32* v = pica_shader.uniforms[c].c;
            t.add(" (%g %g %g %g)", f64(v[0]), f64(v[1]), f64(v[2]), f64(v[3]));
        }
        t.add(" outmap=%x,%x,%x outmask=%x\n", r[pica_reg_output_map], r[pica_reg_output_map + 1],
              r[pica_reg_output_map + 2], r[pica_reg_vs_output_mask]);
    }
    if (shaded) {
        for (u32 i = 0; i < std::min(n, 3u); i++) {
            const PicaVertex& v = list.shaded[list.index[i]];
            t.add("    pos %g %g %g %g col %g %g %g %g uv %g %g\n", f64(v.pos[0]), f64(v.pos[1]), f64(v.pos[2]),
                  f64(v.pos[3]), f64(v.colour[0]), f64(v.colour[1]), f64(v.colour[2]), f64(v.colour[3]), f64(v.tc0[0]),
                  f64(v.tc0[1]));
        }
    }
    t.print();
}

void draw_dump(u32 on, u32 n, u32 topology, int shaded) {
    if (!chosen(on)) return;
    // Draws that come before the delay is over return here without using up the budget.
    if (S.sw.delay > 0 && g_now() - S.read_at < S.sw.delay) return;
    // A draw that wasn't shaded gets the long dump even with the box switch on, as it has no
    // positions to measure.
    if (S.sw.box && shaded)
        box_line(n);
    else
        dump(n, topology, shaded);
    // Marked draws can arrive with the budget already at 0; without the test the count would wrap
    // and open it again for everything.
    if (S.remaining) S.remaining--;
}

// Everything a draw does once some switch is on.
__attribute__((noinline)) void debug_draw(u32 on, u32 n, u32 topology, int shaded) {
    // The front end never passes more; the lists hold no more.
    n = std::min(n, pica_draw_vertex_limit);
    if (on & on_framesig) frame_signature(n);
    if (on & on_drawstat) draw_statistic();
    if (on & (on_drawdbg | on_marks)) draw_dump(on, n, topology, shaded);
}

}  // namespace

// Called for each draw. With no switch on, it costs one load and one compare after the first call,
// which reads the environment.
void pica_draw_debug(u32 count, u32 topology, int shaded) {
    u32 on = g_on;
    if (on == on_read) [[likely]]
        return;
    if (on == 0) on = take_switches();
    // Tested again because the read just above may have found every switch off.
    if (on != on_read) debug_draw(on, count, topology, shaded);
}

const PicaDebugSwitches& pica_debug_switches() {
    // Reading the switches here counts as the first read, so the dump delay starts now and not at
    // the first draw.
    if (g_on == 0) take_switches();
    return S.sw;
}

void pica_debug_set_clock(f64 (*now)()) {
    // Null puts the system clock back. Set the clock before the switches are read, as read_at is
    // taken from it and later times are compared with that.
    g_now = now ? now : system_now;
}

void pica_debug_test_reset() {
    // Makes the next draw, or the next call for the switches, read the environment again. A clock
    // set by pica_debug_set_clock stays in place.
    g_on = 0;
    S = DebugState{};
}
