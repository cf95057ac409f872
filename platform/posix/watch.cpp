/*
 * Reports other threads' accesses to one location through hardware breakpoints. watch_install
 * comes first, since an unhandled real-time signal ends the process. watch_arm_other_threads then
 * opens one perf event per thread, whose signal makes on_signal call the installed function on the
 * accessing thread. The descriptors in g_fds change under g_arm_mutex but are read by the handler
 * without it. Outside Linux nothing is armed.
 */
#include "platform/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__linux__)
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/ucontext.h>
#endif

namespace plat {

#if defined(__linux__)

namespace {

// One breakpoint event per watched thread; a process with more threads
// than this has the rest unwatched.
constexpr int watch_thread_limit = 256;
// The event's descriptor tells the watched thread of a hit through this
// signal, sent to that thread alone.
int hit_signal() {
    return SIGRTMIN + 5;
}

std::atomic<WatchHitFn> g_on_hit{nullptr};
std::atomic<int> g_fds[watch_thread_limit];
std::mutex g_arm_mutex;  // arming and disarming

// Runs inside the signal handler, so it uses atomics and no lock. 0 marks a free slot.
bool ours(int fd) {
    for (const std::atomic<int>& f : g_fds)
        if (fd > 0 && f.load(std::memory_order_relaxed) == fd) return true;
    return false;
}

void on_signal(int, siginfo_t* info, void* context) {
    if (!info || !ours(info->si_fd)) return;
    WatchHitFn fn = g_on_hit.load(std::memory_order_acquire);
    if (!fn) return;
    u64 next = 0;
#if defined(__x86_64__)
    // On x86 a data breakpoint traps after the access, so this address lies past the accessing
    // instruction.
    next = u64(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    next = u64(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    (void)context;
#endif
    // The signal may land between a failed call and the code that reads its errno.
    const int saved_errno = errno;
    fn(next);
    errno = saved_errno;
}

int open_breakpoint(pid_t tid, const void* address, bool read_write) {
    perf_event_attr a;
    std::memset(&a, 0, sizeof a);
    a.type = PERF_TYPE_BREAKPOINT;
    a.size = sizeof a;
    a.bp_type = read_write ? HW_BREAKPOINT_RW : HW_BREAKPOINT_W;
    a.bp_addr = u64(reinterpret_cast<uintptr_t>(address));
    a.bp_len = HW_BREAKPOINT_LEN_4;
    a.sample_period = 1;  // every access is a hit
    a.wakeup_events = 1;
    a.exclude_kernel = 1;  // the system's own copies into the location are not the program's
    a.exclude_hv = 1;
    int fd = int(syscall(SYS_perf_event_open, &a, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0) return -1;
    f_owner_ex owner{F_OWNER_TID, tid};
    // Choosing the signal with F_SETSIG also makes the system fill in si_fd, which on_signal
    // checks.
    if (fcntl(fd, F_SETSIG, hit_signal()) != 0 || fcntl(fd, F_SETOWN_EX, &owner) != 0 ||
        fcntl(fd, F_SETFL, O_ASYNC | O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void disarm_locked() {
    for (std::atomic<int>& f : g_fds) {
        // The slot is cleared before the close, so the handler no longer accepts the number once
        // the system can reuse it.
        int fd = f.exchange(0);
        if (fd > 0) close(fd);
    }
}

}  // namespace

bool watch_install(WatchHitFn on_hit) {
    // Stored before the handler is installed, so the first signal already finds it.
    g_on_hit.store(on_hit, std::memory_order_release);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return sigaction(hit_signal(), &sa, nullptr) == 0;
}

int watch_arm_other_threads(const void* address, bool read_write) {
    std::lock_guard<std::mutex> lock(g_arm_mutex);
    disarm_locked();
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    const pid_t self = pid_t(syscall(SYS_gettid));
    int armed = 0;
    while (dirent* e = readdir(tasks)) {
        char* end = nullptr;
        long tid = std::strtol(e->d_name, &end, 10);
        // Skips the . and .. entries, which are not numbers, and the calling thread.
        if (end == e->d_name || *end || tid <= 0 || tid == self) continue;
        if (armed == watch_thread_limit) break;
        int fd = open_breakpoint(pid_t(tid), address, read_write);
        // A thread may have ended since it was listed; the result counts only those armed.
        if (fd < 0) continue;
        g_fds[armed++].store(fd);
    }
    closedir(tasks);
    return armed;
}

void watch_disarm() {
    std::lock_guard<std::mutex> lock(g_arm_mutex);
    disarm_locked();
}

#else

bool watch_install(WatchHitFn) {
    return false;
}
int watch_arm_other_threads(const void*, bool) {
    return 0;
}
void watch_disarm() {}

#endif

}  // namespace plat
