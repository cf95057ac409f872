// Texture packs under the program: `tdw --texture-pack <folder>` on the
// triangle test game with a pack that replaces its RGBA8 texture draws the
// replacement on the software rasteriser: the colour buffer the game reads
// back equals the same scene drawn here, in this process, by the software
// rasteriser with the replacement's pixels in place of the game's texture;
// on the Vulkan renderer the colour buffer written back from the GPU is
// that picture within a few steps away from edges. And texture dumping of
// the same game writes PNGs that read back as the game's textures (a pack
// reads a dump back as it was), on the software path as it draws and on the
// Vulkan renderer by the run's end.
//
// VXN_TEXPACK_SYNC makes the software rasteriser and the packs' take wait
// for the workers, so the game's one frame is already replaced (and, on the
// software path, its dumps written as it draws).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "boot_run.h"
#include "content/texpack.h"
#include "content/texpack_internal.h"
#include "gpu/draw/pica_draw.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_list.h"
#include "gpu/pica/pool.h"
#include "gpu/pica/tex.h"
#include "guest/cpu/guest_mem.h"
#include "testgames/testgames.h"
#include "texpack_fixture.h"
#include "triangle_scene.h"

namespace {

namespace fs = std::filesystem;

constexpr u32 linear_va = 0x14000000, linear_pa = 0x20000000;
constexpr u32 list_va = linear_va + 0x3000;

u8* guest(u32 address, u32 length) {
    guest_mem_commit(address, length);
    return guest_mem_range(address, length);
}

// The triangle scene drawn here by the software path into its colour buffer
// (RGBA8, tiled), with rgba8 as the RGBA8 texture's bytes.
std::vector<u8> draw_scene(const std::vector<u8>& rgba8) {
    static bool ready = false;
    if (!ready) {
        EXPECT_EQ(guest_mem_reserve(), 0);
        gpu_pool_start(1);
        PicaCalls calls{};
        calls.draw = pica_draw;
        calls.draw_flush = pica_draw_flush;
        calls.hw_select = pica_hw_select;
        pica_set_calls(calls);
        ready = true;
    }
    std::memcpy(guest(TRI_TEX_RGBA8_VA, TRI_TEX_RGBA8_BYTES), rgba8.data(), TRI_TEX_RGBA8_BYTES);
    tri_make_etc1(guest(TRI_TEX_ETC1_VA, TRI_TEX_ETC1_BYTES));
    tri_make_vertices(reinterpret_cast<f32*>(guest(linear_va, TRI_VERTEX_COUNT * TRI_VERTEX_BYTES)));
    std::vector<u32> list(1024);
    const u32 bytes = tri_build_list(list.data(), linear_pa);
    std::memcpy(guest(list_va, bytes), list.data(), bytes);
    u32* colour = reinterpret_cast<u32*>(guest(TRI_COLOUR_VA, TRI_BUFFER_BYTES));
    std::fill(colour, colour + TRI_BUFFER_BYTES / 4, TRI_CLEAR_COLOUR);
    u32* depth = reinterpret_cast<u32*>(guest(TRI_DEPTH_VA, TRI_BUFFER_BYTES));
    std::fill(depth, depth + TRI_BUFFER_BYTES / 4, TRI_CLEAR_DEPTH);
    pica_run_list(nullptr, list_va, bytes);
    pica_draw_flush();
    const u8* c = guest(TRI_COLOUR_VA, TRI_BUFFER_BYTES);
    return std::vector<u8>(c, c + TRI_BUFFER_BYTES);
}

std::vector<u8> game_rgba8() {
    std::vector<u8> t(TRI_TEX_RGBA8_BYTES);
    tri_make_rgba8(t.data());
    return t;
}

// The replacement: 16 x 16, unlike the game's texture in every texel and
// not symmetric top to bottom, pixel (x, PNG row y) as R, G, B, A.
std::vector<u8> replacement_png_pixels() {
    std::vector<u8> p(16 * 16 * 4);
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 0; x < 16; x++) {
            u8* q = &p[(y * 16 + x) * 4];
            q[0] = u8(y < 8 ? 250 : 20);
            q[1] = u8(x * 16);
            q[2] = u8((x / 4 + y / 4) % 2 ? 230 : 40);
            q[3] = 255;
        }
    return p;
}

size_t differing(const std::vector<u8>& a, const std::vector<u8>& b) {
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) n += std::memcmp(&a[i], &b[i], 4) != 0;
    return n;
}

const char* frames_file = "mkdir -p user/native-save/sdmc && printf '1 L' >user/native-save/sdmc/triangle-frames.txt";

