// Entries of the launcher's later parts that the window, its modes and its
// state call already; launcher/pending.cpp holds their stand-ins.
#pragma once
#include <string>
#include <vector>

#include "overlay/launcher_snapshot.h"

namespace launcher {

// The native-code check: native_state and native_text from the module
// beside the game file (the stand-in leaves them as they are: not built).
void CheckNativeCode();
// Starts the game as a child: true when it runs (the stand-in: never).
bool StartGame();
// Whether the release list offers a release to install (record: keep the
// offer in the state); the stand-in offers none.
bool ReadReleases(const std::string& text, bool record);
// Starts the release check's thread into release_check_thread (the
// stand-in starts none).
void StartReleaseCheck();
// The randomizer's end: cancel, then join the task's thread (the stand-in
// has none).
void CancelRandomizer();
// The desktop's file chooser for the game file: the chosen path, empty when
// the player canceled (the stand-in has none); whether there is one.
std::string BrowseForGameFile(const std::string& current);
bool FileChooserFound();

}  // namespace launcher
