/*
 * Checks the SHA-256 code in two ways: fixed inputs against known digests, and patterned data
 * hashed in one call against the same data fed in two updates and against an external tool.
 * Digests are compared as lowercase hex text, so a failure prints readable values.
 */
#include "guest/gamefile/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testgames/mkgame/fixture.h"

namespace {

std::string hex(const u8* d) {
    std::string s;
    // Two hex digits and the terminating zero that snprintf writes.
    char b[3];
    for (size_t i = 0; i < sha256_digest_bytes; i++) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string digest_of(const std::string& text) {
    u8 d[sha256_digest_bytes];
    sha256(text.data(), text.size(), d);
    return hex(d);
}

}  // namespace

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(digest_of(c.input), c.digest) << c.input.size() << " bytes";
}

// Pieces of every length around the block and padding boundaries give the
// digest of the whole, and the whole matches the system's own sha256sum.
TEST(Sha256, PiecesAndLengthsMatchTheSystemTool) {
    // 55 bytes is the longest message whose 0x80 byte and 8-byte length still fit in one 64-byte
    // block (55 + 1 + 8 = 64); 56 spills into a second. 119 and 120 repeat this one block later.
    for (size_t n : {55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
        Bytes data = mkgame_pattern(n, u32(n));
        u8 whole[sha256_digest_bytes];
        sha256(data.data(), n, whole);
        // Split 0 makes the first update empty; 56, 63 and 119 are multiples of 7, so their last
        // split makes the second one empty.
        for (size_t split = 0; split <= n; split += 7) {
            Sha256 h;
            sha256_init(&h);
            sha256_update(&h, data.data(), split);
            sha256_update(&h, data.data() + split, n - split);
            u8 pieces[sha256_digest_bytes];
            sha256_final(&h, pieces);
            ASSERT_EQ(hex(pieces), hex(whole)) << n << " split at " << split;
        }
        EXPECT_EQ(hex(whole), mkgame_sha256sum(data)) << n << " bytes";
    }
}
