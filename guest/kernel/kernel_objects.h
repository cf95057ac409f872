// Kernel objects and their handles: what services and the host's own
// subsystems make, hand to the game and signal; the guest result codes; and
// the kernel's own object machinery beside them (the timers with their
// thread, the address-arbiter waits, the memory regions).
//
// Objects are made zeroed and never freed; their mutable fields are guarded
// by the kernel lock (kernel_threads.h). Services and host subsystems make
// objects and handles on the run token's holder and signal events only with
// kernel_signal_event.
#pragma once
#include "guest/kernel/kernel_time.h"
#include "platform/types.h"

struct GuestThread;
struct ServiceEntry;

// ---- Kernel objects

enum KernelObjectKind : u32 {
    kernel_kind_none = 0,
    kernel_kind_event = 1,
    kernel_kind_semaphore = 2,
    kernel_kind_mutex = 3,
    kernel_kind_arbiter = 4,
    kernel_kind_thread = 5,
    kernel_kind_session = 6,
    kernel_kind_shmem = 7,
    kernel_kind_process = 8,
    kernel_kind_reslimit = 9,
    kernel_kind_timer = 10,
};

// What taking a signaled event or timer does to its flag.
enum KernelResetType : u32 {
    kernel_reset_one_shot = 0,  // taking it clears the flag
    kernel_reset_sticky = 1,    // it stays set until cleared
    kernel_reset_pulse = 2,     // a timer's flag is cleared again as it fires
};

// Everything the game waits on or shares through its kernel. Made zeroed,
// never freed; its mutable fields are guarded by the kernel lock.
struct KernelObject {
    u32 kind;
    u32 refs;               // 1 at creation, + 1 per duplicated handle
    u32 signaled;           // events and timers
    u32 reset_type;         // events and timers: a KernelResetType
    i32 count;              // semaphore
    i32 maximum;            // semaphore
    GuestThread* owner;     // mutex
    u32 lock_count;         // mutex
    GuestThread* thread;    // thread object: its record
    ServiceEntry* service;  // session
    void* session_data;     // session of a file or folder
    u32 address;            // shared memory
    u32 size;               // shared memory
};

// The kind's name for reports ("?" beyond the last).
const char* kernel_kind_name(u32 kind);

// A zeroed object of that kind with one reference. Takes no lock.
KernelObject* kernel_object_new(u32 kind);
// An event of that reset type, not signaled. Takes no lock.
KernelObject* kernel_event_new(u32 reset_type);
// A session with the service, carrying the service's own data for it (a
// file's or folder's record; none for most). Takes no lock.
KernelObject* kernel_session_new(ServiceEntry* service, void* data);

// Whether the object would end a wait of thread t now, and what ending it
// does (a one-shot event or timer is cleared, a semaphore counts down, a
// mutex goes to t). With the kernel lock held.
bool kernel_object_ready(const KernelObject* obj, const GuestThread* t);
void kernel_object_take(KernelObject* obj, GuestThread* t);

// The host's way in: sets the object's signaled flag and wakes every blocked
// guest thread that waits on it. Any thread.
void kernel_signal_event(KernelObject* obj);

// ---- Object numbers in save states: the sections that hold objects (the
// GSP's, the DSP's) name them by number, the kernel's own sections write and
// read the objects once each

// The object's number in the state being written (numbered when it is first
// met); 0 for none.
u32 kernel_state_object_index(KernelObject* obj);
// The object of a number in the state being read; none for 0 or a number
// beyond the list.
KernelObject* kernel_state_object(u32 number);

// ---- Handles: entry s of the table (1 to 4095) is handle 0x1000 + s

constexpr int kernel_handle_limit = 4096;
constexpr u32 kernel_handle_base = 0x1000;
constexpr u32 kernel_handle_current_thread = 0xFFFF8000;  // the calling guest thread's own object

// Puts the object in the first free entry: its handle. A full table ends the
// program. Takes no lock.
u32 kernel_handle_insert(KernelObject* obj);
// The object a handle names, or none. Takes no lock.
KernelObject* kernel_handle_object(u32 handle);
// With the kernel lock held: entry s (1 to 4095) names the object (none
// empties it); a state load fills the table with it.
void kernel_handle_set(u32 entry, KernelObject* obj);
// Empties the handle's entry (the object lives on); other values do nothing.
void kernel_handle_close(u32 handle);
[[noreturn]] void kernel_out_of_handles();

// ---- Guest result codes

constexpr u32 kernel_result(u32 level, u32 summary, u32 module, u32 description) {
    return level << 27 | summary << 21 | module << 10 | description;
}
constexpr u32 kernel_result_ok = 0;
constexpr u32 kernel_result_invalid_handle = 0xD8E007F7;
constexpr u32 kernel_result_timeout = 0x09401BFE;
constexpr u32 kernel_result_no_port = 0xD88007FA;
constexpr u32 kernel_result_no_timer = 0xD8609013;
constexpr u32 kernel_result_invalid_address = 0xE0E01BF5;
static_assert(kernel_result(27, 7, 1, 1015) == kernel_result_invalid_handle, "permanent, kernel, invalid handle");
static_assert(kernel_result(1, 10, 6, 1022) == kernel_result_timeout, "info, nothing happened, timeout");
static_assert(kernel_result(27, 4, 1, 1018) == kernel_result_no_port, "permanent, kernel, not found");
static_assert(kernel_result(27, 3, 36, 19) == kernel_result_no_timer, "permanent, out of resource");
static_assert(kernel_result(28, 7, 6, 1013) == kernel_result_invalid_address, "usage, invalid address");

