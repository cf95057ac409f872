// Kernel objects and their handles, when an object ends a wait, the timers
// with their thread, the address-arbiter waits and the memory regions.
#include "guest/kernel/kernel_objects.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_threads.h"
#include "platform/thread.h"

// Guest handles index a table of atomic object pointers, which is read without a lock. Waiting
// code asks kernel_object_ready whether an object ends a wait, then kernel_object_take to use it
// up. Timers occupy slots that one detached thread scans under the kernel lock, sleeping until the
// nearest deadline and being notified when the slots change. An arbiter wait puts a record from
// the waiter's own stack into a shared table, where a signal on the same address finds and marks
// it. Memory regions sit in a flat array that queries search in order, and the gaps between them
// are reported as free.
static_assert(kernel_handle_base + kernel_handle_limit - 1 == 0x1FFF, "handles run from 0x1001 to 0x1FFF");

namespace {

// Entry 0 is never used. Plain word stores: service handlers and host
// subsystems read the table without the kernel lock.
std::atomic<KernelObject*> g_handles[kernel_handle_limit];

// Guarded by the kernel lock.
TimerSlot g_timers[kernel_timer_limit];
// Never destroyed: the timer thread waits on it for the rest of the program,
// and destroying a condition that a thread waits on blocks the exit.
std::condition_variable& g_timer_cond = *new std::condition_variable;
// Set before the start is tried and not cleared by the test reset, so at most one start is ever
// attempted.
bool g_timer_thread_started;
// A null entry is free; the others point to records on the stacks of threads inside arbiter_wait.
ArbiterWaiter* g_waiters[kernel_arbiter_waiter_limit];
std::atomic<u32> g_arbitrate_calls{0};  // without the lock
constexpr u32 arbitrate_traced_calls = 20;

// Written without the lock by the set-up before guest threads run, and by
// the svc calls under it; read under it.
MemoryRegion g_regions[kernel_region_limit];
int g_region_count;

// Indexed by kind, so the order must match the kind constants; the assert below checks only the
// number of names.
constexpr const char* kind_names[] = {"none",    "event", "semaphore", "mutex",    "arbiter", "thread",
                                      "session", "shmem", "process",   "reslimit", "timer"};
static_assert(sizeof kind_names / sizeof kind_names[0] == kernel_kind_timer + 1, "a name for every kind");

void start_timer_thread() {
    if (g_timer_thread_started) return;
    g_timer_thread_started = true;
    if (!plat::thread_start_detached(kernel_timer_thread, nullptr, "kernel timers"))
        kernel_printf("kernel: the system gave the timer thread no host thread, so no timer fires\n");
}

// Passing a null timer finds the first free slot, which is how kernel_timer_create gets one.
TimerSlot* timer_slot(const KernelObject* timer) {
    for (TimerSlot& slot : g_timers)
        if (slot.timer == timer) return &slot;
    return nullptr;
}

u64 add_saturated(u64 a, u64 b) {
    // Compares against the room left, because the sum itself could already have wrapped.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// kernel time + ns as a deadline; past the end of the clock is no deadline.
i64 deadline_after(i64 ns) {
    i64 now = kernel_time_ns();
    return ns > INT64_MAX - now ? kernel_no_deadline : now + ns;
}

// Type 0: wakes up to count waiters of the address, in slot order.
void arbiter_signal(u32 address, i32 count) {
    i32 woken = 0;
    for (ArbiterWaiter* w : g_waiters) {
        // A negative count wakes every waiter of the address; a count of 0 wakes none.
        if (count >= 0 && woken >= count) break;
        // A woken waiter stays in the table until its thread runs again, so a second signal must
        // pass over it or part of its count would be spent on a thread already released.
        if (!w || w->address != address || w->woken) continue;
        w->woken = 1;
        woken++;
        if (w->thread)
            kernel_wake_slot(w->thread->slot);
        else
            kernel_wake_waiters(nullptr);  // a port thread waits on the shared condition
    }
}

u32 arbiter_wait(GuestThread* t, u32 address, u32 type, i32 value, i64 timeout_ns) {
    i32 word = i32(guest_mem_read32(nullptr, address));
    // The comparison is signed, and a word that has reached value returns at once without being
    // decremented.
    if (word >= value) return kernel_result_ok;
    // The decrement happens only when the thread is going to wait: with value 1 and a word of 0,
    // the word becomes -1 and the thread blocks. A timeout does not add it back.
    if (type == kernel_arbitrate_decrement_and_wait || type == kernel_arbitrate_decrement_and_wait_timeout)
        guest_mem_write32(nullptr, address, u32(word - 1));
    ArbiterWaiter waiter{address, 0, t};
    int slot = -1;
    for (int i = 0; i < kernel_arbiter_waiter_limit && slot < 0; i++)
        if (!g_waiters[i]) slot = i;
    // There is no result for a full table, so the program ends here rather than lose a waiter.
    if (slot < 0) {
        kernel_printf("kernel: arbiter waiter table full\n");
        std::fflush(stderr);
        std::abort();
    }
    g_waiters[slot] = &waiter;
    if (t) t->arbiter_wait = &waiter;
    // A negative timeout also means no time limit, even for the types that carry one.
    bool untimed = type == kernel_arbitrate_wait || type == kernel_arbitrate_decrement_and_wait || timeout_ns < 0;
    i64 deadline = untimed ? kernel_no_deadline : deadline_after(timeout_ns);
    u32 result = kernel_result_ok;
    // A waiter woken as its time ran out, or as it was told to stop, was woken.
    while (!waiter.woken) {
        // The flag is tested again after a failed wait, since a signal may have marked the record
        // in the meantime and already counted it as woken.
        if (!kernel_wait(deadline) && !waiter.woken) {
            result = kernel_result_timeout;
            break;
        }
    }
    // The record lives in this stack frame, so the table and the thread must let go of it before
    // the return.
    g_waiters[slot] = nullptr;
    if (t) t->arbiter_wait = nullptr;
    return result;
}

}  // namespace

// ---- Objects

const char* kernel_kind_name(u32 kind) {
    return kind <= kernel_kind_timer ? kind_names[kind] : "?";
}

KernelObject* kernel_object_new(u32 kind) {
    auto* obj = new KernelObject{};
    obj->kind = kind;
    // The one reference belongs to the creator; putting the object in the handle table does not
    // add another.
    obj->refs = 1;
    return obj;
}

KernelObject* kernel_event_new(u32 reset_type) {
    KernelObject* event = kernel_object_new(kernel_kind_event);
    event->reset_type = reset_type;
    return event;
}

KernelObject* kernel_session_new(ServiceEntry* service, void* data) {
    KernelObject* session = kernel_object_new(kernel_kind_session);
    session->service = service;
    session->session_data = data;
    return session;
}

// Only tests, changing nothing; kernel_object_take applies the effect once the wait is granted.
bool kernel_object_ready(const KernelObject* obj, const GuestThread* t) {
    switch (obj->kind) {
    case kernel_kind_event:
    case kernel_kind_timer: return obj->signaled == 1;
    case kernel_kind_semaphore: return obj->count >= 1;
    // A mutex is also ready for the thread that already owns it, which makes it recursive.
    case kernel_kind_mutex: return !obj->owner || obj->owner == t;
    case kernel_kind_thread: return obj->thread && obj->thread->finished;
    default: return false;
    }
}

// Expects kernel_object_ready to have answered true: the semaphore count is lowered and the mutex
// owner overwritten without a check.
void kernel_object_take(KernelObject* obj, GuestThread* t) {
    switch (obj->kind) {
    case kernel_kind_event:
    case kernel_kind_timer:
        // Other reset types stay signaled here; a pulse timer is cleared in kernel_timers_run
        // instead.
        if (obj->reset_type == kernel_reset_one_shot) obj->signaled = 0;
        break;
    case kernel_kind_semaphore: obj->count--; break;
    case kernel_kind_mutex:
        obj->owner = t;
        obj->lock_count++;
        break;
    default: break;
    }
}

// ---- Handles

u32 kernel_handle_insert(KernelObject* obj) {
    for (int s = 1; s < kernel_handle_limit; s++) {
        KernelObject* empty = nullptr;
        // The plain load skips used entries cheaply, and the exchange claims a free one. If
        // another thread takes it in between, the exchange fails and the search moves on. Release
        // ordering lets a reader that finds the pointer see the object's fields filled in.
        if (g_handles[s].load(std::memory_order_relaxed) == nullptr &&
            g_handles[s].compare_exchange_strong(empty, obj, std::memory_order_release))
            return kernel_handle_base + u32(s);
    }
    kernel_out_of_handles();
}

KernelObject* kernel_handle_object(u32 handle) {
    if (handle == kernel_handle_current_thread) {
        // This pseudo-handle has no table entry; it gives null on a host thread that runs no guest
        // thread.
        GuestThread* t = kernel_current_thread();
        return t ? t->object : nullptr;
    }
    // Unsigned subtraction lets one upper bound reject both sides: 0x1005 gives entry 5, while
    // 0x0FFF wraps to 0xFFFFFFFF and fails the check.
    u32 entry = handle - kernel_handle_base;
    if (entry == 0 || entry >= u32(kernel_handle_limit)) return nullptr;
    return g_handles[entry].load(std::memory_order_acquire);
}

// Only empties the entry, which the next insert may reuse; the object and its reference count are
// left alone.
void kernel_handle_close(u32 handle) {
    u32 entry = handle - kernel_handle_base;
    if (entry != 0 && entry < u32(kernel_handle_limit)) g_handles[entry].store(nullptr, std::memory_order_release);
}

// Takes a table index, not a handle, and replaces whatever the entry held; a null object empties
// it.
void kernel_handle_set(u32 entry, KernelObject* obj) {
    if (entry != 0 && entry < u32(kernel_handle_limit)) g_handles[entry].store(obj, std::memory_order_release);
}

void kernel_out_of_handles() {
    kernel_printf("kernel: out of handles\n");
    std::fflush(stderr);
    std::abort();
}

// ---- Timers

u32 kernel_timer_create(u32 reset_type, u32* handle) {
    KernelObject* timer = kernel_object_new(kernel_kind_timer);
    timer->reset_type = reset_type;
    *handle = kernel_handle_insert(timer);
    TimerSlot* slot = timer_slot(nullptr);
    if (!slot) return kernel_result_no_timer;
    *slot = {timer, 0, 0, 0};
    start_timer_thread();
    return kernel_result_ok;
}

u32 kernel_timer_set(KernelObject* timer, i64 initial, i64 interval) {
    TimerSlot* slot = timer_slot(timer);
    if (!slot) return kernel_result_invalid_handle;
    // A negative initial delay counts as 0, so the timer is due at once; a huge one saturates
    // instead of wrapping into the past.
    slot->deadline = add_saturated(u64(kernel_time_ns()), u64(std::max<i64>(initial, 0)));
    slot->period = u64(std::max<i64>(interval, 0));
    slot->active = 1;
    timer->signaled = 0;
    // The timer thread may be sleeping towards a later deadline or with none at all, so it has to
    // compute its sleep again.
    g_timer_cond.notify_all();
    return kernel_result_ok;
}

void kernel_timer_cancel(KernelObject* timer) {
    // No notification is needed: the thread at worst wakes at the old deadline and finds the slot
    // inactive. The signaled state stays as it was.
    if (TimerSlot* slot = timer_slot(timer)) slot->active = 0;
}

// Fires every active timer that is due at now and returns the nearest deadline left, or
// kernel_no_deadline. It touches the slots and wakes waiters, so the kernel lock must be held.
i64 kernel_timers_run(i64 now) {
    u64 next = UINT64_MAX;
    u64 t = u64(std::max<i64>(now, 0));
    for (TimerSlot& slot : g_timers) {
        if (!slot.timer || !slot.active) continue;
        if (t < slot.deadline) {
            next = std::min(next, slot.deadline);
            continue;
        }
        KernelObject* timer = slot.timer;
        timer->signaled = 1;
        if (slot.period) {
            // Missed periods are skipped: a held-up timer fires once and
            // goes on from now.
            u64 following = add_saturated(slot.deadline, slot.period);
            // With deadline 100 and period 10, a run at 105 sets 110 and keeps the rhythm, while a
            // run at 135 finds 110 already past and sets 145.
            slot.deadline = following < t ? add_saturated(t, slot.period) : following;
        } else {
            slot.active = 0;
        }
        kernel_wake_waiters(timer);
        // A pulse is gone before its waiters look: they wake and wait again.
        if (timer->reset_type == kernel_reset_pulse) timer->signaled = 0;
        if (slot.active) next = std::min(next, slot.deadline);
    }
    // A deadline saturated beyond the signed range can never come, so it is reported as none.
    return next > u64(INT64_MAX) ? kernel_no_deadline : i64(next);
}

TimerSlot* kernel_timer_slots() {
    return g_timers;
}

// For callers that alter the slots directly: starts the thread if any slot is in use, and has a
// running one read the table again.
void kernel_timers_changed() {
    bool any = false;
    for (const TimerSlot& slot : g_timers) any = any || slot.timer;
    if (any) start_timer_thread();
    g_timer_cond.notify_all();
}

void kernel_timer_thread(void*) {
    kernel_set_thread_role(kernel_role_timer);
    // Held for the life of the thread, apart from the waits on the condition, so the slots cannot
    // change between the scan and the wait.
    kernel_lock();
    for (;;) {
        i64 now = kernel_time_ns();
        i64 next = kernel_timers_run(now);
        if (next == kernel_no_deadline)
            kernel_cond_wait(g_timer_cond, -1);
        else if (next - now >= 1)
            kernel_cond_wait(g_timer_cond, next - now);
    }
}

// ---- Address arbiters

u32 kernel_arbitrate(u32 arbiter, u32 address, u32 type, i32 value, i64 timeout_ns, u32 lr) {
    const KernelSwitches& sw = kernel_switches();
    GuestThread* t = kernel_current_thread();
    // Must come before the trace lines and the wait, which all read the word.
    if (!guest_mem_range(address, 4)) {
        kernel_printf("kernel: ArbitrateAddress on %08x at lr %08x: the word lies outside the guest's memory\n",
                      address, lr);
        return kernel_result_invalid_address;
    }
    if (sw.arbiter_traced && sw.arbiter_address == address)
        kernel_printf("arb: [k%d] type=%u value=%d *addr=%d count/ns=%lld lr=%08x\n", kernel_thread_slot(t), type,
                      value, i32(guest_mem_read32(nullptr, address)), static_cast<long long>(timeout_ns), lr);
    // The load comes first so that the counter stops growing once the traced calls are used up;
    // the addition then settles which of several racing threads still get a line.
    if (g_arbitrate_calls.load(std::memory_order_relaxed) < arbitrate_traced_calls &&
        g_arbitrate_calls.fetch_add(1, std::memory_order_relaxed) < arbitrate_traced_calls)
        kernel_trace("ArbitrateAddress h=%x addr=%08x type=%u value=%d *addr=%d lr=%08x", arbiter, address, type, value,
                     i32(guest_mem_read32(nullptr, address)), lr);
    kernel_lock();
    u32 result = kernel_result_ok;
    bool waited = false;
    i64 start = kernel_time_ns();
    // For a signal, value is the number of waiters to wake; for the other types it is the
    // threshold the word is compared with.
    if (type == kernel_arbitrate_signal) {
        arbiter_signal(address, value);
    } else {
        // Repeats the test of arbiter_wait before that call can change the word; it serves only
        // the sleep trace below.
        waited = i32(guest_mem_read32(nullptr, address)) < value;
        result = arbiter_wait(t, address, type, value, timeout_ns);
    }
    i64 end = kernel_time_ns();
    kernel_unlock();
    if (sw.trace_sleep && waited)
        kernel_printf("arbw: [k%d] t=%.4f waited=%.4f addr=%08x type=%u lr=%08x\n", kernel_thread_slot(t),
                      f64(start) * 1e-9, f64(end - start) * 1e-9, address, type, lr);
    return result;
}

void kernel_arbiter_waiters_clear() {
    for (ArbiterWaiter*& w : g_waiters) w = nullptr;
}

void kernel_objects_reset_for_test() {
    for (std::atomic<KernelObject*>& h : g_handles) h.store(nullptr);
    for (TimerSlot& slot : g_timers) slot = TimerSlot{};
    g_timer_cond.notify_all();
    kernel_arbiter_waiters_clear();
    g_arbitrate_calls.store(0);
    g_region_count = 0;
}

// ---- Memory regions

void kernel_memory_add_region(u32 address, u32 size, u32 permission, u32 state) {
    // Whole pages, and never past the end of the guest space.
    constexpr u64 page_mask = ~u64(kernel_region_page - 1);
    // Keeps a size below guest_mem_size, also when a region grows by merging.
    constexpr u64 largest = (guest_mem_size - 1) & page_mask;
    u64 room = (guest_mem_size - address) & page_mask;
    u64 rounded = std::min({(u64(size) + kernel_region_page - 1) & page_mask, room, largest});
    if (rounded == 0) return;
    for (int i = 0; i < g_region_count; i++) {
        MemoryRegion& r = g_regions[i];
        // Merges only onto a region that ends exactly at the new address with equal permission and
        // state; a region that begins where the new one ends stays separate.
        if (u64(r.address) + r.size == address && r.permission == permission && r.state == state) {
            r.size = u32(std::min(u64(r.size) + rounded, largest));
            return;
        }
    }
    if (g_region_count >= kernel_region_limit) return;
    g_regions[g_region_count++] = {address, u32(rounded), permission, state};
}

namespace {

const MemoryRegion* region_holding(u32 address) {
    for (int i = 0; i < g_region_count; i++) {
        const MemoryRegion& r = g_regions[i];
        // An address below the region wraps to a large number, so one comparison covers both ends,
        // and a region reaching the top of the address space needs no end that would overflow.
        if (address - r.address < r.size) return &r;
    }
    return nullptr;
}

}  // namespace

u32 kernel_memory_state_at(u32 address) {
    // Takes the lock itself, unlike kernel_memory_query, which leaves that to its caller.
    kernel_lock();
    const MemoryRegion* r = region_holding(address);
    u32 state = r ? r->state : 0;
    kernel_unlock();
    return state;
}

int kernel_memory_regions(u32* addresses, u32* sizes, u32* states, int n) {
    kernel_lock();
    // A negative n copies nothing, and the return value is then raised to 0.
    int count = std::min(n, g_region_count);
    for (int i = 0; i < count; i++) {
        addresses[i] = g_regions[i].address;
        sizes[i] = g_regions[i].size;
        states[i] = g_regions[i].state;
    }
    kernel_unlock();
    return std::max(count, 0);
}

int kernel_memory_region_list(MemoryRegion* out, int n) {
    int count = std::max(0, std::min(n, g_region_count));
    std::copy(g_regions, g_regions + count, out);
    return count;
}

void kernel_memory_set_regions(const MemoryRegion* regions, int count) {
    // Replaces the whole table; entries beyond its capacity are dropped, and a negative count
    // empties it.
    g_region_count = std::max(0, std::min(count, kernel_region_limit));
    std::copy(regions, regions + g_region_count, g_regions);
}

MemoryRegion kernel_memory_query(u32 address) {
    if (const MemoryRegion* r = region_holding(address)) return *r;
    if (g_region_count == 0) return {0, 0, kernel_permission_none, kernel_region_free};
    // Outside every region, the answer is the gap around the address, narrowed from the full
    // address space. With regions at 0x1000 to 0x1FFF and from 0x5000, address 0x3000 gives base
    // 0x2000, last 0x4FFF and size 0x3000.
    u32 base = 0;
    u32 last = 0xFFFFFFFF;
    for (int i = 0; i < g_region_count; i++) {
        const MemoryRegion& r = g_regions[i];
        u64 end = u64(r.address) + r.size;
        if (end <= address) base = std::max(base, u32(end));
        if (r.address > address) last = std::min(last, r.address - 1);
    }
    return {base, last - base + 1, kernel_permission_none, kernel_region_free};
}
