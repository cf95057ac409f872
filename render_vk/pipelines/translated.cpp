// The module table of translated vertex programs, shaderc loaded at run
// time, the two background compile threads and modules from cached SPIR-V.
#include "render_vk/pipelines/translated.h"

#include <shaderc/shaderc.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "render_vk/device/stats.h"
#include "render_vk/vsgen/vsgen.h"
#include "video/vk/setup.h"

using namespace vkfn;

namespace {

// ---- shaderc

#define VSGEN_SHADERC_FUNCTIONS(X)                    \
    X(shaderc_compiler_initialize)                    \
    X(shaderc_compile_options_initialize)             \
    X(shaderc_compile_options_set_optimization_level) \
    X(shaderc_compile_options_set_target_env)         \
    X(shaderc_compile_into_spv)                       \
    X(shaderc_result_get_length)                      \
    X(shaderc_result_get_bytes)                       \
    X(shaderc_result_get_compilation_status)          \
    X(shaderc_result_get_error_message)               \
    X(shaderc_result_release)

// One function pointer for each name in the list above, so a name added there is declared, looked
// up and checked for null together.
struct Shaderc {
// The operand of decltype is not evaluated, so the type comes from the header without linking the
// library. The :: picks the global function over the member of the same name.
#define X(name) decltype(&::name) name = nullptr;
    VSGEN_SHADERC_FUNCTIONS(X)
#undef X
};

// Tried in this order, and the first that opens is used.
const char* const default_names[] = {"libshaderc.so.1", "libshaderc_shared.so.1", "libshaderc_shared.so",
                                     "libshaderc.so",   "shaderc_shared.dll",     "libshaderc_shared.dll"};

// The first ask leaves untried for one of the other two, and only the test reset goes back.
enum class State { untried, unavailable, ready };

// A compile's options, the same for every compiler.
struct Compiler {
    shaderc_compiler_t compiler = nullptr;
    shaderc_compile_options_t options = nullptr;
};

// Pending is 1 while a background job owes the result. At pending 0 a null module means that the
// program failed, and the entry stays so that it is not tried again.
struct Entry {
    u64 key;
    VkShaderModule module;
    // Null when there is no module, and also when the copy found no memory; length is then 0 and
    // the module is still usable.
    std::unique_ptr<u8[]> spirv;
    u32 length;
    int pending;
};

struct Job {
    u64 key;
    std::string text;
};

// Two locks split the shared state: table_lock guards the entries, queue_lock the queue, running,
// threads_started and device. No path holds both at once, so they need no order between them; keep
// it that way. The shaderc members are filled before the first job is queued, and the compile
// threads read them without a lock.
struct Modules {
    // shaderc
    State state = State::untried;
    // Null when the built-in copy is used, which is why the reset also looks at builtin.
    plat::DynLib* lib = nullptr;
    Shaderc sc;
    Compiler main;  // the draw thread's compiler (VXN_VSGEN_SYNC)
    shaderc_env_version env = shaderc_env_version_vulkan_1_3;
    int opt = 0;
    const std::vector<std::string>* names_for_test = nullptr;
    bool builtin = false;  // the linked-in copy, not a system library

    // The table: grows, never shrinks; an entry's fields change only from
    // pending to done.
    std::mutex table_lock;
    std::vector<Entry> table;

    // The memo (the draw's thread only).
    bool memo_valid = false;
    // The last finished program, so that consecutive draws with the same one skip the lock and the
    // linear search. The module may be null here, for a program that failed.
    u64 memo_key = 0;
    VkShaderModule memo_module = VK_NULL_HANDLE;

    // The job queue.
    std::mutex queue_lock;
    std::condition_variable queue_wake;
    std::condition_variable queue_idle;
    std::vector<Job> queue;  // first queued first compiled
    int running = 0;         // jobs taken and not yet done
    bool threads_started = false;
    VkDevice device = VK_NULL_HANDLE;  // remembered at the first job

