// The HD texture pack download: a ready-made pack, in a 4K and a 1080p size,
// fetched with curl, unpacked with the launcher's zip reader and installed
// as the texture pack "EMBR 4K". One task for the process, in the launcher
// window or the game's menu; the overlay polls its state every frame.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace launcher {

// The task's states.
constexpr i32 pack_idle = 0;  // also after a cancel
constexpr i32 pack_running = 1;
constexpr i32 pack_installed = 2;
constexpr i32 pack_failed = 3;

// 0 cancels the running download; 1 downloads the 4K pack, 2 the 1080p pack
// (any other value the 4K one). Without curl the pack's page opens in the
// browser instead. A start while one runs is ignored.
void StartPackDownload(int kind);
// Asks the running download to stop and ends its curl.
void CancelPackDownload();
// Waits for the task's thread (after a cancel, at the program's end).
void JoinPackDownload();
void SetPackStatus(i32 state, const std::string& text, f32 progress);
bool PackCanceled();
// The installed pack's folder: the texture packs folder's "EMBR 4K".
std::filesystem::path HdPackFolder();
// Runs curl (arguments[0] its path) and tells whether it ended with 0.
// While it runs, the watched file's size against expected (when both are
// given) is the status's progress; output (when given) collects its lines.
bool PackTool(const std::vector<std::string>& arguments, const std::filesystem::path& watched, u64 expected,
              std::string* output);

}  // namespace launcher
