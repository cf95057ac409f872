// Small services of the command processor that other parts ask during a
// draw or a frame (the depth range of the neighbouring areas' terrain, the
// flags of the last frame, the touch screen's viewport), and the two logs
// that show how the game's draws and display transfers follow each other.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gpu/fi/fi.h"
#include "gpu/pica/pica_list.h"
#include "gpu/view/pica_cp.h"
#include "gpu/view/pica_ov_internal.h"
#include "platform/clock.h"
#include "platform/switches.h"
#include "platform/system.h"

namespace {

// Texture address registers hold the address divided by 8, hence the "* 8" wherever they are read.
constexpr u32 reg_tex1_address = 0x095, reg_tex2_address = 0x09D, reg_tex0_address = 0x085;
constexpr u32 attr_buffer_count = 12;
constexpr int depth_functions = 8;
constexpr int depth_less = 4, depth_lequal = 5, depth_greater = 6, depth_gequal = 7;
constexpr f64 drawlog_every = 1.0;
constexpr int seq_line_budget = 300;
constexpr int order_default_count = 9;

f64 host_clock() {
    return plat::monotonic_seconds();
}
// Every time in this file comes from here, so a test that sets its own clock controls the delays
// too. Start times are taken when a switch is first read, so the clock has to be set before that.
f64 (*g_clock)() = host_clock;

struct Neighbour {
    bool read = false;
    // Width of the slice cut off the depth range, kept when the switch is unset or refused.
    f32 push = 0.25f;
    bool drawlog = false;
    u32 by_function[depth_functions] = {};
    u32 no_test = 0, others = 0;
    f64 last_print = 0;
};

// A budget of 0 means the log is off, either because it was never asked for or because its lines
// are used up.
struct Seq {
    bool read = false;
    f64 delay = 0, start = 0;
    int budget = 0;
    u32 draws = 0;
};

// A count of 0 means the log is off. The run fields hold a value only while draws is above 0.
struct Order {
    bool read = false;
    f64 delay = 0, start = 0;
    int count = 0;
    u32 address = 0, dims = 0, draws = 0;  // the current run
};

Neighbour g_nb;
Seq g_seq;
Order g_order;

const Neighbour& neighbour() {
    if (g_nb.read) return g_nb;
    // Set before the switch is looked at, so a refused value is reported once and not at every
    // draw.
    g_nb.read = true;
    // A depth: from -1 to 1 (a NaN or an infinity would push every range).
    f64 push = 0;
    switch (plat::switch_number("VXN_EMBR_NEIGHBOUR_PUSH", -1, 1, false, &push)) {
    case plat::SwitchNumber::Read: g_nb.push = f32(push); break;
    case plat::SwitchNumber::Refused:
        pica_printf(
            "pica: %s\n",
            plat::switch_refusal("VXN_EMBR_NEIGHBOUR_PUSH", plat::env_get("VXN_EMBR_NEIGHBOUR_PUSH"), -1, 1).c_str());
        break;
    case plat::SwitchNumber::Unset: break;
    }
    g_nb.drawlog = plat::env_get("VXN_EMBR_NEIGHBOUR_DRAWLOG") != nullptr;
    // Starting from now makes the first summary cover a full interval instead of appearing at the
    // first draw.
    g_nb.last_print = g_clock();
    return g_nb;
}

bool in_slots(u32 pa) {
    // An address with no virtual counterpart comes back as 0 and counts as outside the slots.
    const u32 va = pica_pa_to_va(pa);
    return va != 0 && pica_view().neighbours_in_slots(va);
}

// Whether the draw reads a block of neighbouring terrain: one of its
// attribute buffers or enabled textures lies there.
bool reads_neighbour() {
    const u32* r = pica_regs.reg;
    // A draw of an in-between picture reads the copies of its buffers; the
    // game's own buffers are in the registers frame interpolation saved:
    // 0x200, 0x227, then the twelve offsets.
    const u32* saved = fi_saved_vertex_regs();
    const u32 base = (saved ? saved[0] : r[pica_reg_attr_base]) * 8;
    for (u32 i = 0; i < attr_buffer_count; i++) {
        // Each attribute buffer has three registers: the low 28 bits of the first are its offset
        // from the base, and bits 16-23 of the third its stride. The stride is taken from the live
        // registers even when the offsets are the saved ones.
        const u32 offset = (saved ? saved[2 + i] : r[pica_reg_loader_first + 3 * i]) & 0x0FFFFFFF;
        const u32 stride = r[pica_reg_loader_first + 3 * i + 2] >> 16 & 0xFF;
        // Offset 0 and stride 0 together mark an unused buffer. Without this test its address
        // would be the bare base, which could lie in a slot by chance.
        if ((offset != 0 || stride != 0) && in_slots(base + offset)) return true;
    }
    const u32 units = r[pica_reg_tex_enable];
    return ((units & 1) && in_slots(r[reg_tex0_address] * 8)) || ((units & 2) && in_slots(r[reg_tex1_address] * 8)) ||
           ((units & 4) && in_slots(r[reg_tex2_address] * 8));
}

// Counts one draw by its depth state: bit 0 of the mask register enables the test and bits 4-6
// choose the function. A mask of 0x41 is counted under function 4, "lt".
void drawlog(bool block, u32 mask) {
    Neighbour& n = g_nb;
    if (!block)
        n.others++;
    else if (mask & 1)
        n.by_function[mask >> 4 & 7]++;
    else
        n.no_test++;
    const f64 now = g_clock();
    // Checked only when a draw arrives, so the interval is a minimum and nothing is printed while
    // no draws come.
    if (now - n.last_print <= drawlog_every) return;
    n.last_print = now;
    const u32* f = n.by_function;
    pica_printf(
        "nbdraw: block draws by depth func: never %u always %u eq %u ne %u lt %u le %u gt %u ge %u, no test %u; "
        "others %u\n",
        f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], n.no_test, n.others);
    // Clears the counters but carries over read, push and drawlog. With read lost, the next draw
    // would read the switches again.
    n = Neighbour{.read = true, .push = n.push, .drawlog = true, .last_print = now};
}

