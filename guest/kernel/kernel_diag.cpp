// The kernel's diagnostics: trace lines, the event trace and its file, the
// hang dump of the guest threads, the run token's wait figures, and what the
// hitch report and the lock figures learn about threads. None of it changes
// what the guest sees.
#include "guest/kernel/kernel_diag.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_threads.h"
#include "guest/kernel/kernel_time.h"
#include "guest/services/service.h"
#include "platform/sanitize.h"
#include "platform/switches.h"
#include "platform/system.h"
#include "platform/thread.h"

// ---- Switches

const KernelSwitches& kernel_switches() {
    static std::string evtrace;
    static const KernelSwitches s = [] {
        KernelSwitches v{};
        v.usable_threads = kernel_thread_limit;
        f64 threads = 0;
        switch (plat::switch_number("VXN_TEST_THREADS", 1, kernel_thread_limit, true, &threads)) {
        case plat::SwitchNumber::Read: v.usable_threads = int(threads); break;
        case plat::SwitchNumber::Refused:
            kernel_printf("kernel: %s\n", plat::switch_refusal("VXN_TEST_THREADS", plat::env_get("VXN_TEST_THREADS"), 1,
                                                               kernel_thread_limit)
                                              .c_str());
            break;
        case plat::SwitchNumber::Unset: break;
        }
        v.threads_kept = plat::env_get("VXN_TEST_THREADS_KEPT") != nullptr;
        v.thread_log = plat::env_get("VXN_THREAD_LOG") != nullptr;
        v.trace = plat::env_get("VXN_TRACE") != nullptr;
        if (const char* e = plat::env_get("VXN_EVTRACE")) {
            evtrace = e;
            v.evtrace = evtrace.c_str();
        }
        v.trace_sleep = plat::env_get("VXN_TRACE_SLEEP") != nullptr;
        if (const char* e = plat::env_get("VXN_TRACE_ARB"); e && *e) {
            // A guest address in hexadecimal, with or without its "0x".
            const std::string hex =
                e[0] == '0' && (e[1] == 'x' || e[1] == 'X') ? std::string(e) : "0x" + std::string(e);
            const char* end = nullptr;
            f64 a = 0;
            if (plat::number_from_text(hex.c_str(), 0, 0xFFFFFFFFu, true, &a, &end) && !*end)
                v.arbiter_traced = true, v.arbiter_address = u32(a);
            else
                kernel_printf("kernel: VXN_TRACE_ARB=%.64s is not a guest address in hexadecimal, so it stays off\n",
                              e);
        }
        v.no_frame_snap = plat::env_get("VXN_NO_FRAME_SNAP") != nullptr;
        return v;
    }();
    return s;
}

