// The shader seed file and the pipeline-cache header without a GPU: the
// format read back, the version refusals, the older key layout, the
// lighting filter, the saver's order and limit, damaged records dropped with
// their line, the preload's line and its quiet ends through fake hooks, the
// hand-over to a busy saver, and a bounded mutation run of the reader.
#include "render_vk/pipelines/cache_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "platform/files.h"
#include "platform/system.h"
#include "render_vk/device/hash.h"
#include "render_vk/device/modes.h"
#include "render_vk/pipelines/translated.h"
#include "render_vk/vsgen/vsgen.h"
#include "video/vk/setup.h"

namespace {

// A small SPIR-V-shaped module: the header and a few words.
std::vector<u8> spirv(u32 seed, u32 words = 12) {
    // Five header words (magic, version 1.3, generator, bound 40, schema 0), then filler words
    // that differ by seed, so a mix-up between modules shows in a byte compare. The default of 12
    // words gives 17 words, 68 bytes, a size the offset sums further down rely on.
    std::vector<u32> w = {0x07230203u, 0x00010300u, 0x00080001u, 40, 0};
    for (u32 i = 0; i < words; i++) w.push_back(seed * 7919u + i);
    std::vector<u8> b(w.size() * 4);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

// Each key word is tag * 1000 + its index, so a moved or swapped word is visible and a test can
// get the tag back as key[0] / 1000. Tag 2 gives 2000, 2001, 2002 and so on.
PicaVkSaverRecord record(u32 kind, u64 program, u32 tag, u64 stamp = 0, u32 index = 0) {
    PicaVkSaverRecord r{};
    r.kind = kind;
    r.program_key = program;
    for (u32 w = 0; w < pica_vk_key_words; w++) r.key[w] = tag * 1000 + w;
    // Word 33 marks a key with lighting. Left at 33 or more it would let the lighting filter drop
    // these records in tests that are about something else.
    r.key[33] = 0;
    r.stamp = stamp;
    r.index = index;
    return r;
}

// Holds a small set of modules and records with the version text they are written under. The
// environment and the generator's test state are put back on both sides of each test, because the
// version text depends on them.
class SeedFile : public ::testing::Test {
protected:
    std::string version;
    std::vector<PicaVkSeedModule> modules;
    std::vector<PicaVkSaverRecord> records;
    void SetUp() override {
        // The variables must be cleared before the reset and the reset done before the version
        // text is asked for; otherwise a setting from the caller's shell would get into the
        // version.
        plat::env_unset("VXN_VSGEN_OPT");
        plat::env_unset("VXN_VSGEN_FLAT");
        vsgen_test_reset();
        pica_vk_cache_folder_for_test("");
        version = pica_vk_seed_version(false, false);
        // Three module lengths (68, 180 and 24 bytes), so a reader that steps by a fixed size goes
        // wrong at the second record. Kind 2 records name a module by its key; kinds 0 and 1 leave
        // the program key at 0. No record names 0x2222, yet it must still be read back.
        modules = {{0x1111, spirv(1)}, {0x2222, spirv(2, 40)}, {0x3333, spirv(3, 1)}};
        records = {record(2, 0x1111, 1), record(0, 0, 2), record(1, 0, 3), record(2, 0x3333, 4)};
    }
    void TearDown() override {
        plat::env_unset("VXN_VSGEN_OPT");
        vsgen_test_reset();
        pica_vk_cache_folder_for_test("");
    }
    // With light true, keys specialised on lighting are kept; false filters them out.
    static PicaVkSeedRead parse(const std::vector<u8>& b, const std::string& v, PicaVkSeed* out, bool light = true) {
        return pica_vk_seed_parse(b.data(), b.size(), v, light, out);
    }
};

TEST_F(SeedFile, ReadsBackWhatWasWritten) {
    const std::vector<u8> b = pica_vk_seed_bytes(version, modules, records);
    PicaVkSeed seed;
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse(b, version, &seed), PicaVkSeedRead::read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(seed.modules_whole);
    EXPECT_EQ(seed.dropped, 0);
    ASSERT_EQ(seed.modules.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(seed.modules[i].key, modules[i].key);
        EXPECT_EQ(seed.modules[i].spirv, modules[i].spirv);
    }
    ASSERT_EQ(seed.pipelines.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(seed.pipelines[i].kind, records[i].kind);
        EXPECT_EQ(seed.pipelines[i].program_key, records[i].program_key);
        EXPECT_EQ(std::memcmp(seed.pipelines[i].key, records[i].key, 176), 0);
    }
    // The layout: magic, a NUL-filled version field, key size 176.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "QZTSHD01");
    // Building the string from a bare pointer stops at the first NUL, so this equality also shows
    // that a NUL directly follows the version text in its field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 8)), version);
    EXPECT_EQ(b[8 + 63], 0);
    // The key size is stored low byte first, straight after the 8 magic bytes and the 64-byte
    // field: 8 + 64 = 72.
    EXPECT_EQ(b[72] | b[73] << 8, 176);
}

TEST_F(SeedFile, AnotherBuildsOrModesFileIsRefusedWithItsLine) {
    const std::vector<u8> b = pica_vk_seed_bytes(version, modules, records);
    const std::string line =
        "pica_vk: vxn_shaders.bin is from another build: shaders are built when needed and saved again\n";
    // The optimisation setting is part of the version text. It is set only long enough to take
    // that text, and each change needs a reset after it to have effect.
    plat::env_set("VXN_VSGEN_OPT", "2");
    vsgen_test_reset();
    const std::string other_opt = pica_vk_seed_version(false, false);
    plat::env_unset("VXN_VSGEN_OPT");
    vsgen_test_reset();
    for (const std::string& v : {pica_vk_seed_version(true, false), pica_vk_seed_version(false, true), other_opt}) {
        SCOPED_TRACE(v);
        EXPECT_NE(v, version);
        PicaVkSeed seed;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(b, v, &seed), PicaVkSeedRead::other_build);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
        EXPECT_TRUE(seed.modules.empty());
    }
    // The two texts part five characters before the end of the plain one: there the plain version
    // has a tail of five characters and this one a tail of ten.
    EXPECT_EQ(pica_vk_seed_version(true, true).substr(version.size() - 5), " vk11 sum1");
    // Too short for the version field: the same line.
    PicaVkSeed seed;
    testing::internal::CaptureStderr();
    // 40 bytes hold the magic and only 32 of the field's 64 bytes, so the version cannot be
    // compared and the file counts as another build's, not as a bad header.
    EXPECT_EQ(parse(std::vector<u8>(b.begin(), b.begin() + 40), version, &seed), PicaVkSeedRead::other_build);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

// A file of the older layout, made by hand: 144-byte keys.
std::vector<u8> old_layout_file(const std::string& version, const std::vector<std::vector<u32>>& keys) {
    std::vector<u8> b(pica_vk_seed_magic, pica_vk_seed_magic + 8);
    // Zeroed first so that the bytes behind the version text are NUL, as the reader's compare
    // expects. The text has to fit in 64 bytes.
    u8 field[64] = {};
    std::memcpy(field, version.data(), version.size());
    b.insert(b.end(), field, field + 64);
    // Writes the low byte first whatever the host's order: 144 becomes 90 00 00 00 in hex.
    auto put32 = [&](u32 v) {
        for (int i = 0; i < 4; i++) b.push_back(u8(v >> (8 * i)));
    };
    // The key size, 36 words of 4 bytes, is what tells the reader that this is the older layout.
    // The module count of 0 and the pipeline count follow.
    put32(144);
    put32(0);
    put32(u32(keys.size()));
    for (const auto& k : keys) {
        // An index and not a pointer, since the pushes below can move the vector's storage.
        const size_t at = b.size();
        put32(0);
        put32(0);
        put32(0);
        for (u32 w : k) put32(w);
        // The check value covers the whole record before it: 12 bytes of kind and program key plus
        // 144 of key, 156 in all. It must be taken before its own two halves are appended, low
        // half first.
        const u64 check = pica_vk_hash(b.data() + at, u32(b.size() - at));
        put32(u32(check));
        put32(u32(check >> 32));
    }
    return b;
}

TEST_F(SeedFile, OlderKeysAreWidenedAndLightingKeysDropped) {
    std::vector<u32> k(36);
    // A different value in each word, so the checks below catch a word that lands in the wrong
    // place. Word 35 is 0x123 and has to turn up in word 43 of the 44-word key.
    for (u32 w = 0; w < 36; w++) k[w] = 0x100 + w;
    // Four different bytes show which one survives the widening: only the lowest, 0xDD.
    k[4] = 0xAABBCCDD;
    k[33] = 0;
    std::vector<u32> lit = k;
    // The one difference between the two keys, so the single pipeline that comes back proves that
    // word 33 alone decides in the older layout.
    lit[33] = 5;
    PicaVkSeed seed;
    ASSERT_EQ(parse(old_layout_file(version, {k, lit}), version, &seed), PicaVkSeedRead::read);
    ASSERT_EQ(seed.pipelines.size(), 1u);
    const u32* w = seed.pipelines[0].key;
    for (int i = 0; i <= 3; i++) EXPECT_EQ(w[i], k[i]);
    EXPECT_EQ(w[4], 0xDDu);
    for (int i = 5; i <= 34; i++) EXPECT_EQ(w[i], k[i]);
    for (int i = 35; i <= 42; i++) EXPECT_EQ(w[i], 0u);
    EXPECT_EQ(w[43], k[35]);

    // Lighting read from the registers: keys specialised on lighting (word
    // 33 set, word 37 not negative) are dropped, the generic ones stay.
    PicaVkSaverRecord spec = record(0, 0, 7), generic = record(0, 0, 8);
    // 5 has a clear sign bit, so this key is specialised. 0x80000000 below is negative when read
    // as signed, so that key is generic although its word 33 is set too.
    spec.key[33] = 1;
    spec.key[37] = 5;
    generic.key[33] = 1;
    generic.key[37] = 0x80000000u;
    const std::vector<u8> b = pica_vk_seed_bytes(version, {}, {spec, generic});
    // The same seed object is parsed into again, so a read must replace what it held: the counts
    // are 1 and then 2, not sums with the earlier reads.
    ASSERT_EQ(parse(b, version, &seed, false), PicaVkSeedRead::read);
    ASSERT_EQ(seed.pipelines.size(), 1u);
    EXPECT_EQ(seed.pipelines[0].key[0], generic.key[0]);
    ASSERT_EQ(parse(b, version, &seed, true), PicaVkSeedRead::read);
    EXPECT_EQ(seed.pipelines.size(), 2u);
}

TEST_F(SeedFile, ATooLongModuleEndsTheReadWithoutPipelines) {
    std::vector<u8> b = pica_vk_seed_bytes(version, {{0x1111, spirv(1)}}, records);
    PicaVkSeed seed;
    // The first record's length field, after the 84-byte header and its key.
    const u32 length = pica_vk_seed_spirv_limit + 1;
    std::memcpy(&b[84 + 8], &length, 4);
    // The length is what leads to the next record, so after a bad one nothing behind it can be
    // found. The result is still read, and modules_whole is what tells the caller that the module
    // list broke off.
    ASSERT_EQ(parse(b, version, &seed), PicaVkSeedRead::read);
    EXPECT_FALSE(seed.modules_whole);
    EXPECT_TRUE(seed.pipelines.empty());
    // Counts beyond the limits: nothing read, nothing said.
    for (u32 field : {76u, 80u}) {
        // Written afresh for each field, so only one count is wrong at a time. Offset 76 holds the
        // module count and 80 the pipeline count; each is set to one past its limit, the smallest
        // value that must be refused.
        b = pica_vk_seed_bytes(version, modules, records);
        const u32 big = field == 76 ? pica_vk_seed_module_limit + 1 : pica_vk_seed_pipeline_limit + 1;
        std::memcpy(&b[field], &big, 4);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(b, version, &seed), PicaVkSeedRead::bad_header);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(SeedFile, DamagedRecordsAreDroppedWithALine) {
    const std::vector<u8> good = pica_vk_seed_bytes(version, modules, records);
    // 84 + 12 + 20 = 116, the first word behind the five header words. The SPIR-V header stays
    // valid there, so only the check value can find the damage.
    const size_t m1 = 84 + 12 + 4 * 5;  // a word inside module 0's SPIR-V
    struct Case {
        const char* name;
        size_t at;
        u8 xor_;
        size_t modules, pipelines;
        const char* what;
    } cases[] = {
        {"a SPIR-V byte", m1, 0x40, 2, 4, "shader"},
        {"a module's key", 84, 0x01, 2, 4, "shader"},
        {"a module's check value", 84 + 12 + modules[0].spirv.size() + 3, 0x80, 2, 4, "shader"},
        {"a pipeline key's word", good.size() - 8 - 40, 0x10, 3, 3, "pipeline"},
    };
    // Each case flips one bit. The pipeline count stays at 4 when module 0x1111 is lost, although
    // a record names it: the parser does not match pipelines against modules. The last case hits
    // word 34 of the last key, 40 bytes before its 8-byte check value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pica_vk_cache_folder_for_test("");
        std::vector<u8> b = good;
        b[c.at] ^= c.xor_;
        PicaVkSeed seed;
        testing::internal::CaptureStderr();
        ASSERT_EQ(parse(b, version, &seed), PicaVkSeedRead::read);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("pica_vk: vxn_shaders.bin: a damaged ") + c.what +
                                                              " record was dropped: it is built again when needed\n");
        EXPECT_EQ(seed.dropped, 1);
        EXPECT_EQ(seed.modules.size(), c.modules);
        EXPECT_EQ(seed.pipelines.size(), c.pipelines);
        // The length fields were not touched, so the reader could step over the bad record and
        // reach the end of the list.
        EXPECT_TRUE(seed.modules_whole);
    }
    // SPIR-V whose header is wrong is dropped even with a right check value.
    std::vector<u8> bad = spirv(9);
    // Done before the file bytes are made, so the check value is computed over the bad magic and
    // matches it. The good module behind it shows that the read goes on.
    bad[0] ^= 1;
    PicaVkSeed seed;
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse(pica_vk_seed_bytes(version, {{0x9, bad}, {0xA, spirv(10)}}, {}), version, &seed),
              PicaVkSeedRead::read);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(seed.modules.size(), 1u);
    EXPECT_EQ(seed.modules[0].key, 0xAu);
    // The lines stop after eight.
    pica_vk_cache_folder_for_test("");
    std::vector<PicaVkSeedModule> many;
    for (u32 i = 0; i < 12; i++) {
        many.push_back({i, spirv(i)});
        many.back().spirv[4] = 9;  // an unknown version
    }
    testing::internal::CaptureStderr();
    parse(pica_vk_seed_bytes(version, many, {}), version, &seed);
    const std::string err = testing::internal::GetCapturedStderr();
    // The count of dropped records goes on past the limit on lines: 12 dropped, 8 told, and the
    // eighth line says that no more follow.
    EXPECT_EQ(seed.dropped, 12);
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 8u);
    EXPECT_NE(err.find("when needed (no more of these)\n"), std::string::npos);
}

