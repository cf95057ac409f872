// Guest threads, the run token, waiting, the kernel's start and the precise
// sleeps.
#include "guest/kernel/kernel_threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_time.h"
#include "platform/clock.h"
#include "platform/thread.h"

#if defined(__SANITIZE_THREAD__)
// The race checker's own annotation (its runtime defines it).
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* address, size_t size,
                                        const char* description);
#endif

i32 kernel_main_priority = 48;
bool kernel_trace_on = false;

namespace {

constexpr int slots = kernel_thread_limit;
// A far deadline is waited for an hour at a time: the host's condition
// waits count from its own clock and overflow past its end.
constexpr i64 longest_host_wait_ns = 3600 * i64(1000000000);

// Everything below is guarded by g_lock unless it says otherwise.
std::mutex g_lock;
GuestThread* g_slots[slots];
bool g_slot_used[slots];  // the slot has held a record this session
// The conditions are never destroyed: when the program ends, guest threads
// may still be blocked on them, and destroying a condition that a thread
// waits on blocks the exit for ever.
std::condition_variable* const g_slot_cond = new std::condition_variable[slots];  // a thread blocks only on its own
u8 g_waiting[slots];  // set while the slot's thread blocks on it
struct WaitList {
    KernelObject* const* objects;
    int count;
};
WaitList g_wait[slots];
GuestThread* g_holder;
bool g_pause;
std::condition_variable& g_pause_cond = *new std::condition_variable;
std::condition_variable& g_shared_cond = *new std::condition_variable;  // waits of host threads without a guest thread
int g_shared_waiters;
int g_made;  // threads made this session
KernelTokenWaits g_token_waits;

// Without the lock.
std::atomic<u64> g_base_ns{0};
std::atomic<int> g_bodies{0};
std::atomic<int> g_power_saving{0};
MainThreadResult g_main_result;

thread_local GuestThread* t_current;

const KernelClock host_clock{plat::monotonic_ns, plat::timer_sleep_ns, plat::sleep_ms, plat::thread_yield};
std::atomic<const KernelClock*> g_clock{&host_clock};

bool stopped(const GuestThread* t) {
    return t->stop.load(std::memory_order_relaxed) || t->finished;
}

// Only the record in the slot speaks for the slot: a host thread told to
// end by a state load leaves its last wait after the slot has a new record,
// whose own thread may be blocked on the same condition by then.
void set_waiting(const GuestThread* t, u8 on) {
    if (g_slots[t->slot] == t) g_waiting[t->slot] = on;
}

// Another ready thread is strictly more urgent than t.
bool better_ready(const GuestThread* t) {
    i32 key = kernel_thread_key(t);
    for (GuestThread* r : g_slots)
        if (r && r != t && r->ready && kernel_thread_key(r) < key) return true;
    return false;
}

// Wakes the blocked threads that want the token, so that each decides again.
void wake_ready() {
    for (int s = 0; s < slots; s++)
        if (g_slots[s] && g_slots[s]->ready && g_waiting[s]) g_slot_cond[s].notify_one();
}

// The thread has ended: it gives the token up and its waiters look at it.
void finish(GuestThread* t) {
    t->finished = 1;
    if (g_holder == t) kernel_token_release();
    kernel_wake_waiters(t->object);
}

// The guest's configuration memory page and shared page as the handheld's
// kernel leaves them for an application.
struct PageValue {
    u32 address;
    u32 width;  // bytes
    u32 value;
};
constexpr PageValue config_page[] = {
    {0x1FF80002, 2, 0x0222},  // kernel version 2.34
    {0x1FF80004, 4, 2},          {0x1FF80008, 4, 0x00040130}, {0x1FF80010, 4, 0x2B},
    {0x1FF80014, 1, 1},          {0x1FF80016, 1, 1},          {0x1FF80030, 4, 0},  // application memory type
    {0x1FF80040, 4, 0x04000000},                                                   // application memory, 64 MiB
    {0x1FF80044, 4, 0x02C00000},                                                   // system memory
    {0x1FF80048, 4, 0x01400000},                                                   // base memory
    {0x1FF81004, 4, 1},
};

}  // namespace

// ---- Messages

void kernel_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// Game text in the session log: a control byte would let it start a line of
// its own, or dress up as one of the log's own lines, so each is written as
// \xNN.
void kernel_escape_text(const u8* text, u32 length, char* out) {
    static const char hex[] = "0123456789abcdef";
    for (u32 i = 0; i < length; i++) {
        u8 c = text[i];
        if (c < 0x20) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        } else {
            *out++ = char(c);
        }
    }
    *out = 0;
}

