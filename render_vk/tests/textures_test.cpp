// The texture cache, uploads, replacements and texture units on a started
// renderer (lavapipe), and the level and sampler tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/tex.h"
#include "render_vk/targets/table.h"
#include "render_vk/textures/cache.h"
#include "render_vk/textures/packs.h"
#include "test_support.h"

namespace {

// These tests check the path from guest texture bytes to what a draw samples: the level, size and
// sampler-key arithmetic first, without a device, then the cache on a started renderer. A texture
// is put into guest memory, looked up directly or through the unit registers, the batch is ended
// so that its uploads are submitted, and the image is read back and compared with the software
// decoder. Upload counters and image handles show whether the cache reused, rewrote or replaced an
// image. Fakes for the image maker, the texture pack and the presentation extras are installed
// through global hooks, which the fixture clears after each test. Guest changes are normally
// noticed at the next submission, so where a test ends its batch matters as much as what it
// writes.
TEST(PicaVkTexTables, LevelCounts) {
    // The level count is the smaller of the register's largest level plus one and the number of
    // halvings that keep both sides at 8 or more. For 1024 x 32 with largest level 2 that is
    // 1024x32, 512x16 and 256x8, so 3; 256 x 128 with largest level 7 stops at 16x8, so 5. With
    // nomip the answer is 1.
    struct Case {
        u32 level_reg, w, h;
        bool nomip;
        u32 levels;
    } cases[] = {
        {3u << 16, 16, 16, false, 2},  // 16 and 8
        {3u << 16, 16, 16, true, 1},  {0, 64, 64, false, 1},          {7u << 16, 256, 128, false, 5},
        {15u << 16, 8, 8, false, 1},  {2u << 16, 1024, 32, false, 3}, {1u << 16, 8, 16, false, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pica_vk_tex_levels(c.level_reg, c.w, c.h, c.nomip), c.levels) << c.w << "x" << c.h;
    EXPECT_EQ(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, 2), 16u * 16 * 4 + 8 * 8 * 4);
    // ETC1 takes 4 bits a texel, so 16 x 16 is 128 bytes and the 8 x 8 level below it 32.
    EXPECT_EQ(pica_vk_tex_bytes(16, 16, pica_tex_etc1, 2), 128u + 32);
    EXPECT_EQ(pica_vk_tex_bytes(32, 8, pica_tex_rgb8, 1), 32u * 8 * 3);
    // Bits per texel, indexed by the guest's format number. The byte counts above and the guest
    // offsets of further levels depend on these.
    const u32 bits[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    for (u32 f = 0; f < 14; f++) EXPECT_EQ(pica_vk_tex_bits(f), bits[f]) << f;
}

TEST(PicaVkTexTables, SamplerKeys) {
    // A baseline with everything zero but the parameter word and a device limit of 16, so each
    // case sets just the inputs it is about.
    auto in = [](u32 param) {
        PicaVkSamplerIn s{};
        s.param = param;
        s.device_aniso = 16;
        return s;
    };
    const u32 border_s = 1u << 12, linear = 6;
    struct Case {
        const char* what;
        PicaVkSamplerIn in;
        u16 key;
    };
    // The cases fix the key's layout: bits 0-1 are the S wrap (parameter bits 12-13), bits 2-3 the
    // T wrap (bits 8-9), bits 4-5 the two linear filters (bits 1-2), bit 6 parameter bit 24, bits
    // 7-10 the largest level, bits 11-12 the border colour and bits 13-15 the log2 of the
    // anisotropy. Two textures with equal keys can share one sampler, so whatever changes the
    // sampling has to reach the key.
    std::vector<Case> cases;
    PicaVkSamplerIn s = in(border_s);
    s.border_reg = 0xFF00C8C8;  // RGB (200, 200, 0): opaque white
    cases.push_back({"white border", s, u16(1 | 2u << 11)});
    // The border is reduced to one of three colours. Here every channel is 100, which counts as
    // black (1), while the (200, 200, 0) above counted as white (2).
    s.border_reg = 0xFF646464;
    cases.push_back({"black border", s, u16(1 | 1u << 11)});
    // Alpha 0x7F is just under half, so the border is transparent (0) even though its RGB is full
    // white: alpha is decided before brightness.
    s.border_reg = 0x7FFFFFFF;
    cases.push_back({"transparent border", s, 1});
    s = in(2u << 8 | 3u << 12);  // repeat T, mirrored S: no border bits
    s.border_reg = 0xFFFFFFFF;
    cases.push_back({"no border clamp", s, u16(3 | 2u << 2)});
    s = in(linear);
    // The setting is rounded down to a power of two: 6 becomes 4, whose log2 is 2. The key holds
    // that exponent.
    s.aniso_setting = 6;
    cases.push_back({"aniso 6 linear", s, u16(3u << 4 | 2u << 13)});
    s.aniso_setting = 16;
    cases.push_back({"aniso 16", s, u16(3u << 4 | 4u << 13)});
    // The device's limit applies after the setting, so 16 is cut to 4 and gives the same key as a
    // setting of 6.
    s.device_aniso = 4;
    cases.push_back({"aniso 16 on a 4x device", s, u16(3u << 4 | 2u << 13)});
    s.device_aniso = 1;
    cases.push_back({"device without anisotropy", s, u16(3u << 4)});
    s = in(0);
    // Without linear filtering the anisotropy setting is dropped, so the key stays 0 in spite of
    // the 6.
    s.aniso_setting = 6;
    cases.push_back({"aniso 6 nearest", s, 0});
    s = in(1u << 24);
    // The register's largest level and the replacement's extra levels add up: 1 + 2 = 3 in bits
    // 7-10.
    s.level_reg = 1u << 16;
    s.extra_levels = 2;
    s.replaced = true;
    cases.push_back({"replaced R 2, largest level 1", s, u16(1u << 6 | 3u << 7)});
    // Smoothing sets both linear bits for a replaced texture although its parameter word asks for
    // nearest.
    s.smooth_packs = true;
    cases.push_back({"smooth packs", s, u16(3u << 4 | 1u << 6 | 3u << 7)});
    // Turning mipmaps off removes the register's level but keeps the replacement's own: the
    // largest level drops from 3 to 2.
    s.nomip = true;
    cases.push_back({"nomip keeps R", s, u16(3u << 4 | 1u << 6 | 2u << 7)});
    s = in(0);
    s.level_reg = 15u << 16;
    // 15 + 6 would be 21, which does not fit the four level bits and would run into the border
    // bits, so the sum is held at 15.
    s.extra_levels = 6;
    cases.push_back({"level 15 at most", s, u16(15u << 7)});
    for (const Case& c : cases) EXPECT_EQ(pica_vk_sampler_key(c.in), c.key) << c.what;
}

// The guest address under test. The unit registers name the same memory by its physical address,
// 0x20100000.
constexpr u32 tex_addr = 0x14100000;

// A started renderer with helpers to write guest textures, look them up and find their cache
// entries. The lookups leave a batch open, so a test ends it before reading images back.
class PicaVkTextures : public PicaVkDeviceTest {
protected:
    // A skip in the base class returns only from the base's own set-up, so it has to be asked for
    // here; otherwise the renderer would be started without a usable device.
    void SetUp() override {
        PicaVkDeviceTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(start_quiet(), 0);
    }
    // The hooks are globals that outlive the test. They are cleared before the base class stops
    // the renderer, so neither the shutdown nor the next test runs with a fake still installed.
    void TearDown() override {
        pica_vk_textures_set_image_maker(nullptr);
        pica_vk_textures_set_texpack(nullptr);
        pica_vk_set_extras_calls({});
        PicaVkDeviceTest::TearDown();
    }
    // Commits the pages, copies the bytes and marks the range written; the mark is what lets the
    // cache notice the change. A test that later writes through the returned pointer has to mark
    // the range itself.
    static u8* put(u32 addr, const std::vector<u8>& bytes) {
        guest_mem_commit(addr, bytes.size());
        u8* p = guest_mem_range(addr, bytes.size());
        std::memcpy(p, bytes.data(), bytes.size());
        guest_mem_mark_written(addr, addr + u32(bytes.size()));
        return p;
    }
    // The seed fixes the bytes, so a test can make the same block again later to show that a
    // buffer was left unchanged.
    static std::vector<u8> random_bytes(size_t n, u32 seed) {
        std::mt19937 rng(seed);
        std::vector<u8> v(n);
        for (u8& b : v) b = u8(rng());
        return v;
    }
    // The reference picture: the software decoder's output as four bytes a texel, which is how the
    // images are read back whatever the guest format was.
    static std::vector<u8> decoded(u32 addr, u32 f, u32 w, u32 h) {
        std::vector<u32> words(size_t(w) * h);
        pica_tex_decode(addr, f, w, h, words.data());
        std::vector<u8> out(words.size() * 4);
        std::memcpy(out.data(), words.data(), out.size());
        return out;
    }
    // An entry is identified by address, format and level count together, so one address can have
    // several entries. Gives null where there is none.
    TextureEntry* entry(u32 addr, i32 f, i32 levels) {
        for (TextureEntry& e : pica_vk_textures)
            if (e.addr == addr && e.format == f && e.levels == levels) return &e;
        return nullptr;
    }
    // Works out the byte count from the size, format and levels. The answer is 0 when the view can
    // be used in this batch and 1 when the texture is unavailable until the batch has ended.
    int lookup(u32 addr, u32 w, u32 h, u32 f, u32 levels, PicaVkTexView* v) {
        return pica_vk_texture_lookup(addr, w, h, i32(f), i32(levels), pica_vk_tex_bytes(w, h, f, levels), v);
    }
};

TEST_F(PicaVkTextures, EveryFormatUploadsAsTheSoftwareDecoderDecodes) {
    constexpr u32 w = 32, h = 16;
    for (u32 f = 0; f < pica_tex_format_count; f++) {
        // The largest of these textures, at four bytes a texel, takes 32 x 16 x 4 = 0x800 bytes,
        // so steps of 0x1000 keep them from overlapping.
        const u32 addr = tex_addr + f * 0x1000;
        put(addr, random_bytes(pica_vk_tex_bytes(w, h, f, 1), 100 + f));
        PicaVkTexView v;
        ASSERT_EQ(lookup(addr, w, h, f, 1, &v), 0) << f;
        EXPECT_TRUE(v.view);
        EXPECT_FALSE(v.replaced);
    }
    // The lookups recorded their uploads into the open batch. It has to be submitted first, as
    // read_image waits only for work that was handed to the queue.
    pica_vk_end_batch();
    for (u32 f = 0; f < pica_tex_format_count; f++) {
        const u32 addr = tex_addr + f * 0x1000;
        TextureEntry* e = entry(addr, i32(f), 1);
        ASSERT_TRUE(e);
        EXPECT_EQ(read_image(e->image.image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 4), decoded(addr, f, w, h))
            << "format " << f;
    }
}

TEST_F(PicaVkTextures, LevelsAreDecodedFromTheirOwnGuestBytes) {
    constexpr u32 w = 32, h = 32;
    const auto bytes = random_bytes(pica_vk_tex_bytes(w, h, pica_tex_rgb565, 2), 7);
    // Level 0 takes 32 x 32 x 2 = 2048 bytes and level 1 follows directly with 16 x 16 x 2 = 512,
    // all random, so a level made by shrinking the one above would not match.
    put(tex_addr, bytes);
    PicaVkTexView v;
    ASSERT_EQ(lookup(tex_addr, w, h, pica_tex_rgb565, 2, &v), 0);
    const u64 before = pica_vk_stats.texture_uploads.load();
    // The same address with another level count is another entry.
    ASSERT_EQ(lookup(tex_addr, w, h, pica_tex_rgb565, 1, &v), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), before + 1);
    EXPECT_EQ(pica_vk_textures.size(), 2u);
    pica_vk_end_batch();
    TextureEntry* e = entry(tex_addr, pica_tex_rgb565, 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(read_image(e->image.image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 4), decoded(tex_addr, pica_tex_rgb565, w, h));
    // Level 1 starts after level 0's guest bytes.
    EXPECT_EQ(read_image(e->image.image, w / 2, h / 2, VK_IMAGE_ASPECT_COLOR_BIT, 4, 1),
              decoded(tex_addr + w * h * 2, pica_tex_rgb565, w / 2, h / 2));
}

TEST_F(PicaVkTextures, ReuploadsAfterAGuestWriteOncePerSubmission) {
    constexpr u32 w = 16, h = 16;
    const u64 n = pica_vk_tex_bytes(w, h, pica_tex_rgba8, 1);
    // The host pointer is kept so that the test can change the texture under the cache, as a
    // running game would.
    u8* guest = put(tex_addr, random_bytes(n, 1));
    PicaVkTexView v;
    ASSERT_EQ(lookup(tex_addr, w, h, pica_tex_rgba8, 1, &v), 0);
    // The count is taken after the first upload, so the comparisons below see just what the later
    // lookups add.
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    // A write in the same submission is not looked at yet.
    std::memset(guest, 0x11, n);
    guest_mem_mark_written(tex_addr, tex_addr + u32(n));
    ASSERT_EQ(lookup(tex_addr, w, h, pica_tex_rgba8, 1, &v), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads);
    pica_vk_end_batch();
    // The next submission sees it: the entry used in the ended batch is
    // written over in the new one.
    const VkImage old = pica_vk_textures[0].image.image;
    ASSERT_EQ(lookup(tex_addr, w, h, pica_tex_rgba8, 1, &v), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    // The batch that used the image has already been submitted, so the new texels go into the same
    // image rather than a new one.
    EXPECT_EQ(pica_vk_textures[0].image.image, old);
    // Changed again, seen within the same batch (after a state load): the
    // image it drew with is retired and a new one made.
    pica_vk_textures_resync();
    std::memset(guest, 0x22, n);
    guest_mem_mark_written(tex_addr, tex_addr + u32(n));
    ASSERT_EQ(lookup(tex_addr, w, h, pica_tex_rgba8, 1, &v), 0);
    // Draws already recorded in this open batch refer to the old image. Writing it over could
    // change what they sample, hence the new image and the new view for later draws.
    EXPECT_NE(pica_vk_textures[0].image.image, old);
    EXPECT_EQ(v.view, pica_vk_textures[0].image.view);
    pica_vk_end_batch();
    // With every guest byte 0x22 each channel decodes to 0x22 in any order, so the expected
    // picture needs no decoder.
    EXPECT_EQ(read_image(pica_vk_textures[0].image.image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              std::vector<u8>(size_t(w) * h * 4, 0x22));
    // Unchanged bytes in a later submission: no upload.
    const u64 now = pica_vk_stats.texture_uploads.load();
    ASSERT_EQ(lookup(tex_addr, w, h, pica_tex_rgba8, 1, &v), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), now);
    pica_vk_end_batch();
}

// An upload that found no staging room leaves the texture unavailable for
// the batch (the draw ends it and tries again); its entry must not count as
// in step with the guest bytes, so that the next use uploads it, whether
// the entry was new or was being written again after a guest write.
TEST_F(PicaVkTextures, AnUploadWithoutStagingRoomIsMadeAtTheNextUse) {
    constexpr u32 w = 16, h = 16;
    const u64 n = pica_vk_tex_bytes(w, h, pica_tex_rgba8, 1);
    // Takes all that is left of the open batch's staging ring in one allocation, with alignment 1
    // so that no byte remains. A batch has to be open, since the ring is the one of that batch's
    // set.
    auto fill_staging = [] {
        if (!pica_vk_batch.open) pica_vk_begin_batch();
        const StreamBuffer& st = pica_vk_batch.streams[stream_staging];
        VkDeviceSize at = 0;
        ASSERT_NE(pica_vk_stream_alloc(stream_staging, st.size - st.pos, 1, &at), nullptr);
    };
    PicaVkTexView v;
    // The second round uses an address of its own, because an entry that already has an image
    // takes another path through the cache than one just created.
    for (bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "a new entry" : "an entry written again");
        const u32 addr = tex_addr + (fresh ? 0 : 0x1000);
        put(addr, random_bytes(n, fresh ? 11 : 12));
        if (!fresh) {
            // The first upload is completed and submitted, so that the write after it is a change
            // to an existing entry.
            ASSERT_EQ(lookup(addr, w, h, pica_tex_rgba8, 1, &v), 0);
            pica_vk_end_batch();
            put(addr, random_bytes(n, 13));  // seen at the next submission
        }
        fill_staging();
        // With the ring full the lookup answers 1 instead of failing for good, and the caller is
        // expected to end the batch and ask again.
        EXPECT_EQ(lookup(addr, w, h, pica_tex_rgba8, 1, &v), 1);
        // Ending the batch moves on to another set with a staging ring of its own, which is what
        // gives the retry its room.
        pica_vk_end_batch();
        // Nothing changed in guest memory since: uploaded all the same.
        const u64 uploads = pica_vk_stats.texture_uploads.load();
        ASSERT_EQ(lookup(addr, w, h, pica_tex_rgba8, 1, &v), 0);
        EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
        pica_vk_end_batch();
        TextureEntry* e = entry(addr, pica_tex_rgba8, 1);
        ASSERT_TRUE(e);
        // The view has to be that of the entry's own image, and the read-back below shows that the
        // image holds the guest's texels, not leftovers from the failed attempt.
        EXPECT_EQ(v.view, e->image.view);
        EXPECT_EQ(read_image(e->image.image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 4), decoded(addr, pica_tex_rgba8, w, h));
    }
}

TEST_F(PicaVkTextures, AColourTargetOfThisBatchIsSampledInPlace) {
    PicaVkTexView v;
    pica_vk_begin_batch();
    PicaVkTarget* t = pica_vk_get_target(tex_addr, 32, 32, 0, false);
    ASSERT_TRUE(t);
    // Marks the target as drawn in the open batch without making a draw. Its picture is then newer
    // than guest memory, which the lookup must not decode.
    t->drawn_batch = pica_vk_batch.number;
    ASSERT_EQ(lookup(tex_addr, 32, 32, pica_tex_rgba8, 1, &v), 0);
    EXPECT_TRUE(v.from_target);
    EXPECT_EQ(v.view, t->view);
    // Sampling the target in place makes no cache entry, so nothing was decoded from the guest
    // bytes beneath it.
    EXPECT_TRUE(pica_vk_textures.empty());
    // Only overlapping, or the current colour target: unavailable.
    EXPECT_EQ(lookup(tex_addr + 0x400, 16, 16, pica_tex_rgba8, 1, &v), 1);
    // The same address and size are not enough: as RGB565 the texture covers 2048 of the target's
    // 4096 bytes, but the target holds RGBA8 texels, so its image cannot stand for it.
    EXPECT_EQ(lookup(tex_addr, 32, 32, pica_tex_rgb565, 1, &v), 1);
    // An image cannot be sampled while it is being rendered to, so the lookup that succeeded above
    // now asks for the batch to end first.
    pica_vk_colour_target = t;
    EXPECT_EQ(lookup(tex_addr, 32, 32, pica_tex_rgba8, 1, &v), 1);
    pica_vk_end_batch();
}

TEST_F(PicaVkTextures, UnitsBindViewsDummiesAndSharedSamplers) {
    put(tex_addr, random_bytes(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, 2), 3));
    // A register file of the test's own, indexed by register number; everything not set below is
    // zero.
    std::vector<u32> regs(0x300);
    regs[0x080] = 3;                 // units 0 and 1
    // The address register counts in units of 8 bytes, hence the shift: 0x20100000 becomes
    // 0x04020000.
    regs[0x085] = 0x20100000u >> 3;  // FCRAM physical: guest 0x14100000
    regs[0x082] = 16u << 16 | 16;
    regs[0x084] = 3u << 16;  // largest level 3: 2 levels (16, 8)
    regs[0x083] = 6 | 2u << 8 | 2u << 12;
    regs[0x095] = 0x1F000000u >> 3;  // not a guest address: the dummy
    regs[0x092] = 16u << 16 | 16;
    regs[0x093] = regs[0x083];
    regs[0x094] = 3u << 16;
    // Unit 2 gets a valid address and size but its enable bit is off (3 sets bits 0 and 1), so it
    // shows that a disabled unit is not looked up.
    regs[0x09D] = regs[0x085];  // unit 2 disabled
    regs[0x09A] = regs[0x082];
    PicaVkUnitBinding b[3];
    bool sampled = false;
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    EXPECT_FALSE(sampled);
    // One entry for three units: the bad address and the disabled unit must not create any.
    ASSERT_EQ(pica_vk_textures.size(), 1u);
    EXPECT_EQ(pica_vk_textures[0].levels, 2);
    EXPECT_EQ(b[0].view, pica_vk_textures[0].image.view);
    EXPECT_EQ(b[1].view, pica_vk_dummy_image.view);
    EXPECT_EQ(b[2].view, pica_vk_dummy_image.view);
    // Dummy units need a sampler and a layout as well, since the descriptors of all three units
    // are filled whether or not the draw uses them.
    for (const PicaVkUnitBinding& u : b) {
        EXPECT_TRUE(u.sampler);
        EXPECT_EQ(u.layout, u32(VK_IMAGE_LAYOUT_GENERAL));
    }
    EXPECT_EQ(b[0].sampler, b[1].sampler);  // the same key, one sampler
    // Unit 2's parameter register was left at zero, which gives nearest filtering and another wrap
    // mode, so its key and its sampler differ.
    EXPECT_NE(b[0].sampler, b[2].sampler);
    pica_vk_end_batch();
}

// The units keep their answers; each change that can alter one is seen.
TEST_F(PicaVkTextures, AUnitsKeptAnswerFollowsGuestWritesTargetsAndRegisters) {
    constexpr u32 w = 16, h = 16;
    const u64 n = pica_vk_tex_bytes(w, h, pica_tex_rgba8, 1);
    u8* guest = put(tex_addr, random_bytes(n, 31));
    // A second texture of the same size and format, so that later only the address register has to
    // change to reach it.
    put(tex_addr + 0x1000, random_bytes(n, 32));
    std::vector<u32> regs(0x300);
    regs[0x080] = 1;  // unit 0; units 1 and 2 disabled
    regs[0x085] = 0x20100000u >> 3;
    regs[0x082] = w << 16 | h;
    regs[0x083] = 6;  // linear
    PicaVkUnitBinding b[3], first[3];
    bool sampled = false;
    // This call fills the kept answers. Everything below changes one input at a time and checks
    // that the next call does not return a stale one.
    ASSERT_EQ(pica_vk_texture_units(regs.data(), first, &sampled), 0);
    ASSERT_EQ(pica_vk_textures.size(), 1u);
    EXPECT_EQ(first[0].view, pica_vk_textures[0].image.view);
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    // A guest write: not looked at in the same submission (as the cache
    // does), seen at the next one.
    std::memset(guest, 0x33, n);
    guest_mem_mark_written(tex_addr, tex_addr + u32(n));
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    EXPECT_EQ(b[0].view, first[0].view);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads);
    pica_vk_end_batch();
    // The registers are the same as before; the new submission is what makes the unit look at
    // guest memory again.
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    EXPECT_EQ(b[0].view, pica_vk_textures[0].image.view);
    pica_vk_end_batch();
    EXPECT_EQ(read_image(pica_vk_textures[0].image.image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              std::vector<u8>(size_t(n), 0x33));
    // Disabled units: the dummy and their sampler, batch after batch.
    EXPECT_EQ(b[1].view, pica_vk_dummy_image.view);
    EXPECT_EQ(b[2].sampler, first[2].sampler);
    // A changed register: another texture, another sampler; back again.
    regs[0x085] = (0x20100000u + 0x1000) >> 3;
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    ASSERT_EQ(pica_vk_textures.size(), 2u);
    EXPECT_EQ(b[0].view, pica_vk_textures[1].image.view);
    // The sampler depends on the parameters and not on the address, so switching textures keeps
    // it. The next change is the reverse: the view stays and the sampler differs.
    EXPECT_EQ(b[0].sampler, first[0].sampler);
    regs[0x083] = 0;  // nearest
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    EXPECT_EQ(b[0].view, pica_vk_textures[1].image.view);
    EXPECT_NE(b[0].sampler, first[0].sampler);
    regs[0x085] = 0x20100000u >> 3;
    regs[0x083] = 6;
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    EXPECT_EQ(b[0].view, pica_vk_textures[0].image.view);
    EXPECT_EQ(b[0].sampler, first[0].sampler);
    // Rendered to: a target over the texture, first drawn in this batch
    // after the answer was kept, is sampled in place; while it is the
    // colour target the unit needs a new batch.
    PicaVkTarget* t = pica_vk_get_target(tex_addr, w, h, 0, false);
    ASSERT_TRUE(t);
    // A target that exists but has not been drawn in this batch has nothing newer than guest
    // memory, so the cached texture still serves.
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    EXPECT_FALSE(sampled);
    EXPECT_EQ(b[0].view, pica_vk_textures[0].image.view);
    // Goes through the renderer's own call rather than setting the batch number by hand, because
    // the kept answer has to notice the draw although no register changed.
    pica_vk_target_drawn(t);
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    EXPECT_TRUE(sampled);
    EXPECT_EQ(b[0].view, t->view);
    // Cleared by hand so that a true afterwards must come from the call: a kept answer has to
    // report the target as well as return its view.
    sampled = false;
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);  // kept: still told
    EXPECT_TRUE(sampled);
    pica_vk_colour_target = t;
    EXPECT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 1);
    // The target is released before the batch ends, so the end does not see it as the one being
    // drawn to.
    pica_vk_colour_target = nullptr;
    pica_vk_end_batch();
}

