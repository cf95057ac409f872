// Tunic and cap colours (tunic.h).
#include "game/extras/tunic.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "gpu/pica/tex.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/thread.h"

// Recognises tunic and cap textures by a hash of their bytes and lays the chosen colours over
// them. A match in this table yields a code with the slot in its low two bits and the kind above
// them, which the colour key and the tint both take apart. The tint decodes the game's texture,
// weighs each texel by how well its hue fits the slot, then colours an image of the output size in
// horizontal bands, on several threads if it is large. The bands share one read-only job, which
// each thread reaches through a thread-local pointer that must be set first.
const TunicRow embr_tunic_table[tunic_table_rows] = {
    // Green tunic.
    {0xdb26ccea, 1, 0},
    {0x08b0d338, 1, 0},
    {0xd88a71b4, 1, 0},
    {0x19e766b0, 1, 0},
    {0x9ab6c936, 1, 0},
    {0x8dad3865, 1, 0},
    {0xe9f278f9, 1, 0},
    {0x5039d5cb, 1, 0},
    // Blue tunic.
    {0x61b08c70, 2, 0},
    {0x38cfbae9, 2, 0},
    {0x74ca68ec, 2, 0},
    {0xb3d8cf44, 2, 0},
    {0x39654c2f, 2, 0},
    {0x766033c9, 2, 0},
    {0xa9c945f5, 2, 0},
    {0x9eb8b86a, 2, 0},
    // Red tunic.
    {0xb91d1e2e, 3, 0},
    {0xa309d2da, 3, 0},
    {0x7e4a9876, 3, 0},
    {0x4957cbcd, 3, 0},
    {0x47e51b8b, 3, 0},
    {0xa7e59450, 3, 0},
    {0xb9afb0af, 3, 0},
    {0x52e4c24e, 3, 0},
    // Green cap.
    {0x76e1a21f, 1, 4},
    {0xdd8d7f7f, 1, 4},
    {0x98bb566e, 1, 4},
    {0xcd1f740a, 1, 4},
    {0xf9d59e5d, 1, 4},
    {0x963547d4, 1, 4},
    {0xa98e0a6c, 1, 4},
    {0xf9328348, 1, 4},
    // Blue cap.
    {0x9ddd9896, 2, 4},
    {0x2663725b, 2, 4},
    {0x06d997ce, 2, 4},
    {0x6e2f4fd2, 2, 4},
    {0x33384020, 2, 4},
    {0x98bdd131, 2, 4},
    {0x7e5c780c, 2, 4},
    {0x8b671627, 2, 4},
    // Red cap.
    {0x5f55e39b, 3, 4},
    {0x89c7177b, 3, 4},
    {0x007e4aed, 3, 4},
    {0xf2dee214, 3, 4},
    {0x730e41d6, 3, 4},
    {0x344a10d6, 3, 4},
    {0x7f31a5fc, 3, 4},
    {0x81b359ee, 3, 4},
    // Body sheets.
    {0xfe92e46b, 1, 8},
    {0xcd8ade36, 2, 8},
    {0x1aab7028, 2, 8},
    {0x0661d063, 3, 8},
    {0xc855c52a, 3, 8},
};

