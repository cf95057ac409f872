// The run loop: guest code function by function through the module, the
// interpreter where the module has nothing, slices, svc calls, hooks and the
// function-entry counter.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/interp.h"
#include "guest/cpu/native.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/fpu.h"
#include "platform/switches.h"
#include "platform/system.h"

namespace {

// Hooks: a slot is written, then the mask widened, then the count raised, so
// that a guest thread never meets a slot without its callback.
GuestHook native_hooks[native_hook_limit];
// Readers load this without the mutex; native_hook_mutex only keeps two registrations from taking
// the same slot.
std::atomic<u32> native_hook_count{0};
std::atomic<u64> native_hook_mask{0};
std::mutex native_hook_mutex;
static_assert(native_hook_limit <= 64, "the hook count fits the table's index");

// An odd value, which the cleared-bit pc of an ARM entry does not equal.
constexpr u32 no_entry_hook = 0xFFFFFFFF;
GuestHook native_entry_hook{no_entry_hook, nullptr};

NativeGameCalls g_game_calls{};

// Before a kernel registers itself: one thread that is never stopped nor
// preempted, and no svc to call.
void no_depth(i32) {}
i32 no_stop() {
    return 0;
}
void no_ticks(u64) {}
i32 no_preempt() {
    return 0;
}
void no_yield() {}
[[noreturn]] void no_svc(CpuContext* ctx, u32 svc, u32) {
    std::fprintf(stderr, "native: svc 0x%02X at %08X with no kernel to take it\n", svc, ctx->r[15]);
    std::fflush(stderr);
    std::abort();
}
NativeKernelCalls g_kernel = {no_depth, no_stop, no_ticks, no_preempt, no_yield, no_svc};
NativeInterpCalls g_interp = {interp_run, interp_step, interp_arm_one};

// Maps a word address to one of 64 mask bits: 0x100104 gives bit 1, and so does each address a
// multiple of 256 bytes away. A set bit therefore only means that a hook may exist, and run_hooks
// compares the full addresses.
u64 hook_bit(u32 address) {
    return u64(1) << ((address >> 2) & 63);
}

// ---- Floating-point control

// The host's own control word, taken by the outermost native_run of the
// thread: kernel calls made from a nested run (a guest call inside a hook)
// still run under it.
thread_local plat::FpControl t_host_word = 0;
// Nesting depth of native_run on this thread. Only the step from 0 to 1 records t_host_word,
// because a nested run starts with the guest's word installed.
thread_local int t_run_depth = 0;

// Takes the rounding mode from FPSCR bits 22-23 and flush-to-zero from bit 24;
// native_fpscr_default gives 3 and 1. The cast needs plat::FpRounding to number its modes as FPSCR
// does. t_host_word must be set first, since the guest's settings are laid over it.
void install_guest_word(const CpuContext* ctx) {
    auto rounding = plat::FpRounding((ctx->fpscr >> 22) & 3);
    plat::fp_control_set(plat::fp_control_with(t_host_word, rounding, (ctx->fpscr >> 24) & 1));
}

void install_host_word() {
    plat::fp_control_set(t_host_word);
}

[[noreturn]] void fatal_on_host(const CpuContext* ctx, const char* text) {
    install_host_word();
    native_fatal(ctx, text);
}

// ---- The function-entry counter

enum FuncCountState { fc_undecided, fc_off, fc_counting, fc_done };
constexpr int funccount_lines = 200;
// Goes from undecided to off, or to counting and then done; only the test reset takes it back. The
// entry path reads it without the mutex, so a switched-off counter costs one load per function.
std::atomic<int> g_fc_state{fc_undecided};
std::mutex g_fc_mutex;
// Written under the mutex before the state becomes fc_counting, and left alone while counting, so
// funccount_enter may read them without the lock once it has seen that state.
f64 g_fc_from = 0, g_fc_to = 0, g_fc_origin = 0;
// Keyed by guest entry with the Thumb state in bit 0, as is g_fc_first.
std::unordered_map<u32, u64> g_fc_counts;
std::unordered_map<u32, f64> g_fc_first;
std::atomic<f64 (*)()> g_fc_clock{nullptr};

f64 fc_now() {
    f64 (*clock)() = g_fc_clock.load();
    return clock ? clock() : plat::monotonic_seconds();
}

int funccount_decide() {
    std::lock_guard<std::mutex> lock(g_fc_mutex);
    int state = g_fc_state.load();
    // Several threads can arrive here undecided; the first one through the lock reads the switch
    // and prints the start line, the others take its answer.
    if (state != fc_undecided) return state;
    const char* v = plat::env_get("VXN_FUNC_COUNT");
    // from,to: seconds, from 0 to about four months
    const char* at = v;
    f64 from = 0, to = 0;
    // Each number moves the cursor past itself, so "10,20.5" is read up to its final null, while
    // "10" fails at the comma and "10,20x" at the trailing letter.
    const bool read = v && *v && plat::number_from_text(at, 0, 1e7, false, &from, &at) && *at++ == ',' &&
                      plat::number_from_text(at, 0, 1e7, false, &to, &at) && !*at;
    if (v && *v && !read)
        native_printf("native: VXN_FUNC_COUNT=%.64s is not <from>,<to> in seconds (0 to 1e7), so it stays off\n", v);
    if (read) {
        g_fc_from = from;
        g_fc_to = to;
        g_fc_origin = fc_now();
        native_printf("funccount: run time 0 (the times in funccount.txt count from this line)\n");
        state = fc_counting;
    } else {
        state = fc_off;
    }
    // Stored last, so that a thread that sees fc_counting also sees the window and the origin.
    g_fc_state.store(state);
    return state;
}

// Runs once the state is fc_done. Entries recheck the state under the mutex, so the maps no longer
// grow when the rows are copied, and the sorting and file work need no lock.
void funccount_report() {
    struct Row {
        u64 count;
        u32 key;
        f64 first;
    };
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> lock(g_fc_mutex);
        for (const auto& [key, count] : g_fc_counts) rows.push_back({count, key, g_fc_first[key]});
    }
    // Highest count first, and equal counts by ascending address, so that the order does not
    // depend on the hash map.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.count != b.count ? a.count > b.count : a.key > b.key; });
    native_printf("funccount: %zu functions entered from %.1f s to %.1f s\n", rows.size(), g_fc_from, g_fc_to);
    for (size_t i = 0; i < rows.size() && i < size_t(funccount_lines); i++)
        native_printf("funccount: %08x %llu\n", rows[i].key, static_cast<unsigned long long>(rows[i].count));
    // The rows go to a temporary name that replaces funccount.txt only after fclose has flushed
    // them successfully; on failure an earlier funccount.txt stays as it was.
    const char* tmp = "funccount.txt.tmp";
    FILE* f = std::fopen(tmp, "wb");
    if (!f) return;
    for (const Row& row : rows)
        std::fprintf(f, "%08x %llu %.3f\n", row.key, static_cast<unsigned long long>(row.count), row.first);
    bool ok = std::fclose(f) == 0;
    if (ok)
        plat::rename_replace(tmp, "funccount.txt");
    else
        plat::remove_file(tmp);
}

