// The first picture: the triangle test game run by the program as a player
// starts it draws its scene through the GSP, the command processor, the
// draw front end and the software rasteriser, and saves what its top
// screen's frame buffer holds after the VBlank that follows its display
// transfer.
//
// The picture is held against a recorded golden (gpu/tests/golden/, made
// again only with TDW_RECORD_GOLDEN=1) and against OSMesa (Mesa's off-screen
// OpenGL, which no one here wrote) drawing the same vertices with the same
// textures, combiner, blending and depth test. Where the two rules differ
// the comparison leaves the pixels out, by design:
// - coverage along the triangles' edges: the PICA owns a centre on a left
//   or bottom edge and does not snap the vertices, OpenGL's fill rule and
//   its sub-pixel grid decide otherwise; pixels within one pixel of an edge
//   are counted, not compared;
// - colours: the PICA combines and blends in floats and rounds once, Mesa in
//   8-bit steps; the rest agree within a few steps.
// The scene has no triangles that cut through each other, so the depth
// mapping's precision decides nothing.
#include <GL/gl.h>
#include <GL/osmesa.h>
#include <etc1.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boot_run.h"
#include "platform/types.h"
#include "testgames/testgames.h"
#include "triangle_scene.h"

namespace {

constexpr int W = int(TRI_WIDTH), H = int(TRI_HEIGHT);
constexpr int colour_tolerance = 4;

// An RGB picture in the frame buffer's order: row 0 the buffer's first
// memory row (the PICA's window row H - 1), three bytes R, G, B a pixel.
using Picture = std::vector<u8>;

Picture from_frame_buffer(const std::string& bytes) {
    Picture p(size_t(W) * H * 3);
    for (size_t i = 0; i < size_t(W) * H; i++) {
        // RGB8 in memory: B, G, R.
        p[3 * i] = u8(bytes[3 * i + 2]);
        p[3 * i + 1] = u8(bytes[3 * i + 1]);
        p[3 * i + 2] = u8(bytes[3 * i]);
    }
    return p;
}

bool read_png(const std::string& path, Picture* out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    if (int(image.width) != W || int(image.height) != H) {
        png_image_free(&image);
        return false;
    }
    out->assign(PNG_IMAGE_SIZE(image), 0);
    return png_image_finish_read(&image, nullptr, out->data(), 0, nullptr) != 0;
}

bool write_png(const std::string& path, const Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = W;
    image.height = H;
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, p.data(), 0, nullptr) != 0;
}

// Where two pictures differ: the first pixel, how many, and their box.
std::string differences(const Picture& got, const Picture& want) {
    int count = 0, x0 = W, y0 = H, x1 = -1, y1 = -1, fx = -1, fy = -1;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            const size_t i = (size_t(y) * W + x) * 3;
            if (std::memcmp(&got[i], &want[i], 3) == 0) continue;
            if (count++ == 0) fx = x, fy = y;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    }
    if (!count) return "";
    const size_t f = (size_t(fy) * W + fx) * 3;
    return std::to_string(count) + " pixels differ, the first at (" + std::to_string(fx) + ", " + std::to_string(fy) +
           ") (got " + std::to_string(got[f]) + "," + std::to_string(got[f + 1]) + "," + std::to_string(got[f + 2]) +
           ", want " + std::to_string(want[f]) + "," + std::to_string(want[f + 1]) + "," + std::to_string(want[f + 2]) +
           "), all within x " + std::to_string(x0) + ".." + std::to_string(x1) + ", y " + std::to_string(y0) + ".." +
           std::to_string(y1);
}