namespace {

// The 32-bit FNV offset basis and prime.
constexpr u32 fnv_basis = 2166136261u, fnv_prime = 16777619u;
// The body sheet: rows at and below this one are not the tunic.
constexpr u32 body_rows = 150;

// Zero or less means the platform's processor count is used.
std::atomic<int> processors_override{0};
std::atomic<int> trace_switch{-1};
// Belongs to the thread that called the tint; 0 when that call coloured nothing.
thread_local int last_threads = 0;

// Smoothstep: 0 up to t = 0, 1 from t = 1, with a soft start and end; 0.25 gives 0.0625 * 2.5 =
// 0.156.
float smooth(float t) {
    const float c = std::clamp(t, 0.0f, 1.0f);
    return c * c * (3 - 2 * c);
}

// A cheap test by shape that spares other textures the hash.
bool accepted(u32 width, u32 height, u32 format) {
    if (format == 13 && width == 128 && (height == 128 || height == 256)) return true;
    return (format == 4 || format == 13) && width == height && (width == 16 || width == 32 || width == 64);
}

// Slots 1 to 3 index the colour arrays from 0. A result of 0 means no colour, which callers take
// as leaving the texture alone.
u32 colour_of(int slot, bool cap) {
    if (slot < 1 || slot > 3) return 0;
    return (cap ? embr_tunic_colors.cap : embr_tunic_colors.tunic)[slot - 1].load();
}

// One recolouring, shared read-only by its band threads. The sampling of
// the weight map is the same for every pixel of a column (x0, x1 and the
// fraction) and of a row, so the columns' are worked out once.
struct Job {
    int slot = 0;
    TunicCode kind = 0;
    u32 width = 0, height = 0, out_width = 0, out_height = 0;
    // The picture to colour, in output size. It may be the same buffer as dest, because each pixel
    // is worked out from its own source value alone before it is written.
    const u32* source = nullptr;
    u32* dest = nullptr;
    // One weight per texel of the game's texture, width * height of them, whatever the output
    // size.
    const float* map = nullptr;
    // Game texels per output pixel: 128 texels drawn into 512 pixels give 0.25.
    float sx = 1, sy = 1;
    bool same = false, narrower = false;
    u32 value[2] = {0, 0};  // the tunic's and the cap's colour value
    float colour[2][3] = {};
    // Brightness at which a part shows its colour unchanged; 80 stays when no sample of that part
    // has weight.
    float reference[2] = {80, 80};
    // By output column: the map's two columns, the fraction, the centre in
    // game texels.
    const u32 *column0 = nullptr, *column1 = nullptr;
    const float *column_fraction = nullptr, *column_centre = nullptr;

    struct Row {
        size_t y, row0, row1;  // the output row; the map's two rows' starts
        float fraction;
        bool cap;         // the body sheet's cap lies in this row right of
        float threshold;  // this column centre
    };

    // Red is the lowest byte. The factors add up to 1, so the result stays within 0 to 255.
    float luma(u32 p) const {
        return 0.299f * float(p & 255) + 0.587f * float((p >> 8) & 255) + 0.114f * float((p >> 16) & 255);
    }

    Row row(u32 y) const {
        Row r{y, 0, 0, 0, false, 0};
        if (same) {
            r.row0 = size_t(y) * width;
        } else {
            // Maps pixel centres to texel centres. At a scale of 0.25, row 5 gives 5.5 * 0.25 -
            // 0.5 = 0.875, so rows 0 and 1 blend with fraction 0.875; row 0 gives -0.375 and is
            // clamped to 0.
            const float fy = std::clamp((float(y) + 0.5f) * sy - 0.5f, 0.0f, float(height - 1));
            const u32 y0 = u32(fy), y1 = std::min(y0 + 1, height - 1);
            r.row0 = size_t(y0) * width;
            r.row1 = size_t(y1) * width;
            r.fraction = fy - float(y0);
        }
        const float yy = (float(y) + 0.5f) * sy;
        r.cap = yy < 102;
        // In game texels, the cap's left edge is column 72 from row 42 down and slants out to 93
        // at the top; at 21 it is 82.5. part() uses this for the body sheet alone.
        r.threshold = 72 + 21 * std::max(0.0f, 1 - yy / 42);
        return r;
    }

    // Weight of one output pixel, 0 to 1: read directly when the sizes agree, otherwise blended
    // from the four nearest texels of the map.
    float weight(const Row& r, u32 x) const {
        if (same) return map[r.row0 + x];
        const u32 x0 = column0[x], x1 = column1[x];
        const float ax = column_fraction[x], ay = r.fraction;
        const float top = map[r.row0 + x0] * (1 - ax) + map[r.row0 + x1] * ax;
        const float bottom = map[r.row1 + x0] * (1 - ax) + map[r.row1 + x1] * ax;
        const float v = top * (1 - ay) + bottom * ay;
        if (narrower) return v;
        if (v <= 0.02f) return 0;
        // Steepens the edge that blending has blurred: 0.25 and less become 0, 0.5 stays, 0.75 and
        // more become 1.
        float t = std::clamp(2 * v - 0.5f, 0.0f, 1.0f);
        // Below full weight, the output pixel's own hue may raise the result but not lower it, so
        // fine detail in a larger picture is followed.
        if (t < 1) t = std::max(t, embr_tunic_hue_weight(slot, source[r.y * out_width + x]));
        return t;
    }

