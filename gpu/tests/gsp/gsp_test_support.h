// The GSP's tests: the kernel started on the host's clock, a game thread's
// command buffer for gsp::Gpu, interrupt relay queues with their events, the
// shared memory mapped where a game maps it, and a recorder in place of the
// GX command executor.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "gpu/gsp/gx.h"
#include "kernel_svc_support.h"
#include "services/service_client.h"

namespace gspt {

constexpr u32 shared_at = 0x10002000;  // where the games map the block
constexpr u32 handle_descriptor = 0x04000000;

// The request's words in the client's command buffer, handed to gsp::Gpu:
// the buffer then holds the reply.
const u32* gsp_send(svct::Client& c, const std::vector<u32>& words);

// A new one-shot event's handle.
u32 new_event();
// The event's signaled flag (read under the kernel lock).
bool signaled(u32 event);
// RegisterInterruptRelayQueue through gsp::Gpu with that event.
const u32* register_queue(svct::Client& c, u32 event);
// MapMemoryBlock of the block at shared_at.
void map_shared(u32 handle);

// The interrupt queue of a thread: its header and its ring.
u32 irq_header(int thread);
void set_irq_header(int thread, u32 header);
// The ids queued (count from the header, starting at its index).
std::vector<int> irq_ids(int thread);

// The GX queue of a thread in the mapped block.
u32 gx_queue_address(int thread);
u32 gx_header(int thread);
void set_gx_header(int thread, u32 header);
// Puts the command where the game's enqueue puts it (slot index + count) and
// counts it, as the game does after the hook.
void gx_put(int thread, const GxCommand& command);
// The same through the enqueue hook first, as the game's enqueue function
// runs it (the queue's address in a word at r0, the command at r1).
void gx_enqueue(int thread, const GxCommand& command);

GxCommand list_command(u32 address, u32 size);
GxCommand fill_command(u32 start1, u32 start2);
GxCommand command_of(u32 id, u32 word1 = 0, u32 word2 = 0);

// What the recorder saw of each command, in order.
struct Ran {
    GxCommand command;
    bool had_copy;
    std::vector<u8> bytes;         // the copy's, or guest memory's when there was none
    u32 host_thread;               // plat::thread_id()
    std::vector<int> queued_irqs;  // thread 0's interrupt queue while the command ran
};
// Puts the recorder in as the executor (it then runs gx_execute for the
// interrupts); hold_next makes each command wait until release().
void record(bool hold_next = false);
std::vector<Ran> ran();
size_t ran_count();
// Waits (up to the seconds) until that many commands have run.
bool wait_ran(size_t n, double seconds = 30);
// Waits until that many commands have reached the recorder (held or not).
bool wait_entered(size_t n, double seconds = 30);
void release();

// The kernel with gsp::Gpu's handler in the service table, as the start-up
// puts it there.
class GspKernel : public ksvc::OnHostClock {
protected:
    void SetUp() override;
};

// The same with one registered queue with its event, mapped.
class Gsp : public GspKernel {
protected:
    void SetUp() override;
    // Registers another queue with a new event: its index.
    u32 add_queue();
    svct::Client client;
    std::vector<u32> events;
    u32 shared_handle = 0;
};

}  // namespace gspt