// A fake pack: one replacement of 64 x 32 for every texture.
struct FakePack {
    // What take() answers: 1 when the replacement is ready, 0 when it is not ready yet, -1 when
    // the pack no longer has it.
    static inline int answer = 1;
    static inline int touched = 0;
    static inline std::vector<u8> pixels;
    static bool active() { return true; }
    // Every texture gets the same id, and none is pending. The id must not be 0, which in an entry
    // means that there is no replacement.
    static TexpackId lookup(const u8*, u32, u32, u32, u64, int* pending) {
        *pending = 0;
        return 0x1234;
    }
    // Offers plain pixels and no prepared GPU image, so the renderer has to stage the pixels
    // itself.
    static int take(TexpackId, bool, void** gpu, const u8** rgba, u32* w, u32* h) {
        *gpu = nullptr;
        *rgba = pixels.data();
        *w = 64;
        *h = 32;
        return answer;
    }
    static void touch(TexpackId) { touched++; }
};
// The functions are matched to the hook table by position alone, so their order here has to follow
// the table's fields.
const PicaTexpackCalls fake_pack = {FakePack::active, FakePack::lookup, FakePack::take, FakePack::touch};

TEST_F(PicaVkTextures, ReplacementLevelsFromAFakePack) {
    FakePack::pixels = random_bytes(64 * 32 * 4, 9);
    FakePack::touched = 0;
    pica_vk_textures_set_texpack(&fake_pack);
    put(tex_addr, random_bytes(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, 1), 4));
    PicaVkTexView v;
    // Not ready: the decoded texture serves.
    FakePack::answer = 0;
    // The entry keeps the pack's id while it shows the decoded texture, which lets the next lookup
    // ask again without any guest write.
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
    EXPECT_FALSE(v.replaced);
    EXPECT_EQ(v.view, pica_vk_textures[0].image.view);
    // Ready: 64 x 32 for 16 x 16 is k = 1 and two levels.
    FakePack::answer = 1;
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
    EXPECT_TRUE(v.replaced);
    // The replacement is 4 times as wide but only 2 times as high. The smaller ratio decides, and
    // the log2 of 2 is 1.
    EXPECT_EQ(v.extra_levels, 1);
    TextureEntry& e = pica_vk_textures[0];
    EXPECT_EQ(v.view, e.rep.view);
    EXPECT_EQ(e.rep_levels, 2u);
    // The lookup that found the replacement not ready did not count as a use; the one that showed
    // it did.
    EXPECT_EQ(FakePack::touched, 1);
    pica_vk_end_batch();
    EXPECT_EQ(read_image(e.rep.image, 64, 32, VK_IMAGE_ASPECT_COLOR_BIT, 4), FakePack::pixels);
    // A texture of three levels: up to k + 3 levels while both sides last.
    put(tex_addr + 0x10000, random_bytes(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, 3), 5));
    ASSERT_EQ(lookup(tex_addr + 0x10000, 16, 16, pica_tex_rgba8, 3, &v), 0);
    ASSERT_TRUE(v.replaced);
    EXPECT_EQ(pica_vk_textures[1].rep_levels, 4u);  // 64x32, 32x16, 16x8, 8x4
    // The pack no longer has it: given up.
    FakePack::answer = -1;
    // A new address is needed here, since the earlier entries already hold their replacement
    // images and would not have to take one.
    put(tex_addr + 0x20000, random_bytes(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, 1), 6));
    ASSERT_EQ(lookup(tex_addr + 0x20000, 16, 16, pica_tex_rgba8, 1, &v), 0);
    EXPECT_FALSE(v.replaced);
    EXPECT_EQ(pica_vk_textures[2].texpack_id, 0u);
    pica_vk_end_batch();
}

