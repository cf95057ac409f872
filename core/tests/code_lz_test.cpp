#include "core/code_lz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "testgames/mkgame/bytes.h"
#include "testgames/mkgame/fixture.h"

namespace {

// Runs the decompressor on the compressed bytes in a buffer of the given
// room; the decompressed bytes, or none.
bool decompress(const Bytes& packed, size_t capacity, Bytes* out) {
    Bytes buffer(capacity, 0xCC);
    std::memcpy(buffer.data(), packed.data(), packed.size());
    size_t n = 0;
    if (code_lz_decompress(buffer.data(), packed.size(), capacity, &n) != 0) return false;
    buffer.resize(n);
    out->swap(buffer);
    return true;
}

// Data of several kinds that code and its data look like.
Bytes sample(int kind, size_t n, u32 seed) {
    Bytes d = mkgame_pattern(n, seed);
    switch (kind) {
    case 0: std::fill(d.begin(), d.end(), 0); break;  // zeros
    case 1:                                           // short runs and repeats
        for (size_t i = 0; i < n; i++) d[i] = u8((i / 7) % 5 + (d[i] & 1));
        break;
    case 2:  // instruction-like words with a few distinct fields
        for (size_t i = 0; i + 4 <= n; i += 4) {
            u32 w = 0xE5900000 | u32(d[i] % 4) << 16 | u32(d[i + 1] % 8) << 2;
            mkgame_put32(d, i, w);
        }
        break;
    case 3:  // random head, compressible tail (the head may stay uncompressed)
        for (size_t i = n / 2; i < n; i++) d[i] = 0;
        break;
    case 4:  // compressible head, random tail
        for (size_t i = 0; i < n / 2; i++) d[i] = u8(i % 3);
        break;
    default: break;
    }
    return d;
}

}  // namespace

TEST(CodeLz, RoundTripsThroughTheBuilder) {
    int compressed = 0;
    for (int kind = 0; kind < 5; kind++) {
        for (size_t n : {size_t(8), size_t(19), size_t(100), size_t(4099), size_t(0x10000), size_t(0x20000)}) {
            Bytes data = sample(kind, n, u32(n + kind));
            Bytes packed;
            if (!mkgame_lz_compress(data, &packed)) continue;
            compressed++;
            ASSERT_LT(packed.size(), data.size());
            Bytes out;
            ASSERT_TRUE(decompress(packed, data.size(), &out)) << kind << " " << n;
            ASSERT_EQ(out, data) << kind << " " << n;
        }
    }
    EXPECT_GE(compressed, 20);
    Bytes random = mkgame_pattern(5000, 9), packed;
    EXPECT_FALSE(mkgame_lz_compress(random, &packed)) << "random bytes do not get smaller";
}

TEST(CodeLz, ARegionNoLongerThanTheFooterIsUsedAsRead) {
    Bytes code = mkgame_pattern(64, 3);
    mkgame_put32(code, 56, 8 | 8u << 24);  // region 8, footer 8
    mkgame_put32(code, 60, 0x20);
    Bytes out;
    ASSERT_TRUE(decompress(code, 0x100, &out));
    ASSERT_EQ(out.size(), 64u + 0x20);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), out.begin()));
    mkgame_put32(code, 56, 4 | 12u << 24);
    ASSERT_TRUE(decompress(code, 0x100, &out));
    EXPECT_EQ(out.size(), 64u + 0x20);
    EXPECT_FALSE(decompress(code, 64 + 0x1F, &out)) << "the grown code must still fit the buffer";
}

TEST(CodeLz, DamagedFootersAndStreamsAreRefused) {
    Bytes data = sample(2, 0x3000, 4), packed;
    ASSERT_TRUE(mkgame_lz_compress(data, &packed));
    size_t end = packed.size();
    struct Case {
        const char* name;
        void (*damage)(Bytes& p, size_t end);
        size_t capacity;
    } cases[] = {
        {"shorter than the footer", [](Bytes& p, size_t) { p.resize(7); }, 0x3000},
        {"a region longer than the code", [](Bytes& p, size_t e) { mkgame_put32(p, e - 8, 0xFFFFFF | 8u << 24); },
         0x3000},
        {"a size beyond the buffer", [](Bytes& p, size_t e) { mkgame_put32(p, e - 4, 0xFFFFFFFF); }, 0x3000},
        {"a size one beyond the buffer", [](Bytes&, size_t) {}, 0x2FFF},
        {"a back-reference past the end",
         [](Bytes& p, size_t e) {
             // The first token (read first, at the stream's top) becomes a
             // long reference at the largest distance.
             size_t top = e - (p[e - 5]);
             p[top - 1] = 0xFF;
             p[top - 2] = 0xFF;
             p[top - 3] = 0xFF;
         },
         0x3000},
        {"output below the buffer's start", [](Bytes& p, size_t e) { mkgame_put32(p, e - 4, 0); }, 0x3000},
    };
    for (const Case& c : cases) {
        Bytes p = packed;
        c.damage(p, end);
        Bytes out;
        EXPECT_FALSE(decompress(p, c.capacity, &out)) << c.name;
    }
    Bytes out;
    EXPECT_TRUE(decompress(packed, 0x3000, &out)) << "the undamaged code decompresses";
}