// ---- Thread-local queries

GuestThread* kernel_current_thread() {
    return t_current;
}

int kernel_thread_slot(const GuestThread* thread) {
    return thread ? thread->slot : -1;
}

i32 kernel_current_slot() {
    return kernel_thread_slot(t_current);
}

i32 kernel_thread_key(const GuestThread* thread) {
    return thread->priority + (thread->beside ? kernel_beside_key : 0);
}

// The hang dump reads the table without the lock too.
GuestThread* kernel_thread_at(int slot) {
    return slot >= 0 && slot < slots ? __atomic_load_n(&g_slots[slot], __ATOMIC_ACQUIRE) : nullptr;
}

i32 kernel_stop_requested() {
    return t_current && stopped(t_current) ? 1 : 0;
}

i32 kernel_take_preempt() {
    return t_current ? t_current->preempt.exchange(0) : 0;
}

void kernel_native_depth(i32 delta) {
    if (t_current) t_current->native_nesting.fetch_add(delta, std::memory_order_relaxed);
}

// ---- The lock and the token

void kernel_lock() {
    g_lock.lock();
}

void kernel_unlock() {
    g_lock.unlock();
}

std::mutex& kernel_mutex() {
    return g_lock;
}

bool kernel_cond_wait(std::condition_variable& cond, i64 ns) {
    std::unique_lock<std::mutex> lk(g_lock, std::adopt_lock);
    bool timed_out = false;
    if (ns < 0)
        cond.wait(lk);
    else
        timed_out =
            cond.wait_for(lk, std::chrono::nanoseconds(std::min(ns, longest_host_wait_ns))) == std::cv_status::timeout;
    lk.release();
    return timed_out;
}

void kernel_token_release() {
    g_holder = nullptr;
    wake_ready();
    if (g_pause) g_pause_cond.notify_all();
}

GuestThread* kernel_token_holder() {
    return g_holder;
}

void kernel_token_acquire(GuestThread* t) {
    if (g_holder == t) return;
    t->ready = 1;
    GuestThread* holder = g_holder;
    if (holder && kernel_thread_key(t) < kernel_thread_key(holder)) {
        // Its run loop ends the slice at its next check and yields.
        holder->preempt.store(1);
        __atomic_store_n(&holder->context.slice_budget, u64(0), __ATOMIC_RELAXED);
    }
    bool counted = holder || better_ready(t);
    bool behind_lower = holder && kernel_thread_key(holder) > kernel_thread_key(t);
    i64 start = 0;
    if (counted) {
        kernel_evtrace(kernel_ev_token_wait, holder ? u32(holder->slot) : kernel_ev_no_holder, 0);
        start = kernel_time_ns();
    }
    while (!stopped(t) && (g_holder || better_ready(t) || (g_pause && t->native_nesting.load() <= 1))) {
        set_waiting(t, 1);
        kernel_cond_wait(g_slot_cond[t->slot], -1);
        set_waiting(t, 0);
    }
    if (counted) {
        kernel_evtrace(kernel_ev_token_wait_done, 0, 0);
        u64 ns = u64(kernel_time_ns() - start);
        if (behind_lower) {
            g_token_waits.behind_lower_count++;
            g_token_waits.behind_lower_ns += ns;
        } else {
            g_token_waits.other_count++;
            g_token_waits.other_ns += ns;
        }
    }
    t->ready = 0;
    if (!stopped(t))
        g_holder = t;
    else if (!g_holder)
        wake_ready();  // it no longer holds back those it was more urgent than
}

void kernel_svc_return(GuestThread* t) {
    if (!t) return;
    g_lock.lock();
    if (g_holder == t && ((g_pause && t->native_nesting.load() <= 1) || better_ready(t))) kernel_token_release();
    kernel_token_acquire(t);
    g_lock.unlock();
}

void kernel_yield() {
    kernel_svc_return(t_current);
}

