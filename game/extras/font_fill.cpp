// A texture pack's font repaired from the game's own: the glyphs that the
// game's sheet has and the replacement lacks are drawn into it from the
// game's 4-bit glyphs, upscaled with cubic filters (a soft one for the
// outline, a sharper one for the letter's body); and the replacement's
// outline brought to the game's strength.
#include "game/extras/font_fill.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "base/log.h"
#include "game/extras/font.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

// Two separate passes work on a replacement font sheet. The fill scans for cells where the 4-bit
// sheet has ink and the replacement has none, splits each into an outline plane and a body plane,
// resamples the two with separate weight tables and joins them into one alpha in the caller's
// output. Its threads share one job and take cells through an atomic index, the calling thread
// working beside them. The outline pass is independent: it remaps alpha bytes in place through a
// histogram and a 256-entry table.
constexpr u32 sheet_w = 512, sheet_h = 1024;
constexpr u32 cells_per_row = 26, cell_count = 1040, cell_w = 18, cell_h = 24;
// A texel of 8 out of 15 is where outline ends and body begins: fill_cell stretches 0 to 8 over
// the outline plane and 8 to 15 over the body plane.
constexpr f32 outline_level = 0.53333336f;  // 8 / 15
constexpr f32 body_range = 0.46666664f;     // 1 - 8 / 15
// The same level on the 8-bit scale: 8 x 17 = 136.
constexpr int game_outline_alpha = 136;
constexpr int fill_message_limit = 4;
constexpr int fill_thread_limit = 6;

std::atomic<int> fill_messages{0};
std::atomic<int> processors_override{0};
std::atomic<int> switches{-1};  // bit 0 no fill, bit 1 no outline

// -1 marks the environment as not read yet; the first call reads it and keeps the bits. A variable
// counts by being present, whatever its text.
int read_switches() {
    int s = switches.load();
    if (s < 0) {
        s = (plat::env_get("VXN_EMBR_NO_FONTFILL") ? 1 : 0) | (plat::env_get("VXN_EMBR_NO_FONTOUTLINE") ? 2 : 0);
        switches.store(s);
    }
    return s;
}

// The 4-bit texel (x, y) of the game's tiled A4 sheet.
u32 texel(const u8* sheet, u32 x, u32 y) {
    const u32 tile = (y / 8) * (sheet_w / 8) + x / 8;
    const u32 lx = x % 8, ly = y % 8;
    // Texels inside an 8 x 8 tile lie in Morton order, the bits of x and y interleaved with x
    // lowest. For lx = 3, ly = 1, m is 1 + 2 + 4 = 7: byte 3 of the tile, high nibble.
    const u32 m = (lx & 1) | (ly & 1) << 1 | (lx & 2) << 1 | (ly & 2) << 2 | (lx & 4) << 2 | (ly & 4) << 3;
    const u8 b = sheet[tile * 32 + m / 2];
    return m & 1 ? b >> 4 : b & 15;
}

// The weight is zero from distance 2 on, so four taps cover the filter. With b = 1 and c = 0,
// distance 0 weighs 4/6 and distance 1 weighs 1/6.
f32 mitchell(f32 x, f32 b, f32 c) {
    x = std::fabs(x);
    if (x < 1) return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6;
    if (x < 2)
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) / 6;
    return 0;
}

// The clamp also takes up values below 0 or above 1, which the body filter's negative lobes can
// produce.
f32 smooth(f32 t) {
    const f32 c = std::min(std::max(t, 0.0f), 1.0f);
    return c * c * (3 - 2 * c);
}

}  // namespace

// The cell's first texel in unscaled sheet coordinates; multiplied by q it gives the place in the
// replacement.
struct Cell {
    u32 x0, y0;
};

// One fill, shared read-only by its threads (the index excepted).
struct FillJob {
    const u8* sheet;
    u32* out;
    u32 width, height, q;
    const std::vector<Cell>* missing;
    const std::vector<CubicWeight>* outline_weights;
    const std::vector<CubicWeight>* body_weights;
    std::atomic<size_t> next{0};
};

