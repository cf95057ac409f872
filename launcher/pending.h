// Entries of the launcher's later parts that the window, its modes and its
// actions call already; launcher/pending.cpp holds their stand-ins.
#pragma once
#include <string>

namespace launcher {

// Whether the release list offers a release to install (record: keep the
// offer in the state); the stand-in offers none.
bool ReadReleases(const std::string& text, bool record);
// Starts the release check's thread into release_check_thread (the
// stand-in starts none).
void StartReleaseCheck();
// Installs the offered release (the stand-in: nothing).
void StartUpdate();

}  // namespace launcher
