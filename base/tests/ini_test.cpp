/*
 * Exercises the ini store in two ways: on records built in memory, and on real files in a probe
 * folder. An IniFile holds a file as plain lines with its path and load status; lookups search
 * those lines and setters change or insert one, so many tests compare the whole line list to pin
 * placement as well as value. On disk the path is load, change, save, which ini_update runs as one
 * step. The load status decides what may follow: a missing file starts empty and can be saved, an
 * unreadable one is not written.
 */
#include "base/ini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/log.h"
#include "platform/files.h"
#include "probe.h"

namespace fs = std::filesystem;

namespace {

// Builds a record without touching the disk. The path is only a filler, so a test that saves such
// a record sets a path of its own first.
IniFile doc(std::vector<std::string> lines) {
    IniFile f;
    f.path = "unused.ini";
    f.lines = std::move(lines);
    f.status = IniLoadStatus::Read;
    return f;
}

using Lines = std::vector<std::string>;

}  // namespace

// A new General section brings an empty line after it, and later keys go above that line. Each
// line is saved with a line end, so the closing empty line shows up as the second of two line ends
// in the file.
TEST(IniStore, MissingFileLoadsEmptyAndFirstGeneralKeyMakesItsSection) {
    fs::path dir = probe_folder("ini-new");
    IniFile f = ini_load((dir / "settings.ini").string());
    EXPECT_EQ(f.status, IniLoadStatus::Missing);
    EXPECT_TRUE(f.lines.empty());
    ini_set_bool(f, "General", "widescreen", true);
    EXPECT_EQ(f.lines, (Lines{"[General]", "widescreen=true", ""}));
    ini_set_number(f, "General", "fps", 60);
    ini_set_string(f, "General", "name", "x");
    EXPECT_EQ(f.lines, (Lines{"[General]", "widescreen=true", "fps=60", "name=x", ""}));
    ASSERT_TRUE(ini_save(f));
    EXPECT_EQ(probe_read(dir / "settings.ini"), "[General]\nwidescreen=true\nfps=60\nname=x\n\n");
    EXPECT_FALSE(fs::exists(dir / "settings.ini.tmp"));
}

// A first write makes the file's folders, as a first settings write in a
// fresh working folder makes user/embr/.
TEST(IniStore, AFirstWriteMakesTheFilesFolders) {
    fs::path dir = probe_folder("ini-folders");
    const fs::path file = dir / "user/embr/settings.ini";
    ASSERT_TRUE(ini_update(file.string(), [](IniFile& f) { ini_set_bool(f, "General", "widescreen", true); }));
    EXPECT_EQ(probe_read(file), "[General]\nwidescreen=true\n\n");
    EXPECT_FALSE(fs::exists(dir / "user/embr/settings.ini.tmp"));
}

// The settings reach the disk before they replace the old file: the
// temporary file is synced, then the folder after the rename.
namespace {
// At namespace scope because the sync hook below captures nothing and still needs somewhere to
// note its calls.
std::vector<std::pair<plat::ReplaceSync, std::string>> g_synced;
}  // namespace

TEST(IniStore, AWriteIsOnTheDiskBeforeItReplacesTheFile) {
    fs::path dir = probe_folder("ini-sync");
    const std::string file = (dir / "settings.ini").string();
    g_synced.clear();
    // Handing back the sync's own result keeps the write's outcome as it would be without the
    // hook.
    plat::replace_sync_hook_set([](plat::ReplaceSync step, const std::string& path, bool synced) {
        g_synced.emplace_back(step, path);
        return synced;
    });
    const bool ok = ini_update(file, [](IniFile& f) { ini_set_bool(f, "General", "widescreen", true); });
    // The hook comes off before the assertion, since a failed ASSERT_TRUE leaves the test at once
    // and would keep the hook set for the tests after it.
    plat::replace_sync_hook_set(nullptr);
    ASSERT_TRUE(ok);
    using Step = std::pair<plat::ReplaceSync, std::string>;
    EXPECT_EQ(g_synced,
              (std::vector<Step>{{plat::ReplaceSync::File, file + ".tmp"}, {plat::ReplaceSync::Folder, dir.string()}}));
}

