/*
 * Runs PICA command lists: each command is decoded into register writes, which land in the shared
 * register file and start draws. pica_run_list holds the list mutex for the whole run while
 * run_commands walks the buffer; write_reg takes one value through the hooks, the logs, the store
 * and its side effects, and run_draw follows a write to a draw register. A write to a jump
 * register leaves its channel in g_run.pending_jump, which take_jump turns into the next buffer to
 * read. The hooks in g_calls do nothing until pica_set_calls registers others. Debug switches come
 * from the environment and are read once, at first use.
 */
#include "gpu/pica/pica_list.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/switches.h"
#include "platform/system.h"

std::mutex pica_list_mutex;
// Guest address of the buffer being read: set at the list's start and again at each jump taken, so
// that an offset into the current buffer can be reported as an address.
u32 pica_list_addr = 0;
// The highest fade that wide_probe_fade has answered; run_draw only ever raises it.
f32 pica_frame_fade = 0;
std::atomic<u64> pica_list_ns{0};

namespace {

// ---- The calls upward, each doing nothing until registered

void no_draw(int) {}
bool no_hw() {
    return false;
}
bool no_picture() {
    return false;
}
void nothing() {}
int none() {
    return 0;
}
u32 same_value(u32, u32 value) {
    return value;
}
void no_jump_record(u32, u32) {}
const u8* no_jump_copy(u32, u32) {
    return nullptr;
}
void no_record(u32, u32, u32) {}
void no_seq(u32, u32) {}
f32 no_fade(int) {
    return 0;
}

// touch_recording is a pointer that write_reg reads through at each write, so its default needs a
// real zero to point at.
constexpr i32 flag_clear = 0;

constexpr PicaCalls default_calls = {
    .draw = no_draw,
    .draw_flush = nothing,
    .hw_select = no_hw,
    .hw_end_list = nothing,
    .fi_picture_active = no_picture,
    .fi_redirect_reg = same_value,
    .fi_record_jump = no_jump_record,
    .fi_jump_copy = no_jump_copy,
    .fi_blend_draw = no_draw,
    .fi_restore_uniforms = nothing,
    .touch_recording = &flag_clear,
    .touch_record = no_record,
    .touch_abandon = nothing,
    .touch_draw = no_draw,
    .seq_write = no_seq,
    .order_draw = nothing,
    .own_draws_active = none,
    .eye_skip_draw = none,
    .under_dim = no_draw,
    .wide_probe_fade = no_fade,
};

PicaCalls g_calls = default_calls;

// A null entry becomes the default, which lets the register path call through the table without
// testing for null.
template <typename T>
void keep_or_default(T& entry, T given, T fallback) {
    entry = given ? given : fallback;
}

// ---- Debug switches and the run's counters

f64 default_clock() {
    return plat::monotonic_seconds();
}

struct Switches {
    bool list_read = false;  // the list runner's, read at the first list run
    bool listlog = false;
    i64 dump_list = -1;    // VXN_PICA_DUMP
    f64 dump_at = 0;       // VXN_PICA_DUMP_AT, spent once used
    f64 dump_at_from = 0;  // the first list run's time
    bool fb_on = false;    // VXN_PICA_DUMP_FB
    u32 fb_low = 0, fb_high = 0;
    bool jump_on = false;  // VXN_PICA_DUMP_JUMP
    u32 jump_low = 0, jump_high = 0;
    f64 jump_after = 0;  // the moment from which jumps are dumped
    i64 jump_count = 4;
    int reglog_count = -1;  // -1 until read at the first register write
    u32 reglog[pica_reglog_limit] = {};
    bool tests_read = false;  // read at the first draw
    bool test_fog = false;
    bool test_stencil = false;
};

// What the runs leave behind. The counts and noted flags last over all lists; dump and
// pending_jump belong to one list, and pica_run_list ends with the file closed and the channel at
// -1.
struct Run {
    // The jump channel (0 or 1) whose register was just written, or -1 for none.
    int pending_jump = -1;
    int refusal_lines = 0;
    int overrun_lines = 0;
    u32 fb_dumps = 0;
    std::FILE* dump = nullptr;
    bool noted_fog = false, noted_gas = false, noted_stencil = false;
    bool noted_proc_reg = false, noted_proc_draw = false;
};

Switches g_sw;
Run g_run;
// The lists and draws run so far: counted on the list thread, read by the
// statistics on the main thread while lists run.
std::atomic<u32> g_lists{0}, g_draws{0};
// The logic operations said to be drawn as a copy (a bit each).
std::atomic<u32> g_logic_ops_noted{0};
f64 (*g_clock)() = default_clock;

// "lo[-hi]" in hexadecimal; hi defaults to lo + 1. Returns the text after it.
const char* parse_range(const char* text, u32* low, u32* high) {
    char* end = nullptr;
    *low = u32(std::strtoul(text, &end, 16));
    *high = *low + 1;
    if (*end == '-') *high = u32(std::strtoul(end + 1, &end, 16));
    return end;
}

void switch_refused(const char* name, f64 low, f64 high) {
    pica_printf("pica: %s\n", plat::switch_refusal(name, plat::env_get(name), low, high).c_str());
}

void read_list_switches() {
    if (g_sw.list_read) return;
    g_sw.list_read = true;
    // One reading of the clock serves both delays, so VXN_PICA_DUMP_AT and the jump delay count
    // from the same moment, the first list run.
    const f64 now = g_clock();
    g_sw.listlog = plat::env_get("VXN_PICA_LISTLOG") != nullptr;
    // A list number and seconds: a refused value keeps the switch off.
    f64 n = 0;
    switch (plat::switch_number("VXN_PICA_DUMP", 0, 4294967295.0, true, &n)) {
    case plat::SwitchNumber::Read: g_sw.dump_list = i64(n); break;
    case plat::SwitchNumber::Refused: switch_refused("VXN_PICA_DUMP", 0, 4294967295.0); break;
    case plat::SwitchNumber::Unset: break;
    }
    switch (plat::switch_number("VXN_PICA_DUMP_AT", 0, 1e7, false, &n)) {
    case plat::SwitchNumber::Read: g_sw.dump_at = n; break;
    case plat::SwitchNumber::Refused: switch_refused("VXN_PICA_DUMP_AT", 0, 1e7); break;
    case plat::SwitchNumber::Unset: break;
    }
    g_sw.dump_at_from = now;
    if (const char* v = plat::env_get("VXN_PICA_DUMP_FB")) {
        g_sw.fb_on = true;
        parse_range(v, &g_sw.fb_low, &g_sw.fb_high);
    }
    // The form is "lo[-hi][,seconds[,count]]". For example "100-200,5,2" dumps jumps to 0x100 up
    // to 0x1FF, starting 5 seconds after the first list run, and opens at most two files. Without
    // a count the default of 4 stays.
    if (const char* v = plat::env_get("VXN_PICA_DUMP_JUMP")) {
        g_sw.jump_on = true;
        const char* rest = parse_range(v, &g_sw.jump_low, &g_sw.jump_high);
        f64 delay = 0;
        if (*rest == ',') {
            char* end = nullptr;
            delay = std::strtod(rest + 1, &end);
            if (*end == ',') g_sw.jump_count = std::strtoll(end + 1, nullptr, 10);
        }
        g_sw.jump_after = now + delay;
    }
}

void read_reglog() {
    g_sw.reglog_count = 0;
    const char* p = plat::env_get("VXN_PICA_REGLOG");
    // Hexadecimal register numbers with one separator between them: "80,a0" gives two entries,
    // while "80,,a0" stops at the second comma, where no number starts. Entries beyond
    // pica_reglog_limit are not read.
    while (p && *p && g_sw.reglog_count < pica_reglog_limit) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(p, &end, 16);
        if (end == p) break;
        g_sw.reglog[g_sw.reglog_count++] = u32(id);
        p = *end ? end + 1 : end;  // any one separator
    }
}