TEST(TexpackGame, TheTriangleGameDrawsAPacksReplacementOnTheSoftwarePath) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const std::vector<u8> own = game_rgba8();
    const u64 hash = texpack_legacy_hash(own.data(), TRI_TEX_SIZE, TRI_TEX_SIZE, 0);
    const fs::path pack = fs::temp_directory_path() / ("tdw-texpack-game-" + std::to_string(getpid()));
    fs::remove_all(pack);
    const std::vector<u8> pixels = replacement_png_pixels();
    ASSERT_TRUE(tp_write_png(pack / "ui" / tp_name(16, 16, hash, 0), 16, 16, pixels));

    BootSetup setup;
    setup.game = "triangle";
    setup.before = frames_file;
    setup.env = "VXN_TEXPACK_SYNC=1 VXN_RENDERER=sw";
    setup.args.push_back("--texture-pack");
    setup.args.push_back(pack.string());
    BootRun r = boot_run("texpack-triangle", setup);
    fs::remove_all(pack);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {"embr: texture pack " + pack.string() + ": 1 textures (legacy hash)",
                                        "game: triangle: list done", "game: triangle: saved 0005dc00"}))
        << boot_log_text(r);
    const std::string got = boot_save(r, "colour.bin");
    ASSERT_EQ(got.size(), size_t(TRI_BUFFER_BYTES));
    const std::vector<u8> frame(got.begin(), got.end());

    // The replacement in the game texture's place, as the software path
    // samples it: the texture's layout row y is the PNG's row y.
    const std::vector<u8> tiled = tp_rgba8_texture(16, 16, [&](u32 x, u32 y) {
        const u8* p = &pixels[(y * 16 + x) * 4];
        return u32(p[3]) | u32(p[2]) << 8 | u32(p[1]) << 16 | u32(p[0]) << 24;
    });
    const std::vector<u8> want = draw_scene(tiled);
    const std::vector<u8> plain = draw_scene(own);
    EXPECT_GT(differing(plain, want), 500u) << "the replacement changes the picture";
    EXPECT_EQ(differing(frame, want), 0u) << "the game's frame against the scene with the replacement";
    EXPECT_GT(differing(frame, plain), 500u);
}

// A colour buffer of the game's (RGBA8, tiled in 8 x 8 Morton tiles) as
// rows of pixels, row 0 the buffer's first stored row.
std::vector<u32> untiled(const std::vector<u8>& tiled) {
    std::vector<u32> out(size_t(TRI_WIDTH) * TRI_HEIGHT);
    for (u32 y = 0; y < TRI_HEIGHT; y++)
        for (u32 x = 0; x < TRI_WIDTH; x++)
            std::memcpy(&out[size_t(y) * TRI_WIDTH + x], &tiled[tp_tiled_offset(TRI_WIDTH, x, y, 32)], 4);
    return out;
}

int channel_step(u32 a, u32 b) {
    int d = 0;
    for (int k = 0; k < 4; k++) d = std::max(d, std::abs(int((a >> (8 * k)) & 0xFF) - int((b >> (8 * k)) & 0xFF)));
    return d;
}

// Where a GPU's picture and the software path's differ by more than a few
// steps per channel away from edges (pixels beside a step of more than 32
// in either picture, where the two rasterisers' coverage and sampling rules
// may disagree): "" when nowhere, else how many and the first.
std::string gpu_against_software(const std::vector<u8>& gpu_tiled, const std::vector<u8>& sw_tiled, u32* compared) {
    const std::vector<u32> g = untiled(gpu_tiled), w = untiled(sw_tiled);
    const i32 W = i32(TRI_WIDTH), H = i32(TRI_HEIGHT);
    u32 bad = 0;
    std::string first;
    *compared = 0;
    for (i32 y = 0; y < H; y++)
        for (i32 x = 0; x < W; x++) {
            const size_t i = size_t(y) * W + x;
            bool edge = false;
            for (i32 dy = -1; dy <= 1 && !edge; dy++)
                for (i32 dx = -1; dx <= 1 && !edge; dx++) {
                    const i32 nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                    const size_t j = size_t(ny) * W + nx;
                    edge = channel_step(g[i], g[j]) > 32 || channel_step(w[i], w[j]) > 32;
                }
            if (edge) continue;
            ++*compared;
            if (channel_step(g[i], w[i]) > 4 && bad++ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "(%d, row %d): %08x against %08x", x, y, g[i], w[i]);
                first = text;
            }
        }
    return bad ? std::to_string(bad) + " pixels away from edges differ by more than 4, the first at " + first : "";
}

