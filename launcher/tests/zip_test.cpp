// The launcher's zip reader on archives made by zip and by Python's zipfile
// (zip_fixtures.py, patched where a fault is wanted), with unzip -t as the
// judge of which fixtures are sound.
#include "launcher/zip.h"

#include <cstdlib>
#include <random>
#include <set>

#include "support.h"

using launcher::ExtractZip;

namespace {

// Everything up to and including the marker is dropped from a name:
// "pack/textures/00040000000B7D00/ui/a.png" becomes "ui/a.png". The slashes at both ends make it
// match whole folder names only.
constexpr const char* pack_marker = "/textures/00040000000B7D00/";
constexpr const char* damaged = "The download is damaged. Try again.";

// Made once for the program: the Python fixtures and a pack zipped by zip.
const fs::path& fixtures() {
    // A static local is set up at the first call and kept, so the outside tools run once however
    // many tests ask. The checks inside are EXPECT because ASSERT needs a function that returns
    // nothing.
    static const fs::path dir = [] {
        fs::path d = test_folder("zip-fixtures");
        const std::string made = "python3 " + sh_quote(ZIP_FIXTURES_SCRIPT) + " " + sh_quote(d.string());
        EXPECT_EQ(std::system(made.c_str()), 0);
        const fs::path tree = d / "tree";
        write_file(tree / "pack/textures/00040000000B7D00/ui/a.png", "a picture");
        // Equal bytes shrink well, so zip deflates this entry and the inflating path is tested
        // with a file of some size.
        write_file(tree / "pack/textures/00040000000B7D00/b.png", std::string(100000, 'b'));
        write_file(tree / "pack/readme.txt", "read me");
        // Changes into the tree first, so that the names in the archive begin with "pack/" and not
        // with the path of the test folder.
        const std::string zipped =
            "cd " + sh_quote(tree.string()) + " && zip -qr " + sh_quote((d / "pack.zip").string()) + " pack";
        EXPECT_EQ(std::system(zipped.c_str()), 0);
        return d;
    }();
    return dir;
}

fs::path fixture(const std::string& name) {
    return fixtures() / name;
}

bool unzip_accepts(const fs::path& zip) {
    // unzip ends with 0 only if it found nothing to complain of, so a mere warning counts as a
    // refusal here as well.
    return std::system(("unzip -tqq " + sh_quote(zip.string()) + " >/dev/null 2>&1").c_str()) == 0;
}

// What one run left behind: the answer, empty on success, the text written to stderr, and one line
// for each progress call.
struct Extraction {
    std::string result;
    std::string log;
    std::vector<std::string> progress;
};

Extraction extract(const fs::path& zip, const fs::path& to, const std::string& marker,
                   launcher::ZipCanceled canceled = nullptr) {
    Extraction run;
    // Makes only the parent, where the stderr file goes; the target folder itself is left to the
    // reader.
    fs::create_directories(to.parent_path());
    {
        // The capture lies beside the target ("out.stderr" next to "out"), so listing the target
        // shows extracted files alone.
        StderrCapture err(to.parent_path() / (to.filename().string() + ".stderr"));
        run.result = ExtractZip(zip, to, marker, canceled, [&](u64 done, u64 total, float fraction) {
            // Room enough for the longest line: two numbers of up to 20 digits, two separators and
            // a fraction such as 1.000 make 47 characters.
            char text[64];
            std::snprintf(text, sizeof text, "%llu/%llu %.3f", (unsigned long long)done, (unsigned long long)total,
                          double(fraction));
            run.progress.push_back(text);
        });
        run.log = err.text();
    }
    return run;
}

}  // namespace

TEST(ExtractZip, FixturesAreJudgedByUnzipAsTheTestsExpect) {
    // names.zip counts as sound although the reader leaves some of its entries out: unzip -t
    // checks the data, not where a name would lead.
    for (const char* sound : {"pack.zip", "names.zip", "comment.zip", "emptyfile.zip", "two.zip"})
        EXPECT_TRUE(unzip_accepts(fixture(sound))) << sound;
    for (const char* broken : {"cut.zip", "flipped.zip", "method14.zip"})
        EXPECT_FALSE(unzip_accepts(fixture(broken))) << broken;
}

TEST(ExtractZip, TheMarkerPicksThePacksTexturesAndPassesOverTheRest) {
    const fs::path to = test_folder("zip-marker") / "out";
    Extraction run = extract(fixture("pack.zip"), to, pack_marker);
    EXPECT_EQ(run.result, "");
    EXPECT_EQ(files_below(to), (std::set<std::string>{"ui/a.png", "b.png"}));
    EXPECT_EQ(read_file(to / "ui/a.png"), "a picture");
    EXPECT_EQ(read_file(to / "b.png"), std::string(100000, 'b'));
    // An entry without the marker is passed over in silence, unlike a refused name, which gets a
    // line. It isn't counted either: the total is 2, though the pack has three files.
    EXPECT_EQ(run.log, "");
    // Per file, in directory order, the fraction by bytes: both files, the
    // last at 1.
    ASSERT_EQ(run.progress.size(), 2u);
    EXPECT_EQ(run.progress.back(), "2/2 1.000");
}