// Unlike other new sections, which are appended, General goes to the top, with an empty line to
// part it from the old first section.
TEST(IniStore, GeneralKeyGoesAboveAFirstOtherSection) {
    IniFile f = doc({"[native]", "vsync=1"});
    ini_set_bool(f, "General", "a", false);
    EXPECT_EQ(f.lines, (Lines{"[General]", "a=false", "", "[native]", "vsync=1"}));
}

// Lines above the first header already count as General, so a new key joins them there and no
// header is written.
TEST(IniStore, LeadingLinesAreGeneral) {
    IniFile f = doc({"a=1", "", "[native]", "b=2"});
    EXPECT_EQ(ini_get_string(f, "General", "a", "?"), "1");
    ini_set_raw(f, "General", "c", "3");
    EXPECT_EQ(f.lines, (Lines{"a=1", "c=3", "", "[native]", "b=2"}));
}

// A new section is parted from the text above by one empty line. None is added when the record is
// empty or already ends with one.
TEST(IniStore, NewSectionIsAppended) {
    IniFile f = doc({"[General]", "a=1"});
    ini_set_raw(f, "native", "b", "2");
    EXPECT_EQ(f.lines, (Lines{"[General]", "a=1", "", "[native]", "b=2"}));
    IniFile e = doc({});
    ini_set_raw(e, "native", "b", "2");
    EXPECT_EQ(e.lines, (Lines{"[native]", "b=2"}));
    IniFile blank_end = doc({"[General]", "a=1", ""});
    ini_set_raw(blank_end, "x", "k", "v");
    EXPECT_EQ(blank_end.lines, (Lines{"[General]", "a=1", "", "[x]", "k=v"}));
}

// Section a has two blocks here and the key goes into the second. It lands above the final empty
// line only: the line of two spaces stays before it.
TEST(IniStore, NewKeyGoesToTheEndOfTheSectionsLastBlock) {
    IniFile f = doc({"[a]", "x=1", "", "[b]", "y=2", "", "[a]", "z=3", "  ", "", "[c]"});
    ini_set_raw(f, "a", "w", "4");
    EXPECT_EQ(f.lines, (Lines{"[a]", "x=1", "", "[b]", "y=2", "", "[a]", "z=3", "  ", "w=4", "", "[c]"}));
    // With no lines in the block, the key goes straight below its header.
    IniFile empty_block = doc({"[a]", "[b]"});
    ini_set_raw(empty_block, "a", "k", "v");
    EXPECT_EQ(empty_block.lines, (Lines{"[a]", "k=v", "[b]"}));
}

// The line is split at its first equals sign, so a later one belongs to the value. Setting the key
// rewrites the whole line and drops the old spacing.
TEST(IniStore, BlanksAroundKeyAndValue) {
    IniFile f = doc({"[s]", "  key  =  some value = more  "});
    EXPECT_EQ(ini_find(f, "s", "key"), std::optional<std::string>("some value = more"));
    ini_set_raw(f, "s", "key", "v");
    EXPECT_EQ(f.lines[1], "key=v");
}

// Reading and writing pick the same line, so a value just set is the one read back; the later
// duplicates stay as they were.
TEST(IniStore, FirstDuplicateWins) {
    IniFile f = doc({"[s]", "k=1", "k=2", "[s]", "k=3"});
    EXPECT_EQ(ini_get_string(f, "s", "k", ""), "1");
    ini_set_raw(f, "s", "k", "9");
    EXPECT_EQ(f.lines, (Lines{"[s]", "k=9", "k=2", "[s]", "k=3"}));
}

// Case and blanks inside the brackets count, and "[]" is a section with an empty name. The "#c=3"
// line does not answer for key c.
TEST(IniStore, SectionsAndKeysAreExact) {
    IniFile f = doc({"[Native]", "k=1", "[]", "e=2", "#c=3", "[ sp ]", "s=4"});
    EXPECT_FALSE(ini_find(f, "native", "k"));
    EXPECT_FALSE(ini_find(f, "Native", "K"));
    EXPECT_EQ(ini_find(f, "", "e"), std::optional<std::string>("2"));
    EXPECT_FALSE(ini_find(f, "", "c"));
    EXPECT_EQ(ini_find(f, " sp ", "s"), std::optional<std::string>("4"));
}

