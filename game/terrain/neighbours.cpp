// The neighbouring terrain's driver: the installer, the frame function's
// finder, the frame hook with its choice of areas and its bookkeeping of
// slots and prepared models, and the worker thread.
#include "game/terrain/neighbours.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/settings.h"
#include "game/hooks/common.h"
#include "game/terrain/driver.h"
#include "game/terrain/model.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "guest/kernel/kernel_objects.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "state/state.h"

namespace {

// The game's functions that the driver and the slots call or hook.
constexpr u32 game_functions[] = {0x49AD58, 0x10CC7C, 0x10983C, 0x10CF28, 0x6893EC,
                                  0x23387C, 0x533400, 0x2C2D00, 0x4CEAF0};
constexpr u32 frame_owner_at = 0x49AD58;
constexpr u32 frame_entry = 100;  // the frame function in the owner's table
// The game's records.
constexpr u32 scene_record_at = 0x709DF8, player_data_at = 0x70FB60;
// The course and the pending scene are single bytes that game_state sign-extends; the scene number
// is a whole word.
constexpr u32 scene_course = 0x18, scene_number = 0x1C, scene_pending = 0x48, player_position = 0x1C;
constexpr i32 hoopdash_course = 1, hoopdash_scene = 37;

constexpr u32 call_stack_margin = 512;
// A view within one per cent of the game's own size counts as unchanged, so small rounding in w or
// a does not load areas.
constexpr f32 aspect_5_3 = 1.6666666f, active_above = 1.01f;
constexpr f32 zoom_low = 0.05f;
constexpr f32 fade_black = 0.95f;
constexpr u32 scene_change_hold = 119;
constexpr u32 camera_stale_after = 9;
constexpr f32 camera_down = 0.5f, camera_reach_limit = 80, half_view_tan = 0.17633f;
constexpr f32 view_margin = 8, hero_reach = 16, hero_margin_x = 1.15f, hero_margin_z = 1.25f;
// As many as there are slots, so a full wanted list can be held at once.
constexpr size_t wanted_limit = 8;
constexpr u32 slot_rest = 4;
constexpr u32 retry_after = 600;
constexpr size_t spare_ready = 4;
// 64 bits wide like the sum it is compared with in set_up, so that doubling a model's size cannot
// wrap there.
constexpr u64 slot_room = embr_neighbours_slot_size;
constexpr u32 log_every = 600;
constexpr const char* all_reason = "off the overworld, a scene change, Hoopdash Derby, or the 3DS's view";

f64 default_now() {
    return plat::monotonic_seconds();
}

f32 no_fade() {
    return 0;
}

// What embr_neighbours_set_calls replaces. Each use loads the pointer and then calls it, and none
// is ever null.
std::atomic<u32 (*)(const CpuContext*, const GuestCall&, CpuContext*)> g_guest_call{native_call};
std::atomic<f32 (*)()> g_previous_fade{no_fade};
std::atomic<f64 (*)()> g_now{default_now};

// The frame hook's own state (its thread alone).
struct Hook {
    u32 frame = 0;
    int off = -1;  // -1 not read yet
    // The last frame with no scene change pending; the hold in embr_neighbours_frame counts from
    // it.
    u32 last_frame = 0;
    i32 camera_generation = 0;
    u32 camera_changed = 0;
    // False until the first frame takes the load count as its baseline; only a later difference
    // counts as a state load.
    bool loads_taken = false;
    i32 loads_seen = 0;
    // Area to the first frame on which its set-up may be tried again. Entries are not removed once
    // they run out, only outdated by the frame counter.
    std::map<i32, u32> retry;
};
Hook g_hook;
std::atomic<bool> g_frame_searched{false};

// The worker's hand-over, under the work lock. It is never destroyed: the
// worker waits on it until the process ends, and a condition variable
// destroyed under a waiter at exit would hold the exit up.
struct Work {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;  // tests wait for the worker on it
    std::deque<i32> queue;
    // Areas queued or in the worker's hands. An area leaves only under the lock that makes its
    // model ready, so it cannot be queued twice in between.
    std::set<i32> pending;
    std::map<i32, NeighbourModel> ready;
    bool worker_started = false;
    // Grows with each queued area and is read only by the tests.
    std::vector<i32> queued_ever;
};
Work& g_work = *new Work;

void read_areas_thread(void*) {
    embr_neighbours_read_areas();
}

void worker_thread(void*) {
    embr_neighbours_worker();
}

// Queues the area for the worker unless it is ready or pending; with the
// work lock held.
void queue_locked(i32 area) {
    if (g_work.ready.count(area) || g_work.pending.count(area)) return;
    g_work.pending.insert(area);
    g_work.queue.push_back(area);
    g_work.queued_ever.push_back(area);
    g_work.wake.notify_one();
}

// The flag outlives a test reset, because the thread does too; a second worker would break the
// one-at-a-time hand-over.
void start_worker_locked() {
    if (g_work.worker_started) return;
    g_work.worker_started = true;
    plat::thread_start_detached(worker_thread, nullptr, "neighbours");
}

bool read_f32(u32 address, f32* out) {
    return hooks_readf(address, out);
}

struct GameState {
    bool valid = false;
    i32 course = -1, scene = -9, pending = 0;
    u32 player = 0;
};

// Reads both pointers, then the fields behind them. Any unreadable step returns valid as false,
// which makes the frame hook release every slot.
GameState game_state() {
    GameState g;
    u32 record = 0, player = 0;
    u8 course = 0, pending = 0;
    u32 scene = 0;
    if (!hooks_read32(release_addr(scene_record_at), &record) || !hooks_read32(release_addr(player_data_at), &player))
        return g;
    if (!hooks_mapped(record, 1) || !hooks_mapped(player, 1) || !hooks_read8(record + scene_course, &course) ||
        !hooks_read32(record + scene_number, &scene) || !hooks_read8(record + scene_pending, &pending))
        return g;
    g.valid = true;
    g.course = i8(course);
    g.scene = i32(scene);
    // The sign matters: a byte of 0xFF becomes -1, the value the frame hook takes as no scene
    // pending.
    g.pending = i8(pending);
    g.player = player;
    return g;
}

// Takes the areas lock itself, so it must not be called from active, which already holds that
// lock.
void release_all(const CpuContext* hook) {
    std::lock_guard<std::mutex> areas(embr_neighbours_areas_lock);
    for (int s = 0; s < embr_neighbours_slot_count; s++)
        if (embr_neighbours_slot(s).area >= 0) embr_neighbours_release_slot(hook, s, all_reason);
}

// The distance is squared, from the view's centre to the area's nearest edge; it serves only for
// ordering.
struct Wanted {
    f32 distance;
    i32 area;
};

// A8: the model into the target slot; the work lock is not held.
void set_up(const CpuContext* hook, int slot, i32 area, NeighbourModel model) {
    const f64 start = g_now.load()();
    // The reference stays good because active holds the areas lock throughout this call.
    const NeighbourArea& a = embr_neighbours_areas[size_t(area)];
    const u64 n = model.bytes.size();
    bool ok = false;
    // An empty model logs nothing here and only earns the retry delay below.
    if (model.bytes.empty()) {
    } else if (2 * n + 0x100000 > slot_room) {
        // A slot must hold twice the model plus 0x100000 bytes. With 0x680000 bytes to a slot, the
        // largest model accepted is 0x2C0000 bytes.
        log_printf("embr: neighbours: %s's terrain (%u bytes) does not fit a slot\n", a.name.c_str(), u32(n));
    } else if (neighbours_set_up(hook, slot, area, a, model.bytes) == neighbours_set_up_done) {
        ok = true;
        if (embr_neighbours_logging())
            log_printf(
                "embr: neighbours: %s loaded (%s, %u bytes) at %.0f %.0f, %d triangles past its %.0fx%.0f square "
                "cut; %.1f ms reading and cutting (a worker), %.1f ms the game's set-up\n",
                a.name.c_str(), a.model.c_str(), u32(n), f64(a.cx), f64(a.cz), model.cut, f64(2 * a.hx), f64(2 * a.hz),
                model.ms, (g_now.load()() - start) * 1000);
    }
    // A failure on frame 1000 keeps the area from being set up again before frame 1600, so a bad
    // model does not cost game calls on every frame.
    if (!ok) g_hook.retry[area] = g_hook.frame + retry_after;
}

// The active steps, from the reader's start to the trim.
void active(const CpuContext* hook, const GameState& game, f32 w, f32 a) {
    const u32 now = g_hook.frame;
    // The plain load spares the exchange on later frames. The exchange returns the old state, so
    // only the call that turns idle into reading starts the reader.
    if (embr_neighbours_reader_state.load() == embr_neighbours_reader_idle &&
        embr_neighbours_reader_state.exchange(embr_neighbours_reader_reading) == embr_neighbours_reader_idle)
        plat::thread_start_detached(read_areas_thread, nullptr, "neighbour areas");
    if (embr_neighbours_reader_state.load() != embr_neighbours_reader_published) return;

    u32 position = 0;
    f32 hero[3];
    // The player's data holds a pointer to the position, three floats in a row. If it cannot be
    // read, the slots stay as they are this frame.
    if (!hooks_read32(game.player + player_position, &position) || !hooks_mapped(position, 12) ||
        !read_f32(position, &hero[0]) || !read_f32(position + 4, &hero[1]) || !read_f32(position + 8, &hero[2]))
        return;

    std::lock_guard<std::mutex> areas(embr_neighbours_areas_lock);
    const std::vector<NeighbourArea>& table = embr_neighbours_areas;

    // The view's centre and reach: where the camera looks down at the
    // hero's height, else the hero.
    CameraPose pose{};
    // The generation changes with a new pose, and 0 means there is none. The frame of the last
    // change tells how old the pose is.
    const i32 generation = i32(embr_camera_pose_read(&pose));
    if (generation != g_hook.camera_generation) {
        g_hook.camera_generation = generation;
        g_hook.camera_changed = now;
    }
    // With rx left at 0 the view test below fails for each area, and only the hero's surroundings
    // count.
    f32 centre_x = hero[0], centre_z = hero[2], rx = 0, rz = 0;
    // The forward vector points away from what the camera sees, so a positive height part means
    // looking down. The 0.5 limit also keeps the division below away from zero.
    const bool looks_down = generation != 0 && now - g_hook.camera_changed <= camera_stale_after &&
                            pose.forward[1] > camera_down && pose.position[1] > hero[1];
    // Steps along the vector down to the hero's height. A camera 20 above the hero with forward
    // (0, 0.8, 0.6) gives t = 25 and a centre 15 before the camera in z; with w = 2 and a = 1, rz
    // is about 8.8 and rx about 14.7.
    const f32 t = looks_down ? (pose.position[1] - hero[1]) / pose.forward[1] : 0;
    if (looks_down && t < camera_reach_limit) {
        centre_x = pose.position[0] - pose.forward[0] * t;
        centre_z = pose.position[2] - pose.forward[2] * t;
        rz = t * half_view_tan * w;
        rx = aspect_5_3 * rz * a;
    }

    std::vector<Wanted> in_view;
    for (size_t i = 0; i < table.size(); i++) {
        const NeighbourArea& n = table[i];
        if (n.course != game.course || n.scene == game.scene) continue;
        // The gap from the centre to the area's edge, 0 inside it: an area at 100 with half-width
        // 20 is 10 away from a centre at 70.
        const f32 dx = std::max(std::fabs(n.cx - centre_x) - n.hx, 0.0f);
        const f32 dz = std::max(std::fabs(n.cz - centre_z) - n.hz, 0.0f);
        const bool seen = rx > 0 && dx < view_margin + rx && dz < view_margin + rz;
        // Independent of the camera. With w = 2 and a = 1 an area counts when its edge is within
        // 36.8 of the hero in x and 40 in z.
        const bool near_hero = std::fabs(n.cx - hero[0]) < n.hx + a * hero_reach * w * hero_margin_x &&
                               std::fabs(n.cz - hero[2]) < n.hz + hero_reach * w * hero_margin_z;
        if (seen || near_hero) in_view.push_back({dx * dx + dz * dz, i32(i)});
    }
    // Equal distances fall back to the index, so the cut to eight picks the same areas each frame
    // instead of swapping ties in and out.
    std::sort(in_view.begin(), in_view.end(), [](const Wanted& l, const Wanted& r) {
        return l.distance != r.distance ? l.distance < r.distance : l.area < r.area;
    });
    if (in_view.size() > wanted_limit) in_view.resize(wanted_limit);
    std::vector<i32> wanted;
    for (const Wanted& v : in_view) wanted.push_back(v.area);
    const auto is_wanted = [&](i32 area) { return std::find(wanted.begin(), wanted.end(), area) != wanted.end(); };

    NeighbourSlot slots[embr_neighbours_slot_count];
    for (int s = 0; s < embr_neighbours_slot_count; s++) {
        slots[s] = embr_neighbours_slot(s);
        if (slots[s].area >= 0 && (u32(slots[s].area) >= table.size() || !is_wanted(slots[s].area))) {
            embr_neighbours_release_slot(hook, s, "out of view");
            // The release rewrote the record in guest memory; the local copy must follow, or held
            // and the search for a free slot would see the old area.
            slots[s] = embr_neighbours_slot(s);
        }
    }
    const auto held = [&](i32 area) {
        for (const NeighbourSlot& s : slots)
            if (s.area == area) return true;
        return false;
    };

    // Nearest first, with at most one set-up a frame. An area whose model is not ready is queued
    // and passed over, so a farther one that is ready can go first.
    for (i32 area : wanted) {
        if (held(area)) continue;
        int target = -1;
        // A slot released on frame 100 is taken again from frame 104 at the earliest.
        for (int s = 0; s < embr_neighbours_slot_count && target < 0; s++)
            if (slots[s].area < 0 && now - slots[s].released >= slot_rest) target = s;
        // No later area could find a slot either.
        if (target < 0) break;
        const auto r = g_hook.retry.find(area);
        if (r != g_hook.retry.end() && now < r->second) continue;
        std::unique_lock<std::mutex> work(g_work.lock);
        start_worker_locked();
        const auto ready = g_work.ready.find(area);
        if (ready != g_work.ready.end()) {
            NeighbourModel model = std::move(ready->second);
            g_work.ready.erase(ready);
            // The model is already moved out and its entry erased, so the worker can deliver
            // others while the game's set-up runs.
            work.unlock();
            set_up(hook, target, area, std::move(model));
            slots[target] = embr_neighbours_slot(target);
            break;
        }
        queue_locked(area);
    }

    // The areas next in line are prepared even while no slot is free.
    for (i32 area : wanted) {
        // Covers what the loop above did not reach after its break, and an area waiting out its
        // retry delay. queue_locked ignores those already ready or pending.
        if (held(area)) continue;
        std::lock_guard<std::mutex> work(g_work.lock);
        queue_locked(area);
    }

    std::lock_guard<std::mutex> work(g_work.lock);
    // Wanted models stay even above the limit. With six ready and two of them wanted, the two
    // unwanted ones with the lowest indices go.
    for (auto it = g_work.ready.begin(); it != g_work.ready.end() && g_work.ready.size() > spare_ready;)
        it = is_wanted(it->first) ? std::next(it) : g_work.ready.erase(it);
}

}  // namespace

