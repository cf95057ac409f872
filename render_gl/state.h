// The OpenGL renderer's shared state between its topic files (start-up,
// the cache file, the program table and worker, the entries).
#pragma once
#include <atomic>
#include <mutex>

#include "platform/types.h"
#include "render_gl/pica_gl.h"

struct PicaGlTranslation {
    u64 key;
    char* text;              // owned, zero-terminated
    u32 shader;              // 0 until compiled
    std::atomic<int> state;  // 0 not compiled, 1 compiled, -1 failed
};

struct PicaGlProgram {
    u32 vertex_kind;  // 0 pass-through, 1 interpreter, k >= 2 translation k - 2
    u32 no_depth_write;
    u32 specialised;
    u64 fragment_key;
    u32 constants[pica_gl_spec_count];
    u32 program;
    void* fence;
    std::atomic<int> state;  // 0 queued, 1 built, 2 ready, -1 failed
    u8* binary;              // owned; guarded by the cache mutex
    i32 binary_length;
    u32 binary_format;
    u64 last_use;
};

struct PicaGlState {
    std::atomic<int> state{-1};  // -1 never started, 0 tried (or under way), 1 active
    u32 thread = 0;              // the renderer thread
    PicaGlHost host{};
    PicaGlTranslator translator{};
    bool profiling = false;
    bool debug = false;
    bool clip_control = false;
    float max_aniso = 1.0f;
    bool binaries = false;
    int version = 0;  // major x 10 + minor
    int ubo_align = 256;
    size_t draw_size = 0x4000000;
    void* draw_map = nullptr;
    const char* clip_z = "(2.0 * (z) - (w))";
    bool specialise = true;
    bool gpu_vs = false;
    std::atomic<int> cache_files{0};
    int scale = 1, aniso = 1;
    // Generic shaders and programs: [0] normal, [1] no depth write.
    u32 frag[2] = {}, vert_pass = 0, vert_interp = 0;
    u32 prog_pass[2] = {}, prog_interp[2] = {};
    // Long-lived objects.
    u32 draw_buffer = 0, vao_cpu = 0, vao_gpu = 0, lut_buffer = 0, prog_buffer = 0;
    u32 lut_tex = 0, prog_tex = 0, attr_tex = 0, raw_tex = 0, white = 0, read_fbo = 0, draw_fbo = 0;
    u32 queries[64] = {};
    char identity[256] = {};
};
extern PicaGlState pgl;

// The cache mutex: each program's binary against the cache writer.
extern std::mutex pica_gl_cache_mutex;
// Set when a program was made from source since the last save.
extern std::atomic<int> pica_gl_dirty;

// The program table (entries below the count are complete).
PicaGlProgram* pica_gl_program_at(int index);
int pica_gl_translation_count();
PicaGlTranslation* pica_gl_translation_at(int index);
int pica_gl_translation_find(u64 key);
// Queues a new entry for the worker (starting it the first time).
void pica_gl_queue(int index);
// 1 once the compile worker cannot run (no thread or no context for it).
int pica_gl_worker_unavailable();

// The cache file's reader (the start's preload).
void pica_gl_cache_read();

// The generic sources as the programs carry them (sources.cpp).
const char* pica_gl_fragment_source();
const char* pica_gl_passthrough_source();
const char* pica_gl_interpreter_source();

// 1 while a state load's reset waits for the renderer thread.
int pica_gl_reset_is_pending();

// Milliseconds on the renderer's clock (the profile's and the timings').
double pica_gl_now_ms();

// One step of the time profile (VXN_GL_PROF), measured over its scope.
struct PicaGlTimed {
    int kind;
    double start;
    explicit PicaGlTimed(int k) : kind(k), start(pgl.profiling ? pica_gl_now_ms() : 0) {}
    ~PicaGlTimed() {
        if (pgl.profiling) pica_gl_profile_add(kind, pica_gl_now_ms() - start);
    }
};

// Tests: the tables emptied (a worker without a compile context has ended).
void pica_gl_tables_test_reset();
// Tests: the folder of the program cache file (null: the working folder).
void pica_gl_cache_test_folder(const char* name);
