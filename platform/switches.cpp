/*
 * Reads a numeric switch from the environment in two layers: number_from_text parses and checks
 * the leading number, and switch_number also demands that nothing follows it, so "12x" is refused.
 */
#include "platform/switches.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/system.h"

namespace plat {

bool number_from_text(const char* text, f64 low, f64 high, bool whole, f64* out, const char** end) {
    if (!text) return false;
    // A leading space, "inf" and "nan" are numbers to strtod but not here.
    const char* p = text;
    if (*p == '+' || *p == '-') p++;
    if (!(*p >= '0' && *p <= '9') && *p != '.') return false;
    char* stop = nullptr;
    const f64 v = std::strtod(text, &stop);
    // A lone "." passes the character check but leaves stop at text; "1e999" overflows to
    // infinity. Both end here, before *out is written.
    if (stop == text || !std::isfinite(v) || v < low || v > high) return false;
    if (whole && v != std::floor(v)) return false;
    *out = v;
    if (end) *end = stop;
    return true;
}

SwitchNumber switch_number(const char* name, f64 low, f64 high, bool whole, f64* out) {
    const char* v = env_get(name);
    if (!v || !*v) return SwitchNumber::Unset;
    const char* end = nullptr;
    f64 n = 0;
    if (!number_from_text(v, low, high, whole, &n, &end) || *end) return SwitchNumber::Refused;
    *out = n;
    return SwitchNumber::Read;
}

std::string switch_refusal(const char* name, const char* value, f64 low, f64 high) {
    char text[400];
    // The value is cut to 64 characters, and snprintf ends the text within the buffer whatever the
    // name's length.
    std::snprintf(text, sizeof text, "%s=%.64s is not a number from %.10g to %.10g, so it stays at its default", name,
                  value ? value : "", low, high);
    return text;
}

}  // namespace plat
