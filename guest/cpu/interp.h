// The fallback interpreter: runs guest instructions on a CpuContext,
// wherever the native-code module has no function, and the few instructions
// the module's code hands back.
#pragma once
#include "guest/cpu.h"
#include "platform/types.h"

// Runs the instruction at the program counter in the state that thumb names:
// 0 it ran (or its condition failed), 1 an svc ran (exit_reason 1 and
// svc_number set, pc after it), -1 it cannot run it (nothing has changed).
int interp_step(CpuContext* ctx);
// Runs instructions from the program counter as interp_step runs them, one
// after the other, until one is an svc (1) or cannot run (-1), or until,
// after one, the program counter is native_stop_marker or has native code,
// or max_steps (at least 1) have been counted (0). *steps gets the count,
// which is the run loop's ticks: every instruction that ran except an svc,
// a refused one and one that ended on the marker or on native code.
int interp_run(CpuContext* ctx, u64 max_steps, u64* steps);
// Runs the one ARM instruction at the program counter: 0, or -1 when it
// cannot (nothing has changed; always in Thumb state).
int interp_arm_one(CpuContext* ctx);
