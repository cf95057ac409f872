// The mod manager's folders and its two lists: their order from the disk and
// settings.ini, the root search, the switches and moves and what they write,
// Azahar's mods folder, the fingerprint, the start and the folder opener.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/ini.h"
#include "content/texpack.h"
#include "mods_fixture.h"
#include "platform/system.h"

namespace {

std::string settings_lines(const ModsFolder& f) {
    return f.read(f.settings);
}

const char* const usa_title = "00040000000B7D00";

}  // namespace

TEST(ModsPaths, FoldersFromTheUserFolder) {
    ModsFolder f("paths");
    // Given with a "..", it is made absolute and normal.
    mods_set_paths((f.dir / "user/embr/..").c_str(), f.settings.c_str(), "/opt/tdw/");
    EXPECT_EQ(mods_user_dir(), f.text(""));
    EXPECT_EQ(mods_settings_file(), f.settings.string());
    EXPECT_EQ(mods_program_dir(), "/opt/tdw/");
    EXPECT_EQ(mods_game_dir(), f.text("mods/game/"));
    EXPECT_TRUE(fs::is_directory(f.user / "mods/game"));
    EXPECT_EQ(mods_textures_dir(), f.text("mods/textures/"));
    EXPECT_TRUE(fs::is_directory(f.user / "mods/textures"));
    EXPECT_EQ(mods_dump_dir(), f.text("dump/textures/") + usa_title + "/");
    EXPECT_FALSE(fs::exists(f.user / "dump"));
    dump_region = 1;
    EXPECT_EQ(mods_dump_dir(), f.text("dump/textures/00040000000B7E00/"));
    dump_region = 7;  // no release: sixteen zeros
    EXPECT_EQ(mods_dump_dir(), f.text("dump/textures/0000000000000000/"));
    dump_region = 0;
    EXPECT_EQ(mods_azahar_dir(), (f.dir / "xdg").string() + "/azahar-emu/load/mods/" + usa_title + "/");

    // An empty user folder: every folder is relative.
    mods_set_paths("", nullptr, nullptr);
    EXPECT_EQ(mods_user_dir(), "");
    EXPECT_EQ(mods_settings_file(), "");
    EXPECT_EQ(mods_dump_dir(), std::string("dump/textures/") + usa_title + "/");
    mods_set_paths(f.user.c_str(), f.settings.c_str(), "");
    EXPECT_EQ(mods_user_dir(), f.text(""));
}

TEST(ModsPaths, PacksThatComeWithTheProgram) {
    ModsFolder f("included");
    EXPECT_EQ(mods_included_packs_dir(), "");
    f.folder("share/ironveil-recomp/textures");
    EXPECT_EQ(mods_included_packs_dir(), fs::canonical(f.dir / "share/ironveil-recomp/textures").string() + "/");
    f.folder("program/textures");
    EXPECT_EQ(mods_included_packs_dir(), fs::canonical(f.dir / "program/textures").string() + "/");
}

TEST(ModsPaths, SubfoldersInNameOrderWithoutRegardToCase) {
    ModsFolder f("names");
    for (const char* n : {"b", "A", "c", "a_", "B2"}) f.folder(std::string("x/") + n);
    f.file("x/file");
    EXPECT_EQ(mods_list_subfolders(f.dir / "x"), (std::vector<std::string>{"A", "a_", "b", "B2", "c"}));
    EXPECT_TRUE(mods_list_subfolders(f.dir / "missing").empty());
    EXPECT_TRUE(mods_name_less("a", "ab"));
    EXPECT_FALSE(mods_name_less("ab", "a"));
    EXPECT_FALSE(mods_name_less("A", "a"));
    EXPECT_FALSE(mods_name_less("a", "A"));
    // 'Z' (0x5A) sorts as 'z' (0x7A), after '_' (0x5F).
    EXPECT_FALSE(mods_name_less("Z", "_"));
    EXPECT_TRUE(mods_name_less("_", "Z"));
}