namespace {

// ---- The event trace

constexpr u32 evtrace_limit = 0x40000;  // records in one trace
constexpr const char* evtrace_file = "evtrace.txt";
constexpr f64 ns_per_second = 1e9;

struct EvTraceRecord {
    u64 time;  // kernel time in ns
    i16 slot;  // of the recording guest thread, -1 on the port's threads
    u16 kind;
    u32 value;
    u32 arg;
};

enum EvTraceState : int { evtrace_unread, evtrace_reading, evtrace_off, evtrace_on };

std::atomic<int> g_ev_state{evtrace_unread};
i64 g_ev_start;                 // written before the state turns on, read after
EvTraceRecord* g_ev_records;    // the same
std::atomic<u32> g_ev_next{0};  // the next record's index
std::atomic<u32> g_ev_done{0};  // records written in full
// What tests put in place of the environment.
bool g_ev_switch_given;  // the environment is not read
bool g_ev_switch_set;    // the switch is there, with this value
std::string g_ev_switch;

// Decides the trace from the switch: on (with its start) or off.
int evtrace_begin() {
    const char* value = !g_ev_switch_given ? kernel_switches().evtrace
                        : g_ev_switch_set  ? g_ev_switch.c_str()
                                           : nullptr;
    if (!value) return evtrace_off;
    f64 seconds = 0;
    if (*value) {
        char* end = nullptr;
        seconds = std::strtod(value, &end);
        if (end == value || *end || !std::isfinite(seconds)) {
            kernel_printf("kernel: VXN_EVTRACE=%s is not a number of seconds, so no event is recorded\n", value);
            return evtrace_off;
        }
    }
    g_ev_start = seconds <= 0 ? 0 : seconds >= 9e9 ? INT64_MAX : i64(seconds * ns_per_second);
    g_ev_records = new (std::nothrow) EvTraceRecord[evtrace_limit];
    if (!g_ev_records) {
        kernel_printf("kernel: no memory for the event trace, so no event is recorded\n");
        return evtrace_off;
    }
    g_ev_next.store(0);
    g_ev_done.store(0);
    return evtrace_on;
}

// The state once the switch has been read (by whichever thread came first).
int evtrace_state() {
    int s = g_ev_state.load(std::memory_order_acquire);
    if (s != evtrace_unread && s != evtrace_reading) return s;
    int expected = evtrace_unread;
    if (g_ev_state.compare_exchange_strong(expected, evtrace_reading, std::memory_order_acquire)) {
        s = evtrace_begin();
        g_ev_state.store(s, std::memory_order_release);
        return s;
    }
    while ((s = g_ev_state.load(std::memory_order_acquire)) == evtrace_reading) plat::thread_yield();
    return s;
}

// By the thread that wrote the last record, once every other record is whole.
void evtrace_write() {
    while (g_ev_done.load(std::memory_order_acquire) < evtrace_limit) plat::thread_yield();
    bool written = false;
    int error = 0;
    if (FILE* f = std::fopen(evtrace_file, "w")) {
        static char buffer[1 << 16];
        std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
        bool ok = true;
        for (u32 i = 0; i < evtrace_limit && ok; i++) {
            const EvTraceRecord& r = g_ev_records[i];
            ok = std::fprintf(f, "%.6f %d %x %x %x\n", f64(r.time) / ns_per_second, r.slot, r.kind, r.value, r.arg) > 0;
        }
        if (!ok) error = errno;
        if (std::fclose(f) != 0 && ok) error = errno, ok = false;
        written = ok;
    } else {
        error = errno;
    }
    delete[] g_ev_records;
    g_ev_records = nullptr;
    g_ev_state.store(evtrace_off, std::memory_order_release);
    if (written)
        kernel_printf("kernel: %s written\n", evtrace_file);
    else
        kernel_printf("kernel: %s could not be written (%s), so the event trace is lost\n", evtrace_file,
                      std::strerror(error));
}

// ---- The hang dump

constexpr u32 dump_handles = 8;              // of a WaitSynchronizationN
constexpr u32 stack_top_limit = 0xFFFFFDFF;  // an sp above leaves no room for the scan
constexpr u32 stack_scan_bytes = 512;
constexpr int stack_scan_words = 10;         // code addresses printed
constexpr i64 lock_patience_ns = 100000000;  // for the region lookups
constexpr i64 lock_retry_ns = 20000;

constexpr u32 svc_arbitrate = 0x22, svc_wait1 = 0x24, svc_wait_n = 0x25, svc_request = 0x32;

// A line of the dump; what does not fit is cut.
struct Line {
    char text[2048] = {};
    size_t length = 0;
    void put(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (length >= sizeof text - 1) return;
        va_list ap;
        va_start(ap, format);
        int n = std::vsnprintf(text + length, sizeof text - length, format, ap);
        va_end(ap);
        if (n > 0) length = std::min(sizeof text - 1, length + size_t(n));
    }
};

// Another thread's field, read without the kernel lock.
template <typename T>
T peek(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// A guest word without touching memory that was never committed (it reads
// as zero there); false outside the guest space.
bool guest_word(u32 address, u32* word) {
    if (!guest_mem_base || !guest_mem_range(address, 4)) return false;
    if (!guest_mem_is_committed(address) || !guest_mem_is_committed(address + 3)) {
        *word = 0;
        return true;
    }
    *word = guest_mem_read32(nullptr, address);
    return true;
}

void put_handle(Line& line, u32 handle) {
    const KernelObject* obj = kernel_handle_object(handle);
    if (!obj) {
        line.put(" [%x bad]", handle);
        return;
    }
    const GuestThread* owner = obj->kind == kernel_kind_mutex ? peek(obj->owner) : nullptr;
    line.put(" [%x %s sig %d count %d%s]", handle, kernel_kind_name(obj->kind), int(peek(obj->signaled)),
             int(peek(obj->count)),
             !owner             ? ""
             : owner->slot == 0 ? " owner k0"
                                : " owned");
}

// The region lookups of the stack scan take the kernel lock, but a dump is
// most wanted when a thread stays stuck holding it: then the scan gives up
// rather than hang the watchdog.
struct ScanLock {
    bool stuck = false;
    bool take() {
        if (stuck) return false;
        i64 until = kernel_time_ns() + lock_patience_ns;
        while (!kernel_mutex().try_lock()) {
            if (kernel_time_ns() >= until) {
                stuck = true;
                return false;
            }
            kernel_precise_sleep(lock_retry_ns);
        }
        return true;
    }
};

// The game's code addresses on the thread's stack: its return addresses, most likely.
void put_stack(Line& line, const CpuContext& ctx, ScanLock& lock) {
    u32 sp = peek(ctx.r[13]);
    u32 base = game_code_base, end = game_code_end;
    if (sp > stack_top_limit || base >= end) return;
    int printed = 0;
    for (u32 offset = 0; offset < stack_scan_bytes && printed < stack_scan_words; offset += 4) {
        u32 address = sp + offset;
        if (!lock.take()) return;
        bool mapped = kernel_memory_query(address).state != 0;
        kernel_unlock();
        u32 word = 0;
        if (!mapped || !guest_word(address, &word)) return;
        if (word >= base && word < end && word % 4 == 0) line.put("%s%08x", printed++ ? " " : " stack:", word);
    }
}

void put_svc(Line& line, const GuestThread& t) {
    u32 svc = peek(t.svc_number);
    u32 r[6];
    for (int i = 0; i < 6; i++) r[i] = peek(t.svc_r[i]);
    line.put(" in svc %02x lr %08x r0-r5 %08x %08x %08x %08x %08x %08x", svc, peek(t.svc_lr), r[0], r[1], r[2], r[3],
             r[4], r[5]);
    switch (svc) {
    case svc_request: {
        const KernelObject* session = kernel_handle_object(r[0]);
        const ServiceEntry* service = session && session->kind == kernel_kind_session ? session->service : nullptr;
        line.put(" ipc %s cmd %08x", service && service->name ? service->name : "?", peek(t.ipc_header));
        break;
    }
    case svc_arbitrate: {
        u32 word = 0;
        if (guest_word(r[1], &word))
            line.put(" arbiter *addr=%d", i32(word));
        else
            line.put(" arbiter *addr=?");
        break;
    }
    case svc_wait1: put_handle(line, r[0]); break;
    case svc_wait_n: {
        u32 n = i32(r[2]) < 1 ? 0 : std::min(r[2], dump_handles);
        for (u32 i = 0; i < n; i++) {
            u32 handle = 0;
            if (!guest_word(r[1] + i * 4, &handle)) break;
            put_handle(line, handle);
        }
        break;
    }
    default: break;
    }
}

// ---- Roles and the frame-limited thread

thread_local i32 t_role = kernel_role_other;  // until the thread says otherwise

// The guest address to which the game's frame-limiter sleep returns. The
// figures of the thread whose sleep returns there are left out: the set-up
// names no call site (0), so no thread would ever be that one.
std::atomic<u32> g_frame_limiter_site{0};

}  // namespace

// ---- Trace lines

void kernel_trace(const char* format, ...) {
    if (!kernel_trace_on) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    kernel_printf("[k%d] %s\n", kernel_current_slot(), text);
}

// ---- The event trace

void kernel_evtrace(int kind, u32 value, u32 arg) {
    if (g_ev_state.load(std::memory_order_acquire) == evtrace_off) return;
    if (evtrace_state() != evtrace_on) return;
    i64 now = kernel_time_ns();
    if (now < g_ev_start) return;
    // Without a lock: each record has an index of its own.
    if (g_ev_next.load(std::memory_order_relaxed) >= evtrace_limit) return;
    u32 n = g_ev_next.fetch_add(1, std::memory_order_relaxed);
    if (n >= evtrace_limit) return;
    g_ev_records[n] = {u64(std::max<i64>(now, 0)), i16(kernel_current_slot()), u16(kind), value, arg};
    g_ev_done.fetch_add(1, std::memory_order_release);
    if (n == evtrace_limit - 1) evtrace_write();
}

void kernel_evtrace_set_switch(const char* value) {
    delete[] g_ev_records;
    g_ev_records = nullptr;
    g_ev_switch_given = true;
    g_ev_switch_set = value != nullptr;
    g_ev_switch = value ? value : "";
    g_ev_next.store(0);
    g_ev_done.store(0);
    g_ev_state.store(evtrace_unread, std::memory_order_release);
}

// ---- The hang dump

void kernel_hang_dump() {
    const plat::RacyReads racy;
    kernel_printf("hang: guest threads\n");
    ScanLock lock;
    for (int slot = 0; slot < kernel_thread_limit; slot++) {
        const GuestThread* t = kernel_thread_at(slot);
        if (!t) continue;
        Line line;
        line.put("hang:  k%d prio %d%s%s%s", slot, int(peek(t->priority)),
                 peek(t->beside) ? " (beside the game's threads)" : "", peek(t->ready) ? " ready" : "",
                 peek(t->finished) ? " finished" : "");
        if (peek(t->in_svc)) {
            put_svc(line, *t);
        } else {
            const u32* r = t->context.r;
            line.put(" running guest code (or between svcs) pc %08x lr %08x r0-r5 %08x %08x %08x %08x %08x %08x",
                     peek(r[15]), peek(r[14]), peek(r[0]), peek(r[1]), peek(r[2]), peek(r[3]), peek(r[4]), peek(r[5]));
        }
        put_stack(line, t->context, lock);
        kernel_printf("%s\n", line.text);
    }
    if (lock.stuck) kernel_printf("hang:  (the kernel's lock stayed held, so the stacks were not read)\n");
}

// ---- The run token's waits

void kernel_token_stats_report() {
    KernelTokenWaits w = kernel_token_waits_take();
    auto mean_ms = [](u64 ns, u64 count) { return count ? f64(ns) / f64(count) / 1e6 : 0.0; };
    kernel_printf("kernel: token waits behind a lower-priority thread %llu x %.3f ms, others %llu x %.3f ms\n",
                  static_cast<unsigned long long>(w.behind_lower_count),
                  mean_ms(w.behind_lower_ns, w.behind_lower_count), static_cast<unsigned long long>(w.other_count),
                  mean_ms(w.other_ns, w.other_count));
}

// ---- Threads as the reports know them

void kernel_set_thread_role(i32 role) {
    t_role = role;
}

i32 kernel_self_id() {
    i32 slot = kernel_current_slot();
    return slot >= 0 ? slot : ~t_role;
}

void kernel_set_frame_limiter(u32 call_site) {
    g_frame_limiter_site.store(call_site, std::memory_order_relaxed);
}

// Only the frame-limited thread's slices are counted, and there is none.
void kernel_account_ticks(u64) {}

// No thread is identified, so there are no figures and no lock waits to tell.
bool kernel_frame_thread(KernelFrameThread* out) {
    if (out) *out = KernelFrameThread{-1, 0, 0, 0, false, 0, 0, 0, {}};
    return false;
}

void kernel_lock_waits_report(bool, u32, const char*) {}

void kernel_describe_main_thread(char* buffer, size_t size) {
    if (size) std::snprintf(buffer, size, "%s", "not identified yet (the game has not reached its frame limit)");
}
