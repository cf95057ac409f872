/*
 * Carries out what a register write does beyond being stored: cursor registers set a position, and
 * data registers write a word there and move it on. Fixed attributes and uniforms first gather in
 * a small pending array until a whole vector is there, and are then unpacked. Attributes sent
 * under index 15 build immediate-mode vertices, which go to the draw front end through pica_calls.
 * The uniform mode and the attribute count are read from pica_regs, so a register must be stored
 * before its effect runs. Saving and loading walk one shared field list.
 */
#include "gpu/pica/pica_state.h"

#include <bit>
#include <cstddef>

#include "gpu/pica/pica_list.h"

PicaShaderUnit pica_shader;
PicaVertexInput pica_input;
PicaTables pica_tables;

namespace {

constexpr int nan_uniform_line_limit = 6;

int g_nan_uniform_lines = 0;

// The flag is set just around the draw call, and the count is cleared only afterwards, as the
// vertices are still waiting in imm while the draw runs.
void immediate_draw() {
    pica_input.imm_draw = 1;
    pica_calls().draw(0);
    pica_input.imm_draw = 0;
    pica_input.imm_count = 0;
}

// The third word of a fixed-attribute upload: a fixed attribute, or the next
// attribute of the immediate-mode vertex being written.
void fixed_vector_done() {
    PicaVertexInput& in = pica_input;
    in.fixed_words = 0;
    const PicaVec4 v = pica_unpack_f24x4(in.fixed_pending);
    // Indices 12 to 14 store nothing but still advance, so uploads running on past 14 reach 15 and
    // become immediate-mode data.
    if (in.fixed_index < 15) {
        if (in.fixed_index < pica_fixed_attr_stored) in.fixed[in.fixed_index] = v;
        in.fixed_index++;
        return;
    }
    const u32 d = in.imm_attr;
    if (d < pica_imm_attr_limit) in.imm[in.imm_count][d] = v;
    // The register holds the attribute count less one: with 2 in it, attributes 0 and 1 move on
    // and attribute 2 (3 > 2) completes the vertex. Attributes from 12 up are counted but not
    // stored.
    if (d + 1 > (pica_regs.reg[pica_reg_imm_attr_count] & 0xF)) {
        in.imm_attr = 0;
        // Drawing at once when the buffer is full keeps imm_count below the limit, so the store
        // above stays in bounds.
        if (++in.imm_count == pica_imm_vertex_limit) immediate_draw();
    } else {
        in.imm_attr = d + 1;
    }
}

void uniform_word(u32 reg, u32 value) {
    PicaShaderUnit& s = pica_shader;
    const u32 mode = pica_regs.reg[pica_reg_uniform_index];
    const bool float32 = mode >> 31;
    if (float32 && (value & 0x7F800000) == 0x7F800000 && pica_sw_sample() &&
        g_nan_uniform_lines < nan_uniform_line_limit) {
        g_nan_uniform_lines++;
        pica_printf("sw: NaN uniform word %08x idx=%u n=%u mode=%08x reg=%03x\n", value, s.uniform_index,
                    s.uniform_words, mode, reg);
    }
    // The counter stays within the four pending words: a vector completes at
    // three words (float24) or four (float32), whichever mode holds now.
    s.uniform_pending[s.uniform_words++] = value;
    if (s.uniform_words < (float32 ? 4u : 3u)) return;
    // An index of 96 or more drops the vector, yet the counter and the index move on as for a
    // stored one.
    if (s.uniform_index < pica_uniform_count) {
        PicaVec4& c = s.uniforms[s.uniform_index];
        if (float32) {
            // Words arrive w first, so pending word 3 is x and word 0 is w.
            for (int i = 0; i < 4; i++) c.c[i] = std::bit_cast<f32>(s.uniform_pending[3 - i]);
        } else {
            c = pica_unpack_f24x4(s.uniform_pending);
        }
    }
    s.uniform_words = 0;
    s.uniform_index++;
}

// The stream in its fixed order. Reading and writing walk the same list, so
// that the two cannot drift apart.
template <typename Field>
void stream_fields(Field&& field) {
    static_assert(offsetof(PicaShaderUnit, descriptors) == sizeof pica_shader.program, "one block");
    field(pica_regs.reg, sizeof pica_regs.reg);
    field(pica_shader.program, sizeof pica_shader.program + sizeof pica_shader.descriptors);
    field(&pica_shader.program_cursor, 4);
    field(&pica_shader.descriptor_cursor, 4);
    field(pica_shader.uniforms, sizeof pica_shader.uniforms);
    field(&pica_shader.uniform_index, 4);
    field(pica_shader.uniform_pending, sizeof pica_shader.uniform_pending);
    field(&pica_shader.uniform_words, 4);
    field(pica_input.fixed, sizeof pica_input.fixed);
    field(&pica_input.fixed_index, 4);
    field(pica_input.fixed_pending, sizeof pica_input.fixed_pending);
    field(&pica_input.fixed_words, 4);
    field(pica_tables.lighting, sizeof pica_tables.lighting);
    field(pica_tables.fog, sizeof pica_tables.fog);
    field(&pica_tables.lighting_index, 4);
    field(&pica_tables.lighting_table, 4);
    field(&pica_tables.fog_index, 4);
}

static_assert(sizeof pica_regs.reg + sizeof pica_shader.program + sizeof pica_shader.descriptors + 4 + 4 +
                      sizeof pica_shader.uniforms + 4 + sizeof pica_shader.uniform_pending + 4 +
                      sizeof pica_input.fixed + 4 + sizeof pica_input.fixed_pending + 4 + sizeof pica_tables.lighting +
                      sizeof pica_tables.fog + 4 + 4 + 4 ==
                  pica_state_size,
              "the stream's fields add up to its fixed length");

}  // namespace

