// The wide camera and culling hooks: the game's culling against copies of
// its matrices wider by the view's factor, the camera zoom (and with
// VXN_EMBR_WIDE_CAMERA=1 the view's aspect) applied to the world camera's
// frustum, the camera's field of view and aspect widened where the game
// sets them while its own logic reads back its own field of view, the map
// objects drawn farther, and the debugging tools that came with them.
//
// The camera's own hooks are installed at the first frame and name the
// first release's addresses untranslated: on another release their words
// do not match and the camera stays as the game has it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "game/hooks/common.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel_objects.h"
#include "platform/switches.h"

namespace {

constexpr f32 aspect_5_3 = 1.6666666f, aspect_16_9 = 1.7777778f;
// The view counts as wider than the handheld's above this aspect.
constexpr f32 wider_than_5_3 = 1.6766666f;
// The culling copies reach a little past the view's edges.
constexpr f32 culling_margin = 1.04f;
// A zoom from 0.999 up counts as not zoomed out for culling. The frustum hook accepts zooms
// strictly between 0.3 and 3 and ignores others.
constexpr f32 zoomed_out_below = 0.999f, zoom_low = 0.3f, zoom_high = 3.0f;
constexpr f32 frustum_tolerance = 0.01f, aspect_tolerance = 0.001f, readback_tolerance = 0.001f;
constexpr f32 fov_low = 0.01f, fov_high = 2.5f, fov_widened_limit = 3.0f, aspect_limit = 8.0f;
constexpr f32 degrees_per_radian = 57.295776f;
constexpr f32 pose_tolerance = 0.01f;
// The culling copies start 1024 bytes below the guest's stack pointer and take 2 * 64 bytes, which
// leaves at least 896 bytes for the frames pushed under the hooked code before they reach the
// copies.
constexpr u32 culling_room = 1024, matrix_bytes = 64, camera_matrix_bytes = 48;
constexpr f32 map_objects_far = 3000.0f;

// The game's code (first release).
constexpr u32 setup_at = 0x265BC0, setup_push_mask = 0xFFFF0000, setup_push = 0xE92D0000;
// The word is a branch with link from 0x274638 to setup_at: its offset of -0xEA80 counts from
// 0x274640, giving 0x265BC0. The return address is the instruction after it, by which the hook
// knows this one caller.
constexpr u32 setup_call_at = 0x274638, setup_call_word = 0xEBFFC560, setup_call_return = 0x27463C;
struct Readback {
    u32 call_at, call_word;
};
constexpr Readback readbacks[2] = {{0x158CB4, 0xEB043DFD}, {0x324334, 0xEBFD105D}};
constexpr u32 near_far_at = 0x24DDF8;
// This call goes to near_far_at (0x1C599C + 0x8845C = 0x24DDF8), so a hook there sees
// map_call_return in r14 when the map objects' code is calling.
constexpr u32 map_call_at = 0x1C5994, map_call_word = 0xEB022117, map_call_return = 0x1C5998;
constexpr u32 map_distance_at = 0x1C59C0, map_distance_word = 0x44FA0000;  // 2000.0

constexpr int projlog_limit = 20, farat_limit = 3, hooklog_default_max = 400, hook_address_limit = native_hook_limit;
constexpr int dump_region_limit = 64, scan_region_limit = 256, scan_hit_limit = 200, patch_limit = 64;
constexpr u32 dump_from = 0x100000, dump_to = 0x8000000;
constexpr u32 scan_states[2] = {5, 7};
// The scan compares bits, not values, so both neighbouring floats around 5:3 are listed.
constexpr u32 aspect_words[2] = {0x3FD55555, 0x3FD55556};  // 5:3 as a float
constexpr int scan_before = 8, scan_from = 9, scan_wide_before = 24, scan_wide_from = 41;
constexpr f64 patch_quiet_s = 0.5;
constexpr u32 hookdump_bytes_high = 4096;

// ---- The shared values

struct FovSlot {
    // Both are in degrees: given is the widened angle handed to the game, own the angle the game
    // had asked for. A given of 0 marks an empty slot or one being rewritten.
    std::atomic<f32> given{0}, own{0};
};
FovSlot g_fov[embr_fov_table_size];
// Counts up without end; taken modulo the table's size, it makes the newest entry replace the
// oldest.
std::atomic<u32> g_fov_next{0};

std::mutex g_pose_mutex;
CameraPose g_pose{};
// Raised with each recorded pose and guarded by g_pose_mutex; 0 means that g_pose holds nothing
// yet.
u32 g_pose_count = 0;

std::atomic<bool> g_culling_logged{false};
std::atomic<bool> g_projlog{false};
std::atomic<int> g_projlog_lines{0};
std::atomic<u32> g_far_at{0};
std::atomic<f32> g_far_factor{1};
std::atomic<int> g_farat_lines{0};

// The register log's settings, filled in before its hooks are registered. A dump_reg of -1 means
// no memory dump.
struct HookLog {
    f64 origin = 0, from = 0;
    int max = hooklog_default_max;
    int dump_reg[2] = {-1, -1};
    u32 dump_bytes[2] = {0, 0};
};
HookLog g_log;
std::atomic<int> g_log_lines{0};

// The main thread's own.
struct Frame {
    bool installed = false;
    bool from_load = false;
    // A negative scan_after means that no scan was asked for.
    f64 scan_after = -1, scan_start = 0;
    bool scan_wide = false, scan_done = false;
    struct Patch {
        u32 address;
        f32 value;
    };
    std::vector<Patch> patches;
};
Frame g_frame;

bool view_on() {
    return embr_view_active() && !embr_3ds_mode;
}

// The view's width over the handheld's when the game is to cull for it.
f32 wide_factor() {
    const f32 aspect = embr_view_aspect.load(std::memory_order_relaxed);
    // At 16:9 this gives 1.7778 / 1.6667 = 1.067; at 2.5 it gives 1.5. An aspect at or under the
    // threshold gives exactly 1, which the culling hook takes as nothing to widen.
    if (view_on() && embr_setting_wide_culling.load(std::memory_order_relaxed) && aspect > wider_than_5_3)
        return aspect / aspect_5_3;
    return 1;
}

// Takes the position from the fourth column of a 3 by 4 row-major matrix and the axis from the
// third. Checking the first and last byte is enough, as 48 bytes cross at most one page border.
void record_pose(u32 camera) {
    if (!hooks_mapped(camera, 1) || !hooks_mapped(camera + camera_matrix_bytes - 1, 1)) return;
    f32 m[12];
    std::memcpy(m, guest_mem_range(camera, sizeof m), sizeof m);
    const f32 x = m[2], y = m[6], z = m[10];
    // An axis that is not of unit length means the memory holds no camera matrix. The negated test
    // also turns away NaN.
    if (!(std::fabs(x * x + y * y + z * z - 1) <= pose_tolerance)) return;
    std::lock_guard<std::mutex> lock(g_pose_mutex);
    g_pose = CameraPose{{m[3], m[7], m[11]}, {x, y, z}};
    g_pose_count++;
}

void record_fov(f32 given, f32 own) {
    // The same angle set again keeps its slot; otherwise a camera set up each frame would soon
    // push the other angles out of the table.
    for (const FovSlot& e : g_fov)
        if (e.given.load(std::memory_order_acquire) == given) return;
    FovSlot& e = g_fov[g_fov_next.fetch_add(1) % embr_fov_table_size];
    // A reader never takes an entry whose given value is 0.
    e.given.store(0, std::memory_order_release);
    // own is stored between the two writes of given, so a reader that finds the same given before
    // and after reading own has a matching pair.
    e.own.store(own, std::memory_order_release);
    e.given.store(given, std::memory_order_release);
}

// Scales the tangent of the half angle, since the extent seen grows with it and not with the
// angle. Factor 1.5 on 1.0 rad: tan 0.5 = 0.546, times 1.5 = 0.819, giving about 1.373 rad.
f32 widen(f32 factor, f32 fov) {
    return 2 * std::atan(factor * std::tan(fov / 2));
}

// ---- The first frame's installation

void install_readbacks() {
    if (hooks_switch_begins("VXN_EMBR_OWN_FOV", '0')) {
        log_printf("embr: %d of the camera's copies of its field of view see the game's own (%s)\n", 0,
                   "VXN_EMBR_OWN_FOV=0");
        return;
    }
    int installed = 0;
    // The hook sits on the instruction after each call, where s0 holds the returned field of view
    // and can still be replaced before the game uses it.
    for (const Readback& r : readbacks)
        if (hooks_word_is(r.call_at, r.call_word) && hooks_add(r.call_at + 4, embr_camera_fov_readback)) installed++;
    if (installed < 2)
        log_printf("embr: %d of the camera's copies of its field of view see the game's own (%s)\n", installed,
                   "not this game's code");
}

void install_far_at() {
    // The text is a return address in hexadecimal with an optional factor, as in 1C5998:1.5.
    // Without a factor it stays 1, so the hook just logs; a malformed factor installs nothing.
    const char* p = hooks_switch("VXN_EMBR_FAR_AT");
    u32 lr = 0;
    if (!p || !hooks_hex(&p, &lr)) return;
    f64 factor = 1;
    if (*p == ':' && !plat::number_from_text(p + 1, -1e30, 1e30, false, &factor, nullptr)) return;
    // Both values are stored before the hook is registered, so its first run already sees them.
    g_far_at.store(lr);
    g_far_factor.store(f32(factor));
    hooks_add(near_far_at, embr_camera_far_at_hook);
}

void install_camera() {
    const char* kept = nullptr;
    if (hooks_switch_begins("VXN_EMBR_WIDE_CAMERA", '0'))
        kept = "VXN_EMBR_WIDE_CAMERA=0";
    else if ((hooks_word(setup_at) & setup_push_mask) != setup_push || !hooks_word_is(setup_call_at, setup_call_word) ||
             !hooks_add(setup_at, embr_camera_aspect_hook))
        kept = "not this game's code";
    if (kept) {
        log_printf("embr: the world's camera kept at the 3DS's view (%s)\n", kept);
        return;
    }
    log_printf("embr: the world's camera set up for the whole view (0x%06X)\n", setup_at);
    g_projlog.store(hooks_switch("VXN_EMBR_PROJLOG") != nullptr);
    install_readbacks();
    // The call alone is not proof enough: the word holding the 2000.0 distance must match too
    // before the far plane is raised.
    if (hooks_word_is(map_call_at, map_call_word) && hooks_word_is(map_distance_at, map_distance_word) &&
        hooks_add(near_far_at, embr_camera_far_objects_hook))
        log_printf("embr: the map objects drawn to 3000 from the camera (0x%06X)\n", map_call_at);
    install_far_at();
    u32 at[hook_address_limit];
    const int n = hooks_hex_list(hooks_switch("VXN_EMBR_OWN_FOV_AT"), at, hook_address_limit);
    // A failed add means the runtime's table is full, so the remaining addresses would fail as
    // well.
    for (int i = 0; i < n; i++)
        if (!hooks_add(at[i], embr_camera_fov_readback)) break;
}

// Guest bytes as they read, without committing memory the game never
// touched (it reads as zeros).
u32 peek32(u32 address) {
    if (!guest_mem_is_committed(address)) return 0;
    u32 v;
    std::memcpy(&v, guest_mem_range(address, 4), 4);
    return v;
}

bool write_region(const std::string& path, u32 start, u32 size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    static const u8 zeros[guest_mem_granule] = {};
    bool ok = true;
    // Each piece ends at a granule border, so it is either wholly committed or wholly written from
    // the zeros, and it never exceeds the zero array. The 64-bit position lets a region end at the
    // top of the guest space.
    for (u64 at = start, end = std::min<u64>(u64(start) + size, guest_mem_size); at < end && ok;) {
        const u64 next = std::min<u64>((at | (guest_mem_granule - 1)) + 1, end);
        const u8* bytes = guest_mem_is_committed(u32(at)) ? guest_mem_range(u32(at), next - at) : zeros;
        ok = std::fwrite(bytes, 1, size_t(next - at), f) == size_t(next - at);
        at = next;
    }
    // The file is closed whatever happened before; a failing fclose also counts as failure, as
    // buffered bytes may be written just then.
    return std::fclose(f) == 0 && ok;
}

void dump_text() {
    const char* path = hooks_switch("VXN_EMBR_DUMP_TEXT");
    if (!path || !*path) return;
    u32 starts[dump_region_limit], sizes[dump_region_limit], states[dump_region_limit];
    const int n = kernel_memory_regions(starts, sizes, states, dump_region_limit);
    for (int i = 0; i < n; i++) {
        if (starts[i] < dump_from || starts[i] > dump_to) continue;
        std::string name = path;
        // The region at 0x100000 gets the path as given and the others get their start appended,
        // such as .08000000, so that they don't overwrite each other.
        if (starts[i] != dump_from) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, ".%08x", starts[i]);
            name += suffix;
        }
        if (write_region(name, starts[i], sizes[i]))
            log_printf("embr: region %08x+%x written to %s\n", starts[i], sizes[i], name.c_str());
    }
}

