// Frame interpolation's frame records: the switches and the trace pacing,
// the recording of each GX command, each jump into another command buffer
// and each draw (with copies of its vertex data into the record's own
// area), and the close at the top screen's display transfer, which times
// the frame, matches its draws against the frame before and turns the ring.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/fi/fi_internal.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_vtx.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/system.h"

// GX commands, jumps and draws are appended to the slot fi_frames[g_index] while g_state says
// recording; the left eye's top-screen transfer closes that slot, and later transfers let the next
// GX command open another. The recorders return at once while a picture is active, so a replay is
// not recorded as a new frame. They fill the open slot without taking fi_lock, which works because
// close_record picks a slot that is neither of the two closed ones. Closing and switching on or
// off take fi_lock, which a picture holds from begin to end.
FiFrame fi_frames[fi_frame_count];
// Not recursive: fi_picture_begin leaves it locked until fi_picture_end, so nothing between the
// two may call a function here that takes it.
std::mutex fi_lock;
// Both closed indices point into fi_frames, with -1 for none. They are atomic because
// fi_picture_current and fi_frame_overlay_shown read them without fi_lock.
std::atomic<int> fi_previous_closed{-1};
std::atomic<int> fi_last_closed{-1};
// Running average of the seconds between two closes, kept up by close_record; switching the module
// off and on does not reset it.
f64 fi_period = 1.0 / 60;
FiStats fi_stats;

namespace {

constexpr i32 gx_first_capacity = 256;
constexpr i32 jump_first_capacity = 64;
constexpr i32 draw_first_capacity = 512;
constexpr u64 copy_first_capacity = 1ull << 20;
constexpr int line_limit = 3;  // each kind of refusal line, in the whole run

// The screens' images lie rotated in memory, so the long side is the transfer's height: 400 tells
// the top screen from the bottom one's 320.
constexpr u32 top_screen_height = 400;
constexpr u32 bottom_screen_height = 320;

// Physical windows: the PICA's view of VRAM and the runtime's areas behind
// it, and of FCRAM.
constexpr u32 pa_vram = 0x18000000;
constexpr u32 pa_vram_window = 0xE20000;
constexpr u64 pa_fcram = 0x20000000;
constexpr u64 pa_fcram_end = 0x28000000;
// For example physical 0x20001000 becomes guest address 0x14001000.
constexpr u32 fcram_to_guest = 0x0C000000;  // subtracted from a physical FCRAM address
constexpr u32 pa_address_mask = 0x7FFFFFF8;

constexpr u32 tex0_address_reg = 0x085;

constexpr u32 fnv_basis = 0x811C9DC5;
constexpr u32 fnv_prime = 16777619;

// Recording: 0 waiting (the next GX command opens a record), 1 recording,
// 2 stopped until a transfer sets 0 again.
enum : int { state_waiting = 0, state_recording = 1, state_stopped = 2 };

std::atomic<int> g_enabled{0};
std::atomic<int> g_state{state_waiting};
// The slot being filled, or the one that the next opened record will use.
std::atomic<int> g_index{0};
// Set when the right eye's transfer reopened recording; until the bottom screen's transfer or a
// close clears it, a draw into the touch viewport ends the record.
int g_after_right_eye = 0;

// The last draw of the last closed frame: the first draw of the next frame
// tells its own rows against it.
PicaVec4 g_last_uniforms[fi_uniform_count];
bool g_last_uniforms_set = false;

f64 host_clock() {
    return plat::monotonic_seconds();
}
// Atomic because fi_now reads it without a lock.
std::atomic<f64 (*)()> g_clock{host_clock};

int no_overlay() {
    return 0;
}
int no_fade() {
    return 0;
}
// Being negative, this time never reaches a trace start above 1, so without a real test clock
// fi_log_due's timed window stays shut.
f64 no_test_clock(f64) {
    return -1;
}
FiHostCalls g_host{no_overlay, no_test_clock, no_fade};

u32 no_frame() {
    return 0;
}

int answer_no() {
    return 0;
}

FiGpuCalls g_gpu{no_frame, answer_no, answer_no, answer_no};

// The switches and the trace clock's start, read once under their mutex.
std::mutex g_switch_mutex;
std::atomic<bool> g_switches_read{false};
FiSwitches g_switches;
std::atomic<bool> g_trace_started{false};
f64 g_trace_start = 0;

// Refusal lines, each kind limited.
enum LineKind { line_ranges, line_list, line_jump, line_copies, line_kinds };
std::atomic<int> g_lines[line_kinds];

// fetch_add gives the count before this call, so with a limit of 3 the calls that see 0, 1 and 2
// may print.
bool limited_line(LineKind kind) {
    return g_lines[kind].fetch_add(1, std::memory_order_relaxed) < line_limit;
}
// Call it after limited_line has counted the line: the count equals the limit just while the third
// line is being written.
const char* last_of_limit(LineKind kind) {
    return g_lines[kind].load(std::memory_order_relaxed) == line_limit ? " (no more of these)" : "";
}

// "a" or "a-b": the draw numbers a to b (one number: a to a).
bool parse_range(const char* text, i32* first, i32* last) {
    int a = 0, b = 0;
    // "12-20" fills both numbers and gives 2; "12" or "12-" fills only the first and gives 1,
    // which makes the range 12 to 12.
    const int n = std::sscanf(text, "%d-%d", &a, &b);
    if (n < 1) return false;
    *first = a;
    *last = n == 2 ? b : a;
    return true;
}

// Up to limit hexadecimal numbers, comma-separated.
u32 parse_hex_list(const char* text, u32* out, u32 limit) {
    u32 n = 0;
    // An unset variable arrives as a null text and so gives an empty list.
    while (text && *text && n < limit) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(text, &end, 16);
        if (end == text) break;
        out[n++] = u32(v);
        // Anything but a comma after a number ends the list: "1A,2B x" gives 0x1A and 0x2B.
        text = *end == ',' ? end + 1 : nullptr;
    }
    return n;
}

