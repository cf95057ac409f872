// The vertex loader: one vertex's input attributes from the twelve attribute
// loaders in guest memory, the fixed attributes or the immediate-mode
// vertices; the index buffer; and a fetch plan for renderers that shade on
// the GPU. It reads only the register file, the vertex input and guest
// memory (every read through guest_mem_range, addresses computed in 32 bits),
// so any number of threads may call it during a draw.
#pragma once
#include "gpu/pica/pica_regs.h"
#include "platform/types.h"

constexpr int pica_attr_limit = 16;    // input attributes of a vertex
constexpr int pica_loader_count = 12;  // attribute loaders
constexpr int pica_fetch_limit = 48;   // entries of a fetch plan

// One component group of a fetch plan: its guest address in vertex 0.
struct PicaFetchEntry {
    u32 address;
    u32 stride;     // bytes from one vertex to the next
    u8 type;        // 0 signed byte, 1 unsigned byte, 2 signed 16-bit, 3 float32
    u8 components;  // 1-4
    u8 attribute;
    u8 loader;
};
static_assert(sizeof(PicaFetchEntry) == 12, "a plan entry has no padding");

// The number of input attributes: register 0x242 bits 0-3 plus 1 in immediate
// mode, else register 0x202 bits 28-31 plus 1.
int pica_vtx_attr_count();

// The physical address the attribute buffers and the index buffer are taken
// relative to: register 0x200 in 8-byte units, its top three bits and bit 0
// not part of the address.
u32 pica_vtx_attr_base();

// The input attributes of vertex index: out[0 .. count - 1], the count
// returned (at most 12 in immediate mode).
int pica_vtx_load(u32 index, PicaVec4 out[pica_attr_limit]);

// The registers' attribute layout decoded once, for loading many vertices of
// a draw: every component group of every loader in loader order (none
// dropped), with the attribute count and the defaults.
constexpr int pica_layout_limit = pica_loader_count * 12;
// The entries [first, end) of one loader, and the bytes of vertex 0 that they
// span: one range check of guest memory serves all of them.
struct PicaVtxSpan {
    u32 address;
    u32 stride;
    u32 bytes;
    u16 first, end;
    bool floats;  // every group four float32 values, the usual case
};
struct PicaVtxLayout {
    bool immediate;  // the immediate-mode vertices
    int count;       // pica_vtx_attr_count()
    int entries;
    int spans;
    PicaVec4 defaults[pica_attr_limit];
    PicaFetchEntry entry[pica_layout_limit];
    PicaVtxSpan span[pica_loader_count];
};
void pica_vtx_layout(PicaVtxLayout* out);
// The same as pica_vtx_load, through a layout made for the current draw.
int pica_vtx_load_with(const PicaVtxLayout& layout, u32 index, PicaVec4 out[pica_attr_limit]);

// The fetch plan and the attributes' defaults (the fixed ones, else
// (0, 0, 0, 1)): the number of entries, or -1 in immediate mode.
int pica_vtx_fetch_plan(PicaFetchEntry plan[pica_fetch_limit], PicaVec4 defaults[pica_attr_limit]);

// The attributes of each listed vertex, pica_vtx_attr_count() vectors a
// vertex, one vertex after another.
void pica_vtx_fetch(const u32* indices, u32 count, PicaVec4* out);

// The vertex to fetch for element i of the current draw: for an indexed draw
// the u8 or u16 index buffer entry (register 0x227 bit 31 chooses 16 bits),
// else i plus the draw's vertex offset (register 0x22A), wrapping in 32 bits.
// An index entry beyond the top of guest memory reads as 0.
u32 pica_vtx_index(u32 i, int indexed);