// The same pack on the Vulkan renderer: the colour buffer written back from
// the GPU is the software path's picture of the pack (VXN_TEXPACK_SYNC makes
// the renderer wait for the replacement as it makes the software rasteriser
// wait; the pipelines are made at once and every batch finished as the list
// ends, so that the one-frame game reads its whole picture).
TEST(TexpackGame, TheTriangleGameDrawsAPacksReplacementOnTheVulkanRendererAsTheSoftwarePathDoes) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    const std::vector<u8> own = game_rgba8();
    const u64 hash = texpack_legacy_hash(own.data(), TRI_TEX_SIZE, TRI_TEX_SIZE, 0);
    const fs::path pack = fs::temp_directory_path() / ("tdw-texpack-game-vk-" + std::to_string(getpid()));
    fs::remove_all(pack);
    const std::vector<u8> pixels = replacement_png_pixels();
    ASSERT_TRUE(tp_write_png(pack / "ui" / tp_name(16, 16, hash, 0), 16, 16, pixels));

    BootSetup setup;
    setup.game = "triangle";
    setup.before = frames_file;
    // The handheld's own picture (the 3DS view), which the scene draws here.
    setup.settings = "[General]\noriginal_3ds = true\n";
    setup.env = "VXN_TEXPACK_SYNC=1 VXN_VK_SYNC_PIPES=1 VXN_VK_SYNC=1";
    setup.args.push_back("--renderer=vulkan");
    setup.args.push_back("--texture-pack");
    setup.args.push_back(pack.string());
    BootRun r = boot_run("texpack-triangle-vk", setup);
    fs::remove_all(pack);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(
        r, {"embr: texture pack " + pack.string() + ": 1 textures (legacy hash)", "video: presenting with Vulkan",
            "pica_vk: hardware renderer on", "game: triangle: list done", "game: triangle: saved 0005dc00"}))
        << boot_log_text(r);
    const std::string got = boot_save(r, "colour.bin");
    ASSERT_EQ(got.size(), size_t(TRI_BUFFER_BYTES));
    const std::vector<u8> frame(got.begin(), got.end());

    const std::vector<u8> tiled = tp_rgba8_texture(16, 16, [&](u32 x, u32 y) {
        const u8* p = &pixels[(y * 16 + x) * 4];
        return u32(p[3]) | u32(p[2]) << 8 | u32(p[1]) << 16 | u32(p[0]) << 24;
    });
    const std::vector<u8> want = draw_scene(tiled);
    const std::vector<u8> plain = draw_scene(own);
    u32 compared = 0;
    EXPECT_EQ(gpu_against_software(frame, want, &compared), "") << "the Vulkan frame against the software path's";
    EXPECT_GT(compared, TRI_WIDTH * TRI_HEIGHT / 2) << "most of the picture is compared";
    EXPECT_NE(gpu_against_software(frame, plain, &compared), "") << "the replacement is in the Vulkan frame";
    EXPECT_GT(differing(frame, plain), 500u);
}

TEST(TexpackGame, DumpsOfTheTriangleGameReadBackAsItsTextures) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "triangle";
    setup.before = frames_file;
    // On the software rasteriser, which waits for the workers with
    // VXN_TEXPACK_SYNC set: the dumps are written as the game draws. (A
    // hardware renderer only queues them; the run's end writes those, see
    // below.)
    setup.env = "VXN_TEXPACK_SYNC=1 VXN_RENDERER=sw";
    setup.settings = "[General]\nlanguage = 5\n[native]\ndump_textures=true\n";
    BootRun r = boot_run("texpack-triangle-dump", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_LT(boot_find(r, "embr: dumping textures to "), r.log.size()) << boot_log_text(r);
    fs::path dir;
    for (const auto& e : fs::directory_iterator(r.dir / "user/dump/textures")) dir = e.path();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(fs::exists(dir / "pack.json"));

    // The RGBA8 texture: PNG row k is the texture's stored (layout) row k.
    const std::vector<u8> own = game_rgba8();
    const u64 hash = texpack_legacy_hash(own.data(), 16, 16, 0);
    u32 w = 0, h = 0;
    std::vector<u8> png;
    ASSERT_TRUE(tp_read_png(dir / tp_name(16, 16, hash, 0, "_mip0.png"), &w, &h, &png)) << dir;
    ASSERT_EQ(w, 16u);
    ASSERT_EQ(h, 16u);
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 0; x < 16; x++) {
            u32 c;
            std::memcpy(&c, &png[(y * 16 + x) * 4], 4);
            ASSERT_EQ(c, tri_texel(x, y)) << x << "," << y;
        }
    // Read back as a pack reads it, it is the game's texture upright, as the
    // GPU's decoder gives it.
    std::vector<u8> file_bytes;
    ASSERT_TRUE(mods_read_bytes((dir / tp_name(16, 16, hash, 0, "_mip0.png")).string(), file_bytes, 1 << 24));
    std::vector<u8> as_pack;
    std::string why;
    ASSERT_TRUE(texpack_decode_png(file_bytes.data(), file_bytes.size(), true, &as_pack, &w, &h, &why)) << why;
    std::vector<u32> upright(256);
    pica_tex_decode_tiles(own.data(), 0, 16, 16, upright.data(), 0, 1);
    EXPECT_EQ(std::memcmp(as_pack.data(), upright.data(), 1024), 0);

    // The ETC1 texture is dumped too, under its own legacy hash.
    std::vector<u8> etc1(TRI_TEX_ETC1_BYTES);
    tri_make_etc1(etc1.data());
    EXPECT_TRUE(fs::exists(dir / tp_name(16, 16, texpack_legacy_hash(etc1.data(), 16, 16, 12), 12, "_mip0.png")));
}