// Out of device memory on every image after the first `room`.
struct FakeMemory {
    // How many textures in the cache may have an image at the same time.
    static inline int room = 0;
    // Counts the images alive in the cache instead of the calls made, so freeing an entry really
    // makes room and the retry can succeed. When there is room it creates a real image, with
    // copies in both directions allowed so that the test can read it back.
    static VkResult make(PicaVkImage* out, u32 w, u32 h, u32 levels) {
        if (room <= 0) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        int live = 0;
        for (const TextureEntry& e : pica_vk_textures) live += e.image.image != VK_NULL_HANDLE;
        if (live >= room) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        return pica_vk_create_image(
                   out, w, h, levels, VK_FORMAT_R8G8B8A8_UNORM,
                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                   VK_IMAGE_ASPECT_COLOR_BIT) == 0
                   ? VK_SUCCESS
                   : VK_ERROR_INITIALIZATION_FAILED;
    }
};

TEST_F(PicaVkTextures, OutOfMemoryFreesUnusedEntriesAndRetriesOnce) {
    pica_vk_textures_set_image_maker(FakeMemory::make);
    // Room for exactly the two textures below, so the third has to push one out.
    FakeMemory::room = 2;
    PicaVkTexView v;
    for (u32 i = 0; i < 2; i++) {
        put(tex_addr + i * 0x1000, random_bytes(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, 1), i));
        ASSERT_EQ(lookup(tex_addr + i * 0x1000, 16, 16, pica_tex_rgba8, 1, &v), 0);
    }
    pica_vk_end_batch();
    // Entry 1 is used again in the new batch; entry 0 is the one to go.
    ASSERT_EQ(lookup(tex_addr + 0x1000, 16, 16, pica_tex_rgba8, 1, &v), 0);
    put(tex_addr + 0x2000, random_bytes(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, 1), 2));
    testing::internal::CaptureStderr();
    // Its batch still pending: nothing may be freed, the texture is unavailable.
    EXPECT_EQ(lookup(tex_addr + 0x2000, 16, 16, pica_tex_rgba8, 1, &v), 1);
    std::string out = testing::internal::GetCapturedStderr();
    // Entry 1 is in use by the open batch and entry 0 by one not yet known to be finished, so
    // neither may be destroyed while the GPU could still read it.
    EXPECT_NE(out.find(": 0 unused textures freed"), std::string::npos) << out;
    pica_vk_end_batch();
    // Once the GPU is idle no entry is held by a batch any more, and the age of the last use
    // decides which one goes.
    pica_vk_wait_idle();
    testing::internal::CaptureStderr();
    // The first attempt fails, entry 0 is freed, and the second attempt succeeds within this same
    // lookup. One line of output shows that it was tried again once and not in a loop.
    ASSERT_EQ(lookup(tex_addr + 0x2000, 16, 16, pica_tex_rgba8, 1, &v), 0);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("pica_vk: out of GPU memory for texture 14102000 16x16: "), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    TextureEntry* e0 = entry(tex_addr, pica_tex_rgba8, 1);
    TextureEntry* e1 = entry(tex_addr + 0x1000, pica_tex_rgba8, 1);
    ASSERT_TRUE(e0 && e1);
    // The entry itself stays in the table and loses just its image, so a later lookup finds it
    // again.
    EXPECT_FALSE(e0->image.image);  // the least recently used
    EXPECT_TRUE(e1->image.image);
    pica_vk_end_batch();
    TextureEntry* e2 = entry(tex_addr + 0x2000, pica_tex_rgba8, 1);
    EXPECT_EQ(read_image(e2->image.image, 16, 16, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              decoded(tex_addr + 0x2000, pica_tex_rgba8, 16, 16));
    // The freed entry uploads again at its next use (making room in turn).
    pica_vk_wait_idle();
    // The guest bytes have not changed since entry 0 was uploaded, so the missing image alone must
    // cause the upload. Entries 1 and 2 fill the room of two, so one of them has to give way.
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
    EXPECT_TRUE(entry(tex_addr, pica_tex_rgba8, 1)->image.image);
    pica_vk_end_batch();
}