TEST(ModsPaths, CountingFilesByExtension) {
    ModsFolder f("count");
    f.file("p/a.PNG");
    f.file("p/sub/b.png");
    f.file("p/sub/deeper/c.dds");
    f.file("p/readme.txt");
    f.folder("p/empty.png");  // a folder is no file
    EXPECT_EQ(mods_count_files(f.dir / "p"), 4u);
    EXPECT_EQ(mods_count_files(f.dir / "p", {".png", ".dds", ".ktx"}), 3u);
    EXPECT_EQ(mods_count_files(f.dir / "missing"), 0u);
    // A link to a file counts; a link to a folder is not entered.
    fs::create_symlink(f.dir / "p/a.PNG", f.dir / "p/link.png");
    fs::create_directory_symlink(f.dir / "p/sub", f.dir / "p/sublink");
    EXPECT_EQ(mods_count_files(f.dir / "p", {".png"}), 3u);
}

TEST(ModsRoots, AtMostThreeLevelsDownDepthFirst) {
    ModsFolder f("roots");
    const std::string game = mods_game_dir();
    f.folder("user/mods/game/A/x/y/z/romfs");
    f.folder("user/mods/game/B/x/y/z/w/romfs");
    f.file("user/mods/game/C/code.ips");
    // Three levels down in the first subfolder wins over one level down in the second.
    f.file("user/mods/game/D/a/b/c/exheader.bin");
    f.file("user/mods/game/D/b/icon.bin");
    f.folder("user/mods/game/E/nothing/here");
    EXPECT_EQ(mods_find_root(game + "A/"), game + "A/x/y/z/");
    EXPECT_EQ(mods_find_root(game + "B/"), "");
    EXPECT_EQ(mods_find_root(game + "C/"), game + "C/");
    EXPECT_EQ(mods_find_root(game + "D/"), game + "D/a/b/c/");
    EXPECT_EQ(mods_find_root(game + "E/"), "");

    std::vector<ModEntry> rows = mods_list_game_mods();
    ASSERT_EQ(names_of(rows), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    EXPECT_EQ(rows[0].root, game + "A/x/y/z/");
    EXPECT_EQ(rows[1].root, "");  // listed, never applied
    EXPECT_TRUE(rows[1].enabled);
    EXPECT_FALSE(rows[0].included);
}

TEST(ModsRoots, EachMarkerMakesARoot) {
    ModsFolder f("markers");
    const std::string game = mods_game_dir();
    const char* markers[] = {"romfs",    "romfs_ext",    "exefs",      "code.bin", "code.ips",
                             "code.bps", "exheader.bin", "banner.bnr", "icon.bin"};
    for (const char* m : markers) {
        std::string rel = std::string("user/mods/game/") + m + "-mod/inner/";
        f.file(rel + m);
        EXPECT_EQ(mods_find_root(game + m + "-mod/"), game + m + "-mod/inner/") << m;
    }
    f.file("user/mods/game/other/inner/romfs.txt");
    EXPECT_EQ(mods_find_root(game + "other/"), "");
}

TEST(ModsLists, NewFoldersInNameOrderThenASavedOrder) {
    ModsFolder f("order");
    for (const char* n : {"b", "A", "c"}) f.folder(std::string("user/mods/game/") + n + "/romfs");
    std::vector<ModEntry> rows = mods_list_game_mods();
    EXPECT_EQ(names_of(rows), (std::vector<std::string>{"A", "b", "c"}));
    for (const ModEntry& r : rows) EXPECT_TRUE(r.enabled) << r.name;
    EXPECT_FALSE(fs::exists(f.settings));  // listing writes nothing

    mods_move_mod("c", -1);
    const std::string text = settings_lines(f);
    EXPECT_NE(text.find("[game_mods]\norder=A, c, b\ndisabled=@Invalid()\n"), std::string::npos) << text;
    EXPECT_EQ(names_of(mods_list_game_mods()), (std::vector<std::string>{"A", "c", "b"}));

    // A new folder comes first.
    f.folder("user/mods/game/d/romfs");
    EXPECT_EQ(names_of(mods_list_game_mods()), (std::vector<std::string>{"d", "A", "c", "b"}));

    // The first row cannot move up, the last not down, a missing name not at
    // all: nothing is written.
    const auto before = fs::last_write_time(f.settings);
    const std::string saved = settings_lines(f);
    mods_move_mod("d", -1);
    mods_move_mod("b", 1);
    mods_move_mod("nobody", 1);
    mods_move_mod("A", 5);
    EXPECT_EQ(settings_lines(f), saved);
    EXPECT_EQ(fs::last_write_time(f.settings), before);

    // Two places at once, within the list.
    mods_move_mod("d", 2);
    EXPECT_EQ(names_of(mods_list_game_mods()), (std::vector<std::string>{"c", "A", "d", "b"}));
}

TEST(ModsLists, SwitchesAndTheNamesThatAreGone) {
    ModsFolder f("switch");
    for (const char* n : {"one", "two", "three"}) f.folder(std::string("user/mods/game/") + n + "/exefs");
    mods_set_mod_enabled("two", false);
    std::vector<ModEntry> rows = mods_list_game_mods();
    ASSERT_EQ(names_of(rows), (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_TRUE(rows[0].enabled);
    EXPECT_TRUE(rows[1].enabled);
    EXPECT_FALSE(rows[2].enabled);
    IniFile ini = ini_load(f.settings.string());
    EXPECT_EQ(ini_get_list(ini, "game_mods", "disabled"), (std::vector<std::string>{"two"}));

    // Gone from the disk: dropped from both lists at the next save.
    fs::remove_all(f.user / "mods/game/two");
    mods_set_mod_enabled("one", false);
    ini = ini_load(f.settings.string());
    EXPECT_EQ(ini_get_list(ini, "game_mods", "order"), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(ini_get_list(ini, "game_mods", "disabled"), (std::vector<std::string>{"one"}));

    // A name that matches no row still saves the list.
    mods_set_mod_enabled("nobody", false);
    ini = ini_load(f.settings.string());
    EXPECT_EQ(ini_get_list(ini, "game_mods", "disabled"), (std::vector<std::string>{"one"}));

    // The rest of the file is kept.
    {
        IniFile keep = ini_load(f.settings.string());
        ini_set_string(keep, "General", "language", "5");
        ASSERT_TRUE(ini_save(keep));
    }
    mods_set_mod_enabled("one", true);
    ini = ini_load(f.settings.string());
    EXPECT_EQ(ini_get_string(ini, "General", "language", ""), "5");
    EXPECT_TRUE(ini_get_list(ini, "game_mods", "disabled").empty());
}

TEST(ModsLists, ASettingsFileThatCannotBeWrittenSaysSo) {
    ModsFolder f("unwritable");
    f.folder("user/mods/game/m/romfs");
    fs::create_directories(f.settings);  // a folder in the way
    testing::internal::CaptureStderr();
    mods_set_mod_enabled("m", false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "embr: could not write " + f.settings.string() + "\n");
    // Unreadable as a settings file: every entry is on.
    ASSERT_EQ(mods_list_game_mods().size(), 1u);
    EXPECT_TRUE(mods_list_game_mods()[0].enabled);
}

TEST(ModsLists, AzaharsModsFolderIsOneMoreModSwitchedOffAtFirst) {
    ModsFolder f("azahar");
    f.folder("user/mods/game/zeta/romfs");
    f.folder("user/mods/game/alpha/romfs");
    const std::string azahar = mods_azahar_dir();
    // Without a mod inside it, it takes no part.
    f.folder("xdg/azahar-emu/load/mods/" + std::string(usa_title) + "/empty");
    EXPECT_EQ(names_of(mods_list_game_mods()), (std::vector<std::string>{"alpha", "zeta"}));

    f.folder("xdg/azahar-emu/load/mods/" + std::string(usa_title) + "/inner/romfs");
    std::vector<ModEntry> rows = mods_list_game_mods();
    ASSERT_EQ(names_of(rows), (std::vector<std::string>{"alpha", "zeta", mods_azahar_name}));
    EXPECT_EQ(rows[2].root, azahar);  // its own folder, not the root found inside it
    EXPECT_FALSE(rows[2].enabled);

    mods_set_mod_enabled(mods_azahar_name, true);
    rows = mods_list_game_mods();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[2].enabled);
    IniFile ini = ini_load(f.settings.string());
    EXPECT_EQ(ini_get_list(ini, "game_mods", "order"), (std::vector<std::string>{"alpha", "zeta", mods_azahar_name}));

    // A folder of that name in mods/game: one row, Azahar's folder its root.
    f.folder(std::string("user/mods/game/") + mods_azahar_name + "/romfs");
    rows = mods_list_game_mods();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].root, azahar);
    // ... and an ordinary mod once Azahar's folder takes no part.
    plat::env_set("XDG_DATA_HOME", (f.dir / "elsewhere").c_str());
    rows = mods_list_game_mods();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].name, mods_azahar_name);
    EXPECT_EQ(rows[2].root, mods_game_dir() + mods_azahar_name + "/");
    EXPECT_TRUE(rows[2].enabled);
}