void read_test_switches() {
    if (g_sw.tests_read) return;
    g_sw.tests_read = true;
    g_sw.test_fog = plat::env_get("VXN_TEST_FOG") != nullptr;
    g_sw.test_stencil = plat::env_get("VXN_TEST_STENCIL") != nullptr;
    // The table is filled once here, whereas run_draw sets the fog registers anew for each draw it
    // applies to. The generation goes up along with the change of contents.
    if (g_sw.test_fog) {
        for (u32 i = 0; i + 1 < pica_fog_table_size; i++) pica_tables.fog[i] = 0xFFE000;
        pica_tables.fog[pica_fog_table_size - 1] = 0xFFF801;
        pica_tables.generation++;
    }
}

// ---- Dumps

std::FILE* open_dump(const char* name) {
    return std::fopen(name, "w");
}

// The register holds the physical address divided by 8: 0x03000000 stands for 0x18000000, which is
// then mapped to the guest address.
u32 colour_buffer_va(u32 value) {
    return pica_pa_to_va((value * 8) & 0x7FFFFFF8);
}

// Whether the list (parameters only, no jumps) sets a colour buffer in the
// dump range: the guest address found, or 0.
u32 scan_for_colour_buffer(const u8* bytes, u32 size) {
    u64 p = 0;
    // Walks the commands as run_commands does, but only looks at them. The offset is 64 bits wide
    // so that adding a command's length cannot wrap for a size near the top of the u32 range.
    while (p + 8 <= size) {
        u32 header;
        std::memcpy(&header, bytes + p + 4, 4);
        const u32 n = header >> 20 & 0xFF;
        if (p + 8 + 4 * u64(n) > size) break;
        const u32 reg = header & 0xFFFF;
        const bool consecutive = header >> 31;
        for (u32 k = 0; k <= n; k++) {
            if ((consecutive ? reg + k : reg) != pica_reg_colour_buffer) continue;
            u32 value;
            // A command's first value lies before its header and the rest after it: k = 0 reads at
            // p, k = 1 at p + 8, k = 2 at p + 12.
            std::memcpy(&value, bytes + p + (k == 0 ? 0 : 4 + 4 * u64(k)), 4);
            const u32 va = colour_buffer_va(value);
            if (va >= g_sw.fb_low && va < g_sw.fb_high) return va;
        }
        // Commands start on 8-byte boundaries, so an odd number of extra parameters is followed by
        // 4 bytes of padding: n = 1 takes 16 bytes, n = 2 also 16, n = 3 takes 24.
        p += 8 + 4 * u64(n) + ((n & 1) << 2);
    }
    return 0;
}