TEST(IniStore, StringsRoundTrip) {
    const char* values[] = {"plain",       " lead",     "trail ",    "a,b",          "a;b", "k=v", "say \"hi\"",
                            "back\\slash", "tab\there", "line\nend", "\x01\x1f\x7f", "@",   "@@x", "",
                            "caf\xc3\xa9", "\"",        "  both  "};
    for (const char* v : values) {
        IniFile f = doc({});
        ini_set_string(f, "General", "k", v);
        EXPECT_EQ(ini_get_string(f, "General", "k", "default"), v) << f.lines[1];
    }
}

// Blanks at either end, commas, semicolons and equals signs ask for quotes; a quote mark or
// backslash alone is only escaped. Byte 1 followed by the digit 1 becomes \x11, which reads back
// as the single byte 0x11. Bytes from 0x80 up pass unchanged.
TEST(IniStore, EscapedForms) {
    struct Case {
        std::string value;
        std::string raw;
    } cases[] = {
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"a,b", "\"a,b\""},
        {"a=b", "\"a=b\""},
        {";", "\";\""},
        {"a;b", "\"a;b\""},
        {"q\"", "q\\\""},
        {"q\";", "\"q\\\";\""},
        {"\x01"
         "1",
         "\\x11"},
        {"\t", "\\t"},
        {"\tx", "\\tx"},  // a tab is escaped, so it asks for no quotes
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {std::string(1, '\0'), "\\x0"},
        {"\x06\x0e\x1f", "\\x6\\xe\\x1f"},
        {"\x7f", "\\x7f"},
        {"a\\b", "a\\\\b"},
        {"\x80\xff caf\xc3\xa9", "\x80\xff caf\xc3\xa9"},
    };
    for (auto& c : cases) EXPECT_EQ(ini_escape(c.value), c.raw) << c.raw;
    IniFile f = doc({});
    // A leading @ is doubled so that the text cannot be taken for a marker such as @Invalid().
    ini_set_string(f, "General", "k", "@");
    EXPECT_EQ(f.lines[1], "k=@@");
}

// Blanks around an entry are cut, but an escaped tab at its end stays. Digits after a backslash
// are octal (101 is 65, "A"), and those after \x are a hexadecimal code point stored as UTF-8, so
// \xe9 gives two bytes. An \x without digits gives a zero byte, while an unknown escape or a last
// lone backslash gives nothing.
TEST(IniStore, UnescapeTable) {
    struct Case {
        const char* raw;
        Lines want;
    } cases[] = {
        {"", {""}},
        {"   ", {""}},
        {"a, b", {"a", "b"}},
        {"x,", {"x", ""}},
        {"x, ", {"x", ""}},
        {"x,,", {"x", "", ""}},
        {"\"a, b\"", {"a, b"}},
        {"\"a\"  , b  ", {"a", "b"}},
        {"a\\ ", {"a"}},
        {"a\\t  ", {"a\t"}},
        {"\\x41\\x", {std::string("A") + '\0'}},
        {"\\101", {"A"}},
        {"\\xe9", {"\xc3\xa9"}},
        {"\\x20ac", {"\xe2\x82\xac"}},
        {"\\q\\", {""}},
        {"pre\"mid, dle\"post", {"premid, dlepost"}},
        {"\"x\"  ", {"x"}},
    };
    for (auto& c : cases) EXPECT_EQ(ini_unescape_list(c.raw), c.want) << c.raw;
}

// A value of two entries has no single string, so the string lookup falls back to the default. An
// empty value is present: it reads as "" and not as the default, yet as a list it has no entries.
TEST(IniStore, ListValueIsNotAString) {
    IniFile f = doc({"k=a, b", "at=@Invalid()", "empty="});
    EXPECT_EQ(ini_get_string(f, "General", "k", "dflt"), "dflt");
    EXPECT_EQ(ini_get_list(f, "General", "k"), (Lines{"a", "b"}));
    EXPECT_EQ(ini_get_string(f, "General", "at", ""), "@Invalid()");
    EXPECT_TRUE(ini_get_list(f, "General", "at").empty());
    EXPECT_EQ(ini_get_string(f, "General", "empty", "dflt"), "");
    EXPECT_TRUE(ini_get_list(f, "General", "empty").empty());
    EXPECT_TRUE(ini_get_list(f, "General", "absent").empty());
}