const Seq& seq() {
    if (g_seq.read) return g_seq;
    g_seq.read = true;
    f64 delay = 0;
    switch (plat::switch_number("VXN_EMBR_SEQLOG", 0, 1e7, false, &delay)) {
    case plat::SwitchNumber::Read:
        g_seq.delay = delay;
        g_seq.start = g_clock();
        g_seq.budget = seq_line_budget;
        break;
    case plat::SwitchNumber::Refused:
        pica_printf("pica: %s\n",
                    plat::switch_refusal("VXN_EMBR_SEQLOG", plat::env_get("VXN_EMBR_SEQLOG"), 0, 1e7).c_str());
        break;
    case plat::SwitchNumber::Unset: break;
    }
    return g_seq;
}

void seq_draws_line() {
    // Draws are gathered into one line that is written before the next buffer or transfer line,
    // which keeps the printed order true. This line costs no budget.
    if (g_seq.draws == 0) return;
    pica_printf("seq:   %d draws\n", int(g_seq.draws));
    g_seq.draws = 0;
}

Order& order() {
    if (g_order.read) return g_order;
    g_order.read = true;
    // The value is a delay in seconds, optionally followed by a comma and a number of transfers:
    // "12.5,3" waits 12.5 s and logs 3 transfers, while "12.5" logs 9.
    if (const char* value = plat::env_get("VXN_EMBR_ORDER")) {
        char* end = nullptr;
        g_order.delay = std::strtod(value, &end);
        g_order.count = order_default_count;
        if (end && *end == ',') g_order.count = std::atoi(end + 1);
        g_order.start = g_clock();
    }
    return g_order;
}

bool order_due() {
    const Order& o = order();
    return o.count > 0 && g_clock() - o.start >= o.delay;
}

void order_run_line() {
    Order& o = g_order;
    if (o.draws == 0) return;
    // The width is in bits 0-10 and the height minus one in bits 12-21: 0x18F0F0 prints as
    // 240x400.
    pica_printf("order: %u draws into %08x %ux%u\n", o.draws, o.address, o.dims & 0x7FF, (o.dims >> 12 & 0x3FF) + 1);
    o.draws = 0;
}

}  // namespace

