// What the recompiler is handed: its arguments (jobs, entries files, the
// Android target) and, for a compressed game file, the start image in
// place of the game file.
#include <thread>

#include "base/build_info.h"
#include "build_fixture.h"
#include "guest/gamefile/dump.h"
#include "launcher/build.h"
#include "launcher/state.h"
#include "testgames/mkgame/bytes.h"
#include "testgames/mkgame/mkgame.h"

using namespace launcher;

namespace {

// The standard lets hardware_concurrency() return 0 when the count is unknown. The expected jobs
// value is then 1, so the build must fall back the same way for the jobs test to pass.
unsigned HardwareThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// The arguments after "--port-version <version>".
std::vector<std::string> Tail(const std::vector<std::string>& args) {
    // The bound i + 1 < size keeps a version behind the switch, so begin() + i + 2 never passes
    // end(). With 13 arguments and the switch at index 11 the range starts at 13 and is empty.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--port-version") return {args.begin() + long(i) + 2, args.end()};
    // A list without the switch gives the same empty result as one that ends with the version. The
    // entries test expects a non-empty tail in each of its cases, so a missing switch still fails
    // there.
    return {};
}

}  // namespace

using LauncherBuildArguments = BuildTest;

// The order matters to the other tests, which index into it: the game path is argument 4, "--jobs"
// and its number are 9 and 10, and what a build adds starts at 13.
TEST_F(LauncherBuildArguments, TheRecompilersArgumentsInTheirOrder) {
    ReadyKit();
    ASSERT_EQ(Build(game.string(), false), "") << Log();
    const std::vector<std::string> expected = {
        "-I",    "-B",         script.string(), "--dump", game.string(),    "--user",   user.string(),
        "--kit", kit.string(), "--jobs",        "12",     "--port-version", TDW_VERSION};
    EXPECT_EQ(StandinArguments(), expected);
}