    // Gives the index into value, colour and reference: 0 tunic, 1 cap.
    int part(const Row& r, u32 x) const {
        if (kind == tunic_kind_cap) return 1;
        if (kind == tunic_kind_tunic) return 0;
        return r.cap && column_centre[x] > r.threshold ? 1 : 0;
    }
};

// embr_tunic_tint_band takes just a range of rows, so its job arrives here; each thread sets its
// own.
thread_local const Job* current_job = nullptr;
// The scratch buffers keep their storage between calls. Band threads read the calling thread's
// buffers through the job, not their own.
thread_local std::vector<u32> scratch_texels;
thread_local std::vector<float> scratch_weights;
thread_local std::vector<u32> scratch_columns;
thread_local std::vector<float> scratch_fractions;

struct Band {
    const Job* job;
    u32 first, end;
};

void band_thread(void* arg) {
    const Band* b = static_cast<const Band*>(arg);
    current_job = b->job;
    embr_tunic_tint_band(b->first, b->end);
    current_job = nullptr;
}

int processors() {
    const int o = processors_override.load();
    return o > 0 ? o : plat::processor_count();
}

bool tracing() {
    int t = trace_switch.load();
    if (t < 0) {
        t = plat::env_get("VXN_TEXPACK_TRACE") ? 1 : 0;
        trace_switch.store(t);
    }
    return t == 1;
}

}  // namespace

// FNV-1a's xor and multiply, taken over little-endian 32-bit words instead of bytes. Bytes beyond
// the last whole word are not hashed; the sizes that embr_tunic_identify accepts leave none.
u32 embr_tunic_signature(const u8* bytes, u32 width, u32 height, u32 format) {
    const u64 count = u64(width) * height * (format == 4 ? 16 : 8) / 8;
    // Size and format go into the seed, so equal bytes in another shape start from another value.
    u32 h = (width << 20 | height << 8 | format) ^ fnv_basis;
    for (u64 i = 0; i + 4 <= count; i += 4) {
        const u32 word = u32(bytes[i]) | u32(bytes[i + 1]) << 8 | u32(bytes[i + 2]) << 16 | u32(bytes[i + 3]) << 24;
        h = (h ^ word) * fnv_prime;
    }
    // Zero is turned into 1, so a signature is never 0.
    return h ? h : 1;
}

TunicCode embr_tunic_identify(const u8* bytes, u32 width, u32 height, u32 format) {
    if (!bytes || !accepted(width, height, format)) return 0;
    const u32 signature = embr_tunic_signature(bytes, width, height, format);
    // The slot and kind use separate bits: slot 3 of kind 8 gives 11, which splits back into 11 &
    // 3 = 3 and 11 & ~3 = 8.
    for (const TunicRow& row : embr_tunic_table)
        if (row.signature == signature) return TunicCode(row.slot | row.kind);
    return 0;
}

// Returns 0 when there is nothing to recolour. A single part's key is its colour value; a body
// sheet's depends on both colours.
u32 embr_tunic_color_key(TunicCode code) {
    const int slot = code & 3;
    if (!slot) return 0;
    const TunicCode kind = code & ~3;
    if (kind == tunic_kind_tunic) return colour_of(slot, false);
    if (kind == tunic_kind_cap) return colour_of(slot, true);
    const u32 tunic = colour_of(slot, false), cap = colour_of(slot, true);
    if (!tunic && !cap) return 0;
    // The different multipliers keep swapped tunic and cap colours from simply cancelling to the
    // same key, and the top bit keeps the key from being 0.
    return ((tunic * 31u) ^ (cap * 0x9E3779B1u)) | 0x80000000u;
}

// Records the slot from the 256-high body sheet alone, and returns the kind without its slot for
// any code.
TunicCode embr_tunic_note_worn(TunicCode code, u32 height) {
    const int slot = code & 3;
    if ((code & ~3) == tunic_kind_body && height == 256 && slot) {
        // The load first avoids writing to the shared atomic when the slot has not changed.
        if (embr_tunic_colors.worn.load() != slot) embr_tunic_colors.worn.exchange(slot);
    }
    return code & ~3;
}

