// Stand-ins for the GPU parts that are not built yet.

// The GSP's statistics and hang lines, and the VBlank: no game frame is ever
// counted, and no VBlank is ever held back.
#include "gpu/gsp.h"

GspFrameStats gsp_frame_stats;

void gsp_hang_dump() {}

void gsp_vblank_tick() {}

bool gsp_vblank_held() {
    return false;
}

void gsp_vblank_deliver() {}

// GX command execution: each command completes without effect and owes the
// interrupts it would raise.
#include "gpu/gx_exec.h"

GxIrqPair gx_execute(const GxCommand& command, std::unique_ptr<u8[]>) {
    switch (gx_command_id(command)) {
    case gx_cmd_dma: return {gsp_irq_dma, gsp_irq_none};
    case gx_cmd_list: return {gsp_irq_list, gsp_irq_none};
    case gx_cmd_fill:
        if (command.words[1]) return {gsp_irq_fill0, gsp_irq_none};
        if (command.words[4]) return {gsp_irq_fill1, gsp_irq_none};
        return {gsp_irq_none, gsp_irq_none};
    case gx_cmd_transfer:
    case gx_cmd_texture_copy: return {gsp_irq_transfer, gsp_irq_none};
    default: return {gsp_irq_none, gsp_irq_none};
    }
}

// The in-between pictures of frame interpolation, and the renderers.
#include "gpu/fi.h"
#include "gpu/gx.h"
#include "gpu/pica_hw.h"

void fi_set_enabled(bool) {}

void pica_hw_set_cache_files(bool) {}

int gx_ask_picture(double, int, int) {
    return 0;
}

bool fi_enabled() {
    return false;
}

double fi_moment() {
    return -1;
}

void pica_hw_wait_saver() {}
