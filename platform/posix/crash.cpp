#include "platform/crash.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace plat {

namespace {

CrashHandler g_on_crash = nullptr;
AbortHandler g_on_abort = nullptr;
// A buffer made before any crash, so that naming a frame does not need the heap.
char* g_demangle_buf = nullptr;
size_t g_demangle_len = 0;

constexpr size_t altstack_size = 256 * 1024;
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int access_signals[] = {SIGSEGV, SIGBUS};

std::atomic<FaultHook> g_fault_hooks[fault_hook_limit];
std::atomic<int> g_fault_hook_count{0};
std::mutex g_fault_hook_mutex;
// The handlers that were in place before the fault hooks installed theirs
// (a sanitizer's runtime, say): a fault that no hook takes goes on to them
// while no crash handler is installed.
bool g_hooks_installed = false;
constexpr size_t access_signal_count = sizeof access_signals / sizeof access_signals[0];
struct sigaction g_previous[access_signal_count];

void fill_info(int sig, siginfo_t* si, void* uc, CrashInfo* info) {
    info->signal = sig;
    info->is_access_fault = sig == SIGSEGV || sig == SIGBUS;
    info->fault_address = u64(reinterpret_cast<uintptr_t>(si ? si->si_addr : nullptr));
    if (uc) {
        info->has_context = true;
        info->context = uc;
#if defined(__x86_64__)
        const auto* ctx = static_cast<const ucontext_t*>(uc);
        info->pc = u64(ctx->uc_mcontext.gregs[REG_RIP]);
        info->sp = u64(ctx->uc_mcontext.gregs[REG_RSP]);
        if (info->is_access_fault) {
            // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
            u64 err = u64(ctx->uc_mcontext.gregs[REG_ERR]);
            info->access = (err & 16) ? Access::Execute : (err & 2) ? Access::Write : Access::Read;
        }
#elif defined(__aarch64__)
        const auto* ctx = static_cast<const ucontext_t*>(uc);
        info->pc = u64(ctx->uc_mcontext.pc);
        info->sp = u64(ctx->uc_mcontext.sp);
#endif
    }
}

bool run_fault_hooks(const CrashInfo& info) {
    if (!info.is_access_fault) return false;
    int n = g_fault_hook_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        FaultHook hook = g_fault_hooks[i].load(std::memory_order_acquire);
        if (hook && hook(info.fault_address, info.access)) return true;
    }
    return false;
}

void on_fault(int sig, siginfo_t* si, void* uc);

// Hands a fault to the handler that was there before ours; false when there
// was none to hand it to.
bool chain_previous(int sig, siginfo_t* si, void* uc) {
    if (!g_hooks_installed) return false;
    for (size_t i = 0; i < access_signal_count; i++) {
        if (access_signals[i] != sig) continue;
        const struct sigaction& prev = g_previous[i];
        if (prev.sa_flags & SA_SIGINFO) {
            if (!prev.sa_sigaction || prev.sa_sigaction == on_fault) return false;
            prev.sa_sigaction(sig, si, uc);
            return true;
        }
        if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) return false;
        prev.sa_handler(sig);
        return true;
    }
    return false;
}

void on_fault(int sig, siginfo_t* si, void* uc) {
    CrashInfo info;
    fill_info(sig, si, uc, &info);
    // Only a fault the processor raised can be mended and run again.
    if (si && si->si_code > 0 && run_fault_hooks(info)) return;
    if (g_on_crash) {
        g_on_crash(&info);
    } else if (chain_previous(sig, si, uc)) {
        return;
    }
    // The system's own handling ends the process: the faulting instruction runs
    // again under the default disposition, and a sent signal is raised again.
    signal(sig, SIG_DFL);
    if (si == nullptr || si->si_code <= 0) raise(sig);
}

void on_abort_signal(int sig, siginfo_t*, void*) {
    if (g_on_abort) g_on_abort(sig);
    // Returning lets abort() go on to end the process.
}

constexpr int end_signals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_end_signal{0};
std::atomic<i64> g_end_first_ns{-1};
std::atomic<EndLastWords> g_end_last_words{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<i64>::is_always_lock_free &&
                  std::atomic<EndLastWords>::is_always_lock_free,
              "the handler stores without a lock");

const char* end_signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return nullptr;
    }
}