TEST_F(SeedFile, SpirvHeaders) {
    EXPECT_TRUE(pica_vk_spirv_plausible(spirv(1).data(), u32(spirv(1).size())));
    // One wrong header word at a time: the magic in the other byte order, major version 2, a
    // version with its lowest byte set, version 0, a bound of 0, and a schema that is not 0.
    struct {
        u32 word, value;
    } bad[] = {{0, 0x03022307}, {1, 0x00020000}, {1, 0x00010001}, {1, 0x00000000}, {3, 0}, {4, 1}};
    for (auto [word, value] : bad) {
        std::vector<u8> b = spirv(1);
        std::memcpy(&b[4 * word], &value, 4);
        EXPECT_FALSE(pica_vk_spirv_plausible(b.data(), u32(b.size()))) << word << " " << value;
    }
    const std::vector<u8> b = spirv(1);
    // 19 is one byte short of the five header words, 22 is long enough but not whole words, and
    // the null pointer comes with a length that would otherwise do.
    EXPECT_FALSE(pica_vk_spirv_plausible(b.data(), 19));
    EXPECT_FALSE(pica_vk_spirv_plausible(b.data(), 22));
    EXPECT_FALSE(pica_vk_spirv_plausible(nullptr, 20));
}

TEST_F(SeedFile, TheSaverWritesTheMostRecentlyUsed4096) {
    // An array and not a literal pointer, because mkdtemp writes the folder's real name over the X
    // characters.
    char folder[] = "/tmp/seed-saver-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    pica_vk_cache_folder_for_test(folder);
    std::vector<PicaVkSaverRecord> snap;
    // 37 and 2500 share no factor, so the first 2500 records take each stamp once and the next
    // 2500 take them again: records i and i + 2500 have the same stamp. Keeping 4096 of them means
    // the 2048 highest stamps, 2499 down to 452. The tag equals the index, which lets the order be
    // checked from the key alone.
    for (u32 i = 0; i < 5000; i++) snap.push_back(record(0, 0, i, (i * 37) % 2500, i));
    pica_vk_saver_write(&snap, true, false);
    std::string text;
    ASSERT_EQ(plat::file_read_regular(std::string(folder) + "/vxn_shaders.bin", 1 << 24, &text),
              plat::ReadResult::Read);
    EXPECT_FALSE(plat::path_exists(std::string(folder) + "/vxn_shaders.bin.tmp"));
    PicaVkSeed seed;
    const std::vector<u8> b(text.begin(), text.end());
    ASSERT_EQ(parse(b, version, &seed), PicaVkSeedRead::read);
    ASSERT_EQ(seed.pipelines.size(), 4096u);
    // Stamps from 2499 down; two records share each stamp, the lower index first.
    u64 last_stamp = ~0ull;
    u32 last_tag = 0;
    for (const PicaVkSeedPipeline& p : seed.pipelines) {
        const u32 tag = p.key[0] / 1000;
        const u64 stamp = (tag * 37) % 2500;
        EXPECT_LE(stamp, last_stamp);
        if (stamp == last_stamp) EXPECT_GT(tag, last_tag);
        last_stamp = stamp;
        last_tag = tag;
    }
    // The loop only proves that the order falls; this pins where it starts, so a list that had
    // lost its newest records would not pass.
    EXPECT_EQ((seed.pipelines[0].key[0] / 1000 * 37) % 2500, 2499u);

    // A folder in the way of the file: nothing written, the .tmp gone.
    const std::string path = std::string(folder) + "/vxn_shaders.bin";
    plat::remove_file(path);
    // A file cannot be renamed over a folder, so the last step of the save fails and the saver has
    // to remove its own .tmp.
    ASSERT_TRUE(plat::make_folders(path + "/x"));
    snap = {record(0, 0, 1)};
    pica_vk_saver_write(&snap, true, false);
    EXPECT_TRUE(plat::is_folder(path));
    EXPECT_FALSE(plat::path_exists(path + ".tmp"));
    std::system((std::string("rm -rf ") + folder).c_str());
}