// A hardware renderer only queues its dumps for the workers; the run's end
// writes what is still queued before the process ends, so every texture the
// game drew is on disk once the one-frame game has ended (also without
// VXN_TEXPACK_SYNC). The second run makes the end find a dump unfinished:
// a FIFO in place of its .part file holds the worker in its write until a
// reader comes, and the reader comes only once the end says it waits for
// the dumps.
TEST(TexpackGame, EveryDumpTheVulkanRendererQueuedIsOnDiskWhenTheGameHasEnded) {
    if (!TDW_TESTGAMES_BUILT) GTEST_SKIP() << "the ARM cross compiler was not found: no test games";
    BootSetup setup;
    setup.game = "triangle";
    setup.env = "VXN_VK_SYNC_PIPES=1";
    setup.args.push_back("--renderer=vulkan");
    setup.settings = "[General]\nlanguage = 5\n[native]\ndump_textures=true\n";
    BootRun r = boot_run("texpack-triangle-vk-dump", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(
        boot_lines_in_order(r, {"embr: dumping textures to ", "pica_vk: hardware renderer on", "game: triangle: done"}))
        << boot_log_text(r);
    fs::path dir;
    for (const auto& e : fs::directory_iterator(r.dir / "user/dump/textures")) dir = e.path();
    ASSERT_FALSE(dir.empty());
    std::vector<u8> etc1(TRI_TEX_ETC1_BYTES);
    tri_make_etc1(etc1.data());
    const std::vector<u8> own = game_rgba8();
    const std::string rgba8_name = tp_name(16, 16, texpack_legacy_hash(own.data(), 16, 16, 0), 0, "_mip0.png");
    const std::string etc1_name = tp_name(16, 16, texpack_legacy_hash(etc1.data(), 16, 16, 12), 12, "_mip0.png");
    EXPECT_TRUE(fs::exists(dir / rgba8_name));
    EXPECT_TRUE(fs::exists(dir / etc1_name));
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".part") << e.path();

    // Again in the same folder, the RGBA8 texture's dump held up.
    fs::remove(dir / rgba8_name);
    fs::remove(dir / etc1_name);
    const fs::path fifo = dir / (rgba8_name + ".part");
    ASSERT_EQ(std::system(("mkfifo '" + fifo.string() + "'").c_str()), 0);
    setup.dir = r.dir;
    setup.during_after = "embr: texture dumping: writing ";
    setup.during = "cat '" + fifo.string() + "' >rgba8-dump.png";
    r = boot_run("texpack-triangle-vk-dump", setup);
    ASSERT_EQ(r.rc, 0) << boot_log_text(r);
    EXPECT_TRUE(boot_lines_in_order(r, {"game: triangle: done", "embr: texture dumping: writing "}))
        << boot_log_text(r);
    EXPECT_EQ(boot_find(r, "not written before the end"), r.log.size()) << boot_log_text(r);
    EXPECT_TRUE(fs::exists(dir / etc1_name));
    // The held dump reached its reader whole: the game's texture.
    std::vector<u8> bytes;
    ASSERT_TRUE(mods_read_bytes((r.dir / "rgba8-dump.png").string(), bytes, u64(16) << 20)) << r.during_out;
    std::vector<u8> as_pack;
    u32 w = 0, h = 0;
    std::string why;
    ASSERT_TRUE(texpack_decode_png(bytes.data(), bytes.size(), true, &as_pack, &w, &h, &why))
        << why << " (" << bytes.size() << " bytes)";
    std::vector<u32> upright(256);
    pica_tex_decode_tiles(own.data(), 0, 16, 16, upright.data(), 0, 1);
    ASSERT_EQ(as_pack.size(), 1024u);
    EXPECT_EQ(std::memcmp(as_pack.data(), upright.data(), 1024), 0);
}

}  // namespace
