// The terrain model's cut over model files of the tests' own BCH writer:
// small pieces kept or removed whole by their middle, the welding of pieces
// that share a corner, large triangles kept where they touch the square and
// their corners pulled onto its edge in every vertex format, the meshes that
// are cut but never clamped, a damaged file whose clamp would reach past its
// bytes; and the model's preparation out of an area's archive in a game's
// RomFS, with the cut switched off too.
#include "game/terrain/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bch_writer.h"
#include "content/tests/romfs_fixture.h"
#include "game/formats/bch.h"
#include "platform/system.h"
#include "sarc_writer.h"
#include "yaz0_encoder.h"

namespace {

using Vertex = std::vector<f32>;

NeighbourArea square(f32 hx, f32 hz, const std::string& model = "fld_o_01") {
    NeighbourArea a;
    a.hx = hx;
    a.hz = hz;
    a.model = model;
    a.name = "FieldLight1";
    return a;
}

// A quad of two triangles over [x0, x1] x [z0, z1] at height y, its own
// four vertices appended.
void quad(BchTestMesh* m, BchTestSubMesh* s, f32 x0, f32 z0, f32 x1, f32 z1, f32 y = 0) {
    const u32 n = u32(m->vertices.size());
    m->vertices.push_back({x0, y, z0});
    m->vertices.push_back({x1, y, z0});
    m->vertices.push_back({x1, y, z1});
    m->vertices.push_back({x0, y, z1});
    for (u32 i : {0u, 1u, 2u, 0u, 2u, 3u}) s->indices.push_back(n + i);
}

void triangle(BchTestMesh* m, BchTestSubMesh* s, Vertex a, Vertex b, Vertex c) {
    const u32 n = u32(m->vertices.size());
    m->vertices.push_back(a);
    m->vertices.push_back(b);
    m->vertices.push_back(c);
    for (u32 i = 0; i < 3; i++) s->indices.push_back(n + i);
}

BchTestMesh float_mesh() {
    BchTestMesh m;
    m.attrs = {{0, 3, 3}};
    return m;
}

Bytes file_of(std::vector<BchTestMesh> meshes, std::vector<BchTestBone> bones = {}) {
    BchTestFile f;
    BchTestModel model;
    model.name = "fld_o_01";
    model.meshes = std::move(meshes);
    model.bones = std::move(bones);
    f.models = {model};
    return bch_write(f).bytes;
}

// What a cut file holds: each sub-mesh's indices and each vertex's stored
// position, as the reader gives them.
struct Model {
    std::vector<std::vector<std::vector<u32>>> indices;  // mesh, sub-mesh, index
    std::vector<std::vector<Vertex>> positions;          // mesh, vertex
};

Model model_of(const Bytes& bytes) {
    BchFile f;
    Model out;
    EXPECT_EQ(bch_read(&f, bytes.data(), bytes.size()), 0) << f.error;
    for (u32 n = 0; f.models_read > 0 && n < f.models[0].mesh_count; n++) {
        const BchMesh& m = f.models[0].meshes[n];
        out.indices.emplace_back();
        for (u32 s = 0; s < m.submesh_count; s++) {
            const BchSubMesh& sub = m.submeshes[s];
            std::vector<u32> list;
            for (u32 i = 0; i < sub.index_count; i++)
                list.push_back(sub.index16 ? u32(sub.indices[2 * i] | sub.indices[2 * i + 1] << 8) : sub.indices[i]);
            out.indices.back().push_back(list);
        }
        out.positions.emplace_back();
        const BchAttr* p = bch_mesh_attr(&m, 0);
        for (u32 v = 0; p && v < m.vertex_count; v++) {
            f32 value[4];
            bch_attr_value(&m, p, v, value);
            out.positions.back().push_back({value[0], value[1], value[2]});
        }
    }
    bch_free(&f);
    return out;
}

// Whether triangle t of a list was removed (its corners all its first).
bool removed(const std::vector<u32>& list, u32 t) {
    return list[3 * t + 1] == list[3 * t] && list[3 * t + 2] == list[3 * t];
}

i32 cut(Bytes* bytes, f32 hx, f32 hz) {
    testing::internal::CaptureStderr();
    const i32 n = embr_neighbours_cut_model(*bytes, square(hx, hz));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return n;
}

TEST(NeighbourCut, ASmallPieceGoesOrStaysWholeByItsMiddle) {
    // Two trees of 3 x 3 units, each two triangles: one's middle at
    // x = hx + 1 (its left part inside the square), the other's at x = hx.
    BchTestMesh m = float_mesh();
    BchTestSubMesh s;
    quad(&m, &s, 15.5f, -1.5f, 18.5f, 1.5f);  // middle 17
    quad(&m, &s, 14.5f, 4, 17.5f, 7);         // middle 16
    m.submeshes = {s};
    Bytes b = file_of({m});
    const Bytes before = b;
    EXPECT_EQ(cut(&b, 16, 16), 2);
    EXPECT_EQ(b.size(), before.size());
    const Model got = model_of(b);
    const std::vector<u32>& list = got.indices[0][0];
    EXPECT_TRUE(removed(list, 0) && removed(list, 1)) << "even the corner inside the square";
    EXPECT_EQ(list[0], 0u);
    EXPECT_EQ(list[3], 0u);
    EXPECT_EQ(std::vector<u32>(list.begin() + 6, list.end()), (std::vector<u32>{4, 5, 6, 4, 6, 7}));
    // A small piece is never clamped.
    EXPECT_EQ(got.positions, model_of(before).positions);
}

TEST(NeighbourCut, PiecesThatShareACornerAreOneWhileTheyStaySmall) {
    // 5 x 5 pieces meeting at one corner (10 x 10 together) stay two: the
    // one whose own middle lies past x = 16 goes. 3 x 3 pieces meeting at a
    // corner make one piece of 6 x 3 whose middle lies inside: both stay,
    // though the second's own middle (16.5) lies past the edge.
    BchTestMesh m = float_mesh();
    BchTestSubMesh s;
    quad(&m, &s, 9, 0, 14, 5);
    quad(&m, &s, 14, 5, 19, 10);
    quad(&m, &s, 12, -10, 15, -7);
    quad(&m, &s, 15, -7, 18, -4);
    m.submeshes = {s};
    Bytes b = file_of({m});
    EXPECT_EQ(cut(&b, 16, 16), 2);
    const Model got = model_of(b);
    const std::vector<u32>& list = got.indices[0][0];
    const bool want_removed[8] = {false, false, true, true, false, false, false, false};
    for (u32 t = 0; t < 8; t++) EXPECT_EQ(removed(list, t), want_removed[t]) << "triangle " << t;
}

TEST(NeighbourCut, ALargeTriangleIsKeptWhereItTouchesTheSquareAndPulledOntoIt) {
    struct Case {
        const char* what;
        Vertex a, b, c;
        bool kept;
    };
    const Case cases[] = {
        {"one corner inside, two outside", {0, 1, 0}, {40, 2, 0}, {0, 3, 40}, true},
        {"wholly outside", {30, 0, 30}, {50, 0, 30}, {30, 0, 50}, false},
        {"wholly outside on the other side", {-60, 0, -20}, {-20, 0, -60}, {-60, 0, -60}, false},
        {"an edge through the square's corner", {32, 0, 0}, {0, 0, 32}, {40, 0, 40}, true},
        {"an edge just past the square's corner", {33, 0, 0}, {0, 0, 33}, {40, 0, 40}, false},
        {"over the whole square", {-100, 0, -100}, {100, 0, -100}, {0, 0, 100}, true},
    };
    for (const Case& c : cases) {
        BchTestMesh m = float_mesh();
        BchTestSubMesh s;
        triangle(&m, &s, c.a, c.b, c.c);
        m.submeshes = {s};
        Bytes b = file_of({m});
        EXPECT_EQ(cut(&b, 16, 16), c.kept ? 0 : 1) << c.what;
        const Model got = model_of(b);
        if (!c.kept) {
            EXPECT_EQ(got.indices[0][0], (std::vector<u32>{0, 0, 0})) << c.what;
            continue;
        }
        EXPECT_EQ(got.indices[0][0], (std::vector<u32>{0, 1, 2})) << c.what;
        // Every corner inside the square, the height kept.
        const Vertex* corners[3] = {&c.a, &c.b, &c.c};
        for (u32 v = 0; v < 3; v++) {
            const Vertex& p = got.positions[0][v];
            const Vertex& was = *corners[v];
            EXPECT_EQ(p[0], std::fmin(std::fmax(was[0], -16.0f), 16.0f)) << c.what << " corner " << v;
            EXPECT_EQ(p[1], was[1]) << c.what << " corner " << v;
            EXPECT_EQ(p[2], std::fmin(std::fmax(was[2], -16.0f), 16.0f)) << c.what << " corner " << v;
        }
    }
}

TEST(NeighbourCut, EachFormatIsClampedRoundedTowardTheSquare) {
    // hx = hz = 16. A large triangle whose first corner lies inside; the two
    // others lie past the square on the high and the low side of both axes.
    struct Case {
        const char* what;
        u8 format;
        f32 scale, offset;
        Vertex high, low;  // stored values
        f32 want_high, want_low;
    };
    const Case cases[] = {
        // (16 - 0.1) / 0.25 = 63.6 down to 63; (-16 - 0.1) / 0.25 = -64.4 up to -64.
        {"signed byte", 0, 0.25f, 0.1f, {120, 0, 120}, {-120, 0, -120}, 63, -64},
        // (16 + 40.1) / 0.25 = 224.4 down to 224; (-16 + 40.1) / 0.25 = 96.4 up to 97.
        {"unsigned byte", 1, 0.25f, -40.1f, {250, 0, 250}, {10, 0, 10}, 224, 97},
        // (16 - 0.003) * 128 = 2047.616 down; (-16 - 0.003) * 128 = -2048.384 up.
        {"signed 16-bit", 2, 1.0f / 128, 0.003f, {4000, 0, 4000}, {-4000, 0, -4000}, 2047, -2048},
        // Floats are not rounded: (16 - 0.25) / 0.5 = 31.5, (-16 - 0.25) / 0.5 = -32.5.
        {"float", 3, 0.5f, 0.25f, {100, 0, 100}, {-100, 0, -100}, 31.5f, -32.5f},
    };
    for (const Case& c : cases) {
        BchTestMesh m;
        m.attrs = {{0, c.format, 3}};
        m.uniform7[0] = c.scale;
        for (int i = 0; i < 3; i++) m.uniform6[i] = c.offset;
        BchTestSubMesh s;
        const f32 inside = c.format == 1 ? 160 : 0;  // the unsigned range's middle lies at 0
        triangle(&m, &s, {inside, 0, inside}, c.high, c.low);
        m.submeshes = {s};
        Bytes b = file_of({m});
        EXPECT_EQ(cut(&b, 16, 16), 0) << c.what;
        const Model got = model_of(b);
        const std::vector<Vertex>& p = got.positions[0];
        ASSERT_EQ(p.size(), 3u) << c.what;
        // The reader's positions are the stored values times the scale.
        EXPECT_EQ(p[0][0], inside * c.scale) << c.what;
        EXPECT_EQ(p[1][0], c.want_high * c.scale) << c.what << " x high";
        EXPECT_EQ(p[1][2], c.want_high * c.scale) << c.what << " z high";
        EXPECT_EQ(p[1][1], 0.0f) << c.what;
        EXPECT_EQ(p[2][0], c.want_low * c.scale) << c.what << " x low";
        EXPECT_EQ(p[2][2], c.want_low * c.scale) << c.what << " z low";
        for (u32 v = 1; v < 3; v++)
            for (int axis : {0, 2}) {
                const f32 world = p[v][axis] + c.offset;
                EXPECT_TRUE(world >= -16 && world <= 16) << c.what << " vertex " << v << " at " << world;
            }
    }
}

TEST(NeighbourCut, FixedOrSkinnedPositionsAreCutButNeverClamped) {
    // A fixed position: every vertex at (100, 0, 100), one small piece
    // outside the square, removed; the vertex buffer (normals) untouched.
    {
        BchTestMesh m;
        m.attrs = {{0, 3, 3, true, {100, 0, 100, 1}}, {1, 3, 3}};
        BchTestSubMesh s;
        triangle(&m, &s, {0, 1, 0}, {1, 0, 0}, {0, 0, 1});
        m.submeshes = {s};
        Bytes b = file_of({m});
        const Bytes before = b;
        EXPECT_EQ(cut(&b, 16, 16), 1);
        EXPECT_EQ(model_of(b).indices[0][0], (std::vector<u32>{0, 0, 0}));
        u64 differ = 0;
        for (size_t i = 0; i < b.size(); i++) differ += b[i] != before[i];
        EXPECT_EQ(differ, 2u) << "only the two indices";
    }
    // Skinned: the sub-mesh's bone moves its vertices 100 units along x.
    // A triangle inside the square as stored lies outside as placed and
    // goes; a large one reaching over the square stays, its corners as
    // they were.
    {
        BchTestMesh m = float_mesh();
        BchTestSubMesh s;
        s.skinning = 2;
        s.bones = {0};
        triangle(&m, &s, {0, 0, 0}, {2, 0, 0}, {0, 0, 2});              // placed at x = 100
        triangle(&m, &s, {-150, 0, -40}, {-50, 0, 40}, {-150, 0, 40});  // placed over x = -50 .. 50
        m.submeshes = {s};
        BchTestBone bone;
        bone.name = "root";
        bone.translation[0] = 100;
        Bytes b = file_of({m}, {bone});
        const Bytes before = b;
        EXPECT_EQ(cut(&b, 16, 16), 1);
        const Model got = model_of(b);
        EXPECT_EQ(got.indices[0][0], (std::vector<u32>{0, 0, 0, 3, 4, 5}));
        EXPECT_EQ(got.positions, model_of(before).positions) << "no corner clamped";
    }
    // A mesh with a skinned sub-mesh of another skinning kind counts as
    // skinned too: its large triangle is not clamped.
    {
        BchTestMesh m = float_mesh();
        BchTestSubMesh s;
        triangle(&m, &s, {0, 0, 0}, {40, 0, 0}, {0, 0, 40});
        BchTestSubMesh other;
        other.skinning = 1;
        other.bones = {0};
        triangle(&m, &other, {1, 0, 1}, {2, 0, 1}, {1, 0, 2});
        m.submeshes = {s, other};
        BchTestBone bone;
        bone.name = "root";
        Bytes b = file_of({m}, {bone});
        const Bytes before = b;
        EXPECT_EQ(cut(&b, 16, 16), 0);
        EXPECT_EQ(model_of(b).positions, model_of(before).positions);
    }
}

TEST(NeighbourCut, OnlyTriangleListsAreCut) {
    BchTestMesh m = float_mesh();
    BchTestSubMesh strip;
    strip.primitive = 1;
    triangle(&m, &strip, {30, 0, 30}, {50, 0, 30}, {30, 0, 50});
    BchTestSubMesh list16;
    list16.index16 = true;
    triangle(&m, &list16, {60, 0, 60}, {80, 0, 60}, {60, 0, 80});
    BchTestSubMesh two;  // fewer than three indices
    two.indices = {0, 1};
    m.submeshes = {strip, list16, two};
    Bytes b = file_of({m});
    EXPECT_EQ(cut(&b, 16, 16), 1);
    const Model got = model_of(b);
    EXPECT_EQ(got.indices[0][0], (std::vector<u32>{0, 1, 2}));
    EXPECT_EQ(got.indices[0][1], (std::vector<u32>{3, 3, 3})) << "two bytes, low byte first";
    EXPECT_EQ(got.indices[0][2], (std::vector<u32>{0, 1}));
}

TEST(NeighbourCut, AFileTheReaderRefusesIsHandedOnUncut) {
    Bytes b = file_of({float_mesh()});
    b[0] = 'X';
    const Bytes before = b;
    testing::internal::CaptureStderr();
    EXPECT_EQ(embr_neighbours_cut_model(b, square(16, 16, "fld_o_7f")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: neighbours: fld_o_7f: not a BCH file\n");
    EXPECT_EQ(b, before);
    Bytes empty;
    testing::internal::CaptureStderr();
    EXPECT_EQ(embr_neighbours_cut_model(empty, square(16, 16)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: neighbours: fld_o_01: not a BCH file\n");
}

// A damaged file: the position attribute lies past the vertex's stride, so
// that the last vertex's z lies past the file's end. Its x is read and its
// z is taken as the position offset alone, outside the square: the clamp's
// store there must not be made (AddressSanitizer sees the file's exact
// allocation).
TEST(NeighbourCut, AClampNeverStoresPastTheModelsBytes) {
    bool found = false;
    // Up to twelve elements in a vertex: attributes of 16 bytes before the
    // position, the last one padded.
    for (u32 stride = 252; stride >= 64 && !found; stride -= 4) {
        for (u32 dummies = 1; dummies <= 10 && !found; dummies++) {
            for (u32 pad = 0; pad <= 16 && !found; pad += 4) {
                BchTestMesh m;
                for (u32 d = 0; d < dummies; d++) m.attrs.push_back({u8(1 + d % 6), 3, 4, false, {}, 0});
                if (dummies) m.attrs.back().pad_after = pad;
                m.attrs.push_back({0, 3, 3});
                m.stride = stride;
                m.uniform6[2] = 100;
                BchTestSubMesh s;
                triangle(&m, &s, {}, {}, {});
                m.submeshes = {s};
                BchTestFile f;
                f.version = 0x20;
                BchTestModel model;
                model.name = "fld_o_01";
                model.meshes = {m};
                f.models = {model};
                Bytes b = bch_write(f).bytes;
                BchFile r;
                if (bch_read(&r, b.data(), b.size()) != 0) {
                    bch_free(&r);
                    continue;
                }
                const BchMesh& mesh = r.models[0].meshes[0];
                const BchAttr* p = bch_mesh_attr(&mesh, 0);
                const u64 buffer = u64(mesh.vertices - r.copy), off = p->offset;
                bch_free(&r);
                // Vertices 0 and 1 lie within the vertex data, vertex 2's x
                // in the file and its z past the end.
                const u64 v2 = buffer + 2 * u64(stride) + off;
                if (off <= stride || buffer + stride + off + 12 > buffer + 3 * u64(stride) || v2 + 4 > b.size() ||
                    v2 + 12 <= b.size())
                    continue;
                found = true;
                // Vertex 0 at x = -100, vertex 1 at x = 100: a large piece
                // over the square.
                const f32 xs[2] = {-100, 100};
                for (u32 v = 0; v < 2; v++)
                    for (u32 c = 0; c < 3; c++) {
                        const f32 value = c == 0 ? xs[v] : 0;
                        std::memcpy(&b[buffer + v * stride + off + 4 * c], &value, 4);
                    }
                std::vector<u8> exact(b.begin(), b.end());
                exact.shrink_to_fit();
                testing::internal::CaptureStderr();
                embr_neighbours_cut_model(exact, square(16, 16));
                testing::internal::GetCapturedStderr();
                ASSERT_EQ(exact.size(), b.size());
                // The readable corners were pulled onto the edge.
                f32 x0, x1;
                std::memcpy(&x0, &exact[buffer + off], 4);
                std::memcpy(&x1, &exact[buffer + stride + off], 4);
                EXPECT_EQ(x0, -16.0f);
                EXPECT_EQ(x1, 16.0f);
            }
        }
    }
    ASSERT_TRUE(found) << "no layout puts the last vertex's z past the file's end";
}

// ---- Preparation out of the area's archive

struct Game {
    ModsFolder f;
    FixtureGame g;
    Game(const std::string& name, const std::vector<MkgameRomfsFile>& files)
        : f("model-" + name), g(fixture_game(f, files)) {
        romfs_mods_uninstall();
        fixture_current(g);
    }
    ~Game() {
        romfs_mods_uninstall();
        fixture_no_current();
        embr_neighbours_model_reset_for_test();
        plat::env_unset("VXN_EMBR_NEIGHBOUR_CUT");
    }
};

f64 g_fake_s = 0;

Bytes ground_model() {
    // Two triangles: one over the square, one wholly past it.
    BchTestMesh m = float_mesh();
    BchTestSubMesh s;
    triangle(&m, &s, {0, 0, 0}, {40, 0, 0}, {0, 0, 40});
    triangle(&m, &s, {30, 0, 30}, {50, 0, 30}, {30, 0, 50});
    m.submeshes = {s};
    return file_of({m});
}

std::vector<MkgameRomfsFile> archive_files(const Bytes& model, bool sarc = true) {
    Bytes archive = sarc_write({{"Layout/area.bin", Bytes(100, 1)}, {"World/MapActor/fld_o_01.bch", model}});
    if (!sarc) archive[0] = 'Z';
    return {{"Archive/FieldLight1.szs", yaz0_encode(archive)}};
}

TEST(NeighbourModelLoad, TheAreasModelComesCutOutOfItsArchive) {
    const Bytes model = ground_model();
    Game game("cut", archive_files(model));
    g_fake_s = 8;
    embr_neighbours_model_set_clock([] {
        const f64 t = g_fake_s;
        g_fake_s += 1.0 / 64;
        return t;
    });
    const NeighbourModel got = embr_neighbours_load_model(square(16, 16));
    ASSERT_EQ(got.bytes.size(), model.size());
    EXPECT_EQ(got.cut, 1);
    EXPECT_EQ(got.ms, 15.625);
    Bytes want = model;
    EXPECT_EQ(cut(&want, 16, 16), 1);
    EXPECT_EQ(got.bytes, want);
    EXPECT_NE(got.bytes, model);
}

TEST(NeighbourModelLoad, WithTheCutOffTheModelIsHandedOnWhole) {
    const Bytes model = ground_model();
    Game game("whole", archive_files(model));
    plat::env_set("VXN_EMBR_NEIGHBOUR_CUT", "0");
    embr_neighbours_model_reset_for_test();
    const NeighbourModel got = embr_neighbours_load_model(square(16, 16));
    EXPECT_EQ(got.bytes, model);
    EXPECT_EQ(got.cut, 0);
    // Read once: setting it again changes nothing until the next start.
    plat::env_set("VXN_EMBR_NEIGHBOUR_CUT", "1");
    EXPECT_EQ(embr_neighbours_load_model(square(16, 16)).cut, 0);
}

TEST(NeighbourModelLoad, WhatCannotBePreparedIsEmpty) {
    const Bytes model = ground_model();
    struct Case {
        const char* what;
        std::vector<MkgameRomfsFile> files;
        std::string model;
    };
    Bytes refused = model;
    refused[1] = 'X';
    const Case cases[] = {
        {"no archive", {{"Archive/FieldLight2.szs", yaz0_encode(sarc_write({}))}}, "fld_o_01"},
        {"not a SARC", archive_files(model, false), "fld_o_01"},
        {"not Yaz0", {{"Archive/FieldLight1.szs", sarc_write({{"World/MapActor/fld_o_01.bch", model}})}}, "fld_o_01"},
        {"no such model", archive_files(model), "fld_o_02"},
    };
    for (const Case& c : cases) {
        Game game(std::string("empty-") + c.what, c.files);
        const NeighbourModel got = embr_neighbours_load_model(square(16, 16, c.model));
        EXPECT_TRUE(got.bytes.empty()) << c.what;
        EXPECT_EQ(got.cut, 0) << c.what;
        EXPECT_EQ(got.ms, 0.0) << c.what;
    }
    // A model the reader refuses comes uncut, with its line.
    Game game("refused", archive_files(refused));
    testing::internal::CaptureStderr();
    const NeighbourModel got = embr_neighbours_load_model(square(16, 16));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: neighbours: fld_o_01: not a BCH file\n");
    EXPECT_EQ(got.bytes, refused);
    EXPECT_EQ(got.cut, -1);
}

}  // namespace
