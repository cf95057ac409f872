// Other programs: started without a shell, and the desktop's opener.
#pragma once
#include <string>
#include <vector>

#include "platform/types.h"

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

// A program this process started and waits for itself. id is -1 when there
// is none. Once its end has been seen the record keeps it, so that a second
// look gives the same answer (the system may give the id to another process
// by then).
struct Child {
    i64 id = -1;
    bool ended = false;
    int exit_code = 0;
};

// Starts program as process_start_detached does, in folder (empty: this
// process's working folder), with standard input, output and error on the
// null device, and hands it back to the caller to wait for: id -1 when it
// could not be started (not found, not runnable, no such folder).
Child process_start(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder);

enum class ChildState { Running, Ended, Failed };
// Looks at the child without waiting. Ended: *exit_code is the code it ended
// with, or 128 + the signal that ended it. Failed: there is no child (id -1)
// or the system cannot tell.
ChildState process_poll(Child* child, int* exit_code);
// Waits as long as the child runs; the answers are process_poll's.
ChildState process_wait(Child* child, int* exit_code);
// Ends the child at once, as the system's hard stop does; false when it has
// ended already or could not be told.
bool process_terminate(const Child& child);
// Lets go of the child and clears the record: one that still runs is
// collected by a thread of its own when it ends, so that it leaves nothing
// behind.
void process_release(Child* child);

}  // namespace plat