// Works like parse_hex_list with decimal numbers. The values are kept as written, and fi_moment
// clamps them to 0..1 when it uses them.
u32 parse_moments(const char* text, f64* out, u32 limit) {
    u32 n = 0;
    while (text && *text && n < limit) {
        char* end = nullptr;
        const f64 v = std::strtod(text, &end);
        if (end == text) break;
        out[n++] = v;
        text = *end == ',' ? end + 1 : nullptr;
    }
    return n;
}

// Most switches look only at whether the variable exists, so even an empty value counts. Those
// compared with == nullptr are on by default and are turned off by setting the variable.
void read_switches(FiSwitches* s) {
    *s = FiSwitches{};
    const char* trace = plat::env_get("VXN_FI_TRACE");
    // A negative value means no trace. Text that is not a number reads as 0, which fi_log_due
    // treats as the counted mode.
    s->trace = trace ? std::strtod(trace, nullptr) : -1;
    s->no_vcopy = plat::env_get("VXN_FI_NO_VCOPY") != nullptr;
    if (const char* v = plat::env_get("VXN_FI_VBCHECK"))
        s->vbcheck = parse_range(v, &s->vbcheck_first, &s->vbcheck_last);
    s->eyes_by_touch = plat::env_get("VXN_EYES_BY_TOUCH") != nullptr;
    s->test_from_load = plat::env_get("VXN_TEST_FROM_LOAD") != nullptr;
    s->match_all = plat::env_get("VXN_FI_MATCH_ALL") != nullptr;
    const char* part = plat::env_get("VXN_FI_MATCH_PART");
    // On unless the value starts with the character 0.
    s->match_part = !(part && part[0] == '0');
    s->match_far = plat::env_get("VXN_FI_MATCH_FAR") == nullptr;
    const char* mode = plat::env_get("VXN_FI_FAR_MODE");
    // "old" gives 2, "full" gives 1, and an unset variable or other text gives 0.
    s->far_mode = mode && std::strcmp(mode, "old") == 0 ? 2 : mode && std::strcmp(mode, "full") == 0 ? 1 : 0;
    if (const char* v = plat::env_get("VXN_FI_DRAWLOG"))
        s->drawlog = parse_range(v, &s->drawlog_first, &s->drawlog_last);
    s->raw_times = plat::env_get("VXN_FI_RAW_TIMES") != nullptr;
    if (const char* v = plat::env_get("VXN_FI_HOLD")) s->hold = parse_range(v, &s->hold_first, &s->hold_last);
    s->hold_tex_count = parse_hex_list(plat::env_get("VXN_FI_HOLD_TEX"), s->hold_tex, fi_hold_limit);
    s->hold_shader_count = parse_hex_list(plat::env_get("VXN_FI_HOLD_SHADER"), s->hold_shader, fi_hold_limit);
    s->batches = plat::env_get("VXN_FI_BATCHES") == nullptr;
    s->batchlog = plat::env_get("VXN_FI_BATCHLOG") != nullptr;
    s->effects = plat::env_get("VXN_FI_BLEND_EFFECTS") == nullptr;
    s->blend_2d = plat::env_get("VXN_FI_BLEND_2D") != nullptr;
    s->log_2d = plat::env_get("VXN_FI_LOG_2D") != nullptr;
    s->jumps = plat::env_get("VXN_FI_JUMPS") != nullptr;
    s->runlog = plat::env_get("VXN_FI_RUNLOG") != nullptr;
    s->shifted = plat::env_get("VXN_FI_BLEND_SHIFTED") == nullptr;
    s->steps = plat::env_get("VXN_FI_BLEND_STEPS") == nullptr;
    s->alignlog = plat::env_get("VXN_FI_ALIGNLOG") != nullptr;
    s->moment_count = parse_moments(plat::env_get("VXN_FI_MOMENTS"), s->moments, fi_moment_list_limit);
    if (const char* v = plat::env_get("VXN_FI_DUMP")) std::snprintf(s->dump, sizeof s->dump, "%s", v);
}

// ---- Growth: doubling, the storage kept for later frames