TEST(PackLists, PacksCollectionsAndTheirOrder) {
    ModsFolder f("packs");
    // A collection: subfolders and neither pack.json nor a texture directly in it.
    f.file("user/mods/textures/HD/Menus/a.png");
    f.file("user/mods/textures/HD/World/b.png");
    f.file("user/mods/textures/HD/notes.txt");
    // A pack: a texture directly in it, though it has subfolders.
    f.file("user/mods/textures/Flat/t.PNG");
    f.folder("user/mods/textures/Flat/sub");
    // A pack: pack.json.
    f.file("user/mods/textures/Described/pack.json", "{}");
    f.folder("user/mods/textures/Described/sub");
    // A pack: no subfolders at all.
    f.folder("user/mods/textures/Bare");
    std::vector<ModEntry> rows = mods_list_texture_packs();
    // New packs by texture count, fewest first (ties keep the name order).
    EXPECT_EQ(names_of(rows), (std::vector<std::string>{"Bare", "Described", "Flat", "HD/Menus", "HD/World"}));
    EXPECT_EQ(rows[3].root, mods_textures_dir() + "HD/Menus/");
    for (const ModEntry& r : rows) {
        EXPECT_TRUE(r.enabled) << r.name;
        EXPECT_FALSE(r.included) << r.name;
    }
}