float embr_tunic_hue_weight(int slot, u32 pixel) {
    const float r = float(pixel & 255) / 255, g = float((pixel >> 8) & 255) / 255, b = float((pixel >> 16) & 255) / 255;
    const float hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
    const float delta = hi - lo;
    // Near-grey pixels have no usable hue. This also keeps both divisions below off zero, since
    // black has a delta of 0.
    if (delta < 0.02f) return 0;
    float h;
    if (hi == r)
        h = (g - b) / delta;
    else if (hi == g)
        h = (b - r) / delta + 2;
    else
        h = (r - g) / delta + 4;
    h *= 60;
    if (h < 0) h += 360;
    // Pale pixels fade out: a saturation of 0.12 or less counts 0, 0.30 or more counts fully.
    const float saturation = smooth((delta / hi - 0.12f) / 0.18f);
    float rise, fall;
    if (slot == 1) {
        // The weight climbs from 66 to 80 degrees, holds, and falls from 170 to 185; the other
        // slots work the same way with their own limits.
        rise = smooth((h - 66) / 14);
        fall = smooth((h - 170) / 15);
    } else if (slot == 2) {
        rise = smooth((h - 128) / 14);
        fall = smooth((h - 262) / 13);
    } else {
        // This range crosses 0 degrees, so low hues move up a turn: 5 becomes 365, inside the full
        // range of 270 to 368.
        if (h < 180) h += 360;
        rise = smooth((h - 255) / 15);
        fall = smooth((h - 368) / 11);
    }
    return rise * saturation * (1 - fall);
}

// Colours rows first up to but not including end, clipped to the picture. Without a job on the
// calling thread it does nothing.
void embr_tunic_tint_band(u32 first, u32 end) {
    const Job* j = current_job;
    if (!j) return;
    end = std::min(end, j->out_height);
    for (u32 y = first; y < end; y++) {
        const size_t row = size_t(y) * j->out_width;
        const Job::Row r = j->row(y);
        for (u32 x = 0; x < j->out_width; x++) {
            const u32 p = j->source[row + x];
            const float a = j->weight(r, x);
            const int part = j->part(r, x);
            // The pixel is still written, since dest may be a separate buffer.
            if (a <= 0 || !j->value[part]) {
                j->dest[row + x] = p;
                continue;
            }
            const float l = j->luma(p) / j->reference[part];
            // Darker than the reference scales the colour down, brighter moves it towards white,
            // by 60 % at most. For a colour of 100, l = 0.5 gives 50, and l = 1.5 gives 100 + 155
            // * 0.2 = 131.
            const float keep = std::min(l, 1.0f), white = std::clamp((l - 1) * 0.4f, 0.0f, 0.6f);
            u32 out = p & 0xFF000000u;
            for (int k = 0; k < 3; k++) {
                const float source = float((p >> (8 * k)) & 255);
                const float base = j->colour[part][k] * keep;
                const float target = base + (255 - base) * white;
                const float v = std::clamp(std::trunc(source + (target - source) * a + 0.5f), 0.0f, 255.0f);
                out |= u32(v) << (8 * k);
            }
            j->dest[row + x] = out;
        }
    }
}

