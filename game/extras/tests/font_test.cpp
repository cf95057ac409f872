// The game font found in guest memory and the button glyph plan: fonts of
// both formats with absolute and relative pointers, the three character map
// methods, fonts that fail a check, the scan's reach (committed granules
// only), its pace on a fake clock, its stop at the run's end, and the codes
// each button style gives.
#include "game/extras/font.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "content/texpack.h"
#include "font_fixture.h"
#include "game/extras/buttons.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "video/input/controls.h"

namespace {

f64 fake_time = 0;
f64 fake_now() {
    return fake_time;
}

const char* const font_switches[] = {"VXN_EMBR_FONTDBG", "VXN_EMBR_NO_FONTSCAN", "EMBR_BUTTON_ICONS", "VXN_EMBR_TRACE",
                                     "VXN_EMBR_BADGE_TEST"};

class Font : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(guest_mem_reserve(), 0);
        for (const char* v : font_switches) plat::env_unset(v);
        clean();
    }
    void TearDown() override {
        clean();
        for (const char* v : font_switches) plat::env_unset(v);
    }
    void clean() {
        embr_font_reset_for_test();
        embr_font_set_hashes_for_test(nullptr);
        embr_font_set_clock_for_test(fake_now);
        fake_time = 100;
        guest_mem_reset_for_test();
        input_bindings_reset();
        embr_buttons_reset_for_test();
        accepted.clear();
    }

    // The font placed, its sheet's signature among the accepted ones.
    void place(const FixtureFont& f, bool accept = true) {
        fixture_place_font(f);
        if (accept) accepted.push_back(city_hash64(guest_mem_base + f.at + fixture_sheet, f.sheet_size));
        embr_font_set_hashes_for_test(&accepted);
    }
    // One scan on this thread, with what it printed.
    std::string scan() {
        embr_font_diagnostics();
        testing::internal::CaptureStderr();
        embr_font_scan();
        return testing::internal::GetCapturedStderr();
    }
    // One frame, the scan it may start waited for, with what was printed.
    std::string frame() {
        testing::internal::CaptureStderr();
        embr_font_glyphs_frame();
        embr_font_wait_scan_for_test();
        return testing::internal::GetCapturedStderr();
    }
    // The plan after a frame that finds the font and one that builds the
    // plan from it.
    FontGlyphPlan plan() {
        frame();
        frame();
        std::lock_guard<std::mutex> hold(embr_font_mutex());
        return embr_font_plan_locked();
    }

    std::vector<u64> accepted;
};

GameFontRecord found() {
    GameFontRecord r{};
    EXPECT_TRUE(embr_font_found_for_test(&r));
    return r;
}

GlyphCell expected_cell(int g) {
    GlyphCell c;
    c.x = (g % 26) * 19 + 1;
    c.y = (g / 26) * 25 + 1;
    c.width = 18;
    c.height = 24;
    c.valid = 1;
    return c;
}

}  // namespace

TEST_F(Font, BothFormatsWithAbsoluteAndRelativePointersAreFound) {
    const struct {
        const char* magic;
        bool relative;
    } cases[] = {{"CFNT", false}, {"CFNT", true}, {"CFNU", false}, {"FFNT", false}, {"FFNT", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.magic) + (c.relative ? " relative" : " absolute"));
        clean();
        FixtureFont f;
        f.magic = c.magic;
        f.relative = c.relative;
        f.at = 0x15000040;
        place(f);
        scan();
        const GameFontRecord r = found();
        EXPECT_EQ(r.font, f.at);
        EXPECT_EQ(r.sheet, f.at + fixture_sheet);
        EXPECT_EQ(r.cmap, f.at + fixture_cmap);
        EXPECT_EQ(r.sheet_size, f.sheet_size);
        EXPECT_EQ(r.sheet_count, f.sheet_count);
        EXPECT_EQ(r.cells_per_row, 26u);
        EXPECT_EQ(r.rows, 40u);
        EXPECT_EQ(r.sheet_width, 512u);
        EXPECT_EQ(r.sheet_height, 1024u);
        EXPECT_EQ(r.format, 11u);
        EXPECT_EQ(r.cell_width, 18u);
        EXPECT_EQ(r.cell_height, 24u);
        EXPECT_FALSE(embr_font_scan_running());
    }
}