TEST_F(PicaVkTextures, OutsideGuestMemoryGivesTheDummy) {
    PicaVkTexView v;
    testing::internal::CaptureStderr();
    // 16384 bytes from this address run past the end of the 32-bit address space, where a sum in
    // 32 bits would wrap to 0x3F00 and look like a low address. The answer is still 0, so the draw
    // goes on with the dummy.
    EXPECT_EQ(pica_vk_texture_lookup(0xFFFFFF00u, 64, 64, 0, 1, 64 * 64 * 4, &v), 0);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v.view, pica_vk_dummy_image.view);
    EXPECT_NE(out.find("pica_vk: texture ffffff00 64x64 fmt 0 (16384 bytes) lies outside guest memory"),
              std::string::npos)
        << out;
    EXPECT_TRUE(pica_vk_textures.empty());
    pica_vk_end_batch();
}

}  // namespace

namespace {

// A fake pack whose replacement the workers already made into a GPU image.
struct PreparedPack {
    static inline std::vector<u8> pixels;
    static bool active() { return true; }
    static TexpackId lookup(const u8*, u32, u32, u32, u64, int* pending) {
        *pending = 0;
        return 0x99;
    }
    // Expects to be asked for a GPU image, as an ordinary texture should be. With no pixels
    // offered, the prepared image is the only source. Each call makes a new record and keeps no
    // pointer to it.
    static int take(TexpackId, bool want_gpu, void** gpu, const u8** rgba, u32* w, u32* h) {
        EXPECT_TRUE(want_gpu);
        *gpu = pica_vk_texpack_prepare(pixels.data(), 128, 128);
        *rgba = nullptr;
        *w = 128;
        *h = 128;
        return 1;
    }
    static void touch(TexpackId) {}
};
const PicaTexpackCalls prepared_pack = {PreparedPack::active, PreparedPack::lookup, PreparedPack::take,
                                        PreparedPack::touch};

TEST_F(PicaVkTextures, APreparedReplacementIsCopiedAndBlitted) {
    PreparedPack::pixels = random_bytes(128 * 128 * 4, 11);
    pica_vk_textures_set_texpack(&prepared_pack);
    put(tex_addr, random_bytes(pica_vk_tex_bytes(32, 32, pica_tex_rgba4, 1), 12));
    PicaVkTexView v;
    testing::internal::CaptureStderr();
    plat::env_set("VXN_TEXPACK_TRACE", "1");
    // The result is kept and asserted only after the variable is unset and the capture closed, so
    // a failure cannot leave either behind for later tests.
    const int r = lookup(tex_addr, 32, 32, pica_tex_rgba4, 1, &v);
    plat::env_unset("VXN_TEXPACK_TRACE");
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(v.replaced);
    EXPECT_EQ(v.extra_levels, 2);  // 4 times the size
    const TextureEntry& e = pica_vk_textures[0];
    // The guest texture has one level, so the chain is 128, 64 and 32, ending at the guest size,
    // though the prepared record goes on down to 1 x 1.
    EXPECT_EQ(e.rep_levels, 3u);  // k + 1, below the record's 8
    EXPECT_NE(out.find("texpack: 14100000 32x32 fmt 4 levels 1 -> 128x128 (3 levels, prepared) key 0000000000000099"),
              std::string::npos)
        << out;
    pica_vk_end_batch();
    EXPECT_EQ(read_image(e.rep.image, 128, 128, VK_IMAGE_ASPECT_COLOR_BIT, 4), PreparedPack::pixels);
    // Each further level is the linear blit of the one above: within one of
    // the 2x2 mean.
    const std::vector<u8> l1 = read_image(e.rep.image, 64, 64, VK_IMAGE_ASPECT_COLOR_BIT, 4, 1);
    const std::vector<u8>& l0 = PreparedPack::pixels;
    int worst = 0;
    for (u32 y = 0; y < 64; y++)
        for (u32 x = 0; x < 64; x++)
            for (u32 c = 0; c < 4; c++) {
                auto at = [&](u32 xx, u32 yy) { return int(l0[(yy * 128 + xx) * 4 + c]); };
                // The mean of the four texels, with 2 added to round to nearest. A linear blit at
                // exactly half size samples midway between them, and its own rounding may differ
                // by one.
                const int mean =
                    (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) / 4;
                worst = std::max(worst, std::abs(mean - int(l1[(y * 64 + x) * 4 + c])));
            }
    EXPECT_LE(worst, 1);
}

TEST_F(PicaVkTextures, DumpsDecodedTexturesAsPamFilesBottomRowLast) {
    // A list of hexadecimal addresses separated by spaces. The first matches no texture here, so
    // the second entry of the list has to be honoured too.
    plat::env_set("VXN_VK_DUMPTEX", "00000000 14100000");
    const auto bytes = random_bytes(pica_vk_tex_bytes(8, 8, pica_tex_rgba8, 1), 13);
    put(tex_addr, bytes);
    // The same bytes at an address not listed: the dump has to choose by address and not by
    // content.
    put(tex_addr + 0x1000, bytes);
    PicaVkTexView v;
    ASSERT_EQ(lookup(tex_addr, 8, 8, pica_tex_rgba8, 1, &v), 0);
    ASSERT_EQ(lookup(tex_addr + 0x1000, 8, 8, pica_tex_rgba8, 1, &v), 0);  // not listed
    plat::env_unset("VXN_VK_DUMPTEX");
    pica_vk_end_batch();
    std::vector<std::string> names;
    // The working folder belongs to this test and starts empty, so whatever is in it was written
    // by the dump.
    for (const auto& f : std::filesystem::directory_iterator(".")) names.push_back(f.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("tex_14100000_00_", 0), 0u) << names[0];
    EXPECT_EQ(names[0].substr(names[0].size() - 6), "_0.pam");
    std::ifstream f(names[0], std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string header = "P7\nWIDTH 8\nHEIGHT 8\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    ASSERT_EQ(file.size(), header.size() + 8 * 8 * 4);
    EXPECT_EQ(file.substr(0, header.size()), header);
    const std::vector<u8> texels = decoded(tex_addr, pica_tex_rgba8, 8, 8);
    // Each row is 8 x 4 = 32 bytes. Row y of the file is row 7 - y of the decoder's output, so the
    // file is the decoded picture turned upside down.
    for (u32 y = 0; y < 8; y++)
        EXPECT_EQ(std::memcmp(file.data() + header.size() + y * 32, texels.data() + (7 - y) * 32, 32), 0) << y;
}

TEST_F(PicaVkTextures, DumpingEverythingStopsAfter400Files) {
    plat::env_set("VXN_VK_DUMPTEX", "all");
    PicaVkTexView v;
    // Two more textures than the limit. Their lookups must still succeed; only the writing of
    // files stops.
    for (u32 i = 0; i < 402; i++) {
        const u32 addr = tex_addr + i * 0x100;
        put(addr, random_bytes(pica_vk_tex_bytes(8, 8, pica_tex_a8, 1), i));
        ASSERT_EQ(lookup(addr, 8, 8, pica_tex_a8, 1, &v), 0);
        if (i % 100 == 99) pica_vk_end_batch();  // the staging ring's room
    }
    plat::env_unset("VXN_VK_DUMPTEX");
    pica_vk_end_batch();
    u32 files = 0;
    for (const auto& f : std::filesystem::directory_iterator(".")) files += f.path().extension() == ".pam";
    EXPECT_EQ(files, 400u);
}

TEST_F(PicaVkTextures, DebugLinesNameTheTargetsOverTheTexture) {
    put(tex_addr, random_bytes(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, 1), 14));
    plat::env_set("VXN_VK_TEXDBG", "14100000");
    plat::env_set("VXN_TEX_TRACE", "1");
    pica_vk_begin_batch();
    // Lies 0x200 bytes into the texture's 1024, so it overlaps without matching. As it was not
    // drawn in this batch it does not make the texture unavailable, but the debug lines must name
    // it.
    PicaVkTarget* over = pica_vk_get_target(tex_addr + 0x200, 8, 8, 2, false);
    PicaVkTarget* into = pica_vk_get_target(0x14200000, 32, 32, 0, false);
    ASSERT_TRUE(over && into);
    // The trace line begins with the target being drawn into, so one is set, at an address away
    // from the texture.
    pica_vk_colour_target = into;
    std::vector<u32> regs(0x300);
    regs[0x080] = 1;
    regs[0x085] = 0x20100000u >> 3;
    regs[0x082] = 16u << 16 | 16;
    PicaVkUnitBinding b[3];
    bool sampled = false;
    testing::internal::CaptureStderr();
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);  // the same combination: traced once
    const std::string out = testing::internal::GetCapturedStderr();
    plat::env_unset("VXN_VK_TEXDBG");
    plat::env_unset("VXN_TEX_TRACE");
    char want[200];
    // The batch and submission numbers depend on what the start-up did, so the expected text is
    // built from the current counters.
    std::snprintf(want, sizeof want,
                  "vk tex 14100000 16x16 fmt 0 list %u batch %u: [surf 14100200 8x8 fmt 2 depth 0 dirty_batch %u]\n",
                  pica_vk_batch.submissions, pica_vk_batch.number, over->drawn_batch);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    std::snprintf(want, sizeof want,
                  "textrace: into 14200000 32x32: tex 14100000 16x16 fmt 0 levels 1 [target 14100200 8x8 fmt 2 depth 0 "
                  "dirty %u/%u]\n",
                  over->drawn_batch, pica_vk_batch.number);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    size_t traces = 0;
    // Moves on one character after each match to count every trace line. Two equal unit calls were
    // made, and the combination may be traced only once.
    for (size_t at = out.find("textrace:"); at != std::string::npos; at = out.find("textrace:", at + 1)) traces++;
    EXPECT_EQ(traces, 1u);
    pica_vk_end_batch();
}

}  // namespace

