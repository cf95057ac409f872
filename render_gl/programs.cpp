// The program table, the translations, the fragment shader's header and the
// compile worker that makes (or loads) programs while draws use the generic
// ones.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gpu/pica/pica_regs.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "render_gl/functions.h"
#include "render_gl/state.h"

using namespace pglfn;

// Guards a program's kept binary: make swaps pointer, length and format under it and load_binary
// hands the bytes to the driver under it, so no holder meets a mix of old and new.
std::mutex pica_gl_cache_mutex;
// Becomes 1 when publish hands out a program made from source, but not for one loaded from a kept
// binary. The idle worker looks at it to decide whether a save is due.
std::atomic<int> pica_gl_dirty{0};

namespace {

// Has to stay in step with the mask 0x7FFF that the hashes and probe loops use to wrap.
constexpr int index_slots = 32768;
// One slot more than the table has programs, because write == read means empty. With each program
// waiting once, write cannot come round to read and make a full ring look empty.
constexpr int ring_size = pica_gl_program_limit + 1;

struct Tables {
    std::unique_ptr<PicaGlProgram[]> programs{new PicaGlProgram[pica_gl_program_limit]()};
    std::unique_ptr<PicaGlTranslation[]> translations{new PicaGlTranslation[pica_gl_translation_limit]()};
    // Both indexes hold the table position plus one, so 0 marks a free slot and a zeroed array is
    // an empty index: program 0 is stored as 1.
    int program_index[index_slots] = {};
    int translation_index[index_slots] = {};
    std::atomic<int> program_count{0};
    std::atomic<int> translation_count{0};
    // Keep the "table is full" messages to one each, since every further new effect or shader
    // would meet the same limit.
    bool program_full_said = false, translation_full_said = false;
    // The one-entry memo of the last lookup.
    bool memo_set = false;
    u32 memo_kind = 0;
    u64 memo_key = 0;
    int memo_index = 0;
    // A counter, not a time: pica_gl_program_get raises it and stamps the program with it, so a
    // larger stamp means a later use.
    u64 last_use = 0;
    // The worker's queue.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    int ring[ring_size] = {};
    // Both positions are guarded by queue_mutex: pica_gl_queue moves write, the worker moves read.
    int write = 0, read = 0;
    bool started = false;
    // Set when the thread cannot start or gets no context. From then on pica_gl_program_add still
    // finds old entries but adds none, as nobody would build them.
    std::atomic<int> unavailable{0};
    std::atomic<int> built{0};
    // Specialised fragment shaders (the worker's own).
    struct Frag {
        u64 key;
        u32 shader;
    };
    Frag frags[4096] = {};
    int frag_count = 0;
};
// The tables are made at the first call and never deleted, so the detached worker can go on using
// them while the process tears down its static objects.
Tables& T() {
    static Tables* t = new Tables();
    return *t;
}

// Names of the fragment shader's constants, in the order of the constants arrays:
// pica_gl_spec_header pairs entry i with constants[i], so both must change together.
const char* const spec_names[pica_gl_spec_count] = {
    "SC_ON",   "SC_SRC0", "SC_SRC1", "SC_SRC2",  "SC_SRC3", "SC_SRC4",   "SC_SRC5",  "SC_OPS0",  "SC_OPS1",  "SC_OPS2",
    "SC_OPS3", "SC_OPS4", "SC_OPS5", "SC_CMB0",  "SC_CMB1", "SC_CMB2",   "SC_CMB3",  "SC_CMB4",  "SC_CMB5",  "SC_SCL0",
    "SC_SCL1", "SC_SCL2", "SC_SCL3", "SC_SCL4",  "SC_SCL5", "SC_BUFCFG", "SC_ALPHA", "SC_TEXEN", "SC_LIGHT", "SC_ZBUF",
    "SC_LC0",  "SC_LC1",  "SC_LNUM", "SC_LPERM", "SC_LABS", "SC_LIN",    "SC_LSCL",  "SC_LCFG"};

// Folds the key's halves together and keeps 15 bits: key 0x0001234500018000 gives 0x12345 ^
// 0x18000 = 0xA345, so slot 0x2345.
int translation_home(u64 key) {
    return static_cast<int>((static_cast<u32>(key >> 32) ^ static_cast<u32>(key)) & 0x7FFF);
}

// Mixes the vertex kind in before the key, so that one fragment key used with several vertex kinds
// spreads over different slots.
int program_home(u32 kind, u64 key) {
    const u64 a = (static_cast<u64>(kind) ^ 0x9E3779B97F4A7C15ull) * 0x100000001B3ull;
    u64 b = (a ^ key ^ (a >> 31)) * 0x100000001B3ull;
    b ^= b >> 31;
    return static_cast<int>(((b >> 32) ^ b) & 0x7FFF);
}

// Linear probing from the home slot. A free slot ends the search, which holds only because entries
// are never taken out one by one; pica_gl_tables_test_reset clears the whole index. The slot gives
// just a candidate, so kind and key are compared in full.
int program_find(u32 kind, u64 key) {
    Tables& t = T();
    for (int slot = program_home(kind, key), n = 0; n < index_slots; slot = (slot + 1) & 0x7FFF, n++) {
        const int v = t.program_index[slot];
        if (v == 0) return -1;
        const PicaGlProgram& p = t.programs[v - 1];
        if (p.vertex_kind == kind && p.fragment_key == key) return v - 1;
    }
    return -1;
}

}  // namespace

