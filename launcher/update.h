// The program's own update: the release list fetched from the code host and
// the offer chosen from it, and the update task that installs the offered
// package over the program. Their files, below the user folder:
//   embr/update/                      the update folder
//   embr/update/releases.json         the code host's last answer
//   embr/update/tidewell-update.zip   the downloaded package
//   embr/update/unpacked/             the unpacked package
//   embr/update.log                   the update log (appended, never emptied)
// Installed files that the update replaced keep their ".updating-old" names
// until the next start deletes them.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace launcher {

// user/embr/update (not made here).
std::filesystem::path UpdateFolder();
// One line (masked) appended to user/embr/update.log, and on standard error.
void UpdateLog(const std::string& text);
// update_state, update_text and update_progress, with state_changed.
void SetUpdateStatus(i32 update_state, const std::string& text, f32 progress);
// Runs curl or tar (arguments[0] its path) to its end with its output
// appended to update.log, kept in update_tool while it runs; with a watched
// file and an expected size, the download's progress is published every
// 200 ms. True when it ended with 0.
bool RunUpdateTool(const std::vector<std::string>& arguments, const std::filesystem::path& watched, u64 expected_size);
// The numbers of a version text ("v1.2.3-beta": 1, 2, 3); a run of digits
// past the 32-bit range reads as 2147483647.
std::vector<i32> ParseVersion(const std::string& text);
// Whether a is newer than b (the shorter list padded with zeros).
bool VersionNewer(const std::vector<i32>& a, const std::vector<i32>& b);
// The online check: the list fetched into releases.json and read with
// record true. EMBR_UPDATE_URL names the list's address ("off": no check).
void FetchReleases();
// Chooses the newest release above this program's version with a package
// of this system. record: the offer goes into the launcher state and the
// log (true when one was recorded); else nothing changes and the answer is
// whether a release waits that can be installed here.
bool ReadReleases(const std::string& text, bool record);
// The folder the program runs from, the one an update replaces files in.
std::filesystem::path ProgramFolder();
// The folder holds "tdw", or else "tidewell", as a regular file.
bool HoldsProgram(const std::filesystem::path& folder);
// "Update now" and "Try again": starts the update task when an installable
// offer stands (or the last try failed) and neither a build nor the game
// runs.
void StartUpdate();
// What an earlier update left: the unpacked package, zips of the update
// folder, and every ".updating-old" entry of the program folder and its
// recomp folder (up to 40 passes, 500 ms apart, while some stay locked).
void CleanUpdateLeftovers();
// Starts the release check's thread (the leftovers' cleanup, then the
// check) into release_check_thread.
void StartReleaseCheck();

}  // namespace launcher