namespace {

// The presentation extras over the uploads: a button texture is one whose
// first guest byte is 0xB7, a tunic one whose first byte is 0x7C. The
// button drawing writes its generation into every texel's red, the font's
// fill sets green, the tint writes the colour key into blue.
struct FakeExtras {
    // The style generation of the button drawing, and the tint's colour key, where 0 means the
    // texture keeps its own colour.
    static inline i32 gen = 1, key = 0;
    // Every working call adds its name and sizes here, so a test can check the order of the steps
    // as well as that they happened.
    static inline std::string log;
    static inline std::vector<std::array<i32, 4>> cells;  // x, y, w, h written at a redraw
    static inline u8 cell_value = 0x40;

    static void reset() {
        gen = 1;
        key = 0;
        log.clear();
        cells.clear();
    }
    static i32 recognise(const u8* b, u32, u32, u32) { return b[0] == 0xB7 ? 5 : 0; }
    static i32 generation(i32 id) { return id == 5 ? gen : -1; }
    // Red becomes 0xE0 plus the generation, so the texels themselves tell which style was drawn
    // last: 0xE1 for the first, 0xE2 for the second.
    static void draw(i32 id, u8* p, u32 w, u32 h) {
        log += "draw " + std::to_string(id) + " " + std::to_string(w) + "x" + std::to_string(h) + "; ";
        for (size_t i = 0; i < size_t(w) * h; i++) p[i * 4] = u8(0xE0 + gen);
    }
    // Green is inverted from the replacement's rather than set to a constant, so a fill that ran
    // twice or read the wrong source would show. The guest bytes are checked for the button marker
    // to see that the right texture's bytes were passed.
    static void fill(i32 id, const u8* guest, u32 w, u32 h, const u8* rep, u8* out, u32 rw, u32 rh) {
        log += "fill " + std::to_string(id) + " " + std::to_string(w) + "x" + std::to_string(h) + " -> " +
               std::to_string(rw) + "x" + std::to_string(rh) + (guest[0] == 0xB7 ? "" : " (not its bytes)") + "; ";
        for (size_t i = 0; i < size_t(rw) * rh; i++) out[i * 4 + 1] = u8(rep[i * 4 + 1] ^ 0xFF);
    }
    // Hands each cell to the renderer's write callback and returns how many there were. Negative
    // sizes count as 0 for the buffer, because some tests pass cells that the renderer is meant to
    // refuse.
    static i32 font_cells(i32 id, u32 w, u32 h, PicaVkFontCellFn write, void* ctx) {
        log += "cells " + std::to_string(id) + " " + std::to_string(w) + "x" + std::to_string(h) + "; ";
        for (const auto& c : cells) {
            std::vector<u8> px(size_t(std::max(c[2], 0)) * std::max(c[3], 0) * 4, cell_value);
            write(ctx, c[0], c[1], c[2], c[3], px.data());
        }
        return i32(cells.size());
    }
    static i32 identify(const u8* b, u32, u32, u32) { return b[0] == 0x7C ? 3 : 0; }
    static i32 color_key(i32 code) { return code == 3 ? key : 0; }
    // The address, w and h are the guest texture's, while ow and oh are the size of the picture
    // being tinted, which may be a lower level or a replacement. The copy allows for in and out
    // being the same buffer.
    static void tint(i32 code, u32 addr, u32 w, u32 h, u32, const u8* in, u8* out, u32 ow, u32 oh) {
        char line[80];
        std::snprintf(line, sizeof line, "tint %d %08x %ux%u at %ux%u; ", code, addr, w, h, ow, oh);
        log += line;
        for (size_t i = 0; i < size_t(ow) * oh; i++) {
            std::memmove(out + i * 4, in + i * 4, 4);
            out[i * 4 + 2] = u8(key);
        }
    }
    static void worn(i32 code, u32 h) { log += "worn " + std::to_string(code) + " " + std::to_string(h) + "; "; }
};
const PicaVkExtrasCalls fake_extras = {FakeExtras::recognise, FakeExtras::generation, FakeExtras::draw,
                                       FakeExtras::fill,      FakeExtras::font_cells, FakeExtras::identify,
                                       FakeExtras::color_key, FakeExtras::tint,       FakeExtras::worn};

// A pack that has a 64 x 64 replacement ready as pixels (asserting that the
// renderer asks for pixels, not an image, where the extras need them).
struct PixelPack {
    static inline std::vector<u8> pixels;
    // What the renderer should ask for. A prepared image cannot be drawn on by the extras, so
    // buttons and tinted tunics have to ask for pixels.
    static inline bool expect_gpu = false;
    static inline int takes = 0;
    static bool active() { return true; }
    static TexpackId lookup(const u8*, u32, u32, u32, u64, int* pending) {
        *pending = 0;
        return 0x77;
    }
    static int take(TexpackId, bool want_gpu, void** gpu, const u8** rgba, u32* w, u32* h) {
        EXPECT_EQ(want_gpu, expect_gpu);
        takes++;
        *gpu = nullptr;
        *rgba = pixels.data();
        *w = *h = 64;
        return 1;
    }
    static void touch(TexpackId) {}
};
const PicaTexpackCalls pixel_pack = {PixelPack::active, PixelPack::lookup, PixelPack::take, PixelPack::touch};

class PicaVkTextureHooks : public PicaVkTextures {
protected:
    // The fakes keep their state in static members, which last from one test to the next, so all
    // of it is set again here.
    void SetUp() override {
        PicaVkTextures::SetUp();
        if (IsSkipped()) return;
        FakeExtras::reset();
        pica_vk_set_extras_calls(fake_extras);
        PixelPack::pixels = random_bytes(64 * 64 * 4, 21);
        PixelPack::expect_gpu = false;
        PixelPack::takes = 0;
    }
    // A 16 x 16 RGBA8 texture of `levels` whose first byte is `marker`.
    void put_marked(u32 addr, u8 marker, u32 levels, u32 seed) {
        std::vector<u8> b = random_bytes(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, levels), seed);
        b[0] = marker;
        put(addr, b);
    }
    // Builds an expected picture from a copy of the texels with one channel replaced: 0 red, 1
    // green, 2 blue.
    std::vector<u8> with(std::vector<u8> texels, u32 channel, u8 value) {
        for (size_t i = channel; i < texels.size(); i += 4) texels[i] = value;
        return texels;
    }
    void rewrite(u32 addr, u32 levels) {
        const u32 n = u32(pica_vk_tex_bytes(16, 16, pica_tex_rgba8, levels));
        u8* p = guest_mem_range(addr, n);
        p[n - 1] ^= 1;
        guest_mem_mark_written(addr, addr + n);
    }
};

