#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace plat {

namespace {

// Starts the program without a shell; standard input is the null device,
// and so are standard output and error when quiet. -1 when it did not start.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder,
            bool quiet) {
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
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Collects the child's end on a thread of its own, so that it leaves no
// zombie behind.
void collect_later(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

ChildState look(Child* child, int* exit_code, bool wait) {
    if (!child || child->id < 0) return ChildState::Failed;
    if (!child->ended) {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_t(child->id), &status, wait ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return ChildState::Running;
        if (r < 0) return ChildState::Failed;
        child->ended = true;
        child->exit_code = code_of(status);
    }
    if (exit_code) *exit_code = child->exit_code;
    return ChildState::Ended;
}

}  // namespace

bool process_start_detached(const std::string& program, const std::vector<std::string>& arguments) {
    pid_t pid = spawn(program, arguments, {}, false);
    if (pid < 0) return false;
    collect_later(pid);
    return true;
}

bool folder_show(const std::string& path) {
    return process_start_detached("xdg-open", {path});
}

Child process_start(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder) {
    Child child;
    child.id = spawn(program, arguments, folder, true);
    return child;
}

ChildState process_poll(Child* child, int* exit_code) {
    return look(child, exit_code, false);
}

ChildState process_wait(Child* child, int* exit_code) {
    return look(child, exit_code, true);
}

bool process_terminate(const Child& child) {
    if (child.id <= 0 || child.ended) return false;
    return kill(pid_t(child.id), SIGKILL) == 0;
}

void process_release(Child* child) {
    if (!child) return;
    if (child->id > 0 && !child->ended) collect_later(pid_t(child->id));
    *child = Child{};
}

}  // namespace plat
