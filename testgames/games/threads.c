/* Two threads pass work between them. The main thread takes a page of heap,
   makes two one-shot events and a mutex and starts a more urgent worker;
   for each job it puts a number into a word the mutex guards and signals
   the first event, and the worker, woken by it, writes its answer into the
   heap page and signals the second. At the end the main thread waits for
   the worker to finish, writes its own summary after the answers, prints
   "threads <sum> <jobs the worker did>" and ends the process itself.

   The heap page (the address ControlMemory gave, 0x08000000 on a fresh
   kernel): word 0 the marker, words 1 to 8 the answers, word 9 the jobs the
   worker did, word 10 the sum of the answers as the main thread read them. */
#include "tg.h"

enum {
    jobs = 8,
    heap_size = 0x1000,
    commit = 3,
    read_write = 3,
    one_shot = 0,
    worker_priority = 0x2F, /* more urgent than the main thread's 0x30 */
    default_processor = -2,
};

#define DONE_MARKER 0x7D0E7D0Eu

static uint8_t worker_stack[0x1000] __attribute__((aligned(8)));
static tg_handle work_ready, work_done, guard;
static volatile uint32_t job; /* guarded by the mutex */

static uint32_t work(uint32_t n) {
    return n * n + 3 * n + 1;
}

static void __attribute__((noreturn)) fail(const char* what) {
    tg_print(what);
    tg_exit_process();
}

static void worker(uint32_t argument) {
    volatile uint32_t* heap = (volatile uint32_t*)argument;
    for (uint32_t i = 0; i < jobs; i++) {
        if (tg_wait_synchronization1(work_ready, -1)) fail("threads: the worker's wait failed");
        if (tg_wait_synchronization1(guard, -1)) fail("threads: the worker could not lock");
        heap[1 + i] = work(job);
        heap[1 + jobs] += 1;
        tg_release_mutex(guard);
        tg_signal_event(work_done);
    }
    tg_exit_thread();
}

int main(void) {
    uint32_t address = 0;
    if (tg_control_memory(&address, 0, 0, heap_size, commit, read_write) || !address) fail("threads: no heap");
    volatile uint32_t* heap = (volatile uint32_t*)address;
    if (tg_create_event(&work_ready, one_shot) || tg_create_event(&work_done, one_shot) || tg_create_mutex(&guard, 0))
        fail("threads: no objects");
    tg_handle thread = 0;
    if (tg_create_thread(&thread, worker, address, worker_stack + sizeof worker_stack, worker_priority,
                         default_processor))
        fail("threads: no worker");
    for (uint32_t i = 0; i < jobs; i++) {
        if (tg_wait_synchronization1(guard, -1)) fail("threads: the main thread could not lock");
        job = 10 + i;
        tg_release_mutex(guard);
        tg_signal_event(work_ready);
        if (tg_wait_synchronization1(work_done, -1)) fail("threads: the main thread's wait failed");
    }
    if (tg_wait_synchronization1(thread, -1)) fail("threads: the worker did not end");
    uint32_t sum = 0;
    for (uint32_t i = 0; i < jobs; i++) sum += heap[1 + i];
    heap[2 + jobs] = sum;
    heap[0] = DONE_MARKER;
    char line[40];
    char* end = tg_hex32(tg_append(line, "threads "), sum);
    tg_hex32(tg_append(end, " "), heap[1 + jobs]);
    tg_print(line);
    tg_exit_process();
}
