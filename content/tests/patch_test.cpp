// IPS and BPS patches: each format's records and actions, its refusals with
// their lines, and damaged patches that must be refused without leaving the
// patch or the target. The CRC-32s come from zlib.
#include "content/patch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "patch_writer.h"

using namespace patch_writer;

namespace {

Bytes pattern(size_t n, u32 seed) {
    Bytes b(n);
    std::mt19937 r(seed);
    for (u8& x : b) x = u8(r());
    return b;
}

// The format's variable-length number, as a patching tool reads it.
u64 read_number(const Bytes& b, size_t& at) {
    u64 value = 0, shift = 1;
    while (at < b.size()) {
        u8 x = b[at++];
        value += u64(x & 0x7F) * shift;
        if (x & 0x80) break;
        shift <<= 7;
        value += shift;
    }
    return value;
}

// BPS with a bound far above the tests' targets, where the bound is not
// what is tested.
bool bps_apply_roomy(const Bytes& patch, Bytes& target) {
    return bps_apply(patch, target, u64(1) << 32);
}

struct Applied {
    bool ok;
    Bytes target;
    std::string err;
};

Applied run(bool (*apply)(const Bytes&, Bytes&), const Bytes& patch, Bytes target) {
    testing::internal::CaptureStderr();
    bool ok = apply(patch, target);
    return {ok, target, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(PatchCrc, MatchesZlib) {
    for (size_t n : {0, 1, 3, 255, 4096, 10007}) {
        Bytes b = pattern(n, u32(n));
        EXPECT_EQ(patch_crc32(b.data(), b.size()), zcrc(b)) << n;
    }
    Bytes b = pattern(1000, 9);
    EXPECT_EQ(patch_crc32(b.data() + 400, 600, patch_crc32(b.data(), 400)), zcrc(b));
    EXPECT_EQ(patch_crc32(reinterpret_cast<const u8*>("123456789"), 9), 0xCBF43926u);
}

TEST(Ips, RecordsRunsAndTheirBounds) {
    const Bytes base = pattern(64, 1);
    struct Case {
        const char* what;
        Bytes patch;
        bool ok;
        std::vector<std::pair<size_t, u8>> changed;  // offset, new byte
        const char* line;
    };
    const Case cases[] = {
        {"PATCH and EOF only", text("PATCHEOF"), true, {}, ""},
        {"PATCH and 3 other bytes", text("PATCHxyz"), true, {}, ""},
        {"shorter than 8 bytes", text("PATCH"), false, {}, "embr: not an IPS patch\n"},
        {"another magic",
         [] {
             Bytes p = ips({{1, {0x7A}}});
             p[4] = 'X';
             return p;
         }(),
         false,
         {},
         "embr: not an IPS patch\n"},
        {"a record", ips({{3, {1, 2, 3}}}), true, {{3, 1}, {4, 2}, {5, 3}}, ""},
        {"the target's last byte", ips({{63, {0xAA}}}), true, {{63, 0xAA}}, ""},
        {"one byte past the end", ips({{63, {0xAA, 0xBB}}}), false, {}, ""},
        {"an offset past the end", ips({{64, {0xAA}}}), false, {}, ""},
        {"a run", ips({{10, {}, 4, 0x5C}}), true, {{10, 0x5C}, {11, 0x5C}, {12, 0x5C}, {13, 0x5C}}, ""},
        {"a run to the end", ips({{60, {}, 4, 7}}), true, {{60, 7}, {61, 7}, {62, 7}, {63, 7}}, ""},
        {"a run past the end", ips({{61, {}, 4, 7}}), false, {}, ""},
        {"a run of 0, then a record", ips({{5, {}, 0, 9}, {6, {0x11}}}), true, {{6, 0x11}}, ""},
        {"no end marker, 2 bytes after the last record",
         [] {
             Bytes p = ips({{2, {0x42}}}, false);
             p.push_back('z');
             p.push_back('z');
             return p;
         }(),
         true,
         {{2, 0x42}},
         ""},
        {"data cut short",
         [] {
             Bytes p = ips({{2, {1, 2, 3, 4, 5, 6}}}, false);
             p.resize(p.size() - 2);
             return p;
         }(),
         false,
         {},
         ""},
        {"a record header cut short",
         [] {
             Bytes p = ips({{2, {1}}}, false);
             Bytes more = {0, 0, 9, 0};
             p.insert(p.end(), more.begin(), more.end());
             return p;
         }(),
         false,
         {{2, 1}},
         ""},
        {"a run cut short",
         [] {
             Bytes p = text("PATCH");
             Bytes rec = {0, 0, 1, 0, 0, 0, 4};
             p.insert(p.end(), rec.begin(), rec.end());
             return p;
         }(),
         false,
         {},
         ""},
        {"bytes after the end marker",
         [] {
             Bytes p = ips({{1, {0x77}}});
             Bytes more = {0, 0, 0x40};  // a tool's truncation size
             p.insert(p.end(), more.begin(), more.end());
             return p;
         }(),
         true,
         {{1, 0x77}},
         ""},
        {"an offset that spells EOF ends the patch",
         [] {
             Bytes p = ips({{0x454F46, {1}}, {1, {2}}});
             return p;
         }(),
         true,
         {},
         ""},
    };
    for (const Case& c : cases) {
        Applied a = run(ips_apply, c.patch, base);
        EXPECT_EQ(a.ok, c.ok) << c.what;
        EXPECT_EQ(a.err, c.line) << c.what;
        ASSERT_EQ(a.target.size(), base.size()) << c.what << ": IPS never changes the length";
        if (!c.ok) continue;
        Bytes expected = base;
        for (auto [at, v] : c.changed) expected[at] = v;
        EXPECT_EQ(a.target, expected) << c.what;
    }
}

TEST(Bps, ActionsBuildTheTarget) {
    // A patch as a tool writes it: source reads where the bytes stay, target
    // reads where they change.
    const Bytes source = text("The quick brown fox jumps over the lazy dog.");
    const Bytes changed = text("The quick brown cat jumps over the lazy dog!");
    Applied a = run(bps_apply_roomy, bps_of(source, changed), source);
    ASSERT_TRUE(a.ok) << a.err;
    EXPECT_EQ(a.target, changed);
    EXPECT_EQ(a.err, "");

    // Every command: source read, target read, source copies forwards and
    // backwards (relative to the last one's end), a target copy.
    const Bytes s = text("0123456789abcdef");
    const Bytes t = text("0123XYZcdef6789XYZc");
    const std::vector<BpsAction> all = {
        {source_read, 4},                  // 0123
        {target_read, 3, 0, text("XYZ")},  // XYZ
        {source_copy, 4, 12},              // cdef: the source at 0 + 12
        {source_copy, 4, -10},             // 6789: at 16 - 10
        {target_copy, 4, 4},               // XYZc: the target at 0 + 4
    };
    Applied b = run(bps_apply_roomy, bps(s, t, all), s);
    ASSERT_TRUE(b.ok) << b.err;
    EXPECT_EQ(b.target, t);
}

TEST(Bps, ATargetCopyOneByteBehindRepeatsIt) {
    // After "ab" the copy starts one byte behind where it writes, so each
    // byte it takes is the one it has just written: "b" eight times. A later
    // copy goes back 9 to the start.
    const Bytes s = text("ab");
    const Bytes t = text("abbbbbbbbbabbb");
    Applied a = run(bps_apply_roomy, bps(s, t, {{source_read, 2}, {target_copy, 8, 1}, {target_copy, 4, -9}}), s);
    ASSERT_TRUE(a.ok) << a.err;
    EXPECT_EQ(a.target, t);
}

TEST(Bps, SizesCrcsAndTheirLines) {
    const Bytes s = pattern(40, 3);
    Bytes t = s;
    t[5] ^= 0xFF;
    t[30] ^= 0x0F;
    const Bytes good = bps_of(s, t);
    struct Case {
        const char* what;
        Bytes patch;
        Bytes target_in;
        bool ok;
        const char* line;
    };
    BpsOptions meta;
    meta.metadata = text("{\"a\":1}");
    BpsOptions wrong_source, wrong_target, wrong_patch;
    wrong_source.wrong_source_crc = true;
    wrong_target.wrong_target_crc = true;
    wrong_patch.wrong_patch_crc = true;
    std::vector<BpsAction> same = {{source_read, 5},
                                   {target_read, 1, 0, {t[5]}},
                                   {source_read, 24},
                                   {target_read, 1, 0, {t[30]}},
                                   {source_read, 9}};
    Bytes cut_target = s;
    cut_target.resize(30);
    // An action word asking for 20 bytes with only the footer after it.
    const Bytes past_footer = [&] {
        Bytes p = bps(s, t, {{source_read, 4}});
        Bytes q(p.begin(), p.end() - 12);
        put_number(q, (u64(19) << 2) | target_read);
        q.insert(q.end(), p.end() - 12, p.end());
        return q;
    }();
    const Case cases[] = {
        {"a good patch", good, s, true, ""},
        {"not BPS", text("BPS2 and more bytes"), s, false, "embr: not a BPS patch\n"},
        {"too short for the magic", text("BP"), s, false, "embr: not a BPS patch\n"},
        {"only the magic", text("BPS1"), s, false, "embr: BPS patch: sizes do not fit\n"},
        {"shorter than 12 bytes", text("BPS1\x80\x80\x80"), s, false, "embr: BPS patch: sizes do not fit\n"},
        {"with metadata", bps(s, t, same, meta), s, false, "embr: BPS patch: sizes do not fit\n"},
        {"a target shorter than the source size", good, cut_target, false, "embr: BPS patch: sizes do not fit\n"},
        {"a wrong source CRC", bps(s, t, same, wrong_source), s, false, "embr: BPS patch: made for another file\n"},
        {"made for other bytes", good, pattern(40, 4), false, "embr: BPS patch: made for another file\n"},
        {"a wrong target CRC", bps(s, t, same, wrong_target), s, false, "embr: BPS patch: the result does not match\n"},
        {"a wrong patch CRC still applies", bps(s, t, same, wrong_patch), s, true, ""},
        {"a source read past the end", bps(s, t, {{source_read, 41}}), s, false, ""},
        {"a source copy before the start", bps(s, t, {{source_copy, 4, -1}}), s, false, ""},
        {"a source copy past the end", bps(s, t, {{source_copy, 4, 37}}), s, false, ""},
        {"a target copy past the end", bps(s, t, {{source_read, 4}, {target_copy, 4, 38}}), s, false, ""},
        {"a target copy before the start", bps(s, t, {{source_read, 4}, {target_copy, 4, -2}}), s, false, ""},
        {"a target read past the footer", past_footer, s, false, ""},
        {"actions that stop short of the target size", bps(s, t, {{source_read, 20}}), s, false,
         "embr: BPS patch: the result does not match\n"},
        // The source is checked before the actions: a damaged patch on the
        // wrong file says whose it is.
        {"a damaged patch on other bytes", bps(s, t, {{source_read, 41}}), pattern(40, 4), false,
         "embr: BPS patch: made for another file\n"},
        {"a damaged patch on other bytes, past the footer", past_footer, pattern(40, 4), false,
         "embr: BPS patch: made for another file\n"},
    };
    for (const Case& c : cases) {
        Applied a = run(bps_apply_roomy, c.patch, c.target_in);
        EXPECT_EQ(a.ok, c.ok) << c.what;
        EXPECT_EQ(a.err, c.line) << c.what;
        if (c.ok) {
            EXPECT_EQ(a.target, t) << c.what;
        }
    }
}

TEST(Bps, ATargetLongerThanTheSourceGrowsAndAShorterOneLeavesZeros) {
    const Bytes s = text("short");
    const Bytes longer = text("short, and then some more");
    Applied grown = run(bps_apply_roomy, bps_of(s, longer), s);
    ASSERT_TRUE(grown.ok) << grown.err;
    EXPECT_EQ(grown.target, longer);

    // A patch made for code, applied to the code followed by the room for
    // its data: the source CRC covers the source size only.
    const Bytes code = pattern(64, 5);
    Bytes patched = code;
    patched.resize(48);  // the new code is shorter
    patched[3] = 0x99;
    Bytes image = code;
    image.resize(96, 0);
    Applied a = run(bps_apply_roomy, bps_of(code, patched), image);
    ASSERT_TRUE(a.ok) << a.err;
    ASSERT_EQ(a.target.size(), 96u);
    EXPECT_EQ(Bytes(a.target.begin(), a.target.begin() + 48), patched);
    EXPECT_EQ(Bytes(a.target.begin() + 48, a.target.end()), Bytes(48, 0));

    // A target that grows past a shorter input: the source is its bytes and
    // then zeros.
    Bytes few = text("abc");
    Bytes source_with_zeros = few;
    source_with_zeros.resize(6, 0);
    const Bytes out = {'a', 'b', 'c', 0, 0, 0, 'x', 'y', 'z'};
    Applied z =
        run(bps_apply_roomy, bps(source_with_zeros, out, {{source_read, 6}, {target_read, 3, 0, text("xyz")}}), few);
    ASSERT_TRUE(z.ok) << z.err;
    EXPECT_EQ(z.target, out);
}

// Actions that write fewer bytes than the target size leave zeros after
// them: when those are the bytes the patch describes, its target CRC says so
// and it applies.
TEST(Bps, ActionsThatStopShortLeaveZerosAndTheTargetCrcDecides) {
    const Bytes s = pattern(40, 3);
    Bytes t(s.begin(), s.begin() + 20);
    t.resize(40, 0);
    Applied a = run(bps_apply_roomy, bps(s, t, {{source_read, 20}}), s);
    ASSERT_TRUE(a.ok) << a.err;
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.target, t);

    // Growing: the zeros after the last action are part of the new bytes.
    Bytes grown = s;
    grown.resize(64, 0);
    grown[41] = 0x5A;
    Applied b = run(bps_apply_roomy, bps(s, grown, {{source_read, 41}, {target_read, 1, 0, {0x5A}}}), s);
    ASSERT_TRUE(b.ok) << b.err;
    EXPECT_EQ(b.target, grown);
}

// A target that grows past a longer input: the input is cut to the target
// size (its bytes past the source size are not the source's).
TEST(Bps, AnInputLongerThanAGrowingTargetIsCutToIt) {
    const Bytes s = text("short");
    const Bytes longer = text("short, and more");
    Bytes input = s;
    const Bytes tail = pattern(30, 8);
    input.insert(input.end(), tail.begin(), tail.end());
    Applied a = run(bps_apply_roomy, bps_of(s, longer), input);
    ASSERT_TRUE(a.ok) << a.err;
    EXPECT_EQ(a.target, longer);
}

// A few bytes of patch can announce a target of gigabytes, made of source
// reads of a source that grows with zeros: a target past the bound its
// result can use is refused with its line before anything is taken for it,
// and one at the bound applies.
TEST(Bps, ATargetPastItsBoundIsRefusedBeforeAnythingIsTakenForIt) {
    const Bytes s = pattern(100, 6);
    const Bytes huge = bps_announcing(s, u64(3) << 30);
    ASSERT_LE(huge.size(), 40u);
    Bytes target = s;
    target.shrink_to_fit();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bps_apply(huge, target, 0x2000000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "embr: BPS patch: sizes do not fit\n");
    EXPECT_EQ(target.capacity(), s.size()) << "memory was taken for the target";

    Bytes at_bound = s;
    at_bound.resize(256, 0x11);
    Applied a = run([](const Bytes& p, Bytes& t) { return bps_apply(p, t, 256); }, bps_of(s, at_bound), s);
    ASSERT_TRUE(a.ok) << a.err;
    EXPECT_EQ(a.target, at_bound);
    a = run([](const Bytes& p, Bytes& t) { return bps_apply(p, t, 255); }, bps_of(s, at_bound), s);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.err, "embr: BPS patch: sizes do not fit\n");
    // A target that does not grow is the caller's: the bound does not apply.
    a = run([](const Bytes& p, Bytes& t) { return bps_apply(p, t, 10); }, bps_at(s, 7, "x"), s);
    ASSERT_TRUE(a.ok) << a.err;
}

// Damaged patches of both kinds: whatever the bytes, the readers stay
// inside the patch and the target (the sanitizers watch), IPS keeps the
// length, and a BPS patch that applies gives a target of its CRC.
TEST(PatchMutation, DamagedPatchesNeverLeaveTheirBytes) {
    const Bytes s = pattern(300, 11);
    Bytes t = s;
    for (size_t i = 20; i < 60; i++) t[i] = u8(i);
    t.resize(340, 0x33);
    std::vector<BpsAction> mixed = {{source_read, 20},       {target_read, 10, 0, pattern(10, 2)},
                                    {source_copy, 30, 10},   {target_copy, 40, 5},
                                    {source_copy, 200, -40}, {target_read, 40, 0, pattern(40, 3)}};
    Bytes mixed_target(340, 0);
    {
        // What the mixed actions make, by the commands' rules.
        size_t out = 0;
        i64 srel = 0, trel = 0;
        for (const BpsAction& a : mixed) {
            for (u32 i = 0; i < a.length; i++) {
                if (a.command == source_read) mixed_target[out + i] = s[out + i];
                if (a.command == target_read) mixed_target[out + i] = a.data[i];
            }
            if (a.command == source_copy) {
                srel += a.offset;
                for (u32 i = 0; i < a.length; i++) mixed_target[out + i] = s[size_t(srel) + i];
                srel += a.length;
            }
            if (a.command == target_copy) {
                trel += a.offset;
                for (u32 i = 0; i < a.length; i++) mixed_target[out + i] = mixed_target[size_t(trel) + i];
                trel += a.length;
            }
            out += a.length;
        }
    }
    Applied check = run(bps_apply_roomy, bps(s, mixed_target, mixed), s);
    ASSERT_TRUE(check.ok) << check.err;
    ASSERT_EQ(check.target, mixed_target);

    const std::vector<Bytes> bps_seeds = {bps_of(s, t), bps(s, mixed_target, mixed)};
    const std::vector<Bytes> ips_seeds = {ips({{0, {1, 2, 3}}, {100, {}, 50, 9}, {299, {7}}}),
                                          ips({{10, pattern(200, 4)}, {250, {}, 3, 1}}, false)};
    std::mt19937 rng(20261219);
    auto mutate = [&](Bytes p) {
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 5) {
            case 0:
                if (!p.empty()) p[rng() % p.size()] = u8(rng());
                break;
            case 1:
                if (!p.empty()) p[rng() % p.size()] ^= u8(1u << (rng() % 8));
                break;
            case 2: p.resize(rng() % (p.size() + 1)); break;
            case 3: p.insert(p.begin() + long(rng() % (p.size() + 1)), u8(rng())); break;
            default:
                if (p.size() > 4) p.erase(p.begin() + long(rng() % p.size()));
                break;
            }
        }
        return p;
    };
    testing::internal::CaptureStderr();
    int bps_applied = 0, ips_applied = 0;
    for (int round = 0; round < 4000; round++) {
        Bytes bp = mutate(bps_seeds[size_t(round) % bps_seeds.size()]);
        Bytes target = s;
        if (bps_apply_roomy(bp, target)) {
            bps_applied++;
            // What applied has the CRC its footer names, over its target size.
            ASSERT_GE(bp.size(), 12u);
            const u32 want = u32(bp[bp.size() - 8]) | u32(bp[bp.size() - 7]) << 8 | u32(bp[bp.size() - 6]) << 16 |
                             u32(bp[bp.size() - 5]) << 24;
            size_t at = 4;
            read_number(bp, at);  // the source size
            const u64 target_size = read_number(bp, at);
            ASSERT_LE(target_size, target.size());
            EXPECT_EQ(zcrc(target, size_t(target_size)), want);
        }
        Bytes ip = mutate(ips_seeds[size_t(round) % ips_seeds.size()]);
        Bytes target2 = s;
        if (ips_apply(ip, target2)) ips_applied++;
        ASSERT_EQ(target2.size(), s.size());
    }
    std::string lines = testing::internal::GetCapturedStderr();
    // Both kinds of outcome were met.
    EXPECT_GT(bps_applied, 0);
    EXPECT_GT(ips_applied, 0);
    EXPECT_NE(lines.find("embr: "), std::string::npos);
}