f32 from_bits(u32 bits) {
    f32 f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The vertex program's position: each row of the matrix dotted with the
// buffer's position, summed in the shader unit's order.
void clip_position(const f32 in[4], f32 out[4]) {
    for (int r = 0; r < 4; r++) {
        f32 m[4];
        for (int c = 0; c < 4; c++) m[c] = from_bits(tri_matrix[r][c]);
        out[r] = ((m[0] * in[0] + m[1] * in[1]) + m[2] * in[2]) + m[3] * in[3];
    }
}

// The textures as OpenGL takes them: row 0 is the PICA's last layout row.
std::vector<u8> rgba8_upright() {
    const u32 n = TRI_TEX_SIZE;
    std::vector<u8> out(size_t(n) * n * 4);
    for (u32 r = 0; r < n; r++) {
        for (u32 x = 0; x < n; x++) {
            const u32 c = tri_texel(x, n - 1 - r);
            for (int k = 0; k < 4; k++) out[(r * n + x) * 4 + k] = u8(c >> (8 * k));
        }
    }
    return out;
}

std::vector<u8> etc1_upright() {
    const u32 n = TRI_TEX_SIZE;
    // The reference codec reads the blocks in raster order, each word's
    // bytes most significant first, its rows from the top.
    std::vector<u8> blocks;
    for (u64 w : tri_etc1_blocks)
        for (int i = 0; i < 8; i++) blocks.push_back(u8(w >> (56 - 8 * i)));
    std::vector<u8> rgb(size_t(n) * n * 3);
    EXPECT_EQ(etc1_decode_image(blocks.data(), rgb.data(), n, n, 3, n * 3), 0);
    std::vector<u8> out(size_t(n) * n * 4);
    for (u32 r = 0; r < n; r++) {
        for (u32 x = 0; x < n; x++) {
            const u8* t = &rgb[((n - 1 - r) * n + x) * 3];
            u8* o = &out[(r * n + x) * 4];
            o[0] = t[0], o[1] = t[1], o[2] = t[2], o[3] = 255;
        }
    }
    return out;
}

// The scene drawn by OSMesa, in the frame buffer's row order.
Picture draw_with_opengl() {
    OSMesaContext ctx = OSMesaCreateContextExt(OSMESA_RGBA, 24, 0, 0, nullptr);
    EXPECT_NE(ctx, nullptr);
    if (!ctx) return {};
    std::vector<u8> frame(size_t(W) * H * 4);
    EXPECT_TRUE(OSMesaMakeCurrent(ctx, frame.data(), GL_UNSIGNED_BYTE, W, H));
    glViewport(0, 0, W, H);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0x20 / 255.0f, 0x30 / 255.0f, 0x40 / 255.0f, 1);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    GLuint textures[2];
    glGenTextures(2, textures);
    const std::vector<u8> images[2] = {rgba8_upright(), etc1_upright()};
    for (int t = 0; t < 2; t++) {
        glBindTexture(GL_TEXTURE_2D, textures[t]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, TRI_TEX_SIZE, TRI_TEX_SIZE, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     images[t].data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    std::vector<f32> buffer(TRI_VERTEX_COUNT * 10);
    tri_make_vertices(buffer.data());
    for (const TriDraw& d : tri_draws) {
        if (d.texture == tri_texture_none) {
            glDisable(GL_TEXTURE_2D);
        } else {
            glEnable(GL_TEXTURE_2D);
            glBindTexture(GL_TEXTURE_2D, textures[d.texture == tri_texture_etc1 ? 1 : 0]);
        }
        if (d.blended) {
            glEnable(GL_BLEND);
            glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        } else {
            glDisable(GL_BLEND);
        }
        glBegin(d.topology == tri_topology_strip ? GL_TRIANGLE_STRIP : GL_TRIANGLES);
        for (u32 i = d.first; i < d.first + d.count; i++) {
            const f32* v = &buffer[i * 10];
            f32 c[4];
            clip_position(v, c);
            glColor4f(v[4], v[5], v[6], v[7]);
            glTexCoord2f(v[8], v[9]);
            // The PICA keeps -w <= z <= 0 with the depth -z / w; OpenGL keeps
            // -w <= z <= w with the depth (z / w + 1) / 2.
            glVertex4f(c[0], c[1], -2 * c[2] - c[3], c[3]);
        }
        glEnd();
    }
    glFinish();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    std::vector<u8> rgba(size_t(W) * H * 4);
    glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glDeleteTextures(2, textures);
    OSMesaDestroyContext(ctx);
    Picture p(size_t(W) * H * 3);
    for (int row = 0; row < H; row++)
        for (int x = 0; x < W; x++)
            for (int k = 0; k < 3; k++) p[(size_t(row) * W + x) * 3 + k] = rgba[(size_t(H - 1 - row) * W + x) * 4 + k];
    return p;
}

// The scene's triangles in window coordinates, as the draws assemble them.
std::vector<std::array<f32, 6>> window_triangles() {
    std::vector<std::array<f32, 6>> out;
    auto at = [](u32 i, f32* xy) {
        xy[0] = tri_vertices[i].x;
        xy[1] = tri_vertices[i].y;
    };
    for (const TriDraw& d : tri_draws) {
        for (u32 k = 2; k < d.count; k += d.topology == tri_topology_strip ? 1 : 3) {
            std::array<f32, 6> t;
            at(d.first + k - 2, &t[0]);
            at(d.first + k - 1, &t[2]);
            at(d.first + k, &t[4]);
            out.push_back(t);
        }
    }
    return out;
}

f32 segment_distance(f32 px, f32 py, f32 ax, f32 ay, f32 bx, f32 by) {
    const f32 dx = bx - ax, dy = by - ay;
    const f32 len2 = dx * dx + dy * dy;
    f32 t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
    t = std::clamp(t, 0.0f, 1.0f);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Pixels (by frame-buffer row) whose centre lies within a pixel of an edge.
std::vector<bool> edge_pixels() {
    std::vector<bool> edge(size_t(W) * H, false);
    const auto tris = window_triangles();
    for (int row = 0; row < H; row++) {
        const f32 py = f32(H - 1 - row) + 0.5f;
        for (int x = 0; x < W; x++) {
            const f32 px = f32(x) + 0.5f;
            for (const auto& t : tris) {
                for (int e = 0; e < 3 && !edge[size_t(row) * W + x]; e++) {
                    const int a = e, b = (e + 1) % 3;
                    if (segment_distance(px, py, t[2 * a], t[2 * a + 1], t[2 * b], t[2 * b + 1]) < 1.0f)
                        edge[size_t(row) * W + x] = true;
                }
            }
        }
    }
    return edge;
}

// A picture drawn by the GPU against the golden: within the OpenGL
// comparison's tolerance away from the scene's edges, and fewer than a
// quarter of the edge pixels off ("" when so, else where they differ).
std::string near_golden(const Picture& got, const Picture& want) {
    if (got.size() != want.size()) return "the sizes differ";
    const std::vector<bool> edge = edge_pixels();
    int inside_bad = 0, edge_count = 0, edge_bad = 0, worst = 0;
    std::string first;
    for (int row = 0; row < H; row++) {
        for (int x = 0; x < W; x++) {
            const size_t i = size_t(row) * W + x;
            int d = 0;
            for (int k = 0; k < 3; k++) d = std::max(d, std::abs(int(got[3 * i + k]) - int(want[3 * i + k])));
            if (edge[i]) {
                edge_count++;
                edge_bad += d > colour_tolerance;
                continue;
            }
            worst = std::max(worst, d);
            if (d > colour_tolerance && inside_bad++ == 0)
                first = "(" + std::to_string(x) + ", row " + std::to_string(row) + "): " + std::to_string(got[3 * i]) +
                        "," + std::to_string(got[3 * i + 1]) + "," + std::to_string(got[3 * i + 2]) + " against " +
                        std::to_string(want[3 * i]) + "," + std::to_string(want[3 * i + 1]) + "," +
                        std::to_string(want[3 * i + 2]);
        }
    }
    std::printf("against the golden: the largest difference away from the edges %d; %d of %d edge pixels differ\n",
                worst, edge_bad, edge_count);
    if (inside_bad)
        return std::to_string(inside_bad) + " pixels away from the edges differ by more than " +
               std::to_string(colour_tolerance) + ", the first at " + first;
    if (edge_bad >= edge_count / 4)
        return std::to_string(edge_bad) + " of " + std::to_string(edge_count) + " edge pixels differ";
    return "";
}

// Whether a hardware renderer drew the run's pictures.
bool gpu_drew(const BootRun& r) {
    return boot_find(r, "pica_vk: hardware renderer on") < r.log.size() ||
           boot_find(r, "pica_gl: hardware renderer on") < r.log.size();
}

// The Vulkan renderer compiles the pipelines of a full-screen target in the
// background and leaves the draws out meanwhile: the game's first picture
// is only whole with every pipeline made at once. And it writes its targets
// back at the next batch end: a game that reads its frame buffer at once
// (this one saves it) reads the drawn picture only with every batch
// finished as it ends.
const char* const pipelines_at_once = "VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";

// The OpenGL renderer shades this game's vertices on the CPU and draws the
// rest on the GPU: llvmpipe compiles the GPU interpreter of vertex programs
// at its first draw (its translations are not ready by then): 3 s inside
// the game's first list alone, over 10 s beside other tests.
// render_gl_draw_compare_tests holds the GPU-shaded draw against the
// rasteriser.
const char* const gl_vertices_on_the_cpu = "VXN_GL_CPU_VS=1";

// The pictures are the handheld's own: the game view leaves the top
// screen's draws as the game drew them only in the handheld's original view
// (elsewhere it fits them into the wider view).
const char* const handheld_view = "[General]\nlanguage = 5\noriginal_3ds = true\n";

// The presenter and the renderer that goes with it: the automatic choice
// (Vulkan where it runs), and OpenGL asked for.
struct Presenter {
    const char* name;
    const char* arg;  // the renderer option, or null for the automatic choice
};
const Presenter presenters[] = {{"Automatic", nullptr}, {"OpenGL", "--renderer=opengl"}};

// Test names print the presenter's name, not its bytes.
void PrintTo(const Presenter& p, std::ostream* out) {
    *out << p.name;
}

}  // namespace

class TriangleGamePresenters : public ::testing::TestWithParam<Presenter> {};

TEST_P(TriangleGamePresenters, TheFirstPictureMatchesItsGoldenAndOpenGl) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "triangle";
    setup.settings = handheld_view;
    setup.env = pipelines_at_once;
    if (GetParam().arg) setup.env += std::string(" ") + gl_vertices_on_the_cpu;
    if (GetParam().arg) setup.args.push_back(GetParam().arg);
    BootRun r = boot_run(std::string("triangle-") + GetParam().name, setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);

    // The finder hooks the game's enqueue at boot; the game registers, its
    // transfer ends, a VBlank follows.
    const size_t at = boot_find(r, "gsp: the GX enqueue at ");
    ASSERT_LT(at, r.log.size()) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "gsp: the GX enqueue at ",
                                           "native: boot (input=none, audio=muted)",
                                           "game: triangle: registered thread 00000000 first 00002a07",
                                           "game: triangle: mapped",
                                           "game: triangle: screens set",
                                           "game: triangle: queued 00000004",
                                           "game: triangle: triggered",
                                           "game: triangle: transfer done",
                                           "game: triangle: vblank after the transfer",
                                           "game: triangle: saved 00046500",
                                           "game: triangle: done",
                                       }));
    EXPECT_EQ(boot_find(r, " failed "), r.log.size()) << boot_log_text(r);
    // Beside the Vulkan presenter the Vulkan renderer runs; the software
    // rasteriser still draws what it takes no draws of.
    if (boot_find(r, "video: presenting with Vulkan") < r.log.size()) {
        EXPECT_LT(boot_find(r, "pica_vk: hardware renderer on"), r.log.size()) << boot_log_text(r);
        EXPECT_EQ(boot_find(r, "pica_vk: unavailable"), r.log.size()) << boot_log_text(r);
    }
    // Beside the OpenGL presenter the OpenGL renderer runs (and takes every
    // draw).
    if (GetParam().arg) {
        ASSERT_LT(boot_find(r, "video: presenting with OpenGL"), r.log.size()) << boot_log_text(r);
        EXPECT_LT(boot_find(r, "pica_gl: hardware renderer on"), r.log.size()) << boot_log_text(r);
        EXPECT_EQ(boot_find(r, "pica_gl: unavailable"), r.log.size()) << boot_log_text(r);
    }

    const std::string bytes = boot_save(r, "top.bin");
    ASSERT_EQ(bytes.size(), size_t(TRI_TOP_FB_BYTES));
    const Picture got = from_frame_buffer(bytes);

    const std::string golden = std::string(TDW_GOLDEN_DIR) + "/triangle-top.png";
    const char* record = std::getenv("TDW_RECORD_GOLDEN");
    if (record && std::string(record) == "1") {
        ASSERT_TRUE(write_png(golden, got)) << golden;
        std::printf("recorded %s\n", golden.c_str());
    }
    Picture want;
    ASSERT_TRUE(read_png(golden, &want)) << "no golden at " << golden << " (TDW_RECORD_GOLDEN=1 records it)";
    // The software rasteriser's picture is the golden's to the byte; the
    // GPU's is as near as OpenGL's below.
    const std::string diff = gpu_drew(r) ? near_golden(got, want) : differences(got, want);
    if (!diff.empty()) {
        const std::string seen = (r.dir / "triangle-top.png").string();
        write_png(seen, got);
        ADD_FAILURE() << "the picture is not its golden: " << diff << "; the picture drawn is " << seen;
    }

    // The same scene through OpenGL.
    const Picture gl = draw_with_opengl();
    ASSERT_EQ(gl.size(), got.size());
    const std::vector<bool> edge = edge_pixels();
    int inside_bad = 0, edge_count = 0, edge_bad = 0, worst = 0;
    std::string first;
    for (int row = 0; row < H; row++) {
        for (int x = 0; x < W; x++) {
            const size_t i = size_t(row) * W + x;
            int d = 0;
            for (int k = 0; k < 3; k++) d = std::max(d, std::abs(int(got[3 * i + k]) - int(gl[3 * i + k])));
            if (edge[i]) {
                edge_count++;
                if (d > colour_tolerance) edge_bad++;
                continue;
            }
            worst = std::max(worst, d);
            if (d > colour_tolerance && inside_bad++ == 0)
                first = "(" + std::to_string(x) + ", row " + std::to_string(row) + "): " + std::to_string(got[3 * i]) +
                        "," + std::to_string(got[3 * i + 1]) + "," + std::to_string(got[3 * i + 2]) + " against " +
                        std::to_string(gl[3 * i]) + "," + std::to_string(gl[3 * i + 1]) + "," +
                        std::to_string(gl[3 * i + 2]);
        }
    }
    EXPECT_EQ(inside_bad, 0) << "pixels away from the edges differ from OpenGL by more than " << colour_tolerance
                             << ", the first at " << first;
    // Along the edges only the fill rules differ: a few pixels in each run.
    EXPECT_LT(edge_bad, edge_count / 4) << edge_bad << " of " << edge_count << " edge pixels differ";
    std::printf("OpenGL: the largest difference away from the edges %d; %d of %d edge pixels differ\n", worst, edge_bad,
                edge_count);
    if (inside_bad || !diff.empty()) {
        const std::string reference = (r.dir / "triangle-opengl.png").string();
        write_png(reference, gl);
        std::printf("OpenGL's picture: %s\n", reference.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Presenters, TriangleGamePresenters, ::testing::ValuesIn(presenters),
                         [](const ::testing::TestParamInfo<Presenter>& i) { return std::string(i.param.name); });

namespace {

// The "framesig" lines of a run of the game drawing its scene in several
// pictures, as "/triangle-frames.txt" on its SD card asks.
std::vector<std::string> frame_signatures(const std::string& name, const std::string& plan) {
    BootSetup setup;
    setup.game = "triangle";
    setup.before =
        "mkdir -p user/native-save/sdmc && printf '%s' '" + plan + "' >user/native-save/sdmc/triangle-frames.txt";
    setup.env = "VXN_FRAMESIG=1";
    BootRun r = boot_run(name, setup);
    EXPECT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"game: triangle: saved 00046500", "game: triangle: picture 00000004", "game: triangle: done"}));
    std::vector<std::string> lines;
    for (const std::string& line : r.log)
        if (line.rfind("framesig ", 0) == 0) lines.push_back(line);
    return lines;
}