TEST(ExtractZip, AnEmptyMarkerTakesEveryEntryUnderItsWholeName) {
    const fs::path to = test_folder("zip-all") / "out";
    EXPECT_EQ(extract(fixture("pack.zip"), to, "").result, "");
    EXPECT_EQ(files_below(to), (std::set<std::string>{"pack/textures/00040000000B7D00/ui/a.png",
                                                      "pack/textures/00040000000B7D00/b.png", "pack/readme.txt"}));
}

TEST(ExtractZip, NamesThatCouldLeaveTheFolderAreLeftOutOneLineEach) {
    const fs::path dir = test_folder("zip-names");
    // One folder deeper than needed, so that "../x.png" would land in deep/, still inside the
    // test's own folder, where the checks below look for it.
    const fs::path to = dir / "deep/out";
    Extraction run = extract(fixture("names.zip"), to, "");
    EXPECT_EQ(run.result, "");
    EXPECT_EQ(files_below(to), (std::set<std::string>{"good.png", "sub/fine.png"}));
    EXPECT_EQ(files_below(dir / "deep"), (std::set<std::string>{"out.stderr", "out/good.png", "out/sub/fine.png"}));
    EXPECT_FALSE(fs::exists(dir / "deep/x.png"));
    EXPECT_FALSE(fs::exists(to / "nul"));
    EXPECT_EQ(read_file(to / "sub/fine.png"), "fine");
    // One line per rule, in this order: a step to the parent, an empty part, a dot part, a drive
    // letter, a backslash, and a device name of Windows. They are refused on every platform the
    // test runs on.
    const std::string expected =
        "launcher: left out of a download: ../x.png\n"
        "launcher: left out of a download: a//b.png\n"
        "launcher: left out of a download: ./c.png\n"
        "launcher: left out of a download: C:x.png\n"
        "launcher: left out of a download: a\\b.png\n"
        "launcher: left out of a download: nul\n";
    EXPECT_EQ(run.log, expected);
    ASSERT_EQ(run.progress.size(), 2u);
    // The total covers only the files that are written, so refused names don't keep the fraction
    // from reaching 1.
    EXPECT_EQ(run.progress.back(), "2/2 1.000");
}

TEST(ExtractZip, AnUnknownMethodEndsItAllBeforeAnythingIsWritten) {
    const fs::path to = test_folder("zip-method") / "out";
    Extraction run = extract(fixture("method14.zip"), to, "");
    EXPECT_EQ(run.result, "The download's zip uses a compression this can't unpack.");
    // The refusal comes before the first file and the first progress call, so no part of the
    // archive is left on disk.
    EXPECT_TRUE(files_below(to).empty());
    EXPECT_TRUE(run.progress.empty());
}

TEST(ExtractZip, ACutOrFlippedEntryIsDamagedAndTheEarlierFilesStay) {
    for (const char* name : {"cut.zip", "flipped.zip"}) {
        const fs::path to = test_folder(std::string("zip-") + name) / "out";
        Extraction run = extract(fixture(name), to, "");
        EXPECT_EQ(run.result, damaged) << name;
        // Nothing is rolled back: the file before the bad entry stays complete, and as the bad one
        // is never reported as done, there is just one progress call.
        EXPECT_EQ(read_file(to / "first.txt"), "first file\n") << name;
        EXPECT_EQ(run.progress.size(), 1u) << name;
    }
}

TEST(ExtractZip, TheEndRecordIsFoundBehindTheLongestCommentAndNoFurther) {
    const fs::path dir = test_folder("zip-comment");
    // The length of a zip comment is a 16-bit field and the end record has 22 bytes without it, so
    // the record starts at most 22 + 65535 = 65557 bytes before the end of the file. A record
    // further forward is not accepted.
    EXPECT_EQ(extract(fixture("comment.zip"), dir / "a", "").result, "");
    EXPECT_EQ(read_file(dir / "a/kept.txt"), "kept\n");
    EXPECT_EQ(extract(fixture("far.zip"), dir / "b", "").result, "The download is not a zip file.");
    EXPECT_EQ(extract(fixture("short.bin"), dir / "c", "").result, "The download is not a zip file.");
    // A file that isn't there gets its own answer, apart from one that opens but is no zip.
    EXPECT_EQ(extract(dir / "missing.zip", dir / "d", "").result, "The download could not be opened.");
}

TEST(ExtractZip, AnArchiveOfNoEntriesOrNoneForTheMarkerHoldsNothing) {
    const fs::path dir = test_folder("zip-nothing");
    EXPECT_EQ(extract(fixture("nothing.zip"), dir / "a", "").result, "The download holds nothing for this game.");
    // This archive does have entries, but none under the marker; the answer is the same as for an
    // archive without entries.
    EXPECT_EQ(extract(fixture("two.zip"), dir / "b", pack_marker).result, "The download holds nothing for this game.");
}

