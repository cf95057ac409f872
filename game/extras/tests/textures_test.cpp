// Recognition of the game's button textures and the renderers' entry
// points. No texture made here can have the game's CityHash64 signatures,
// so the recognition runs on the game's records with signatures of the
// test's own textures in place of the game's (ButtonRecords); the real
// records' sizes, formats and drawing data are what the game has.
#include "game/extras/textures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "content/texpack.h"
#include "extras_fixture.h"
#include "game/extras/buttons.h"
#include "platform/system.h"
#include "video/input/controls.h"

namespace {

namespace fs = std::filesystem;

std::vector<u8> noise(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> out(n);
    for (u8& b : out) b = u8(rng());
    return out;
}

u64 bytes_of(u32 w, u32 h, u32 format) {
    return u64(w) * h * embr_texture_bits(format) / 8;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The game's records with the signatures of textures made here: badge n's
// texture is noise seeded 100 + n, icon n's 200 + n, sheet n's 300 + n.
struct TestRecords {
    ButtonBadgeSpec badges[button_badge_count];
    ButtonIconSpec icons[button_icon_count];
    IconSheetSpec sheets[icon_sheet_count];
    std::vector<u8> badge_bytes[button_badge_count], icon_bytes[button_icon_count], sheet_bytes[icon_sheet_count];

    TestRecords() {
        for (u32 n = 0; n < button_badge_count; n++) {
            badges[n] = embr_button_badges[n];
            badge_bytes[n] = noise(bytes_of(badges[n].width, badges[n].height, badges[n].format), 100 + n);
            badges[n].signature = city_hash64(badge_bytes[n].data(), badge_bytes[n].size());
        }
        for (u32 n = 0; n < button_icon_count; n++) {
            icons[n] = embr_button_icons[n];
            icon_bytes[n] = noise(bytes_of(icons[n].width, icons[n].height, icons[n].format), 200 + n);
            icons[n].signature = city_hash64(icon_bytes[n].data(), icon_bytes[n].size());
        }
        for (u32 n = 0; n < icon_sheet_count; n++) {
            sheets[n] = embr_icon_sheets[n];
            sheet_bytes[n] = noise(bytes_of(sheets[n].width, sheets[n].height, sheets[n].format), 300 + n);
            sheets[n].signature = city_hash64(sheet_bytes[n].data(), sheet_bytes[n].size());
        }
    }
};

class Recognition : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"VXN_EMBR_TRACE", "VXN_EMBR_TEXHASH", "VXN_EMBR_BADGE_TEST", "EMBR_BUTTON_ICONS"})
            plat::env_unset(v);
        embr_buttons_recognition_reset_for_test();
        embr_buttons_set_records({});
        input_bindings_reset();
        embr_buttons_reset_for_test();
    }
    void TearDown() override { SetUp(); }

    static ButtonIconId recognise(const std::vector<u8>& bytes, u32 w, u32 h, u32 format, std::string* err) {
        testing::internal::CaptureStderr();
        const ButtonIconId id = embr_buttons_recognise(bytes.data(), w, h, format);
        *err = testing::internal::GetCapturedStderr();
        return id;
    }
};

// A working folder of the test's own, left again at the end.
struct InFolder {
    fs::path old, dir;
    explicit InFolder(const std::string& name) : old(fs::current_path()) {
        dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
    }
    ~InFolder() {
        fs::current_path(old);
        fs::remove_all(dir);
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
        return out;
    }
};

}  // namespace

TEST_F(Recognition, BitsPerTexelAndTheSignatureOverThem) {
    const u32 want[16] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0, 0};
    for (u32 f = 0; f < 32; f++) EXPECT_EQ(embr_texture_bits(f), want[f % 16]) << f;
    const std::vector<u8> bytes = noise(64 * 64 * 4, 1);
    for (u32 f = 0; f < 16; f++)
        EXPECT_EQ(embr_texture_data_hash(bytes.data(), 64, 64, f), city_hash64(bytes.data(), 64 * 64 * want[f] / 8))
            << f;
    // Formats 14 and 15 hash no byte at all.
    EXPECT_EQ(embr_texture_data_hash(bytes.data(), 64, 64, 14), 0x9AE16A3B2F90404FULL);
    EXPECT_EQ(embr_texture_data_hash(bytes.data(), 64, 64, 15), 0x9AE16A3B2F90404FULL);
    EXPECT_EQ(embr_texture_data_hash(bytes.data(), 64, 64, 30), 0x9AE16A3B2F90404FULL);
}