template <typename T>
bool grow(T** data, i32* capacity, i64 need, i32 first, i32 limit) {
    if (need <= *capacity) return true;
    // Refused before allocating, so the caller's array and capacity stay as they were.
    if (need > limit) return false;
    // Doubling from the present capacity: with 512 entries held, a need of 513 gives 1024.
    i64 cap = *capacity > 0 ? *capacity : first;
    while (cap < need) cap *= 2;
    // The cut to the limit cannot fall below the need, which was checked against the limit above.
    cap = std::min<i64>(cap, limit);
    // realloc moves the entries as plain bytes and leaves the added ones unset, so a caller must
    // fill each field of a new entry, and pointers into the old array are void after growth. On
    // failure the old block is still owned by *data.
    void* p = std::realloc(*data, size_t(cap) * sizeof(T));
    if (!p) return false;
    *data = static_cast<T*>(p);
    *capacity = i32(cap);
    return true;
}

// Room for more bytes at the end of the copy buffer.
bool grow_copy(FiFrame* f, u64 more) {
    // Later copies may move the whole buffer, which is why records and jumps hold offsets into it
    // and not pointers.
    const u64 need = f->copy_used + more;
    if (need <= f->copy_capacity) return true;
    if (need > fi_copy_limit) {
        if (limited_line(line_copies))
            fi_printf("fi: a frame's copies of command lists would pass %llu MiB: that frame is not recorded%s\n",
                      static_cast<unsigned long long>(fi_copy_limit >> 20), last_of_limit(line_copies));
        return false;
    }
    u64 cap = f->copy_capacity ? f->copy_capacity : copy_first_capacity;
    while (cap < need) cap *= 2;
    cap = std::min(cap, fi_copy_limit);
    void* p = std::realloc(f->copy, size_t(cap));
    if (!p) return false;
    f->copy = static_cast<u8*>(p);
    f->copy_capacity = cap;
    return true;
}

// ---- VRAM write ranges

// Adds [start, end) clipped to VRAM (computed in 64 bits: a game's sizes may
// run past the top of the address space).
void add_range(FiFrame* f, u64 start, u64 end) {
    start = std::max<u64>(start, fi_vram_start);
    end = std::min<u64>(end, fi_vram_end);
    if (start >= end) return;
    // Only a range wholly inside an earlier one is dropped. Overlapping ranges are both kept,
    // which costs an entry but does not change the answer of in_ranges.
    for (u32 i = 0; i < f->range_count; i++)
        if (f->ranges[i].start <= start && end <= f->ranges[i].end) return;
    if (f->range_count >= fi_write_range_limit) {
        if (limited_line(line_ranges))
            fi_printf("fi: a frame wrote more than %u ranges of VRAM: %08x-%08x is left out of its record%s\n",
                      fi_write_range_limit, u32(start), u32(end), last_of_limit(line_ranges));
        return;
    }
    f->ranges[f->range_count++] = {u32(start), u32(end)};
}

// Notes where a GX command writes, from its destination words. Commands of other kinds add
// nothing; the targets of draws come in through add_target_range.
void add_command_range(FiFrame* f, const GxCommand& c) {
    const u32* w = c.words;
    switch (gx_command_id(c)) {
    case gx_cmd_dma: add_range(f, w[2], u64(w[2]) + w[3]); break;
    // One fill command carries two areas, each with a start and an end address; a start of 0 marks
    // an area not in use.
    case gx_cmd_fill:
        if (w[1] != 0) add_range(f, w[1], w[3]);
        if (w[4] != 0) add_range(f, w[4], w[6]);
        break;
    // Counts 4 bytes a pixel whatever the output format, so the range is never too short: 240x400
    // gives 384000 bytes. The product is taken in 64 bits.
    case gx_cmd_transfer: add_range(f, w[2], u64(w[2]) + u64(w[4] & 0xFFFF) * (w[4] >> 16) * 4); break;
    case gx_cmd_texture_copy: add_range(f, w[2], u64(w[2]) + 2 * u64(w[3])); break;
    default: break;
    }
}

// A render target of the draw: its register's physical address inside the
// PICA's VRAM window, size bytes.
void add_target_range(FiFrame* f, u32 reg_value, u64 size) {
    // The register counts in 8-byte units: 0x03000000 stands for physical 0x18000000.
    const u32 pa = (reg_value * 8) & pa_address_mask;
    if (pa < pa_vram || pa >= pa_vram + pa_vram_window) return;
    const u64 start = pica_pa_to_va(pa);
    add_range(f, start, start + size);
}

// ---- Draw buffers

// A physical range lying wholly in FCRAM: its host bytes, else null.
const u8* fcram_bytes(u64 pa, u64 length) {
    // The sum is taken in 64 bits, so a long range cannot wrap round and pass the test. Buffers
    // outside FCRAM give null, and fi_copy_draw_buffers then refuses the whole draw.
    if (pa < pa_fcram || pa + length > pa_fcram_end) return nullptr;
    return guest_mem_range(u32(pa - fcram_to_guest), length);
}

// Rounds up to a multiple of 16: 1 gives 16, 16 stays 16, 17 gives 32.
u64 pad16(u64 n) {
    return (n + 15) & ~u64(15);
}

// One FNV-1a step, but over a whole value at once: an index of 16 bits is mixed in a single step,
// not byte by byte.
u32 fnv(u32 h, u32 value) {
    return (h ^ value) * fnv_prime;
}

// Each attribute buffer has three registers in a row, the offset in the first and the
// configuration in the third: buffer 2 has its offset 6 registers after the first one's and its
// configuration at 8.
u32 attr_offset_reg(u32 i) {
    return pica_reg_loader_first + 3 * i;
}
u32 attr_config_reg(u32 i) {
    return pica_reg_loader_first + 3 * i + 2;
}

