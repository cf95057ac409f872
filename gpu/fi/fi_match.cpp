// Frame interpolation's matcher: pairs each draw of a newly closed frame
// with the draw of the frame before that drew the same object. Draws are
// told by their key and by how far their uniforms moved: an exact phase
// over a window that follows the game's draw order, a partial phase for
// meshes drawn in other parts, and a check that unpairs a draw whose
// partner lies far out of line with those of its alikes.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/fi/fi_internal.h"

namespace {

constexpr i32 window_before = 32;  // the exact phase looks this far behind the window start
constexpr i32 window_after = 63;   // and this far after it
constexpr int alike_limit = 64;
constexpr int far_line_limit = 3;  // far-check lines in the whole run
constexpr int drawlog_limit = 400;
constexpr i32 candidate_first_capacity = 4096;
constexpr i32 candidate_limit = 1 << 22;
// The partial phase's work in one frame at most: the pairs of draws it looks
// at and the distances it measures (each of those costs about as much as a
// hundred looks). A frame of thousands of unpaired draws would otherwise
// hold the GX thread for seconds.
constexpr i64 partial_look_limit = 1 << 22;
constexpr i64 partial_distance_limit = 1 << 15;
constexpr int partial_line_limit = 3;  // lines of frames past the bound, in the whole run
constexpr int far_mode_w = 0;
constexpr int far_mode_plain = 2;
// The vectors whose x, y, z the draw log shows as the draw's places.
constexpr u32 drawlog_places[] = {35, 44, 53, 62, 71, 80, 89};

// Module-wide arrays, reused by every match (fi_lock held).
FiCandidate* g_candidates = nullptr;
i32 g_candidate_count = 0, g_candidate_capacity = 0;
u8* g_taken = nullptr;
i32 g_taken_capacity = 0;
// The exact phase's partners at distance 0, one draw of frame N each: a
// frame of identical draws pairs them one to one, in order.
u8* g_claimed = nullptr;
i32 g_claimed_capacity = 0;
f32* g_distances = nullptr;
i32 g_distance_capacity = 0;
// The keys of the frame before side by side: the scans read them many times
// over, and each lies in a draw record of its own otherwise.
// A hash of each of those keys: the exact phase's scan compares one word
// before it compares a key.
FiDrawKey* g_keys = nullptr;
i32 g_key_capacity = 0;
u32* g_key_hashes = nullptr;
i32 g_key_hash_capacity = 0;
int g_far_lines = 0;  // never reset: the first lines of the run
int g_partial_lines = 0;
int g_drawlog_counter = 0;

template <typename T>
bool grow(T** data, i32* capacity, i64 need, i32 first, i32 limit) {
    if (need <= *capacity) return true;
    if (need > limit) return false;
    i64 cap = *capacity > 0 ? *capacity : first;
    while (cap < need) cap *= 2;
    cap = std::min<i64>(cap, limit);
    void* p = std::realloc(*data, size_t(cap) * sizeof(T));
    if (!p) return false;
    *data = static_cast<T*>(p);
    *capacity = i32(cap);
    return true;
}

bool add_candidate(i32 j, i32 k, f32 d) {
    if (!grow(&g_candidates, &g_candidate_capacity, i64(g_candidate_count) + 1, candidate_first_capacity,
              candidate_limit))
        return false;
    g_candidates[g_candidate_count++] = {j, k, d};
    return true;
}

// Distances in order, with NaN after every number (a game's uniforms may
// hold NaNs; the sort needs one order).
bool closer(f32 a, f32 b) {
    return !std::isnan(a) && (std::isnan(b) || a < b);
}

f32 vector_distance(const PicaVec4& a, const PicaVec4& b) {
    return std::fabs(a.c[0] - b.c[0]) + std::fabs(a.c[1] - b.c[1]) + std::fabs(a.c[2] - b.c[2]) +
           std::fabs(a.c[3] - b.c[3]);
}

// Over all 96 vectors, four at a time: sixteen sums that do not wait on
// each other (one long chain of additions would).
f32 all_distance(const FiDraw* a, const FiDraw* b) {
    static_assert(fi_uniform_count % 4 == 0, "whole groups of four vectors");
    f32 lanes[4][4] = {};
    for (u32 i = 0; i < fi_uniform_count; i += 4)
        for (u32 v = 0; v < 4; v++)
            for (u32 c = 0; c < 4; c++) lanes[v][c] += std::fabs(a->uniforms[i + v].c[c] - b->uniforms[i + v].c[c]);
    f32 sum = 0;
    for (u32 v = 0; v < 4; v++) sum += (lanes[v][0] + lanes[v][1]) + (lanes[v][2] + lanes[v][3]);
    return sum;
}

// Sorts the candidates and pairs greedily: the count of new pairs.
int assign(FiFrame* n) {
    std::sort(g_candidates, g_candidates + g_candidate_count,
              [](const FiCandidate& a, const FiCandidate& b) { return fi_candidate_order(&a, &b) < 0; });
    int pairs = 0;
    for (i32 i = 0; i < g_candidate_count; i++) {
        const FiCandidate& c = g_candidates[i];
        if (n->match[c.draw] >= 0 || g_taken[c.partner]) continue;
        n->match[c.draw] = c.partner;
        g_taken[c.partner] = 1;
        pairs++;
    }
    return pairs;
}

// The exact phase: false when the candidates could not be kept.
u32 key_hash(const FiDrawKey& k) {
    u32 h = k.shader * 0x9E3779B1u;
    for (u32 w : {k.vertices, k.indices, k.count, k.texture, k.target}) h = (h ^ w) * 0x85EBCA77u + (h >> 15);
    return h;
}

bool exact_phase(FiFrame* n, const FiFrame* before) {
    g_candidate_count = 0;
    const FiDrawKey* keys = g_keys;
    const u32* hashes = g_key_hashes;
    i32 w = 0;
    for (i32 j = 0; j < n->draw_count; j++) {
        const i32 first = std::max(w - window_before, 0);
        if (first >= before->draw_count) break;
        const FiDraw* a = &n->draws[j];
        const u32 hash = key_hash(a->key);
        i32 best = -1;
        f32 best_distance = 0;
        const i32 end = std::min(w + window_after + 1, before->draw_count);
        bool stop = false;
        // Sixty-four places at a time: a mask of the equal hashes first (a
        // loop without branches), then the keys behind them in order.
        for (i32 chunk = first; chunk < end && !stop; chunk += 64) {
            const i32 size = std::min(end - chunk, 64);
            u64 equal = 0;
            for (i32 i = 0; i < size; i++) equal |= u64(hashes[chunk + i] == hash) << i;
            for (; equal; equal &= equal - 1) {
                const i32 k = chunk + __builtin_ctzll(equal);
                // A partner an earlier draw took at distance 0 is that
                // draw's: the same draw repeated finds the next one.
                if (g_claimed[k] || !(a->key == keys[k])) continue;
                const f32 d = fi_draw_distance(a, &before->draws[k]);
                if (!add_candidate(j, k, d)) return false;
                if (best < 0 || closer(d, best_distance)) {
                    best = k;
                    best_distance = d;
                }
                if (d == 0) {
                    g_claimed[k] = 1;
                    stop = true;
                    break;
                }
            }
        }
        if (best >= 0 && best >= w) w = best + 1;
    }
    assign(n);
    return true;
}

bool partial_key(const FiDrawKey& a, const FiDrawKey& b) {
    return a.shader == b.shader && a.vertices == b.vertices && a.texture == b.texture && a.target == b.target;
}

// False when the frame needs more work than the bound: its pairs stay as
// the exact phase left them.
bool partial_phase(FiFrame* n, const FiFrame* before) {
    g_candidate_count = 0;
    i64 looks = 0, distances = 0;
    for (i32 j = 0; j < n->draw_count; j++) {
        if (n->match[j] >= 0) continue;
        const FiDraw* a = &n->draws[j];
        looks += before->draw_count;
        if (looks > partial_look_limit) return false;
        for (i32 k = 0; k < before->draw_count; k++) {
            if (g_taken[k] || !partial_key(a->key, g_keys[k])) continue;
            if (++distances > partial_distance_limit) return false;
            if (!add_candidate(j, k, fi_draw_distance(a, &before->draws[k]))) g_candidate_count = 0;
        }
    }
    fi_stats.partial_matches.fetch_add(u32(assign(n)), std::memory_order_relaxed);
    return true;
}

i32 unmatched_count(const FiFrame* n) {
    i32 count = 0;
    for (i32 j = 0; j < n->draw_count; j++) count += n->match[j] < 0;
    return count;
}

int mask_bits(const u32 mask[3]) {
    return __builtin_popcount(mask[0]) + __builtin_popcount(mask[1]) + __builtin_popcount(mask[2]);
}

void and_mask(u32 mask[3], const FiDraw* d) {
    for (int i = 0; i < 3; i++) mask[i] &= d->own_rows[i];
}

void far_check(FiFrame* n, const FiFrame* before, int mode) {
    if (!grow(&g_distances, &g_distance_capacity, n->draw_count, n->draw_count, fi_draw_limit)) return;
    const FiDraw* nd = n->draws;
    const FiDraw* bd = before->draws;
    for (i32 j = 0; j < n->draw_count; j++)
        g_distances[j] = n->match[j] >= 0 ? fi_draw_distance(&nd[j], &bd[n->match[j]]) : -1;
    i32 alikes[alike_limit];
    f32 alike_distances[alike_limit];
    for (i32 j = 0; j < n->draw_count; j++) {
        if (n->match[j] < 0 || !(g_distances[j] > 1)) continue;
        int count = 0;
        for (i32 l = 0; l < n->draw_count && count < alike_limit; l++)
            if (l != j && n->match[l] >= 0 && nd[l].key == nd[j].key) alikes[count++] = l;
        if (count == 0) continue;
        const FiDraw* partner = &bd[n->match[j]];
        u32 mask[3] = {nd[j].own_rows[0], nd[j].own_rows[1], nd[j].own_rows[2]};
        and_mask(mask, partner);
        for (int i = 0; i < count; i++) {
            and_mask(mask, &nd[alikes[i]]);
            and_mask(mask, &bd[n->match[alikes[i]]]);
        }
        f32 distance;
        int bits;
        if (mode == far_mode_plain) {
            distance = g_distances[j];
            bits = int(fi_uniform_count);
            for (int i = 0; i < count; i++) alike_distances[i] = g_distances[alikes[i]];
        } else {
            bits = mask_bits(mask);
            if (bits == 0) continue;
            const int w_only = mode == far_mode_w;
            distance = fi_masked_distance(&nd[j], partner, mask, w_only);
            if (distance <= 1) continue;
            for (int i = 0; i < count; i++)
                alike_distances[i] = fi_masked_distance(&nd[alikes[i]], &bd[n->match[alikes[i]]], mask, w_only);
        }
        for (int i = 1; i < count; i++)
            for (int k = i; k > 0 && alike_distances[k] < alike_distances[k - 1]; k--)
                std::swap(alike_distances[k], alike_distances[k - 1]);
        const f32 median = alike_distances[(count - 1) / 2];
        if (!(distance > 4 * median)) continue;
        fi_stats.far_unpaired.fetch_add(1, std::memory_order_relaxed);
        if (g_far_lines < far_line_limit) {
            g_far_lines++;
            fi_printf(
                "fi: a draw paired far out of line with %d alike (%.3g against %.3g over %d vectors all set): drawn "
                "as in N%s\n",
                count, double(distance), double(median), bits,
                g_far_lines == far_line_limit ? " (no more of these)" : "");
        }
        g_taken[n->match[j]] = 0;
        n->match[j] = -1;
        g_distances[j] = -1;
    }
}

void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0) out->append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

