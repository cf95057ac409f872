// The launcher's children: started without a shell, their output read line
// by line from a pipe, appended to a file or dropped, ended; the system's
// tools found by their Windows names; text quoted for PowerShell.
#include "launcher/child.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "launcher/launcher.h"
#include "launcher/text.h"
#include "platform/files.h"
#include "support.h"

using namespace launcher;

namespace {

// Starts sh -c script piped and reads every line.
std::vector<std::string> lines_of(const std::string& script, int* code = nullptr) {
    ChildProcess child;
    EXPECT_TRUE(StartChild({"/bin/sh", "-c", script}, {}, true, {}, &child));
    std::vector<std::string> lines;
    EXPECT_TRUE(ReadChildLines(child, [&lines](const std::string& line) { lines.push_back(line); }));
    int exit_code = -1;
    EXPECT_EQ(plat::process_wait(&child.process, &exit_code), plat::ChildState::Ended);
    if (code) *code = exit_code;
    CloseChild(child);
    return lines;
}

int wait_code(ChildProcess& child) {
    int code = -1;
    EXPECT_EQ(plat::process_wait(&child.process, &code), plat::ChildState::Ended);
    return code;
}

}  // namespace

using LauncherChild = LauncherTest;

TEST_F(LauncherChild, LinesArriveTrimmedAndUnquotedWithTheLastOneWithoutALineFeed) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string script;
        Lines lines;
    };
    const std::string long_line(10000, 'x');  // across the 4096-byte pieces
    const Case cases[] = {
        {"printf 'a\\r\\n  \"b\"\\nc'", {"a", "b", "c"}},
        {"printf '\\n\\n'", {"", ""}},
        {"printf '\\t lead\\t \\r\\n\"\"\\n\"\\n'", {"lead", "", "\""}},
        {"printf '%s\\n' \"\\\"quoted\\\" inside\"", {"\"quoted\" inside"}},
        {"printf ''", {}},
        {"printf 'out\\n'; printf 'err\\n' >&2; printf 'out again'", {"out", "err", "out again"}},
        {"printf '" + long_line + "\\nend'", {long_line, "end"}},
    };
    for (const Case& c : cases) EXPECT_EQ(lines_of(c.script), c.lines) << c.script;
}

TEST_F(LauncherChild, ManyLinesComeInOrder) {
    std::vector<std::string> expected;
    for (int i = 1; i <= 3000; i++) expected.push_back(std::to_string(i));
    EXPECT_EQ(lines_of("i=1; while [ $i -le 3000 ]; do echo $i; i=$((i+1)); done"), expected);
}

TEST_F(LauncherChild, StandardInputEndsAtOnce) {
    // cat would wait for ever on an input that does not end.
    EXPECT_EQ(lines_of("cat; echo done"), std::vector<std::string>{"done"});
}

TEST_F(LauncherChild, TheLogFileModeAppendsBothOutputsToWhatTheFileHeld) {
    const fs::path log = dir / "tool.log";
    write_file(log, "held\n");
    ChildProcess child;
    ASSERT_TRUE(StartChild({"/bin/sh", "-c", "echo out; echo err >&2; printf last"}, {}, false, log, &child));
    EXPECT_EQ(child.output, -1);
    EXPECT_EQ(wait_code(child), 0);
    CloseChild(child);
    EXPECT_EQ(read_file(log), "held\nout\nerr\nlast");
    // A missing file is made.
    const fs::path fresh = dir / "fresh.log";
    ASSERT_TRUE(StartChild({"/bin/sh", "-c", "echo new"}, {}, false, fresh, &child));
    EXPECT_EQ(wait_code(child), 0);
    CloseChild(child);
    EXPECT_EQ(read_file(fresh), "new\n");
}

TEST_F(LauncherChild, WithNeitherAPipeNorALogFileTheOutputGoesNowhere) {
    StderrCapture err(dir / "err.txt");
    ChildProcess child;
    ASSERT_TRUE(
        StartChild({"/bin/sh", "-c", "echo to-stdout; echo to-stderr >&2; pwd > where"}, dir, false, {}, &child));
    EXPECT_EQ(child.output, -1);
    EXPECT_EQ(wait_code(child), 0);
    CloseChild(child);
    EXPECT_FALSE(contains(err.text(), "to-std")) << err.text();
    // It ran in the working folder given.
    EXPECT_EQ(fs::canonical(TrimUnquote(read_file(dir / "where"))), fs::canonical(dir));
}

