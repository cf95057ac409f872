// Four guest threads queue GX commands through the enqueue hook, trigger
// them and take their interrupts out of their queues, while the GX thread
// runs the large lists and the small batches run inline or are waited for.
// Every command must run once, in its thread's order, one at a time, from
// the copy made when it was queued; ThreadSanitizer watches the locking of
// the queues, the copies and the interrupt queues.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gx.h"
#include "gpu/gsp/gx_exec.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/kernel/kernel.h"
#include "guest/services/service.h"
#include "kernel_fixture.h"

namespace {

constexpr int producers = 4;
constexpr u32 per_thread = 200;
constexpr u32 shared_at = 0x10002000;
constexpr u32 list_area = 0x16000000;  // + 0x100000 a thread, + 0x10000 a ring slot
constexpr u32 args_area = 0x01F00000;  // the hook's arguments, 0x100 a thread
constexpr u32 small_list = 0x40;
constexpr u32 large_list = 0x10000;  // above the inline limit: the GX thread's
constexpr u32 svc_nothing = 0x0E;    // SetThreadAffinityMask: changes nothing

struct Producer {
    GuestThread* thread = nullptr;
    u32 next = 0;  // commands queued
    u32 popped = 0;
    u32 bad_ids = 0;
};

struct Stress {
    Producer p[producers];
    int index_of_slot[kernel_thread_limit] = {};
    // The executor's view, under its mutex.
    std::mutex mutex;
    u32 expected[producers] = {};
    u32 ran = 0;
    u32 out_of_order = 0;
    u32 missing_copies = 0;
    u32 bad_copies = 0;
    std::atomic<int> running{0};
    std::atomic<bool> two_at_once{false};
};
Stress* g;  // never freed: after a failure threads may still reach it

u32* word_at(u32 address) {
    return reinterpret_cast<u32*>(guest_mem_range(address, 4));
}

u32 gx_queue(int i) {
    return shared_at + 0x800 + 0x200 * u32(i);
}

u32 list_address(int i, u32 slot) {
    return list_area + 0x100000 * u32(i) + 0x10000 * slot;
}

void write_pattern(u32 address, u32 size, u32 tag) {
    u8* p = guest_mem_range(address, size);
    std::memset(p, u8(tag), size);
    std::memcpy(p, &tag, 4);
}

bool pattern_ok(const u8* p, u32 size, u32 tag) {
    u32 head;
    std::memcpy(&head, p, 4);
    if (head != tag || p[size - 1] != u8(tag)) return false;
    for (u32 i = 4; i < small_list; i++)
        if (p[i] != u8(tag)) return false;
    return true;
}

GxIrqPair executor(const GxCommand& c, std::unique_ptr<u8[]> copy) {
    if (g->running.fetch_add(1) != 0) g->two_at_once = true;
    u32 tag = c.words[7];
    int i = int(tag >> 16);
    u32 n = tag & 0xFFFF;
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        if (i >= producers || n != g->expected[i])
            g->out_of_order++;
        else
            g->expected[i] = n + 1;
        g->ran++;
        if (gx_command_id(c) == gx_cmd_list) {
            if (!copy)
                g->missing_copies++;
            else if (!pattern_ok(copy.get(), c.words[2], tag))
                g->bad_copies++;
        }
    }
    // A large list keeps the GX thread busy for a moment.
    if (c.words[2] == large_list) std::this_thread::yield();
    g->running.fetch_sub(1);
    return gx_execute(c, std::move(copy));
}