void funccount_enter(u32 key) {
    int state = g_fc_state.load(std::memory_order_acquire);
    if (state == fc_off || state == fc_done) return;
    if (state == fc_undecided && funccount_decide() != fc_counting) return;
    f64 t = fc_now() - g_fc_origin;
    // The window includes its start and excludes its end: with "10,20" an entry at 10.0 s counts
    // and one at 20.0 s closes the window. No timer closes it, so the report waits for the first
    // function entry at or after the end.
    if (t < g_fc_from) return;
    if (t >= g_fc_to) {
        int counting = fc_counting;
        // Only the thread that ends the window writes the report.
        if (g_fc_state.compare_exchange_strong(counting, fc_done)) funccount_report();
        return;
    }
    std::lock_guard<std::mutex> lock(g_fc_mutex);
    // Another thread may have closed the window since the first check; counting now would change
    // the maps under the report.
    if (g_fc_state.load() != fc_counting) return;
    if (g_fc_counts[key]++ == 0) g_fc_first[key] = t;
}

// ---- The loop

enum class Next { Exit, Slice, End };

void run_hooks(CpuContext* ctx) {
    for (u32 i = 0; i < native_hook_count.load(std::memory_order_acquire); i++) {
        if (native_hooks[i].address == ctx->r[15]) native_hooks[i].callback(ctx);
    }
}

// Interprets from a pc without native code until an svc, the slice's end,
// the stop marker or code that has native code again, one tick for each
// instruction. The interpreter runs the stretch between two of these by
// itself.
Next interpret(CpuContext* ctx) {
    // Tested before the note, so that an ordinary return to the marker is neither reported as
    // missing code nor interpreted.
    if (ctx->r[15] == native_stop_marker) return Next::End;
    native_note_missing(ctx);
    for (;;) {
        // At least one instruction is asked for even when the budget is 0 after a preempt, so that
        // the thread still advances.
        u64 left = ctx->slice_ticks < ctx->slice_budget ? ctx->slice_budget - ctx->slice_ticks : 1;
        u64 ran = 0;
        int r = g_interp.run(ctx, left, &ran);
        ctx->slice_ticks += ran;
        if (r < 0) fatal_on_host(ctx, "no recompiled code, and an instruction the fallback interpreter cannot run");
        if (r == 1) return Next::Exit;
        if (ctx->r[15] == native_stop_marker) return Next::End;
        // Slice goes back to the top of native_run, which accounts these ticks and checks for a
        // stop before the native function is entered.
        if (native_lookup(ctx->r[15], ctx->thumb)) return Next::Slice;
        if (ctx->slice_ticks >= ctx->slice_budget) {
            ctx->exit_reason = exit_reason_slice;
            return Next::Exit;
        }
    }
}

