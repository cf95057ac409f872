/*
 * Turns a BCH container into arrays of models, shaders and textures. bch_read copies the bytes,
 * relocates the addresses inside the copy, then follows the content tables through a Reader that
 * bounds-checks ranges and charges record memory to a budget. Meshes, sub-meshes and textures keep
 * much of their description as PICA command lists, which bch_walk_commands replays into small
 * register structs. Names, vertices, indices and texture data are pointers into the copy, so they
 * last until bch_free. A failed read returns -1 and keeps what it had allocated, so bch_free is
 * needed then too, and before the same BchFile is read into again.
 */
#include "game/formats/bch.h"

#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr u64 header_bytes = 0x44;
// An entry holds the table's address at 0 and its count at 4; bch_read uses no more of it.
constexpr u64 content_entry_bytes = 12;
constexpr u32 content_count_limit = 0x10000;
// read_model checks this many bytes once, which covers the header fields read later without a
// check, the furthest being the name at 0x84.
constexpr u64 model_header_bytes = 152;
constexpr u32 material_limit = 4096;
constexpr u64 material_bytes_v20 = 88;
constexpr u64 material_bytes_v21 = 44;
// 67 words, of which read_materials uses words 50 and 51, the fragment list's address and length.
constexpr u64 parameter_block_bytes = 268;
constexpr u32 mesh_limit = 0x10000;
constexpr u64 mesh_bytes = 56;
constexpr u32 culling_limit = 0x10000;
constexpr u64 culling_bytes = 28;
constexpr u32 submesh_limit = 4096;
constexpr u64 submesh_bytes = 52;
constexpr u32 index_list_limit = 4096;
constexpr u64 index_list_bytes = 8;
constexpr u32 bone_limit = 4096;
constexpr u64 bone_bytes = 100;
constexpr u64 shader_bytes = 48;
constexpr u64 texture_bytes = 32;
constexpr u32 texture_format_last = 13;
constexpr int uniform_count = 96;

// Records of a file's models are allocated per model from its tables, and
// several models (or meshes) may name the same table: a damaged or made-up
// file could ask for terabytes from a few megabytes. A real file's records
// take a few times its size, so more than this is refused as out of memory.
constexpr u64 record_budget_per_byte = 32;
// The base gives tiny files room for their records: a 1 KiB file may allocate 1 MiB plus 32 KiB.
constexpr u64 record_budget_base = 1 << 20;

// PICA registers the reader follows.
constexpr u32 reg_tex0_size = 0x082;
constexpr u32 reg_tex0_address = 0x085;
constexpr u32 reg_tex0_format = 0x08E;
constexpr u32 reg_attr_format_low = 0x201;
constexpr u32 reg_attr_format_high = 0x202;
constexpr u32 reg_buffers_first = 0x203;
constexpr u32 reg_buffers_last = 0x226;
constexpr u32 reg_index_data = 0x227;
constexpr u32 reg_index_count = 0x228;
constexpr u32 reg_fixed_index = 0x232;
constexpr u32 reg_fixed_data_first = 0x233;
constexpr u32 reg_fixed_data_last = 0x235;
constexpr u32 reg_primitive = 0x25E;
constexpr u32 reg_input_map_low = 0x2BB;
constexpr u32 reg_input_map_high = 0x2BC;
constexpr u32 reg_uniform_index = 0x2C0;
constexpr u32 reg_uniform_data_first = 0x2C1;
constexpr u32 reg_uniform_data_last = 0x2C8;

u32 le16(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8;
}
u32 le32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}
f32 lef32(const u8* p) {
    return std::bit_cast<f32>(le32(p));
}

// Subtracting after the first comparison keeps the test free of overflow; at + n could wrap round
// and seem to fit.
bool fits_in(u64 size, u64 at, u64 n) {
    return at <= size && n <= size - at;
}