i32 kernel_wait(i64 deadline) {
    GuestThread* t = t_current;
    if (t && g_holder == t) kernel_token_release();
    if (t && stopped(t)) return 0;
    kernel_evtrace(kernel_ev_thread_blocks, 0, 0);
    std::condition_variable& cond = t ? g_slot_cond[t->slot] : g_shared_cond;
    if (t)
        set_waiting(t, 1);
    else
        g_shared_waiters++;
    i32 result = 1;
    if (deadline == kernel_no_deadline) {
        kernel_cond_wait(cond, -1);
    } else {
        i64 now = kernel_time_ns();
        if (now >= deadline)
            result = 0;
        else if (kernel_cond_wait(cond, deadline - now))
            result = kernel_time_ns() < deadline ? 1 : 0;
    }
    if (t)
        set_waiting(t, 0);
    else
        g_shared_waiters--;
    return t && stopped(t) ? 0 : result;
}

void kernel_blocking_begin(const char* text) {
    GuestThread* t = t_current;
    if (!t) return;
    t->activity.store(text);
    g_lock.lock();
    if (g_holder == t) kernel_token_release();
    g_lock.unlock();
}

void kernel_blocking_end() {
    GuestThread* t = t_current;
    if (!t) return;
    t->activity.store(nullptr);
    g_lock.lock();
    kernel_token_acquire(t);
    g_lock.unlock();
}

void kernel_wake_waiters(const KernelObject* obj) {
    for (int s = 0; s < slots; s++) {
        if (!g_waiting[s] || g_wait[s].count <= 0) continue;
        for (int i = 0; i < g_wait[s].count; i++) {
            if (g_wait[s].objects[i] == obj) {
                g_slot_cond[s].notify_one();
                break;
            }
        }
    }
    // A host thread's wait has no list: it looks again at whatever it waits for.
    if (g_shared_waiters) g_shared_cond.notify_all();
}

void kernel_signal_event(KernelObject* obj) {
    if (!obj) return;
    g_lock.lock();
    obj->signaled = 1;
    kernel_wake_waiters(obj);
    g_lock.unlock();
}

void kernel_set_wait_list(GuestThread* t, KernelObject* const* objects, int n) {
    if (!t) return;
    g_wait[t->slot] = n > 0 ? WaitList{objects, n} : WaitList{nullptr, 0};
}

void kernel_set_pause(bool on) {
    g_pause = on;
    if (!on) wake_ready();
}

void kernel_pause_wait(i64 ns) {
    kernel_cond_wait(g_pause_cond, ns);
}

void kernel_wake_slot(int slot) {
    if (slot >= 0 && slot < slots && g_waiting[slot]) g_slot_cond[slot].notify_one();
}

bool kernel_slot_waiting(int slot) {
    return slot >= 0 && slot < slots && g_waiting[slot];
}

KernelTokenWaits kernel_token_waits_take() {
    g_lock.lock();
    KernelTokenWaits w = g_token_waits;
    g_token_waits = {};
    g_lock.unlock();
    return w;
}

// ---- Threads

GuestThread* kernel_thread_new() {
    const KernelSwitches& sw = kernel_switches();
    int slot = -1;
    for (int s = 0; s < sw.usable_threads && slot < 0; s++)
        if (!g_slots[s] || (!sw.threads_kept && g_slots[s]->finished)) slot = s;
    if (slot < 0) {
        kernel_printf("kernel: too many threads (%d slots, %d threads made in this session)\n", sw.usable_threads,
                      g_made);
        g_lock.unlock();
        kernel_hang_dump();
        std::fflush(stderr);
        std::abort();
    }
    bool reused = g_slots[slot] != nullptr;
    bool used_before = g_slot_used[slot];
    if (reused) {
        u32 tls = kernel_tls_base + u32(slot) * kernel_tls_size;
        guest_mem_commit(tls, kernel_tls_size);
        if (u8* p = guest_mem_range(tls, kernel_tls_size)) std::memset(p, 0, kernel_tls_size);
    }
    GuestThread* t = kernel_thread_record(slot);
    kernel_thread_install(slot, t);
    KernelObject* obj = kernel_object_new(kernel_kind_thread);
    obj->thread = t;
    t->object = obj;
    t->handle = kernel_handle_insert(obj);
    g_made++;
    if (sw.thread_log) {
        int live = 0;
        for (GuestThread* r : g_slots) live += r && !r->finished;
        kernel_printf("kernel: thread %d of the session in slot %d%s, %d live\n", g_made, slot,
                      used_before ? " (used before)" : "", live);
    }
    return t;
}