void append_runs(std::string* out, const u32 mask[3]) {
    for (u32 i = 0; i < fi_uniform_count;) {
        if (!(mask[i / 32] >> (i % 32) & 1)) {
            i++;
            continue;
        }
        u32 end = i;
        while (end + 1 < fi_uniform_count && (mask[(end + 1) / 32] >> ((end + 1) % 32) & 1)) end++;
        appendf(out, " c%u-%u", i, end);
        i = end + 1;
    }
}

void draw_log(const FiFrame* n, const FiFrame* before, i32 first, i32 last) {
    if (!fi_log_due(&g_drawlog_counter, drawlog_limit)) return;
    std::string line;
    for (i32 j = std::max(first, 0); j <= last && j < n->draw_count; j++) {
        const FiDraw* d = &n->draws[j];
        const FiDrawKey& k = d->key;
        line.clear();
        appendf(&line, "fi draw %d of %d, key %x %x %x %x %x %x: ", j, n->draw_count, k.shader, k.vertices, k.indices,
                k.count, k.texture, k.target);
        const i32 m = n->match[j];
        const FiDraw* partner = m >= 0 ? &before->draws[m] : nullptr;
        if (partner)
            appendf(&line, "<- %d (distance %g)", m, double(all_distance(d, partner)));
        else
            line += "unmatched";
        line += "; own rows";
        append_runs(&line, d->own_rows);
        if (partner) {
            line += "; its match's own rows";
            append_runs(&line, partner->own_rows);
        }
        line += "; places:";
        for (u32 v : drawlog_places)
            appendf(&line, " c%u (%g %g %g)", v, double(d->uniforms[v].c[0]), double(d->uniforms[v].c[1]),
                    double(d->uniforms[v].c[2]));
        line += "; alike in N-1:";
        if (before)
            for (i32 k2 = 0; k2 < before->draw_count; k2++)
                if (before->draws[k2].key == d->key)
                    appendf(&line, " %d (%g)", k2, double(all_distance(d, &before->draws[k2])));
        if (partner)
            for (u32 v = 0; v < fi_uniform_count; v++) {
                const PicaVec4& p = partner->uniforms[v];
                const PicaVec4& o = d->uniforms[v];
                if (std::memcmp(&p, &o, sizeof p) == 0) continue;
                appendf(&line, " c%u (%g %g %g %g)->(%g %g %g %g)", v, double(p.c[0]), double(p.c[1]), double(p.c[2]),
                        double(p.c[3]), double(o.c[0]), double(o.c[1]), double(o.c[2]), double(o.c[3]));
            }
        fi_printf("%s\n", line.c_str());
    }
}

