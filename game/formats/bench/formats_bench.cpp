// The game's formats at the size the neighbouring terrain meets them: a
// 4 MiB archive of terrain models decompressed from Yaz0 (the goal: at least
// 150 MB/s of output), and a 1 MiB terrain model read by the BCH reader (the
// goal: at most 5 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "bch_writer.h"
#include "game/formats/bch.h"
#include "game/formats/sarc.h"
#include "game/formats/yaz0.h"
#include "sarc_writer.h"
#include "yaz0_encoder.h"

namespace {

// A terrain model: meshes of a grid of 32 x 32 vertices each (float
// positions on a rolling ground, signed-byte normals, 16-bit texture
// coordinates), two triangles a square in 16-bit index lists.
BchTestFile terrain(int meshes, u32 seed) {
    std::mt19937 rng(seed);
    BchTestFile f;
    BchTestModel m;
    m.name = "fld_o_1a";
    BchTestMaterial mat;
    mat.names[0] = "ground";
    m.materials = {mat};
    constexpr int n = 32;
    for (int k = 0; k < meshes; k++) {
        BchTestMesh mesh;
        mesh.attrs = {{0, 3, 3}, {1, 0, 3}, {4, 2, 2}};
        mesh.uniform8[0] = 1.0f / 1024;
        for (int z = 0; z < n; z++)
            for (int x = 0; x < n; x++) {
                const f32 px = f32(x + (k % 8) * n), pz = f32(z + (k / 8) * n);
                const f32 h = 4 * std::sin(px * 0.1f) * std::cos(pz * 0.07f) + f32(rng() % 16) / 64;
                mesh.vertices.push_back({px, h, pz, 0, 127, 0, f32(x * 64), f32(z * 64)});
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
    return f;
}

const Bytes& terrain_model() {
    static const Bytes b = bch_write(terrain(32, 1)).bytes;  // 1.03 MiB
    return b;
}

const Bytes& archive() {
    static const Bytes packed = [] {
        std::vector<SarcFile> files;
        size_t total = 0;
        for (int i = 0; total < (4u << 20) - (200u << 10); i++) {
            Bytes model = bch_write(terrain(8, u32(i))).bytes;
            total += model.size();
            char name[64];
            std::snprintf(name, sizeof name, "World/MapActor/fld_o_%02x.bch", i);
            files.push_back({name, std::move(model)});
        }
        Bytes sarc = sarc_write(files);
        sarc.resize(4u << 20, 0);  // 4 MiB exactly, the tail as padding
        return yaz0_encode(sarc);
    }();
    return packed;
}

void Yaz0Decompress4MiB(benchmark::State& state) {
    const Bytes& in = archive();
    size_t out = 0;
    for (auto _ : state) {
        const Bytes b = yaz0_decompress(in);
        out = b.size();
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(i64(state.iterations()) * i64(out));
    state.counters["compressed_bytes"] = f64(in.size());
    state.counters["output_bytes"] = f64(out);
}
BENCHMARK(Yaz0Decompress4MiB)->Unit(benchmark::kMillisecond);

void BchRead1MiBTerrain(benchmark::State& state) {
    const Bytes& in = terrain_model();
    for (auto _ : state) {
        BchFile f;
        if (bch_read(&f, in.data(), in.size()) != 0) state.SkipWithError(f.error);
        benchmark::DoNotOptimize(f.models);
        bch_free(&f);
    }
    state.counters["file_bytes"] = f64(in.size());
}
BENCHMARK(BchRead1MiBTerrain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
