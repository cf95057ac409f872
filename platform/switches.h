// Numeric debug switches (environment variables holding numbers), read the
// same way everywhere: a value that is no number, negative where the switch
// takes none, infinite, NaN or past the switch's range is refused whole, so
// that the switch keeps its default instead of wrapping to a huge one.
#pragma once
#include <string>

#include "platform/types.h"

namespace plat {

// The number at the start of text (decimal, or hexadecimal after "0x", with
// an optional exponent), from low to high and, when whole, without a
// fraction; *end gets the first character after it. False for anything else.
bool number_from_text(const char* text, f64 low, f64 high, bool whole, f64* out, const char** end);

// strtod as the C locale reads numbers ("." the decimal point), whatever
// locale the process has: the value, and *end after what it read (text
// itself when it read nothing).
f64 strtod_c_locale(const char* text, char** end);

enum class SwitchNumber {
    Unset,    // unset or empty: the default, nothing said
    Read,     // *out holds the value
    Refused,  // not one number in the range: *out untouched
};
// A switch that holds one number and nothing else.
SwitchNumber switch_number(const char* name, f64 low, f64 high, bool whole, f64* out);

// The refusal's text, for the module's own line after its prefix:
// "NAME=value is not a number from low to high, so it stays at its default".
std::string switch_refusal(const char* name, const char* value, f64 low, f64 high);

}  // namespace plat