// Returns -1 so that callers can fail and report in one statement. A message longer than
// file->error is cut short.
int bch_fail(BchFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int bch_fail(BchFile* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(file->error, sizeof file->error, format, args);
    va_end(args);
    return -1;
}

// The relocated copy as the steps after relocation read it.
struct Reader {
    BchFile* file;
    const u8* b;
    u64 size;
    // Bytes of records still allowed, shared by the whole file's models and lowered by alloc.
    u64 budget;

    bool fits(u64 at, u64 n) const { return fits_in(size, at, n); }
    // A table of count entries: an empty one always fits.
    bool table_fits(u64 at, u64 count, u64 entry) const { return count == 0 || fits(at, count * entry); }
    // w, h and f read without a range check: the caller must have shown with fits or table_fits
    // that the bytes lie in the copy.
    u32 w(u64 at) const { return le32(b + at); }
    u32 h(u64 at) const { return le16(b + at); }
    f32 f(u64 at) const { return lef32(b + at); }
    const char* text(u32 at) const {
        // Address 0 means no string. The search for a terminator keeps a string from running past
        // the end of the copy, so the result can be printed as it is.
        if (at == 0 || at >= size || !std::memchr(b + at, 0, size - at)) return nullptr;
        return reinterpret_cast<const char*>(b + at);
    }
    // count zeroed records charged to the budget; false when refused or not given.
    template <class T>
    bool alloc(T** out, u64 count) {
        *out = nullptr;
        if (count == 0) return true;
        const u64 bytes = count * sizeof(T);
        // Callers pass 32-bit counts, so the product above cannot wrap. On refusal *out stays
        // null, and callers store their count only after success, so bch_free does not loop over a
        // missing array.
        if (bytes > budget) return false;
        *out = new (std::nothrow) T[count]();
        if (!*out) return false;
        budget -= bytes;
        return true;
    }
};

// Sinks of register writes.
struct TextureRegs {
    u32 format = 0, address = 0, size = 0;
};
// Keeps the last value written to each of three registers; the byte mask is ignored.
void texture_write(void* c, u32 reg, u32 value, u32) {
    TextureRegs* t = static_cast<TextureRegs*>(c);
    if (reg == reg_tex0_format) t->format = value;
    if (reg == reg_tex0_address) t->address = value;
    if (reg == reg_tex0_size) t->size = value;
}

struct SubMeshRegs {
    u32 index_data = 0, index_count = 0, primitive = 0;
};
void submesh_write(void* c, u32 reg, u32 value, u32 mask) {
    SubMeshRegs* s = static_cast<SubMeshRegs*>(c);
    if (reg == reg_index_data) s->index_data = value;
    if (reg == reg_index_count) s->index_count = value;
    // The primitive mode is read from bits 8 and 9, so a write counts only if its mask enables
    // byte 1. Other writes to this register leave the earlier mode alone.
    if (reg == reg_primitive && (mask & 2)) s->primitive = value;
}

struct MeshRegs {
    u32 attr_low = 0, attr_high = 0;
    // Three words per buffer: the address, the low layout word, then the high layout bits with
    // stride and element count.
    u32 buffers[bch_attr_limit][3] = {};
    bool buffer_set[bch_attr_limit] = {};
    u32 fixed_index = 0, fixed_words = 0;
    // Words of a fixed value still being collected; fixed_words says how many have arrived.
    u32 fixed_pending[3] = {};
    f32 fixed[bch_attr_limit][4] = {};
    u32 map_low = 0, map_high = 0;
    u32 uniform_index = 0, uniform_words = 0;
    bool uniform_float32 = false;
    u32 uniform_pending[4] = {};
    f32 uniforms[uniform_count][4] = {};
};
// Replays a mesh's list into MeshRegs. Attribute formats, buffers and the input map are plain
// stores, while fixed values and uniforms arrive through data ports and are gathered word by word
// until a vector is complete.
void mesh_write(void* c, u32 reg, u32 value, u32) {
    MeshRegs* m = static_cast<MeshRegs*>(c);
    if (reg == reg_attr_format_low) {
        m->attr_low = value;
    } else if (reg == reg_attr_format_high) {
        m->attr_high = value;
    } else if (reg >= reg_buffers_first && reg <= reg_buffers_last) {
        // Register 0x207 gives i = 4, which is word 1 of buffer 1.
        const u32 i = reg - reg_buffers_first;
        m->buffers[i / 3][i % 3] = value;
        // A buffer counts as set once its address word is written; bch_read_mesh skips the others.
        if (i % 3 == 0) m->buffer_set[i / 3] = true;
    } else if (reg == reg_fixed_index) {
        // Choosing an index drops a half-collected value, so the next data word starts a new one.
        m->fixed_index = value & 0xF;
        m->fixed_words = 0;
    } else if (reg >= reg_fixed_data_first && reg <= reg_fixed_data_last) {
        m->fixed_pending[m->fixed_words++] = value;
        if (m->fixed_words == 3) {
            // An index past the table still consumes its three words, but the value is dropped
            // instead of being written out of bounds.
            if (m->fixed_index < u32(bch_attr_limit)) bch_unpack_float24(m->fixed_pending, m->fixed[m->fixed_index]);
            m->fixed_index++;
            m->fixed_words = 0;
        }
    } else if (reg == reg_input_map_low) {
        m->map_low = value;
    } else if (reg == reg_input_map_high) {
        m->map_high = value;
    } else if (reg == reg_uniform_index) {
        m->uniform_index = value & 0xFF;
        // Bit 31 selects 32-bit floats, four words per uniform; otherwise four 24-bit floats are
        // packed into three words.
        m->uniform_float32 = value >> 31;
        m->uniform_words = 0;
    } else if (reg >= reg_uniform_data_first && reg <= reg_uniform_data_last) {
        m->uniform_pending[m->uniform_words++] = value;
        // Waits for the last word of the vector. The count goes back to 0 after it, which keeps
        // the write above within uniform_pending.
        if (m->uniform_words < (m->uniform_float32 ? 4u : 3u)) return;
        if (m->uniform_index < u32(uniform_count)) {
            f32* u = m->uniforms[m->uniform_index];
            if (m->uniform_float32) {
                for (int i = 0; i < 4; i++) u[i] = std::bit_cast<f32>(m->uniform_pending[3 - i]);  // w first
            } else {
                bch_unpack_float24(m->uniform_pending, u);
            }
        }
        // The index advances by itself, so one index write can be followed by data for several
        // uniforms in a row.
        m->uniform_index++;
        m->uniform_words = 0;
    }
}

// Runs a list that lies in the relocated copy. With a null write function it only checks that the
// list is well formed.
int walk(const Reader& r, u64 address, u64 words, void (*write)(void*, u32, u32, u32), void* context) {
    const BchCommandSink sink{write, context};
    return bch_walk_commands(r.b, r.size, address, words, &sink);
}

// Formats 0 and 1 are signed and unsigned bytes, 2 a 16-bit integer and 3 a float, as
// bch_attr_value decodes them.
u32 element_bytes(u8 format) {
    return format == 3 ? 4 : format == 2 ? 2 : 1;
}

// The vertex-shader input's scale from the uniforms: 0 to 3 from uniform 7,
// 4 to 6 and 8 from uniform 8, the others 1.
f32 kind_scale(const MeshRegs& m, u32 kind) {
    if (kind <= 3) return m.uniforms[7][kind];
    if (kind <= 6) return m.uniforms[8][kind - 4];
    if (kind == 8) return m.uniforms[8][3];
    return 1;
}

// The highest index of a list and whether it had one.
void note_indices(const BchSubMesh& s, u32* highest, bool* any) {
    if (!s.indices || s.index_count == 0) return;
    *any = true;
    // highest and any carry over from earlier lists, so one pair covers the sub-meshes of a whole
    // mesh.
    for (u32 i = 0; i < s.index_count; i++) {
        const u32 v = s.index16 ? le16(s.indices + 2 * u64(i)) : s.indices[i];
        if (v > *highest) *highest = v;
    }
}

// Fills one mesh: plain fields from the entry, attributes from the replayed registers, offsets
// from the first vertex buffer, then index lists from the mesh's own table or its culling record.
// The vertex count is not stored but derived from the indices at the end. On -1 the mesh may be
// partly filled, and bch_free releases it.
int bch_read_mesh(Reader& r, u64 model, u64 entry, bool has_culling, u64 culling, BchMesh* mesh) {
    BchFile* f = r.file;
    if (!r.fits(entry, mesh_bytes)) return bch_fail(f, "mesh out of range");
    mesh->material = u16(r.h(entry));
    mesh->flags = r.b[entry + 0x02];
    mesh->node = u16(r.h(entry + 0x04));
    mesh->priority = r.b[entry + 0x07];
    mesh->extra0 = r.w(entry + 0x20);
    mesh->extra1 = r.f(entry + 0x24);
    mesh->extra2 = r.w(entry + 0x28);
    // The model header holds begin and end addresses for layers 1 to 3 at 0x50, 0x58 and 0x60. The
    // mesh belongs to the layer whose half-open range contains its entry's address; outside these
    // ranges the layer keeps its initial value.
    for (u32 layer = 1; layer <= 3; layer++) {
        const u64 pair = model + 0x48 + 8 * layer;
        if (r.w(pair) <= entry && entry < r.w(pair + 4)) mesh->layer = u8(layer);
    }

    MeshRegs m;
    if (walk(r, r.w(entry + 0x08), r.w(entry + 0x0C), mesh_write, &m) != 0) return bch_fail(f, "bad mesh command blob");
    for (int i = 0; i < 4; i++) mesh->position_offset[i] = m.uniforms[6][i];

    // The top four bits store the count minus one, so 2 there means three attributes. The clamp
    // keeps the loops below within attrs.
    mesh->attr_count = (m.attr_high >> 28) + 1;
    if (mesh->attr_count > u32(bch_attr_limit)) mesh->attr_count = bch_attr_limit;
    // Attribute k takes nibble k of a 48-bit value: 0 to 7 lie in the low register, 8 and up in
    // the high one. The input map is laid out alike.
    const u64 types = u64(m.attr_high & 0xFFFF) << 32 | m.attr_low;
    const u64 kinds = u64(m.map_high & 0xFFFF) << 32 | m.map_low;
    for (u32 k = 0; k < mesh->attr_count; k++) {
        BchAttr& a = mesh->attrs[k];
        const u32 type = u32(types >> (4 * k)) & 0xF;
        a.kind = u8(kinds >> (4 * k) & 0xF);
        // A set bit 16 + k means the attribute has one value for the whole mesh, already unpacked
        // to four floats, so it needs no scale.
        if (m.attr_high >> (16 + k) & 1) {
            a.fixed = 1;
            a.format = 3;
            a.components = 4;
            a.scale = 1;
            for (int i = 0; i < 4; i++) a.value[i] = m.fixed[k][i];
        } else {
            // The low two bits are the format, the upper two the component count minus one: nibble
            // 0xB is three floats.
            a.format = u8(type & 3);
            a.components = u8((type >> 2) + 1);
            const f32 s = kind_scale(m, a.kind);
            // A scale uniform the list did not write is still 0 and would flatten the attribute,
            // so 0 becomes 1.
            a.scale = s == 0 ? 1 : s;
        }
    }

    // The first buffer in use supplies the offsets, stride and vertex pointer; further ones are
    // only counted in buffer_count.
    bool first = true;
    for (int b = 0; b < bch_attr_limit; b++) {
        const u32 elements = m.buffers[b][2] >> 28;
        if (!m.buffer_set[b] || elements == 0) continue;
        const u64 layout = u64(m.buffers[b][2] & 0xFFFF) << 32 | m.buffers[b][1];
        u32 at = 0;
        for (u32 n = 0; n < elements; n++) {
            const u32 e = u32(layout >> (4 * n)) & 0xF;
            // Codes 12 to 15 are padding of 4, 8, 12 and 16 bytes, so code 13 adds 4 * (13 - 11) =
            // 8.
            if (e >= 12) {
                at += 4 * (e - 11);
            } else if (e < mesh->attr_count) {
                BchAttr& a = mesh->attrs[e];
                const u32 size = element_bytes(a.format);
                // An element starts at a multiple of its component size: a 16-bit attribute after
                // three bytes moves from 3 to 4.
                at = (at + size - 1) / size * size;
                if (first) a.offset = u16(at);
                at += a.components * size;
            }
        }
        if (first) {
            mesh->stride = (m.buffers[b][2] >> 16) & 0xFF;
            const u64 offset = m.buffers[b][0] & 0x0FFFFFFF;
            // An address past the copy leaves vertices null. vertex_room runs to the end of the
            // copy, not of the buffer, and bounds later reads.
            if (offset < r.size) {
                mesh->vertices = r.b + offset;
                mesh->vertex_room = r.size - offset;
            }
        }
        first = false;
        mesh->buffer_count++;
    }

    const u64 table = r.w(entry + 0x10);
    const u32 count = r.w(entry + 0x14);
    if (count > submesh_limit || !r.table_fits(table, count, submesh_bytes))
        return bch_fail(f, "sub-mesh table out of range");
    u32 highest = 0;
    bool any = false;
    // The mesh's own table wins. The culling record is used only when that table is empty and the
    // record exists.
    if (count != 0 || !has_culling) {
        if (!r.alloc(&mesh->submeshes, count)) return bch_fail(f, "out of memory");
        mesh->submesh_count = count;
        for (u32 j = 0; j < count; j++) {
            BchSubMesh& s = mesh->submeshes[j];
            const u64 e = table + submesh_bytes * j;
            s.skinning = r.b[e];
            s.bone_count = u16(r.h(e + 0x02));
            // The clamp matches the size of bones. The loop below reads every slot whatever the
            // count, which stays inside the entry checked above.
            if (s.bone_count > bch_submesh_bone_limit) s.bone_count = bch_submesh_bone_limit;
            for (int i = 0; i < bch_submesh_bone_limit; i++) s.bones[i] = u16(r.h(e + 0x04 + 2 * i));
            const u32 words = r.w(e + 0x30);
            SubMeshRegs regs;
            if (walk(r, r.w(e + 0x2C), words, submesh_write, &regs) != 0)
                return bch_fail(f, "bad sub-mesh command blob");
            s.primitive = u8(regs.primitive >> 8 & 3);
            // A command takes at least two words, so a shorter list sets no index registers and
            // the sub-mesh stays without indices.
            if (words < 2) continue;
            const u64 at = regs.index_data & 0x0FFFFFFF;
            // Bit 31 marks 16-bit indices; relocation sets it for the kinds that stand for them.
            // The address itself is the low 28 bits.
            s.index16 = u8(regs.index_data >> 31);
            // The shift doubles the size for 16-bit indices: 300 of them need 600 bytes.
            if (!r.fits(at, u64(regs.index_count) << s.index16)) return bch_fail(f, "index buffer out of range");
            s.index_count = regs.index_count;
            if (s.index_count) s.indices = r.b + at;
            note_indices(s, &highest, &any);
        }
    } else {
        // bch_read_mesh does not check the culling record itself; read_model passes has_culling
        // only for records inside a table it has checked.
        const u64 lists = r.w(culling + 0x10);
        const u32 list_count = r.w(culling + 0x14);
        // The upper half names a single bone for all lists of this record; 0xFFFF means none, and
        // the skinning fields then keep their initial values.
        const u32 bone = r.w(culling + 0x18) >> 16;
        if (list_count > index_list_limit || !r.table_fits(lists, list_count, index_list_bytes))
            return bch_fail(f, "culling index list out of range");
        if (!r.alloc(&mesh->submeshes, list_count)) return bch_fail(f, "out of memory");
        mesh->submesh_count = list_count;
        for (u32 j = 0; j < list_count; j++) {
            BchSubMesh& s = mesh->submeshes[j];
            const u32 w0 = r.w(lists + index_list_bytes * j);
            const u32 n = r.w(lists + index_list_bytes * j + 4);
            const u64 at = w0 & 0x0FFFFFFF;
            s.index16 = u8(w0 >> 31);
            if (!r.fits(at, u64(n) << s.index16)) return bch_fail(f, "culling index buffer out of range");
            s.index_count = n;
            if (n) s.indices = r.b + at;
            if (bone != 0xFFFF) {
                s.skinning = 2;
                s.bone_count = 1;
                s.bones[0] = u16(bone);
            }
            note_indices(s, &highest, &any);
        }
    }

    // Without indices there is no vertex count to derive and no vertex range to check.
    if (!any) return 0;
    mesh->vertex_count = highest + 1;
    // Highest index 99 with a stride of 24 needs 100 * 24 = 2400 bytes. The 64-bit product keeps a
    // large index from wrapping past the test.
    if (mesh->vertices && u64(mesh->vertex_count) * mesh->stride > mesh->vertex_room)
        return bch_fail(f, "vertex buffer out of range");
    return 0;
}

// Reads the materials and checks their command lists without interpreting them, so that later code
// can walk the stored pointers and lengths.
int read_materials(Reader& r, u64 header, BchModel* model) {
    BchFile* f = r.file;
    const u64 table = r.w(header + 0x34);
    const u32 count = r.w(header + 0x38);
    const bool v20 = f->version == 0x20;
    const u64 entry_bytes = v20 ? material_bytes_v20 : material_bytes_v21;
    // The table's own extent is not asked: each entry is checked as it is read.
    if (count > material_limit || (count && table >= r.size)) return bch_fail(f, "material table out of range");
    if (!r.alloc(&model->materials, count)) return bch_fail(f, "out of memory");
    model->material_count = count;
    for (u32 k = 0; k < count; k++) {
        const u64 e = table + entry_bytes * k;
        if (!r.fits(e, entry_bytes)) return bch_fail(f, "material out of range");
        BchMaterial& m = model->materials[k];
        const u64 texture_list = r.w(e + 0x10);
        const u32 texture_words = r.w(e + 0x14);
        if (walk(r, texture_list, texture_words, nullptr, nullptr) != 0)
            return bch_fail(f, "bad material texture blob");
        m.texture_commands = r.b + texture_list;
        m.texture_words = texture_words;
        const u64 parameters = r.w(e);
        // A parameter block outside the copy is not an error: the material just keeps its initial
        // fragment fields. A block in range with a broken list does fail the read.
        if (r.fits(parameters, parameter_block_bytes)) {
            const u64 fragment_list = r.w(parameters + 50 * 4);
            const u32 fragment_words = r.w(parameters + 51 * 4);
            if (walk(r, fragment_list, fragment_words, nullptr, nullptr) != 0)
                return bch_fail(f, "bad material fragment blob");
            m.fragment_commands = r.b + fragment_list;
            m.fragment_words = fragment_words;
        }
        // In both versions the four name addresses are the last 16 bytes of the entry: 0x48 + 16 =
        // 88 and 0x1C + 16 = 44.
        const u64 names = v20 ? 0x48 : 0x1C;
        for (int i = 0; i < 4; i++) m.names[i] = r.text(r.w(e + names + 4 * i));
    }
    return 0;
}

// Reads one model in the order materials, meshes, bones, and stops at the first failure. Counts
// are stored right after their arrays are allocated, so a partly read model can be released.
int read_model(Reader& r, u64 header, BchModel* model) {
    BchFile* f = r.file;
    if (!r.fits(header, model_header_bytes)) return bch_fail(f, "model out of range");
    model->name = r.text(r.w(header + 0x84));
    for (int i = 0; i < 12; i++) model->transform[i] = r.w(header + 0x04 + 4 * i);
    if (read_materials(r, header, model) != 0) return -1;

    const u64 meshes = r.w(header + 0x40);
    const u32 mesh_count = r.w(header + 0x44);
    // Just the start of the table is checked here; bch_read_mesh checks each entry as it reaches
    // it.
    if (mesh_count > mesh_limit || (mesh_count && meshes >= r.size)) return bch_fail(f, "mesh table out of range");
    const u64 culling = r.w(header + 0x68);
    u32 culling_count = r.w(header + 0x6C);
    // A bad culling table counts as absent rather than failing the model. Meshes with an empty
    // sub-mesh table then have no index lists.
    if (culling_count > culling_limit || !r.table_fits(culling, culling_count, culling_bytes)) culling_count = 0;
    if (!r.alloc(&model->meshes, mesh_count)) return bch_fail(f, "out of memory");
    model->mesh_count = mesh_count;
    for (u32 k = 0; k < mesh_count; k++) {
        // Mesh k pairs with culling record k, and meshes beyond the culling count have none.
        if (bch_read_mesh(r, header, meshes + mesh_bytes * k, k < culling_count, culling + culling_bytes * k,
                          &model->meshes[k]) != 0)
            return -1;
    }

    const u64 bones = r.w(header + 0x70);
    const u32 bone_count = r.w(header + 0x74);
    if (bone_count > bone_limit || !r.table_fits(bones, bone_count, bone_bytes))
        return bch_fail(f, "skeleton out of range");
    if (!r.alloc(&model->bones, bone_count)) return bch_fail(f, "out of memory");
    model->bone_count = bone_count;
    for (u32 k = 0; k < bone_count; k++) {
        const u64 e = bones + bone_bytes * k;
        BchBone& b = model->bones[k];
        b.flags = r.w(e);
        // The sign matters: bch_bone_matrices takes a negative parent as a root.
        b.parent = i16(r.h(e + 0x04));
        for (int i = 0; i < 3; i++) {
            b.scale[i] = r.f(e + 0x08 + 4 * i);
            b.rotation[i] = r.f(e + 0x14 + 4 * i);
            b.translation[i] = r.f(e + 0x20 + 4 * i);
        }
        for (int i = 0; i < 12; i++) b.inverse[i] = r.f(e + 0x2C + 4 * i);
        b.name = r.text(r.w(e + 0x5C));
    }
    return 0;
}

template <class T>
T* alloc_section(u32 count) {
    // An empty section still gets one element, so a null result always means out of memory.
    return new (std::nothrow) T[count ? count : 1]();
}

}  // namespace

