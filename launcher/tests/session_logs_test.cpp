// The session logs list on logs written as the session log writes them
// (stamped lines, its start, closing and area lines), with a fixed now and
// the time zone set by the test.
#include "launcher/session_logs.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "launcher/modes.h"
#include "launcher/test_hooks.h"
#include "support.h"

using launcher::ListSessionLogs;
using launcher::LogLines;
using launcher::SummarizeSession;

namespace {

// The clock hook is handed a plain function, so the time it returns lives outside the fixture. It
// counts seconds as mktime does, and a test moves it by writing here before it calls
// ListSessionLogs.
long long fixed_now = 0;
long long now_for_test() {
    return fixed_now;
}
// The full path of this process's log, or empty when there is none. SetUp clears it, or the path
// of one test would carry over into the next.
std::string current_log;
const char* current_log_for_test() {
    return current_log.c_str();
}

// The lines as the session log writes them: each behind its stamp.
std::string stamped(const std::vector<std::string>& lines) {
    std::string text;
    double seconds = 0.0;
    for (const std::string& line : lines) {
        char stamp[64];
        // The second line has seconds at 1.25 and so gets "[14:02:32.008 +1.250] ". The remainder
        // by 28 keeps the clock's seconds between 31 and 58, always two digits.
        std::snprintf(stamp, sizeof stamp, "[14:02:%02d.%03d +%.3f] ", 31 + int(seconds) % 28, int(seconds * 7) % 1000,
                      seconds);
        text += stamp + line + "\n";
        seconds += 1.25;
    }
    return text;
}

// mktime reads TZ again as it works, and so puts the zone in force.
void take_zone() {
    std::tm t{};
    t.tm_year = 100;
    t.tm_mday = 1;
    std::mktime(&t);
}

// TZ for one test, and the zone of before in force again after it.
class ZoneScope {
public:
    ~ZoneScope() {
        // The variable has to be put back first: take_zone reads whatever TZ holds at that moment.
        env_.reset();
        take_zone();
    }
    void set(const std::string& name) {
        // Made at the first set and kept for later ones, so a test can change zones several times,
        // as the calendar test does from case to case.
        if (!env_) env_ = std::make_unique<EnvScope>();
        env_->set("TZ", name);
        take_zone();
    }

private:
    std::unique_ptr<EnvScope> env_;
};

const std::string start_line = "native: Tidewell 0.0.6, built 2026-12-01, x86-64";
const std::string closing_line = "exit: the session ended (closed) after 0:12:34";

class SessionLogs : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        logs = user / "logs";
        fs::create_directories(logs);
        launcher_set_session_logs_clock(now_for_test);
        launcher_set_session_log_path(current_log_for_test);
        current_log.clear();
        // The zone comes before local_seconds, which counts in whatever zone is in force. With the
        // two swapped, fixed_now would depend on the machine's own zone.
        zone("UTC");
        fixed_now = local_seconds(2026, 3, 1, 18, 0, 0);
    }
    void zone(const std::string& name) { zones.set(name); }
    static long long local_seconds(int y, int mo, int d, int h, int mi, int s) {
        std::tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        // -1 lets mktime find out whether summer time holds on that date. With 0, a half past
        // midnight in Berlin's summer would come out an hour late.
        t.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&t));
    }
    // Writing a name a second time replaces the log, which the first test uses to give one session
    // three different endings.
    void log(const std::string& name, const std::vector<std::string>& lines) {
        write_file(logs / name, stamped(lines));
    }
    // The one entry of a folder with a single log. An empty list fails the expectation and gives a
    // blank entry, so the caller's checks fail too and nothing reads past the end.
    EMBR::SessionLogEntry only() {
        auto list = ListSessionLogs();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? EMBR::SessionLogEntry{} : list[0];
    }
    fs::path logs;
    // As a member of this fixture it is destroyed after TearDown but before the base fixture's own
    // members.
    ZoneScope zones;
};

}  // namespace