u32 neighbours_now() {
    return g_hook.frame;
}

// The target is an address in the running release; neighbours_game_call translates a first-release
// address before coming here.
u32 neighbours_call(const CpuContext* hook, u32 target, u32 r0, u32 r1, u32 r2, u32 r3) {
    return g_guest_call.load()(hook, GuestCall{target, {r0, r1, r2, r3}, 0, false, call_stack_margin}, nullptr);
}

u32 neighbours_game_call(const CpuContext* hook, u32 first_release, u32 r0, u32 r1, u32 r2, u32 r3) {
    return neighbours_call(hook, release_addr(first_release), r0, r1, r2, r3);
}

// One unsigned comparison tests both ends, since an address below the slots wraps to a huge
// difference. The range runs to the block's end, so the tail past the eighth slot also counts.
int embr_neighbours_in_slots(u32 address) {
    return address - embr_neighbours_slots_at <
                   embr_neighbours_block_at + embr_neighbours_block_size - embr_neighbours_slots_at
               ? 1
               : 0;
}

void embr_neighbours_install() {
    for (u32 f : game_functions) {
        // Every function is checked before anything is hooked, so the feature is installed whole
        // or not at all.
        const u32 at = release_addr(f);
        if (!at || !native_has_code(at)) {
            log_printf(
                "embr: neighbours: the game's code is not where embr-native has it (%06X): the view past the area "
                "stays as the game has it\n",
                at);
            return;
        }
    }
    if (hooks_add(release_addr(frame_owner_at), embr_neighbours_find_frame))
        log_printf("embr: neighbours: the terrain around the area drawn where the view reaches past it\n");
}

