// The test traces: the GPU request queue, the hook log of any address, the
// sound library's wave-buffer queues and the frame controller's VBlanks.
// They hook without checking the game's words, print and change nothing but
// the VBlank count they are asked for. Their tables need no lock: the hooks
// run on the guest thread that holds the run token.
#include <algorithm>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "game/hooks/common.h"
#include "game/view.h"
#include "guest/cpu/release.h"
#include "platform/switches.h"

namespace {

// ---- The GPU request queue

struct GxqSite {
    u32 at;  // first release
    const char* name;
};
// The index is shared with g_gxq_at, which holds the same site's address in the running release.
constexpr GxqSite gxq_sites[] = {
    {0x28C638, "issue"}, {0x1072E8, "PSC0"}, {0x1072EC, "PSC1"}, {0x1072E4, "PPF"},
    {0x107218, "P3D"},   {0x28AEE8, "DMA"},  {0x28488C, "run"},
};
constexpr int gxq_site_count = int(sizeof gxq_sites / sizeof gxq_sites[0]);
constexpr u32 gxq_queue_at = 0x41CFA0;
// The limit bounds the index before it is multiplied into an address.
constexpr u32 gxq_entry_bytes = 28, gxq_done_limit = 1023;

u32 g_gxq_at[gxq_site_count];
u32 g_gxq_queue = 0;

// The default survives because a failed read leaves v alone.
u8 byte_or(u32 address, u8 otherwise) {
    u8 v = otherwise;
    hooks_read8(address, &v);
    return v;
}

// One callback serves all the sites; r15 tells them apart by the translated addresses.
void gxq_hook(CpuContext* ctx) {
    const char* name = "?";
    for (int i = 0; i < gxq_site_count; i++)
        if (g_gxq_at[i] == ctx->r[15]) name = gxq_sites[i].name;
    // Where the queue has no counterpart q is 0, the read at 0xA0 falls below the lowest address
    // and gives 0, and the hook reports no list.
    const u32 q = g_gxq_queue, list = hooks_word(q + 0xA0);
    if (!list) {
        log_printf("gxq: %s lr=%08x (no list)\n", name, ctx->r[14]);
        return;
    }
    const u32 done = hooks_word(list + 0x28);
    u8 entry[3] = {255, 255, 255};
    if (done <= gxq_done_limit) {
        // Entry number done is the next one to finish: with done = 2 it starts 56 bytes into the
        // array. Its three bytes stay 255 where they can't be read.
        const u32 at = hooks_word(list + 0x18) + done * gxq_entry_bytes;
        for (u32 i = 0; i < 3; i++) entry[i] = byte_or(at + i, 255);
    }
    log_printf("gxq: %-5s run %u auto %u stop %u list %08x count %u issued %u done %u next-done type %u flags %u %u\n",
               name, unsigned(byte_or(q + 0x11, 0)), unsigned(byte_or(q + 0x12, 0)), unsigned(byte_or(q + 0x18, 0)),
               list, hooks_word(list + 0x20), hooks_word(list + 0x24), done, unsigned(entry[0]), unsigned(entry[1]),
               unsigned(entry[2]));
}

// ---- The hook log

constexpr int hooklog_slots = 64, hooklog_values = 12, hooklog_address_limit = native_hook_limit;
constexpr u32 hooklog_float_limit = 32, hooklog_float_default = 8;
constexpr u32 guest_pointer_low = 0x100000, guest_pointer_high = 0x1FFFFFFF;

// The first count entries of values are the distinct r0 values already printed; a full slot prints
// no more.
struct HooklogSlot {
    u32 count;
    u32 values[hooklog_values];
};
HooklogSlot g_hooklog[hooklog_slots];
static_assert((hooklog_slots & (hooklog_slots - 1)) == 0, "the slot is the address's bits under a mask");

struct HooklogFloats {
    bool on = false;
    u32 offset = 0, count = hooklog_float_default;
};
HooklogFloats g_floats;

bool guest_pointer(u32 v) {
    return v >= guest_pointer_low && v <= guest_pointer_high;
}

void hooklog_floats(const CpuContext* ctx) {
    for (int r = 0; r < 3; r++) {
        // The sum may wrap here; the 64-bit check on the next line rejects that case before from
        // is used.
        const u32 from = ctx->r[r] + g_floats.offset, n = std::min(g_floats.count, hooklog_float_limit);
        if (!guest_pointer(ctx->r[r]) || u64(ctx->r[r]) + g_floats.offset + 4 * n > 0xFFFFFFFFull) continue;
        // The whole span must be mapped, so a register pointing near the end of a region is
        // skipped instead of printing zeros for the missing part.
        if (n && !hooks_mapped(from, 4 * n)) continue;
        char part[32];
        std::snprintf(part, sizeof part, "hooklog:   r%d+%x:", r, g_floats.offset);
        std::string line = part;
        for (u32 i = 0; i < n; i++) {
            f32 f = 0;
            hooks_readf(from + 4 * i, &f);
            std::snprintf(part, sizeof part, " %g", double(f));
            line += part;
        }
        log_printf("%s\n", line.c_str());
    }
}

void hooklog_hook(CpuContext* ctx) {
    // Instructions are four bytes apart, so the low two bits are dropped. Addresses 0x100 apart,
    // such as 0x100000 and 0x100100, meet in one slot and share its twelve values.
    HooklogSlot& s = g_hooklog[(ctx->r[15] >> 2) & (hooklog_slots - 1)];
    const u32 r0 = ctx->r[0];
    // The count is tested first, so a busy function costs little once its slot is full.
    if (s.count >= u32(hooklog_values) || std::find(s.values, s.values + s.count, r0) != s.values + s.count) return;
    s.values[s.count++] = r0;
    log_printf("hooklog: %06x r0 %08x r1 %08x r2 %08x r3 %08x lr %08x\n", ctx->r[15], r0, ctx->r[1], ctx->r[2],
               ctx->r[3], ctx->r[14]);
    if (g_floats.on && guest_pointer(r0)) hooklog_floats(ctx);
}

// on is set last, so a bad offset or count leaves the floats off altogether. "1C:4" prints four
// floats from offset 0x1C to 0x28; without the count it prints eight. The cap of 32 is applied
// when printing, not here.
void read_floats_switch() {
    g_floats = HooklogFloats{};
    const char* p = hooks_switch("VXN_EMBR_HOOKLOG_FLOATS");
    if (!p || !hooks_hex(&p, &g_floats.offset)) return;
    if (*p == ':') {
        f64 count = 0;
        if (!plat::number_from_text(p + 1, 0, 1e6, true, &count, nullptr)) return;
        g_floats.count = u32(count);
    }
    g_floats.on = true;
}

// ---- The sound library's wave-buffer queues

constexpr u32 snd_append_at = 0x3E14A0, snd_status_at = 0x3E1068, snd_cleared_at = 0x3DE244, snd_stream_at = 0x41A57C;
constexpr int snd_voice_slots = 64, snd_events = 8, snd_report_limit = 8, snd_stream_line_limit = 400;
// The mark is the call count at which one line confirms that the hooks are being reached; the
// other two bound the walks along a voice's list.
constexpr u32 snd_seen_mark = 200, snd_list_limit = 64, snd_dump_nodes = 10;
constexpr u32 snd_stream_channels_max = 8, snd_stream_slots_shown = 6;
constexpr u32 voice_of_object = 104, voice_list = 48, node_next = 20, node_word = 16, voice_next_id = 4,
              voice_sent = 52;
constexpr u32 sound_voice_table = 5596;
// The same stream layout that the channel hold works on, in decimal: channel count at 252, slot
// records from 328, 832 bytes a channel and 24 a slot.
constexpr u32 stream_channels = 252, stream_slots = 328, stream_channel_bytes = 832, stream_slot_bytes = 24;
static_assert((snd_voice_slots & (snd_voice_slots - 1)) == 0, "a voice's fallback slot is its low bits");

enum : u32 { event_append = 1, event_status = 2 };
// The meaning of a, b and c depends on kind. An append holds the buffer and its status; a status
// update holds two packed halves in a, then the playing id and the last id.
struct SndEvent {
    u32 kind, a, b, c;
};
// counter is the total of events recorded, not a position; record and last_events take it modulo
// the ring size.
struct VoiceSlot {
    bool used;
    u32 voice;
    SndEvent events[snd_events];
    u32 counter;
};
struct SndTrace {
    VoiceSlot voices[snd_voice_slots];
    u32 appends, updates;
    int again_reports, cleared_reports, stream_lines;
};
SndTrace g_snd;

// The whole table is searched for the voice before a free slot is taken, so a voice never gets two
// slots.
VoiceSlot& voice_slot(u32 voice) {
    for (VoiceSlot& s : g_snd.voices)
        if (s.used && s.voice == voice) return s;
    for (VoiceSlot& s : g_snd.voices)
        if (!s.used) {
            s.used = true;
            s.voice = voice;
            return s;
        }
    // With every slot taken, the voice's low six bits pick one to reuse, and the history of the
    // voice that was there is dropped. Voice 0x08001234 takes slot 52.
    VoiceSlot& s = g_snd.voices[voice & (snd_voice_slots - 1)];
    s = VoiceSlot{true, voice, {}, 0};
    return s;
}

void record(VoiceSlot& s, const SndEvent& e) {
    s.events[s.counter % snd_events] = e;
    s.counter++;
}

// Whether the buffer is in the voice's list (at most 64 nodes; a node that
// points to itself is the last).
bool in_list(u32 voice, u32 buffer) {
    // An unreadable node gives 0 as its next and ends the walk. The self-link is tested after the
    // comparison, so the last node is compared too, and the node limit ends a longer loop.
    u32 node = hooks_word(voice + voice_list);
    for (u32 i = 0; i < snd_list_limit && node; i++) {
        if (node == buffer) return true;
        const u32 next = hooks_word(node + node_next);
        if (next == node) break;
        node = next;
    }
    return false;
}

void voice_dump(const char* word, u32 voice) {
    u16 next_id = 0, sent = 0;
    hooks_read16(voice + voice_next_id, &next_id);
    hooks_read16(voice + voice_sent, &sent);
    char part[64];
    std::snprintf(part, sizeof part, "snd: %s voice %08x next-id %u sent %d:", word, voice, unsigned(next_id),
                  int(i16(sent)));
    std::string line = part;
    u32 node = hooks_word(voice + voice_list);
    for (u32 i = 0; i < snd_dump_nodes && node; i++) {
        // The id is the upper half of the word and the status its second-lowest byte: 0x00120300
        // prints id 18, st 3.
        const u32 w = hooks_word(node + node_word);
        std::snprintf(part, sizeof part, " %08x(id %u st %u)", node, w >> 16, (w >> 8) & 0xFF);
        line += part;
        const u32 next = hooks_word(node + node_next);
        if (next == node) {
            line += " ->itself";
            break;
        }
        node = next;
    }
    log_printf("%s\n", line.c_str());
}

void last_events(const VoiceSlot& s) {
    const u32 n = std::min<u32>(s.counter, snd_events);
    for (u32 i = 0; i < n; i++) {
        // Oldest first. With counter at 11 the eight events kept are numbers 3 to 10, read from
        // ring places 3 to 7 and then 0 to 2.
        const SndEvent& e = s.events[(s.counter - n + i) % snd_events];
        if (e.kind == event_append)
            log_printf("snd:   append %08x (status %u)\n", e.a, e.b);
        else
            log_printf("snd:   DSP status: sync %d (voice %d) playing id %u, last id %u\n", int(e.a >> 16),
                       int(e.a & 0xFFFF), e.b, e.c);
    }
}

void snd_append_hook(CpuContext* ctx) {
    const u32 buffer = ctx->r[1];
    u32 voice = 0;
    // Leaving here, before voice_slot, keeps an unreadable object from using up a slot.
    if (!hooks_read32(ctx->r[0] + voice_of_object, &voice)) return;
    const u32 status = (hooks_word(buffer + node_word) >> 8) & 0xFF;
    VoiceSlot& s = voice_slot(voice);
    // Recorded before the report, so last_events ends with this very append.
    record(s, SndEvent{event_append, buffer, status, 0});
    if (++g_snd.appends == snd_seen_mark) log_printf("snd: %u appends seen\n", snd_seen_mark);
    // The list is walked only while reports remain, which spares later appends the guest reads.
    if (g_snd.again_reports >= snd_report_limit || !in_list(voice, buffer)) return;
    g_snd.again_reports++;
    log_printf("snd: buffer %08x appended again while in its voice's list (status %u, lr %08x)\n", buffer, status,
               ctx->r[14]);
    voice_dump("before", voice);
    last_events(s);
}

void snd_status_hook(CpuContext* ctx) {
    // Summed in 64 bits so that a large index can't wrap round to a low address; 0xFFFFFFFC is the
    // last place where a whole word fits. With r0 = 0x08000000 and r1 = 3 the entry is at
    // 0x080015E8.
    const u64 entry = u64(ctx->r[0]) + sound_voice_table + 4 * u64(ctx->r[1]);
    u32 object = 0, voice = 0;
    if (entry > 0xFFFFFFFCull || !hooks_read32(u32(entry), &object) || !hooks_read32(object + voice_of_object, &voice))
        return;
    u16 id = 0;
    hooks_read16(voice + voice_next_id, &id);
    const u32 w0 = hooks_word(ctx->r[2]), w8 = hooks_word(ctx->r[2] + 8);
    // a keeps the upper half of the first word and puts the voice's id in the lower half:
    // 0x00050001 with id 7 becomes 0x00050007, printed as sync 5 (voice 7). A third word of
    // 0x00090008 prints playing id 8, last id 9.
    record(voice_slot(voice), SndEvent{event_status, (w0 & 0xFFFF0000u) | id, w8 & 0xFFFF, w8 >> 16});
    if (++g_snd.updates == snd_seen_mark) log_printf("snd: %u DSP status updates seen\n", snd_seen_mark);
}

void snd_cleared_hook(CpuContext* ctx) {
    const u32 buffer = ctx->r[0];
    // Only the buffer is known here, so the list of each voice recorded so far is searched. The
    // limit is tested inside the loop because one buffer may be reported for several voices.
    for (VoiceSlot& s : g_snd.voices) {
        if (g_snd.cleared_reports >= snd_report_limit) return;
        if (!s.used || !in_list(s.voice, buffer)) continue;
        g_snd.cleared_reports++;
        log_printf("snd: buffer %08x cleared for reuse while in voice %08x's list (lr %08x)\n", buffer, s.voice,
                   ctx->r[14]);
        voice_dump("then", s.voice);
        last_events(s);
    }
}

void snd_stream_hook(CpuContext* ctx) {
    const u32 stream = ctx->r[0];
    u32 channels = 0;
    // A channel count above eight is taken as a sign that r0 is not a usable stream, and it uses
    // up none of the line limit.
    if (g_snd.stream_lines >= snd_stream_line_limit || !hooks_read32(stream + stream_channels, &channels) ||
        channels > snd_stream_channels_max)
        return;
    g_snd.stream_lines++;
    char part[64];
    std::snprintf(part, sizeof part, "snd: stream %08x loads slot %u (%u channels):", stream, ctx->r[2], channels);
    std::string line = part;
    // At most the first two channels are shown, enough to see them drift apart.
    for (u32 c = 0; c < (channels >= 2 ? 2u : 1u); c++) {
        std::snprintf(part, sizeof part, " ch%u [", c);
        line += part;
        for (u32 k = 0; k < snd_stream_slots_shown; k++) {
            // For channel 1, slot 2 the record is 328 + 832 + 48 = 1208 bytes into the stream; its
            // state is byte 1 and its id starts at byte 2.
            const u32 rec = stream + stream_slots + c * stream_channel_bytes + k * stream_slot_bytes;
            u16 id = 0;
            hooks_read16(rec + 2, &id);
            std::snprintf(part, sizeof part, "%s%u:%u", k ? " " : "", unsigned(id), unsigned(byte_or(rec + 1, 0)));
            line += part;
        }
        line += "]";
    }
    log_printf("%s\n", line.c_str());
}

// ---- The frame controller

constexpr u32 vsync_at = 0x1CEE48, vsync_word = 92;
constexpr f64 vsync_low = 1, vsync_high = 60;

u32 g_vsync = 0;
bool g_vsync_logged = false;

// Writes the count at every call, so a value the game sets in between is replaced again. Only the
// first write that succeeds is logged.
void vsync_hook(CpuContext* ctx) {
    const u32 controller = ctx->r[0];
    // Read before the write, as the log line shows the game's own value.
    const u32 old = hooks_word(controller + vsync_word);
    if (!hooks_write32(controller + vsync_word, g_vsync)) return;
    if (!g_vsync_logged) {
        g_vsync_logged = true;
        log_printf("vsync: frame controller %08x, %u vblanks a frame -> %u\n", controller, old, g_vsync);
    }
}

// The traces hook the running release's counterpart of each address, where it has one.
bool add_translated(u32 first_release, NativeHookFn fn) {
    const u32 at = release_addr(first_release);
    return at && hooks_add(at, fn);
}

}  // namespace

