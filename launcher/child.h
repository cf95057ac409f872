// A program the launcher started and owns: the game, or an outside tool of
// a task (curl, tar, the build kit's Python, the randomizer generator). Its
// owner keeps it where a cancel can reach it (in the launcher state, under
// the launcher's lock), waits for it and closes it. Also the tools the system
// itself provides, and text quoted for a PowerShell command.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace launcher {

struct ChildProcess {
    plat::Child process;  // id -1: none
    int output = -1;      // the read end of its output pipe, -1: none
};

using LineCallback = std::function<void(const std::string& line)>;
using LineTest = std::function<bool(const std::string& line)>;

// Starts arguments[0] with the rest as its arguments, as they are (no shell,
// no command line in between), in working_folder (empty: the launcher's own).
// Its standard input is the null device; its standard output and error go
// into one pipe when pipe is set (log_file is then ignored), else are
// appended to log_file (made when missing; the null device when it cannot be
// opened), else go to the null device. The child keeps none of the
// launcher's other descriptors. False when it could not be started (nothing
// is left open then).
bool StartChild(const std::vector<std::string>& arguments, const std::filesystem::path& working_folder, bool pipe,
                const std::filesystem::path& log_file, ChildProcess* child);
// Reads the child's output pipe to its end in 4096-byte pieces and gives
// on_line each line (the bytes before a line feed, then through
// TrimUnquote), in order, on this thread; bytes after the last line feed
// are the last line. The pipe stays open for the caller. False (and nothing
// read) without an on_line or a pipe.
bool ReadChildLines(const ChildProcess& child, const LineCallback& on_line);
// A line callback that gives each line to test (when set) and ends the child
// (exit code 1) when it answers true: the child as it is when the callback
// is made, so after its start.
LineCallback EndChildOnLine(LineTest test, const ChildProcess& child);
// Ends the child at once (exit code 1), when there is one.
void EndChild(const ChildProcess& child);
// Lets go of the child, closes its pipe and empties the record.
void CloseChild(ChildProcess& child);

// A tool the system provides, by the Windows name the launcher knows it by
// ("curl", "tar", "WindowsPowerShell\v1.0\powershell"): this system's
// program for it (curl, bsdtar, pwsh) in the system's program folder
// (/usr/bin; VXN_LAUNCHER_TOOLS names another). Its path, or "" when it is
// not there as a regular file.
std::string FindSystemTool(const std::string& name);
// The text as a PowerShell single-quoted literal: each quote character that
// ends such a literal (the ASCII apostrophe and U+2018 to U+201B) doubled.
std::string PowerShellQuote(const std::string& text);

}  // namespace launcher
