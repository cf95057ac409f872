// The REPORT tab's list of session logs: one row a play session, named for
// the player (Today, 14:02:31), with what the log's own lines tell of how it
// went (played, cut short, where the player was last).
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/launcher_snapshot.h"

namespace launcher {

struct SessionSummary {
    std::string version;  // of the start line
    std::string played;   // of the closing line, as written there (1:02:03)
    std::string area;     // of the last area line
    bool closed = false;  // the log holds its closing line
};

// <user folder>/logs (not made).
std::filesystem::path LogsFolder();
// The file name of the session log this process writes, "" when none.
std::string CurrentLogName();
// A log's text as lines, each without its time stamp.
std::vector<std::string> LogLines(const std::string& text);
SessionSummary SummarizeSession(const std::vector<std::string>& lines);
// The logs on the disk now, this process's own first, then newest first.
std::vector<EMBR::SessionLogEntry> ListSessionLogs();

}  // namespace launcher