TEST_F(LauncherChild, EachArgumentIsOneArgvEntryAsItIs) {
    const std::vector<std::string> args = {"", "two words", "quote\"in", "back\\slash\\", "$HOME", "a;b", "it's"};
    std::vector<std::string> command = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", "sh"};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess child;
    ASSERT_TRUE(StartChild(command, {}, true, {}, &child));
    std::vector<std::string> seen;
    ReadChildLines(child, [&seen](const std::string& line) { seen.push_back(line); });
    EXPECT_EQ(wait_code(child), 0);
    CloseChild(child);
    std::vector<std::string> expected;
    for (const std::string& a : args) expected.push_back("[" + a + "]");
    EXPECT_EQ(seen, expected);
}

TEST_F(LauncherChild, WhatCannotStartGivesFalseAndNoChild) {
    ChildProcess child;
    EXPECT_FALSE(StartChild({"/nonexistent/tool"}, {}, true, {}, &child));
    EXPECT_EQ(child.process.id, -1);
    EXPECT_EQ(child.output, -1);
    EXPECT_FALSE(StartChild({"/bin/sh", "-c", "exit 0"}, dir / "no-such-folder", true, {}, &child));
    EXPECT_FALSE(StartChild({}, {}, true, {}, &child));
    // No reading without a pipe or a callback.
    EXPECT_FALSE(ReadChildLines(child, [](const std::string&) {}));
    ASSERT_TRUE(StartChild({"/bin/sh", "-c", "echo x"}, {}, true, {}, &child));
    EXPECT_FALSE(ReadChildLines(child, nullptr));
    EXPECT_EQ(wait_code(child), 0);
    CloseChild(child);
}

TEST_F(LauncherChild, EndChildOnLineEndsTheChildWithCodeOne) {
    ChildProcess child;
    ASSERT_TRUE(StartChild({"/bin/sh", "-c", "echo one; echo stop; exec sleep 30"}, {}, true, {}, &child));
    std::vector<std::string> tested;
    ReadChildLines(child, EndChildOnLine(
                              [&tested](const std::string& line) {
                                  tested.push_back(line);
                                  return line == "stop";
                              },
                              child));
    // The read ended with the child, long before the sleep's 30 s.
    EXPECT_EQ(tested, (std::vector<std::string>{"one", "stop"}));
    EXPECT_EQ(wait_code(child), 1);
    CloseChild(child);
    // Without a test every line passes and nothing is ended.
    ASSERT_TRUE(StartChild({"/bin/sh", "-c", "echo a; exit 3"}, {}, true, {}, &child));
    ReadChildLines(child, EndChildOnLine(nullptr, child));
    EXPECT_EQ(wait_code(child), 3);
    CloseChild(child);
}

TEST_F(LauncherChild, AChildKilledByASignalReportsOneHundredTwentyEightPlusIt) {
    int code = -1;
    lines_of("kill -SEGV $$", &code);
    EXPECT_EQ(code, 139);
    lines_of("exit 76", &code);
    EXPECT_EQ(code, 76);
}

TEST_F(LauncherChild, AnotherThreadsSleepingChildDoesNotHoldThisThreadsPipeOpen) {
    // Thread A keeps starting piped children that sleep 30 s while thread B
    // starts piped children that print a line and end: each of B's readers
    // sees its pipe's end as its child ends, whatever A started meanwhile.
    constexpr int rounds = 40;
    std::atomic<bool> b_done{false};
    std::vector<ChildProcess> sleepers;
    std::thread a([&] {
        for (int i = 0; i < rounds && !b_done; i++) {
            ChildProcess child;
            if (StartChild({"/bin/sleep", "30"}, {}, true, {}, &child)) sleepers.push_back(child);
        }
    });
    double slowest = 0;
    int lines = 0;
    for (int i = 0; i < rounds; i++) {
        ChildProcess child;
        ASSERT_TRUE(StartChild({"/bin/echo", "line"}, {}, true, {}, &child));
        const auto start = std::chrono::steady_clock::now();
        ReadChildLines(child, [&lines](const std::string& line) { lines += line == "line"; });
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        wait_code(child);
        CloseChild(child);
    }
    b_done = true;
    a.join();
    EXPECT_EQ(lines, rounds);
    EXPECT_LT(slowest, 1.0) << "a reader waited for another thread's child";
    EXPECT_FALSE(sleepers.empty());
    for (ChildProcess& s : sleepers) {
        EndChild(s);
        EXPECT_EQ(wait_code(s), 1);
        CloseChild(s);
    }
}

