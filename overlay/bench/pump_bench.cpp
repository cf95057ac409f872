// The main thread's processor time for one overlay_pump pass with nothing
// queued, as the game run calls it once a frame: the program's own calls
// registered (the launcher's game menu facts, the picture counters, the
// name box, the HD pack and randomizer polls), the captures idle.
//
//   pump_bench [passes] [menu]   with menu the settings menu shows, so that
//                                the display list is read again once a
//                                second of the run
//
// A timed tool: run it from a Release build (no sanitizers), for instance
// overlay/bench/pump_bench 200000.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/calls.h"
#include "overlay/overlay.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    bool menu = false;
    for (int i = 1; i < argc; i++) menu |= std::strcmp(argv[i], "menu") == 0;
    native_register_calls();
    EMBR::Overlay& o = EMBR::Overlay::Get();
    if (menu) o.SetVisible(true);
    for (int i = 0; i < 1000; i++) overlay_pump();
    // Timed in batches: one pass is shorter than the clock's grain.
    constexpr int batch = 100;
    std::vector<f64> us;
    for (int done = 0; done < passes; done += batch) {
        const f64 start = plat::thread_cpu_seconds();
        for (int i = 0; i < batch; i++) overlay_pump();
        us.push_back((plat::thread_cpu_seconds() - start) * 1e6 / batch);
    }
    std::sort(us.begin(), us.end());
    f64 sum = 0;
    for (f64 v : us) sum += v;
    std::printf("overlay_pump%s, nothing queued: %zu batches of %d: mean %.3f us, median %.3f us, 95th %.3f us\n",
                menu ? " (menu showing)" : "", us.size(), batch, sum / f64(us.size()), us[us.size() / 2],
                us[us.size() * 95 / 100]);
    return 0;
}
