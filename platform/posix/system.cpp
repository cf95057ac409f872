/*
 * Answers questions about the host by reading uname, /proc, /sys and the C library, and changes
 * the process's own environment. The queries stand alone and read their source afresh on each
 * call. The environment functions share state: env_set and env_unset hold env_lock while
 * env_replace swaps in a new array, and env_copy holds it while it gathers a changed list without
 * touching the environment. drive_info picks the mount that holds a path and lets kind_of_fs turn
 * its type and source into words.
 */
#include "platform/system.h"

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace plat {

const char* os_family() {
    return "Linux";
}

// Settled when the program is compiled: it names the architecture built for, not the one the
// kernel reports.
const char* os_arch() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

// Takes off one pair of matching quotes, so "Some Linux" in quotes becomes Some Linux. The size
// check keeps a lone quote character, which is its own front and back, from counting as a pair.
// Escapes inside the quotes stay as they are.
static std::string unquote(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

OsInfo os_info() {
    OsInfo info;
    utsname u{};
    if (uname(&u) == 0) {
        info.name = u.sysname;
        unsigned long a = 0, b = 0, c = 0;
        // Scanning stops at the first part that does not fit: 6.8.0-45-generic gives 6, 8 and 0,
        // and a part that is absent keeps its 0.
        std::sscanf(u.release, "%lu.%lu.%lu", &a, &b, &c);
        info.major = a;
        info.minor = b;
        info.build = c;
    } else {
        info.name = os_family();
    }
    std::ifstream f("/etc/os-release");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // The prefix PRETTY_NAME= is 12 characters long, so the value starts at index 12.
            info.display_version = unquote(line.substr(12));
            break;
        }
    }
    return info;
}

// Takes the first processor's entry and returns what follows the colon and its blanks. The result
// is empty when the file has no "model name" line, as on many ARM kernels.
std::string processor_name() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            size_t s = line.find_first_not_of(" \t", colon + 1);
            return s == std::string::npos ? std::string() : line.substr(s);
        }
    }
    return {};
}

bool cpu_has_avx() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Fills the record from lines such as "MemTotal: 16000 kB", scaling kB to bytes. The keys are
// compared with their colon because the stream splits at blanks only. True needs both MemTotal and
// MemAvailable; the two commit figures are optional and come out as 0 without a CommitLimit line.
bool memory_facts(MemoryFacts* out) {
    std::ifstream f("/proc/meminfo");
    std::string key;
    u64 value = 0;
    std::string unit;
    bool total = false, avail = false;
    u64 committed = 0;
    out->commit_limit = 0;
    while (f >> key >> value) {
        // Eats the rest of the line, unit included, so that the next read starts at a key.
        std::getline(f, unit);
        if (key == "MemTotal:") {
            out->total = value * 1024;
            total = true;
        } else if (key == "MemAvailable:") {
            out->available = value * 1024;
            avail = true;
        } else if (key == "CommitLimit:") {
            out->commit_limit = value * 1024;
        } else if (key == "Committed_AS:") {
            committed = value * 1024;
        }
    }
    // Overcommitted memory may lie beyond the limit: none of it is free then.
    out->commit_available = out->commit_limit > committed ? out->commit_limit - committed : 0;
    return total && avail;
}

bool process_memory(ProcessMemory* out) {
    // VmData is the private writable memory (what a commit charge counts),
    // VmRSS what of the process is in RAM.
    std::ifstream f("/proc/self/status");
    std::string line;
    bool data = false, rss = false;
    while (std::getline(f, line)) {
        unsigned long long kb = 0;
        // The blank in the format matches any run of blanks or tabs, and the count is 1 only when
        // the label matched and a number followed. A VmRSS of 1234 kB is stored as 1263616 bytes.
        if (std::sscanf(line.c_str(), "VmData: %llu kB", &kb) == 1) {
            out->committed = u64(kb) * 1024;
            data = true;
        } else if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &kb) == 1) {
            out->working_set = u64(kb) * 1024;
            rss = true;
        }
    }
    return data && rss;
}