// ---- Records

void open_record(FiFrame* f) {
    // Only the counts go back to zero; the arrays and their capacities stay for reuse. An
    // abandoned record needs no other clean-up, as the next opening starts over here.
    f->range_count = 0;
    f->vcopy_used = 0;
    f->gx_count = 0;
    f->copy_used = 0;
    f->draw_count = 0;
    f->state.size = 0;
    f->valid = 0;
    f->jump_count = 0;
    // The PICA's state as it stands before the record's first command is added; fi_picture_begin
    // hands it out with the commands for the replay.
    pica_state_write(&f->state);
}

bool in_range(i32 n, bool on, i32 first, i32 last) {
    return on && n >= first && n <= last;
}

// Leaves a bit set for each uniform row that differs from the draw before, and clears the bits of
// equal rows. The caller must have set all bits, copied the uniforms and counted the draw already,
// so the draw before sits at draw_count - 2. The comparison is of bytes, so 0 and -0 count as
// different.
void own_rows(FiFrame* f, FiDraw* d) {
    const PicaVec4* before = nullptr;
    if (f->draw_count >= 2)
        before = f->draws[f->draw_count - 2].uniforms;
    else if (g_last_uniforms_set)
        before = g_last_uniforms;
    // The first draw ever recorded has nothing to compare with, so all its rows stay its own.
    if (!before) return;
    // Row 35, for example, is bit 3 of word 1.
    for (u32 i = 0; i < fi_uniform_count; i++)
        if (std::memcmp(&d->uniforms[i], &before[i], sizeof(PicaVec4)) == 0) d->own_rows[i / 32] &= ~(1u << (i % 32));
}

// Each ring slot has its own part of the copy area, found by its index, so filling the open record
// does not overwrite the copies of the closed ones. A draw whose buffers are refused keeps
// copy_address 0.
void copy_buffers(FiFrame* f, int index, FiDraw* d, int indexed) {
    const u32 dest = fi_vcopy_area_pa + u32(index) * fi_vcopy_area_size + f->vcopy_used;
    u32 used = 0;
    if (fi_copy_draw_buffers(indexed, dest, fi_vcopy_area_size - f->vcopy_used, &used, d->copy_offsets,
                             &d->copy_index_offset)) {
        f->vcopy_used += used;
        d->copy_address = dest;
        fi_stats.draws_copied.fetch_add(1, std::memory_order_relaxed);
        fi_stats.bytes_copied.fetch_add(used, std::memory_order_relaxed);
    } else if (f->vcopy_used > fi_vcopy_full_mark) {
        // A refusal can have other causes than lack of room, so it counts as a filled area only
        // once the use is past the mark.
        fi_stats.area_filled.fetch_add(1, std::memory_order_relaxed);
    }
}

// Turns the open record into the newest closed one. The lock covers matching and turning the ring
// together, so a picture cannot begin between them with a half-updated pair.
void close_record(int index) {
    FiFrame* f = &fi_frames[index];
    std::lock_guard lock(fi_lock);
    g_after_right_eye = 0;
    // A record without commands is still closed and takes its place in the ring, but it is not
    // matched against later and no picture is made from it.
    f->valid = f->gx_count > 0;
    if (f->draw_count > 0) {
        // Copied out because the slot will be reused, while the next frame's first draw still
        // needs these rows in own_rows.
        std::memcpy(g_last_uniforms, f->draws[f->draw_count - 1].uniforms, sizeof g_last_uniforms);
        g_last_uniforms_set = true;
    }
    f->overlay_shown = g_host.overlay_shown() ? 1 : 0;
    f->hud_drawn = g_gpu.hud_drawn() ? 1 : 0;
    // The presenter reads it without the lock (fi_picture_current).
    __atomic_store_n(&f->frame_number, g_gpu.game_frame(), __ATOMIC_RELAXED);
    const f64 now = fi_now();
    // The smoothed time stays equal to the close unless the close falls near the expected beat
    // below.
    f->close_time = f->smoothed_time = now;
    const int last = fi_last_closed.load(std::memory_order_relaxed);
    const int previous = fi_previous_closed.load(std::memory_order_relaxed);
    FiFrame* before = last >= 0 && fi_frames[last].valid ? &fi_frames[last] : nullptr;
    if (before) {
        const f64 d = now - before->close_time;
        // Gaps outside 2.5 to 100 ms are pauses or doubled closes and leave the average alone.
        // Otherwise a tenth of the new gap enters: a period of 16.7 ms and a gap of 33.3 ms give
        // about 18.3 ms.
        if (d > 0.0025 && d < 0.1) fi_period = fi_period * 0.9 + d * 0.1;
        const f64 expected = before->smoothed_time + fi_period;
        const f64 e = now - expected;
        // The smoothed time follows the expected beat and takes over only part of the error. With
        // a period of 16 ms, a close 1 ms late moves it 0.1 ms and one 4 ms late moves it 2 ms;
        // early closes always count a tenth. From an error of 8 ms on, the beat is dropped and the
        // close time itself stands.
        if (std::fabs(e) < 0.5 * fi_period) f->smoothed_time = expected + (e > 0.1 * fi_period ? 0.5 : 0.1) * e;
    }
    // With no valid frame before, the second argument is null.
    fi_match_frames(f, before);
    // The next record is never one of the two closed ones that the pictures use.
    int next = previous >= 0 ? previous : (index + 1) % fi_frame_count;
    // With three slots, the first closes of 0, 1 and 2 choose 1, 2 and 0 without this search. The
    // search has no upper bound, so the ring must keep at least three slots.
    if (next == index || next == last)
        for (next = 0; next == index || next == last; next++) {
        }
    fi_previous_closed.store(last, std::memory_order_relaxed);
    fi_last_closed.store(index, std::memory_order_relaxed);
    g_index.store(next, std::memory_order_relaxed);
    // Comes last because it reads fi_last_closed, the record's times and fi_period as just
    // updated.
    fi_publish_newest();
}

}  // namespace

