// The vertex programs every implementation of the PICA vertex shader is held
// against: the CPU interpreter here, and the GPU interpreter and the
// translated shaders of the hardware renderers. Each case is a program with
// its descriptors, uniforms and input attributes, and the processed vertex it
// must give; a small assembler writes the instruction words.
#pragma once
#include <string>
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_vs.h"
#include "platform/types.h"

namespace vs_cases {

// Operand numbers: inputs, temporaries and uniforms as sources; outputs and
// temporaries as destinations.
constexpr u32 v(u32 n) {
    return n;
}
constexpr u32 r(u32 n) {
    return 0x10 + n;
}
constexpr u32 c(u32 n) {
    return 0x20 + n;
}
constexpr u32 o(u32 n) {
    return n;
}

enum Op : u32 {
    ADD = 0x00,
    DP3 = 0x01,
    DP4 = 0x02,
    DPH = 0x03,
    DST = 0x04,
    EX2 = 0x05,
    LG2 = 0x06,
    LITP = 0x07,
    MUL = 0x08,
    SGE = 0x09,
    SLT = 0x0A,
    FLR = 0x0B,
    MAX = 0x0C,
    MIN = 0x0D,
    RCP = 0x0E,
    RSQ = 0x0F,
    MOVA = 0x12,
    MOV = 0x13,
    DPHI = 0x18,
    DSTI = 0x19,
    SGEI = 0x1A,
    SLTI = 0x1B,
    BREAK = 0x20,
    NOP = 0x21,
    END = 0x22,
    BREAKC = 0x23,
    CALL = 0x24,
    CALLC = 0x25,
    CALLU = 0x26,
    IFU = 0x27,
    IFC = 0x28,
    LOOP = 0x29,
    EMIT = 0x2A,
    SETEMIT = 0x2B,
    JMPC = 0x2C,
    JMPU = 0x2D,
    CMP = 0x2E,
    MADI = 0x30,
    MAD = 0x38,
};
// Address indices of relative uniform reads.
enum : u32 { no_index = 0, a0x = 1, a0y = 2, aL = 3 };
// Comparison operations of CMP.
enum : u32 { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5, never6 = 6, never7 = 7 };

// An operand descriptor: the write mask ("xz") and each source's swizzle
// ("wzyx", "x" meaning "xxxx") with its negation.
u32 desc(const char* mask, const char* s1 = "xyzw", bool neg1 = false, const char* s2 = "xyzw", bool neg2 = false,
         const char* s3 = "xyzw", bool neg3 = false);

// One arithmetic instruction (the inverted forms by their opcodes: their
// src2 is the wide one); index applies to the wide source.
u32 arith(Op op, u32 dest, u32 src1, u32 src2, u32 descriptor, u32 index = no_index);
// MAD (src2 wide) and MADI (src3 wide); descriptors 0-31 only.
u32 mad(Op op, u32 dest, u32 src1, u32 src2, u32 src3, u32 descriptor, u32 index = no_index);
u32 cmp(u32 src1, u32 src2, u32 descriptor, u32 op_x, u32 op_y, u32 index = no_index);
// Flow control: destination, count, and the condition bits (cond(), a
// bool uniform's number or an int uniform's number).
u32 flow(Op op, u32 dst = 0, u32 num = 0, u32 condition = 0);
// The condition field: the expected cmp.x and cmp.y and how they combine
// (0 either, 1 both, 2 x only, 3 y only).
u32 cond(u32 x, u32 y, u32 mode);
// An int uniform: iterations - 1, the loop counter's start, its step.
u32 int_uniform(u32 count, u32 start, i32 step);

struct VsCase {
    std::string name;
    std::vector<u32> program;      // from word 0
    std::vector<u32> descriptors;  // from descriptor 0
    std::vector<std::pair<u32, PicaVec4>> uniforms;
    u32 bools = 0;
    u32 ints[4] = {};
    u32 entry = 0;
    std::vector<PicaVec4> inputs;  // attributes 0, 1, ... as float32 vectors
    u64 input_map = 0xFEDCBA9876543210ull;
    // The output map: by default o0 position, o1 colour, o2 texture
    // coordinate 0 (with its w in z), o3 coordinate 1, o4 coordinate 2, o5
    // the quaternion, o6 the view vector.
    u32 output_count = 7;
    u32 output_mask = 0x7F;
    u32 output_map[7] = {0x03020100, 0x0B0A0908, 0x1F100D0C, 0x1F1F0F0E, 0x1F1F1716, 0x07060504, 0x1F141312};
    PicaVertex expected = {};
};

// The whole table; case i keeps its place as the table grows at its end.
const std::vector<VsCase>& table();
// The table's "typical" case: a 4x4 transform, a normal transform, a colour
// and two texture coordinates in 20 instructions (the benchmark's program).
const VsCase& typical();

// Puts a case into the register file and the shader unit (everything else
// cleared), with its inputs as vertex 0 (and vertex k as the same inputs)
// of attribute loader 0 at the guest address.
void load(const VsCase& c, u32 guest_address);

// Whether two processed vertices agree: bit for bit, any NaN matching any
// NaN. Otherwise why names the first float that differs.
bool matches(const PicaVertex& got, const PicaVertex& want, std::string* why);

}  // namespace vs_cases
