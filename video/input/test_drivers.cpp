/*
 * Plays scripted controller and touch input from environment variables, for automated runs. The
 * pad script drives a virtual SDL joystick, so its presses arrive as ordinary controller events;
 * video_test_pad creates the device on its first call and applies at most one entry on each later
 * call. The touch script has no device: input_test_touch works out the position for the current
 * time whenever it is asked. Both read entries of a time, a colon and a value, separated by
 * commas, and can run on a shared clock started by input_test_clock_start.
 */
#include "video/input/test_drivers.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/files.h"
#include "platform/system.h"

namespace {

// The test clock.
std::atomic<double> clock_start{0};

// When set, script times count from input_test_clock_start and not from each driver's own first
// use.
bool from_load() {
    static const bool on = plat::env_get("VXN_TEST_FROM_LOAD") != nullptr;
    return on;
}

// The test pad.
enum class PadState { unread, off, on };
// Any failure during set-up ends in off, which lasts until the test reset, so it is not retried
// every pass.
PadState pad_state = PadState::unread;
const char* pad_script = nullptr;
SDL_Joystick* pad_device = nullptr;
int pad_device_index = -1;
double pad_start = 0;
uint32_t pad_last = 0;
size_t pad_next = 0;  // the script's next entry
std::FILE* pad_rumble_file = nullptr;

// The test touch.
bool touch_read = false;
const char* touch_script = nullptr;
double touch_first_use = 0;

struct Name {
    const char* name;
    uint32_t bit;
};
// Bits 0 to 14 are also the SDL button numbers, which apply_pad_set relies on: "up" is 0x800, bit
// 11, button 11. The higher bits stand for axis directions and triggers.
constexpr Name pad_names[] = {
    {"a", 0x1},
    {"b", 0x2},
    {"x", 0x4},
    {"y", 0x8},
    {"back", 0x10},
    {"guide", 0x20},
    {"start", 0x40},
    {"l3", 0x80},
    {"r3", 0x100},
    {"lb", 0x200},
    {"rb", 0x400},
    {"up", 0x800},
    {"down", 0x1000},
    {"left", 0x2000},
    {"right", 0x4000},
    {"rright", 0x10000},
    {"rleft", 0x20000},
    {"rup", 0x40000},
    {"rdown", 0x80000},
    {"lt", 0x1000000},
    {"rt", 0x2000000},
    {"sright", 0x4000000},
    {"sleft", 0x8000000},
    {"sup", 0x10000000},
    {"sdown", 0x20000000},
};
constexpr uint32_t pad_button_bits = 0x7FFF;  // SDL buttons 0 to 14
constexpr uint32_t pad_lt = 0x1000000, pad_rt = 0x2000000;
// Both directions of an axis together, so a change in either one sends the axis again.
constexpr uint32_t left_x_bits = 0xC000000, left_y_bits = 0x30000000;
constexpr uint32_t right_x_bits = 0x30000, right_y_bits = 0xC0000;

// An entry's time: a finite number followed by its colon; *p moves past the
// colon. False ends the reading.
bool entry_time(const char** p, double* time) {
    char* end = nullptr;
    const double v = std::strtod(*p, &end);
    // strtod also accepts "inf" and "nan", which would break the time comparisons. On failure *p
    // stays where it was.
    if (end == *p || !std::isfinite(v) || *end != ':') return false;
    *time = v;
    *p = end + 1;
    return true;
}

// (positive - negative) x 32767 for one axis of the set.
Sint16 axis_value(uint32_t set, uint32_t positive, uint32_t negative) {
    // Opposite directions held together cancel to 0.
    return Sint16(((set & positive) ? 32767 : 0) - ((set & negative) ? 32767 : 0));
}

// An integer of the touch script, clamped to 32 bits; false when none.
bool script_int(const char** p, long long* out) {
    char* end = nullptr;
    // strtoll stops at the limits of its own type on overflow, so the clamp below still gets a
    // value of the right sign.
    const long long v = std::strtoll(*p, &end, 10);
    if (end == *p) return false;
    *out = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
    *p = end;
    return true;
}

// A rumble report reaching the scripted controller, on the thread that made
// it (SDL's expiry stop comes from whoever updates the joysticks); its line
// in the log puts it among the game's.
int pad_rumble(void*, Uint16 low, Uint16 high) {
    log_printf("native: VXN_TEST_PAD rumble %u %u\n", unsigned(low), unsigned(high));
    if (pad_rumble_file) {
        std::fprintf(pad_rumble_file, "%.4f %u %u\n", input_seconds_since(pad_start), unsigned(low), unsigned(high));
        // Flushed line by line, so the file can be read while the run goes on.
        std::fflush(pad_rumble_file);
    }
    return 0;
}

// Clamped before the conversion, since converting a double outside the range of int32_t is
// undefined.
int32_t rounded(double v) {
    const double r = std::round(v);
    return r <= INT32_MIN ? INT32_MIN : r >= INT32_MAX ? INT32_MAX : int32_t(r);
}

// Sends only what differs from pad_last, then remembers the new set.
void apply_pad_set(uint32_t set, double t) {
    const uint32_t changed = set ^ pad_last;
    for (int b = 0; b <= 14; ++b)
        if (changed & (1u << b))
            SDL_JoystickSetVirtualButton(pad_device, b, (set >> b) & 1 ? SDL_PRESSED : SDL_RELEASED);
    // A released trigger rests at the bottom of its axis, -32768, while a released stick rests at
    // 0.
    if (changed & pad_lt) SDL_JoystickSetVirtualAxis(pad_device, 4, (set & pad_lt) ? 32767 : -32768);
    if (changed & pad_rt) SDL_JoystickSetVirtualAxis(pad_device, 5, (set & pad_rt) ? 32767 : -32768);
    if (changed & (left_x_bits | left_y_bits)) {
        SDL_JoystickSetVirtualAxis(pad_device, 0, axis_value(set, 0x4000000, 0x8000000));
        // SDL's y axes grow downwards, so "sdown" is the positive side and "sup" the negative one.
        SDL_JoystickSetVirtualAxis(pad_device, 1, axis_value(set, 0x20000000, 0x10000000));
    }
    if (changed & (right_x_bits | right_y_bits)) {
        SDL_JoystickSetVirtualAxis(pad_device, 2, axis_value(set, 0x10000, 0x20000));
        SDL_JoystickSetVirtualAxis(pad_device, 3, axis_value(set, 0x80000, 0x40000));
    }
    log_printf("native: VXN_TEST_PAD at %.1f s: %#x\n", t, set);
    pad_last = set;
    // Its events now, for this pass's event stage, not when the controllers'
    // thread next looks (a pass later).
    SDL_JoystickUpdate();
}

}  // namespace

