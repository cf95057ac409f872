/*
 * Makes the texts the video output shows or logs: a timed banner, the reason a picture was lost
 * and a line describing the display. It also holds the bitmap font, which is unpacked once on
 * first use and blended into RGBA pictures one cell at a time. The banner's end is set and
 * compared in seconds of video_now, which reads SDL's counter unless another clock has been set.
 * The state is plain globals without locks.
 */
#include "video/status.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "video/layout.h"
#include "video/video.h"

namespace {
#include "video/font/status_font.inc"

// Where each size's cells begin in the unpacked font.
constexpr size_t size_offset(int size) {
    // A cell of size s takes 128 x s x s bytes, so with 95 cells size 2 begins at 12,160, size 3
    // at 60,800 and size 4 at 170,240. One size past the last gives the total, which the assertion
    // below uses.
    size_t at = 0;
    for (int s = 1; s < size; s++) at += size_t(video_font_cells) * 128 * size_t(s * s);
    return at;
}
static_assert(size_offset(video_font_sizes + 1) == font_unpacked_size, "95 cells of 8s x 16s in four sizes");
static_assert(font_unpacked_size == 364800, "the font holds 364,800 coverage bytes");

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// The font's coverage bytes, unpacked on first use.
const std::vector<u8>& font() {
    static const std::vector<u8> cells = [] {
        std::vector<u8> packed;
        packed.reserve(font_packed_size);
        unsigned bits = 0;
        int count = 0;
        for (const char* p = font_packed_base64; *p; p++) {
            int d = base64_digit(*p);
            if (d < 0) continue;  // the padding
            // Each digit adds six bits and a byte leaves once eight are waiting: two digits make
            // 12 bits, the upper eight go out and four stay for the next byte.
            bits = (bits << 6 | unsigned(d)) & 0xFFFFFF;
            count += 6;
            if (count >= 8) {
                count -= 8;
                packed.push_back(u8(bits >> count));
            }
        }
        std::vector<u8> out;
        out.reserve(font_unpacked_size);
        // A nonzero byte stands for itself; a zero is followed by a count n and stands for n + 1
        // zeros, so 0, 4 unpacks to five zeros.
        for (size_t i = 0; i < packed.size() && out.size() < font_unpacked_size; i++) {
            if (packed[i] != 0) {
                out.push_back(packed[i]);
            } else if (i + 1 < packed.size()) {
                out.insert(out.end(), size_t(packed[++i]) + 1, 0);
            }
        }
        // A last run may overshoot and short data may fall behind; the exact size keeps every cell
        // pointer inside the vector.
        out.resize(font_unpacked_size, 0);
        return out;
    }();
    return cells;
}

f64 (*g_clock)() = nullptr;

}  // namespace

std::string video_status_text;
bool video_status_new = false;
f64 video_status_until = 0;

// A null or empty text takes the banner down, since video_status_shown wants a text that is not
// empty.
void video_status_show(const char* text, f64 seconds) {
    video_status_text = text ? text : "";
    video_status_new = true;
    video_status_until = video_now() + seconds;
}

bool video_status_shown(f64 now) {
    return !video_status_text.empty() && now < video_status_until;
}

// Returns the cell's coverage bytes, 8 x size to a row and 16 x size rows. Sizes are clamped and
// characters the font lacks become '?', so the pointer is valid for any input, and it stays so
// because the font never changes.
const u8* video_font_cell(int size, unsigned char c) {
    if (size < 1) size = 1;
    if (size > video_font_sizes) size = video_font_sizes;
    if (c < video_font_first || c > video_font_last) c = '?';
    const size_t cell = size_t(128 * size * size);
    return font().data() + size_offset(size) + size_t(c - video_font_first) * cell;
}

// Draws white text on one line, clipped at all four edges, so x and y may be negative. The bitmap
// must hold width x height x 4 bytes.
void video_text_bitmap(u8* bitmap, int width, int height, int x, int y, const char* text, int size) {
    if (!bitmap || !text || width <= 0 || height <= 0) return;
    // The same clamp as in video_font_cell: cw and ch must match the cell it returns, or the rows
    // would be read at the wrong width.
    if (size < 1) size = 1;
    if (size > video_font_sizes) size = video_font_sizes;
    const int cw = 8 * size, ch = 16 * size;
    for (int i = 0; text[i]; i++) {
        // Worked out in 64 bits so that a long text or a far-off x cannot overflow.
        const i64 left = i64(x) + i64(i) * cw;
        if (left >= width) break;  // the rest lies past the right edge
        if (left + cw <= 0) continue;
        const u8* cell = video_font_cell(size, static_cast<unsigned char>(text[i]));
        for (int r = 0; r < ch; r++) {
            const i64 row = i64(y) + r;
            if (row < 0 || row >= height) continue;
            for (int k = 0; k < cw; k++) {
                const i64 col = left + k;
                const unsigned c = cell[r * cw + k];
                if (c == 0 || col < 0 || col >= width) continue;
                u8* p = bitmap + (size_t(row) * size_t(width) + size_t(col)) * 4;
                // Coverage 128 over a value of 100 gives 128 + 100 x 127 / 255 = 177; the sum
                // never passes 255.
                for (int b = 0; b < 3; b++) p[b] = u8(c + p[b] * (255 - c) / 255);
                // Alpha is only raised, so text on an opaque background leaves it opaque.
                if (p[3] < c) p[3] = u8(c);
            }
        }
    }
}

