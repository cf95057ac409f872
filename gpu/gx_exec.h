// GX command execution: one command of the queue on guest memory (or offered
// to the active hardware renderer first).
#pragma once
#include <memory>

#include "gpu/gx.h"

// Runs one command without the GSP lock held: the list's bytes from the copy
// when there is one (it owns the copy and frees it), else from guest memory.
// Answers the interrupts the command owes; the caller raises them.
GxIrqPair gx_execute(const GxCommand& command, std::unique_ptr<u8[]> copy);
