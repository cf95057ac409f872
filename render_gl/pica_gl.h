// The OpenGL PICA renderer: draws on the OpenGL presenter's shared context
// from the GX thread, with a compile worker on the presenter's third shared
// context. The program registers its operations into the renderer front at
// start-up (pica_gl_renderer) and hands it the presenter's calls
// (pica_gl_set_host) and where translated shaders are counted
// (pica_gl_set_translator).
//
// Threads: every entry that draws, blits or reads through framebuffers or
// vertex arrays runs only on the thread that started the renderer (the GX
// thread); called elsewhere it prints "pica_gl: called off the GX worker
// (ignored)" once and does nothing.
//
// Switches (environment, read once at the start; the last two at the first
// draw):
//   VXN_GL_PROF            the time profile, one line every 2 s
//   VXN_GL_DEBUG           OpenGL's debug output; failed translations' text
//   VXN_GL_CLIP_CONTROL    0: OpenGL's depth range; else clip control untested
//   VXN_GL_CPU_VS          vertex shaders on the CPU
//   VXN_GL_NO_PERSISTENT   the draw data mapped per draw
//   VXN_VK_NOSPEC          generic fragment programs only
//   VXN_NO_PRELOAD         the program cache file is not read
//   VXN_VSGEN_TRACE        one line per program the worker loads or makes
//   VXN_VK_NO_VSGEN        GPU-shaded draws always run the interpreter
//   VXN_GL_DUMPVS          each new translation also written to vs_<key>.vert
#pragma once
#include <atomic>

#include "platform/types.h"

struct PicaRendererOps;

// The renderer's counters, only ever added to; the statistics block prints
// them with the Vulkan renderer's. Its GPU time also goes into the front's
// gx_times.gpu_busy_us.
struct PicaGlCounts {
    std::atomic<u64> batches{0}, target_uploads{0}, passes{0}, texture_uploads{0};
    std::atomic<u64> draws{0}, vertices{0}, indices{0};
    std::atomic<u64> gpu_us{0};
};
extern PicaGlCounts pica_gl_counts;

// What the renderer needs of the OpenGL presenter. Any call may be null
// (then what needs it fails as when it answers -1 or 0).
struct PicaGlHost {
    // Makes the presenter's renderer (compile) context current on the
    // calling thread, which owns it from then on: 0, or -1.
    int (*bind_renderer_context)();
    int (*bind_compile_context)();
    // OpenGL's entry-point lookup.
    void* (*proc_address)(const char* name);
    // With a header, it replaces the source's first line and is followed by
    // "\n#define VARYING(n)\n#define gl_VertexIndex gl_VertexID\n#line 2\n";
    // without, the source is used whole. 0 on failure (the log printed).
    u32 (*compile_shader)(const char* label, u32 kind, const char* header, const char* source);
    u32 (*program_from_shaders)(const char* label, u32 vertex, u32 fragment);
    // 1 when the calling thread has a current OpenGL context (null: taken
    // as yes); read-backs are finished only where one is.
    int (*has_context)();
};
void pica_gl_set_host(const PicaGlHost& host);

// Where the renderer counts the translations it compiled (ok 1) or failed
// to compile (0): the translator's figures (null: not counted).
struct PicaGlTranslator {
    void (*count_compile)(int ok);
};
void pica_gl_set_translator(const PicaGlTranslator& translator);

// Its record of operations for the renderer front.
const PicaRendererOps* pica_gl_renderer();

// What the draw asks of the game view above it, registered at start-up. An
// entry left null answers as a view that is not in use: not active, no
// touch-screen draw skipped, notes go nowhere, the adjustment neutral with
// placement 0 and no clamp, the HUD area the whole viewport.
struct ViewAdjust;
struct PanelClamp;
struct PicaGlViewCalls {
    // Whether the game-view layout is in use.
    int (*view_active)();
    // Whether a draw into the touch screen's 240 x 320 buffer is dropped.
    int (*skip_touch_draw)();
    // A draw into any other buffer.
    void (*target_note)();
    // The per-draw adaptation, given the CPU-shaded vertices
    // (vertices[slots[k]], k below count; null when the GPU shades them) and
    // this renderer's remembered camera term (updated in place): the
    // placement result (0 not interface, 1 placed and limited to the HUD
    // area, 2 placed, 3 dropped) with the adjustment and the clamp written.
    int (*wide_adjust_draw)(const struct PicaVertex* vertices, const u32* slots, u32 count, f32* camera_term,
                            ViewAdjust* adjust, PanelClamp* clamp);
    // The HUD area as fractions of the viewport's half sizes (returns the
    // view's aspect).
    f32 (*hud_area)(f32* x, f32* y);
};
void pica_gl_set_view_calls(const PicaGlViewCalls& calls);

