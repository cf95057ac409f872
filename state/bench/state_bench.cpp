// The quick save's figures with 128 MiB of guest memory committed and filled
// as a game fills it: half its pages zero, the other half random bytes and
// repeated ones (runs of one byte, repeated records). It prints, over a
// number of rounds (the best and the median):
//   - the game's pause for a save: from the machine stopped to running
//     again (the sections copied into the payload), and the first save's;
//   - the main thread's time in a save: the call that asks for it and, for
//     a save whose block had to be made ready first (the first of a run),
//     the call a later frame makes once it is; and how long that save
//     waited for its block, made ready off the main thread;
//   - the writer's work after it (compressing at zlib level 1 and writing);
//   - a whole load (reading, inflating, checking, putting memory back);
//   - the state file's size beside `gzip -1` of the same payload.
// The drivers run as the program runs them, with the kernel's pause and park
// answered at once (no guest thread runs here).
//
//   state_bench [rounds [MiB]]    (default 5 rounds of 128 MiB)
//
// Run it from a build without the sanitizers (a Release build).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "platform/system.h"
#include "state/quick/quick.h"
#include "state/quick/quick_internal.h"
#include "state/quick/state_saves.h"
#include "state/state.h"

namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 memory_at = 0x08000000;
constexpr u64 identity = 0x0123456789ABCDEFull;

Clock::time_point g_stopped, g_running;
bool g_paused = false;

f64 ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<f64, std::milli>(b - a).count();
}

// Half the pages zero; of the others, a third random bytes, a third runs of
// one byte, a third a repeated 32-byte record with a counter in it.
void fill(u64 bytes) {
    guest_mem_commit(memory_at, bytes);
    std::mt19937_64 rng(7);
    u8* p = guest_mem_base + memory_at;
    for (u64 page = 0; page < bytes / 4096; page++) {
        u8* at = p + page * 4096;
        const u64 kind = rng() % 6;
        if (kind < 3) {
            std::memset(at, 0, 4096);
        } else if (kind == 3) {
            for (int i = 0; i < 4096; i += 8) {
                const u64 v = rng();
                std::memcpy(at + i, &v, 8);
            }
        } else if (kind == 4) {
            for (int i = 0; i < 4096;) {
                const int run = 1 + int(rng() % 64);
                std::memset(at + i, int(rng() & 0xFF), size_t(std::min(run, 4096 - i)));
                i += run;
            }
        } else {
            u8 record[32];
            for (u8& b : record) b = u8(rng());
            for (int i = 0; i < 4096; i += 32) {
                record[0] = u8(i / 32);
                std::memcpy(at + i, record, 32);
            }
        }
    }
}

StateMachineOps bench_ops() {
    StateMachineOps ops = state_machine_ops_default();
    ops.hw_starting = [] { return 0; };
    ops.kernel_pause = [](int) {
        g_stopped = Clock::now();
        g_paused = true;
        return 0;
    };
    ops.kernel_resume = [] { g_running = Clock::now(); };
    ops.kernel_park_threads = [](int) { return 0; };
    ops.kernel_restart_threads = [] {};
    return ops;
}

