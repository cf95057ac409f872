#include "gpu/pica/pool.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

// Waking a sleeping thread costs tens of microseconds, as long as a whole
// small job; the rasteriser posts one job per triangle. So a worker that
// finished a job watches for the next one this long before it sleeps, and
// a poster watches for the last part this long before it sleeps.
constexpr u64 spin_ns = 50000;

// The posted job's word: its generation in the high half; whether its parts
// may run on any thread (bit 31); and, for such a job, the next part that
// no thread has taken yet (the low 16 bits).
constexpr u64 any_thread_bit = 1u << 31;
constexpr u64 part_mask = 0xFFFF;
static_assert(gpu_pool_limit <= part_mask, "a part number fits its field");

inline u32 generation_of(u64 word) {
    return u32(word >> 32);
}

struct Pool {
    std::mutex mutex;
    std::condition_variable posted;
    std::condition_variable done;
    // Written once, under the mutex, before any worker starts; read without
    // the lock afterwards (ready orders the two).
    int parts = 0;
    std::atomic<bool> ready{false};
    // Stored under the mutex (so that a sleeper's check cannot miss it) and
    // read without it by spinners; the job is published by it. The parts of
    // a job that may run on any thread are taken by exchanging it.
    std::atomic<u64> word{0};
    // Read only by a thread that holds a part of the job (which cannot be
    // replaced before that part is done).
    std::atomic<GpuJob> job{nullptr};
    // Parts 1 to n - 1 not done yet; the last one to finish wakes the
    // poster under the mutex.
    std::atomic<int> remaining{0};
    // The job posted and not joined yet; only the posting thread touches it.
    GpuJob posted_job = nullptr;
    bool posted_any_thread = false;
};

// Never destroyed: the workers wait on its conditions until the process
// ends, and destroying a condition that threads wait on blocks the exit.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

__attribute__((format(printf, 1, 2))) void pool_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// Spins until done() holds or spin_ns have passed; whether it holds. Between
// its rounds it lets the system run another thread that waits for this
// core: on a machine with more busy threads than cores, that is often the
// very worker (or poster) being waited for, and a spinner that kept the
// core would only delay it.
template <typename Done>
bool spin_until(Done done) {
    u64 start = plat::monotonic_ns();
    for (;;) {
        for (int i = 0; i < 64; i++) {
            if (done()) return true;
            plat::cpu_relax();
        }
        if (plat::monotonic_ns() - start > spin_ns) return done();
        plat::thread_yield();
    }
}

// A part of the pool's job is done: the last one wakes the poster.
void finish_part(Pool& p) {
    if (p.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Under the mutex: the poster is either before its check (and sees
        // 0) or asleep (and is woken).
        std::lock_guard<std::mutex> lock(p.mutex);
        p.done.notify_one();
    }
}

// Takes and runs the parts of an any-thread job of that generation that no
// thread has taken yet, until none is left (or the job is another).
void take_parts(Pool& p, u32 generation) {
    u64 w = p.word.load(std::memory_order_acquire);
    for (;;) {
        if (generation_of(w) != generation || !(w & any_thread_bit) || (w & part_mask) >= u64(p.parts)) return;
        if (!p.word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        p.job.load(std::memory_order_relaxed)(int(w & part_mask), p.parts);
        finish_part(p);
        w = p.word.load(std::memory_order_acquire);
    }
}

void worker_entry(void* arg) {
    pica_gpu_worker(int(reinterpret_cast<std::intptr_t>(arg)));
}

// Makes the pool, under its mutex. A worker the system refuses ends the
// pool there: the parts are the threads that did start, so that no job
// waits for a part nobody runs.
void make_pool(Pool& p, int parts) {
    if (parts < 1) parts = 1;
    if (parts > gpu_pool_limit) parts = gpu_pool_limit;
    int started = 1;
    for (int i = 1; i < parts; i++) {
        char name[32];  // the system keeps 15 characters
        std::snprintf(name, sizeof name, "gpu worker %d", i);
        if (!plat::thread_start_detached(worker_entry, reinterpret_cast<void*>(std::intptr_t(i)), name)) {
            pool_log("pica: GPU worker %d could not be started; jobs run in %d parts.\n", i, started);
            break;
        }
        started++;
    }
    p.parts = started;
    p.ready.store(true, std::memory_order_release);
}

int ensure_pool() {
    Pool& p = pool();
    if (p.ready.load(std::memory_order_acquire)) return p.parts;
    int parts = gpu_pool_parts_from(plat::env_get("VXN_GPU_THREADS"));
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.ready.load(std::memory_order_relaxed)) make_pool(p, parts);
    return p.parts;
}

}  // namespace

