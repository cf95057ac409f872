// The replacement music plan: which game tracks the mods' music sources
// replace, the music cache with its names, "(made before)" on a later
// start, new names for changed sources, foreign files removed, and the
// RomFS with mods serving the converted file in place of the game's track.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "music_fixture.h"
#include "romfs_fixture.h"

namespace {

// The head of a game BCWAV as far as its loop flag: "CWAV", the INFO
// block's offset at byte 24, the flag at INFO + 9.
Bytes game_track(bool loops, size_t size = 0x200) {
    Bytes b(size, 0x11);
    std::memcpy(b.data(), "CWAV", 4);
    if (size >= 28) {
        const u32 info = 0x40;
        std::memcpy(b.data() + 24, &info, 4);
    }
    if (size > 0x49) b[0x49] = loops ? 1 : 0;
    return b;
}

const std::vector<MkgameRomfsFile> game_files = {
    {"Sound/Stream/field.bcwav", game_track(true)}, {"Sound/Stream/town.bcwav", game_track(false)},
    {"Sound/Stream/boss.bcwav", game_track(false)}, {"Sound/Stream/tiny.bcwav", game_track(false, 40)},
    {"data/a.txt", bytes_of("the game's a")},
};

struct Workers {
    explicit Workers(unsigned n) { music_set_workers_for_test(n); }
    ~Workers() { music_set_workers_for_test(0); }
};

std::set<std::string> cache_names(const ModsFolder& f) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(f.user / "embr/music-cache", ec))
        out.insert(e.path().filename().string());
    return out;
}

// The lines of a log that start with a text, in order.
std::vector<std::string> lines_with(const std::string& log, const std::string& start) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(start, 0) == 0) out.push_back(line);
    return out;
}

}  // namespace

TEST(MusicPlan, SourcesAreConvertedIntoTheCacheAndServedInPlaceOfTheTracks) {
    ModsFolder f("music-plan");
    FixtureGame g = fixture_game(f, game_files);
    const fs::path a = f.dir / "user/mods/game/A/romfs/Sound/Stream";
    const fs::path b = f.dir / "user/mods/game/B/romfs/Sound/Stream";
    ASSERT_TRUE(music_test::sox_wav(a / "field.wav", 32000, 2, "0.5", "sine 300 sine 500", "vol 0.5"));
    ASSERT_TRUE(music_test::sox_wav(f.dir / "town.wav", 22050, 1, "0.5", "sine 300", "vol 0.5"));
    ASSERT_TRUE(music_test::encode(f.dir / "town.wav", a / "town.flac"));
    ASSERT_TRUE(music_test::sox_wav(a / "tiny.wav", 8000, 1, "0.25", "sine 300", "vol 0.5"));
    f.file("user/mods/game/A/romfs/Sound/Stream/boss.OGG", "not an Ogg Vorbis stream");
    f.file("user/mods/game/A/romfs/Sound/Stream/none.mp3", "no track of this name");
    // B comes second: its field.wav is passed over.
    ASSERT_TRUE(music_test::sox_wav(b / "field.wav", 16000, 1, "0.5", "sine 300", "vol 0.5"));
    f.file("user/embr/music-cache/0123456789abcdef.bcwav", "an older run's");
    f.file("user/embr/music-cache/notes.txt", "foreign");

    std::string err;
    {
        Workers one(1);
        ASSERT_EQ(build_with_mods(g, &err), 0) << err;
    }
    EXPECT_NE(err.find("embr: music: Sound/Stream/none.mp3: the game has no /Sound/Stream/none.bcwav to play it in "
                       "place of\n"),
              std::string::npos)
        << err;
    const std::vector<std::string> lines = lines_with(err, "embr: music: ");
    ASSERT_EQ(lines.size(), 5u) << err;
    // The plan's order: the targets' byte order.
    EXPECT_EQ(lines[1], "embr: music: boss.OGG is not a ogg file this can read: the game's boss.bcwav plays");
    EXPECT_EQ(lines[2].rfind("embr: music: field.wav in place of field.bcwav: 32000 Hz, 0.5 s, looping 0.0-0.5 s "
                             "(the whole track), made in ",
                             0),
              0u)
        << lines[2];
    // Fewer than 96 bytes: the game's flag cannot be read, so it loops.
    EXPECT_EQ(lines[3].rfind("embr: music: tiny.wav in place of tiny.bcwav: 8000 Hz, 0.2 s, looping 0.0-0.2 s (the "
                             "whole track), made in ",
                             0),
              0u)
        << lines[3];
    EXPECT_EQ(lines[4].rfind("embr: music: town.flac in place of town.bcwav: 22050 Hz, 0.5 s, not looping (as the "
                             "game's track), made in ",
                             0),
              0u)
        << lines[4];
    for (size_t i = 2; i < 5; i++) EXPECT_TRUE(std::regex_search(lines[i], std::regex(", made in [0-9]+\\.[0-9] s$")));

    // Three cache files of 16 hex digits; the foreign ones are gone.
    const std::set<std::string> names = cache_names(f);
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& n : names) EXPECT_TRUE(std::regex_match(n, std::regex("[0-9a-f]{16}\\.bcwav"))) << n;

    // The image holds the cache files' bytes in place of the tracks.
    const Level3 image = read_mods_image();
    std::set<std::string> served;
    for (const char* track : {"field", "town", "tiny"}) {
        SCOPED_TRACE(track);
        const std::string bytes = image.content(std::string("Sound/Stream/") + track + ".bcwav");
        ASSERT_GT(bytes.size(), 0x120u);
        EXPECT_EQ(bytes.substr(0, 4), "CWAV");
        for (const std::string& n : names)
            if (f.read(f.user / "embr/music-cache" / n) == bytes) served.insert(n);
    }
    EXPECT_EQ(served, names);
    const std::string field = image.content("Sound/Stream/field.bcwav");
    const fs::path copy = f.dir / "field-served.bcwav";
    music_test::write_bytes(copy, Bytes(field.begin(), field.end()));
    const music_test::Read r = music_test::read_bcwav(copy);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.n("rate"), 32000);  // A's, not B's
    EXPECT_EQ(r.n("loop"), 1);
    EXPECT_GE(music_test::sine_snr(r.pcm[0], 32000, 300, 500), 30.0);
    EXPECT_GE(music_test::sine_snr(r.pcm[1], 32000, 500, 500), 30.0);
    const Bytes boss = game_track(false);
    EXPECT_EQ(image.content("Sound/Stream/boss.bcwav"), std::string(boss.begin(), boss.end()));
    EXPECT_EQ(image.content("data/a.txt"), "the game's a");
    EXPECT_EQ(image.content("Sound/Stream/none.mp3"), "?");
    EXPECT_EQ(image.content("Sound/Stream/field.wav"), "?");

    // A second start finds them all, on several workers.
    {
        Workers four(4);
        ASSERT_EQ(build_with_mods(g, &err), 0) << err;
    }
    const std::vector<std::string> again = lines_with(err, "embr: music: ");
    ASSERT_EQ(again.size(), 5u) << err;
    EXPECT_EQ(again[2], "embr: music: field.wav in place of field.bcwav (made before)");
    EXPECT_EQ(again[3], "embr: music: tiny.wav in place of tiny.bcwav (made before)");
    EXPECT_EQ(again[4], "embr: music: town.flac in place of town.bcwav (made before)");
    EXPECT_EQ(cache_names(f), names);
    EXPECT_EQ(read_mods_image().content("Sound/Stream/field.bcwav"), field);

    // A changed source is made again under a new name and the old file goes.
    ASSERT_TRUE(music_test::sox_wav(a / "field.wav", 32000, 2, "0.75", "sine 300 sine 500", "vol 0.5"));
    ASSERT_EQ(build_with_mods(g, &err), 0) << err;
    const std::vector<std::string> third = lines_with(err, "embr: music: ");
    ASSERT_EQ(third.size(), 5u) << err;
    EXPECT_NE(third[2].find("32000 Hz, 0.8 s, looping"), std::string::npos) << third[2];
    EXPECT_EQ(third[4], "embr: music: town.flac in place of town.bcwav (made before)");
    const std::set<std::string> now = cache_names(f);
    ASSERT_EQ(now.size(), 3u);
    std::vector<std::string> kept;
    std::set_intersection(now.begin(), now.end(), names.begin(), names.end(), std::back_inserter(kept));
    EXPECT_EQ(kept.size(), 2u);

    // A cache file of size 0 is made again.
    for (const std::string& n : now) std::ofstream(f.user / "embr/music-cache" / n, std::ios::trunc);
    ASSERT_EQ(build_with_mods(g, &err), 0) << err;
    EXPECT_EQ(lines_with(err, "embr: music: field.wav in place of field.bcwav: ").size(), 1u) << err;
    EXPECT_EQ(cache_names(f), now);
    romfs_mods_uninstall();
}