i64 end_clock_ns() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);  // safe in a signal handler
    return i64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void on_end_signal(int sig) {
    const int saved_errno = errno;
    const i64 now = end_clock_ns();
    i64 unset = -1;
    g_end_first_ns.compare_exchange_strong(unset, now);
    int none = 0;
    if (g_end_signal.compare_exchange_strong(none, sig)) {
        errno = saved_errno;
        return;
    }
    // One request is often sent twice (timeout signals the process, then its
    // group; a terminal's interrupt reaches the whole group): what comes
    // within a second of the first is the same request.
    if (now - g_end_first_ns.load() < end_same_request_ns) {
        errno = saved_errno;
        return;
    }
    // A real second request: a short last line, then the system's own
    // handling, at once. The signal is held while its handler runs and
    // arrives as soon as it returns.
    if (EndLastWords words = g_end_last_words.load()) words(end_signal_name(sig));
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

bool crash_thread_altstack() {
    stack_t cur{};
    // A stack that is already there (a sanitizer's runtime makes its own, and
    // frees it itself at thread exit) stays.
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return true;
    void* mem = std::malloc(altstack_size);
    if (!mem) return false;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = altstack_size;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        std::free(mem);
        return false;
    }
    return true;
}

bool crash_install(CrashHandler on_crash, AbortHandler on_abort) {
    g_on_crash = on_crash;
    g_on_abort = on_abort;
    if (!g_demangle_buf) {
        g_demangle_len = 1024;
        g_demangle_buf = static_cast<char*>(std::malloc(g_demangle_len));
    }
    // The unwinder loads its library on first use; do that now, not in a crash.
    void* warm[2];
    backtrace(warm, 2);
    bool ok = crash_thread_altstack();
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : fault_signals) ok = sigaction(s, &sa, nullptr) == 0 && ok;
    struct sigaction ab {};
    ab.sa_sigaction = on_abort_signal;
    ab.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ab.sa_mask);
    ok = sigaction(SIGABRT, &ab, nullptr) == 0 && ok;
    return ok;
}

bool end_requests_install() {
    bool ok = true;
    for (int s : end_signals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0) {
            ok = false;
            continue;
        }
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_end_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ok = sigaction(s, &sa, nullptr) == 0 && ok;
    }
    return ok;
}

const char* end_request_taken() {
    return end_signal_name(g_end_signal.load());
}

i64 end_request_ns() {
    return g_end_signal.load() ? g_end_first_ns.load() : -1;
}

void end_requests_last_words(EndLastWords words) {
    g_end_last_words.store(words);
}

bool crash_add_fault_hook(FaultHook hook) {
    if (!hook) return false;
    std::lock_guard<std::mutex> lock(g_fault_hook_mutex);
    int n = g_fault_hook_count.load();
    if (n >= fault_hook_limit) return false;
    if (!g_hooks_installed && !g_on_crash) {
        crash_thread_altstack();
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < access_signal_count; i++)
            if (sigaction(access_signals[i], &sa, &g_previous[i]) != 0) return false;
        g_hooks_installed = true;
    }
    g_fault_hooks[n].store(hook, std::memory_order_release);
    g_fault_hook_count.store(n + 1, std::memory_order_release);
    return true;
}

bool module_of(u64 address, ModuleAddress* out) {
    *out = ModuleAddress{};
    Dl_info di{};
    if (address == 0 || dladdr(reinterpret_cast<void*>(uintptr_t(address)), &di) == 0 || !di.dli_fname) return false;
    out->has_module = true;
    const char* name = di.dli_fname;
    const char* slash = std::strrchr(name, '/');
    std::strncpy(out->module, slash ? slash + 1 : name, sizeof out->module - 1);
    out->base = u64(reinterpret_cast<uintptr_t>(di.dli_fbase));
    if (di.dli_sname && di.dli_saddr) {
        out->has_symbol = true;
        out->symbol_address = u64(reinterpret_cast<uintptr_t>(di.dli_saddr));
        int status = -1;
        char* d = nullptr;
        if (g_demangle_buf) {
            size_t len = g_demangle_len;
            d = abi::__cxa_demangle(di.dli_sname, g_demangle_buf, &len, &status);
            if (status == 0 && d) {
                g_demangle_buf = d;  // it may have grown the buffer
                g_demangle_len = len > g_demangle_len ? len : g_demangle_len;
            }
        }
        const char* shown = (status == 0 && d) ? d : di.dli_sname;
        std::strncpy(out->symbol, shown, sizeof out->symbol - 1);
    }
    return true;
}

int crash_walk(const CrashInfo* info, u64* frames, int max) {
    if (max <= 0 || !info || info->pc == 0) return 0;
    // The unwinder steps through the signal frame, so the interrupted
    // function and its callers follow the handler's own frames.
    void* raw[128];
    int n = backtrace(raw, 128);
    int start = -1;
    for (int i = 0; i < n; i++) {
        if (u64(reinterpret_cast<uintptr_t>(raw[i])) == info->pc) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        frames[0] = info->pc;
        return 1;
    }
    int count = 0;
    for (int i = start; i < n && count < max; i++) {
        u64 a = u64(reinterpret_cast<uintptr_t>(raw[i]));
        if (a == 0) break;
        frames[count++] = a;
    }
    return count;
}

// A POSIX system shows no box for a crash.
void crash_boxes_off() {}

void exit_now(int code) {
    _exit(code);
}

}  // namespace plat
