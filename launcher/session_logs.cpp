// The session logs list. The log's name carries its start in local time;
// its lines carry the version, the closing line with the play time and the
// area lines. A log without its closing line ended by a crash, a freeze or a
// forced end.
#include "launcher/session_logs.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/log.h"
#include "launcher/state.h"
#include "launcher/test_hooks.h"
#include "launcher/text.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr const char* name_prefix = "tidewell_";
// The length of name_prefix; the two must change together, as all positions in a log's name are
// counted from it.
constexpr size_t prefix_length = 9;
// As in "2024-03-09".
constexpr size_t date_length = 10;
// As in "21-05-07".
constexpr size_t time_length = 8;
constexpr size_t well_formed_extra = 19;  // date, separator, time
constexpr size_t stamp_end_limit = 31;    // where a stamp's "] " may stand at the latest
// Ends in a space, so the version starts right behind it.
constexpr const char* start_prefix = "native: Tidewell ";
constexpr const char* closing_prefix = "exit: ";
constexpr const char* area_prefix = "[state] area: ";

// Replaces the system's clock when set; null means the real time.
long long (*clock_seam)() = nullptr;
// Replaces log_path() when set, in CurrentLogName.
const char* (*log_path_seam)() = nullptr;

long long NowSeconds() {
    return clock_seam ? clock_seam() : static_cast<long long>(std::time(nullptr));
}