PicaGlProgram* pica_gl_program_at(int index) {
    return &T().programs[index];
}
// The acquire pairs with the release in pica_gl_program_add: a thread that reads this count sees
// the key fields of every entry below it filled in.
int pica_gl_program_count() {
    return T().program_count.load(std::memory_order_acquire);
}
// Returns -2 for an index outside the table, else the entry's state: 0 waiting to be built, 1
// built but its fence not yet seen to signal, 2 ready to draw with, -1 failed.
int pica_gl_program_state(int index) {
    if (index < 0 || index >= pica_gl_program_count()) return -2;
    return T().programs[index].state.load(std::memory_order_acquire);
}
int pica_gl_translation_count() {
    return T().translation_count.load(std::memory_order_acquire);
}
PicaGlTranslation* pica_gl_translation_at(int index) {
    return &T().translations[index];
}

int pica_gl_translation_find(u64 key) {
    Tables& t = T();
    for (int slot = translation_home(key), n = 0; n < index_slots; slot = (slot + 1) & 0x7FFF, n++) {
        const int v = t.translation_index[slot];
        if (v == 0) return -1;
        if (t.translations[v - 1].key == key) return v - 1;
    }
    return -1;
}

// Returns the index of the key's translation, adding a copy of the text if the key is new. A null
// text makes it a pure lookup. The result is -1 when nothing was found or added, that is for a
// null text, a full table or no memory.
int pica_gl_translation_add(u64 key, const char* text, size_t length) {
    Tables& t = T();
    const int found = pica_gl_translation_find(key);
    if (found >= 0 || !text) return found;
    const int count = t.translation_count.load();
    if (count >= pica_gl_translation_limit) {
        if (!t.translation_full_said) {
            t.translation_full_said = true;
            pica_printf("pica_gl: the translation table is full (%d): new vertex shaders run in the interpreter\n",
                        pica_gl_translation_limit);
        }
        return -1;
    }
    // The copy gets its own terminator, so length counts only the characters. It is made before
    // the table is touched, and a failed allocation leaves no half-filled entry.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return -1;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    PicaGlTranslation& e = t.translations[count];
    e.key = key;
    e.text = copy;
    // State 0 with no shader tells vertex_shader to compile the text the first time a program
    // needs it.
    e.shader = 0;
    e.state.store(0);
    int slot = translation_home(key);
    while (t.translation_index[slot]) slot = (slot + 1) & 0x7FFF;
    t.translation_index[slot] = count + 1;
    // Stored last, with release, so that a reader of the count finds the entry complete.
    t.translation_count.store(count + 1, std::memory_order_release);
    return count;
}