void embr_neighbours_find_frame(CpuContext* ctx) {
    // Only the first call searches; a failed search is not repeated.
    if (g_frame_searched.exchange(true)) return;
    const bool log = embr_neighbours_logging();
    u32 examined = 0, table = 0, frame = 0;
    // The owner's first word is its function table, and the frame function's address is read from
    // there.
    const u32 owner = ctx->r[0];
    if (owner > 0xFFFFF && kernel_memory_state_at(owner) != 0 && hooks_read32(owner, &table) && table != 0 &&
        hooks_read32(table + frame_entry, &frame) && frame != 0) {
        // Stays 0 when the chain of pointers cannot be read, so the log tells that case from an
        // address that could not be hooked.
        examined = frame;
        // Bit 0 of an ARM function pointer selects Thumb and is not part of the address, so it is
        // cleared for the hook.
        if (native_has_code(frame) && hooks_add(frame & ~1u, embr_neighbours_frame)) {
            if (log) log_printf("embr: neighbours: the game's frame: %06X\n", frame & ~1u);
            return;
        }
    }
    log_printf(
        "embr: neighbours: the game's frame function was not found (%08x): the view past the area stays as the game "
        "has it\n",
        examined);
}

void embr_neighbours_frame(CpuContext* ctx) {
    const u32 now = ++g_hook.frame;
    if (g_hook.off < 0) {
        const char* v = plat::env_get("VXN_EMBR_NEIGHBOURS");
        // Any value beginning with 0 switches the feature off; unset or otherwise it stays on.
        g_hook.off = v && v[0] == '0';
    }
    const bool log = embr_neighbours_logging();
    if (g_hook.off) return;
    if (!neighbours_block_ready()) return;
    const i32 loads = state_load_count();
    if (!g_hook.loads_taken) {
        g_hook.loads_taken = true;
        g_hook.loads_seen = loads;
    } else if (loads != g_hook.loads_seen) {
        g_hook.loads_seen = loads;
        // Must come before any release or set-up below, because a release calls into the objects
        // the records name, and a loaded state may no longer have them in its scene.
        neighbours_after_load();
    }
    CpuContext hook;
    std::memcpy(&hook, ctx, sizeof hook);

    const f32 zoom = embr_view_zoom.load(std::memory_order_relaxed);
    // A zoom of 0.5 shows twice the extent, w = 2. Values up to 0.05 or from 1 upwards leave w at
    // 1, which keeps it below 20.
    const f32 w = zoom > zoom_low && zoom < 1 ? 1 / zoom : 1;
    const f32 wide = embr_view_aspect.load(std::memory_order_relaxed) / aspect_5_3;
    // Only a wider picture counts: an aspect of 2 gives a = 1.2, a narrower one than 5:3 gives 1.
    const f32 a = wide > 1 ? wide : 1;
    const GameState game = game_state();
    if (log && now % log_every == 1)
        log_printf("embr: neighbours: frame %u: course %d scene %d pending %d, view %.2f x %.2f, areas %d\n", now,
                   game.course, game.scene, game.pending, f64(w), f64(a), embr_neighbours_reader_state.load());

    if (!game.valid || (game.course != 0 && game.course != 1) ||
        (game.course == hoopdash_course && game.scene == hoopdash_scene) || (game.pending != -1 && embr_3ds_mode)) {
        release_all(&hook);
        g_hook.last_frame = now;
        return;
    }
    if (game.pending != -1) {
        // The old scene may still be on screen, so its neighbours stay until the fade is nearly
        // black. If it never gets there, a last_frame of 1000 has them released on frame 1120.
        if (g_previous_fade.load()() < fade_black && now - g_hook.last_frame <= scene_change_hold) return;
        release_all(&hook);
        return;
    }
    g_hook.last_frame = now;
    if ((w > active_above || a > active_above) && !embr_3ds_mode) {
        active(&hook, game, w, a);
        return;
    }
    // The view is back to the game's own extent, so nothing past the area needs drawing.
    release_all(&hook);
}