// Expects exactly two pairs of register and byte count: 0,16,1,32 dumps 16 bytes from r0's address
// and 32 from r1's. The values are kept aside until the whole text has parsed, so a bad one leaves
// both dumps off.
void read_hookdump() {
    const char* p = hooks_switch("VXN_EMBR_HOOKLOG_DUMP");
    f64 v[4];
    for (int i = 0; i < 4; i++) {
        const char* end = nullptr;
        if (!p || !plat::number_from_text(p, 0, i % 2 ? hookdump_bytes_high : 255, true, &v[i], &end)) return;
        if (i % 2 && v[i] < 4) return;
        p = *end == ',' && i < 3 ? end + 1 : end;
    }
    if (*p) return;
    for (int k = 0; k < 2; k++) {
        g_log.dump_reg[k] = int(v[2 * k]);
        g_log.dump_bytes[k] = u32(v[2 * k + 1]);
    }
}

void install_hooklog() {
    u32 at[hook_address_limit];
    const int n = hooks_hex_list(hooks_switch("VXN_EMBR_HOOKLOG"), at, hook_address_limit);
    g_log = HookLog{};
    // With a base of 0 this is the clock's own reading, against which the hook later measures the
    // time since installation.
    g_log.origin = hooks_seconds_since(0);
    if (!n) return;
    f64 v = 0;
    if (plat::switch_number("VXN_EMBR_HOOKLOG_FROM", 0, 1e7, false, &v) == plat::SwitchNumber::Read) g_log.from = v;
    if (plat::switch_number("VXN_EMBR_HOOKLOG_MAX", 0, 1e9, true, &v) == plat::SwitchNumber::Read) g_log.max = int(v);
    read_hookdump();
    for (int i = 0; i < n; i++)
        if (!hooks_add(at[i], embr_camera_hooklog)) break;
}

