// The preparation step for an outside launcher: the game file checked and
// the native code built without a window, its progress and outcome as lines
// on standard output (see launcher_prepare).
#pragma once
#include <string>

namespace launcher {

// Set once the step has begun: every build status is then a progress line
// too.
bool PreparationMode();
// The status as a "progress %.3f %s" line on one scale that only grows (0 to
// 0.99): downloads 0.02 to 0.20, unpacking 0.21, the recompiler's start
// 0.24, its steps 0.25 to 0.99; a line like the last one is not printed.
void PrepareProgressLine(const std::string& text, float fraction);
// The done file's version line written (when a path is given), then
// "progress 1 <text>": 0, or 1 when the file could not be written.
int PrepareDone(const std::string& done_path, const std::string& text);
// One line on standard output (the profile folder masked), flushed.
void PrintOutputLine(const std::string& text);

}  // namespace launcher
