// The neighbouring terrain's two costs: preparing a terrain model of 2.75 MiB
// and about 60,000 triangles as the worker does (the archive read from the
// game's RomFS, decompressed, indexed, the model cut; the goal: at most
// 60 ms), and the frame hook's active steps over a table of 200 areas with
// the eight wanted ones already in their slots, so that nothing is set up
// (the goal: at most 50 us). Run it from a Release build without the
// sanitizers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/settings.h"
#include "bch_writer.h"
#include "content/romfs.h"
#include "game/terrain/areas.h"
#include "game/terrain/model.h"
#include "game/terrain/neighbours.h"
#include "game/view.h"
#include "game/view/frame.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel_objects.h"
#include "guest/services/fs.h"
#include "sarc_writer.h"
#include "testgames/mkgame/mkgame.h"
#include "yaz0_encoder.h"

namespace {

// A terrain model: 32 meshes of a grid of 32 x 32 vertices (float positions
// on a rolling ground, normals, a colour and texture coordinates, as a
// terrain's vertices are wide), two triangles a square in 16-bit index
// lists: 61,504 triangles. Its ground reaches about 8 units past the
// area's square of 64 x 64 on every side, so that the cut removes and
// clamps there.
Bytes terrain_model(const std::string& name) {
    std::mt19937 rng(7);
    BchTestFile f;
    BchTestModel m;
    m.name = name;
    BchTestMaterial mat;
    mat.names[0] = "ground";
    m.materials = {mat};
    constexpr int n = 32;
    for (int k = 0; k < 32; k++) {
        BchTestMesh mesh;
        mesh.attrs = {{0, 3, 3}, {1, 3, 3}, {2, 3, 4}, {4, 3, 2}, {5, 3, 2}, {6, 3, 2}};
        mesh.attrs[0].pad_after = 4;
        mesh.attrs[1].pad_after = 4;
        mesh.attrs[2].pad_after = 4;
        for (int z = 0; z < n; z++)
            for (int x = 0; x < n; x++) {
                const f32 px = -40 + f32(x + (k % 8) * (n - 1)) * 0.32f;
                const f32 pz = -40 + f32(z + (k / 8) * (n - 1)) * 0.64f;
                const f32 h = 4 * std::sin(px * 0.1f) * std::cos(pz * 0.07f) + f32(rng() % 16) / 64;
                mesh.vertices.push_back(
                    {px, h, pz, 0, 1, 0, 1, 1, 1, 1, f32(x) / n, f32(z) / n, f32(x) / 8, f32(z) / 8, f32(x), f32(z)});
            }
        BchTestSubMesh s;
        s.index16 = true;
        for (int z = 0; z + 1 < n; z++)
            for (int x = 0; x + 1 < n; x++) {
                const u32 a = u32(z * n + x), b = a + 1, c = a + n, d = c + 1;
                s.indices.insert(s.indices.end(), {a, c, b, b, c, d});
            }
        mesh.submeshes = {s};
        m.meshes.push_back(mesh);
    }
    f.models = {m};
    return bch_write(f).bytes;
}

// A small model for the areas of the frame hook's table.
Bytes small_model(const std::string& name) {
    BchTestFile f;
    BchTestModel m;
    m.name = name;
    BchTestMesh mesh;
    mesh.attrs = {{0, 3, 3}};
    mesh.vertices = {{-40, 0, -40}, {40, 0, -40}, {-40, 0, 40}};
    BchTestSubMesh s;
    s.indices = {0, 1, 2};
    mesh.submeshes = {s};
    m.meshes = {mesh};
    f.models = {m};
    return bch_write(f).bytes;
}

// The game file of these archives as the fs service reads it: 0x200 bytes,
// then the RomFS's level 3.
void use_game(const std::vector<MkgameRomfsFile>& files, const char* name) {
    constexpr u64 level3_at = 0x200;
    const Bytes level3 = mkgame_romfs_level3(files);
    Bytes file(level3_at, 0xEE);
    file.insert(file.end(), level3.begin(), level3.end());
    const std::filesystem::path path = std::filesystem::temp_directory_path() / name;
    std::FILE* out = std::fopen(path.string().c_str(), "wb");
    if (!out) return;
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
    romfs_mods_uninstall();
    if (dump_current) dump_close(dump_current);
    dump_current = dump_open_quiet(path.string().c_str());
    fs_romfs_offset = level3_at;
    fs_romfs_size = level3.size();
}

NeighbourArea area(i32 scene, f32 cx, f32 cz) {
    NeighbourArea a;
    a.course = 0;
    a.scene = scene;
    a.cx = cx;
    a.cz = cz;
    a.hx = a.hz = 32;
    char model[16];
    std::snprintf(model, sizeof model, "fld_o_%02x", scene + 1);
    a.model = model;
    a.name = "FieldLight" + std::to_string(scene + 1);
    return a;
}

void PrepareTerrainModel(benchmark::State& state) {
    const NeighbourArea a = area(0, 0, 0);
    const Bytes model = terrain_model(a.model);
    const Bytes archive = sarc_write({{"World/MapActor/" + a.model + ".bch", model}});
    use_game({{"Archive/" + a.name + ".szs", yaz0_encode(archive)}}, "tdw-terrain-bench-model.bin");
    i32 cut = 0;
    for (auto _ : state) {
        const NeighbourModel m = embr_neighbours_load_model(a);
        if (m.bytes.size() != model.size()) state.SkipWithError("the model was not prepared");
        cut = m.cut;
        benchmark::DoNotOptimize(m.bytes.data());
    }
    state.counters["model_MiB"] = f64(model.size()) / (1 << 20);
    state.counters["triangles_cut"] = f64(cut);
}
BENCHMARK(PrepareTerrainModel)->Unit(benchmark::kMillisecond);

// The game's side of the frame hook's set-ups: a heap, data, a resource and
// a scene object, each from its own bump of guest memory.
constexpr u32 records_page = 0x709000, records_size = 0xD000;
constexpr u32 game_heap = 0x08000000, game_heap_size = 0x100000;
constexpr u32 scene_record = game_heap + 0x100, player_data = game_heap + 0x200, hero_at = game_heap + 0x300;
constexpr u32 scene_at = game_heap + 0x400, holder_at = game_heap + 0x500, object_table = game_heap + 0x700;
u32 g_next_object = game_heap + 0x1000;

void put32(u32 address, u32 value) {
    std::memcpy(guest_mem_range(address, 4), &value, 4);
}

u32 fake_game(const CpuContext*, const GuestCall& call, CpuContext*) {
    switch (call.target) {
    case 0x10CC7C: return call.args[0] + 0x40;    // the heap
    case 0x10CF28: return call.args[1] + 0x1000;  // the data
    case 0x6893EC:                                // a resource, a model, an object
    case 0x533400:
    case 0x2C2D00: {
        const u32 at = g_next_object;
        g_next_object += 0x200;
        put32(at, object_table);
        return at;
    }
    default: return 0;
    }
}

void FrameHookActive200Areas(benchmark::State& state) {
    guest_mem_reserve();
    kernel_memory_set_regions(nullptr, 0);
    kernel_memory_add_region(records_page, records_size, 3, 5);
    kernel_memory_add_region(game_heap, game_heap_size, 3, 5);
    std::memset(guest_mem_range(records_page, records_size), 0, records_size);
    std::memset(guest_mem_range(game_heap, game_heap_size), 0, game_heap_size);
    put32(0x709DF8, scene_record);
    put32(0x70FB60, player_data);
    put32(player_data + 0x1C, hero_at);
    put32(0x70B960, scene_at);
    put32(scene_at + 0x54, scene_at + 0x50);
    put32(0x715210, holder_at);
    *guest_mem_range(scene_record + 0x48, 1) = 0xFF;  // no scene change
    // The hero in the middle of area 105 of a 20 x 10 grid.
    std::vector<NeighbourArea> table;
    std::vector<MkgameRomfsFile> files;
    for (i32 i = 0; i < 200; i++) {
        table.push_back(area(i, 64.0f * f32(i % 20), 64.0f * f32(i / 20)));
        const NeighbourArea& a = table.back();
        files.push_back({"Archive/" + a.name + ".szs",
                         yaz0_encode(sarc_write({{"World/MapActor/" + a.model + ".bch", small_model(a.model)}}))});
    }
    use_game(files, "tdw-terrain-bench-frame.bin");
    put32(scene_record + 0x1C, 105);
    const f32 hero[3] = {64.0f * 5, 0, 64.0f * 5};
    std::memcpy(guest_mem_range(hero_at, 12), hero, 12);
    {
        std::lock_guard<std::mutex> hold(embr_neighbours_areas_lock);
        embr_neighbours_areas = table;
        embr_neighbours_reader_state.store(embr_neighbours_reader_published);
    }
    embr_3ds_mode = false;
    embr_view_aspect.store(1.7777778f);
    embr_view_zoom.store(0.5f);  // the hero's reach takes the eight around
    embr_neighbours_set_calls({fake_game, nullptr, nullptr});
    CpuContext ctx{};
    ctx.r[13] = 0x0FFFFF00;
    // Until the eight are in their slots, one a frame.
    for (int f = 0; f < 2000; f++) {
        embr_neighbours_frame(&ctx);
        int held = 0;
        for (int s = 0; s < embr_neighbours_slot_count; s++) held += embr_neighbours_slot(s).area >= 0;
        if (held == 8) break;
        embr_neighbours_wait_idle_for_test(10);
    }
    int held = 0;
    for (int s = 0; s < embr_neighbours_slot_count; s++) held += embr_neighbours_slot(s).area >= 0;
    if (held != 8) state.SkipWithError("the eight neighbours were not set up");
    const u32 calls_at = g_next_object;
    for (auto _ : state) embr_neighbours_frame(&ctx);
    if (g_next_object != calls_at) state.SkipWithError("a frame set something up");
    state.counters["areas"] = 200;
    state.counters["slots_held"] = held;
}
BENCHMARK(FrameHookActive200Areas)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