// Processor time used by all threads of the process together, not elapsed time; -1 when the clock
// cannot be read.
f64 process_cpu_seconds() {
    timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
    return f64(ts.tv_sec) + f64(ts.tv_nsec) * 1e-9;
}

// The same measure for the calling thread alone, so each thread has to ask for itself.
f64 thread_cpu_seconds() {
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
    return f64(ts.tv_sec) + f64(ts.tv_nsec) * 1e-9;
}

std::string profile_folder() {
    const char* h = std::getenv("HOME");
    return h ? std::string(h) : std::string();
}

std::string app_data_folder() {
    // The XDG base directories ignore a relative XDG_DATA_HOME.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        std::string d(xdg);
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        return d;
    }
    const char* h = std::getenv("HOME");
    if (!h || !h[0]) return {};
    std::string d(h);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    // A HOME of /home/u/ has lost its slash by now and gives /home/u/.local/share. The root folder
    // keeps its slash in the loop above, so it is handled apart to avoid a double slash.
    return d == "/" ? "/.local/share" : d + "/.local/share";
}

std::string program_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating null, so the length it returns has to bound the string.
    return std::string(buf, size_t(n));
}

// Keeps the trailing slash, so a file name can be appended directly: /opt/app/run gives /opt/app/.
std::string program_folder() {
    std::string p = program_path();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string working_folder() {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return {};
    return buf;
}

// The working folder belongs to the whole process: a change moves relative paths for every thread.
bool set_working_folder(const std::string& path) {
    return !path.empty() && chdir(path.c_str()) == 0;
}

u32 process_id() {
    return u32(::getpid());
}

const char* env_get(const char* name) {
    return std::getenv(name);
}

// The C library's setenv may free the array another thread's getenv is
// walking (the graphics drivers read their switches from their own threads).
// Changes here build a new array and swap it in with one store; arrays and
// entries handed out are kept for the life of the process.
namespace {
std::mutex env_lock;
std::vector<std::unique_ptr<char* []>>& env_arrays() {
    // Allocated and never destroyed, because environ still points into the newest array while
    // static objects are torn down at exit.
    static auto* arrays = new std::vector<std::unique_ptr<char*[]>>;
    return *arrays;
} std::deque<std::string>& env_entries() {
    // A deque leaves its elements in place when it grows at the end. The arrays hold pointers into
    // these strings, which a growing vector would move.
    static auto* entries = new std::deque<std::string>;
    return *entries;
}
bool env_name_ok(const char* name) {
    return name && *name && !std::strchr(name, '=');
}
bool env_entry_is(const char* entry, std::string_view name) {
    // The character after the name is read only once the whole name has matched, so it lies within
    // the entry. It keeps PATH from matching PATHEXT=x.
    return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}
// Swaps in a copy of the environment without `name`, with `entry` at its end
// when one is given.
void env_replace(std::string_view name, const char* entry) {
    size_t n = 0;
    for (char** e = environ; e && *e; e++) n++;
    // Room for every old entry, one new entry and the closing null. Replacing one of 3 entries
    // allocates 5 slots and fills 4: two kept, the new one and the null.
    auto array = std::make_unique<char*[]>(n + 2);
    size_t out = 0;
    for (char** e = environ; e && *e; e++)
        if (!env_entry_is(*e, name)) array[out++] = *e;
    if (entry) array[out++] = const_cast<char*>(entry);
    array[out] = nullptr;
    environ = array.get();
    env_arrays().push_back(std::move(array));
}
}  // namespace

bool env_set(const char* name, const char* value) {
    if (!env_name_ok(name) || !value) return false;
    std::lock_guard hold(env_lock);
    // The entry needs its lasting place before the swap, since the new array stores only a pointer
    // to it. An empty value is accepted and sets the variable to nothing.
    std::string& entry = env_entries().emplace_back(std::string(name) + "=" + value);
    env_replace(name, entry.c_str());
    return true;
}

bool env_unset(const char* name) {
    if (!env_name_ok(name)) return false;
    std::lock_guard hold(env_lock);
    // A name that is not set counts as success and costs no new array.
    if (!std::getenv(name)) return true;
    env_replace(name, nullptr);
    return true;
}

// Builds NAME=value entries from the current environment with the changes applied. Entries named
// in changes are dropped first, then those with a value are added at the end; an empty value
// therefore removes the variable, unlike in env_set. Changes A to 1 and B to empty give A=1 and no
// B.
std::vector<std::string> env_copy(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> entries;
    std::lock_guard hold(env_lock);
    for (char** e = environ; e && *e; e++) {
        bool changed = false;
        for (const auto& change : changes) changed = changed || env_entry_is(*e, change.first);
        if (!changed) entries.emplace_back(*e);
    }
    for (const auto& change : changes)
        if (env_name_ok(change.first.c_str()) && !change.second.empty())
            entries.push_back(change.first + "=" + change.second);
    return entries;
}

std::vector<std::string> env_names() {
    std::vector<std::string> names;
    // Walks without env_lock: a swap by env_replace meanwhile leaves this loop on the array it
    // began with, which stays allocated.
    for (char** e = environ; e && *e; e++) {
        const char* eq = std::strchr(*e, '=');
        names.emplace_back(*e, eq ? size_t(eq - *e) : std::strlen(*e));
    }
    return names;
}

// The order of the tests matters: the file system's type is judged before the source, so a disc
// image mounted from a /dev/loop device is still called an optical drive.
static const char* kind_of_fs(std::string_view fs, std::string_view source) {
    if (fs == "nfs" || fs == "nfs4" || fs == "cifs" || fs == "smb3" || fs == "smbfs" || fs == "sshfs" ||
        fs == "fuse.sshfs" || fs == "9p" || fs == "ceph" || fs == "glusterfs")
        return "a network drive";
    if (fs == "tmpfs" || fs == "ramfs") return "a RAM disk";
    if (fs == "iso9660" || fs == "udf") return "an optical drive";
    if (source.rfind("/dev/", 0) == 0) {
        // A block device: removable when the system marks its disk so.
        std::string dev(source.substr(5));
        while (!dev.empty() && dev.back() >= '0' && dev.back() <= '9') dev.pop_back();
        // NVMe partitions put a p before their number: nvme0n1p2 has become nvme0n1p and now
        // becomes nvme0n1, while sda1 was already sda.
        if (!dev.empty() && dev.back() == 'p' && dev.rfind("nvme", 0) == 0) dev.pop_back();
        std::ifstream r("/sys/block/" + dev + "/removable");
        int removable = 0;
        // When the flag cannot be read the value stays out of play and the drive counts as fixed.
        if (r >> removable && removable) return "a removable drive";
        return "a fixed drive";
    }
    if (fs == "overlay" || fs == "ext4" || fs == "xfs" || fs == "btrfs") return "a fixed drive";
    return "a drive of unknown type";
}

DriveInfo drive_info(const std::string& path) {
    DriveInfo info;
    char real[PATH_MAX];
    // Links are resolved first, so the answer is for the drive the file really lies on. A path
    // that does not exist returns the default record.
    if (!realpath(path.c_str(), real)) return info;
    std::string full(real);
    std::ifstream m("/proc/self/mounts");
    std::string source, mount, fs, rest;
    size_t best = 0;
    while (m >> source >> mount >> fs) {
        std::getline(m, rest);
        // The slash after the prefix keeps a mount at /home from claiming /homework.
        bool under =
            mount == "/" || full == mount ||
            (full.size() > mount.size() && full.compare(0, mount.size(), mount) == 0 && full[mount.size()] == '/');
        // The longest mount point wins: for /home/u/x, /home with 5 characters beats / with 1. On
        // equal length the later line replaces the earlier, as a later mount covers the one
        // beneath it.
        if (!under || mount.size() < best) continue;
        best = mount.size();
        info.found = true;
        info.file_system = fs;
        info.kind = kind_of_fs(fs, source);
    }
    return info;
}

}  // namespace plat