void read_tools(f64 now) {
    g_frame.from_load = hooks_switch("VXN_TEST_FROM_LOAD") != nullptr;
    f64 after = 0;
    if (plat::switch_number("VXN_EMBR_ASPECT_SCAN", 0, 1e7, false, &after) == plat::SwitchNumber::Read)
        g_frame.scan_after = after;
    g_frame.scan_start = now;
    g_frame.scan_wide = hooks_switch("VXN_EMBR_ASPECT_WIDE") != nullptr;
    const char* p = hooks_switch("VXN_EMBR_ASPECT_PATCH");
    // Entries are address:value, separated by commas, the address in hexadecimal. hooks_hex moves
    // p to the colon; the first malformed entry ends the list, and those before it stay in force.
    while (p && *p && g_frame.patches.size() < size_t(patch_limit)) {
        u32 address = 0;
        f64 value = 0;
        const char* end = nullptr;
        if (!hooks_hex(&p, &address) || *p != ':' ||
            !plat::number_from_text(p + 1, -3.4e38, 3.4e38, false, &value, &end))
            break;
        g_frame.patches.push_back({address, f32(value)});
        if (*end != ',') break;
        p = end + 1;
    }
}

// ---- Every frame's tools

void scan_hit(u32 hit, u32 start, u32 size) {
    char part[64];
    std::snprintf(part, sizeof part, "aspectscan: %08x (region %08x+%x):", hit, start, size);
    std::string line = part;
    // Normally k runs from -8 to 8, 17 words with the hit in the middle; the wide form runs from
    // -24 to 40, 65 words.
    const int before = g_frame.scan_wide ? scan_wide_before : scan_before;
    const int from = g_frame.scan_wide ? scan_wide_from : scan_from;
    for (int k = -before; k < from; k++) {
        // Signed 64-bit arithmetic keeps neighbours before address 0 negative, so the next test
        // drops them rather than reading a wrapped address.
        const i64 at = i64(hit) + 4 * k;
        if (at < i64(start) || at + 4 > i64(start) + size) continue;
        const u32 w = peek32(u32(at));
        f32 f;
        std::memcpy(&f, &w, 4);
        if (g_frame.scan_wide)
            std::snprintf(part, sizeof part, " [%+d]%08x=%g", 4 * k, size, double(f));
        else
            std::snprintf(part, sizeof part, " %g", double(f));
        line += part;
    }
    log_printf("%s\n", line.c_str());
}

