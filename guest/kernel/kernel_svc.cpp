// The svc calls: the entry the run loop reaches at every svc instruction,
// the table of calls with what each reads from and writes to the guest's
// registers, and the guest clock with the snapping of the game's frame time.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_state.h"
#include "guest/kernel/kernel_threads.h"
#include "guest/kernel/kernel_time.h"
#include "guest/services/service.h"
#include "platform/thread.h"

namespace {

constexpr u32 svc_limit = 0x80;  // the numbers the table knows lie below
constexpr u32 heap_base = 0x08000000;
constexpr u32 linear_base = 0x14000000;
constexpr u32 shmem_default_address = 0x11000000;
constexpr u32 process_memory_limit = 0x0C000000;
constexpr u32 process_id = 0x28;
constexpr u32 thread_id_base = 0x100;
constexpr u32 page = 0x1000;
constexpr u32 commit_linear = 0x10000;
constexpr u32 command_buffer_offset = 0x80;
constexpr u32 command_buffer_words = 64;
constexpr int wait_handle_limit = 64;
constexpr u32 debug_text_limit = 1024;
constexpr size_t port_name_limit = 64;  // with its NUL
constexpr i64 sleep_step_ns = 20000000;
constexpr i32 other_core = 1;
constexpr u32 range_line_limit = 32;
constexpr u64 ns_per_second = 1000000000;
static_assert(wait_handle_limit == kernel_arbiter_waiter_limit, "a wait lists no more objects than a thread may hold");

// Process memory, under the kernel lock.
u32 g_heap_end = heap_base;
u32 g_linear_next = linear_base;
KernelObject* g_process;
u32 g_process_handle;

u64 memory_in_use() {
    return u64(g_linear_next - linear_base) + (g_heap_end - heap_base);
}

// The frame-time snapping of one call site of the game: the frame start
// and period come from the frame loop without a lock; the rest is touched
// only by the token holder.
constexpr u32 snap_return_site = 0x13C660;  // after the game's call of its tick function
constexpr u32 snap_call_site = 0x13C65C;
constexpr u32 snap_call_word = 0xEB0186E1;
constexpr u32 snap_svc_site = 0x19E1EC;  // that function's svc 0x28
constexpr u32 snap_svc_word = 0xEF000028;
constexpr int snap_record_limit = 8;
enum class Snap { unknown, on, off };
struct SnapRecord {
    u32 key;  // the caller's r4 (the game's timer), 0 for a free record
    u64 last;
};
std::atomic<u64> g_period_ns{0};
std::atomic<u64> g_frame_start_ns{0};
bool g_snap_site_known;
u32 g_snap_site;
Snap g_snap = Snap::unknown;
u32 g_snap_svc_return;
SnapRecord g_snap_records[snap_record_limit];

// One call as the table's functions see it.
struct Svc {
    CpuContext* ctx;
    GuestThread* thread;  // none on the port's own threads
    u32 address;          // of the svc instruction
    u32* r() const { return ctx->r; }
};

i64 reg64(const Svc& s, int low, int high) {
    return i64(u64(s.r()[low]) | u64(s.r()[high]) << 32);
}

void set64(const Svc& s, int low, int high, u64 v) {
    s.r()[low] = u32(v);
    s.r()[high] = u32(v >> 32);
}

i64 deadline_after(i64 ns) {
    i64 now = kernel_time_ns();
    return ns > INT64_MAX - now ? kernel_no_deadline : now + ns;
}

u64 pages(u32 size) {
    return (u64(size) + page - 1) & ~u64(page - 1);
}

// Every range the game names is checked before host code touches it; one
// that leaves the guest space is refused with a line.
std::atomic<u32> g_range_lines{0};

bool range_ok(u32 address, u64 length) {
    return guest_mem_range(address, length) != nullptr;
}

u32 range_refused(const Svc& s, const char* call, u32 address, u64 length) {
    u32 n = g_range_lines.fetch_add(1, std::memory_order_relaxed);
    if (n < range_line_limit)
        kernel_printf("kernel: %s at %08x: %08x+%llx lies outside the guest's memory, refused%s\n", call, s.address,
                      address, static_cast<unsigned long long>(length),
                      n + 1 == range_line_limit ? " (no more of these)" : "");
    return kernel_result_invalid_address;
}

// A thread object's record, or none.
GuestThread* thread_of(const KernelObject* obj) {
    return obj && obj->kind == kernel_kind_thread ? obj->thread : nullptr;
}

u32 new_handle(u32 kind) {
    return kernel_handle_insert(kernel_object_new(kind));
}

// Zeroes [address, address + length): granules never touched are zero already.
void zero_guest(u32 address, u64 length) {
    u64 end = u64(address) + length;
    for (u64 a = address; a < end;) {
        u64 next = std::min(end, (a / guest_mem_granule + 1) * guest_mem_granule);
        if (guest_mem_is_committed(u32(a))) std::memset(guest_mem_base + a, 0, size_t(next - a));
        a = next;
    }
    guest_mem_mark_written(address, u32(std::min<u64>(end, guest_mem_size - 1)));
}

// ---- Memory

// ControlMemory(u32* out, u32 addr0, u32 addr1, u32 size, u32 operation,
// u32 permission): r0 operation, r1 addr0, r3 size -> r0 result, r1 address
void svc_control_memory(const Svc& s) {
    u32 op = s.r()[0], addr0 = s.r()[1], size = s.r()[3];
    u32 result = addr0;
    u32 rc = kernel_result_ok;
    u32 bad = 0;
    u64 bad_length = 0;
    // A pointer that is bumped must stay below the top of the space.
    auto bump = [&](u32* next, u32 state) {
        u64 length = pages(size);
        if (u64(*next) + length >= guest_mem_size) {
            bad = *next, bad_length = length, rc = kernel_result_invalid_address;
            return;
        }
        result = *next;
        *next += u32(length);
        kernel_memory_add_region(result, size, kernel_permission_read_write, state);
    };
    kernel_lock();
    if ((op & 0xFF) == 3) {
        if (op & commit_linear) {
            bump(&g_linear_next, kernel_region_linear);
        } else if (addr0 == 0) {
            bump(&g_heap_end, kernel_region_private);
        } else if (u64(addr0) + size >= guest_mem_size) {
            bad = addr0, bad_length = size, rc = kernel_result_invalid_address;
        } else {
            g_heap_end = std::max(g_heap_end, addr0 + size);
            kernel_memory_add_region(addr0, size, kernel_permission_read_write, kernel_region_private);
        }
    } else if ((op & 0xFF) == 1 && addr0 && size) {
        if (range_ok(addr0, size))
            zero_guest(addr0, size);
        else
            bad = addr0, bad_length = size, rc = kernel_result_invalid_address;
    }
    kernel_unlock();
    if (rc != kernel_result_ok) {
        range_refused(s, "ControlMemory", bad, bad_length);
        result = 0;
    }
    kernel_trace("ControlMemory op=%x addr0=%08x size=%x -> %08x", op, addr0, size, result);
    s.r()[0] = rc;
    s.r()[1] = result;
}

// QueryMemory(MemoryInfo*, PageInfo*, u32 address): r2 address -> r1 base,
// r2 size, r3 permission, r4 state, r5 0
void svc_query_memory(const Svc& s) {
    u32 address = s.r()[2];
    kernel_lock();
    MemoryRegion m = kernel_memory_query(address);
    kernel_unlock();
    kernel_trace("QueryMemory %08x -> %08x+%x perm %x state %x", address, m.address, m.size, m.permission, m.state);
    u32* r = s.r();
    r[0] = kernel_result_ok, r[1] = m.address, r[2] = m.size, r[3] = m.permission, r[4] = m.state, r[5] = 0;
}

// CreateMemoryBlock(Handle*, u32 address, u32 size, ...): r1 address (0: the
// default), r2 size -> r1 handle
void svc_create_memory_block(const Svc& s) {
    KernelObject* obj = kernel_object_new(kernel_kind_shmem);
    obj->address = s.r()[1] ? s.r()[1] : shmem_default_address;
    obj->size = s.r()[2];
    u32 handle = kernel_handle_insert(obj);
    kernel_trace("CreateMemoryBlock addr=%08x size=%x -> %x", s.r()[1], s.r()[2], handle);
    s.r()[0] = kernel_result_ok;
    s.r()[1] = handle;
}

// MapMemoryBlock(Handle, u32 address, ...): r0 handle, r1 address. The
// block's bytes move with it.
void svc_map_memory_block(const Svc& s) {
    u32 handle = s.r()[0], to = s.r()[1];
    kernel_trace("MapMemoryBlock h=%x addr=%08x", handle, to);
    kernel_lock();
    KernelObject* obj = kernel_handle_object(handle);
    bool shmem = obj && obj->kind == kernel_kind_shmem;
    u32 from = shmem ? obj->address : 0, size = shmem ? obj->size : 0;
    kernel_unlock();
    if (!obj) {
        s.r()[0] = kernel_result_invalid_handle;
        return;
    }
    s.r()[0] = kernel_result_ok;
    if (!shmem || to == 0 || to == from) return;
    if (!range_ok(from, size) || !range_ok(to, size)) {
        s.r()[0] = range_refused(s, "MapMemoryBlock", range_ok(from, size) ? to : from, size);
        return;
    }
    // Committed outside the kernel lock: committing takes guest memory's own.
    guest_mem_commit(from, size);
    guest_mem_commit(to, size);
    std::memmove(guest_mem_base + to, guest_mem_base + from, size);
    if (size) guest_mem_mark_written(to, u32(std::min<u64>(u64(to) + size, guest_mem_size - 1)));
    kernel_lock();
    // The input writer and the hang report read a block's address without
    // the kernel lock, each in one atomic load.
    __atomic_store_n(&obj->address, to, __ATOMIC_RELEASE);
    kernel_unlock();
}

// ---- The process

// ExitProcess(void): the program ends at once, without the frame loop's
// shut-down.
[[noreturn]] void svc_exit_process(const Svc&) {
    kernel_trace("ExitProcess");
    std::fflush(stdout);
    std::fflush(stderr);
    // quick_exit runs no destructors and no atexit work, only what was
    // registered with at_quick_exit (the session log's last line).
    std::quick_exit(0);
}

// GetSystemInfo(s64*, u32 type, s32 parameter): r1 type, r2 parameter -> r1 value, r2 0
void svc_get_system_info(const Svc& s) {
    kernel_lock();
    u64 value = s.r()[1] == 0 && s.r()[2] == 1 ? memory_in_use() : 0;
    kernel_unlock();
    s.r()[0] = kernel_result_ok, s.r()[1] = u32(value), s.r()[2] = 0;
}

// GetProcessInfo(s64*, Handle, u32 type): r2 type -> r1 value, r2 0
void svc_get_process_info(const Svc& s) {
    u32 type = s.r()[2];
    kernel_lock();
    u64 value = type == 0 || type == 2 ? memory_in_use() : type == 20 ? process_memory_limit : 0;
    kernel_unlock();
    kernel_trace("GetProcessInfo type %u -> %llx", type, static_cast<unsigned long long>(value));
    s.r()[0] = kernel_result_ok, s.r()[1] = u32(value), s.r()[2] = 0;
}

// OpenProcess(Handle*, u32 id): -> r1 the one process object's handle
void svc_open_process(const Svc& s) {
    kernel_lock();
    if (!g_process) {
        g_process = kernel_object_new(kernel_kind_process);
        g_process_handle = kernel_handle_insert(g_process);
    }
    u32 handle = g_process_handle;
    kernel_unlock();
    s.r()[0] = kernel_result_ok, s.r()[1] = handle;
}

// GetProcessId(u32*, Handle): -> r1 the process id
void svc_get_process_id(const Svc& s) {
    s.r()[0] = kernel_result_ok, s.r()[1] = process_id;
}

// GetResourceLimit(Handle*, Handle process): -> r1 a new resource-limit object
void svc_get_resource_limit(const Svc& s) {
    s.r()[1] = new_handle(kernel_kind_reslimit);
    s.r()[0] = kernel_result_ok;
}

// GetResourceLimitCurrentValues(s64* values, Handle, u32* names, s32 count):
// r0 values, r2 names, r3 count; name 1 is the memory in use, the rest 0
void svc_get_resource_limit_current_values(const Svc& s) {
    u32 values = s.r()[0], names = s.r()[2];
    i32 count = i32(s.r()[3]);
    s.r()[0] = kernel_result_ok;
    if (count <= 0) return;
    if (!range_ok(values, u64(count) * 8) || !range_ok(names, u64(count) * 4)) {
        bool values_ok = range_ok(values, u64(count) * 8);
        s.r()[0] = range_refused(s, "GetResourceLimitCurrentValues", values_ok ? names : values,
                                 u64(count) * (values_ok ? 4 : 8));
        return;
    }
    kernel_lock();
    u64 in_use = memory_in_use();
    kernel_unlock();
    for (i32 i = 0; i < count; i++) {
        u64 v = guest_mem_read32(nullptr, names + u32(i) * 4) == 1 ? in_use : 0;
        guest_mem_write32(nullptr, values + u32(i) * 8, u32(v));
        guest_mem_write32(nullptr, values + u32(i) * 8 + 4, u32(v >> 32));
    }
}

// ControlProcessMemory(Handle, u32 addr0, u32 addr1, u32 size, u32 type,
// u32 permission): r1 to r5; nothing to do, the game's memory is all there
void svc_control_process_memory(const Svc& s) {
    const u32* r = s.r();
    kernel_trace("ControlProcessMemory %08x %08x size %x type %u perm %u", r[1], r[2], r[3], r[4], r[5]);
    s.r()[0] = kernel_result_ok;
}

// ---- Threads

// CreateThread(Handle*, entry, argument, stack top, priority, processor):
// r0 priority, r1 entry, r2 argument, r3 stack top, r4 processor -> r1 handle
void svc_create_thread(const Svc& s) {
    i32 priority = i32(s.r()[0]);
    u32 entry = s.r()[1], argument = s.r()[2], stack_top = s.r()[3];
    i32 processor = i32(s.r()[4]);
    bool beside = false;
    if (!native_has_code(entry)) {
        // Only interpreted code is kept off the game's threads' turn when it
        // asks for the other core: the recompiled game never does.
        beside = processor == other_core;
        kernel_printf("kernel: thread at %08x: no recompiled code there, interpreted%s\n", entry,
                      beside ? "; beside the game's threads (it asked for the 3DS's other core)" : "");
    }
    kernel_lock();
    GuestThread* t = kernel_thread_new();
    t->beside = beside ? 1 : 0;
    t->priority = priority;
    native_context_init(&t->context, entry);
    t->context.tpidruro = kernel_tls_base + u32(t->slot) * kernel_tls_size;
    t->context.r[0] = argument;
    t->context.r[13] = stack_top;
    t->context.r[14] = native_stop_marker;
    u32 handle = t->handle;
    kernel_unlock();
    if (!kernel_thread_start(t, false)) {
        // It never runs: whoever waits for its end is not kept waiting.
        kernel_lock();
        t->finished = 1;
        kernel_wake_waiters(t->object);
        kernel_unlock();
    }
    kernel_trace("CreateThread entry=%08x prio=%d cpu=%d lr=%08x -> %x", entry, priority, processor, s.r()[14], handle);
    s.r()[0] = kernel_result_ok;
    s.r()[1] = handle;
}

// ExitThread(void): the thread ends; its host thread leaves the run loop.
void svc_exit_thread(const Svc&) {
    kernel_trace("ExitThread");
    kernel_thread_exit();
}

// SleepThread(s64 ns): r0:r1
void svc_sleep_thread(const Svc& s) {
    i64 ns = reg64(s, 0, 1);
    if (kernel_switches().trace_sleep)
        kernel_printf("sleep: [k%d] t=%.4f ns=%lld lr=%08x\n", kernel_thread_slot(s.thread),
                      f64(kernel_system_tick()) / f64(kernel_tick_rate), static_cast<long long>(ns), s.r()[14]);
    kernel_lock();
    if (s.thread && kernel_token_holder() == s.thread) kernel_token_release();
    kernel_unlock();
    if (ns <= 0) {
        plat::thread_yield();
        return;
    }
    i64 end = deadline_after(ns);
    if (end == kernel_no_deadline) end = INT64_MAX;
    for (i64 now = kernel_time_ns(); now < end && !kernel_stop_requested(); now = kernel_time_ns())
        kernel_precise_sleep(std::min(end - now, sleep_step_ns));
}

// GetThreadPriority(s32*, Handle): r1 handle -> r1 priority
void svc_get_thread_priority(const Svc& s) {
    kernel_lock();
    GuestThread* t = thread_of(kernel_handle_object(s.r()[1]));
    s.r()[0] = t ? kernel_result_ok : kernel_result_invalid_handle;
    s.r()[1] = t ? u32(t->priority) : 0;
    kernel_unlock();
}

// SetThreadPriority(Handle, s32 priority): r0 handle, r1 priority
void svc_set_thread_priority(const Svc& s) {
    kernel_lock();
    GuestThread* t = thread_of(kernel_handle_object(s.r()[0]));
    if (t) {
        t->priority = i32(s.r()[1]);
        // Whoever waits for the token decides again under the new keys.
        for (int slot = 0; slot < kernel_thread_limit; slot++)
            if (GuestThread* other = kernel_thread_at(slot); other && other->ready) kernel_wake_slot(slot);
    }
    kernel_unlock();
    s.r()[0] = t ? kernel_result_ok : kernel_result_invalid_handle;
}

// GetThreadId(u32*, Handle): r1 handle -> r1 slot + 0x100, 0 for no thread
void svc_get_thread_id(const Svc& s) {
    kernel_lock();
    GuestThread* t = thread_of(kernel_handle_object(s.r()[1]));
    s.r()[1] = t ? u32(t->slot) + thread_id_base : 0;
    kernel_unlock();
    s.r()[0] = kernel_result_ok;
}

// Affinity, ideal processor, thread info: nothing to tell (-> r1 0)
void svc_nothing_r1(const Svc& s) {
    s.r()[0] = kernel_result_ok, s.r()[1] = 0;
}

// Affinity, ideal processor, the current processor, UnmapMemoryBlock: nothing to do
void svc_nothing(const Svc& s) {
    s.r()[0] = kernel_result_ok;
}

// ---- Objects

// CreateMutex(Handle*, bool locked): r1 locked -> r1 handle
void svc_create_mutex(const Svc& s) {
    KernelObject* obj = kernel_object_new(kernel_kind_mutex);
    if (s.r()[1] && s.thread) {
        obj->owner = s.thread;
        obj->lock_count = 1;
    }
    s.r()[1] = kernel_handle_insert(obj);
    s.r()[0] = kernel_result_ok;
}

// ReleaseMutex(Handle): r0 handle; the wrong owner is not told
void svc_release_mutex(const Svc& s) {
    kernel_lock();
    KernelObject* obj = kernel_handle_object(s.r()[0]);
    if (obj && obj->kind == kernel_kind_mutex && obj->owner && obj->owner == s.thread && --obj->lock_count == 0) {
        obj->owner = nullptr;
        kernel_wake_waiters(obj);
    }
    kernel_unlock();
    s.r()[0] = obj ? kernel_result_ok : kernel_result_invalid_handle;
}

// CreateSemaphore(Handle*, s32 initial, s32 maximum): r1, r2 -> r1 handle
void svc_create_semaphore(const Svc& s) {
    KernelObject* obj = kernel_object_new(kernel_kind_semaphore);
    obj->count = i32(s.r()[1]);
    obj->maximum = i32(s.r()[2]);
    s.r()[1] = kernel_handle_insert(obj);
    s.r()[0] = kernel_result_ok;
}

// ReleaseSemaphore(s32* before, Handle, s32 count): r1 handle, r2 count -> r1 the count before
void svc_release_semaphore(const Svc& s) {
    kernel_lock();
    KernelObject* obj = kernel_handle_object(s.r()[1]);
    u32 before = 0;
    if (obj && obj->kind == kernel_kind_semaphore) {
        before = u32(obj->count);
        obj->count = i32(std::min<i64>(i64(obj->count) + i32(s.r()[2]), obj->maximum));
        kernel_wake_waiters(obj);
    }
    kernel_unlock();
    s.r()[0] = obj ? kernel_result_ok : kernel_result_invalid_handle;
    s.r()[1] = before;
}

// CreateEvent(Handle*, u32 reset type): r1 -> r1 handle
void svc_create_event(const Svc& s) {
    s.r()[1] = kernel_handle_insert(kernel_event_new(s.r()[1]));
    s.r()[0] = kernel_result_ok;
}

// SignalEvent(Handle): r0; any object's flag, its waiters woken
void svc_signal_event(const Svc& s) {
    kernel_lock();
    KernelObject* obj = kernel_handle_object(s.r()[0]);
    if (obj) {
        obj->signaled = 1;
        kernel_wake_waiters(obj);
    }
    kernel_unlock();
    s.r()[0] = obj ? kernel_result_ok : kernel_result_invalid_handle;
}

// ClearEvent(Handle): r0; any object's flag. ClearTimer is the same call.
void svc_clear_event(const Svc& s) {
    kernel_lock();
    KernelObject* obj = kernel_handle_object(s.r()[0]);
    if (obj) obj->signaled = 0;
    kernel_unlock();
    s.r()[0] = obj ? kernel_result_ok : kernel_result_invalid_handle;
}

// CreateTimer(Handle*, u32 reset type): r1 -> r1 handle
void svc_create_timer(const Svc& s) {
    u32 handle = 0;
    kernel_lock();
    u32 rc = kernel_timer_create(s.r()[1], &handle);
    kernel_unlock();
    s.r()[0] = rc, s.r()[1] = handle;
}

// SetTimer(Handle, s64 initial, s64 interval): r0 handle, r2:r3 initial, r1:r4 interval
void svc_set_timer(const Svc& s) {
    kernel_lock();
    KernelObject* obj = kernel_handle_object(s.r()[0]);
    u32 rc = obj ? kernel_timer_set(obj, reg64(s, 2, 3), reg64(s, 1, 4)) : kernel_result_invalid_handle;
    kernel_unlock();
    s.r()[0] = rc;
}

// CancelTimer(Handle): r0
void svc_cancel_timer(const Svc& s) {
    kernel_lock();
    KernelObject* obj = kernel_handle_object(s.r()[0]);
    if (obj) kernel_timer_cancel(obj);
    kernel_unlock();
    s.r()[0] = obj ? kernel_result_ok : kernel_result_invalid_handle;
}

// CreateAddressArbiter(Handle*): -> r1 handle
void svc_create_address_arbiter(const Svc& s) {
    s.r()[1] = new_handle(kernel_kind_arbiter);
    s.r()[0] = kernel_result_ok;
}

// ArbitrateAddress(Handle, u32 address, u32 type, s32 value, s64 timeout):
// r0 arbiter (not looked at), r1 address, r2 type, r3 value, r4:r5 timeout
void svc_arbitrate_address(const Svc& s) {
    const u32* r = s.r();
    s.r()[0] = kernel_arbitrate(r[0], r[1], r[2], i32(r[3]), reg64(s, 4, 5), r[14]);
}

// CloseHandle(Handle): r0; the object lives on
void svc_close_handle(const Svc& s) {
    kernel_lock();
    kernel_handle_close(s.r()[0]);
    kernel_unlock();
    s.r()[0] = kernel_result_ok;
}

// DuplicateHandle(Handle* out, Handle): r1 -> r1 a new handle to the same object
void svc_duplicate_handle(const Svc& s) {
    kernel_lock();
    KernelObject* obj = kernel_handle_object(s.r()[1]);
    u32 handle = 0;
    if (obj) {
        obj->refs++;
        handle = kernel_handle_insert(obj);
    }
    kernel_unlock();
    s.r()[0] = obj ? kernel_result_ok : kernel_result_invalid_handle;
    s.r()[1] = handle;
}

// GetHandleInfo(s64*, Handle, u32 type): -> r1 0, r2 0
void svc_get_handle_info(const Svc& s) {
    s.r()[0] = kernel_result_ok, s.r()[1] = 0, s.r()[2] = 0;
}

// ---- Waiting

// WaitSynchronization1(Handle, s64 timeout): r0 handle, r2:r3 timeout ns
void svc_wait_synchronization1(const Svc& s) {
    u32 handle = s.r()[0];
    i64 timeout = reg64(s, 2, 3);
    bool trace = kernel_switches().trace_sleep;
    i64 start = trace ? kernel_time_ns() : 0;
    GuestThread* t = s.thread;
    kernel_lock();
    KernelObject* obj = kernel_handle_object(handle);
    u32 rc = kernel_result_invalid_handle;
    if (obj) {
        KernelObject* list[1] = {obj};
        kernel_set_wait_list(t, list, 1);
        i64 deadline = timeout < 0 ? kernel_no_deadline : deadline_after(timeout);
        for (;;) {
            if (kernel_object_ready(obj, t)) {
                kernel_object_take(obj, t);
                rc = kernel_result_ok;
                break;
            }
            // A zero timeout only looks: the token stays with the caller.
            if (timeout == 0 || !kernel_wait(deadline)) {
                rc = kernel_result_timeout;
                break;
            }
        }
        kernel_set_wait_list(t, nullptr, 0);
    }
    kernel_unlock();
    s.r()[0] = rc;
    if (trace)
        kernel_printf("wait1: [k%d] t=%.4f waited=%.4f h=%x ns=%lld lr=%08x\n", kernel_thread_slot(t),
                      f64(start) * 1e-9, f64(kernel_time_ns() - start) * 1e-9, handle, static_cast<long long>(timeout),
                      s.r()[14]);
}

// WaitSynchronizationN(s32* index, Handle* handles, s32 count, bool all,
// s64 timeout): r1 handles, r2 count (at most 64 are looked at), r3 all,
// r0:r4 timeout -> r1 the index
void svc_wait_synchronization_n(const Svc& s) {
    u32 array = s.r()[1];
    int n = std::min(i32(s.r()[2]), wait_handle_limit);
    bool all = s.r()[3] != 0;
    i64 timeout = reg64(s, 0, 4);
    u32 handles[wait_handle_limit];
    if (n > 0 && !range_ok(array, u64(n) * 4)) {
        s.r()[0] = range_refused(s, "WaitSynchronizationN", array, u64(n) * 4);
        s.r()[1] = 0;
        return;
    }
    for (int i = 0; i < n; i++) handles[i] = guest_mem_read32(nullptr, array + u32(i) * 4);
    kernel_trace("WaitSynchronizationN n=%d all=%u h0=%x h1=%x ns=%lld lr=%08x", n, s.r()[3], n > 0 ? handles[0] : 0,
                 n > 1 ? handles[1] : 0, static_cast<long long>(timeout), s.r()[14]);
    GuestThread* t = s.thread;
    KernelObject* objects[wait_handle_limit];
    kernel_lock();
    for (int i = 0; i < n; i++) {
        objects[i] = kernel_handle_object(handles[i]);
        if (!objects[i]) {
            kernel_unlock();
            s.r()[0] = kernel_result_invalid_handle, s.r()[1] = 0;
            return;
        }
    }
    i64 deadline = timeout < 0 ? kernel_no_deadline : deadline_after(timeout);
    kernel_set_wait_list(t, objects, std::max(n, 0));
    u32 rc = kernel_result_timeout, index = 0xFFFFFFFF;
    for (;;) {
        if (all) {
            bool ready = true;
            for (int i = 0; i < n && ready; i++) ready = kernel_object_ready(objects[i], t);
            if (ready) {
                for (int i = 0; i < n; i++) kernel_object_take(objects[i], t);
                rc = kernel_result_ok, index = 0;
                break;
            }
        } else {
            int first = -1;
            for (int i = 0; i < n && first < 0; i++)
                if (kernel_object_ready(objects[i], t)) first = i;
            if (first >= 0) {
                kernel_object_take(objects[first], t);
                rc = kernel_result_ok, index = u32(first);
                break;
            }
        }
        if (timeout == 0 || !kernel_wait(deadline)) break;
    }
    kernel_set_wait_list(t, nullptr, 0);
    kernel_unlock();
    s.r()[0] = rc, s.r()[1] = index;
}

// ---- The clock

// The game's own frame-time read: the first read in a frame of each of its
// timers (told apart by r4) sees the moment the frame began, so that the
// game's frame-time steps are whole refresh periods.
u64 snapped_now(const Svc& s, u64 now) {
    if (!g_snap_site_known) {
        g_snap_site = release_addr(snap_return_site);
        g_snap_site_known = true;
    }
    u32 lr = s.r()[14];
    if (!g_snap_site || lr != g_snap_site) return now;
    if (g_snap == Snap::unknown) {
        u32 svc_site = release_addr(snap_svc_site);
        auto word_at = [](u32 a) { return range_ok(a, 4) ? guest_mem_read32(nullptr, a) : 0; };
        bool on = !kernel_switches().no_frame_snap && svc_site &&
                  word_at(lr - 4) == release_branch(snap_call_site, snap_call_word) &&
                  word_at(svc_site) == snap_svc_word;
        g_snap = on ? Snap::on : Snap::off;
        g_snap_svc_return = svc_site + 4;
        native_printf("native: the game's frame time %s\n",
                      on ? "follows the VBlanks (whole refreshes, #73)" : "is the real time");
    }
    if (g_snap != Snap::on || s.r()[15] != g_snap_svc_return) return now;
    u32 key = s.r()[4];
    SnapRecord* record = nullptr;
    for (SnapRecord& r : g_snap_records)
        if (!record && (r.key == 0 || r.key == key)) record = &r;
    if (!record) return now;
    u64 start = g_frame_start_ns.load(std::memory_order_relaxed);
    u64 period = g_period_ns.load(std::memory_order_relaxed);
    if (start && period && now >= start) {
        bool read_this_frame = record->last >= start && now >= record->last;
        if (!read_this_frame && now - start < period) now = start;
        record->key = key;
        record->last = now;
    }
    return now;
}

// GetSystemTick(void): -> r0:r1 the tick
void svc_get_system_tick(const Svc& s) {
    u64 now = snapped_now(s, u64(std::max<i64>(kernel_time_ns(), 0)));
    set64(s, 0, 1, kernel_ticks_from_ns(now));
}

// ---- Ports and requests

// ConnectToPort(Handle*, const char* name): r1 name -> r1 session
void svc_connect_to_port(const Svc& s) {
    u32 address = s.r()[1];
    u64 room = std::min<u64>(port_name_limit, guest_mem_size - address);
    const char* text = reinterpret_cast<const char*>(guest_mem_range(address, room));
    const void* nul = text ? std::memchr(text, 0, size_t(room)) : nullptr;
    if (!nul && room < port_name_limit) {
        s.r()[0] = range_refused(s, "ConnectToPort", address, room);
        s.r()[1] = 0;
        return;
    }
    char name[port_name_limit];
    size_t length = nul ? size_t(static_cast<const char*>(nul) - text) : port_name_limit - 1;
    std::memcpy(name, text, length);
    name[length] = 0;
    // A name too long for any port finds none.
    ServiceEntry* service = nul ? svc_find_service(name) : nullptr;
    u32 handle = service ? kernel_handle_insert(kernel_session_new(service, nullptr)) : 0;
    char shown[port_name_limit * 4];
    kernel_escape_text(reinterpret_cast<const u8*>(name), u32(length), shown);
    kernel_trace("ConnectToPort(\"%s\") -> %x", shown, handle);
    s.r()[0] = service ? kernel_result_ok : kernel_result_no_port;
    s.r()[1] = handle;
}

// The service a handle's session talks to, or none.
ServiceEntry* service_of(const KernelObject* obj) {
    return obj && obj->kind == kernel_kind_session && obj->service && obj->service->handler ? obj->service : nullptr;
}

// SendSyncRequest(Handle session): r0; the request is in the caller's
// command buffer, and the service's handler answers it there, on this
// thread, holding the run token but not the kernel lock.
void svc_send_sync_request(const Svc& s) {
    u32 handle = s.r()[0];
    KernelObject* session = kernel_handle_object(handle);
    ServiceEntry* service = service_of(session);
    if (!service) {
        kernel_printf("kernel: SendSyncRequest on bad handle %x at %08x\n", handle, s.address);
        s.r()[0] = kernel_result_invalid_handle;
        return;
    }
    u32 buffer = s.ctx->tpidruro + command_buffer_offset;
    if (!range_ok(buffer, command_buffer_words * 4)) {
        s.r()[0] = range_refused(s, "SendSyncRequest", buffer, command_buffer_words * 4);
        return;
    }
    guest_mem_commit(buffer, command_buffer_words * 4);
    auto* words = reinterpret_cast<u32*>(guest_mem_base + buffer);
    kernel_trace("ipc %s cmd=%08x", service->name, words[0]);
    service->handler(s.thread, words, session);
    s.r()[0] = kernel_result_ok;
}

// ---- Debugging

// Break(u32 reason): r0; the game gave up
[[noreturn]] void svc_break(const Svc& s) {
    kernel_printf("kernel: svcBreak(%u) at %08x\n", s.r()[0], s.address);
    std::fflush(stderr);
    std::abort();
}

// OutputDebugString(const char* text, s32 length): r0 text, r1 length (at
// most 1024 bytes are printed)
void svc_output_debug_string(const Svc& s) {
    u32 address = s.r()[0];
    u32 length = std::min(s.r()[1], debug_text_limit);
    const u8* text = guest_mem_range(address, length);
    if (!text) {
        s.r()[0] = range_refused(s, "OutputDebugString", address, length);
        return;
    }
    char line[debug_text_limit * 4 + 1];
    kernel_escape_text(text, length, line);
    kernel_printf("game: %s\n", line);
    s.r()[0] = kernel_result_ok;
}

// ---- The table

using SvcFn = void (*)(const Svc&);

struct SvcRow {
    u32 number;
    SvcFn fn;
};

constexpr SvcRow svc_rows[] = {
    {0x01, svc_control_memory},
    {0x02, svc_query_memory},
    {0x03, svc_exit_process},
    {0x08, svc_create_thread},
    {0x09, svc_exit_thread},
    {0x0A, svc_sleep_thread},
    {0x0B, svc_get_thread_priority},
    {0x0C, svc_set_thread_priority},
    {0x0D, svc_nothing_r1},  // GetThreadAffinityMask
    {0x0E, svc_nothing},     // SetThreadAffinityMask
    {0x0F, svc_nothing_r1},  // GetThreadIdealProcessor
    {0x10, svc_nothing},     // SetThreadIdealProcessor
    {0x11, svc_nothing},     // GetCurrentProcessorNumber
    {0x13, svc_create_mutex},
    {0x14, svc_release_mutex},
    {0x15, svc_create_semaphore},
    {0x16, svc_release_semaphore},
    {0x17, svc_create_event},
    {0x18, svc_signal_event},
    {0x19, svc_clear_event},
    {0x1A, svc_create_timer},
    {0x1B, svc_set_timer},
    {0x1C, svc_cancel_timer},
    {0x1D, svc_clear_event},  // ClearTimer
    {0x1E, svc_create_memory_block},
    {0x1F, svc_map_memory_block},
    {0x20, svc_nothing},  // UnmapMemoryBlock
    {0x21, svc_create_address_arbiter},
    {0x22, svc_arbitrate_address},
    {0x23, svc_close_handle},
    {0x24, svc_wait_synchronization1},
    {0x25, svc_wait_synchronization_n},
    {0x27, svc_duplicate_handle},
    {0x28, svc_get_system_tick},
    {0x29, svc_get_handle_info},
    {0x2A, svc_get_system_info},
    {0x2B, svc_get_process_info},
    {0x2C, svc_nothing_r1},  // GetThreadInfo
    {0x2D, svc_connect_to_port},
    {0x32, svc_send_sync_request},
    {0x33, svc_open_process},
    {0x35, svc_get_process_id},
    {0x37, svc_get_thread_id},
    {0x38, svc_get_resource_limit},
    {0x3A, svc_get_resource_limit_current_values},
    {0x3C, svc_break},
    {0x3D, svc_output_debug_string},
    {0x70, svc_control_process_memory},
};

constexpr std::array<SvcFn, svc_limit> svc_table = [] {
    std::array<SvcFn, svc_limit> table{};
    for (const SvcRow& row : svc_rows) table[row.number] = row.fn;
    return table;
}();

}  // namespace

