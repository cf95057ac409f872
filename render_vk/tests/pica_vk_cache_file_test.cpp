// The pipeline-cache file's header test: which bytes are this device's, and
// random bytes never read past what they hold.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "render_vk/vk_state.h"

namespace {

// Both tests pass these values as the running device's identity, and the cases vary one of them at
// a time.
constexpr u32 vendor = 0x10005, device = 0x1234;
const u8 uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Writes four little-endian words at offsets 0, 4, 8 and 12, then the 16 id bytes at 16. The
// length is only stored, never used to size the buffer, so a case can claim 16 or 48 bytes
// whatever it holds.
std::vector<u8> header(u32 length, u32 version, u32 v, u32 d, const u8* id, size_t extra = 0) {
    std::vector<u8> out(32 + extra, 0xEE);
    auto put = [&](size_t at, u32 x) {
        // Lowest byte first: 0x10005 becomes 05 00 01 00.
        for (int i = 0; i < 4; i++) out[at + i] = u8(x >> (8 * i));
    };
    put(0, length), put(4, version), put(8, v), put(12, d);
    std::memcpy(&out[16], id, 16);
    return out;
}

TEST(PipelineCacheFile, OnlyThisDevicesHeaderIsTaken) {
    u8 other[16];
    std::memcpy(other, uuid, 16);
    // Only the last byte differs (16 becomes 17), so a comparison stopping short of all 16 bytes
    // fails its case.
    other[15] ^= 1;
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        bool taken;
    } cases[] = {
        {"this device's", header(32, 1, vendor, device, uuid, 100), true},
        {"any header version", header(32, 7, vendor, device, uuid), true},
        {"a longer header", header(48, 1, vendor, device, uuid, 16), true},
        {"a header length below 32", header(16, 1, vendor, device, uuid), false},
        {"another vendor", header(32, 1, vendor + 1, device, uuid), false},
        {"another device", header(32, 1, vendor, device + 1, uuid), false},
        {"another driver build", header(32, 1, vendor, device, other), false},
        {"31 bytes", header(32, 1, vendor, device, uuid), false},
    };
    // The helper makes at least 32 bytes, so the short case is cut here; index 7 must stay the "31
    // bytes" row.
    cases[7].bytes.resize(31);
    for (const Case& c : cases)
        EXPECT_EQ(pica_vk_pipeline_cache_matches(c.bytes.data(), c.bytes.size(), vendor, device, uuid), c.taken)
            << c.name;
}

// Bounded random mutations of a good file and of short files (under ASan
// every read past the bytes would be seen).
TEST(PipelineCacheFile, MutatedFilesNeverReadPastTheirBytes) {
    std::mt19937 rng(51);
    const std::vector<u8> good = header(32, 1, vendor, device, uuid, 64);
    for (int round = 0; round < 2000; round++) {
        // Keeps a prefix of 0 to 96 bytes, both ends possible.
        std::vector<u8> b(good.begin(), good.begin() + std::uniform_int_distribution<size_t>(0, good.size())(rng));
        // The empty check also keeps b.size() - 1 from wrapping round.
        for (int k = std::uniform_int_distribution<int>(0, 6)(rng); k > 0 && !b.empty(); k--)
            b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] = u8(rng());
        std::vector<u8> exact(b);  // no slack after the bytes
        const bool taken = pica_vk_pipeline_cache_matches(exact.data(), exact.size(), vendor, device, uuid);
        if (taken) {
            EXPECT_GE(exact.size(), 32u);
        }
    }
}

}  // namespace