TEST_F(Recognition, TheGamesOwnSignaturesAreInTheRecords) {
    // Badge, icon and sheet records carry the signatures and shapes that
    // recognition compares: a few of them spelled out.
    EXPECT_EQ(embr_button_badges[0].signature, 0xc2786b1a0b977061ull);
    EXPECT_EQ(embr_button_badges[3].format, 4u);
    EXPECT_EQ(embr_button_badges[9].signature, 0x91caf17998ce63b1ull);
    EXPECT_EQ(embr_button_icons[3].format, 11u);
    EXPECT_EQ(embr_button_icons[5].signature, 0x5aa1b4f6602b26aeull);
    EXPECT_EQ(embr_icon_sheets[1].width, 1024u);
    EXPECT_EQ(embr_icon_sheets[2].signature, 0x6efc9bd1fd290c7aull);
    // A texture of a badge's size and format but other bytes is none.
    std::string err;
    EXPECT_EQ(recognise(noise(4096, 9), 64, 64, 13, &err), 0);
    EXPECT_EQ(err, "");
}

TEST_F(Recognition, BadgesIconsAndSheetsAreKnownByShapeAndSignatureAndToldOnce) {
    const TestRecords t;
    embr_buttons_set_records({t.badges, t.icons, t.sheets});
    std::string err;
    for (u32 n = 0; n < button_badge_count; n++) {
        const ButtonBadgeSpec& b = t.badges[n];
        EXPECT_EQ(recognise(t.badge_bytes[n], b.width, b.height, b.format, &err), 256 + i32(n));
        char line[128];
        std::snprintf(line, sizeof line, "embr: button badge %u (%016llx) found: drawn for the device\n", n,
                      (unsigned long long)b.signature);
        EXPECT_EQ(err, line);
        // Seen again (another cache entry): the id, no second line.
        EXPECT_EQ(recognise(t.badge_bytes[n], b.width, b.height, b.format, &err), 256 + i32(n));
        EXPECT_EQ(err, "");
        // The same bytes as another format are not the badge.
        EXPECT_EQ(recognise(t.badge_bytes[n], b.width, b.height, b.format == 13 ? 9 : 13, &err), 0) << n;
    }
    for (u32 n = 0; n < button_icon_count; n++) {
        const ButtonIconSpec& c = t.icons[n];
        EXPECT_EQ(recognise(t.icon_bytes[n], c.width, c.height, c.format, &err), 384 + i32(n));
        char line[128];
        std::snprintf(line, sizeof line, "embr: button icon %u (%016llx) found: drawn for the device\n", n,
                      (unsigned long long)c.signature);
        EXPECT_EQ(err, line);
        EXPECT_EQ(recognise(t.icon_bytes[n], c.width, c.height, c.format, &err), 384 + i32(n));
        EXPECT_EQ(err, "");
    }
    for (u32 n = 0; n < icon_sheet_count; n++) {
        const IconSheetSpec& s = t.sheets[n];
        EXPECT_EQ(recognise(t.sheet_bytes[n], s.width, s.height, s.format, &err), i32(n + 1));
        EXPECT_EQ(err, "");
    }
    // The game's records back: the test's textures are nothing.
    embr_buttons_set_records({});
    EXPECT_EQ(recognise(t.badge_bytes[1], 32, 32, 13, &err), 0);
}

