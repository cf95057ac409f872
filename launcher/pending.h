// Entries of the launcher's later parts that the window, its modes and its
// actions call already; launcher/pending.cpp holds their stand-ins.
#pragma once
#include <string>

namespace launcher {

// The saves import: the folder dialog and the search, the import, the
// offer dismissed (the stand-ins do nothing).
void ChooseSaves();
void ImportSaves();
void DismissSaves();
// The randomizer's end: cancel, then join the task's thread (the stand-in
// has none).
void CancelRandomizer();

}  // namespace launcher