void pica_reg_effects(u32 reg, u32 value) {
    PicaShaderUnit& s = pica_shader;
    PicaTables& t = pica_tables;
    switch (reg) {
    case pica_reg_fog_index: t.fog_index = value & 0x7F; return;
    case pica_reg_light_index:
        // For example 0x0312 selects table 3, entry 0x12.
        t.lighting_index = value & 0xFF;
        t.lighting_table = value >> 8 & 0x1F;
        return;
    case pica_reg_fixed_index:
        pica_input.fixed_words = 0;
        pica_input.fixed_index = value & 0xF;
        // Starts the unfinished vertex again at its first attribute; complete vertices keep
        // waiting.
        if (pica_input.fixed_index == 15) pica_input.imm_attr = 0;
        return;
    case pica_reg_imm_draw:
        if ((value & 1) && pica_input.imm_count) immediate_draw();
        return;
    case pica_reg_uniform_index:
        s.uniform_index = value & 0xFF;
        // Words of an incomplete vector are dropped, so the next data word begins a new one.
        s.uniform_words = 0;
        return;
    case pica_reg_program_cursor: s.program_cursor = value & 0xFFF; return;
    case pica_reg_descriptor_cursor: s.descriptor_cursor = value & 0x7F; return;
    default: break;
    }
    if (reg >= pica_reg_fog_data_first && reg <= pica_reg_fog_data_last) {
        u32& w = t.fog[t.fog_index & 0x7F];
        if (w != value) t.generation++;
        w = value;
        t.fog_index++;
    } else if (reg >= pica_reg_light_data_first && reg <= pica_reg_light_last) {
        // The index advances even when the table number is too high to store.
        if (t.lighting_table < pica_light_table_count) {
            u32& w = t.lighting[t.lighting_table][t.lighting_index & 0xFF];
            if (w != value) t.generation++;
            w = value;
        }
        t.lighting_index++;
    } else if (reg >= pica_reg_fixed_data_first && reg <= pica_reg_fixed_data_last) {
        // The word's place comes from the counter, not from the register.
        pica_input.fixed_pending[pica_input.fixed_words++] = value;
        // fixed_vector_done sets the counter back to 0, which keeps the store above within its
        // three words.
        if (pica_input.fixed_words == 3) fixed_vector_done();
    } else if (reg >= pica_reg_uniform_data_first && reg <= pica_reg_uniform_data_last) {
        uniform_word(reg, value);
    } else if (reg >= pica_reg_program_data_first && reg <= pica_reg_program_data_last) {
        u32& w = s.program[s.program_cursor & 0xFFF];
        if (w != value) s.generation++;
        w = value;
        s.program_cursor++;
    } else if (reg >= pica_reg_descriptor_data_first && reg <= pica_reg_descriptor_data_last) {
        u32& w = s.descriptors[s.descriptor_cursor & 0x7F];
        if (w != value) s.generation++;
        w = value;
        s.descriptor_cursor++;
    }
}

void pica_flush_immediate() {
    if (pica_input.imm_count) immediate_draw();
}

void pica_state_write(StateBuffer* out) {
    stream_fields([out](const void* p, u64 n) { state_buf_append(out, p, n); });
}

void pica_state_read(StateReader* in) {
    stream_fields([in](void* p, u64 n) { state_read(in, p, n); });
    // The upload counters index small arrays: a damaged stream must not
    // carry one past them. A sound one holds them within range already.
    if (pica_shader.uniform_words > 3) pica_shader.uniform_words = 0;
    // Two is the most that can be pending here, since the third word completes a vector; a float32
    // uniform can wait with three.
    if (pica_input.fixed_words > 2) pica_input.fixed_words = 0;
    pica_input.fixed_index &= 0xF;
    // The load bypassed the comparisons that count changes, so both generations are moved on here.
    pica_shader.generation++;
    pica_tables.generation++;
    // Immediate-mode vertices are not part of the stream; any left from before the load could be
    // drawn with the restored registers.
    pica_input.imm_count = 0;
}
