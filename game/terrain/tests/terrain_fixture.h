// What the neighbouring terrain's in-process tests share: the game's records
// in guest memory (the scene record, the player data with the hero's
// position, the scene object with its model list, the heap holder), a fake
// of the synchronous game call that records every call and plays the game's
// functions with answers the test chooses, the area table published as the
// reader would, the areas' archives in a game file's RomFS for the worker,
// the frame counter and the clock of the test's own.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "bch_writer.h"
#include "content/tests/romfs_fixture.h"
#include "game/hooks/hooks.h"
#include "game/terrain/areas.h"
#include "game/terrain/model.h"
#include "game/terrain/neighbours.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_objects.h"
#include "overlay/overlay.h"
#include "platform/system.h"
#include "sarc_writer.h"
#include "state/state.h"
#include "yaz0_encoder.h"

// The game's functions (first release) and the fake's own virtual functions.
constexpr u32 fn_heap_create = 0x10CC7C, fn_heap_switch = 0x10983C, fn_alloc = 0x10CF28;
constexpr u32 fn_resource = 0x6893EC, fn_resource_ready = 0x23387C, fn_model = 0x533400;
constexpr u32 fn_object = 0x2C2D00, fn_place = 0x4CEAF0;
constexpr u32 fn_resource_free = 0x00A0000C, fn_resource_load = 0x00A00018, fn_object_free = 0x00A10000;
constexpr u32 string_type_word = 0x6F5988;

// Where the fake game keeps its things.
constexpr u32 records_page = 0x709000, records_size = 0xD000;  // 0x709DF8 .. 0x715210
constexpr u32 game_heap = 0x08000000, game_heap_size = 0x100000;
constexpr u32 scene_record = game_heap + 0x100, player_data = game_heap + 0x200, hero_at = game_heap + 0x300;
constexpr u32 scene_at = game_heap + 0x400, holder_at = game_heap + 0x500;
constexpr u32 resource_table = game_heap + 0x600, object_table = game_heap + 0x700;
constexpr u32 objects_from = game_heap + 0x1000;
constexpr u32 hook_stack = 0x0FFFFF00;

struct GameCall {
    u32 target;
    u32 r[4];
    u32 stack_margin;
    u32 hook_sp;
    bool operator==(const GameCall& o) const { return target == o.target && std::memcmp(r, o.r, sizeof r) == 0; }
};

inline void PrintTo(const GameCall& c, std::ostream* out) {
    char text[96];
    std::snprintf(text, sizeof text, "%06X(%08X, %08X, %08X, %08X)", c.target, c.r[0], c.r[1], c.r[2], c.r[3]);
    *out << text;
}

inline void put32(u32 address, u32 value) {
    std::memcpy(guest_mem_range(address, 4), &value, 4);
}
inline u32 get32(u32 address) {
    u32 v;
    std::memcpy(&v, guest_mem_range(address, 4), 4);
    return v;
}
inline void putf(u32 address, f32 value) {
    std::memcpy(guest_mem_range(address, 4), &value, 4);
}
inline f32 getf(u32 address) {
    f32 v;
    std::memcpy(&v, guest_mem_range(address, 4), 4);
    return v;
}

// The fake game: what each function answers, and every call in order.
struct FakeGame {
    std::vector<GameCall> calls;
    bool no_heap = false, no_data = false, no_resource = false, no_model = false, no_object = false;
    u32 current_heap = 0x0CAFE000;  // the game's own
    u32 next_object = objects_from;
    std::map<u32, u32> loaded_hash;  // resource -> FNV-1a of the bytes it loaded

    u32 take(u32 bytes) {
        const u32 at = next_object;
        next_object += (bytes + 0xFF) & ~0xFFu;
        return at;
    }
    void link(u32 object) {
        const u32 head = scene_at + 0x50, node = object + 0x10;
        put32(node + 4, get32(head + 4));
        put32(head + 4, node);
    }
    void unlink(u32 object) {
        const u32 head = scene_at + 0x50, node = object + 0x10;
        for (u32 at = head; get32(at + 4) != head; at = get32(at + 4))
            if (get32(at + 4) == node) {
                put32(at + 4, get32(node + 4));
                return;
            }
    }
    u32 answer(const GameCall& c) {
        switch (c.target) {
        case fn_heap_create: return no_heap ? 0 : c.r[0] + 0x40;
        case fn_heap_switch: {
            const u32 old = current_heap;
            current_heap = c.r[1];
            return old;
        }
        case fn_alloc: return no_data ? 0 : c.r[1] + 0x1000;
        case fn_resource: {
            if (no_resource) return 0;
            const u32 r = take(0x40);
            put32(r, resource_table);
            put32(r + 0x20, 0xFF);
            return r;
        }
        case fn_resource_load: {
            u32 h = 2166136261u;
            const u8* p = guest_mem_range(c.r[1], c.r[2]);
            for (u32 i = 0; i < c.r[2]; i++) h = (h ^ p[i]) * 16777619u;
            loaded_hash[c.r[0]] = h;
            return 0;
        }
        case fn_model: return no_model ? 0 : take(0x10);
        case fn_object: {
            if (no_object) return 0;
            const u32 o = take(0x200);
            put32(o, object_table);
            put32(o + 0x164, 0x3);
            link(o);
            return o;
        }
        case fn_object_free: unlink(c.r[0]); return 0;
        default: return 0;
        }
    }
};

