// The BCH reader over files of the tests' own writer: a whole file read back
// in both versions, the relocation table and content section at their edges,
// index and vertex checks, attributes and their scales, bones, texture sizes,
// float24 vectors and command lists, every refusal of a damaged file, and
// damaged files that must not be read past.
#include "game/formats/bch.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bch_sample.h"
#include "bch_writer.h"
#include "limited.h"

namespace {

// One read of a buffer, with the record freed when the object goes. A temporary such as Read(b)
// lives until its whole statement ends, so its error text can be compared in place. Do not copy
// one: both objects would free the same pointers.
struct Read {
    BchFile f;
    int rc = -1;
    explicit Read(const Bytes& b) { rc = bch_read(&f, b.data(), b.size()); }
    ~Read() { bch_free(&f); }
    // Turns a pointer of the record into a file position, to be compared with the positions the
    // writer noted. It has no meaning for a null pointer, so tests for null compare the pointer
    // itself.
    u64 pos(const void* p) const { return u64(static_cast<const u8*>(p) - f.copy); }
};

// Gives null a text of its own, so that a missing name fails its comparison with a readable
// message instead of building a string from a null pointer.
std::string str(const char* s) {
    return s ? s : "(null)";
}

// want must hold four values, since all four are indexed. The comparison allows a difference of a
// few units in the last place, which the products with the scales need.
void expect_vec(const f32 got[4], std::vector<f32> want, const std::string& what) {
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(got[i], want[i]) << what << " component " << i;
}

// A 4x4 matrix product, for bone matrices built the long way.
using M4 = std::array<f64, 16>;
// Storage is row by row, with element (r, col) at 4 * r + col, and vectors are columns, so mul(a,
// b) applies b first. Working in f64 keeps the reference finer than the f32 results it is compared
// with.
M4 mul(const M4& a, const M4& b) {
    M4 c{};
    for (int r = 0; r < 4; r++)
        for (int k = 0; k < 4; k++)
            for (int col = 0; col < 4; col++) c[4 * r + col] += a[4 * r + k] * b[4 * k + col];
    return c;
}
M4 identity() {
    M4 m{};
    m[0] = m[5] = m[10] = m[15] = 1;
    return m;
}
// T * Rz * Ry * Rx * S of a bone.
M4 local_matrix(const BchTestBone& b) {
    // The translation goes into the last column, which row-by-row storage puts at 3, 7 and 11.
    // Angles are in radians. In the turn about y the negative sine sits below the diagonal, at 8,
    // while x and z have it above, at 6 and 1.
    M4 t = identity(), s = identity(), rx = identity(), ry = identity(), rz = identity();
    t[3] = b.translation[0];
    t[7] = b.translation[1];
    t[11] = b.translation[2];
    s[0] = b.scale[0];
    s[5] = b.scale[1];
    s[10] = b.scale[2];
    const f64 x = b.rotation[0], y = b.rotation[1], z = b.rotation[2];
    rx[5] = std::cos(x), rx[6] = -std::sin(x), rx[9] = std::sin(x), rx[10] = std::cos(x);
    ry[0] = std::cos(y), ry[2] = std::sin(y), ry[8] = -std::sin(y), ry[10] = std::cos(y);
    rz[0] = std::cos(z), rz[1] = -std::sin(z), rz[4] = std::sin(z), rz[5] = std::cos(z);
    return mul(mul(mul(mul(t, rz), ry), rx), s);
}

// The parameter is the file's version byte; each TEST_P of this class runs once for 0x20 and once
// for 0x21.
class BchVersions : public testing::TestWithParam<u8> {};

TEST_P(BchVersions, AWrittenFileReadsBackWhole) {
    const BchTestFile spec = bch_sample(GetParam());
    const BchWritten w = bch_write(spec);
    const Bytes before = w.bytes;
    Read r(w.bytes);
    ASSERT_EQ(r.rc, 0) << r.f.error;
    EXPECT_EQ(w.bytes, before);  // the caller's bytes stay as they were
    const BchFile& f = r.f;
    EXPECT_EQ(f.version, GetParam());
    EXPECT_EQ(f.size, w.bytes.size());
    EXPECT_EQ(f.models_read, 2);
    EXPECT_EQ(f.shaders_read, 1);
    EXPECT_EQ(f.textures_read, 2);
    // The sample fills section 0 with two models, section 2 with one shader and section 3 with two
    // textures. The other twelve must count nothing.
    for (int s = 0; s < bch_sections; s++) EXPECT_EQ(f.counts[s], s == 0 ? 2u : s == 2 ? 1u : s == 3 ? 2u : 0u) << s;

    const BchModel& m = f.models[0];
    EXPECT_EQ(str(m.name), "fld_o_1a");
    // The record holds the matrix as raw 32-bit words, so the wanted float is compared by its
    // bits: the sample's 10 must come back as 0x41200000.
    for (int i = 0; i < 12; i++) EXPECT_EQ(m.transform[i], std::bit_cast<u32>(spec.models[0].transform[i])) << i;
    ASSERT_EQ(m.material_count, 2u);
    EXPECT_EQ(str(m.materials[0].names[0]), "ground");
    EXPECT_EQ(str(m.materials[0].names[1]), "ground_tex");
    // The sample does not set this name. A missing one must come back as null, not as an empty
    // text.
    EXPECT_EQ(m.materials[0].names[2], nullptr);
    EXPECT_EQ(str(m.materials[0].names[3]), "ground_lut");
    EXPECT_NE(m.materials[0].fragment_commands, nullptr);
    EXPECT_EQ(str(m.materials[1].names[0]), "rock");
    EXPECT_EQ(m.materials[1].fragment_commands, nullptr);  // no parameter block

    ASSERT_EQ(m.mesh_count, 2u);
    const BchMesh& m0 = m.meshes[0];
    EXPECT_EQ(m0.material, 1);
    EXPECT_EQ(m0.node, 3);
    EXPECT_EQ(m0.flags, 0x41);
    EXPECT_EQ(m0.priority, 7);
    EXPECT_EQ(m0.layer, 1);
    EXPECT_EQ(m0.extra0, 0xDEADBEEFu);
    EXPECT_EQ(m0.extra1, 2.5f);
    EXPECT_EQ(m0.extra2, 0x12345678u);
    // The sample puts 1, 2 and 3 into uniform6 and leaves its fourth value alone, which comes back
    // as 0.
    expect_vec(m0.position_offset, {1, 2, 3, 0}, "position offset");
    ASSERT_EQ(m0.attr_count, 3u);
    struct WantAttr {
        u8 kind, format, components, fixed;
        u16 offset;
        f32 scale;
    };
    // The scales are the sample's uniform7[0], uniform7[3] and uniform8[0]. The offsets add up the
    // sizes before them: three floats end at 12, and four bytes after them end at 16, where the
    // texture coordinates start.
    const WantAttr want0[] = {{0, 3, 3, 0, 0, 0.5f}, {3, 1, 4, 0, 12, 0.25f}, {4, 2, 2, 0, 16, 1.0f / 256}};
    for (int k = 0; k < 3; k++) {
        const BchAttr& a = m0.attrs[k];
        EXPECT_EQ(a.kind, want0[k].kind) << k;
        EXPECT_EQ(a.format, want0[k].format) << k;
        EXPECT_EQ(a.components, want0[k].components) << k;
        EXPECT_EQ(a.fixed, want0[k].fixed) << k;
        EXPECT_EQ(a.offset, want0[k].offset) << k;
        EXPECT_EQ(a.scale, want0[k].scale) << k;
    }
    EXPECT_EQ(m0.stride, 24u);  // 12 + 4 + 4 + a 4-byte padding element
    EXPECT_EQ(r.pos(m0.vertices), w["model0.mesh0.vertices"]);
    // The sample's more_buffers of 1 comes on top of the buffer that holds the vertices.
    EXPECT_EQ(m0.buffer_count, 2u);
    EXPECT_EQ(m0.vertex_count, 6u);
    ASSERT_EQ(m0.submesh_count, 2u);
    const BchSubMesh& s0 = m0.submeshes[0];
    EXPECT_EQ(s0.skinning, 0);
    EXPECT_EQ(s0.primitive, 0);
    EXPECT_EQ(s0.index16, 0);
    EXPECT_EQ(s0.bone_count, 2);
    EXPECT_EQ(s0.bones[0], 0);
    EXPECT_EQ(s0.bones[1], 1);
    EXPECT_EQ(s0.index_count, 6u);
    EXPECT_EQ(r.pos(s0.indices), w["model0.mesh0.indices0"]);
    const BchSubMesh& s1 = m0.submeshes[1];
    EXPECT_EQ(s1.skinning, 1);
    EXPECT_EQ(s1.primitive, 1);  // the later write without byte 1 in its mask changes nothing
    EXPECT_EQ(s1.index16, 1);    // set by the 16-bit index relocation
    EXPECT_EQ(s1.bone_count, 1);
    EXPECT_EQ(s1.bones[0], 2);
    EXPECT_EQ(s1.index_count, 6u);
    EXPECT_EQ(r.pos(s1.indices), w["model0.mesh0.indices1"]);
    for (u32 v = 0; v < 6; v++) {
        f32 out[4];
        bch_attr_value(&m0, &m0.attrs[0], v, out);
        // The wanted values leave out position_offset, which bch_attr_value does not add. Vertex 2
        // is stored as (2, -3, 102) and gives (1, -1.5, 51); the fourth component is not stored
        // and keeps its start value 1.
        expect_vec(out, {v * 0.5f, -1.5f * v * 0.5f, (100.0f + v) * 0.5f, 1}, "position " + std::to_string(v));
        bch_attr_value(&m0, &m0.attrs[1], v, out);
        // Unsigned bytes are multiplied by the scale as they are, without a division by 255: the
        // stored 255 gives 255 * 0.25 = 63.75. Read as a signed byte it would be -1.
        expect_vec(out, {10.0f * v * 0.25f, 5, 7.5f, 63.75f}, "colour " + std::to_string(v));
        bch_attr_value(&m0, &m0.attrs[2], v, out);
        // Two components are stored, so z and w keep 0 and 1. For vertex 1 the first is -300 / 256
        // = -1.171875, and the second is 512 / 256 = 2 throughout.
        expect_vec(out, {-300.0f * v / 256, 2, 0, 1}, "texture coordinate " + std::to_string(v));
    }
    // The lookup goes by kind, not by position in the list: kind 3 is the second attribute here.
    // The result must point into the mesh itself, hence the comparison of addresses.
    EXPECT_EQ(bch_mesh_attr(&m0, 3), &m0.attrs[1]);
    EXPECT_EQ(bch_mesh_attr(&m0, 8), nullptr);

    const BchMesh& m1 = m.meshes[1];
    EXPECT_EQ(m1.layer, 2);
    ASSERT_EQ(m1.attr_count, 2u);
    EXPECT_EQ(m1.attrs[0].format, 0);
    EXPECT_EQ(m1.attrs[0].scale, 2.0f);  // from the float24 uniforms
    EXPECT_EQ(m1.attrs[1].fixed, 1);
    EXPECT_EQ(m1.attrs[1].format, 3);
    EXPECT_EQ(m1.attrs[1].components, 4);
    EXPECT_EQ(m1.attrs[1].scale, 1.0f);
    expect_vec(m1.attrs[1].value, {0.5f, 0.25f, 1, 1}, "fixed colour");
    // The signed-byte position needs 3 bytes of the 4. The fixed colour, which would take 16 bytes
    // as four floats, adds nothing because it is not stored in the vertices.
    EXPECT_EQ(m1.stride, 4u);
    ASSERT_EQ(m1.submesh_count, 2u);  // from the culling list
    for (u32 j = 0; j < 2; j++) {
        const BchSubMesh& s = m1.submeshes[j];
        EXPECT_EQ(s.skinning, 2) << j;
        EXPECT_EQ(s.bone_count, 1) << j;
        EXPECT_EQ(s.bones[0], 1) << j;
        EXPECT_EQ(s.index_count, 3u) << j;
        // The sample gives the first culling list 8-bit indices and the second 16-bit ones, so j
        // is itself the wanted flag.
        EXPECT_EQ(s.index16, j) << j;
        EXPECT_EQ(r.pos(s.indices), w["model0.mesh1.indices" + std::to_string(j)]) << j;
    }
    EXPECT_EQ(m1.vertex_count, 4u);
    // The stored bytes times the scale of 2. The third vertex holds both ends of the signed range,
    // -128 and 127, so a reader that took the bytes as unsigned would give 256 instead of -256.
    const std::vector<std::vector<f32>> positions = {{-6, 8, 10, 1}, {2, 4, 6, 1}, {-256, 254, 0, 1}, {14, -14, 14, 1}};
    for (u32 v = 0; v < 4; v++) {
        f32 out[4];
        bch_attr_value(&m1, &m1.attrs[0], v, out);
        expect_vec(out, positions[v], "signed-byte position " + std::to_string(v));
    }

    ASSERT_EQ(m.bone_count, 3u);
    EXPECT_EQ(str(m.bones[0].name), "root");
    EXPECT_EQ(m.bones[0].parent, -1);
    EXPECT_EQ(m.bones[0].flags, 3u);
    EXPECT_EQ(m.bones[0].scale[2], 2.0f);
    EXPECT_EQ(m.bones[0].rotation[1], 0.5f);
    EXPECT_EQ(m.bones[0].translation[0], 5.0f);
    for (int i = 0; i < 12; i++) EXPECT_EQ(m.bones[0].inverse[i], f32(i) / 4) << i;
    EXPECT_EQ(str(m.bones[1].name), "arm");
    EXPECT_EQ(m.bones[1].parent, 0);
    // The reader keeps the parent as stored, even though it is the bone's own index. Taking such a
    // bone for a root is left to bch_bone_matrices, tested below.
    EXPECT_EQ(m.bones[2].parent, 2);

    const BchModel& second = f.models[1];
    EXPECT_EQ(str(second.name), "second");
    ASSERT_EQ(second.mesh_count, 1u);
    EXPECT_EQ(second.meshes[0].submesh_count, 0u);
    EXPECT_EQ(second.meshes[0].vertex_count, 0u);
    // The model's one vertex is stored and its place found, but as no index names it the vertex
    // count above stays 0.
    EXPECT_NE(second.meshes[0].vertices, nullptr);
    EXPECT_EQ(second.bone_count, 0u);

    EXPECT_EQ(str(f.shaders[0].name), "terrain_shader");
    EXPECT_EQ(f.shaders[0].kind, 7);
    EXPECT_EQ(f.shaders[0].data_size, 16u);
    EXPECT_EQ(r.pos(f.shaders[0].data), w["shader0.data"]);

    const BchTexture& t0 = f.textures[0];
    EXPECT_EQ(str(t0.name), "ground_tex");
    EXPECT_EQ(t0.format, 0);
    EXPECT_EQ(t0.width, 8u);
    EXPECT_EQ(t0.height, 8u);
    EXPECT_EQ(t0.levels, 4u);
    // One level of 8 x 8 pixels at 32 bits is 256 bytes. The level count of 4 is reported as
    // stored, while the size covers just the levels that are large enough.
    EXPECT_EQ(t0.data_size, 256u);
    EXPECT_EQ(r.pos(t0.data), w["texture0.data"]);
    const BchTexture& t1 = f.textures[1];
    EXPECT_EQ(str(t1.name), "detail");
    EXPECT_EQ(t1.format, 12);  // the entry's byte is past 13: the register's
    EXPECT_EQ(t1.width, 64u);
    EXPECT_EQ(t1.height, 32u);
    EXPECT_EQ(t1.levels, 3u);
    // At 4 bits a pixel the three levels take 64 * 32 / 2 = 1024, 32 * 16 / 2 = 256 and 16 * 8 / 2
    // = 64 bytes.
    EXPECT_EQ(t1.data_size, 1344u);
    EXPECT_EQ(r.pos(t1.data), w["texture1.data"]);
}

TEST_P(BchVersions, BoneMatricesFollowTheChainAndARootOfItsOwnIndex) {
    const BchTestFile spec = bch_sample(GetParam());
    Read r(bch_write(spec).bytes);
    ASSERT_EQ(r.rc, 0) << r.f.error;
    const BchModel& m = r.f.models[0];
    // Filled with a number that none of the wanted matrices contains, so an element the function
    // leaves unwritten shows up.
    std::vector<f32> out(12 * m.bone_count, -99);
    bch_bone_matrices(&m, out.data());
    const std::vector<BchTestBone>& bones = spec.models[0].bones;
    // A child's world matrix is its parent's times its own, so the arm carries the root's turn,
    // scale and shift. Neither the model's own transform nor the bones' stored inverse matrices
    // enter the result.
    const M4 world[3] = {local_matrix(bones[0]), mul(local_matrix(bones[0]), local_matrix(bones[1])),
                         local_matrix(bones[2])};  // bone 2 names itself: a root
    // The wanted matrices have a fourth row, which the output leaves out, so 12 values of the 16
    // are compared. The margin covers the rounding of f32 against f64.
    for (int b = 0; b < 3; b++)
        for (int i = 0; i < 12; i++) EXPECT_NEAR(out[12 * b + i], world[b][i], 1e-5) << "bone " << b << " " << i;
}

INSTANTIATE_TEST_SUITE_P(Versions, BchVersions, testing::Values(u8(0x20), u8(0x21)),
                         [](const testing::TestParamInfo<u8>& i) {
                             // gtest takes letters, digits and underscores in these names. The
                             // hexadecimal digits are used, giving v20 and v21, where printing the
                             // byte directly would give 32 and 33.
                             return "v" + std::to_string(i.param == 0x20 ? 20 : 21);
                         });

// ---- The header, the relocation table and the content section

// A file of no models: fifteen empty content entries, then scratch words.
struct Small {
    BchSections s;
    explicit Small(u8 version = 0x21) {
        s.version = version;
        // The fifteen entries of 12 bytes end at byte 180. The 16 bytes after them are four
        // scratch words, numbers 45 to 48, which a relocation can change without disturbing an
        // entry.
        s.content.assign(15 * 12 + 16, 0);
        s.strings.assign(16, 'a');
        s.commands.assign(16, 0);
        s.raw.assign(16, 0);
        s.extension.assign(16, 0);
        // Four different values, 0x1000 to 0x4000, so that an address added to the wrong word
        // cannot pass for the right one.
        for (u32 i = 0; i < 4; i++) bch_set32(&s.content, 180 + 4 * i, 0x1000 * (i + 1));
    }
    Bytes bytes(BchLayout* l) const { return bch_assemble(s, l); }
};

TEST(BchRead, TheHeaderIsCheckedFirst) {
    const Bytes good = bch_write(bch_sample(0x21)).bytes;
    Bytes b = good;
    // The header takes 0x44 bytes; this leaves it one short. The magic and version are still
    // right, so the length alone must cause the refusal.
    b.resize(0x43);
    EXPECT_EQ(Read(b).rc, -1);
    EXPECT_STREQ(Read(b).f.error, "not a BCH file");
    b = good;
    b[3] = 'X';
    EXPECT_STREQ(Read(b).f.error, "not a BCH file");
    b = good;
    b[4] = 0x22;
    EXPECT_STREQ(Read(b).f.error, "unsupported BCH version 0x22");
    BchFile f;
    // Called without Read, since there is no buffer. The length of 0 has to be refused before a
    // byte is looked at, and the record must still carry a reason.
    EXPECT_EQ(bch_read(&f, nullptr, 0), -1);
    EXPECT_STREQ(f.error, "not a BCH file");
    bch_free(&f);
    // 0x44 bytes of header alone: nothing to relocate, no content.
    b = good;
    b.resize(0x44);
    // The content address at 0x08 and, for version 0x21, the relocation table's address at 0x1C
    // both move to 0x44, the end of the shortened file, where neither an entry nor a relocation
    // fits.
    bch_set32(&b, 0x08, 0x44);
    bch_set32(&b, 0x1C, 0x44);
    bch_set32(&b, 0x34, 0);
    Read r(b);
    EXPECT_EQ(r.rc, 0) << r.f.error;
    EXPECT_EQ(r.f.models_read, 0);
}

TEST(BchRead, RelocationTableLengthCountsWholeEntries) {
    for (u8 version : {u8(0x20), u8(0x21)}) {
        Small sm(version);
        // A relocation names the section that holds the word, the kind of target, and the word's
        // number in that section. Word 45 is byte 180, the first of the scratch words.
        for (u32 i = 0; i < 3; i++) sm.s.relocs.push_back({0, bch_kind_raw, 45 + i});  // words 180, 184, 188
        BchLayout l;
        Bytes b = sm.bytes(&l);
        // Each pair is a table length in bytes and the number of words that must change. Entries
        // are 4 bytes and a partial one at the end is dropped, so 9 bytes relocate two words and 3
        // bytes none.
        for (auto [length, relocated] : std::vector<std::pair<u32, u32>>{{0, 0}, {3, 0}, {4, 1}, {9, 2}, {12, 3}}) {
            bch_set32(&b, l.reloc_length_field, length);
            Read r(b);
            ASSERT_EQ(r.rc, 0) << r.f.error;
            // The fourth word has no relocation and must stay 0x4000 at every length, which shows
            // that nothing beyond the table is applied.
            for (u32 i = 0; i < 4; i++)
                EXPECT_EQ(bch_get32(Bytes(r.f.copy, r.f.copy + r.f.size), l.content + 180 + 4 * i),
                          0x1000 * (i + 1) + (i < relocated ? l.raw : 0))
                    << "length " << length << " word " << i;
        }
        bch_set32(&b, l.reloc_length_field, 13);  // a table that runs past the file
        // The table's address is at 0x18 in version 0x20 and at 0x1C in 0x21. It is set 12 bytes
        // before the end, so the 13 bytes claimed are one too many.
        bch_set32(&b, version == 0x20 ? 0x18 : 0x1C, u32(b.size()) - 12);
        EXPECT_STREQ(Read(b).f.error, "relocation table out of range");
    }
}

TEST(BchRead, EachTargetKindAddsItsSection) {
    // kind: the section whose address is added; 7 and 12 also set bit 31.
    for (u8 version : {u8(0x20), u8(0x21)}) {
        Small sm(version);
        // Makes room for sixteen words, one for each kind, so that a kind's effect can be read at
        // 180 + 4 * kind. The words past the first four start as zero.
        sm.s.content.resize(180 + 16 * 4, 0);
        for (u32 kind = 0; kind < 16; kind++)
            if (kind != 1) sm.s.relocs.push_back({0, u8(kind), 45 + kind});  // strings count bytes: below
        BchLayout l;
        const Bytes b = sm.bytes(&l);
        Read r(b);
        ASSERT_EQ(r.rc, 0) << r.f.error;
        const Bytes copy(r.f.copy, r.f.copy + r.f.size);
        // Kinds 9 to 13 add the extension section's address in version 0x21; in 0x20 the raw
        // data's address takes its place.
        const u32 extension = version == 0x20 ? l.raw : l.extension;
        const u32 added[16] = {l.content,  0 /* strings: by byte, below */,
                               l.commands, l.commands,
                               l.raw,      l.raw,
                               l.raw,      l.raw,
                               l.raw,      extension,
                               extension,  extension,
                               extension,  extension,
                               l.raw,      l.raw};
        for (u32 kind = 0; kind < 16; kind++) {
            if (kind == 1) continue;
            const u32 at = l.content + 180 + 4 * kind;
            // The address is added before bit 31 is set, and the word's old value must survive in
            // the sum: kind 2 starts from 0x3000, not from zero.
            const u32 want = (bch_get32(b, at) + added[kind]) | (kind == 7 || kind == 12 ? 0x80000000u : 0);
            EXPECT_EQ(bch_get32(copy, at), want) << "version " << int(version) << " kind " << kind;
        }
    }
}

TEST(BchRead, AStringRelocationCountsBytesAndTheOthersWords) {
    Small sm;
    // Byte 182 is no multiple of four, so the patched word straddles two scratch words. It ends at
    // 185, clear of the next relocation at 188, so both can be checked against the original bytes.
    sm.s.relocs.push_back({0, bch_kind_strings, 182});  // bytes 182 to 185 of the content
    sm.s.relocs.push_back({0, bch_kind_raw, 47});       // word 47: bytes 188 to 191
    sm.s.relocs.push_back({1, bch_kind_content, 1});    // word 1 of the strings
    sm.s.relocs.push_back({5, bch_kind_commands, 2});   // word 2 of the raw data
    BchLayout l;
    const Bytes b = sm.bytes(&l);
    Read r(b);
    ASSERT_EQ(r.rc, 0) << r.f.error;
    const Bytes copy(r.f.copy, r.f.copy + r.f.size);
    EXPECT_EQ(bch_get32(copy, l.content + 182), bch_get32(b, l.content + 182) + l.strings);
    EXPECT_EQ(bch_get32(copy, l.content + 188), bch_get32(b, l.content + 188) + l.raw);
    EXPECT_EQ(bch_get32(copy, l.strings + 4), bch_get32(b, l.strings + 4) + l.content);
    EXPECT_EQ(bch_get32(copy, l.raw + 8), bch_get32(b, l.raw + 8) + l.commands);
    // Everything else is as it was.
    size_t changed = 0;
    for (size_t i = 0; i < b.size(); i++) changed += b[i] != copy[i];
    // Four relocated words of four bytes bound the difference at 16. It can be smaller, because
    // adding an address may leave some of a word's bytes as they were.
    EXPECT_LE(changed, 16u);
}

TEST(BchRead, ARelocationPastTheFileIsRefusedByItsNumber) {
    Small sm;
    // Relocations are numbered from 0. The first two are good, so the message must name 2. The
    // last position is the largest its 25 bits hold, far beyond this small file.
    sm.s.relocs = {{0, bch_kind_raw, 45}, {0, bch_kind_raw, 46}, {4, bch_kind_raw, 0x1FFFFFF}};
    Read r(sm.bytes(nullptr));
    EXPECT_EQ(r.rc, -1);
    EXPECT_STREQ(r.f.error, "relocation 2 outside the file");
    // The last word of the file relocates; one byte further does not.
    BchLayout l;
    sm.s.relocs = {{0, bch_kind_strings, 0}};
    // The first build serves to learn the layout and length, from which the last word's position
    // follows. The builds after it also hold one relocation, so that position stays right for
    // them.
    Bytes b = sm.bytes(&l);
    const u32 last_word = (u32(b.size()) - 4 - l.content);
    sm.s.relocs = {{0, bch_kind_strings, last_word}};  // a file of the same length
    b = sm.bytes(&l);
    EXPECT_EQ(Read(b).rc, 0) << Read(b).f.error;
    sm.s.relocs = {{0, bch_kind_strings, last_word + 1}};
    b = sm.bytes(&l);
    EXPECT_STREQ(Read(b).f.error, "relocation 0 outside the file");
}

TEST(BchRead, ContentCountsAboveTheLimitOrWithoutTheirTableAreRefused) {
    Small sm;
    sm.s.content.resize(180 + 4 * 0x10001 + 16, 0);  // room for a table of 0x10001 entries
    BchLayout l;
    Bytes b = sm.bytes(&l);
    // Works on a fresh copy at each call, so no case sees another's change. The table address is
    // written as a plain file offset, because this file has no relocation that would add to it.
    auto with = [&](u32 section, u32 table, u32 count) {
        Bytes m = b;
        bch_set32(&m, l.content + 12 * section, table);
        bch_set32(&m, l.content + 12 * section + 4, count);
        return m;
    };
    {
        Read r(with(7, 0xFFFFFFF0, 0));  // no entries: the table is not looked at
        EXPECT_EQ(r.rc, 0) << r.f.error;
        EXPECT_EQ(r.f.counts[7], 0u);
    }
    {
        Read r(with(7, l.content, 0x10000));  // the limit itself, its table inside the file
        EXPECT_EQ(r.rc, 0) << r.f.error;
        EXPECT_EQ(r.f.counts[7], 0x10000u);
    }
    // The section was made large enough for 0x10001 words, so this table would fit in the file;
    // the limit on the count alone refuses it.
    EXPECT_STREQ(Read(with(7, l.content, 0x10001)).f.error, "content section 7 out of range");
    EXPECT_STREQ(Read(with(4, 0xFFFFFFF0, 1)).f.error, "content section 4 out of range");
    EXPECT_STREQ(Read(with(9, u32(b.size()) - 4, 2)).f.error, "content section 9 out of range");
    {
        // Two entries of four bytes fit exactly in the last 8 bytes, while the case above left 4.
        Read r(with(9, u32(b.size()) - 8, 2));
        EXPECT_EQ(r.rc, 0) << r.f.error;
        EXPECT_EQ(r.f.counts[9], 2u);
    }
    // A content section whose entries run past the file counts nothing there.
    Bytes cut = b;
    // From the new content address 11 bytes remain, one short of a single 12-byte entry.
    bch_set32(&cut, 0x08, u32(cut.size()) - 11);
    Read r(cut);
    EXPECT_EQ(r.rc, 0) << r.f.error;
}

// ---- Meshes, index lists and vertices

BchTestFile one_mesh(BchTestMesh mesh) {
    // The mesh becomes the first of the first model, so the writer's positions for it are found
    // under names that begin with model0.mesh0.
    BchTestFile f;
    BchTestModel m;
    m.name = "m";
    m.meshes = {std::move(mesh)};
    f.models = {m};
    return f;
}

BchTestMesh float_positions(u32 vertices, std::vector<u32> indices) {
    BchTestMesh mesh;
    // Kind 0, format 3 and three components make a position of three floats, so a vertex takes 12
    // bytes. The three values of a vertex differ from each other, except in vertex 0, so that
    // swapped components show.
    mesh.attrs = {{0, 3, 3}};
    for (u32 v = 0; v < vertices; v++) mesh.vertices.push_back({f32(v), f32(2 * v), f32(3 * v)});
    BchTestSubMesh s;
    s.indices = std::move(indices);
    mesh.submeshes = {s};
    return mesh;
}

// Points the mesh's vertex buffer at a file offset (its word is relocated by
// the raw data's address).
void vertices_at(BchWritten* w, u32 at) {
    // The stored word is the distance from the raw section: with raw data at 0x400, a wanted place
    // of 0x4C0 is stored as 0xC0.
    bch_set32(&w->bytes, w->at.at("model0.mesh0.vertex_offset"), at - w->layout.raw);
}

TEST(BchRead, TheHighestIndexGivesTheVertexCountAndTheBytesItNeeds) {
    // The highest index stands in the middle of the list. A reader that went by the last index, 3,
    // would count 4 vertices, and one that went by the number of indices would count 3.
    BchWritten w = bch_write(one_mesh(float_positions(6, {0, 5, 3})));
    {
        Read r(w.bytes);
        ASSERT_EQ(r.rc, 0) << r.f.error;
        EXPECT_EQ(r.f.models[0].meshes[0].stride, 12u);
        EXPECT_EQ(r.f.models[0].meshes[0].vertex_count, 6u);
    }
    const u32 size = u32(w.bytes.size());
    // Six vertices of 12 bytes need 72 bytes, which end exactly with the file here. Starting one
    // byte later, as below, must be refused.
    vertices_at(&w, size - 72);
    {
        Read r(w.bytes);
        EXPECT_EQ(r.rc, 0) << r.f.error;
        EXPECT_EQ(r.pos(r.f.models[0].meshes[0].vertices), size - 72);
    }
    vertices_at(&w, size - 71);
    EXPECT_STREQ(Read(w.bytes).f.error, "vertex buffer out of range");
    // A buffer that starts past the file is no buffer: nothing to check.
    vertices_at(&w, size + 4);
    Read r(w.bytes);
    EXPECT_EQ(r.rc, 0) << r.f.error;
    EXPECT_EQ(r.f.models[0].meshes[0].vertices, nullptr);
    EXPECT_EQ(r.f.models[0].meshes[0].vertex_count, 6u);
}

TEST(BchRead, SubMeshesWithoutIndicesCountNoVertices) {
    BchTestMesh mesh = float_positions(1, {});
    mesh.submeshes[0].list = false;  // a list of no words
    BchTestSubMesh empty;            // a list that sets up no index
    empty.indices = {};
    mesh.submeshes.push_back(empty);
    BchWritten w = bch_write(one_mesh(mesh));
    // If either sub-mesh counted a vertex, 12 bytes would be needed and the file refused; that the
    // read succeeds shows that none is asked for.
    vertices_at(&w, u32(w.bytes.size()) - 1);  // one byte of a 12-byte vertex
    Read r(w.bytes);
    ASSERT_EQ(r.rc, 0) << r.f.error;
    const BchMesh& m = r.f.models[0].meshes[0];
    EXPECT_EQ(m.vertex_count, 0u);
    EXPECT_EQ(m.submeshes[0].index_count, 0u);
    EXPECT_EQ(m.submeshes[0].indices, nullptr);
    EXPECT_EQ(m.submeshes[1].index_count, 0u);
}

TEST(BchRead, ACullingListOutsideTheFileIsIgnored) {
    BchWritten w = bch_write(bch_sample(0x21));
    // The word at 0x68 of the model header is the culling list's address. The relocation adds the
    // content address to it, so this value lands on the file's very end, where no record fits.
    bch_set32(&w.bytes, w["model0"] + 0x68, u32(w.bytes.size()) - w.layout.content);
    Read r(w.bytes);
    ASSERT_EQ(r.rc, 0) << r.f.error;
    const BchMesh& m1 = r.f.models[0].meshes[1];
    EXPECT_EQ(m1.submesh_count, 0u);  // its index lists were the culling list's
    EXPECT_EQ(m1.vertex_count, 0u);
    EXPECT_EQ(r.f.models[0].meshes[0].submesh_count, 2u);
    // A count above the limit is ignored the same way.
    w = bch_write(bch_sample(0x21));
    bch_set32(&w.bytes, w["model0"] + 0x6C, 0x10001);
    Read again(w.bytes);
    ASSERT_EQ(again.rc, 0) << again.f.error;
    EXPECT_EQ(again.f.models[0].meshes[1].submesh_count, 0u);
}

TEST(BchRead, AnAttributeWithScaleZeroReadsWithScaleOne) {
    BchTestMesh mesh = float_positions(3, {0, 1, 2});
    mesh.attrs.push_back({8, 1, 1});  // a bone weight, scaled by uniform 8's w
    // The new attribute reads one more byte per vertex, so each vertex needs a fourth value after
    // its three floats.
    for (auto& v : mesh.vertices) v.push_back(200);
    // Both scales are set to zero in the file: uniform7[0] belongs to the position and uniform8[3]
    // to the bone weight. Used as they stand they would turn all components to zero.
    mesh.uniform7[0] = 0;
    mesh.uniform8[3] = 0;
    Read r(bch_write(one_mesh(mesh)).bytes);
    ASSERT_EQ(r.rc, 0) << r.f.error;
    const BchMesh& m = r.f.models[0].meshes[0];
    EXPECT_EQ(m.attrs[0].scale, 1.0f);
    EXPECT_EQ(m.attrs[1].scale, 1.0f);
    f32 out[4];
    bch_attr_value(&m, &m.attrs[0], 2, out);
    expect_vec(out, {2, 4, 6, 1}, "position");
    bch_attr_value(&m, &m.attrs[1], 2, out);
    // The weight is an unsigned byte, so 200 stays 200 and does not become -56. One component is
    // stored, so the others keep their start values.
    expect_vec(out, {200, 0, 0, 1}, "weight");
}

TEST(BchRead, AFixedAttributeAnswersForEveryVertex) {
    Read r(bch_write(bch_sample(0x20)).bytes);
    ASSERT_EQ(r.rc, 0) << r.f.error;
    const BchMesh& m1 = r.f.models[0].meshes[1];
    // 3 is the last vertex and 4 the first one past it. 0xFFFFFFFF tests the arithmetic: times the
    // stride of 4 it would wrap to 0xFFFFFFFC in 32 bits.
    for (u32 v : {0u, 3u, 4u, 1000u, 0xFFFFFFFFu}) {
        f32 out[4];
        bch_attr_value(&m1, &m1.attrs[1], v, out);
        expect_vec(out, {0.5f, 0.25f, 1, 1}, "vertex " + std::to_string(v));
        bch_attr_value(&m1, &m1.attrs[0], v, out);
        if (v >= m1.vertex_count) expect_vec(out, {0, 0, 0, 1}, "past the vertices " + std::to_string(v));
    }
}

// A damaged file's attribute may end past its stride: the last vertices'
// components then lie past the file, and are not read.
TEST(BchRead, AnAttributePastItsStrideIsNotReadPastTheFile) {
    BchTestMesh mesh = float_positions(4, {0, 1, 2, 3});
    mesh.stride = 4;  // a 12-byte position in a 4-byte vertex
    BchWritten w = bch_write(one_mesh(mesh));
    const u32 size = u32(w.bytes.size());
    vertices_at(&w, size - 16);  // the last 16 bytes: 4 vertices of 4
    Read r(w.bytes);
    ASSERT_EQ(r.rc, 0) << r.f.error;
    const BchMesh& m = r.f.models[0].meshes[0];
    ASSERT_EQ(m.vertex_count, 4u);
    // Reads the reader's copy directly for the wanted value. memcpy is used because the position
    // need not be a multiple of four.
    auto float_at = [&](u64 at) {
        f32 v;
        std::memcpy(&v, r.f.copy + at, 4);
        return v;
    };
    for (u32 v = 0; v < 4; v++) {
        f32 out[4];
        bch_attr_value(&m, &m.attrs[0], v, out);
        // Vertices start 4 bytes apart but read 12. Vertices 0 and 1 have all three floats inside
        // the file; vertex 2 starts 8 bytes before the end and has x and y, and vertex 3 has x
        // alone.
        const u64 x = size - 16 + 4 * v;
        std::vector<f32> want = {float_at(x), x + 8 <= size ? float_at(x + 4) : 0, x + 12 <= size ? float_at(x + 8) : 0,
                                 1};
        for (int i = 0; i < 4; i++) {
            // The floats are whatever bytes the file ends with, which may form a NaN. A NaN equals
            // nothing, itself included, so it needs its own check.
            if (std::isnan(want[i]))
                EXPECT_TRUE(std::isnan(out[i])) << v << " " << i;
            else
                EXPECT_EQ(out[i], want[i]) << v << " " << i;
        }
    }
}

// ---- Texture sizes, float24 vectors, command lists

TEST(BchRead, TextureSizes) {
    struct Case {
        u32 format, width, height, levels;
        u64 size;
    };
    // A level takes width * height * bits / 8 bytes, and both sides halve from one level to the
    // next until one would fall below 8. For 16 x 16 at 24 bits that is 768, then 192 for 8 x 8.
    // In the last four rows, a remark covers its own row and the one above it.
    const Case cases[] = {
        {0, 8, 8, 4, 256},                 // the second level would be 4 wide
        {12, 64, 32, 3, 1024 + 256 + 64},  //
        {12, 64, 32, 9, 1024 + 256 + 64},  // the third level is 16 x 8: no fourth of height 4
        {1, 16, 16, 2, 768 + 192},         //
        {13, 32, 8, 5, 256},               // height 4 after the first level
        {7, 8, 1024, 1, 8192},             //
        {0, 8, 8, 0, 0},
        {3, 4, 8, 1, 0},  // no level; too narrow
        {14, 8, 8, 1, 0},
        {0, 8, 4, 1, 0},  // no such format; too low
    };
    for (const Case& c : cases)
        EXPECT_EQ(bch_texture_size(c.format, c.width, c.height, c.levels), c.size)
            << c.format << " " << c.width << "x" << c.height << " " << c.levels;
    // Bits a pixel, by format number. One level of 16 x 16 has 256 pixels, so format 10 with 4
    // bits gives 128 bytes and format 0 with 32 gives 1024.
    const u32 bits[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    for (u32 format = 0; format < 14; format++)
        EXPECT_EQ(bch_texture_size(format, 16, 16, 1), 16u * 16 * bits[format] / 8) << format;
}

TEST(BchRead, Float24Vectors) {
    const f32 values[][4] = {{1, -2, 0.5f, 0}, {3.25f, 1024, -0.125f, 65535}, {1e-10f, -1e9f, 7, 1.0f / 3}};
    for (const auto& v : values) {
        u32 w[3];
        pica_f24x4(v, w);
        f32 out[4];
        bch_unpack_float24(w, out);
        for (int i = 0; i < 4; i++) {
            // A float24 keeps 16 of an f32's 23 mantissa bits, so the low 7 are cut off, not
            // rounded: 1/3 is 0x3EAAAAAB and comes back as 0x3EAAAA80.
            const f32 want = std::bit_cast<f32>(std::bit_cast<u32>(v[i]) & 0xFFFFFF80u);  // 16 mantissa bits kept
            // This also passes over the plain 0 of the first vector; zeros with a sign are covered
            // by the hand-made words below.
            if (std::fabs(v[i]) < 1e-9f || std::fabs(v[i]) > 1e8f) continue;              // outside the 7-bit exponent
            EXPECT_EQ(out[i], want) << v[i];
        }
    }
    // x in the third word's low 24 bits, w in the first word's high 24 bits.
    f32 out[4];
    const u32 one = 0x3F0000;                                     // 1.0: exponent 63, no mantissa
    const u32 words[3] = {0x800000u << 8, 0, one | 0xFF000000u};  // w = -0, y's low byte 0xFF
    bch_unpack_float24(words, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(std::bit_cast<u32>(out[3]), 0x80000000u);                 // a negative zero stays one
    // The exponent's bias goes from 63 to 127, so 64 is added, and the mantissa moves up by 7
    // bits. The value is thus 2^-63 * (1 + 255 / 65536), not a zero and not a denormal.
    EXPECT_EQ(std::bit_cast<u32>(out[1]), (0xFFu << 7) | (64u << 23));  // exponent 0, mantissa 0xFF: no zero
    // An exponent with all 7 bits set means infinity when the mantissa is zero and NaN otherwise,
    // so 0x7F0000 and 0x7F0001 must part here.
    const u32 inf[3] = {0, 0, 0x7F0000};
    bch_unpack_float24(inf, out);
    EXPECT_TRUE(std::isinf(out[0]));
    const u32 nan[3] = {0, 0, 0x7F0001};
    bch_unpack_float24(nan, out);
    EXPECT_TRUE(std::isnan(out[0]));
}

// Collects the register writes in the order they come. The sink takes a plain function pointer, so
// write is static and gets its object back through the context pointer.
struct Writes {
    std::vector<std::tuple<u32, u32, u32>> seen;
    static void write(void* c, u32 reg, u32 value, u32 mask) {
        static_cast<Writes*>(c)->seen.push_back({reg, value, mask});
    }
};

TEST(BchRead, CommandListsWriteOneRegisterOrTheFollowingOnes) {
    PicaList l;
    // A command is a value, a header word and then its extra values, padded to an even number of
    // words. These three take 4, 2 and 4 words. Ending the list after 3 words, as tried below,
    // cuts the first command before its last value.
    l.put(0x100, {1, 2, 3}, true, 0x3);  // 0x100, 0x101, 0x102
    l.put(0x300, {6});
    l.put(0x200, {4, 5}, false, 0xF);  // 0x200 twice, then a padding word
    // Filler that is not part of the list; a walk that ignored the address would take it for
    // commands and report other writes.
    Bytes b(8, 0xEE);                  // the list after 8 other bytes
    for (u32 word : l.words)
        for (int i = 0; i < 4; i++) b.push_back(u8(word >> (8 * i)));
    Writes w;
    const BchCommandSink sink{Writes::write, &w};
    ASSERT_EQ(bch_walk_commands(b.data(), b.size(), 8, l.words.size(), &sink), 0);
    const std::vector<std::tuple<u32, u32, u32>> want = {{0x100, 1, 3},   {0x101, 2, 3},   {0x102, 3, 3},
                                                         {0x300, 6, 0xF}, {0x200, 4, 0xF}, {0x200, 5, 0xF}};
    EXPECT_EQ(w.seen, want);
    // A list that ends before the last command's padding word: it still runs.
    w.seen.clear();
    EXPECT_EQ(bch_walk_commands(b.data(), b.size(), 8, l.words.size() - 1, &sink), 0);
    EXPECT_EQ(w.seen, want);
    // A command whose extra words run past the list fails the walk.
    EXPECT_EQ(bch_walk_commands(b.data(), b.size(), 8, 3, &sink), -1);
    // A list that does not lie in the bytes fails; a list of one word does nothing.
    EXPECT_EQ(bch_walk_commands(b.data(), b.size(), 8, l.words.size() + 1, nullptr), -1);
    // An empty list may start exactly at the end of the bytes, but not one byte further.
    EXPECT_EQ(bch_walk_commands(b.data(), b.size(), b.size(), 0, nullptr), 0);
    EXPECT_EQ(bch_walk_commands(b.data(), b.size(), b.size() + 1, 0, nullptr), -1);
    // 0x40000000 words are 2^32 bytes. A length computed in 32 bits would wrap to 0 and let the
    // list through.
    EXPECT_EQ(bch_walk_commands(b.data(), b.size(), 8, 0x40000000u, nullptr), -1);
    w.seen.clear();
    // The one word is a value without the header word that would name its register, so there is
    // nothing to write.
    EXPECT_EQ(bch_walk_commands(b.data(), b.size(), 8, 1, &sink), 0);
    EXPECT_TRUE(w.seen.empty());
}

// ---- Every refusal of a damaged file

struct Mutation {
    // One damage done to a good file and the exact text the reader must refuse it with. what
    // appears in failure messages alone.
    const char* what;
    std::function<void(BchWritten&)> change;
    std::string error;
};

std::vector<Mutation> mutations(u8 version) {
    // Stores the value as given. Where the field has a relocation, the reader still adds the
    // section's address to it, so an offset must have that address subtracted first.
    auto set = [](BchWritten& w, u32 at, u32 v) { bch_set32(&w.bytes, at, v); };
    // A content pointer that the relocation turns into the file offset at.
    auto content_ptr = [](BchWritten& w, u32 field, u64 at) { bch_set32(&w.bytes, field, u32(at - w.layout.content)); };
    // Most places below are chosen to leave one byte too few: 151 of a model header's 152, 55 of a
    // mesh entry's 56, 5 for six 8-bit indices, 143 of the 144 that six vertices of 24 bytes need,
    // and 255 of texture 0's 256. They move when the sample's sizes change.
    auto end = [](const BchWritten& w) { return u64(w.bytes.size()); };
    (void)version;
    return {
        {"a header one byte short", [](BchWritten& w) { w.bytes.resize(0x43); }, "not a BCH file"},
        {"another magic", [](BchWritten& w) { w.bytes[1] = 'X'; }, "not a BCH file"},
        {"version 0x22", [](BchWritten& w) { w.bytes[4] = 0x22; }, "unsupported BCH version 0x22"},
        {"version 0x1f", [](BchWritten& w) { w.bytes[4] = 0x1F; }, "unsupported BCH version 0x1f"},
        {"a relocation table past the end", [=](BchWritten& w) { set(w, w.layout.reloc_length_field, u32(end(w))); },
         "relocation table out of range"},
        {"a relocation past the end",
         [=](BchWritten& w) { set(w, w.layout.relocs + 12, 0x1FFFFFF | 4u << 25 | 4u << 29); },
         "relocation 3 outside the file"},
        {"too many entries in a content section", [=](BchWritten& w) { set(w, w["content"] + 12 * 5 + 4, 0x10001); },
         "content section 5 out of range"},
        {"a model header past the end", [=](BchWritten& w) { content_ptr(w, w["pointers0"] + 4, end(w) - 151); },
         "model out of range"},
        {"too many materials", [=](BchWritten& w) { set(w, w["model0"] + 0x38, 4097); }, "material table out of range"},
        {"a material table past the end", [=](BchWritten& w) { content_ptr(w, w["model0"] + 0x34, end(w) + 16); },
         "material table out of range"},
        {"a material entry past the end", [=](BchWritten& w) { content_ptr(w, w["model0"] + 0x34, end(w) - 10); },
         "material out of range"},
        {"a material texture list past the end",
         [=](BchWritten& w) { set(w, w["model0.material0"] + 0x14, 0x7FFFFFFF); }, "bad material texture blob"},
        {"a material fragment list past the end",
         [=](BchWritten& w) { set(w, w["model0.material0.parameters"] + 51 * 4, 0x7FFFFFFF); },
         "bad material fragment blob"},
        {"too many meshes", [=](BchWritten& w) { set(w, w["model0"] + 0x44, 0x10001); }, "mesh table out of range"},
        {"a mesh entry past the end", [=](BchWritten& w) { content_ptr(w, w["model0"] + 0x40, end(w) - 55); },
         "mesh out of range"},
        {"a mesh command cut short", [=](BchWritten& w) { set(w, w["model0.mesh0"] + 0x0C, 2); },
         "bad mesh command blob"},
        {"too many sub-meshes", [=](BchWritten& w) { set(w, w["model0.mesh0"] + 0x14, 4097); },
         "sub-mesh table out of range"},
        {"a sub-mesh list past the end",
         [=](BchWritten& w) { set(w, w["model0.mesh0.submeshes"] + 52 + 0x30, 0x7FFFFFFF); },
         "bad sub-mesh command blob"},
        {"index data past the end",
         [=](BchWritten& w) { set(w, w["model0.mesh0.index_offset0"], u32(end(w) - 5 - w.layout.raw)); },
         "index buffer out of range"},
        {"too many culling index lists", [=](BchWritten& w) { set(w, w["model0.culling"] + 28 + 0x14, 4097); },
         "culling index list out of range"},
        {"culling index data past the end", [=](BchWritten& w) { set(w, w["model0.mesh1.lists"] + 8 + 4, 0x7FFFFFF); },
         "culling index buffer out of range"},
        {"vertices past the end",
         [=](BchWritten& w) { set(w, w["model0.mesh0.vertex_offset"], u32(end(w) - 143 - w.layout.raw)); },
         "vertex buffer out of range"},
        {"too many bones", [=](BchWritten& w) { set(w, w["model0"] + 0x74, 4097); }, "skeleton out of range"},
        {"a shader entry past the end", [=](BchWritten& w) { content_ptr(w, w["pointers2"], end(w) - 47); },
         "shader out of range"},
        {"a texture entry past the end", [=](BchWritten& w) { content_ptr(w, w["pointers3"] + 4, end(w) - 31); },
         "texture out of range"},
        {"a texture list past the end", [=](BchWritten& w) { set(w, w["texture0"] + 0x04, 0x7FFFFFFF); },
         "bad texture blob"},
        {"texture data past the end",
         [=](BchWritten& w) {
             // Texture data is addressed from the raw section in version 0x20 and from the
             // extension section in 0x21; subtracting the wrong one would put the data somewhere
             // else than 255 bytes before the end.
             const u32 base = w.bytes[4] == 0x20 ? w.layout.raw : w.layout.extension;
             set(w, w["texture0.data_offset"], u32(end(w) - 255 - base));
         },
         "texture 'ground_tex' data out of range"},
        {"texture data past the end, no name",
         [=](BchWritten& w) {
             const u32 base = w.bytes[4] == 0x20 ? w.layout.raw : w.layout.extension;
             set(w, w["texture1.data_offset"], u32(end(w) - base));
             set(w, w["texture1"] + 0x1C, u32(end(w)));  // a name past the file: none
         },
         "texture '?' data out of range"},
    };
}

TEST_P(BchVersions, EachDamageGivesItsReason) {
    std::set<std::string> texts;
    for (const Mutation& m : mutations(GetParam())) {
        // Each damage gets a newly written file, so that an earlier one cannot be the cause of the
        // refusal.
        BchWritten w = bch_write(bch_sample(GetParam()));
        {
            // The untouched file has to read first; this ties the refusal that follows to the
            // change.
            Read good(w.bytes);
            ASSERT_EQ(good.rc, 0) << good.f.error;
        }
        m.change(w);
        Read r(w.bytes);
        EXPECT_EQ(r.rc, -1) << m.what;
        EXPECT_EQ(std::string(r.f.error), m.error) << m.what;
        // Cuts the text at its first digit or quote, so that messages differing in a number or a
        // name count once: both versions give "unsupported BCH version ", and both textures give
        // "texture ". A new refusal text needs a mutation above and a higher count below.
        texts.insert(m.error.substr(0, m.error.find_first_of("0123456789'")));
    }
    // Every text of the reader but "out of memory" (its own test below).
    EXPECT_EQ(texts.size(), 24u);
}

TEST(BchRead, AFailedReadKeepsWhatItReadForTheFree) {
    BchWritten w = bch_write(bch_sample(0x21));
    bch_set32(&w.bytes, w["model0"] + 0x74, 4097);  // model 0's bones: after its materials and meshes
    BchFile f;
    ASSERT_EQ(bch_read(&f, w.bytes.data(), w.bytes.size()), -1);
    EXPECT_STREQ(f.error, "skeleton out of range");
    // The model whose reading failed is counted, and the second one was not reached. The checks
    // after this one show that its meshes and their sub-meshes are still in the record.
    EXPECT_EQ(f.models_read, 1);
    EXPECT_EQ(f.models[0].mesh_count, 2u);
    EXPECT_EQ(f.models[0].meshes[0].submesh_count, 2u);
    EXPECT_NE(f.copy, nullptr);
    bch_free(&f);  // the sanitizer checks nothing is left
    EXPECT_EQ(f.copy, nullptr);
    EXPECT_EQ(f.models, nullptr);
    EXPECT_EQ(f.models_read, 0);
    bch_free(&f);  // a cleared record frees nothing
}

TEST(BchRead, AnErrorTextIsCutToItsBuffer) {
    BchTestFile spec = bch_sample(0x21);
    spec.textures[0].name = std::string(300, 'n');
    BchWritten w = bch_write(spec);
    // Puts the data at the file's end, where none of its 256 bytes exist, to bring up the message
    // that carries the texture's name.
    bch_set32(&w.bytes, w["texture0.data_offset"], u32(w.bytes.size()) - w.layout.extension);
    Read r(w.bytes);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(std::strlen(r.f.error), size_t(bch_error_size - 1));
    // The buffer's 128 bytes hold 127 characters and the closing zero. The opening of the message
    // takes 9, which leaves 118 of the name's 300 letters and no closing quote.
    EXPECT_EQ(std::string(r.f.error), "texture '" + std::string(bch_error_size - 1 - 9, 'n'));
}

// Many models naming one large mesh table would ask for terabytes of
// records from a few megabytes of file: the reader refuses as out of memory
// once the records pass a bound that real files stay far below.
TEST(BchRead, RecordsOutOfAllProportionToTheFileAreRefused) {
    TDW_RUN_LIMITED(1024, 120);
    // Together these ask for 2^32 mesh records, while the file stays near 4 MiB: 65,536 mesh
    // entries of 56 bytes, as many model pointers, and a relocation for each pointer.
    constexpr u32 models = 0x10000, meshes = 0x10000;
    // All the model pointers name one header, and that header one mesh table. The pointers and
    // relocations are written in full whatever model_count is, so both files have the same length
    // and differ in the count.
    auto file = [&](u32 model_count) {
        BchSections s;
        s.content.assign(15 * 12, 0);
        // Each place is the section's size before it grows: pointers at 180, the header at 262,324
        // and the mesh table at 262,476. All are multiples of four, which the relocations' word
        // numbers depend on.
        const u32 pointers = u32(s.content.size());
        s.content.resize(pointers + 4 * models, 0);
        const u32 header = u32(s.content.size());
        s.content.resize(header + 152, 0);
        const u32 table = u32(s.content.size());
        s.content.resize(table + 56 * meshes, 0);  // meshes of no commands and no sub-meshes
        bch_set32(&s.content, 0, pointers);
        bch_set32(&s.content, 4, model_count);
        s.relocs.push_back({0, bch_kind_content, 0});
        for (u32 i = 0; i < models; i++) {
            bch_set32(&s.content, pointers + 4 * i, header);
            s.relocs.push_back({0, bch_kind_content, pointers / 4 + i});
        }
        bch_set32(&s.content, header + 0x40, table);
        bch_set32(&s.content, header + 0x44, meshes);
        s.relocs.push_back({0, bch_kind_content, (header + 0x40) / 4});
        return bch_assemble(s);
    };
    const auto start = std::chrono::steady_clock::now();
    {
        // Shows that the mesh table is acceptable by itself, so the refusal of the second file
        // comes from the number of models that share it.
        Read one(file(1));  // one model of 65,536 meshes is read
        ASSERT_EQ(one.rc, 0) << one.f.error;
        EXPECT_EQ(one.f.models[0].mesh_count, meshes);
    }
    Read all(file(models));
    EXPECT_EQ(all.rc, -1);
    EXPECT_STREQ(all.f.error, "out of memory");
    // The refusal must come after more than one model, as a single one is allowed, and long before
    // the 65,536 are through.
    EXPECT_GT(all.f.models_read, 1);
    EXPECT_LT(all.f.models_read, 100);
    // The time runs from before the first file was built, so it includes writing both files and
    // the read that succeeded.
    std::printf("refused after %d models in %.0f ms\n", all.f.models_read,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