int gpu_pool_parts_from(const char* text) {
    if (!text || !*text) return gpu_pool_default_parts;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0) {
        pool_log("pica: VXN_GPU_THREADS=\"%s\" is not a number; the GPU pool takes %d threads.\n", text,
                 gpu_pool_default_parts);
        return gpu_pool_default_parts;
    }
    if (v < 1) return 1;
    if (v > gpu_pool_limit) return gpu_pool_limit;
    return int(v);
}

int gpu_pool_start(int parts) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.ready.load(std::memory_order_relaxed)) make_pool(p, parts);
    return p.parts;
}

int gpu_pool_size() {
    return ensure_pool();
}

u32 gpu_pool_generation() {
    return generation_of(pool().word.load(std::memory_order_acquire));
}

void gpu_pool_post(GpuJob job, bool any_thread) {
    int n = ensure_pool();
    Pool& p = pool();
    if (p.posted_job) gpu_pool_join();
    p.posted_job = job;
    p.posted_any_thread = any_thread;
    const u64 next =
        (u64(generation_of(p.word.load(std::memory_order_relaxed)) + 1) << 32) | (any_thread ? any_thread_bit | 1 : 0);
    if (n == 1) {
        p.word.store(next, std::memory_order_relaxed);
        return;
    }
    p.job.store(job, std::memory_order_relaxed);
    p.remaining.store(n - 1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.word.store(next, std::memory_order_release);
    }
    p.posted.notify_all();
}

void gpu_pool_join() {
    Pool& p = pool();
    GpuJob job = p.posted_job;
    if (!job) return;
    p.posted_job = nullptr;
    const int n = p.parts;
    job(0, n);
    if (n == 1) return;
    // The parts that no worker has taken yet need not wait for one to wake.
    if (p.posted_any_thread) take_parts(p, generation_of(p.word.load(std::memory_order_relaxed)));
    auto finished = [&] { return p.remaining.load(std::memory_order_acquire) == 0; };
    if (spin_until(finished)) return;
    std::unique_lock<std::mutex> lock(p.mutex);
    p.done.wait(lock, finished);
}

bool gpu_pool_workers_done() {
    return pool().remaining.load(std::memory_order_acquire) == 0;
}

void gpu_pool_run(GpuJob job, bool any_thread) {
    gpu_pool_post(job, any_thread);
    gpu_pool_join();
}

void pica_gpu_worker(int index) {
    // The workers keep the normal priority: the GX thread waits for every
    // part of a job, so a worker held back by the game's threads holds it
    // back too.
    Pool& p = pool();
    u32 last = 0;
    for (;;) {
        // A generation, not a flag: a worker slow to wake still runs the job
        // it missed the signal of (or finds its parts taken), and never runs
        // one twice.
        auto posted = [&] { return generation_of(p.word.load(std::memory_order_acquire)) != last; };
        if (!spin_until(posted)) {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.posted.wait(lock, posted);
        }
        const u64 w = p.word.load(std::memory_order_acquire);
        last = generation_of(w);
        if (w & any_thread_bit) {
            take_parts(p, last);
            continue;
        }
        // This worker's own part: the job cannot be replaced before it is
        // done.
        p.job.load(std::memory_order_relaxed)(index, p.parts);
        finish_part(p);
    }
}