bool drew_again(const FiFrame* n, const FiFrame* before) {
    if (n->draw_count == 0 || n->draw_count != before->draw_count) return false;
    for (i32 j = 0; j < n->draw_count; j++) {
        const i32 m = n->match[j];
        if (m < 0 || std::memcmp(n->draws[j].uniforms, before->draws[m].uniforms, sizeof n->draws[j].uniforms) != 0)
            return false;
    }
    return true;
}

}  // namespace

f32 fi_draw_distance(const FiDraw* a, const FiDraw* b) {
    const u32 mask[3] = {a->own_rows[0] | b->own_rows[0], a->own_rows[1] | b->own_rows[1],
                         a->own_rows[2] | b->own_rows[2]};
    if (fi_switches().match_all || (mask[0] | mask[1] | mask[2]) == 0) return all_distance(a, b);
    return fi_masked_distance(a, b, mask, 0);
}

f32 fi_masked_distance(const FiDraw* a, const FiDraw* b, const u32 mask[3], int w_only) {
    f32 sum = 0;
    for (u32 word = 0; word < 3; word++)
        for (u32 bits = mask[word]; bits; bits &= bits - 1) {
            const u32 i = word * 32 + u32(__builtin_ctz(bits));
            sum += w_only ? std::fabs(a->uniforms[i].c[3] - b->uniforms[i].c[3])
                          : vector_distance(a->uniforms[i], b->uniforms[i]);
        }
    return sum;
}