TEST(PackLists, TheSmallerNewPackComesFirstAndASavedOrderFollows) {
    ModsFolder f("pack-order");
    for (int i = 0; i < 10; i++) f.file("user/mods/textures/Big/t" + std::to_string(i) + ".png");
    for (int i = 0; i < 3; i++) f.file("user/mods/textures/Small/t" + std::to_string(i) + ".dds");
    EXPECT_EQ(names_of(mods_list_texture_packs()), (std::vector<std::string>{"Small", "Big"}));
    mods_move_pack("Small", 1);
    EXPECT_EQ(names_of(mods_list_texture_packs()), (std::vector<std::string>{"Big", "Small"}));
    IniFile ini = ini_load(f.settings.string());
    EXPECT_EQ(ini_get_list(ini, "texture_packs", "order"), (std::vector<std::string>{"Big", "Small"}));
    // A new pack comes before those already placed.
    for (int i = 0; i < 50; i++) f.file("user/mods/textures/Huge/t" + std::to_string(i) + ".ktx");
    EXPECT_EQ(names_of(mods_list_texture_packs()), (std::vector<std::string>{"Huge", "Big", "Small"}));
    mods_set_pack_enabled("Big", false);
    std::vector<ModEntry> rows = mods_list_texture_packs();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[1].enabled);
    ini = ini_load(f.settings.string());
    EXPECT_EQ(ini_get_list(ini, "texture_packs", "disabled"), (std::vector<std::string>{"Big"}));
    EXPECT_TRUE(ini_get_list(ini, "game_mods", "order").empty());
}

