// The GX queue: taking commands out of the game's queues, the hook on the
// game's enqueue function with its host copies of command lists, and the
// trigger that runs a batch inline, waits for the GX thread or just wakes it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/activity.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/gsp/gx_internal.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel.h"

namespace {

constexpr u32 queue_room = gx_queue_slots - 1;  // a count above this leaves no room
constexpr int room_rounds = 20;                 // blocking waits for room ...
constexpr int room_waits = 10;                  // ... of that many waits ...
constexpr i64 room_wait_ns = 1000000;           // ... of 1 ms each
constexpr u64 sync_max_default = 0x4000;        // the largest list run inline or waited for
constexpr u64 enq_max_default = 0x4000;
constexpr int gx_activity_slot = 1;  // the GX thread's
// The longest list the enqueue hook copies (a game's lists are a few hundred
// KiB at most).
constexpr u32 gx_list_copy_limit = 0x800000;
constexpr int copy_line_limit = 3;
constexpr int trigger_passes = 400;
constexpr i64 first_pass_ns = 100000;
constexpr i64 later_pass_ns = 5000000;
constexpr int lag_polls = 400;
constexpr i64 lag_poll_ns = 250000;

// A command list as the game queued it, in the slot its command took.
struct GxListCopy {
    u32 address = 0;
    u32 length = 0;
    std::unique_ptr<u8[]> bytes;
};
static_assert(gx_queue_slots < 16 && gsp_thread_limit == 4, "a copy per thread and ring slot");

// With the GSP lock held.
GxListCopy g_copies[gsp_thread_limit][gx_queue_slots];
int g_snapshots;

u32 get32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

u32* queue_header(u8* shared, int thread) {
    return reinterpret_cast<u32*>(shared + gsp_gx_queue_offset + gsp_gx_queue_bytes * u32(thread));
}

const u8* queue_slot(u8* shared, int thread, u32 slot) {
    return shared + gsp_gx_queue_offset + gsp_gx_queue_bytes * u32(thread) + gx_queue_slot_offset +
           sizeof(GxCommand) * slot;
}

u32 header_count(u32 h) {
    return (h >> 8) & 0xFF;
}

u32 load_header(const u32* header) {
    return __atomic_load_n(header, __ATOMIC_SEQ_CST);
}

bool no_snapshot() {
    static GspEnvFlag on{"VXN_GX_NO_SNAPSHOT"};
    return on.on();
}

bool list_log() {
    static GspEnvFlag on{"VXN_PICA_LISTLOG"};
    return on.on();
}

// With the GSP lock held: the queued commands of every thread (Q) and the
// largest queued command list (M).
void scan_queues(u8* shared, u32* queued, u32* largest_list) {
    *queued = 0;
    *largest_list = 0;
    if (!shared) return;
    for (int t = 0; t < gsp_registered_threads(); t++) {
        u32 h = load_header(queue_header(shared, t));
        u32 n = header_count(h);
        *queued += n;
        for (u32 i = 0; i < std::min(n, gx_queue_slots); i++) {
            const u8* c = queue_slot(shared, t, ((h & 0xFF) + i) % gx_queue_slots);
            if (c[0] == gx_cmd_list) *largest_list = std::max(*largest_list, get32(c + 8));
        }
    }
}

void log_queued_lists(u8* shared) {
    for (int t = 0; t < gsp_registered_threads(); t++) {
        u32 h = load_header(queue_header(shared, t));
        u32 n = header_count(h);
        for (u32 i = 0; i < std::min(n, gx_queue_slots); i++) {
            const u8* c = queue_slot(shared, t, ((h & 0xFF) + i) % gx_queue_slots);
            if (c[0] == gx_cmd_list)
                gsp_printf("gsp: queued list va %08x size %x (queue %d, slot %u/%u, thread %d)\n", get32(c + 4),
                           get32(c + 8), t, i, n, kernel_current_slot());
        }
    }
}

// With the GSP lock held: runs every queued command on this thread; the GX
// thread stays asleep meanwhile (busy is set).
void run_inline() {
    GxState& st = gx_state();
    st.trigger_ns = 0;
    gsp_irq_hold_begin();
    st.busy = true;
    gx_timeline("inline begin\n");
    GxCommand c;
    int thread;
    u32 slot;
    while (gx_next_command(&c, &thread, &slot)) {
        i64 start = gx_now();
        std::unique_ptr<u8[]> copy = gx_take_copy(c, thread, slot);
        gsp_unlock();
        // The GX thread's slot, as the GX thread would hold it: the watchdog
        // then sees a list that never ends (a vertex program that loops) on
        // this thread too.
        const char* before = native_activity_at(
            gx_activity_slot, gx_command_id(c) == gx_cmd_list ? "running a PICA command list inline on a game thread"
                                                              : "running a GX command inline on a game thread");
        GxIrqPair irqs = gx_run(c, std::move(copy));
        native_activity_at(gx_activity_slot, before);
        gsp_lock();
        gx_command_done(gx_command_id(c), start, irqs);
    }
    st.busy = false;
    st.gx_done.notify_all();
    // A picture asked meanwhile found the GX thread's work taken.
    if (gx_picture_wanted()) {
        st.pending = true;
        st.work.notify_one();
    }
    gx_timeline("inline end\n");
    st.last_irq_ns = gx_now();
    gsp_irq_hold_end();
}

// With the GSP lock held: waits (about 2 s at most) until the GX thread has
// run the queues empty, holding the interrupts until then. A guest thread
// lets the others run after the first short wait.
void wait_for_gx_thread() {
    static GspEnvFlag wait_holds_switch{"VXN_GX_WAIT_HOLDS"};
    const bool wait_holds = wait_holds_switch.on();
    GxState& st = gx_state();
    gsp_irq_hold_begin();
    bool gave_token = false;
    for (int pass = 0; pass < trigger_passes; pass++) {
        if (!st.busy && !st.pending && gx_queued_commands() == 0) break;
        if (pass == 1 && !wait_holds && kernel_current_thread()) {
            gsp_unlock();
            kernel_blocking_begin("waiting for the GX thread to finish small command lists");
            gsp_lock();
            gave_token = true;
        }
        gsp_cond_wait(st.gx_done, pass == 0 ? first_pass_ns : later_pass_ns);
    }
    gsp_irq_hold_end();
    if (gave_token) {
        // The run token is taken back without the GSP lock: its holder may want it.
        gsp_unlock();
        kernel_blocking_end();
        gsp_lock();
    }
}

// The lag throttle after a copied list: the queueing thread waits while the
// GX side is more than L commands behind.
void throttle(u32 length) {
    static GspEnvFlag on{"VXN_GX_ENQ_LAG"};
    static GspEnvNumber lag_switch{"VXN_GX_ENQ_LAG", 0, 4096};
    static GspEnvNumber max_length{"VXN_GX_ENQ_MAX", enq_max_default};
    if (!on.on() || length > max_length.get()) return;
    const u64 lag = lag_switch.get();
    for (int i = 0; i < lag_polls; i++) {
        gsp_lock();
        u64 behind = u64(gx_queued_commands()) + (gx_state().busy ? 1 : 0);
        gsp_unlock();
        if (behind <= lag) return;
        kernel_sleep_ns(lag_poll_ns);
    }
}

}  // namespace

