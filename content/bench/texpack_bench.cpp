// Texture packs: a lookup hit at texture upload (the lookup of a texture
// seen before, the take of its decoded replacement and the touch after the
// upload, as a renderer runs them), the first lookup of a new-hash pack's
// texture (CityHash64 of its bytes inline), and indexing a pack of 10,000 PNG
// names at start-up (in 100 folders; nothing is decoded then). Run it from a
// Release build.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "content/mods.h"
#include "content/texpack.h"
#include "content/texpack_internal.h"
#include "gpu/soft/sw_tex.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("tdw-texpack-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string name_of(u64 hash) {
    char t[80];
    std::snprintf(t, sizeof t, "tex1_256x256_%016llX_0.png", (unsigned long long)hash);
    return t;
}

// A pack of n names (files of a few bytes: indexing reads names only), in
// folders of 100.
std::string make_pack(const std::string& name, int n) {
    const fs::path root = bench_dir() / name;
    if (!fs::exists(root)) {
        for (int i = 0; i < n; i++) {
            const fs::path folder = root / ("set" + std::to_string(i / 100));
            fs::create_directories(folder);
            std::ofstream(folder / name_of(0x1000000 + u64(i))) << "png";
        }
    }
    return root.string() + "/";
}

void BM_IndexTenThousandNames(benchmark::State& state) {
    const std::string pack = make_pack("index", 10000);
    for (auto _ : state) {
        state.PauseTiming();
        texpack_reset_for_test();
        std::fflush(stderr);
        state.ResumeTiming();
        texpack_load_pack(pack.c_str());
    }
    u32 in = 0, dec = 0, bad = 0;
    texpack_stats(&in, &dec, &bad);
    state.counters["textures"] = in;
}
BENCHMARK(BM_IndexTenThousandNames)->Unit(benchmark::kMillisecond)->Iterations(10);

// One replacement decoded and on the use list, and a texture whose lookup
// is cached.
struct Hit {
    std::vector<u8> bytes;
    TexpackId id = 0;
};

Hit prepare_hit(bool new_hash, u32 side) {
    texpack_reset_for_test();
    const fs::path root = bench_dir() / (new_hash ? "hit-new" : "hit-legacy");
    fs::remove_all(root);
    fs::create_directories(root);
    Hit h;
    h.bytes.resize(size_t(side) * side * 4);
    std::mt19937 rng(1);
    for (u8& b : h.bytes) b = u8(rng());
    const u64 hash =
        new_hash ? city_hash64(h.bytes.data(), h.bytes.size()) : texpack_legacy_hash(h.bytes.data(), side, side, 0);
    if (new_hash) std::ofstream(root / "pack.json") << R"({"options": {"use_new_hash": true}})";
    // A real PNG: the unit's encoder over grey pixels.
    std::vector<u8> px(size_t(side) * side * 4, 128);
    std::vector<u8> png;
    texpack_encode_png(px.data(), side, side, true, &png);
    char name[80];
    std::snprintf(name, sizeof name, "tex1_%ux%u_%016llX_0.png", side, side, (unsigned long long)hash);
    std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), long(png.size()));
    plat::env_set("VXN_TEXPACK_SYNC", "1");
    texpack_load_pack((root.string() + "/").c_str());
    texpack_start();
    int pending = 0;
    h.id = texpack_lookup(h.bytes.data(), side, side, 0, 42, &pending);
    texpack_wait_idle(10);
    void* image = nullptr;
    const u8* rgba = nullptr;
    u32 w = 0, hh = 0;
    if (texpack_take(h.id, false, &image, &rgba, &w, &hh) != 1) std::fprintf(stderr, "texpack_bench: not decoded\n");
    texpack_touch(h.id);
    return h;
}

void BM_LookupHitAtUpload(benchmark::State& state) {
    const Hit h = prepare_hit(false, 256);
    for (auto _ : state) {
        int pending = 0;
        const TexpackId id = texpack_lookup(h.bytes.data(), 256, 256, 0, 42, &pending);
        void* image = nullptr;
        const u8* rgba = nullptr;
        u32 w = 0, hh = 0;
        benchmark::DoNotOptimize(texpack_take(id, false, &image, &rgba, &w, &hh));
        texpack_touch(id);
        benchmark::DoNotOptimize(rgba);
    }
}
BENCHMARK(BM_LookupHitAtUpload);

void BM_LookupCachedAlone(benchmark::State& state) {
    const Hit h = prepare_hit(false, 256);
    for (auto _ : state) {
        int pending = 0;
        benchmark::DoNotOptimize(texpack_lookup(h.bytes.data(), 256, 256, 0, 42, &pending));
    }
}
BENCHMARK(BM_LookupCachedAlone);

// The software rasteriser's question for a unit's 256 x 256 RGBA8 texture
// with a replacement: the content hash over its bytes, the lookup and the
// shared copy.
void BM_SoftwarePathHit(benchmark::State& state) {
    const Hit h = prepare_hit(false, 256);
    for (auto _ : state) {
        SwTexReplacement r;
        benchmark::DoNotOptimize(texpack_soft_replace(h.bytes.data(), 256, 256, 0, &r));
    }
}
BENCHMARK(BM_SoftwarePathHit);

// A new content hash every time: the new hash over the bytes, inline.
void BM_NewHashFirstLookup(benchmark::State& state) {
    const u32 side = u32(state.range(0));
    const Hit h = prepare_hit(true, side);
    u64 content = 1000;
    for (auto _ : state) {
        int pending = 0;
        benchmark::DoNotOptimize(texpack_lookup(h.bytes.data(), side, side, 0, content++, &pending));
    }
    state.SetBytesProcessed(i64(state.iterations()) * side * side * 4);
}
BENCHMARK(BM_NewHashFirstLookup)->Arg(64)->Arg(256);

}  // namespace

int main(int argc, char** argv) {
    mods_set_paths(bench_dir().c_str(), "", "");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}
