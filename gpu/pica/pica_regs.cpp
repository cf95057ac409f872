/*
 * Holds the register file and converts what its words contain: physical addresses to guest
 * addresses, and the PICA's short floats to and from singles. The three widening functions share
 * one template, and a packed vector of three words is cut into four float24 values that each pass
 * through it. The debug switch is cached as unread, off or on, and can be made unread again.
 */
#include "gpu/pica/pica_regs.h"

#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>

#include "platform/system.h"

PicaRegs pica_regs;

namespace {

// Read by every thread that shades vertices: an atomic word, so that the
// first readers may race to fill it harmlessly.
std::atomic<int> g_sw_sample{-1};

}  // namespace

bool pica_sw_sample() {
    int v = g_sw_sample.load(std::memory_order_relaxed);
    if (v < 0) {
        v = plat::env_get("VXN_SW_SAMPLE") ? 1 : 0;
        g_sw_sample.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

void pica_sw_sample_forget() {
    g_sw_sample.store(-1, std::memory_order_relaxed);
}

void pica_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// For example 0x18000000 becomes 0x1F000000 and 0x20000000 becomes 0x14000000.
u32 pica_pa_to_va(u32 pa) {
    if (pa >= 0x18000000 && pa < 0x18E20000) return pa + 0x07000000;
    if (pa >= 0x20000000 && pa < 0x28000000) return pa - 0x0C000000;
    return 0;
}

namespace {

// One rule for the three formats: the mantissa is widened to 23 bits and the
// exponent rebased, with no denormals on the PICA side.
template <int exponent_bits, int mantissa_bits, u32 rebase>
f32 widen(u32 bits) {
    constexpr int width = 1 + exponent_bits + mantissa_bits;
    constexpr u32 below_sign = (1u << (width - 1)) - 1;
    constexpr u32 exponent_ones = (1u << exponent_bits) - 1;
    const u32 sign = (bits >> (width - 1) & 1) << 31;
    // Zero has to leave early: rebasing its exponent would turn it into 2^-63 for float24.
    if ((bits & below_sign) == 0) return std::bit_cast<f32>(sign);
    const u32 exponent = bits >> mantissa_bits & exponent_ones;
    const u32 mantissa = bits & ((1u << mantissa_bits) - 1);
    // Float24 0x3F0000 has exponent 63, and 63 + 64 = 127 makes it 1.0. All ones needs its own
    // case, since 127 + 64 would be an ordinary exponent.
    const u32 e = exponent == exponent_ones ? 255 : exponent + rebase;
    return std::bit_cast<f32>(sign | e << 23 | mantissa << (23 - mantissa_bits));
}

}  // namespace

f32 pica_f24_to_f32(u32 bits) {
    return widen<7, 16, 64>(bits);
}

f32 pica_f20_to_f32(u32 bits) {
    return widen<7, 12, 64>(bits);
}

f32 pica_f16_to_f32(u32 bits) {
    return widen<5, 10, 112>(bits);
}

u32 pica_f32_to_f24(f32 f) {
    const u32 bits = std::bit_cast<u32>(f);
    const u32 sign = (bits >> 31) << 23;
    const u32 e = bits >> 23 & 0xFF;
    if (e < 65) return sign;
    // Rebasing 191 would give 127, the all-ones exponent, so infinity starts there; a NaN ends up
    // here too and loses its mantissa.
    if (e > 190) return sign | 0x7F0000;
    return sign | (e - 64) << 16 | (bits >> 7 & 0xFFFF);
}

PicaVec4 pica_unpack_f24x4(const u32 words[3]) {
    const u32 w = words[0] >> 8;
    const u32 z = (words[0] & 0xFF) << 16 | words[1] >> 16;
    const u32 y = (words[1] & 0xFFFF) << 8 | words[2] >> 24;
    const u32 x = words[2] & 0xFFFFFF;
    return {{pica_f24_to_f32(x), pica_f24_to_f32(y), pica_f24_to_f32(z), pica_f24_to_f32(w)}};
}
