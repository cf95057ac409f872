// Other programs: started without a shell, and the desktop's opener.
#pragma once
#include <string>
#include <vector>

namespace plat {

// Starts program (looked up on PATH when it names no folder) with the
// arguments, each handed over as it is: no shell reads them, so no character
// of theirs is special. It does not wait for the program: a thread of its own
// collects its end. Standard input is the null device; standard output and
// error are this process's. False when it could not be started.
bool process_start_detached(const std::string& program, const std::vector<std::string>& arguments);

// Shows a folder in the desktop's file browser: on this system the desktop's
// opener, xdg-open, with the path as its one argument. False when the opener
// could not be started (what it does with the path is its own).
bool folder_show(const std::string& path);

}  // namespace plat
