// The delete prompt's letters in message files built here from the format:
// the header, the label section's hashed slots, the text section with its
// tags; a table of texts and what becomes of their letters, and files and
// pointers that must be left alone.
#include "game/extras/prompt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"

namespace {

// In the range where the hook does rewrite files, unlike 0x13FF0000 further down. Files go here
// unless a test passes another address.
constexpr u32 file_va = 0x15000000;

struct Label {
    std::string name;
    u32 index;
};

// The tests fill this by position, so the field order matters: labels, texts, slots, encoding. By
// default the delete label names text 1, so texts at other indices can show that they are left
// alone.
struct MsbtSpec {
    std::vector<Label> labels = {{"T_Other_00", 0}, {"T_Delete_00", 1}};
    std::vector<std::u16string> texts = {u"Other", u""};
    u32 slots = 101;
    u16 encoding = 1;
};

void put16(std::vector<u8>& b, size_t at, u32 v) {
    b[at] = u8(v);
    b[at + 1] = u8(v >> 8);
}
void put32(std::vector<u8>& b, size_t at, u32 v) {
    for (int i = 0; i < 4; i++) b[at + i] = u8(v >> (8 * i));
}

// The multiply wraps at 32 bits. "AB" gives 65 * 1170 + 66 = 76116, and 76116 % 101 = 63. With no
// slots the remainder would divide by zero, so callers check for that first.
u32 slot_of(const std::string& name, u32 slots) {
    u32 h = 0;
    for (unsigned char c : name) h = h * 1170 + c;
    return h % slots;
}

// The size written counts the data alone, without the 16 header bytes or the padding. Eight data
// bytes make a size of 8 but take up 32 bytes of the file: 16 + 8, then 8 of padding.
void section(std::vector<u8>& b, const char* magic, const std::vector<u8>& data) {
    const size_t at = b.size();
    b.resize(at + 16 + data.size());
    std::memcpy(&b[at], magic, 4);
    put32(b, at + 4, u32(data.size()));
    std::memcpy(&b[at + 16], data.data(), data.size());
    while (b.size() % 16) b.push_back(0xAB);  // the padding between sections
}

std::vector<u8> msbt(const MsbtSpec& s) {
    std::vector<u8> b(32, 0);
    std::memcpy(&b[0], "MsgStdBn", 8);
    put16(b, 8, 0xFEFF);
    b[12] = u8(s.encoding);
    put16(b, 14, 3);
    // Labels by slot.
    std::vector<std::vector<const Label*>> by_slot(s.slots ? s.slots : 1);
    // The spec may ask for no slots; the labels are then dropped, since there is no slot to hash
    // them into.
    if (s.slots)
        for (const Label& l : s.labels) by_slot[slot_of(l.name, s.slots)].push_back(&l);
    // The whole slot table is laid out before any label is appended, so that the label data starts
    // right after it: with 101 slots, at 4 + 808 = 812.
    std::vector<u8> lbl(4 + 8 * size_t(s.slots));
    put32(lbl, 0, s.slots);
    for (u32 i = 0; i < s.slots; i++) {
        put32(lbl, 4 + 8 * i, u32(by_slot[i].size()));
        // Taken before this slot's labels are appended, so it is the offset of the first of them,
        // counted from the start of the section's data. An empty slot gets a valid offset with a
        // count of 0.
        put32(lbl, 8 + 8 * i, u32(lbl.size()));
        for (const Label* l : by_slot[i]) {
            // One length byte and no terminator, so a label's name can be at most 255 bytes long.
            lbl.push_back(u8(l->name.size()));
            lbl.insert(lbl.end(), l->name.begin(), l->name.end());
            for (int k = 0; k < 4; k++) lbl.push_back(u8(l->index >> (8 * k)));
        }
    }
    section(b, "LBL1", lbl);
    // Stands between the two sections that hold the labels and the texts, so a reader going from
    // one to the other has to step over it by its size and padding.
    section(b, "ATR1", std::vector<u8>(8, 0));
    std::vector<u8> txt(4 + 4 * s.texts.size());
    put32(txt, 0, u32(s.texts.size()));
    for (size_t i = 0; i < s.texts.size(); i++) {
        // Offsets count from the start of the section's data. With the default two texts the table
        // ends at 12, where "Other" starts; its five units and terminator take 12 bytes, so the
        // second text starts at 24.
        put32(txt, 4 + 4 * i, u32(txt.size()));
        for (char16_t c : s.texts[i]) {
            txt.push_back(u8(c));
            txt.push_back(u8(c >> 8));
        }
        txt.push_back(0);
        txt.push_back(0);
    }
    section(b, "TXT2", txt);
    // The file's full size, known only now that the last section and its padding are in.
    put32(b, 18, u32(b.size()));
    return b;
}

// A tag {0x0E, group, type, parameter size, parameters} and a closer.
std::u16string tag(std::u16string parameters) {
    // The parameter size is in bytes, not units: tag(u"ab") carries 4.
    std::u16string t = {0x0E, 1, 2, char16_t(parameters.size() * 2)};
    return t + parameters;
}
const std::u16string closer = {0x0F, 1, 2};

class Prompt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        guest_mem_reset_for_test();
    }
    void TearDown() override { guest_mem_reset_for_test(); }

    // The file placed and the hook run on it: what it printed.
    std::string run(const std::vector<u8>& file, u32 at = file_va) {
        guest_mem_commit(at, file.size());
        std::memcpy(guest_mem_base + at, file.data(), file.size());
        return hook(at);
    }
    // Registers 1 to 15 get distinct values, 0x1001 to 0x100F, so that a clobbered or swapped one
    // shows up in the comparison of the whole context.
    static std::string hook(u32 r0) {
        CpuContext ctx{};
        ctx.r[0] = r0;
        for (int i = 1; i < 16; i++) ctx.r[i] = 0x1000 + i;
        const CpuContext before = ctx;
        testing::internal::CaptureStderr();
        embr_delete_prompt_buttons(&ctx);
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << "the registers stay";
        return testing::internal::GetCapturedStderr();
    }
    static std::vector<u8> placed(size_t size, u32 at = file_va) {
        return std::vector<u8>(guest_mem_base + at, guest_mem_base + at + size);
    }
};