// A command is its first value, then a header, then extra values. Header 0x802F02C0 has two
// extras, mask 0xF and the consecutive bit, so it writes registers 0x2C0, 0x2C1 and 0x2C2. Returns
// -1 for a list outside the bytes or a command running past its end; by then the sink has already
// received the earlier commands.
int bch_walk_commands(const u8* bytes, u64 length, u64 address, u64 words, const BchCommandSink* sink) {
    // Comparing with length / 4 first keeps words * 4 from overflowing.
    if (words > length / 4 || !fits_in(length, address, words * 4)) return -1;
    const u8* list = bytes + address;
    u64 i = 0;
    // A lone last word cannot hold a command and is ignored.
    while (i + 2 <= words) {
        const u32 header = le32(list + 4 * (i + 1));
        const u64 extra = header >> 20 & 0xFF;
        if (extra > words - i - 2) return -1;
        const u32 reg = header & 0xFFFF;
        const u32 mask = header >> 16 & 0xF;
        const bool consecutive = header >> 31;
        if (sink && sink->write) {
            sink->write(sink->context, reg, le32(list + 4 * i), mask);
            for (u64 k = 0; k < extra; k++)
                sink->write(sink->context, consecutive ? reg + u32(k) + 1 : reg, le32(list + 4 * (i + 2 + k)), mask);
        }
        // Commands start on an even word: one extra makes three words, and (2 + 1 + 1) & ~1 steps
        // over four.
        i += (2 + extra + 1) & ~u64(1);
    }
    return 0;
}