inline FakeGame* g_fake = nullptr;
inline f64 g_fake_seconds = 100;
inline f32 g_fake_fade = 0;

inline u32 fake_call(const CpuContext* ctx, const GuestCall& call, CpuContext*) {
    GameCall c{call.target, {call.args[0], call.args[1], call.args[2], call.args[3]}, call.stack_margin, ctx->r[13]};
    g_fake->calls.push_back(c);
    return g_fake->answer(c);
}

inline GameCall call(u32 target, u32 r0 = 0, u32 r1 = 0, u32 r2 = 0, u32 r3 = 0) {
    return GameCall{target, {r0, r1, r2, r3}, 0, 0};
}

// A model file: a large ground triangle over the area's square, one corner
// past it (the cut pulls it in), and a small piece past it (the cut removes).
inline Bytes terrain_model(const std::string& name, f32 reach) {
    BchTestFile f;
    BchTestModel m;
    m.name = name;
    BchTestMesh mesh;
    mesh.attrs = {{0, 3, 3}};
    mesh.vertices = {{0, 0, 0}, {reach, 0, 0}, {0, 0, 4}, {reach + 10, 0, 0}, {reach + 12, 0, 0}, {reach + 10, 0, 2}};
    BchTestSubMesh s;
    s.indices = {0, 1, 2, 3, 4, 5};
    mesh.submeshes = {s};
    m.meshes = {mesh};
    f.models = {m};
    return bch_write(f).bytes;
}

inline NeighbourArea area_at(i32 scene, f32 cx, f32 cz, f32 half = 32, i32 course = 0) {
    NeighbourArea a;
    a.course = course;
    a.scene = scene;
    a.cx = cx;
    a.cz = cz;
    a.hx = a.hz = half;
    char model[16];
    std::snprintf(model, sizeof model, "fld_%c_%02x", course ? 'u' : 'o', scene + 1);
    a.model = model;
    a.name = (course ? "FieldDark" : "FieldLight") + std::to_string(scene + 1);
    return a;
}