// Native functions one after the other until one exits or the slice is spent.
Next run_functions(CpuContext* ctx) {
    for (;;) {
        u32 pc = ctx->r[15];
        // Looked up anew on each turn, because a code change can take a function away between two
        // calls.
        AotHostFn f = native_lookup(pc, ctx->thumb);
        if (!f) return interpret(ctx);
        if (!ctx->thumb) {
            if (pc == native_entry_hook.address && native_entry_hook.callback) {
                native_entry_hook.callback(ctx);
                // A stop that came while the hook ran ends the run before the function itself
                // starts.
                if (g_kernel.stop_requested()) return Next::End;
            }
            // The mask spares functions without a hook the walk through the table. Both kinds of
            // hook run for ARM entries only.
            if (native_hook_mask.load(std::memory_order_relaxed) & hook_bit(pc)) run_hooks(ctx);
        }
        funccount_enter(pc | (ctx->thumb ? 1u : 0u));
        f(ctx);
        // native_run presets the slice reason, so a function that leaves it in place with ticks to
        // spare has simply moved on to another pc, and the loop follows it. With a budget of 0 the
        // loop ends after one function.
        if (ctx->exit_reason != exit_reason_slice || ctx->slice_ticks >= ctx->slice_budget) return Next::Exit;
    }
}

void handle_exit(CpuContext* ctx) {
    switch (ctx->exit_reason) {
    case exit_reason_svc: {
        install_host_word();
        // Accounted before the call, so that the kernel sees the time used up to the svc; the zero
        // keeps the top of native_run from adding it again.
        g_kernel.account_ticks(ctx->slice_ticks);
        ctx->slice_ticks = 0;
        // The pc is already past the svc, by 2 bytes in Thumb state and 4 in ARM: an ARM pc of
        // 0x100008 means an svc at 0x100004.
        u32 address = ctx->r[15] - (ctx->thumb ? 2 : 4);
        g_kernel.svc(ctx, ctx->svc_number, address);
        install_guest_word(ctx);
        break;
    }
    // The slice's ticks stay in ctx here and are accounted at the top of the next turn. The kernel
    // runs under the host's control word, as for an svc.
    case exit_reason_slice:
        install_host_word();
        g_kernel.yield();
        install_guest_word(ctx);
        break;
    case exit_reason_interp:
        if (g_interp.arm_one(ctx) != 0) fatal_on_host(ctx, "an instruction interp cannot run");
        break;
    case exit_reason_trap: {
        // Without a registered handler the answer is -1, and the word is run as a patched
        // instruction. After a 0 the function's own instruction is back in memory, so the
        // interpreter steps it from there.
        int taken = g_game_calls.trap ? g_game_calls.trap(ctx) : -1;
        if (taken != 0) {
            if (g_interp.arm_one(ctx) != 0) fatal_on_host(ctx, "a patched instruction interp cannot run");
        } else if (g_interp.step(ctx) != 0) {
            fatal_on_host(ctx, "the frame limiter's first instruction");
        }
        break;
    }
    default: break;
    }
}

}  // namespace

void native_set_kernel_calls(const NativeKernelCalls& calls) {
    if (calls.native_depth && calls.stop_requested && calls.account_ticks && calls.take_preempt && calls.yield &&
        calls.svc)
        g_kernel = calls;
}

void native_set_interp_calls(const NativeInterpCalls& calls) {
    g_interp = {calls.run ? calls.run : interp_run, calls.step ? calls.step : interp_step,
                calls.arm_one ? calls.arm_one : interp_arm_one};
}

// Leaves sp and lr at zero: the caller sets the stack, and sets lr to native_stop_marker if the
// run is to end when the entry function returns.
void native_context_init(CpuContext* ctx, u32 entry) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->mode = 16;
    ctx->fpscr = native_fpscr_default;
    // An entry of 0x100001 gives pc 0x100000 with thumb 1.
    ctx->r[15] = entry & ~1u;
    ctx->thumb = entry & 1;
    ctx->page_table = guest_page_table;
    ctx->read8 = guest_mem_read8;
    ctx->read16 = guest_mem_read16;
    ctx->read32 = guest_mem_read32;
    ctx->write8 = guest_mem_write8;
    ctx->write16 = guest_mem_write16;
    ctx->write32 = guest_mem_write32;
    ctx->cas32 = guest_mem_cas32;
    ctx->cas64 = guest_mem_cas64;
}

