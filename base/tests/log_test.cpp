/*
 * Drives a separate probe program with a string of steps such as "start logs line hello exit
 * done", then reads back the log file, standard output, standard error and exit code it left.
 * Signals, size caps and process ends hit the probe, so the test process lives on to judge them.
 * The masking, escaping, settings dump, settings diff and file_replace cases call those functions
 * directly in the test process instead. A case works in the folder that probe_folder gives for its
 * name, and the log is looked for in logs below it.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/ini.h"
#include "probe.h"

namespace fs = std::filesystem;

namespace {

// The log of a probe run that kept its log in dir/logs.
fs::path only_log(const fs::path& dir) {
    auto logs = probe_logs(dir / "logs");
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. The caller therefore goes on after a failure, with an empty path if there was no log
    // or the last one if there were several.
    EXPECT_EQ(logs.size(), 1u);
    return logs.empty() ? fs::path() : logs.back();
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t count_containing(const std::vector<std::string>& lines, const std::string& what) {
    size_t n = 0;
    for (auto& l : lines)
        if (l.find(what) != std::string::npos) n++;
    return n;
}

}  // namespace

// The script logs "hello" and an empty line, then exits with a reason, so three lines are due in
// the file.
TEST(SessionLog, StampsEachLineAndEndsWithTheExitLine) {
    fs::path dir = probe_folder("stamps");
    ProbeRun r = probe_run(dir, "start logs line hello line '' exit 'the test ended'");
    EXPECT_EQ(r.out, "start 0\n");
    fs::path log = only_log(dir);
    // regex_match has to cover the whole name, so a suffix such as _2 before .log would fail here.
    EXPECT_TRUE(
        std::regex_match(log.filename().string(), std::regex(R"(tidewell_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")));
    std::string text = probe_read(log);
    std::regex stamp(R"(\[\d\d:\d\d:\d\d\.\d{3} \+\d+\.\d{3}\] )");
    auto lines = probe_lines(log);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3} \+\d+\.\d{3}\] hello)")));
    // An empty line is a stamp and CR LF alone.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3} \+\d+\.\d{3}\] )")));
    // The last digit of the run time is left open, so a run of up to nine seconds still passes on
    // a slow machine.
    EXPECT_TRUE(
        std::regex_search(lines[2], std::regex(R"(\] exit: the session ended \(the test ended\) after 0:00:0\d$)")));
    // The patterns above match lines without their ending, so the CR LF has to be looked for in
    // the raw text.
    EXPECT_NE(text.find("hello\r\n"), std::string::npos);
    // The echo got the lines unchanged.
    EXPECT_NE(r.err.find("hello\n"), std::string::npos);
}

// The first reason given stays: the second exit step adds nothing, and neither does the end of the
// program after it.
TEST(SessionLog, ExitLineIsWrittenOnce) {
    fs::path dir = probe_folder("exit-once");
    probe_run(dir, "start logs exit first exit second");
    auto lines = probe_lines(only_log(dir));
    EXPECT_EQ(count_containing(lines, "exit: the session ended"), 1u);
    EXPECT_EQ(count_containing(lines, "(first)"), 1u);
    EXPECT_EQ(count_containing(lines, "the program ended"), 0u);
}

TEST(SessionLog, ProgramEndWritesTheExitLineItself) {
    // A return from main, and the quick exit the game's ExitProcess takes.
    for (const char* end : {"", " quickexit 0"}) {
        // The two ends need folders of their own, at-exit and at-exit-quick, because only_log
        // expects a single log.
        fs::path dir = probe_folder(std::string("at-exit") + (*end ? "-quick" : ""));
        ProbeRun r = probe_run(dir, std::string("start logs line one") + end);
        EXPECT_EQ(r.rc, 0);
        auto lines = probe_lines(only_log(dir));
        ASSERT_FALSE(lines.empty()) << end;
        // The script has no exit step, so this reason can come only from the log's own handling of
        // the program's end.
        EXPECT_NE(lines.back().find("exit: the session ended (the program ended) after"), std::string::npos)
            << end << ": " << lines.back();
        EXPECT_EQ(count_containing(lines, "exit: the session ended"), 1u) << end;
    }
}

TEST(SessionLog, LineThatLooksLikeTheSyncMarkerDoesNotEndTheDrain) {
    fs::path dir = probe_folder("marker");
    // Both fakes reach the reader before any drain waits; a drain that took
    // them would switch over early and lose what is still in the pipe.
    probe_run(dir,
              "start logs marker 'log-sync 1' marker 'log-sync 99' sleep 100 bulk 300000 "
              "line 'last words' exit done");
    // The two marker steps imitate the text of the log's own sync lines, with one low and one high
    // number.
    auto lines = probe_lines(only_log(dir));
    // With fewer than two lines, size() - 2 would wrap around to a huge index.
    ASSERT_GE(lines.size(), 2u);
    // "last words" right before the exit line shows that the bulk output ahead of it was drained
    // before the log was closed.
    EXPECT_NE(lines[lines.size() - 2].find("] last words"), std::string::npos);
    EXPECT_NE(lines.back().find("exit: the session ended (done)"), std::string::npos);
    // The fakes are also kept out of the file, so text of this form cannot be used for an ordinary
    // log line.
    EXPECT_EQ(count_containing(lines, "log-sync"), 0u);
}

TEST(SessionLog, MasksTheProfileFolder) {
    // The match ignores case and must end where a path part ends: a slash or the end of the line
    // passes, while "foo" or ".d" directly after the name makes it another folder, which stays
    // readable.
    fs::path dir = probe_folder("mask");
    probe_run(dir,
              "start logs line 'at /home/Tester/game.3ds' line 'case /HOME/TESTER' "
              "line 'longer /home/Testerfoo/x' line 'dot /home/Tester.d'",
              "HOME=/home/Tester");
    std::string text = probe_read(only_log(dir));
    EXPECT_NE(text.find("at %USERPROFILE%/game.3ds\r\n"), std::string::npos);
    EXPECT_NE(text.find("case %USERPROFILE%\r\n"), std::string::npos);
    EXPECT_NE(text.find("longer /home/Testerfoo/x\r\n"), std::string::npos);
    EXPECT_NE(text.find("dot /home/Tester.d\r\n"), std::string::npos);
}

TEST(SessionLog, MaskTable) {
    // The profile folder is given in two spellings, with backslashes and with slashes, and the
    // separator after a match is kept as it was written. A hyphen continues a name, so Ann-2 is
    // not masked, while a space ends it, so "Ann C:" gives two matches. An empty slash spelling
    // must match nothing; the rows that pass one would otherwise be changed at the wrong places.
    struct Case {
        const char* text;
        const char* profile;
        const char* slash;
        const char* want;
    } cases[] = {
        {R"(C:\Users\Ann\x)", R"(C:\Users\Ann)", "C:/Users/Ann", R"(%USERPROFILE%\x)"},
        {"c:/users/ann/x", R"(C:\Users\Ann)", "C:/Users/Ann", "%USERPROFILE%/x"},
        {R"(C:\Users\Anna\x)", R"(C:\Users\Ann)", "C:/Users/Ann", R"(C:\Users\Anna\x)"},
        {R"(C:\Users\Ann-2)", R"(C:\Users\Ann)", "C:/Users/Ann", R"(C:\Users\Ann-2)"},
        {R"(C:\Users\Ann C:\Users\Ann)", R"(C:\Users\Ann)", "", "%USERPROFILE% %USERPROFILE%"},
        {"nothing here", "/home/a", "", "nothing here"},
    };
    for (auto& c : cases) EXPECT_EQ(log_mask_profile(c.text, c.profile, c.slash), c.want) << c.text;
}

TEST(SessionLog, OutsideTextHasItsControlCharactersEscaped) {
    // A byte that may not pass becomes \x and two lower-case hex digits, so a newline turns into
    // \x0a and the forged text after it stays on the same line. In the rows, literals are split
    // after \x9b because a C++ hex escape takes in all hex digits that follow, and "\x9b31" would
    // be read as one number.
    struct Case {
        // std::string and not const char*, because one row holds a NUL byte in its middle and a C
        // string would end there.
        std::string text, want;
    } cases[] = {
        {"plain text, a path/with \\ and \"quotes\"", "plain text, a path/with \\ and \"quotes\""},
        {"desk\n[sync] forged", "desk\\x0a[sync] forged"},
        {"bell\a tab\t cr\r nul" + std::string(1, '\0') + "!", "bell\\x07 tab\\x09 cr\\x0d nul\\x00!"},
        {"\x1b[2J\x1b]0;title\x07 del\x7f", "\\x1b[2J\\x1b]0;title\\x07 del\\x7f"},
        // Whole UTF-8 characters pass, of two, three and four bytes.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
        // The C1 controls, CSI (U+009B) and NEL (U+0085), as UTF-8 and as lone bytes.
        {"a\xc2\x9b"
         "31mb\xc2\x85",
         "a\\xc2\\x9b31mb\\xc2\\x85"},
        {"a\x9b"
         "31m",
         "a\\x9b31m"},
        // Bytes that are no whole character: a cut sequence, an overlong form,
        // a surrogate, past U+10FFFF, a lone lead byte at the end.
        {"\xe2\x82x", "\\xe2\\x82x"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"end\xc3", "end\\xc3"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string got = log_escape_controls(c.text);
        EXPECT_EQ(got, c.want) << c.want;
        // What comes out is fit for a line as it is.
        EXPECT_EQ(log_escape_controls(got), got);
    }
}

TEST(SessionLog, KeepsTheNewestTen) {
    fs::path dir = probe_folder("rotate");
    fs::create_directories(dir / "logs");
    // Ten old logs, seconds 00 to 09, fill the quota before the run. Its own log is the eleventh,
    // so exactly the one of second 00 has to go.
    for (int i = 0; i < 10; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "tidewell_2020-01-01_00-00-%02d.log", i);
        std::ofstream(dir / "logs" / name) << "old";
    }
    // A file whose name is not that of a log must neither be counted nor deleted.
    std::ofstream(dir / "logs" / "other.txt") << "kept";
    probe_run(dir, "start logs");
    auto logs = probe_logs(dir / "logs");
    ASSERT_EQ(logs.size(), 10u);
    EXPECT_FALSE(fs::exists(dir / "logs" / "tidewell_2020-01-01_00-00-00.log"));
    EXPECT_TRUE(fs::exists(dir / "logs" / "tidewell_2020-01-01_00-00-01.log"));
    EXPECT_TRUE(fs::exists(dir / "logs" / "other.txt"));
    // rfind with position 0 tests for a prefix. The newest log must start with tidewell_20 but not
    // with tidewell_2020, the first 13 characters of the old names, which makes it the run's own.
    EXPECT_EQ(logs.back().filename().string().rfind("tidewell_20", 0), 0u);
    EXPECT_NE(logs.back().filename().string().substr(0, 13), "tidewell_2020");
}

TEST(SessionLog, SecondLogOfTheSameSecondGetsASuffix) {
    fs::path dir = probe_folder("suffix");
    fs::create_directories(dir / "logs");
    // Take every name of the next few seconds, so the run's own second is taken.
    auto now = std::chrono::system_clock::now();
    // Covers the current second and the three after it, so the probe may take that long to start
    // and still find its name taken.
    for (int s = 0; s < 4; s++) {
        std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        // localtime returns a pointer to shared storage, so the result is copied. Local time is
        // used because the log's file names have to be met exactly.
        std::tm tm = *std::localtime(&t);
        char name[64];
        std::strftime(name, sizeof name, "tidewell_%Y-%m-%d_%H-%M-%S.log", &tm);
        std::ofstream(dir / "logs" / name) << "taken";
    }
    probe_run(dir, "start logs line second");
    auto logs = probe_logs(dir / "logs");
    // Four files made above and the one of the run: the log took a new name instead of writing
    // into a taken one.
    ASSERT_EQ(logs.size(), 5u);
    int suffixed = 0;
    for (auto& l : logs)
        if (l.filename().string().find("_2.log") != std::string::npos) {
            suffixed++;
            // The suffixed file must be the run's log and not a renamed placeholder, so its logged
            // line is looked for.
            EXPECT_NE(probe_read(l).find("] second"), std::string::npos);
        }
    EXPECT_EQ(suffixed, 1);
}

TEST(SessionLog, OldFixedNameLogsMoveIntoTheFolder) {
    fs::path dir = probe_folder("legacy");
    std::ofstream(dir / "tidewell.log") << "plain";
    std::ofstream(dir / "tidewell-crashed.log") << "crashed";
    probe_run(dir, "start logs");
    EXPECT_FALSE(fs::exists(dir / "tidewell.log"));
    EXPECT_FALSE(fs::exists(dir / "tidewell-crashed.log"));
    int plain = 0, crashed = 0;
    // The moved files get names this test does not know beforehand, so they are told apart by
    // their content. The run's own log is in the same folder and matches neither text.
    for (auto& l : probe_logs(dir / "logs")) {
        std::string t = probe_read(l);
        if (t == "plain") plain++;
        if (t == "crashed") {
            crashed++;
            // The crash log keeps its ending through the move, so it can still be told from a
            // plain one.
            EXPECT_NE(l.filename().string().find("-crashed.log"), std::string::npos);
        }
    }
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(crashed, 1);
}

TEST(SessionLog, NoFolderMeansNoLogAndTheRunGoesOn) {
    fs::path dir = probe_folder("nofolder");
    // A regular file named logs keeps the folder from being created, whatever rights the test runs
    // with.
    std::ofstream(dir / "logs") << "a file in the way";
    ProbeRun r = probe_run(dir, "start logs report x line 'still here'");
    // The start step reports -1, yet the later steps still run and their lines reach standard
    // error.
    EXPECT_EQ(r.out, "start -1\n");
    EXPECT_NE(r.err.find("start: no log file of its own (user/logs could not be written)"), std::string::npos);
    EXPECT_NE(r.err.find("still here"), std::string::npos);
}

TEST(SessionLog, AfterTenMegabytesOnlyLinesThatMatter) {
    fs::path dir = probe_folder("cap");
    // The bulk of 10600000 bytes passes 10 MiB, which is 10485760. Of the three lines after it,
    // the ones with FAILED and "watchdog:" count as errors and stay, and the plain one is dropped.
    ProbeRun r = probe_run(
        dir, "start logs bulk 10600000 line 'it FAILED to load' line 'a plain line' line 'watchdog: x' exit capped");
    fs::path log = only_log(dir);
    auto lines = probe_lines(log);
    const std::string notice =
        "log: this session's log reached 10 MB: from here on only errors, crash reports and its last line";
    EXPECT_EQ(count_containing(lines, notice), 1u);
    EXPECT_EQ(count_containing(lines, "it FAILED to load"), 1u);
    EXPECT_EQ(count_containing(lines, "watchdog: x"), 1u);
    EXPECT_EQ(count_containing(lines, "a plain line"), 0u);
    EXPECT_NE(lines.back().find("exit: the session ended (capped)"), std::string::npos);
    // The 4096 bytes above the cap leave room for the notice, the two kept lines and the exit
    // line.
    EXPECT_LT(fs::file_size(log), 10485760u + 4096u);
    // Standard error takes what the log takes.
    std::vector<std::string> echoed;
    std::istringstream in(r.err);
    for (std::string l; std::getline(in, l);) echoed.push_back(l);
    EXPECT_EQ(count_containing(echoed, notice), 1u);
    EXPECT_EQ(count_containing(echoed, "it FAILED to load"), 1u);
    EXPECT_EQ(count_containing(echoed, "a plain line"), 0u);
    EXPECT_EQ(count_containing(echoed, "exit: the session ended (capped)"), 1u);
    // The echo has the lines without the stamps the file adds, so it stays below the cap that the
    // file passes.
    EXPECT_LT(r.err.size(), 10485760u);
}

TEST(SessionLog, AfterTwelveMegabytesNothing) {
    fs::path dir = probe_folder("cap12");
    // The first bulk stays plain and below 10 MiB; the second is marked as errors, because plain
    // lines would stop at the first cap and the file would not reach the second. Together they ask
    // for 14400000 bytes, well over 12 MiB.
    ProbeRun r = probe_run(dir, "start logs bulk 10400000 bulk 4000000:error exit never");
    fs::path log = only_log(dir);
    auto lines = probe_lines(log);
    // Past this cap even the exit line is left out, unlike at 10 MB.
    EXPECT_EQ(count_containing(lines, "exit: the session ended"), 0u);
    // The cap is looked at against what was written out, so one read's worth may pass it.
    EXPECT_LE(fs::file_size(log), 12582911u + 262144u);
    // The lower bound shows that the log was filled up to the cap, to within about one line, and
    // did not stop early.
    EXPECT_GT(fs::file_size(log), 12582911u - 200u);
    // Standard error stops with the log, saying so once.
    const std::string full =
        "log: this session's log reached 12 MB: nothing more is written to it or to standard error";
    size_t said = 0;
    // Searching again from at + 1 counts each occurrence in the whole text, not just whether there
    // is one.
    for (size_t at = r.err.find(full); at != std::string::npos; at = r.err.find(full, at + 1)) said++;
    EXPECT_EQ(said, 1u);
    EXPECT_EQ(r.err.find("exit: the session ended"), std::string::npos);
    EXPECT_LE(r.err.size(), 12582911u + 262144u);
}

// One request to end is often sent twice at once (to the process, then to its
// group): it stays one request, and the run ends in its order. A real second
// one, later, ends the process at once, after a short last line.
TEST(SessionLog, RequestsToEnd) {
    // The sleep of 1100 ms is what makes a later signal a second request and not a repeat of the
    // first. It also explains the 0:00:01 in that row. 128 + 15 is the usual exit code for an end
    // by SIGTERM, so those rows give 143.
    struct Case {
        std::string name, steps;
        int rc;
        std::string last;  // the log's last line, without its stamp
    } cases[] = {
        {"one", "raise TERM asked x exit done", 0, "exit: the session ended (done) after 0:00:00"},
        {"twice-at-once", "raise TERM raise TERM raise INT asked x exit done", 0,
         "exit: the session ended (done) after 0:00:00"},
        {"again-later", "raise HUP sleep 1100 raise TERM line never", 128 + 15,
         "exit: the session ended (a second SIGTERM ended it at once) after 0:00:01"},
        {"after-the-exit-line", "raise TERM exit done sleep 1100 raise TERM", 128 + 15,
         "exit: the session ended (done) after 0:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = probe_folder("end-" + c.name);
        ProbeRun r = probe_run(dir, "start logs endreq x line before " + c.steps);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        auto lines = probe_lines(only_log(dir));
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d \+\d+\.\d\d\d\] .*)")))
            << lines.back();
        // Cuts the stamp off at the first "] ", plus its two characters, so the rest can be
        // compared exactly.
        EXPECT_EQ(lines.back().substr(lines.back().find("] ") + 2), c.last);
        // In the last row the exit line was already written when the second signal came, so the
        // quick end must not add another.
        EXPECT_EQ(count_containing(lines, "exit: the session ended"), 1u);
        // The line step after the second signal must not be reached.
        EXPECT_EQ(count_containing(lines, "never"), 0u);
        if (c.rc == 0) {
            // Three signals sent at once still give one request, named after the first. The rows
            // ended by force are not checked for this line.
            EXPECT_EQ(count_containing(lines, "asked: SIGTERM"), 1u);
        }
    }
}

TEST(SessionLog, StartLines) {
    fs::path dir = probe_folder("report");
    // These variables name three ways of being started, and the second log line has to list them
    // together in this order.
    probe_run(dir, "start logs report x", "EMBR_STARTED_BY=direct SteamAppId=1 HARBORLANE=1 HARBORLANE_VERSION=2.1");
    auto lines = probe_lines(only_log(dir));
    ASSERT_GE(lines.size(), 5u);
    // The build and what follows it differ by machine, so the pattern leaves them open and fixes
    // the name, number and platform.
    EXPECT_TRUE(
        std::regex_search(lines[0], std::regex(R"(\] native: Tidewell 0\.0\.6, Linux x64, build \S+ \(.+\), )")));
    EXPECT_NE(lines[1].find("] start: started by the direct start (tdw-direct), through Steam, through Harborlane 2.1"),
              std::string::npos);
    EXPECT_NE(lines[2].find("] start: the folder "), std::string::npos);
    EXPECT_NE(lines[2].find(" (user/ there), on "), std::string::npos);
    EXPECT_NE(lines[3].find("] start: this session's log: logs/tidewell_"), std::string::npos);
    EXPECT_NE(lines[3].find("(the newest 10 are kept;"), std::string::npos);
    EXPECT_TRUE(std::regex_search(lines[4], std::regex(R"(\] pc: Linux .*\(version \d+\.\d+, build \d+\))")));
}

// A log file that takes no more (a full disk; here the probe's own file size
// limit): the first failure is said once where standard error went, and the
// exit line, once it fits again, counts what was lost.
TEST(SessionLog, AFileThatTakesNoMoreIsSaidOnceAndCounted) {
    fs::path dir = probe_folder("full");
    // The second bulk after a pause makes another write fail, which puts the "said once" rule to
    // the test. The truncation then makes room again for "after" and the exit line.
    ProbeRun r = probe_run_file_limit(
        dir, "start logs bulk 20000 sleep 50 bulk 500 sleep 50 truncate_when 4096 line after exit 'the test ended'", 8);
    EXPECT_EQ(r.out, "start 0\n");
    EXPECT_EQ(r.rc, 0);
    const std::string said = "log: the session log logs/tidewell_";
    size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    // Searches from the first message on, so the reason found cannot stand before it.
    EXPECT_NE(r.err.find(" could not be written (File too large): the lines it does not take are lost\n", at),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "said once:\n" << r.err;
    auto lines = probe_lines(only_log(dir));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(std::regex_search(lines[lines.size() - 2], std::regex(R"(\] after$)"))) << lines[lines.size() - 2];
    std::smatch m;
    // The match m points into lines.back(), so lines must stay unchanged until m[1] has been read.
    ASSERT_TRUE(std::regex_search(lines.back(), m,
                                  std::regex(R"(\] exit: the session ended \(the test ended; (\d+) bytes of this log )"
                                             R"(could not be written\) after 0:00:\d\d$)")))
        << lines.back();
    // Most of the lines before the limit were lost.
    EXPECT_GT(std::stoul(m[1]), 16000u);
}

TEST(SessionLog, SettingsDumpNamesEachSectionWhereItBegins) {
    fs::path dir = probe_folder("dump");
    // Keys before the first header are General's, as the INI store reads them.
    std::ofstream(dir / "s.ini") << "a=1\nb = 2\n[native]\na=3\n# c=9\n  ; d=8\nb=4\n";
    // No log is started in the test process, so the lines arrive on standard error without stamps
    // and can be compared as a whole.
    testing::internal::CaptureStderr();
    log_settings_dump(ini_load((dir / "s.ini").string()));
    // A missing file still gets its line, so a log shows that the defaults were in force.
    log_settings_dump(ini_load((dir / "missing.ini").string()));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "settings: [General] a=1, b=2, [native] a=3, b=4\n"
              "settings: none in (no file) (the defaults)\n");
}

TEST(SessionLog, SettingsDiff) {
    // Builds a document in memory, with the status of one that was read, so no file is needed.
    auto doc = [](std::vector<std::string> lines) {
        IniFile f;
        f.lines = std::move(lines);
        f.status = IniLoadStatus::Read;
        return f;
    };
    testing::internal::CaptureStderr();
    log_settings_diff(doc({"[General]", "a=1", "b=2"}), doc({"[General]", "a=1", "b=3", "c=4"}));
    // Expected to print nothing: a key before a header belongs to General, and spaces around the
    // equals sign are no change. That is why three calls give two lines.
    log_settings_diff(doc({"a=1"}), doc({"[General]", "a = 1"}));
    log_settings_diff(doc({"[x]", "k=v"}), doc({}));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "settings: changed: [General] b 2 -> 3; [General] c (new) -> 4\n"
              "settings: changed: [x] k v -> (removed)\n");
}

TEST(FileReplace, ReplacesAndReportsFailure) {
    fs::path dir = probe_folder("replace");
    std::ofstream(dir / "a.tmp") << "new";
    // The target exists beforehand, so this covers replacing a file and not just renaming onto a
    // free name.
    std::ofstream(dir / "a") << "old";
    EXPECT_EQ(file_replace((dir / "a.tmp").c_str(), (dir / "a").c_str()), 0);
    EXPECT_EQ(probe_read(dir / "a"), "new");
    EXPECT_FALSE(fs::exists(dir / "a.tmp"));
    // A failed replace must leave the target as it was, which the last check confirms.
    EXPECT_EQ(file_replace((dir / "gone.tmp").c_str(), (dir / "a").c_str()), -1);
    EXPECT_EQ(probe_read(dir / "a"), "new");
}
