// The native-code build: the build kit (an embeddable Python, Zig and the
// capstone disassembler, downloaded once, checked by SHA-256 and set up in
// the user folder), then the recompiler scripts run with the game file, its
// progress shown and its result one sentence. Every tool runs through
// RunTool, which writes the build log (user/embr/recomp-build.log).
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/child.h"
#include "platform/types.h"

namespace launcher {

// Starts the build task (android: the Android build) on its own thread,
// unless a build runs, no usable game file is chosen or an update is being
// installed.
void StartBuild(bool android);
// Asks the running build to stop: its running tool is ended.
void CancelBuild();
// The whole build of the game file, blocking: "" when it succeeded, else the
// sentence for the player ("Canceled." or why it failed).
std::string Build(const std::string& game_path, bool android);

// The build's tool runs and log.
//
// Runs a tool (arguments[0] its full path) in the kit folder, kept in
// build_child while it runs so that a cancel can end it, its command line
// and exit code in the build log. With an empty watch_file its output is
// read line by line (each through LogToolLine with on_line); otherwise it is
// appended to the build log, and watch_file's size is shown as the download
// of label every 250 ms (expected_size 0: unknown). True when it ended with
// exit code 0.
bool RunTool(const std::vector<std::string>& arguments, const LineCallback& on_line,
             const std::filesystem::path& watch_file, u64 expected_size, const std::string& label);
// A tool's output line: into the build log unless it is a "@progress" line,
// then to on_line when set.
void LogToolLine(const LineCallback& on_line, const std::string& line);
// The recompiler's protocol: "@step a b text" and "@progress done total"
// become the build's status; the text of an "@error " line is kept in
// *error (a later one replaces it).
void ReadRecompilerLine(const std::string& line, std::string* error);
// Appends the text to the build log as it is; a log that cannot be written
// is passed over.
void BuildLog(const std::string& text);
// The failure's line in the build log; gives the sentence back.
std::string BuildFailed(const std::string& sentence);
// <user folder>/embr/recomp-kit.
std::filesystem::path KitFolder();
// The build's status text and progress fraction (-1: no bar).
void SetBuildStatus(const std::string& text, f32 fraction);

}  // namespace launcher