TEST(ExtractZip, AnEmptyStoredFileIsAnEmptyFile) {
    const fs::path to = test_folder("zip-empty") / "out";
    EXPECT_EQ(extract(fixture("emptyfile.zip"), to, "").result, "");
    // Stops the test if the file is missing, because file_size without an error code would throw.
    // after.txt shows that the reader goes on properly behind an entry without data.
    ASSERT_TRUE(fs::is_regular_file(to / "empty.dat"));
    EXPECT_EQ(fs::file_size(to / "empty.dat"), 0u);
    EXPECT_EQ(read_file(to / "after.txt"), "after\n");
}

TEST(ExtractZip, ACancelIsHeardBeforeTheNextFile) {
    const fs::path to = test_folder("zip-cancel") / "out";
    int asked = 0;
    // The question is put once before each file: the first answer is no and one.txt is written,
    // the second is yes and two.txt never begins.
    Extraction run = extract(fixture("two.zip"), to, "", [&] { return ++asked == 2; });
    EXPECT_EQ(run.result, "Canceled.");
    EXPECT_EQ(files_below(to), (std::set<std::string>{"one.txt"}));
    EXPECT_EQ(asked, 2);
}

TEST(ExtractZip, AnEntryThatInflatesPastItsSizeStopsAtItsDeclaredSize) {
    const fs::path to = test_folder("zip-bomb") / "out";
    Extraction run = extract(fixture("bomb.zip"), to, "");
    EXPECT_EQ(run.result, damaged);
    std::error_code ec;
    // The error code form doesn't throw, so a missing file shows up as a failed check. A partial
    // file does stay behind, but it can't grow past 1024 bytes.
    const auto size = fs::file_size(to / "bomb.bin", ec);
    EXPECT_FALSE(ec);
    EXPECT_LE(size, 1024u);
}

TEST(ExtractZip, AFileInTheWayIsAWriteError) {
    const fs::path to = test_folder("zip-in-the-way") / "out";
    // A folder that bears the file's name can't be opened for writing. The answer names the entry,
    // and the file written before it stays.
    fs::create_directories(to / "two.txt");
    Extraction run = extract(fixture("two.zip"), to, "");
    EXPECT_EQ(run.result, "A file could not be written: two.txt");
    EXPECT_EQ(read_file(to / "one.txt"), "one\n");
}

// Random damage to real archives: every answer is one of the sentences (or
// success), and nothing the sanitizers see goes wrong. Bounded and seeded.
TEST(ExtractZip, RandomlyDamagedArchivesNeverHurtTheReader) {
    const std::set<std::string> answers = {"",
                                           "The download could not be opened.",
                                           "The download is not a zip file.",
                                           "The download could not be read.",
                                           damaged,
                                           "The download holds nothing for this game.",
                                           "The download's zip uses a compression this can't unpack.",
                                           "The download could not be unpacked.",
                                           "Canceled."};
    const fs::path dir = test_folder("zip-mutate");
    // The standard fixes the numbers this generator gives for a seed, and no library distribution
    // is used, so a failing name and round come back the same on every run. Adding or removing a
    // draw changes all cases after it.
    std::mt19937 random(20261228);
    int runs = 0;
    // Keeps the lines about left-out names from flooding the output over so many rounds.
    StderrCapture quiet(dir / "stderr");
    for (const char* name : {"pack.zip", "names.zip", "emptyfile.zip", "two.zip", "flipped.zip"}) {
        const std::string original = read_file(fixture(name));
        for (int round = 0; round < 300; round++) {
            std::string bytes = original;
            // Between 1 and 8 changes, each round starting from the undamaged bytes, so damage
            // doesn't pile up.
            const int changes = 1 + int(random() % 8);
            for (int c = 0; c < changes; c++) {
                const size_t at = random() % bytes.size();
                // Three kinds of damage: a random byte, 0xFF, which drives lengths and offsets
                // towards their limits, and one flipped bit, which is the only one sure to change
                // the byte.
                switch (random() % 3) {
                case 0: bytes[at] = char(random()); break;
                case 1: bytes[at] = char(0xFF); break;
                default: bytes[at] ^= char(1u << (random() % 8)); break;
                }
            }
            // About one archive in ten is also cut, to any length from 0 to one byte short of the
            // whole.
            if (random() % 10 == 0) bytes.resize(random() % bytes.size());
            const fs::path zip = dir / "m.zip";
            write_file(zip, bytes);
            const fs::path out = dir / "out";
            // Without this, files or folders from an earlier round could stand in the way and
            // change the answer.
            fs::remove_all(out);
            const std::string result =
                ExtractZip(zip, out, "", nullptr, [](u64 done, u64 total, float) { EXPECT_LE(done, total); });
            // The write error ends in a file name, which damage may have altered, so only its
            // beginning is compared.
            const bool known = answers.count(result) || result.rfind("A file could not be written: ", 0) == 0;
            EXPECT_TRUE(known) << name << " round " << round << ": " << result;
            runs++;
        }
    }
    // Five archives with 300 rounds each: no round was skipped.
    EXPECT_EQ(runs, 1500);
}
