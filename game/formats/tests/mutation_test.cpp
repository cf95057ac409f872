// Bounded random-mutation runs of the four readers over the tests' own
// files, each in a child within a memory and a time limit: damaged bytes
// never crash a reader or make it read outside its input (the sanitizers
// watch), and what a reader hands back always lies inside what it read.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "bch_sample.h"
#include "byaml_writer.h"
#include "game/formats/bch.h"
#include "game/formats/byaml.h"
#include "game/formats/sarc.h"
#include "game/formats/yaz0.h"
#include "limited.h"
#include "sarc_writer.h"
#include "yaz0_encoder.h"

namespace {

// Each test builds valid seed files, damages a copy per round with mutate, passes it to one reader
// and checks the result against the size of the input. The generators have fixed seeds and are
// drawn from directly, so a failing round comes up again on the next run. BCH results go through
// check_bch, BYAML documents through walk_byaml, while the Yaz0 and SARC checks stand in their
// tests. Many calls drop their result: they are there to make the reader touch memory. All but the
// BYAML test also count outcomes, so a run in which almost every file is refused doesn't pass
// unnoticed.
constexpr u64 memory_mib = 1024;
constexpr int seconds = 240;

// A few edits of the kinds that damage files: bytes, bits, words set to
// small, large or in-file values, and a cut.
Bytes mutate(const Bytes& in, std::mt19937& rng) {
    Bytes b = in;
    if (b.empty()) return b;
    const int edits = 1 + int(rng() % 8);
    // A cut at position 0 empties the file; the loop must stop then, since the next edit would
    // take a remainder by zero.
    for (int e = 0; e < edits && !b.empty(); e++) {
        const size_t at = rng() % b.size();
        switch (rng() % 6) {
        case 0: b[at] = u8(rng()); break;
        case 1: b[at] ^= u8(1u << (rng() % 8)); break;
        case 2:
        case 3: {
            // One choice reaches up to 63 past the end, so for 100 bytes it gives 0 to 163:
            // offsets that fit and offsets that just miss.
            const u32 choices[] = {
                0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x10000, 0x10001, 4097, u32(rng() % (b.size() + 64)), u32(rng())};
            const u32 v = choices[rng() % std::size(choices)];
            // Rounded down to a multiple of four, so that the edit replaces a whole aligned word;
            // at 10 becomes 8. Bytes past the end of the file are dropped.
            const size_t w = at & ~size_t(3);
            for (int i = 0; i < 4 && w + i < b.size(); i++) b[w + i] = u8(v >> (8 * i));
            break;
        }
        case 4: b.resize(at); break;
        default: {  // a run of bytes copied from elsewhere in the file
            // The later of the two positions bounds the length: with 100 bytes, at 95 and from 10,
            // at most 5 are copied. The ranges may overlap, hence memmove.
            const size_t from = rng() % b.size(), n = std::min<size_t>(1 + rng() % 16, b.size() - std::max(at, from));
            std::memmove(b.data() + at, b.data() + from, n);
            break;
        }
        }
    }
    return b;
}

bool inside(const BchFile& f, const void* p, u64 n) {
    const u8* b = static_cast<const u8*>(p);
    // The order matters: the offset is known to lie within the size before it is subtracted, and n
    // is compared with what remains, so a huge n can't wrap a sum. At offset 96 of 100, n may be
    // up to 4.
    return b >= f.copy && u64(b - f.copy) <= f.size && n <= f.size - u64(b - f.copy);
}

bool text_inside(const BchFile& f, const char* s) {
    // A null name passes. Any other needs its terminator within the copy, and the search is
    // bounded by the bytes left there.
    return !s || (inside(f, s, 1) && std::memchr(s, 0, f.size - u64(reinterpret_cast<const u8*>(s) - f.copy)));
}

// Everything a successful read hands back lies in its copy.
void check_bch(const BchFile& f) {
    for (i32 i = 0; i < f.models_read; i++) {
        const BchModel& m = f.models[i];
        ASSERT_TRUE(text_inside(f, m.name));
        for (u32 k = 0; k < m.material_count; k++)
            for (const char* n : m.materials[k].names) ASSERT_TRUE(text_inside(f, n));
        for (u32 k = 0; k < m.mesh_count; k++) {
            const BchMesh& mesh = m.meshes[k];
            ASSERT_LE(mesh.attr_count, u32(bch_attr_limit));
            if (mesh.vertices) {
                ASSERT_TRUE(inside(f, mesh.vertices, mesh.vertex_room));
                // Widened before multiplying, because a damaged count times stride could wrap in
                // 32 bits and look small.
                ASSERT_TRUE(inside(f, mesh.vertices, u64(mesh.vertex_count) * mesh.stride));
            }
            for (u32 j = 0; j < mesh.submesh_count; j++) {
                const BchSubMesh& s = mesh.submeshes[j];
                ASSERT_LE(s.bone_count, u16(bch_submesh_bone_limit));
                if (s.indices) {
                    // The shift turns a count into bytes: 300 indices take 600 bytes when index16
                    // is 1, and 300 when it is 0.
                    ASSERT_TRUE(inside(f, s.indices, u64(s.index_count) << s.index16));
                }
                if (s.index_count) {
                    ASSERT_NE(s.indices, nullptr);
                }
            }
            for (u32 a = 0; a < mesh.attr_count; a++) {
                // First, middle and last vertex: 0, 5 and 9 of 10. Without vertices all three are
                // 0, so the call must cope with an empty mesh too.
                for (u32 v : {0u, mesh.vertex_count / 2, mesh.vertex_count ? mesh.vertex_count - 1 : 0u}) {
                    f32 out[4];
                    bch_attr_value(&mesh, &mesh.attrs[a], v, out);
                }
            }
        }
        for (u32 k = 0; k < m.bone_count; k++) ASSERT_TRUE(text_inside(f, m.bones[k].name));
        // Twelve floats a bone, and twelve more so that a model without bones still passes a
        // pointer to real storage.
        std::vector<f32> matrices(12 * size_t(m.bone_count) + 12);
        bch_bone_matrices(&m, matrices.data());
    }
    for (i32 i = 0; i < f.shaders_read; i++) {
        ASSERT_TRUE(text_inside(f, f.shaders[i].name));
        if (f.shaders[i].data) {
            ASSERT_TRUE(inside(f, f.shaders[i].data, f.shaders[i].data_size));
        }
    }
    for (i32 i = 0; i < f.textures_read; i++) {
        ASSERT_TRUE(text_inside(f, f.textures[i].name));
        // Unlike shader data, texture data has no null check before it: a texture counted as read
        // must have its data.
        ASSERT_TRUE(inside(f, f.textures[i].data, f.textures[i].data_size));
        ASSERT_EQ(f.textures[i].data_size, bch_texture_size(f.textures[i].format, f.textures[i].width,
                                                            f.textures[i].height, f.textures[i].levels));
    }
}

TEST(FormatsMutation, BchFilesNeverLeadTheReaderOutOfItsCopy) {
    TDW_RUN_LIMITED(memory_mib, seconds);
    std::mt19937 rng(20260085);
    std::vector<Bytes> seeds;
    for (u8 v : {u8(0x20), u8(0x21)}) seeds.push_back(bch_write(bch_sample(v)).bytes);
    int read = 0, refused = 0;
    std::set<std::string> reasons;
    for (int round = 0; round < 20000; round++) {
        const Bytes b = mutate(seeds[round % seeds.size()], rng);
        BchFile f;
        if (bch_read(&f, b.data(), b.size()) == 0) {
            read++;
            check_bch(f);
        } else {
            refused++;
            ASSERT_LT(std::strlen(f.error), size_t(bch_error_size));
            // Only the start of the message is kept, so messages that differ further on count as
            // one kind.
            reasons.insert(std::string(f.error).substr(0, 12));
        }
        bch_free(&f);
        // A fatal assertion in check_bch returns from that function only, so the test has to ask
        // for it here. The file is freed first, on this path as well.
        if (HasFatalFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
    std::printf("%d read, %d refused for %zu kinds of reason\n", read, refused, reasons.size());
    EXPECT_GT(read, 1000);
    EXPECT_GT(refused, 1000);
}

TEST(FormatsMutation, Yaz0StreamsNeverDecodeMoreThanTheyAnnounce) {
    TDW_RUN_LIMITED(memory_mib, seconds);
    std::mt19937 rng(85);
    Bytes data;
    // In every 97 bytes, 40 repeat with period 7 and 57 are random, which gives the encoder both
    // matches and literals to write.
    for (int i = 0; i < 6000; i++) data.push_back(u8(i % 97 < 40 ? 'a' + i % 7 : rng()));
    const Bytes seeds[] = {yaz0_encode(data), yaz0_encode(Bytes(3000, 'z')),
                           yaz0_encode(bch_write(bch_sample(0x21)).bytes)};
    int whole = 0;
    for (int round = 0; round < 10000; round++) {
        const Bytes b = mutate(seeds[round % 3], rng);
        const Bytes out = yaz0_decompress(b);
        if (b.size() >= 8) {
            const u64 announced = u64(b[4]) << 24 | u64(b[5]) << 16 | u64(b[6]) << 8 | b[7];
            // At most, not equal: the decoder clips a run at the announced size, but returns fewer
            // bytes when the codes end early or are bad.
            ASSERT_LE(out.size(), announced) << round;
            whole += out.size() == announced;
        }
    }
    EXPECT_GT(whole, 0);
}

TEST(FormatsMutation, SarcIndexesStayInsideTheArchive) {
    TDW_RUN_LIMITED(memory_mib, seconds);
    std::mt19937 rng(0x5A5C);
    std::vector<SarcFile> files;
    for (int i = 0; i < 12; i++)
        files.push_back({"World/MapActor/fld_o_" + std::to_string(10 + i) + ".bch", Bytes(size_t(40 + 13 * i), u8(i))});
    const Bytes seed = sarc_write(files);
    int ok = 0;
    for (int round = 0; round < 20000; round++) {
        const Bytes b = mutate(seed, rng);
        SarcIndex index;
        u32 m = 0;
        if (!sarc_read(b.data(), b.size(), &index, &m)) {
            // A refused archive must leave no entries behind that a caller could use.
            ASSERT_TRUE(index.empty());
            continue;
        }
        ok++;
        for (const auto& [hash, r] : index) {
            ASSERT_LE(r.begin, r.end) << round;
            ASSERT_LE(r.end, b.size()) << round;
        }
    }
    EXPECT_GT(ok, 5000);
}

// Walks a document as a reader of it would, every node at most once.
void walk_byaml(const ByamlDoc& d, u32 node, int depth, std::set<u32>* seen) {
    // A damaged offset can point back to a parent; the set ends such cycles, and the depth limit
    // bounds the recursion.
    if (depth > 16 || !seen->insert(node).second) return;
    static const char* keys[] = {"SET", "NME", "POS", "Objs", "SRT", "Version", "Count", ""};
    for (const char* k : keys) {
        const ByamlFound f = byaml_find(d, node, k);
        if (f.found && (f.type == byaml_dictionary || f.type == byaml_array_node))
            walk_byaml(d, f.value, depth + 1, seen);
        // The value is an index into the string table and can be damaged like any other word, so
        // it is checked before use.
        if (f.found && f.type == byaml_string && f.value < d.strings.size()) byaml_text(d, d.strings[f.value]);
    }
    // Both lookups run on each node whatever its kind; one of the wrong kind yields nothing.
    for (const ByamlEntry& e : byaml_array(d, node)) {
        byaml_number(e);
        if (e.type == byaml_dictionary || e.type == byaml_array_node) walk_byaml(d, e.value, depth + 1, seen);
    }
}

TEST(FormatsMutation, ByamlTextsStayInsideTheDocument) {
    TDW_RUN_LIMITED(memory_mib, seconds);
    std::mt19937 rng(0xB1A);
    std::vector<ByamlNode> objs;
    for (int i = 0; i < 20; i++)
        objs.push_back(byaml_dict({{"NME", byaml_str("fld_o_" + std::to_string(i))},
                                   {"SRT", byaml_floats({1, 1, 1, 0, 0.5f, 0, f32(i), 0, -f32(i)})},
                                   {"Count", byaml_i32(i)}}));
    const Bytes seed = byaml_write(byaml_dict({{"Objs", byaml_list(objs)}, {"Version", byaml_i32(2)}}));
    for (int round = 0; round < 4000; round++) {
        const ByamlDoc d = byaml_open(mutate(seed, rng));
        for (const std::vector<ByamlText>* table : {&d.keys, &d.strings})
            for (const ByamlText& t : *table) {
                ASSERT_LE(t.offset, d.bytes.size()) << round;
                // Relies on the line before: with the offset within the document, the subtraction
                // can't wrap.
                ASSERT_LE(t.length, d.bytes.size() - t.offset) << round;
                const std::string_view s = byaml_text(d, t);
                ASSERT_EQ(s.find('\0'), std::string_view::npos) << round;
                // A text stops at a zero byte or at the document's end. The end is tested first,
                // as there is no byte to look at there: offset 40 and length 3 need byte 43 to be
                // 0, unless the document has just 43 bytes.
                ASSERT_TRUE(t.offset + t.length == d.bytes.size() || d.bytes[t.offset + t.length] == 0) << round;
            }
        std::set<u32> seen;
        walk_byaml(d, d.root, 0, &seen);
    }
}

}  // namespace