GxState& gx_state() {
    static GxState& state = *new GxState;
    return state;
}

u32 gx_queued_commands() {
    u32 queued, largest;
    scan_queues(gsp_shared_memory(), &queued, &largest);
    return queued;
}

bool gx_next_command(GxCommand* command, int* thread, u32* slot) {
    u8* shared = gsp_shared_memory();
    if (!shared) return false;
    for (int t = 0; t < gsp_registered_threads(); t++) {
        u32* header = queue_header(shared, t);
        u32 h = load_header(header);
        // The game adds commands without the lock; this side only takes
        // them out, by a compare-and-swap of the header.
        while (header_count(h) != 0) {
            u32 index = h & 0xFF;
            u32 s = index % gx_queue_slots;
            std::memcpy(command, queue_slot(shared, t, s), sizeof *command);
            u32 want = (h & 0xFFFF0000u) | (header_count(h) - 1) << 8 | (index + 1) % gx_queue_slots;
            if (__atomic_compare_exchange_n(header, &h, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                *thread = t;
                *slot = s;
                return true;
            }
        }
    }
    return false;
}

int gx_snapshot_count() {
    return __atomic_load_n(&g_snapshots, __ATOMIC_RELAXED);
}

void gx_drop_copies() {
    for (auto& thread : g_copies)
        for (GxListCopy& c : thread) c = GxListCopy{};
    g_snapshots = 0;
}

std::unique_ptr<u8[]> gx_take_copy(const GxCommand& command, int thread, u32 slot) {
    if (gx_command_id(command) != gx_cmd_list || thread < 0 || thread >= gsp_thread_limit || slot >= gx_queue_slots)
        return nullptr;
    GxListCopy& c = g_copies[thread][slot];
    if (!c.bytes) return nullptr;
    g_snapshots--;
    std::unique_ptr<u8[]> bytes = std::move(c.bytes);
    // The slot was used for another list since: that one runs from guest memory.
    if (c.address != command.words[1] || c.length != command.words[2]) return nullptr;
    return bytes;
}

void gx_enqueue_hook(CpuContext* ctx) {
    const u8* queue_word = guest_mem_range(ctx->r[0], 4);
    if (!queue_word) return;
    u32 queue = get32(queue_word);
    if (!queue) return;
    u8* queue_at = guest_mem_range(queue, 4);
    if (!queue_at) return;
    const u32* header = reinterpret_cast<const u32*>(queue_at);
    GxState& st = gx_state();

    for (int round = 0; round < room_rounds && header_count(load_header(header)) > queue_room; round++) {
        kernel_blocking_begin("waiting for room in the GX command queue (the GX thread behind)");
        gsp_lock();
        for (int i = 0; i < room_waits && header_count(load_header(header)) > queue_room; i++) {
            if (!st.busy) {
                st.pending = true;
                st.work.notify_one();
            }
            gsp_cond_wait(st.gx_done, room_wait_ns);
        }
        gsp_unlock();
        kernel_blocking_end();
    }

    const u8* command = guest_mem_range(ctx->r[1], sizeof(GxCommand));
    if (!command || no_snapshot() || command[0] != gx_cmd_list) return;
    int thread = -1;
    u32 slot = 0;
    gsp_lock();
    u32 base = 0;
    u32 h = load_header(header);
    if (gsp_shared_memory(&base) && header_count(h) <= queue_room && u64(queue) >= u64(base) + gsp_gx_queue_offset &&
        u64(queue) < u64(base) + gsp_shared_size) {
        thread = int((queue - base - gsp_gx_queue_offset) / gsp_gx_queue_bytes);
        slot = ((h & 0xFF) + header_count(h)) % gx_queue_slots;
    }
    gsp_unlock();
    if (thread < 0) return;

    // Copied without the lock: a long list must not hold up the GX thread.
    u32 list = get32(command + 4), length = get32(command + 8);
    // The game gives the length: the copy is bounded by what the GPU reaches
    // and by the longest list worth a copy (a longer one runs from guest
    // memory, where the list command checks it again).
    if (length > gx_list_copy_limit) {
        static std::atomic<int> lines{0};
        const int n = lines.fetch_add(1, std::memory_order_relaxed);
        if (n < copy_line_limit)
            gsp_printf("gsp: the GX enqueue's command list of %x bytes at %08x is longer than %x: not copied%s\n",
                       length, list, gx_list_copy_limit, n + 1 == copy_line_limit ? " (no more of these)" : "");
        return;
    }
    const u8* from = gsp_gpu_range("the GX enqueue's command list", list, length);
    if (!from) return;
    std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[std::max<u32>(length, 1)]);
    if (!bytes) {
        gsp_printf("gsp: no memory to copy a command list of %x bytes: it runs from guest memory\n", length);
        return;
    }
    std::memcpy(bytes.get(), from, length);
    gsp_lock();
    GxListCopy& c = g_copies[thread][slot];
    if (!c.bytes) g_snapshots++;
    c.address = list;
    c.length = length;
    c.bytes = std::move(bytes);
    gsp_unlock();
    throttle(length);
}