f64 median(std::vector<f64> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

u64 file_size(const std::string& path) {
    std::error_code ec;
    const u64 n = stdfs::file_size(path, ec);
    return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const u64 mib = argc > 2 ? u64(std::max(1, std::atoi(argv[2]))) : 128;
    const std::string folder =
        (stdfs::temp_directory_path() / ("tdw-state-bench-" + std::to_string(std::random_device{}()))).string();
    stdfs::remove_all(folder);
    stdfs::create_directories(folder + "/save/savedata");
    plat::env_set("EMBR_STATE_DIR", (folder + "/states").c_str());
    plat::env_set("VXN_SAVE_DIR", (folder + "/save").c_str());
    state_saves_set_places({folder + "/save/savedata", folder + "/backups", nullptr});
    StateHostCalls host;
    host.game_identity = [] { return identity; };
    state_set_host_calls(host);
    if (guest_mem_reserve() != 0) {
        std::fprintf(stderr, "state_bench: guest memory cannot be reserved\n");
        return 1;
    }
    fill(mib << 20);
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;

    const StateMachineOps ops = bench_ops();
    std::vector<f64> pauses, calls, writes, loads;
    f64 first_wait = 0;
    for (int r = 0; r < rounds; r++) {
        // As the frame loop does: the request, then a look each frame (here
        // each millisecond) whether a save that waits for its block can be
        // made. Only the calls count as the main thread's time.
        g_paused = false;
        const auto start = Clock::now();
        state_save_on(ops);
        f64 main_ms = ms_between(start, Clock::now());
        while (!g_paused) {
            if (!state_save_ready()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const auto ready = Clock::now();
            if (r == 0) first_wait = ms_between(start, ready);
            state_save_finish();
            main_ms += ms_between(ready, Clock::now());
        }
        state_writer_wait();
        const auto written = Clock::now();
        pauses.push_back(ms_between(g_stopped, g_running));
        calls.push_back(main_ms);
        writes.push_back(ms_between(g_running, written));
        const char* s = state_status_take();
        if (!s || std::strcmp(s, "Saved") != 0) {
            std::printf("state_bench: the save said %s\n", s ? s : "nothing");
            return 1;
        }
        const auto load_start = Clock::now();
        state_load_on(ops);
        loads.push_back(ms_between(load_start, Clock::now()));
        s = state_status_take();
        if (!s || std::strcmp(s, "Loaded") != 0) {
            std::printf("state_bench: the load said %s\n", s ? s : "nothing");
            return 1;
        }
    }

    // The same payload through gzip -1, measured in this run.
    const std::string path = folder + "/states/native-quick.state";
    StateBuffer payload;
    state_build_payload(&payload);
    const std::string raw = folder + "/payload.bin";
    if (std::FILE* f = std::fopen(raw.c_str(), "wb")) {
        std::fwrite(payload.data, 1, size_t(payload.size), f);
        std::fclose(f);
    }
    const std::string gz = raw + ".gz";
    const std::string cmd = "gzip -1 -c '" + raw + "' > '" + gz + "'";
    const bool gzipped = std::system(cmd.c_str()) == 0;
    // The state's zlib stream beside gzip's deflate stream: both without
    // their containers' headers (the state's 32 bytes, gzip's 18 or so).
    const u64 state_bytes = file_size(path) - 32;
    const u64 gzip_bytes = gzipped ? file_size(gz) : 0;

    std::printf("state_bench: %llu MiB of guest memory, payload %.1f MiB, %d rounds (best, median)\n",
                (unsigned long long)mib, f64(payload.size) / 1048576.0, rounds);
    std::printf("  the game's pause for a save:  %7.1f ms  %7.1f ms\n", *std::min_element(pauses.begin(), pauses.end()),
                median(pauses));
    std::printf("  the first save's pause:       %7.1f ms\n", pauses.front());
    std::printf("  the save on the main thread:  %7.1f ms  %7.1f ms  (the first %.1f ms)\n",
                *std::min_element(calls.begin(), calls.end()), median(calls), calls.front());
    std::printf("  the first save's wait for its block (off the main thread): %.1f ms\n", first_wait);
    std::printf("  the writer after it:          %7.1f ms  %7.1f ms\n", *std::min_element(writes.begin(), writes.end()),
                median(writes));
    std::printf("  a whole load:                 %7.1f ms  %7.1f ms\n", *std::min_element(loads.begin(), loads.end()),
                median(loads));
    if (gzipped)
        std::printf("  the file: %.2f MiB, gzip -1: %.2f MiB (%+.2f %%)\n", f64(state_bytes) / 1048576.0,
                    f64(gzip_bytes) / 1048576.0, 100.0 * (f64(state_bytes) - f64(gzip_bytes)) / f64(gzip_bytes));
    else
        std::printf("  the file: %.2f MiB (gzip could not run)\n", f64(state_bytes) / 1048576.0);
    std::free(payload.data);
    stdfs::remove_all(folder);
    return 0;
}