void aspect_scan() {
    u32 starts[scan_region_limit], sizes[scan_region_limit], states[scan_region_limit];
    const int n = kernel_memory_regions(starts, sizes, states, scan_region_limit);
    int hits = 0;
    for (int i = 0; i < n && hits < scan_hit_limit; i++) {
        if (states[i] != scan_states[0] && states[i] != scan_states[1]) continue;
        const u64 end = std::min<u64>(u64(starts[i]) + sizes[i], guest_mem_size);
        for (u64 at = starts[i]; at + 4 <= end && hits < scan_hit_limit;) {
            // Memory never committed reads as zeros and cannot match, so the scan jumps to the
            // next granule instead of reading it word by word.
            if (!guest_mem_is_committed(u32(at))) {
                at = (at | (guest_mem_granule - 1)) + 1;
                continue;
            }
            const u32 w = peek32(u32(at));
            if (w == aspect_words[0] || w == aspect_words[1]) {
                scan_hit(u32(at), starts[i], sizes[i]);
                hits++;
            }
            at += 4;
        }
    }
    log_printf("aspectscan: %d found\n", hits);
}

void aspect_scan_step(f64 now) {
    if (g_frame.scan_done || g_frame.scan_after < 0) return;
    // With VXN_TEST_FROM_LOAD the delay is measured on the test drivers' clock, otherwise from the
    // first frame's time.
    const f64 elapsed = g_frame.from_load ? hooks_seconds_since(0) : now - g_frame.scan_start;
    if (elapsed < g_frame.scan_after) return;
    g_frame.scan_done = true;
    aspect_scan();
}

