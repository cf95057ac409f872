// The BCH file most tests read: two models (meshes of three kinds of vertex
// layout, 8- and 16-bit index lists, a culling list with a bone, layers,
// materials with and without a parameter block, a bone chain), a shader and
// two textures, in either version.
#pragma once
#include "bch_writer.h"

inline BchTestFile bch_sample(u8 version) {
    BchTestFile f;
    f.version = version;

    BchTestModel m;
    m.name = "fld_o_1a";
    const f32 transform[12] = {1, 0, 0, 10, 0, 1, 0, -20, 0, 0, 1, 30};
    for (int i = 0; i < 12; i++) m.transform[i] = transform[i];

    BchTestMaterial mat0;
    mat0.names[0] = "ground";
    mat0.names[1] = "ground_tex";
    mat0.names[3] = "ground_lut";
    BchTestMaterial mat1;
    mat1.names[0] = "rock";
    mat1.parameters = false;
    m.materials = {mat0, mat1};

    // Mesh 0: float positions, byte colours, 16-bit texture coordinates with a
    // padding element after them; two index lists (8-bit triangles, 16-bit
    // strip) and a second vertex buffer.
    BchTestMesh m0;
    m0.material = 1;
    m0.node = 3;
    m0.flags = 0x41;
    m0.priority = 7;
    m0.layer = 1;
    m0.extra0 = 0xDEADBEEF;
    m0.extra1 = 2.5f;
    m0.extra2 = 0x12345678;
    m0.attrs = {{0, 3, 3}, {3, 1, 4}, {4, 2, 2, false, {}, 4}};
    for (int v = 0; v < 6; v++)
        m0.vertices.push_back({f32(v), f32(-v) * 1.5f, 100.0f + v, f32(10 * v), 20, 30, 255, f32(-300 * v), 512});
    m0.uniform6[0] = 1;
    m0.uniform6[1] = 2;
    m0.uniform6[2] = 3;
    m0.uniform7[0] = 0.5f;        // position
    m0.uniform7[3] = 0.25f;       // colour
    m0.uniform8[0] = 1.0f / 256;  // texture coordinate 0
    m0.more_buffers = 1;
    BchTestSubMesh s0;
    s0.bones = {0, 1};
    s0.indices = {0, 1, 2, 2, 1, 3};
    BchTestSubMesh s1;
    s1.skinning = 1;
    s1.bones = {2};
    s1.indices = {3, 4, 5, 4, 5, 0};
    s1.index16 = true;
    s1.primitive = 1;
    s1.primitive_noise = true;
    m0.submeshes = {s0, s1};

    // Mesh 1: signed-byte positions with float24 uniforms and a fixed colour;
    // its index lists come from the culling list, skinned to bone 1.
    BchTestMesh m1;
    m1.layer = 2;
    m1.attrs = {{0, 0, 3}, {3, 3, 4, true, {0.5f, 0.25f, 1, 1}}};
    m1.vertices = {{-3, 4, 5}, {1, 2, 3}, {-128, 127, 0}, {7, -7, 7}};
    m1.float24_uniforms = true;
    m1.uniform7[0] = 2;
    m1.culling = BchTestCulling{{{{0, 1, 2}, false}, {{1, 2, 3}, true}}, 1};
    m.meshes = {m0, m1};

    BchTestBone root;
    root.name = "root";
    root.translation[0] = 5;
    root.rotation[1] = 0.5f;
    root.scale[2] = 2;
    root.flags = 3;
    for (int i = 0; i < 12; i++) root.inverse[i] = f32(i) / 4;
    BchTestBone arm;
    arm.name = "arm";
    arm.parent = 0;
    arm.rotation[0] = -0.25f;
    arm.rotation[2] = 1.0f;
    arm.translation[1] = 2;
    arm.scale[0] = 3;
    BchTestBone self;
    self.name = "self";
    self.parent = 2;  // its own index: a root
    self.rotation[2] = 0.75f;
    self.translation[2] = -1;
    m.bones = {root, arm, self};

    // A second model with one mesh and nothing to draw.
    BchTestModel second;
    second.name = "second";
    BchTestMesh empty;
    empty.attrs = {{0, 3, 3}};
    empty.vertices = {{1, 2, 3}};
    second.meshes = {empty};

    f.models = {m, second};
    f.shaders = {{"terrain_shader", 7, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}};
    BchTestTexture t0;
    t0.name = "ground_tex";
    t0.format_byte = 0;
    t0.levels_byte = 4;
    t0.data = Bytes(256, 0x5A);
    BchTestTexture t1;
    t1.name = "detail";
    t1.format_byte = 0xFF;  // the format comes from the texture unit's register
    t1.register_format = 0xC;
    t1.width = 64;
    t1.height = 32;
    t1.levels_byte = 3;
    t1.data = Bytes(1344, 0xA5);
    f.textures = {t0, t1};
    return f;
}