TEST_F(Font, TheThreeMapMethodsAndTheirMisses) {
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        clean();
        FixtureFont f;
        f.relative = relative;
        place(f);
        scan();
        const GameFontRecord r = found();
        const struct {
            u32 code;
            int glyph;
        } cases[] = {
            {0xE000, fixture_button_glyph},
            {0xE002, fixture_button_glyph + 2},  // direct
            {0xE003, fixture_button_glyph + 3},
            {0xE005, fixture_button_glyph + 5},  // table
            {'A', fixture_letter_glyph('A')},
            {'Z', fixture_letter_glyph('Z')},  // table
            {'Q', -1},                         // 0xFFFF in the table
            {'0', fixture_digit_glyph('0')},
            {'9', fixture_digit_glyph('9')},  // scan
            {'+', 60},
            {'a', -1},  // not in any block
            {0xE006, -1},
        };
        for (const auto& c : cases) EXPECT_EQ(embr_font_cmap_lookup(r, c.code), c.glyph) << std::hex << c.code;
    }
}

TEST_F(Font, AMapChainThatLoopsEndsAfterItsLimit) {
    FixtureFont f;
    place(f);
    scan();
    const GameFontRecord r = found();
    // The last block points back at the first: a miss gives up after the
    // limit of blocks, a hit is still found.
    u32 at = r.cmap;
    for (;;) {
        u32 next;
        std::memcpy(&next, guest_mem_base + at + 16, 4);
        if (!next) break;
        at = next - 8;
    }
    fixture_put32(guest_mem_base + at + 16, r.cmap + 8);
    EXPECT_EQ(embr_font_cmap_lookup(r, 'a'), -1);
    EXPECT_EQ(embr_font_cmap_lookup(r, '+'), 60);
}

TEST_F(Font, AFontWhoseYLiesInItsSecondSheetIsRejected) {
    FixtureFont f;
    f.y_glyph = 26 * 40 + 3;  // the first glyph row of the second sheet
    place(f);
    scan();
    EXPECT_FALSE(embr_font_found_for_test(nullptr));
}