void aspect_patch_step() {
    // The values are written again each frame, since the game may set its own in between. With
    // VXN_TEST_FROM_LOAD they wait until the test clock reaches half a second.
    if (g_frame.patches.empty() || (g_frame.from_load && hooks_seconds_since(0) < patch_quiet_s)) return;
    for (const Frame::Patch& p : g_frame.patches) hooks_writef(p.address, p.value);
}

}  // namespace

// Shrinks the scale terms of the two projection matrices behind r1 and r2, so that more of the
// world passes the game's culling. The game's matrices stay untouched: the changed copies go below
// its stack and the registers are pointed at them.
void embr_culling_hook(CpuContext* ctx) {
    f32 e = wide_factor(), g = 1;
    const f32 zoom = embr_view_zoom.load(std::memory_order_relaxed);
    // Zooming out widens both directions. Aspect 2.5 at zoom 0.5 gives g = 2 and e = 1.5 * 2 = 3.
    if (view_on() && zoom > 0 && zoom < zoomed_out_below) {
        g = 1 / zoom;
        e *= g;
    }
    const bool projection = embr_projection_is_5_3(ctx->r[1]);
    // The pose is recorded before the early return below, so it is kept up to date even when
    // nothing is widened.
    if (projection) record_pose(ctx->r[3]);
    if (e <= 1 || !projection || !embr_projection_is_5_3(ctx->r[2])) return;
    // For e = 3 and g = 2, m is 1 / 3.12 = 0.321 and h is 1 / 2.08 = 0.481. Without zooming out h
    // stays 1 and the second pair of terms is left alone.
    const f32 m = 1 / (e * culling_margin), h = g > 1 ? 1 / (g * culling_margin) : 1;
    // A smaller stack pointer would make the subtraction wrap. Masking the low four bits then
    // aligns the copies to 16 bytes.
    if (ctx->r[13] < culling_room) return;
    const u32 base = (ctx->r[13] - culling_room) & ~15u;
    if (!hooks_mapped(base, 2 * matrix_bytes)) return;
    for (u32 i = 0; i < 2; i++) {
        f32 matrix[16];
        std::memcpy(matrix, guest_mem_range(ctx->r[1 + i], matrix_bytes), matrix_bytes);
        matrix[4] *= m;
        matrix[6] *= m;
        if (h < 1) {
            matrix[1] *= h;
            matrix[2] *= h;
        }
        const u32 slot = base + i * matrix_bytes;
        std::memcpy(guest_mem_range(slot, matrix_bytes), matrix, matrix_bytes);
        ctx->r[1 + i] = slot;
    }
    if (!g_culling_logged.exchange(true))
        log_printf("embr: the game culls for the whole view (%.2f times the 3DS's width)\n", double(e));
}

