// BYAML documents of the tests' own writer and hand-made nodes: lookups,
// arrays and numbers, the tables' edges, nodes of the wrong kind or out of
// bounds, and a document whose tables name one long text many times.
#include "game/formats/byaml.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <string>

#include "byaml_writer.h"
#include "limited.h"

namespace {

void set32(Bytes* b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = u8(v >> (8 * i));
}

std::string string_value(const ByamlDoc& d, const ByamlFound& f) {
    if (!f.found || f.type != byaml_string || f.value >= d.strings.size()) return "?";
    return std::string(byaml_text(d, d.strings[f.value]));
}

ByamlNode course() {
    return byaml_dict({
        {"SET",
         byaml_list({
             byaml_dict({{"NME", byaml_str("FieldLight3")}, {"POS", byaml_floats({1.5f, 0, -64})}}),
             byaml_dict(
                 {{"NME", byaml_str("FieldLight12")}, {"POS", byaml_floats({32, 8, 16})}, {"Count", byaml_i32(-7)}}),
             byaml_i32(5),
         })},
        {"Version", byaml_i32(3)},
        {"Scale", byaml_f32(0.25f)},
    });
}

TEST(Byaml, AWrittenDocumentReadsBack) {
    const ByamlDoc d = byaml_open(byaml_write(course()));
    EXPECT_EQ(d.keys.size(), 6u);  // Count, NME, POS, SET, Scale, Version
    EXPECT_EQ(d.strings.size(), 2u);
    ASSERT_NE(d.root, 0u);
    const ByamlFound version = byaml_find(d, d.root, "Version");
    ASSERT_TRUE(version.found);
    EXPECT_EQ(version.type, byaml_int);
    EXPECT_EQ(version.value, 3u);
    const ByamlFound scale = byaml_find(d, d.root, "Scale");
    EXPECT_EQ(scale.type, byaml_float);
    EXPECT_EQ(byaml_number({scale.type, scale.value}), 0.25f);
    EXPECT_FALSE(byaml_find(d, d.root, "Versio").found);
    EXPECT_FALSE(byaml_find(d, d.root, "Version2").found);
    EXPECT_FALSE(byaml_find(d, d.root, "").found);

    const ByamlFound set = byaml_find(d, d.root, "SET");
    ASSERT_EQ(set.type, byaml_array_node);
    const std::vector<ByamlEntry> areas = byaml_array(d, set.value);
    ASSERT_EQ(areas.size(), 3u);
    EXPECT_EQ(areas[0].type, byaml_dictionary);
    EXPECT_EQ(areas[2].type, byaml_int);
    EXPECT_EQ(areas[2].value, 5u);
    EXPECT_EQ(string_value(d, byaml_find(d, areas[0].value, "NME")), "FieldLight3");
    EXPECT_EQ(string_value(d, byaml_find(d, areas[1].value, "NME")), "FieldLight12");
    const ByamlFound count = byaml_find(d, areas[1].value, "Count");
    EXPECT_EQ(byaml_number({count.type, count.value}), -7.0f);
    const std::vector<ByamlEntry> pos = byaml_array(d, byaml_find(d, areas[0].value, "POS").value);
    ASSERT_EQ(pos.size(), 3u);
    EXPECT_EQ(byaml_number(pos[0]), 1.5f);
    EXPECT_EQ(byaml_number(pos[2]), -64.0f);
    // A dictionary is no array, an array no dictionary, 0 neither.
    EXPECT_TRUE(byaml_array(d, d.root).empty());
    EXPECT_FALSE(byaml_find(d, set.value, "NME").found);
    EXPECT_FALSE(byaml_find(d, 0, "SET").found);
    EXPECT_TRUE(byaml_array(d, 0).empty());
    EXPECT_FALSE(byaml_find(d, u32(d.bytes.size()) - 3, "SET").found);
    EXPECT_TRUE(byaml_array(d, 0xFFFFFFFF).empty());
}

TEST(Byaml, Numbers) {
    EXPECT_EQ(byaml_number({byaml_float, std::bit_cast<u32>(-2.75f)}), -2.75f);
    EXPECT_EQ(byaml_number({byaml_int, u32(-5)}), -5.0f);
    EXPECT_EQ(byaml_number({byaml_int, 0x7FFFFFFF}), 2147483648.0f);
    EXPECT_EQ(byaml_number({byaml_string, 0x3F800000}), 0.0f);
    EXPECT_EQ(byaml_number({0xD0, 1}), 0.0f);  // a bool
    EXPECT_EQ(byaml_number({0xD3, 1}), 0.0f);  // an unsigned integer
}

TEST(Byaml, AFileOfFifteenBytesHasNoRoot) {
    Bytes b = byaml_write(course());
    b.resize(15);
    const ByamlDoc d = byaml_open(b);
    EXPECT_EQ(d.root, 0u);
    EXPECT_TRUE(d.keys.empty());
    EXPECT_TRUE(d.strings.empty());
    for (u32 at : {0u, 4u, 8u, 12u, 16u}) {
        EXPECT_FALSE(byaml_find(d, at, "SET").found) << at;
        EXPECT_TRUE(byaml_array(d, at).empty()) << at;
    }
    EXPECT_EQ(byaml_open({}).root, 0u);
}

TEST(Byaml, TheFirstMatchingKeyAnswersWhateverItsType) {
    const ByamlDoc d = byaml_open(
        byaml_write(byaml_dict({{"POS", byaml_i32(1)}, {"POS", byaml_floats({1, 2, 3})}, {"X", byaml_i32(2)}})));
    const ByamlFound pos = byaml_find(d, d.root, "POS");
    ASSERT_TRUE(pos.found);
    EXPECT_EQ(pos.type, byaml_int);
    EXPECT_EQ(pos.value, 1u);
}

TEST(Byaml, AKeyIndexPastTheTableIsPassedOver) {
    Bytes b = byaml_write(byaml_dict({{"A", byaml_i32(1)}, {"B", byaml_i32(2)}}));
    ByamlDoc d = byaml_open(b);
    // Entry 0 ("A") now names key 7 of 2: the lookup of "B" goes on past it.
    set32(&b, d.root + 4, 7 | u32(byaml_int) << 24);
    d = byaml_open(b);
    EXPECT_FALSE(byaml_find(d, d.root, "A").found);
    EXPECT_EQ(byaml_find(d, d.root, "B").value, 2u);
    // A dictionary whose count runs past the buffer: entries that fit are read.
    set32(&b, d.root, byaml_dictionary | 5000u << 8);
    d = byaml_open(b);
    EXPECT_EQ(byaml_find(d, d.root, "B").value, 2u);
    EXPECT_FALSE(byaml_find(d, d.root, "C").found);
    // A count of 0 holds nothing.
    set32(&b, d.root, byaml_dictionary);
    d = byaml_open(b);
    EXPECT_FALSE(byaml_find(d, d.root, "B").found);
}

TEST(Byaml, StringTables) {
    // A table of four texts; the second's offset points past the buffer.
    Bytes b(16, 0);
    const u32 table = 16;
    b.resize(table + 4 + 4 * 5, 0);
    set32(&b, table, 0xC2 | 4u << 8);
    const char* texts[] = {"one", "two", "three", "four"};
    for (int i = 0; i < 4; i++) {
        set32(&b, table + 4 + 4 * i, u32(b.size()) - table);
        b.insert(b.end(), texts[i], texts[i] + std::strlen(texts[i]) + 1);
    }
    set32(&b, table + 4 + 4, 0x10000);
    b.pop_back();  // the last text runs to the buffer's end
    std::vector<ByamlText> t = byaml_string_table(b.data(), b.size(), table);
    ASSERT_EQ(t.size(), 4u);
    ByamlDoc d;
    d.bytes = b;
    EXPECT_EQ(byaml_text(d, t[0]), "one");
    EXPECT_EQ(byaml_text(d, t[1]), "");
    EXPECT_EQ(byaml_text(d, t[2]), "three");
    EXPECT_EQ(byaml_text(d, t[3]), "four");
    // Entries whose word lies outside end the table early.
    EXPECT_EQ(byaml_string_table(b.data(), table + 4 + 8, table).size(), 2u);
    EXPECT_EQ(byaml_string_table(b.data(), table + 4 + 7, table).size(), 1u);
    // No table at offset 0, past the buffer, or with a count of 0.
    EXPECT_TRUE(byaml_string_table(b.data(), b.size(), 0).empty());
    EXPECT_TRUE(byaml_string_table(b.data(), b.size(), u32(b.size()) - 3).empty());
    set32(&b, table, 0xC2);
    EXPECT_TRUE(byaml_string_table(b.data(), b.size(), table).empty());
    // The type byte is not looked at.
    set32(&b, table, 0x11 | 1u << 8);
    ASSERT_EQ(byaml_string_table(b.data(), b.size(), table).size(), 1u);
    // A document opens its tables where the header says.
    set32(&b, table, 0xC2 | 4u << 8);
    set32(&b, 4, table);
    set32(&b, 8, table);
    d = byaml_open(b);
    EXPECT_EQ(d.keys.size(), 4u);
    EXPECT_EQ(byaml_text(d, d.strings[2]), "three");
}

TEST(Byaml, ArrayValuesFollowTheTypesPaddedToFour) {
    for (u32 count : {1u, 3u, 4u, 5u, 8u, 9u}) {
        Bytes b(128, 0);
        const u32 at = 20;
        set32(&b, at, byaml_array_node | count << 8);
        for (u32 k = 0; k < count; k++) b[at + 4 + k] = u8(0xD1 + (k & 1));
        const u32 values = at + 4 + (count + 3) / 4 * 4;
        for (u32 k = 0; k < count; k++) set32(&b, values + 4 * k, 100 + k);
        b.resize(values + 4 * count);
        ByamlDoc d;
        d.bytes = b;
        std::vector<ByamlEntry> e = byaml_array(d, at);
        ASSERT_EQ(e.size(), count);
        for (u32 k = 0; k < count; k++) {
            EXPECT_EQ(e[k].type, 0xD1 + (k & 1)) << count << " " << k;
            EXPECT_EQ(e[k].value, 100 + k) << count << " " << k;
        }
        if (count == 5) {
            EXPECT_EQ(values, at + 12);
        }
        // Cut inside the last value: the elements before it.
        d.bytes.pop_back();
        EXPECT_EQ(byaml_array(d, at).size(), count - 1) << count;
    }
}

// 128 Ki table entries naming one zero-free half mebibyte: as copies they
// would be 64 GiB; kept as places in the document they cost nothing more.
TEST(Byaml, ManyEntriesNamingOneLongRunStayCheap) {
    TDW_RUN_LIMITED(1024, 120);
    constexpr u32 entries = 128 * 1024;
    constexpr u32 size = 1 << 20;
    Bytes b(size, 'k');
    const u32 root = 16, table = 28;
    const u32 run = table + 4 + 4 * entries;
    set32(&b, 0, 0x0002'4259);  // "YB", version 2
    set32(&b, 4, table);
    set32(&b, 8, 0);
    set32(&b, 12, root);
    set32(&b, root, byaml_dictionary | 1u << 8);
    set32(&b, root + 4, 0 | u32(byaml_int) << 24);
    set32(&b, root + 8, 42);
    set32(&b, table, 0xC2 | entries << 8);
    for (u32 k = 0; k < entries; k++) set32(&b, table + 4 + 4 * k, run - table + k % 1024);
    const auto start = std::chrono::steady_clock::now();
    const ByamlDoc d = byaml_open(b);
    ASSERT_EQ(d.keys.size(), entries);
    EXPECT_TRUE(d.strings.empty());
    for (u32 k : {0u, 1u, 1023u, 1024u, entries - 1}) {
        const std::string_view t = byaml_text(d, d.keys[k]);
        EXPECT_EQ(t.size(), size - run - k % 1024) << k;
        EXPECT_EQ(t.find_first_not_of('k'), std::string_view::npos) << k;
    }
    const ByamlFound f = byaml_find(d, root, std::string(size - run, 'k'));
    ASSERT_TRUE(f.found);
    EXPECT_EQ(f.type, byaml_int);
    EXPECT_EQ(f.value, 42u);
    EXPECT_FALSE(byaml_find(d, root, std::string(size - run - 1, 'k')).found);
    std::printf("opened and looked up in %.0f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
