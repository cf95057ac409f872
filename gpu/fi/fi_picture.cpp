// Frame interpolation's in-between pictures: the moment the frame loop asks
// for, the picture's begin and end around the GX thread's replay of the
// newest frame (fi_lock held throughout), the redirections that keep the
// replay's writes in the shadow 6 MiB above VRAM, the replayed jumps from
// the record's copies, whether the picture is the one to show, and the
// module's "[perf]" lines.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "gpu/fi/fi_internal.h"
#include "guest/cpu/guest_mem.h"
#include "state/state_buffer.h"

FiPicture fi_picture;
FiSummary fi_summary;

namespace {

// The finished pictures' counters since the last summary.
std::mutex g_totals_mutex;
FiSummary g_totals{};

constexpr u32 vram_shadow_shift = 0x600000;  // the shadow lies this far above VRAM
constexpr u32 pa_vram = 0x18000000;
constexpr u32 pa_vram_size = 0x600000;
constexpr u32 pa_to_guest_vram = 0x07000000;
constexpr u32 pa_address_mask = 0x7FFFFFF8;
constexpr u32 picture_image = 0x1FC00000;  // the picture's top-screen image
constexpr f64 current_for_s = 0.25;        // a picture is shown this long after it was made
constexpr int moment_trace_limit = 400;
constexpr int picture_trace_limit = 400;
constexpr int jump_miss_line_limit = 5;  // in the whole run
constexpr int dump_line_limit = 3;

// The registers whose values are VRAM addresses (in 8-byte units) that a
// picture moves into the shadow: texture units' addresses only where the
// frame wrote them, the colour and depth buffers always.
constexpr u32 texture_address_regs[] = {0x085, 0x086, 0x087, 0x088, 0x089, 0x08A, 0x095, 0x09D};
constexpr u32 depth_buffer_reg = 0x11C;
constexpr u32 colour_buffer_reg = 0x11D;
static_assert(vram_shadow_shift / 8 == 0xC0000, "the shift in the registers' 8-byte units");

std::atomic<int> g_active{0};  // the picture flag
std::atomic<u32> g_made{0};    // the picture counter
f64 g_start = 0;
std::atomic<f64> g_last_end{-1};
int g_moment_counter = 0;
int g_picture_counter = 0;
std::atomic<u32> g_moment_turn{0};
std::atomic<int> g_jump_misses{0};
std::atomic<int> g_dump_lines{0};

bool in_ranges(const FiFrame* f, u32 address) {
    for (u32 i = 0; i < f->range_count; i++)
        if (f->ranges[i].start <= address && address < f->ranges[i].end) return true;
    return false;
}

// The last closed record while a picture is made (the redirections run only
// then, on the thread that holds fi_lock).
const FiFrame* picture_frame() {
    return g_active.load(std::memory_order_relaxed) ? fi_picture.frame : nullptr;
}

f64 clamp01(f64 v) {
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

bool frame_count_near(u32 recorded) {
    const u32 frames = fi_gpu().game_frame();
    return frames == recorded || frames == recorded + 1;
}

// VXN_FI_DUMP: the picture's top-screen image, as the replay's last display
// transfer left it, behind a line that names it.
void dump_picture(const FiFrame* f, f64 moment, u32 number) {
    const FiSwitches& s = fi_switches();
    if (!s.dump[0] || f->gx_count < 1) return;
    const GxCommand& last = f->gx[f->gx_count - 1].command;
    if (gx_command_id(last) != gx_cmd_transfer) return;
    const u32 width = last.words[4] & 0xFFFF, height = last.words[4] >> 16, format = (last.words[5] >> 12) & 7;
    const u64 bytes = u64(width) * height * gx_pixel_bytes(format);
    const u8* image = guest_mem_range(picture_image, bytes);
    // Written beside the file and moved over it whole, so that the program
    // ending meanwhile never leaves half a picture under the name.
    char name[300], temporary[310];
    std::snprintf(name, sizeof name, "%s_%.3f.bin", s.dump, moment);
    std::snprintf(temporary, sizeof temporary, "%s.part", name);
    std::FILE* out = image ? std::fopen(temporary, "wb") : nullptr;
    bool written = out != nullptr;
    if (out) {
        written = std::fprintf(out, "tdw in-between picture: moment %.3f frame %u picture %u size %ux%u format %u\n",
                               moment, f->frame_number, number, width, height, format) > 0 &&
                  std::fwrite(image, 1, bytes, out) == bytes;
        if (std::fclose(out) != 0) written = false;
        if (written) written = file_replace(temporary, name) == 0;
    }
    const int n = written ? dump_line_limit : g_dump_lines.fetch_add(1, std::memory_order_relaxed);
    if (n < dump_line_limit)
        fi_printf("fi: the picture at %.3f could not be written to %s%s\n", moment, name,
                  n + 1 == dump_line_limit ? " (no more of these)" : "");
}

}  // namespace

bool fi_picture_active() {
    return g_active.load(std::memory_order_relaxed) != 0;
}

u32 fi_pictures_made() {
    return g_made.load(std::memory_order_relaxed);
}

double fi_moment() {
    const FiSwitches& s = fi_switches();
    // The copy of the newest record's figures: the GX thread may hold
    // fi_lock for a whole picture or match, and the frame loop waits for
    // neither.
    const FiNewest newest = fi_newest();
    if (!newest.valid || newest.no_pictures) return -1;
    const f64 close = newest.close_time, smoothed = newest.smoothed_time, period = newest.period;
    const u32 frame = newest.frame_number;
    if (close < 0) return -1;
    const f64 now = fi_now();
    const f64 base = s.raw_times || smoothed > now ? close : smoothed;
    const f64 moment = (now - base) / period;
    if (fi_log_due(&g_moment_counter, moment_trace_limit))
        fi_printf("fi: moment %.3f (frame %.1f ms old, period %.1f ms, frame %u, at %.4f)\n", moment,
                  (now - close) * 1000, period * 1000, frame, now);
    if (!frame_count_near(frame)) return -1;
    if (s.moment_count) {
        // The tests' moments take the place of the display's, in turn.
        const u32 turn = g_moment_turn.fetch_add(1, std::memory_order_relaxed);
        return clamp01(s.moments[turn % s.moment_count]);
    }
    return clamp01(moment);
}

int fi_picture_begin(f64 moment, const u8** copies, const FiGxRecord** records, int* count, const StateBuffer** state) {
    fi_lock.lock();
    const int last = fi_last_closed.load(std::memory_order_relaxed);
    if (!fi_enabled() || last < 0 || !fi_frames[last].valid || fi_frames[last].no_pictures) {
        fi_lock.unlock();
        return 0;
    }
    const int previous = fi_previous_closed.load(std::memory_order_relaxed);
    FiFrame* f = &fi_frames[last];
    fi_picture.frame = f;
    fi_picture.partner = previous >= 0 ? &fi_frames[previous] : nullptr;
    fi_picture.jump_cursor = 0;
    fi_picture.draws = 0;
    // With nothing to blend towards, the picture is the newest frame.
    fi_picture.moment = previous < 0 ? 1 : clamp01(moment);
    g_active.store(1, std::memory_order_relaxed);
    g_start = fi_now();
    fi_summary.moments += fi_picture.moment;
    *copies = f->copy;
    *records = f->gx;
    *count = f->gx_count;
    *state = &f->state;
    return 1;
}

void fi_picture_end() {
    FiPicture& p = fi_picture;
    const u32 number = g_made.load(std::memory_order_relaxed);
    if (fi_log_due(&g_picture_counter, picture_trace_limit)) {
        char line[400];
        int n = std::snprintf(line, sizeof line,
                              "fi: picture %u at %.3f: %d of %d draws run again, %d blended, %d with a jump", number,
                              p.moment, int(p.run_again), p.draws, int(p.blended), int(p.with_jump));
        if (p.unmatched && n > 0 && size_t(n) < sizeof line) {
            const FiDrawKey& k = p.first_unmatched;
            std::snprintf(line + n, sizeof line - size_t(n),
                          "; %d unmatched, the first: shader %x, vertices %08x, indices %08x, count %u, texture %08x, "
                          "target %08x",
                          int(p.unmatched), k.shader, k.vertices, k.indices, k.count, k.texture, k.target);
        }
        fi_printf("%s\n", line);
    }
    dump_picture(p.frame, p.moment, number);
    p.run_again = p.blended = p.with_jump = p.unmatched = 0;
    fi_summary.pictures++;
    g_made.fetch_add(1, std::memory_order_relaxed);
    g_active.store(0, std::memory_order_relaxed);
    const f64 now = fi_now();
    fi_summary.ms += (now - g_start) * 1000;
    g_last_end.store(now, std::memory_order_relaxed);
    {
        std::lock_guard lock(g_totals_mutex);
        FiSummary& t = g_totals;
        const FiSummary& a = fi_summary;
        t.pictures += a.pictures;
        t.moments += a.moments;
        t.ms += a.ms;
        t.matched += a.matched;
        t.blended += a.blended;
        t.with_jump += a.with_jump;
        t.batches += a.batches;
        t.tables += a.tables;
        t.jumps_run += a.jumps_run;
        t.jumps_changed += a.jumps_changed;
    }
    fi_summary = FiSummary{};
    fi_lock.unlock();
}

bool fi_picture_current() {
    if (!fi_enabled() || g_made.load(std::memory_order_relaxed) == 0) return false;
    const f64 end = g_last_end.load(std::memory_order_relaxed);
    if (!(end > 0) || fi_now() - end >= current_for_s) return false;
    const int last = fi_last_closed.load(std::memory_order_relaxed);
    // Without fi_lock (the frame loop never waits for it): the record may be
    // closed again meanwhile, its number stored in one atomic word.
    return last >= 0 && frame_count_near(__atomic_load_n(&fi_frames[last].frame_number, __ATOMIC_RELAXED));
}

u32 fi_vram_shift(u32 address) {
    if (!picture_frame()) return address;
    return address >= fi_vram_start && address < fi_vram_end ? address + vram_shadow_shift : address;
}

u32 fi_vram_shift_recorded(u32 address) {
    const FiFrame* f = picture_frame();
    if (!f || address < fi_vram_start || address >= fi_vram_end) return address;
    // What the frame did not write is still in VRAM as the replay needs it.
    return in_ranges(f, address) ? address + vram_shadow_shift : address;
}

u32 fi_redirect_reg(u32 reg, u32 value) {
    const FiFrame* f = picture_frame();
    if (!f) return value;
    const u32 p = (value * 8) & pa_address_mask;
    if (p < pa_vram || p - pa_vram >= pa_vram_size) return value;
    const u32 moved = (value & 0xF0000000) | (p / 8 + vram_shadow_shift / 8);
    if (reg == depth_buffer_reg || reg == colour_buffer_reg) return moved;
    for (u32 r : texture_address_regs)
        if (r == reg) return in_ranges(f, p + pa_to_guest_vram) ? moved : value;
    return value;
}

const u8* fi_jump_copy(u32 address, u32 length) {
    if (!fi_picture_active()) return nullptr;
    FiPicture& p = fi_picture;
    const FiFrame* f = p.frame;
    auto same = [&](i32 i) { return f->jumps[i].address == address && f->jumps[i].length == length; };
    i32 hit = -1;
    if (p.jump_cursor < f->jump_count && same(p.jump_cursor)) {
        hit = p.jump_cursor;
    } else {
        for (i32 i = 0; i < f->jump_count && hit < 0; i++)
            if (same(i)) hit = i;
    }
    if (hit < 0) {
        const int n = g_jump_misses.fetch_add(1, std::memory_order_relaxed);
        if (n < jump_miss_line_limit)
            fi_printf(
                "fi: a run again jumps to a command buffer the frame did not (%08x, %u bytes): read where it is\n",
                address, length);
        return nullptr;
    }
    const u8* copy = f->copy + f->jumps[hit].copy_offset;
    fi_summary.jumps_run++;
    p.jump_cursor = hit + 1;
    const u8* now = guest_mem_range(address, length);
    if (!now || std::memcmp(now, copy, length) != 0) fi_summary.jumps_changed++;
    return copy;
}

void fi_perf_summary(u32 asked, u32 late, u32 begun_late, u32 behind) {
    if (!fi_enabled()) return;
    // The totals of the pictures finished, under their own short lock: never
    // behind a picture or a match that holds fi_lock.
    FiSummary s;
    {
        std::lock_guard lock(g_totals_mutex);
        s = g_totals;
        g_totals = FiSummary{};
    }
    FiStats& r = fi_stats;
    const u32 frames_matched = r.frames_matched.exchange(0), frames_drawn_again = r.frames_drawn_again.exchange(0);
    const u32 copied = r.draws_copied.exchange(0), area_filled = r.area_filled.exchange(0);
    const u64 bytes_copied = r.bytes_copied.exchange(0);
    const u32 far = r.far_unpaired.exchange(0), partial = r.partial_matches.exchange(0);
    if (s.pictures) {
        fi_printf(
            "[perf] frame interpolation: %u pictures (%u asked, %u not in time: %u begun by half the tick, %u behind "
            "the picture before), %.1f%% of their matched draws blended (%u jumps, %u batches of objects as in N, %u "
            "tables moved along), %.2f ms each on the GX thread, moments %.2f on average; %u of the game's %u frames "
            "drew the one before again\n",
            s.pictures, asked, late, begun_late, behind, s.matched ? f64(s.blended) * 100 / s.matched : 0.0,
            s.with_jump, s.batches, s.tables, s.ms / s.pictures, s.moments / s.pictures, frames_drawn_again,
            frames_matched);
    } else {
        fi_printf("[perf] frame interpolation: no pictures (%u asked)\n", asked);
    }
    if (copied) {
        fi_printf("[perf] frame interpolation: %u draws' buffers copied for the runs again, %.0f KB a frame%s\n",
                  copied, frames_matched ? f64(bytes_copied) / 1024 / frames_matched : 0.0,
                  area_filled ? " (the area filled in some)" : "");
    }
    if (s.jumps_run)
        fi_printf(
            "[perf] frame interpolation: %u jumps to other command buffers run again from their copies, %u of them "
            "changed by the game by then\n",
            s.jumps_run, s.jumps_changed);
    if (far)
        fi_printf("[perf] frame interpolation: %u draws paired far out of line with their alike, drawn as in N\n", far);
    if (partial)
        fi_printf("[perf] frame interpolation: %u draws matched with another part of their mesh in the frame before\n",
                  partial);
}

void fi_picture_test_reset() {
    fi_picture = FiPicture{};
    fi_summary = FiSummary{};
    {
        std::lock_guard lock(g_totals_mutex);
        g_totals = FiSummary{};
    }
    g_active = 0;
    g_made = 0;
    g_start = 0;
    g_last_end = -1;
    g_moment_counter = 0;
    g_picture_counter = 0;
    g_moment_turn = 0;
    g_jump_misses = 0;
    g_dump_lines = 0;
}