// Streams put together by hand from the format, so that these answers do not
// come from the project's own compressor. The stream is read downward from
// below the footer: a flags byte, then up to eight tokens from its highest
// bit; a clear bit is one literal byte, a set bit a reference of two bytes
// (high, then low) whose high nibble + 3 is the length and whose other 12
// bits + 3 the distance up from where the next byte goes. The output grows
// downward from the end of the decompressed code; each buffer is exactly
// the decompressed size, so a step outside it is caught.
TEST(CodeLz, HandAssembledStreamsGiveTheirKnownAnswers) {
    auto footer = [](u32 region, u32 head, u32 grow) {
        Bytes f(8);
        mkgame_put32(f, 0, region | head << 24);
        mkgame_put32(f, 4, grow);
        return f;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    struct Case {
        const char* name;
        Bytes packed;
        size_t capacity;
        const char* want;  // null: refused
    } cases[] = {
        // Literal, literal, reference: the reference (length 3, distance 3)
        // would read the byte just past the end: 13 bytes, none to spare.
        {"a reference one byte past the end", join({{0x00, 0x00}, text("yx"), {0x20}, footer(13, 8, 0)}), 13, nullptr},
        // Three literals, then a reference of 18 at distance 3: a run of the
        // three, the first copy reading the very last byte.
        {"a distance-3 run", join({{0x00, 0xF0}, text("abc"), {0x10}, footer(14, 8, 7)}), 21, "abcabcabcabcabcabcabc"},
        // Flags 0x11 are taken from the highest bit: three literals, a
        // reference, three literals, a reference (read lowest bit first, the
        // first token would be a reference past the end).
        {"the flags' highest bit first",
         join({{0x00, 0xF0}, text("xyz"), {0x00, 0xF0}, text("abc"), {0x11}, footer(19, 8, 23)}), 42,
         "xyzxyzxyzxyzxyzxyzxyzabcabcabcabcabcabcabc"},
        // An uncompressed head the stream stops at, and a distance of 5
        // from the low byte.
        {"an uncompressed head and distance 5",
         join({text("HEAD"), {0x02, 0xF0}, text("12345"), {0x04}, footer(16, 8, 7)}), 27,
         "HEAD345123451234512345"
         "12345"},
    };
    for (const Case& c : cases) {
        Bytes out;
        const bool ok = decompress(c.packed, c.capacity, &out);
        if (!c.want) {
            EXPECT_FALSE(ok) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.name;
    }
}

// Random damage to compressed code either decompresses to something of the
// declared size or is refused; it never reads or writes outside the buffer
// (the sanitizers watch the buffer's exact bounds).
TEST(CodeLz, RandomMutationsStayInsideTheBuffer) {
    std::vector<Bytes> seeds;
    for (int kind = 0; kind < 5; kind++) {
        Bytes packed;
        if (mkgame_lz_compress(sample(kind, 0x2000, u32(kind)), &packed)) seeds.push_back(packed);
    }
    ASSERT_GE(seeds.size(), 4u);
    std::mt19937 rng(77);
    int refused = 0, accepted = 0;
    for (int round = 0; round < 20000; round++) {
        Bytes p = seeds[rng() % seeds.size()];
        for (int k = 1 + int(rng() % 4); k > 0; k--) {
            size_t at = rng() % 3 ? p.size() - 1 - rng() % std::min<size_t>(p.size(), 40) : rng() % p.size();
            p[at] = rng() % 2 ? u8(rng()) : u8(p[at] ^ (1 << (rng() % 8)));
        }
        if (rng() % 8 == 0) p.resize(rng() % p.size());
        size_t capacity = p.size() + rng() % 0x3000;
        std::unique_ptr<u8[]> buffer(new u8[capacity]);
        std::memcpy(buffer.get(), p.data(), p.size());
        size_t n = 0;
        if (code_lz_decompress(buffer.get(), p.size(), capacity, &n) == 0) {
            EXPECT_LE(n, capacity);
            accepted++;
        } else {
            refused++;
        }
    }
    EXPECT_GT(refused, 1000);
    EXPECT_GT(accepted, 1000);
}