// ---- The entry

void kernel_svc_dispatch(CpuContext* ctx, u32 svc, u32 address) {
    SvcFn fn = svc < svc_limit ? svc_table[svc] : nullptr;
    if (!fn) {
        kernel_printf("kernel: unimplemented svc 0x%02x at %08x\n", svc, address);
        std::fflush(stderr);
        std::abort();
    }
    fn(Svc{ctx, kernel_current_thread(), address});
}

void kernel_svc(CpuContext* ctx, u32 svc, u32 address) {
    GuestThread* t = kernel_current_thread();
    if (t) {
        // What the hang reports show of a thread in an svc.
        t->svc_number = svc;
        t->svc_lr = ctx->r[14];
        std::memcpy(t->svc_r, ctx->r, sizeof t->svc_r);
        t->ipc_header = 0;
        t->service_name = nullptr;
        if (svc == 0x32) {
            u32 buffer = ctx->tpidruro + command_buffer_offset;
            if (range_ok(buffer, 4)) t->ipc_header = guest_mem_read32(nullptr, buffer);
            if (ServiceEntry* service = service_of(kernel_handle_object(ctx->r[0]))) t->service_name = service->name;
        }
        __atomic_store_n(&t->in_svc, 1u, __ATOMIC_RELEASE);
    }
    kernel_evtrace(kernel_ev_svc_entered, svc, ctx->r[14]);
    kernel_svc_dispatch(ctx, svc, address);
    if (t) {
        // Told to stop (a state load parks every thread): a wait cut short
        // is taken back, to run again when the thread goes on.
        if (t->stop.load(std::memory_order_relaxed)) kernel_state_svc_stopped(t, svc);
        __atomic_store_n(&t->in_svc, 0u, __ATOMIC_RELEASE);
    }
    kernel_evtrace(kernel_ev_svc_done, svc, 0);
    kernel_svc_return(t);
    kernel_evtrace(kernel_ev_svc_token_back, svc, 0);
}