TEST(IniStore, ListsRoundTrip) {
    std::vector<Lines> lists = {{}, {"one"}, {"a", "b", "c"}, {"with, comma", " pad "}, {"@x", "@@y"}, {"", "x"}};
    for (auto& l : lists) {
        IniFile f = doc({});
        ini_set_list(f, "s", "k", l);
        EXPECT_EQ(ini_get_list(f, "s", "k"), l) << f.lines.back();
    }
    IniFile f = doc({});
    ini_set_list(f, "s", "k", {});
    EXPECT_EQ(f.lines.back(), "k=@Invalid()");
    // A list of one empty string is written like an empty value and reads back with no entries,
    // which is why it is not among the round trips above.
    ini_set_list(f, "s", "k", {""});
    EXPECT_EQ(f.lines.back(), "k=");
    EXPECT_TRUE(ini_get_list(f, "s", "k").empty());
    ini_set_list(f, "s", "k", {"a", "b,c"});
    EXPECT_EQ(f.lines.back(), "k=a, \"b,c\"");
}

// Only true, 1, false and 0 are shown to decide the answer. Another word, such as "True" or "yes",
// leaves the caller's default, so cap is asked with both defaults to tell that apart from a real
// reading.
TEST(IniStore, Booleans) {
    IniFile f = doc({"t=true", "o=1", "f=false", "z=0", "cap=True", "x=yes", "q=\"true\""});
    EXPECT_TRUE(ini_get_bool(f, "General", "t", false));
    EXPECT_TRUE(ini_get_bool(f, "General", "o", false));
    EXPECT_FALSE(ini_get_bool(f, "General", "f", true));
    EXPECT_FALSE(ini_get_bool(f, "General", "z", true));
    EXPECT_TRUE(ini_get_bool(f, "General", "cap", true));
    EXPECT_FALSE(ini_get_bool(f, "General", "cap", false));
    EXPECT_FALSE(ini_get_bool(f, "General", "x", false));
    EXPECT_TRUE(ini_get_bool(f, "General", "q", false));
    EXPECT_TRUE(ini_get_bool(f, "General", "absent", true));
}

// The number at the start of the value counts and the rest is ignored, so "12abc" is 12; without
// one the default is returned.
TEST(IniStore, Numbers) {
    IniFile f = doc({"a=12abc", "b=  3.5", "c=abc", "d=", "e=-1e3"});
    EXPECT_EQ(ini_get_number(f, "General", "a", -1), 12);
    EXPECT_EQ(ini_get_number(f, "General", "b", -1), 3.5);
    EXPECT_EQ(ini_get_number(f, "General", "c", -1), -1);
    EXPECT_EQ(ini_get_number(f, "General", "d", -1), -1);
    EXPECT_EQ(ini_get_number(f, "General", "e", -1), -1000);
    struct Case {
        double v;
        const char* raw;
    } cases[] = {{60, "60"}, {0.5, "0.5"},    {double(0.7f), "0.699999988"},
                 {-3, "-3"}, {1e16, "1e+16"}, {1.0 / 0.0, "inf"}};
    // Nine significant digits are enough to bring any float back exactly, though 0.7f then shows
    // as 0.699999988.
    for (auto& c : cases) {
        IniFile g = doc({});
        ini_set_number(g, "General", "n", c.v);
        EXPECT_EQ(g.lines[1], std::string("n=") + c.raw);
    }
}

// A carriage return is dropped only right before a line feed; the one inside b's value stays. The
// last line gains the line end it lacked.
TEST(IniStore, CrLfIsReadAndSavedAsLf) {
    fs::path dir = probe_folder("ini-crlf");
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the load.
    std::ofstream(dir / "s.ini", std::ios::binary) << "[General]\r\na=1\r\nb=x\ry\r\nlast";
    IniFile f = ini_load((dir / "s.ini").string());
    EXPECT_EQ(f.status, IniLoadStatus::Read);
    EXPECT_EQ(f.lines, (Lines{"[General]", "a=1", "b=x\ry", "last"}));
    ASSERT_TRUE(ini_save(f));
    EXPECT_EQ(probe_read(dir / "s.ini"), "[General]\na=1\nb=x\ry\nlast\n");
}