namespace {

// Held only for the copy in or out, so readers do not wait for a picture. It is taken while
// fi_lock is held, so fi_lock must never be taken under it.
std::mutex g_newest_mutex;
FiNewest g_newest{};

}  // namespace

// Callers hold fi_lock, which keeps the record still while its figures are read. With no valid
// closed record it publishes a blank, and fi_moment then answers -1.
void fi_publish_newest() {
    FiNewest n{};
    const int last = fi_last_closed.load(std::memory_order_relaxed);
    if (last >= 0 && fi_frames[last].valid) {
        const FiFrame& f = fi_frames[last];
        n = {true, f.no_pictures != 0, f.close_time, f.smoothed_time, fi_period, f.frame_number};
    }
    std::lock_guard lock(g_newest_mutex);
    g_newest = n;
}

FiNewest fi_newest() {
    std::lock_guard lock(g_newest_mutex);
    return g_newest;
}

void fi_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

f64 fi_now() {
    return g_clock.load(std::memory_order_relaxed)();
}

// Null brings back the host's monotonic clock.
void fi_set_clock(f64 (*now)()) {
    g_clock.store(now ? now : host_clock);
}

// The acquire load pairs with the release store, so a thread that sees the flag also sees the
// filled switches; the second test under the mutex keeps two first callers from both reading the
// environment. Later changes to the environment have no effect until fi_test_reset.
const FiSwitches& fi_switches() {
    if (!g_switches_read.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_switch_mutex);
        if (!g_switches_read.load(std::memory_order_relaxed)) {
            read_switches(&g_switches);
            g_switches_read.store(true, std::memory_order_release);
        }
    }
    return g_switches;
}

void fi_set_host_calls(const FiHostCalls& calls) {
    std::lock_guard lock(fi_lock);
    g_host.overlay_shown = calls.overlay_shown ? calls.overlay_shown : no_overlay;
    g_host.test_seconds = calls.test_seconds ? calls.test_seconds : no_test_clock;
    g_host.draw_is_fade = calls.draw_is_fade ? calls.draw_is_fade : no_fade;
}

void fi_set_gpu_calls(const FiGpuCalls& calls) {
    std::lock_guard lock(fi_lock);
    g_gpu.game_frame = calls.game_frame ? calls.game_frame : no_frame;
    g_gpu.own_draws_active = calls.own_draws_active ? calls.own_draws_active : answer_no;
    g_gpu.hud_drawn = calls.hud_drawn ? calls.hud_drawn : answer_no;
    g_gpu.touch_viewport = calls.touch_viewport ? calls.touch_viewport : answer_no;
}

const FiGpuCalls& fi_gpu() {
    return g_gpu;
}

int fi_draw_is_fade() {
    return g_host.draw_is_fade();
}

// Has three modes. A negative trace is never due; a trace of up to 1 allows the first calls on
// each counter up to its limit; above 1 it is a start time in seconds, so 20 makes calls due from
// 20 to 21.5 s, without counting them.
int fi_log_due(int* counter, int limit) {
    const FiSwitches& s = fi_switches();
    // The start is the first call's time, whatever the trace mode. fi_switches takes the same
    // mutex, so it has to be called before this block and not inside it.
    if (!g_trace_started.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_switch_mutex);
        if (!g_trace_started.load(std::memory_order_relaxed)) {
            g_trace_start = fi_now();
            g_trace_started.store(true, std::memory_order_release);
        }
    }
    if (s.trace < 0) return 0;
    if (s.trace <= 1) {
        // The count stops at the limit: no later call is due anyway.
        if (*counter >= limit) return 0;
        ++*counter;
        return 1;
    }
    const f64 t = s.test_from_load ? g_host.test_seconds(0) : fi_now() - g_trace_start;
    return t >= s.trace && t < s.trace + 1.5;
}

void fi_set_enabled(bool on) {
    {
        std::lock_guard lock(fi_lock);
        // Only a real change drops the closed records and an open one; asking for the present
        // setting again just prints the line. The slots keep their storage.
        if (g_enabled.load(std::memory_order_relaxed) != int(on)) {
            g_enabled.store(on, std::memory_order_relaxed);
            g_state.store(state_waiting, std::memory_order_relaxed);
            fi_previous_closed.store(-1, std::memory_order_relaxed);
            fi_last_closed.store(-1, std::memory_order_relaxed);
            g_index.store(0, std::memory_order_relaxed);
            // Without this the frame loop would go on seeing the figures of a record that has just
            // been dropped.
            fi_publish_newest();
        }
    }
    fi_printf("[settings] frame interpolation %s\n", on ? "on" : "off");
}

