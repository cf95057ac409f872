// Whether the native-code module in the user folder can run the chosen game
// (built for this program's runtime, from the same release of the game), and
// the direct starter written beside the program once it can.
#pragma once
#include <filesystem>
#include <string_view>

namespace launcher {

// native_state and native_text from what lies on disk: the module, its
// module.json and the game file's release. A running build keeps its state,
// a failed one (4) its sentence unless a ready module is found. A ready
// module also puts tdw-direct beside the program (not under Harborlane).
void CheckNativeCode();
// The first free set-aside name of an existing file or folder: the path
// with ".updating-old" appended, then ".updating-old2", ".updating-old3"...
// A leftover under a candidate is deleted first when it can be (a file, an
// empty folder).
std::filesystem::path SetAsideName(const std::filesystem::path& path);
// The direct starter's program file as this program carries it.
std::string_view DirectStarterProgram();

}  // namespace launcher
