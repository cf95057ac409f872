#include <locale.h>
#include <stdlib.h>

#include "platform/switches.h"

namespace plat {

f64 strtod_c_locale(const char* text, char** end) {
    // Made once and never freed: every thread may read numbers through it.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (!c_locale) return ::strtod(text, end);
    return strtod_l(text, end, c_locale);
}

}  // namespace plat