class TerrainTest : public testing::Test {
public:
    FakeGame fake;
    std::string err;
    std::vector<NeighbourArea> table;
    std::unique_ptr<ModsFolder> folder;
    CpuContext ctx{};

    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_reset_for_test();
        kernel_memory_set_regions(nullptr, 0);
        dump_region = 0;
        embr_3ds_mode = false;
        EMBR::ApplySettings(EMBR::settings_defaults());
        embr_view_reset_for_test();
        native_reset_for_test();
        embr_hooks_reset_for_test();
        embr_neighbours_reset_for_test();
        embr_neighbours_areas_reset_for_test();
        embr_neighbours_model_reset_for_test();
        for (const char* s : {"VXN_EMBR_NEIGHBOURS", "VXN_EMBR_NEIGHBOUR_LOG", "VXN_EMBR_NEIGHBOUR_CUT"})
            plat::env_unset(s);
        g_fake = &fake;
        g_fake_seconds = 100;
        g_fake_fade = 0;
        embr_neighbours_set_calls({fake_call, [] { return g_fake_fade; }, [] { return g_fake_seconds; }});
        kernel_memory_add_region(records_page, records_size, 3, 5);
        kernel_memory_add_region(game_heap, game_heap_size, 3, 5);
        std::memset(guest_mem_range(records_page, records_size), 0, records_size);
        std::memset(guest_mem_range(game_heap, game_heap_size), 0, game_heap_size);
        put32(0x709DF8, scene_record);
        put32(0x70FB60, player_data);
        put32(player_data + 0x1C, hero_at);
        put32(0x70B960, scene_at);
        put32(scene_at + 0x54, scene_at + 0x50);  // an empty model list
        put32(0x715210, holder_at);
        put32(resource_table + 0x0C, fn_resource_free);
        put32(resource_table + 0x18, fn_resource_load);
        put32(object_table, fn_object_free);
        game(0, 0, -1);
        embr_view_aspect.store(1.7777778f);
        embr_view_zoom.store(1);
        ctx.r[13] = hook_stack;
        embr_neighbours_set_frame_for_test(999);
    }
    void TearDown() override {
        embr_neighbours_wait_idle_for_test(60);
        embr_neighbours_reset_for_test();
        embr_neighbours_areas_reset_for_test();
        embr_neighbours_model_reset_for_test();
        for (const char* s : {"VXN_EMBR_NEIGHBOURS", "VXN_EMBR_NEIGHBOUR_LOG", "VXN_EMBR_NEIGHBOUR_CUT"})
            plat::env_unset(s);
        romfs_mods_uninstall();
        fixture_no_current();
        kernel_memory_set_regions(nullptr, 0);
        embr_3ds_mode = false;
        embr_view_reset_for_test();
        g_fake = nullptr;
    }

    void game(i8 course, i32 scene, i8 pending) {
        *guest_mem_range(scene_record + 0x18, 1) = u8(course);
        put32(scene_record + 0x1C, u32(scene));
        *guest_mem_range(scene_record + 0x48, 1) = u8(pending);
    }
    void hero(f32 x, f32 z, f32 y = 0) {
        putf(hero_at, x);
        putf(hero_at + 4, y);
        putf(hero_at + 8, z);
    }
    // The table published as the reader does, and each area's archive with
    // its model (or the bytes given) in the game's RomFS.
    void publish(const std::vector<NeighbourArea>& areas, std::map<std::string, Bytes> models = {}) {
        table = areas;
        std::vector<MkgameRomfsFile> files;
        for (const NeighbourArea& a : areas) {
            auto given = models.find(a.name);
            const Bytes model = given != models.end() ? given->second : terrain_model(a.model, a.hx + 8);
            const Bytes archive = sarc_write({{"World/MapActor/" + a.model + ".bch", model}});
            files.push_back({"Archive/" + a.name + ".szs", yaz0_encode(archive, Yaz0Options{false, 0})});
        }
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = std::make_unique<ModsFolder>("terrain-" + name);
        const FixtureGame g = fixture_game(*folder, files);
        romfs_mods_uninstall();
        fixture_current(g);
        std::lock_guard<std::mutex> hold(embr_neighbours_areas_lock);
        embr_neighbours_areas = areas;
        embr_neighbours_reader_state.store(embr_neighbours_reader_published);
    }
    void logging() { plat::env_set("VXN_EMBR_NEIGHBOUR_LOG", "1"); }
    // The driver as at the start again, on the same fake game, with a
    // fresh block header; frame 1000 next.
    void restart() {
        ASSERT_TRUE(embr_neighbours_wait_idle_for_test(60));
        embr_neighbours_reset_for_test();
        embr_neighbours_set_calls({fake_call, [] { return g_fake_fade; }, [] { return g_fake_seconds; }});
        embr_neighbours_set_frame_for_test(999);
        std::memset(guest_mem_range(embr_neighbours_block_at, 16), 0, 16);
        kernel_memory_set_regions(nullptr, 0);
        kernel_memory_add_region(records_page, records_size, 3, 5);
        kernel_memory_add_region(game_heap, game_heap_size, 3, 5);
        fake.calls.clear();
        err.clear();
    }
    // One frame of the game's; its lines are added to err.
    void frame() {
        testing::internal::CaptureStderr();
        embr_neighbours_frame(&ctx);
        err += testing::internal::GetCapturedStderr();
    }
    void frames(int n) {
        for (int i = 0; i < n; i++) frame();
    }
    // Frames until the worker has nothing left and a frame more.
    void settle() {
        ASSERT_TRUE(embr_neighbours_wait_idle_for_test(60));
        frame();
    }
    // The areas held by the slots, in slot order (-1 free).
    std::vector<i32> held() {
        std::vector<i32> out;
        for (int s = 0; s < embr_neighbours_slot_count; s++) out.push_back(embr_neighbours_slot(s).area);
        return out;
    }
    std::vector<i32> held_sorted() {
        std::vector<i32> out;
        for (i32 a : held())
            if (a >= 0) out.push_back(a);
        std::sort(out.begin(), out.end());
        return out;
    }
    int index_of(const std::string& name) const {
        for (size_t i = 0; i < table.size(); i++)
            if (table[i].name == name) return int(i);
        return -1;
    }
    size_t calls_to(u32 target) const {
        size_t n = 0;
        for (const GameCall& c : fake.calls) n += c.target == target;
        return n;
    }
    // The slot that holds the area, -1 when none does.
    int slot_of(i32 area) {
        for (int s = 0; s < embr_neighbours_slot_count; s++)
            if (embr_neighbours_slot(s).area == area) return s;
        return -1;
    }
};

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}
