// The GSP's figures about the game's frames: each top-screen frame is
// timed and, while the kernel knows the game's frame-limited thread, its
// time is split into where that thread spent it; the gaps between frames,
// the stall record the watchdog's hitch report reads, the VXN_HITCH lines,
// the detail of the longest missed frame, and the GSP's hang lines.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/gsp/gx_internal.h"
#include "gpu/pica/pica_list.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/memtools.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/dsp.h"
#include "platform/sanitize.h"
#include "platform/switches.h"
#include "platform/system.h"

// Works by differences of running totals. gsp_vblank_swap counts a top-screen frame and then calls
// gsp_frame_account under the GSP lock, which subtracts the baselines kept in A from the totals of
// the moment, files the result and stores new baselines. Results go into the atomics of
// gsp_frame_stats, and the longest missed frame waits in A.detail until gsp_hitch_detail prints
// it. Because the baselines are replaced last, whatever compares against them has to run earlier
// in the call. The hang lines stand apart: they read live state and leave A alone.
GspFrameStats gsp_frame_stats;

namespace {

constexpr f64 stall_gap_ms = 200;           // a gap the watchdog's hitch report explains
constexpr f64 longest_frame_periods = 3.5;  // longer frames are pauses, not counted
constexpr f64 hitch_frame_periods = 1.5;    // longer ones missed their VBlank
constexpr u32 hang_dump_default_length = 0x40;
constexpr int hang_words_a_line = 4;
constexpr size_t service_name_bytes = 64;

// The GPU profile's totals at one moment (ns, the busy time in us).
struct Profile {
    u64 lists, draws, textures, flush, gpu_waits, write_backs, hashing, busy_us;
    u64 wait_targets, wait_gx, wait_reuse[2];
};

// The counters are loaded one after another with relaxed order, so the set is not an exact
// snapshot: work finished between two loads shows in one figure and not yet in another.
Profile profile_now() {
    auto get = [](const std::atomic<u64>& c) { return c.load(std::memory_order_relaxed); };
    return Profile{get(pica_list_ns),
                   get(gx_times.drawing),
                   get(gx_times.textures),
                   get(gx_times.submitting),
                   get(gx_times.gpu_waits),
                   get(gx_times.write_backs),
                   get(gx_times.hashing),
                   get(gx_times.gpu_busy_us),
                   get(gx_times.wait_targets),
                   get(gx_times.wait_gx),
                   {get(gx_times.wait_set_reuse[0]), get(gx_times.wait_set_reuse[1])}};
}

// A total that stands still or goes back, as after a reset, gives 0 instead of the huge number an
// unsigned subtraction would wrap to.
f64 ms_between(u64 before, u64 after) {
    return after > before ? f64(after - before) / 1e6 : 0.0;
}

// The profile's changes in ms (the busy time too).
struct ProfileMs {
    f64 lists, draws, textures, flush, gpu_waits, write_backs, hashing, busy;
    f64 wait_targets, wait_gx, wait_reuse[2];
};

// busy_us is in microseconds while ms_between divides by a million, hence the factor of 1000: a
// change of 5000 us gives 0.005, then 5 ms.
ProfileMs profile_ms(const Profile& a, const Profile& b) {
    return ProfileMs{ms_between(a.lists, b.lists),
                     ms_between(a.draws, b.draws),
                     ms_between(a.textures, b.textures),
                     ms_between(a.flush, b.flush),
                     ms_between(a.gpu_waits, b.gpu_waits),
                     ms_between(a.write_backs, b.write_backs),
                     ms_between(a.hashing, b.hashing),
                     ms_between(a.busy_us, b.busy_us) * 1000.0,
                     ms_between(a.wait_targets, b.wait_targets),
                     ms_between(a.wait_gx, b.wait_gx),
                     {ms_between(a.wait_reuse[0], b.wait_reuse[0]), ms_between(a.wait_reuse[1], b.wait_reuse[1])}};
}

// The totals a game frame's figures are differences of.
struct Totals {
    KernelFrameThread thread;
    u64 gx_wait_ns, gx_time_ns, held_vblank_ns, loop_late_ns, gsp_lock_ns;
};

// The longest missed frame not told yet.
struct Detail {
    f64 t, at_work, cpu, svc, token, gx_wait, gx_time, vblank_late, ticks, kernel_lock, gsp_lock;
    bool cpu_clock_works;
    ProfileMs gpu;
    bool has_svc;
    KernelLongestSvc longest;
    char service[service_name_bytes];
};

struct Accounting {
    // False until a first frame has been accounted; without a predecessor there is neither a gap
    // nor a class to file the frame in.
    bool have_last = false;
    f64 last_frame_ms = 0;
    Totals last{};
    Profile profile{};
    u64 commands = 0;
    // True while detail holds a frame not printed yet. gsp_frame_account sets it and
    // gsp_hitch_detail clears it, after which the next missed frame is taken whatever its length.
    bool pending = false;
    Detail detail{};
    bool switches_read = false;
    bool hitch_on = false;
    f64 hitch_ms = 0;
};

// With the GSP lock held.
Accounting A;

// Atomic because gsp_stats_set_thread_source replaces it without taking the GSP lock.
std::atomic<bool (*)(KernelFrameThread*)> g_thread_source{kernel_frame_thread};

// VXN_HANG_DUMP, read once without the lock (the watchdog and the main
// thread may both ask; both read the same value).
std::atomic<bool> g_hang_list_read{false};
std::atomic<const char*> g_hang_list{nullptr};

// The plain flag is enough because gsp_frame_account calls this under the GSP lock. It is set
// before the value is judged, so a refused value is reported once and the hitch lines stay off.
void read_switches() {
    if (A.switches_read) return;
    A.switches_read = true;
    f64 ms = 0;
    switch (plat::switch_number("VXN_HITCH", 0, 60000, false, &ms)) {
    case plat::SwitchNumber::Read: A.hitch_on = true, A.hitch_ms = ms; break;
    case plat::SwitchNumber::Refused: gsp_switch_refused("VXN_HITCH", 0, 60000); break;
    case plat::SwitchNumber::Unset: break;
    }
}

f64 delta_ms(u64 before, u64 after) {
    return ms_between(before, after);
}

// A separate load and store, not one atomic addition: it relies on writers being serialized by the
// GSP lock. The atomic only ensures that a reader without the lock sees a whole value.
void add_to(std::atomic<f64>& sum, f64 v) {
    sum.store(sum.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// The longest svc of the frame that just ended, when the kernel's record is
// of that frame.
bool longest_of(const KernelFrameThread& k, u32 ended, KernelLongestSvc* out) {
    // The kernel's record has two slots, chosen by the frame number's lowest bit, so frame 7 is in
    // slot 1. The slot may still hold an older frame of the same parity, or nothing (ns 0), hence
    // the check below.
    const KernelLongestSvc& r = k.longest[ended & 1];
    if (r.ns == 0 || r.frame != ended) return false;
    *out = r;
    return true;
}

const char* svc_name(u32 svc) {
    switch (svc) {
    case 0x01: return "ControlMemory";
    case 0x0A: return "SleepThread";
    case 0x14: return "ReleaseMutex";
    case 0x18: return "SignalEvent";
    case 0x19: return "ClearEvent";
    case 0x22: return "ArbitrateAddress";
    case 0x23: return "CloseHandle";
    case 0x24: return "WaitSynchronization1";
    case 0x25: return "WaitSynchronizationN";
    case 0x28: return "GetSystemTick";
    // longest_text then prints the number in hex instead of a name.
    default: return nullptr;
    }
}

constexpr u32 svc_send_sync_request = 0x32;

void longest_text(const Detail& d, char* text, size_t size) {
    text[0] = 0;
    if (!d.has_svc) return;
    const KernelLongestSvc& r = d.longest;
    const f64 ms = f64(r.ns) / 1e6;
    // A request is told by its service and command when the service's name was saved; without a
    // name it falls through to the plain svc form. The caller's address is given in each form.
    if (r.svc == svc_send_sync_request && d.service[0])
        std::snprintf(text, size, " (the longest: a request to %s, command %08x, from %08x, %.1f ms)", d.service,
                      r.command, r.caller, ms);
    else if (const char* name = r.svc == svc_send_sync_request ? "SendSyncRequest" : svc_name(r.svc))
        std::snprintf(text, size, " (the longest: svc%s from %08x, %.1f ms)", name, r.caller, ms);
    else
        std::snprintf(text, size, " (the longest: svc %02x from %08x, %.1f ms)", r.svc, r.caller, ms);
}

// loop_late_ns is left 0 here because it comes from the host's loop figures; gsp_frame_account
// fills it in before the totals are compared or kept.
Totals totals_now(const KernelFrameThread& k) {
    return Totals{k,
                  gx_stats.game_wait_ns.load(std::memory_order_relaxed),
                  gx_stats.busy_ns.load(std::memory_order_relaxed),
                  gsp_vblank_stats.held_ns.load(std::memory_order_relaxed),
                  0,
                  gsp_lock_wait_ns.load(std::memory_order_relaxed)};
}

void print_hitch_line(f64 o, f64 g, const GspLoopFigures& loop) {
    const Profile p = profile_now();
    // A.profile and A.commands still hold the previous frame's values here. If the baselines were
    // renewed before this call, the differences would come out near zero.
    const ProfileMs d = profile_ms(A.profile, p);
    const u64 commands = gx_stats.commands.load(std::memory_order_relaxed);
    gsp_printf(
        "hitch: at %.0f ms frame %u took %.1f ms: GX lists %.1f (draws %.1f, flush %.1f), GPU waits %.1f, write-backs "
        "%.1f, hashing %.1f, GX commands %u, main loop longest pass %.1f ms (input %.1f, VBlank %.1f, cheats %.1f, "
        "video %.1f); waits by cause: targets %.1f, GX commands %.1f, set reuse %.1f + %.1f\n",
        o, gsp_frame_stats.frames.load(std::memory_order_relaxed), g, d.lists, d.draws, d.flush, d.gpu_waits,
        d.write_backs, d.hashing, unsigned(commands - A.commands), loop.pass_gap_max_ms, loop.step_max_ms[0],
        loop.step_max_ms[1], loop.step_max_ms[2], loop.step_max_ms[3], d.wait_targets, d.wait_gx, d.wait_reuse[0],
        d.wait_reuse[1]);
}

}  // namespace

std::atomic<u64> gsp_lock_wait_ns{0};

// Null brings back the kernel's own source. The source must fill the struct and return whether it
// knows a thread; a negative slot also counts as unknown.
void gsp_stats_set_thread_source(bool (*figures)(KernelFrameThread* out)) {
    g_thread_source.store(figures ? figures : kernel_frame_thread, std::memory_order_relaxed);
}

void gsp_stats_test_reset() {
    // Makes the next hang dump read VXN_HANG_DUMP again. VXN_HITCH is read again too, because the
    // fresh Accounting clears switches_read. A thread source set earlier stays in place.
    g_hang_list_read.store(false, std::memory_order_release);
    gsp_lock();
    A = Accounting{};
    gsp_frame_stats.frames = 0;
    gsp_frame_stats.stall_count = 0;
    gsp_frame_stats.stall_frame = 0;
    gsp_frame_stats.stall_ms = 0;
    gsp_frame_stats.frame_start_ms = 0;
    for (GspFrameClass& c : gsp_frame_stats.classes) {
        c.count = 0;
        for (auto& s : c.sums) s = 0;
    }
    gsp_frame_stats.hitch_work_over = 0;
    gsp_frame_stats.hitch_gx_over = 0;
    gsp_frame_stats.gap_max_ms = 0;
    gsp_frame_stats.over10 = 0;
    gsp_frame_stats.over20 = 0;
    gsp_frame_stats.over50 = 0;
    gsp_lock_wait_ns = 0;
    gsp_unlock();
}

// Expects the GSP lock held and the frame already added to gsp_frame_stats.frames, as
// gsp_vblank_swap does. now_ns must come from the same clock at each call, since the gap is the
// difference of two such values.
void gsp_frame_account(i64 now_ns) {
    read_switches();
    const f64 o = f64(now_ns) / 1e6;
    GspLoopFigures loop{};
    gsp_host().loop_figures(&loop);
    const f64 B = loop.budget_ms;

    KernelFrameThread k{};
    const bool known = g_thread_source.load(std::memory_order_relaxed)(&k) && k.slot >= 0;
    Totals now = totals_now(k);
    now.loop_late_ns = loop.vblank_late_ns;
    const Totals& was = A.last;
    // The thread's own clock and tick counts belong to one thread, so they are compared only while
    // the slot is unchanged.
    const bool same_thread = known && k.slot == was.thread.slot;

    // 1. On the processor, from the thread's own clock.
    f64 w = 0;
    // w stays 0 when the baseline has no processor time yet or the clock went back.
    if (same_thread && was.thread.cpu_ns != 0 && was.thread.cpu_ns <= k.cpu_ns)
        w = delta_ms(was.thread.cpu_ns, k.cpu_ns);

    // 2. and 3. The frame into its class.
    if (known && A.have_last && B > 0) {
        const f64 t = o - A.last_frame_ms;
        // With a period of 16 ms, a frame of up to 56 ms is classed, and one above 24 ms counts as
        // missed: 20 ms is regular, 32 ms missed, 60 ms left out here though still counted as a
        // gap. A blocked total below its baseline has no usable difference, so that frame is left
        // out as well.
        if (t <= longest_frame_periods * B && k.blocked_ns >= was.thread.blocked_ns) {
            const f64 C = delta_ms(was.thread.blocked_ns, k.blocked_ns);
            // Waits longer than the frame and a period: a pause, a debugger stop.
            if (C <= B + t) {
                const bool hitch = t > hitch_frame_periods * B;
                f64 v[gsp_frame_sum_count] = {};
                // What is left of the frame after the thread's blocked time: 32 ms with 10 blocked
                // gives 22. As C may exceed t by up to one period, the result can be negative, but
                // not below -B.
                v[gsp_sum_at_work] = t - C;
                v[gsp_sum_token_wait] = delta_ms(was.thread.token_wait_ns, k.token_wait_ns);
                v[gsp_sum_gx_wait] = delta_ms(was.gx_wait_ns, now.gx_wait_ns);
                v[gsp_sum_gx_time] = delta_ms(was.gx_time_ns, now.gx_time_ns);
                // Two separate delays added up: the VBlank held back behind the GX thread, and the
                // frame loop's own lateness. gsp_vblank_deliver adds the held time before it swaps
                // the screens, so a hold counts towards the frame it delayed.
                v[gsp_sum_vblank_late] =
                    delta_ms(was.held_vblank_ns, now.held_vblank_ns) + delta_ms(was.loop_late_ns, now.loop_late_ns);
                v[gsp_sum_cpu] = w;
                v[gsp_sum_svc] = delta_ms(was.thread.svc_ns, k.svc_ns);
                // For a different thread these figures stay 0 rather than mixing two threads'
                // totals.
                if (same_thread) {
                    v[gsp_sum_ticks] = k.ticks > was.thread.ticks ? f64(k.ticks - was.thread.ticks) / 1e6 : 0;
                    v[gsp_sum_kernel_lock] = delta_ms(was.thread.kernel_lock_ns, k.kernel_lock_ns);
                    v[gsp_sum_gsp_lock] = delta_ms(was.gsp_lock_ns, now.gsp_lock_ns);
                }
                GspFrameClass& c = gsp_frame_stats.classes[hitch ? 1 : 0];
                // The sums are added before the count and all with relaxed order, so a reader
                // without the lock may find a frame in one and not yet in the other.
                for (int i = 0; i < gsp_frame_sum_count; i++) add_to(c.sums[i], v[i]);
                c.count.fetch_add(1, std::memory_order_relaxed);
                if (hitch) {
                    // Asks whether the thread's work alone exceeded a period; the next line asks
                    // the same of the GX commands. One frame can count in both, or in neither.
                    if (B < t - C) gsp_frame_stats.hitch_work_over.fetch_add(1, std::memory_order_relaxed);
                    if (B < v[gsp_sum_gx_time]) gsp_frame_stats.hitch_gx_over.fetch_add(1, std::memory_order_relaxed);
                    // Keeps the longest frame since the last printing; on a tie the earlier one
                    // stays.
                    if (!A.pending || t > A.detail.t) {
                        Detail& d = A.detail;
                        d = Detail{};
                        d.t = t;
                        d.at_work = t - C;
                        d.cpu = w;
                        d.cpu_clock_works = k.cpu_clock_works;
                        d.svc = v[gsp_sum_svc];
                        d.token = v[gsp_sum_token_wait];
                        d.gx_wait = v[gsp_sum_gx_wait];
                        d.gx_time = v[gsp_sum_gx_time];
                        d.vblank_late = v[gsp_sum_vblank_late];
                        d.ticks = v[gsp_sum_ticks];
                        d.kernel_lock = v[gsp_sum_kernel_lock];
                        d.gsp_lock = v[gsp_sum_gsp_lock];
                        // Measured against the previous frame's profile, so it has to come before
                        // A.profile is renewed at the end.
                        d.gpu = profile_ms(A.profile, profile_now());
                        // The caller has already counted the new frame, so the one that just ended
                        // is one less: with frames at 8, the record wanted is that of frame 7.
                        const u32 ended = gsp_frame_stats.frames.load(std::memory_order_relaxed) - 1;
                        d.has_svc = longest_of(k, ended, &d.longest);
                        // The name is copied, cut to the buffer's size if need be, and the pointer
                        // dropped below, so the later printing does not depend on how long the
                        // kernel's string lives.
                        if (d.has_svc && d.longest.service)
                            std::snprintf(d.service, sizeof d.service, "%s", d.longest.service);
                        d.longest.service = nullptr;
                        A.pending = true;
                    }
                }
            }
        }
    }

    // 5. The gap since the last game frame.
    f64 g = -1;
    if (A.have_last) {
        g = o - A.last_frame_ms;
        if (g > stall_gap_ms) {
            // The length and the frame must be stored before the count moves: its release order is
            // what makes both visible to a reader that acquires the new count.
            gsp_frame_stats.stall_ms.store(g, std::memory_order_relaxed);
            gsp_frame_stats.stall_frame.store(gsp_frame_stats.frames.load(std::memory_order_relaxed),
                                              std::memory_order_relaxed);
            // The watchdog reads the gap and the frame once it sees the count move.
            gsp_frame_stats.stall_count.fetch_add(1, std::memory_order_release);
        }
        if (g > gsp_frame_stats.gap_max_ms.load(std::memory_order_relaxed))
            gsp_frame_stats.gap_max_ms.store(g, std::memory_order_relaxed);
        // The three counts overlap: a gap of 60 ms raises all of them, one of 25 ms only the first
        // two.
        if (g > 10) gsp_frame_stats.over10.fetch_add(1, std::memory_order_relaxed);
        if (g > 20) gsp_frame_stats.over20.fetch_add(1, std::memory_order_relaxed);
        if (g > 50) gsp_frame_stats.over50.fetch_add(1, std::memory_order_relaxed);
    }
    // 6.
    if (A.hitch_on && g >= 0 && g > A.hitch_ms) print_hitch_line(o, g, loop);

    // 4. and 7. The next frame's baselines.
    A.last = now;
    A.have_last = true;
    A.last_frame_ms = o;
    A.profile = profile_now();
    A.commands = gx_stats.commands.load(std::memory_order_relaxed);
    gsp_frame_stats.frame_start_ms.store(o, std::memory_order_relaxed);
}

// Prints the kept frame at most once. The record is copied and released under the lock, and the
// text is built and printed after unlocking, so slow output does not hold up the GSP.
void gsp_hitch_detail() {
    gsp_lock();
    if (!A.pending) {
        gsp_unlock();
        return;
    }
    const Detail d = A.detail;
    A.pending = false;
    gsp_unlock();
    // A question mark stands in where the thread's processor clock does not work, as a 0.0 would
    // read like a measurement.
    char cpu[32] = "?";
    if (d.cpu_clock_works) std::snprintf(cpu, sizeof cpu, "%.1f", d.cpu);
    char longest[200];
    longest_text(d, longest, sizeof longest);
    char gpu[256] = "";
    // With OpenGL the text stays empty and the line leaves out the split of the GX time.
    if (!gsp_host().video_uses_opengl())
        std::snprintf(gpu, sizeof gpu,
                      " (command lists %.1f: drawing %.1f, of it textures %.1f; submitting %.1f; hashing %.1f, "
                      "write-backs %.1f, waits for the GPU %.1f)",
                      d.gpu.lists, d.gpu.draws, d.gpu.textures, d.gpu.flush, d.gpu.hashing, d.gpu.write_backs,
                      d.gpu.gpu_waits);
    gsp_printf(
        "native: the longest of them, %.1f ms: the game's thread at work %.1f ms (on the processor %s%s, the game's "
        "code %.2f million cycles, waiting for its turn %.1f, for the kernel's lock %.1f, for the GSP's lock %.1f, "
        "in svcs %.1f%s, its GX commands and its waits for the GX thread %.1f), GX commands %.1f ms%s, the VBlank "
        "late %.1f ms\n",
        d.t, d.at_work, cpu, "", d.ticks, d.token, d.kernel_lock, d.gsp_lock, d.svc, longest, d.gx_wait, d.gx_time, gpu,
        d.vblank_late);
}

// ---- The hang lines

namespace {

u32 peek_word(const u8* shared, u32 offset) {
    if (!shared) return 0;
    return __atomic_load_n(reinterpret_cast<const u32*>(shared + offset), __ATOMIC_RELAXED);
}

// The guest words VXN_HANG_DUMP asks for, four a line.
void hang_words(u32 address, u32 length) {
    // Computed in 64 bits so that a range near the top does not wrap: from fffffff0 with length 40
    // hex it stops at 4 GiB, after four words. A length that is no multiple of 4 is rounded up to
    // whole words, so 6 bytes print two.
    const u64 end = std::min<u64>(u64(address) + length, u64(1) << 32);
    for (u64 line = address; line < end; line += 4 * hang_words_a_line) {
        char text[96];
        int n = std::snprintf(text, sizeof text, "hang: %08x:", u32(line));
        for (u64 a = line; a < end && a < line + 4 * hang_words_a_line; a += 4) {
            const u8* p = guest_mem_range(u32(a), 4);
            if (!p) {
                // The rest lies outside guest memory.
                if (a > line) gsp_printf("%s\n", text);
                return;
            }
            u32 v;
            // Copied bytewise because the address given in the switch need not be aligned.
            std::memcpy(&v, p, 4);
            n += std::snprintf(text + n, sizeof text - size_t(n), " %08x", v);
        }
        gsp_printf("%s\n", text);
    }
}

// Entries are separated by commas, each a hex address with an optional colon and hex length:
// 100000:20,200000 prints 20 hex bytes, two lines, and then the default 40, four lines.
void hang_dump_list() {
    if (!g_hang_list_read.load(std::memory_order_acquire)) {
        g_hang_list.store(plat::env_get("VXN_HANG_DUMP"), std::memory_order_relaxed);
        // Stored with release after the pointer, so a thread that sees the flag set also sees the
        // list.
        g_hang_list_read.store(true, std::memory_order_release);
    }
    for (const char* p = g_hang_list.load(std::memory_order_relaxed); p && *p;) {
        char* end = nullptr;
        const unsigned long address = std::strtoul(p, &end, 16);
        u64 length = hang_dump_default_length;
        if (*end == ':') {
            const char* l = end + 1;
            length = std::strtoul(l, &end, 16);
        }
        // An address or length of 0 skips the entry, which also covers text that is no number; the
        // list goes on if a comma follows.
        if (address && length && address <= 0xFFFFFFFFul) hang_words(u32(address), u32(std::min<u64>(length, ~0u)));
        if (*end != ',') break;
        p = end + 1;
    }
}

}  // namespace

// Does not take the GSP lock itself, since in a hang its holder may never let go. The values are
// therefore read while other threads may change them, and need not agree with one another.
void gsp_hang_dump() {
    const plat::RacyReads racy;
    const GspPeek p = gsp_peek();
    GxState& gx = gx_state();
    gsp_printf("hang: gsp gx_busy %d gx_pending %d irq_hold %d nheld %d snapshots %d\n",
               int(__atomic_load_n(&gx.busy, __ATOMIC_RELAXED)), int(__atomic_load_n(&gx.pending, __ATOMIC_RELAXED)),
               p.irq_hold, p.nheld, gx_snapshot_count());
    const i64 last = gsp_vblank_last_given();
    // -1 tells that no VBlank has been given yet.
    const f64 ago = last ? f64(gsp_vblank_now() - last) / 1e6 : -1.0;
    gsp_printf("hang: gsp VBlanks: %u ticks, %u held back, %u given, the last given %.0f ms ago%s\n",
               gsp_vblank_stats.ticks.load(), gsp_vblank_stats.held_ticks.load(), gsp_vblank_stats.given.load(), ago,
               gsp_vblank_held() ? ", one held back now" : "");
    for (int i = 0; i < p.registered; i++) {
        const KernelObject* e = p.events[i];
        const char* event = !e ? "none" : __atomic_load_n(&e->signaled, __ATOMIC_RELAXED) ? "signaled" : "clear";
        // The headers are raw words from the shared memory, one queue of each kind per registered
        // thread; they read as 0 while there is no shared memory.
        gsp_printf("hang:  gsp thread %d: interrupt queue header %08x, GX queue header %08x, event %s\n", i,
                   peek_word(p.shared, gsp_irq_queue_bytes * u32(i)),
                   peek_word(p.shared, gsp_gx_queue_offset + gsp_gx_queue_bytes * u32(i)), event);
    }
    dsp_hang_report();
    findstr_report();
    hang_dump_list();
}