TEST(PackLists, APackOfTheUsersHidesOneThatComesWithTheProgram) {
    ModsFolder f("pack-included");
    f.file("program/textures/Shipped/a.png");
    f.file("program/textures/Same/a.png");
    f.file("user/mods/textures/Same/b.png");
    std::vector<ModEntry> rows = mods_list_texture_packs();
    ASSERT_EQ(names_of(rows), (std::vector<std::string>{"Same", "Shipped"}));
    EXPECT_FALSE(rows[0].included);
    EXPECT_EQ(rows[0].root, mods_textures_dir() + "Same/");
    EXPECT_TRUE(rows[1].included);
    EXPECT_EQ(rows[1].root, mods_included_packs_dir() + "Shipped/");
}

TEST(ModsStart, TheActiveRootsLinesAndFingerprint) {
    texpack_reset_for_test();
    ModsFolder f("start");
    f.folder("user/mods/game/First/romfs");
    f.folder("user/mods/game/Second/deep/exefs");
    f.folder("user/mods/game/Empty/nothing");
    f.folder("user/mods/game/Off/romfs");
    f.file("user/mods/textures/PackA/a.png");
    f.file("user/mods/textures/PackB/b.png");
    f.file("user/mods/textures/PackB/c.png");
    mods_set_mod_enabled("Off", false);
    mods_set_pack_enabled("PackB", false);

    const std::string game = mods_game_dir();
    const std::string textures = mods_textures_dir();
    const std::string expected_fingerprint = "mod:" + game + "First/\nmod:" + game + "Second/deep/\nPackA\n";
    EXPECT_EQ(mods_fingerprint(), expected_fingerprint);

    for (bool pack_given : {false, true}) {
        testing::internal::CaptureStderr();
        mods_apply_at_start(pack_given);
        const std::string err = testing::internal::GetCapturedStderr();
        std::string expected = "embr: game mod " + game + "First/\nembr: game mod " + game + "Second/deep/\n";
        // The enabled pack is loaded (its one PNG is not a pack's), the
        // other only named.
        if (!pack_given)
            expected +=
                "embr: texture pack " + textures + "PackA/: 0 textures (legacy hash)\nembr: texture pack " + textures +
                "PackA/ took none: 1 entries looked at, 0 unreadable, 1 other PNGs (such as a.png; a pack's are "
                "named tex1_<w>x<h>_<hash>_<format>.png)\nembr: texture pack " +
                textures + "PackB/ is off (the Textures tab)\n";
        EXPECT_EQ(err, expected) << pack_given;
        EXPECT_EQ(mods_active_roots(), (std::vector<std::string>{game + "First/", game + "Second/deep/"}));
        EXPECT_EQ(mods_active_fingerprint(), expected_fingerprint);
    }
    // Switching afterwards changes what is enabled now, not what is active.
    mods_move_mod("Second", -2);
    EXPECT_NE(mods_fingerprint(), mods_active_fingerprint());
    EXPECT_EQ(mods_active_roots().front(), game + "First/");
    mods_set_mod_enabled("Off", true);
    mods_set_mod_enabled("Off", false);
    mods_move_mod("Second", 2);
    EXPECT_EQ(mods_fingerprint(), mods_active_fingerprint());
    // A switched-off entry is no part of it.
    f.folder("user/mods/game/Zed/romfs");
    mods_set_mod_enabled("Zed", false);
    EXPECT_EQ(mods_fingerprint(), mods_active_fingerprint());
}