void embr_tunic_tint(TunicCode code, u32 address, u32 width, u32 height, u32 format, const u32* in, u32* out, u32 out_w,
                     u32 out_h) {
    last_threads = 0;
    const bool trace = tracing();  // read at the first call, whatever it does
    if (!in || !out) return;
    const int slot = code & 3;
    const TunicCode kind = code & ~3;
    const u32 tunic = colour_of(slot, false), cap = colour_of(slot, true);
    const bool nothing = kind == tunic_kind_tunic ? !tunic : kind == tunic_kind_cap ? !cap : !tunic && !cap;
    if (!slot || nothing || !width || !height || !out_w || !out_h) {
        // Nothing to colour still has to deliver the picture; memmove allows the buffers to
        // overlap.
        if (in != out) std::memmove(out, in, size_t(out_w) * out_h * 4);
        return;
    }
    const u64 start = plat::monotonic_ns();

    std::vector<u32>& texels = scratch_texels;
    std::vector<float>& map = scratch_weights;
    texels.resize(size_t(width) * height);
    map.resize(size_t(width) * height);
    // The weights come from the game's own texture at the address, not from the input picture,
    // which may have another size.
    pica_tex_decode(address, format, width, height, texels.data());
    for (size_t i = 0; i < texels.size(); i++)
        map[i] = kind == tunic_kind_body && i / width >= body_rows ? 0 : embr_tunic_hue_weight(slot, texels[i]);

    Job job;
    job.slot = slot;
    job.kind = kind;
    job.width = width;
    job.height = height;
    job.out_width = out_w;
    job.out_height = out_h;
    job.source = in;
    job.dest = out;
    job.map = map.data();
    job.sx = float(width) / float(out_w);
    job.sy = float(height) / float(out_h);
    job.same = out_w == width && out_h == height;
    job.narrower = out_w < width;
    job.value[0] = tunic;
    job.value[1] = cap;
    // Colour values hold red in bits 16 to 23 while pixels hold it in the lowest byte, hence the
    // reversed shift.
    for (int part = 0; part < 2; part++)
        for (int k = 0; k < 3; k++) job.colour[part][k] = float((job.value[part] >> (16 - 8 * k)) & 255);
    std::vector<u32>& columns = scratch_columns;
    std::vector<float>& fractions = scratch_fractions;
    columns.resize(size_t(out_w) * 2);
    fractions.resize(size_t(out_w) * 2);
    for (u32 x = 0; x < out_w; x++) {
        const float fx = std::clamp((float(x) + 0.5f) * job.sx - 0.5f, 0.0f, float(width - 1));
        columns[x] = u32(fx);
        // The second half of the buffer holds the right-hand columns; the last column pairs with
        // itself.
        columns[out_w + x] = std::min(columns[x] + 1, width - 1);
        fractions[x] = fx - float(columns[x]);
        fractions[out_w + x] = (float(x) + 0.5f) * job.sx;
    }
    job.column0 = columns.data();
    job.column1 = columns.data() + out_w;
    job.column_fraction = fractions.data();
    job.column_centre = fractions.data() + out_w;

    // The brightness each part's colour is laid on: where 60 % of the
    // tunic's weight lies below, on about 256 samples a row and a column.
    float bins[2][256] = {};
    float sums[2] = {0, 0};
    // 1024 pixels give a step of 4, anything below 512 a step of 1. This pass must finish before
    // any band starts, because with in equal to out the bands overwrite what it samples.
    const u32 stride = std::max(1u, out_w / 256);
    for (u32 y = 0; y < out_h; y += stride) {
        const Job::Row r = job.row(y);
        for (u32 x = 0; x < out_w; x += stride) {
            const float a = job.weight(r, x);
            if (a <= 0) continue;
            const int part = job.part(r, x);
            sums[part] += a;
            bins[part][u32(std::min(job.luma(in[size_t(y) * out_w + x]), 255.0f))] += a;
        }
    }
    for (int part = 0; part < 2; part++) {
        if (sums[part] <= 0) continue;
        float total = 0;
        for (u32 bin = 0; bin < 256; bin++) {
            total += bins[part][bin];
            if (total >= 0.6f * sums[part]) {
                // The floor of 8 keeps the later division off zero and stops very dark textures
                // from turning almost white.
                job.reference[part] = float(std::max(bin, 8u));
                break;
            }
        }
    }

    const int count = processors();
    const int n = u64(out_w) * out_h > tunic_band_pixels && count >= 2 ? std::min(count, tunic_band_limit) : 1;
    Band bands[tunic_band_limit];
    plat::Thread* threads[tunic_band_limit] = {};
    // Each band ends where the next begins, so no row is missed or done twice: 100 rows in 3 bands
    // split at 33 and 66.
    for (int i = 0; i < n; i++) bands[i] = {&job, u32(u64(i) * out_h / n), u32(u64(i + 1) * out_h / n)};
    int started = 1;
    for (int i = 1; i < n; i++) {
        threads[i] = plat::thread_start_joinable(band_thread, &bands[i], "tunic tint");
        if (threads[i]) started++;
    }
    current_job = &job;
    embr_tunic_tint_band(bands[0].first, bands[0].end);
    // A band whose thread the system refused runs here.
    for (int i = 1; i < n; i++)
        if (!threads[i]) embr_tunic_tint_band(bands[i].first, bands[i].end);
    // Cleared before the job, a local, goes out of scope, so no later call can reach it.
    current_job = nullptr;
    // The threads use the job, the bands and this thread's scratch buffers, so all must be joined
    // before returning.
    for (int i = 1; i < n; i++)
        if (threads[i]) plat::thread_join(threads[i]);
    last_threads = started;

    if (trace)
        log_printf("tunic: %ux%u (of %ux%u, tunic %d) colored in %.1f ms\n", out_w, out_h, width, height, slot,
                   double(plat::monotonic_ns() - start) / 1e6);
}

void embr_tunic_set_processors(int count) {
    processors_override.store(count);
}

// Answers for the calling thread's latest tint, counting that thread itself but not bands whose
// thread failed to start.
int embr_tunic_last_threads() {
    return last_threads;
}

void embr_tunic_reset_for_test() {
    trace_switch.store(-1);
    processors_override.store(0);
}