TEST_F(PicaVkTextureHooks, ButtonTexturesAreRedrawnAtLevelZeroOnly) {
    put_marked(tex_addr, 0xB7, 2, 1);
    put_marked(tex_addr + 0x1000, 0x00, 1, 2);  // not a button
    PicaVkTexView v;
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 2, &v), 0);
    ASSERT_EQ(lookup(tex_addr + 0x1000, 16, 16, pica_tex_rgba8, 1, &v), 0);
    // One call in all: level 1 of the button texture and the whole of the other texture were left
    // alone.
    EXPECT_EQ(FakeExtras::log, "draw 5 16x16; ");
    pica_vk_end_batch();
    TextureEntry* e = entry(tex_addr, pica_tex_rgba8, 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->button_id, 5);
    EXPECT_EQ(e->button_generation, 1);
    EXPECT_EQ(read_image(e->image.image, 16, 16, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              with(decoded(tex_addr, pica_tex_rgba8, 16, 16), 0, 0xE1));
    EXPECT_EQ(read_image(e->image.image, 8, 8, VK_IMAGE_ASPECT_COLOR_BIT, 4, 1),
              decoded(tex_addr + 16 * 16 * 4, pica_tex_rgba8, 8, 8));
    EXPECT_EQ(entry(tex_addr + 0x1000, pica_tex_rgba8, 1)->button_id, 0);
    // The style changed: without a replacement the texture is uploaded again
    // and drawn in the new style.
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    FakeExtras::gen = 2;
    // The guest bytes are unchanged, so the newer generation is the sole reason for this upload.
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 2, &v), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    EXPECT_EQ(e->button_generation, 2);
    pica_vk_end_batch();
    EXPECT_EQ(read_image(e->image.image, 16, 16, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              with(decoded(tex_addr, pica_tex_rgba8, 16, 16), 0, 0xE2));
    // Same style: nothing more.
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 2, &v), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    pica_vk_end_batch();
}