TEST(ModsStart, TheProfileFolderIsMaskedInTheModLine) {
    ModsFolder f("masked");
    f.folder("user/mods/game/M/romfs");
    const char* home = std::getenv("HOME");
    const std::string kept = home ? home : "";
    plat::env_set("HOME", f.dir.c_str());
    testing::internal::CaptureStderr();
    mods_apply_at_start(true);
    const std::string err = testing::internal::GetCapturedStderr();
    if (home)
        plat::env_set("HOME", kept.c_str());
    else
        plat::env_unset("HOME");
    EXPECT_EQ(err, "embr: game mod %USERPROFILE%/user/mods/game/M/\n");
    EXPECT_EQ(mods_active_roots(), (std::vector<std::string>{mods_game_dir() + "M/"}));
}

// A mod's or a pack's folder name is outside text: its control characters
// reach the lines escaped, so that a name can neither forge a line nor send
// a terminal a command.
TEST(ModsStart, NamesWithControlCharactersReachTheLinesEscaped) {
    texpack_reset_for_test();
    ModsFolder f("controls");
    f.folder("user/mods/game/Bad\n[sync] forged\x1b[2J/romfs");
    f.file("user/mods/textures/Pack\x07/a.png");
    f.file("user/mods/textures/Off\r/b.png");
    mods_set_pack_enabled("Off\r", false);
    testing::internal::CaptureStderr();
    mods_apply_at_start(false);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string game = mods_game_dir(), textures = mods_textures_dir();
    EXPECT_NE(err.find("embr: game mod " + game + "Bad\\x0a[sync] forged\\x1b[2J/\n"), std::string::npos) << err;
    EXPECT_NE(err.find("embr: texture pack " + textures + "Pack\\x07/: 0 textures"), std::string::npos) << err;
    EXPECT_NE(err.find("embr: texture pack " + textures + "Off\\x0d/ is off"), std::string::npos) << err;
    // One line a message: no raw control character is left in them.
    for (char c : err) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

// Changes made at the same moment from several threads all reach the file.
TEST(ModsLists, ChangesFromManyThreadsAreNeverLost) {
    ModsFolder f("threads");
    constexpr int mods = 8;
    for (int i = 0; i < mods; i++) f.folder("user/mods/game/m" + std::to_string(i) + "/romfs");
    for (int round = 0; round < 6; round++) {
        const bool on = round % 2 == 1;
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int i = 0; i < mods; i++)
            threads.emplace_back([&, i] {
                ready++;
                while (ready.load() < mods) std::this_thread::yield();
                mods_set_mod_enabled("m" + std::to_string(i), on);
            });
        for (std::thread& t : threads) t.join();
        IniFile ini = ini_load(f.settings.string());
        EXPECT_EQ(ini_get_list(ini, "game_mods", "disabled").size(), on ? 0u : size_t(mods)) << round;
    }
}

TEST(ModsFolderOpen, TheFolderReachesTheOpenerAsOneUntouchedArgument) {
    ModsFolder f("open");
    // A fake opener, first on PATH, that writes down what it was given.
    const fs::path bin = f.folder("bin");
    f.file("bin/xdg-open", "#!/bin/sh\n{ echo \"$#\"; printf '%s' \"$1\"; } > \"" + (f.dir / "args.tmp").string() +
                               "\"\nmv \"" + (f.dir / "args.tmp").string() + "\" \"" + (f.dir / "args").string() +
                               "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    plat::env_set("PATH", (bin.string() + ":" + path).c_str());

    const std::string folder =
        f.folder("odd; $(touch " + (f.dir / "ran").string() + ") it's \"quoted\"").string() + "/";
    mods_open_folder(folder);
    std::string got;
    for (int i = 0; i < 2000 && got.empty(); i++) {
        if (fs::exists(f.dir / "args")) got = f.read(f.dir / "args");
        if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    plat::env_set("PATH", path.c_str());
    EXPECT_EQ(got, "1\n" + folder);
    EXPECT_FALSE(fs::exists(f.dir / "ran"));
}