// Without constants the key is just 0 or 1, the depth-write flag. With constants it is a hash with
// the top bit set, so a specialised key can never equal a generic one. Lookups compare this key
// and not the constants, so whatever changes the shader must go into it.
u64 pica_gl_fragment_key(u32 no_depth_write, const u32* constants) {
    if (!constants) return no_depth_write & 1;
    u64 h = 0xCBF29CE484222325ull ^ (no_depth_write & 1);
    for (int i = 0; i < pica_gl_spec_count; i++) {
        h = (h ^ constants[i]) * 0x100000001B3ull;
        h ^= h >> 31;
    }
    return h | (1ull << 63);
}

// Finds or adds the entry for a vertex kind and fragment key; it does not queue it. Null constants
// mark the entry generic. Returns -1 if a new entry is needed but the table is full or the worker
// is unavailable.
int pica_gl_program_add(u32 vertex_kind, u64 fragment_key, u32 no_depth_write, const u32* constants) {
    Tables& t = T();
    const int found = program_find(vertex_kind, fragment_key);
    if (found >= 0) return found;
    if (t.unavailable.load()) return -1;
    const int count = t.program_count.load();
    if (count >= pica_gl_program_limit) {
        if (!t.program_full_said) {
            t.program_full_said = true;
            pica_printf("pica_gl: the program table is full (%d): new effects draw with their generic program\n",
                        pica_gl_program_limit);
        }
        return -1;
    }
    PicaGlProgram& p = t.programs[count];
    p.vertex_kind = vertex_kind;
    p.no_depth_write = no_depth_write & 1;
    p.specialised = constants != nullptr;
    p.fragment_key = fragment_key;
    for (int i = 0; i < pica_gl_spec_count; i++) p.constants[i] = constants ? constants[i] : 0;
    p.program = 0;
    p.fence = nullptr;
    p.binary = nullptr;
    p.binary_length = 0;
    p.binary_format = 0;
    p.last_use = 0;
    // State 0 keeps pica_gl_program_get returning 0 until the worker has published the program.
    p.state.store(0);
    int slot = program_home(vertex_kind, fragment_key);
    while (t.program_index[slot]) slot = (slot + 1) & 0x7FFF;
    t.program_index[slot] = count + 1;
    t.program_count.store(count + 1, std::memory_order_release);
    return count;
}

static void compile_thread(void*);

// Hands an entry to the worker, starting the thread on the first call. The started flag is tested
// under the lock, so two callers cannot start two workers.
void pica_gl_queue(int index) {
    Tables& t = T();
    std::lock_guard<std::mutex> lock(t.queue_mutex);
    if (!t.started) {
        t.started = true;
        if (!plat::thread_start_detached(compile_thread, nullptr, "pica_gl compile")) {
            pica_printf("pica_gl: no thread for the program compiles: the generic programs stay\n");
            t.unavailable.store(1);
        }
    }
    t.ring[t.write] = index;
    t.write = (t.write + 1) % ring_size;
    t.queue_cv.notify_one();
}

// Returns the program to draw with, or 0 while it is waiting, unfinished or failed; it never
// blocks on the compile. Repeated calls with the same kind and key skip the table search through
// the memo.
u32 pica_gl_program_get(u32 vertex_kind, u64 fragment_key, u32 no_depth_write, const u32* constants) {
    Tables& t = T();
    if (!t.memo_set || t.memo_kind != vertex_kind || t.memo_key != fragment_key) {
        // Read before the add: if the returned index equals the old count, the entry is new and is
        // queued. An entry found in the table has a smaller index and is not queued again.
        const int count = t.program_count.load();
        const int index = pica_gl_program_add(vertex_kind, fragment_key, no_depth_write, constants);
        if (index < 0) return 0;
        if (index == count) pica_gl_queue(index);
        t.memo_set = true;
        t.memo_kind = vertex_kind;
        t.memo_key = fragment_key;
        t.memo_index = index;
    }
    PicaGlProgram& p = t.programs[t.memo_index];
    p.last_use = ++t.last_use;
    int state = p.state.load(std::memory_order_acquire);
    // State 1 means the worker's context issued the link but the GPU may not have reached it. The
    // zero timeout only polls, so the caller gets 0 and asks again at a later draw. Once
    // signalled, the fence is deleted and state 2 spares later calls the test.
    if (state == 1) {
        const GLenum r = glClientWaitSync(static_cast<GLsync>(p.fence), 0, 0);
        if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) return 0;
        glDeleteSync(static_cast<GLsync>(p.fence));
        p.fence = nullptr;
        p.state.store(2, std::memory_order_release);
        state = 2;
    }
    return state == 2 ? p.program : 0;
}