void gsp_hook_gx_enqueue() {
    // A push of the saved registers, the queue's address loaded from the
    // word at r0, a test for 0, a byte load of the queue's count and a
    // compare with 15.
    struct Build {
        const char* name;
        u32 offsets[5];
        u32 words[5];
    };
    static const Build builds[] = {
        {"the GX enqueue", {0, 4, 8, 0x14, 0x18}, {0xE92D47F0, 0xE5903000, 0xE3530000, 0xE5D32001, 0xE352000F}},
        {"the GX enqueue (Skyhop's build)",
         {0, 4, 8, 0x18, 0x1C},
         {0xE92D41F0, 0xE5902000, 0xE3520000, 0xE5D23001, 0xE353000F}},
    };
    for (const Build& b : builds) {
        u32 at = release_find_code(b.name, b.offsets, b.words, nullptr, 5);
        if (!at) continue;
        gsp_printf("gsp: the GX enqueue at %08x: command lists copied as the game queues them\n", at);
        native_set_entry_hook(at, gx_enqueue_hook);
        return;
    }
    gsp_printf("gsp: no GX enqueue found: command lists run from guest memory\n");
}

void gx_trigger() {
    static GspEnvNumber sync_max_switch{"VXN_GX_SYNC_MAX", sync_max_default};
    static GspEnvFlag no_inline_switch{"VXN_GX_NO_INLINE"};
    const u64 sync_max = sync_max_switch.get();
    const bool no_inline = no_inline_switch.on();
    gsp_lock();
    GxState& st = gx_state();
    gx_start_thread();
    u8* shared = gsp_shared_memory();
    if (list_log() && shared) log_queued_lists(shared);
    gx_timeline("trigger by k%d\n", kernel_current_slot());

    i64 now = gx_now();
    if (st.last_irq_ns) {
        gx_stats.irq_to_trigger_count.fetch_add(1, std::memory_order_relaxed);
        gx_stats.irq_to_trigger_ns.fetch_add(u64(std::max<i64>(now - st.last_irq_ns, 0)), std::memory_order_relaxed);
        st.last_irq_ns = 0;
    }
    if (!st.busy) st.trigger_ns = now;

    u32 queued = 0, largest = 0;
    if (sync_max) scan_queues(shared, &queued, &largest);
    // A small batch: no list in it above the limit.
    bool small = sync_max && queued && largest <= sync_max;
    // With OpenGL the GX thread owns the renderer's context: nothing runs
    // elsewhere.
    bool inline_allowed = !no_inline && !gsp_host().video_uses_opengl();
    if (inline_allowed && small && !st.busy) {
        run_inline();
    } else {
        st.pending = true;
        st.work.notify_one();
        if (small) wait_for_gx_thread();
    }
    gsp_unlock();
}
