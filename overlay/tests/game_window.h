// What the tests that play the held triangle game in a window share: the
// window's and the game picture's places, the window dumps kept as PNG
// files, the game's picture at a window pixel, and the xdotool script that
// waits for the window and ends the program after the player's steps.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/tests/golden_support.h"
#include "window_shot.h"

namespace game_window {

// The default window: 853 x 480, the top screen's picture at (26, 0) in
// 800 x 480, each of its pixels 2 x 2 (the game view with widescreen off).
constexpr int win_w = 853, win_h = 480;
constexpr int rx = 26, ry = 0, rw = 800, rh = 480;

// settings.ini of the menu's window tests: the menu at scale 1 over the
// handheld's own view.
inline const char* const settings = "[General]\nlanguage = 5\nmenu_scale = 1\nwidescreen = false\n";

// An xdotool step: the key n times, a short pause after each.
inline std::string keys(const char* key, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += std::string("xdotool key ") + key + "; sleep 0.15; ";
    return out;
}

struct Presenter {
    const char* name;
    const char* arg;  // the renderer option, or null for the automatic choice
    const char* line;
};
inline const Presenter presenters[] = {{"vulkan", nullptr, "video: presenting with Vulkan"},
                                       {"opengl", "--renderer=opengl", "video: presenting with OpenGL"}};

struct Shot {
    int w = 0, h = 0;
    Rgb rgb;
    const unsigned char* px(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

inline bool tools_here() {
    return std::system(
               "command -v xwd >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1 && "
               "command -v xdotool >/dev/null 2>&1") == 0;
}

// Reads a dump and keeps it as a PNG for review.
inline Shot take(const std::filesystem::path& dump, const std::string& keep_as) {
    Shot shot;
    if (!read_xwd(dump, &shot.w, &shot.h, &shot.rgb)) return shot;
    std::vector<u32> rgba(size_t(shot.w) * size_t(shot.h));
    for (size_t i = 0; i < rgba.size(); i++)
        rgba[i] = u32(shot.rgb[i * 3]) | u32(shot.rgb[i * 3 + 1]) << 8 | u32(shot.rgb[i * 3 + 2]) << 16 | 0xFF000000u;
    std::filesystem::create_directories(TDW_PICTURE_DIR);
    golden_write_png(std::string(TDW_PICTURE_DIR) + "/" + keep_as + ".png", rgba, u32(shot.w), u32(shot.h));
    return shot;
}

// The game's picture at a window pixel (black outside the top screen);
// false on the picture's edge, which a filter may blend.
inline bool game_at(const Rgb& game, int x, int y, int out[3]) {
    const bool inside = x >= rx && x < rx + rw && y >= ry && y < ry + rh;
    const bool edge = inside && (x == rx || x == rx + rw - 1 || y == ry || y == ry + rh - 1);
    out[0] = out[1] = out[2] = 0;
    if (inside) {
        const int sx = (x - rx) * 400 / rw, sy = (y - ry) * 240 / rh;
        for (int c = 0; c < 3; c++) out[c] = game[(size_t(sy) * 400 + size_t(sx)) * 3 + size_t(c)];
    }
    return !edge;
}

// The window waited for, focused, and what a player does; the program is
// ended once the last picture is taken. shot NAME takes NAME.xwd 1.5 s on.
inline std::string player(const std::string& steps) {
    return "w=$(timeout 30 xdotool search --sync --name '^Tidewell$' | head -n 1); echo window $w; "
           "timeout 10 xdotool windowfocus --sync $w; shot() { sleep 1.5; xwd -silent -id $w -out $1.xwd; }; " +
           steps + "; kill -TERM $(xdotool getwindowpid $w)";
}

}  // namespace game_window
