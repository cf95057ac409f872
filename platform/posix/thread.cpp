/*
 * Starts, names and joins threads through pthreads, and reads or lowers their priority. Both ways
 * of starting go through start, which hands the function, argument and name to trampoline in a
 * heap record; trampoline runs on the new thread and calls the function last. A joinable thread
 * comes back as a Thread, which thread_join waits for and frees, so it may be joined only once.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/crash.h"

namespace plat {

u32 thread_id() {
    return u32(syscall(SYS_gettid));
}

void thread_set_name(const char* name) {
    // Linux allows 15 characters and a null; pthread_setname_np refuses a longer name, so it is
    // cut here.
    char buf[16];
    std::strncpy(buf, name, sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    pthread_setname_np(pthread_self(), buf);
}

namespace {
struct Start {
    void (*fn)(void*);
    void* arg;
    char name[16];
};

void* trampoline(void* p) {
    Start s = *static_cast<Start*>(p);
    // Freed before the function runs, so nothing leaks if that never returns.
    delete static_cast<Start*>(p);
    crash_thread_altstack();
    if (s.name[0]) thread_set_name(s.name);
    s.fn(s.arg);
    return nullptr;
}
}  // namespace

// Starts fn(arg) with the attributes; the thread's id in *out.
static bool start(void (*fn)(void*), void* arg, const char* name, size_t stack_size, bool detached, pthread_t* out) {
    auto* s = new (std::nothrow) Start{fn, arg, {}};
    if (!s) return false;
    if (name) std::strncpy(s->name, name, sizeof s->name - 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
    int rc = pthread_create(out, &attr, trampoline, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was created, so trampoline will not free the record.
        delete s;
        return false;
    }
    return true;
}

bool thread_start_detached(void (*fn)(void*), void* arg, const char* name, size_t stack_size) {
    pthread_t t;
    return start(fn, arg, name, stack_size, true, &t);
}

struct Thread {
    pthread_t id;
};

Thread* thread_start_joinable(void (*fn)(void*), void* arg, const char* name, size_t stack_size) {
    auto* t = new (std::nothrow) Thread{};
    if (!t) return nullptr;
    if (!start(fn, arg, name, stack_size, false, &t->id)) {
        delete t;
        return nullptr;
    }
    return t;
}

void thread_join(Thread* thread) {
    if (!thread) return;
    pthread_join(thread->id, nullptr);
    delete thread;
}

int processor_count() {
    cpu_set_t set;
    // Counts the processors this thread may run on: pinned to 4 of 16, it answers 4.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

void thread_yield() {
    sched_yield();
}

// Each thread has its own nice value; normal is the process's first
// thread's. One step below normal is one above that value (raising a nice
// value needs no privilege).
bool thread_lower_priority() {
    // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, id_t(getpid()));
    if (base == -1 && errno != 0) return false;
    return setpriority(PRIO_PROCESS, id_t(thread_id()), base + 1) == 0;
}

int thread_priority_step() {
    errno = 0;
    int base = getpriority(PRIO_PROCESS, id_t(getpid()));
    int own = getpriority(PRIO_PROCESS, id_t(thread_id()));
    if (errno != 0) return 0;
    // Positive means above normal: base 0 and own 1 give -1 after thread_lower_priority.
    return base - own;
}

}  // namespace plat