// Adds up the mip levels, halving both sides each time and stopping before a side falls below 8.
// Two levels of 64 by 64 in format 12, at 4 bits a pixel, take 2048 + 512 = 2560 bytes. Unknown
// formats, zero levels and sides under 8 give 0.
u64 bch_texture_size(u32 format, u32 width, u32 height, u32 levels) {
    static constexpr u8 bits[texture_format_last + 1] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    if (levels < 1 || width < 8 || format > texture_format_last) return 0;
    u64 total = 0;
    for (u32 level = 0; level < levels && height >= 8; level++) {
        total += u64(width) * height * bits[format] / 8;
        if (width < 16) break;
        width /= 2;
        height /= 2;
    }
    return total;
}

// Unpacks four 24-bit floats, stored w first, into x, y, z, w order. Each has a sign, 7 exponent
// bits and 16 mantissa bits.
void bch_unpack_float24(const u32 w[3], f32 out[4]) {
    const u32 packed[4] = {
        w[2] & 0xFFFFFF,                    // x
        (w[1] & 0xFFFF) << 8 | w[2] >> 24,  // y
        (w[0] & 0xFF) << 16 | w[1] >> 16,   // z
        w[0] >> 8,                          // w
    };
    for (int i = 0; i < 4; i++) {
        const u32 v = packed[i];
        const u32 sign = v >> 23 & 1, exponent = v >> 16 & 0x7F, mantissa = v & 0xFFFF;
        u32 bits;
        // Zero needs its own case, since rebiasing its exponent would give a tiny nonzero number.
        // For normal values the bias goes from 63 to 127, hence + 64, and the mantissa widens by 7
        // bits: 0x3F0000 has exponent 63, which becomes 127, so the result is 1.0.
        if (exponent == 0 && mantissa == 0)
            bits = sign << 31;
        else if (exponent == 0x7F)
            bits = sign << 31 | 0xFFu << 23 | mantissa << 7;
        else
            bits = sign << 31 | (exponent + 64) << 23 | mantissa << 7;
        out[i] = std::bit_cast<f32>(bits);
    }
}

