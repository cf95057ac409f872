// The launcher's text, path and file helpers.
#include "launcher/text.h"

#include <chrono>
#include <thread>

#include "support.h"

using namespace launcher;

using LauncherText = LauncherTest;

TEST_F(LauncherText, TheProfileFolderIsMaskedWhereverItStands) {
    struct Case {
        const char* home;  // nullptr: unset
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        // Either slash, any case, the trailing separator of the profile dropped.
        {"C:\\Users\\Ana\\", "c:/users/ana/AppData/x", "%USERPROFILE%/AppData/x"},
        // No separator needed after it: the start of a longer name is masked too.
        {"C:\\Users\\Ana\\", "C:\\Users\\Anabel\\x", "%USERPROFILE%bel\\x"},
        // Every occurrence, in the middle of a line as well.
        {"C:\\Users\\Ana\\", "from C:\\Users\\Ana\\a to c:/USERS/ana/b", "from %USERPROFILE%\\a to %USERPROFILE%/b"},
        {"/home/ana/", "/HOME/ANA/x", "%USERPROFILE%/x"},
        {"/home/ana", "no profile here", "no profile here"},
        // Bytes past ASCII match only themselves.
        {"/home/\xc3\x85sa", "/HOME/\xc3\x85SA/x", "%USERPROFILE%/x"},
        {"/home/\xc3\x85sa", "/home/\xc3\xa5sa/x", "/home/\xc3\xa5sa/x"},
        // Four characters are enough; fewer (a bare drive) mask nothing.
        {"/abc", "/abc/x", "%USERPROFILE%/x"},
        {"C:\\", "C:\\x", "C:\\x"},
        {"/ab/", "/ab/x", "/ab/x"},
        {"", "/x", "/x"},
        {nullptr, "/home/ana/x", "/home/ana/x"},
    };
    for (const Case& c : cases) {
        if (c.home)
            env.set("HOME", c.home);
        else
            env.unset("HOME");
        EXPECT_EQ(MaskUserProfile(c.text), c.expected) << (c.home ? c.home : "(unset)") << " " << c.text;
    }
}

TEST_F(LauncherText, ALogLineIsFormattedWholeAndMasked) {
    env.set("HOME", "/home/ana");
    StderrCapture err(dir / "err.txt");
    LauncherLog("launcher: %s has %zu and %lld\n", "/home/ana/x", size_t(5), -3ll);
    LauncherLog("%s", "");
    EXPECT_EQ(err.text(), "launcher: %USERPROFILE%/x has 5 and -3\n");
}

TEST_F(LauncherText, ALogLineKeepsItsOwnEndWhileTheTextInItCannotEndIt) {
    env.set("HOME", "/home/ana");
    StderrCapture err(dir / "err.txt");
    LauncherLog("launcher: starting %s\n", "/home/ana/a\nlauncher: forged");
    LauncherLog("launcher: no end");
    EXPECT_EQ(err.text(), "launcher: starting %USERPROFILE%/a\\x0alauncher: forged\nlauncher: no end");
}

TEST_F(LauncherText, TrimUnquoteTakesTheBlanksAndOnePairOfQuotes) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"  \"C:/Games/a b.3ds\"\r\n", "C:/Games/a b.3ds"},
        {"\"", "\""},  // one character is no pair
        {"\t\r\n", ""},
        {"\rx", "\rx"},  // leading CR and LF stay
        {"\nx", "\nx"},
        {"\"\"", ""},
        {"\"a\"b\"", "a\"b"},  // one pair only, nothing inside
        {"\"a", "\"a"},
        {" \t a b \t", "a b"},
        {"line one\nline two\n", "line one\nline two"},
    };
    for (const Case& c : cases) EXPECT_EQ(TrimUnquote(c.text), c.expected) << c.text;
}

TEST_F(LauncherText, LowerAsciiAndTheConversionsKeepEveryOtherByte) {
    EXPECT_EQ(LowerAscii("\xc3\x85 ABC-xyz-Z@["), "\xc3\x85 abc-xyz-z@[");
    const std::string odd = "/a/\xff\xfe b/\xc3\xa9";
    EXPECT_EQ(PathToUtf8(PathFromUtf8(odd)), odd);
    EXPECT_EQ(Utf8FromWide(WideFromUtf8(odd)), odd);
    EXPECT_EQ(WideFromUtf8(""), NativeText());
}

