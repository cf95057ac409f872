// Tests: runs the OpenGL renderer in a process of its own on the surfaceless
// contexts, one step per argument, in the working folder (where the program
// cache file goes), printing "probe: ..." lines after the renderer's own:
//   start      the contexts, cache files on, pica_gl_init
//   programs N N specialised programs through pica_gl_program_get until each
//              is ready or failed
//   translated the same for a translated vertex program (with its text)
//   wait       until every queued program is ready or failed
//   save       pica_gl_save_cache
//   offthread  an end of list and a draw from another thread, twice, then
//              one end of list here
//   stepclock  the renderer's clock moves 6 s at each idle step (and with
//              real time between them)
//   dirty      whether a program was made since the last save
//   idle       waits (up to 10 s) for the worker to write the cache file
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "egl_contexts.h"
#include "render_gl/state.h"

namespace {

// How far the "stepclock" clock is ahead of real time.
std::atomic<double> clock_moved_ms{0.0};

const char* const translated_text =
    "#version 330 core\nout vec4 v_col;\nvoid main() { v_col = vec4(0.5); gl_Position = vec4(0.0, 0.0, 0.0, 1.0); "
    "}\n";

// Until the entry is ready or failed (asking as a draw would).
int settle(u32 kind, u64 key, u32 nodepth, const u32* constants) {
    for (int i = 0; i < 20000; i++) {
        if (pica_gl_program_get(kind, key, nodepth, constants)) return 2;
        for (int n = 0; n < pica_gl_program_count(); n++) {
            const PicaGlProgram* p = pica_gl_program_at(n);
            if (p->vertex_kind == kind && p->fragment_key == key && p->state.load() == -1) return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    for (int a = 1; a < argc; a++) {
        const char* step = argv[a];
        if (std::strcmp(step, "start") == 0) {
            if (egl_contexts_make() != 0) return 2;
            pica_gl_set_host(egl_contexts_host());
            pica_gl_set_translator({[](int ok) { std::fprintf(stderr, "probe: translation counted %d\n", ok); }});
            pica_gl_set_cache_files(1);
            std::fprintf(stderr, "probe: init %d\n", pica_gl_init());
            std::fprintf(stderr, "probe: again %d\n", pica_gl_init());
        } else if (std::strcmp(step, "programs") == 0 && a + 1 < argc) {
            const int n = std::atoi(argv[++a]);
            const u32 kind = pica_gl_gpu_vs() ? 1 : 0;
            int ready = 0;
            for (int i = 0; i < n; i++) {
                u32 c[pica_gl_spec_count] = {};
                c[0] = 1;
                c[1] = static_cast<u32>(i + 1);
                const u64 key = pica_gl_fragment_key(0, c);
                ready += settle(kind, key, 0, c) == 2;
            }
            std::fprintf(stderr, "probe: ready %d\n", ready);
        } else if (std::strcmp(step, "translated") == 0) {
            const int t = pica_gl_translation_add(0x1234ABCDull, translated_text, std::strlen(translated_text));
            std::fprintf(stderr, "probe: translated %d\n", settle(static_cast<u32>(t + 2), 0, 0, nullptr));
        } else if (std::strcmp(step, "wait") == 0) {
            int ready = 0, failed = 0;
            for (int n = 0; n < pica_gl_program_count(); n++) {
                const PicaGlProgram* p = pica_gl_program_at(n);
                const int s =
                    settle(p->vertex_kind, p->fragment_key, p->no_depth_write, p->specialised ? p->constants : nullptr);
                ready += s == 2;
                failed += s == -1;
            }
            std::fprintf(stderr, "probe: waited %d ready %d failed\n", ready, failed);
        } else if (std::strcmp(step, "stepclock") == 0) {
            pica_gl_set_clock([] {
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
                           .count() +
                       clock_moved_ms.load();
            });
        } else if (std::strcmp(step, "idle") == 0) {
            clock_moved_ms.store(clock_moved_ms.load() + 6000.0);
            std::FILE* f = nullptr;
            for (int i = 0; i < 1000 && !f; i++) {
                f = std::fopen(pica_gl_cache_name, "rb");
                if (!f) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::fprintf(stderr, "probe: %s\n", f ? "saved while idle" : "nothing saved");
            if (f) std::fclose(f);
        } else if (std::strcmp(step, "dirty") == 0) {
            std::fprintf(stderr, "probe: dirty %d\n", pica_gl_dirty.load());
        } else if (std::strcmp(step, "save") == 0) {
            pica_gl_save_cache();
            std::fprintf(stderr, "probe: saved\n");
        } else if (std::strcmp(step, "offthread") == 0) {
            std::thread other([] {
                for (int i = 0; i < 2; i++) {
                    pica_gl_end_list();
                    pica_gl_draw(nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
                    std::fprintf(stderr, "probe: off thread guard %d\n", pica_gl_on_gx_thread());
                }
            });
            other.join();
            std::fprintf(stderr, "probe: own thread guard %d\n", pica_gl_on_gx_thread());
        } else {
            std::fprintf(stderr, "probe: unknown step %s\n", step);
            return 2;
        }
    }
    return 0;
}
