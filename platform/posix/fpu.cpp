#include "platform/fpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#else
#include <fenv.h>
#endif

namespace plat {

#if defined(__x86_64__) || defined(__i386__)

namespace {
// The SSE control and status register (MXCSR).
constexpr u32 mxcsr_exception_flags = 0x003F;  // sticky status, not control
constexpr u32 mxcsr_exception_masks = 0x1F80;  // invalid, denormal, divide, overflow, underflow, precision
constexpr u32 mxcsr_rounding = 0x6000;
constexpr u32 mxcsr_flush_to_zero = 0x8000;
constexpr u32 mxcsr_denormals_are_zero = 0x0040;
// Round to nearest, up (toward +inf), down (toward -inf), toward zero.
constexpr u32 mxcsr_rounding_of[4] = {0x0000, 0x4000, 0x2000, 0x6000};
}  // namespace

FpControl fp_control_get() {
    return _mm_getcsr() & ~mxcsr_exception_flags;
}

void fp_control_set(FpControl word) {
    _mm_setcsr(word);
}

FpControl fp_control_with(FpControl base, FpRounding rounding, bool flush) {
    u32 w = base & ~(mxcsr_rounding | mxcsr_flush_to_zero | mxcsr_denormals_are_zero);
    w |= mxcsr_rounding_of[u32(rounding) & 3] | mxcsr_exception_masks;
    if (flush) w |= mxcsr_flush_to_zero | mxcsr_denormals_are_zero;
    return w;
}

#else

// Elsewhere only the rounding is carried over.
namespace {
constexpr int rounding_of[4] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
}

FpControl fp_control_get() {
    return FpControl(fegetround());
}

void fp_control_set(FpControl word) {
    fesetround(int(word));
}

FpControl fp_control_with(FpControl, FpRounding rounding, bool) {
    return FpControl(rounding_of[u32(rounding) & 3]);
}

#endif

}  // namespace plat
