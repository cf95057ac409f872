// The main thread's time to take a finished mods rescan over and post it
// (the frame's share of the rescan; the build itself runs on the rescan
// thread): a result of 200 game mods and 200 texture packs, each with a
// summary, handed over by PollModsScan with the tab closed (no new request).
//
//   mods_handover_bench [passes]
//
// A timed tool: run it from a Release build (no sanitizers), for instance
// overlay/bench/mods_handover_bench 20000.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "overlay/internal.h"
#include "overlay/overlay.h"

namespace {

EMBR::ModsSnapshot big_result() {
    EMBR::ModsSnapshot s;
    for (int i = 0; i < 200; i++) {
        s.mods.push_back({"Game mod number " + std::to_string(i), "romfs: 1,234 files, a code patch", i % 3 != 0});
        s.packs.push_back({"Texture pack number " + std::to_string(i), "12,345 textures, 1.2 GB", i % 2 == 0});
    }
    s.mods_folder = "/home/player/tidewell/user/mods/game/";
    s.packs_folder = "/home/player/tidewell/user/mods/textures/";
    s.curl_state = 1;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    EMBR::Overlay& o = EMBR::Overlay::Get();
    o.SetMods(big_result());
    ModsScanState& st = mods_scan_state();
    std::vector<double> us;
    us.reserve(size_t(passes));
    for (int i = 0; i < passes + 100; i++) {
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            st.result = big_result();
            st.result_generation = overlay_mods_scan_generation();
            st.result_ready = true;
        }
        const auto start = std::chrono::steady_clock::now();
        EMBR::PollModsScan();
        const auto end = std::chrono::steady_clock::now();
        if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (o.GetMods().mods.size() != 200) {
        std::printf("the result was not handed over\n");
        return 1;
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    std::printf(
        "mods rescan hand-over, 200 mods and 200 packs: %zu passes: mean %.3f us, median %.3f us, 95th %.3f us, "
        "99th %.3f us\n",
        us.size(), sum / double(us.size()), us[us.size() / 2], us[us.size() * 95 / 100], us[us.size() * 99 / 100]);
    return 0;
}