TEST_F(PicaVkTextureHooks, AButtonTexturesUnitIsLookedUpAtEveryDraw) {
    put_marked(tex_addr, 0xB7, 1, 1);
    std::vector<u32> regs(0x300);
    regs[0x080] = 1;
    regs[0x085] = 0x20100000u >> 3;
    regs[0x082] = 16u << 16 | 16;
    PicaVkUnitBinding b[3];
    bool sampled = false;
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);  // the same draw again: no upload
    // Counted after two equal calls, so the one upload expected next can come only from the style
    // change.
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    // The style changed within the batch: the next draw's unit sees it.
    FakeExtras::gen = 2;
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    pica_vk_end_batch();
}

TEST_F(PicaVkTextureHooks, TunicTexturesAreTintedAtEveryLevelAndFollowTheirKey) {
    put_marked(tex_addr, 0x7C, 2, 3);
    FakeExtras::key = 0x55;
    PicaVkTexView v;
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 2, &v), 0);
    // One tint for each level, then the note that the tunic is worn. The second call still gives
    // the texture's own address and size, with only the output at 8 x 8.
    EXPECT_EQ(FakeExtras::log, "tint 3 14100000 16x16 at 16x16; tint 3 14100000 16x16 at 8x8; worn 3 16; ");
    TextureEntry* e = entry(tex_addr, pica_tex_rgba8, 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tunic_code, 3);
    EXPECT_EQ(e->tunic_key, 0x55);
    EXPECT_EQ(e->tinted, 1);
    pica_vk_end_batch();
    EXPECT_EQ(read_image(e->image.image, 16, 16, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              with(decoded(tex_addr, pica_tex_rgba8, 16, 16), 2, 0x55));
    EXPECT_EQ(read_image(e->image.image, 8, 8, VK_IMAGE_ASPECT_COLOR_BIT, 4, 1),
              with(decoded(tex_addr + 16 * 16 * 4, pica_tex_rgba8, 8, 8), 2, 0x55));
    // Each use notes the worn tunic; the same key uploads nothing.
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    FakeExtras::log.clear();
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 2, &v), 0);
    EXPECT_EQ(FakeExtras::log, "worn 3 16; ");
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads);
    pica_vk_end_batch();
    // The player chose the game's own colour: uploaded again untinted, but
    // it stays a tinted texture.
    FakeExtras::key = 0;
    FakeExtras::log.clear();
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 2, &v), 0);
    EXPECT_EQ(FakeExtras::log, "worn 3 16; ");
    // The tint is written into the image's texels, so taking it off needs a new upload from guest
    // memory; no tint call appears in the log.
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    EXPECT_EQ(e->tunic_key, 0);
    EXPECT_EQ(e->tinted, 1);
    pica_vk_end_batch();
    EXPECT_EQ(read_image(e->image.image, 16, 16, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              decoded(tex_addr, pica_tex_rgba8, 16, 16));
}

TEST_F(PicaVkTextureHooks, ReplacementsOfButtonsAndTintedTunicsAreWorkedOnAsPixels) {
    pica_vk_textures_set_texpack(&pixel_pack);
    put_marked(tex_addr, 0xB7, 1, 4);
    put_marked(tex_addr + 0x1000, 0x7C, 1, 5);
    put_marked(tex_addr + 0x2000, 0x00, 1, 6);
    FakeExtras::key = 0x33;
    PicaVkTexView v;
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
    ASSERT_TRUE(v.replaced);
    EXPECT_EQ(v.extra_levels, 2);
    // The decoded texture is drawn first. The replacement is then filled from the guest bytes and
    // the pack's pixels, and the button is drawn over it last, since a fill after the drawing
    // would work on the finished button.
    EXPECT_EQ(FakeExtras::log, "draw 5 16x16; fill 5 16x16 -> 64x64; draw 5 64x64; ");
    FakeExtras::log.clear();
    ASSERT_EQ(lookup(tex_addr + 0x1000, 16, 16, pica_tex_rgba8, 1, &v), 0);
    ASSERT_TRUE(v.replaced);
    EXPECT_EQ(FakeExtras::log, "tint 3 14101000 16x16 at 16x16; tint 3 14101000 16x16 at 64x64; worn 3 16; ");
    // Any other texture may take a prepared image.
    PixelPack::expect_gpu = true;
    ASSERT_EQ(lookup(tex_addr + 0x2000, 16, 16, pica_tex_rgba8, 1, &v), 0);
    EXPECT_TRUE(v.replaced);
    // One take for each of the three textures. The first two asked for pixels and the third for an
    // image, which the fake checks on every call.
    EXPECT_EQ(PixelPack::takes, 3);
    pica_vk_end_batch();
    // The expected button: red from the drawing of generation 1, green inverted by the fill, blue
    // and alpha as the pack had them.
    std::vector<u8> button = PixelPack::pixels;
    for (size_t i = 0; i < button.size(); i += 4) {
        button[i] = 0xE1;
        button[i + 1] ^= 0xFF;
    }
    EXPECT_EQ(read_image(entry(tex_addr, pica_tex_rgba8, 1)->rep.image, 64, 64, VK_IMAGE_ASPECT_COLOR_BIT, 4), button);
    EXPECT_EQ(read_image(entry(tex_addr + 0x1000, pica_tex_rgba8, 1)->rep.image, 64, 64, VK_IMAGE_ASPECT_COLOR_BIT, 4),
              with(PixelPack::pixels, 2, 0x33));
    // The pack's own pixels are left as they were.
    EXPECT_EQ(PixelPack::pixels, random_bytes(64 * 64 * 4, 21));
}