// Widens the frustum's edges in s0 to s3 (two vertical, then two horizontal) about their centres.
// The zoom scales both directions and the view's aspect just the horizontal one.
void embr_camera_frustum_hook(CpuContext* ctx) {
    const bool on = view_on(), wide = embr_wide_camera.load(std::memory_order_relaxed);
    if (!on && !wide) return;
    const f32 zoom = embr_view_zoom.load(std::memory_order_relaxed);
    const f32 aspect = embr_view_aspect.load(std::memory_order_relaxed);
    const bool widened =
        wide && on && embr_setting_wide_culling.load(std::memory_order_relaxed) && aspect > wider_than_5_3;
    f32 a = 1;
    // A zoom outside the range is taken as 1 when the aspect still has to be applied; with neither
    // to apply the frustum is left alone.
    if (zoom > zoom_low && zoom < zoom_high)
        a = 1 / zoom;
    else if (!widened)
        return;
    if (a == 1 && !widened) return;
    const f32 b = widened ? aspect / aspect_5_3 : 1;
    f32* s = ctx->s;
    const f32 vertical = s[0] - s[1], horizontal = s[3] - s[2];
    // Just an upright frustum of about 5:3 is changed, so one already widened to another aspect is
    // not widened again.
    if (!(vertical > 0) || !(horizontal > 0) || !(std::fabs(horizontal / vertical - aspect_5_3) <= frustum_tolerance))
        return;
    const f32 cv = (s[0] + s[1]) / 2, ch = (s[2] + s[3]) / 2;
    // Edges 0.3, -0.3, -0.5, 0.5 at zoom 0.8 and aspect 2.5: a = 1.25 and b = 1.5, so the halves
    // become 0.375 and 0.9375. Keeping the centres preserves an off-centre frustum.
    const f32 hv = vertical / 2 * a, hh = horizontal / 2 * b * a;
    s[0] = cv + hv;
    s[1] = cv - hv;
    s[2] = ch - hh;
    s[3] = ch + hh;
}