TEST_F(Recognition, AnotherTextureOfASheetsShapeIsToldOncePerSignatureUnderTraceAtMost32) {
    std::string err;
    // Without the trace: nothing said.
    EXPECT_EQ(recognise(noise(512 * 256 * 2, 1), 512, 256, 5, &err), 0);
    EXPECT_EQ(err, "");
    embr_buttons_recognition_reset_for_test();
    plat::env_set("VXN_EMBR_TRACE", "1");
    std::string all;
    for (u32 i = 0; i < 40; i++) {
        const std::vector<u8> bytes = noise(512 * 256 * 2, 1000 + i);
        for (int again = 0; again < 2; again++) {
            EXPECT_EQ(recognise(bytes, 512, 256, 5, &err), 0);
            all += err;
            if (again && i < 32) {
                EXPECT_EQ(err, "") << "a signature is told once";
            }
        }
        if (i == 0) {
            char line[128];
            std::snprintf(line, sizeof line, "embr: not icon sheet 1: 512x256 fmt 5 hash %016llx\n",
                          (unsigned long long)city_hash64(bytes.data(), bytes.size()));
            EXPECT_EQ(all, line);
        }
    }
    EXPECT_EQ(count_of(all, "embr: not icon sheet 1: 512x256 fmt 5 hash "), 32u) << all;
    EXPECT_EQ(count_of(all, "\n"), 32u);
}

TEST_F(Recognition, TheTextureDumpWritesEachDistinctTextureOfTheAskedShapeOnceAtMost64) {
    InFolder folder("tdw-texhash");
    plat::env_set("VXN_EMBR_TEXHASH", "64x64:13");
    std::string all, err;
    for (u32 i = 0; i < 80; i++) {
        const std::vector<u8> bytes = noise(4096, 5000 + i);
        EXPECT_EQ(recognise(bytes, 64, 64, 13, &err), 0);
        all += err;
        if (i < 64) {
            char line[96];
            std::snprintf(line, sizeof line, "texhash: 64x64 fmt 13 %016llx\n",
                          (unsigned long long)city_hash64(bytes.data(), 4096));
            EXPECT_EQ(err, line);
        }
        EXPECT_EQ(recognise(bytes, 64, 64, 13, &err), 0);
        EXPECT_EQ(err, "") << "the same texture again";
    }
    // Other shapes are not dumped.
    EXPECT_EQ(recognise(noise(4096, 1), 64, 64, 9, &err), 0);
    EXPECT_EQ(recognise(noise(2048, 1), 32, 64, 13, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(count_of(all, "texhash: "), 64u);
    const std::vector<fs::path> files = folder.files();
    EXPECT_EQ(files.size(), 64u);
    for (const fs::path& f : files) {
        EXPECT_EQ(fs::file_size(f), 4096u) << f;
        EXPECT_EQ(f.filename().string().rfind("texhash_", 0), 0u) << f;
    }
    // A file is the texture's bytes, named by its signature.
    const std::vector<u8> first = noise(4096, 5000);
    char name[64];
    std::snprintf(name, sizeof name, "texhash_%016llx.bin", (unsigned long long)city_hash64(first.data(), 4096));
    FILE* f = std::fopen((folder.dir / name).c_str(), "rb");
    ASSERT_NE(f, nullptr) << name;
    std::vector<u8> back(4096);
    EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), 4096u);
    std::fclose(f);
    EXPECT_EQ(back, first);
}

TEST_F(Recognition, AnUnparsableDumpRequestOrAWidthOfZeroDumpsNothing) {
    for (const char* value : {"sixty-four", "64-64:13", "0x64:13", "-64x64:13", "64x64", "", "64x64:9999999999999"}) {
        InFolder folder("tdw-texhash-none");
        embr_buttons_recognition_reset_for_test();
        plat::env_set("VXN_EMBR_TEXHASH", value);
        std::string err;
        EXPECT_EQ(recognise(noise(4096, 3), 64, 64, 13, &err), 0);
        EXPECT_EQ(err, "") << value;
        EXPECT_TRUE(folder.files().empty()) << value;
    }
    // The pattern's numbers with spaces before them, as %d reads them.
    InFolder folder("tdw-texhash-spaces");
    embr_buttons_recognition_reset_for_test();
    plat::env_set("VXN_EMBR_TEXHASH", " 64x 64: 13");
    std::string err;
    recognise(noise(4096, 3), 64, 64, 13, &err);
    EXPECT_EQ(folder.files().size(), 1u) << err;
}