void embr_neighbours_worker() {
    for (;;) {
        i32 area;
        {
            std::unique_lock<std::mutex> work(g_work.lock);
            // The predicate covers both spurious wake-ups and areas queued before the worker began
            // to wait.
            g_work.wake.wait(work, [] { return !g_work.queue.empty(); });
            area = g_work.queue.front();
            g_work.queue.pop_front();
        }
        // A copy, so that the slow loading runs with neither lock held. The work lock is already
        // free here, which keeps the locks' order.
        NeighbourArea copy;
        bool known = false;
        {
            std::lock_guard<std::mutex> areas(embr_neighbours_areas_lock);
            if (area >= 0 && size_t(area) < embr_neighbours_areas.size()) {
                copy = embr_neighbours_areas[size_t(area)];
                known = true;
            }
        }
        NeighbourModel model;
        if (known) model = embr_neighbours_load_model(copy);
        std::lock_guard<std::mutex> work(g_work.lock);
        // An empty model is stored too, so that the frame hook sees the failure and sets the retry
        // delay. An unknown index stores nothing but still leaves pending, or the idle wait would
        // never end.
        if (known) g_work.ready[area] = std::move(model);
        g_work.pending.erase(area);
        g_work.idle.notify_all();
    }
}

void embr_neighbours_set_calls(const NeighbourCalls& calls) {
    g_guest_call.store(calls.guest_call ? calls.guest_call : native_call);
    g_previous_fade.store(calls.previous_fade ? calls.previous_fade : no_fade);
    g_now.store(calls.now ? calls.now : default_now);
}