// Resets the file without releasing what it held, then validates, copies, relocates and reads
// models, shaders and textures in that order. Returns 0, or -1 with the reason in file->error. The
// caller's bytes are left unchanged and are not needed afterwards.
int bch_read(BchFile* file, const u8* bytes, u64 length) {
    *file = BchFile{};
    // The minimum length covers the header words read below without further checks. Comparing four
    // bytes includes the zero after the letters.
    if (!bytes || length < header_bytes || std::memcmp(bytes, "BCH", 4) != 0) return bch_fail(file, "not a BCH file");
    const u8 version = bytes[4];
    if (version != 0x20 && version != 0x21) return bch_fail(file, "unsupported BCH version 0x%02x", version);
    file->copy = new (std::nothrow) u8[length];
    if (!file->copy) return bch_fail(file, "out of memory");
    std::memcpy(file->copy, bytes, length);
    file->version = version;
    file->size = length;
    u8* copy = file->copy;

    // Relocation: each entry adds a section's address to one word of the
    // copy (strings are addressed by byte, everything else by word).
    const u32 content = le32(bytes + 0x08), strings = le32(bytes + 0x0C), commands = le32(bytes + 0x10),
              raw = le32(bytes + 0x14);
    const bool v20 = version == 0x20;
    // Version 0x20 has no extension address, so raw stands in for it, and the relocation table's
    // address and size sit at earlier offsets.
    const u32 extension = v20 ? raw : le32(bytes + 0x18);
    const u64 table = v20 ? le32(bytes + 0x18) : le32(bytes + 0x1C);
    const u64 table_bytes = v20 ? le32(bytes + 0x2C) : le32(bytes + 0x34);
    if (!fits_in(length, table, table_bytes)) return bch_fail(file, "relocation table out of range");
    // The top three bits of a relocation choose the section holding the word to patch; bits 25 to
    // 28 choose the section whose address is added to it.
    const u32 sources[8] = {content, strings, commands, commands, raw, raw, raw, raw};
    const u32 targets[16] = {content, strings,   commands,  commands,  raw,       raw,       raw, raw,
                             raw,     extension, extension, extension, extension, extension, raw, raw};
    for (u32 i = 0; i < table_bytes / 4; i++) {
        // Entries come from the caller's bytes, not the copy, so a patch that lands on the table
        // cannot change later entries.
        const u32 entry = le32(bytes + table + 4 * u64(i));
        const u32 kind = entry >> 25 & 0xF;
        u64 at = entry & 0x1FFFFFF;
        // Entry 0x00000010 has kind 0 and offset 16, so the word at content + 64 gets content's
        // address added.
        if (kind != 1) at *= 4;
        at += sources[entry >> 29];
        if (!fits_in(length, at, 4)) return bch_fail(file, "relocation %u outside the file", i);
        u32 v = le32(copy + at) + targets[kind];
        // The flag shares the word with the address, which is why readers of index addresses mask
        // with 0x0FFFFFFF.
        if (kind == 7 || kind == 12) v |= 0x80000000u;  // 16-bit index data
        std::memcpy(copy + at, &v, 4);
    }

    // Built after relocation, because the addresses it reads are file offsets only from then on.
    Reader r{file, copy, length, record_budget_per_byte * length + record_budget_base};
    u64 tables[bch_sections] = {};
    for (int s = 0; s < bch_sections; s++) {
        const u64 e = u64(content) + content_entry_bytes * s;
        // A section whose entry lies outside the file counts as empty, whereas an entry naming a
        // bad table fails the read.
        if (!r.fits(e, content_entry_bytes)) continue;
        const u32 count = r.w(e + 4);
        tables[s] = r.w(e);
        if (count > content_count_limit || !r.table_fits(tables[s], count, 4))
            return bch_fail(file, "content section %d out of range", s);
        file->counts[s] = count;
    }

    file->models = alloc_section<BchModel>(file->counts[0]);
    file->shaders = alloc_section<BchShader>(file->counts[2]);
    file->textures = alloc_section<BchTexture>(file->counts[3]);
    if (!file->models || !file->shaders || !file->textures) return bch_fail(file, "out of memory");

    for (u32 i = 0; i < file->counts[0]; i++) {
        // Raised before the model is read, so that bch_free also visits a model that failed
        // halfway.
        file->models_read = i32(i) + 1;
        if (read_model(r, r.w(tables[0] + 4 * u64(i)), &file->models[i]) != 0) return -1;
    }

    for (u32 i = 0; i < file->counts[2]; i++) {
        const u64 e = r.w(tables[2] + 4 * u64(i));
        if (!r.fits(e, shader_bytes)) return bch_fail(file, "shader out of range");
        BchShader& s = file->shaders[i];
        s.name = r.text(r.w(e + 0x28));
        s.kind = u16(r.h(e + 0x20));
        const u64 data = r.w(e);
        const u32 size = r.w(e + 0x04);
        // Shader data out of range leaves data null and data_size at its initial value; the shader
        // still counts as read.
        if (r.fits(data, size)) {
            s.data = copy + data;
            s.data_size = size;
        }
        file->shaders_read++;
    }

    for (u32 i = 0; i < file->counts[3]; i++) {
        const u64 e = r.w(tables[3] + 4 * u64(i));
        if (!r.fits(e, texture_bytes)) return bch_fail(file, "texture out of range");
        BchTexture& t = file->textures[i];
        t.name = r.text(r.w(e + 0x1C));
        // Fresh registers per texture, so that no size or address carries over from the one
        // before.
        TextureRegs regs;
        if (walk(r, r.w(e), r.w(e + 0x04), texture_write, &regs) != 0) return bch_fail(file, "bad texture blob");
        const u8 format = copy[e + 0x18], levels = copy[e + 0x19];
        // The descriptor's format byte comes first; the format register is used only when that
        // byte is beyond the known formats.
        t.format = format <= texture_format_last ? format : u8(regs.format & 0xF);
        t.levels = levels ? levels : 1;
        // Size 0x00800040 is 128 wide and 64 high.
        t.width = regs.size >> 16 & 0x7FF;
        t.height = regs.size & 0x7FF;
        t.data_size = bch_texture_size(t.format, t.width, t.height, t.levels);
        const u64 data = regs.address & 0x0FFFFFFF;
        if (!r.fits(data, t.data_size)) return bch_fail(file, "texture '%s' data out of range", t.name ? t.name : "?");
        t.data = copy + data;
        file->textures_read++;
    }
    return 0;
}