TEST(IniStore, FailedReplaceLeavesNoTemporaryFile) {
    fs::path dir = probe_folder("ini-locked");
    // A non-empty folder where the file should be: the replace fails.
    fs::create_directories(dir / "s.ini" / "inside");
    IniFile f = doc({"a=1"});
    // The record's status is Read, so the save is really tried and fails at the replace, not
    // because of the status.
    f.path = (dir / "s.ini").string();
    EXPECT_FALSE(ini_save(f));
    EXPECT_FALSE(fs::exists(dir / "s.ini.tmp"));
    // A temporary file that cannot be made fails as well.
    fs::create_directories(dir / "t.ini.tmp");
    f.path = (dir / "t.ini").string();
    EXPECT_FALSE(ini_save(f));
    EXPECT_FALSE(fs::exists(dir / "t.ini"));
}

// A folder stands at the path, so something is there even though it cannot be read as a file.
TEST(IniStore, UnreadableFileIsToldFromMissingAndNeverSavedOver) {
    fs::path dir = probe_folder("ini-unreadable");
    fs::create_directories(dir / "s.ini");
    std::ofstream(dir / "s.ini" / "keep") << "x";
    IniFile f = ini_load((dir / "s.ini").string());
    EXPECT_EQ(f.status, IniLoadStatus::Unreadable);
    EXPECT_TRUE(f.lines.empty());
    EXPECT_EQ(ini_get_string(f, "General", "k", "dflt"), "dflt");
    // This changes the record in memory only. Saving it would put a file with one key in place of
    // content that was never read.
    ini_set_raw(f, "General", "k", "v");
    EXPECT_FALSE(ini_save(f));
    EXPECT_TRUE(fs::exists(dir / "s.ini" / "keep"));
    EXPECT_FALSE(fs::exists(dir / "s.ini.tmp"));
    EXPECT_EQ(ini_load((dir / "missing.ini").string()).status, IniLoadStatus::Missing);
}

// Only a regular file is read, and one of at most 16 MiB: a device or a
// larger file is there but unreadable (never read without end, never saved
// over).
TEST(IniStore, OnlyARegularFileOfAtMost16MiBIsRead) {
    fs::path dir = probe_folder("ini-regular");
    fs::path large = dir / "large.ini";
    std::ofstream(large) << "a=1\n";
    // Resizing pads the file with zero bytes after "a=1". One byte over the limit is refused,
    // while the exact limit is still read.
    fs::resize_file(large, ini_file_limit + 1);
    fs::path full = dir / "full.ini";
    std::ofstream(full) << "a=1\n";
    fs::resize_file(full, ini_file_limit);
    struct Case {
        std::string path;
        IniLoadStatus status;
        std::string error;
    } cases[] = {
        {"/dev/zero", IniLoadStatus::Unreadable, "not a regular file"},
        {"/dev/null", IniLoadStatus::Unreadable, "not a regular file"},
        {dir.string(), IniLoadStatus::Unreadable, "not a regular file"},
        {large.string(), IniLoadStatus::Unreadable, "larger than 16 MiB"},
        {full.string(), IniLoadStatus::Read, ""},
        {(dir / "none.ini").string(), IniLoadStatus::Missing, ""},
    };
    for (const Case& c : cases) {
        IniFile f = ini_load(c.path);
        EXPECT_EQ(f.status, c.status) << c.path;
        EXPECT_EQ(f.error, c.error) << c.path;
        if (c.status == IniLoadStatus::Read) {
            EXPECT_EQ(ini_get_string(f, "General", "a", "?"), "1");
        } else {
            EXPECT_TRUE(f.lines.empty()) << c.path;
        }
        if (c.status == IniLoadStatus::Unreadable) {
            EXPECT_FALSE(ini_update(c.path, [](IniFile&) {})) << c.path;
        }
    }
    // The refused update must also have left the large file at its full size.
    EXPECT_EQ(fs::file_size(large), ini_file_limit + 1);
}

