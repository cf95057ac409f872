// The memory tools: the data watch, the text search, the narrowing scan,
// the pokes and the dump.
#include "guest/cpu/memtools.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "platform/watch.h"

namespace {

constexpr int watch_line_limit = 40;
constexpr int watch_line_limit_rw = 400;
constexpr size_t text_limit = 511;   // of VXN_EMBR_POKE's and VXN_EMBR_FINDSTR's texts
constexpr int poke_once_limit = 32;  // once-only items the mask remembers
constexpr u32 dump_length_limit = 4096;
constexpr u32 dump_line_bytes = 16;
constexpr size_t scan_first_capacity = 1048576;
constexpr int scan_shown = 60;
constexpr size_t scan_operation_limit = 63;
constexpr int findstr_match_limit = 40;
constexpr u32 findstr_lowest = 0x400000;
constexpr u32 lowest_data = 0x100000;  // below it neither pokes nor the scan reach
constexpr u32 scan_start_end = 0x20000000;
constexpr size_t range_limit = 8192;
// run_pokes keeps one bit per item in once_done, so poke_once_limit can't exceed the width of that
// word; raising it means widening the mask as well.
static_assert(poke_once_limit == 32, "the once-only items' mask is one u32");

void memtools_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void memtools_printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

f64 default_seconds_since(f64 base) {
    return plat::monotonic_seconds() - base;
}
// Replaced through memtools_set_host_calls. All the tools take their time from it, so a test
// driver's clock governs when pokes, dump, scan steps and watch start.
MemtoolsHostCalls g_host = {default_seconds_since};

// The watch, the dump and the scan each hold one. The first frame moves unread to off or waiting,
// and waiting ends in done; only memtools_reset_for_test goes back to unread, which is what makes
// the environment be read again.
enum class Stage { unread, off, waiting, done };

// The committed guest ranges, with the game's code segment cut out (its
// bytes are the module's business, not data), at most range_limit of them.
std::vector<GuestRange> data_ranges() {
    std::vector<GuestRange> out;
    // An end at or below the base is taken as an empty segment. A range around that point is then
    // split in two pieces that touch, so no byte is lost.
    const u64 code_start = game_code_base, code_end = game_code_end > game_code_base ? game_code_end : game_code_base;
    for (const GuestRange& r : guest_mem_committed_ranges()) {
        const u64 start = r.start, end = std::min<u64>(u64(r.start) + r.length, guest_mem_size);
        // Drops empty pieces, which arise when a range starts or ends inside the code. With code
        // at 0x2000 to 0x3000, the range 0x1000 to 0x5000 gives 0x1000 to 0x2000 and 0x3000 to
        // 0x5000, while 0x2800 to 0x5000 gives only 0x3000 to 0x5000.
        auto add = [&](u64 a, u64 b) {
            if (b > a && out.size() < range_limit) out.push_back({u32(a), b - a});
        };
        if (code_end <= start || code_start >= end) {
            add(start, end);
        } else {
            add(start, code_start);
            add(code_end, end);
        }
    }
    return out;
}

// ---- The watch

struct WatchState {
    // The signal handler reads this without a lock, so everything but the counter must be settled
    // before the breakpoint is armed. The counter is atomic because several threads can hit the
    // word at once.
    Stage stage = Stage::unread;
    u32 address = 0;
    f64 start = 0;
    bool read_write = false, game_only = false, zero_only = false;
    std::atomic<u32> reports{0};
    std::vector<NativeFunctionEntry> functions;  // by host address, then guest address
};
WatchState g_watch;

// The last function at or below the address, none when there is none.
const NativeFunctionEntry* function_at(u64 address) {
    const std::vector<NativeFunctionEntry>& f = g_watch.functions;
    // upper_bound finds the first function that starts above the address, and the one before it is
    // the answer. With functions at 0x100 and 0x200, 0x1ff gives the first, 0x200 the second and
    // 0xff none. There are no end addresses, so anything above the last start is given to the last
    // function.
    auto it =
        std::upper_bound(f.begin(), f.end(), address, [](u64 a, const NativeFunctionEntry& e) { return a < e.host; });
    return it == f.begin() ? nullptr : &*(it - 1);
}

void on_watch_hit(u64 next_instruction) {
    native_watch_handler(next_instruction);
}

// ---- Pokes, dump and scan

struct ScanCandidate {
    // The value is the reading at the last step the candidate passed, and the next step compares
    // against it.
    u32 address;
    f64 value;
};

struct ScanState {
    Stage stage = Stage::unread;  // done: the scan is over
    const char* text = nullptr;
    u32 kind_bytes = 4;
    bool is_float = false;
    // The clock reading when the switches were read. Seconds of pokes, dump and scan count from
    // here, whereas the watch compares its seconds with the clock itself.
    f64 origin = 0;
    int steps_done = 0;
    ScanCandidate* list = nullptr;  // none until the first step
    size_t count = 0, capacity = 0;
    bool full = false;  // the list could not grow: the rest of the first step's positions are left out
};
ScanState g_scan;

// The text is parsed afresh each frame; the mask is the only thing remembered between frames.
struct PokeState {
    bool on = false;
    char text[text_limit + 1] = {};
    u32 once_done = 0;
};
PokeState g_poke;

struct DumpState {
    Stage stage = Stage::unread;
    u32 address = 0, length = 0;
    f64 start = 0;
};
DumpState g_dump;

enum class Kind { u8, u16, u32, f32 };

// Any other word, an empty one included, means u32.
Kind kind_of(const char* name) {
    if (std::strcmp(name, "u8") == 0) return Kind::u8;
    if (std::strcmp(name, "u16") == 0) return Kind::u16;
    if (std::strcmp(name, "f32") == 0) return Kind::f32;
    return Kind::u32;
}

// An integer kind takes the value truncated toward zero, its low bits kept.
u32 truncated(f64 v) {
    // NaN fails the comparison with itself and becomes 0. The clamp below keeps the value within
    // i64, since converting a float that doesn't fit is undefined. So 300.7 becomes 300, and -1
    // becomes 0xFFFFFFFF.
    if (!(v == v)) return 0;
    const f64 limit = 9.2e18;
    return u32(u64(i64(std::clamp(v, -limit, limit))));
}

void poke(u32 address, Kind kind, f64 value) {
    const u32 size = kind == Kind::u8 ? 1 : kind == Kind::u16 ? 2 : 4;
    // The whole width must lie in guest memory; otherwise the poke is dropped without a message.
    if (!guest_mem_range(address, size)) return;
    switch (kind) {
    case Kind::u8: guest_mem_write8(nullptr, address, truncated(value)); break;
    case Kind::u16: guest_mem_write16(nullptr, address, truncated(value)); break;
    case Kind::f32: {
        const f32 f = f32(value);
        u32 bits;
        std::memcpy(&bits, &f, 4);
        guest_mem_write32(nullptr, address, bits);
        break;
    }
    case Kind::u32: guest_mem_write32(nullptr, address, truncated(value)); break;
    }
}

// Walks the comma-separated items. "200000:u8:5@10!" writes 5 as a byte at 0x200000, once, from
// second 10 on. An item without a colon after its address ends the walk, and the items behind it
// are dropped too.
void run_pokes(f64 t) {
    const char* p = g_poke.text;
    for (int item = 0; *p; item++) {
        char* end;
        const u32 address = u32(std::strtoul(p, &end, 16));
        if (*end != ':') return;
        p = end + 1;
        // The kind is a short word; a value, a time or the next item ends it.
        char kind[8] = {};
        // The word is consumed to its end even when it is longer than the buffer, so that p stops
        // on the delimiter; the buffer's last byte stays zero.
        for (size_t n = 0; *p && !std::strchr(":,@!", *p); p++)
            if (n < sizeof kind - 1) kind[n++] = *p;
        f64 value = 0, start = 0;
        if (*p == ':') {
            value = std::strtod(p + 1, &end);
            p = end;
        }
        if (*p == '@') {
            start = std::strtod(p + 1, &end);
            p = end;
        }
        const bool once = *p == '!';
        while (*p && *p != ',') p++;
        if (*p == ',') p++;

        // Tested only after the item has been parsed to its end, so p already stands at the next
        // item when this one is skipped.
        if (t < start || address < lowest_data) continue;
        // The index test must come before the shifts: shifting a u32 by 32 or more is undefined.
        // The index counts skipped items too, so an item keeps its bit from frame to frame.
        const bool remembered = once && item < poke_once_limit;
        if (remembered && (g_poke.once_done >> item & 1)) continue;
        poke(address, kind_of(kind), value);
        if (remembered) g_poke.once_done |= u32(1) << item;
    }
}

void read_dump_switch() {
    // Set before parsing, so that each early return below leaves the dump off and the switch isn't
    // read again.
    g_dump.stage = Stage::off;
    const char* text = plat::env_get("VXN_EMBR_DUMP");
    if (!text) return;
    char* end;
    const u32 address = u32(std::strtoul(text, &end, 16));
    if (*end != ':') return;
    // Base 0, unlike the address: 64 and 0x40 both mean 64 bytes.
    const unsigned long length = std::strtoul(end + 1, &end, 0);
    if (length < 1 || length > dump_length_limit) return;
    g_dump.address = address;
    g_dump.length = u32(length);
    g_dump.start = *end == '@' ? std::atof(end + 1) : 0;
    g_dump.stage = Stage::waiting;
}

void run_dump(f64 t) {
    if (g_dump.stage != Stage::waiting || t < g_dump.start) return;
    // Set before the memory is looked up, so there is one attempt, even if the range turns out not
    // to be readable.
    g_dump.stage = Stage::done;
    // Only the bytes inside the guest space: a dump that runs past its top
    // stops there.
    const u32 length = u32(std::min<u64>(g_dump.length, guest_mem_size - g_dump.address));
    const u8* bytes = guest_mem_range(g_dump.address, length);
    if (!bytes) return;
    for (u32 line = 0; line < length; line += dump_line_bytes) {
        // Room for a full line: the prefix takes 15 characters, 16 bytes take 48, and with the
        // terminator that is 64 of the 66.
        char text[16 + dump_line_bytes * 3 + 2];
        int n = std::snprintf(text, sizeof text, "dump: %08x:", g_dump.address + line);
        for (u32 i = line; i < length && i < line + dump_line_bytes; i++)
            n += std::snprintf(text + n, sizeof text - size_t(n), " %02x", bytes[i]);
        memtools_printf("%s\n", text);
    }
}

// Reads host memory directly with no range check, so the address must come from a committed range.
// Each of the scanned kinds fits a f64 exactly, so comparing two readings for equality is exact.
// The copies avoid any demand on alignment.
f64 value_at(u32 address) {
    const u8* p = guest_mem_base + address;
    switch (g_scan.kind_bytes) {
    case 1: return p[0];
    case 2: {
        u16 v;
        std::memcpy(&v, p, 2);
        return v;
    }
    default: {
        u32 v;
        std::memcpy(&v, p, 4);
        if (!g_scan.is_float) return v;
        f32 f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    }
}

// Adds a candidate of the first step; false once the list cannot grow.
bool add_candidate(u32 address, f64 value) {
    // Doubles the list when it is full. The result goes to a separate pointer first, because a
    // failed realloc leaves the old block alive and the candidates found so far are still wanted.
    if (g_scan.count == g_scan.capacity) {
        auto* bigger =
            static_cast<ScanCandidate*>(std::realloc(g_scan.list, g_scan.capacity * 2 * sizeof(ScanCandidate)));
        if (!bigger) return false;
        g_scan.list = bigger;
        g_scan.capacity *= 2;
    }
    g_scan.list[g_scan.count++] = {address, value};
    return true;
}

// Builds the list from all the data ranges. If even the first allocation fails the scan is over,
// and run_scan leaves without printing a result.
void scan_first_step(const char* operation) {
    g_scan.list = static_cast<ScanCandidate*>(std::malloc(scan_first_capacity * sizeof(ScanCandidate)));
    if (!g_scan.list) {
        g_scan.stage = Stage::done;
        return;
    }
    g_scan.capacity = scan_first_capacity;
    const bool name_ranges = plat::env_get("VXN_EMBR_MEMSCAN_RANGES") != nullptr;
    for (const GuestRange& r : data_ranges()) {
        if (name_ranges) memtools_printf("memscan: range %08x-%08x\n", r.start, u32(r.start + r.length));
        // Only the start of a range is tested: one that begins below scan_start_end is read to its
        // own end, even beyond that mark.
        if (r.start < lowest_data || r.start >= scan_start_end) continue;
        // Positions advance by the size of the kind from the start of the range, so a value that
        // straddles two such positions is not seen.
        for (u64 a = r.start; a + g_scan.kind_bytes <= u64(r.start) + r.length && !g_scan.full;
             a += g_scan.kind_bytes) {
            const f64 v = value_at(u32(a));
            if (v != v) continue;  // an f32 NaN
            // There is no earlier reading yet, so the value stands in for both. '~' therefore
            // keeps every position as a snapshot, while '!', '<' and '>' keep none; '=' and 'r'
            // work as in later steps.
            if (memscan_filter(operation, v, v) && !add_candidate(u32(a), v)) g_scan.full = true;
        }
    }
}

void scan_later_step(const char* operation) {
    size_t kept = 0;
    for (size_t i = 0; i < g_scan.count; i++) {
        const f64 now = value_at(g_scan.list[i].address);
        // Compacts in place: kept is never ahead of i, so no unread candidate is overwritten. The
        // stored value becomes the new reading, so steps compare with the step before, not with
        // the first: 10, 12, 11 passes '>' and then '<'.
        if (memscan_filter(operation, now, g_scan.list[i].value)) g_scan.list[kept++] = {g_scan.list[i].address, now};
    }
    g_scan.count = kept;
}

void run_scan(f64 t) {
    if (g_scan.stage != Stage::waiting) return;
    const char* p = g_scan.text;
    // Finds the next step by skipping as many commas as steps are done. After one step of
    // "5:~,10:>" p stands at "10:>". At most one step runs per frame, even if several are due.
    for (int i = 0; i < g_scan.steps_done && p; i++) {
        p = std::strchr(p, ',');
        if (p) p++;
    }
    if (!p || !*p) {
        g_scan.stage = Stage::done;
        return;
    }
    char* end;
    const f64 seconds = std::strtod(p, &end);
    if (end == p || *end != ':') return;  // never taken
    if (t < seconds) return;
    char operation[scan_operation_limit + 1] = {};
    const char* op = end + 1;
    for (size_t n = 0; op[n] && op[n] != ',' && n < scan_operation_limit; n++) operation[n] = op[n];
    g_scan.steps_done++;

    if (!g_scan.list)
        scan_first_step(operation);
    else
        scan_later_step(operation);
    // The first step found no memory for its list, so there is nothing to report.
    if (g_scan.stage == Stage::done) return;
    memtools_printf("memscan: at %.1f s, step \"%s\": %zu left\n", t, operation, g_scan.count);
    for (size_t i = 0; i < g_scan.count && i < size_t(scan_shown); i++)
        memtools_printf("memscan:   %08x = %g\n", g_scan.list[i].address, g_scan.list[i].value);
}

void read_scan_switches() {
    g_scan.stage = Stage::off;
    // Must be set before memscan_frame computes its time, which is why that function reads these
    // switches first.
    g_scan.origin = g_host.seconds_since(0);
    g_scan.text = plat::env_get("VXN_EMBR_MEMSCAN");
    if (g_scan.text) g_scan.stage = Stage::waiting;
    const char* kind = plat::env_get("VXN_EMBR_MEMSCAN_KIND");
    const Kind k = kind ? kind_of(kind) : Kind::u32;
    g_scan.kind_bytes = k == Kind::u8 ? 1 : k == Kind::u16 ? 2 : 4;
    g_scan.is_float = k == Kind::f32;
    if (const char* poke = plat::env_get("VXN_EMBR_POKE")) {
        g_poke.on = true;
        // Copies at most text_limit bytes into a zeroed buffer one byte larger, so a longer text
        // is cut but still terminated.
        std::strncpy(g_poke.text, poke, text_limit);
    }
}

}  // namespace

void memtools_set_host_calls(const MemtoolsHostCalls& calls) {
    g_host.seconds_since = calls.seconds_since ? calls.seconds_since : default_seconds_since;
}

// ---- The watch

void native_watch_frame() {
    WatchState& w = g_watch;
    if (w.stage == Stage::unread) {
        w.stage = Stage::off;
        const char* text = plat::env_get("VXN_EMBR_WATCH");
        // The stage is already off here, so a module loaded after the first call doesn't bring the
        // watch back.
        if (!text || !native_module) return;
        char* end;
        w.address = u32(std::strtoul(text, &end, 16));
        // The seconds must follow the address directly, as in "200000@5:rw"; the flags are
        // searched for anywhere in the text.
        w.start = *end == '@' ? std::atof(end + 1) : 0;
        w.read_write = std::strstr(text, ":rw") != nullptr;
        w.game_only = std::strstr(text, ":game") != nullptr;
        w.zero_only = std::strstr(text, ":zero") != nullptr;
        // A snapshot sorted by host address, as function_at's binary search needs. It is complete
        // before the handler is installed, since the handler must not sort or allocate.
        w.functions = native_function_entries();
        std::sort(w.functions.begin(), w.functions.end(),
                  [](const NativeFunctionEntry& a, const NativeFunctionEntry& b) {
                      return a.host != b.host ? a.host < b.host : a.guest < b.guest;
                  });
        plat::watch_install(on_watch_hit);
        w.stage = Stage::waiting;
        return;
    }
    if (w.stage != Stage::waiting || g_host.seconds_since(0) < w.start) return;
    w.stage = Stage::done;
    native_watch_arm(u64(reinterpret_cast<uintptr_t>(guest_mem_base + w.address)));
}

void native_watch_arm(u64 host_address) {
    void* host = reinterpret_cast<void*>(uintptr_t(host_address));
    const int armed = plat::watch_arm_other_threads(host, g_watch.read_write);
    memtools_printf("watch: %08x (host %p) watched in %d threads\n", g_watch.address, host, armed);
}

// Runs inside the platform's signal handler on a guest (or service) thread
// that has just touched guest memory, so it is never inside the standard
// error stream's own lock: the one line goes out as any other.
void native_watch_handler(u64 next_instruction) {
    const WatchState& w = g_watch;
    const NativeFunctionEntry* fn = function_at(next_instruction);
    // The last function has no successor to bound it, so function_at also returns it for host code
    // far above the module. With :game such hits are dropped, along with real ones in that
    // function.
    if (w.game_only && (!fn || fn == &w.functions.back())) return;
    u32 now;
    std::memcpy(&now, guest_mem_base + w.address, 4);
    if (w.zero_only && now != 0) return;
    // Counted after the filters, so ignored hits don't use up the limit. Relaxed order is enough:
    // each hit only needs a number of its own.
    const u32 n = g_watch.reports.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > u32(w.read_write ? watch_line_limit_rw : watch_line_limit)) return;
    memtools_printf("watch: %08x %s (now %08x) in the function at %06x (+0x%zx in its handler)\n", w.address,
                    w.read_write ? "accessed" : "written", now, fn ? fn->guest : 0,
                    size_t(fn ? next_instruction - fn->host : 0));
}