// A later ".stub" removes a planned track: no job, no line, and the cache
// is cleared of everything.
TEST(MusicPlan, APlanWhoseTracksWereRemovedClearsTheCache) {
    ModsFolder f("music-stub");
    FixtureGame g = fixture_game(f, game_files);
    ASSERT_TRUE(
        music_test::sox_wav(f.dir / "user/mods/game/A/romfs/Sound/Stream/field.wav", 16000, 1, "0.2", "sine 300"));
    f.file("user/mods/game/A/romfs_ext/Sound/Stream/field.bcwav.stub", "");
    f.file("user/embr/music-cache/0123456789abcdef.bcwav", "an older run's");
    std::string err;
    ASSERT_EQ(build_with_mods(g, &err), 0) << err;
    EXPECT_TRUE(lines_with(err, "embr: music: ").empty()) << err;
    EXPECT_TRUE(cache_names(f).empty());
    EXPECT_EQ(read_mods_image().content("Sound/Stream/field.bcwav"), "?");
    romfs_mods_uninstall();
}

// A mod's own field.bcwav after its field.wav (a later file at the target's
// path) ends the plan entry; without mods' music the cache is left alone.
TEST(MusicPlan, ATrackFileAfterTheSourceWinsAndNoMusicLeavesTheCache) {
    ModsFolder f("music-track-file");
    FixtureGame g = fixture_game(f, game_files);
    ASSERT_TRUE(
        music_test::sox_wav(f.dir / "user/mods/game/B/romfs/Sound/Stream/field.wav", 16000, 1, "0.2", "sine 300"));
    f.file("user/mods/game/A/romfs/Sound/Stream/field.bcwav", "A's own track");
    f.file("user/embr/music-cache/0123456789abcdef.bcwav", "an older run's");
    std::string err;
    ASSERT_EQ(build_with_mods(g, &err), 0) << err;
    EXPECT_TRUE(lines_with(err, "embr: music: ").empty()) << err;
    EXPECT_EQ(read_mods_image().content("Sound/Stream/field.bcwav"), "A's own track");
    EXPECT_EQ(cache_names(f), std::set<std::string>{"0123456789abcdef.bcwav"});
    romfs_mods_uninstall();
}