// ---- The preload through fake hooks (no GPU: the records name the built-in
// vertex modules, whose handles the hooks give)

std::vector<std::vector<u32>> g_preload_inserted;
// -1 stands for a compile hook that was not called, which a call with 0 appended pipelines would
// not look like.
int g_preload_compiled = -1;
// The driver's module maker stood in for: every module it was given.
int g_modules_made = 0;
// Gives 0x5008, 0x5010 and so on: never null, different for each module, and apart from the 0x1000
// and 0x2000 of the built-in ones. The device is not looked at, so the tests can pass a null one.
VKAPI_ATTR VkResult VKAPI_CALL fake_create_module(VkDevice, const VkShaderModuleCreateInfo*,
                                                  const VkAllocationCallbacks*, VkShaderModule* out) {
    *out = reinterpret_cast<VkShaderModule>(uintptr_t(0x5000 + 8 * ++g_modules_made));
    return VK_SUCCESS;
}
// Copies the words, so the checks do not depend on how long the caller keeps the key. Returning 1
// makes each insert count as one added pipeline, which the compile hook then gets as a sum.
int preload_insert(const u32* key) {
    g_preload_inserted.emplace_back(key, key + pica_vk_key_words);
    return 1;
}
void preload_compile(int appended) {
    g_preload_compiled = appended;
}

