// The randomizer's options in settings.ini and the seed box's text.
#include "launcher/randomizer_options.h"

#include <algorithm>
#include <cmath>

#include "base/ini.h"
#include "launcher/state.h"
#include "launcher/text.h"
#include "overlay/randomizer_options.h"

namespace launcher {

namespace {

constexpr const char* section = "randomizer";
// The largest unsigned 32-bit number, kept as text because seeds are compared digit by digit.
constexpr const char* largest_seed = "4294967295";

// Drops the fraction toward zero, so -1.7 becomes -1; infinities end at the limits of int.
int ToWhole(double v, int fallback) {
    if (std::isnan(v)) return fallback;
    // Far outside any row's range either way; keeps the cast defined.
    v = std::clamp(v, -2147483648.0, 2147483647.0);
    return static_cast<int>(std::trunc(v));
}

}  // namespace

std::vector<int> ReadRandomizerOptions() {
    const IniFile ini = ini_load(PathToUtf8(state.settings_file));
    std::vector<int> values;
    for (const EMBR::RandomizerOption& row : EMBR::randomizer_options) {
        int v = ToWhole(ini_get_number(ini, section, row.key, row.default_value), row.default_value);
        switch (row.kind) {
        case EMBR::RandomizerOptionKind::Number: v = std::clamp(v, row.minimum, row.maximum); break;
        case EMBR::RandomizerOptionKind::Choice: v = std::clamp(v, 0, EMBR::RandomizerChoiceCount(row) - 1); break;
        // Any whole number other than 0 turns a switch on, negative ones too.
        case EMBR::RandomizerOptionKind::Switch: v = v != 0 ? 1 : 0; break;
        }
        values.push_back(v);
    }
    return values;
}

// Walks the table and the text together, one place per row. "1,,-5" stores 1, 0 and -5 in the
// first three rows and leaves the rest alone; an empty text still stores 0 in the first row.
void SaveRandomizerOptions(const std::string& text) {
    const bool saved = ini_update(PathToUtf8(state.settings_file), [&text](IniFile& ini) {
        size_t at = 0;
        for (const EMBR::RandomizerOption& row : EMBR::randomizer_options) {
            size_t p = at;
            bool negative = false;
            if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
            long long v = 0;
            const size_t digits_from = p;
            while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
                // Held at one above the largest int, so a long run of digits can't overflow and
                // -2147483648 can still be reached; the clamp below brings the positive case down
                // to 2147483647.
                v = std::min<long long>(v * 10 + (text[p] - '0'), 2147483648LL);
                p++;
            }
            if (p == digits_from) v = 0;
            if (negative) v = -v;
            ini_set_number(ini, section, row.key, double(std::clamp<long long>(v, -2147483648LL, 2147483647LL)));
            // Searched from the start of the place, so anything after its digits is skipped:
            // "3x,4" reads as 3 and 4.
            const size_t comma = text.find(',', at);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    });
    if (!saved) LauncherLog("launcher: randomizer: its options could not be saved\n");
}

// Everything but digits is dropped wherever it stands, so "007-12" becomes "712", and "0" becomes
// empty, which means any seed.
std::string CleanRandomizerSeed(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        if (digits.empty() && c == '0') continue;
        digits += c;
    }
    // With ten digits on both sides, text order is number order, so "4294967296" is capped without
    // a conversion that could overflow.
    if (digits.size() > 10 || (digits.size() == 10 && digits > largest_seed)) return largest_seed;
    return digits;
}

}  // namespace launcher