// Three triggers tried in turn: the list number, the elapsed time, then a colour buffer in range.
// A list has one dump file at most, so a later trigger is skipped once an earlier one has opened
// it.
void open_list_dumps(u32 list, const u8* bytes, u32 size) {
    if (g_sw.dump_list >= 0 && i64(list) == g_sw.dump_list) g_run.dump = open_dump("pica_dump.txt");
    if (!g_run.dump && g_sw.dump_at > 0 && g_clock() - g_sw.dump_at_from >= g_sw.dump_at) {
        // Spent before the file is opened, so a failed open is not tried again at each following
        // list.
        g_sw.dump_at = 0;
        g_run.dump = open_dump("pica_dump.txt");
        if (g_run.dump) pica_printf("pica: dumping list %u\n", list);
    }
    if (!g_run.dump && g_sw.fb_on && g_run.fb_dumps < pica_fb_dump_limit && size >= 8) {
        const u32 va = scan_for_colour_buffer(bytes, size);
        if (va) {
            char name[64];
            std::snprintf(name, sizeof name, "pica_dump_fb_%u.txt", list);
            g_run.dump = open_dump(name);
            if (g_run.dump) {
                g_run.fb_dumps++;
                // The list has not run yet, so these are the register values left by what came
                // before it. The dump itself holds only writes, and a reader needs the starting
                // state for registers the list does not set.
                const u32* r = pica_regs.reg;
                std::fprintf(g_run.dump, "# at start: 2ba %08x 11e %08x 11d %08x 1c5..: lists before %u\n",
                             r[pica_reg_vs_entry], r[pica_reg_fb_size], r[pica_reg_colour_buffer], list);
                pica_printf("pica: dumping list %u (color buffer %08lx)\n", list, static_cast<unsigned long>(va));
            }
        }
    }
}

