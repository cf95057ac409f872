// The sound stream channel hold: the audio processor may finish the
// channels of one stream a little apart, and the sound library refills a
// slot as soon as channel 0 is done with it, under another channel still
// playing it. At each stream update a slot channel 0 has finished is handed
// back to the library only once every other channel has finished it too.
// The held list needs no lock: the hook runs on the guest thread that holds
// the run token.
#include <vector>

#include "base/log.h"
#include "game/hooks/common.h"
#include "game/view.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/release.h"

namespace {

// The library's stream update (first release): its entry moves r0 back to
// the stream's base, and the body that reads channel 0's first slot.
constexpr u32 update_at = 0x41A2D4, update_word = 0xE2400044;
constexpr u32 body_at = 0x41A2DC, body_word = 0xE92D43F0;
constexpr u32 body_checks[2][2] = {{0x54, 0xE5D01149}, {0x58, 0xE3510003}};

// The stream object.
constexpr u32 base_offset = 0x44;
constexpr u32 slot_count_at = 0x68, next_slot_at = 0x70, channel_count_at = 0xFC;
constexpr u32 records_at = 0x148, channel_bytes = 0x340, record_bytes = 24;
constexpr u32 slots_low = 1, slots_high = 16, channels_low = 2, channels_high = 8;
constexpr u32 base_low = 0x100000, base_high = 0x1FFFFFFF;
static_assert(slots_high * record_bytes <= channel_bytes, "a channel's slot records stay inside the channel");

enum : u8 { slot_queued = 1, slot_playing = 2, slot_done = 3 };
constexpr int report_limit = 5;

struct Held {
    u32 base, slot;
    u16 id0, id1;
};
std::vector<Held> g_held;
int g_reports = 0;

// A stream's slot records, in guest memory the hook has checked is mapped.
struct Stream {
    u8* base;
    u32 slots, channels;
    u8* record(u32 channel, u32 slot) const {
        return base + records_at + channel * channel_bytes + slot * record_bytes;
    }
    u8 state(u32 channel, u32 slot) const { return record(channel, slot)[1]; }
    void set_state(u32 channel, u32 slot, u8 s) const { record(channel, slot)[1] = s; }
    u16 id(u32 channel, u32 slot) const {
        const u8* r = record(channel, slot);
        return u16(r[2] | r[3] << 8);
    }
    bool others_busy(u32 slot) const {
        for (u32 c = 1; c < channels; c++) {
            const u8 s = state(c, slot);
            if (s == slot_queued || s == slot_playing) return true;
        }
        return false;
    }
};

u32 read_u32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

bool stream_at(u32 base, Stream* out) {
    if (base < base_low || base > base_high || !hooks_mapped(base, records_at)) return false;
    u8* p = guest_mem_range(base, records_at);
    const u32 slots = read_u32(p + slot_count_at), channels = read_u32(p + channel_count_at);
    if (channels < channels_low || channels > channels_high || slots < slots_low || slots > slots_high) return false;
    const u32 bytes = records_at + channels * channel_bytes;
    if (!hooks_mapped(base, bytes)) return false;
    *out = Stream{guest_mem_range(base, bytes), slots, channels};
    return true;
}

// Channel 0's held slots of this stream go back to the library once no
// other channel plays them; a record that no longer matches is dropped.
void release(u32 base, const Stream& s) {
    for (size_t i = 0; i < g_held.size();) {
        const Held& h = g_held[i];
        if (h.base != base) {
            i++;
            continue;
        }
        const bool same = h.slot < s.slots && s.state(0, h.slot) == slot_playing && s.id(0, h.slot) == h.id0 &&
                          s.id(1, h.slot) == h.id1;
        if (same && s.others_busy(h.slot)) {
            i++;
            continue;
        }
        if (same) s.set_state(0, h.slot, slot_done);
        g_held.erase(g_held.begin() + std::ptrdiff_t(i));
    }
}

void hold(u32 base, const Stream& s) {
    const u32 next = read_u32(s.base + next_slot_at);
    if (next >= s.slots) return;
    for (u32 k = 0; k < s.slots; k++) {
        const u32 slot = (next + k) % s.slots;
        if (s.state(0, slot) != slot_done) return;
        if (!s.others_busy(slot)) continue;
        s.set_state(0, slot, slot_playing);
        g_held.push_back(Held{base, slot, s.id(0, slot), s.id(1, slot)});
        if (g_reports < report_limit) {
            g_reports++;
            log_printf(
                "embr: a sound stream's channels drifted apart (channel 0 done with buffer %u, another still on "
                "it): its slot waits for them all%s\n",
                unsigned(s.id(0, slot)), g_reports == report_limit ? " (no more of these)" : "");
        }
        return;
    }
}

}  // namespace

void embr_stream_hold(CpuContext* ctx) {
    const u32 base = ctx->r[0] - base_offset;
    Stream s;
    if (!stream_at(base, &s)) return;
    release(base, s);
    hold(base, s);
}

void embr_stream_hold_install() {
    if (hooks_switch("VXN_EMBR_NO_STREAM_HOLD")) return;
    const u32 at = embr_hook_word_at(update_at, update_word);
    const u32 body = embr_hook_word_at(body_at, body_word);
    bool ok = at && body;
    for (const auto& check : body_checks) ok = ok && hooks_word_is(body + check[0], check[1]);
    if (!ok) {
        log_printf(
            "embr: the sound library's stream update is not where expected: its channels are not kept together\n");
        return;
    }
    hooks_add(at, embr_stream_hold);
}

void hooks_stream_reset() {
    g_held.clear();
    g_reports = 0;
}