// A line's entries, one a draw, each split into its nine fields.
std::vector<std::vector<std::string>> signature_entries(const std::string& line) {
    std::vector<std::vector<std::string>> entries;
    std::string rest = line.substr(line.find(':') + 1);
    size_t at = 0;
    while ((at = rest.find(' ', at)) != std::string::npos) {
        const size_t end = rest.find(' ', at + 1);
        const std::string entry = rest.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        std::vector<std::string> fields;
        size_t f = 0;
        for (size_t slash; (slash = entry.find('/', f)) != std::string::npos; f = slash + 1)
            fields.push_back(entry.substr(f, slash - f));
        fields.push_back(entry.substr(f));
        entries.push_back(fields);
        at = end;
    }
    return entries;
}

}  // namespace

TEST(TriangleGame, FrameSignaturesAgreeBetweenRunsAndAMovedVertexChangesItsFrameAlone) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    // Four pictures: the lines of frames 1 to 3 come with the next frame's
    // first draw (the fourth frame's would come with a fifth).
    const std::vector<std::string> first = frame_signatures("triangle-sig-first", "4");
    const std::vector<std::string> second = frame_signatures("triangle-sig-second", "4");
    const std::vector<std::string> moved = frame_signatures("triangle-sig-moved", "4 2 4");
    ASSERT_EQ(first.size(), 3u);
    for (size_t f = 0; f < first.size(); f++) {
        EXPECT_EQ(first[f].rfind("framesig " + std::to_string(f + 1) + ": ", 0), 0u) << first[f];
        // The same scene each frame: the same draws after the frame number.
        EXPECT_EQ(first[f].substr(first[f].find(':')), first[0].substr(first[0].find(':')));
        ASSERT_EQ(signature_entries(first[f]).size(), size_t(TRI_DRAW_COUNT)) << first[f];
    }
    EXPECT_EQ(second, first);

    // Vertex 4 is drawn by draw 1 (vertices 3-5), moved in picture 2 only:
    // that frame's line differs, in that draw's vertex hash alone.
    ASSERT_EQ(moved.size(), first.size());
    EXPECT_EQ(moved[0], first[0]);
    EXPECT_EQ(moved[2], first[2]);
    ASSERT_NE(moved[1], first[1]);
    const auto want = signature_entries(first[1]), got = signature_entries(moved[1]);
    ASSERT_EQ(got.size(), want.size());
    for (size_t d = 0; d < want.size(); d++) {
        ASSERT_EQ(got[d].size(), 9u) << moved[1];
        for (size_t k = 0; k < 9; k++) {
            if (d == 1 && k == 8)
                EXPECT_NE(got[d][k], want[d][k]) << "the moved vertex's draw";
            else
                EXPECT_EQ(got[d][k], want[d][k]) << "draw " << d << " field " << k;
        }
    }
}