TEST_F(LauncherText, SizeTextIsMegabytesWithOneDecimal) {
    EXPECT_EQ(SizeText(1572864), "1.5 MB");
    EXPECT_EQ(SizeText(0), "0.0 MB");
    EXPECT_EQ(SizeText(1ull << 63), "8796093022208.0 MB");  // unsigned, not negative
    EXPECT_EQ(SizeText(~0ull), "17592186044416.0 MB");
}

TEST_F(LauncherText, TheProgramAndUserPaths) {
    EXPECT_TRUE(fs::equivalent(ProgramPath(), "/proc/self/exe"));
    EXPECT_EQ(UserPath("embr/game-path.txt"), user / "embr/game-path.txt");
}

namespace {

// A fake xdg-open, first on PATH, that adds its arguments to a file: the
// count, then each one with a '|' after it.
fs::path fake_opener(const fs::path& dir, EnvScope& env) {
    const fs::path bin = dir / "bin";
    const fs::path log = dir / "opened";
    write_file(bin / "xdg-open", "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s|\\n' \"$a\"; done; } >> " +
                                     sh_quote(log.string()) + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env.set("PATH", bin.string() + ":" + (path ? path : ""));
    return log;
}

// The file once it holds the text (the opener runs on its own), up to 20 s.
std::string wait_for(const fs::path& file, const std::string& text) {
    std::string got;
    for (int i = 0; i < 2000; i++) {
        got = read_file(file);
        if (contains(got, text)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

}  // namespace

TEST_F(LauncherText, OnlyAnHttpsAddressReachesTheOpenerAndAsItsOneArgument) {
    const fs::path log = fake_opener(dir, env);
    for (const char* dropped : {"HTTPS://x", "http://x", "https:/", "https:", "", " https://x", "ftp://x"})
        OpenWebPage(dropped);
    const std::string page = "https://example.org/a b?c=1&d=$(touch " + (dir / "ran").string() + ")";
    OpenWebPage(page);
    // The dropped ones were asked first: had one started the opener, it
    // would stand before the page.
    EXPECT_EQ(wait_for(log, "|\n"), "1\n" + page + "|\n");
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST_F(LauncherText, OpenFolderMakesTheFolderAndHandsItOver) {
    const fs::path log = fake_opener(dir, env);
    const fs::path folder = dir / "not yet" / "there";
    OpenFolder(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(wait_for(log, "|\n"), "1\n" + folder.string() + "|\n");
}

TEST_F(LauncherText, ReadFileTextKeepsEveryByte) {
    write_file(dir / "f", std::string("a\r\nb", 4));
    EXPECT_EQ(ReadFileText(dir / "f"), std::string("a\r\nb", 4));
    write_file(dir / "zero", std::string("x\0y", 3));
    EXPECT_EQ(ReadFileText(dir / "zero").size(), 3u);
    EXPECT_EQ(ReadFileText(dir / "missing"), "");
    EXPECT_EQ(ReadFileText(dir), "");
}

TEST_F(LauncherText, WriteFileTextMakesTheFoldersAndReplacesTheFileWhole) {
    const fs::path file = user / "embr/x/y.json";
    ASSERT_TRUE(WriteFileText(file, "{}\n"));
    EXPECT_EQ(read_file(file), "{}\n");
    ASSERT_TRUE(WriteFileText(file, "a longer text\n"));
    ASSERT_TRUE(WriteFileText(file, "short"));
    EXPECT_EQ(read_file(file), "short");
    ASSERT_TRUE(WriteFileText(file, ""));
    EXPECT_EQ(read_file(file), "");
    EXPECT_FALSE(fs::exists(user / "embr/x/y.json.tmp"));
}

TEST_F(LauncherText, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
    const fs::path file = user / "embr/game-path.txt";
    write_file(file, "/games/old.3ds\n");
    // Something in the way of the temporary name.
    fs::create_directories(user / "embr/game-path.txt.tmp");
    EXPECT_FALSE(WriteFileText(file, "/games/new.3ds\n"));
    EXPECT_EQ(read_file(file), "/games/old.3ds\n");
    EXPECT_TRUE(fs::is_directory(user / "embr/game-path.txt.tmp"));
    fs::remove(user / "embr/game-path.txt.tmp");

    // The file's own name taken by a folder: the move fails after the write.
    const fs::path taken = user / "embr/taken";
    fs::create_directories(taken / "inside");
    EXPECT_FALSE(WriteFileText(taken, "text"));
    EXPECT_TRUE(fs::is_directory(taken / "inside"));
    EXPECT_FALSE(fs::exists(user / "embr/taken.tmp"));

    // A parent that cannot be made.
    write_file(user / "file", "x");
    EXPECT_FALSE(WriteFileText(user / "file/y.json", "text"));
}
