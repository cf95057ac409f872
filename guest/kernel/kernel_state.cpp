// The kernel in the quick save: the pause, the park and the restart of the
// guest threads, the KERN and OBJS sections and the numbering of objects.
#include "guest/kernel/kernel_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/kernel/kernel_diag.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/kernel/kernel_threads.h"
#include "guest/kernel/kernel_time.h"
#include "guest/services/fs.h"
#include "guest/services/service.h"
#include "state/state_buffer.h"

namespace {

constexpr int slots = kernel_thread_limit;
constexpr i32 slot_none = -1;
constexpr i32 slot_gone = -2;  // the record was no longer the one in its slot
constexpr u32 beside_bit = 1u << 8;
constexpr u32 priority_mask = 0xFF;
constexpr size_t numbering_first_room = 512;
constexpr i64 ms_ns = 1000000;
constexpr i64 pause_poll_ns = 2 * ms_ns;
constexpr i64 settle_poll_ns = ms_ns;
constexpr int settle_polls = 1000;
constexpr size_t reason_bytes = 160;

// The svcs a thread can be blocked in, and so be saved in: only these are
// run again after a load.
constexpr u32 svc_sleep = 0x0A;
constexpr u32 svc_arbitrate = 0x22;
constexpr u32 svc_wait1 = 0x24;
constexpr u32 svc_wait_n = 0x25;
constexpr u32 svc_request = 0x32;

bool run_again(u32 svc) {
    return svc == svc_sleep || svc == svc_arbitrate || svc == svc_wait1 || svc == svc_wait_n || svc == svc_request;
}

// One object's entry in OBJS, before its service name and session data.
struct ObjectEntry {
    u32 kind;
    u32 refs;
    u32 signaled;
    u32 reset_type;
    i32 count;
    i32 maximum;
    i32 owner_slot;  // a mutex's owner: its slot, slot_none or slot_gone
    u32 lock_count;
    i32 thread_slot;  // a thread object's record: its slot, slot_none or slot_gone
    u32 address;
    u32 size;
};
static_assert(sizeof(ObjectEntry) == kernel_state_object_entry_bytes, "the entry is its bytes in the section");
// An entry with an empty name and no data.
constexpr u32 object_least_bytes = kernel_state_object_entry_bytes + 8;

// One thread in KERN.
struct ThreadRecord {
    u32 slot;
    u32 handle;
    u32 object;  // its thread object's number
    u32 finished;
    u32 priority;  // bits 0 to 7, beside in bit 8
    u32 pending;   // svc number + 1 to run again, 0 for none
    u32 r[16];     // of a pending svc, r0 to r5 as it was entered with
    u32 n, z, c, v;
    u32 q, ge, mode, thumb;
    u32 s[32];
    u32 fpscr;
    u32 tpidruro;
    u32 tpidrurw;
    u32 zero[5];
};
static_assert(sizeof(ThreadRecord) == kernel_state_thread_record_bytes, "the record is its bytes in the section");
static_assert(offsetof(ThreadRecord, r) == 24 && offsetof(ThreadRecord, n) == 88 && offsetof(ThreadRecord, q) == 104 &&
                  offsetof(ThreadRecord, s) == 120 && offsetof(ThreadRecord, fpscr) == 248 &&
                  offsetof(ThreadRecord, tpidrurw) == 256,
              "the thread record's layout");
static_assert(sizeof(MemoryRegion) == 16, "a region is four words in the section");
static_assert(priority_mask < beside_bit, "the priority's bits lie below the beside bit");
static_assert(kernel_thread_limit <= 0x7FFF, "a slot fits the entries' signed words");

struct HandleRecord {
    u32 entry;
    u32 number;
};

struct TimerRecord {
    u32 number;
    u64 remaining;  // ns to the deadline, 0 when past
    u64 period;
    u32 active;
};
static_assert(4 + 8 + 8 + 4 == kernel_state_timer_record_bytes, "the timer record's bytes");

struct KernSection {
    u64 time;
    KernelProcessMemory memory;
    i32 main_priority;
    std::vector<MemoryRegion> regions;
    std::vector<HandleRecord> handles;
    std::vector<ThreadRecord> threads;
    std::vector<TimerRecord> timers;
};

// The numbering, guarded by the kernel lock. Each object's entry is taken
// when it is numbered, so that the objects in OBJS are as they were at the
// moment of the thread records in KERN, though OBJS is written last: a
// thread saved waiting then finds its object as it left it.
struct Numbered {
    KernelObject* object;
    ObjectEntry entry;
};
std::vector<Numbered> g_numbered;
std::unordered_map<const KernelObject*, u32> g_numbers;

// Why a section is refused, for its one line.
struct Refusal {
    char why[reason_bytes] = "";
};

bool refuse(Refusal* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool refuse(Refusal* r, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(r->why, sizeof r->why, format, ap);
    va_end(ap);
    return false;
}

u32 take_u32(StateReader* in) {
    u32 v = 0;
    state_read(in, &v, sizeof v);
    return v;
}

u64 take_u64(StateReader* in) {
    u64 v = 0;
    state_read(in, &v, sizeof v);
    return v;
}

u64 left(const StateReader* in) {
    return in->position < in->size ? in->size - in->position : 0;
}

void put_u32(StateBuffer* out, u32 v) {
    state_buf_append(out, &v, sizeof v);
}

void put_u64(StateBuffer* out, u64 v) {
    state_buf_append(out, &v, sizeof v);
}

u64 add_saturated(u64 a, u64 b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

u64 now_ns() {
    return u64(std::max<i64>(kernel_time_ns(), 0));
}

// A loaded thread object whose record had left the slot table at the save:
// a finished thread, for whoever waits for it.
GuestThread* finished_placeholder() {
    static GuestThread* const placeholder = [] {
        auto* t = new GuestThread{};
        t->finished = 1;
        return t;
    }();
    return placeholder;
}

// ---- The numbering (with the kernel lock held)

i32 slot_of(const GuestThread* t) {
    if (!t) return slot_none;
    return kernel_thread_at(t->slot) == t ? t->slot : slot_gone;
}

ObjectEntry entry_of(const KernelObject* o) {
    return {o->kind,           o->refs,       o->signaled,        o->reset_type, o->count, o->maximum,
            slot_of(o->owner), o->lock_count, slot_of(o->thread), o->address,    o->size};
}

u32 number_of(KernelObject* obj) {
    if (!obj) return 0;
    auto [it, fresh] = g_numbers.try_emplace(obj, u32(g_numbered.size() + 1));
    if (fresh) {
        if (g_numbered.capacity() == 0) g_numbered.reserve(numbering_first_room);
        g_numbered.push_back({obj, entry_of(obj)});
    }
    return it->second;
}

void numbering_take(std::vector<Numbered>* list) {
    g_numbered.swap(*list);
    g_numbers.clear();
    for (size_t i = 0; i < g_numbered.size(); i++) g_numbers.emplace(g_numbered[i].object, u32(i + 1));
}

const Numbered* numbered(u32 number) {
    return number >= 1 && number <= g_numbered.size() ? &g_numbered[number - 1] : nullptr;
}

// ---- The pause and the save's view of the threads

bool live(const GuestThread* t) {
    return t && !t->finished;
}

// A thread whose wait has just ended (it took its object, or its time ran
// out) leaves its svc without the kernel lock: until it has, its record
// still says it waits, and running that wait again after a load would wait
// for what it already took. Wake-ups go on during a pause (timers, the
// host's events), so the save lets such a thread finish leaving first: it
// takes moments, up to the token it then waits for.
bool leaving_a_wait(const GuestThread* t) {
    if (!live(t) || kernel_token_holder() == t || !__atomic_load_n(&t->in_svc, __ATOMIC_ACQUIRE)) return false;
    u32 svc = t->svc_number;
    if (svc != svc_arbitrate && svc != svc_wait1 && svc != svc_wait_n) return false;
    return !kernel_slot_waiting(t->slot);
}

void settle_waits() {
    for (int i = 0; i < settle_polls; i++) {
        bool any = false;
        for (int s = 0; s < slots && !any; s++) any = leaving_a_wait(kernel_thread_at(s));
        if (!any) return;
        kernel_pause_wait(settle_poll_ns);
    }
}

// ---- KERN

ThreadRecord record_of(GuestThread* t) {
    ThreadRecord rec{};
    const CpuContext& c = t->context;
    rec.slot = u32(t->slot);
    rec.handle = t->handle;
    rec.object = number_of(t->object);
    rec.finished = t->finished ? 1 : 0;
    rec.priority = (u32(t->priority) & priority_mask) | (t->beside ? beside_bit : 0);
    std::memcpy(rec.r, c.r, sizeof rec.r);
    rec.n = c.flag_n, rec.z = c.flag_z, rec.c = c.flag_c, rec.v = c.flag_v;
    rec.q = c.flag_q, rec.ge = c.ge, rec.mode = c.mode, rec.thumb = c.thumb;
    std::memcpy(rec.s, c.s, sizeof rec.s);
    rec.fpscr = c.fpscr;
    rec.tpidruro = c.tpidruro;
    rec.tpidrurw = c.tpidrurw;
    if (t->finished) return rec;
    // Only a thread blocked in its svc is in one at a pause: any other svc
    // would have kept the token.
    if (__atomic_load_n(&t->in_svc, __ATOMIC_ACQUIRE) && run_again(t->svc_number)) {
        if (t->svc_number == svc_arbitrate && t->arbiter_wait && t->arbiter_wait->woken) {
            // Woken but not yet back: it goes on after the svc with success.
            rec.r[0] = kernel_result_ok;
        } else {
            rec.pending = t->svc_number + 1;
            std::memcpy(rec.r, t->svc_r, sizeof t->svc_r);
        }
    } else if (t->pending_svc > 0) {
        // Loaded and not yet run again: its registers are the svc's already.
        rec.pending = u32(t->pending_svc);
    }
    return rec;
}

bool read_kern(StateReader* in, KernSection* k, Refusal* r) {
    k->time = take_u64(in);
    k->memory.heap_end = take_u32(in);
    k->memory.linear_next = take_u32(in);
    k->main_priority = i32(take_u32(in));
    u32 regions = take_u32(in);
    if (regions > u32(kernel_region_limit))
        return refuse(r, "%u memory regions, more than %d", regions, kernel_region_limit);
    k->regions.resize(regions);
    state_read(in, k->regions.data(), u64(regions) * sizeof(MemoryRegion));
    u32 handles = take_u32(in);
    if (handles > u32(kernel_handle_limit - 1))
        return refuse(r, "%u handles, more than %d", handles, kernel_handle_limit - 1);
    k->handles.resize(handles);
    for (HandleRecord& h : k->handles) {
        h.entry = take_u32(in);
        h.number = take_u32(in);
    }
    u32 threads = take_u32(in);
    if (threads > u32(slots)) return refuse(r, "%u threads, more than %d", threads, slots);
    k->threads.resize(threads);
    state_read(in, k->threads.data(), u64(threads) * sizeof(ThreadRecord));
    u32 timers = take_u32(in);
    if (timers > u32(kernel_timer_limit)) return refuse(r, "%u timers, more than %d", timers, kernel_timer_limit);
    k->timers.resize(timers);
    for (TimerRecord& t : k->timers) {
        t.number = take_u32(in);
        t.remaining = take_u64(in);
        t.period = take_u64(in);
        t.active = take_u32(in);
    }
    if (in->damaged) return refuse(r, "it ends early");
    if (in->position != in->size)
        return refuse(r, "%llu bytes after its end", static_cast<unsigned long long>(in->size - in->position));
    return true;
}

bool slot_in_table(i32 slot) {
    return slot >= 0 && slot < slots;
}

// Every reference of the section, and of the numbered objects (their
// entries, by number) to its threads, before anything of it is taken.
bool check_kern(const KernSection& k, const ObjectEntry* entries, u32 count, Refusal* r) {
    auto entry = [&](u32 number) -> const ObjectEntry* {
        return number >= 1 && number <= count ? &entries[number - 1] : nullptr;
    };
    u32 last_entry = 0;
    for (const HandleRecord& h : k.handles) {
        if (h.entry == 0 || h.entry >= u32(kernel_handle_limit) || h.entry <= last_entry)
            return refuse(r, "handle entry %u out of order", h.entry);
        last_entry = h.entry;
        if (!entry(h.number))
            return refuse(r, "handle %#x names object %u of %u", kernel_handle_base + h.entry, h.number, count);
    }
    const ThreadRecord* by_slot[slots] = {};
    i64 last_slot = -1;
    for (const ThreadRecord& t : k.threads) {
        if (t.slot >= u32(slots) || i64(t.slot) <= last_slot)
            return refuse(r, "a thread record of slot %u out of order", t.slot);
        last_slot = t.slot;
        by_slot[t.slot] = &t;
        const ObjectEntry* o = entry(t.object);
        if (!o || o->kind != kernel_kind_thread || o->thread_slot != i32(t.slot))
            return refuse(r, "the thread of slot %u names object %u, which is not its thread object", t.slot, t.object);
        if (!t.finished && t.pending && !run_again(t.pending - 1))
            return refuse(r, "the thread of slot %u is to run svc %#x again, which no thread waits in", t.slot,
                          t.pending - 1);
    }
    for (u32 i = 0; i < count; i++) {
        const ObjectEntry& e = entries[i];
        if (slot_in_table(e.thread_slot) && (!by_slot[e.thread_slot] || by_slot[e.thread_slot]->object != i + 1))
            return refuse(r, "object %u names the thread of slot %d, which is another's", i + 1, e.thread_slot);
        if (slot_in_table(e.owner_slot) && !by_slot[e.owner_slot])
            return refuse(r, "mutex %u is owned in slot %d, which holds no thread", i + 1, e.owner_slot);
    }
    for (const TimerRecord& t : k.timers) {
        const ObjectEntry* o = entry(t.number);
        if (!o || o->kind != kernel_kind_timer) return refuse(r, "object %u in a timer slot is no timer", t.number);
    }
    return true;
}

// The loaded numbering's entries, for check_kern.
std::vector<ObjectEntry> numbered_entries() {
    std::vector<ObjectEntry> out;
    out.reserve(g_numbered.size());
    for (const Numbered& n : g_numbered) out.push_back(n.entry);
    return out;
}

// A host thread whose record the load leaves out: it ends where it waits,
// or at its next stop check when it is not parked yet.
void end_host_thread(GuestThread* t) {
    t->end = 1;
    t->stop.store(1);
    kernel_wake_slot(t->slot);
}

void fill_thread(GuestThread* t, const ThreadRecord& k, KernelObject* obj) {
    t->handle = k.handle;
    t->object = obj;
    obj->thread = t;
    t->finished = k.finished ? 1 : 0;
    t->ready = 0;
    __atomic_store_n(&t->in_svc, 0u, __ATOMIC_RELEASE);
    t->svc_number = 0;
    std::memset(t->svc_r, 0, sizeof t->svc_r);
    t->svc_lr = 0;
    t->ipc_header = 0;
    t->service_name = nullptr;
    t->activity.store(nullptr);
    t->priority = i32(k.priority & priority_mask);
    t->beside = k.priority & beside_bit ? 1 : 0;
    t->preempt.store(0);
    t->pending_svc = k.finished ? 0 : i32(k.pending);
    t->arbiter_wait = nullptr;
    t->native_nesting.store(0);
    CpuContext& c = t->context;
    native_context_init(&c, (k.r[15] & ~1u) | (k.thumb ? 1 : 0));
    std::memcpy(c.r, k.r, sizeof c.r);
    c.r[15] = k.r[15] & ~1u;
    c.flag_n = k.n != 0, c.flag_z = k.z != 0, c.flag_c = k.c != 0, c.flag_v = k.v != 0, c.flag_q = k.q != 0;
    c.ge = k.ge & 0xF;
    c.mode = k.mode;
    c.thumb = k.thumb ? 1 : 0;
    std::memcpy(c.s, k.s, sizeof c.s);
    c.fpscr = k.fpscr;
    c.tpidruro = k.tpidruro;
    c.tpidrurw = k.tpidrurw;
}

// The slot's record after the load. A parked host thread goes on with the
// record it carries when the saved thread is live; a record that never had
// a host thread is taken as it is. Every other record is new (a finished
// record's host thread may still be on its way out, reading it), and a host
// thread that carries a record no longer wanted is told to end.
void place_thread(int s, const ThreadRecord* kept) {
    GuestThread* old = kernel_thread_at(s);
    if (!kept) {
        if (live(old)) end_host_thread(old);
        kernel_thread_install(s, nullptr);
        return;
    }
    bool finished = kept->finished != 0;
    GuestThread* t = nullptr;
    if (live(old)) {
        if (old->recreate || (old->parked && !old->end && !finished))
            t = old;
        else
            end_host_thread(old);
    }
    bool fresh = t == nullptr;
    if (fresh) t = kernel_thread_record(s);
    t->recreate = !finished && (fresh || t->recreate) ? 1 : 0;
    fill_thread(t, *kept, numbered(kept->object)->object);
    kernel_thread_install(s, t);
}

GuestThread* thread_in(i32 slot) {
    if (slot == slot_gone) return finished_placeholder();
    return slot_in_table(slot) ? kernel_thread_at(slot) : nullptr;
}

void apply_kern(const KernSection& k) {
    kernel_time_rebase(k.time);
    kernel_set_process_memory(k.memory);
    kernel_main_priority = k.main_priority;
    kernel_memory_set_regions(k.regions.data(), int(k.regions.size()));
    for (u32 e = 1; e < u32(kernel_handle_limit); e++) kernel_handle_set(e, nullptr);
    for (const HandleRecord& h : k.handles) kernel_handle_set(h.entry, numbered(h.number)->object);
    const ThreadRecord* by_slot[slots] = {};
    for (const ThreadRecord& t : k.threads) by_slot[t.slot] = &t;
    for (int s = 0; s < slots; s++) place_thread(s, by_slot[s]);
    for (Numbered& n : g_numbered) {
        n.object->owner = n.entry.owner_slot == slot_gone ? nullptr : thread_in(n.entry.owner_slot);
        n.object->thread = thread_in(n.entry.thread_slot);
    }
    TimerSlot* timers = kernel_timer_slots();
    std::fill(timers, timers + kernel_timer_limit, TimerSlot{});
    u64 now = now_ns();
    for (size_t i = 0; i < k.timers.size(); i++) {
        const TimerRecord& t = k.timers[i];
        timers[i] = {numbered(t.number)->object, add_saturated(now, t.remaining), t.period, t.active};
    }
    kernel_timers_changed();
    kernel_arbiter_waiters_clear();
    if (kernel_token_holder()) kernel_token_release();
}

// ---- OBJS

bool slot_sound(i32 slot, bool may_name_one) {
    return slot == slot_none || (may_name_one && (slot == slot_gone || slot_in_table(slot)));
}

// One entry of OBJS as read, before anything is made of it.
struct ObjectRead {
    ObjectEntry entry;
    u32 name_length;
    char name[kernel_state_name_limit];
    StateReader data;  // its session's data, within the section
};

// The count at the head of OBJS, against what the section can hold.
bool read_object_count(StateReader* in, u32* count, Refusal* r) {
    *count = take_u32(in);
    if (in->damaged) return refuse(r, "it ends early");
    if (*count > left(in) / object_least_bytes)
        return refuse(r, "%u objects in %llu bytes", *count, static_cast<unsigned long long>(left(in)));
    return true;
}

// The next entry, with every check that needs no other section.
bool read_object(StateReader* in, u32 number, ObjectRead* o, Refusal* r) {
    ObjectEntry& e = o->entry;
    state_read(in, &e, sizeof e);
    const u32 name_length = take_u32(in);
    o->name_length = name_length;
    if (in->damaged) return refuse(r, "it ends early");
    if (e.kind > kernel_kind_timer) return refuse(r, "object %u is of kind %u", number, e.kind);
    if (!slot_sound(e.owner_slot, e.kind == kernel_kind_mutex))
        return refuse(r, "object %u (%s) is owned in slot %d", number, kernel_kind_name(e.kind), e.owner_slot);
    if (!slot_sound(e.thread_slot, e.kind == kernel_kind_thread))
        return refuse(r, "object %u (%s) names thread slot %d", number, kernel_kind_name(e.kind), e.thread_slot);
    if (name_length >= kernel_state_name_limit) {
        in->damaged = 1;
        return refuse(r, "object %u has a service name of %u bytes", number, name_length);
    }
    std::memset(o->name, 0, sizeof o->name);
    state_read(in, o->name, name_length);
    u32 data_length = take_u32(in);
    if (in->damaged || data_length > left(in)) return refuse(r, "it ends early");
    if ((name_length || data_length) && e.kind != kernel_kind_session)
        return refuse(r, "object %u (%s) carries a service's name or data", number, kernel_kind_name(e.kind));
    o->data = StateReader{in->base + in->position, data_length};
    in->position += data_length;
    return true;
}

bool read_objects_end(const StateReader* in, Refusal* r) {
    if (in->position == in->size) return true;
    return refuse(r, "%llu bytes after its end", static_cast<unsigned long long>(in->size - in->position));
}

// Reads every entry into new objects, appended to out as they are made (a
// refused section's objects are dropped by the caller).
bool read_objects(StateReader* in, std::vector<Numbered>* out, Refusal* r) {
    u32 count = 0;
    if (!read_object_count(in, &count, r)) return false;
    out->reserve(std::max<size_t>(count, numbering_first_room));
    for (u32 number = 1; number <= count; number++) {
        ObjectRead o;
        if (!read_object(in, number, &o, r)) return false;
        const ObjectEntry& e = o.entry;
        KernelObject* obj = kernel_object_new(e.kind);
        obj->refs = e.refs;
        obj->signaled = e.signaled;
        obj->reset_type = e.reset_type;
        obj->count = e.count;
        obj->maximum = e.maximum;
        obj->lock_count = e.lock_count;
        obj->address = e.address;
        obj->size = e.size;
        out->push_back({obj, e});
        if (o.name_length) {
            // A service this run does not know leaves a session that answers
            // as a bad handle.
            obj->service = svc_find_service(o.name);
            if (!obj->service) obj->service = fs_find_entry(o.name);
        }
        if (o.data.size) {
            fs_state_load_session(obj, o.name, &o.data);
            if (!state_read_whole(o.data)) return refuse(r, "the data of session %u is damaged", number);
        }
    }
    return read_objects_end(in, r);
}

}  // namespace

// ---- Pause, park and restart

bool kernel_reset_for_test() {
    if (!kernel_threads_reset_for_test()) return false;
    kernel_lock();
    kernel_objects_reset_for_test();
    kernel_svc_reset_for_test();
    g_numbered.clear();
    g_numbers.clear();
    kernel_unlock();
    kernel_time_rebase(0);
    return true;
}

int kernel_pause(int timeout_ms) {
    kernel_lock();
    kernel_set_pause(true);
    const i64 start = kernel_time_ns();
    for (;;) {
        bool busy = false;
        for (int s = 0; s < slots && !busy; s++) {
            GuestThread* t = kernel_thread_at(s);
            busy = live(t) && t->native_nesting.load() > 1;
        }
        if (GuestThread* holder = kernel_token_holder()) {
            // It gives the token up at its next svc return or slice end.
            holder->preempt.store(1);
            __atomic_store_n(&holder->context.slice_budget, u64(0), __ATOMIC_RELAXED);
        } else if (!busy) {
            kernel_unlock();
            return 0;
        }
        if (kernel_time_ns() - start >= i64(timeout_ms) * ms_ns) break;
        kernel_pause_wait(pause_poll_ns);
    }
    kernel_set_pause(false);
    kernel_unlock();
    return -1;
}

void kernel_resume() {
    kernel_lock();
    kernel_set_pause(false);
    kernel_unlock();
}

int kernel_park_threads(int timeout_ms) {
    kernel_lock();
    // A record a load made anew has no host thread until the restart.
    auto has_host = [](const GuestThread* t) { return live(t) && !t->recreate; };
    int wanted = 0;
    for (int s = 0; s < slots; s++) {
        GuestThread* t = kernel_thread_at(s);
        if (!has_host(t)) continue;
        t->stop.store(1);
        kernel_wake_slot(s);
        wanted++;
    }
    const i64 start = kernel_time_ns();
    for (;;) {
        int parked = 0;
        for (int s = 0; s < slots; s++) {
            GuestThread* t = kernel_thread_at(s);
            parked += has_host(t) && t->parked;
        }
        if (parked >= wanted) break;
        if (kernel_time_ns() - start >= i64(timeout_ms) * ms_ns) {
            kernel_unlock();
            kernel_printf("state: %d of %d threads stopped\n", parked, wanted);
            return -1;
        }
        for (int s = 0; s < slots; s++) {
            GuestThread* t = kernel_thread_at(s);
            if (has_host(t) && t->stop.load() && !t->parked) kernel_wake_slot(s);
        }
        kernel_pause_wait(pause_poll_ns);
    }
    kernel_unlock();
    return 0;
}

void kernel_restart_threads() {
    kernel_lock();
    for (int s = 0; s < slots; s++) {
        GuestThread* t = kernel_thread_at(s);
        if (!live(t)) continue;
        if (t->recreate) {
            t->recreate = 0;
            t->stop.store(0);
            if (!kernel_thread_start(t, true)) {
                // It never runs: whoever waits for its end is not kept waiting.
                t->finished = 1;
                kernel_wake_waiters(t->object);
            }
        } else {
            t->stop.store(0);
            kernel_wake_slot(s);
        }
    }
    kernel_set_pause(false);
    kernel_unlock();
}

// ---- The sections

void kernel_state_save(StateBuffer* out) {
    kernel_lock();
    settle_waits();
    g_numbered.clear();
    g_numbers.clear();
    const u64 now = now_ns();
    put_u64(out, now);
    KernelProcessMemory memory = kernel_process_memory();
    put_u32(out, memory.heap_end);
    put_u32(out, memory.linear_next);
    put_u32(out, u32(kernel_main_priority));
    MemoryRegion regions[kernel_region_limit];
    int region_count = kernel_memory_region_list(regions, kernel_region_limit);
    put_u32(out, u32(region_count));
    state_buf_append(out, regions, u64(region_count) * sizeof(MemoryRegion));
    u32 handles = 0;
    for (u32 e = 1; e < u32(kernel_handle_limit); e++)
        handles += kernel_handle_object(kernel_handle_base + e) != nullptr;
    put_u32(out, handles);
    for (u32 e = 1; e < u32(kernel_handle_limit); e++) {
        if (KernelObject* obj = kernel_handle_object(kernel_handle_base + e)) {
            put_u32(out, e);
            put_u32(out, number_of(obj));
        }
    }
    u32 threads = 0;
    for (int s = 0; s < slots; s++) threads += kernel_thread_at(s) != nullptr;
    put_u32(out, threads);
    for (int s = 0; s < slots; s++) {
        if (GuestThread* t = kernel_thread_at(s)) {
            ThreadRecord rec = record_of(t);
            state_buf_append(out, &rec, sizeof rec);
        }
    }
    const TimerSlot* timers = kernel_timer_slots();
    u32 timer_count = 0;
    for (int i = 0; i < kernel_timer_limit; i++) timer_count += timers[i].timer != nullptr;
    put_u32(out, timer_count);
    for (int i = 0; i < kernel_timer_limit; i++) {
        const TimerSlot& t = timers[i];
        if (!t.timer) continue;
        put_u32(out, number_of(t.timer));
        put_u64(out, t.deadline > now ? t.deadline - now : 0);
        put_u64(out, t.period);
        put_u32(out, t.active);
    }
    kernel_unlock();
}

int kernel_state_load(StateReader* in) {
    KernSection k;
    Refusal r;
    kernel_lock();
    const std::vector<ObjectEntry> entries = numbered_entries();
    bool ok = read_kern(in, &k, &r) && check_kern(k, entries.data(), u32(entries.size()), &r);
    if (ok) apply_kern(k);
    kernel_unlock();
    if (ok) return 0;
    in->damaged = 1;
    kernel_printf("state: the kernel's KERN section is damaged (%s), so none of it is loaded\n", r.why);
    return -1;
}

void kernel_state_save_objects(StateBuffer* out) {
    kernel_lock();
    put_u32(out, u32(g_numbered.size()));
    for (const Numbered& n : g_numbered) {
        state_buf_append(out, &n.entry, sizeof n.entry);
        const KernelObject* o = n.object;
        const bool session = n.entry.kind == kernel_kind_session;
        const char* name = session && o->service && o->service->name ? o->service->name : "";
        u32 length = u32(strnlen(name, kernel_state_name_limit - 1));
        put_u32(out, length);
        state_buf_append(out, name, length);
        StateBuffer data;
        if (session) fs_state_save_session(o, &data);
        put_u32(out, u32(data.size));
        state_buf_append(out, data.data, data.size);
        std::free(data.data);
    }
    kernel_unlock();
}

int kernel_state_load_objects(StateReader* in) {
    std::vector<Numbered> loaded;
    Refusal r;
    // Made outside the kernel lock: the sessions open their files again.
    if (!read_objects(in, &loaded, &r)) {
        for (Numbered& n : loaded) {
            fs_state_drop_session(n.object);
            delete n.object;
        }
        in->damaged = 1;
        kernel_printf("state: the kernel's OBJS section is damaged (%s), so none of it is loaded\n", r.why);
        return -1;
    }
    kernel_lock();
    numbering_take(&loaded);
    kernel_unlock();
    return 0;
}

int kernel_state_check(const StateReader& objs, const StateReader& kern, StateObjects* objects) {
    Refusal r;
    StateReader in = objs;
    std::vector<ObjectEntry> entries;
    u32 count = 0;
    bool ok = read_object_count(&in, &count, &r);
    for (u32 number = 1; ok && number <= count; number++) {
        ObjectRead o;
        ok = read_object(&in, number, &o, &r);
        if (ok && o.data.size && fs_state_check_session(o.name, o.data) != 0)
            ok = refuse(&r, "the data of session %u is damaged", number);
        if (ok) entries.push_back(o.entry);
    }
    ok = ok && read_objects_end(&in, &r);
    if (!ok) {
        kernel_printf("state: the kernel's OBJS section is damaged (%s)\n", r.why);
        return -1;
    }
    KernSection k;
    StateReader kin = kern;
    if (!read_kern(&kin, &k, &r) || !check_kern(k, entries.data(), u32(entries.size()), &r)) {
        kernel_printf("state: the kernel's KERN section is damaged (%s)\n", r.why);
        return -1;
    }
    objects->kinds.clear();
    for (const ObjectEntry& e : entries) objects->kinds.push_back(e.kind);
    return 0;
}

u32 kernel_state_object_index(KernelObject* obj) {
    if (!obj) return 0;
    kernel_lock();
    u32 number = number_of(obj);
    kernel_unlock();
    return number;
}

KernelObject* kernel_state_object(u32 number) {
    kernel_lock();
    const Numbered* n = numbered(number);
    KernelObject* obj = n ? n->object : nullptr;
    kernel_unlock();
    return obj;
}

void kernel_state_svc_stopped(GuestThread* t, u32 svc) {
    if (!t || t->finished) return;
    u32* r = t->context.r;
    bool waited = svc == svc_arbitrate || svc == svc_wait1 || svc == svc_wait_n;
    if (svc != svc_sleep && !(waited && r[0] == kernel_result_timeout)) return;
    u32 type = t->svc_r[2];
    if (svc == svc_arbitrate &&
        (type == kernel_arbitrate_decrement_and_wait || type == kernel_arbitrate_decrement_and_wait_timeout)) {
        // It waited, so it lowered the word; running it again lowers it once more.
        u32 address = t->svc_r[1];
        guest_mem_write32(nullptr, address, guest_mem_read32(nullptr, address) + 1);
    }
    std::memcpy(r, t->svc_r, sizeof t->svc_r);
    t->pending_svc = i32(svc + 1);
}

int kernel_state_arbiter_words(u32* addresses, int max) {
    kernel_lock();
    settle_waits();
    int found = 0;
    for (int s = 0; s < slots && found < max; s++) {
        const GuestThread* t = kernel_thread_at(s);
        if (!live(t) || !__atomic_load_n(&t->in_svc, __ATOMIC_ACQUIRE) || t->svc_number != svc_arbitrate) continue;
        const ArbiterWaiter* w = t->arbiter_wait;
        u32 type = t->svc_r[2];
        if (w && !w->woken &&
            (type == kernel_arbitrate_decrement_and_wait || type == kernel_arbitrate_decrement_and_wait_timeout))
            addresses[found++] = t->svc_r[1];
    }
    kernel_unlock();
    return found;
}