GuestThread* kernel_thread_record(int slot) {
    auto* t = new GuestThread{};
#if defined(__SANITIZE_THREAD__)
    // A more urgent thread (or a pause) lowers the budget while the run loop
    // reads it without a lock: the loop sees the change at its next
    // comparison, and the preempt flag carries the request in any case.
    AnnotateBenignRaceSized(__FILE__, __LINE__, &t->context.slice_budget, sizeof t->context.slice_budget,
                            "the slice budget, lowered by a more urgent thread");
#endif
    t->slot = slot;
    return t;
}

void kernel_thread_install(int slot, GuestThread* t) {
    if (slot < 0 || slot >= slots) return;
    if (g_slots[slot] != t) g_waiting[slot] = 0;
    g_wait[slot] = {nullptr, 0};
    __atomic_store_n(&g_slots[slot], t, __ATOMIC_RELEASE);
    if (t) g_slot_used[slot] = true;
}

i32 kernel_thread_run(GuestThread* t) {
    for (;;) {
        g_lock.lock();
        kernel_token_acquire(t);
        g_lock.unlock();
        if (!stopped(t) && t->pending_svc) {
            u32 svc = u32(t->pending_svc - 1);
            t->pending_svc = 0;
            u32 address = t->context.r[15] - (t->context.thumb ? 2 : 4);
            kernel_svc(&t->context, svc, address);
        }
        if (!stopped(t)) {
            native_run(&t->context);
            if (!stopped(t)) return 1;
        }
        // ExitThread: the thread is done with, and its host thread just ends.
        if (t->finished) return 0;
        g_lock.lock();
        // A parked thread runs no guest code, so it holds no token either.
        if (g_holder == t) kernel_token_release();
        t->parked = 1;
        g_pause_cond.notify_all();
        while (t->stop.load()) {
            if (t->end) break;
            set_waiting(t, 1);
            kernel_cond_wait(g_slot_cond[t->slot], -1);
            set_waiting(t, 0);
        }
        t->parked = 0;
        bool end = t->end;
        g_lock.unlock();
        if (end) return 0;
        // Released: it goes on from whatever context it now has.
    }
}

namespace {

struct BodyCount {
    BodyCount() { g_bodies.fetch_add(1); }
    ~BodyCount() { g_bodies.fetch_sub(1); }
};

void thread_body(GuestThread* t, bool restored) {
    BodyCount count;
    t_current = t;
    if (!restored)
        kernel_trace("thread start entry=%08x arg=%08x sp=%08x", t->context.r[15], t->context.r[0], t->context.r[13]);
    if (kernel_thread_run(t)) {
        kernel_trace("thread returned");
        g_lock.lock();
        finish(t);
        g_lock.unlock();
    }
    t_current = nullptr;
}

}  // namespace

void kernel_thread_main(void* thread) {
    thread_body(static_cast<GuestThread*>(thread), false);
}

void kernel_thread_main_restored(void* thread) {
    thread_body(static_cast<GuestThread*>(thread), true);
}

void kernel_main_thread_main(void* result) {
    BodyCount count;
    auto* res = static_cast<MainThreadResult*>(result);
    g_lock.lock();
    GuestThread* t = kernel_thread_new();
    t->priority = kernel_main_priority;
    g_lock.unlock();
    t_current = t;
    u32 tls = kernel_tls_base + u32(t->slot) * kernel_tls_size;
    native_context_init(&t->context, res->entry);
    t->context.r[13] = kernel_main_stack_top;
    t->context.r[14] = native_stop_marker;  // a return from the entry ends native_run
    t->context.tpidruro = tls;
    kernel_trace("main thread start, tls=%08x", tls);
    kernel_thread_run(t);
    kernel_trace("main thread returned r0=%08x", t->context.r[0]);
    // The main thread keeps the token and is never finished: the frame loop
    // ends the game when it sees done.
    res->r0 = t->context.r[0];
    __atomic_store_n(&res->done, 1u, __ATOMIC_RELEASE);
    t_current = nullptr;
}

bool kernel_thread_start(GuestThread* t, bool restored) {
    char name[16];
    std::snprintf(name, sizeof name, "guest k%d", t->slot);
    if (plat::thread_start_detached(restored ? kernel_thread_main_restored : kernel_thread_main, t, name,
                                    kernel_thread_stack))
        return true;
    kernel_printf("kernel: the system gave guest thread k%d no host thread, so it never runs\n", t->slot);
    return false;
}

void kernel_thread_exit() {
    GuestThread* t = t_current;
    if (!t) return;
    g_lock.lock();
    finish(t);
    g_lock.unlock();
}

int kernel_thread_bodies() {
    return g_bodies.load();
}

