// Runs the program on a test game the way a player starts it, in a fresh
// folder of the test's own, and reads back what the run left there: its exit
// status, its session log and the game's save files.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

struct BootSetup {
    std::string game = "boot";  // a test game built with its module (tdw_test_game ... MODULE)
    std::string form = "cci";   // cci, cxi or zcci
    // A game file the test wrote, in place of the test game's own file (its
    // module is still the test game's).
    std::string dump;
    // user/embr/settings.ini; empty: none.
    std::string settings = "[General]\nlanguage = 5\n";
    std::vector<std::string> args = {"--input=none", "--mute"};
    std::string env;     // extra "NAME=value" words
    std::string before;  // a shell command run in the folder before the program
    int limit_s = 120;   // the run is ended after this many seconds (status 124)
    // A signal ("TERM", "INT", "HUP") sent to the program once its log holds
    // the text signal_after (or after the limit, when it never does).
    std::string signal;
    std::string signal_after;
    // When 0 or more: the signal is sent this many seconds after the start
    // instead, whatever the log holds.
    double signal_at_s = -1;
    // A shell command run once the signal was sent (the program's process id
    // in $pid): more signals, say.
    std::string then;
    int signal_delay_ms = 0;  // and then waits this long before it sends it
    // A shell command run beside the program once its log holds
    // during_after (or after the limit): what a player does meanwhile (keys
    // sent to its window, say). Its output goes to during.out in the folder;
    // the run waits for it after the program ended.
    std::string during;
    std::string during_after;
    // An X server of the run's own even when a display is set: where the run
    // sends keys and clicks to its window, another run's window must not
    // cover it or take them.
    bool own_display = false;
    // The folder to run in, kept as the run before left it (its settings
    // are written again, its session logs removed); empty: a new one named
    // after the test.
    std::filesystem::path dir;
};

struct BootRun {
    std::filesystem::path dir;     // the run's working folder
    int rc = -1;                   // its exit status (128 + the signal when one ended it, 124 when it ran too long)
    std::string err;               // what it wrote to standard error
    std::string during_out;        // what the during command wrote
    std::vector<std::string> log;  // the session log's lines without their time stamps
    double signal_to_end_s = -1;   // from the signal to the program's end, when one was sent
};

// tdw --dump <game> --module <game>-module.so <args> in a new folder named
// after the test.
BootRun boot_run(const std::string& name, const BootSetup& setup = {});

// A file of the game's save data (empty when it is missing).
std::string boot_save(const BootRun& run, const std::string& file);

// The first log line at or after from that contains text; the log's size
// when none does.
size_t boot_find(const BootRun& run, const std::string& text, size_t from = 0);

// The log as one text for a failure message (standard error when there is
// no log).
std::string boot_log_text(const BootRun& run);

// Whether the log holds a line containing each text, in this order; the
// failure names the first text missing and shows the log.
testing::AssertionResult boot_lines_in_order(const BootRun& run, const std::vector<std::string>& texts);

// Shell steps for BootSetup::during, a player's at the run's window:
// waits (up to two minutes, or until the program ended) for a condition;
// the number of session log lines holding text, as a shell word; the
// window found and focused; a key pressed every two seconds until the log
// holds a line matching the extended regular expression begun (a key
// pressed before the window took the focus is lost).
std::string boot_sh_until(const std::string& condition);
std::string boot_sh_log_count(const std::string& text);
std::string boot_sh_focus();
std::string boot_sh_key_until(const std::string& key, const std::string& begun);