TEST_F(SessionLogs, TheClosingLineGivesThePlayTimeAndItsAbsenceACutShortSession) {
    log("tidewell_2026-02-20_10-00-00.log", {start_line, "[state] area: 12 (Sanctuary)", closing_line});
    EMBR::SessionLogEntry e = only();
    EXPECT_EQ(e.detail, "played 0:12:34, last in Sanctuary");
    EXPECT_FALSE(e.cut_short);
    EXPECT_EQ(e.when, "2026-02-20, 10:00:00");
    EXPECT_EQ(e.file, "tidewell_2026-02-20_10-00-00.log");

    log("tidewell_2026-02-20_10-00-00.log", {start_line, "[state] area: 12 (Sanctuary)"});
    e = only();
    EXPECT_EQ(e.detail, "ended without its last line: a crash, a freeze, or the game was ended, last in Sanctuary");
    EXPECT_TRUE(e.cut_short);

    // This ending tells no time and no area was logged, so the detail has neither "played" nor
    // "last in". The exit line alone is enough to count as closed.
    log("tidewell_2026-02-20_10-00-00.log", {start_line, "exit: the session ended (the program ended)"});
    e = only();
    EXPECT_EQ(e.detail, "closed normally");
    EXPECT_FALSE(e.cut_short);
}

TEST_F(SessionLogs, TheSummaryReadsVersionPlayTimeAndTheLastArea) {
    // The first start line wins, so 9.9.9 is passed over, while for areas the last one wins. Area
    // 40 has no closing bracket and is skipped, which leaves Graveyard from the line before it.
    const auto s =
        SummarizeSession(LogLines(stamped({start_line, "native: Tidewell 9.9.9, later", "[state] area: 12 (Sanctuary)",
                                           "[state] area: 31 (Graveyard)", "[state] area: 40 (no end", closing_line})));
    EXPECT_EQ(s.version, "0.0.6");
    EXPECT_EQ(s.area, "Graveyard");
    EXPECT_EQ(s.played, "0:12:34");
    EXPECT_TRUE(s.closed);
    // Without a comma the version runs to the end of the line, and with nothing after the name it
    // is empty.
    EXPECT_EQ(SummarizeSession({"native: Tidewell 0.0.7"}).version, "0.0.7");
    EXPECT_EQ(SummarizeSession({"native: Tidewell "}).version, "");
    // Spaces, quotes and tabs around the time are dropped.
    EXPECT_EQ(SummarizeSession({"exit: the session ended after  \"1:02:03\"\t"}).played, "1:02:03");
}

TEST_F(SessionLogs, LinesLoseTheirStampOnlyWhereItEndsInTime) {
    const std::string long_stamp = "[" + std::string(29, 'x') + "] kept";  // "] " at 30
    const std::string too_long = "[" + std::string(31, 'x') + "] kept";    // "] " at 32
    // Six lines come out of this text. The carriage return goes with its line end, the empty line
    // stays as a line, a line that does not open with a bracket is kept whole, and the last line
    // counts without a line end.
    const auto lines = LogLines("[14:02:31.000 +0.000] " + closing_line + "\r\n\n" + long_stamp + "\n" + too_long +
                                "\nno stamp] here\n[last without a line end] x");
    const std::vector<std::string> expected = {closing_line, "", "kept", too_long, "no stamp] here", "x"};
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(SummarizeSession(lines).closed);
    EXPECT_TRUE(LogLines("").empty());
    // A line end closes its line and does not open another, empty one.
    EXPECT_EQ(LogLines("a\n"), std::vector<std::string>{"a"});
}

TEST_F(SessionLogs, OnlyTidewellLogFilesAreListedNewestFirst) {
    log("tidewell_2026-03-01_14-02-31.log", {start_line, closing_line});
    log("tidewell_2026-03-01_14-02-31_2.log", {start_line, closing_line});
    log("tidewell_2026-02-27_21-40-12.log", {start_line});
    // The name fits at both ends but holds no date, so the file is listed with its own name in
    // place of a time.
    log("tidewell_notes.log", {"notes"});
    log("other.log", {start_line});
    log("tidewell_2026-03-01_09-00-00.txt", {start_line});
    // A folder is passed over even when its name fits.
    fs::create_directories(logs / "tidewell_x.log");
    const auto list = ListSessionLogs();
    std::vector<std::string> files, whens;
    for (const auto& e : list) files.push_back(e.file), whens.push_back(e.when);
    // This is the order of the names from last to first: "n" sorts after the digits, so the notes
    // lead, and "_" sorts after ".", so the log ending in _2 stands before the one without.
    EXPECT_EQ(files,
              (std::vector<std::string>{"tidewell_notes.log", "tidewell_2026-03-01_14-02-31_2.log",
                                        "tidewell_2026-03-01_14-02-31.log", "tidewell_2026-02-27_21-40-12.log"}));
    EXPECT_EQ(whens, (std::vector<std::string>{"tidewell_notes.log", "Today, 14:02:31", "Today, 14:02:31",
                                               "2026-02-27, 21:40:12"}));
    EXPECT_TRUE(list[3].cut_short);
}

