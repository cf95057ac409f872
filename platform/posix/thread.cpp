#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/crash.h"

namespace plat {

u32 thread_id() { return u32(syscall(SYS_gettid)); }

void thread_set_name(const char* name) {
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
    delete static_cast<Start*>(p);
    crash_thread_altstack();
    if (s.name[0]) thread_set_name(s.name);
    s.fn(s.arg);
    return nullptr;
}
}  // namespace

bool thread_start_detached(void (*fn)(void*), void* arg, const char* name, size_t stack_size) {
    auto* s = new (std::nothrow) Start{fn, arg, {}};
    if (!s) return false;
    if (name) std::strncpy(s->name, name, sizeof s->name - 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
    pthread_t t;
    int rc = pthread_create(&t, &attr, trampoline, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete s;
        return false;
    }
    return true;
}

int processor_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

void thread_yield() { sched_yield(); }

}  // namespace plat
