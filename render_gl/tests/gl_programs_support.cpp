/*
 * Builds shader inputs from the global register file, tables and shader unit, runs one program on
 * them and hands the result back as plain words or floats. start has to succeed first, since it
 * creates the GL objects in o and loads the entry points in x that the rest relies on. draw and
 * interpret both go through upload, which refills the uniform blocks and table buffers and rebinds
 * the texture units, so a change to the registers or tables reaches the next call. draw then reads
 * pixels back from a framebuffer, while interpret reads a vertex from a transform feedback buffer.
 */
#include "gl_programs_support.h"

#include <EGL/egl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "egl_contexts.h"
#include "gpu/pica/pica_state.h"
#include "platform/system.h"
#include "render_gl/fragment_constants.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"

using namespace pglfn;

namespace gl_programs {

namespace {

// Entry points the renderer does not use yet.
struct Extra {
    PFNGLBUFFERSUBDATAPROC buffer_sub_data;
    PFNGLGETBUFFERSUBDATAPROC get_buffer_sub_data;
    PFNGLBINDBUFFERBASEPROC bind_buffer_base;
    PFNGLTRANSFORMFEEDBACKVARYINGSPROC feedback_varyings;
    PFNGLBEGINTRANSFORMFEEDBACKPROC begin_feedback;
    PFNGLENDTRANSFORMFEEDBACKPROC end_feedback;
    PFNGLCLEARCOLORPROC clear_colour;
    PFNGLCLEARPROC clear;
};
// Null until make_objects loads them, so nothing may call through x before start has returned
// true.
Extra x{};

struct Objects {
    // tried latches on the first start, whatever its outcome, so a failed start is not attempted
    // again and later callers get the same ok and why.
    bool tried = false, ok = false;
    std::string why;
    GLuint fbo = 0, target = 0, ubo[2] = {}, feedback = 0, capture = 0;
    GLuint textures[3] = {};
};
Objects o;

template <typename F>
F get(const char* name) {
    return reinterpret_cast<F>(eglGetProcAddress(name));
}

void put(f32* at, f32 v) {
    *at = v;
}

// A 13-bit two's complement field scaled by 1/2047. The left shift moves bit 12 into the sign bit
// and the arithmetic right shift copies it down: 0x07FF gives 1.0, 0x1FFF gives -1/2047.
f32 s13(u32 bits) {
    return f32(i32(bits << 19) >> 19) / 2047.0f;
}

bool make_objects() {
    x.buffer_sub_data = get<PFNGLBUFFERSUBDATAPROC>("glBufferSubData");
    x.get_buffer_sub_data = get<PFNGLGETBUFFERSUBDATAPROC>("glGetBufferSubData");
    x.bind_buffer_base = get<PFNGLBINDBUFFERBASEPROC>("glBindBufferBase");
    x.feedback_varyings = get<PFNGLTRANSFORMFEEDBACKVARYINGSPROC>("glTransformFeedbackVaryings");
    x.begin_feedback = get<PFNGLBEGINTRANSFORMFEEDBACKPROC>("glBeginTransformFeedback");
    x.end_feedback = get<PFNGLENDTRANSFORMFEEDBACKPROC>("glEndTransformFeedback");
    x.clear_colour = get<PFNGLCLEARCOLORPROC>("glClearColor");
    x.clear = get<PFNGLCLEARPROC>("glClear");
    if (!x.buffer_sub_data || !x.get_buffer_sub_data || !x.bind_buffer_base || !x.feedback_varyings ||
        !x.begin_feedback || !x.end_feedback || !x.clear_colour || !x.clear) {
        o.why = "an entry point the tests use is missing";
        return false;
    }
    glGenTextures(1, &o.target);
    glBindTexture(GL_TEXTURE_2D, o.target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &o.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, o.target, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        o.why = "the test target is not complete";
        return false;
    }
    glGenBuffers(2, o.ubo);
    glGenBuffers(1, &o.feedback);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, o.feedback);
    // Storage for one captured vertex of 22 floats: position 4, colour 4, two coordinate pairs 4,
    // the third pair with w 3, quaternion 4, view 3. interpret only updates and reads this
    // storage, so a change to the varyings must change the 22 here and the offsets there.
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 22 * 4, nullptr, GL_STREAM_READ);
    // The interpreter shader as start-up compiled it, its varyings captured.
    o.capture = glCreateProgram();
    // Only a vertex shader is attached, which is enough because interpret discards rasterisation.
    glAttachShader(o.capture, pgl.vert_interp);
    const char* names[6] = {"gl_Position", "v_col", "v_uv01", "v_uv2tw", "v_quat", "v_view"};
    // Must come before the link, as the varyings to capture take effect only when a program is
    // linked. Interleaved mode packs them in the order of names, which is the order interpret
    // unpacks.
    x.feedback_varyings(o.capture, 6, names, GL_INTERLEAVED_ATTRIBS);
    glLinkProgram(o.capture);
    GLint linked = 0;
    glGetProgramiv(o.capture, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[1024] = {};
        glGetProgramInfoLog(o.capture, sizeof log, nullptr, log);
        o.why = std::string("the capture program did not link: ") + log;
        return false;
    }
    pica_gl_bind_program_slots(o.capture);
    glGenTextures(3, o.textures);
    clear_textures();
    return glGetError() == GL_NO_ERROR;
}

