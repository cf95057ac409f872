// The SHA-256 of files against the system's sha256sum, across the block's
// and the 1 MiB piece's edges.
#include "launcher/sha256.h"

#include <cstdio>

#include "support.h"

using namespace launcher;

namespace {

// sha256sum's digest of the file: its first 64 characters.
std::string sha256sum(const fs::path& file) {
    std::string out;
    // The path is quoted for the shell and error output is dropped. If the tool is missing, the
    // result is not 64 characters long, and the test's ASSERT stops there.
    std::FILE* p = popen(("sha256sum " + sh_quote(file.string()) + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buffer[128];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out.substr(0, 64);
}

std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    u32 x = 0x9E3779B9u;
    for (char& c : bytes) {
        // The product wraps at 32 bits, and the top byte is taken. The start value is fixed, so a
        // size gives the same bytes in every run.
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return bytes;
}

}  // namespace

TEST(LauncherSha256, FilesHashAsSha256sumDoes) {
    const fs::path d = test_folder("sha256");
    // Padding needs one marker byte and eight length bytes: 55 bytes still fit one block of 64,
    // while 56 need a second. 119 and 120 are the same edge one block later.
    for (size_t size : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(119),
                        size_t(120), size_t(1048575), size_t(1048576), size_t(1048577), size_t(3 * 1048576 + 70)}) {
        const fs::path file = d / ("f" + std::to_string(size));
        write_file(file, pattern(size));
        const std::string expected = sha256sum(file);
        ASSERT_EQ(expected.size(), 64u) << "sha256sum did not run";
        EXPECT_EQ(Sha256File(file), expected) << size << " bytes";
    }
    // The known digest of no bytes, a check that does not lean on sha256sum.
    EXPECT_EQ(Sha256File(d / "f0"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    fs::remove_all(d);
}

TEST(LauncherSha256, WhatCannotBeReadAsAFileGivesNothing) {
    const fs::path d = test_folder("sha256-none");
    EXPECT_EQ(Sha256File(d / "missing"), "");
    EXPECT_EQ(Sha256File(d), "");
    fs::remove_all(d);
}

TEST(LauncherSha256, TheBlockFunctionIsTheOneOfTheGameFileReader) {
    // One block of "abc" padded by hand: the standard's first example.
    u8 block[64] = {'a', 'b', 'c', 0x80};
    // The message length in bits, 3 times 8, in the last byte of the big-endian length field.
    block[63] = 24;
    Sha256 hash;
    sha256_init(&hash);
    Sha256Block(&hash, block);
    EXPECT_EQ(hash.state[0], 0xba7816bfu);
    EXPECT_EQ(hash.state[7], 0xf20015adu);
}
