// Crash and abort handlers, module lookup and the walk of the calls.
#pragma once
#include "platform/types.h"

namespace plat {

enum class Access { Unknown = -1, Read = 0, Write = 1, Execute = 8 };

// What the system says about a fault.
struct CrashInfo {
    int signal = 0;                // the signal number (the exception's code here)
    bool is_access_fault = false;  // a segmentation or bus fault with an address
    Access access = Access::Unknown;
    u64 fault_address = 0;
    u64 pc = 0;  // the faulting instruction, 0 when unknown
    u64 sp = 0;
    bool has_context = false;  // the registers are known, so the calls can be walked
    const void* context = nullptr;
};

using CrashHandler = void (*)(const CrashInfo* info);
using AbortHandler = void (*)(int signal);

// Installs handlers for segmentation and bus faults, illegal instructions and
// arithmetic faults (on_crash) and for the abort signal (on_abort), running on
// an alternate signal stack. After on_crash returns, the system's default
// handling ends the process; after on_abort returns, the abort does.
bool crash_install(CrashHandler on_crash, AbortHandler on_abort);
// A first-chance handler of access faults, given the faulting address and the
// kind of access: true when it has made the access possible, so that the
// faulting instruction runs again; false passes the fault on.
using FaultHook = bool (*)(u64 fault_address, Access access);
constexpr int fault_hook_limit = 4;
// Adds a hook that segmentation and bus faults reach before the crash
// handler. Installs the fault handlers when crash_install has not run yet
// (a fault no hook takes then goes to the handler that was there before, or
// ends the process). false when the hooks are full or the handlers cannot be
// installed.
bool crash_add_fault_hook(FaultHook hook);
// Gives the calling thread an alternate signal stack (threads not started by
// thread_start_detached call this themselves).
bool crash_thread_altstack();

struct ModuleAddress {
    bool has_module = false;
    char module[260] = {};  // file name of the module after the last '/'
    u64 base = 0;
    bool has_symbol = false;
    char symbol[256] = {};  // nearest exported name below the address (demangled)
    u64 symbol_address = 0;
};
// The module that holds an address and its nearest exported name.
bool module_of(u64 address, ModuleAddress* out);

// Walks the calls from the faulting instruction outwards: frames[0] is the
// faulting pc, then the return addresses. Returns the count (at most max).
int crash_walk(const CrashInfo* info, u64* frames, int max);

// The system's requests to end the process (interrupt, terminate, hang-up):
// the first is only noted, so that the program can shut down in its own
// order; any that come within end_same_request_ns of it are the same request
// sent again; a later one ends the process at once, as the signal would
// have. A request that the process was started to ignore stays ignored.
constexpr i64 end_same_request_ns = 1000000000;
bool end_requests_install();
// The first request's name ("SIGTERM"), nullptr while none came.
const char* end_request_taken();
// When the first request came (monotonic_ns), -1 while none came.
i64 end_request_ns();
// Called from the signal handler with the second request's name just before
// it ends the process: only async-signal-safe work (writes to descriptors).
using EndLastWords = void (*)(const char* signal_name);
void end_requests_last_words(EndLastWords words);

// Keeps the system from showing its own error boxes for a crash, so that a
// crash ends the process after the crash report (nothing to do on POSIX).
void crash_boxes_off();

// Ends the process at once with the code, without exit handlers.
[[noreturn]] void exit_now(int code);

}  // namespace plat
