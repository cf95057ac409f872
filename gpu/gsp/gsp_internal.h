// What the GSP's files share: the lock's mutex and its condition waits, the
// mapped shared memory, the interrupt hold that a trigger keeps while it runs
// the GX queue, and the module's message function.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "gpu/gsp/gsp.h"
#include "platform/types.h"

// The mutex behind gsp_lock; condition waits of the GX side use it.
std::mutex& gsp_mutex();
// With the GSP lock held: waits on the condition for at most ns (negative:
// no limit) and notes the caller as the holder again. True when the time ran
// out. A wait may end early: callers look again at what they wait for.
bool gsp_cond_wait(std::condition_variable& cond, i64 ns);

// With the GSP lock held: the host address of the shared memory and its
// guest address in *address, or none while the game has not mapped it.
u8* gsp_shared_memory(u32* address = nullptr);
// With the GSP lock held: the interrupt relay queues handed out (0 to 4).
int gsp_registered_threads();

// With the GSP lock held: interrupts are held from the first begin to the
// last end, then raised in the order they came.
void gsp_irq_hold_begin();
void gsp_irq_hold_end();
int gsp_irq_hold_depth();

// With the GSP lock held: the screens' frame-buffer records (0 top, 1
// bottom), whether the game wrote the LCD registers since the last entry was
// taken, and the register shadow (null before the first register write).
ScreenInfo* gsp_screens();
bool& gsp_lcd_regs_changed();
const u32* gsp_reg_shadow();
// The frame-limited game thread's waits for the GSP lock (ns, only ever
// added to; nothing adds while no such thread is known).
extern std::atomic<u64> gsp_lock_wait_ns;
// With the GSP lock held, at each top-screen entry taken at now_ns (the
// VBlank's clock): the frame accounting of the game's frames.
void gsp_frame_account(i64 now_ns);

// With the GSP lock held, for the save state: the shared-memory object, the
// interrupt relay queues handed out, their events (gsp_thread_limit), the
// register shadow made if missing and cleared (null without memory), and
// the interrupt hold ended without raising what it held.
KernelObject*& gsp_shared_object();
int& gsp_registered();
KernelObject** gsp_events();
u32* gsp_reg_shadow_cleared();
void gsp_irq_hold_clear();

// With the GSP lock held: a loaded state's VBlank, held back or not.
void gsp_vblank_restore_held(bool held);
// What the hang lines show, read without the GSP lock.
struct GspPeek {
    int irq_hold, nheld, registered;
    KernelObject* events[gsp_thread_limit];
    u8* shared;  // the mapped shared memory, none
};
GspPeek gsp_peek();
// The VBlank's clock (ns), and when the last VBlank was given (0 none).
i64 gsp_vblank_now();
i64 gsp_vblank_last_given();

// The calls registered at start-up, every entry set.
const GspHostCalls& gsp_host();

// The GSP's messages: one line each on standard error.
void gsp_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A game-given range that leaves guest memory: one line (the first few
// times) and the result the game gets.
u32 gsp_range_refused(const char* what, u32 address, u64 length);
// What the GPU reaches, as guest addresses: the ranges pica_pa_to_va maps
// (VRAM with the runtime's own areas after it, and FCRAM's linear part).
struct GspGpuWindow {
    u32 address;
    u32 size;
};
constexpr GspGpuWindow gsp_gpu_windows[] = {{0x1F000000, 0x00E20000}, {0x14000000, 0x08000000}};
// Whether a GX command's range lies whole inside one window (an empty one:
// its address does).
bool gsp_gpu_reaches(u32 address, u64 length);
// A GX command's range in guest memory, or null after its refusal's line
// (the first few times): outside what the GPU reaches, or outside guest memory.
u8* gsp_gpu_range(const char* what, u32 address, u64 length);
// An environment switch, read when asked (callers keep the answer in a static).
bool gsp_env_on(const char* name);
// A whole number from the environment (decimal or 0x..) from 0 to high, else
// fallback; a value it refuses (negative, too large, no number) is said in a
// line (callers keep the answer in a static, so once).
u64 gsp_env_number(const char* name, u64 fallback, u64 high = 0xFFFFFFFF);
// The line of a numeric switch's refused value.
void gsp_switch_refused(const char* name, f64 low, f64 high);

// Raised by gsp_reset_for_test: every switch below is read again at its
// next use.
extern std::atomic<u32> gsp_switch_generation;

// A switch read at its first use (and again after a test reset); any
// thread may ask, a second reader only reads the same value again.
class GspEnvNumber {
public:
    GspEnvNumber(const char* name, u64 fallback, u64 high = 0xFFFFFFFF)
        : name_(name), fallback_(fallback), high_(high) {}
    u64 get() {
        const u32 g = gsp_switch_generation.load(std::memory_order_acquire);
        if (read_.load(std::memory_order_acquire) != g) {
            value_.store(gsp_env_number(name_, fallback_, high_), std::memory_order_relaxed);
            read_.store(g, std::memory_order_release);
        }
        return value_.load(std::memory_order_relaxed);
    }

private:
    const char* name_;
    u64 fallback_;
    u64 high_;
    std::atomic<u32> read_{0};  // the generation read, 0 for none
    std::atomic<u64> value_{0};
};
class GspEnvFlag {
public:
    explicit GspEnvFlag(const char* name) : name_(name) {}
    bool on() {
        const u32 g = gsp_switch_generation.load(std::memory_order_acquire);
        if (read_.load(std::memory_order_acquire) != g) {
            on_.store(gsp_env_on(name_), std::memory_order_relaxed);
            read_.store(g, std::memory_order_release);
        }
        return on_.load(std::memory_order_relaxed);
    }

private:
    const char* name_;
    std::atomic<u32> read_{0};
    std::atomic<bool> on_{false};
};