// The game's side of its interrupt queue: entries out by compare-and-swap.
void pop_interrupts(int i, Producer& p) {
    u32* header = word_at(shared_at + 0x40 * u32(i));
    const u8* ring = guest_mem_range(shared_at + 0x40 * u32(i) + 0x0C, 52);
    u32 h = __atomic_load_n(header, __ATOMIC_SEQ_CST);
    while ((h >> 8) & 0xFF) {
        u32 index = (h & 0xFF) % 52, n = (h >> 8) & 0xFF;
        u8 id = ring[index];
        u32 want = (h & 0xFFFF0000) | (n - 1) << 8 | (index + 1) % 52;
        if (__atomic_compare_exchange_n(header, &h, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            p.popped++;
            if (id != gsp_irq_list && id != gsp_irq_fill0 && id != gsp_irq_dma) p.bad_ids++;
        }
    }
}

void trigger(GuestThread* t) {
    auto* cmd = reinterpret_cast<u32*>(guest_mem_range(t->context.tpidruro + 0x80, 64 * 4));
    cmd[0] = 0x000C0000;
    gsp_service(t, cmd, nullptr);
}

GxCommand command_for(int i, u32 n, u32 slot) {
    GxCommand c{};
    u32 kind = n % 4;
    if (kind == 3) {
        c.words[0] = n % 8 == 3 ? gx_cmd_dma : gx_cmd_fill;
        c.words[1] = list_address(i, 0);
    } else {
        c.words[0] = gx_cmd_list;
        c.words[1] = list_address(i, slot);
        c.words[2] = kind == 0 ? large_list : small_list;
    }
    c.words[7] = u32(i) << 16 | n;
    return c;
}

// Before every entry of the loop the guest threads run: one step of the
// test game's work, then the loop makes one svc (or ends).
void step(CpuContext* ctx) {
    GuestThread* t = kernel_current_thread();
    int i = g->index_of_slot[t->slot];
    Producer& p = g->p[i];
    pop_interrupts(i, p);
    if (p.next == per_thread) {
        ctx->r[0] = 0;
        return;
    }
    ctx->r[0] = 1;
    ctx->r[1] = svc_nothing;

    u32* header = word_at(gx_queue(i));
    u32 h = __atomic_load_n(header, __ATOMIC_SEQ_CST);
    if (((h >> 8) & 0xFF) >= 15) {
        trigger(t);
        return;
    }
    u32 slot = ((h & 0xFF) + ((h >> 8) & 0xFF)) % 15;
    GxCommand c = command_for(i, p.next, slot);
    if (gx_command_id(c) == gx_cmd_list) write_pattern(c.words[1], c.words[2], c.words[7]);

    // The game's enqueue, with the hook before it.
    u32 args = args_area + 0x100 * u32(i);
    *word_at(args) = gx_queue(i);
    std::memcpy(guest_mem_range(args + 0x20, 32), &c, 32);
    CpuContext hook_ctx{};
    hook_ctx.r[0] = args;
    hook_ctx.r[1] = args + 0x20;
    gx_enqueue_hook(&hook_ctx);
    h = __atomic_load_n(header, __ATOMIC_SEQ_CST);
    u32 count = (h >> 8) & 0xFF;
    if (count >= 15) return;  // still full: again next time
    std::memcpy(guest_mem_range(gx_queue(i) + 0x20 + 32 * (((h & 0xFF) + count) % 15), 32), &c, 32);
    while (!__atomic_compare_exchange_n(header, &h, h + 0x100, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    // The game reuses its buffer at once: the copy is what runs.
    if (gx_command_id(c) == gx_cmd_list) write_pattern(c.words[1], small_list, 0xDEAD0000);
    p.next++;

    if (p.next % 3 == 0 || count + 1 >= 8) trigger(t);
    if (p.next % 5 == 0) {
        // The game's thread waits for something else now and then.
        kernel_blocking_begin("the test game waits");
        std::this_thread::yield();
        kernel_blocking_end();
    }
}

bool all_finished() {
    kernel_lock();
    bool done = true;
    for (const Producer& p : g->p) done = done && p.thread->finished;
    kernel_unlock();
    return done;
}

u32 ran() {
    std::lock_guard<std::mutex> lock(g->mutex);
    return g->ran;
}

}  // namespace

TEST(GxStress, FourGuestThreadsQueueAndTriggerWhileTheGxThreadRuns) {
    ASSERT_EQ(guest_mem_reserve(), 0);
    kernel_init();
    static const u8 any_code[32] = {};
    testing::internal::CaptureStderr();
    int loaded = native_load(KERNEL_FIXTURE_PATH, any_code);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(loaded, 0);
    ASSERT_EQ(service_set_handler("gsp::Gpu", gsp_service), 0);
    g = new Stress;
    gx_set_executor(executor);

    u32 block = 0;
    for (int i = 0; i < producers; i++) {
        KernelObject* event = kernel_object_new(kernel_kind_event);
        GspRelayQueue q = gsp_register_interrupt_relay_queue(1, kernel_handle_insert(event));
        ASSERT_EQ(q.thread, u32(i));
        block = q.handle;
    }
    CpuContext map{};
    map.r[0] = block;
    map.r[1] = shared_at;
    kernel_svc_dispatch(&map, 0x1F, 0);
    ASSERT_EQ(map.r[0], 0u);
    ASSERT_EQ(native_add_hook(kfix::svc_loop, step), 1);

    for (int i = 0; i < producers; i++) {
        kernel_lock();
        GuestThread* t = kernel_thread_new();
        t->priority = 0x30 + i % 2;
        kernel_unlock();
        native_context_init(&t->context, kfix::svc_loop);
        t->context.r[0] = 1;
        t->context.r[1] = svc_nothing;
        t->context.r[13] = 0x08000000 - u32(t->slot) * 0x10000;
        t->context.r[14] = native_stop_marker;
        t->context.tpidruro = kernel_tls_base + u32(t->slot) * kernel_tls_size;
        g->p[i].thread = t;
        g->index_of_slot[t->slot] = i;
    }
    for (const Producer& p : g->p) ASSERT_TRUE(kernel_thread_start(p.thread, false));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!all_finished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(all_finished()) << "a guest thread is stuck";
    // The last commands may not have been triggered yet.
    while (ran() < producers * per_thread && std::chrono::steady_clock::now() < deadline) {
        gx_trigger();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::lock_guard<std::mutex> lock(g->mutex);
    EXPECT_EQ(g->ran, producers * per_thread);
    for (int i = 0; i < producers; i++) EXPECT_EQ(g->expected[i], per_thread) << "thread " << i;
    EXPECT_EQ(g->out_of_order, 0u);
    EXPECT_EQ(g->missing_copies, 0u);
    EXPECT_EQ(g->bad_copies, 0u);
    EXPECT_FALSE(g->two_at_once);
    for (const Producer& p : g->p) {
        EXPECT_GT(p.popped, 0u);
        EXPECT_EQ(p.bad_ids, 0u);
    }
}
