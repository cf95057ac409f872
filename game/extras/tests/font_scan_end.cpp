// A run ended by the system while the font scan walks a large committed
// range: guest memory as the game run has it, the scan started by the frame
// step, the end request taken as the frame loop takes it, and the run's end
// in its order. Prints "scanning" once the walk is about to begin and how
// the scan ended; exits 0.
#include <cstdio>

#include "game/extras.h"
#include "game/extras/font.h"
#include "guest/cpu/guest_mem.h"
#include "platform/clock.h"
#include "platform/crash.h"

namespace {

// The walk waits at its start for the request, so that the request always
// comes while a scan is under way.
void wait_for_the_end() {
    std::printf("scanning\n");
    std::fflush(stdout);
    const f64 until = plat::monotonic_seconds() + 60;
    while (!plat::end_request_taken() && plat::monotonic_seconds() < until) plat::sleep_ms(1);
}

}  // namespace

int main() {
    if (guest_mem_reserve() != 0 || !plat::end_requests_install()) return 2;
    guest_mem_commit(0x14000000, 0x8000000);  // 128 MiB, no font in it
    embr_font_set_scan_hook_for_test(wait_for_the_end);
    const f64 until = plat::monotonic_seconds() + 60;
    while (!plat::end_request_taken() && plat::monotonic_seconds() < until) {
        embr_font_glyphs_frame();
        plat::sleep_ms(1);
    }
    const bool mid_walk = embr_font_stop();
    std::printf("ended by %s: the scan %s\n", plat::end_request_taken() ? plat::end_request_taken() : "nothing",
                mid_walk ? "stopped mid-walk" : "had ended");
    return 0;
}
