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
// is none. Its id stays its own until process_release, even after its end:
// the system keeps the ended child's entry until then, so that no copy of
// the record can reach another process that got the same id. Once its end
// has been seen the record keeps it, so that a second look gives the same
// answer.
struct Child {
    i64 id = -1;
    bool ended = false;
    int exit_code = 0;
};

// Where a child's standard output and error go; its standard input is
// always the null device.
enum class ChildOutput {
    Null,    // the null device: the output is dropped
    Pipe,    // both into one pipe, whose read end the caller reads
    Append,  // a file opened for appending (made when missing), shared with
             // other writers; the null device when it cannot be opened
};

// Starts program as process_start_detached does (no shell: the arguments
// are its argv after the program itself), in folder (empty: this process's
// working folder), with its output where output says (log_file names the
// Append mode's file). The child gets its three standard descriptors and no
// other of this process's, whatever other threads have open at that moment;
// every descriptor made here is close-on-exec in this process. Pipe mode:
// *pipe_read gets the pipe's read end (close-on-exec; the caller closes it),
// -1 otherwise. id -1 when it could not be started (not found, not
// runnable, no such folder, no pipe): then nothing is left open.
Child process_start_output(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& folder, ChildOutput output, const std::string& log_file, int* pipe_read);

// process_start_output with the output on the null device.
Child process_start(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder);

enum class ChildState { Running, Ended, Failed };
// Looks at the child without waiting. Ended: *exit_code is the code it ended
// with; 1 when process_terminate ended it (as the Windows hard stop with
// code 1 leaves it), 128 + the signal's number when another signal ended it.
// Failed: there is no child (id -1) or the system cannot tell.
ChildState process_poll(Child* child, int* exit_code);
// Waits as long as the child runs; the answers are process_poll's.
ChildState process_wait(Child* child, int* exit_code);
// Ends the child at once, as the system's hard stop does; any copy of the
// record may end it, from any thread, until the child is released. False
// when this record saw its end already or the system refused.
bool process_terminate(const Child& child);
// Lets go of the child and clears the record: an ended child's id goes back
// to the system now; one that still runs is collected by a thread of its own
// when it ends, so that it leaves nothing behind. No copy of the record may
// be used after this.
void process_release(Child* child);

}  // namespace plat