TEST_F(Font, FontsFailingAChecksAreSkipped) {
    const struct {
        const char* name;
        u32 offset;
        u32 value;
    } cases[] = {
        {"byte-order mark", 4, 0xFFFE},
        {"information section", fixture_finf, 0x464E4958},
        {"glyph section", fixture_tglp, 0x504C4754 ^ 1},
        {"no cells a row", fixture_tglp + 8 + 12, 0},
        {"sheet past the end", fixture_tglp + 8 + 20, 0x1BFFF000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clean();
        FixtureFont f;
        place(f);
        u8* p = guest_mem_base + f.at + c.offset;
        if (c.offset == fixture_tglp + 8 + 12 || c.offset == 4)
            fixture_put16(p, c.value);
        else
            fixture_put32(p, c.value);
        scan();
        EXPECT_FALSE(embr_font_found_for_test(nullptr));
    }
}

TEST_F(Font, TheScanCommitsNothingAndSkipsUncommittedGranules) {
    // Two fonts with untouched granules between them and a font whose
    // sheet lies partly in an untouched granule: only the second is found.
    FixtureFont first;
    first.at = 0x14200000;
    first.sheet_fill = 0x22;
    place(first, false);
    FixtureFont partial;
    partial.at = 0x16000000;
    place(partial);
    guest_mem_decommit(partial.at + 0x20000, 0x10000);  // a hole in its sheet
    FixtureFont second;
    second.at = 0x18000000;
    second.sheet_fill = 0x33;
    place(second);
    const u32 granules = guest_mem_committed_granules();
    const auto ranges = guest_mem_committed_ranges();
    scan();
    EXPECT_EQ(guest_mem_committed_granules(), granules);
    EXPECT_EQ(guest_mem_committed_ranges().size(), ranges.size());
    EXPECT_EQ(found().font, second.at);
    // The character lookups of the plan touch nothing either.
    frame();
    EXPECT_EQ(guest_mem_committed_granules(), granules);
}

TEST_F(Font, AnotherHashIsReportedAndTheWalkGoesOn) {
    plat::env_set("VXN_EMBR_FONTDBG", "1");
    embr_font_reset_for_test();
    FixtureFont other;
    other.at = 0x14800000;
    other.sheet_fill = 0x44;
    place(other, false);
    FixtureFont game;
    game.at = 0x14900000;
    place(game);
    const std::string said = scan();
    const size_t a = said.find(
        "fontglyphs: font 14800000: cell 18x24, 2 sheets of 512x1024 format 11 "
        "(26 x 40 cells, 262144 bytes) at 14801000\n");
    const size_t b = said.find(" (not one drawn into)\n", a);
    const size_t c = said.find("fontglyphs: font 14900000: ", b);
    const size_t d = said.find(" (drawn into)\n", c);
    EXPECT_NE(a, std::string::npos) << said;
    EXPECT_NE(b, std::string::npos) << said;
    EXPECT_NE(c, std::string::npos) << said;
    EXPECT_NE(d, std::string::npos) << said;
    EXPECT_EQ(found().font, game.at);
}

TEST_F(Font, NoFontScanNeverScans) {
    plat::env_set("VXN_EMBR_NO_FONTSCAN", "1");
    embr_font_reset_for_test();
    place(FixtureFont{});
    for (int i = 0; i < 5; i++) {
        fake_time += 3;
        embr_font_glyphs_frame();
        EXPECT_FALSE(embr_font_scan_running());
        embr_font_wait_scan_for_test();
    }
    EXPECT_FALSE(embr_font_found_for_test(nullptr));
}

namespace {
std::atomic<int> scans_begun{0};
std::atomic<bool> hold_scans{false};
// Holds each scan at its start while the test says so (bounded, so that a
// fault ends the test instead of hanging it).
void held_scan() {
    scans_begun++;
    const u64 until = plat::monotonic_ns() + 60'000'000'000ull;
    while (hold_scans.load() && plat::monotonic_ns() < until) plat::thread_yield();
}
bool wait_for(const std::function<bool()>& ready) {
    const u64 until = plat::monotonic_ns() + 60'000'000'000ull;
    while (!ready())
        if (plat::monotonic_ns() > until) return false;
    return true;
}
}  // namespace

TEST_F(Font, ScansStartEveryTwoSecondsAndNeverTwoAtOnce) {
    scans_begun = 0;
    hold_scans = true;
    embr_font_set_scan_hook_for_test(held_scan);
    fake_time = 100;
    embr_font_glyphs_frame();
    ASSERT_TRUE(wait_for([] { return scans_begun.load() == 1; }));
    for (f64 t : {101.0, 103.0, 110.0}) {  // under way: none starts, however late
        fake_time = t;
        embr_font_glyphs_frame();
        EXPECT_TRUE(embr_font_scan_running());
    }
    hold_scans = false;
    embr_font_wait_scan_for_test();
    EXPECT_EQ(scans_begun.load(), 1);
    const struct {
        f64 at;
        int scans;
    } steps[] = {{110.5, 2}, {112.0, 2}, {112.49, 2}, {112.5, 3}, {113, 3}, {200, 4}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at);
        fake_time = s.at;
        embr_font_glyphs_frame();
        embr_font_wait_scan_for_test();
        EXPECT_EQ(scans_begun.load(), s.scans);
    }
    embr_font_set_scan_hook_for_test(nullptr);
}

TEST_F(Font, TheRunsEndStopsAScanUnderWayAndStartsNoMore) {
    // 128 MiB of committed memory and no font: a long walk.
    guest_mem_commit(0x14000000, 0x8000000);
    scans_begun = 0;
    hold_scans = true;
    embr_font_set_scan_hook_for_test(held_scan);
    embr_font_glyphs_frame();
    ASSERT_TRUE(wait_for([] { return scans_begun.load() == 1; }));
    // The stop comes while the scan is held at its start, so that it is
    // under way whatever the machine's pace; it returns once the walk ended.
    std::atomic<bool> interrupted{false}, returned{false};
    std::thread end([&] {
        interrupted = embr_font_stop();
        returned = true;
    });
    ASSERT_TRUE(wait_for([] { return embr_font_stopping(); }));
    hold_scans = false;
    end.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(interrupted.load());
    EXPECT_FALSE(embr_font_scan_running());
    fake_time += 10;
    embr_font_glyphs_frame();
    EXPECT_FALSE(embr_font_scan_running());
    EXPECT_EQ(scans_begun.load(), 1);
    embr_font_set_scan_hook_for_test(nullptr);
}

