// The native-code runtime: the recompiled module and the lookup of guest
// addresses in it, the entries file of code it lacked, the run loop with its
// slices, hooks and synchronous guest calls, and the code changes that send
// functions to the interpreter.
//
// Switches (environment, each read once at first use):
//   VXN_FUNC_COUNT="from,to"    counts function entries between two moments
//                               (seconds from its start line) into funccount.txt
//   VXN_CALL_TRACE="a,b,..."    prints a line at each entry of these guest functions (hex)
//   VXN_CODE_MOD_TRACE          names each changed word and the function it sends away
//   EMBR_NATIVE_ENTRIES_OUT     the entries file to append to, in place of the region's
#pragma once
#include <vector>

#include "guest/cpu.h"
#include "platform/types.h"

constexpr u32 native_stop_marker = 0xFFFFFFF0;  // a return here ends native_run
constexpr u64 native_slice_budget = 268111;     // ticks a thread runs before it yields
constexpr int native_hook_limit = 32;
constexpr u32 native_fpscr_default = 0x03C00000;  // round toward zero, flush-to-zero, default NaN

// Messages of the runtime: one line each on standard error.
void native_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- The module and the lookup

// The loaded module's record; null until native_load succeeds.
extern const AotModule* native_module;

// Loads the module and checks it against this runtime and the game's code
// (its SHA-256 as the game file holds it): 0, or -1 after saying why. The
// file must be a whole ELF shared object for this machine before the
// system's loader sees it, and once game code is loaded (game_code_size) the
// module's code range must lie inside it.
int native_load(const char* path, const u8 code_sha256[32]);
// The host function for a guest address (pc without the Thumb bit) in the
// given state, or null.
AotHostFn native_lookup(u32 address, u32 thumb);
// 1 when native code exists for an address with the Thumb state in bit 0.
int native_has_code(u32 address);
// Every function the lookup holds now, by its host address and its guest
// entry (in no particular order); a function with several entries is there
// once for each.
struct NativeFunctionEntry {
    u64 host;
    u32 guest;
};
std::vector<NativeFunctionEntry> native_function_entries();
// Changes at every native_load: whoever keeps answers of native_lookup
// compares it first (code changes only ever take functions away).
u32 native_code_generation();

// ---- The entries file: guest addresses the native code lacked
// ("recomp-jit-entries-<core|europe|japan>-native.txt" beside the settings)

// Remembers the file's path and the addresses it holds (null: no file). 0.
int native_entries_open(const char* path);
// Reports the first time this run meets an address without native code, and
// appends it to the entries file unless the file has it.
void native_note_missing(const CpuContext* ctx);

// ---- The run loop

// A fresh context about to run at entry (Thumb state in bit 0).
void native_context_init(CpuContext* ctx, u32 entry);
// Runs guest code from the context's pc until it reaches native_stop_marker
// or the calling guest thread is told to stop; resumes where it left off
// when called again. The caller holds the run token.
void native_run(CpuContext* ctx);

// A game hook: runs before the native function at an ARM function entry. It
// may change registers and guest memory, not which function runs.
using NativeHookFn = void (*)(CpuContext* ctx);
struct GuestHook {
    u32 address;
    NativeHookFn callback;
};
// 1 when registered, 0 when the callback is null or the table is full.
// Hooks run in the order they were added and are never removed.
int native_add_hook(u32 address, NativeHookFn callback);
// The one separate hook slot (a null callback empties it).
void native_set_entry_hook(u32 address, NativeHookFn callback);
// Prints the text, the address and the registers, notes the address in the
// entries file named by EMBR_NATIVE_ENTRIES_OUT, and aborts.
[[noreturn]] void native_fatal(const CpuContext* ctx, const char* text);
// The hook VXN_CALL_TRACE registers: one line with pc, r0-r3 and lr.
void native_call_trace_hook(CpuContext* ctx);

// Tests, with no guest code running: no module, tables, hooks, entries
// file or code changes, the registered calls back to their defaults, the
// function-entry counter undecided and the switches read again at their
// next use, as at the start.
void native_reset_for_test();
// Its run loop's part: the hooks, the registered calls and the counter.
void native_run_reset_for_test();

// A synchronous guest call from host code (normally a hook): the function at
// target (Thumb state in bit 0) runs on a copy of ctx with the arguments in
// r0-r3 (and s0 when float_arg), lr the stop marker and sp lowered by
// stack_margin and 8-aligned. Answers r0 of the copy; *out gets the whole
// copy when given (s0 for a float result). If the thread is told to stop
// during the call the result means nothing.
struct GuestCall {
    u32 target;
    u32 args[4];
    f32 s0;
    bool float_arg;
    u32 stack_margin;
};
u32 native_call(const CpuContext* ctx, const GuestCall& call, CpuContext* out = nullptr);

// What the run loop asks of the kernel, which registers it when it starts
// (kernel_init); until then the loop runs one thread that is never stopped
// and an svc ends the program. A record with a null entry is not taken.
struct NativeKernelCalls {
    void (*native_depth)(i32 delta);   // the calling thread enters (+1) or leaves (-1) native_run
    i32 (*stop_requested)();           // the calling thread is to end
    void (*account_ticks)(u64 ticks);  // the ticks of the slice so far
    i32 (*take_preempt)();             // the next slice is to end at once
    void (*yield)();                   // the slice is spent
    void (*svc)(CpuContext* ctx, u32 svc, u32 address);
};
void native_set_kernel_calls(const NativeKernelCalls& calls);

// The interpreter the run loop hands code without native code to: the
// fallback interpreter's own calls unless a test registers others (a null
// entry puts the interpreter's own back).
struct NativeInterpCalls {
    int (*run)(CpuContext* ctx, u64 max_steps, u64* steps);
    int (*step)(CpuContext* ctx);
    int (*arm_one)(CpuContext* ctx);
};
void native_set_interp_calls(const NativeInterpCalls& calls);

// What the run loop asks of the game features, registered once at start-up.
struct NativeGameCalls {
    // A trap word at pc: 0 when it took over (it wrote the function's own
    // first instruction back), nonzero otherwise.
    int (*trap)(CpuContext* ctx);
};
void native_set_game_calls(const NativeGameCalls& calls);

// The clock of the function-entry counter (seconds). Tests put their own in;
// nullptr puts the monotonic clock back.
void native_funccount_set_clock(f64 (*clock)());

// ---- Code changes

struct NativeInvalidated {
    u64 functions;
    u64 entry_points;
};
// Sends every function whose span holds one of the changed addresses
// (sorted) to the interpreter; remember_spans keeps the spans, so that code
// found there is not reported as missing.
NativeInvalidated native_invalidate(const std::vector<u32>& changed, bool remember_spans);
// The game mods changed the code image at base (once, at start-up).
void native_apply_code_mods(u32 base, const u8* unmodded, u32 unmodded_size, const u8* modded, u32 modded_size);
// The program's own patches rewrite the instructions at these addresses (once, at start-up).
void native_apply_extras(const u32* addresses, u32 count);