bool fi_enabled() {
    return g_enabled.load(std::memory_order_relaxed) != 0;
}

// Appends one GX command and, for a command list, a copy of its bytes, since the game may reuse
// the list before the replay. The first command after a reopening transfer also opens the record.
void fi_record_gx(const GxCommand* command, const u8* list) {
    if (!g_enabled.load(std::memory_order_relaxed) || fi_picture_active()) return;
    int state = g_state.load(std::memory_order_relaxed);
    const int index = g_index.load(std::memory_order_relaxed);
    FiFrame* f = &fi_frames[index];
    if (state == state_waiting) {
        open_record(f);
        state = state_recording;
        g_state.store(state, std::memory_order_relaxed);
    }
    if (state != state_recording) return;
    // Giving up sets the state to stopped, and fi_frame_close closes only a recording one. The
    // whole frame is thus skipped and the closed pair stays as it was.
    if (!grow(&f->gx, &f->gx_capacity, i64(f->gx_count) + 1, gx_first_capacity, fi_gx_limit)) {
        g_state.store(state_stopped, std::memory_order_relaxed);
        return;
    }
    FiGxRecord* r = &f->gx[f->gx_count++];
    r->command = *command;
    // A length of 0 tells that the command has no copy; it stays so for other commands, empty
    // lists and lists over the size limit.
    r->copy_offset = 0;
    r->copy_length = 0;
    // Must precede the returns below, as fills, transfers and copies write VRAM without having a
    // list.
    add_command_range(f, *command);
    if (gx_command_id(*command) != gx_cmd_list || !list) return;
    const u32 address = command->words[1], size = command->words[2];
    if (size == 0) return;
    if (size > fi_copy_max) {
        if (limited_line(line_list))
            fi_printf(
                "fi: a command list of %u bytes at %08x is over 8 MiB: its frame's record keeps no copy of it%s\n",
                size, address, last_of_limit(line_list));
        return;
    }
    if (!grow_copy(f, size)) {
        g_state.store(state_stopped, std::memory_order_relaxed);
        return;
    }
    std::memcpy(f->copy + f->copy_used, list, size);
    r->copy_offset = u32(f->copy_used);
    r->copy_length = size;
    f->copy_used += size;
}

void fi_record_jump(u32 address, u32 length) {
    if (!g_enabled.load(std::memory_order_relaxed) || fi_picture_active()) return;
    if (g_state.load(std::memory_order_relaxed) != state_recording || length == 0) return;
    // Jumps made by the program's own draws do not belong to the game's frame.
    if (g_gpu.own_draws_active()) return;
    if (length > fi_copy_max) {
        if (limited_line(line_jump))
            fi_printf(
                "fi: a jump to a command buffer of %u bytes at %08x is over 8 MiB: its frame's record keeps no copy "
                "of it%s\n",
                length, address, last_of_limit(line_jump));
        return;
    }
    const u8* bytes = guest_mem_range(address, length);
    if (!bytes) return;
    FiFrame* f = &fi_frames[g_index.load(std::memory_order_relaxed)];
    // The count rises only after both growths succeed, so no entry ever points at bytes that were
    // not copied.
    if (!grow(&f->jumps, &f->jump_capacity, i64(f->jump_count) + 1, jump_first_capacity, fi_jump_limit) ||
        !grow_copy(f, length)) {
        g_state.store(state_stopped, std::memory_order_relaxed);
        return;
    }
    std::memcpy(f->copy + f->copy_used, bytes, length);
    // Kept in the order they ran: fi_jump_copy first tries the entry after its last hit and
    // searches the list only when that differs.
    f->jumps[f->jump_count++] = {address, length, u32(f->copy_used)};
    f->copy_used += length;
}

