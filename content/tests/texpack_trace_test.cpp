// VXN_TEXPACK_TRACE, read once: set for this whole program before any
// lookup. Textures with a side of 128 or more get one line a lookup.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system.h"
#include "texpack_fixture.h"

namespace {

const bool trace_on = (plat::env_set("VXN_TEXPACK_TRACE", "1"), true);

TEST_F(TexpackTest, TheTraceNamesTheFileOfEachLargeTextureLookedUp) {
    ASSERT_TRUE(trace_on);
    const auto big = tp_rgba8_texture(128, 8, [](u32 x, u32 y) { return x * 3 + y; });
    const auto other = tp_rgba8_texture(8, 256, [](u32 x, u32 y) { return x + y * 5; });
    const auto small = tp_rgba8_texture(64, 64, [](u32 x, u32 y) { return x ^ y; });
    const u64 hash = texpack_legacy_hash(big.data(), 128, 8, 0);
    tp_write_png(folder->dir / "packs/t" / tp_name(128, 8, hash, 0), 8, 8, tp_ramp(8, 8));
    plat::env_set("VXN_TEXPACK_SYNC", "1");
    load_and_start({pack("packs/t")});
    testing::internal::CaptureStderr();
    int pending = 0;
    EXPECT_EQ(texpack_lookup(big.data(), 128, 8, 0, 1, &pending), hash);
    texpack_lookup(other.data(), 8, 256, 0, 1, &pending);
    texpack_lookup(small.data(), 64, 64, 0, 1, &pending);
    texpack_lookup(big.data(), 128, 8, 0, 1, &pending);  // cached: no line
    // (An id other than the hash is named after "as", 0 for no file too.)
    texpack_wait_idle(10);
    const std::string out = testing::internal::GetCapturedStderr();
    char want[160];
    std::snprintf(
        want, sizeof want,
        "texpack: found   tex1_128x8_%016llX_0.png\ntexpack: no file tex1_8x256_%016llX_0.png as 0000000000000000\n",
        (unsigned long long)hash, (unsigned long long)texpack_legacy_hash(other.data(), 8, 256, 0));
    EXPECT_EQ(out, want);
}

}  // namespace
