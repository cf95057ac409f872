// Replacement music conversion: a decoded source's loop points, checks and
// resampling, the DSP-ADPCM coefficient design and encoding, and the BCWAV
// file the game streams.
#include "content/music.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

bool music_is_source(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == ".ogg" || ext == ".wav" || ext == ".mp3" || ext == ".flac";
}

fs::path music_path_from_utf8(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The whole file, at most 1 GiB: false when it cannot be read or is empty.
bool read_source(const std::string& source, std::vector<u8>& out) {
    std::error_code ec;
    const fs::path p = music_path_from_utf8(source);
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(f) : -1;
    if (size <= 0 || u64(size) > (u64(1) << 30) || std::fseek(f, 0, SEEK_SET) != 0) ok = false;
    if (ok) {
        out.resize(size_t(size));
        ok = std::fread(out.data(), 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    return ok;
}

void put16(u8* p, u16 v) {
    std::memcpy(p, &v, 2);
}
void put32(u8* p, u32 v) {
    std::memcpy(p, &v, 4);
}

// The ADPCM information of one channel, 46 bytes.
void put_adpcm_info(u8* p, const AdpcmChannel& c) {
    for (int i = 0; i < 16; i++) put16(p + 2 * i, u16(c.coefs[i]));
    p[32] = c.pred_scale;
    p[38] = c.loop_pred_scale;
    put16(p + 40, u16(c.loop_hist1));
    put16(p + 42, u16(c.loop_hist2));
}

const double default_pairs[8][2] = {{0, 0},       {0.5, 0},     {1.0, 0},    {1.5, -0.6},
                                    {1.75, -0.8}, {1.9, -0.93}, {1.2, -0.3}, {-0.5, 0}};

i16 fixed_of(double v) {
    const double r = std::round(v * 2048.0);
    return i16(std::clamp(r, -32768.0, 32767.0));
}

i16 clamp16(i64 v) {
    return i16(std::clamp<i64>(v, -32768, 32767));
}

}  // namespace

void music_parse_loop_tag(const std::string& comment, MusicTrack& track) {
    const size_t eq = comment.find('=');
    if (eq == std::string::npos) return;
    const std::string key = lower(comment.substr(0, eq));
    i64* field = key == "loopstart"    ? &track.loop_start
                 : key == "looplength" ? &track.loop_length
                 : key == "loopend"    ? &track.loop_end
                                       : nullptr;
    if (!field) return;
    // A signed decimal number from its leading digits; none gives 0, and one
    // too long for 64 bits stays at the limit.
    size_t i = eq + 1;
    bool negative = false;
    if (i < comment.size() && (comment[i] == '-' || comment[i] == '+')) negative = comment[i++] == '-';
    u64 v = 0;
    const u64 limit = negative ? u64(INT64_MAX) + 1 : u64(INT64_MAX);
    for (; i < comment.size() && comment[i] >= '0' && comment[i] <= '9'; i++) {
        const u64 digit = u64(comment[i] - '0');
        v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
    }
    *field = negative ? (v == u64(INT64_MAX) + 1 ? INT64_MIN : -i64(v)) : i64(v);
    track.loop_source = "its loop tags";
}

// Sample i of the result lies at source position p = i x ratio, between
// frames k = floor(p) and k + 1: it is made as soon as frame k + 1 comes, and
// the ones after the last frame (k + 1 past the end) take the last frame.
void music_resampler_start(MusicResampler& r, MusicTrack& t) {
    r = MusicResampler{};
    r.track = &t;
    if (t.sample_rate > 48000) r.ratio = t.sample_rate / 48000.0;
}

void music_resampler_add(MusicResampler& r, i16 left, i16 right) {
    MusicTrack& t = *r.track;
    if (r.ratio == 1) {
        t.left.push_back(left);
        t.right.push_back(right);
        r.taken++;
        return;
    }
    const i16 now[2] = {left, right};
    for (; r.taken > 0 && r.next_from + 1 == r.taken; r.next_from = u64(double(++r.next) * r.ratio)) {
        const double f = double(r.next) * r.ratio - double(r.next_from);
        t.left.push_back(i16(std::lround((double(now[0]) - double(r.last[0])) * f + double(r.last[0]))));
        t.right.push_back(i16(std::lround((double(now[1]) - double(r.last[1])) * f + double(r.last[1]))));
    }
    r.last[0] = left;
    r.last[1] = right;
    r.taken++;
}

void music_resampler_finish(MusicResampler& r) {
    MusicTrack& t = *r.track;
    if (r.ratio == 1) return;
    const size_t n = size_t(double(r.taken) / r.ratio);
    // Past the last frame both neighbours are the last frame (and a sample
    // made at the last frame's own position may lie past the end).
    t.left.resize(n, r.last[0]);
    t.right.resize(n, r.last[1]);
    for (i64* field : {&t.loop_start, &t.loop_end, &t.loop_length})
        if (*field >= 0) *field = i64(std::llround(double(*field) / r.ratio));
    t.sample_rate = 48000;
}

void music_resample_to_48k(MusicTrack& t) {
    if (t.sample_rate <= 48000) return;
    std::vector<i16> left = std::move(t.left), right = std::move(t.right);
    t.left.clear();
    t.right.clear();
    MusicResampler r;
    music_resampler_start(r, t);
    for (size_t i = 0; i < left.size(); i++) music_resampler_add(r, left[i], right[i]);
    music_resampler_finish(r);
}

void music_design_coefs(const i16* x, size_t n, i16 coefs[16]) {
    double centres[8][2];
    std::memcpy(centres, default_pairs, sizeof centres);
    struct Pair {
        double c1, c2, w;
    };
    std::vector<Pair> pairs;
    if (n >= 14) {
        pairs.reserve(n / 14);
        for (size_t f = 0; f + 14 <= n; f += 14) {
            double e = 0, r01 = 0, r02 = 0, r11 = 0, r12 = 0, r22 = 0;
            double m1 = f >= 1 ? x[f - 1] : 0, m2 = f >= 2 ? x[f - 2] : 0;
            for (size_t t = f; t < f + 14; t++) {
                const double v = x[t];
                e += v * v;
                r01 += v * m1;
                r02 += v * m2;
                r11 += m1 * m1;
                r12 += m1 * m2;
                r22 += m2 * m2;
                m2 = m1;
                m1 = v;
            }
            if (e < 896) continue;
            const double det = r11 * r22 - r12 * r12;
            if (det <= (r11 * r22 + 1) * 1e-9) continue;
            const double c1 = std::clamp((r22 * r01 - r12 * r02) / det, -1.99, 1.99);
            const double c2 = std::clamp((r11 * r02 - r12 * r01) / det, -0.99, 0.99);
            pairs.push_back({c1, c2, std::log(1 + e / 14)});
        }
    }
    if (pairs.size() >= 64) {
        for (int iteration = 0; iteration < 24; iteration++) {
            double sum[8][3] = {};
            for (const Pair& p : pairs) {
                double d[8];
                for (int c = 0; c < 8; c++) {
                    const double a = p.c1 - centres[c][0], b = p.c2 - centres[c][1];
                    d[c] = a * a + b * b;
                }
                // The nearest centre, the lower number on a tie.
                int best = 0;
                for (int c = 1; c < 8; c++)
                    if (d[c] < d[best]) best = c;
                sum[best][0] += p.w * p.c1;
                sum[best][1] += p.w * p.c2;
                sum[best][2] += p.w;
            }
            for (int c = 0; c < 8; c++)
                if (sum[c][2] > 0) {
                    centres[c][0] = sum[c][0] / sum[c][2];
                    centres[c][1] = sum[c][1] / sum[c][2];
                }
        }
    }
    for (int c = 0; c < 8; c++) {
        coefs[2 * c] = fixed_of(centres[c][0]);
        coefs[2 * c + 1] = fixed_of(centres[c][1]);
    }
}

namespace {

// One frame's 14 samples tried with a predictor and a scale from the
// history: the nibbles, the decoded samples and the squared error.
i64 try_frame(const i64 x[14], i64 c1, i64 c2, int s, i64 h1, i64 h2, int nibbles[14], i64 decoded[14]) {
    // round(n / 2^(11 + s)), halves away from zero, in integers: the same
    // as in double precision, where every value here is exact.
    const int shift = 11 + s;
    const i64 step = i64(1) << shift, half_step = step >> 1;
    i64 q1 = h1, q2 = h2, error = 0;
    for (int t = 0; t < 14; t++) {
        const i64 p = c1 * q1 + c2 * q2;
        const i64 num = x[t] * 2048 - p;
        i64 r = num >= 0 ? (num + half_step) >> shift : -((half_step - num) >> shift);
        r = r < -8 ? -8 : r > 7 ? 7 : r;
        const i64 d = clamp16((p + r * step + 1024) >> 11);
        error += (x[t] - d) * (x[t] - d);
        nibbles[t] = int(r);
        decoded[t] = d;
        q2 = q1;
        q1 = d;
    }
    return error;
}

// The scales tried for a predictor's worst error z: from low to low + 2,
// at most 12.
int lowest_scale(i64 z) {
    int bracket = 0;
    for (i64 top = 7; bracket < 12 && z > top; top *= 2) bracket++;
    return bracket > 0 ? bracket - 1 : 0;
}
int highest_scale(i64 z) {
    int bracket = 0;
    for (i64 top = 7; bracket < 12 && z > top; top *= 2) bracket++;
    return bracket < 12 ? bracket + 1 : 12;
}

// Every candidate of a frame at once, the eight predictors side by side
// in 32-bit lanes (which the caller makes sure cannot overflow) for each of
// the three scale steps: each candidate's squared error, exact in double.
// Compiled for AVX2 as well, chosen at run time.
// ThreadSanitizer instruments the clones' resolver, which the loader runs
// before the sanitizer's run time is set up: that build keeps one version.
#if defined(__SANITIZE_THREAD__)
#define MUSIC_CLONES
#else
#define MUSIC_CLONES __attribute__((target_clones("avx2", "default")))
#endif

typedef i32 v8i __attribute__((vector_size(32)));
typedef u32 v8u __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

MUSIC_CLONES void frame_errors(const i32 xs[14], const i32 c1s[8], const i32 c2s[8], i32 h1, i32 h2, const i32 lows[8],
                               double errors[3][8]) {
    v8i c1, c2, low;
    std::memcpy(&c1, c1s, sizeof c1);
    std::memcpy(&c2, c2s, sizeof c2);
    std::memcpy(&low, lows, sizeof low);
    const v8i zero = {}, one = zero + 1, lowest = zero - 8, highest = zero + 7;
    const v8i min16 = zero - 32768, max16 = zero + 32767, rounding = zero + 1024;
    for (int l = 0; l < 3; l++) {
        v8i q1 = zero + h1, q2 = zero + h2;
        const v8i shift = low + (11 + l);
        const v8i step = one << shift, half = one << (shift - 1);
        v8d err = {};
        for (int t = 0; t < 14; t++) {
            const v8i x = zero + xs[t];
            const v8i p = c1 * q1 + c2 * q2;
            const v8i num = x * 2048 - p;
            // round(num / step), halves away from zero.
            const v8i sign = num >> 31;
            const v8i magnitude = (num ^ sign) - sign;
            v8i r = (((magnitude + half) >> shift) ^ sign) - sign;
            r = r < lowest ? lowest : r;
            r = r > highest ? highest : r;
            v8i d = (p + r * step + rounding) >> 11;
            d = d < min16 ? min16 : d;
            d = d > max16 ? max16 : d;
            const v8u diff = (v8u)(x - d);
            err += __builtin_convertvector(diff * diff, v8d);
            q2 = q1;
            q1 = d;
        }
        std::memcpy(errors[l], &err, sizeof err);
    }
}

// Each predictor's worst error |x - prediction| over the frame, the
// prediction made from the input's own preceding samples (the history for
// the first two), side by side as above.
MUSIC_CLONES void worst_errors(const i32 xs[14], const i32 c1s[8], const i32 c2s[8], i32 h1, i32 h2, i32 z[8]) {
    v8i c1, c2;
    std::memcpy(&c1, c1s, sizeof c1);
    std::memcpy(&c2, c2s, sizeof c2);
    const v8i zero = {};
    v8i worst = zero;
    for (int t = 0; t < 14; t++) {
        const i32 p1 = t == 0 ? h1 : xs[t - 1];
        const i32 p2 = t == 0 ? h2 : t == 1 ? h1 : xs[t - 2];
        const v8i e = (zero + xs[t]) - ((c1 * p1 + c2 * p2 + 1024) >> 11);
        const v8i magnitude = e < zero ? zero - e : e;
        worst = magnitude > worst ? magnitude : worst;
    }
    std::memcpy(z, &worst, sizeof worst);
}

}  // namespace

void music_encode_adpcm(const i16* input, size_t n, i64 loop_start, AdpcmChannel& ch) {
    const size_t frames = (n + 13) / 14;
    ch.frames.assign(frames * 8, 0);
    // 32-bit lanes hold every step of a prediction while |c1| + |c2| stays
    // below 60000 (the designed tables stay below 6200).
    bool narrow = true;
    i32 c1[8], c2[8];
    for (int k = 0; k < 8; k++) {
        c1[k] = ch.coefs[2 * k];
        c2[k] = ch.coefs[2 * k + 1];
        if (std::abs(c1[k]) + std::abs(c2[k]) >= 60000) narrow = false;
    }
    i64 h1 = 0, h2 = 0;
    for (size_t fi = 0; fi < frames; fi++) {
        const size_t i = fi * 14;
        i64 x[14];
        i32 xs[14];
        for (int t = 0; t < 14; t++) xs[t] = i32(x[t] = i + size_t(t) < n ? input[i + size_t(t)] : 0);
        if (loop_start >= 0 && i64(i) == loop_start) {
            ch.loop_hist1 = i16(h1);
            ch.loop_hist2 = i16(h2);
        }
        // Each predictor's worst error from the input's own history, which
        // chooses its scales.
        i32 low[8], high[8];
        if (narrow) {
            i32 z[8];
            worst_errors(xs, c1, c2, i32(h1), i32(h2), z);
            for (int k = 0; k < 8; k++) {
                low[k] = lowest_scale(z[k]);
                high[k] = highest_scale(z[k]);
            }
        } else {
            for (int k = 0; k < 8; k++) {
                i64 z = 0;
                for (int t = 0; t < 14; t++) {
                    const i64 p1 = t == 0 ? h1 : x[t - 1];
                    const i64 p2 = t == 0 ? h2 : t == 1 ? h1 : x[t - 2];
                    const i64 e = x[t] - ((i64(c1[k]) * p1 + i64(c2[k]) * p2 + 1024) >> 11);
                    z = std::max(z, e < 0 ? -e : e);
                }
                low[k] = lowest_scale(z);
                high[k] = highest_scale(z);
            }
        }
        // The best candidate: the smallest error, a tie going to the lower
        // predictor, then the lower scale.
        double errors[3][8];
        int nibbles[14];
        i64 decoded[14];
        if (narrow) {
            frame_errors(xs, c1, c2, i32(h1), i32(h2), low, errors);
        } else {
            for (int k = 0; k < 8; k++)
                for (int l = 0; l < 3 && low[k] + l <= high[k]; l++)
                    errors[l][k] = double(try_frame(x, c1[k], c2[k], low[k] + l, h1, h2, nibbles, decoded));
        }
        double best = DBL_MAX;
        int best_k = 0, best_s = 0;
        for (int k = 0; k < 8; k++)
            for (int l = 0; l < 3 && low[k] + l <= high[k]; l++)
                if (errors[l][k] < best) {
                    best = errors[l][k];
                    best_k = k;
                    best_s = low[k] + l;
                }
        try_frame(x, c1[best_k], c2[best_k], best_s, h1, h2, nibbles, decoded);
        u8* out = ch.frames.data() + fi * 8;
        out[0] = u8(best_k << 4 | best_s);
        for (int b = 0; b < 7; b++) out[1 + b] = u8(nibbles[2 * b] << 4 | (nibbles[2 * b + 1] & 0xF));
        h1 = decoded[13];
        h2 = decoded[12];
        if (fi == 0) ch.pred_scale = out[0];
        if (loop_start >= 0 && i64(i) == loop_start) ch.loop_pred_scale = out[0];
    }
}

bool bcwav_write(const std::string& target, const AdpcmChannel& left, const AdpcmChannel& right, u32 sample_rate,
                 bool loops, u32 loop_start, u32 samples) {
    const u64 frames = (u64(samples) + 13) / 14;
    const u64 a = (frames * 8 + 31) / 32 * 32;
    const u64 total = 0x100 + 0x20 + 2 * a;
    if (total > 0xFFFFFFFFu) return false;
    std::vector<u8> file(size_t(total), 0);
    u8* h = file.data();
    std::memcpy(h, "CWAV", 4);
    put16(h + 0x04, 0xFEFF);
    put16(h + 0x06, 0x40);
    put32(h + 0x08, 0x02010000);
    put32(h + 0x0C, u32(total));
    put16(h + 0x10, 2);
    put16(h + 0x14, 0x7000);
    put32(h + 0x18, 0x40);
    put32(h + 0x1C, 0xC0);
    put16(h + 0x20, 0x7001);
    put32(h + 0x24, 0x100);
    put32(h + 0x28, u32(0x20 + 2 * a));

    u8* info = h + 0x40;
    std::memcpy(info, "INFO", 4);
    put32(info + 0x04, 0xC0);
    info[0x08] = 2;
    info[0x09] = loops ? 1 : 0;
    put32(info + 0x0C, sample_rate);
    put32(info + 0x10, loops ? loop_start : 0);
    put32(info + 0x14, samples);
    put32(info + 0x1C, 2);
    put16(info + 0x20, 0x7100);
    put32(info + 0x24, 0x14);
    put16(info + 0x28, 0x7100);
    put32(info + 0x2C, 0x28);
    put16(info + 0x30, 0x1F00);
    put32(info + 0x34, 0x18);
    put16(info + 0x38, 0x0300);
    put32(info + 0x3C, 0x28);
    put16(info + 0x44, 0x1F00);
    put32(info + 0x48, u32(a + 0x18));
    put16(info + 0x4C, 0x0300);
    put32(info + 0x50, 0x42);
    put_adpcm_info(info + 0x58, left);
    put_adpcm_info(info + 0x86, right);

    u8* data = h + 0x100;
    std::memcpy(data, "DATA", 4);
    put32(data + 0x04, u32(0x20 + 2 * a));
    std::memcpy(data + 0x20, left.frames.data(), std::min<size_t>(left.frames.size(), size_t(a)));
    std::memcpy(data + 0x20 + a, right.frames.data(), std::min<size_t>(right.frames.size(), size_t(a)));

    const fs::path to = music_path_from_utf8(target);
    const fs::path part = music_path_from_utf8(target + ".part");
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) return false;
    std::error_code ec;
    fs::rename(part, to, ec);
    return !ec;
}

MusicResult music_convert(const std::string& source, bool game_track_loops, const std::string& target) {
    MusicResult r;
    std::vector<u8> bytes;
    if (!read_source(source, bytes)) {
        r.message = "could not be read";
        return r;
    }
    const size_t dot = source.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : lower(source.substr(dot));
    MusicTrack t;
    // The decoder stops at a rate it does not convert, and keeps the rest at
    // 48000 Hz at most.
    const bool decoded = music_decode(ext, bytes, t);
    bytes = {};
    if (t.sample_rate != 0 && t.sample_rate < music_rate_least) {
        r.message = "has a sample rate below 8000 Hz";
        return r;
    }
    if (t.sample_rate > music_rate_most) {
        r.message = "has a sample rate above 192000 Hz";
        return r;
    }
    if (!decoded || t.left.empty()) {
        r.message = "is not a " + (ext.empty() ? ext : ext.substr(1)) + " file this can read";
        return r;
    }
    if (u64(t.left.size()) > u64(t.sample_rate) * 1800) {
        r.message = "is longer than 30 minutes";
        return r;
    }

    const i64 n = i64(t.left.size());
    bool loops = false;
    i64 start = 0, end = n;
    const bool start_given = t.loop_start >= 0;
    if (start_given) start = std::min(t.loop_start, n);
    if (t.loop_end > 0)
        end = std::min(t.loop_end, n);
    else if (t.loop_length > 0)
        end = std::min(start > INT64_MAX - t.loop_length ? INT64_MAX : start + t.loop_length, n);
    if (start_given && end - start > 111) {
        const i64 d = start % 14;
        start -= d;
        end -= d;
        t.left.resize(size_t(end));
        t.right.resize(size_t(end));
        loops = true;
    } else {
        t.loop_source.clear();
        if (game_track_loops) {
            loops = true;
            start = 0;
            end = n;
            t.loop_source = "the whole track";
        }
    }
    const size_t samples = t.left.size();

    AdpcmChannel left, right;
    music_design_coefs(t.left.data(), samples, left.coefs);
    music_encode_adpcm(t.left.data(), samples, loops ? start : -1, left);
    music_design_coefs(t.right.data(), samples, right.coefs);
    music_encode_adpcm(t.right.data(), samples, loops ? start : -1, right);

    if (!bcwav_write(target, left, right, t.sample_rate, loops, loops ? u32(start) : 0, u32(samples))) {
        r.message = "could not be written";
        return r;
    }
    r.ok = true;
    char text[160];
    const double rate = t.sample_rate, duration = double(samples) / rate;
    if (loops)
        std::snprintf(text, sizeof text, "%u Hz, %.1f s, looping %.1f-%.1f s (%s)", t.sample_rate, duration,
                      double(start) / rate, duration, t.loop_source.c_str());
    else
        std::snprintf(text, sizeof text, "%u Hz, %.1f s, not looping (as the game's track)", t.sample_rate, duration);
    r.message = text;
    return r;
}