// ---- The scan, pokes and dump

int memscan_filter(const char* operation, f64 current, f64 previous) {
    // An empty or unknown operation keeps nothing.
    switch (operation[0]) {
    case '!': return current != previous;
    case '<': return current < previous;
    case '>': return current > previous;
    case '~': return current == previous;
    // Exact, with the number read as a f64: "=0.5" can match an f32, but "=0.1" can't, as 0.1
    // rounds differently in the two types. A range such as "r0.09-0.11" catches it.
    case '=': return current == std::atof(operation + 1);
    case 'r': {
        f64 a, b;
        // Both ends count. The dash after the first number is the separator, so "r-5--1" means -5
        // to -1.
        return std::sscanf(operation + 1, "%lf-%lf", &a, &b) == 2 && a <= current && current <= b;
    }
    default: return 0;
    }
}

void memscan_frame() {
    if (g_scan.stage == Stage::unread) read_scan_switches();
    if (g_dump.stage == Stage::unread) read_dump_switch();
    // Leaves before the clock is read when no tool has work left. Pokes have no done stage, so
    // once on they keep this going.
    if (!g_poke.on && g_dump.stage != Stage::waiting && g_scan.stage != Stage::waiting) return;
    const f64 t = g_host.seconds_since(g_scan.origin);
    // Pokes go first, so the dump and the scan see what was written this frame.
    if (g_poke.on) run_pokes(t);
    run_dump(t);
    run_scan(t);
}

