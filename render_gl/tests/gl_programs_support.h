// What the tests of the renderer's programs share, on llvmpipe through the
// surfaceless EGL contexts: the renderer started once in the test process
// (cache files off), the Draw and VsDraw blocks filled from the register
// file, the shader unit and the tables as a draw fills them, one draw of a
// program into a 64 x 64 RGBA8 target read back upright, and one vertex of
// the interpreter captured through transform feedback.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/pica/pica_regs.h"
#include "gpu/pica/pica_vs.h"
#include "render_gl/blocks.h"

namespace gl_programs {

constexpr unsigned size = 64;

// Starts the renderer the first time (contexts, host, pica_gl_init): true
// when it runs; otherwise why says what is missing.
bool start(std::string* why);

// The blocks of the registers, tables and shader unit as they are.
PicaGlDrawBlock draw_block();
// For a program of attributes per vertex, its first at texel first.
PicaGlVsDrawBlock vs_block(u32 attributes, u32 first = 0);

// The program of the generic pass-through or interpreter (normal or no
// depth write) and the specialised one of the current registers (waiting
// for the compile worker; 0 when it failed).
u32 generic_program(bool interpreter, bool no_depth_write = false);
u32 specialised_program(bool interpreter, bool no_depth_write = false);
// The pass-through vertex shader with the fragment program built under the
// header of these constants (null: generic) and extra defines.
u32 program_with(const u32* constants, const char* defines);

// A texture unit's picture (RGBA words, R lowest, row 0 at t = 0), nearest
// filtering, clamped at the edges.
void set_texture(u32 unit, u32 width, u32 height, const std::vector<u32>& rgba);
void clear_textures();

// Draws a triangle list of CPU-shaded vertices (or, with vertices empty,
// count GPU-shaded vertices whose attributes are given) into a target
// cleared to clear (R lowest) and gives the picture upright (row 0 the top),
// one R-lowest word a pixel. The blocks are filled from the registers unless
// given.
struct DrawInput {
    std::vector<PicaVertex> vertices;
    std::vector<PicaVec4> attributes;
    u32 count = 0;
    u32 per_vertex = 0;  // attributes of each GPU-shaded vertex
    u32 first = 0;       // where they start (16-byte texels)
    const PicaGlDrawBlock* draw = nullptr;
    const PicaGlVsDrawBlock* vs = nullptr;
};
std::vector<u32> draw(u32 program, const DrawInput& input, u32 clear);
// The same for CPU-shaded vertices.
std::vector<u32> draw(u32 program, const std::vector<PicaVertex>& vertices, u32 clear);
// Deletes a program of program_with.
void delete_program(u32 program);

// Vertex 0 of the current program run by the interpreter shader, as a
// processed vertex (its z as the PICA's, undoing the clip-depth mapping).
PicaVertex interpret(u32 attributes, const std::vector<PicaVec4>& inputs);

// The largest difference of one channel between two R-lowest words.
int channel_diff(u32 a, u32 b);

}  // namespace gl_programs

// Skips the test where the renderer cannot start here.
#define GL_PROGRAMS_STARTED()                                 \
    do {                                                      \
        std::string why_;                                     \
        if (!gl_programs::start(&why_)) GTEST_SKIP() << why_; \
    } while (0)
