// The fallback interpreter: runs guest instructions one at a time on a
// CpuContext, wherever the native-code module has no function, and the few
// instructions the module's code hands back.
#pragma once
#include "guest/cpu.h"

// Runs the instruction at the program counter in the state that thumb names:
// 0 it ran (or its condition failed), 1 an svc ran (exit_reason 1 and
// svc_number set, pc after it), -1 it cannot run it (nothing has changed).
int interp_step(CpuContext* ctx);
// Runs the one ARM instruction at the program counter: 0, or -1 when it
// cannot (nothing has changed; always in Thumb state).
int interp_arm_one(CpuContext* ctx);