namespace {

void fill_cell(const FillJob& job, const Cell& cell) {
    std::vector<f32> outline(cell_w * cell_h), body(cell_w * cell_h);
    for (u32 r = 0; r < cell_h; r++)
        for (u32 c = 0; c < cell_w; c++) {
            const f32 l = f32(texel(job.sheet, cell.x0 + c, cell.y0 + r)) / 15.0f;
            outline[r * cell_w + c] = std::min(l, outline_level) / outline_level;
            body[r * cell_w + c] = std::max(l - outline_level, 0.0f) / body_range;
        }
    const std::vector<f32> o = embr_font_resample_cell(outline, job.q, *job.outline_weights);
    const std::vector<f32> b = embr_font_resample_cell(body, job.q, *job.body_weights);
    const u32 w = cell_w * job.q, h = cell_h * job.q;
    for (u32 r = 0; r < h; r++) {
        // The output's rows run in the opposite order to the game's. With height 2048 and q = 2,
        // the first row of a cell at y0 = 1 goes to row 2048 - 1 - 2 = 2045.
        u32* row = job.out + size_t(job.height - 1 - (job.q * cell.y0 + r)) * job.width + job.q * cell.x0;
        for (u32 c = 0; c < w; c++) {
            // Only the span from 0.36 to 0.64 is eased, which gives the body a narrower edge than
            // the outline, whose ramp takes the full 0 to 1.
            const f32 bw = smooth((b[r * w + c] - 0.36f) / 0.28f);
            const f32 ow = smooth(o[r * w + c]);
            // The body is laid over the outline: outline alone gives 136, full body gives 255. The
            // colour bits stay zero.
            const long alpha = std::lround((ow * outline_level * (1 - bw) + bw) * 255);
            row[c] = u32(std::min(std::max(alpha, 0L), 255L)) << 24;
        }
    }
}

void fill_thread(void* arg) {
    embr_font_fill_worker(static_cast<FillJob*>(arg));
}

int processors() {
    const int o = processors_override.load();
    return o > 0 ? o : plat::processor_count();
}

}  // namespace

std::vector<CubicWeight> embr_font_cubic_weights(u32 q, f32 b, f32 c) {
    std::vector<CubicWeight> table(q);
    for (u32 i = 0; i < q; i++) {
        // Centre of output pixel i, measured from its source texel's centre. For q = 4, i = 0 this
        // is -0.375, so the floor is -1, the first tap is -2 and the four distances are 1.625,
        // 0.625, -0.375 and -1.375.
        const f32 d = (f32(i) + 0.5f) / f32(q) - 0.5f;
        const f32 f = std::floor(d);
        table[i].first = int(f) - 1;
        for (int k = 0; k < 4; k++) table[i].weights[k] = mitchell(d - (f + f32(k - 1)), b, c);
    }
    return table;
}

// The table must hold q entries and the plane 18 x 24 values. The horizontal pass runs first, over
// just the 24 source rows, and the vertical pass reads its result.
std::vector<f32> embr_font_resample_cell(const std::vector<f32>& plane, u32 q, const std::vector<CubicWeight>& table) {
    const u32 w = cell_w * q, h = cell_h * q;
    std::vector<f32> rows(size_t(w) * cell_h), out(size_t(w) * h);
    for (u32 r = 0; r < cell_h; r++)
        for (u32 o = 0; o < w; o++) {
            const CubicWeight& p = table[o % q];
            f32 sum = 0;
            for (int k = 0; k < 4; k++) {
                const int x = int(o / q) + p.first + k;
                // A tap outside the cell is dropped without rescaling the other weights, so
                // neighbouring glyphs never bleed in and ink at the border fades out.
                if (x >= 0 && x < int(cell_w)) sum += p.weights[k] * plane[r * cell_w + u32(x)];
            }
            rows[size_t(r) * w + o] = sum;
        }
    for (u32 o = 0; o < h; o++) {
        const CubicWeight& p = table[o % q];
        for (u32 c = 0; c < w; c++) {
            f32 sum = 0;
            for (int k = 0; k < 4; k++) {
                const int y = int(o / q) + p.first + k;
                if (y >= 0 && y < int(cell_h)) sum += p.weights[k] * rows[size_t(y) * w + c];
            }
            out[size_t(o) * w + c] = sum;
        }
    }
    return out;
}

void embr_font_fill_worker(FillJob* job) {
    for (;;) {
        // Each index goes to one thread, and cells do not overlap, so the pixel writes need no
        // lock. The index runs past the end once per thread, which just ends that thread's loop.
        const size_t i = job->next.fetch_add(1);
        if (i >= job->missing->size()) return;
        fill_cell(*job, (*job->missing)[i]);
    }
}