// The number counts letters rewritten, not texts.
std::string said(int n) {
    return "embr: the delete prompt's buttons written as the game's button characters (" + std::to_string(n) + ")\n";
}

}  // namespace

// A letter is rewritten when it has no letter or digit beside it, accented ones included. Tags are
// not symmetric: a letter right after a tag or closer is rewritten, one right before a tag is not.
// In tag(u"ab") + L the b is a parameter, so it does not count as a neighbour.
TEST_F(Prompt, TheLettersStandingAloneBecomeButtons) {
    // Each button character is one 16-bit unit, as the letter was, so no size or offset in the
    // file changes.
    const char16_t L = 0xE004, R = 0xE005, X = 0xE002;
    const struct {
        const char* name;
        std::u16string text, want;
        int count;
    } cases[] = {
        {"spaces and commas", u"Press L, R and X to delete.",
         std::u16string(u"Press ") + L + u", " + R + u" and " + X + u" to delete.", 3},
        {"side by side", u"Hold LR now", u"Hold LR now", 0},
        {"a plus sign", u"L+R: delete", std::u16string() + L + u"+" + R + u": delete", 2},
        {"inside words", u"Lift XL Rx aL", u"Lift XL Rx aL", 0},
        {"after a tag, at the end", tag(u"ab") + u"L or " + closer + u"X", tag(u"ab") + L + u" or " + closer + X, 2},
        {"before a tag", u"Press " + std::u16string(u"X") + tag(u"") + u" now", u"Press X" + tag(u"") + u" now", 0},
        {"an accented letter before", std::u16string(u"\u00C4L L"), std::u16string(u"\u00C4L ") + L, 1},
        {"an accented letter after", std::u16string(u"R\u0100 X"), std::u16string(u"R\u0100 ") + X, 1},
        {"digits", u"L1 2R (X)", u"L1 2R (" + std::u16string(1, X) + u")", 1},
        {"other letters", u"A B Y l r x", u"A B Y l r x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guest_mem_reset_for_test();
        MsbtSpec s;
        // The texts on both sides hold lone letters too and must come out unchanged: just the text
        // that the delete label names may be touched.
        s.texts = {u"L R X", c.text, u"X"};
        const std::vector<u8> file = msbt(s);
        const std::string out = run(file);
        // The expected file comes from the same builder with the wanted text, so comparing all the
        // bytes also covers the header, labels, offsets and padding.
        std::vector<u8> want_spec = msbt(MsbtSpec{s.labels, {u"L R X", c.want, u"X"}, s.slots});
        EXPECT_EQ(placed(file.size()), want_spec);
        EXPECT_EQ(out, c.count ? said(c.count) : "");
    }
}

TEST_F(Prompt, AFileAlreadyRewrittenStaysAsItIs) {
    MsbtSpec s;
    s.texts = {u"", u"L, R and X"};
    const std::vector<u8> file = msbt(s);
    EXPECT_EQ(run(file), said(3));
    const std::vector<u8> once = placed(file.size());
    // Without this, a hook that did nothing at all would pass the two checks after it.
    EXPECT_NE(once, file);
    EXPECT_EQ(hook(file_va), "");
    EXPECT_EQ(placed(file.size()), once);
}

// Each row holds lone letters under a text index or label, with one thing wrong in the file, so a
// missing check would show as changed bytes or a printed line.
TEST_F(Prompt, FilesAndPointersThatFailACheckAreLeftAlone) {
    const struct {
        const char* name;
        MsbtSpec spec;
        size_t patch_at;  // 0: none
        u32 patch;
        int width;
    } cases[] = {
        {"no slots", MsbtSpec{{{"T_Delete_00", 0}}, {u"L R X"}, 0, 1}, 0, 0, 0},
        {"5000 slots", MsbtSpec{{{"T_Delete_00", 0}}, {u"L R X"}, 5000, 1}, 0, 0, 0},
        {"index 0xFFFFFFFF", MsbtSpec{{{"T_Delete_00", 0xFFFFFFFF}}, {u"L R X"}, 101, 1}, 0, 0, 0},
        {"index past the texts", MsbtSpec{{{"T_Delete_00", 1}}, {u"L R X"}, 101, 1}, 0, 0, 0},
        {"no such label", MsbtSpec{{{"T_Delete_01", 0}}, {u"L R X"}, 101, 1}, 0, 0, 0},
        {"another encoding", MsbtSpec{{{"T_Delete_00", 0}}, {u"L R X"}, 101, 0}, 0, 0, 0},
        {"another byte order", MsbtSpec{{{"T_Delete_00", 0}}, {u"L R X"}, 101, 1}, 8, 0xFFFE, 2},
        {"no sections", MsbtSpec{{{"T_Delete_00", 0}}, {u"L R X"}, 101, 1}, 14, 0, 2},
        {"a size past the heap", MsbtSpec{{{"T_Delete_00", 0}}, {u"L R X"}, 101, 1}, 18, 0x0F000000, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guest_mem_reset_for_test();
        std::vector<u8> file = msbt(c.spec);
        // The patches go in after the file is built, over a finished header field: the byte order
        // at 8, the section count at 14 or the file size at 18.
        if (c.width == 2) put16(file, c.patch_at, c.patch);
        if (c.width == 4) put32(file, c.patch_at, c.patch);
        guest_mem_commit(file_va, file.size());
        std::memcpy(guest_mem_base + file_va, file.data(), file.size());
        const u32 granules = guest_mem_committed_granules();
        EXPECT_EQ(hook(file_va), "");
        EXPECT_EQ(placed(file.size()), file);
        EXPECT_EQ(guest_mem_committed_granules(), granules);
    }
}

TEST_F(Prompt, TheFileMustLieInCommittedHeapMemory) {
    MsbtSpec s;
    s.texts = {u"", u"L R X"};
    const std::vector<u8> file = msbt(s);
    // Outside the heap, and a pointer whose granule was never touched: not
    // read (the granule stays uncommitted).
    guest_mem_commit(0x13FF0000, 0x10000);
    // A well-formed, committed file in the granule that ends at 0x14000000, so its address is the
    // one reason to leave it alone.
    std::memcpy(guest_mem_base + 0x13FF0000, file.data(), file.size());
    EXPECT_EQ(hook(0x13FF0000), "");
    EXPECT_EQ(placed(file.size(), 0x13FF0000), file);
    const u32 granules = guest_mem_committed_granules();
    EXPECT_EQ(hook(0x16000000), "");
    // The 32-byte header would run past 0x1C000000 here, and from 0xFFFFFFF0 below its end would
    // wrap round to 0x10.
    EXPECT_EQ(hook(0x1BFFFFF0), "");
    EXPECT_EQ(hook(0xFFFFFFF0), "");
    EXPECT_EQ(guest_mem_committed_granules(), granules);
    // A file whose end lies in an uncommitted granule.
    const u32 at = 0x1700FF00;  // its header in one granule, the rest in the next
    // These 0x100 bytes reach exactly to the granule's end at 0x17010000. The label section alone
    // is longer than that, so the file must run on into the next granule.
    guest_mem_commit(at, 0x100);
    std::memcpy(guest_mem_base + at, file.data(), 0x100);
    EXPECT_EQ(hook(at), "");
    // The one extra granule is the test's own commit above.
    EXPECT_EQ(guest_mem_committed_granules(), granules + 1);
    // The same file wholly committed is rewritten.
    EXPECT_EQ(run(file, at), said(3));
}

// Random changes to a file's bytes (headers, offsets, counts, texts): the
// file ends where committed guest memory ends, and the hook never commits
// the next granule (a read there would) and never crashes.
TEST_F(Prompt, MutatedFilesNeverCommitMemoryOrCrash) {
    MsbtSpec s;
    s.texts = {u"X", u"L, R and X", u"R"};
    const std::vector<u8> file = msbt(s);
    const u32 at = 0x16010000 - u32(file.size());  // the file ends at a granule's end
    u32 seed = 12345;
    // A fixed seed and wrapping 32-bit arithmetic give the same changes each time, so a failing
    // run number can be reproduced.
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int run = 0; run < 3000; run++) {
        std::vector<u8> m = file;
        const int changes = 1 + int(next() % 8);
        for (int c = 0; c < changes; c++) {
            const size_t i = next() % m.size();
            // The bytes 0xFF and 0 push sizes, offsets and counts to extremes; a single flipped
            // bit gives values that are nearly right.
            switch (next() % 4) {
            case 0: m[i] = u8(next()); break;
            case 1: m[i] = 0xFF; break;
            case 2: m[i] = 0; break;
            default: m[i] ^= u8(1u << (next() % 8)); break;
            }
        }
        // The same granule each time, so the count taken below stays a fair baseline for the hook
        // call.
        guest_mem_commit(at, m.size());
        std::memcpy(guest_mem_base + at, m.data(), m.size());
        const u32 granules = guest_mem_committed_granules();
        testing::internal::CaptureStderr();
        CpuContext ctx{};
        ctx.r[0] = at;
        embr_delete_prompt_buttons(&ctx);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(guest_mem_committed_granules(), granules) << "run " << run;
    }
}
