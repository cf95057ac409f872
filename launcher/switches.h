// The launcher's environment variables, in one place:
//   EMBR_NATIVE_HOME, HARBORLANE_DATA  the home folder (home.h)
//   HARBORLANE            set by the outside launcher (StartedByHarborlane)
//   EMBR_RECOMP_SCRIPTS   a root of the recompiler scripts, tried first
//   EMBR_BUILD_JOBS       the recompiler's jobs in place of the hardware
//                         threads (a leading number above 0)
//   VXN_LAUNCHER_TOOLS    the folder that stands for the system's program
//                         folder (/usr/bin), where the system's tools are
//                         looked for
//   VXN_LAUNCHER_DOWNLOADS  in a build with the tests only: a file of
//                         download rows that takes the place of the build
//                         settings (downloads.h)
#pragma once
#include <string>

namespace launcher {

// VXN_LAUNCHER_TOOLS when set and not empty, else /usr/bin.
std::string SystemToolsFolder();

}  // namespace launcher