void embr_neighbours_reset_for_test() {
    // The worker must be idle first, or it could put a model into ready after the clearing below.
    embr_neighbours_wait_idle_for_test(60);
    {
        std::lock_guard<std::mutex> work(g_work.lock);
        g_work.queue.clear();
        g_work.pending.clear();
        g_work.ready.clear();
        g_work.queued_ever.clear();
    }
    // Sets off back to -1 too, so the next frame reads the environment switch again.
    g_hook = Hook{};
    g_frame_searched.store(false);
    neighbours_slots_reset();
    embr_neighbours_set_calls({});
}

void embr_neighbours_set_frame_for_test(u32 last) {
    g_hook.frame = last;
}

bool embr_neighbours_wait_idle_for_test(f64 seconds) {
    std::unique_lock<std::mutex> work(g_work.lock);
    return g_work.idle.wait_for(work, std::chrono::duration<f64>(seconds),
                                [] { return g_work.queue.empty() && g_work.pending.empty(); });
}

NeighbourWorkSeen embr_neighbours_work_for_test() {
    std::lock_guard<std::mutex> work(g_work.lock);
    NeighbourWorkSeen seen;
    // Pending and ready come out in index order, as the containers keep them; only queued is in
    // order of time.
    seen.pending.assign(g_work.pending.begin(), g_work.pending.end());
    for (const auto& [area, model] : g_work.ready) seen.ready.push_back(area);
    seen.queued = g_work.queued_ever;
    return seen;
}
