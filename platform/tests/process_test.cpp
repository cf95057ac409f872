// Programs started without a shell, and the folders that stand for the
// Windows profile and application-data folders.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

fs::path fresh_folder(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("tdw-platform-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// A script that writes its argument count and then each argument, one to a
// line with a '|' after it, into the file "args" beside itself.
fs::path argument_writer(const fs::path& folder, const std::string& name) {
    fs::path script = folder / name;
    std::ofstream(script) << "#!/bin/sh\n"
                             "out=\"$(dirname \"$0\")/args\"\n"
                             "{ echo \"$#\"; for a in \"$@\"; do printf '%s|\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                             "mv \"$out.tmp\" \"$out\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// The script's file once it is there (it runs on its own), "" after 20 s.
std::string wait_for(const fs::path& file) {
    for (int i = 0; i < 2000; i++) {
        if (fs::exists(file)) {
            std::ifstream in(file);
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

struct EnvKeep {
    std::string name;
    bool had;
    std::string value;
    explicit EnvKeep(const char* n) : name(n), had(std::getenv(n) != nullptr), value(had ? std::getenv(n) : "") {}
    ~EnvKeep() {
        if (had)
            plat::env_set(name.c_str(), value.c_str());
        else
            plat::env_unset(name.c_str());
    }
};

}  // namespace

TEST(ProcessStart, EachArgumentArrivesAsItIsWithNoShellInBetween) {
    fs::path d = fresh_folder("spawn");
    fs::path script = argument_writer(d, "writer");
    const std::string tricky = "a;b $(touch " + (d / "ran").string() + ") `id` \"q' *";
    ASSERT_TRUE(plat::process_start_detached(script.string(), {tricky, "", "two words", "line\nbreak"}));
    EXPECT_EQ(wait_for(d / "args"), "4\n" + tricky + "|\n|\ntwo words|\nline\nbreak|\n");
    EXPECT_FALSE(fs::exists(d / "ran"));
    fs::remove_all(d);
}

TEST(ProcessStart, AProgramThatIsNotThereIsRefused) {
    EXPECT_FALSE(plat::process_start_detached("/nonexistent/tdw-no-such-program", {}));
    EXPECT_FALSE(plat::process_start_detached("", {}));
}

TEST(ProcessStart, TheFolderGoesToTheDesktopsOpenerFoundOnPath) {
    fs::path d = fresh_folder("opener");
    argument_writer(d, "xdg-open");
    EnvKeep path("PATH");
    plat::env_set("PATH", (d.string() + ":" + path.value).c_str());
    ASSERT_TRUE(plat::folder_show("/some/folder with space/"));
    EXPECT_EQ(wait_for(d / "args"), "1\n/some/folder with space/|\n");
    fs::remove_all(d);
}

TEST(UserFolders, ApplicationDataIsTheXdgDataFolder) {
    EnvKeep xdg("XDG_DATA_HOME"), home("HOME");
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/x", "/home/p", "/data/x"},
        {"/data/x/", "/home/p", "/data/x"},
        {"relative/x", "/home/p", "/home/p/.local/share"},  // a relative value is ignored
        {"", "/home/p/", "/home/p/.local/share"},
        {nullptr, "/home/p", "/home/p/.local/share"},
        {nullptr, "/", "/.local/share"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        if (c.xdg)
            plat::env_set("XDG_DATA_HOME", c.xdg);
        else
            plat::env_unset("XDG_DATA_HOME");
        if (c.home)
            plat::env_set("HOME", c.home);
        else
            plat::env_unset("HOME");
        EXPECT_EQ(plat::app_data_folder(), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
    plat::env_set("HOME", "/home/p");
    EXPECT_EQ(plat::profile_folder(), "/home/p");
}

// A child the caller waits for.
namespace {

// Polls until the child has ended (it runs on its own), up to 20 s.
plat::ChildState poll_until_ended(plat::Child* child, int* code) {
    plat::ChildState s = plat::ChildState::Running;
    for (int i = 0; i < 2000 && s == plat::ChildState::Running; i++) {
        s = plat::process_poll(child, code);
        if (s == plat::ChildState::Running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
}

}  // namespace

TEST(ProcessChild, ItsEndCodeIsKeptForEveryLaterLook) {
    plat::Child child = plat::process_start("sh", {"-c", "exit 3"}, "");
    ASSERT_GE(child.id, 0);
    int code = -1;
    EXPECT_EQ(poll_until_ended(&child, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 3);
    // The system's record of it is gone: the kept end answers.
    code = -1;
    EXPECT_EQ(plat::process_poll(&child, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 3);
    code = -1;
    EXPECT_EQ(plat::process_wait(&child, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(plat::process_terminate(child));
    plat::process_release(&child);
    EXPECT_EQ(child.id, -1);
    EXPECT_EQ(plat::process_poll(&child, &code), plat::ChildState::Failed);
}

TEST(ProcessChild, ARunningChildIsSeenRunningAndEndsWhenTerminated) {
    // It would wait for a minute: the test ends it at once.
    plat::Child child = plat::process_start("sleep", {"60"}, "");
    ASSERT_GE(child.id, 0);
    int code = -1;
    EXPECT_EQ(plat::process_poll(&child, &code), plat::ChildState::Running);
    EXPECT_TRUE(plat::process_terminate(child));
    EXPECT_EQ(plat::process_wait(&child, &code), plat::ChildState::Ended);
    // As the Windows hard stop with code 1 leaves it: never 0, 75 or 76,
    // which the launcher reads as the game's own answers.
    EXPECT_EQ(code, 1);
    plat::process_release(&child);
}

TEST(ProcessChild, ASignalFromElsewhereGivesOneHundredTwentyEightPlusItsNumber) {
    struct Case {
        const char* signal;
        int code;
    };
    for (const Case& c : {Case{"SEGV", 128 + 11}, Case{"KILL", 128 + 9}, Case{"TERM", 128 + 15}}) {
        plat::Child child = plat::process_start("sh", {"-c", std::string("kill -") + c.signal + " $$"}, "");
        ASSERT_GE(child.id, 0);
        int code = -1;
        EXPECT_EQ(plat::process_wait(&child, &code), plat::ChildState::Ended);
        EXPECT_EQ(code, c.code) << c.signal;
        plat::process_release(&child);
    }
}

TEST(ProcessChild, AnEndedChildKeepsItsIdUntilReleasedSoACopyCanStillBeTerminated) {
    plat::Child child = plat::process_start("sh", {"-c", "exit 4"}, "");
    ASSERT_GE(child.id, 0);
    const plat::Child copy = child;  // as a cancel on another thread holds it
    int code = -1;
    EXPECT_EQ(plat::process_wait(&child, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 4);
    // The copy has not seen the end: its stop reaches the ended child itself
    // (its id is not free yet) and leaves its code alone.
    EXPECT_TRUE(plat::process_terminate(copy));
    EXPECT_EQ(plat::process_poll(&child, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 4);
    plat::Child again = copy;
    EXPECT_EQ(plat::process_poll(&again, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 4);
    plat::process_release(&child);
}

TEST(ProcessChild, RunsInTheFolderGivenWithItsOutputOnTheNullDevice) {
    fs::path d = fresh_folder("child-folder");
    fs::path script = d / "where";
    std::ofstream(script) << "#!/bin/sh\npwd > here\necho out; echo err >&2\nexit 7\n";
    fs::permissions(script, fs::perms::owner_all);
    // This process's own output goes to a file meanwhile: nothing of the
    // child's may reach it.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = plat::fd_dup(plat::fd_stdout), saved_err = plat::fd_dup(plat::fd_stderr);
    const int caught = plat::fd_create_truncate((d / "caught").string());
    ASSERT_GE(caught, 0);
    plat::fd_dup2(caught, plat::fd_stdout);
    plat::fd_dup2(caught, plat::fd_stderr);
    plat::Child child = plat::process_start(script.string(), {}, d.string());
    int code = -1;
    const plat::ChildState end = plat::process_wait(&child, &code);
    plat::fd_dup2(saved_out, plat::fd_stdout);
    plat::fd_dup2(saved_err, plat::fd_stderr);
    plat::fd_close(saved_out);
    plat::fd_close(saved_err);
    plat::fd_close(caught);
    ASSERT_GE(child.id, 0);
    EXPECT_EQ(end, plat::ChildState::Ended);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(fs::file_size(d / "caught"), 0u);
    std::ifstream in(d / "here");
    std::string here;
    std::getline(in, here);
    EXPECT_EQ(fs::canonical(here), fs::canonical(d));
    fs::remove_all(d);
}

TEST(ProcessChild, WhatCannotStartGivesNoChild) {
    EXPECT_EQ(plat::process_start("/nonexistent/tdw-no-such-program", {}, "").id, -1);
    EXPECT_EQ(plat::process_start("", {}, "").id, -1);
    EXPECT_EQ(plat::process_start("sh", {"-c", "exit 0"}, "/nonexistent/tdw-no-such-folder").id, -1);
}

// A child's output: the pipe, a file it appends to, and nothing else of
// this process's.
namespace {

std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    for (i64 n; (n = plat::fd_read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    return out;
}

}  // namespace

TEST(ProcessOutput, BothOutputsShareOnePipeAndInputEndsAtOnce) {
    int out = -1;
    // cat ends at once on the null device's end; its silence shows nothing
    // came in.
    plat::Child child = plat::process_start_output("sh", {"-c", "cat; echo one; echo two >&2; printf three"}, "",
                                                   plat::ChildOutput::Pipe, "", &out);
    ASSERT_GE(child.id, 0);
    ASSERT_GE(out, 3);
    EXPECT_EQ(read_all(out), "one\ntwo\nthree");
    int code = -1;
    EXPECT_EQ(plat::process_wait(&child, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 0);
    plat::fd_close(out);
    plat::process_release(&child);
}

TEST(ProcessOutput, AppendModeAddsToWhatTheFileHeldAndMakesAMissingOne) {
    fs::path d = fresh_folder("append");
    const fs::path log = d / "log.txt";
    for (const char* word : {"first", "second"}) {
        int out = 7;
        plat::Child child = plat::process_start_output("sh", {"-c", std::string("echo ") + word + "; echo e >&2"}, "",
                                                       plat::ChildOutput::Append, log.string(), &out);
        EXPECT_EQ(out, -1);
        int code = -1;
        EXPECT_EQ(plat::process_wait(&child, &code), plat::ChildState::Ended);
        plat::process_release(&child);
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "first\ne\nsecond\ne\n");
    // A log file that cannot be made: the child runs with its output on the
    // null device.
    fs::create_directories(d / "folder");
    plat::Child child = plat::process_start_output("sh", {"-c", "echo lost; exit 5"}, "", plat::ChildOutput::Append,
                                                   (d / "folder").string(), nullptr);
    ASSERT_GE(child.id, 0);
    int code = -1;
    EXPECT_EQ(plat::process_wait(&child, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 5);
    plat::process_release(&child);
    fs::remove_all(d);
}

TEST(ProcessOutput, TheChildKeepsNoOtherDescriptorOfThisProcess) {
    // A pipe whose write end another part of the program holds without
    // close-on-exec (dup2 makes it so): a child started meanwhile must not
    // keep it, or the pipe's reader waits as long as the child lives.
    int fds[2];
    ASSERT_TRUE(plat::pipe_create(fds, 0));
    const int loose = 100;
    ASSERT_TRUE(plat::fd_dup2(fds[1], loose));
    int out = -1;
    plat::Child sleeper = plat::process_start_output("sleep", {"30"}, "", plat::ChildOutput::Pipe, "", &out);
    ASSERT_GE(sleeper.id, 0);
    plat::fd_close(fds[1]);
    plat::fd_close(loose);
    // The read sees the end at once; were it held, the sleeper's end (30 s)
    // would be the first end it saw.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        char c;
        plat::fd_read(fds[0], &c, 1);
        ended = true;
    });
    for (int i = 0; i < 2000 && !ended; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.load()) << "the child kept another pipe's write end";
    plat::process_terminate(sleeper);
    reader.join();
    int code = -1;
    EXPECT_EQ(plat::process_wait(&sleeper, &code), plat::ChildState::Ended);
    EXPECT_EQ(code, 1);
    plat::fd_close(fds[0]);
    plat::fd_close(out);
    plat::process_release(&sleeper);
}

TEST(ProcessOutput, WhatCannotStartLeavesNothingOpen) {
    int out = 9;
    plat::Child child =
        plat::process_start_output("/nonexistent/tdw-no-such-program", {}, "", plat::ChildOutput::Pipe, "", &out);
    EXPECT_EQ(child.id, -1);
    EXPECT_EQ(out, -1);
    // The descriptors it made for the child are free again: the next one made
    // takes the lowest number, as before the try.
    const int before = plat::fd_open_null();
    plat::fd_close(before);
    for (int i = 0; i < 3; i++)
        plat::process_start_output("sh", {"-c", ""}, "/nonexistent/tdw-no-such-folder", plat::ChildOutput::Pipe, "",
                                   &out);
    const int after = plat::fd_open_null();
    plat::fd_close(after);
    EXPECT_EQ(after, before);
}
