/*
 * Drives the GSP and its GX queues from tests as a game would, writing requests, queue headers and
 * commands straight into guest memory. A test calls record() to put the recorder in as executor,
 * queues commands with gx_put or gx_enqueue, then waits on the recorder's counters and reads back
 * copies with ran(). Commands may execute on another thread than the test's, so everything the
 * recorder shares sits behind g_mutex, with g_cond announcing changes. Queue headers are read and
 * changed atomically because the GX side works on them too.
 */
#include "gsp_test_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "gpu/gsp/gsp.h"
#include "gpu/gsp/gx_exec.h"
#include "gpu/pica/pica_list.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "guest/services/service.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace gspt {

namespace {

constexpr u32 enqueue_args = 0x00380000;  // the hook's r0 word and r1 command

std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<Ran> g_ran;
// With g_hold set, commands wait in the recorder until g_released, which then stays true until the
// next record().
bool g_hold = false;
bool g_released = false;
size_t g_entered = 0;

// Takes the list bytes and the interrupt queue before any hold, so they show the state at the
// command's arrival.
GxIrqPair recorder(const GxCommand& command, std::unique_ptr<u8[]> copy) {
    Ran r{command, copy != nullptr, {}, plat::thread_id(), irq_ids(0)};
    if (gx_command_id(command) == gx_cmd_list) {
        const u8* from = copy ? copy.get() : guest_mem_range(command.words[1], command.words[2]);
        if (from) r.bytes.assign(from, from + command.words[2]);
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    g_entered++;
    g_cond.notify_all();
    g_cond.wait(lock, [] { return !g_hold || g_released; });
    // Appended before gx_execute below: wait_ran can return while the command's interrupts are
    // still to come.
    g_ran.push_back(r);
    g_cond.notify_all();
    // Unlocked first, so that a test can use ran() or release() while the command executes.
    lock.unlock();
    // The command runs as it would without the recorder, for its interrupts.
    return gx_execute(command, std::move(copy));
}

}  // namespace

const u32* gsp_send(svct::Client& c, const std::vector<u32>& words) {
    auto* cmd = reinterpret_cast<u32*>(guest_mem_range(c.tls() + 0x80, 64 * 4));
    // The filler makes words the service left unwritten stand out in the reply.
    for (int i = 0; i < 64; i++) cmd[i] = 0xCCCCCCCC;
    for (size_t i = 0; i < words.size() && i < 64; i++) cmd[i] = words[i];
    gsp_service(c.thread(), cmd, nullptr);
    return cmd;
}

u32 new_event() {
    return ksvc::call(0x17, {0, 0}).r[1];
}

bool signaled(u32 event) {
    kernel_lock();
    bool on = kernel_handle_object(event)->signaled != 0;
    kernel_unlock();
    return on;
}

const u32* register_queue(svct::Client& c, u32 event) {
    // Header 0x00130042 is command 0x13 with one normal word (the 1) and two translated ones
    // (descriptor and event).
    return c.send("gsp::Gpu", {0x00130042, 1, handle_descriptor, event});
}

void map_shared(u32 handle) {
    // A failed ASSERT leaves only this helper; the caller carries on.
    ASSERT_EQ(ksvc::call(0x1F, {handle, shared_at, 3, 0x10000000}).r[0], 0u);
}

u32 irq_header(int thread) {
    return __atomic_load_n(reinterpret_cast<u32*>(guest_mem_range(shared_at + 0x40 * u32(thread), 4)),
                           __ATOMIC_SEQ_CST);
}

void set_irq_header(int thread, u32 header) {
    __atomic_store_n(reinterpret_cast<u32*>(guest_mem_range(shared_at + 0x40 * u32(thread), 4)), header,
                     __ATOMIC_SEQ_CST);
}

// The header's low byte is the start index, the next one the count. The 52 one-byte slots from
// 0x0C fill the 0x40-byte block, so index 50 with count 3 reads slots 50, 51 and 0.
std::vector<int> irq_ids(int thread) {
    u32 h = irq_header(thread);
    const u8* q = guest_mem_range(shared_at + 0x40 * u32(thread), 0x40);
    std::vector<int> ids;
    for (u32 i = 0; i < ((h >> 8) & 0xFF) && i < 52; i++) ids.push_back(q[0x0C + ((h & 0xFF) + i) % 52]);
    return ids;
}

u32 gx_queue_address(int thread) {
    return shared_at + 0x800 + 0x200 * u32(thread);
}

u32 gx_header(int thread) {
    return __atomic_load_n(reinterpret_cast<u32*>(guest_mem_range(gx_queue_address(thread), 4)), __ATOMIC_SEQ_CST);
}

void set_gx_header(int thread, u32 header) {
    __atomic_store_n(reinterpret_cast<u32*>(guest_mem_range(gx_queue_address(thread), 4)), header, __ATOMIC_SEQ_CST);
}

void gx_put(int thread, const GxCommand& command) {
    u32* header = reinterpret_cast<u32*>(guest_mem_range(gx_queue_address(thread), 4));
    u32 h = __atomic_load_n(header, __ATOMIC_SEQ_CST);
    // Index 14 with count 2 gives 16 % 15, slot 1. With 15 already queued this is the oldest
    // command's slot, so callers must stay below that.
    u32 slot = ((h & 0xFF) + ((h >> 8) & 0xFF)) % 15;
    // Copied before the count goes up, since the count is what makes the command visible to the GX
    // side.
    std::memcpy(guest_mem_range(gx_queue_address(thread) + 0x20 + 32 * slot, 32), &command, 32);
    // The GX side may take commands out meanwhile: only the count is added.
    while (!__atomic_compare_exchange_n(header, &h, h + 0x100, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

void gx_enqueue(int thread, const GxCommand& command) {
    svct::write32(enqueue_args, gx_queue_address(thread));
    std::memcpy(guest_mem_range(enqueue_args + 0x20, 32), &command, 32);
    CpuContext ctx{};
    ctx.r[0] = enqueue_args;
    ctx.r[1] = enqueue_args + 0x20;
    // The hook runs while the command is not yet in the queue; gx_put adds it afterwards.
    gx_enqueue_hook(&ctx);
    gx_put(thread, command);
}

GxCommand list_command(u32 address, u32 size) {
    return command_of(gx_cmd_list, address, size);
}

// Each unit covers 0x100 bytes with value 0; a start of 0 leaves that unit's end at 0 as well.
GxCommand fill_command(u32 start1, u32 start2) {
    GxCommand c{};
    c.words[0] = gx_cmd_fill;
    c.words[1] = start1;
    c.words[3] = start1 ? start1 + 0x100 : 0;
    c.words[4] = start2;
    c.words[6] = start2 ? start2 + 0x100 : 0;
    return c;
}

GxCommand command_of(u32 id, u32 word1, u32 word2) {
    GxCommand c{};
    c.words[0] = id;
    c.words[1] = word1;
    c.words[2] = word2;
    return c;
}

void record(bool hold_next) {
    {
        // The counters restart here, so wait_entered and wait_ran count from the latest record().
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ran.clear();
        g_hold = hold_next;
        g_released = false;
        g_entered = 0;
    }
    gx_set_executor(recorder);
}

std::vector<Ran> ran() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_ran;
}

size_t ran_count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_ran.size();
}

bool wait_entered(size_t n, double seconds) {
    std::unique_lock<std::mutex> lock(g_mutex);
    // Gives false when the time runs out first; commands that entered before the call count too.
    return g_cond.wait_for(lock, std::chrono::duration<double>(seconds), [n] { return g_entered >= n; });
}

bool wait_ran(size_t n, double seconds) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cond.wait_for(lock, std::chrono::duration<double>(seconds), [n] { return g_ran.size() >= n; });
}

void release() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_released = true;
    g_cond.notify_all();
}

