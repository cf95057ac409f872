// The PICA200's register file, its physical addresses and the number formats
// its registers and uploads hold.
#pragma once
#include "platform/types.h"

constexpr u32 pica_reg_count = 768;  // ids 0x000 to 0x2FF

// The register file, indexed by the PICA register id; zero at start. Only the
// register writes (and a state load) change it; the vertex pipeline, the
// renderers and the game view read it in place on the thread that runs the
// command lists.
struct PicaRegs {
    u32 reg[pica_reg_count];
};
extern PicaRegs pica_regs;

// The register ids that the command processor and the vertex pipeline give a
// meaning of their own; every other id is only stored.
enum : u32 {
    pica_reg_viewport_half_w = 0x041,  // float24
    pica_reg_viewport_half_h = 0x043,  // float24
    pica_reg_output_count = 0x04F,
    pica_reg_output_map = 0x050,  // 0x050-0x056
    pica_reg_tex_enable = 0x080,
    pica_reg_proc_tex_first = 0x0A8,
    pica_reg_proc_tex_last = 0x0B7,
    pica_reg_fog_mode = 0x0E0,
    pica_reg_fog_colour = 0x0E1,
    pica_reg_fog_index = 0x0E6,
    pica_reg_fog_data_first = 0x0E8,
    pica_reg_fog_data_last = 0x0EF,
    pica_reg_stencil_test = 0x105,
    pica_reg_stencil_op = 0x106,
    pica_reg_depth_colour_mask = 0x107,
    pica_reg_depth_format = 0x116,
    pica_reg_colour_format = 0x117,
    pica_reg_depth_buffer = 0x11C,
    pica_reg_colour_buffer = 0x11D,
    pica_reg_fb_size = 0x11E,
    pica_reg_light_index = 0x1C5,
    pica_reg_light_first = 0x1C5,
    pica_reg_light_data_first = 0x1C8,
    pica_reg_light_last = 0x1CF,
    pica_reg_attr_base = 0x200,
    pica_reg_attr_format_low = 0x201,
    pica_reg_attr_format_high = 0x202,
    pica_reg_loader_first = 0x203,  // three words for each of the 12 loaders
    pica_reg_index_buffer = 0x227,
    pica_reg_vertex_count = 0x228,
    pica_reg_vertex_offset = 0x22A,
    pica_reg_draw_arrays = 0x22E,
    pica_reg_draw_elements = 0x22F,
    pica_reg_fixed_index = 0x232,
    pica_reg_fixed_data_first = 0x233,
    pica_reg_fixed_data_last = 0x235,
    pica_reg_cmdbuf_size0 = 0x238,  // and 0x239 for channel 1
    pica_reg_cmdbuf_addr0 = 0x23A,  // and 0x23B
    pica_reg_cmdbuf_jump0 = 0x23C,  // and 0x23D
    pica_reg_imm_attr_count = 0x242,
    pica_reg_imm_draw = 0x245,
    pica_reg_topology = 0x25E,
    pica_reg_bool_uniforms = 0x2B0,
    pica_reg_int_uniforms = 0x2B1,  // 0x2B1-0x2B4
    pica_reg_vs_entry = 0x2BA,
    pica_reg_vs_input_map_low = 0x2BB,
    pica_reg_vs_input_map_high = 0x2BC,
    pica_reg_vs_output_mask = 0x2BD,
    pica_reg_uniform_index = 0x2C0,
    pica_reg_uniform_data_first = 0x2C1,
    pica_reg_uniform_data_last = 0x2C8,
    pica_reg_program_cursor = 0x2CB,
    pica_reg_program_data_first = 0x2CC,
    pica_reg_program_data_last = 0x2D3,
    pica_reg_descriptor_cursor = 0x2D5,
    pica_reg_descriptor_data_first = 0x2D6,
    pica_reg_descriptor_data_last = 0x2DD,
};

// Four floats: a shader register, a uniform, a vertex attribute.
struct PicaVec4 {
    f32 c[4];  // x, y, z, w
};
static_assert(sizeof(PicaVec4) == 16, "uniforms and attributes are stored as 16 bytes");

// A PICA physical address as a guest address: VRAM and the runtime's areas
// behind it ([0x18000000, 0x18E20000) at + 0x07000000) and FCRAM
// ([0x20000000, 0x28000000) at - 0x0C000000); 0 for anything else.
u32 pica_pa_to_va(u32 pa);

// The PICA number formats as IEEE singles, exactly. float24 is 1.7.16 and
// float20 1.7.12 with bias 63, float16 1.5.10 with bias 15. All bits below the
// sign 0 give a zero of that sign; an all-ones exponent gives infinity or NaN;
// there are no denormals (a zero exponent is the smallest normal one). Bits
// above the format's width are ignored.
f32 pica_f24_to_f32(u32 bits);
f32 pica_f20_to_f32(u32 bits);
f32 pica_f16_to_f32(u32 bits);
// A single as float24: exponents below 65 give a signed zero, above 190 a
// signed infinity; the mantissa is truncated to its 16 highest bits.
u32 pica_f32_to_f24(f32 f);

// Prints one line of the PICA's to standard error (the text carries its own
// prefix and line end).
void pica_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// VXN_SW_SAMPLE (reports of NaN uniform words and NaN vertices), read once at
// first use; tests make it be read again with pica_sw_sample_forget.
bool pica_sw_sample();
void pica_sw_sample_forget();

// Three words of packed float24 (in upload order, most significant value
// first: w, z, y, x) as the vector (x, y, z, w).
PicaVec4 pica_unpack_f24x4(const u32 words[3]);
