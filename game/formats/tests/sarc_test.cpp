// SARC archives of the tests' own writer: every file found by its path's
// hash, the name hash itself, and damaged headers, node tables and ranges.
#include "game/formats/sarc.h"

#include <gtest/gtest.h>

#include <string>

#include "sarc_writer.h"

namespace {

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string file_at(const Bytes& archive, const SarcIndex& index, const std::string& path, u32 multiplier) {
    auto it = index.find(sarc_name_hash(path, multiplier));
    if (it == index.end()) return "?";
    return std::string(archive.begin() + it->second.begin, archive.begin() + it->second.end);
}

void set32(Bytes* b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = u8(v >> (8 * i));
}

TEST(Sarc, EveryFileIsFoundByItsPathsHash) {
    const std::vector<SarcFile> files = {{"World/MapActor/fld_o_1a.bch", text("a model")},
                                         {"World/MapActor/obj.bch", text("another")},
                                         {"Layout/empty.bin", {}},
                                         {"a", text("one letter")}};
    for (u32 multiplier : {sarc_default_multiplier, 31u}) {
        const Bytes a = sarc_write(files, multiplier);
        SarcIndex index;
        u32 m = 0;
        ASSERT_TRUE(sarc_read(a.data(), a.size(), &index, &m));
        EXPECT_EQ(m, multiplier);
        EXPECT_EQ(index.size(), files.size());
        for (const SarcFile& f : files)
            EXPECT_EQ(file_at(a, index, f.name, m), std::string(f.data.begin(), f.data.end())) << f.name;
        EXPECT_EQ(file_at(a, index, "World/MapActor/none.bch", m), "?");
    }
}

TEST(Sarc, TheNameHash) {
    EXPECT_EQ(sarc_name_hash("", 0x65), 0u);
    EXPECT_EQ(sarc_name_hash("a", 0x65), 97u);
    EXPECT_EQ(sarc_name_hash("ab", 0x65), 97u * 101 + 98);
    EXPECT_EQ(sarc_name_hash("abc", 0x65), (97u * 101 + 98) * 101 + 99);
    EXPECT_EQ(sarc_name_hash("\xFF", 0x65), 255u);  // bytes are unsigned
    // 32-bit arithmetic: a long name wraps.
    u32 h = 0;
    const std::string name = "World/MapActor/fld_u_3f.bch";
    for (unsigned char c : name) h = h * 0x65 + c;
    EXPECT_EQ(sarc_name_hash(name, 0x65), h);
    EXPECT_EQ(sarc_name_hash(name, 0x65), sarc_test_hash(name, 0x65));
}

TEST(Sarc, AnythingButAnArchiveIsRefused) {
    SarcLayout l;
    const Bytes good = sarc_write({{"x", text("data")}}, 0x65, &l);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes magic = good;
    magic[0] = 'Z';
    Bytes sfat = good;
    sfat[l.sfat] = 'Z';
    Bytes far = good;
    far[4] = 0xF0;  // the header's length points past the buffer
    far[5] = 0xFF;
    Bytes short_sfat = good;
    short_sfat[4] = u8(good.size() - 11);  // the SFAT head would end past the buffer
    short_sfat[5] = u8((good.size() - 11) >> 8);
    const Case cases[] = {{"31 bytes", Bytes(good.begin(), good.begin() + 31)},
                          {"another magic", magic},
                          {"no SFAT", sfat},
                          {"a header length past the end", far},
                          {"an SFAT head cut off", short_sfat},
                          {"nothing", {}}};
    for (const Case& c : cases) {
        SarcIndex index = {{1, {0, 0}}};
        u32 m = 1234;
        EXPECT_FALSE(sarc_read(c.bytes.data(), c.bytes.size(), &index, &m)) << c.what;
        EXPECT_TRUE(index.empty()) << c.what;
        EXPECT_EQ(m, 1234u) << c.what;
    }
}

TEST(Sarc, NodesOutsideTheBufferAreLeftOutAndTheLastOfAHashWins) {
    SarcLayout l;
    const Bytes good = sarc_write({{"a", text("first")}, {"b", text("second")}, {"c", text("third")}}, 0x65, &l);
    const u32 size = u32(good.size());
    auto node = [&](u32 k) { return l.nodes + 16 * k; };
    {
        // Node 0's end one byte past the buffer: left out; node 1's end at it: in.
        Bytes b = good;
        set32(&b, node(0) + 12, size - l.data_start + 1);
        set32(&b, node(1) + 12, size - l.data_start);
        SarcIndex index;
        u32 m = 0;
        ASSERT_TRUE(sarc_read(b.data(), b.size(), &index, &m));
        EXPECT_EQ(index.count(sarc_name_hash("a", m)), 0u);
        ASSERT_EQ(index.count(sarc_name_hash("b", m)), 1u);
        EXPECT_EQ(index[sarc_name_hash("b", m)].end, size);
        EXPECT_EQ(index.count(sarc_name_hash("c", m)), 1u);
    }
    {
        // An end before its begin is left out; a begin and end that wrap
        // around 32 bits are taken as the sums give them.
        Bytes b = good;
        set32(&b, node(0) + 8, 10);
        set32(&b, node(0) + 12, 9);
        set32(&b, node(1) + 8, 0u - l.data_start);
        set32(&b, node(1) + 12, 4u - l.data_start);
        SarcIndex index;
        u32 m = 0;
        ASSERT_TRUE(sarc_read(b.data(), b.size(), &index, &m));
        EXPECT_EQ(index.count(sarc_name_hash("a", m)), 0u);
        ASSERT_EQ(index.count(sarc_name_hash("b", m)), 1u);
        EXPECT_EQ(index[sarc_name_hash("b", m)].begin, 0u);
        EXPECT_EQ(index[sarc_name_hash("b", m)].end, 4u);
    }
    {
        // Node 2 takes node 0's hash: it replaces node 0.
        Bytes b = good;
        set32(&b, node(2), sarc_name_hash("a", 0x65));
        SarcIndex index;
        u32 m = 0;
        ASSERT_TRUE(sarc_read(b.data(), b.size(), &index, &m));
        EXPECT_EQ(index.size(), 2u);
        EXPECT_EQ(file_at(b, index, "a", m), "third");
    }
}

TEST(Sarc, ANodeTableCutShortGivesTheNodesBeforeTheCut) {
    SarcLayout l;
    Bytes b = sarc_write({{"a", text("1")}, {"b", text("2")}, {"c", text("3")}}, 0x65, &l);
    b[l.sfat + 6] = 200;  // 200 nodes announced
    set32(&b, 12, 0);     // the data from the archive's start: ranges that survive the cut
    for (u32 k = 0; k < 3; k++) {
        set32(&b, l.nodes + 16 * k + 8, 0);
        set32(&b, l.nodes + 16 * k + 12, 4 + k);
    }
    const u32 third = l.nodes + 32;
    b.resize(third + 15);  // the third node one byte short
    SarcIndex index;
    u32 m = 0;
    ASSERT_TRUE(sarc_read(b.data(), b.size(), &index, &m));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[sarc_name_hash("a", m)].end, 4u);
    EXPECT_EQ(index[sarc_name_hash("b", m)].end, 5u);
    b.resize(third + 16, 0);  // whole again: the byte put back is its end's last, 0
    ASSERT_TRUE(sarc_read(b.data(), b.size(), &index, &m));
    EXPECT_EQ(index.size(), 3u);
    b.resize(l.nodes);  // no node at all
    ASSERT_TRUE(sarc_read(b.data(), b.size(), &index, &m));
    EXPECT_TRUE(index.empty());
    const Bytes none = sarc_write({});
    ASSERT_TRUE(sarc_read(none.data(), none.size(), &index, &m));
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(m, sarc_default_multiplier);
}

}  // namespace
