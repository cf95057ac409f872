// Outside bytes never crash the readers: bounded random mutations of good
// bundles and JSON texts through ReadBundle and ParseJson (run under the
// sanitizers), with a seed that can be changed from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "cairn/bundle.h"
#include "cairn/json.h"
#include "cairn/server.h"

using namespace cairn;

namespace {

u32 seed() {
    const char* s = std::getenv("CAIRN_MUTATION_SEED");
    return s ? u32(std::strtoul(s, nullptr, 10)) : 20261219u;
}

int rounds() {
    const char* s = std::getenv("CAIRN_MUTATION_ROUNDS");
    return s ? std::atoi(s) : 20000;
}

// Flips, sets, inserts, deletes, duplicates or cuts a few bytes.
std::string mutate(const std::string& in, std::mt19937& rng) {
    std::string s = in;
    const int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits; i++) {
        const size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 7) {
        case 0:
            if (!s.empty()) s[at] = char(s[at] ^ (1 << (rng() % 8)));
            break;
        case 1:
            if (!s.empty()) s[at] = char(rng());
            break;
        case 2: s.insert(at, 1, char(rng())); break;
        case 3:
            if (!s.empty()) s.erase(at, 1 + rng() % 8);
            break;
        case 4:
            if (!s.empty()) s.insert(at, s.substr(at, 1 + rng() % 16));
            break;
        case 5: s.resize(rng() % (s.size() + 1)); break;
        default: {
            // A small or huge number over a 16- or 32-bit field.
            if (s.size() >= 4) {
                const size_t p = rng() % (s.size() - 3);
                const u32 v = rng() % 2 ? rng() : rng() % 300;
                for (int k = 0; k < (rng() % 2 ? 2 : 4); k++) s[p + k] = char(v >> (8 * k));
            }
        }
        }
    }
    return s;
}

}  // namespace

TEST(Mutation, ReadBundleTakesAnyBytes) {
    std::vector<BundleEntry> a = {{"a.sav", "abc"}, {"dir/b.bin", std::string(300, 'b')}, {"empty", ""}};
    std::vector<BundleEntry> b = {{"x", "1"}};
    const std::string seeds[] = {WriteBundle(a), WriteBundle(b), std::string("PK\x05\x06", 4) + std::string(18, '\0')};
    std::mt19937 rng(seed());
    int read = 0;
    for (int i = 0; i < rounds(); i++) {
        const std::string& base = seeds[size_t(i) % 3];
        const std::string bytes = mutate(base, rng);
        std::vector<BundleEntry> entries;
        std::string error;
        if (ReadBundle(bytes, &entries, &error)) {
            read++;
            for (const BundleEntry& e : entries) {
                ASSERT_TRUE(BundleNameAllowed(e.name));
                ASSERT_EQ(Crc32(e.data), Crc32(e.data));
            }
        } else {
            ASSERT_FALSE(error.empty());
        }
    }
    // Some mutations (a changed data byte with its CRC, say, or bytes after the end) still read.
    EXPECT_GT(read, 0);
}

TEST(Mutation, ParseJsonTakesAnyBytes) {
    const std::string seeds[] = {
        "{\"head\": {\"rev\": 12, \"size\": 4096, \"sha256\": \"" + std::string(64, 'a') +
            "\", \"device\": \"laptop\", \"uploaded\": \"2026-05-01T18:30:00Z\", \"note\": \"caf\\u00e9 "
            "\\ud83d\\ude00\"},"
            " \"revisions\": [1, 2.5e3, -7, true, false, null, [], {}]}",
        "{\n \"rev\": 3,\n \"sha256\": \"abc\"\n}\n",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"
        "]]]]]]]]]]]]]]]]]]]",
    };
    std::mt19937 rng(seed() + 1);
    int parsed = 0;
    for (int i = 0; i < rounds(); i++) {
        const std::string text = mutate(seeds[size_t(i) % 3], rng);
        const JsonValue v = ParseJson(text);
        if (v.kind != JsonKind::Null) parsed++;
        // What the client reads from such a value never trips over it.
        const Revision r = RevisionFromJson(JsonMember(v, "head"));
        (void)r;
        (void)JsonMemberInt(v, "rev");
        (void)JsonMemberText(v, "sha256");
    }
    EXPECT_GT(parsed, 0);
}