TEST_F(Font, ThePlanFindsTheSixCells) {
    place(FixtureFont{});
    const FontGlyphPlan p = plan();
    EXPECT_EQ(p.found, 1);
    EXPECT_EQ(p.sheet_width, 512);
    EXPECT_EQ(p.sheet_height, 1024);
    for (int t = 0; t < 6; t++) EXPECT_EQ(p.targets[t], expected_cell(fixture_button_glyph + t)) << t;
    for (int t = 0; t < 6; t++) EXPECT_EQ(p.codes[t], 0) << t;  // no style yet
}

TEST_F(Font, XboxWithTheIdentityLayoutSwapsNothingAndOthersSwap) {
    plat::env_set("EMBR_BUTTON_ICONS", "xbox");
    embr_font_reset_for_test();
    place(FixtureFont{});
    FontGlyphPlan p = plan();
    ASSERT_EQ(p.found, 1);
    for (int i = 0; i < 4; i++) EXPECT_EQ(p.codes[i], 0) << i;
    // A and B swapped (field 0 holds 1, field 1 holds 0), X and Y kept.
    embr_buttons_layout.store(1 | 0 << 2 | 2 << 4 | 3 << 6);
    p = plan();
    EXPECT_EQ(p.codes[0], 0x201);
    EXPECT_EQ(p.codes[1], 0x200);
    EXPECT_EQ(p.codes[2], 0);
    EXPECT_EQ(p.codes[3], 0);
}

TEST_F(Font, ThePlayStationSymbolsGiveTheirCodes) {
    plat::env_set("EMBR_BUTTON_ICONS", "playstation");
    embr_font_reset_for_test();
    place(FixtureFont{});
    // Cross, Circle, Triangle, Square on the four face controls.
    embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
    const FontGlyphPlan p = plan();
    EXPECT_EQ(p.codes[0], 0x10);
    EXPECT_EQ(p.codes[1], 0x11);
    EXPECT_EQ(p.codes[2], 0x12);
    EXPECT_EQ(p.codes[3], 0x13);
}

TEST_F(Font, KeyboardLettersSpaceAndOtherKeys) {
    plat::env_set("EMBR_BUTTON_ICONS", "keyboard");
    embr_font_reset_for_test();
    place(FixtureFont{});
    i32* keys = input_key_bindings();
    keys[HID_A] = ' ';
    keys[HID_B] = SDLK_F1;
    keys[HID_X] = 'k';
    keys[HID_Y] = 'q';  // the font lacks Q
    FontGlyphPlan p = plan();
    EXPECT_EQ(p.codes[0], 0x120);
    EXPECT_EQ(p.codes[1], 0);
    EXPECT_EQ(p.codes[2], 0x100 + 'K');
    EXPECT_EQ(p.chars[4], expected_cell(fixture_letter_glyph('K')));
    EXPECT_EQ(p.codes[3], 0);
    EXPECT_EQ(p.chars[6], GlyphCell{});
    keys[HID_Y] = '7';
    p = plan();
    EXPECT_EQ(p.codes[3], 0x100 + '7');
    EXPECT_EQ(p.chars[6], expected_cell(fixture_digit_glyph('7')));
}

