// The GSP service: gsp::Gpu's commands, the register shadow, the shared
// memory with its interrupt queues, and the GSP lock.
#include "gpu/gsp/gsp.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx.h"
#include "gpu/gsp/gx_internal.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "guest/services/service.h"
#include "platform/switches.h"
#include "platform/system.h"

namespace {

// ---- The commands of gsp::Gpu (the id in the upper half of word 0)

enum GspCommandId : u32 {
    cmd_write_hw_regs = 0x0001,
    cmd_write_hw_regs_with_mask = 0x0002,
    cmd_read_hw_regs = 0x0004,
    cmd_set_buffer_swap = 0x0005,
    cmd_flush_data_cache = 0x0008,
    cmd_invalidate_data_cache = 0x0009,
    cmd_set_axi_config_qos_mode = 0x0010,
    cmd_set_lcd_force_black = 0x000B,
    cmd_trigger_cmd_req_queue = 0x000C,
    cmd_register_interrupt_relay_queue = 0x0013,
    cmd_unregister_interrupt_relay_queue = 0x0014,
    cmd_acquire_right = 0x0016,
    cmd_release_right = 0x0017,
    cmd_import_display_capture_info = 0x0018,
    cmd_save_vram_sys_area = 0x0019,
    cmd_restore_vram_sys_area = 0x001A,
    cmd_set_internal_priorities = 0x001E,
    cmd_store_data_cache = 0x001F,
};

constexpr u32 relay_queue_first = 0x2A07;      // the first registration's word 1
constexpr u32 handle_descriptor = 0x04000000;  // one handle follows
constexpr int read_destination_word = 65;      // the first static buffer's address (TLS + 0x184)
constexpr int held_irq_limit = 64;             // interrupts held in one batch
constexpr int held_twice_line_limit = 5;
constexpr int range_line_limit = 8;
constexpr int evtrace_irq = 32;  // the event trace's kind for a raised interrupt

bool no_opengl() {
    return false;
}

bool bottom_screen_shown() {
    return true;
}

u32 fill_value_unchanged(u32 value) {
    return value;
}

int no_stereo() {
    return 0;
}

void loop_at_60(GspLoopFigures* out) {
    *out = GspLoopFigures{1000.0 / 60.0, 0, 0, {}};
}

struct GspShared {
    std::mutex mutex;
    std::atomic<i32> holder{0};
    KernelObject* shared_memory = nullptr;
    int registered = 0;
    KernelObject* events[gsp_thread_limit] = {};
    ScreenInfo screens[2] = {};
    bool lcd_regs_changed = false;
    u32* shadow = nullptr;
    int irq_hold = 0;
    int nheld = 0;
    int held[held_irq_limit] = {};
    GspHostCalls host{no_opengl, bottom_screen_shown, fill_value_unchanged, no_stereo, loop_at_60};
};

// Never freed: the GX thread may still take the lock at the process's end.
GspShared& S = *new GspShared;

std::atomic<int> g_range_lines{0};
int g_held_twice_lines = 0;

bool screen_log() {
    static GspEnvFlag on{"VXN_GSP_SCREENLOG"};
    return on.on();
}

bool list_log() {
    static GspEnvFlag on{"VXN_PICA_LISTLOG"};
    return on.on();
}

u32 get32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

void put32(u8* p, u32 v) {
    std::memcpy(p, &v, 4);
}

void reply(u32* cmd, u32 id, u32 result) {
    cmd[0] = ipc_header(id, 1, 0);
    cmd[1] = result;
}

class Locked {
public:
    Locked() { gsp_lock(); }
    ~Locked() { gsp_unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// The words a register write stores: while 4k + 4 <= size and the offset
// stays at or below the last stored one.
u32 words_stored(u32 offset, u32 size) {
    if (size < 4 || offset > gsp_reg_limit) return 0;
    return std::min(size / 4, (gsp_reg_limit - offset) / 4 + 1);
}

// ---- The command shims: read the command buffer, call the typed form

// WriteHWRegs(u32 offset, u32 size, ..., u32 data address)
void shim_write_hw_regs(u32* cmd) {
    reply(cmd, cmd_write_hw_regs, gsp_write_hw_regs(cmd[1], cmd[2], cmd[4], false, 0));
}

// WriteHWRegsWithMask(u32 offset, u32 size, ..., u32 data, ..., u32 mask)
void shim_write_hw_regs_with_mask(u32* cmd) {
    reply(cmd, cmd_write_hw_regs_with_mask, gsp_write_hw_regs(cmd[1], cmd[2], cmd[4], true, cmd[6]));
}

// ReadHWRegs(u32 offset, u32 size) into the thread's first static buffer
void shim_read_hw_regs(u32* cmd) {
    reply(cmd, cmd_read_hw_regs, gsp_read_hw_regs(cmd[1], cmd[2], cmd[read_destination_word]));
}

// SetBufferSwap(u32 screen, ..., u32 left, u32 right, u32 stride, u32 format)
void shim_set_buffer_swap(u32* cmd) {
    gsp_set_buffer(cmd[1] & 1, cmd[3], cmd[4], cmd[5], cmd[6]);
    reply(cmd, cmd_set_buffer_swap, kernel_result_ok);
}

// FlushDataCache(u32 address, u32 size, ...)
void shim_flush_data_cache(u32* cmd) {
    reply(cmd, cmd_flush_data_cache, gsp_flush_data_cache(cmd[1], cmd[2]));
}

// SetLcdForceBlack(u8 on)
void shim_set_lcd_force_black(u32* cmd) {
    if (screen_log()) gsp_printf("gsp: SetLcdForceBlack %u\n", cmd[1] & 0xFF);
    reply(cmd, cmd_set_lcd_force_black, kernel_result_ok);
}

// TriggerCmdReqQueue()
void shim_trigger(u32* cmd) {
    gx_trigger();
    reply(cmd, cmd_trigger_cmd_req_queue, kernel_result_ok);
}

// RegisterInterruptRelayQueue(u32 flags, ..., Handle event) -> u32 first,
// u32 thread index, Handle shared memory
void shim_register_interrupt_relay_queue(u32* cmd) {
    GspRelayQueue q = gsp_register_interrupt_relay_queue(cmd[1], cmd[3]);
    cmd[0] = ipc_header(cmd_register_interrupt_relay_queue, 2, 2);
    cmd[1] = q.first;
    cmd[2] = q.thread;
    cmd[3] = handle_descriptor;
    cmd[4] = q.handle;
}

// The commands that change nothing here.
void shim_nothing(u32* cmd) {
    reply(cmd, cmd[0] >> 16, kernel_result_ok);
}

struct CommandRow {
    u32 id;
    void (*shim)(u32* cmd);
};

const CommandRow command_table[] = {
    {cmd_write_hw_regs, shim_write_hw_regs},
    {cmd_write_hw_regs_with_mask, shim_write_hw_regs_with_mask},
    {cmd_read_hw_regs, shim_read_hw_regs},
    {cmd_set_buffer_swap, shim_set_buffer_swap},
    {cmd_flush_data_cache, shim_flush_data_cache},
    {cmd_invalidate_data_cache, shim_nothing},
    {cmd_set_axi_config_qos_mode, shim_nothing},
    {cmd_set_lcd_force_black, shim_set_lcd_force_black},
    {cmd_trigger_cmd_req_queue, shim_trigger},
    {cmd_register_interrupt_relay_queue, shim_register_interrupt_relay_queue},
    {cmd_unregister_interrupt_relay_queue, shim_nothing},
    {cmd_acquire_right, shim_nothing},
    {cmd_release_right, shim_nothing},
    {cmd_import_display_capture_info, shim_nothing},
    {cmd_save_vram_sys_area, shim_nothing},
    {cmd_restore_vram_sys_area, shim_nothing},
    {cmd_set_internal_priorities, shim_nothing},
    {cmd_store_data_cache, shim_nothing},
};

}  // namespace

// ---- The lock

std::mutex& gsp_mutex() {
    return S.mutex;
}

void gsp_lock() {
    // The game run has no frame-limited thread whose lock waits would be
    // counted (into gsp_lock_wait_ns), so every taker simply blocks.
    S.mutex.lock();
    S.holder.store(kernel_self_id(), std::memory_order_relaxed);
}

void gsp_unlock() {
    S.mutex.unlock();
}

bool gsp_cond_wait(std::condition_variable& cond, i64 ns) {
    std::unique_lock<std::mutex> lock(S.mutex, std::adopt_lock);
    bool timed_out = false;
    if (ns < 0)
        cond.wait(lock);
    else
        timed_out = cond.wait_for(lock, std::chrono::nanoseconds(ns)) == std::cv_status::timeout;
    lock.release();
    S.holder.store(kernel_self_id(), std::memory_order_relaxed);
    return timed_out;
}

// ---- Messages and switches

void gsp_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

u32 gsp_range_refused(const char* what, u32 address, u64 length) {
    int n = g_range_lines.fetch_add(1, std::memory_order_relaxed);
    if (n < range_line_limit)
        gsp_printf("gsp: %s of %llx bytes at %08x lies outside guest memory, refused%s\n", what,
                   static_cast<unsigned long long>(length), address,
                   n + 1 == range_line_limit ? " (no more of these)" : "");
    return kernel_result_invalid_address;
}

bool gsp_gpu_reaches(u32 address, u64 length) {
    for (const GspGpuWindow& w : gsp_gpu_windows)
        if (address >= w.address && u64(address - w.address) + length <= w.size &&
            (length > 0 || address - w.address < w.size))
            return true;
    return false;
}

u8* gsp_gpu_range(const char* what, u32 address, u64 length) {
    // One command could otherwise write gigabytes anywhere in the game's
    // space (its code too): the handheld's GPU reaches only its own windows.
    if (!gsp_gpu_reaches(address, length)) {
        const int n = g_range_lines.fetch_add(1, std::memory_order_relaxed);
        if (n < range_line_limit)
            gsp_printf("gsp: %s of %llx bytes at %08x lies outside what the GPU reaches (VRAM and FCRAM), refused%s\n",
                       what, static_cast<unsigned long long>(length), address,
                       n + 1 == range_line_limit ? " (no more of these)" : "");
        return nullptr;
    }
    u8* bytes = guest_mem_range(address, length);
    if (!bytes) gsp_range_refused(what, address, length);
    return bytes;
}

std::atomic<u32> gsp_switch_generation{1};

bool gsp_env_on(const char* name) {
    return plat::env_get(name) != nullptr;
}

u64 gsp_env_number(const char* name, u64 fallback, u64 high) {
    f64 v = 0;
    switch (plat::switch_number(name, 0, f64(high), true, &v)) {
    case plat::SwitchNumber::Read: return u64(v);
    case plat::SwitchNumber::Refused: gsp_switch_refused(name, 0, f64(high)); return fallback;
    case plat::SwitchNumber::Unset: break;
    }
    return fallback;
}

void gsp_switch_refused(const char* name, f64 low, f64 high) {
    gsp_printf("gsp: %s\n", plat::switch_refusal(name, plat::env_get(name), low, high).c_str());
}

bool gsp_reset_for_test() {
    // The GX thread finishes the command or picture it runs; what is only
    // queued is dropped with the shared memory. (Tests also set the GX side's
    // flags by hand, so the queue is not drained.)
    gsp_lock();
    GxState& gx = gx_state();
    for (int pass = 0; gx.outside; pass++) {
        if (pass == 10000) {
            gsp_unlock();
            gsp_printf("gsp: the GX thread did not finish its command, so the GSP is not started over\n");
            return false;
        }
        gsp_cond_wait(gx.gx_done, 1000000);
    }
    gx.busy = false;
    gx.pending = false;
    gx.spin_deadline = 0;
    gx.pictures_begun = gx.pictures_done = gx.pictures_asked;
    gx.picture_moment = 0;
    S.shared_memory = nullptr;
    S.registered = 0;
    for (KernelObject*& e : S.events) e = nullptr;
    for (ScreenInfo& s : S.screens) s = ScreenInfo{};
    S.lcd_regs_changed = false;
    if (S.shadow) std::memset(S.shadow, 0, sizeof(u32) * gsp_reg_words);
    S.irq_hold = 0;
    S.nheld = 0;
    for (int& h : S.held) h = 0;
    S.host = GspHostCalls{no_opengl, bottom_screen_shown, fill_value_unchanged, no_stereo, loop_at_60};
    g_range_lines.store(0);
    g_held_twice_lines = 0;
    gx_drop_copies();
    gx.trigger_ns = 0;
    gx.last_irq_ns = 0;
    gsp_unlock();
    gsp_switch_generation.fetch_add(1);
    gsp_vblank_test_reset();
    gsp_stats_test_reset();
    return true;
}

void gsp_set_host_calls(const GspHostCalls& calls) {
    Locked lock;
    S.host.video_uses_opengl = calls.video_uses_opengl ? calls.video_uses_opengl : no_opengl;
    S.host.bottom_screen_wanted = calls.bottom_screen_wanted ? calls.bottom_screen_wanted : bottom_screen_shown;
    S.host.fill_value = calls.fill_value ? calls.fill_value : fill_value_unchanged;
    S.host.video_stereo_mode = calls.video_stereo_mode ? calls.video_stereo_mode : no_stereo;
    S.host.loop_figures = calls.loop_figures ? calls.loop_figures : loop_at_60;
}

const GspHostCalls& gsp_host() {
    return S.host;
}

// ---- The shared memory and the interrupts

u8* gsp_shared_memory(u32* address) {
    if (!S.shared_memory) return nullptr;
    // MapMemoryBlock moves the block under the kernel lock.
    kernel_lock();
    u32 a = S.shared_memory->address;
    kernel_unlock();
    if (address) *address = a;
    return a ? guest_mem_range(a, gsp_shared_size) : nullptr;
}

int gsp_registered_threads() {
    return S.registered;
}

ScreenInfo* gsp_screens() {
    return S.screens;
}

bool& gsp_lcd_regs_changed() {
    return S.lcd_regs_changed;
}

const u32* gsp_reg_shadow() {
    return S.shadow;
}

// ---- What the save state and the hang lines reach

KernelObject*& gsp_shared_object() {
    return S.shared_memory;
}

int& gsp_registered() {
    return S.registered;
}

KernelObject** gsp_events() {
    return S.events;
}

u32* gsp_reg_shadow_cleared() {
    if (!S.shadow) S.shadow = new (std::nothrow) u32[gsp_reg_words]();
    if (S.shadow) std::memset(S.shadow, 0, sizeof(u32) * gsp_reg_words);
    return S.shadow;
}

void gsp_irq_hold_clear() {
    S.irq_hold = 0;
    S.nheld = 0;
}

GspPeek gsp_peek() {
    // Read while another thread may hold the lock (a hang): each word alone.
    GspPeek p{};
    p.irq_hold = __atomic_load_n(&S.irq_hold, __ATOMIC_RELAXED);
    p.nheld = __atomic_load_n(&S.nheld, __ATOMIC_RELAXED);
    p.registered = std::min(__atomic_load_n(&S.registered, __ATOMIC_RELAXED), gsp_thread_limit);
    for (int i = 0; i < gsp_thread_limit; i++) p.events[i] = __atomic_load_n(&S.events[i], __ATOMIC_RELAXED);
    if (KernelObject* block = __atomic_load_n(&S.shared_memory, __ATOMIC_RELAXED)) {
        const u32 at = __atomic_load_n(&block->address, __ATOMIC_RELAXED);
        p.shared = at ? guest_mem_range(at, gsp_shared_size) : nullptr;
    }
    return p;
}

void gsp_raise_irq(int id) {
    u8* shared = gsp_shared_memory();
    if (!shared) return;
    for (int i = 0; i < S.registered; i++) {
        u8* queue = shared + gsp_irq_queue_bytes * u32(i);
        u32* header = reinterpret_cast<u32*>(queue);
        // The game's threads take entries out by changing the header
        // themselves, without the lock: only a compare-and-swap may change it.
        u32 h = __atomic_load_n(header, __ATOMIC_SEQ_CST);
        for (;;) {
            // Both bytes come from the game: neither ever indexes the ring raw.
            u32 index = (h & 0xFF) % gsp_irq_queue_entries;
            u32 n = (h >> 8) & 0xFF;
            u32 want;
            if (n < gsp_irq_queue_entries) {
                queue[gsp_irq_entries_offset + (index + n) % gsp_irq_queue_entries] = u8(id);
                want = (h & ~0xFF00u) | (n + 1) << 8;
            } else {
                want = h | gsp_irq_missed_flag;
            }
            if (__atomic_compare_exchange_n(header, &h, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
        }
        if (S.events[i]) kernel_signal_event(S.events[i]);
    }
}

void gsp_irq(int id) {
    if (S.irq_hold == 0) {
        kernel_evtrace(evtrace_irq, u32(id), 0);
        gsp_raise_irq(id);
        return;
    }
    bool already = std::find(S.held, S.held + S.nheld, id) != S.held + S.nheld;
    // A VBlank held twice is still one VBlank.
    if (already && (id == gsp_irq_vblank_top || id == gsp_irq_vblank_bottom)) return;
    if (already && g_held_twice_lines < held_twice_line_limit) {
        g_held_twice_lines++;
        gsp_printf("gsp: interrupt %d twice in one held batch (both delivered)\n", id);
    }
    if (S.nheld < held_irq_limit) S.held[S.nheld++] = id;
}

void gsp_irq_hold_begin() {
    S.irq_hold++;
}

void gsp_irq_hold_end() {
    if (--S.irq_hold > 0 || S.nheld == 0) return;
    for (int i = 0; i < S.nheld; i++) {
        kernel_evtrace(evtrace_irq, u32(S.held[i]), 0);
        gsp_raise_irq(S.held[i]);
    }
    S.nheld = 0;
}

int gsp_irq_hold_depth() {
    return S.irq_hold;
}

// ---- The commands

u32 gsp_write_hw_regs(u32 offset, u32 size, u32 data_address, bool with_mask, u32 mask_address) {
    Locked lock;
    const char* name = with_mask ? "WriteHWRegsWithMask" : "WriteHWRegs";
    const u8* data = nullptr;
    const u8* mask = nullptr;
    if (size > 3) {
        data = guest_mem_range(data_address, size);
        if (!data) return gsp_range_refused(name, data_address, size);
        if (with_mask) {
            mask = guest_mem_range(mask_address, size);
            if (!mask) return gsp_range_refused(name, mask_address, size);
        }
    }
    if (!S.shadow) {
        S.shadow = new (std::nothrow) u32[gsp_reg_words]();
        if (!S.shadow) {
            gsp_printf("gsp: no memory for the GPU register shadow: %s ignored\n", name);
            return kernel_result_ok;
        }
    }
    u32 n = words_stored(offset, size);
    for (u32 k = 0; k < n; k++) {
        u32 i = (offset + 4 * k) / 4;
        u32 v = get32(data + 4 * k);
        S.shadow[i] = mask ? (S.shadow[i] & ~get32(mask + 4 * k)) | (v & get32(mask + 4 * k)) : v;
    }
    if (offset >= gsp_lcd_regs_first && offset <= gsp_lcd_regs_last) S.lcd_regs_changed = true;
    u32 first = data ? get32(data) : 0;
    kernel_trace("gsp: WriteHWRegs%s %06x size=%x first=%08x", with_mask ? "WithMask" : "", offset, size, first);
    if (screen_log() && offset < 0x400000)
        gsp_printf("gsp: WriteHWRegs%s %06x size %x: %08x\n", with_mask ? "WithMask" : "", offset, size, first);
    return kernel_result_ok;
}

u32 gsp_read_hw_regs(u32 offset, u32 size, u32 destination) {
    Locked lock;
    if (destination == 0 || size < 4) return kernel_result_ok;
    u8* out = guest_mem_range(destination, size);
    if (!out) return gsp_range_refused("ReadHWRegs", destination, size);
    for (u32 k = 0; k < size / 4; k++) {
        u64 at = u64(offset) + 4 * u64(k);
        put32(out + 4 * k, S.shadow && at <= gsp_reg_limit ? S.shadow[at / 4] : 0);
    }
    return kernel_result_ok;
}

void gsp_set_buffer(u32 screen, u32 left, u32 right, u32 stride, u32 format) {
    Locked lock;
    // Only the top screen shows two eyes.
    S.screens[screen & 1] = {left, stride, format & 7, 1, (screen & 1) == 0 && (format & 0x20) ? right : 0};
}

u32 gsp_flush_data_cache(u32 address, u32 size) {
    Locked lock;
    if (!guest_mem_range(address, size)) return gsp_range_refused("FlushDataCache", address, size);
    if (list_log()) gsp_printf("gsp: FlushDataCache %08x size %x\n", address, size);
    if (size) guest_mem_mark_written(address, u32(std::min<u64>(u64(address) + size, 0xFFFFFFFFu)));
    return kernel_result_ok;
}

GspRelayQueue gsp_register_interrupt_relay_queue(u32 flags, u32 event_handle) {
    Locked lock;
    GspRelayQueue q{};
    if (!S.shared_memory) {
        KernelObject* block = kernel_object_new(kernel_kind_shmem);
        block->size = gsp_shared_size;
        S.shared_memory = block;
        q.first = relay_queue_first;
    }
    // Indices are never given back: from the fifth registration on the last
    // queue is handed out again and its event replaced.
    int index = std::min(S.registered, gsp_thread_limit - 1);
    S.registered = std::min(S.registered + 1, gsp_thread_limit);
    KernelObject* event = kernel_handle_object(event_handle);
    S.events[index] = event;
    kernel_trace("gsp: RegisterInterruptRelayQueue flags=%x event=%x (%s) -> thread %d", flags, event_handle,
                 event ? "ok" : "BAD HANDLE", index);
    q.thread = u32(index);
    q.handle = kernel_handle_insert(S.shared_memory);
    kernel_lock();
    S.shared_memory->refs++;
    kernel_unlock();
    return q;
}

void gsp_service(GuestThread*, u32* command_buffer, KernelObject*) {
    u32 id = command_buffer[0] >> 16;
    for (const CommandRow& row : command_table) {
        if (row.id == id) {
            row.shim(command_buffer);
            return;
        }
    }
    gsp_printf("svc: unhandled gsp::Gpu command %08x (replying success)\n", command_buffer[0]);
    reply(command_buffer, id, kernel_result_ok);
}
