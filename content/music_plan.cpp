// The replacement music plan carried out: each planned track converted into
// the music cache (or found there from an earlier run) on start-up worker
// threads, the tracks' nodes pointed at the cache files, and the cache
// cleared of files this run does not use.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/log.h"
#include "content/mods.h"
#include "content/music.h"
#include "content/romfs_internal.h"

namespace fs = std::filesystem;

namespace {

// The cache key's offset basis, the program's own: it never changes, so that
// every version finds the files an earlier one made.
constexpr u64 cache_key_basis = 0x7469646577656c6cull;  // "tidewell"
// The standard 64-bit FNV prime.
constexpr u64 fnv_prime = 0x100000001b3ull;

// 0 means no override: ConvertMusic then goes by the hardware's thread count.
unsigned g_worker_limit = 0;

// One planned track on its way through ConvertMusic. The calling thread fills in the target, the
// paths and the loop flag; the one worker that draws the job writes the rest. The results are read
// after the join, so the jobs need no lock.
struct MusicJob {
    RomfsFileNode* target = nullptr;
    std::string source_path;
    std::string cache_path;
    bool loops = true;
    bool made_before = false;
    bool ok = false;
    std::string message;
    double seconds = 0;
};

u64 fnv1a(const std::string& text) {
    u64 h = cache_key_basis;
    // Taken as unsigned char so that bytes from 0x80 up are not sign-extended into the hash's
    // upper bits.
    for (unsigned char c : text) {
        h ^= c;
        h *= fnv_prime;
    }
    return h;
}

// The first bytes of a node's content as it stands: false when fewer come.
bool read_head(LayeredFS& layered, RomfsFileNode& node, u8* out, size_t n) {
    switch (node.source) {
    case RomfsFileSource::Memory:
        if (node.data.size() < n) return false;
        std::memcpy(out, node.data.data(), n);
        return true;
    case RomfsFileSource::HostFile: {
        std::FILE* f = std::fopen(mods_path_from_text(node.host_path).c_str(), "rb");
        if (!f) return false;
        const bool ok = std::fread(out, 1, n, f) == n;
        std::fclose(f);
        return ok;
    }
    // The size is tested here because ReadGame checks a range against the whole game image, not
    // against this file's end.
    case RomfsFileSource::Game: return node.size >= n && layered.ReadGame(node.game_offset, n, out);
    case RomfsFileSource::Removed: return false;
    }
    return false;
}

// Whether the game's track loops: its INFO block's loop flag, true when that
// cannot be told.
bool track_loops(LayeredFS& layered, RomfsFileNode& node) {
    u8 head[96];
    const size_t n = size_t(std::min<u64>(node.size, sizeof head));
    // A file of under 96 bytes is not looked into and counts as looping.
    if (n < sizeof head || !read_head(layered, node, head, n)) return true;
    if (std::memcmp(head, "CWAV", 4) != 0) return true;
    const u32 info = romfs_get32(head + 24);
    // Summed in 64 bits so that a huge offset cannot wrap round the test. The largest offset taken
    // is 86: 86 + 10 = 96, and the flag is then head[95], the last byte read.
    if (u64(info) + 10 > sizeof head) return true;
    return head[info + 9] != 0;
}

}  // namespace

void music_set_workers_for_test(unsigned workers) {
    g_worker_limit = workers;
}

void LayeredFS::ConvertMusic() {
    const std::string cache_dir = mods_user_dir() + "embr/music-cache/";
    std::error_code ec;
    fs::create_directories(mods_path_from_text(cache_dir), ec);

    std::vector<MusicJob> jobs;
    for (const auto& [target, source] : music_plan) {
        auto it = file_index.find(target);
        if (it == file_index.end()) continue;
        MusicJob job;
        job.target = it->second;
        job.source_path = source;
        // Read while the node still holds the content to be replaced; further down it is pointed
        // at the cache file.
        job.loops = track_loops(*this, *job.target);
        const fs::path p = mods_path_from_text(source);
        std::error_code size_ec, time_ec;
        const u64 size = fs::file_size(p, size_ec);
        const auto written = fs::last_write_time(p, time_ec);
        const long long ns =
            time_ec ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
        // Path, size, write time and loop flag all go into the key, so an edited source or a
        // changed flag gets another cache name and is converted afresh. A size or time that cannot
        // be read counts as 0.
        const std::string key = source + "|" + std::to_string(size_ec ? 0 : size) + "|" + std::to_string(ns) + "|" +
                                (job.loops ? "1" : "0") + "|1";
        // Sixteen hex digits and the terminator.
        char name[17];
        std::snprintf(name, sizeof name, "%016llx", (unsigned long long)fnv1a(key));
        job.cache_path = cache_dir + name + ".bcwav";
        jobs.push_back(std::move(job));
    }

    std::atomic<size_t> next{0};
    auto worker = [&jobs, &next] {
        for (;;) {
            // fetch_add hands each index to one worker, so no two touch the same job. jobs does
            // not grow while they run, which keeps the references into it valid.
            const size_t i = next.fetch_add(1);
            if (i >= jobs.size()) return;
            MusicJob& job = jobs[i];
            std::error_code size_ec;
            const u64 size = fs::file_size(mods_path_from_text(job.cache_path), size_ec);
            // An empty cache file counts as not made and is converted again.
            if (!size_ec && size != 0) {
                job.ok = job.made_before = true;
                continue;
            }
            const auto from = std::chrono::steady_clock::now();
            const MusicResult r = music_convert(job.source_path, job.loops, job.cache_path);
            job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
            job.ok = r.ok;
            job.message = r.message;
        }
    };
    // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
    const unsigned hardware = g_worker_limit ? g_worker_limit : std::max(1u, std::thread::hardware_concurrency());
    const size_t w = std::min<size_t>(hardware, jobs.size());
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread is a worker too: with 8 hardware threads and 3
    // tracks, w is 3 and two threads are started.
    for (size_t i = 1; i < w; i++) threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads) t.join();

    std::unordered_set<std::string> keep;
    for (MusicJob& job : jobs) {
        RomfsFileNode& node = *job.target;
        const std::string name = job.source_path.substr(job.source_path.rfind('/') + 1);
        if (!job.ok) {
            // The node keeps its content, and the cache name is not put in keep, so the clearing
            // below also takes away whatever a failed conversion left there.
            log_printf("embr: music: %s %s: the game's %s plays\n", log_escape_controls(name).c_str(),
                       log_escape_controls(job.message).c_str(), log_escape_controls(node.name).c_str());
            continue;
        }
        std::error_code size_ec;
        const u64 size = fs::file_size(mods_path_from_text(job.cache_path), size_ec);
        node.source = RomfsFileSource::HostFile;
        node.host_path = job.cache_path;
        node.data = {};
        node.size = size_ec ? 0 : size;
        // cache_dir ends in a slash, so what remains is the bare file name, the form the directory
        // listing below compares with.
        keep.insert(job.cache_path.substr(cache_dir.size()));
        if (job.made_before)
            log_printf("embr: music: %s in place of %s (made before)\n", log_escape_controls(name).c_str(),
                       log_escape_controls(node.name).c_str());
        else
            log_printf("embr: music: %s in place of %s: %s, made in %.1f s\n", log_escape_controls(name).c_str(),
                       log_escape_controls(node.name).c_str(), log_escape_controls(job.message).c_str(), job.seconds);
    }

    fs::directory_iterator it(mods_path_from_text(cache_dir), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string entry = mods_path_text(it->path().filename());
        if (keep.count(entry)) continue;
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);  // a folder is removed only when empty
    }
}