// Changes the field of view (s2, in radians) and aspect (s3) of one setup call, known by its
// return address. The own angle is recorded beside the widened one, which lets
// embr_camera_fov_readback hand it back to the game's logic.
void embr_camera_aspect_hook(CpuContext* ctx) {
    const f32 fov = ctx->s[2], given = ctx->s[3];
    if (ctx->r[14] != setup_call_return || embr_3ds_mode || !(std::fabs(given - aspect_5_3) < aspect_tolerance) ||
        !(fov > fov_low && fov < fov_high))
        return;
    // Zooming in narrows the aspect used here: 1.7778 at zoom 1.2 gives 1.481. A zoom under 1
    // counts as 1 and changes nothing at this point.
    const f32 d = embr_view_aspect.load(std::memory_order_relaxed) /
                  std::max(1.0f, embr_view_zoom.load(std::memory_order_relaxed));
    const bool wide_culling = embr_setting_wide_culling.load(std::memory_order_relaxed);
    f32 w;
    if (d > given + aspect_tolerance) {
        if (!(d < aspect_limit)) return;
        // With wide culling off just the aspect changes; the angle stays the game's own, so there
        // is nothing to record for the readback.
        if (!wide_culling) {
            ctx->s[3] = d;
            return;
        }
        w = widen(d / given, fov);
    } else if (d < given - aspect_tolerance) {
        if (!wide_culling || !(d > 1)) return;
        // With d = 1.481 the widescreen factor is 1.7778 / 1.481 = 1.2, which makes up in the
        // angle for what the narrower aspect takes from the width.
        if (embr_setting_widescreen.load(std::memory_order_relaxed))
            w = widen(aspect_16_9 / d, fov);
        else if (aspect_5_3 / d > 1)
            w = widen(aspect_5_3 / d, fov);
        else
            return;
    } else {
        return;
    }
    // Near pi the half angle's tangent runs off to infinity, so a result of 3 rad or more leaves
    // the registers as the game set them. NaN fails the test too.
    if (!(w < fov_widened_limit)) return;
    record_fov(w * degrees_per_radian, fov * degrees_per_radian);
    ctx->s[2] = w;
    ctx->s[3] = d;
}

// Looks for the widened angle in s0 among the recorded ones and puts the game's own in its place;
// an angle not in the table passes through unchanged.
void embr_camera_fov_readback(CpuContext* ctx) {
    const f32 read = ctx->s[0];
    for (const FovSlot& e : g_fov) {
        const f32 given = e.given.load(std::memory_order_acquire);
        if (!(given > 0) || !(std::fabs(given - read) <= readback_tolerance)) continue;
        const f32 own = e.own.load(std::memory_order_acquire);
        if (e.given.load(std::memory_order_acquire) != given) continue;  // written again meanwhile
        ctx->s[0] = own;
        if (g_projlog.load(std::memory_order_relaxed) && g_projlog_lines.fetch_add(1) < projlog_limit)
            log_printf("projlog: at %06x the field of view read back as %.3f, given as %.3f\n", ctx->r[15],
                       double(read), double(own));
        return;
    }
}

void embr_camera_far_objects_hook(CpuContext* ctx) {
    // A far distance already at 3000 or beyond is kept, and near_far_at's other callers are told
    // apart by r14.
    if (ctx->r[14] == map_call_return && embr_setting_wide_culling.load(std::memory_order_relaxed) && !embr_3ds_mode &&
        ctx->s[3] < map_objects_far)
        ctx->s[3] = map_objects_far;
}