void jump_dump(u32 list, u32 target, u32 size) {
    // Opens a file only when the list has none yet, so such a dump starts in the middle of the
    // list, at the jump. The count goes down only for a file that was really opened.
    if (!g_run.dump && g_sw.jump_on && target >= g_sw.jump_low && target < g_sw.jump_high && g_sw.jump_count >= 1 &&
        g_clock() >= g_sw.jump_after) {
        char name[64];
        std::snprintf(name, sizeof name, "pica_dump_jump_%u.txt", list);
        g_run.dump = open_dump(name);
        if (g_run.dump) g_sw.jump_count--;
    }
    if (g_run.dump) std::fprintf(g_run.dump, "# jump to %08x size %x\n", target, size);
}

// ---- Lines limited over the whole run

void overrun_line(u32 list, u32 at, u32 n) {
    if (g_run.overrun_lines >= pica_refusal_line_limit) return;
    g_run.overrun_lines++;
    pica_printf(
        "pica: list %u: the command at %08x has %u more parameters than the list holds: the list stops there%s\n", list,
        at, n, g_run.overrun_lines == pica_refusal_line_limit ? " (no more of these)" : "");
}

// ---- The draw

constexpr u32 top_viewport_half_h = 0x469000;  // 200.0 as float24

void first_draw_notes(u32 list) {
    const u32* r = pica_regs.reg;
    const u32 fog_mode = r[pica_reg_fog_mode] & 7;
    const char* what = nullptr;
    // The cases exclude one another: a draw with both fog and stencil is noted for fog alone, and
    // stencil is first noted at a draw whose fog mode is neither 5 nor 7.
    if (fog_mode == 5) {
        if (!g_run.noted_fog) what = "fog";
        g_run.noted_fog = true;
    } else if (fog_mode == 7) {
        if (!g_run.noted_gas) what = "gas (not implemented)";
        g_run.noted_gas = true;
    } else if ((r[pica_reg_stencil_test] & 1) && (r[pica_reg_depth_format] & 3) == 3) {
        if (!g_run.noted_stencil) what = "stencil";
        g_run.noted_stencil = true;
    }
    if (what)
        pica_printf("pica: first draw with %s, list %u, color buffer %08x, 0x0E0=%08x 0x105=%08x 0x106=%08x\n", what,
                    list, r[pica_reg_colour_buffer] * 8, r[pica_reg_fog_mode], r[pica_reg_stencil_test],
                    r[pica_reg_stencil_op]);
    if ((r[pica_reg_tex_enable] >> 10 & 1) && !g_run.noted_proc_draw) {
        g_run.noted_proc_draw = true;
        pica_printf(
            "pica: first draw with a procedural texture (not implemented), list %u, color buffer %08x, 0x080=%08x "
            "0x0A8=%08x\n",
            list, r[pica_reg_colour_buffer] * 8, r[pica_reg_tex_enable], r[pica_reg_proc_tex_first]);
    }
}