// Runs the real preload on files written to a temporary folder, with the driver's module maker
// replaced and the pipeline hooks recording what they are given.
class Preload : public SeedFile {
protected:
    std::string folder;
    PFN_vkCreateShaderModule real_create = nullptr;
    void SetUp() override {
        SeedFile::SetUp();
        // Saved before the swap: the function pointer is global, and TearDown has to give it back
        // to the tests that follow.
        real_create = vkfn::vkCreateShaderModule;
        vkfn::vkCreateShaderModule = fake_create_module;
        vsgen_modules_reset_for_test(VK_NULL_HANDLE);
        char name[] = "/tmp/seed-preload-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        // The renderer's own version text (its modes as this program has them).
        version = pica_vk_seed_version(video_vk11_mode != 0, pica_vk_static_ds != 0);
    }
    void TearDown() override {
        // The made-up handles are dropped before the real function comes back, so none of them is
        // left over for later tests.
        vsgen_modules_reset_for_test(VK_NULL_HANDLE);
        vkfn::vkCreateShaderModule = real_create;
        SeedFile::TearDown();
        pica_hw_shaders_dirty_take();
        // TearDown also runs when mkdtemp failed in SetUp, and then the folder name is still
        // empty.
        if (!folder.empty()) std::system(("rm -rf " + folder).c_str());
    }
    // The preload of these bytes as vxn_shaders.bin: what it printed.
    std::string preload(const std::vector<u8>& bytes) {
        // The stream is a temporary, so it is closed at the end of this statement and the whole
        // file is there before the preload opens it.
        std::ofstream(folder + "/vxn_shaders.bin", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        pica_vk_cache_folder_for_test(folder);
        // Repeated for each call and not only in SetUp, because one test preloads many files and a
        // module kept from the last one would make the counts wrong.
        vsgen_modules_reset_for_test(VK_NULL_HANDLE);
        g_preload_inserted.clear();
        g_preload_compiled = -1;
        g_modules_made = 0;
        PicaVkPreloadHooks hooks;
        hooks.passthrough = reinterpret_cast<VkShaderModule>(uintptr_t(0x1000));
        hooks.interp = reinterpret_cast<VkShaderModule>(uintptr_t(0x2000));
        hooks.insert = preload_insert;
        hooks.compile = preload_compile;
        testing::internal::CaptureStderr();
        result = pica_vk_preload(VK_NULL_HANDLE, hooks);
        return testing::internal::GetCapturedStderr();
    }
    PicaVkPreloadResult result;
};

TEST_F(Preload, AWholeFileIsReportedWithWhatItGave) {
    const std::string err =
        preload(pica_vk_seed_bytes(version, {{0x1111, spirv(1)}}, {record(0, 0, 1), record(1, 0, 2)}));
    // rfind with position 0 matches only at the start, so this is a prefix test; the time that
    // follows differs from run to run.
    EXPECT_EQ(err.rfind("pica_vk: preloaded 1 vertex shaders and 2 pipelines in ", 0), 0u) << err;
    EXPECT_EQ(g_modules_made, 1);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(result.pipelines, 2);
    EXPECT_EQ(g_preload_compiled, 2);
    ASSERT_EQ(g_preload_inserted.size(), 2u);
    // The record was written with 1000 here. A handle means nothing in a later run, so the preload
    // fills the vertex words in itself and leaves the others, such as word 5 below, as they were
    // read.
    EXPECT_EQ(g_preload_inserted[0][0], 0x1000u);  // the vertex module in words 0 and 1
    EXPECT_EQ(g_preload_inserted[1][0], 0x2000u);
    EXPECT_EQ(g_preload_inserted[1][5], record(1, 0, 2).key[5]);
}

// Every read or format problem ends the preload quietly (only another
// build's file is told), and no pipeline is handed on unless every module
// record was read.
TEST_F(Preload, ADamagedHeaderOrAModuleRecordCutShortEndsItQuietly) {
    const std::vector<PicaVkSaverRecord> pipelines = {record(0, 0, 1), record(1, 0, 2)};
    const std::vector<u8> good = pica_vk_seed_bytes(version, {{0x1111, spirv(1)}, {0x2222, spirv(2)}}, pipelines);
    // The first module's SPIR-V starts at 96 and is 68 bytes long, so its check value starts at
    // 164 and the second module's record at 172.
    const u32 first_spirv = 84 + 12, first_bytes = u32(spirv(1).size());
    auto with = [&](size_t at, u32 value) {
        std::vector<u8> b = good;
        std::memcpy(&b[at], &value, 4);
        return b;
    };
    auto cut = [&](size_t n) { return std::vector<u8>(good.begin(), good.begin() + long(n)); };
    // The offsets follow the layout: 78 is inside the module count, 72 is right behind the whole
    // version field (so the file is not called another build's), and 94 is inside the first
    // length. The last cut is at 192, 8 bytes into the second module's SPIR-V, by which time the
    // first module has already been made.
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        int modules;  // made before the read stopped (they stay)
    } cases[] = {
        {"a key size of 100", with(72, 100), 0},
        {"a key size of 0", with(72, 0), 0},
        {"too many modules", with(76, pica_vk_seed_module_limit + 1), 0},
        {"too many pipelines", with(80, pica_vk_seed_pipeline_limit + 1), 0},
        {"the counts cut short", cut(78), 0},
        {"the header cut after the version", cut(72), 0},
        {"the first module's length cut short", cut(84 + 10), 0},
        {"the first module's SPIR-V cut short", cut(first_spirv + 20), 0},
        {"a module longer than allowed", with(84 + 8, pica_vk_seed_spirv_limit + 1), 0},
        {"the second module's SPIR-V cut short", cut(first_spirv + first_bytes + 8 + 12 + 8), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(preload(c.bytes), "");
        EXPECT_EQ(g_modules_made, c.modules);
        EXPECT_EQ(int(result.modules), c.modules);
        EXPECT_TRUE(g_preload_inserted.empty());
        EXPECT_EQ(g_preload_compiled, -1);
        EXPECT_EQ(result.pipelines, 0);
        EXPECT_EQ(pica_hw_shaders_dirty_take(), 1) << "the next save writes the file again";
    }
    // Another build's file says so, once.
    std::vector<u8> other = good;
    // Byte 8 is the first character of the version text; the magic before it stays right.
    other[8] ^= 1;
    EXPECT_EQ(preload(other),
              "pica_vk: vxn_shaders.bin is from another build: shaders are built when needed and saved again\n");
    EXPECT_TRUE(g_preload_inserted.empty());
}

// ---- The saver's hand-over

std::atomic<int> g_snapshots{0};
// Counts its own calls, which lets the test tell a refused hand-over from one that built a
// snapshot and then threw it away.
std::vector<PicaVkSaverRecord> counted_snapshot() {
    g_snapshots++;
    return {record(0, 0, 7, 1, 0)};
}

// While the saver is busy a batch end hands over nothing and builds no
// snapshot for it. The saver is held busy by a FIFO in place of its .tmp
// file: it cannot finish writing until the test reads the pipe.
TEST_F(SeedFile, ABusySaverIsHandedNothingAndNoSnapshotIsBuilt) {
    char name[] = "/tmp/seed-busy-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string folder = name, tmp = folder + "/vxn_shaders.bin.tmp";
    // Opening a FIFO for writing waits until someone opens it for reading, which is what holds the
    // saver.
    ASSERT_EQ(std::system(("mkfifo '" + tmp + "'").c_str()), 0);
    pica_vk_cache_folder_for_test(folder);
    pica_vk_saver_wait();  // idle at the start
    g_snapshots = 0;
    ASSERT_TRUE(pica_vk_saver_hand_over(counted_snapshot, false));
    // Read straight after the hand-over, while the saver is still stuck: the snapshot is built
    // before the hand-over returns.
    EXPECT_EQ(g_snapshots.load(), 1);
    for (int i = 0; i < 3; i++) EXPECT_FALSE(pica_vk_saver_hand_over(counted_snapshot, false));
    // The null snapshot function would crash if it were called, so the refusal has to come before
    // any use of it.
    EXPECT_FALSE(pica_vk_saver_hand_over(nullptr, true));
    EXPECT_EQ(g_snapshots.load(), 1);
    // What the saver writes into the pipe is the one snapshot.
    std::string bytes;
    {
        // Opening the read end lets the saver go on, and the read ends when the saver closes its
        // side. This has to come before the wait below, which could not return while the saver is
        // held.
        std::ifstream pipe(tmp, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(pipe), std::istreambuf_iterator<char>());
    }
    pica_vk_saver_wait();
    PicaVkSeed seed;
    ASSERT_EQ(parse(std::vector<u8>(bytes.begin(), bytes.end()), version, &seed), PicaVkSeedRead::read);
    ASSERT_EQ(seed.pipelines.size(), 1u);
    EXPECT_EQ(seed.pipelines[0].key[0], record(0, 0, 7).key[0]);
    // Idle again: the next hand-over builds its snapshot.
    std::filesystem::remove(folder + "/vxn_shaders.bin");
    ASSERT_TRUE(pica_vk_saver_hand_over(counted_snapshot, false));
    pica_vk_saver_wait();
    EXPECT_EQ(g_snapshots.load(), 2);
    EXPECT_TRUE(plat::path_exists(folder + "/vxn_shaders.bin"));
    pica_vk_cache_folder_for_test("");
    std::system(("rm -rf " + folder).c_str());
}

// First the header check on bytes in memory, then the same rule through the file on disk, where a
// missing file is silent and a foreign one is told.
TEST(PipelineCacheFile, TheHeaderMustBeThisDevices) {
    VkPhysicalDeviceProperties props{};
    props.vendorID = 0x10005;
    props.deviceID = 0x77;
    for (int i = 0; i < VK_UUID_SIZE; i++) props.pipelineCacheUUID[i] = u8(i * 3);
    auto header = [&](u32 length, u32 vendor, u32 device, int uuid_flip) {
        // The bytes behind the header are filler: they stand for the driver's own data and must
        // not affect the result.
        std::vector<u8> b(64, 0xEE);
        const u32 h[4] = {length, 1, vendor, device};
        std::memcpy(b.data(), h, 16);
        std::memcpy(b.data() + 16, props.pipelineCacheUUID, 16);
        // -1 leaves the UUID right; any other value flips one bit in that byte.
        if (uuid_flip >= 0) b[16 + uuid_flip] ^= 1;
        return b;
    };
    const u8* uuid = props.pipelineCacheUUID;
    EXPECT_TRUE(pica_vk_pipeline_cache_ok(header(32, 0x10005, 0x77, -1).data(), 64, 0x10005, 0x77, uuid));
    // 32 bytes is the header alone, four words and a 16-byte UUID, and is the shortest size
    // accepted. The next line gives 31 for the same bytes. The last refusal flips UUID byte 15,
    // which a compare that stops early would miss.
    EXPECT_TRUE(pica_vk_pipeline_cache_ok(header(32, 0x10005, 0x77, -1).data(), 32, 0x10005, 0x77, uuid));
    EXPECT_FALSE(pica_vk_pipeline_cache_ok(header(32, 0x10005, 0x77, -1).data(), 31, 0x10005, 0x77, uuid));
    EXPECT_FALSE(pica_vk_pipeline_cache_ok(header(31, 0x10005, 0x77, -1).data(), 64, 0x10005, 0x77, uuid));
    EXPECT_FALSE(pica_vk_pipeline_cache_ok(header(32, 0x10DE, 0x77, -1).data(), 64, 0x10005, 0x77, uuid));
    EXPECT_FALSE(pica_vk_pipeline_cache_ok(header(32, 0x10005, 0x78, -1).data(), 64, 0x10005, 0x77, uuid));
    EXPECT_FALSE(pica_vk_pipeline_cache_ok(header(32, 0x10005, 0x77, 15).data(), 64, 0x10005, 0x77, uuid));

    char folder[] = "/tmp/pipeline-cache-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    pica_vk_cache_folder_for_test(folder);
    const std::string path = std::string(folder) + "/vxn_pipelines.bin";
    EXPECT_TRUE(pica_vk_pipeline_cache_file(props).empty());  // no file: nothing said
    const std::vector<u8> mine = header(32, 0x10005, 0x77, -1), other = header(32, 0x1002, 0x77, -1);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(mine.data()), 64);
    EXPECT_EQ(pica_vk_pipeline_cache_file(props), mine);
    // Opening for output empties the file first, so nothing of the accepted one remains.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), 64);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(pica_vk_pipeline_cache_file(props).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_vk: vxn_pipelines.bin is another GPU's or driver's: its pipelines are compiled again\n");
    pica_vk_cache_folder_for_test("");
    std::system((std::string("rm -rf ") + folder).c_str());
}