// Outside bytes never crash the store: random files load, answer lookups,
// take changes and save.
TEST(IniStore, RandomBytesNeverBreakIt) {
    fs::path dir = probe_folder("ini-fuzz");
    // The fixed seed gives the same bytes on every run, so the round number printed with a failure
    // is enough to find its input again.
    std::mt19937 rng(1234);
    const std::string alphabet = "[]=,;#\"\\@ \t\r\nxk0aG\x01\xc3";
    for (int round = 0; round < 300; round++) {
        std::string text;
        int len = int(rng() % 200);
        // Three characters in four come from the alphabet, which is rich in the format's own
        // signs; the rest are any byte.
        for (int i = 0; i < len; i++) text += rng() % 4 ? alphabet[rng() % alphabet.size()] : char(rng() & 0xFF);
        fs::path p = dir / "f.ini";
        std::ofstream(p, std::ios::binary) << text;
        IniFile f = ini_load(p.string());
        // Kept from before the changes, so that the log's diff further down has two differing
        // records to compare.
        const IniFile before = f;
        for (const char* sec : {"General", "", "x", "k0"}) {
            (void)ini_get_string(f, sec, "k", "d");
            (void)ini_get_list(f, sec, "x");
            (void)ini_get_number(f, sec, "a", 1);
        }
        ini_set_list(f, "x", "k", {text.substr(0, 10), "@"});
        ini_set_string(f, "General", "k", text.substr(0, 20));
        ASSERT_TRUE(ini_save(f));
        // Values read back as written, except where a byte written as "\x.."
        // is followed by a hexadecimal digit: that digit joins the escape, as
        // in every QSettings file.
        auto hex_escaped = [](const std::string& v) {
            // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative
            // and pass the "c <= 6" test. Bytes 7 to 13 are left out because they have letter
            // escapes, \a to \r. The check skips a value holding such a byte even when no digit
            // follows.
            for (unsigned char c : v)
                if (c <= 6 || (c >= 14 && c <= 31) || c == 127) return true;
            return false;
        };
        IniFile again = ini_load(p.string());
        if (!hex_escaped(text.substr(0, 20))) {
            EXPECT_EQ(ini_get_string(again, "General", "k", "?"), text.substr(0, 20)) << round;
        }
        if (!hex_escaped(text.substr(0, 10))) {
            EXPECT_EQ(ini_get_list(again, "x", "k"), (Lines{text.substr(0, 10), "@"})) << round;
        }
        // The dump and the diff only have to come through random bytes; their output is captured
        // and dropped to keep it out of the test's own.
        testing::internal::CaptureStderr();
        log_settings_dump(again);
        log_settings_diff(before, again);
        testing::internal::GetCapturedStderr();
    }
}

// Two owners of one file change their own sections at the same time: with
// the load, change and save under one lock, neither loses a change.
TEST(IniStore, UpdatesOfTwoOwnersDoNotLoseEachOther) {
    fs::path dir = probe_folder("ini-owners");
    std::string path = (dir / "settings.ini").string();
    constexpr int rounds = 200;
    auto owner = [&](const char* section) {
        // A failed ASSERT_TRUE returns from this lambda only and ends its thread's loop early; the
        // count checked at the end then falls short as well.
        for (int i = 0; i < rounds; i++)
            ASSERT_TRUE(ini_update(path, [&](IniFile& f) {
                // The absent key counts as 0 on the first turn. If both owners loaded the same
                // text and saved in turn, the second save would undo the first one's step and a
                // count would end below 200.
                double n = ini_get_number(f, section, "count", 0);
                ini_set_number(f, section, "count", n + 1);
            }));
    };
    std::thread a(owner, "General"), b(owner, "native");
    a.join();
    b.join();
    IniFile f = ini_load(path);
    EXPECT_EQ(ini_get_number(f, "General", "count", -1), rounds);
    EXPECT_EQ(ini_get_number(f, "native", "count", -1), rounds);
}

// The change function is not even called, so a caller cannot take its having run for granted and
// must look at the result.
TEST(IniStore, UpdateLeavesAnUnreadableFileAlone) {
    fs::path dir = probe_folder("ini-update-unreadable");
    fs::create_directories(dir / "s.ini" / "x");
    bool called = false;
    EXPECT_FALSE(ini_update((dir / "s.ini").string(), [&](IniFile&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_TRUE(fs::is_directory(dir / "s.ini" / "x"));
}