void fi_record_draw(int indexed) {
    if (!g_enabled.load(std::memory_order_relaxed) || fi_picture_active() || g_gpu.own_draws_active()) return;
    if (g_state.load(std::memory_order_relaxed) != state_recording) return;
    // The right eye's transfer reopened recording, so the commands that follow may belong to
    // either screen, and the viewport of the first bottom-screen draw decides.
    if (g_after_right_eye && g_gpu.touch_viewport()) {
        // The bottom screen's draws after the right eye: this frame's top
        // screen is done.
        g_state.store(state_stopped, std::memory_order_relaxed);
        return;
    }
    const int index = g_index.load(std::memory_order_relaxed);
    FiFrame* f = &fi_frames[index];
    // Unlike a full command list, a full draw list does not stop the record: the commands go on
    // being recorded and only this draw's entry is missing.
    if (!grow(&f->draws, &f->draw_capacity, i64(f->draw_count) + 1, draw_first_capacity, fi_draw_limit)) return;
    FiDraw* d = &f->draws[f->draw_count++];
    const u32* r = pica_regs.reg;
    // Made of values the game sets for the draw: shader entry, vertex and index buffers, count,
    // texture 0 and colour target.
    d->key = {r[pica_reg_vs_entry] & 0xFFFF, r[pica_reg_loader_first], r[pica_reg_index_buffer],
              r[pica_reg_vertex_count],      r[tex0_address_reg],      r[pica_reg_colour_buffer]};

    const u32 dims = r[pica_reg_fb_size];
    // The width is stored as it is and the height less one: fields of 240 and 399 give 240 * 400 *
    // 4 = 384000 bytes, at 4 bytes a pixel whatever the format.
    const u64 target_size = u64(dims & 0x7FF) * (((dims >> 12) & 0x3FF) + 1) * 4;
    add_target_range(f, r[pica_reg_colour_buffer], target_size);
    add_target_range(f, r[pica_reg_depth_buffer], target_size);

    std::memcpy(d->uniforms, pica_shader.uniforms, sizeof d->uniforms);
    d->matched = 0;
    // Every row starts as the draw's own; own_rows at the end clears the ones it shares with the
    // draw before.
    d->own_rows[0] = d->own_rows[1] = d->own_rows[2] = ~0u;
    d->index_hash = d->vertex_hash = 0;
    d->copy_address = 0;
    std::memset(d->copy_offsets, 0, sizeof d->copy_offsets);
    d->copy_index_offset = 0;

    const FiSwitches& s = fi_switches();
    if (!s.no_vcopy) copy_buffers(f, index, d, indexed);
    if (in_range(f->draw_count - 1, s.vbcheck, s.vbcheck_first, s.vbcheck_last))
        d->vertex_hash = fi_draw_buffer_hashes(&d->index_hash);
    own_rows(f, d);
}

// Works in two passes: the first finds and measures all buffers, the second copies. A refusal in
// the first returns 0 with nothing written to the destination and *used at 0. On success the
// indices come first, then each buffer in use, each padded to 16 bytes, with offsets relative to
// dest.
int fi_copy_draw_buffers(int indexed, u32 dest, u32 room, u32* used, u32 offsets[12], u32* index_offset) {
    *used = 0;
    const u32* r = pica_regs.reg;
    const u32 count = r[pica_reg_vertex_count];
    // Also keeps count - 1 below from wrapping at 0.
    if (count < 1 || count > 65536) return 0;
    const u64 base = pica_vtx_attr_base();
    const u8* indices = nullptr;
    u64 index_bytes = 0, largest = 0, total = 0;
    if (indexed) {
        const u32 word = r[pica_reg_index_buffer];
        const bool wide = word >> 31;
        index_bytes = u64(count) * (wide ? 2 : 1);
        indices = fcram_bytes(base + (word & 0x0FFFFFFF), index_bytes);
        if (!indices) return 0;
        // The highest index tells how many vertices each buffer must supply, since the registers
        // hold no buffer length.
        for (u32 i = 0; i < count; i++) {
            u32 v = indices[i];
            if (wide) {
                u16 h;
                std::memcpy(&h, indices + 2 * i, 2);
                v = h;
            }
            largest = std::max<u64>(largest, v);
        }
        total = pad16(index_bytes);
    } else {
        // Without indices the vertices run on from the offset: 3 vertices from offset 10 end at
        // vertex 12.
        largest = u64(count) - 1 + r[pica_reg_vertex_offset];
    }
    const u8* buffers[fi_attr_buffer_count] = {};
    u64 sizes[fi_attr_buffer_count] = {};
    for (u32 i = 0; i < fi_attr_buffer_count; i++) {
        const u32 config = r[attr_config_reg(i)];
        const u32 stride = (config >> 16) & 0xFF, components = config >> 28;
        // A buffer without stride or components is not in use; its null pointer marks it for the
        // second pass.
        if (stride == 0 || components == 0) continue;
        // Starts from vertex 0 even if the draw begins later, so the indices stay valid unchanged:
        // a highest vertex of 12 and a stride of 24 give 312 bytes, padded to 320.
        sizes[i] = (largest + 1) * stride;
        buffers[i] = fcram_bytes(base + (r[attr_offset_reg(i)] & 0x0FFFFFFF), sizes[i]);
        if (!buffers[i]) return 0;
        total += pad16(sizes[i]);
    }
    if (total > std::min(room, fi_vcopy_draw_max)) return 0;
    const u32 guest = pica_pa_to_va(dest);
    u8* out = guest ? guest_mem_range(guest, total) : nullptr;
    if (!out) return 0;
    u64 at = 0;
    if (indices) {
        std::memcpy(out, indices, index_bytes);
        at = pad16(index_bytes);
    }
    *index_offset = 0;
    for (u32 i = 0; i < fi_attr_buffer_count; i++) {
        if (!buffers[i]) {
            // A buffer not in use keeps the register's own offset, so each of the entries has a
            // defined value.
            offsets[i] = r[attr_offset_reg(i)] & 0x0FFFFFFF;
            continue;
        }
        std::memcpy(out + at, buffers[i], sizes[i]);
        offsets[i] = u32(at);
        at += pad16(sizes[i]);
    }
    *used = u32(total);
    return 1;
}