    // Switches.
    int no_vsgen = -1, sync = -1, trace = -1, vk_trace = -1;
    long dump_entry = -2;  // -1 none
};

Modules& m() {
    static Modules* s = new Modules;  // lives as long as the compile threads
    return *s;
}

// Only presence counts, so a variable set to 0 switches its option on as well.
bool env_on(const char* name) {
    return plat::env_get(name) != nullptr;
}

void read_switches(Modules& s) {
    // The -1 in no_vsgen doubles as the mark that the switches are still unread; the test reset
    // restores it to have them read again.
    if (s.no_vsgen >= 0) return;
    s.no_vsgen = env_on("VXN_VK_NO_VSGEN");
    s.sync = env_on("VXN_VSGEN_SYNC");
    s.trace = env_on("VXN_VSGEN_TRACE");
    s.vk_trace = env_on("VXN_VK_TRACE");
    s.dump_entry = -1;
    if (const char* d = plat::env_get("VXN_VSGEN_DUMP")) {
        char* end = nullptr;
        const long v = std::strtol(d, &end, 16);
        // The whole value must be a hexadecimal number: 1a gives 26, while 1z stops at the z and
        // leaves -1, so nothing is dumped.
        if (end != d && *end == 0 && v >= 0) s.dump_entry = v;
    }
}

bool make_compiler(const Modules& s, Compiler* c) {
    c->compiler = s.sc.shaderc_compiler_initialize();
    c->options = s.sc.shaderc_compile_options_initialize();
    if (!c->compiler || !c->options) return false;
    s.sc.shaderc_compile_options_set_target_env(c->options, shaderc_target_env_vulkan, s.env);
    // Indexed by s.opt, which must be 0, 1 or 2; for example 1 optimises for size.
    static const shaderc_optimization_level levels[3] = {
        shaderc_optimization_level_zero, shaderc_optimization_level_size, shaderc_optimization_level_performance};
    s.sc.shaderc_compile_options_set_optimization_level(c->options, levels[s.opt]);
    return true;
}

// The first ask: shaderc loaded and made ready, or unavailable for the run.
void try_shaderc(Modules& s) {
    // Set first, so that each early return below leaves shaderc unavailable and later draws do not
    // search again. Only the last line makes it ready.
    s.state = State::unavailable;
    if (s.no_vsgen) return;
    std::vector<std::string> names(std::begin(default_names), std::end(default_names));
    if (s.names_for_test) names = *s.names_for_test;
    std::string refused;  // a system library that is there but cannot be loaded
    for (const std::string& n : names) {
        std::string why;
        s.lib = plat::dynlib_open_system(n, &why);
        if (s.lib) break;
        // Keeps the first refusal that is more than a plain absence. The text is compared with the
        // reason dynlib_open_system gives, so the two must stay the same word for word.
        if (refused.empty() && why != "not in the system's library folders") refused = n + " (" + why + ")";
    }
    if (s.lib) {
// Every function in the list is required: one missing symbol returns with the state still
// unavailable, so no null pointer is called later.
#define X(name)                                                                         \
    s.sc.name = reinterpret_cast<decltype(&::name)>(plat::dynlib_symbol(s.lib, #name)); \
    if (!s.sc.name) {                                                                   \
        pica_printf("vsgen: libshaderc lacks %s\n", #name);                             \
        return;                                                                         \
    }
        VSGEN_SHADERC_FUNCTIONS(X)
#undef X
    } else {
#ifdef TDW_SHADERC_BUILTIN
        // With a test's own names the built-in copy is passed over, so that a list of missing
        // libraries really ends in unavailable.
        if (s.names_for_test) {
            pica_printf("vsgen: libshaderc not found; vertex shaders use the GPU interpreter\n");
            return;
        }
        if (!refused.empty()) pica_printf("vsgen: %s cannot be loaded: using the built-in shaderc\n", refused.c_str());
#define X(name) s.sc.name = &::name;
        VSGEN_SHADERC_FUNCTIONS(X)
#undef X
        s.builtin = true;
#else
        pica_printf("vsgen: libshaderc not found; vertex shaders use the GPU interpreter\n");
        return;
#endif
    }
    // The SPIR-V version follows from the target environment, so it has to match the Vulkan
    // version the renderer runs on.
    s.env = video_vk11_mode ? shaderc_env_version_vulkan_1_1 : shaderc_env_version_vulkan_1_3;
    s.opt = vsgen_opt_level();
    if (!make_compiler(s, &s.main)) return;
    s.state = State::ready;
}

// Compiles the text: the module (or null) and the result to release (or
// null) through *result.
VkShaderModule compile(Modules& s, const Compiler& c, VkDevice device, const char* text, size_t length,
                       shaderc_compilation_result_t* result) {
    *result = s.sc.shaderc_compile_into_spv(c.compiler, text, length, shaderc_vertex_shader, "pica_vs_gen.vert", "main",
                                            c.options);
    if (!*result) {
        pica_printf("vsgen: compile failed: %s\n", "(no result)");
        if (s.vk_trace) pica_printf("%.*s", int(length), text);
        return VK_NULL_HANDLE;
    }
    // A failed compile still has a result, which holds the error message. It stays in *result for
    // the caller to release.
    if (s.sc.shaderc_result_get_compilation_status(*result) != shaderc_compilation_status_success) {
        pica_printf("vsgen: compile failed: %s\n", s.sc.shaderc_result_get_error_message(*result));
        if (s.vk_trace) pica_printf("%.*s", int(length), text);
        return VK_NULL_HANDLE;
    }
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = s.sc.shaderc_result_get_length(*result);
    // The bytes belong to the result. Vulkan needs them only during the create call, so the caller
    // may release the result once it has copied what it keeps.
    ci.pCode = reinterpret_cast<const u32*>(s.sc.shaderc_result_get_bytes(*result));
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device, &ci, nullptr, &module) != VK_SUCCESS) return VK_NULL_HANDLE;
    return module;
}

std::unique_ptr<u8[]> copy_of(const void* bytes, size_t n) {
    // Without exceptions: null means no memory. A length of 0 allocates one byte, so that an empty
    // copy is not taken for a failure.
    std::unique_ptr<u8[]> p(new (std::nothrow) u8[n ? n : 1]);
    if (p && n) std::memcpy(p.get(), bytes, n);
    return p;
}

// The caller holds table_lock and drops the pointer before unlocking, because a push_back may move
// the entries.
Entry* find(Modules& s, u64 key) {
    for (Entry& e : s.table)
        if (e.key == key) return &e;
    return nullptr;
}

void count(bool made) {
    if (made)
        pica_vk_stats.vs_compiled.fetch_add(1);
    else
        pica_vk_stats.vs_failed.fetch_add(1);
}

// Takes jobs one at a time and never returns from the loop. The queue lock is held only to take a
// job and to mark it done, so both threads can compile at once while the draw thread queues more.
void compile_thread(void*) {
    Modules& s = m();
    plat::thread_lower_priority();
    // Each thread has its own compiler and options, shared neither with the other thread nor with
    // s.main.
    Compiler c;
    if (!make_compiler(s, &c)) return;
    std::unique_lock<std::mutex> q(s.queue_lock);
    for (;;) {
        // The condition is tested before sleeping, so a job queued before the thread got here is
        // not missed.
        s.queue_wake.wait(q, [&] { return !s.queue.empty(); });
        Job job = std::move(s.queue.front());
        s.queue.erase(s.queue.begin());
        // Raised under the same lock that removed the job; otherwise a waiter could see an empty
        // queue and nothing running while this job is still in hand.
        s.running++;
        const VkDevice device = s.device;
        q.unlock();
        const u64 t0 = plat::monotonic_ns();
        shaderc_compilation_result_t result = nullptr;
        const VkShaderModule module = compile(s, c, device, job.text.data(), job.text.size(), &result);
        if (s.trace)
            pica_printf("vsgen: %016llx compiled in %.1f ms (background)\n", static_cast<unsigned long long>(job.key),
                        f64(plat::monotonic_ns() - t0) / 1e6);
        {
            std::lock_guard<std::mutex> t(s.table_lock);
            // Looked up again by key, since the table may have grown and moved its entries during
            // the compile.
            if (Entry* e = find(s, job.key)) {
                // A failure stores null and still ends pending below, so later draws get a final
                // answer and do not queue the program again.
                e->module = module;
                if (module) {
                    const size_t n = s.sc.shaderc_result_get_length(result);
                    // Copied because the result is released below, while vsgen_module_spirv hands
                    // out these bytes later.
                    e->spirv = copy_of(s.sc.shaderc_result_get_bytes(result), n);
                    e->length = e->spirv ? u32(n) : 0;
                }
                e->pending = 0;
            } else if (module) {
                vkDestroyShaderModule(device, module, nullptr);  // the table was emptied (tests)
            }
        }
        count(module != VK_NULL_HANDLE);
        // Comes after the entry is filled and the lock released, so a lookup that follows finds
        // the finished module.
        if (module) pica_hw_shaders_dirty();
        if (result) s.sc.shaderc_result_release(result);
        q.lock();
        // Lowered last, after the result is released, so that idle means nothing of the job is
        // left to do.
        s.running--;
        if (s.queue.empty() && s.running == 0) s.queue_idle.notify_all();
    }
}

void dump(const Modules& s, u64 key) {
    const u32 entry = pica_regs.reg[pica_reg_vs_entry] & 0xFFFF;
    // Compares the low 16 bits of the entry register with the switch: a value of 1a matches entry
    // 0x01a and writes vsgen_01a_, the key and .glsl.
    if (s.dump_entry < 0 || u32(s.dump_entry) != entry) return;
    char name[64];
    std::snprintf(name, sizeof name, "vsgen_%03lx_%016llx.glsl", static_cast<unsigned long>(entry),
                  static_cast<unsigned long long>(key));
    size_t n = 0;
    const char* text = vsgen_text(&n);
    if (std::FILE* f = std::fopen(name, "wb")) {
        std::fwrite(text, 1, n, f);
        std::fclose(f);
    }
}

}  // namespace

// Called on the draw thread. The answer comes from the memo, then the table, and only for a new
// key from a translation. Null means no module for this draw: shaderc unavailable, program failed
// or compile still pending. In the background mode a new program therefore gives null first and
// its module on a later call.
VkShaderModule vsgen_module_vulkan(VkDevice device) {
    Modules& s = m();
    if (s.state == State::untried) {
        read_switches(s);
        try_shaderc(s);
    }
    if (s.state != State::ready) return VK_NULL_HANDLE;
    const u64 key = vsgen_program_key();
    if (s.memo_valid && s.memo_key == key) return s.memo_module;
    {
        std::lock_guard<std::mutex> t(s.table_lock);
        if (Entry* e = find(s, key)) {
            // Not put in the memo, because this null is temporary and would hide the module once
            // it is ready.
            if (e->pending) return VK_NULL_HANDLE;
            // A finished entry no longer changes, so the memo needs no refresh until the test
            // reset empties the table.
            s.memo_valid = true;
            s.memo_key = key;
            s.memo_module = e->module;
            return e->module;
        }
    }
    const int r = vsgen_translate();
    if (s.trace)
        pica_printf("vsgen: %016llx %s\n", static_cast<unsigned long long>(key),
                    r == 0 ? vsgen_report() : "not generated");
    if (r != 0) {
        count(false);
        std::lock_guard<std::mutex> t(s.table_lock);
        // Recorded as finished with no module, so that the program is not translated again at each
        // draw.
        s.table.push_back(Entry{key, VK_NULL_HANDLE, nullptr, 0, 0});
        return VK_NULL_HANDLE;
    }
    dump(s, key);
    size_t length = 0;
    const char* text = vsgen_text(&length);
    if (s.sync) {
        shaderc_compilation_result_t result = nullptr;
        // The only compile that uses s.main; it runs on the calling thread, which waits for it.
        const VkShaderModule module = compile(s, s.main, device, text, length, &result);
        Entry e{key, module, nullptr, 0, 0};
        if (module) {
            const size_t n = s.sc.shaderc_result_get_length(result);
            e.spirv = copy_of(s.sc.shaderc_result_get_bytes(result), n);
            e.length = e.spirv ? u32(n) : 0;
        }
        {
            std::lock_guard<std::mutex> t(s.table_lock);
            s.table.push_back(std::move(e));
        }
        count(module != VK_NULL_HANDLE);
        if (result) s.sc.shaderc_result_release(result);
        if (module) pica_hw_shaders_dirty();
        return module;
    }
    {
        std::lock_guard<std::mutex> t(s.table_lock);
        // The pending entry goes in before the job is queued. In the other order a fast compile
        // could find no entry and destroy its module, and the next draw could queue the same
        // program twice.
        s.table.push_back(Entry{key, VK_NULL_HANDLE, nullptr, 0, 1});
    }
    Job job;
    job.key = key;
    // The job owns its text, as the compile runs later on another thread.
    job.text.assign(text, length);
    std::lock_guard<std::mutex> q(s.queue_lock);
    // Taken at the first job, and again after a reset has cleared it while the threads live on.
    if (!s.threads_started || s.device == VK_NULL_HANDLE) s.device = device;
    if (!s.threads_started) {
        s.threads_started = true;
        for (int i = 0; i < 2; i++) plat::thread_start_detached(compile_thread, nullptr, "vsgen compile");
    }
    s.queue.push_back(std::move(job));
    s.queue_wake.notify_one();
    return VK_NULL_HANDLE;
}

bool vsgen_module_key(VkShaderModule module, u64* key) {
    // Failed and pending entries hold a null module, so a null argument would otherwise match one
    // of them.
    if (!module) return false;
    Modules& s = m();
    std::lock_guard<std::mutex> t(s.table_lock);
    for (const Entry& e : s.table)
        if (e.module == module) {
            if (key) *key = e.key;
            return true;
        }
    return false;
}

// Counts pending and failed entries too. It is the upper bound for the index of
// vsgen_module_spirv, which returns false for those.
int vsgen_module_count() {
    Modules& s = m();
    std::lock_guard<std::mutex> t(s.table_lock);
    return int(s.table.size());
}

// The bytes stay owned by the table. The pointer survives growth of the table, since only the
// unique_ptr moves and not its buffer, and it ends with the test reset.
bool vsgen_module_spirv(int index, u64* key, const u8** spirv, u32* length) {
    Modules& s = m();
    std::lock_guard<std::mutex> t(s.table_lock);
    if (index < 0 || size_t(index) >= s.table.size()) return false;
    const Entry& e = s.table[size_t(index)];
    if (e.pending || !e.spirv || e.length == 0) return false;
    if (key) *key = e.key;
    if (spirv) *spirv = e.spirv.get();
    if (length) *length = e.length;
    return true;
}

// Adds a finished entry without shaderc. Search and insertion share one hold of the lock, so a key
// is not added twice from here, and a key already present keeps its own module. A failure adds
// nothing, which leaves the program open to translation at a draw.
VkShaderModule vsgen_module_from_spirv(VkDevice device, u64 key, const u8* spirv, u32 length) {
    Modules& s = m();
    std::lock_guard<std::mutex> t(s.table_lock);
    if (Entry* e = find(s, key)) return e->pending ? VK_NULL_HANDLE : e->module;
    if (!spirv || length == 0) return VK_NULL_HANDLE;
    // The table needs bytes of its own, as the caller's buffer may not outlast the call.
    std::unique_ptr<u8[]> copy = copy_of(spirv, length);
    if (!copy) return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = length;
    ci.pCode = reinterpret_cast<const u32*>(copy.get());
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(device, &ci, nullptr, &module) != VK_SUCCESS || !module) return VK_NULL_HANDLE;
    s.table.push_back(Entry{key, module, std::move(copy), length, 0});
    return module;
}

