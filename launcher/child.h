// A program the launcher started and owns: the game, or an outside tool of
// a task. Its owner keeps it where a cancel can reach it (in the launcher
// state, under the launcher's lock), waits for it and closes it.
#pragma once
#include "platform/process.h"

namespace launcher {

struct ChildProcess {
    plat::Child process;  // id -1: none
    int output = -1;      // the read end of its output pipe, -1: none
};

// Ends the child at once (its end code is then of no interest), when there
// is one.
void EndChild(const ChildProcess& child);
// Lets go of the child and empties the record.
void CloseChild(ChildProcess& child);

}  // namespace launcher