// ---- The picture lost

std::string video_fail_text;

namespace {
std::string g_lost_text;
}

void video_picture_lost(const char* what) {
    // snprintf cuts a longer reason at 384 characters.
    char text[385];
    std::snprintf(text, sizeof text, "%s: %s", what ? what : "",
                  video_fail_text.empty() ? "see the video lines above" : video_fail_text.c_str());
    g_lost_text = text;
    log_printf("video: the picture cannot be shown any more (%s)\n", text);
}

void video_lost_reset() {
    g_lost_text.clear();
}

// The pointer is good until the next video_picture_lost or video_lost_reset changes the text.
const char* video_lost_reason() {
    return g_lost_text.empty() ? nullptr : g_lost_text.c_str();
}

// ---- The display line

bool video_display_logged = false;

// Works from the facts alone and asks SDL nothing. With the display unknown, its size, rate and
// number print as 0.
std::string video_display_line(const VideoDisplayFacts& f) {
    const char* kind = f.fullscreen == 1   ? "borderless fullscreen"
                       : f.fullscreen == 2 ? "exclusive fullscreen"
                                           : "windowed";
    const char* separator = "";
    const char* name = "";
    char scaling[48] = "";
    int dw = 0, dh = 0, hz = 0, number = 0;
    if (f.display_known) {
        dw = f.display_w;
        dh = f.display_h;
        hz = f.refresh_hz;
        number = f.display_index + 1;
        if (!f.display_name.empty()) {
            separator = ": ";
            name = f.display_name.c_str();
        }
        // 96 dpi counts as 100%, so 144 gives "150% scaling"; an unknown density leaves the part
        // out.
        if (f.diagonal_dpi > 0)
            std::snprintf(scaling, sizeof scaling, ", %.0f%% scaling", f.diagonal_dpi / 96.0 * 100.0);
    }
    char line[640];
    std::snprintf(line, sizeof line,
                  "video: display: the window %s, %dx%d; the display %dx%d at %d Hz (%d of %d%s%s)%s; layout %s, "
                  "window aspect %.2f\n",
                  kind, f.window_w, f.window_h, dw, dh, hz, number, f.display_count, separator, name, scaling,
                  f.layout ? f.layout : "single", double(f.window_aspect));
    return line;
}

void video_log_display() {
    // Without a window the logged flag stays false, as no line was written.
    if (!video_window) return;
    video_display_logged = true;
    VideoDisplayFacts f{};
    f.fullscreen = video_options.fullscreen.load();
    SDL_GetWindowSize(video_window, &f.window_w, &f.window_h);
    f.display_count = SDL_GetNumVideoDisplays();
    if (f.display_count < 0) f.display_count = 0;
    int index = SDL_GetWindowDisplayIndex(video_window);
    SDL_DisplayMode mode{};
    if (index >= 0 && SDL_GetDesktopDisplayMode(index, &mode) == 0) {
        f.display_known = true;
        f.display_index = index;
        f.display_w = mode.w;
        f.display_h = mode.h;
        f.refresh_hz = mode.refresh_rate;
        // SDL may return null here, which a std::string must not be built from.
        if (const char* name = SDL_GetDisplayName(index)) f.display_name = name;
        float ddpi = 0;
        if (SDL_GetDisplayDPI(index, &ddpi, nullptr, nullptr) == 0) f.diagonal_dpi = ddpi;
    }
    f.layout = video_layout_name(video_options.layout.load());
    f.window_aspect = video_options.window_aspect.load();
    // The line goes through "%s" because it can hold a percent sign itself, from the scaling or
    // the display's name.
    log_printf("%s", video_display_line(f).c_str());
}

// ---- The clock

f64 video_now() {
    if (g_clock) return g_clock();
    return f64(SDL_GetPerformanceCounter()) / f64(SDL_GetPerformanceFrequency());
}

// Null goes back to SDL's counter. A banner already showing keeps an end time measured on the
// earlier clock.
void video_set_clock(f64 (*now)()) {
    g_clock = now;
}