TEST_F(Font, AShoulderLabelOfTwoLettersIsAText) {
    place(FixtureFont{});
    embr_buttons_device_changed(1, SDL_CONTROLLER_TYPE_XBOXONE);
    input_pad_bindings()[HID_L] = SDL_CONTROLLER_BUTTON_LEFTSHOULDER;
    input_pad_bindings()[HID_R] = SDL_CONTROLLER_BUTTON_A;  // a face button: its letter
    embr_buttons_refresh();
    const FontGlyphPlan p = plan();
    EXPECT_EQ(p.codes[4], 0x302);
    EXPECT_EQ(p.chars[8], expected_cell(fixture_letter_glyph('L')));
    EXPECT_EQ(p.chars[9], expected_cell(fixture_letter_glyph('B')));
    EXPECT_EQ(p.codes[5], 0x301);
    EXPECT_EQ(p.chars[10], expected_cell(fixture_letter_glyph('A')));
}

TEST_F(Font, AShoulderLabelTheFontCannotWriteStays) {
    place(FixtureFont{});
    embr_buttons_device_changed(1, SDL_CONTROLLER_TYPE_PS4);
    input_pad_bindings()[HID_L] = SDL_CONTROLLER_BUTTON_Y;  // a symbol: triangle
    input_pad_bindings()[HID_R] = SDL_CONTROLLER_BUTTON_X;  // square
    embr_buttons_refresh();
    FontGlyphPlan p = plan();
    EXPECT_EQ(p.codes[4], 0x12);
    EXPECT_EQ(p.codes[5], 0x13);
    // Keyboard play names the key; Q has no glyph.
    embr_buttons_device_changed(0, 0);
    input_key_bindings()[HID_L] = 'q';
    input_key_bindings()[HID_R] = 'e';
    embr_buttons_refresh();
    p = plan();
    EXPECT_EQ(p.codes[4], 0);
    EXPECT_EQ(p.chars[8], GlyphCell{});
    EXPECT_EQ(p.codes[5], 0x301);
}

TEST_F(Font, TheSameInputsStoreNothingTheSecondTime) {
    plat::env_set("VXN_EMBR_FONTDBG", "1");
    plat::env_set("EMBR_BUTTON_ICONS", "playstation");
    embr_font_reset_for_test();
    place(FixtureFont{});
    embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
    frame();  // finds the font
    const i32 before = embr_font_glyph_generation();
    const std::string first = frame();
    EXPECT_NE(first.find("fontglyphs: the cells: 10 11 12 13, L 0 R 0\n"), std::string::npos) << first;
    const i32 after = embr_font_glyph_generation();
    EXPECT_EQ(after, before + 1);
    const std::string second = frame();
    EXPECT_EQ(second.find("fontglyphs: the cells"), std::string::npos) << second;
    EXPECT_EQ(embr_font_glyph_generation(), after);
}

TEST_F(Font, AFontWhoseMagicIsGoneIsLost) {
    plat::env_set("VXN_EMBR_FONTDBG", "1");
    plat::env_set("EMBR_BUTTON_ICONS", "playstation");
    embr_font_reset_for_test();
    FixtureFont f;
    place(f);
    embr_buttons_ps_symbols.store(1 | 2 << 3 | 4 << 6 | 3 << 9);
    plan();
    const i32 before = embr_font_glyph_generation();
    guest_mem_base[f.at] = 'X';
    const std::string said = frame();
    EXPECT_NE(said.find("fontglyphs: the cells: 0 0 0 0, L 0 R 0 (no font)\n"), std::string::npos) << said;
    EXPECT_EQ(embr_font_glyph_generation(), before + 1);
    EXPECT_FALSE(embr_font_found_for_test(nullptr));
}

TEST_F(Font, TheGameSheetIsRecognisedByItsSizeFormatAndHash) {
    std::vector<u8> sheet(0x40000, 0x5A);
    const u64 hash = city_hash64(sheet.data(), sheet.size());
    EXPECT_FALSE(embr_font_is_game_sheet(sheet.data(), 512, 1024, 11));  // not one of the game's
    accepted = {hash};
    embr_font_set_hashes_for_test(&accepted);
    EXPECT_TRUE(embr_font_is_game_sheet(sheet.data(), 512, 1024, 11));
    // Another size or format is refused before any byte is read: a one-byte
    // buffer would be read far past its end (the sanitizer's report).
    std::vector<u8> one(1);
    EXPECT_FALSE(embr_font_is_game_sheet(one.data(), 512, 1024, 12));
    EXPECT_FALSE(embr_font_is_game_sheet(one.data(), 1024, 1024, 11));
    EXPECT_FALSE(embr_font_is_game_sheet(nullptr, 512, 1024, 11));
    embr_font_set_hashes_for_test(nullptr);
    EXPECT_TRUE(embr_font_sheet_hash_known(0xd8373a57facba0eaull));
    EXPECT_TRUE(embr_font_sheet_hash_known(0x6e6bee6b031136f8ull));
}

