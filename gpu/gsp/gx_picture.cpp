// In-between pictures on the GX thread: the frame loop asks for one at a
// moment between the last two game frames and waits a little for it; the GX
// thread makes the newest one asked between two of its GX commands, by
// running the newest frame's recorded GX commands again with that frame's
// PICA state, into VRAM's shadow, its last display transfer into the
// picture's own image.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/activity.h"
#include "gpu/fi/fi.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gx_internal.h"
#include "gpu/pica/pica_state.h"
#include "state/state_buffer.h"

namespace {

constexpr int gx_activity_slot = 1;
constexpr u32 picture_image = 0x1FC00000;  // the picture's top-screen image
constexpr u32 vram_start = 0x1F000000;
constexpr u32 vram_end = 0x1F600000;
constexpr u32 shadow_shift = 0x600000;
constexpr i64 ns_per_ms = 1000000;

// The address registers of the frame's PICA state that point into VRAM: the
// depth and colour buffers and the texture units' addresses.
constexpr u32 address_regs[] = {0x11C, 0x11D, 0x085, 0x086, 0x087, 0x088, 0x089, 0x08A, 0x095, 0x09D};

std::atomic<i64 (*)()> g_ask_clock{nullptr};

i64 ask_now() {
    i64 (*now)() = g_ask_clock.load(std::memory_order_acquire);
    return now ? now() : gx_now();
}

// a - b as the counters wrap.
i32 ahead(u32 a, u32 b) {
    return i32(a - b);
}

// The frame's GX commands once more: lists from their copies (one without
// a copy is left out), the last display transfer into the picture's image.
// No interrupt comes of them (gx_command_done is not called), and the
// executor counts none of them.
void replay(const u8* copies, const FiGxRecord* records, int count) {
    for (int i = 0; i < count; i++) {
        GxCommand c = records[i].command;
        std::unique_ptr<u8[]> copy;
        if (gx_command_id(c) == gx_cmd_list) {
            const u32 length = records[i].copy_length;
            if (length == 0) continue;
            copy.reset(new (std::nothrow) u8[length]);
            if (!copy) continue;
            std::memcpy(copy.get(), copies + records[i].copy_offset, length);
        }
        if (i == count - 1 && gx_command_id(c) == gx_cmd_transfer) {
            c.words[2] = picture_image;
            if (c.words[1] >= vram_start && c.words[1] < vram_end) c.words[1] += shadow_shift;
        }
        gx_run(c, std::move(copy));
    }
}

void make(double moment) {
    const u8* copies = nullptr;
    const FiGxRecord* records = nullptr;
    int count = 0;
    const StateBuffer* state = nullptr;
    if (!fi_picture_begin(moment, &copies, &records, &count, &state)) return;
    // The game's PICA state is put back afterwards, as if nothing ran.
    StateBuffer saved{};
    pica_state_write(&saved);
    StateReader frame{state->data, state->size};
    pica_state_read(&frame);
    for (u32 reg : address_regs) pica_regs.reg[reg] = fi_redirect_reg(reg, pica_regs.reg[reg]);
    replay(copies, records, count);
    StateReader back{saved.data, saved.size};
    pica_state_read(&back);
    std::free(saved.data);
    fi_picture_end();
}

}  // namespace

bool gx_picture_wanted() {
    const GxState& st = gx_state();
    return ahead(st.pictures_asked, st.pictures_done) > 0;
}

void gx_make_picture() {
    GxState& st = gx_state();
    const u32 c = st.pictures_asked;
    const double moment = st.picture_moment;
    st.pictures_begun = c;
    st.busy = true;
    gx_timeline("fi begin %u\n", c);
    st.outside = true;
    gsp_unlock();
    const char* before =
        native_activity_at(gx_activity_slot, "making a picture between two game frames (frame interpolation)");
    make(moment);
    native_activity_at(gx_activity_slot, before);
    gsp_lock();
    st.outside = false;
    st.busy = false;
    st.gx_done.notify_all();
    st.pictures_done = c;
    st.picture_done.notify_all();
    gx_timeline("fi end %u\n", c);
}

int gx_ask_picture(double moment, int first_ms, int extra_ms) {
    GxState& st = gx_state();
    gsp_lock();
    const u32 c = st.pictures_asked;
    st.picture_moment = moment;
    st.pictures_asked = c + 1;
    gx_timeline("fi ask %u (worker %s)\n", c + 1, st.busy ? "busy" : "idle");
    st.pending = true;
    st.work.notify_one();
    i64 deadline = ask_now() + i64(first_ms) * ns_per_ms;
    bool extended = false;
    for (;;) {
        if (ahead(st.pictures_done, c) > 0) break;
        const i64 left = deadline - ask_now();
        if (left > 0) {
            gsp_cond_wait(st.picture_done, left);
            continue;
        }
        const bool begun = ahead(st.pictures_begun, c) > 0;
        if (begun && extra_ms >= 1 && !extended) {
            deadline += i64(extra_ms) * ns_per_ms;
            extended = true;
            continue;
        }
        const bool idle = st.pictures_begun == st.pictures_done;
        gx_timeline("fi late %u (%s)\n", c + 1, begun ? "begun" : idle ? "not begun" : "behind the one before");
        gsp_unlock();
        return begun ? -1 : idle ? 0 : -2;
    }
    gsp_unlock();
    return 1;
}

void gx_picture_set_clock(i64 (*now_ns)()) {
    g_ask_clock.store(now_ns, std::memory_order_release);
}