// Writes the lines that go before the shared fragment source, #version first as GLSL demands. The
// constants become one declaration, "const uint SC_ON = 0x1u, SC_SRC0 = 0x0u, ...;", and null
// constants write zeros throughout.
void pica_gl_spec_header(char out[2048], int no_depth_write, const u32* constants) {
    size_t n = static_cast<size_t>(std::snprintf(out, 2048, "#version 330 core\n#define UNROLL\n%sconst uint",
                                                 no_depth_write ? "#define NO_FRAG_DEPTH\n" : ""));
    for (int i = 0; i < pica_gl_spec_count && n < 2047; i++) {
        const int w = std::snprintf(out + n, 2048 - n, "%s %s = 0x%Xu", i ? "," : "", spec_names[i],
                                    constants ? constants[i] : 0u);
        // snprintf returns the length it wanted even when it had to cut, so n can pass 2047. The
        // loop test and the last line then stop, which keeps 2048 - n from wrapping round.
        n += w > 0 ? static_cast<size_t>(w) : 0;
    }
    if (n < 2047) std::snprintf(out + n, 2048 - n, ";");
}

// Ties uniform blocks and samplers to fixed slots by name, as GLSL 3.30 cannot state them itself.
// A sampler's place in the list is its texture unit, so lut to raw_buf are units 3 to 6, where
// make_objects binds their buffer textures. Names the linker dropped are skipped.
void pica_gl_bind_program_slots(u32 program) {
    const GLuint draw = glGetUniformBlockIndex(program, "Draw");
    if (draw != GL_INVALID_INDEX) glUniformBlockBinding(program, draw, 0);
    const GLuint vs = glGetUniformBlockIndex(program, "VsDraw");
    if (vs != GL_INVALID_INDEX) glUniformBlockBinding(program, vs, 1);
    static const char* const samplers[7] = {"tex0", "tex1", "tex2", "lut", "prog_buf", "attr_buf", "raw_buf"};
    // glUniform1i acts on the current program, so it is made current here and 0 is left behind.
    // The current program belongs to the context, so the worker does not disturb the renderer's.
    glUseProgram(program);
    for (int i = 0; i < 7; i++) {
        const GLint at = glGetUniformLocation(program, samplers[i]);
        if (at >= 0) glUniform1i(at, i);
    }
    glUseProgram(0);
}

// ---- The worker

static u32 fragment_shader(PicaGlProgram& p) {
    // Generic entries share the two shaders compiled at the start. Specialised ones are kept by
    // key, so programs differing only in vertex kind compile the fragment shader once. Failures
    // are not kept.
    if (!p.specialised) return pgl.frag[p.no_depth_write & 1];
    Tables& t = T();
    for (int i = 0; i < t.frag_count; i++)
        if (t.frags[i].key == p.fragment_key) return t.frags[i].shader;
    char header[2048];
    pica_gl_spec_header(header, static_cast<int>(p.no_depth_write), p.constants);
    const u32 s = pgl.host.compile_shader ? pgl.host.compile_shader("pica (specialized)", GL_FRAGMENT_SHADER, header,
                                                                    pica_gl_fragment_source())
                                          : 0;
    if (s && t.frag_count < 4096) t.frags[t.frag_count++] = {p.fragment_key, s};
    return s;
}