TEST_F(PicaVkTextureHooks, AFontsCellsAreDrawnAgainInPlace) {
    pica_vk_textures_set_texpack(&pixel_pack);
    put_marked(tex_addr, 0xB7, 1, 7);
    PicaVkTexView v;
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
    TextureEntry* e = entry(tex_addr, pica_tex_rgba8, 1);
    ASSERT_TRUE(e && e->rep.image);
    ASSERT_EQ(e->rep_levels, 3u);  // 64, 32, 16
    pica_vk_end_batch();
    // Both levels are saved before the redraw, so the comparisons below can show that the texels
    // outside the cells did not change.
    const std::vector<u8> rep0 = read_image(e->rep.image, 64, 64, VK_IMAGE_ASPECT_COLOR_BIT, 4);
    const std::vector<u8> rep1 = read_image(e->rep.image, 32, 32, VK_IMAGE_ASPECT_COLOR_BIT, 4, 1);
    const VkImage rep_image = e->rep.image;
    const u64 uploads = pica_vk_stats.texture_uploads.load();
    FakeExtras::gen = 2;
    // Cells are given in the replacement's pixels. Their corners and sizes are multiples of 8, so
    // they halve exactly: the first is (8, 8, 16, 16) at level 0, (4, 4, 8, 8) at level 1 and (2,
    // 2, 4, 4) at level 2.
    FakeExtras::cells = {{8, 8, 16, 16}, {40, 0, 24, 8}};
    FakeExtras::log.clear();
    testing::internal::CaptureStderr();
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "pica_vk: the font's button cells drawn again in place (64x64, 3 levels)\n");
    // No draw and no fill, and below no upload and the same image: the rest of the replacement was
    // not worked on again.
    EXPECT_EQ(FakeExtras::log, "cells 5 64x64; ");
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads);
    EXPECT_EQ(e->rep.image, rep_image);
    EXPECT_EQ(e->button_generation, 2);
    EXPECT_EQ(v.view, e->rep.view);
    pica_vk_end_batch();
    // Level 0: the cells written, the rest as it was.
    std::vector<u8> want0 = rep0;
    for (const auto& c : FakeExtras::cells)
        for (i32 y = c[1]; y < c[1] + c[3]; y++)
            std::memset(want0.data() + (size_t(y) * 64 + size_t(c[0])) * 4, FakeExtras::cell_value, size_t(c[2]) * 4);
    EXPECT_EQ(read_image(e->rep.image, 64, 64, VK_IMAGE_ASPECT_COLOR_BIT, 4), want0);
    // Level 1: each cell blitted down into its half-size rectangle.
    std::vector<u8> want1 = rep1;
    for (const auto& c : FakeExtras::cells)
        for (i32 y = c[1] / 2; y < (c[1] + c[3]) / 2; y++)
            std::memset(want1.data() + (size_t(y) * 32 + size_t(c[0] / 2)) * 4, FakeExtras::cell_value,
                        size_t(c[2] / 2) * 4);
    EXPECT_EQ(read_image(e->rep.image, 32, 32, VK_IMAGE_ASPECT_COLOR_BIT, 4, 1), want1);
    // Level 2 of the first cell: (2..6, 2..6).
    const std::vector<u8> l2 = read_image(e->rep.image, 16, 16, VK_IMAGE_ASPECT_COLOR_BIT, 4, 2);
    // Texel (3, 3) lies inside the cell at this level, away from its edge, so it has to hold the
    // cell's plain value.
    EXPECT_EQ(l2[(3 * 16 + 3) * 4], FakeExtras::cell_value);
    // A second redraw says nothing more.
    FakeExtras::gen = 3;
    testing::internal::CaptureStderr();
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(e->button_generation, 3);
    pica_vk_end_batch();
}

TEST_F(PicaVkTextureHooks, FontCellsThatDoNotFitUploadTheTextureWhole) {
    pica_vk_textures_set_texpack(&pixel_pack);
    put_marked(tex_addr, 0xB7, 1, 8);
    PicaVkTexView v;
    ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
    pica_vk_end_batch();
    TextureEntry* e = entry(tex_addr, pica_tex_rgba8, 1);
    // Each list breaks one rule for redrawing in place: a cell must lie inside the image and have
    // a size, there must be at least one, and at most eight are taken.
    std::vector<std::vector<std::array<i32, 4>>> spoilt = {
        {{60, 0, 8, 8}},                                   // past the right edge
        {{-1, 0, 4, 4}},                                   // a negative corner
        {{0, 0, 0, 4}},                                    // no width
        {},                                                // no cells at all
        std::vector<std::array<i32, 4>>(9, {0, 0, 2, 2}),  // a ninth cell
    };
    i32 gen = 1;
    for (const auto& cells : spoilt) {
        FakeExtras::cells = cells;
        // A new generation for every round, or the lookup would find the style unchanged and not
        // ask for the cells at all.
        FakeExtras::gen = ++gen;
        const u64 uploads = pica_vk_stats.texture_uploads.load();
        const int takes = PixelPack::takes;
        testing::internal::CaptureStderr();
        ASSERT_EQ(lookup(tex_addr, 16, 16, pica_tex_rgba8, 1, &v), 0);
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "") << cells.size();
        // The texture decoded and drawn again, and the replacement taken again.
        EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 2) << cells.size();
        EXPECT_EQ(PixelPack::takes, takes + 1);
        EXPECT_EQ(e->button_generation, gen);
        EXPECT_TRUE(v.replaced);
        pica_vk_end_batch();
    }
    // The full picture after the last round, generation 6: red 0xE6, and green inverted once,
    // which shows that each round began again from the pack's pixels.
    std::vector<u8> want = PixelPack::pixels;
    for (size_t i = 0; i < want.size(); i += 4) {
        want[i] = u8(0xE0 + gen);
        want[i + 1] ^= 0xFF;
    }
    EXPECT_EQ(read_image(e->rep.image, 64, 64, VK_IMAGE_ASPECT_COLOR_BIT, 4), want);
}

TEST_F(PicaVkTextureHooks, TheUnitStepsTimeGoesIntoTheTextureTime) {
    put(tex_addr, random_bytes(pica_vk_tex_bytes(64, 64, pica_tex_etc1, 1), 9));
    std::vector<u32> regs(0x300);
    regs[0x080] = 1;
    regs[0x085] = 0x20100000u >> 3;
    regs[0x082] = 64u << 16 | 64;
    regs[0x08E] = pica_tex_etc1;
    PicaVkUnitBinding b[3];
    bool sampled = false;
    const u64 before = gx_times.textures.load();
    // The outer clock readings enclose the call, so the time it adds for itself must be above zero
    // and cannot be more than what passed here.
    const i64 t0 = pica_hw_now();
    ASSERT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 0);
    const i64 spent = pica_hw_now() - t0;
    const u64 counted = gx_times.textures.load() - before;
    EXPECT_GT(counted, 0u);
    EXPECT_LE(counted, u64(spent));
    // A unit that needs a new batch still counts its time.
    pica_vk_begin_batch();
    PicaVkTarget* t = pica_vk_get_target(tex_addr, 64, 64, 0, false);
    ASSERT_TRUE(t);
    // Drawn in this batch and also the current colour target, so the unit step has to give up
    // early. That way out must add its time as well.
    t->drawn_batch = pica_vk_batch.number;
    pica_vk_colour_target = t;
    const u64 again = gx_times.textures.load();
    EXPECT_EQ(pica_vk_texture_units(regs.data(), b, &sampled), 1);
    EXPECT_GT(gx_times.textures.load(), again);
    pica_vk_end_batch();
}

}  // namespace
