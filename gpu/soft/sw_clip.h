// Clipping and triangle set-up: each triangle of a software draw, three
// shaded vertices in clip space, is clipped against the view volume, turned
// into window coordinates with the viewport and appended, as a fan around
// its first vertex, to the draw's triangle list, which the rasteriser then
// reads.
#pragma once
#include <atomic>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_vs.h"
#include "platform/types.h"

// A set-up triangle: three vertices of PicaVertex's layout whose position
// holds window x, window y (pixels, y up), depth and q = 1/w, and whose
// every other float is the attribute times q.
struct SwTriangle {
    PicaVertex v[3];
};
static_assert(sizeof(SwTriangle) == 264, "three vertices of 22 floats");

constexpr u32 sw_triangle_list_start = 4096;  // doubled whenever full
constexpr int sw_clip_plane_count = 7;
// Seven planes make at most ten vertices of a triangle.
constexpr int sw_clip_polygon_limit = 12;

// The planes, in clipping order, as the statistics name them.
extern const char* const sw_clip_plane_names[sw_clip_plane_count];

// Only ever added to, by the thread running the draw; read by the
// statistics without a lock.
struct SwClipStats {
    std::atomic<u64> offered;                        // triangles given to sw_clip_triangle
    std::atomic<u64> produced;                       // of them, those that left a polygon
    std::atomic<u64> rejected[sw_clip_plane_count];  // wholly outside that plane
};
extern SwClipStats sw_clip_stats;

// The viewport: window x = (x / w + 1) * sx + ox, window y = (y / w + 1) * sy
// + oy, depth = z / w * dz + d0.
struct SwViewport {
    f32 sx, sy, dz, d0;
    i32 ox, oy;
};
// From registers 0x041, 0x043, 0x04D, 0x04E (float24) and 0x068 (two signed
// 10-bit fields at bits 0-9 and 16-25).
SwViewport sw_viewport_from_regs(const PicaRegs& regs);

// Empties the triangle list and takes the viewport for the triangles that
// follow (the start of a draw).
void sw_clip_begin(const SwViewport& viewport);
// Takes the viewport for the triangles that follow and keeps the list: the
// next of several draws that are rasterised together.
void sw_clip_viewport(const SwViewport& viewport);
// Clips one triangle, sets it up and appends what is left: the count of
// triangles in the list afterwards. Only the thread running the draw calls
// it.
u32 sw_clip_triangle(const PicaVertex& v0, const PicaVertex& v1, const PicaVertex& v2);

// The clipper keeps two lists and appends to one of them: while the
// rasteriser's workers read the other (draws handed to them), the draws that
// follow are clipped into this one. sw_clip_switch_list makes the other one
// the list appended to (and the one below); nothing is emptied.
void sw_clip_switch_list();
// Whether the triangles that lie wholly inside are written past the caches
// (non-temporal stores; off at the start). For lists that other threads
// read: the lines they read stay in their caches, and the next draws'
// stores would each wait to take a line back from them. Readers on other
// threads need sw_clip_publish before they read.
void sw_clip_set_streaming(bool on);
// Makes the triangles written so far visible to readers that another
// thread hands them to (a store fence; the hand-over orders the rest).
void sw_clip_publish();

// The draw's triangle list: its triangles, its count and its room.
const SwTriangle* sw_triangles();
// The window positions of each triangle's corners (its vertices' pos[0]
// and pos[1]), kept beside the list: the thread that hands the triangles
// over reads them from its own caches, also when the list is streamed.
struct SwCorners {
    f32 x[3], y[3];
};
const SwCorners* sw_triangle_corners();
u32 sw_triangle_count();
u32 sw_triangle_capacity();

// Tests: the reports of VXN_SW_SAMPLE count from 0 again.
void sw_clip_test_reset();
