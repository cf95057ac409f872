// A second vertex-shader interpreter for the tests: the plain one that decodes
// every instruction word each time it runs it, one vertex at a time. The
// shader module's own runs the same programs differently (decoded once, four
// vertices at a time); random programs must give both the same results.
#pragma once
#include "gpu/pica/pica_vs.h"
#include "platform/types.h"

namespace vs_reference {

// As pica_vs_exec: the body [start, end) one level below the top.
int exec(PicaShaderRegs* regs, u32 start, u32 end);
// As pica_vs_run: vertex index of the current draw.
PicaVertex* run(PicaVertex* out, u32 index);

}  // namespace vs_reference