// ---- Timers: 64 slots served by the timer thread (started by the first one)

constexpr int kernel_timer_limit = 64;

struct TimerSlot {
    KernelObject* timer;  // none: free; a slot stays its timer's for the run
    u64 deadline;         // kernel time
    u64 period;           // 0: one-shot
    u32 active;
};

// With the kernel lock held, for the svc calls. Create: a timer object and
// its handle in *handle; kernel_result_no_timer when no slot is free (the
// object then works for waits but never fires).
u32 kernel_timer_create(u32 reset_type, u32* handle);
// initial and interval in ns (negative counts as 0); result 0, or
// kernel_result_invalid_handle for a timer without a slot.
u32 kernel_timer_set(KernelObject* timer, i64 initial, i64 interval);
void kernel_timer_cancel(KernelObject* timer);
// With the kernel lock held: fires every active timer due at now and
// answers the next deadline (kernel_no_deadline: none). A timer held up for
// several periods fires once and goes on a period after now.
i64 kernel_timers_run(i64 now);
// The timer thread's body.
void kernel_timer_thread(void*);
// With the kernel lock held: the kernel_timer_limit slots themselves (a state
// load refills them), and the timer thread told that they changed (started
// when a slot holds a timer and it does not run yet).
TimerSlot* kernel_timer_slots();
void kernel_timers_changed();

// ---- Address arbiters: the waits the game's own locks are built on

constexpr int kernel_arbiter_waiter_limit = 64;

// On the waiting thread's stack for the length of its wait.
struct ArbiterWaiter {
    u32 address;
    u32 woken;
    GuestThread* thread;
};

// The arbitration types of ArbitrateAddress.
enum KernelArbitration : u32 {
    kernel_arbitrate_signal = 0,                     // wake up to value waiters (all for a negative value)
    kernel_arbitrate_wait = 1,                       // wait while the word is below value
    kernel_arbitrate_decrement_and_wait = 2,         // the same, the word first lowered by one
    kernel_arbitrate_wait_timeout = 3,               // wait, for at most the timeout
    kernel_arbitrate_decrement_and_wait_timeout = 4  // lower the word, wait for at most the timeout
};

// ArbitrateAddress for the calling thread: a signal wakes up to value
// waiters of the address (all for a negative value); the other types wait
// while the signed word there is below value (the decrementing ones first
// write it less one; the timed ones end after timeout_ns, when it is not
// negative). Takes the kernel lock.
// The result code (kernel_result_invalid_address for a word outside the
// guest space). arbiter and lr only go into trace lines.
u32 kernel_arbitrate(u32 arbiter, u32 address, u32 type, i32 value, i64 timeout_ns, u32 lr);
// With the kernel lock held: every waiter slot empty (a state load, with
// every guest thread parked).
void kernel_arbiter_waiters_clear();
// Tests, with the kernel lock held and no guest thread left: no handles,
// timers, arbiter waiters or regions, and the arbitration trace's count
// from 0 (the objects themselves are left to whoever still points at them).
void kernel_objects_reset_for_test();

// ---- Memory regions: what QueryMemory and the reports know of guest memory

constexpr int kernel_region_limit = 256;
constexpr u32 kernel_region_page = 0x1000;

// A region's permission and state, as QueryMemory tells them (0 and 0 for a
// gap between regions).
enum KernelPermission : u32 {
    kernel_permission_none = 0,
    kernel_permission_read = 1,
    kernel_permission_read_write = 3,
    kernel_permission_read_execute = 5,
};
enum KernelRegionState : u32 {
    kernel_region_free = 0,
    kernel_region_code = 4,     // the game's code
    kernel_region_private = 5,  // heap, data, stack
    kernel_region_linear = 7,   // linear memory
};

struct MemoryRegion {
    u32 address;
    u32 size;        // a multiple of kernel_region_page
    u32 permission;  // a KernelPermission
    u32 state;       // a KernelRegionState
};

// Records a region, its size rounded up to whole pages (at most 256 are
// kept); one that starts where a region of the same permission and state
// ends grows that region instead. Takes no lock: the svc calls hold it, the
// set-up runs before any guest thread.
void kernel_memory_add_region(u32 address, u32 size, u32 permission, u32 state);
// The state of the region holding the address, 0 when none. Takes the lock.
u32 kernel_memory_state_at(u32 address);
// The first min(n, count) regions: that number. Takes the lock.
int kernel_memory_regions(u32* addresses, u32* sizes, u32* states, int n);
// With the kernel lock held: the region holding the address, or the free
// gap around it (permission and state 0).
MemoryRegion kernel_memory_query(u32 address);
// With the kernel lock held: the first min(n, count) regions whole, and the
// list replaced (at most kernel_region_limit are taken).
int kernel_memory_region_list(MemoryRegion* out, int n);
void kernel_memory_set_regions(const MemoryRegion* regions, int count);

// With the kernel lock held: the process's memory as ControlMemory hands it
// out, the end of the heap and the next linear address.
struct KernelProcessMemory {
    u32 heap_end;
    u32 linear_next;
};
KernelProcessMemory kernel_process_memory();
void kernel_set_process_memory(KernelProcessMemory memory);
// Tests, with the kernel lock held and no guest thread left: the svc calls'
// state as at the program's start (the process's memory and object, the
// frame-time snapping, the count of refused ranges told).
void kernel_svc_reset_for_test();
