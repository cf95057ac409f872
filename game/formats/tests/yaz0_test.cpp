// Yaz0 decompression: round trips through the tests' own encoder, the
// streams' edges (cut-off codes, long and overlapping back-references, the
// announced size), and a size no stream of its length could make.
#include "game/formats/yaz0.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>

#include "limited.h"
#include "yaz0_encoder.h"

namespace {

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Yaz0Code lit(char c) {
    return {true, u8(c), 0, 0};
}
Yaz0Code back(u32 length, u32 distance) {
    return {false, 0, length, distance};
}

TEST(Yaz0, RoundTripsGiveTheInputBack) {
    std::mt19937 rng(85);
    struct Case {
        const char* what;
        size_t size;
        int kind;  // 0 random, 1 runs, 2 few symbols, 3 repeated blocks
    };
    const Case cases[] = {{"empty", 0, 0},         {"one byte", 1, 0},        {"random", 5000, 0},
                          {"runs", 20000, 1},      {"two symbols", 30000, 2}, {"blocks", 70000, 3},
                          {"long run", 100000, 1}, {"odd size", 4097, 3}};
    for (const Case& c : cases) {
        Bytes data(c.size);
        for (size_t i = 0; i < c.size; i++) {
            switch (c.kind) {
            case 0: data[i] = u8(rng()); break;
            case 1: data[i] = u8(i / 300 * 7); break;
            case 2: data[i] = rng() % 8 == 0 ? 'b' : 'a'; break;
            default: data[i] = i >= 1000 && rng() % 50 ? data[i - 1000 + rng() % 3] : u8(rng()); break;
            }
        }
        for (bool matches : {true, false}) {
            Yaz0Options o;
            o.matches = matches;
            const Bytes packed = yaz0_encode(data, o);
            if (matches && c.kind != 0 && c.size > 10000) {
                EXPECT_LT(packed.size(), data.size() / 2) << c.what;
            }
            EXPECT_EQ(yaz0_decompress(packed), data) << c.what << (matches ? "" : ", literals only");
        }
    }
}

TEST(Yaz0, TheStreamsEdges) {
    struct Case {
        const char* what;
        Bytes stream;
        std::string want;
    };
    Bytes missing_literals = yaz0_stream(10, {lit('a'), lit('b')});
    missing_literals[16] = 0xFF;  // eight literals announced, two there
    Bytes no_second_byte = yaz0_stream(10, {lit('a'), back(3, 1)});
    no_second_byte.pop_back();
    Bytes no_third_byte = yaz0_stream(100, {lit('a'), back(30, 1)});
    no_third_byte.pop_back();
    Bytes header_only = yaz0_stream(5, {});
    Bytes other_magic = yaz0_stream(1, {lit('a')});
    other_magic[3] = '1';
    Bytes after_the_end = yaz0_stream(3, {lit('a'), lit('b'), lit('c'), lit('d'), back(3, 1)});
    const Case cases[] = {
        {"literals announced but not there", missing_literals, "ab"},
        {"a back-reference without its second byte", no_second_byte, ""},
        {"a long back-reference without its third byte", no_third_byte, ""},
        {"the longest back-reference", yaz0_stream(274, {lit('x'), back(273, 1)}), std::string(274, 'x')},
        {"the longest from b1 0, b2 0, 0xFF", yaz0_stream(300, {lit('y'), {false, 0, 0xFF + 0x12, 1}}),
         std::string(274, 'y')},
        {"an overlapping run", yaz0_stream(8, {lit('a'), lit('b'), back(6, 2)}), "abababab"},
        {"the shortest back-reference, far", yaz0_stream(7, {lit('p'), lit('q'), lit('r'), lit('s'), back(3, 4)}),
         "pqrspqr"},
        {"a run cut at the announced size", yaz0_stream(5, {lit('z'), back(17, 1)}), "zzzzz"},
        {"codes after the announced size", after_the_end, "abc"},
        {"a distance past the output's start", yaz0_stream(10, {lit('a'), back(3, 2)}), ""},
        {"a stream of only its header", header_only, ""},
        {"another magic", other_magic, ""},
        {"a size of 0", yaz0_stream(0, {lit('a')}), ""},
        {"15 bytes", Bytes(header_only.begin(), header_only.begin() + 15), ""},
    };
    for (const Case& c : cases) {
        const Bytes out = yaz0_decompress(c.stream);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.what;
    }
    // The 3-byte form exactly as the format has it: b1 = 0x00, b2 = 0x00, 0xFF.
    Bytes raw = {'Y', 'a', 'z', '0', 0, 0, 1, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 'k', 0x00, 0x00, 0xFF};
    EXPECT_EQ(yaz0_decompress(raw), Bytes(274, 'k'));
    EXPECT_EQ(yaz0_decompress(text("Yaz0")), Bytes());
}

// The announced size is refused when no stream of this length could make
// it (a code of at most 3 bytes makes at most 273): a damaged or made-up
// .szs never reserves gigabytes.
TEST(Yaz0, AnAnnouncedSizeNoStreamCouldMakeIsRefusedAtOnce) {
    TDW_RUN_LIMITED(1024, 60);
    const Bytes header = {'Y', 'a', 'z', '0', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(yaz0_decompress(header).empty());
    Bytes longer = header;
    longer.resize(16 + 1000, 0);  // 1000 bytes of back-references could make 91,000
    EXPECT_TRUE(yaz0_decompress(longer).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // At the bound the stream is decoded (and ends short); one byte more is refused.
    Bytes s = yaz0_stream(0, {lit('a'), back(273, 1), back(273, 1)});  // 1 + 1 + 3 + 3 bytes of codes
    const u32 bound = u32(s.size() - 16) * 91;
    for (int i = 0; i < 4; i++) s[4 + i] = u8(bound >> (24 - 8 * i));
    EXPECT_EQ(yaz0_decompress(s), Bytes(547, 'a'));
    for (int i = 0; i < 4; i++) s[4 + i] = u8((bound + 1) >> (24 - 8 * i));
    EXPECT_TRUE(yaz0_decompress(s).empty());
}

}  // namespace