void run_draw(int indexed) {
    u32* r = pica_regs.reg;
    const PicaCalls& c = g_calls;
    // Comes before the test switches change any register, so the notes tell of what the list
    // itself asked for and not of forced fog or stencil. g_lists already counts the running list,
    // so it is that list's number.
    first_draw_notes(g_lists.load(std::memory_order_relaxed));
    read_test_switches();
    const bool tests = g_sw.test_fog || g_sw.test_stencil;
    // The guest's own values, put back after the draw. Later writes with a partial mask merge into
    // the stored value, so a test value left behind would mix into them.
    const u32 saved[4] = {r[pica_reg_fog_mode], r[pica_reg_fog_colour], r[pica_reg_stencil_test],
                          r[pica_reg_stencil_op]};
    if (g_sw.test_fog && (r[pica_reg_depth_colour_mask] & 1)) {
        r[pica_reg_fog_colour] = 0x0000FF;
        r[pica_reg_fog_mode] = (r[pica_reg_fog_mode] & ~7u) | 5;
    }
    if (g_sw.test_stencil) {
        r[pica_reg_stencil_test] = 0xFF00FF21;
        r[pica_reg_stencil_op] = 0x00000300;
    }
    c.order_draw();
    c.touch_draw(indexed);
    // Only untextured draws of six vertices with a viewport half height of 200 are probed, and
    // none while an interpolated picture or the program's own draws are active. The probe stands
    // before eye_skip_draw, so a draw that is then skipped still counts towards the fade.
    if (!c.own_draws_active() && !c.fi_picture_active() && (r[pica_reg_tex_enable] & 7) == 0 &&
        r[pica_reg_vertex_count] == 6 &&
        pica_f24_to_f32(r[pica_reg_viewport_half_h]) == pica_f24_to_f32(top_viewport_half_h)) {
        const f32 fade = c.wide_probe_fade(indexed);
        if (fade > pica_frame_fade) pica_frame_fade = fade;
    }
    // A skipped draw is not counted in g_draws. For the others the order matters: under_dim and
    // fi_blend_draw act before the draw, and fi_restore_uniforms comes after it.
    if (!c.eye_skip_draw()) {
        c.under_dim(indexed);
        c.fi_blend_draw(indexed);
        g_draws.fetch_add(1, std::memory_order_relaxed);
        c.draw(indexed);
        c.fi_restore_uniforms();
    }
    if (tests) {
        r[pica_reg_fog_mode] = saved[0];
        r[pica_reg_fog_colour] = saved[1];
        r[pica_reg_stencil_test] = saved[2];
        r[pica_reg_stencil_op] = saved[3];
    }
}

void reglog(u32 reg, u32 value, u32 mask) {
    // The count is -1 until the switch has been read. write_reg tests for "not 0", so the first
    // write gets here and reads it; with no registers named the count becomes 0 and later writes
    // skip the call.
    if (g_sw.reglog_count < 0) read_reglog();
    for (int i = 0; i < g_sw.reglog_count; i++) {
        if (g_sw.reglog[i] != reg) continue;
        // Runs before the store, so the value is the one written, not yet merged under the mask,
        // and the colour buffer is the register as it stood before this write.
        pica_printf("pica: list %u reg %03x = %08x mask %x (fb %08x)\n", g_lists.load(std::memory_order_relaxed), reg,
                    value, mask, pica_regs.reg[pica_reg_colour_buffer]);
        return;
    }
}

// The registers whose writes have a side effect beyond the store.
bool has_effect(u32 reg) {
    return reg >= pica_reg_fixed_index || reg == pica_reg_fog_index ||
           (reg >= pica_reg_fog_data_first && reg <= pica_reg_fog_data_last) ||
           (reg >= pica_reg_light_first && reg <= pica_reg_light_last);
}

// Mask bit n enables byte n.
constexpr u32 mask_bytes[16] = {
    0x00000000, 0x000000FF, 0x0000FF00, 0x0000FFFF, 0x00FF0000, 0x00FF00FF, 0x00FFFF00, 0x00FFFFFF,
    0xFF000000, 0xFF0000FF, 0xFF00FF00, 0xFF00FFFF, 0xFFFF0000, 0xFFFF00FF, 0xFFFFFF00, 0xFFFFFFFF,
};

// ---- The list runner

[[gnu::noinline]] void log_write(u32 reg, u32 value, u32 mask) {
    if (g_run.dump) std::fprintf(g_run.dump, "%03x %08x %x\n", reg, value, mask);
    if (g_sw.reglog_count != 0) reglog(reg, value, mask);
}

[[gnu::noinline]] void proc_tex_note(u32 reg, u32 value) {
    // A zero does not count as use, so a list that merely clears these registers neither prints
    // the line nor uses it up.
    if (!value || g_run.noted_proc_reg) return;
    g_run.noted_proc_reg = true;
    pica_printf("pica: first procedural texture register write %03x = %08x, list %u\n", reg, value,
                g_lists.load(std::memory_order_relaxed));
}

