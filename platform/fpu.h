// The processor's floating-point control: rounding and the handling of
// denormal numbers for the calling thread.
#pragma once
#include "platform/types.h"

namespace plat {

enum class FpRounding : u32 { Nearest = 0, Up = 1, Down = 2, TowardZero = 3 };

// The calling thread's control word: its modes, without the sticky
// exception flags (setting a word clears them).
using FpControl = u32;
FpControl fp_control_get();
void fp_control_set(FpControl word);
// base with its rounding replaced, denormal results flushed to zero and
// denormal inputs read as zero when flush is set (both cleared otherwise),
// and every floating-point exception masked.
FpControl fp_control_with(FpControl base, FpRounding rounding, bool flush);

}  // namespace plat