void embr_camera_far_at_hook(CpuContext* ctx) {
    if (ctx->r[14] != g_far_at.load(std::memory_order_relaxed)) return;
    const f32 far = ctx->s[3];
    ctx->s[3] = far * g_far_factor.load(std::memory_order_relaxed);
    if (g_farat_lines.fetch_add(1) < farat_limit)
        log_printf("farat: near %g far %g -> %g\n", double(ctx->s[2]), double(far), double(ctx->s[3]));
}

void embr_camera_hooklog(CpuContext* ctx) {
    // The maximum counts hook hits, not printed lines: the memory dumps of a hit come on top of
    // it.
    if (hooks_seconds_since(g_log.origin) < g_log.from || g_log_lines.load() >= g_log.max) return;
    g_log_lines.fetch_add(1);
    const u32* r = ctx->r;
    log_printf(
        "hooklog: pc %06x lr %06x r0 %08x r1 %08x r2 %08x r3 %08x r4 %08x r5 %08x r6 %08x r7 %08x r8 %08x r9 %08x "
        "r10 %08x r11 %08x sp %08x s0-s3 %g %g %g %g\n",
        r[15], r[14], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[13],
        double(ctx->s[0]), double(ctx->s[1]), double(ctx->s[2]), double(ctx->s[3]));
    for (int k = 0; k < 2; k++) {
        const int reg = g_log.dump_reg[k];
        if (reg < 0 || reg >= 16) continue;
        const u32 from = r[reg], bytes = g_log.dump_bytes[k];
        // The whole range must be mapped, or the dump is skipped for this hit while its register
        // line stays.
        if (!hooks_mapped(from, bytes)) continue;
        char part[32];
        std::snprintf(part, sizeof part, "hookdump: r%d %08x:", reg, from);
        std::string line = part;
        // Whole words are printed, so a count of 10 gives two words and drops the last two bytes.
        for (u32 i = 0; i + 4 <= bytes; i += 4) {
            std::snprintf(part, sizeof part, " %08x", hooks_word(from + i));
            line += part;
        }
        log_printf("%s\n", line.c_str());
    }
}

// Returns how many poses were recorded: 0 leaves out untouched, and a changed count tells the
// caller that a new pose came in.
u32 embr_camera_pose_read(CameraPose* out) {
    std::lock_guard<std::mutex> lock(g_pose_mutex);
    if (g_pose_count) *out = g_pose;
    return g_pose_count;
}

void embr_camera_fov_table(FovEntry out[embr_fov_table_size]) {
    for (int i = 0; i < embr_fov_table_size; i++)
        out[i] = FovEntry{g_fov[i].given.load(std::memory_order_acquire), g_fov[i].own.load(std::memory_order_acquire)};
}

void embr_camera_frame(f64 now) {
    if (!g_frame.installed) {
        // Set before the work, so the installation is tried once, even when the game's code does
        // not match. The tools are read here as well, before the two steps below use them.
        g_frame.installed = true;
        install_camera();
        dump_text();
        install_hooklog();
        read_tools(now);
    }
    aspect_scan_step(now);
    aspect_patch_step();
}

// Resets the values kept here and unregisters no hook. Clearing g_frame makes the next
// embr_camera_frame install everything again.
void hooks_camera_reset() {
    for (FovSlot& e : g_fov) {
        e.given.store(0);
        e.own.store(0);
    }
    g_fov_next.store(0);
    {
        std::lock_guard<std::mutex> lock(g_pose_mutex);
        g_pose = CameraPose{};
        g_pose_count = 0;
    }
    g_culling_logged.store(false);
    g_projlog.store(false);
    g_projlog_lines.store(0);
    g_far_at.store(0);
    g_far_factor.store(1);
    g_farat_lines.store(0);
    g_log = HookLog{};
    g_log_lines.store(0);
    g_frame = Frame{};
}