void embr_font_sheet_fill(const u8* bytes, u32 width, u32 height, const u32* replacement, u32* out, u32 rw, u32 rh) {
    if (!bytes || !replacement || !out || (read_switches() & 1)) return;
    // The replacement must be a whole multiple of the sheet, by the same factor on both axes;
    // otherwise the output is left untouched.
    if (width != sheet_w || height != sheet_h || !rw || !rh || rw % sheet_w || rh % sheet_h) return;
    const u32 q = rw / sheet_w;
    if (q != rh / sheet_h) return;
    const f64 start = plat::monotonic_seconds();

    // From q = 4 on, the scan for ink samples two positions per texel on each axis instead of
    // reading each pixel.
    const u32 stride = q >= 4 ? q / 2 : 1;
    std::vector<Cell> missing;
    int has = 0;
    for (u32 t = 0; t < cell_count; t++) {
        // Cells sit 19 x 25 texels apart, one texel more than their size. Cell 27 is column 1, row
        // 1: x0 = 20, y0 = 26.
        const Cell cell{19 * (t % cells_per_row) + 1, 25 * (t / cells_per_row) + 1};
        bool game = false;
        for (u32 r = 0; r < cell_h && !game; r++)
            for (u32 c = 0; c < cell_w && !game; c++) game = texel(bytes, cell.x0 + c, cell.y0 + r) != 0;
        if (!game) continue;
        has++;
        bool pack = false;
        for (u32 r = 0; r < cell_h * q && !pack; r += stride) {
            const u32* row = replacement + size_t(rh - 1 - q * cell.y0 - r) * rw;
            for (u32 c = 0; c < cell_w * q && !pack; c += stride) pack = (row[q * cell.x0 + c] >> 24) != 0;
        }
        if (!pack) missing.push_back(cell);
    }
    if (missing.empty()) return;

    const std::vector<CubicWeight> outline_weights = embr_font_cubic_weights(q, 1, 0);
    const std::vector<CubicWeight> body_weights = embr_font_cubic_weights(q, 1.0f / 3, 1.0f / 3);
    FillJob job{bytes, out, rw, rh, q, &missing, &outline_weights, &body_weights};
    const int count = processors();
    // The count includes the calling thread: 3 processors give 1, 8 give 4, and 16 are capped at
    // 6.
    const int threads = count <= 3 ? 1 : std::min(count / 2, fill_thread_limit);
    plat::Thread* started[fill_thread_limit] = {};
    for (int i = 0; i + 1 < threads; i++) started[i] = plat::thread_start_joinable(fill_thread, &job, "font fill");
    embr_font_fill_worker(&job);
    // The job, the cell list and the weight tables live on this stack, so the joins must come
    // before returning.
    for (plat::Thread* t : started)
        if (t) plat::thread_join(t);
    if (fill_messages.fetch_add(1) < fill_message_limit)
        log_printf(
            "embr: the texture pack's font lacks %zu of the game's %d characters: drawn from the game's own "
            "(%.0f ms)\n",
            missing.size(), has, (plat::monotonic_seconds() - start) * 1000);
}

void embr_font_pack_outline(u64 hash, u8* rgba, u64 pixels) {
    if (!rgba || (hash != font_sheet_hashes[0] && hash != font_sheet_hashes[1]) || (read_switches() & 2)) return;
    u64 counts[256] = {};
    for (u64 i = 0; i < pixels; i++) counts[rgba[i * 4 + 3]]++;
    // The outline's level is taken as the commonest alpha from 48 to 239, a range that leaves out
    // clear background and solid body. A tie keeps the lower value.
    int m = 48;
    for (int a = 49; a <= 239; a++)
        if (counts[a] > counts[m]) m = a;
    // A peak below one pixel in 500 is too thin to trust, and one within 7 of 136 is already close
    // enough.
    if (counts[m] < pixels / 500 || (m >= 129 && m <= 143)) return;
    u8 table[256];
    // Two straight ramps meet at m, keeping 0 at 0 and 255 at 255. With m = 200, alpha 100 becomes
    // 68, 200 becomes 136 and 201 becomes 138.
    for (int a = 0; a <= m; a++) table[a] = u8((a * game_outline_alpha + m / 2) / m);
    for (int k = 1; k <= 255 - m; k++) table[m + k] = u8(game_outline_alpha + (119 * k + (255 - m) / 2) / (255 - m));
    for (u64 i = 0; i < pixels; i++) rgba[i * 4 + 3] = table[rgba[i * 4 + 3]];
    log_printf("embr: the texture pack's font: its letters' outline brought to the game's (%d to %d of 255)\n", m,
               game_outline_alpha);
}

void embr_font_fill_set_processors_for_test(int count) {
    processors_override.store(count);
}

void embr_font_fill_reset_for_test() {
    fill_messages.store(0);
    processors_override.store(0);
    // Back to unread, so the next call looks at the environment again.
    switches.store(-1);
}