TEST_F(LauncherBuildArguments, JobsAreTheHardwareThreadsUnlessTheSwitchSaysAPositiveNumber) {
    ReadyKit();
    const std::string threads = std::to_string(HardwareThreads());
    struct Case {
        const char* value;  // nullptr: unset
        std::string jobs;
    };
    // A value counts by its leading number, so "7 cores" gives 7. Zero, a negative number, text
    // without a number and an empty value fall back to the thread count, as an unset switch does.
    for (const Case& c : {Case{"0", threads}, Case{"-3", threads}, Case{"x", threads}, Case{"", threads},
                          Case{nullptr, threads}, Case{"12", "12"}, Case{"7 cores", "7"}}) {
        if (c.value)
            env.set("EMBR_BUILD_JOBS", c.value);
        else
            env.unset("EMBR_BUILD_JOBS");
        ASSERT_EQ(Build(game.string(), false), "") << Log();
        const std::vector<std::string> args = StandinArguments();
        // Stops the test before args[9] and args[10] are read from a list that is too short.
        ASSERT_GE(args.size(), 11u);
        EXPECT_EQ(args[9], "--jobs");
        EXPECT_EQ(args[10], c.jobs) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(LauncherBuildArguments, TheEntriesFilesOfTheGamesReleaseFollowExtra) {
    ReadyKit();
    const fs::path embr = user / "embr";
    // The last three names must never be picked: one ends in .bak, one has more after .txt and one
    // lacks the recomp-jit prefix. The others differ in the release part of their name, which
    // decides the build that gets them.
    for (const char* name :
         {"recomp-jit-entries-core.txt", "recomp-jit-entries-core-2.txt", "recomp-jit-entries-core-native.txt",
          "recomp-jit-entries-europe.txt", "recomp-jit-entries-europe-native.txt", "recomp-jit-entries-japan.txt",
          "recomp-jit-entries-core.bak", "recomp-jit-entries-core.txt.old", "entries-core.txt"})
        write_file(embr / name, "0x00100000 1\n");
    struct Case {
        int region;
        bool android;
        std::vector<std::string> tail;
    };
    // The trailing slash is needed because the names are appended to a string, not joined as
    // paths.
    const std::string e = embr.string() + "/";
    // The expected files are in byte order of their names. "-" sorts before ".", so core-2.txt and
    // core-native.txt come before core.txt. For Android the target goes ahead of the entries
    // files.
    const Case cases[] = {
        {0,
         false,
         {"--extra", e + "recomp-jit-entries-core-2.txt", "--extra", e + "recomp-jit-entries-core-native.txt",
          "--extra", e + "recomp-jit-entries-core.txt"}},
        {1,
         false,
         {"--extra", e + "recomp-jit-entries-europe-native.txt", "--extra", e + "recomp-jit-entries-europe.txt"}},
        {2, false, {"--extra", e + "recomp-jit-entries-japan.txt"}},
        {2, true, {"--target", "android-arm64", "--extra", e + "recomp-jit-entries-japan.txt"}},
    };
    for (const Case& c : cases) {
        // The game path stays the same in each round; only the release changes, and the entries
        // files must follow it.
        dump_region = c.region;
        ASSERT_EQ(Build(game.string(), c.android), "") << Log();
        EXPECT_EQ(Tail(StandinArguments()), c.tail) << "release " << c.region << (c.android ? ", Android" : "");
    }
}

// The start image of a compressed game file.
using LauncherBuildImage = BuildTest;

namespace {

// The plain card's first bytes up to the end of its content's ExeFS (at
// least 2,560 bytes past the content's start).
size_t ImageLength(const Bytes& card) {
    // Without the NCSD mark at 0x100 the content is taken to start at the file's first byte, and
    // the reads below count from there.
    size_t content = 0;
    if (std::string(card.begin() + 0x100, card.begin() + 0x104) == "NCSD")
        content = size_t(mkgame_get32(card, 0x120)) * mkgame_media_unit;
    // Both fields count media units from the content's start, so their sum is scaled once and the
    // content's own offset is added at the end.
    const size_t exefs_end =
        (size_t(mkgame_get32(card, content + 0x1A0)) + mkgame_get32(card, content + 0x1A4)) * mkgame_media_unit;
    // The floor wins for a small ExeFS: one ending 3 units of 512 bytes into the content ends at
    // 1,536, and 2,560 is used instead.
    return content + std::max<size_t>(2560, exefs_end);
}

// The card moved so that its content starts at media unit 0x4000.
Bytes MovedTo4000(const Bytes& card) {
    // The old offset must be read before the header is changed. The first 0x200 bytes are kept,
    // zeros fill up to 0x800000 (0x4000 units of 512 bytes), and the content follows there;
    // whatever lay between the header and the old content is dropped.
    const size_t content = size_t(mkgame_get32(card, 0x120)) * mkgame_media_unit;
    Bytes moved(card.begin(), card.begin() + 0x200);
    moved.resize(0x800000, 0);
    moved.insert(moved.end(), card.begin() + long(content), card.end());
    mkgame_put32(moved, 0x120, 0x4000);
    return moved;
}

}  // namespace

TEST_F(LauncherBuildImage, ACompressedCardIsHandedOverAsItsStartImage) {
    ReadyKit();
    Bytes plain;
    ASSERT_TRUE(mkgame_read_file(game.string(), &plain));
    struct Case {
        const char* name;
        Bytes card;
    };
    // The second card puts more than 8 MiB ahead of the content, so an image cut at a fixed small
    // size would fail.
    const Case cases[] = {{"the card", plain}, {"its content at media unit 0x4000", MovedTo4000(plain)}};
    for (const Case& c : cases) {
        Bytes z3ds;
        std::string error;
        ASSERT_TRUE(mkgame_z3ds(c.card, MkgameZ3dsOptions{}, &z3ds, &error)) << error;
        const fs::path zcci = dir / "game.zcci";
        ASSERT_TRUE(mkgame_write_file(zcci.string(), z3ds));
        const fs::path copy = dir / "image-copy.cci";
        env.set("STANDIN_DUMP_COPY", copy.string());
        fs::remove(copy);
        ASSERT_EQ(Build(zcci.string(), false), "") << Log();
        const fs::path image = user / "embr" / "recomp-image-start.cci";
        const std::vector<std::string> args = StandinArguments();
        ASSERT_GE(args.size(), 5u);
        EXPECT_EQ(args[4], image.string()) << c.name;
        EXPECT_FALSE(fs::exists(image)) << c.name;
        Bytes kept;
        ASSERT_TRUE(mkgame_read_file(copy.string(), &kept)) << c.name;
        const size_t length = ImageLength(c.card);
        // Guards the iterator range two lines on, which must not pass the card's end.
        ASSERT_LE(length, c.card.size());
        EXPECT_EQ(kept.size(), length) << c.name;
        EXPECT_TRUE(kept == Bytes(c.card.begin(), c.card.begin() + long(length))) << c.name;
        // The log's header names the file as given.
        EXPECT_TRUE(contains(Log(), "=== Tidewell " TDW_VERSION ": the native code from " + zcci.string() + "\n"));
    }
    // Moving the content changes only what lies before it. With content at 16,384 and a length of
    // 102,400, the moved card's length would be 8,388,608 + 102,400 - 16,384 = 8,474,624.
    EXPECT_EQ(ImageLength(cases[1].card), 0x800000 + ImageLength(plain) - size_t(mkgame_get32(plain, 0x120)) * 512);
}

TEST_F(LauncherBuildImage, APlainCardIsHandedOverAsItIs) {
    ReadyKit();
    // A start image left by an earlier failure goes too.
    write_file(user / "embr" / "recomp-image-start.cci", "left over");
    ASSERT_EQ(Build(game.string(), false), "") << Log();
    EXPECT_EQ(StandinArguments().at(4), game.string());
    // The leftover must go even though a plain card needs no image of its own.
    EXPECT_FALSE(fs::exists(user / "embr" / "recomp-image-start.cci"));
    // A file the reader cannot open is passed on as given: the recompiler
    // says what it makes of it.
    ASSERT_EQ(Build((dir / "no-such-game.cci").string(), false), "") << Log();
    EXPECT_EQ(StandinArguments().at(4), (dir / "no-such-game.cci").string());
}

TEST_F(LauncherBuildImage, CompressedFilesThatCannotGiveAnImage) {
    ReadyKit();
    Bytes plain;
    ASSERT_TRUE(mkgame_read_file(game.string(), &plain));
    const size_t content = size_t(mkgame_get32(plain, 0x120)) * mkgame_media_unit;
    Bytes longer_exefs = plain;  // an ExeFS that passes the file's end
    // The size becomes the whole file's number of units. As the ExeFS starts after the file's
    // beginning, its end falls behind the file's.
    mkgame_put32(longer_exefs, content + 0x1A4, u32(plain.size() / mkgame_media_unit));
    Bytes no_content = plain;
    // Only the first letter of the content's own mark changes. The card's header stays whole, so
    // the refusal has to come from looking at the content.
    no_content[content + 0x100] = 'X';
    Bytes huge_exefs = plain;  // past the 256 MiB that are counted at most
    // 0x80000 units of 512 bytes are exactly 256 MiB, and the ExeFS's offset comes on top.
    mkgame_put32(huge_exefs, content + 0x1A4, 0x80000);
    struct Case {
        Bytes card;
        const char* sentence;
    };
    const Case cases[] = {
        {longer_exefs, "The compressed game file is damaged."},
        {huge_exefs, "The compressed game file is damaged."},
        {no_content, "The compressed file is not a 3DS game."},
    };
    const fs::path zcci = dir / "game.zcci";
    for (const Case& c : cases) {
        Bytes z3ds;
        std::string error;
        ASSERT_TRUE(mkgame_z3ds(c.card, MkgameZ3dsOptions{}, &z3ds, &error)) << error;
        ASSERT_TRUE(mkgame_write_file(zcci.string(), z3ds));
        // Removed before each build, so that the file's absence afterwards proves that the
        // recompiler was not started.
        fs::remove(dir / "standin-args.txt");
        const std::string result = Build(zcci.string(), false);
        EXPECT_EQ(result, c.sentence);
        EXPECT_TRUE(contains(Log(), std::string("\n=== failed: ") + c.sentence + "\n")) << Log();
        EXPECT_FALSE(fs::exists(dir / "standin-args.txt")) << "the recompiler ran";
    }
}