TEST_F(SessionLogs, NoFolderIsAnEmptyList) {
    fs::remove_all(logs);
    EXPECT_TRUE(ListSessionLogs().empty());
}

TEST_F(SessionLogs, ThisProcesssLogComesFirstAsTheSessionBeingPlayed) {
    log("tidewell_2026-03-01_14-02-31.log", {start_line, "[state] area: 31 (Graveyard)"});
    log("tidewell_2026-03-01_15-00-00.log", {start_line, closing_line});
    // By name the log of 15:00:00 would lead. Being the current log moves this one to the front
    // and keeps it from counting as cut short, though it has no exit line.
    current_log = (logs / "tidewell_2026-03-01_14-02-31.log").string();
    // From 14:02:31 to 14:07:41 makes the 0:05:10 expected below. The other log starts later than
    // this now and is still "Today", since only the day is compared.
    fixed_now = local_seconds(2026, 3, 1, 14, 7, 41);
    const auto list = ListSessionLogs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].when, "This session, started 14:02:31");
    EXPECT_EQ(list[0].detail, "playing now, 0:05:10 so far, in Graveyard");
    EXPECT_TRUE(list[0].this_session);
    EXPECT_FALSE(list[0].cut_short);
    EXPECT_EQ(list[1].when, "Today, 15:00:00");
    EXPECT_FALSE(list[1].this_session);

    // A start after now (the clock was set back) tells no time so far.
    fixed_now = local_seconds(2026, 3, 1, 14, 0, 0);
    EXPECT_EQ(ListSessionLogs()[0].detail, "playing now, in Graveyard");
}

TEST_F(SessionLogs, YesterdayIsTheCalendarDayBefore) {
    struct Case {
        const char* zone;
        int y, mo, d, h, mi;  // now, local
        const char* log_date;
        const char* when_word;
    };
    // In the first Berlin case, 24 hours before 00:30 on March 30 is 23:30 on March 28, because
    // March 29 had only 23 hours. Taking a fixed day's length off now would name the wrong day, so
    // the date itself has to step back.
    const Case cases[] = {
        {"UTC", 2026, 3, 1, 0, 10, "2026-02-28", "Yesterday"},
        {"UTC", 2024, 3, 1, 12, 0, "2024-02-29", "Yesterday"},
        {"UTC", 2027, 1, 1, 9, 0, "2026-12-31", "Yesterday"},
        {"UTC", 2026, 3, 1, 9, 0, "2026-02-27", "2026-02-27"},
        // The first hour after the night that lost an hour.
        {"Europe/Berlin", 2026, 3, 30, 0, 30, "2026-03-29", "Yesterday"},
        {"Europe/Berlin", 2026, 3, 30, 0, 30, "2026-03-28", "2026-03-28"},
        // After the night that gained one.
        {"Europe/Berlin", 2026, 10, 26, 23, 30, "2026-10-25", "Yesterday"},
    };
    for (const Case& c : cases) {
        zone(c.zone);
        fixed_now = local_seconds(c.y, c.mo, c.d, c.h, c.mi, 0);
        // Clears the log of the case before, since only() expects a single entry.
        fs::remove_all(logs);
        log(std::string("tidewell_") + c.log_date + "_08-00-00.log", {start_line, closing_line});
        EXPECT_EQ(only().when, std::string(c.when_word) + ", 08:00:00") << c.zone << " " << c.log_date;
    }
}

TEST_F(SessionLogs, TheWindowListsTheLogsAsItStarts) {
    log("tidewell_2026-03-01_14-02-31.log", {start_line, closing_line});
    world.frame_false_at = 1;
    EXPECT_EQ(launcher::Launcher(), 0);
    // The list has to be in the snapshot the launcher posted, without any request for it from the
    // window.
    ASSERT_EQ(world.last.session_logs.size(), 1u);
    EXPECT_EQ(world.last.session_logs[0].when, "Today, 14:02:31");
    EXPECT_EQ(world.last.session_logs[0].detail, "played 0:12:34");
}
