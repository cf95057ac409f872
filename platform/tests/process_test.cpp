// Programs started without a shell, and the folders that stand for the
// Windows profile and application-data folders.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
    EXPECT_EQ(code, 128 + 9);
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