// Kind 0 is the pass-through, kind 1 the interpreter, and from 2 up the kind is a translation's
// index plus two: kind 5 uses translation 3.
static u32 vertex_shader(const PicaGlProgram& p) {
    if (p.vertex_kind == 0) return pgl.vert_pass;
    if (p.vertex_kind == 1) return pgl.vert_interp;
    PicaGlTranslation& tr = T().translations[p.vertex_kind - 2];
    if (tr.state.load() == 0) {
        tr.shader =
            pgl.host.compile_shader ? pgl.host.compile_shader("translated", GL_VERTEX_SHADER, nullptr, tr.text) : 0;
        if (!tr.shader && pgl.debug) pica_printf("%s\n", tr.text);
        // A failure is remembered as -1, so other programs with this translation get 0 at once
        // instead of compiling it again.
        tr.state.store(tr.shader ? 1 : -1);
        if (pgl.translator.count_compile) pgl.translator.count_compile(tr.shader ? 1 : 0);
    }
    return tr.shader;
}

// Makes a linked program visible to the drawing side. The program and its fence are written before
// the release store of state 1, whose acquire in pica_gl_program_get lets that thread read both.
static void publish(int, PicaGlProgram& p, u32 program, bool made) {
    pica_gl_bind_program_slots(program);
    p.program = program;
    p.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // A fence that stays in this context's unflushed commands might never signal for the context
    // that polls it.
    glFlush();
    T().built.fetch_add(1);
    if (made) pica_gl_dirty.store(1);
    p.state.store(1, std::memory_order_release);
}

// Returns a program made from the entry's kept binary, or 0 if the driver won't take it, which it
// may do after any change of driver or hardware. The caller then builds from source.
static u32 load_binary(int index, PicaGlProgram& p) {
    const u32 program = glCreateProgram();
    {
        std::lock_guard<std::mutex> lock(pica_gl_cache_mutex);
        glProgramBinary(program, p.binary_format, p.binary, p.binary_length);
    }
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok) return program;
    glDeleteProgram(program);
    // Clears the errors a refused binary leaves, so that they are not blamed on later calls.
    while (glGetError() != GL_NO_ERROR) {
    }
    pica_printf("pica_gl: program %d: the driver refused its saved binary: made again from source\n", index);
    return 0;
}

// Builds the entry from source: 1 made, 0 failed.
static int make(int index, PicaGlProgram& p, bool binaries) {
    const u32 vs = vertex_shader(p);
    const u32 fs = fragment_shader(p);
    if (!vs || !fs) return 0;
    const u32 program = glCreateProgram();
    // The shaders are not deleted after the link, since other entries reuse them.
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Must come before the link, because the hint takes effect only when the program is linked.
    if (binaries) glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        glGetProgramInfoLog(program, sizeof log, nullptr, log);
        pica_printf("pica_gl: program (vertex %u, fragment %016llx) failed: %s\n", p.vertex_kind,
                    static_cast<unsigned long long>(p.fragment_key), log);
        glDeleteProgram(program);
        return 0;
    }
    if (binaries) {
        GLint length = 0;
        glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
        u8* bytes = length > 0 ? static_cast<u8*>(std::malloc(static_cast<size_t>(length))) : nullptr;
        GLenum format = 0;
        if (bytes) glGetProgramBinary(program, length, nullptr, &format, bytes);
        // The driver writes the bytes before the lock is taken; only the swap is done under it. If
        // there was no memory or no length, the entry ends with a null binary of length 0.
        std::lock_guard<std::mutex> lock(pica_gl_cache_mutex);
        std::free(p.binary);
        p.binary = bytes;
        p.binary_length = bytes ? length : 0;
        p.binary_format = format;
    }
    publish(index, p, program, true);
    return 1;
}