bool kernel_threads_reset_for_test() {
    // Every host thread that carries a record ends: told to stop (a wait
    // returns, the run loop leaves guest code) and to end rather than park.
    constexpr u64 give_up_ns = 10 * u64(1000000000);
    const u64 start = plat::monotonic_ns();
    for (;;) {
        g_lock.lock();
        for (int s = 0; s < slots; s++) {
            if (GuestThread* t = g_slots[s]) {
                t->end = 1;
                t->stop.store(1);
                if (g_waiting[s]) g_slot_cond[s].notify_all();
            }
        }
        g_pause_cond.notify_all();
        g_lock.unlock();
        if (g_bodies.load() == 0) break;
        if (plat::monotonic_ns() - start >= give_up_ns) {
            kernel_printf("kernel: %d guest threads did not end, so the kernel is not started over\n", g_bodies.load());
            return false;
        }
        plat::sleep_ms(1);
    }
    g_lock.lock();
    for (int s = 0; s < slots; s++) {
        kernel_thread_install(s, nullptr);
        g_slot_used[s] = false;
    }
    g_holder = nullptr;
    g_pause = false;
    g_made = 0;
    g_token_waits = {};
    g_main_result = {};
    kernel_main_priority = 48;
    g_lock.unlock();
    g_power_saving.store(0);
    return true;
}

MainThreadResult* kernel_start_main_thread(u32 entry) {
    MainThreadResult* res = &g_main_result;
    res->entry = entry;
    res->r0 = 0;
    __atomic_store_n(&res->done, 0u, __ATOMIC_RELEASE);
    if (!plat::thread_start_detached(kernel_main_thread_main, res, "game main", kernel_thread_stack)) {
        // With no thread the game is over before it began.
        kernel_printf("kernel: the system gave the game's main thread no host thread\n");
        __atomic_store_n(&res->done, 1u, __ATOMIC_RELEASE);
    }
    return res;
}

void kernel_init() {
    native_set_kernel_calls({kernel_native_depth, kernel_stop_requested, kernel_account_ticks, kernel_take_preempt,
                             kernel_yield, kernel_svc});
    g_base_ns.store(g_clock.load()->now_ns());
    kernel_trace_on = kernel_switches().trace;
    if (!guest_mem_base) {
        kernel_printf("kernel: guest memory is not reserved, so the configuration pages stay unwritten\n");
        return;
    }
    guest_mem_commit(config_page[0].address & ~(guest_page_size - 1), 2 * guest_page_size);
    for (const PageValue& v : config_page) {
        if (v.width == 1)
            guest_mem_write8(nullptr, v.address, v.value);
        else if (v.width == 2)
            guest_mem_write16(nullptr, v.address, v.value);
        else
            guest_mem_write32(nullptr, v.address, v.value);
    }
}

// ---- Time and sleeps

i64 kernel_time_ns() {
    return i64(g_clock.load()->now_ns() - g_base_ns.load(std::memory_order_relaxed));
}

void kernel_set_clock(const KernelClock* clock) {
    g_clock.store(clock ? clock : &host_clock);
    g_base_ns.store(g_clock.load()->now_ns());
}

void kernel_time_rebase(u64 ns) {
    u64 now = g_clock.load()->now_ns();
    g_base_ns.store(ns > now ? 0 : now - ns);
}

i64 kernel_precise_sleep(i64 ns) {
    const KernelClock* c = g_clock.load();
    i64 deadline = kernel_time_ns() + ns;
    constexpr i64 ms = 1000000;
    auto coarse_ms = [](i64 n) { return u32(std::min<i64>(n / ms, i64(UINT32_MAX))); };
    if (g_power_saving.load()) {
        if (ns > ms / 2 && !c->timer_sleep(u64(ns))) c->sleep_ms(coarse_ms(ns));
    } else if (ns > ms + ms / 2) {
        // All but the last millisecond coarsely; the spin below ends it on time.
        if (!c->timer_sleep(u64(ns - ms))) c->sleep_ms(coarse_ms(ns - ms));
    }
    for (;;) {
        i64 now = kernel_time_ns();
        if (now >= deadline) return now;
        c->yield();
    }
}

void kernel_sleep_ns(i64 ns) {
    if (ns > 0) kernel_precise_sleep(ns);
}

void kernel_set_power_saving(int on) {
    g_power_saving.store(on ? 1 : 0);
}

int kernel_power_saving() {
    return g_power_saving.load();
}