// Units 0 to 2 hold the pictures and 3 to 6 the buffer textures. It runs on each upload, which
// also restores what set_texture unbinds. Unit 0 is left active, so a later set_texture disturbs
// that unit's binding alone.
void bind_units() {
    for (u32 u = 0; u < 3; u++) {
        glActiveTexture(GL_TEXTURE0 + u);
        glBindTexture(GL_TEXTURE_2D, o.textures[u]);
    }
    const GLuint buffers[4] = {pgl.lut_tex, pgl.prog_tex, pgl.attr_tex, pgl.raw_tex};
    for (u32 u = 0; u < 4; u++) {
        glActiveTexture(GL_TEXTURE3 + u);
        glBindTexture(GL_TEXTURE_BUFFER, buffers[u]);
    }
    glActiveTexture(GL_TEXTURE0);
}

// The tables, program words and blocks of a draw.
void upload(const PicaGlDrawBlock& d, const PicaGlVsDrawBlock& v) {
    glBindBuffer(GL_UNIFORM_BUFFER, o.ubo[0]);
    glBufferData(GL_UNIFORM_BUFFER, sizeof d, &d, GL_STREAM_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, o.ubo[1]);
    glBufferData(GL_UNIFORM_BUFFER, sizeof v, &v, GL_STREAM_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    // Binding points 0 and 1 carry the draw block and the vertex block. glBindBufferBase sets the
    // indexed binding, which is the one a program's uniform blocks read.
    x.bind_buffer_base(GL_UNIFORM_BUFFER, 0, o.ubo[0]);
    x.bind_buffer_base(GL_UNIFORM_BUFFER, 1, o.ubo[1]);
    glBindBuffer(GL_TEXTURE_BUFFER, pgl.lut_buffer);
    x.buffer_sub_data(GL_TEXTURE_BUFFER, 0, 0x6000, pica_tables.lighting);
    // Fog follows the lighting tables in the same buffer: 0x200 bytes are its 128 words, starting
    // at byte 0x6000.
    x.buffer_sub_data(GL_TEXTURE_BUFFER, 0x6000, 0x200, pica_tables.fog);
    glBindBuffer(GL_TEXTURE_BUFFER, pgl.prog_buffer);
    x.buffer_sub_data(GL_TEXTURE_BUFFER, 0, 4096 * 4, pica_shader.program);
    // The 128 descriptor words sit straight after the 4096 program words, so the first of them is
    // word 4096 of the buffer.
    x.buffer_sub_data(GL_TEXTURE_BUFFER, 4096 * 4, 128 * 4, pica_shader.descriptors);
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
    bind_units();
}

// Bytes at the start of the draw-data buffer.
void put_draw_data(const void* data, size_t bytes) {
    if (!bytes) return;
    // With a mapped buffer the bytes go straight through the pointer; otherwise they are sent with
    // an ordinary buffer update.
    if (pgl.draw_map) {
        std::memcpy(pgl.draw_map, data, bytes);
    } else {
        glBindBuffer(GL_ARRAY_BUFFER, pgl.draw_buffer);
        x.buffer_sub_data(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
}

// Asks for the program until it is ready, sleeping 1 ms between tries, so it gives up after 60000
// tries, a minute or more. A state of -1 on the entry with this kind and key ends the wait early.
// Both endings return 0, which callers must check for.
u32 settle(u32 kind, u64 key, u32 no_depth_write, const u32* constants) {
    for (int i = 0; i < 60000; i++) {
        if (const u32 p = pica_gl_program_get(kind, key, no_depth_write, constants)) return p;
        for (int n = 0; n < pica_gl_program_count(); n++) {
            const PicaGlProgram* p = pica_gl_program_at(n);
            if (p->vertex_kind == kind && p->fragment_key == key && p->state.load() == -1) return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

}  // namespace

bool start(std::string* why) {
    if (!o.tried) {
        o.tried = true;
        // Both variables are set before the contexts are made, because Mesa and EGL read them
        // while starting up.
        plat::env_set("MESA_SHADER_CACHE_DISABLE", "true");
        plat::env_set("EGL_PLATFORM", "surfaceless");
        if (egl_contexts_make() != 0) {
            o.why = "no surfaceless EGL context here";
        } else {
            pica_gl_set_host(egl_contexts_host());
            if (pica_gl_init() != 0) {
                o.why = "the renderer did not start";
            } else if (!pgl.vert_interp) {
                o.why = "no interpreter shader";
            } else {
                o.ok = make_objects();
            }
        }
    }
    // why is written only on failure and may be null.
    if (!o.ok && why) *why = o.why;
    return o.ok;
}

PicaGlDrawBlock draw_block() {
    PicaGlDrawBlock b{};
    std::memcpy(b.r, &pica_regs.reg[0x040], sizeof b.r);
    // Each light has 16 registers from 0x140, so light 2 starts at 0x160. Positions are packed as
    // two half floats in a word, x low and y high, with z in the next. Components not assigned
    // here stay zero from the initialiser.
    for (u32 i = 0; i < 8; i++) {
        const u32* l = &pica_regs.reg[0x140 + 0x10 * i];
        put(&b.lpos[i][0], pica_f16_to_f32(l[4] & 0xFFFF));
        put(&b.lpos[i][1], pica_f16_to_f32(l[4] >> 16));
        put(&b.lpos[i][2], pica_f16_to_f32(l[5] & 0xFFFF));
        put(&b.lspot[i][0], s13(l[6] & 0x1FFF));
        put(&b.lspot[i][1], s13((l[6] >> 16) & 0x1FFF));
        put(&b.lspot[i][2], s13(l[7] & 0x1FFF));
        put(&b.latt[i][0], pica_f20_to_f32(l[0xA]));
        put(&b.latt[i][1], pica_f20_to_f32(l[0xB]));
    }
    b.misc[0] = pica_f24_to_f32(pica_regs.reg[0x04D]);
    b.misc[1] = pica_f24_to_f32(pica_regs.reg[0x04E]);
    return b;
}

PicaGlVsDrawBlock vs_block(u32 attributes, u32 first) {
    PicaGlVsDrawBlock b{};
    std::memcpy(b.c, pica_shader.uniforms, sizeof b.c);
    const u32* r = pica_regs.reg;
    b.ib[0] = r[pica_reg_bool_uniforms];
    b.ib[1] = r[pica_reg_vs_entry] & 0xFFFF;
    b.ib[2] = r[pica_reg_vs_output_mask];
    b.ib[3] = r[pica_reg_output_count];
    for (int i = 0; i < 4; i++) b.iu[i] = r[pica_reg_int_uniforms + i];
    b.perm[0] = r[pica_reg_vs_input_map_low];
    b.perm[1] = r[pica_reg_vs_input_map_high];
    b.perm[2] = attributes;
    b.perm[3] = first;
    // Packs the seven output map registers four to a vector: k = 5 lands in omap[1][1]. The eighth
    // slot stays zero.
    for (int k = 0; k < 7; k++) b.omap[k >> 2][k & 3] = r[pica_reg_output_map + k];
    b.xf[0] = b.xf[1] = 1;
    return b;
}

u32 generic_program(bool interpreter, bool no_depth_write) {
    // The flag doubles as the array index, 0 for normal and 1 for no depth write. These programs
    // belong to the renderer and must not be passed to delete_program.
    return interpreter ? pgl.prog_interp[no_depth_write] : pgl.prog_pass[no_depth_write];
}

u32 specialised_program(bool interpreter, bool no_depth_write) {
    u32 c[pica_gl_spec_count];
    pica_gl_spec_constants(pica_regs.reg, c);
    // The key and the constants come from the same snapshot of the registers, so set the registers
    // up before calling. A later register change needs another call to get its program.
    return settle(interpreter ? 1 : 0, pica_gl_fragment_key(no_depth_write, c), no_depth_write, c);
}

u32 program_with(const u32* constants, const char* defines) {
    char header[2048];
    pica_gl_spec_header(header, 0, constants);
    // The defines go on a line of their own after the header.
    const std::string h = std::string(header) + "\n" + defines;
    const u32 f = pgl.host.compile_shader("test", GL_FRAGMENT_SHADER, h.c_str(), pica_gl_fragment_source());
    if (!f) return 0;
    const u32 p = pgl.host.program_from_shaders("test", pgl.vert_pass, f);
    // The shader name is dropped whether or not the link worked; GL keeps an attached shader alive
    // until its program is deleted. The vertex shader is the renderer's shared one and stays.
    glDeleteShader(f);
    if (p) pica_gl_bind_program_slots(p);
    return p;
}

void set_texture(u32 unit, u32 width, u32 height, const std::vector<u32>& rgba) {
    glBindTexture(GL_TEXTURE_2D, o.textures[unit]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
    // The default minifying filter wants mipmaps, and with only level 0 loaded the texture would
    // be incomplete and not sample its texels.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void clear_textures() {
    const std::vector<u32> white(64, 0xFFFFFFFF);
    for (u32 u = 0; u < 3; u++) set_texture(u, 8, 8, white);
}

std::vector<u32> draw(u32 program, const DrawInput& in, u32 clear) {
    std::vector<u32> out;
    if (!program) {
        ADD_FAILURE() << "no program";
        return out;
    }
    const PicaGlDrawBlock d = in.draw ? *in.draw : draw_block();
    const PicaGlVsDrawBlock v = in.vs ? *in.vs : vs_block(in.per_vertex, in.first);
    upload(d, v);
    if (in.vertices.empty()) {
        // Zero texels pad the front so that the attributes begin at texel first, where vs_block
        // points the shader: with first = 2 they start at byte 32. If the caller supplies its own
        // vertex block, its start must agree with in.first.
        std::vector<PicaVec4> texels(in.first, PicaVec4{});
        texels.insert(texels.end(), in.attributes.begin(), in.attributes.end());
        put_draw_data(texels.data(), texels.size() * sizeof(PicaVec4));
    } else {
        put_draw_data(in.vertices.data(), in.vertices.size() * sizeof(PicaVertex));
    }
    glBindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    glViewport(0, 0, size, size);
    // Fixed-function stages are switched off so that the pixels are the fragment program's own
    // output, whatever state an earlier caller left.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    // Dividing each byte by 255 lets the RGBA8 target store the same byte again, so untouched
    // pixels compare equal to clear.
    x.clear_colour(f32(clear & 0xFF) / 255, f32((clear >> 8) & 0xFF) / 255, f32((clear >> 16) & 0xFF) / 255,
                   f32(clear >> 24) / 255);
    x.clear(GL_COLOR_BUFFER_BIT);
    glUseProgram(program);
    glBindVertexArray(in.vertices.empty() ? pgl.vao_gpu : pgl.vao_cpu);
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(in.vertices.empty() ? in.count : in.vertices.size()));
    glBindVertexArray(0);
    glUseProgram(0);
    std::vector<u32> px(size * size);
    // Has to run while the test framebuffer is still bound. Reading into client memory also waits
    // for the draw to finish, so the next call does not overwrite vertices still being fetched.
    glReadPixels(0, 0, size, size, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    out.resize(size * size);
    // GL row r is window row y = r (y up); upright row 0 is the top.
    for (u32 row = 0; row < size; row++) std::memcpy(&out[row * size], &px[(size - 1 - row) * size], size * 4);
    return out;
}

std::vector<u32> draw(u32 program, const std::vector<PicaVertex>& vertices, u32 clear) {
    DrawInput in;
    in.vertices = vertices;
    return draw(program, in, clear);
}

void delete_program(u32 program) {
    glDeleteProgram(program);
}

PicaVertex interpret(u32 attributes, const std::vector<PicaVec4>& inputs) {
    upload(draw_block(), vs_block(attributes));
    std::vector<PicaVec4> texels = inputs;
    // put_draw_data writes nothing for zero bytes, which would leave an earlier draw's data at the
    // start of the buffer; one zero texel replaces it.
    if (texels.empty()) texels.push_back({});
    put_draw_data(texels.data(), texels.size() * sizeof(PicaVec4));
    // A recognisable filler, so that a float the capture did not write shows up as -12345 and not
    // as a leftover of the previous vertex.
    std::vector<f32> fill(22, -12345.0f);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, o.feedback);
    x.buffer_sub_data(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 22 * 4, fill.data());
    x.bind_buffer_base(GL_TRANSFORM_FEEDBACK_BUFFER, 0, o.feedback);
    // Nothing is drawn, but the default framebuffer of a surfaceless
    // context is incomplete.
    glBindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    glEnable(GL_RASTERIZER_DISCARD);
    glUseProgram(o.capture);
    glBindVertexArray(pgl.vao_gpu);
    // The feedback mode has to match the primitive drawn. One point runs the vertex shader for
    // vertex 0, and the capture happens before rasterisation, so the discard does not affect it.
    x.begin_feedback(GL_POINTS);
    glDrawArrays(GL_POINTS, 0, 1);
    x.end_feedback();
    glBindVertexArray(0);
    glUseProgram(0);
    glDisable(GL_RASTERIZER_DISCARD);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    f32 f[22];
    // Reads through the general binding that bind_buffer_base also set, so it must come before the
    // unbinding below.
    x.get_buffer_sub_data(GL_TRANSFORM_FEEDBACK_BUFFER, 0, sizeof f, f);
    x.bind_buffer_base(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    PicaVertex v{};
    v.pos[0] = f[0];
    v.pos[1] = f[1];
    // The clip depth as CLIP_Z made it from -z: (z) or 2z - w.
    v.pos[2] = pgl.clip_control ? -f[2] : -(f[2] + f[3]) / 2;
    v.pos[3] = f[3];
    for (int i = 0; i < 4; i++) v.colour[i] = f[4 + i];
    v.tc0[0] = f[8];
    v.tc0[1] = f[9];
    v.tc1[0] = f[10];
    v.tc1[1] = f[11];
    v.tc2[0] = f[12];
    v.tc2[1] = f[13];
    v.tc0_w = f[14];
    for (int i = 0; i < 4; i++) v.quat[i] = f[15 + i];
    for (int i = 0; i < 3; i++) v.view[i] = f[19 + i];
    return v;
}

// Bytes are widened to int before subtracting, so the difference can go negative without wrapping.
// 0x10203040 against 0x10223041 differs by 2 and 1 in two channels and gives 2.
int channel_diff(u32 a, u32 b) {
    int d = 0;
    for (int c = 0; c < 4; c++) {
        const int e = int((a >> (8 * c)) & 0xFF) - int((b >> (8 * c)) & 0xFF);
        d = std::max(d, e < 0 ? -e : e);
    }
    return d;
}

}  // namespace gl_programs