// Renderer threads share the lists: two threads dumping 100 textures each
// write exactly 64 files and 64 lines.
TEST_F(Recognition, TwoThreadsDumpingAtOnceStopAtTheBound) {
    InFolder folder("tdw-texhash-threads");
    plat::env_set("VXN_EMBR_TEXHASH", "32x32:13");
    std::vector<std::vector<u8>> textures[2];
    for (int t = 0; t < 2; t++)
        for (u32 i = 0; i < 100; i++) textures[t].push_back(noise(1024, 9000 + u32(t) * 1000 + i));
    testing::internal::CaptureStderr();
    std::thread a([&] {
        for (const auto& b : textures[0]) embr_buttons_recognise(b.data(), 32, 32, 13);
    });
    std::thread b([&] {
        for (const auto& x : textures[1]) embr_buttons_recognise(x.data(), 32, 32, 13);
    });
    a.join();
    b.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "texhash: 32x32 fmt 13 "), 64u);
    EXPECT_EQ(count_of(err, "\n"), 64u);
    EXPECT_EQ(folder.files().size(), 64u);
}

TEST_F(Recognition, GenerationsFollowTheStyleAndTheRefreshButNotAnEqualStyle) {
    input_bindings_reset();
    embr_buttons_apply_style(button_style_xbox);
    const i32 at_xbox = embr_buttons_generation(2);
    for (ButtonIconId id : {1, 3, 256, 265, 384, 389}) EXPECT_EQ(embr_buttons_generation(id), at_xbox) << id;
    EXPECT_EQ(embr_buttons_generation(128), 1) << "the font's own generation";
    // The same style with the same bindings: every value equal, no move.
    testing::internal::CaptureStderr();
    embr_buttons_apply_style(button_style_xbox);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(embr_buttons_generation(2), at_xbox);
    // A refresh draws every recognised texture but the font sheet again.
    embr_buttons_refresh();
    const i32 refreshed = embr_buttons_generation(2);
    EXPECT_NE(refreshed, at_xbox);
    for (ButtonIconId id : {1, 256, 389}) EXPECT_EQ(embr_buttons_generation(id), refreshed) << id;
    EXPECT_EQ(embr_buttons_generation(128), 1);
}

TEST_F(Recognition, TheDrawDispatchGoesByIdAndLeavesOtherIdsAlone) {
    input_bindings_reset();
    embr_buttons_apply_style(button_style_xbox);
    // A 32 x 32 light disc with a dark blot where badge 1's letter is: the
    // badge redraw changes it; ids that are no button texture, and the
    // font sheet (its glyph cells are not built), leave it.
    Picture p(32, 32, 0);
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 32; x++) {
            const float dx = x + 0.5f - 12, dy = y + 0.5f - 13;
            if (dx * dx + dy * dy < 36) p.at(x, y) = dx * dx + dy * dy < 4 ? rgba(30, 30, 40) : rgba(230, 220, 200);
        }
    for (ButtonIconId id : {0, 4, 127, 128, 255, 266, 383, 390, 1000}) {
        Picture q = p;
        embr_buttons_draw(id, q.bytes(), 32, 32);
        EXPECT_EQ(q.pixels, p.pixels) << id;
    }
    Picture q = p;
    embr_buttons_draw(257, q.bytes(), 32, 32);
    EXPECT_NE(q.pixels, p.pixels);
    // No font sheet is recognised, filled or has cells yet.
    EXPECT_EQ(embr_buttons_font_cells(
                  128, 512, 1024, [](void*, i32, i32, i32, i32, const u8*) {}, nullptr),
              0);
    EXPECT_EQ(embr_buttons_font_cells(
                  257, 32, 32, [](void*, i32, i32, i32, i32, const u8*) {}, nullptr),
              0);
    std::vector<u8> in(16, 7), out(16, 9);
    embr_buttons_fill_replacement(257, in.data(), 2, 2, in.data(), out.data(), 2, 2);
    EXPECT_EQ(out, std::vector<u8>(16, 9));
}