// ---- Start-up and the program cache file

// Starts it on the calling thread with the presenter's renderer context: 0
// when it runs, -1 when it cannot (tried once: later calls answer as the
// first did).
int pica_gl_init();
// 1 while it runs.
int pica_gl_active();

// Its presented screens, for the OpenGL presenter: the lock over the eight
// slots (1 take, 0 give back); the texture of the first valid slot holding
// the guest address, with its size (the handheld's layout at the internal
// scale) and the fence after the transfer into it (or null): 1 found, else
// 0; and the presenter's fence after reading them, kept in place of the
// one before (which is deleted).
void pica_gl_screens_lock(int lock);
int pica_gl_screen_find(u32 address, u32* texture, int* width, int* height, void** fence);
void pica_gl_screen_fence(void* fence);

// Allows (non-zero) the program cache file's preload and saving; off until
// the front switches it on.
void pica_gl_set_cache_files(int on);
// Writes the program cache file now when a program was made since the last
// save (shut-down).
void pica_gl_save_cache();
// Writes the program cache file (nothing while cache files are off); with
// only_if_changed, only when a program was made since the last write, after
// a write under way has ended.
void pica_gl_cache_write(bool only_if_changed = false);
// The depth a clip-space vertex at depth z (a GLSL literal, w = 1) gets: -1
// when it cannot be measured.
float pica_gl_depth_test_point(const char* z);
// The program cache file's name, in the working folder.
constexpr const char* pica_gl_cache_name = "vxn_gl_programs.bin";

// ---- Entries of the renderer front

// Its read-back of the bottom screen at a guest address, upright 320 x 240
// RGBA8 into out: 1 written, 0 none (not active, or no such picture).
int pica_gl_screen_copy(unsigned address, unsigned char* out);
int pica_gl_programs_built();
int pica_gl_gpu_vs();
int pica_gl_set_scale(int scale, int aniso);
void pica_gl_reset();
int pica_gl_end_list();
void pica_gl_draw(const struct PicaVertex* vertices, const u32* fetch, const u32* slots, u32 unique, const u32* index,
                  u32 count, u32 topology);
// The GX-thread guard: 1 on the renderer's thread while it runs (a pending
// reset is run first), else 0 (the notice once when running).
int pica_gl_on_gx_thread();

// ---- The profile (VXN_GL_PROF)

// Kinds, in the order the line prints them.
enum PicaGlProfileKind : int {
    pica_gl_prof_target_uploads = 0,
    pica_gl_prof_write_backs = 1,
    pica_gl_prof_textures = 2,
    pica_gl_prof_uploads = 3,
    pica_gl_prof_state_draw = 4,
    pica_gl_prof_draws = 5,
    pica_gl_prof_flushes = 6,
};
// Adds one measurement of ms milliseconds to the kind.
void pica_gl_profile_add(int kind, double ms);
// After each end of list: prints and starts over once 2000 ms have passed
// since the period started (the first call starts it).
void pica_gl_profile_print();
// The profile's clock in milliseconds (tests; null: the monotonic clock).
void pica_gl_set_clock(double (*now_ms)());

// ---- Program table and translations

constexpr int pica_gl_program_limit = 16384;
constexpr int pica_gl_translation_limit = 16384;
constexpr int pica_gl_spec_count = 38;

int pica_gl_translation_add(u64 key, const char* text, size_t length);
int pica_gl_program_add(u32 vertex_kind, u64 fragment_key, u32 no_depth_write, const u32* constants);
u32 pica_gl_program_get(u32 vertex_kind, u64 fragment_key, u32 no_depth_write, const u32* constants);
// The fragment key of a generic (constants null) or specialised program.
u64 pica_gl_fragment_key(u32 no_depth_write, const u32* constants);
// The fragment shader's header (at most 2047 characters and the terminator).
void pica_gl_spec_header(char out[2048], int no_depth_write, const u32* constants);
void pica_gl_bind_program_slots(u32 program);
// Tests: the program's state (0 queued, 1 built, 2 ready, -1 failed; -2 no
// such entry) and the table's count.
int pica_gl_program_state(int index);
int pica_gl_program_count();
