/*
 * Carries what the program prints to standard error into a session log file. log_start opens the
 * file and points standard error at a pipe; a reader thread cuts the pipe's bytes into lines,
 * stamps and masks them for the file and echoes them to the old standard error. At the end or in a
 * fault, drain sends a numbered marker down the pipe, waits for the reader to confirm it and
 * points the handles straight at the file. The log's calls share the one LogState L and hold back
 * until log_start has set ready. Further functions report the start and the settings and mask
 * paths.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/build_info.h"
#include "base/ini.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/thread.h"

// Knows nothing of the log: it prints to the standard error stream, so the text goes wherever that
// leads, which is the pipe after log_start and the file once the handles are direct.
void log_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

namespace {

constexpr size_t pipe_buffer_size = 1048576;
constexpr size_t read_buffer_size = 64 * 1024;
constexpr size_t write_buffer_size = 262144;
constexpr size_t echo_buffer_size = 64 * 1024;
constexpr u64 soft_cap = 10485760;  // 10 MiB: only lines that matter from here
constexpr u64 hard_cap = 12582911;  // 12 MiB - 1: nothing from here
constexpr int logs_kept = 10;
constexpr char marker_text[] = "\x01log-sync ";
constexpr size_t marker_len = sizeof marker_text - 1;

// After log_start the reader thread alone touches wbuf, ebuf, written and capped, so they need no
// lock; the flags and counters that other threads change are atomic.
struct LogState {
    bool started = false;
    int file = -1;
    // Empty when the session has no log file; log_start and log_start_report go by that.
    char path[1024] = {};
    f64 start = 0;
    u64 start_ns = 0;
    plat::LocalTime start_local{};  // for the stamp of the signal handler's last line
    std::string profile;
    std::string slash_form;
    int echo = -1;
    // Goes false at the first echo write that fails and is not set again, so a closed terminal
    // costs one attempt.
    bool echo_ok = false;
    // True when standard output leads into the log too; each flush and redirection must then
    // include it.
    bool stdout_captured = false;
    // Set once the file, the pipe and the echo are in place: threads other
    // than the one that started the log test this alone before using them.
    std::atomic<bool> ready{false};
    // Set once the handles lead past the pipe; log_flush_tick, log_exit_with and log_switch_direct
    // then return at once.
    std::atomic<bool> direct{false};
    // Lets one exit line through, whether an exit call or the signal handler comes first.
    std::atomic<bool> exit_written{false};
    // The number of the last marker sent, and below it the last one confirmed. The first marker is
    // 1, so the reader can use 0 for none.
    std::atomic<u32> sequence{0};
    std::atomic<u32> acknowledged{0};
    u64 written = 0;
    std::atomic<u64> lost{0};  // bytes the file did not take (a full disk, say)
    bool capped = false;
    bool full = false;  // past the hard cap, said once on standard error
    std::atomic<u32> flush_ticks{0};
    int pipe_read = -1;

    std::vector<char> wbuf;  // the file's write buffer
    std::vector<char> ebuf;  // the echo buffer
};

// Never destroyed: the reader thread may still run while the process exits.
LogState& L = *new LogState;

// A short write counts as a failure. The buffer is emptied either way, so it cannot grow once the
// echo is gone.
void echo_out() {
    if (!L.ebuf.empty()) {
        if (L.echo_ok && plat::fd_write(L.echo, L.ebuf.data(), L.ebuf.size()) != i64(L.ebuf.size())) L.echo_ok = false;
        L.ebuf.clear();
    }
}

// Writes bytes to the file. What it does not take is counted for the exit
// line, and the first failure is said where standard error went before the
// log (the log itself cannot say it).
void file_write(const char* bytes, size_t n) {
    const i64 done = plat::fd_write(L.file, bytes, n);
    const u64 taken = done > 0 ? u64(done) : 0;
    L.written += taken;
    if (taken == n) return;
    // Fetched at once, before another system call can change the last error.
    const std::string why = plat::last_error_text();
    // fetch_add returns the old count, so only the first loss gets past this line.
    if (L.lost.fetch_add(n - taken) != 0 || !L.echo_ok) return;
    echo_out();
    char line[1200];
    int len = std::snprintf(line, sizeof line,
                            "log: the session log %s could not be written (%s): the lines it does not take are lost\n",
                            L.path, why.c_str());
    if (len > 0) plat::fd_write(L.echo, line, std::min(size_t(len), sizeof line - 1));
}

void write_out() {
    if (!L.wbuf.empty()) {
        file_write(L.wbuf.data(), L.wbuf.size());
        L.wbuf.clear();
    }
}

// Flushes first when the text would not fit, so the bytes keep their order. Text larger than the
// whole buffer goes straight to the file; by then the buffer is empty.
void log_write_raw(const char* bytes, size_t n) {
    if (!L.wbuf.empty() && n + L.wbuf.size() > write_buffer_size) write_out();
    if (n > write_buffer_size) {
        file_write(bytes, n);
        return;
    }
    L.wbuf.insert(L.wbuf.end(), bytes, bytes + n);
}

// Gives for example "[14:03:07.052 +12.345] ": local time, then seconds since log_start.
int format_stamp(char* out, size_t size) {
    plat::LocalTime t = plat::local_time_now();
    return std::snprintf(out, size, "[%02u:%02u:%02u.%03u +%.3f] ", unsigned(t.hour), unsigned(t.minute),
                         unsigned(t.second), unsigned(t.millisecond), plat::monotonic_seconds() - L.start);
}

void write_stamped(const std::string& text) {
    char stamp[64];
    int n = format_stamp(stamp, sizeof stamp);
    std::string line(stamp, size_t(n));
    line += text;
    line += "\r\n";
    log_write_raw(line.data(), line.size());
}

constexpr char cap_notice[] =
    "log: this session's log reached 10 MB: from here on only errors, crash reports and its last line";
constexpr char full_notice[] =
    "log: this session's log reached 12 MB: nothing more is written to it or to standard error";

void echo_line(const char* text, size_t len) {
    if (!L.echo_ok) return;
    if (len + 1 > echo_buffer_size) {
        echo_out();
        if (plat::fd_write(L.echo, text, len) != i64(len) || plat::fd_write(L.echo, "\n", 1) != 1) L.echo_ok = false;
    } else {
        if (L.ebuf.size() + len + 1 > echo_buffer_size) echo_out();
        L.ebuf.insert(L.ebuf.end(), text, text + len);
        L.ebuf.push_back('\n');
    }
}

// Decides what still gets into the file past the soft cap. A word anywhere in the first 511
// characters is enough, whatever its case: "Failed" counts through "fail", and the session's last
// line passes by "exit:".
bool line_matters(const char* text, size_t len) {
    static const char* const words[] = {"crash", "error", "fail", "lost",    "exception",
                                        "abort", "exit:", "hang", "watchdog"};
    std::string low(text, std::min<size_t>(len, 511));
    for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* w : words)
        if (low.find(w) != std::string::npos) return true;
    return false;
}

// Returns true when the line was a log-sync marker; *ack gets its number when
// it is the one the drain waits for.
bool take_marker(const char* text, size_t len, u32* ack) {
    if (len < marker_len + 1 || std::memcmp(text, marker_text, marker_len) != 0) return false;
    u64 n = 0;
    size_t i = marker_len;
    bool digits = false;
    // Stopping at 32 bits before the next multiplication keeps n far from overflowing its 64.
    while (i < len && text[i] >= '0' && text[i] <= '9' && n < 0xFFFFFFFFull) {
        n = n * 10 + u64(text[i] - '0');
        i++;
        digits = true;
    }
    // Only the marker being waited for counts: a line that merely looks like
    // one (game text reaches the log) must not end a drain early.
    if (digits && n == L.sequence.load()) *ack = u32(n);
    // A line with the prefix stays out of the log even when its number is stale or missing.
    return true;
}

void log_line(const char* text, size_t len, u32* ack) {
    if (take_marker(text, len, ack)) return;
    size_t kept = len;
    while (kept > 0 && (text[kept - 1] == '\r' || text[kept - 1] == '\n')) kept--;
    // The 64 leaves room for the stamp and the line end. Text still in the buffer counts as
    // written, or the cap would be noticed late by up to one buffer.
    if (!L.capped && kept + L.written + L.wbuf.size() + 64 > soft_cap) {
        L.capped = true;
        write_stamped(cap_notice);
        echo_line(cap_notice, sizeof cap_notice - 1);
    }
    // Standard error takes what the file takes: a game or a fault that
    // prints without end floods neither.
    if (L.capped) {
        if (L.written > hard_cap) {
            if (!L.full) echo_line(full_notice, sizeof full_notice - 1);
            L.full = true;
            return;
        }
        if (!line_matters(text, kept)) return;
    }
    // The echo gets the text as it was printed; stamp and mask are for the file only.
    echo_line(text, len);
    write_stamped(log_mask_profile(std::string(text, kept), L.profile, L.slash_form));
}

// Runs until the pipe ends or a read fails. The start of buf holds the unfinished line of the read
// before: after "ab\ncd" the line "ab" is logged, "cd" moves to the front and have is 2.
void log_reader_thread(void*) {
    std::vector<char> buf(read_buffer_size);
    size_t have = 0;
    for (;;) {
        i64 r = plat::fd_read(L.pipe_read, buf.data() + have, buf.size() - have);
        if (r <= 0) break;
        have += size_t(r);
        u32 ack = 0;
        size_t begin = 0;
        for (size_t i = begin; i < have; i++) {
            if (buf[i] == '\n') {
                log_line(buf.data() + begin, i - begin, &ack);
                begin = i + 1;
            }
        }
        // A line that fills the whole buffer is logged as it stands. Without this the next read
        // would ask for zero bytes, and a result of 0 would end the thread.
        if (begin == 0 && have == buf.size()) {
            log_line(buf.data(), have, &ack);
            begin = have;
        }
        std::memmove(buf.data(), buf.data() + begin, have - begin);
        have -= begin;
        write_out();
        echo_out();
        // Acknowledge only once everything before the marker is in the file,
        // so that the drain's own lines come after it.
        if (ack) L.acknowledged.store(ack);
    }
    u32 ack = 0;
    if (have) log_line(buf.data(), have, &ack);
    write_out();
    echo_out();
}

// Fixed-width fields from year to second make the names sort by time, which keep_newest relies on.
// A suffix such as "_2" sorts after the plain name, as '_' comes after '.'.
void make_log_name(char* out, size_t size, const char* folder, const plat::LocalTime& t, const char* suffix) {
    std::snprintf(out, size, "%s/tidewell_%04d-%02d-%02d_%02d-%02d-%02d%s.log", folder, t.year, t.month, t.day, t.hour,
                  t.minute, t.second, suffix);
}

// Gives a log with a fixed name a dated one, taken from its last change. A negative time ends the
// work here, and a name already taken is not replaced.
void log_rename_legacy(const std::string& from, const char* folder, const char* suffix) {
    i64 m = plat::file_mtime(from);
    if (m < 0) return;
    char to[1100];
    make_log_name(to, sizeof to, folder, plat::local_time_of(m), suffix);
    plat::rename_no_replace(from, to);
}

// Removes all but the nine newest, logs_kept - 1, which leaves room for the log about to be made.
// So it must run before log_start creates the new file.
void keep_newest(const char* folder) {
    std::vector<std::string> names;
    for (auto& n : plat::list_files(folder)) {
        if (n.size() > 13 && n.rfind("tidewell_", 0) == 0 && n.compare(n.size() - 4, 4, ".log") == 0)
            names.push_back(n);
        if (names.size() >= 512) break;
    }
    std::sort(names.begin(), names.end(), std::greater<>());
    for (size_t i = logs_kept - 1; i < names.size(); i++) plat::remove_file(std::string(folder) + "/" + names[i]);
}

// Gets what is in the pipe into the file, then takes the pipe out of the way. It waits about tries
// times 2 ms, so a second for 500, and after that goes on without the reader's answer.
void drain(int tries) {
    u32 seq = L.sequence.load() + 1;
    // Stored before the marker is sent, because take_marker accepts only the current number.
    L.sequence.store(seq);
    char marker[32];
    int n = std::snprintf(marker, sizeof marker, "%slog-sync %u\n", "\x01", seq);
    // Text still in the C streams must enter the pipe ahead of the marker.
    std::fflush(stderr);
    if (L.stdout_captured) std::fflush(stdout);
    plat::fd_write(plat::fd_stderr, marker, size_t(n));
    for (int i = 0; i < tries && L.acknowledged.load() < seq; i++) plat::sleep_ms(2);
    log_direct_handles();
}

}  // namespace

std::string log_mask_profile(const std::string& text, const std::string& profile, const std::string& slash_form) {
    if (profile.empty()) return text;
    auto matches_at = [&](size_t pos, const std::string& p) -> bool {
        if (p.empty() || pos + p.size() > text.size()) return false;
        for (size_t i = 0; i < p.size(); i++)
            if (std::tolower(static_cast<unsigned char>(text[pos + i])) !=
                std::tolower(static_cast<unsigned char>(p[i])))
                return false;
        // The match must end where a folder name ends: with the profile C:\Users\me, C:\Users\me\x
        // is masked and C:\Users\meg is not.
        size_t end = pos + p.size();
        if (end == text.size()) return true;
        unsigned char c = static_cast<unsigned char>(text[end]);
        return !(std::isalnum(c) || c == '-' || c == '.' || c == '_');
    };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 0;
        if (matches_at(i, profile))
            len = profile.size();
        else if (matches_at(i, slash_form))
            len = slash_form.size();
        if (len) {
            out += "%USERPROFILE%";
            i += len;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Control characters and bytes that form no valid UTF-8 are spelled as \x and two hex digits, the
// rest is copied. A newline gives \x0a, so the result stays on one line; a lone FF gives \xff, and
// E2 82 AC passes unchanged.
std::string log_escape_controls(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char b) {
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
    };
    // False past the end too, so a character cut off by the end of the text counts as broken.
    auto continuation = [&](size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        if (at >= text.size()) return false;
        const unsigned char c = static_cast<unsigned char>(text[at]);
        return c >= lo && c <= hi;
    };
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F)
                escape(b);
            else
                out += char(b);
            i++;
            continue;
        }
        // The length of the whole character that starts here, 0 when none does
        // (the bounds of the second byte rule out overlong forms, surrogates
        // and code points past U+10FFFF).
        size_t n = 0;
        if (b >= 0xC2 && b <= 0xDF)
            n = continuation(i + 1) ? 2 : 0;
        else if (b >= 0xE0 && b <= 0xEF)
            n = continuation(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && continuation(i + 2) ? 3 : 0;
        else if (b >= 0xF0 && b <= 0xF4)
            n = continuation(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && continuation(i + 2) &&
                        continuation(i + 3)
                    ? 4
                    : 0;
        // U+0080 to U+009F are the C1 controls (CSI among them).
        const bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        // A broken sequence costs one byte only, and reading resumes at the next, which may start
        // a good character. A C1 control is escaped as both its bytes: C2 9B gives \xc2\x9b.
        if (n == 0 || c1) {
            for (size_t k = 0; k < (n ? n : 1); k++) escape(static_cast<unsigned char>(text[i + k]));
            i += n ? n : 1;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Returns 0 when the session has a log file and -1 when not; a second call only repeats the first
// one's answer. When a step after the file's creation fails for good, the handles opened so far
// are closed and path is emptied.
int log_start(const char* folder) {
    if (L.started) return L.path[0] ? 0 : -1;
    L.started = true;
    L.start_ns = plat::monotonic_ns();
    L.start = f64(L.start_ns) / 1e9;
    L.start_local = plat::local_time_now();
    std::string prof = plat::profile_folder();
    if (prof.size() >= 4 && prof.size() <= 511) {
        while (prof.size() > 1 && (prof.back() == '/' || prof.back() == '\\')) prof.pop_back();
        L.profile = prof;
        std::string slash = prof;
        std::replace(slash.begin(), slash.end(), '\\', '/');
        if (slash != prof) L.slash_form = slash;
    }
    plat::make_folders(folder);

    std::string f(folder);
    auto cut = f.find_last_of('/');
    std::string parent = cut == std::string::npos ? std::string(".") : f.substr(0, cut);
    if (parent.empty()) parent = "/";
    // Renamed before keep_newest runs, so that these two count among the logs it sorts.
    log_rename_legacy(parent + "/tidewell.log", folder, "");
    log_rename_legacy(parent + "/tidewell-crashed.log", folder, "-crashed");
    keep_newest(folder);

    plat::LocalTime now = plat::local_time_now();
    static const char* const suffixes[] = {"", "_2", "_3", "_4", "_5", "_6", "_7", "_8", "_9"};
    // Sessions started in the same second take the next suffix. Only a taken name moves on to it;
    // another failure ends the search.
    for (const char* s : suffixes) {
        char name[1024];
        make_log_name(name, sizeof name, folder, now, s);
        int fd = -1;
        plat::CreateResult r = plat::file_create_new(name, &fd);
        if (r == plat::CreateResult::Created) {
            L.file = fd;
            std::snprintf(L.path, sizeof L.path, "%s", name);
            break;
        }
        if (r == plat::CreateResult::Failed) break;
    }
    if (L.file < 0) {
        L.path[0] = 0;
        return -1;
    }

    int fds[2];
    if (!plat::pipe_create(fds, pipe_buffer_size)) {
        plat::fd_close(L.file);
        L.file = -1;
        L.path[0] = 0;
        return -1;
    }
    // What the streams still hold belongs to the old targets and must leave before the handles
    // change.
    std::fflush(stderr);
    std::fflush(stdout);
    plat::FdKind err_kind = plat::fd_kind(plat::fd_stderr);
    // Nothing to echo to: the null device fills the handle, and L.echo stays -1.
    if (err_kind == plat::FdKind::Invalid) {
        int null = plat::fd_open_null();
        if (null >= 0) {
            plat::fd_dup2(null, plat::fd_stderr);
            plat::fd_close(null);
        }
    } else if (err_kind == plat::FdKind::DiskFile || err_kind == plat::FdKind::Pipe ||
               err_kind == plat::FdKind::Console) {
        L.echo = plat::fd_dup(plat::fd_stderr);
        L.echo_ok = L.echo >= 0;
    }
    // Standard output is left alone when it leads to a file, a pipe or a console; otherwise it
    // joins the log.
    switch (plat::fd_kind(plat::fd_stdout)) {
    case plat::FdKind::Invalid: {
        int null = plat::fd_open_null();
        if (null >= 0) {
            plat::fd_dup2(null, plat::fd_stdout);
            plat::fd_close(null);
        }
        L.stdout_captured = true;
        break;
    }
    case plat::FdKind::DiskFile:
    case plat::FdKind::Pipe:
    case plat::FdKind::Console: break;
    default: L.stdout_captured = true; break;
    }
    if (!plat::fd_dup2(fds[1], plat::fd_stderr)) {
        plat::fd_close(fds[0]);
        plat::fd_close(fds[1]);
        plat::fd_close(L.echo);
        L.echo = -1;
        L.echo_ok = false;
        plat::fd_close(L.file);
        L.file = -1;
        L.path[0] = 0;
        return -1;
    }
    if (L.stdout_captured && !plat::fd_dup2(fds[1], plat::fd_stdout)) L.stdout_captured = false;
    // The write end lives on as standard error, and as standard output if captured. This spare
    // copy must go, or the reader would never see the pipe end.
    plat::fd_close(fds[1]);
    L.pipe_read = fds[0];
    L.wbuf.reserve(write_buffer_size);
    L.ebuf.reserve(echo_buffer_size);
    // Comes last and with release order, so that a thread which sees ready also sees the fields
    // stored above.
    L.ready.store(true, std::memory_order_release);

    // Without a reader the pipe would fill and stall whoever prints, so the lines go straight to
    // the file, unstamped. The session still has its log, hence the 0.
    if (!plat::thread_start_detached(log_reader_thread, nullptr, "log reader")) {
        log_direct_handles();
        return 0;
    }
    std::atexit(log_at_exit);
    // The game's own end of the process (ExitProcess) leaves by quick_exit,
    // which skips the atexit work; the log still gets its last line.
    std::at_quick_exit(log_at_exit);
    return 0;
}

const char* log_path() {
    return L.path;
}

void log_flush_tick() {
    if (!L.ready.load(std::memory_order_acquire) || L.direct.load()) return;
    // Works on the fourth call, the eighth and so on, which spares a flush on each tick.
    if ((L.flush_ticks.fetch_add(1) + 1) % 4 != 0) return;
    std::fflush(stderr);
    if (L.stdout_captured) std::fflush(stdout);
}

// Writes the exit line and shuts the log. The first caller wins, so the atexit call after log_exit
// finds nothing to do. 3725 seconds print as 1:02:05.
static void log_exit_with(const char* reason) {
    if (!L.ready.load(std::memory_order_acquire) || L.direct.load()) return;
    if (L.exit_written.exchange(true)) return;
    u64 secs = u64(plat::monotonic_seconds() - L.start);
    std::string why = reason ? reason : "?";
    if (u64 lost = L.lost.load()) why += "; " + std::to_string(lost) + " bytes of this log could not be written";
    // The exit line stays the log's last line: from the line on, the threads
    // still running (the game's threads are never joined) wait for the
    // stream, and what they print afterwards goes nowhere.
    plat::stderr_hold();
    log_printf("exit: the session ended (%s) after %u:%02u:%02u\n", why.c_str(), unsigned(secs / 3600),
               unsigned(secs / 60 % 60), unsigned(secs % 60));
    // The line just printed is still on its way through the pipe; it must be in the file before
    // the handles turn to the null device.
    drain(500);
    std::fflush(stderr);
    if (L.stdout_captured) std::fflush(stdout);
    int null = plat::fd_open_null();
    if (null >= 0) {
        plat::fd_dup2(null, plat::fd_stderr);
        if (L.stdout_captured) plat::fd_dup2(null, plat::fd_stdout);
        plat::fd_close(null);
    }
    // Released only after the redirection, so threads that waited print into the null device.
    plat::stderr_release();
}

namespace {

// Formatting without the C library, for the signal handler.
struct SafeText {
    // Not zero-terminated: n says how much counts, and text past the array's end is dropped.
    char text[320];
    size_t n = 0;
    void put(const char* s) {
        while (*s && n < sizeof text) text[n++] = *s++;
    }
    // Builds the digits backwards and pads with zeros to the given width, without cutting longer
    // numbers: number(7, 2) gives "07", number(123, 2) gives "123".
    void number(u64 v, int digits) {
        char d[24];
        int k = 0;
        do {
            d[k++] = char('0' + v % 10);
            v /= 10;
        } while (v && k < 20);
        while (k < digits) d[k++] = '0';
        while (k > 0 && n < sizeof text) text[n++] = d[--k];
    }
};

}  // namespace

// Builds the line in a fixed buffer and writes it straight to the file, past the pipe and its
// reader, because C streams, locks and allocation cannot be relied on in a signal handler.
void log_signal_exit_line(const char* signal_name) {
    if (!L.ready.load(std::memory_order_acquire)) return;
    if (L.exit_written.exchange(true)) return;
    const u64 ms = (plat::monotonic_ns() - L.start_ns) / 1000000;
    const u64 secs = ms / 1000;
    // Local time from the start's, moved on by the time since: the system's
    // own conversion is not safe here.
    const u64 day_ms = 86400000;
    // Milliseconds since local midnight. The remainder handles a session that runs past it: a
    // start at 23:59:59.500 plus 1000 ms gives 500, so 00:00:00.500.
    const u64 local = (u64(L.start_local.hour) * 3600000 + u64(L.start_local.minute) * 60000 +
                       u64(L.start_local.second) * 1000 + u64(L.start_local.millisecond) + ms) %
                      day_ms;
    SafeText line;
    line.put("[");
    line.number(local / 3600000, 2);
    line.put(":");
    line.number(local / 60000 % 60, 2);
    line.put(":");
    line.number(local / 1000 % 60, 2);
    line.put(".");
    line.number(local % 1000, 3);
    line.put(" +");
    line.number(secs, 1);
    line.put(".");
    line.number(ms % 1000, 3);
    line.put("] ");
    const size_t stamp = line.n;
    line.put("exit: the session ended (a second ");
    line.put(signal_name ? signal_name : "request");
    line.put(" ended it at once) after ");
    line.number(secs / 3600, 1);
    line.put(":");
    line.number(secs / 60 % 60, 2);
    line.put(":");
    line.number(secs % 60, 2);
    line.put("\r\n");
    plat::fd_write(L.file, line.text, line.n);
    if (L.echo_ok && !L.full) {
        // The echo carries no stamp, and the 2 leaves out the \r\n, for which it gets a plain \n.
        plat::fd_write(L.echo, line.text + stamp, line.n - stamp - 2);
        plat::fd_write(L.echo, "\n", 1);
    }
}

void log_exit(const char* reason) {
    log_exit_with(reason);
}

void log_at_exit() {
    log_exit_with("the program ended");
}

// Brings what is in the pipe into the file, with a wait of about 0.4 s for the reader, and leaves
// the handles pointing at the file, so later output no longer needs the reader thread.
void log_switch_direct() {
    if (!L.ready.load(std::memory_order_acquire) || L.direct.load()) return;
    drain(200);
    // Called from the abort signal's handler (an abort inside the heap's own
    // checks among its callers): no allocation.
    char line[160];
    int n = format_stamp(line, sizeof line);
    if (n < 0 || size_t(n) >= sizeof line) n = 0;
    n += std::snprintf(line + n, sizeof line - size_t(n), "log: (from here on written straight to the file)\n");
    plat::fd_write(L.file, line, std::min(size_t(n), sizeof line - 1));
}

void log_direct_handles() {
    static std::atomic<bool> once{false};
    if (L.file < 0 || once.exchange(true)) return;
    // Buffered text still goes down the pipe to the reader before the handles turn.
    std::fflush(stderr);
    if (L.stdout_captured) std::fflush(stdout);
    int d = plat::fd_dup(L.file);
    if (d >= 0) {
        plat::fd_dup2(d, plat::fd_stderr);
        if (L.stdout_captured) plat::fd_dup2(d, plat::fd_stdout);
        plat::fd_close(d);
    }
    L.direct.store(true);
}

void log_drive_kind(const char* path, char* text, size_t size) {
    plat::DriveInfo d = plat::drive_info(path ? path : ".");
    if (!d.found) {
        std::snprintf(text, size, "a drive the system did not name");
        return;
    }
    std::snprintf(text, size, "%s%s (%s%s%s)", d.kind, "",
                  d.file_system.empty() ? "file system not named" : d.file_system.c_str(), "", "");
}

static bool equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Prints the head of the log. It belongs after log_start, so that the lines reach the file and
// L.path is known.
void log_start_report() {
    std::string prog_folder = plat::program_folder();
    // CMake leaves its cache in the build folder, so finding it beside the program tells a local
    // build from a release. The joined path needs the folder to end in a separator.
    bool from_source = !prog_folder.empty() && plat::is_file(prog_folder + "CMakeCache.txt");
    char release[64];
    std::snprintf(release, sizeof release, "the %s release", plat::os_family());
    log_printf("native: Tidewell %s, %s %s, build %s (%s), %s\n", TDW_VERSION, plat::os_family(), plat::os_arch(),
               TDW_BUILD_REVISION, TDW_BUILD_DATE, from_source ? "built from source" : release);

    // An unset or unknown value leaves the default wording in place.
    const char* by = plat::env_get("EMBR_STARTED_BY");
    const char* who = "itself (tdw --play, no launcher)";
    if (by) {
        if (!std::strcmp(by, "launcher"))
            who = "the launcher's Play";
        else if (!std::strcmp(by, "direct"))
            who = "the direct start (tdw-direct)";
        else if (!std::strcmp(by, "skip"))
            who = "Tidewell, the launcher skipped (its Skip the launcher)";
        else if (!std::strcmp(by, "harborlane"))
            who = "Harborlane's Play (tdw --direct --game=...)";
    }
    bool steam = false;
    for (const char* v : {"SteamGameId", "SteamOverlayGameId", "SteamClientLaunch", "SteamAppId", "SteamEnv"})
        if (plat::env_get(v)) steam = true;
    const char* harbor = plat::env_get("HARBORLANE");
    const char* harbor_version = plat::env_get("HARBORLANE_VERSION");
    log_printf("start: started by %s%s%s%s%s\n", who, steam ? ", through Steam" : ", not through Steam",
               harbor ? ", through Harborlane" : "", harbor && harbor_version ? " " : "",
               harbor && harbor_version ? harbor_version : "");

    std::string cwd = plat::working_folder();
    // The program folder is compared with its closing slash, hence the one added to the working
    // folder.
    bool portable = !cwd.empty() && !prog_folder.empty() && equal_nocase(prog_folder, cwd + "/");
    char drive[256];
    log_drive_kind(cwd.empty() ? "." : cwd.c_str(), drive, sizeof drive);
    log_printf("start: the folder %s (user/ there%s), on %s\n", cwd.empty() ? "?" : cwd.c_str(),
               portable ? ", beside the program: portable" : "", drive);

    if (L.path[0])
        log_printf(
            "start: this session's log: %s (the newest %d are kept; one without an \"exit:\" line at its end "
            "ended in a crash, or its process was ended)\n",
            L.path, logs_kept);
    else
        log_printf(
            "start: no log file of its own (user/logs could not be written): these lines go only where "
            "stderr goes\n");

    plat::OsInfo os = plat::os_info();
    std::string display = os.display_version.substr(0, 63);
    log_printf("pc: %s%s%s (version %lu.%lu, build %lu)%s%s\n", os.name.c_str(), display.empty() ? "" : " ",
               display.c_str(), os.major, os.minor, os.build, os.compat_layer.empty() ? "" : ", under ",
               os.compat_layer.c_str());
}

namespace {

// One key of the settings file as the log shows it.
struct SettingRecord {
    std::string key;      // "[section] key", at most 127 characters
    std::string section;  // "[section] "
    std::string name;     // the key's part of key
    std::string value;    // at most 159 characters
};

std::vector<SettingRecord> log_settings_records(const IniFile& ini) {
    std::vector<SettingRecord> out;
    // A line's text ends at a zero byte when it is printed (and saved).
    auto text = [](const std::string& s) { return s.substr(0, s.find('\0')); };
    for (const IniEntry& e : ini_entries(ini)) {
        SettingRecord r;
        r.section = "[" + text(e.section) + "] ";
        r.key = (r.section + text(e.key)).substr(0, 127);
        // Taken from the cut key so that both agree. The min keeps substr from throwing when the
        // section alone fills the 127 characters.
        r.name = r.key.substr(std::min(r.section.size(), r.key.size()));
        r.value = text(e.raw).substr(0, 159);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// Packs the settings into lines of about 200 characters and names a section only where it changes:
// "[A] x=1, y=2, [B] z=3". Only a file read whole is listed.
void log_settings_dump(const IniFile& ini) {
    const bool read = ini.status == IniLoadStatus::Read;
    std::vector<SettingRecord> recs;
    if (read) recs = log_settings_records(ini);
    if (recs.empty()) {
        log_printf("settings: none in %s (the defaults)\n", read ? ini.path.c_str() : "(no file)");
        return;
    }
    std::string line;
    std::string last_section;
    bool first = true;
    for (const auto& r : recs) {
        std::string item;
        if (first || r.section != last_section) item = r.section;
        item += r.name + "=" + r.value;
        last_section = r.section;
        first = false;
        // The 2 is for the ", ". An item longer than 200 still goes out whole, on a line of its
        // own.
        if (!line.empty() && line.size() + 2 + item.size() > 200) {
            log_printf("settings: %s\n", line.c_str());
            line.clear();
        }
        if (!line.empty()) line += ", ";
        line += item;
    }
    if (!line.empty()) log_printf("settings: %s\n", line.c_str());
}

// Compares the shortened records, so a difference past the 127 or 159 characters does not show.
// New and changed keys come first, then removed ones; without a difference nothing is printed.
void log_settings_diff(const IniFile& before, const IniFile& after) {
    std::vector<SettingRecord> olds = log_settings_records(before);
    std::vector<SettingRecord> news = log_settings_records(after);
    auto find = [](const std::vector<SettingRecord>& v, const std::string& key) -> const SettingRecord* {
        for (const auto& r : v)
            if (r.key == key) return &r;
        return nullptr;
    };
    std::string out;
    auto add = [&](const std::string& key, const std::string& from, const std::string& to) {
        if (out.size() >= 1200) return;
        out += out.empty() ? "" : "; ";
        out += key + " " + from + " -> " + to;
    };
    for (const auto& r : news) {
        const SettingRecord* o = find(olds, r.key);
        if (!o)
            add(r.key, "(new)", r.value);
        else if (o->value != r.value)
            add(r.key, o->value, r.value);
    }
    for (const auto& r : olds)
        if (!find(news, r.key)) add(r.key, r.value, "(removed)");
    if (!out.empty()) log_printf("settings: changed: %s\n", out.c_str());
}

// Turns the result into 0 for success and -1 for failure, which save_locked in the INI store
// tests.
int file_replace(const char* from, const char* to) {
    return plat::rename_replace(from, to) ? 0 : -1;
}

// Asks for the profile folder on each call instead of using the one in L, so it works without
// log_start.
std::string log_mask_user_profile(const std::string& text) {
    std::string profile = plat::profile_folder();
    while (profile.size() > 1 && (profile.back() == '/' || profile.back() == '\\')) profile.pop_back();
    // A bare drive or root would mask half of every path.
    if (profile.size() < 4) return text;
    // Slashes of either kind are one, and A-Z match a-z; every other byte
    // (UTF-8 ones too) matches only itself.
    auto fold = [](char c) -> unsigned char {
        if (c == '/') return '\\';
        if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
        return static_cast<unsigned char>(c);
    };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i + profile.size() <= text.size()) {
        size_t k = 0;
        while (k < profile.size() && fold(text[i + k]) == fold(profile[k])) k++;
        if (k == profile.size()) {
            out += "%USERPROFILE%";
            i += profile.size();
        } else {
            out += text[i++];
        }
    }
    // The tail is shorter than the profile and cannot match, so it is copied as it is.
    out.append(text, i, std::string::npos);
    return out;
}

// Masks first: escaping could alter bytes of the profile folder's name, which would then no longer
// match.
std::string log_outside_path(const std::string& path) {
    return log_escape_controls(log_mask_user_profile(path));
}