// ---- The text search

namespace {
bool g_findstr_read = false;
const char* g_findstr = nullptr;
}  // namespace

void findstr_report() {
    if (!g_findstr_read) {
        g_findstr = plat::env_get("VXN_EMBR_FINDSTR");
        g_findstr_read = true;
    }
    const char* text = g_findstr;
    if (!text) return;
    const std::vector<GuestRange> ranges = data_ranges();
    const std::string all(text, std::min(std::strlen(text), text_limit));
    // The end of the text counts as a last bar. For "a|b" from takes the values 0, 2 and 4, and 4
    // lies past the size of 3, which ends the loop.
    for (size_t from = 0; from <= all.size();) {
        size_t bar = all.find('|', from);
        if (bar == std::string::npos) bar = all.size();
        const std::string s = all.substr(from, bar - from);
        from = bar + 1;
        if (s.empty()) continue;
        int matches = 0;
        for (const GuestRange& r : ranges) {
            // The length test also protects the unsigned subtraction below, which would wrap for a
            // range shorter than the text.
            if (r.start < findstr_lowest || r.length < s.size()) continue;
            const u8* base = guest_mem_base + r.start;
            for (u64 at = 0; at + s.size() <= r.length && matches < findstr_match_limit; at++) {
                // Searches only the positions where the whole text still fits: a range of 100
                // bytes and a text of 4 leave 97 starts, 0 to 96. After a hit the search resumes
                // one byte on, so overlapping matches are reported separately.
                const void* hit = std::memchr(base + at, u8(s[0]), size_t(r.length - s.size() - at + 1));
                if (!hit) break;
                at = u64(static_cast<const u8*>(hit) - base);
                if (std::memcmp(base + at, s.data(), s.size()) != 0) continue;
                matches++;
                std::string line = "findstr: \"" + s + "\" at ";
                char word[12];
                std::snprintf(word, sizeof word, "%08x:", u32(r.start + at));
                line += word;
                // Prints the words around the match, counted from the match rather than from
                // aligned guest addresses. A text of 4 bytes gives up to 17 words, at -32 to +32;
                // those that reach outside the range are left out.
                for (i64 offset = -32; offset < i64(s.size()) + 32; offset += 4) {
                    const i64 w = i64(at) + offset;
                    if (w < 0 || u64(w) + 4 > r.length) continue;
                    u32 v;
                    std::memcpy(&v, base + w, 4);
                    std::snprintf(word, sizeof word, " %08x", v);
                    line += word;
                }
                memtools_printf("%s\n", line.c_str());
            }
            if (matches >= findstr_match_limit) break;
        }
        if (!matches) memtools_printf("findstr: \"%s\" not found\n", s.c_str());
    }
}

void memtools_reset_for_test() {
    // Comes first because a hit reads the function list that is cleared below.
    plat::watch_disarm();
    WatchState& w = g_watch;
    w.stage = Stage::unread;
    w.address = 0;
    w.start = 0;
    w.read_write = w.game_only = w.zero_only = false;
    w.reports.store(0);
    w.functions.clear();
    // Freed before the state is replaced, which would drop the only pointer to the list.
    std::free(g_scan.list);
    g_scan = ScanState{};
    g_poke = PokeState{};
    g_dump = DumpState{};
    g_host = {default_seconds_since};
    g_findstr_read = false;
    g_findstr = nullptr;
}