void pica_neighbour_depth_push(f32 range[2]) {
    const Neighbour& n = neighbour();
    const bool block = reads_neighbour();
    const u32 mask = pica_regs.reg[pica_reg_depth_colour_mask];
    // Logged before the early return, so that neighbouring draws without a depth test and draws of
    // other things are counted as well.
    if (n.drawlog) drawlog(block, mask);
    if (!block || !(mask & 1)) return;
    const int function = int(mask >> 4 & 7);
    // Moves neighbouring terrain away from the near end of whichever depth direction the draw
    // uses. With a push of 0.25, "less" draws start at 0.25 and "greater" draws end at 0.75; other
    // functions leave the range alone.
    if (function == depth_less || function == depth_lequal) range[0] = n.push;
    if (function == depth_greater || function == depth_gequal) range[1] = 1 - n.push;
}

int pica_hud_drawn() {
    return pica_touch.hud_drawn ? 1 : 0;
}

f32 pica_prev_quad_extent() {
    return pica_touch.previous_fade;
}

int pica_touch_viewport() {
    const u32* r = pica_regs.reg;
    // Half sizes of 120 and 160 are the 240 x 320 touch screen. Both are exact in float24, so
    // comparing for equality works.
    return pica_f24_to_f32(r[pica_reg_viewport_half_w]) == 120.0f &&
           pica_f24_to_f32(r[pica_reg_viewport_half_h]) == 160.0f;
}

int pica_seq_active() {
    const Seq& s = seq();
    // The runtime's own draws and in-between pictures are left out, so the log shows just what the
    // game does.
    return s.budget > 0 && g_clock() - s.start >= s.delay && !pica_own_draws_active() && !fi_picture_active();
}

void pica_seq_write(u32 reg, u32 value) {
    if (!pica_seq_active()) return;
    if (reg == pica_reg_draw_arrays || reg == pica_reg_draw_elements) {
        g_seq.draws++;
        return;
    }
    if (reg != pica_reg_colour_buffer && reg != pica_reg_depth_buffer) return;
    seq_draws_line();
    pica_printf("seq: %s = %08x (va %08x), 0x11E %08x\n", reg == pica_reg_colour_buffer ? "color" : "depth", value,
                pica_pa_to_va((value * 8) & 0x7FFFFFF8), pica_regs.reg[pica_reg_fb_size]);
    g_seq.budget--;
}

void pica_seq_transfer(u32 input, u32 output, u32 input_size, u32 output_size) {
    if (!pica_seq_active()) return;
    seq_draws_line();
    pica_printf("seq: transfer %08x (%ux%u) -> %08x (%ux%u)\n", input, input_size & 0xFFFF, input_size >> 16, output,
                output_size & 0xFFFF, output_size >> 16);
    g_seq.budget--;
}

void pica_order_draw() {
    if (!order_due()) return;
    Order& o = g_order;
    const u32 address = pica_pa_to_va((pica_regs.reg[pica_reg_colour_buffer] * 8) & 0x7FFFFFF8);
    const u32 dims = pica_regs.reg[pica_reg_fb_size];
    // Consecutive draws with the same target address and size extend the run; a change of either
    // prints it and starts a new one.
    if (o.draws != 0 && o.address == address && o.dims == dims) {
        o.draws++;
        return;
    }
    order_run_line();
    o.address = address;
    o.dims = dims;
    o.draws = 1;
}

void pica_order_transfer(u32 input, u32 output, u32 input_size, u32 output_size) {
    if (!order_due()) return;
    std::lock_guard<std::mutex> lock(pica_list_mutex);
    order_run_line();
    pica_printf("order: transfer %08x %ux%u -> %08x %ux%u\n", input, input_size & 0xFFFF, input_size >> 16, output,
                output_size & 0xFFFF, output_size >> 16);
    // Only transfers use up the count, however many run lines come between them. After the last
    // one order_due turns false and draws are no longer gathered.
    g_order.count--;
}

f64 pica_log_now() {
    return g_clock();
}

void pica_query_set_clock(f64 (*now)()) {
    g_clock = now ? now : host_clock;
}

void pica_query_test_reset() {
    // Clearing the read flags is what makes each switch be read again at its next use.
    g_nb = Neighbour{};
    g_seq = Seq{};
    g_order = Order{};
    g_clock = host_clock;
}