int fi_candidate_order(const FiCandidate* a, const FiCandidate* b) {
    if (closer(a->distance, b->distance)) return -1;
    if (closer(b->distance, a->distance)) return 1;
    if (a->draw != b->draw) return a->draw < b->draw ? -1 : 1;
    if (a->partner != b->partner) return a->partner < b->partner ? -1 : 1;
    return 0;
}

int fi_match_frames(FiFrame* n, FiFrame* before) {
    n->no_pictures = 0;
    if (!grow(&n->match, &n->match_capacity, n->draw_count, n->draw_count, fi_draw_limit)) {
        n->draw_count = 0;
        return 0;
    }
    for (i32 j = 0; j < n->draw_count; j++) n->match[j] = -1;
    if (!before) return 0;
    if (!grow(&g_taken, &g_taken_capacity, before->draw_count, before->draw_count, fi_draw_limit) ||
        !grow(&g_keys, &g_key_capacity, before->draw_count, before->draw_count, fi_draw_limit) ||
        !grow(&g_key_hashes, &g_key_hash_capacity, before->draw_count, before->draw_count, fi_draw_limit) ||
        !grow(&g_claimed, &g_claimed_capacity, before->draw_count, before->draw_count, fi_draw_limit))
        return 0;
    if (before->draw_count > 0) {
        std::memset(g_taken, 0, size_t(before->draw_count));
        std::memset(g_claimed, 0, size_t(before->draw_count));
    }
    for (i32 k = 0; k < before->draw_count; k++) {
        g_keys[k] = before->draws[k].key;
        g_key_hashes[k] = key_hash(g_keys[k]);
    }

    const FiSwitches& s = fi_switches();
    if (!exact_phase(n, before)) {
        for (i32 j = 0; j < n->draw_count; j++) n->match[j] = -1;
        return 0;
    }
    if (s.match_part && !partial_phase(n, before)) {
        // Too many draws left to pair by their parts: this frame is shown as
        // the game drew it, without pictures in between.
        n->no_pictures = 1;
        if (g_partial_lines < partial_line_limit) {
            g_partial_lines++;
            fi_printf(
                "fi: a frame of %d draws left %d unpaired, too many to pair by their parts: it is shown without "
                "pictures in between%s\n",
                n->draw_count, unmatched_count(n), g_partial_lines == partial_line_limit ? " (no more of these)" : "");
        }
    }
    if (s.match_far && n->draw_count > 1) far_check(n, before, s.far_mode);

    for (i32 j = 0; j < n->draw_count; j++) {
        FiDraw* d = &n->draws[j];
        const i32 m = n->match[j];
        d->matched = m >= 0;
        if (m < 0) continue;
        const FiDraw* p = &before->draws[m];
        for (u32 i = 0; i < fi_uniform_count; i++)
            for (int c = 0; c < 4; c++) d->deltas[i].c[c] = d->uniforms[i].c[c] - p->uniforms[i].c[c];
    }
    if (s.drawlog) draw_log(n, before, s.drawlog_first, s.drawlog_last);

    fi_stats.frames_matched.fetch_add(1, std::memory_order_relaxed);
    if (!drew_again(n, before)) return 0;
    fi_stats.frames_drawn_again.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void fi_match_test_reset() {
    std::free(g_candidates);
    std::free(g_taken);
    std::free(g_distances);
    std::free(g_keys);
    std::free(g_key_hashes);
    std::free(g_claimed);
    g_claimed = nullptr;
    g_claimed_capacity = 0;
    g_partial_lines = 0;
    g_keys = nullptr;
    g_key_hashes = nullptr;
    g_candidates = nullptr;
    g_taken = nullptr;
    g_distances = nullptr;
    g_candidate_count = g_candidate_capacity = g_taken_capacity = g_distance_capacity = g_key_capacity =
        g_key_hash_capacity = 0;
    g_far_lines = 0;
    g_drawlog_counter = 0;
}