// Hashes the indices, then the bytes of attribute buffer 0 up to the highest index. A result of 0
// means the indices could not be read; the bare basis means they were hashed but the vertices
// could not be.
u32 fi_draw_buffer_hashes(u32* index_hash) {
    *index_hash = 0;
    const u32* r = pica_regs.reg;
    const u64 base = pica_vtx_attr_base();
    const u32 word = r[pica_reg_index_buffer];
    const u64 index_pa = base + (word & 0x0FFFFFFF);
    // An address past 32 bits is treated as unmapped, not cut down to some other valid address.
    const u32 index_va = index_pa <= 0xFFFFFFFFull ? pica_pa_to_va(u32(index_pa)) : 0;
    const u32 count = r[pica_reg_vertex_count];
    if (index_va == 0 || count > 0x10000) return 0;
    const bool wide = word >> 31;
    const u8* indices = guest_mem_range(index_va, u64(count) * (wide ? 2 : 1));
    if (!indices) return 0;
    u32 h = fnv_basis, largest = 0;
    for (u32 i = 0; i < count; i++) {
        u32 v = indices[i];
        if (wide) {
            u16 half;
            std::memcpy(&half, indices + 2 * i, 2);
            v = half;
        }
        h = fnv(h, v);
        largest = std::max(largest, v);
    }
    *index_hash = h;
    const u32 stride = (r[attr_config_reg(0)] >> 16) & 0xFF;
    const u64 vertex_pa = base + (r[attr_offset_reg(0)] & 0x0FFFFFFF);
    const u32 vertex_va = vertex_pa <= 0xFFFFFFFFull ? pica_pa_to_va(u32(vertex_pa)) : 0;
    if (stride == 0 || vertex_va == 0) return fnv_basis;
    // Capped at the largest copy of a draw, so a stray high index cannot make the hash run on for
    // long.
    const u64 length = std::min<u64>((u64(largest) + 1) * stride, fi_vcopy_draw_max);
    const u8* bytes = guest_mem_range(vertex_va, length);
    if (!bytes) return fnv_basis;
    u32 v = fnv_basis;
    for (u64 i = 0; i < length; i++) v = fnv(v, bytes[i]);
    return v;
}

// Drives the recording state from the display transfers. The left eye closes the record and stops;
// the right eye or the bottom screen sets waiting, and the next GX command opens a new record. A
// record still open when waiting is set is thrown away by that opening.
void fi_frame_close(u32 output_size, int eye) {
    if (!g_enabled.load(std::memory_order_relaxed) || fi_picture_active()) return;
    const u32 height = output_size >> 16;
    if (height == top_screen_height && eye == 0) {
        // A stopped or waiting state means the frame was given up or never begun, so there is
        // nothing to close.
        if (g_state.load(std::memory_order_relaxed) != state_recording) return;
        close_record(g_index.load(std::memory_order_relaxed));
        // The commands between this transfer and the next reopening one are left out of all
        // records.
        g_state.store(state_stopped, std::memory_order_relaxed);
    } else if (height == bottom_screen_height) {
        g_state.store(state_waiting, std::memory_order_relaxed);
        g_after_right_eye = 0;
    } else if (height == top_screen_height && eye == 1 && !fi_switches().eyes_by_touch) {
        g_state.store(state_waiting, std::memory_order_relaxed);
        g_after_right_eye = 1;
    }
}

int fi_record_index() {
    return g_index.load(std::memory_order_relaxed);
}

// Answers for the newest closed frame, not the one being recorded, and gives 0 when there is none.
int fi_frame_overlay_shown() {
    const int last = fi_last_closed.load(std::memory_order_relaxed);
    return last >= 0 ? int(fi_frames[last].overlay_shown) : 0;
}

int fi_frame_hud_drawn() {
    const int last = fi_last_closed.load(std::memory_order_relaxed);
    return last >= 0 ? int(fi_frames[last].hud_drawn) : 0;
}

// Takes fi_lock, so a test must end a begun picture before calling it.
void fi_test_reset() {
    std::lock_guard lock(fi_lock);
    for (FiFrame& f : fi_frames) {
        std::free(f.gx);
        std::free(f.copy);
        std::free(f.jumps);
        std::free(f.draws);
        std::free(f.match);
        std::free(f.state.data);
        // Clears the freed pointers together with their capacities, so the next growth allocates
        // from its first size.
        f = FiFrame{};
    }
    g_enabled = 0;
    g_state = state_waiting;
    g_index = 0;
    g_after_right_eye = 0;
    g_last_uniforms_set = false;
    fi_previous_closed = -1;
    fi_last_closed = -1;
    fi_period = 1.0 / 60;
    // Comes after the closed indices are set to -1, so that it publishes the blank figures.
    fi_publish_newest();
    fi_stats.draws_copied = 0;
    fi_stats.bytes_copied = 0;
    fi_stats.area_filled = 0;
    fi_stats.frames_matched = 0;
    fi_stats.frames_drawn_again = 0;
    fi_stats.partial_matches = 0;
    fi_stats.far_unpaired = 0;
    for (auto& n : g_lines) n = 0;
    // Makes the next fi_switches call read the environment again, so each test can set its own
    // variables.
    g_switches_read = false;
    g_trace_started = false;
    g_clock = host_clock;
    g_host = {no_overlay, no_test_clock, no_fade};
    fi_match_test_reset();
    fi_picture_test_reset();
    fi_blend_test_reset();
}
