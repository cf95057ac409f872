// The screen filters' read-back cases, one table for both presenters: each
// case draws pictures through the presenter's own present shader (the
// drawer) and checks what comes back.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/types.h"

namespace filter_cases {

// The present shader's filter values.
constexpr int nearest = 0, linear = 1, sharp = 2, fxaa = 4;

// Draws an RGBA8 source of sw x sh (400 x 240 or 320 x 240) into the whole
// of a target of tw x th with a filter, optionally with colours (extra =
// brightness, contrast, saturation), and reads the target back (rows from
// the top).
class Drawer {
public:
    virtual ~Drawer() = default;
    virtual std::vector<u8> draw(const std::vector<u8>& src, u32 sw, u32 sh, u32 tw, u32 th, int filter,
                                 const f32* extra = nullptr, bool colours = false) = 0;
};

inline std::vector<u8> pattern(u32 w, u32 h, u32 seed) {
    std::vector<u8> p(size_t(w) * h * 4);
    u32 s = seed * 2654435761u + 1;
    for (size_t i = 0; i < p.size(); i += 4) {
        for (int c = 0; c < 3; c++) {
            s = s * 1664525u + 1013904223u;
            p[i + c] = u8(s >> 24);
        }
        p[i + 3] = 255;
    }
    return p;
}

inline std::vector<u8> flat(u32 w, u32 h, u8 r, u8 g, u8 b) {
    std::vector<u8> p(size_t(w) * h * 4);
    for (size_t i = 0; i < p.size(); i += 4) {
        p[i] = r;
        p[i + 1] = g;
        p[i + 2] = b;
        p[i + 3] = 255;
    }
    return p;
}

inline const u8* at(const std::vector<u8>& p, u32 w, u32 x, u32 y) {
    return &p[(size_t(y) * w + x) * 4];
}

inline int largest_difference(const std::vector<u8>& a, const std::vector<u8>& b) {
    int most = a.size() == b.size() ? 0 : 255;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// Columns of black and white: which output columns of a row are blends.
inline std::vector<u32> blended_columns(const std::vector<u8>& out, u32 w, u32 row) {
    std::vector<u32> cols;
    for (u32 x = 0; x < w; x++) {
        int v = at(out, w, x, row)[0];
        if (v > 1 && v < 254) cols.push_back(x);
    }
    return cols;
}

inline void nearest_gives_exact_three_by_three_blocks(Drawer& d) {
    std::vector<u8> src = pattern(400, 240, 1);
    std::vector<u8> out = d.draw(src, 400, 240, 1200, 720, nearest);
    ASSERT_EQ(out.size(), size_t(1200) * 720 * 4);
    int wrong = 0;
    for (u32 y = 0; y < 720; y++) {
        for (u32 x = 0; x < 1200; x++) {
            if (std::memcmp(at(out, 1200, x, y), at(src, 400, x / 3, y / 3), 4) != 0) wrong++;
        }
    }
    EXPECT_EQ(wrong, 0);
}

inline void sharp_bilinear_blends_only_in_its_edge_band(Drawer& d) {
    std::vector<u8> src(400 * 240 * 4);
    for (u32 y = 0; y < 240; y++) {
        for (u32 x = 0; x < 400; x++) {
            u8 v = x % 2 ? 255 : 0;  // black and white columns
            u8* p = &src[(size_t(y) * 400 + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    // At three times each pixel takes one texel as nearest does.
    std::vector<u8> three = d.draw(src, 400, 240, 1200, 720, sharp);
    std::vector<u8> near = d.draw(src, 400, 240, 1200, 720, nearest);
    EXPECT_LE(largest_difference(three, near), 1);
    // At 2.2 times, blends lie only within half an output pixel of a texel
    // edge (a band one output pixel wide).
    const f32 scale = 2.2f;
    std::vector<u8> band = d.draw(src, 400, 240, 880, 528, sharp);
    std::vector<u32> cols = blended_columns(band, 880, 264);
    EXPECT_GE(cols.size(), 100u);
    for (u32 x : cols) {
        f32 texel = (f32(x) + 0.5f) / scale;
        EXPECT_LE(std::fabs(texel - std::round(texel)) * scale, 0.51f) << "column " << x;
    }
    // Linear filtering blends every column.
    std::vector<u8> lin = d.draw(src, 400, 240, 880, 528, linear);
    EXPECT_GT(blended_columns(lin, 880, 264).size(), cols.size() * 2);
}

inline void fxaa_leaves_a_flat_picture_unchanged(Drawer& d) {
    std::vector<u8> src = flat(400, 240, 70, 130, 200);
    std::vector<u8> out = d.draw(src, 400, 240, 800, 480, fxaa);
    EXPECT_LE(largest_difference(out, flat(800, 480, 70, 130, 200)), 1);
}

inline void fxaa_smooths_a_hard_diagonal(Drawer& d) {
    std::vector<u8> src(400 * 240 * 4);
    for (u32 y = 0; y < 240; y++) {
        for (u32 x = 0; x < 400; x++) {
            u8 v = x > y ? 255 : 0;
            u8* p = &src[(size_t(y) * 400 + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    std::vector<u8> out = d.draw(src, 400, 240, 400, 240, fxaa);
    std::vector<u8> near = d.draw(src, 400, 240, 400, 240, nearest);
    EXPECT_EQ(largest_difference(near, src), 0);
    ASSERT_EQ(out.size(), src.size());
    int softened = 0;
    for (u32 y = 10; y < 230; y++) {
        int v = at(out, 400, y + 1, y)[0];
        if (v > 5 && v < 250) softened++;
    }
    EXPECT_GT(softened, 100);
    // Far from the edge nothing changes.
    EXPECT_EQ(at(out, 400, 300, 20)[0], 255);
    EXPECT_EQ(at(out, 400, 20, 200)[0], 0);
}

inline void neutral_colour_adjustment_is_the_identity(Drawer& d) {
    std::vector<u8> src = pattern(320, 240, 2);
    const f32 neutral[4] = {1, 1, 1, 0};
    std::vector<u8> out = d.draw(src, 320, 240, 320, 240, nearest, neutral, true);
    EXPECT_LE(largest_difference(out, src), 1);
    // Half brightness with the rest neutral halves every channel.
    const f32 dim[4] = {0.5f, 1, 1, 0};
    std::vector<u8> half = d.draw(src, 320, 240, 320, 240, nearest, dim, true);
    ASSERT_EQ(half.size(), src.size());
    for (size_t i = 0; i < src.size(); i += 4) {
        ASSERT_LE(std::abs(int(half[i]) - int(src[i]) / 2), 1) << i;
        ASSERT_EQ(half[i + 3], 255);
    }
}

struct Case {
    const char* name;
    void (*run)(Drawer& d);
};

inline const Case cases[] = {
    {"NearestGivesExactThreeByThreeBlocks", nearest_gives_exact_three_by_three_blocks},
    {"SharpBilinearBlendsOnlyInItsEdgeBand", sharp_bilinear_blends_only_in_its_edge_band},
    {"FxaaLeavesAFlatPictureUnchanged", fxaa_leaves_a_flat_picture_unchanged},
    {"FxaaSmoothsAHardDiagonal", fxaa_smooths_a_hard_diagonal},
    {"NeutralColourAdjustmentIsTheIdentity", neutral_colour_adjustment_is_the_identity},
};

}  // namespace filter_cases