// Releases a file after a full or failed read. Every name and data pointer taken from it dangles
// afterwards. The final reset leaves null pointers, so a second call does nothing.
void bch_free(BchFile* file) {
    if (file->models) {
        for (i32 i = 0; i < file->models_read; i++) {
            BchModel& m = file->models[i];
            // Sub-meshes go before the mesh array that points to them. Meshes not reached by a
            // failed read were zeroed on allocation, so deleting theirs has no effect.
            for (u32 k = 0; k < m.mesh_count; k++) delete[] m.meshes[k].submeshes;
            delete[] m.meshes;
            delete[] m.materials;
            delete[] m.bones;
        }
    }
    delete[] file->models;
    delete[] file->textures;
    delete[] file->shaders;
    delete[] file->copy;
    *file = BchFile{};
}

// Returns the first attribute with this kind, or null; duplicates after it are not seen.
const BchAttr* bch_mesh_attr(const BchMesh* mesh, u32 kind) {
    for (u32 k = 0; k < mesh->attr_count && k < u32(bch_attr_limit); k++)
        if (mesh->attrs[k].kind == kind) return &mesh->attrs[k];
    return nullptr;
}

void bch_attr_value(const BchMesh* mesh, const BchAttr* attr, u32 vertex, f32 out[4]) {
    // Components the attribute lacks keep these defaults, so a three-component position comes out
    // with w = 1. An out-of-range vertex gives the defaults alone.
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    if (attr->fixed) {
        for (int i = 0; i < 4; i++) out[i] = attr->value[i];
        return;
    }
    if (!mesh->vertices || vertex >= mesh->vertex_count || attr->components == 0) return;
    const u32 size = element_bytes(attr->format);
    // The offset comes from the first buffer's layout, the one mesh->vertices points to.
    const u64 base = u64(vertex) * mesh->stride + attr->offset;
    for (u32 c = 0; c < attr->components && c < 4; c++) {
        // A damaged file's attribute may reach past its stride and, for the
        // last vertices, past the copy: such a component is not read.
        const u64 at = base + u64(c) * size;
        if (!fits_in(mesh->vertex_room, at, size)) continue;
        const u8* p = mesh->vertices + at;
        f32 v;
        switch (attr->format) {
        case 0: v = f32(i8(p[0])); break;
        case 1: v = f32(p[0]); break;
        case 2: v = f32(i16(le16(p))); break;
        default: v = lef32(p); break;
        }
        // A 16-bit value of 512 with scale 0.25 gives 128.
        out[c] = v * attr->scale;
    }
}