double input_now() {
    return double(SDL_GetPerformanceCounter()) / double(SDL_GetPerformanceFrequency());
}

void input_test_clock_start() {
    clock_start = input_now();
}

// On the shared clock the base is ignored, and the answer is -1 until the clock has started, so
// entries at 0 or later wait for it.
double input_seconds_since(double base) {
    if (from_load()) {
        const double start = clock_start.load();
        return start > 0 ? input_now() - start : -1;
    }
    return input_now() - base;
}

// The name points into the script and is not terminated, so the length is compared as well: "r"
// does not match "rb". An unknown name gives 0 and adds nothing to its entry.
uint32_t input_test_pad_bit(const char* name, int length) {
    for (const Name& n : pad_names)
        if (int(std::strlen(n.name)) == length && std::strncmp(n.name, name, size_t(length)) == 0) return n.bit;
    return 0;
}

namespace {

// Reads the entry at *p: false at the end or at an entry without a
// readable time or its colon.
bool pad_entry(const char** p, double* time, uint32_t* set) {
    // From "1.5:a+lb,2:" the first call gives 1.5 with 0x201, and the second gives 2 with an empty
    // set, which releases everything.
    if (!*p || !**p || !entry_time(p, time)) return false;
    uint32_t entry = 0;
    while (**p && **p != ',') {
        const char* name = *p;
        while (**p && **p != ',' && **p != '+') ++*p;
        entry |= input_test_pad_bit(name, int(*p - name));
        if (**p == '+') ++*p;
    }
    if (**p == ',') ++*p;
    *set = entry;
    return true;
}

}  // namespace

// The last entry due by t wins, or the given set if none is due yet. Reading stops at the first
// later entry, so times have to be in ascending order.
uint32_t input_test_pad_set(const char* script, double t, uint32_t last) {
    uint32_t set = last, entry = 0;
    double time = 0;
    const char* p = script;
    while (pad_entry(&p, &time, &entry) && time <= t) set = entry;
    return set;
}

// Reads from the start for every call, so the caller only needs to keep an index. An index past
// the last readable entry gives false.
bool input_test_pad_entry(const char* script, size_t index, double* time, uint32_t* set) {
    const char* p = script;
    for (size_t i = 0;; i++) {
        if (!pad_entry(&p, time, set)) return false;
        if (i == index) return true;
    }
}

// Walks to the first entry later than t, keeping the one before it, and answers from that pair. An
// unreadable entry ends the script there, and the entries before it still count.
bool input_test_touch_at(const char* script, double t, int32_t* x, int32_t* y) {
    bool have_previous = false, previous_press = false;
    double previous_time = 0;
    long long px = 0, py = 0;
    const char* p = script;
    while (p && *p) {
        double time = 0;
        if (!entry_time(&p, &time)) break;
        bool press = false;
        long long ex = 0, ey = 0;
        // A dash in place of a position lifts the touch.
        if (*p == '-') {
            ++p;
        } else {
            if (!script_int(&p, &ex)) break;
            if (*p == ':') ++p;
            while (*p == ' ' || *p == '\t') ++p;
            if (!script_int(&p, &ey)) break;
            press = true;
        }
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
        if (time > t) {
            if (!have_previous || !previous_press) return false;
            // Between two presses the point glides: "1:10:20,2:30:40" at 1.5 gives (20, 30).
            // Before a lift it stays where it is. Requiring rising times keeps the division below
            // from being by zero.
            if (press && previous_time >= 0 && previous_time < time) {
                const double f = (t - previous_time) / (time - previous_time);
                *x = rounded(double(px) + (double(ex) - double(px)) * f);
                *y = rounded(double(py) + (double(ey) - double(py)) * f);
            } else {
                *x = int32_t(px);
                *y = int32_t(py);
            }
            return true;
        }
        have_previous = true;
        previous_press = press;
        previous_time = time;
        px = ex;
        py = ey;
    }
    // Past the last entry, a press goes on being held until the script lifts it.
    if (!have_previous || !previous_press) return false;
    *x = int32_t(px);
    *y = int32_t(py);
    return true;
}