// ---- Process memory

KernelProcessMemory kernel_process_memory() {
    return {g_heap_end, g_linear_next};
}

void kernel_set_process_memory(KernelProcessMemory memory) {
    g_heap_end = memory.heap_end;
    g_linear_next = memory.linear_next;
}

void kernel_svc_reset_for_test() {
    g_heap_end = heap_base;
    g_linear_next = linear_base;
    g_process = nullptr;
    g_process_handle = 0;
    g_period_ns.store(0);
    g_frame_start_ns.store(0);
    g_snap_site_known = false;
    g_snap_site = 0;
    g_snap = Snap::unknown;
    g_snap_svc_return = 0;
    for (SnapRecord& r : g_snap_records) r = SnapRecord{};
    g_range_lines.store(0);
}

// ---- The clock

u64 kernel_ticks_from_ns(u64 ns) {
    // Split at whole seconds, so that no product passes 64 bits while the
    // tick itself fits.
    return ns / ns_per_second * kernel_tick_rate + ns % ns_per_second * kernel_tick_rate / ns_per_second;
}

u64 kernel_system_tick() {
    return kernel_ticks_from_ns(u64(std::max<i64>(kernel_time_ns(), 0)));
}

void kernel_vblank_time(u64 period_ns, u64 lateness_ns) {
    u64 now = u64(std::max<i64>(kernel_time_ns(), 0));
    if (lateness_ns > period_ns / 2 || lateness_ns > now) lateness_ns = 0;
    g_period_ns.store(period_ns, std::memory_order_relaxed);
    g_frame_start_ns.store(now - lateness_ns, std::memory_order_relaxed);
}