// Writes one 3 by 4 row-major matrix per bone, bone space to model space; out must have room for
// 12 floats per bone.
void bch_bone_matrices(const BchModel* model, f32* out) {
    for (u32 b = 0; b < model->bone_count; b++) {
        const BchBone& bone = model->bones[b];
        const f32 cx = std::cos(bone.rotation[0]), sx = std::sin(bone.rotation[0]);
        const f32 cy = std::cos(bone.rotation[1]), sy = std::sin(bone.rotation[1]);
        const f32 cz = std::cos(bone.rotation[2]), sz = std::sin(bone.rotation[2]);
        const f32 X = bone.scale[0], Y = bone.scale[1], Z = bone.scale[2];
        // Translation times Z, Y and X rotation times scale: a point is scaled first, then turned
        // about X, Y and Z, then moved. Angles are in radians.
        const f32 local[12] = {
            cy * cz * X,
            (sx * sy * cz - cx * sz) * Y,
            (cx * sy * cz + sx * sz) * Z,
            bone.translation[0],
            cy * sz * X,
            (sx * sy * sz + cx * cz) * Y,
            (cx * sy * sz - sx * cz) * Z,
            bone.translation[1],
            -sy * X,
            sx * cy * Y,
            cx * cy * Z,
            bone.translation[2],
        };
        f32* m = out + 12 * u64(b);
        // The parent's matrix must already be in out, so only a parent with a lower index is used.
        // A bone with another parent is treated as a root.
        if (bone.parent >= 0 && u32(bone.parent) < b) {
            const f32* p = out + 12 * u64(bone.parent);
            // The missing fourth row is taken as 0, 0, 0, 1, so the parent's translation is added
            // in the last column alone.
            for (int row = 0; row < 3; row++)
                for (int col = 0; col < 4; col++)
                    m[4 * row + col] = p[4 * row] * local[col] + p[4 * row + 1] * local[4 + col] +
                                       p[4 * row + 2] * local[8 + col] + (col == 3 ? p[4 * row + 3] : 0);
        } else {
            std::memcpy(m, local, sizeof local);
        }
    }
}