bool vsgen_shaderc_ready() {
    return m().state == State::ready;
}

void vsgen_set_shaderc_names_for_test(const std::vector<std::string>* names) {
    // The list is not copied: it must live until the first ask has read it.
    m().names_for_test = names;
}

bool vsgen_wait_compiles_for_test(int timeout_ms) {
    Modules& s = m();
    std::unique_lock<std::mutex> q(s.queue_lock);
    // Returns at once when already idle, and false when the time runs out first.
    return s.queue_idle.wait_for(q, std::chrono::milliseconds(timeout_ms),
                                 [&] { return s.queue.empty() && s.running == 0; });
}

void vsgen_modules_reset_for_test(VkDevice device) {
    Modules& s = m();
    // Waits first, so that no compile is still about to fill an entry or use the device when both
    // are cleared.
    vsgen_wait_compiles_for_test(60000);
    {
        std::lock_guard<std::mutex> q(s.queue_lock);
        s.device = VK_NULL_HANDLE;
    }
    {
        std::lock_guard<std::mutex> t(s.table_lock);
        // With a null device the modules are only forgotten, not destroyed.
        for (Entry& e : s.table)
            if (e.module && device) vkDestroyShaderModule(device, e.module, nullptr);
        s.table.clear();
    }
    // Must go with the table, or the next draw of the same program would get a destroyed module.
    s.memo_valid = false;
    if ((s.lib || s.builtin) && s.main.compiler) {
        // The release functions are looked up here and not in the required list, so a library
        // without them can still compile.
        auto release_options = reinterpret_cast<decltype(&::shaderc_compile_options_release)>(
            s.lib ? plat::dynlib_symbol(s.lib, "shaderc_compile_options_release") : nullptr);
        auto release_compiler = reinterpret_cast<decltype(&::shaderc_compiler_release)>(
            s.lib ? plat::dynlib_symbol(s.lib, "shaderc_compiler_release") : nullptr);
#ifdef TDW_SHADERC_BUILTIN
        if (s.builtin) {
            release_options = &::shaderc_compile_options_release;
            release_compiler = &::shaderc_compiler_release;
        }
#endif
        if (release_options && s.main.options) release_options(s.main.options);
        if (release_compiler) release_compiler(s.main.compiler);
    }
    s.main = Compiler{};
    // The next ask reads the switches and looks for shaderc again, which lets one test run follow
    // another with different settings.
    s.state = State::untried;
    s.builtin = false;
    s.no_vsgen = -1;
    // The library stays loaded: the compile threads' compilers use it.
}
