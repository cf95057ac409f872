/*
 * Keeps the one video_options block that the rest of the program reads, and turns key and value
 * text into its fields. video_set_option finds the branch for a key, checks the value with the
 * small parsers above it and stores it only once the check has passed, so a refused value leaves
 * the old one in place. The setters write the same block: those for scale and anisotropy end in
 * tell_renderer, those for rate and vsync also copy the value into the Vulkan settings. The
 * getters read the block back, some of them combining several fields into one answer.
 */
#include "video/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/draw/pica_hw.h"
#include "platform/system.h"
#include "video/layout.h"
#include "video/video.h"
#include "video/vk/setup.h"

VideoOptions video_options;

namespace {

bool is(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// Anything else, "yes" and "TRUE" included, counts as false; the switches that use this turn off
// on unknown text and do not refuse it.
bool truthy(const char* v) {
    return is(v, "1") || is(v, "on") || is(v, "true");
}

// The index of value in names, or -1.
int index_of(const char* value, const char* const* names, int count) {
    for (int i = 0; i < count; i++)
        if (is(value, names[i])) return i;
    return -1;
}

// A decimal integer making up the whole text (digits only, at most nine).
bool whole_digits(const char* v, int* out) {
    size_t n = std::strlen(v);
    // Nine digits reach 999,999,999 at most, which fits an int, so the atoi below cannot overflow.
    if (n == 0 || n > 9) return false;
    for (size_t i = 0; i < n; i++)
        if (v[i] < '0' || v[i] > '9') return false;
    *out = std::atoi(v);
    return true;
}

// A decimal number making up the whole text: an optional sign, digits with
// at most one point, at least one digit (no exponent, no "inf" or "nan").
bool whole_decimal(const char* v, double* out) {
    const char* p = v;
    if (*p == '+' || *p == '-') p++;
    int digits = 0, points = 0;
    for (; *p; p++) {
        if (*p >= '0' && *p <= '9')
            digits++;
        else if (*p == '.')
            points++;
        else
            return false;
    }
    // A lone sign or point has no digit, and "1.2.3" has two points; both are refused before
    // strtod sees them.
    if (digits == 0 || points > 1) return false;
    *out = std::strtod(v, nullptr);
    return true;
}

// atoi's reading (leading blanks, a sign, the digits up to anything else),
// without its overflow: values far out of range stay far out of range.
long leading_integer(const char* v) {
    // "16x" reads as 16 and "abc" as 0, so callers check the range afterwards. strtol stops at the
    // limits of long where atoi would be undefined.
    return std::strtol(v, nullptr, 10);
}

// size counts the terminating zero, so a text of exactly size characters is refused; a refusal
// leaves the old text untouched.
bool copy_text(char* to, size_t size, const char* from) {
    size_t n = std::strlen(from);
    if (n >= size) return false;
    std::memcpy(to, from, n + 1);
    return true;
}

// The renderer takes both values in one call, so a change to one sends the other again as it
// stands.
void tell_renderer() {
    pica_hw_set_scale(video_options.resolution_scale.load(), video_options.aniso.load());
}

// The index of a name is stored as the option's value, so these tables must keep the order of
// ScreenLayout, ScreenFilter and ScreenAspect, and of the renderer numbers 0 to 2.
const char* const layout_names[] = {"stacked", "side", "large", "top", "bottom", "single", "auto"};
const char* const filter_names[] = {"nearest", "linear", "sharp", "fsr", "fxaa"};
const char* const aspect_names[] = {"keep", "integer", "stretch"};
const char* const renderer_names[] = {"auto", "vulkan", "opengl"};

}  // namespace

// Repeats the initial values of VideoOptions, so a changed default has to change in both places.
// video_stereo lies outside the block and is cleared with it. Only stored values change here;
// neither the renderer nor the swap interval is touched.
void video_options_reset() {
    VideoOptions& o = video_options;
    o.layout = layout_single;
    o.filter = filter_nearest;
    o.aspect = aspect_keep;
    o.fullscreen = 0;
    o.fullscreen_kind = 1;
    o.auto_gameplay = layout_large;
    o.renderer = 0;
    o.window_aspect = 16.0f / 9.0f;
    o.fsr_sharpness = 0.25f;
    o.resolution_auto = false;
    o.resolution_scale = 1;
    o.aniso = 1;
    o.vsync = true;
    o.select_layout = 0;
    o.bottom_display = false;
    o.display[0] = 0;
    o.gpu_driver[0] = 0;
    o.frame_rate = 60;
    video_stereo = 0;
}

int video_set_option(const char* key, const char* value) {
    if (!key || !value) return -1;
    VideoOptions& o = video_options;
    if (is(key, "layout")) {
        int v = index_of(value, layout_names, layout_count);
        if (v < 0) return -1;
        // Without the original view the game view places the screens, and
        // the layout stays single whatever was asked.
        o.layout = video_own_layouts() ? v : layout_single;
    } else if (is(key, "filter")) {
        int v = index_of(value, filter_names, 5);
        if (v < 0) return -1;
        o.filter = v;
    } else if (is(key, "aspect")) {
        int v = index_of(value, aspect_names, 3);
        if (v < 0) return -1;
        o.aspect = v;
    } else if (is(key, "fullscreen")) {
        if (is(value, "off")) {
            // fullscreen_kind stays as it was, so that turning fullscreen on again can use the
            // last kind chosen.
            o.fullscreen = 0;
        } else if (is(value, "borderless") || is(value, "exclusive")) {
            int kind = is(value, "borderless") ? 1 : 2;
            o.fullscreen = kind;
            o.fullscreen_kind = kind;
        } else {
            return -1;
        }
    } else if (is(key, "auto_gameplay")) {
        int v = index_of(value, layout_names, layout_auto);  // "auto" is not a gameplay layout
        if (v < 0) return -1;
        o.auto_gameplay = v;
    } else if (is(key, "renderer")) {
        int v = index_of(value, renderer_names, 3);
        if (v < 0) return -1;
        o.renderer = v;
    } else if (is(key, "window_aspect")) {
        // "16:9" fills both numbers and gives about 1.78; "1.5" fills only the first, and h stays
        // 1 so the number itself is the shape.
        float w = 0, h = 1;
        int n = std::sscanf(value, "%f:%f", &w, &h);
        if (n < 1) return -1;
        if (n == 1) h = 1;
        // A zero h makes this infinite or NaN, which the test below refuses along with shapes
        // outside 1 to 4: "9:16" gives 0.5625 and fails.
        float a = w / h;
        // A number sscanf reads as "nan" or "inf" is no shape either.
        if (!(h > 0) || !std::isfinite(w) || !std::isfinite(a) || a < 1 || a > 4) return -1;
        o.window_aspect = a;
    } else if (is(key, "fsr_sharpness")) {
        double v;
        if (!whole_decimal(value, &v) || v < 0 || v > 2) return -1;
        o.fsr_sharpness = float(v);
    } else if (is(key, "resolution")) {
        int v;
        if (!whole_digits(value, &v) || v > video_scale_limit) return -1;
        // Only the flag changes here and the stored scale stays, while video_set_resolution(0)
        // works out a new one at once.
        if (v == 0) {
            o.resolution_auto = true;
        } else {
            o.resolution_auto = false;
            o.resolution_scale = v;
            tell_renderer();
        }
    } else if (is(key, "aniso")) {
        // Only the exact steps are taken here: 3 is refused, where video_set_aniso would round it
        // down to 2.
        long v = leading_integer(value);
        if (v != 1 && v != 2 && v != 4 && v != 8 && v != 16) return -1;
        o.aniso = int(v);
        tell_renderer();
    } else if (is(key, "show_fps") || is(key, "free_look")) {
        // Taken for the settings' sake; nothing of the video output.
    } else if (is(key, "vsync")) {
        o.vsync = truthy(value);
    } else if (is(key, "select_layout")) {
        // The || binds tighter than the ?:, so "settings" or "2" gives 2, then "1", "on" or "true"
        // gives 1, and other text gives 0.
        o.select_layout = is(value, "settings") || is(value, "2") ? 2 : truthy(value) ? 1 : 0;
    } else if (is(key, "draw_distance")) {
        // The range is checked so that a bad value is still refused, but nothing is stored.
        long v = leading_integer(value);
        if (v < 1 || v > 4) return -1;
    } else if (is(key, "bottom_display")) {
        o.bottom_display = truthy(value);
    } else if (is(key, "display")) {
        if (!copy_text(o.display, sizeof o.display, value)) return -1;
    } else if (is(key, "gpu_driver")) {
        // The length is tested here with the same limit as in copy_text, so the copy below cannot
        // fail. Stricter name rules apply on reading, in video_gpu_driver_file.
        if (std::strchr(value, '/') || std::strlen(value) >= sizeof o.gpu_driver) return -1;
        copy_text(o.gpu_driver, sizeof o.gpu_driver, value);
    } else {
        return -1;
    }
    return 0;
}

void video_set_fps(int rate) {
    // The Vulkan presenter's check of its present mode (once a second) remakes
    // the swapchain when the rate asks for another one.
    video_options.frame_rate = rate;
    // The Vulkan settings hold their own copy of the rate; both are written before the swap
    // interval is applied.
    video_vk_settings.frame_rate = rate;
    video_apply_swap_interval();
}

void video_set_vsync(bool on) {
    video_options.vsync = on;
    video_vk_settings.vsync = on;
    video_apply_swap_interval();
}

int video_set_resolution(int n) {
    VideoOptions& o = video_options;
    if (n >= 1) {
        o.resolution_auto = false;
        o.resolution_scale = n < video_scale_limit ? n : video_scale_limit;
        tell_renderer();
        return 0;
    }
    // Set before the early return below, so automatic mode is on even when the result is 1.
    o.resolution_auto = true;
    int w = 0, h = 0;
    video_drawable_size(&w, &h);
    int scale = video_auto_scale(w, h);
    if (scale == o.resolution_scale.load()) return 1;
    o.resolution_scale = scale;
    tell_renderer();
    return 0;
}

void video_set_aniso(int n) {
    // Tested from the top down: 20 gives 16, 5 gives 4, 3 gives 2, and anything below 2, negatives
    // included, gives 1.
    video_options.aniso = n > 15 ? 16 : n > 7 ? 8 : n > 3 ? 4 : n < 2 ? 1 : 2;
    tell_renderer();
}

int video_resolution() {
    return video_options.resolution_auto.load() ? 0 : video_options.resolution_scale.load();
}

int video_aniso() {
    return video_options.aniso.load();
}

bool video_vsync() {
    return video_options.vsync.load();
}

bool video_is_fullscreen() {
    return video_options.fullscreen.load() != 0;
}

bool video_filter_is_fsr() {
    return video_options.filter.load() == filter_fsr;
}

const char* video_filter_name() {
    // Names for display, not option values: video_set_option would refuse "sharp pixel".
    static const char* const names[] = {"nearest", "linear", "sharp pixel", "FSR 1", "FXAA"};
    int f = video_options.filter.load();
    return f >= 0 && f < 5 ? names[f] : names[0];
}

int video_stereo_mode() {
    return video_stereo.load(std::memory_order_relaxed);
}

// The result points into the option's own buffer, so setting gpu_driver again changes the text
// behind a pointer kept from here.
const char* video_gpu_driver_file() {
    const char* v = video_options.gpu_driver;
    if (!*v || is(v, ".") || is(v, "..")) return nullptr;
    for (const char* p = v; *p; p++) {
        // As a signed char, a byte above 0x7F would be negative and count as a control character;
        // unsigned, names in UTF-8 pass.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return nullptr;
    }
    return v;
}

bool video_bottom_screen_wanted() {
    static const bool seq = plat::env_get("VXN_SEQ") != nullptr;
    if (seq || video_options.bottom_display.load(std::memory_order_relaxed)) return true;
    // Every layout in effect other than single counts, even layout_top.
    return video_own_layouts() && video_effective_layout() != layout_single;
}