// One register write, in its fixed order; the list runner's loop has it
// inline, and everything an idle frame does not need is a branch away.
[[gnu::always_inline]] inline void write_reg(u32 reg, u32 value, u32 mask) {
    const PicaCalls& c = g_calls;
    // The replacement comes first, so the hooks, the logs and the store below all see the
    // redirected value.
    if (c.fi_picture_active()) [[unlikely]]
        value = c.fi_redirect_reg(reg, value);
    // Either register of the draw pair starts a draw, whatever the value and mask written.
    const bool draw = (reg & ~1u) == pica_reg_draw_arrays;
    if (draw || (reg & ~1u) == pica_reg_depth_buffer) [[unlikely]] {
        c.seq_write(reg, value);
        if (draw) c.touch_abandon();
    }
    if (*c.touch_recording) [[unlikely]]
        c.touch_record(reg, value, mask);
    if (g_run.dump || g_sw.reglog_count != 0) [[unlikely]]
        log_write(reg, value, mask);
    // The register number comes from a 16-bit field plus up to 255 steps, so it can lie beyond the
    // register file. Such a write has been recorded and logged by now, but is neither stored nor
    // acted on.
    if (reg >= pica_reg_count) return;
    // The unsigned subtraction tests both ends at once: a register below the range wraps to a huge
    // number and counts as outside. A write outside the fixed-attribute registers flushes pending
    // immediate vertices here, before the store, so that they are handled with the register values
    // they were sent under.
    if (reg - pica_reg_fixed_index > pica_reg_fixed_data_last - pica_reg_fixed_index) {
        if (reg - pica_reg_proc_tex_first <= pica_reg_proc_tex_last - pica_reg_proc_tex_first) [[unlikely]]
            proc_tex_note(reg, value);
        if (pica_input.imm_count) [[unlikely]]
            pica_flush_immediate();
    }
    u32& slot = pica_regs.reg[reg];
    // Takes the enabled bytes from the value and keeps the others: 0x11223344 written with
    // 0xAABBCCDD under mask 3 gives 0x1122CCDD. The mask indexes a table of 16, so callers must
    // pass 0 to 15.
    const u32 merged = slot ^ ((value ^ slot) & mask_bytes[mask]);
    slot = merged;
    if (has_effect(reg)) {
        pica_reg_effects(reg, merged);
        if ((reg & ~1u) == pica_reg_cmdbuf_jump0) g_run.pending_jump = int(reg - pica_reg_cmdbuf_jump0);
    }
    // Last of all, so the draw sees this write stored and its side effects done.
    if (draw) [[unlikely]]
        run_draw(reg == pica_reg_draw_elements);
}

// A jump of the channel just written: the next buffer to read, or false
// when the jump is refused (which ends the run).
bool take_jump(u32 list, u32* jumps, const u8** bytes, u32* size) {
    const int channel = g_run.pending_jump;
    g_run.pending_jump = -1;
    const u32* r = pica_regs.reg;
    const u32 target = pica_pa_to_va(r[pica_reg_cmdbuf_addr0 + channel] << 3);
    // The size register counts units of 8 bytes, so 0x20 means 0x100 bytes; the mask caps a buffer
    // at 0xFFFFF8 bytes.
    const u32 length = (r[pica_reg_cmdbuf_size0 + channel] << 3) & 0xFFFFF8;
    const u8* guest = nullptr;
    // The jump limit ends a list that keeps jumping back to itself, which would otherwise loop
    // forever with the list mutex held. A target or length of zero and a range outside guest
    // memory are refused in the same way.
    if (target != 0 && length != 0 && *jumps < pica_jump_limit) guest = guest_mem_range(target, length);
    if (!guest) {
        if (g_run.refusal_lines < pica_refusal_line_limit) {
            g_run.refusal_lines++;
            pica_printf("pica: list %u: a jump to %08x (%u bytes) not taken\n", list, target, length);
        }
        return false;
    }
    ++*jumps;
    if (g_sw.listlog) pica_printf("pica: list %u jumps to %08x size %x\n", list, target, length);
    jump_dump(list, target, length);
    const PicaCalls& c = g_calls;
    *bytes = guest;
    // Outside an interpolated picture the jump is recorded. Inside one the copy for the same
    // target and length is preferred, and guest memory is read when there is none.
    if (!c.fi_picture_active()) {
        c.fi_record_jump(target, length);
    } else if (const u8* copy = c.fi_jump_copy(target, length)) {
        *bytes = copy;
    } else if (!c.fi_picture_active()) {
        // The picture ended while the copy was looked for: this run counts
        // as the game's own again.
        c.fi_record_jump(target, length);
    }
    pica_list_addr = target;
    *size = length;
    return true;
}