// The system's end request while a scan walks 128 MiB: the run waits for the
// scan to stop and ends with 0, without a sanitizer's or crash report.
TEST(FontScanEnd, ARunEndedBySigtermWhileAScanWalksEndsCleanly) {
    const std::string dir = plat::env_get("TMPDIR") ? plat::env_get("TMPDIR") : "/tmp";
    int mid_walk = 0;
    for (int run = 0; run < 4; run++) {
        SCOPED_TRACE(run);
        const std::string out = dir + "/font_scan_end_" + std::to_string(run) + ".txt";
        // The shell starts it, waits (bounded) for its word, sends SIGTERM
        // and gives back its exit code.
        const std::string script =
            "out='" + out + "'; '" + std::string(FONT_SCAN_END_PATH) +
            "' >\"$out\" 2>&1 & p=$!; i=0; "
            "while ! grep -q scanning \"$out\" && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; "
            "kill -TERM $p; wait $p; echo \"rc $?\" >>\"$out\"";
        ASSERT_EQ(std::system(script.c_str()), 0);
        std::string text;
        if (FILE* f = std::fopen(out.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        EXPECT_NE(text.find("ended by SIGTERM: the scan "), std::string::npos) << text;
        EXPECT_NE(text.find("rc 0\n"), std::string::npos) << text;
        for (const char* bad : {"Sanitizer", "runtime error", "crash", "Segmentation"})
            EXPECT_EQ(text.find(bad), std::string::npos) << text;
        if (text.find("stopped mid-walk") != std::string::npos) mid_walk++;
        std::remove(out.c_str());
    }
    // The walk of 128 MiB takes far longer than the stop takes to come.
    EXPECT_GT(mid_walk, 0);
}

// Random changes to a font's header, sections and character maps: the
// font ends where committed guest memory ends, and the scan and the lookups
// never commit the next granule and never crash.
TEST_F(Font, MutatedFontsNeverCommitMemoryOrCrash) {
    FixtureFont f;
    f.sheet_size = 0x1000;
    f.sheet_width = 64;
    f.sheet_height = 128;
    f.cells_per_row = 3;
    f.rows = 5;
    f.y_glyph = 3;
    const std::vector<u8> bytes = fixture_font_bytes(f);
    u32 seed = 777;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int run = 0; run < 400; run++) {
        guest_mem_reset_for_test();
        std::vector<u8> m = bytes;
        const int changes = 1 + int(next() % 6);
        for (int c = 0; c < changes; c++) {
            const size_t i = next() % 0x200;  // the header, sections and maps
            m[i] = next() % 3 == 0 ? u8(next()) : u8(m[i] ^ (1u << (next() % 8)));
        }
        const u32 at = 0x17010000 - u32(m.size());
        guest_mem_commit(at, m.size());
        std::memcpy(guest_mem_base + at, m.data(), m.size());
        accepted = {city_hash64(guest_mem_base + at + fixture_sheet, f.sheet_size)};
        embr_font_set_hashes_for_test(&accepted);
        const u32 granules = guest_mem_committed_granules();
        scan();
        GameFontRecord r{};
        r.font = at;
        r.cmap = at + fixture_cmap;
        for (u32 code : {0xE000u, 0xE003u, 0xE005u, u32('Q'), u32('7'), 0xFFFFu}) (void)embr_font_cmap_lookup(r, code);
        if (embr_font_found_for_test(&r))
            for (u32 code : {0xE001u, u32('A')}) (void)embr_font_cmap_lookup(r, code);
        ASSERT_EQ(guest_mem_committed_granules(), granules) << "run " << run;
    }
}
