#include "gpu/pica/pica_vtx.h"

#include <bit>
#include <cstring>

#include "gpu/pica/pica_state.h"
#include "guest/cpu/guest_mem.h"

namespace {

constexpr PicaVec4 default_attr = {{0, 0, 0, 1}};
constexpr u32 type_bytes[4] = {1, 1, 2, 4};
constexpr u32 loader_element_slots = 12;

u32 attr_format(u32 attribute) {
    const u32* r = pica_regs.reg;
    return attribute < 8 ? r[pica_reg_attr_format_low] >> (4 * attribute) & 0xF
                         : r[pica_reg_attr_format_high] >> (4 * (attribute - 8)) & 0xF;
}

struct Loader {
    u32 base;  // guest address of vertex 0
    u32 stride;
    u32 elements_low, elements_high;
    u32 count;
};

Loader loader(int k) {
    const u32* r = pica_regs.reg + pica_reg_loader_first + 3 * k;
    Loader l;
    // Only twelve element fields exist; a larger count has nothing more to read.
    l.count = r[2] >> 28;
    if (l.count > loader_element_slots) l.count = loader_element_slots;
    if (l.count == 0) return l;
    l.base = pica_pa_to_va(pica_vtx_attr_base() + (r[0] & 0x0FFFFFFF));
    l.elements_low = r[1];
    l.elements_high = r[2];
    l.stride = r[2] >> 16 & 0xFF;
    return l;
}

// Walks a loader's elements in order with the running offset inside the
// vertex: f(attribute, offset, type, components) for each attribute element.
template <typename F>
void walk_elements(const Loader& l, F&& f) {
    u32 o = 0;
    for (u32 e = 0; e < l.count; e++) {
        const u32 element = e < 8 ? l.elements_low >> (4 * e) & 0xF : l.elements_high >> (4 * (e - 8)) & 0xF;
        if (element >= 12) {
            o = ((o + 3) & ~3u) + (element - 11) * 4;
            continue;
        }
        const u32 format = attr_format(element);
        const u32 type = format & 3;
        const u32 components = (format >> 2) + 1;
        if (type == 2) o = (o + 1) & ~1u;
        if (type == 3) o = (o + 3) & ~3u;
        f(element, o, type, components);
        o += components * type_bytes[type];
    }
}

// One component group at p (null: a group that would run past the top of
// guest memory, which reads as zeros).
PicaVec4 read_group_at(const u8* p, u32 type, u32 components) {
    PicaVec4 v = default_attr;
    if (p && type == 3 && components == 4) {  // the usual float vector
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    for (u32 i = 0; i < components; i++) {
        f32 x = 0;
        if (p) {
            switch (type) {
            case 0: x = f32(i8(p[i])); break;
            case 1: x = f32(p[i]); break;
            case 2: {
                i16 h;
                std::memcpy(&h, p + 2 * i, 2);
                x = f32(h);
                break;
            }
            default: {
                u32 w;
                std::memcpy(&w, p + 4 * i, 4);
                x = std::bit_cast<f32>(w);
                break;
            }
            }
        }
        v.c[i] = x;
    }
    return v;
}

// One component group at a guest address.
PicaVec4 read_group(u32 address, u32 type, u32 components) {
    return read_group_at(guest_mem_range(address, components * type_bytes[type]), type, components);
}

// Steps 1 and 2 of a vertex: every attribute (0, 0, 0, 1), the fixed ones
// where the mask says.
void fill_defaults(int n, PicaVec4* out) {
    const u32 fixed_mask = pica_regs.reg[pica_reg_attr_format_high] >> 16 & 0xFFF;
    for (int i = 0; i < n; i++) out[i] = default_attr;
    for (int i = 0; i < n && i < int(pica_fixed_attr_stored); i++)
        if (fixed_mask >> i & 1) out[i] = pica_input.fixed[i];
}

int load_immediate(u32 index, PicaVec4* out) {
    int n = int(pica_regs.reg[pica_reg_imm_attr_count] & 0xF) + 1;
    if (n > int(pica_imm_attr_limit)) n = pica_imm_attr_limit;
    for (int i = 0; i < n; i++) out[i] = index < pica_imm_vertex_limit ? pica_input.imm[index][i] : default_attr;
    return n;
}

}  // namespace

int pica_vtx_attr_count() {
    const u32* r = pica_regs.reg;
    if (pica_input.imm_draw) return int(r[pica_reg_imm_attr_count] & 0xF) + 1;
    return int(r[pica_reg_attr_format_high] >> 28) + 1;
}

void pica_vtx_layout(PicaVtxLayout* out) {
    out->immediate = pica_input.imm_draw != 0;
    out->count = pica_vtx_attr_count();
    out->entries = 0;
    out->spans = 0;
    if (out->immediate) return;
    fill_defaults(out->count, out->defaults);
    for (int k = 0; k < pica_loader_count; k++) {
        const Loader l = loader(k);
        if (l.count == 0) continue;
        const int first = out->entries;
        u32 start = 0, end = 0;
        bool floats = true;
        walk_elements(l, [&](u32 attribute, u32 offset, u32 type, u32 components) {
            // An attribute at or above the count takes its place in the
            // vertex but is not loaded.
            if (int(attribute) >= out->count) return;
            if (out->entries == first) start = offset;
            end = offset + components * type_bytes[type];  // offsets only grow
            floats = floats && type == 3 && components == 4;
            out->entry[out->entries++] = {l.base + offset, l.stride, u8(type), u8(components), u8(attribute), u8(k)};
        });
        if (out->entries > first)
            out->span[out->spans++] = {l.base + start, l.stride, end - start, u16(first), u16(out->entries), floats};
    }
}

int pica_vtx_load_with(const PicaVtxLayout& layout, u32 index, PicaVec4 out[pica_attr_limit]) {
    if (layout.immediate) return load_immediate(index, out);
    for (int i = 0; i < layout.count; i++) out[i] = layout.defaults[i];
    // In loader order, so that a later loader's attribute wins. A loader
    // whose bytes of this vertex lie in guest memory is read from one range;
    // where they do not, each group is checked on its own.
    for (int s = 0; s < layout.spans; s++) {
        const PicaVtxSpan& span = layout.span[s];
        const int end = span.end < layout.entries ? span.end : layout.entries;
        const u32 address = span.address + index * span.stride;
        const u8* p = guest_mem_range(address, span.bytes);
        if (p && span.floats) {
            for (int e = span.first; e < end; e++) {
                const PicaFetchEntry& f = layout.entry[e];
                std::memcpy(&out[f.attribute], p + (f.address - span.address), sizeof(PicaVec4));
            }
            continue;
        }
        for (int e = span.first; e < end; e++) {
            const PicaFetchEntry& f = layout.entry[e];
            out[f.attribute] = p ? read_group_at(p + (f.address - span.address), f.type, f.components)
                                 : read_group(f.address + index * f.stride, f.type, f.components);
        }
    }
    return layout.count;
}

int pica_vtx_load(u32 index, PicaVec4 out[pica_attr_limit]) {
    PicaVtxLayout layout;
    pica_vtx_layout(&layout);
    return pica_vtx_load_with(layout, index, out);
}

int pica_vtx_fetch_plan(PicaFetchEntry plan[pica_fetch_limit], PicaVec4 defaults[pica_attr_limit]) {
    PicaVtxLayout layout;
    pica_vtx_layout(&layout);
    if (layout.immediate) return -1;
    for (int i = 0; i < layout.count; i++) defaults[i] = layout.defaults[i];
    const int entries = layout.entries < pica_fetch_limit ? layout.entries : pica_fetch_limit;
    for (int e = 0; e < entries; e++) plan[e] = layout.entry[e];
    return entries;
}

void pica_vtx_fetch(const u32* indices, u32 count, PicaVec4* out) {
    PicaVtxLayout layout;
    pica_vtx_layout(&layout);
    const int n = layout.count;
    if (layout.immediate) {
        for (u32 v = 0; v < count; v++) {
            PicaVec4* vertex = out + u64(v) * n;
            for (int i = 0; i < n; i++) vertex[i] = default_attr;
            load_immediate(indices[v], vertex);
        }
        return;
    }
    // The renderers' plan holds the first entries only; later ones keep
    // their defaults.
    if (layout.entries > pica_fetch_limit) layout.entries = pica_fetch_limit;
    for (u32 v = 0; v < count; v++) pica_vtx_load_with(layout, indices[v], out + u64(v) * n);
}

u32 pica_vtx_index(u32 i, int indexed) {
    const u32* r = pica_regs.reg;
    if (!indexed) return i + r[pica_reg_vertex_offset];
    const u32 buffer = pica_pa_to_va(pica_vtx_attr_base() + (r[pica_reg_index_buffer] & 0x0FFFFFFF));
    if (r[pica_reg_index_buffer] >> 31) {
        const u8* p = guest_mem_range(buffer + 2 * i, 2);
        if (!p) return 0;
        u16 k;
        std::memcpy(&k, p, 2);
        return k;
    }
    const u8* p = guest_mem_range(buffer + i, 1);
    return p ? *p : 0;
}

u32 pica_vtx_attr_base() {
    return (pica_regs.reg[pica_reg_attr_base] & 0x1FFFFFFE) * 8;
}
