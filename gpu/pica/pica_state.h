// The PICA's state beside the register file: the shader unit (program,
// operand descriptors, float uniforms), the vertex input (fixed attributes and
// immediate-mode vertices) and the lighting and fog tables; the side effects of
// the register writes that upload them; and the PICA state stream that saves
// and restores all of it with the register file.
#pragma once
#include "gpu/pica/pica_regs.h"
#include "platform/types.h"
#include "state/state_buffer.h"

constexpr u32 pica_program_words = 4096;
constexpr u32 pica_descriptor_words = 128;
constexpr u32 pica_uniform_count = 96;
constexpr u32 pica_fixed_attr_count = 16;  // 12 of them are written by uploads
constexpr u32 pica_fixed_attr_stored = 12;
constexpr u32 pica_imm_vertex_limit = 4096;
constexpr u32 pica_imm_attr_limit = 12;
constexpr u32 pica_light_table_count = 24;
constexpr u32 pica_light_table_size = 256;
constexpr u32 pica_fog_table_size = 128;
// The stream's fixed length; see pica_state.cpp for its layout.
constexpr u64 pica_state_size = 46912;

static_assert(pica_program_words == 0x1000, "the program cursor addresses the program with 12 bits");
static_assert(pica_descriptor_words == 0x80, "the descriptor cursor uses 7 bits");
static_assert(pica_light_table_size == 0x100, "the lighting index uses 8 bits");
static_assert(pica_fog_table_size == 0x80, "the fog index uses 7 bits");

struct PicaShaderUnit {
    u32 program[pica_program_words];
    u32 descriptors[pica_descriptor_words];  // directly after the program: one block
    // Grows with every program or descriptor word written with a new value
    // and every state load (a word written again unchanged leaves it):
    // renderers compare it to know when the program changed.
    u32 generation;
    PicaVec4 uniforms[pica_uniform_count];  // c0-c95
    u32 program_cursor;                     // low 12 bits used
    u32 descriptor_cursor;                  // low 7 bits used
    u32 uniform_index;
    u32 uniform_words;  // words of the vector being uploaded so far
    u32 uniform_pending[4];
};

struct PicaVertexInput {
    PicaVec4 fixed[pica_fixed_attr_count];
    u32 fixed_index;  // 0-14 a fixed attribute, 15 immediate-mode vertex data
    u32 fixed_words;
    u32 fixed_pending[3];
    PicaVec4 imm[pica_imm_vertex_limit][pica_imm_attr_limit];
    u32 imm_attr;   // the next attribute of the vertex being written
    u32 imm_count;  // complete vertices waiting for their draw
    // Set only while an immediate-mode draw runs; the vertex loader reads it.
    int imm_draw;
};

struct PicaTables {
    u32 lighting[pica_light_table_count][pica_light_table_size];
    u32 fog[pica_fog_table_size];
    u32 lighting_index;  // low 8 bits used
    u32 lighting_table;  // 0-31; tables above 23 store nothing
    u32 fog_index;       // low 7 bits used
    // Grows with every table word written with a new value and every state
    // load.
    u32 generation;
};

extern PicaShaderUnit pica_shader;
extern PicaVertexInput pica_input;
extern PicaTables pica_tables;

// The side effect of one register write, after the merged value is stored:
// registers 0x0E6, 0x0E8-0x0EF, 0x1C5-0x1CF and 0x232 up. Others do nothing.
void pica_reg_effects(u32 reg, u32 value);

// Draws the pending immediate-mode vertices, if any, as one consecutive draw.
void pica_flush_immediate();

// Appends the PICA state stream (pica_state_size bytes).
void pica_state_write(StateBuffer* out);
// Reads a stream back into the live state. The shader and table generations
// grow by one and no immediate-mode vertex is left pending. A damaged stream
// leaves every upload cursor within its table.
void pica_state_read(StateReader* in);