using LauncherChildTools = LauncherTest;

TEST_F(LauncherChildTools, TheSystemsToolsAreFoundByTheirWindowsNames) {
    const fs::path tools = dir / "bin";
    for (const char* name : {"curl", "bsdtar", "pwsh"}) write_file(tools / name, "#!/bin/sh\n");
    env.set("VXN_LAUNCHER_TOOLS", tools.string());
    EXPECT_EQ(FindSystemTool("curl"), (tools / "curl").string());
    EXPECT_EQ(FindSystemTool("tar"), (tools / "bsdtar").string());
    EXPECT_EQ(FindSystemTool("WindowsPowerShell\\v1.0\\powershell"), (tools / "pwsh").string());
    EXPECT_EQ(FindSystemTool("wget"), "");
    EXPECT_EQ(FindSystemTool(""), "");
    // A folder of the tool's name is no tool.
    fs::remove(tools / "curl");
    fs::create_directories(tools / "curl");
    EXPECT_EQ(FindSystemTool("curl"), "");
    // Without the switch: the system's program folder.
    env.unset("VXN_LAUNCHER_TOOLS");
    EXPECT_EQ(FindSystemTool("curl"), fs::is_regular_file("/usr/bin/curl") ? "/usr/bin/curl" : "");
    EXPECT_EQ(FindSystemTool("tar"), fs::is_regular_file("/usr/bin/bsdtar") ? "/usr/bin/bsdtar" : "");
}

TEST_F(LauncherChildTools, TheCurlStateKeepsItsFirstAnswer) {
    // In a process of its own, where no earlier test can have asked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path tools = dir / "bin";
    write_file(tools / "curl", "#!/bin/sh\n");
    env.set("VXN_LAUNCHER_TOOLS", tools.string());
    EXPECT_EXIT(
        {
            // Concurrent first callers all get the one answer.
            std::atomic<int> ones{0};
            std::vector<std::thread> callers;
            for (int i = 0; i < 8; i++) callers.emplace_back([&ones] { ones += launcher_curl_state() == 1; });
            for (std::thread& t : callers) t.join();
            fs::remove(tools / "curl");
            const bool kept = launcher_curl_state() == 1;
            fs::remove_all(dir);  // this process's own folder: no TearDown runs here
            std::exit(ones == 8 && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::remove(tools / "curl");
    EXPECT_EXIT(
        {
            const bool missing = launcher_curl_state() == 2;
            write_file(tools / "curl", "#!/bin/sh\n");
            const bool kept = launcher_curl_state() == 2;
            fs::remove_all(dir);
            std::exit(missing && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LauncherChildQuote, PowerShellLiteralsDoubleEveryQuoteThatWouldEndThem) {
    struct Case {
        const char* text;
        const char* quoted;
    };
    const Case cases[] = {
        {"", "''"},
        {"it's", "'it''s'"},
        {"C:\\Users\\O\xE2\x80\x99"
         "Brien\\kit",
         "'C:\\Users\\O\xE2\x80\x99\xE2\x80\x99"
         "Brien\\kit'"},
        {"\xE2\x80\x98"
         "a\xE2\x80\x9A"
         "b\xE2\x80\x9B",
         "'\xE2\x80\x98\xE2\x80\x98"
         "a\xE2\x80\x9A\xE2\x80\x9A"
         "b\xE2\x80\x9B\xE2\x80\x9B'"},
        // The double quotes U+201C and U+201D and a cut sequence stay as they are.
        {"\xE2\x80\x9C\xE2\x80\x9D", "'\xE2\x80\x9C\xE2\x80\x9D'"},
        {"end\xE2\x80", "'end\xE2\x80'"},
        {"$(rm -rf x); `y`", "'$(rm -rf x); `y`'"},
    };
    for (const Case& c : cases) EXPECT_EQ(PowerShellQuote(c.text), c.quoted) << c.text;
}
