// Stand-ins for the GPU parts that are not built yet.

// The GSP's statistics and hang lines, and the VBlank: no game frame is ever
// counted, and no VBlank is ever held back.
#include "gpu/gsp.h"
#include "guest/cpu/memtools.h"

GspFrameStats gsp_frame_stats;

// No GSP lines yet; the memory tools' text search still comes with the report.
void gsp_hang_dump() {
    findstr_report();
}

void gsp_vblank_tick() {}

bool gsp_vblank_held() {
    return false;
}

void gsp_vblank_deliver() {}

// The in-between pictures of frame interpolation: none is ever made, so no
// GX command is moved into VRAM's shadow, and no frame is recorded.
#include "gpu/fi.h"
#include "gpu/gx.h"

void fi_set_enabled(bool) {}

int gx_ask_picture(double, int, int) {
    return 0;
}

bool fi_enabled() {
    return false;
}

double fi_moment() {
    return -1;
}

bool fi_picture_active() {
    return false;
}

u32 fi_vram_shift(u32 address) {
    return address;
}

u32 fi_vram_shift_recorded(u32 address) {
    return address;
}

void fi_record_gx(const GxCommand*, const u8*) {}

void fi_frame_close(u32, int) {}

// The renderer front: no hardware renderer is active, so nothing is done on
// the GPU and every GX command is carried out on guest memory.
#include "gpu/pica_hw.h"
#include "platform/clock.h"

void pica_hw_set_cache_files(bool) {}

void pica_hw_wait_saver() {}

i64 pica_hw_now() {
    return i64(plat::monotonic_ns());
}

void pica_hw_fill(u32, u32, u32, u32) {}

void pica_hw_flush(u32, u32) {}

void pica_hw_cpu_wrote(u32, u32) {}

void pica_hw_invalidate(u32, u32) {}

void pica_hw_depth_read(u32, u32) {}

void pica_hw_screens_invalidate(u32, u32) {}

int pica_hw_texture_copy(u32, u32, u32, u32, u32) {
    return 0;
}

int pica_hw_display_transfer(u32, u32, u32, u32, u32) {
    return 0;
}

int pica_hw_screen_transfer(u32, u32, u32, u32, u32) {
    return 0;
}

// The PICA command processor: a command list changes no register and draws
// nothing; the transfer logs, the stereo eyes and the touch screen's frame
// do nothing, and no transfer is a screen's eye.
#include "gpu/pica_cp.h"

i64 pica_run_list_at(const u8*, u32, u32) {
    return 0;
}

void pica_order_transfer(u32, u32, u32, u32) {}

void pica_seq_transfer(u32, u32, u32, u32) {}

int pica_eye_at_transfer(u32, u32) {
    return -1;
}

void pica_on_transfer(u32, u32, u32) {}

void pica_eye_after_transfer(u32) {}
