#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace plat {

namespace {

// The children that process_terminate ended, until they are released: their
// end by SIGKILL reads as exit code 1. Their ids cannot be given to another
// process meanwhile (they are not collected before their release).
std::mutex& ended_lock() {
    static std::mutex lock;
    return lock;
}
std::set<pid_t>& ended_here() {
    static std::set<pid_t> ids;
    return ids;
}

void forget_ended(pid_t pid) {
    std::lock_guard<std::mutex> hold(ended_lock());
    ended_here().erase(pid);
}

bool was_ended_here(pid_t pid) {
    std::lock_guard<std::mutex> hold(ended_lock());
    return ended_here().count(pid) != 0;
}

// A descriptor at 3 or above (close-on-exec), so that the child's own
// standard descriptors, set up in order, never overwrite it; -1 stays -1.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

enum class Output { Own, Null, Descriptor };

// Starts the program without a shell; standard input is the null device,
// standard output and error this process's (Own), the null device (Null) or
// out (Descriptor). The child keeps no other descriptor. -1 when it did not
// start.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
            Output output, int out) {
    if (program.empty()) return -1;
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    if (output == Output::Null) {
        ok = ok && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0;
        ok = ok && posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0;
    } else if (output == Output::Descriptor) {
        ok = ok && posix_spawn_file_actions_adddup2(&actions, out, 1) == 0;
        ok = ok && posix_spawn_file_actions_adddup2(&actions, out, 2) == 0;
    }
    // Descriptors another thread made without close-on-exec (a library's, a
    // stream's) would otherwise live on in the child: a pipe's write end
    // among them would keep that pipe's reader waiting as long as the child
    // runs.
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    if (!folder.empty()) ok = ok && posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0;
    pid_t pid = -1;
    const int rc = ok ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child's end without collecting it: its id stays its own.
bool wait_end(pid_t pid, bool block, siginfo_t* info) {
    for (;;) {
        *info = siginfo_t{};
        const int r = ::waitid(P_PID, id_t(pid), info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (r == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Collects an ended child: its id goes back to the system.
void collect(pid_t pid) {
    forget_ended(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Collects the child's end on a thread of its own, so that it leaves no
// zombie behind.
void collect_later(pid_t pid) {
    std::thread([pid] {
        siginfo_t info;
        wait_end(pid, true, &info);
        collect(pid);
    }).detach();
}

int code_of(pid_t pid, const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        if (info.si_status == SIGKILL && was_ended_here(pid)) return 1;
        return 128 + info.si_status;
    }
    return 1;
}

ChildState look(Child* child, int* exit_code, bool wait) {
    if (!child || child->id < 0) return ChildState::Failed;
    if (!child->ended) {
        const pid_t pid = pid_t(child->id);
        siginfo_t info;
        if (!wait_end(pid, wait, &info)) return ChildState::Failed;
        if (info.si_pid == 0) return ChildState::Running;
        child->ended = true;
        child->exit_code = code_of(pid, info);
    }
    if (exit_code) *exit_code = child->exit_code;
    return ChildState::Ended;
}

}  // namespace

bool process_start_detached(const std::string& program, const std::vector<std::string>& arguments) {
    pid_t pid = spawn(program, arguments, {}, Output::Own, -1);
    if (pid < 0) return false;
    collect_later(pid);
    return true;
}

bool folder_show(const std::string& path) {
    return process_start_detached("xdg-open", {path});
}

Child process_start_output(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& folder, ChildOutput output, const std::string& log_file, int* pipe_read) {
    if (pipe_read) *pipe_read = -1;
    Child child;
    int fds[2] = {-1, -1};
    int out = -1;
    if (output == ChildOutput::Pipe) {
        if (!pipe_read || ::pipe2(fds, O_CLOEXEC) != 0) return child;
        fds[0] = above_standard(fds[0]);
        fds[1] = above_standard(fds[1]);
        if (fds[0] < 0 || fds[1] < 0) {
            if (fds[0] >= 0) ::close(fds[0]);
            if (fds[1] >= 0) ::close(fds[1]);
            return child;
        }
        out = fds[1];
    } else if (output == ChildOutput::Append && !log_file.empty()) {
        out = above_standard(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644));
    }
    const pid_t pid = spawn(program, arguments, folder, out >= 0 ? Output::Descriptor : Output::Null, out);
    if (out >= 0) ::close(out);
    if (pid < 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        return child;
    }
    child.id = pid;
    if (output == ChildOutput::Pipe) *pipe_read = fds[0];
    return child;
}

Child process_start(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder) {
    return process_start_output(program, arguments, folder, ChildOutput::Null, {}, nullptr);
}

ChildState process_poll(Child* child, int* exit_code) {
    return look(child, exit_code, false);
}

ChildState process_wait(Child* child, int* exit_code) {
    return look(child, exit_code, true);
}

bool process_terminate(const Child& child) {
    if (child.id <= 0 || child.ended) return false;
    const pid_t pid = pid_t(child.id);
    {
        std::lock_guard<std::mutex> hold(ended_lock());
        ended_here().insert(pid);
    }
    if (::kill(pid, SIGKILL) == 0) return true;
    forget_ended(pid);
    return false;
}

void process_release(Child* child) {
    if (!child) return;
    if (child->id > 0) {
        if (child->ended)
            collect(pid_t(child->id));
        else
            collect_later(pid_t(child->id));
    }
    *child = Child{};
}

}  // namespace plat