// Reads commands until fewer than 8 bytes remain. A jump replaces the buffer for good: there is no
// return to the one that made it, so the run ends with the last buffer reached, or at a refused
// jump.
void run_commands(u32 list, const u8* bytes, u32 size) {
    u32 jumps = 0;
    u64 p = 0;
    while (p + 8 <= size) {
        u32 first, header;
        std::memcpy(&first, bytes + p, 4);
        std::memcpy(&header, bytes + p + 4, 4);
        // The header holds the register in bits 0-15, the byte mask in 16-19, the number of extra
        // parameters in 20-27 and the consecutive flag in bit 31. For example 0x802F0100 writes
        // three values, to 0x100, 0x101 and 0x102; without the top bit all three go to 0x100.
        const u32 reg = header & 0xFFFF;
        const u32 mask = header >> 16 & 0xF;
        const u32 n = header >> 20 & 0xFF;
        const u32 step = header >> 31;
        // Checked before the first write, so a command that does not fit is dropped whole. The
        // padding is not part of the check: a last command with one extra parameter may end at
        // byte 12.
        if (p + 8 + 4 * u64(n) > size) {
            overrun_line(list, pica_list_addr + u32(p), n);
            return;
        }
        write_reg(reg, first, mask);
        const u8* params = bytes + p + 8;
        // Stops as soon as a write asks for a jump; the command's remaining parameters are then
        // not written.
        for (u32 k = 1; k <= n && g_run.pending_jump < 0; k++) {
            u32 value;
            std::memcpy(&value, params + 4 * (k - 1), 4);
            write_reg(reg + k * step, value, mask);
        }
        p += 8 + 4 * u64(n) + ((n & 1) << 2);
        if (g_run.pending_jump >= 0) {
            if (!take_jump(list, &jumps, &bytes, &size)) return;
            p = 0;
        }
    }
}

}  // namespace

// Replaces the whole table: an entry left null goes back to its default and does not keep an
// earlier registration. A new entry in PicaCalls needs a line here and one in default_calls.
void pica_set_calls(const PicaCalls& calls) {
    const PicaCalls& d = default_calls;
    keep_or_default(g_calls.draw, calls.draw, d.draw);
    keep_or_default(g_calls.draw_flush, calls.draw_flush, d.draw_flush);
    keep_or_default(g_calls.hw_select, calls.hw_select, d.hw_select);
    keep_or_default(g_calls.hw_end_list, calls.hw_end_list, d.hw_end_list);
    keep_or_default(g_calls.fi_picture_active, calls.fi_picture_active, d.fi_picture_active);
    keep_or_default(g_calls.fi_redirect_reg, calls.fi_redirect_reg, d.fi_redirect_reg);
    keep_or_default(g_calls.fi_record_jump, calls.fi_record_jump, d.fi_record_jump);
    keep_or_default(g_calls.fi_jump_copy, calls.fi_jump_copy, d.fi_jump_copy);
    keep_or_default(g_calls.fi_blend_draw, calls.fi_blend_draw, d.fi_blend_draw);
    keep_or_default(g_calls.fi_restore_uniforms, calls.fi_restore_uniforms, d.fi_restore_uniforms);
    keep_or_default(g_calls.touch_recording, calls.touch_recording, d.touch_recording);
    keep_or_default(g_calls.touch_record, calls.touch_record, d.touch_record);
    keep_or_default(g_calls.touch_abandon, calls.touch_abandon, d.touch_abandon);
    keep_or_default(g_calls.touch_draw, calls.touch_draw, d.touch_draw);
    keep_or_default(g_calls.seq_write, calls.seq_write, d.seq_write);
    keep_or_default(g_calls.order_draw, calls.order_draw, d.order_draw);
    keep_or_default(g_calls.own_draws_active, calls.own_draws_active, d.own_draws_active);
    keep_or_default(g_calls.eye_skip_draw, calls.eye_skip_draw, d.eye_skip_draw);
    keep_or_default(g_calls.under_dim, calls.under_dim, d.under_dim);
    keep_or_default(g_calls.wide_probe_fade, calls.wide_probe_fade, d.wide_probe_fade);
}