static void compile_thread(void*) {
    Tables& t = T();
    // A GL context is current for one thread only, so the worker binds its own here, before any GL
    // call. Without one it ends, and no new entries are added.
    if (!pgl.host.bind_compile_context || pgl.host.bind_compile_context() != 0) {
        pica_printf("pica_gl: no context for the program compiles: the generic programs stay\n");
        t.unavailable.store(1);
        return;
    }
    const bool trace = plat::env_get("VXN_VSGEN_TRACE") != nullptr;
    const bool binaries = pgl.binaries;
    double last_save = pica_gl_now_ms();
    for (;;) {
        std::unique_lock<std::mutex> lock(t.queue_mutex);
        while (t.read == t.write) {
            // Saves only when the queue is empty and five seconds have passed since the last save,
            // so a burst of new programs leads to one write. The queue lock is dropped meanwhile,
            // or a draw that queues a program would wait for the disk.
            if (pica_gl_dirty.load() && pica_gl_now_ms() - last_save >= 5000.0) {
                lock.unlock();
                pica_gl_cache_write();
                lock.lock();
                last_save = pica_gl_now_ms();
            } else if (pica_gl_dirty.load()) {
                // An unsaved change needs a wake-up without a new program, hence the timed wait.
                // With the last save at 10.0 s and a program made at 12.0 s, the worker looks
                // about each second and saves at 15.0 s or just after.
                t.queue_cv.wait_for(lock, std::chrono::seconds(1));
            } else {
                t.queue_cv.wait(lock);
            }
        }
        const int index = t.ring[t.read];
        t.read = (t.read + 1) % ring_size;
        // The build runs without the lock, so draws can queue more programs during a slow compile.
        lock.unlock();
        const double start = plat::monotonic_seconds() * 1000.0;
        PicaGlProgram& p = t.programs[index];
        const char* result = "failed";
        u32 loaded = 0;
        if (p.binary && binaries) loaded = load_binary(index, p);
        if (loaded) {
            publish(index, p, loaded, false);
            result = "loaded";
        } else if (make(index, p, binaries)) {
            result = "made";
        } else {
            // pica_gl_program_get goes on returning 0 for a failed entry and does not queue it
            // again.
            p.state.store(-1, std::memory_order_release);
        }
        if (trace)
            pica_printf("pica_gl: program %d (vertex %u, %s fragment) %s in %.1f ms\n", index, p.vertex_kind,
                        p.specialised ? "specialized" : "generic", result, plat::monotonic_seconds() * 1000.0 - start);
    }
}

int pica_gl_worker_unavailable() {
    return T().unavailable.load();
}

// The 4 stands for the generic programs of build_programs, pass-through and interpreter with and
// without depth writes, which do not go through the worker.
int pica_gl_programs_built() {
    return pica_gl_active() ? T().built.load() + 4 : 0;
}

// Empties the tables and the queue for the next test. It waits up to about five seconds for a
// worker to report itself unavailable, dropping the lock around each sleep so that others can take
// it.
void pica_gl_tables_test_reset() {
    Tables& t = T();
    {
        std::unique_lock<std::mutex> lock(t.queue_mutex);
        // A worker started without a compile context ends at once; wait for it.
        for (int i = 0; i < 5000 && t.started && !t.unavailable.load(); i++) {
            lock.unlock();
            plat::sleep_ms(1);
            lock.lock();
        }
        // Lets the next pica_gl_queue start a new thread.
        t.started = false;
        t.read = t.write = 0;
    }
    // The texts and binaries are freed while the counts still tell how many entries were used.
    for (int i = 0; i < t.program_count.load(); i++) std::free(t.programs[i].binary);
    for (int i = 0; i < t.translation_count.load(); i++) std::free(t.translations[i].text);
    for (int i = 0; i < pica_gl_program_limit; i++) {
        PicaGlProgram& p = t.programs[i];
        p.binary = nullptr;
        p.binary_length = 0;
        p.state.store(0);
        p.last_use = 0;
    }
    for (int i = 0; i < pica_gl_translation_limit; i++) t.translations[i].text = nullptr;
    std::memset(t.program_index, 0, sizeof t.program_index);
    std::memset(t.translation_index, 0, sizeof t.translation_index);
    t.program_count.store(0);
    t.translation_count.store(0);
    t.program_full_said = t.translation_full_said = false;
    t.memo_set = false;
    t.last_use = 0;
    t.unavailable.store(0);
    t.built.store(0);
    pica_gl_dirty.store(0);
}