bool input_test_touch(int32_t* x, int32_t* y) {
    if (!touch_read) {
        touch_read = true;
        touch_script = plat::env_get("VXN_TEST_TOUCH");
        touch_first_use = input_now();
    }
    if (!touch_script) return false;
    // Without the shared clock, time 0 is the first call of this function.
    const double t = from_load() ? input_seconds_since(0) : input_now() - touch_first_use;
    return input_test_touch_at(touch_script, t, x, y);
}

// Answers from the variable alone, so it stays true even when the virtual device could not be
// created.
bool input_test_pad_only() {
    static const bool on = plat::env_get("VXN_TEST_PAD") != nullptr;
    return on;
}

void video_test_pad() {
    if (pad_state == PadState::off) return;
    if (pad_state == PadState::unread) {
        // Set before anything can fail, so every early return below leaves the driver off.
        pad_state = PadState::off;
        pad_script = plat::env_get("VXN_TEST_PAD");
        if (!pad_script) return;
        // Lets SDL deliver joystick events while the window has no focus.
        SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
        SDL_VirtualJoystickDesc d{};
        d.version = 1;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.naxes = 6;
        d.nbuttons = 21;
        // One bit for each of the 21 buttons, and below one for each of the 6 axes.
        d.button_mask = 0x1FFFFF;
        d.axis_mask = 0x3F;
        d.name = input_test_pad_name;
        const char* rumble_path = plat::env_get("VXN_TEST_PAD_RUMBLE");
        if (rumble_path && *rumble_path) {
            std::string why;
            if (plat::file_open_regular_write(rumble_path, &pad_rumble_file, &why) == plat::OpenResult::Opened) {
                // The callback is attached only once the file is open; without a writable file the
                // device has no rumble callback.
                d.Rumble = pad_rumble;
            } else {
                pad_rumble_file = nullptr;
                log_printf("native: VXN_TEST_PAD_RUMBLE: %s cannot be written (%s)\n",
                           log_outside_path(rumble_path).c_str(), why.c_str());
            }
        }
        pad_device_index = SDL_JoystickAttachVirtualEx(&d);
        pad_device = pad_device_index >= 0 ? SDL_JoystickOpen(pad_device_index) : nullptr;
        if (!pad_device) {
            log_printf("native: VXN_TEST_PAD: %s\n", SDL_GetError());
            // The device was attached but did not open, so it is taken away again and not left in
            // the joystick list.
            if (pad_device_index >= 0) SDL_JoystickDetachVirtual(pad_device_index);
            pad_device_index = -1;
            return;
        }
        pad_state = PadState::on;
        pad_start = input_now();
        // The script starts at the next pass, once the controller set has
        // opened the device from its events: a press before that would be
        // lost.
        return;
    }
    // One entry a pass at most: a pass that came late (a stalled frame on a
    // loaded machine) still gives each entry's buttons a pass of their own,
    // so a press and its release never fall into one pass.
    const double t = input_seconds_since(pad_start);
    double time = 0;
    uint32_t set = 0;
    // An entry that is not due yet leaves pad_next alone and is read again next pass.
    if (!input_test_pad_entry(pad_script, pad_next, &time, &set) || time > t) return;
    // Moves on even when the entry repeats the current set and nothing is sent.
    pad_next++;
    if (set != pad_last) apply_pad_set(set, t);
}

void input_test_drivers_reset_for_test() {
    if (pad_device) {
        SDL_JoystickClose(pad_device);
        // Goes from the last index down, because detaching a device shifts the ones after it. The
        // device is looked up by name, as its index may have changed since it was attached.
        for (int i = SDL_NumJoysticks() - 1; i >= 0; --i)
            if (SDL_JoystickIsVirtual(i)) {
                const char* name = SDL_JoystickNameForIndex(i);
                if (name && !std::strcmp(name, input_test_pad_name)) SDL_JoystickDetachVirtual(i);
            }
    }
    // Closed after the device is gone, since the rumble callback writes to this file.
    if (pad_rumble_file) std::fclose(pad_rumble_file);
    pad_rumble_file = nullptr;
    pad_state = PadState::unread;
    pad_script = nullptr;
    pad_device = nullptr;
    pad_device_index = -1;
    pad_start = 0;
    pad_last = 0;
    pad_next = 0;
    touch_read = false;
    touch_script = nullptr;
    touch_first_use = 0;
    clock_start = 0;
}