const PicaCalls& pica_calls() {
    return g_calls;
}

// The clock starts before the list mutex is taken, so the time includes any wait for another list
// to finish.
i64 pica_run_list_at(const u8* data, u32 address, u32 size) {
    const u64 start = plat::monotonic_ns();
    pica_run_list(data, address, size);
    const u64 elapsed = plat::monotonic_ns() - start;
    pica_list_ns += elapsed;
    return i64(elapsed);
}

void pica_run_list(const u8* data, u32 address, u32 size) {
    std::lock_guard<std::mutex> lock(pica_list_mutex);
    read_list_switches();
    // Numbers start at 1, and a list that turns out not to fit in guest memory uses one up too.
    const u32 list = g_lists.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g_sw.listlog) pica_printf("pica: run list %u va %08x size %x\n", list, address, size);
    const u8* bytes = data ? data : guest_mem_range(address, size);
    if (!bytes) {
        // A list that would run past the top of guest memory is not read at all.
        if (g_run.overrun_lines < pica_refusal_line_limit) {
            g_run.overrun_lines++;
            pica_printf("pica: list %u at %08x (%u bytes) does not fit in guest memory: not run%s\n", list, address,
                        size, g_run.overrun_lines == pica_refusal_line_limit ? " (no more of these)" : "");
        }
    } else {
        open_list_dumps(list, bytes, size);
        // pica_reg_write can leave a channel here from outside a list. Without the reset this
        // list's first command would lose its extra parameters and be followed by that old jump.
        g_run.pending_jump = -1;
        pica_list_addr = address;
        run_commands(list, bytes, size);
        g_run.pending_jump = -1;
    }
    // Done even when the list was not run. Immediate vertices go first, since they may still
    // produce draws for draw_flush to finish, and the renderer's end of list comes after both.
    pica_flush_immediate();
    g_calls.draw_flush();
    if (g_calls.hw_select()) g_calls.hw_end_list();
    if (g_run.dump) {
        std::fclose(g_run.dump);
        g_run.dump = nullptr;
    }
}

// Takes no lock itself; the list mutex is not recursive, so a call from within a list run could
// not take it again. The mask is cut to four bits to stay inside mask_bytes.
void pica_reg_write(u32 reg, u32 value, u32 mask) {
    write_reg(reg, value, mask & 0xF);
}

void pica_reg_write_full(u32 reg, u32 value) {
    pica_reg_write(reg, value, 0xF);
}

void pica_list_counts(u32* lists, u32* draws) {
    *lists = g_lists.load(std::memory_order_relaxed);
    *draws = g_draws.load(std::memory_order_relaxed);
}

void pica_logic_op_note(u32 op) {
    // The rasteriser's workers call it at the same time: one bit each, taken
    // by whichever sets it first.
    if (op > 15 || (g_logic_ops_noted.load(std::memory_order_relaxed) >> op & 1)) return;
    // Two workers may both pass the plain read above. With op 6, fetch_or then answers a clear bit
    // to one and 0x40 to the other, so the line is printed once.
    if (g_logic_ops_noted.fetch_or(u32(1) << op, std::memory_order_relaxed) >> op & 1) return;
    pica_printf("pica: logic op %u drawn as Copy\n", op);
}

// Null brings back the monotonic clock. The delays count from the first list run, so a test clock
// belongs in place before that.
void pica_list_set_clock(f64 (*now)()) {
    g_clock = now ? now : default_clock;
}

// Clearing the switches makes the environment be read again at next use. The registered calls, the
// clock, pica_list_ns and the register file keep their values.
void pica_list_test_reset() {
    if (g_run.dump) std::fclose(g_run.dump);
    g_run = Run{};
    g_lists = 0;
    g_draws = 0;
    g_logic_ops_noted = 0;
    g_sw = Switches{};
    pica_list_addr = 0;
    pica_frame_fade = 0;
}
