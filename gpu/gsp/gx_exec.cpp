// GX command execution: the dispatch with its traces and dumps, DMA,
// command lists, memory fills and cache flushes, the steps around a display
// transfer, and the rules that keep the commands of an in-between picture
// inside VRAM's shadow. The transfer's conversion and the texture copy are
// in gx_transfer.cpp.
#include "gpu/gsp/gx_exec.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx_internal.h"
#include "gpu/view/pica_cp.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "platform/clock.h"
#include "platform/switches.h"
#include "platform/system.h"

namespace {

constexpr int unknown_line_limit = 8;  // unknown-command lines in the whole run

constexpr u32 vram_start = 0x1F000000;
constexpr u32 vram_size = 0x600000;
constexpr u32 game_memory_last = 0x1EFFFFFF;  // what lies below VRAM is the game's own
constexpr u32 top_screen_height = 400;

// The event trace's kinds: a command begins (the id and word 2), a command
// list runs (its address, its size with bit 31 for a host copy), a command
// ends (the id).
constexpr int evtrace_gx_start = 16;
constexpr int evtrace_gx_end = 17;
constexpr int evtrace_gx_list = 18;
constexpr u32 evtrace_list_copy = 1u << 31;

constexpr int fill_log_limit = 40;
constexpr int dump_failed_limit = 3;

// A fill control's width bits: 0 16 bits, 1 24 bits, 2 and 3 32 bits.
u32 fill_width_bytes(u32 control) {
    switch ((control >> 8) & 3) {
    case 0: return 2;
    case 1: return 3;
    default: return 4;
    }
}

bool list_log() {
    static GspEnvFlag on{"VXN_PICA_LISTLOG"};
    return on.on();
}

bool fill_log() {
    static GspEnvFlag on{"VXN_GSP_FILLLOG"};
    return on.on();
}

bool fill_irq2() {
    static GspEnvFlag on{"VXN_GX_FILL_IRQ2"};
    return on.on();
}

bool gx_trace() {
    static GspEnvFlag on{"VXN_GX_TRACE"};
    return on.on();
}

bool write_game_memory() {
    static GspEnvFlag on{"VXN_FI_WRITE_GAME_MEM"};
    return on.on();
}

// The game frame whose commands dump VRAM; none (above every frame number)
// without the switch.
u64 dump_frame() {
    static GspEnvNumber frame{"VXN_GXDUMP", ~0ull};
    return frame.get();
}

// ---- In-between pictures

// During a picture: the command moved into VRAM's shadow (what it writes
// there, and what it reads where the frame wrote it). False when it would
// write the game's memory below VRAM: it is not made again.
bool into_shadow(GxCommand* c) {
    static std::atomic<bool> said{false};
    u32* w = c->words;
    const u32 id = gx_command_id(*c);
    u32 to = 0;
    bool game_memory = false;
    if (id == gx_cmd_fill) {
        w[1] = fi_vram_shift(w[1]);
        w[3] = fi_vram_shift(w[3]);
        w[4] = fi_vram_shift(w[4]);
        w[6] = fi_vram_shift(w[6]);
        to = w[1];
        game_memory = (w[1] >= 1 && w[1] <= game_memory_last) || (w[4] >= 1 && w[4] <= game_memory_last);
    } else if (id == gx_cmd_dma || id == gx_cmd_transfer || id == gx_cmd_texture_copy) {
        w[1] = fi_vram_shift_recorded(w[1]);
        w[2] = fi_vram_shift(w[2]);
        to = w[2];
        game_memory = w[2] <= game_memory_last;
    }
    if (!game_memory || write_game_memory()) return true;
    if (!said.exchange(true))
        gsp_printf("fi: the pictures between leave the game's memory alone (a GX %02x to %08x not made again)\n", id,
                   to);
    return false;
}

// ---- DMA

GxIrqPair run_dma(const GxCommand& c) {
    const u32 source = c.words[1], destination = c.words[2], size = c.words[3];
    const GxIrqPair irqs{gsp_irq_dma, gsp_irq_none};
    const u8* from = gsp_gpu_range("the GX DMA's source", source, size);
    if (!from) return irqs;
    u8* to = gsp_gpu_range("the GX DMA's destination", destination, size);
    if (!to) return irqs;
    if (size == 0) return irqs;
    const u32 source_end = gx_span_end(source, size), destination_end = gx_span_end(destination, size);
    pica_hw_flush(source, source_end);
    pica_hw_flush(destination, destination_end);
    std::memmove(to, from, size);
    guest_mem_mark_written(destination, destination_end);
    pica_hw_screens_invalidate(destination, destination_end);
    return irqs;
}

// ---- Command lists

// The list's words as the game holds them now, to tell whether it changed
// them while the list ran.
u64 list_hash(const u8* bytes, u32 size) {
    u64 h = 0;
    for (u32 i = 0; i + 4 <= size; i += 4) {
        u32 word;
        std::memcpy(&word, bytes + i, 4);
        h = h * 1000003 + word;
    }
    return h;
}

GxIrqPair run_list(const GxCommand& c, std::unique_ptr<u8[]> copy) {
    static std::atomic<bool> shared_said{false};
    const u32 address = c.words[1], size = c.words[2];
    const GxIrqPair irqs{gsp_irq_list, gsp_irq_none};
    const u8* guest = gsp_gpu_range("the GX command list", address, size);
    if (!guest) return irqs;
    const bool logged = list_log() && guest;
    const u64 before = logged && size >= 4 ? list_hash(guest, size) : 0;
    kernel_evtrace(evtrace_gx_list, address, size | (copy ? evtrace_list_copy : 0));
    pica_run_list_at(copy ? copy.get() : guest, address, size);
    if (logged) {
        const bool changed = size >= 4 && list_hash(guest, size) != before;
        gsp_lock();
        u32 queued = gx_queued_commands();
        u32 shared = 0;
        gsp_shared_memory(&shared);
        int queues = gsp_registered_threads();
        gsp_unlock();
        gsp_printf("gsp: ran list va %08x size %x%s, %u commands still queued%s\n", address, size,
                   copy ? " (copy)" : "", queued, changed ? ", guest copy changed while running" : "");
        if (!shared_said.exchange(true)) gsp_printf("gsp: shared memory at %08x, %d queues\n", shared, queues);
    }
    return irqs;
}

// ---- Memory fills

struct FillUnit {
    u32 start, value, end, control;
    // The unit writes something: a start, and an end above it.
    bool writes() const { return start != 0 && start < end; }
};

GxIrqPair run_fill(const GxCommand& c) {
    static std::atomic<int> lines{0};
    FillUnit units[2] = {{c.words[1], c.words[2], c.words[3], c.words[7] & 0xFFFF},
                         {c.words[4], c.words[5], c.words[6], c.words[7] >> 16}};
    if (fill_log() && lines.fetch_add(1, std::memory_order_relaxed) < fill_log_limit)
        gsp_printf("gsp: fill %08x-%08x value %08x, %08x-%08x value %08x, control %08x\n", units[0].start, units[0].end,
                   units[0].value, units[1].start, units[1].end, units[1].value, c.words[7]);
    for (const FillUnit& u : units)
        if (u.writes()) pica_hw_cpu_wrote(u.start, u.end);
    if (units[0].start != 0 && fill_width_bytes(units[0].control) == 4) {
        gsp_lock();
        u32 (*fill_value)(u32) = gsp_host().fill_value;
        gsp_unlock();
        units[0].value = fill_value(units[0].value);
    }
    bool done[2];
    for (int i = 0; i < 2; i++)
        done[i] = gx_fill_range(units[i].start, units[i].value, units[i].end, units[i].control) == 0;
    for (int i = 0; i < 2; i++) {
        const FillUnit& u = units[i];
        if (!done[i] || !u.writes()) continue;
        guest_mem_mark_written(u.start, u.end);
        pica_hw_fill(u.start, u.end, u.value, fill_width_bytes(u.control));
        pica_hw_screens_invalidate(u.start, u.end);
    }
    const bool first = units[0].start != 0, second = units[1].start != 0;
    if (fill_irq2()) return {first ? gsp_irq_fill0 : gsp_irq_none, second ? gsp_irq_fill1 : gsp_irq_none};
    if (first) return {gsp_irq_fill0, gsp_irq_none};
    if (second) return {gsp_irq_fill1, gsp_irq_none};
    return {gsp_irq_none, gsp_irq_none};
}

// ---- Display transfers

// VXN_GX_SLOW_MS=M[@S]: a top-screen transfer sleeps M ms once S seconds
// have passed since the first one (a slow GPU, for testing the pacing).
void slow_transfer() {
    struct Slow {
        u32 ms = 0;
        f64 after_s = 0;
    };
    static const Slow slow = [] {
        Slow s;
        const char* v = plat::env_get("VXN_GX_SLOW_MS");
        if (!v || !*v) return s;
        // M from 0 to a minute, S from 0 to about four months.
        const char* at = v;
        f64 ms = 0, after = 0;
        if (plat::number_from_text(at, 0, 60000, true, &ms, &at) &&
            (!*at || (*at++ == '@' && plat::number_from_text(at, 0, 1e7, false, &after, &at) && !*at))) {
            s.ms = u32(ms);
            s.after_s = after;
        } else {
            gsp_printf("gsp: VXN_GX_SLOW_MS=%.64s is not <0 to 60000 ms>[@<seconds>], so it stays off\n", v);
        }
        return s;
    }();
    static std::atomic<f64> first{-1};
    if (slow.ms == 0) return;
    const f64 now = plat::monotonic_seconds();
    f64 expected = -1;
    first.compare_exchange_strong(expected, now);
    if (now - first.load() >= slow.after_s) plat::sleep_ms(slow.ms);
}

GxIrqPair run_transfer(const GxCommand& c, bool picture, int* eye) {
    const u32 input = c.words[1], output = c.words[2], input_size = c.words[3], output_size = c.words[4];
    pica_order_transfer(input, output, input_size, output_size);
    pica_seq_transfer(input, output, input_size, output_size);
    if (!picture) {
        if ((output_size >> 16) == top_screen_height) slow_transfer();
        *eye = pica_eye_at_transfer(output, output_size);
    }
    pica_on_transfer(input, input_size, output_size);
    gx_display_transfer(input, output, input_size, output_size, c.words[5]);
    return {gsp_irq_transfer, gsp_irq_none};
}

// ---- Cache flushes

void run_flush(const GxCommand& c) {
    for (int i = 0; i < 3; i++) {
        const u32 address = c.words[1 + 2 * i], size = c.words[2 + 2 * i];
        if (address && size) guest_mem_mark_written(address, gx_span_end(address, size));
    }
}

// ---- After every command

// VXN_GXDUMP: VRAM as this command left it.
void dump_vram(const GxCommand& c) {
    static std::atomic<int> number{0};
    static std::atomic<int> failed{0};
    const u32 id = gx_command_id(c);
    char name[40];
    std::snprintf(name, sizeof name, "gxdump_%03d_%02x.bin", number.fetch_add(1), id);
    const u8* vram = guest_mem_range(vram_start, vram_size);
    // The system's write fails on guest pages not touched yet instead of
    // committing them.
    if (vram) guest_mem_commit(vram_start, vram_size);
    std::FILE* f = vram ? std::fopen(name, "wb") : nullptr;
    bool written = f && std::fwrite(vram, 1, vram_size, f) == vram_size;
    if (f && std::fclose(f) != 0) written = false;
    if (written) {
        gsp_printf("gxdump: %s %02x %08x %08x %08x %08x\n", name, id, c.words[1], c.words[2], c.words[3], c.words[4]);
        return;
    }
    const int n = failed.fetch_add(1);
    if (n < dump_failed_limit)
        gsp_printf("gxdump: %s could not be written, so that dump is lost%s\n", name,
                   n + 1 == dump_failed_limit ? " (no more of these)" : "");
}

void after_command(const GxCommand& c) {
    const u32 id = gx_command_id(c);
    const u32* w = c.words;
    if (dump_frame() == gsp_frame_stats.frames.load(std::memory_order_relaxed)) dump_vram(c);
    kernel_trace("gsp: GX %02x %08x %08x %08x %08x", id, w[1], w[2], w[3], w[4]);
    if (gx_trace() && id != gx_cmd_list)
        gsp_printf("gx: %02x %08x %08x %08x %08x %08x %08x %08x\n", id, w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    gx_timeline("end %02x\n", id);
    kernel_evtrace(evtrace_gx_end, id, 0);
}

}  // namespace

GxIrqPair gx_execute(const GxCommand& command, std::unique_ptr<u8[]> copy) {
    GxCommand c = command;
    const u32 id = gx_command_id(c);
    const bool picture = fi_picture_active();
    if (picture) {
        if (!into_shadow(&c)) return {gsp_irq_none, gsp_irq_none};
    } else {
        const u8* list = nullptr;
        if (id == gx_cmd_list) list = copy ? copy.get() : guest_mem_range(c.words[1], c.words[2]);
        fi_record_gx(&c, list);
    }
    // A picture's commands are the frame's once more: they count nowhere.
    if (!picture) gx_stats.commands.fetch_add(1, std::memory_order_relaxed);
    gx_timeline("start %02x %08x %x\n", id, c.words[1], c.words[2]);
    kernel_evtrace(evtrace_gx_start, id, c.words[2]);

    // Every list and the display-transfer step end with their draws in
    // memory; any draw made elsewhere is rasterised here, so that what this
    // command reads or writes sees it.
    pica_draw_flush();
    GxIrqPair irqs{gsp_irq_none, gsp_irq_none};
    int eye = -1;
    switch (id) {
    case gx_cmd_dma: irqs = run_dma(c); break;
    case gx_cmd_list: irqs = run_list(c, std::move(copy)); break;
    case gx_cmd_fill: irqs = run_fill(c); break;
    case gx_cmd_transfer: irqs = run_transfer(c, picture, &eye); break;
    case gx_cmd_texture_copy:
        gx_texture_copy(c);
        irqs = {gsp_irq_transfer, gsp_irq_none};
        break;
    case gx_cmd_flush: run_flush(c); break;
    default: {
        // A game that loops on a bad command would flood the log.
        static std::atomic<int> lines{0};
        const int n = lines.fetch_add(1, std::memory_order_relaxed);
        if (n < unknown_line_limit)
            gsp_printf("gsp: unknown GX command %02x%s\n", id,
                       n + 1 == unknown_line_limit ? " (no more of these)" : "");
        break;
    }
    }
    after_command(c);
    if (id == gx_cmd_transfer && !picture) {
        fi_frame_close(c.words[4], eye);
        pica_eye_after_transfer(c.words[4]);
    }
    return irqs;
}

int gx_fill_range(u32 start, u32 value, u32 end, u32 control) {
    if (start == 0 || start >= end) return 0;
    u8* to = gsp_gpu_range("the GX memory fill", start, end - start);
    if (!to) return -1;
    const u32 unit = fill_width_bytes(control);
    const u64 n = u64(end - start) / unit * unit;  // whole units only
    if (n == 0) return 0;
    const u8 pattern[4] = {u8(value), u8(value >> 8), u8(value >> 16), u8(value >> 24)};
    std::memcpy(to, pattern, unit);
    // Each copy doubles what is filled: a whole number of units each time.
    for (u64 done = unit; done < n;) {
        const u64 more = std::min(done, n - done);
        std::memcpy(to + done, to, more);
        done += more;
    }
    return 0;
}