std::string DateText(int year, int month, int day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

// The calendar day before the given one, so that a night that lost or
// gained an hour still names the right day.
std::string DayBefore(const plat::LocalTime& t) {
    // 2024-03-01 gives day 0, so month 2 with 28 + 1 days: 2024-02-29. 2023-01-01 steps back to
    // month 12 of 2022: 2022-12-31.
    int year = t.year, month = t.month, day = t.day - 1;
    if (day == 0) {
        if (--month == 0) {
            month = 12;
            year--;
        }
        static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        day = lengths[month - 1] + (month == 2 && leap ? 1 : 0);
    }
    return DateText(year, month, day);
}

bool StartsWith(const std::string& text, const char* prefix) {
    // A search from position 0 backwards can only match at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The size is tested first, because the subtraction would wrap around for a text shorter than
    // the end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The name's start as local time, in seconds since 1970: false when the
// name's date and time are not six numbers.
bool StartOfName(const std::string& name, long long* seconds) {
    int y, mo, d, h, mi, s;
    // The name must be at least as long as the prefix, which holds for the names ListSessionLogs
    // keeps. What follows the six numbers, such as ".log", is not looked at.
    if (std::sscanf(name.c_str() + prefix_length, "%4d-%2d-%2d_%2d-%2d-%2d", &y, &mo, &d, &h, &mi, &s) != 6)
        return false;
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    // Lets mktime find out whether daylight saving time applied at that date. It also carries over
    // numbers out of range instead of refusing them.
    t.tm_isdst = -1;
    const std::time_t start = std::mktime(&t);
    if (start == std::time_t(-1)) return false;
    *seconds = static_cast<long long>(start);
    return true;
}

}  // namespace

fs::path LogsFolder() {
    return state.user_folder / "logs";
}

std::string CurrentLogName() {
    const char* path = log_path_seam ? log_path_seam() : log_path();
    // No log gives an empty name, which matches no file in the list, so no entry is marked as this
    // session.
    if (!path || !*path) return {};
    return PathToUtf8(PathFromUtf8(path).filename());
}

// Splits a log into lines without their leading stamp. Empty lines in between are kept; a newline
// at the very end adds no empty line, and a last line without one still counts.
std::vector<std::string> LogLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // Only the first bracket is taken off: "[12:00:01] [state] area: x" becomes "[state]
            // area: x", the form area_prefix expects. A "] " further back than the limit belongs
            // to the text, and the line stays whole.
            const size_t stamp_end = line.find("] ");
            if (stamp_end != std::string::npos && stamp_end <= stamp_end_limit) line.erase(0, stamp_end + 2);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Expects lines as LogLines returns them, since the prefixes must stand at the start. The first
// version found is kept, while later play times and areas replace earlier ones, so the area is the
// last one entered.
SessionSummary SummarizeSession(const std::vector<std::string>& lines) {
    SessionSummary s;
    const size_t start_length = std::char_traits<char>::length(start_prefix);
    for (const std::string& line : lines) {
        if (s.version.empty() && line.size() > start_length && StartsWith(line, start_prefix)) {
            // The version ends at the comma: "native: Tidewell 1.2, x" gives "1.2". Without a
            // comma the rest of the line is taken.
            const size_t comma = line.find(',', start_length);
            s.version =
                line.substr(start_length, comma == std::string::npos ? std::string::npos : comma - start_length);
        }
        if (StartsWith(line, closing_prefix)) {
            s.closed = true;
            // The last " after ", in case the text before it has one too; 7 is its length. Without
            // it the session counts as closed but has no play time.
            const size_t after = line.rfind(" after ");
            if (after != std::string::npos) s.played = TrimUnquote(line.substr(after + 7));
        }
        if (StartsWith(line, area_prefix)) {
            // From the first opening to the last closing bracket, so brackets inside the name
            // survive: "x (Mill (north))" gives "Mill (north)". A line without a pair leaves the
            // earlier area.
            const size_t open = line.find('(');
            const size_t close = line.rfind(')');
            if (open != std::string::npos && close != std::string::npos && close > open)
                s.area = line.substr(open + 1, close - open - 1);
        }
    }
    return s;
}

std::vector<EMBR::SessionLogEntry> ListSessionLogs() {
    // Read once, so that today, yesterday and the elapsed time all refer to the same moment.
    const long long now = NowSeconds();
    const plat::LocalTime local = plat::local_time_of(now);
    const std::string today = DateText(local.year, local.month, local.day);
    const std::string yesterday = DayBefore(local);
    const std::string current = CurrentLogName();

    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder gives an empty list, and an error on the way ends the listing with the
    // names read so far.
    for (fs::directory_iterator it(LogsFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = PathToUtf8(it->path().filename());
        std::error_code type_ec;
        if (StartsWith(name, name_prefix) && EndsWith(name, ".log") && it->is_regular_file(type_ec))
            names.push_back(name);
    }
    // The names carry year, month, day and time in fixed widths, so descending text order is
    // newest first.
    std::sort(names.begin(), names.end(), std::greater<>());

    std::vector<EMBR::SessionLogEntry> list;
    for (const std::string& name : names) {
        EMBR::SessionLogEntry e;
        e.file = name;
        e.when = name;
        // At least 9 + 19 = 28 characters, or the substr calls below could start past the end. A
        // shorter name is shown as it is.
        const bool well_formed = name.size() >= prefix_length + well_formed_extra;
        std::string time;
        if (well_formed) {
            const std::string date = name.substr(prefix_length, date_length);
            // Starts at 9 + 10 + 1 = 20, behind the separator; its dashes then become colons,
            // "21-05-07" to "21:05:07".
            time = name.substr(prefix_length + date_length + 1, time_length);
            std::replace(time.begin(), time.end(), '-', ':');
            e.when = (date == today ? "Today" : date == yesterday ? "Yesterday" : date) + ", " + time;
        }
        const SessionSummary s = SummarizeSession(LogLines(ReadFileText(LogsFolder() / PathFromUtf8(name))));
        if (name == current) {
            e.this_session = true;
            if (well_formed) e.when = "This session, started " + time;
            e.detail = "playing now";
            long long start;
            // When the clock was set back behind the log's start, the time so far is left out
            // rather than shown negative.
            if (StartOfName(name, &start) && start <= now) {
                const long long elapsed = now - start;
                char text[64];
                // 3725 seconds give 1:02:05: 3725 / 3600 = 1, 62 % 60 = 2, 3725 % 60 = 5.
                std::snprintf(text, sizeof text, ", %lld:%02lld:%02lld so far", elapsed / 3600, elapsed / 60 % 60,
                              elapsed % 60);
                e.detail += text;
            }
            if (!s.area.empty()) e.detail += ", in " + s.area;
            // A running session has no closing line yet, which must not count as a crash.
            e.cut_short = false;
            // Put first whatever its name, so a log with a later date from a changed clock does
            // not stand above it.
            list.insert(list.begin(), std::move(e));
            continue;
        }
        if (s.closed)
            e.detail = s.played.empty() ? "closed normally" : "played " + s.played;
        else
            e.detail = "ended without its last line: a crash, a freeze, or the game was ended";
        if (!s.area.empty()) e.detail += ", last in " + s.area;
        e.cut_short = !s.closed;
        list.push_back(std::move(e));
    }
    return list;
}

}  // namespace launcher

// Null brings back the system's clock.
void launcher_set_session_logs_clock(long long (*now)()) {
    launcher::clock_seam = now;
}

// Null brings back log_path(). The function may itself answer null or an empty text for no current
// log.
void launcher_set_session_log_path(const char* (*path)()) {
    launcher::log_path_seam = path;
}