// The game reads the colour buffer itself once its command list's interrupt
// has come, before it queues the display transfer: the list's draws are in
// memory by then, the whole picture the golden holds.
TEST(TriangleGame, TheListsDrawsAreInTheColourBufferWhenItsInterruptComes) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "triangle";
    setup.before = "mkdir -p user/native-save/sdmc && printf '1 L' >user/native-save/sdmc/triangle-frames.txt";
    setup.settings = handheld_view;
    // The Vulkan renderer writes its targets back at the VBlank after the
    // list (or when a GX command reads them); VXN_VK_SYNC finishes them
    // with the list, before its interrupt.
    setup.env = pipelines_at_once;
    BootRun r = boot_run("triangle-list-alone", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {
                                           "game: triangle: queued 00000003",
                                           "game: triangle: list done",
                                           "game: triangle: saved 0005dc00",
                                           "game: triangle: queued 00000001",
                                           "game: triangle: transfer done",
                                           "game: triangle: saved 00046500",
                                           "game: triangle: done",
                                       }));
    EXPECT_EQ(boot_find(r, " failed "), r.log.size()) << boot_log_text(r);

    const std::string colour = boot_save(r, "colour.bin");
    ASSERT_EQ(colour.size(), size_t(TRI_BUFFER_BYTES));
    // The tiled RGBA8 buffer (bytes A, B, G, R) laid out as the frame
    // buffer's picture: memory row by memory row, R, G, B.
    Picture got(size_t(W) * H * 3);
    for (u32 row = 0; row < TRI_HEIGHT; row++)
        for (u32 x = 0; x < TRI_WIDTH; x++) {
            const size_t from = 4 * size_t(tri_tile_index(TRI_WIDTH, x, row)), to = 3 * (size_t(row) * W + x);
            got[to] = u8(colour[from + 3]);
            got[to + 1] = u8(colour[from + 2]);
            got[to + 2] = u8(colour[from + 1]);
        }
    Picture want;
    const std::string golden = std::string(TDW_GOLDEN_DIR) + "/triangle-top.png";
    ASSERT_TRUE(read_png(golden, &want)) << golden;
    auto compare = [&](const Picture& p) { return gpu_drew(r) ? near_golden(p, want) : differences(p, want); };
    EXPECT_EQ(compare(got), "") << "the colour buffer as the game read it after the list's interrupt";
    // And the transfer that followed showed the same.
    EXPECT_EQ(compare(from_frame_buffer(boot_save(r, "top.bin"))), "");
}