// Random damage to a good file: the reader never fails, and whatever it
// keeps is exactly what was written.
TEST_F(SeedFile, BoundedMutationRun) {
    const std::vector<u8> good = pica_vk_seed_bytes(version, modules, records);
    std::map<u64, std::vector<u8>> known;
    for (const auto& m : modules) known[m.key] = m.spirv;
    // A fixed seed makes each run the same, so the round number printed by a failure is enough to
    // find the case again.
    std::mt19937 rng(57);
    testing::internal::CaptureStderr();
    for (int round = 0; round < 3000; round++) {
        std::vector<u8> b = good;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            const size_t at = rng() % b.size();
            switch (rng() % 4) {
            case 0: b[at] ^= u8(1u << (rng() % 8)); break;
            case 1: b[at] = u8(rng()); break;
            // Cuts the file at that place; a position of 0 leaves nothing.
            case 2: b.resize(at); break;
            default: b.insert(b.begin() + long(at), u8(rng())); break;
            }
            // The next edit would take a remainder by a size of 0. This leaves only the edit loop,
            // so the empty file is still given to the reader.
            if (b.empty()) break;
        }
        PicaVkSeed seed;
        // A refusal is a correct answer to damage, so those rounds end here; only what a read
        // keeps is compared.
        if (pica_vk_seed_parse(b.data(), b.size(), version, true, &seed) != PicaVkSeedRead::read) continue;
        for (const PicaVkSeedModule& m : seed.modules) {
            ASSERT_TRUE(known.count(m.key)) << round;
            ASSERT_EQ(m.spirv, known[m.key]) << round;
        }
        for (const PicaVkSeedPipeline& p : seed.pipelines) {
            bool found = false;
            // The kept records may be fewer than were written, so each one is looked for among the
            // originals and not compared by position.
            for (const auto& r : records) found |= std::memcmp(r.key, p.key, 176) == 0 && r.kind == p.kind;
            ASSERT_TRUE(found) << round;
        }
        pica_vk_cache_folder_for_test("");
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