void embr_trace_gxq_install() {
    if (!hooks_switch("VXN_EMBR_GXQ_TRACE")) return;
    // The queue and each site's address are set before that site's hook is registered, because the
    // hook reads both.
    g_gxq_queue = release_addr(gxq_queue_at);
    for (int i = 0; i < gxq_site_count; i++) {
        g_gxq_at[i] = release_addr(gxq_sites[i].at);
        if (g_gxq_at[i]) hooks_add(g_gxq_at[i], gxq_hook);
    }
    log_printf("gxq: tracing the GPU request queue\n");
}

void embr_trace_hooklog_install() {
    u32 addresses[hooklog_address_limit];
    // These addresses belong to the running release already and are not translated. An unset
    // switch comes back null and gives an empty list.
    const int n = hooks_hex_list(hooks_switch("VXN_EMBR_HOOKLOG"), addresses, hooklog_address_limit);
    if (!n) return;
    read_floats_switch();
    // The first address the runtime refuses ends the loop, and those after it are not hooked.
    for (int i = 0; i < n; i++)
        if (!hooks_add(addresses[i], hooklog_hook)) break;
}

void embr_trace_snd_install() {
    if (!hooks_switch("VXN_EMBR_SNDTRACE")) return;
    add_translated(snd_append_at, snd_append_hook);
    add_translated(snd_status_at, snd_status_hook);
    add_translated(snd_cleared_at, snd_cleared_hook);
    add_translated(snd_stream_at, snd_stream_hook);
    log_printf("snd: tracing wave-buffer queues\n");
}

// An unset switch returns silently, a refused one says why; in both cases the game keeps its own
// count.
void embr_trace_vsync_install() {
    f64 n = 0;
    switch (plat::switch_number("VXN_EMBR_VSYNC", vsync_low, vsync_high, true, &n)) {
    case plat::SwitchNumber::Unset: return;
    case plat::SwitchNumber::Refused:
        log_printf(
            "vsync: %s\n",
            plat::switch_refusal("VXN_EMBR_VSYNC", hooks_switch("VXN_EMBR_VSYNC"), vsync_low, vsync_high).c_str());
        return;
    case plat::SwitchNumber::Read: break;
    }
    g_vsync = u32(n);
    g_vsync_logged = false;
    add_translated(vsync_at, vsync_hook);
}

// The hooks use these tables without a lock, so clearing them is sound only while no guest code
// runs.
void hooks_traces_reset() {
    for (u32& a : g_gxq_at) a = 0;
    g_gxq_queue = 0;
    for (HooklogSlot& s : g_hooklog) s = HooklogSlot{};
    g_floats = HooklogFloats{};
    g_snd = SndTrace{};
    g_vsync = 0;
    g_vsync_logged = false;
}