void GspKernel::SetUp() {
    // The switches the tests set are gone before the GSP reads its again.
    for (const char* name : {"VXN_GX_MAXLAG", "VXN_GX_STATS", "VXN_GX_TIMELINE", "VXN_HANG_DUMP", "VXN_HITCH",
                             "VXN_LAND_AFTER_VBLANK", "VXN_TRACE_WINDOW", "VXN_VK_NO_VBLANK_WB", "VXN_GXDUMP",
                             "VXN_GX_FILL_IRQ2", "VXN_GX_NO_SNAPSHOT", "VXN_PICA_LISTLOG"})
        plat::env_unset(name);
    // The test before may have left the recorder holding a command.
    release();
    gx_set_executor(nullptr);
    // The GSP first: it holds the kernel objects and guest memory of the
    // test before, which the kernel's reset then takes away.
    ASSERT_TRUE(gsp_reset_for_test());
    pica_list_test_reset();  // the lists the GX side ran, their numbers and lines
    ksvc::OnHostClock::SetUp();
    ASSERT_EQ(service_set_handler("gsp::Gpu", gsp_service), 0);
}

void Gsp::SetUp() {
    GspKernel::SetUp();
    add_queue();
    // Needs the handle that add_queue took from the registration's reply.
    map_shared(shared_handle);
}

u32 Gsp::add_queue() {
    events.push_back(new_event());
    const u32* r = register_queue(client, events.back());
    // Only the first registration's handle is kept, as the queues share one block.
    if (!shared_handle) shared_handle = r[4];
    return r[2];
}

}  // namespace gspt