void native_run(CpuContext* ctx) {
    plat::FpControl entry_word = plat::fp_control_get();
    if (t_run_depth++ == 0) t_host_word = entry_word;
    install_guest_word(ctx);
    g_kernel.native_depth(+1);
    if (ctx->r[15] != native_stop_marker) {
        for (;;) {
            if (g_kernel.stop_requested()) break;
            // Covers the ticks left by the turn before, or by an earlier native_run on the same
            // context.
            g_kernel.account_ticks(ctx->slice_ticks);
            ctx->slice_ticks = 0;
            ctx->exit_reason = exit_reason_slice;
            // A budget of 0 makes the slice count as spent at the first check.
            ctx->slice_budget = g_kernel.take_preempt() ? 0 : native_slice_budget;
            Next next = run_functions(ctx);
            if (next == Next::End) break;
            if (next == Next::Slice) continue;
            handle_exit(ctx);
            // An exit can leave the pc at the marker, for instance when the last interpreted
            // instruction was the return.
            if (ctx->r[15] == native_stop_marker) break;
        }
    }
    // Each way out of the loop is a break, so that the depth and the control word are put back on
    // all of them.
    g_kernel.native_depth(-1);
    t_run_depth--;
    // The caller's word: the host's, or the guest's for a call made from a hook.
    plat::fp_control_set(entry_word);
}

// An address may be added more than once; each callback then runs, in table order.
int native_add_hook(u32 address, NativeHookFn callback) {
    if (!callback) return 0;
    std::lock_guard<std::mutex> lock(native_hook_mutex);
    u32 n = native_hook_count.load();
    if (n >= u32(native_hook_limit)) return 0;
    native_hooks[n] = {address, callback};
    native_hook_mask.fetch_or(hook_bit(address), std::memory_order_release);
    native_hook_count.store(n + 1, std::memory_order_release);
    return 1;
}

void native_set_entry_hook(u32 address, NativeHookFn callback) {
    native_entry_hook = callback ? GuestHook{address, callback} : GuestHook{no_entry_hook, nullptr};
}

// The inner block releases the hook mutex before the counter's mutex is taken, so the two are not
// held together.
void native_run_reset_for_test() {
    {
        std::lock_guard<std::mutex> lock(native_hook_mutex);
        native_hook_count.store(0);
        native_hook_mask.store(0);
        for (GuestHook& h : native_hooks) h = GuestHook{};
    }
    native_entry_hook = GuestHook{no_entry_hook, nullptr};
    g_game_calls = NativeGameCalls{};
    g_kernel = {no_depth, no_stop, no_ticks, no_preempt, no_yield, no_svc};
    g_interp = {interp_run, interp_step, interp_arm_one};
    std::lock_guard<std::mutex> lock(g_fc_mutex);
    g_fc_state.store(fc_undecided);
    g_fc_from = g_fc_to = g_fc_origin = 0;
    g_fc_counts.clear();
    g_fc_first.clear();
    g_fc_clock.store(nullptr);
}

void native_call_trace_hook(CpuContext* ctx) {
    native_printf("call %08x r0=%08x r1=%08x r2=%08x r3=%08x lr=%08x\n", ctx->r[15], ctx->r[0], ctx->r[1], ctx->r[2],
                  ctx->r[3], ctx->r[14]);
}

u32 native_call(const CpuContext* ctx, const GuestCall& call, CpuContext* out) {
    CpuContext c;
    std::memcpy(&c, ctx, sizeof c);
    for (int i = 0; i < 4; i++) c.r[i] = call.args[i];
    if (call.float_arg) c.s[0] = call.s0;
    c.r[14] = native_stop_marker;
    // With sp 0x0FFFFFFC and a margin of 0x100 the call gets 0x0FFFFEF8. The margin keeps the
    // callee's frames clear of data just below the caller's sp.
    c.r[13] = (c.r[13] - call.stack_margin) & ~7u;
    c.r[15] = call.target & ~1u;
    c.thumb = call.target & 1;
    // The caller's registers stay untouched because the copy runs; what the function writes to
    // guest memory remains.
    native_run(&c);
    if (out) std::memcpy(out, &c, sizeof c);
    return c.r[0];
}

void native_set_game_calls(const NativeGameCalls& calls) {
    g_game_calls = calls;
}

void native_funccount_set_clock(f64 (*clock)()) {
    g_fc_clock.store(clock);
}
