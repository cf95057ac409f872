// Texture packs: the unit's state, the lookup at texture upload, pack
// loading and start-up, preloading, the workers and texture dumping.
#include "content/texpack.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/ini.h"
#include "base/log.h"
#include "content/mods.h"
#include "content/texpack_internal.h"
#include "gpu/soft/sw_tex.h"
#include "platform/thread.h"

namespace fs = std::filesystem;

// This is 0 while dumping is off and the number of the current dumping period while it is on. Off,
// on, off, on gives 0, 1, 0, 2, so a value remembered from one period never matches the next.
std::atomic<i32> texpack_dump_generation{0};

namespace {

// Decoded replacements on the use list are let go above this; GPU images
// made ahead stop being queued above gpu_limit.
constexpr u64 default_budget = 0x20000000;
// One byte short of 256 MiB. texpack_take queues no further upload once gpu_bytes is above it, and
// the first decode in load_job tests the same limit as "below 0x10000000".
constexpr u64 gpu_limit = 0x0FFFFFFF;
// The lookup cache keeps at most this many keys, the oldest leaving first,
// so that a game that keeps rewriting its textures does not grow it for the
// whole run.
constexpr size_t default_cache_limit = 1 << 18;

// One replacement texture, keyed by its id. Its fields change under Unit's mutex. The pixels stay
// from decoding until evict_locked drops them, which also puts the state back to 0 so that a later
// request decodes the file again.
struct Entry {
    int state = 0;  // 0 not loaded, 1 queued or being decoded, 2 ready, 3 unreadable
    u32 width = 0, height = 0;
    std::vector<u8> pixels;
    // True exactly while the id is on use_list and its pixels are counted in listed_bytes, so that
    // a second touch neither lists nor counts it twice.
    bool listed = false;
    // Owned by the entry until texpack_take hands it to the caller or the release callback gets
    // it. While it is held, gpu_bytes includes the size of the pixels.
    void* gpu_image = nullptr;
    // upload_queued keeps texpack_take from queueing the same upload twice. upload_failed makes it
    // settle for the pixels from then on. busy marks that a worker is reading the pixels without
    // the lock, so they must not be evicted.
    bool upload_queued = false, upload_failed = false, busy = false;
};

// The remembered answer for one texture key. An id of 0 with pending false is an answer too: no
// pack has the texture, and it need not be hashed again.
struct Cached {
    TexpackId id;
    bool pending;
};

// A texture's bytes copied for a worker: a legacy hash or a dump.
struct TextureJob {
    u64 key;
    u32 width, height, format;
    std::vector<u8> bytes;
};

// The state shared by the game's threads and the workers, guarded by its mutex. The slow work
// (hashing, decoding, uploading, file access) runs with the mutex released, on copies or on an
// entry marked busy.
struct Unit {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;  // for the tests' wait

    // Workers keep a reference to an entry while the mutex is free. This works because an
    // unordered_map does not move its elements when others are inserted; an iterator has no such
    // guarantee and is looked up again.
    std::unordered_map<TexpackId, Entry> entries;
    std::unordered_map<u64, Cached> cache;
    // The keys of the cache in order of insertion, each once: cache_put adds a key only when it is
    // new and removes it from both places together.
    std::deque<u64> cache_order;
    size_t cache_limit = default_cache_limit;

    // Holds two kinds of job, told apart by the entry's state when it is taken: state 1 asks for a
    // decode, state 2 for a GPU upload of pixels that are already there.
    std::deque<TexpackId> load_queue;
    std::deque<TextureJob> hash_queue;
    std::deque<TexpackId> preload_queue;
    std::deque<TextureJob> dump_queue;

    // Ordered by first touch since loading, not by latest use, as touching a listed entry again
    // does not move it.
    std::deque<TexpackId> use_list;
    u64 listed_bytes = 0, gpu_bytes = 0, budget = default_budget;
    TexpackUploadFn upload = nullptr;
    TexpackReleaseFn release = nullptr;

    bool use_new_hash = false, flip = true, sync = false, dumping = false, preloading = false;
    int detail = 0;

    TexpackTables tables;
    std::vector<std::string> packs;
    size_t preload_count = 0;
    double preload_start = 0;

    std::string dump_dir;
    i32 dump_period = 0;
    // The keys stop a texture from being copied and queued again at each upload. The hashes, known
    // only after a worker has computed them, stop two keys with one hash from writing twice.
    std::unordered_set<u64> dumped_keys, dumped_hashes;

    bool workers_running = false;
    bool finishing = false;  // the run ends: dumps before any other job
    u32 dumps_running = 0;   // dump jobs taken and not yet done
    // Raised before a job leaves its queue and lowered once it is done, all under the mutex, so
    // empty queues together with 0 here mean that nothing is left in flight.
    u32 working = 0;         // workers with a job in hand
    u64 epoch = 0;           // grows at each test reset: results of older jobs are dropped
};

Unit& unit() {
    static Unit* u = new Unit;  // never destroyed: the workers outlive main
    return *u;
}

// Lets texpack_lookup return without taking the mutex while no pack is in use.
std::atomic<bool> g_active{false};
std::atomic<u32> g_decoded{0}, g_unreadable{0}, g_dumped{0}, g_dump_failures{0};

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Needs the mutex. Overwriting a key, as when a hash result replaces its pending mark, keeps the
// key's place in the order. With a limit of 2, adding A, B and C drops A.
void cache_put(Unit& u, u64 key, Cached value) {
    auto [it, fresh] = u.cache.insert_or_assign(key, value);
    (void)it;
    if (!fresh) return;
    u.cache_order.push_back(key);
    while (u.cache.size() > u.cache_limit && !u.cache_order.empty()) {
        u.cache.erase(u.cache_order.front());
        u.cache_order.pop_front();
    }
}

// Needs the mutex. Only state 0 is queued, so repeated requests cost nothing and an unreadable
// file (state 3) is not tried again. An id seen for the first time gets its entry here.
void request_locked(Unit& u, TexpackId id) {
    Entry& e = u.entries[id];
    if (e.state != 0) return;
    e.state = 1;
    u.load_queue.push_back(id);
    u.wake.notify_one();
}

void trace(u32 width, u32 height, u32 format, u64 hash, TexpackId id) {
    // The variable is read at the first call and kept for the whole run, so setting it later has
    // no effect. Its value does not matter, only that it exists.
    static const bool on = std::getenv("VXN_TEXPACK_TRACE") != nullptr;
    if (!on || (width < 128 && height < 128)) return;
    char as[40] = "";
    if (id != hash) std::snprintf(as, sizeof as, " as %016llX", (unsigned long long)id);
    std::fprintf(stderr, "texpack: %s tex1_%ux%u_%016llX_%d.png%s\n", id ? "found  " : "no file", width, height,
                 (unsigned long long)hash, int(format), as);
}

// Needs the mutex and an entry that is on the use list and not busy. Pointers to the pixels that
// texpack_take gave out are dead afterwards. The caller removes the id from use_list.
void evict_locked(Unit& u, TexpackId id, Entry& e) {
    if (e.gpu_image) {
        if (u.release) u.release(e.gpu_image);
        e.gpu_image = nullptr;
        // Both byte counts are lowered by the size of the pixels, so this has to come before the
        // pixels are freed.
        u.gpu_bytes -= e.pixels.size();
    }
    e.upload_queued = false;
    u.listed_bytes -= e.pixels.size();
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<u8>().swap(e.pixels);
    e.state = 0;
    e.listed = false;
    (void)id;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// ---- Workers

void finish_job(Unit& u) {
    u.working--;
    // Wakes all waiters, because texpack_wait_idle, texpack_finish_dumps and the test reset wait
    // on this one condition for different things.
    u.idle.notify_all();
}

// Entered and left with the lock held, as the worker loop expects of each job. It turns a pending
// cache mark into the final answer and queues the decode when a pack has the texture.
void hash_job(Unit& u, std::unique_lock<std::mutex>& lock) {
    TextureJob job = std::move(u.hash_queue.front());
    u.hash_queue.pop_front();
    const u64 epoch = u.epoch;
    lock.unlock();
    const u64 hash = texpack_legacy_hash(job.bytes.data(), job.width, job.height, job.format);
    lock.lock();
    // A test reset has happened in between: the result belongs to tables that are gone.
    if (epoch != u.epoch) return;
    const TexpackId id = texpack_resolve_locked(u.tables, hash);
    trace(job.width, job.height, job.format, hash, id);
    cache_put(u, job.key, {id, false});
    if (id) request_locked(u, id);
}

// Serves both kinds of load_queue job. An id whose entry no longer needs the work it was queued
// for is simply passed over, so duplicate or outdated ids in the queue do no harm.
void load_job(Unit& u, std::unique_lock<std::mutex>& lock) {
    const TexpackId id = u.load_queue.front();
    u.load_queue.pop_front();
    auto found = u.entries.find(id);
    if (found == u.entries.end()) return;
    Entry& e = found->second;
    const u64 epoch = u.epoch;
    if (e.state == 2) {
        // The entry may have lost its pixels, got an image or dropped the request since it was
        // queued, so each condition is tested again before the upload.
        if (e.upload_queued && !e.gpu_image && !e.pixels.empty() && u.upload) {
            const TexpackUploadFn upload = u.upload;
            // Stops texpack_touch from evicting these pixels while the callback reads them without
            // the lock.
            e.busy = true;
            lock.unlock();
            void* image = upload(e.pixels.data(), e.width, e.height);
            lock.lock();
            if (epoch != u.epoch) return;  // reset waits for no busy entry, so e is still there
            e.busy = false;
            e.upload_queued = false;
            if (image) {
                e.gpu_image = image;
                u.gpu_bytes += e.pixels.size();
            } else {
                e.upload_failed = true;
            }
        } else {
            e.upload_queued = false;
        }
        return;
    }
    if (e.state != 1) return;
    // The path and the settings are copied while the lock is held, as they may change once it is
    // released. An id without a path ends as unreadable.
    auto path_it = u.tables.textures.find(id);
    const std::string path = path_it == u.tables.textures.end() ? std::string() : path_it->second;
    const TexpackUploadFn upload = u.upload;
    // Tested before the upload, so the image that crosses the limit is still made. Beyond it the
    // decode goes on and only the pixels are kept.
    const bool want_gpu = upload && u.gpu_bytes < 0x10000000;
    const bool flip = u.flip;
    const int detail = u.detail;
    lock.unlock();
    std::vector<u8> pixels;
    u32 width = 0, height = 0;
    std::string why;
    const bool ok = !path.empty() && texpack_read_png(path, flip, detail, &pixels, &width, &height, &why);
    // Made from the local pixels before the entry is filled, so no other thread can see or evict
    // them and no busy mark is needed.
    void* image = ok && want_gpu ? upload(pixels.data(), width, height) : nullptr;
    lock.lock();
    auto again = u.entries.find(id);
    // The entry is looked up afresh, as it may have changed during the decode. An image that no
    // entry will own has to be released here.
    if (epoch != u.epoch || again == u.entries.end() || again->second.state != 1) {
        if (image && u.release) u.release(image);
        return;
    }
    Entry& f = again->second;
    if (ok) {
        f.width = width;
        f.height = height;
        f.pixels.swap(pixels);
        f.state = 2;
        if (image) {
            f.gpu_image = image;
            u.gpu_bytes += f.pixels.size();
        }
        g_decoded.fetch_add(1);
    } else {
        f.state = 3;
        // fetch_add returns the count before the addition, so the first 8 failures are logged and
        // later ones only counted.
        if (g_unreadable.fetch_add(1) < 8)
            log_printf("embr: texture %s could not be read\n", log_outside_path(path).c_str());
    }
}

void preload_job(Unit& u) {
    const TexpackId id = u.preload_queue.front();
    u.preload_queue.pop_front();
    if (!u.preloading) return;
    // Moves a single id on to the load queue. Since workers turn to preloading only when the load
    // queue is empty, textures the game asks for do not wait behind the whole pack.
    request_locked(u, id);
    if (u.preload_queue.empty())
        log_printf("embr: texture packs: the last of %zu textures queued ahead %.1f s after the start\n",
                   u.preload_count, steady_seconds() - u.preload_start);
}

// Entered and left with the lock held. A texture whose file already exists counts as dumped
// without being written again.
void dump_job(Unit& u, std::unique_lock<std::mutex>& lock) {
    TextureJob job = std::move(u.dump_queue.front());
    u.dump_queue.pop_front();
    // Turning dumping off leaves the queue as it is; the jobs still in it are thrown away here.
    if (!u.dumping) return;
    const bool new_hash = u.use_new_hash, flip = u.flip;
    const std::string folder = u.dump_dir;
    const u64 epoch = u.epoch;
    lock.unlock();
    const u64 hash = new_hash ? city_hash64(job.bytes.data(), job.bytes.size())
                              : texpack_legacy_hash(job.bytes.data(), job.width, job.height, job.format);
    lock.lock();
    // The hash is known only now. The insertion fails when another key gave the same hash in this
    // period, and that texture is not written again.
    if (epoch != u.epoch || !u.dumped_hashes.insert(hash).second) return;
    lock.unlock();
    char name[96];
    std::snprintf(name, sizeof name, "tex1_%ux%u_%016llX_%d_mip0.png", job.width, job.height, (unsigned long long)hash,
                  int(job.format));
    // The name is appended with no separator, so the dump folder's text has to end in one.
    const std::string path = folder + name;
    const fs::path host = mods_path_from_text(path);
    std::error_code ec;
    if (fs::exists(host, ec)) {
        g_dumped.fetch_add(1);
    } else {
        std::vector<u8> rgba(size_t(job.width) * job.height * 4);
        std::vector<u8> png;
        bool ok = texpack_decode_rgba(job.bytes.data(), job.width, job.height, job.format, rgba.data()) &&
                  texpack_encode_png(rgba.data(), job.width, job.height, flip, &png);
        if (ok) {
            // Written under another name and renamed when complete, so an interrupted write leaves
            // no half file under the final name, which the existence test above would take for a
            // finished dump.
            const fs::path part = mods_path_from_text(path + ".part");
            FILE* f = std::fopen(part.c_str(), "wb");
            ok = f != nullptr;
            if (f) {
                ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
                // fclose is called even after a short write, and its own result counts, because
                // buffered data may fail to reach the disk only then.
                ok = std::fclose(f) == 0 && ok;
            }
            if (ok) {
                fs::rename(part, host, ec);
                ok = !ec;
            }
            if (!ok) fs::remove(part, ec);
        }
        if (ok)
            g_dumped.fetch_add(1);
        else if (g_dump_failures.fetch_add(1) < 4)
            log_printf("embr: could not write %s\n", log_outside_path(path).c_str());
    }
    lock.lock();
}

void worker(void*) {
    plat::thread_lower_priority();
    Unit& u = unit();
    // Held throughout the loop except where a job or the wait releases it, so choosing a job and
    // taking it from its queue is one step.
    std::unique_lock<std::mutex> lock(u.mutex);
    for (;;) {
        // Tested again after each wake, since a wait can end without cause or another worker may
        // have taken the job.
        if (u.hash_queue.empty() && u.load_queue.empty() && u.preload_queue.empty() && u.dump_queue.empty()) {
            u.wake.wait(lock);
            continue;
        }
        u.working++;
        // At the run's end the dumps go first: nothing else is of use then.
        const bool dump = (u.finishing && !u.dump_queue.empty()) ||
                          (u.hash_queue.empty() && u.load_queue.empty() && u.preload_queue.empty());
        if (dump) {
            u.dumps_running++;
            dump_job(u, lock);
            u.dumps_running--;
        } else if (!u.hash_queue.empty()) {
            hash_job(u, lock);
        } else if (!u.load_queue.empty()) {
            load_job(u, lock);
        } else {
            preload_job(u);
        }
        finish_job(u);
    }
}

// ---- Loading

struct WalkCounts {
    // Counts for the log when a pack gives no textures: they tell an empty folder from one that
    // cannot be read or has other file names.
    size_t looked_at = 0, unreadable = 0, other_pngs = 0;
    std::string first_other;
    std::string pack_json;
    // Depth of the pack.json chosen so far, -1 for none. The one nearest the pack's root wins, and
    // the first found among equals.
    int pack_json_depth = -1;
};

// One PNG name: the hash it gives, when it names a level-0 replacement.
bool parse_name(const std::string& lower, u64* hash) {
    // The name must already be in lower case. "tex1_128x8_1f_0.png" gives 0x1f; width, height and
    // format have to be there but are not kept, as replacements are found by hash alone.
    if (lower.size() <= 4 || lower.compare(lower.size() - 4, 4, ".png") != 0) return false;
    unsigned w = 0, h = 0, format = 0;
    unsigned long long value = 0;
    if (std::sscanf(lower.c_str(), "tex1_%ux%u_%llX_%u", &w, &h, &value, &format) != 4) return false;
    *hash = value;
    return true;
}

}  // namespace

// ---- At texture upload

bool texpack_active() {
    return g_active.load(std::memory_order_acquire);
}

// Returns the replacement's id. 0 with pending 0 means there is none; 0 with pending 1 means that
// a worker is still hashing and the caller should ask again. Sides must be non-zero multiples of 8
// and the format 0 to 13.
TexpackId texpack_lookup(const u8* bytes, u32 width, u32 height, u32 format, u64 content_hash, int* pending) {
    *pending = 0;
    if (!texpack_active() || format > 13 || width == 0 || height == 0 || (width & 7) || (height & 7)) return 0;
    Unit& u = unit();
    // Built from the hash the caller already has, so a texture seen before is answered without
    // hashing its bytes again.
    const u64 key = texpack_key(content_hash, width, height, format);
    std::unique_lock<std::mutex> lock(u.mutex);
    auto it = u.cache.find(key);
    if (it != u.cache.end()) {
        if (it->second.pending) {
            *pending = 1;
            return 0;
        }
        // The entry may have been evicted since the answer was cached; this queues its decode
        // again, and does nothing in any other state.
        if (it->second.id) request_locked(u, it->second.id);
        return it->second.id;
    }
    const u64 size = texpack_texture_bytes(width, height, format);
    if (u.use_new_hash || u.sync) {
        const bool new_hash = u.use_new_hash;
        // Hashed on the calling thread, but without the lock, so that workers and other callers
        // are not held up.
        lock.unlock();
        const u64 hash = new_hash ? city_hash64(bytes, size) : texpack_legacy_hash(bytes, width, height, format);
        lock.lock();
        const TexpackId id = texpack_resolve_locked(u.tables, hash);
        trace(width, height, format, hash, id);
        cache_put(u, key, {id, false});
        if (id) request_locked(u, id);
        return id;
    }
    // The pending mark goes in before the job, so further lookups of this key wait for the one job
    // instead of queueing more.
    cache_put(u, key, {0, true});
    // The worker runs after this call has returned, so it gets its own copy of the bytes.
    u.hash_queue.push_back(TextureJob{key, width, height, format, std::vector<u8>(bytes, bytes + size)});
    u.wake.notify_one();
    *pending = 1;
    return 0;
}

// Returns -1 for an unknown or unreadable id, 0 for not ready yet, 1 with the pixels, 2 with a GPU
// image too, which then belongs to the caller. The pixels still belong to the entry and last until
// it is evicted.
int texpack_take(TexpackId id, bool want_gpu_image, void** gpu_image, const u8** rgba, u32* width, u32* height) {
    *gpu_image = nullptr;
    Unit& u = unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    auto it = u.entries.find(id);
    if (it == u.entries.end() || it->second.state == 3) return -1;
    if (it->second.state == 0) request_locked(u, id);
    if (it->second.state != 2 && u.sync) {
        // As the lookup hashes at once: a renderer's first frame is
        // already replaced (the decode waited for, up to 2 s).
        lock.unlock();
        // Takes the mutex itself, so it must be called without it. Entries may change meanwhile,
        // hence the new lookup afterwards.
        texpack_wait_idle(2.0);
        lock.lock();
        it = u.entries.find(id);
        if (it == u.entries.end() || it->second.state == 3) return -1;
    }
    Entry& e = it->second;
    if (e.state != 2) return 0;
    *rgba = e.pixels.data();
    *width = e.width;
    *height = e.height;
    if (e.gpu_image) {
        if (want_gpu_image) {
            *gpu_image = e.gpu_image;
            // Cleared, as the caller owns it now: a later eviction must not release it.
            e.gpu_image = nullptr;
            u.gpu_bytes -= e.pixels.size();
            return 2;
        }
        // A caller that wants only pixels has no use for the image made ahead, so its GPU memory
        // is given back.
        if (u.release) u.release(e.gpu_image);
        e.gpu_image = nullptr;
        u.gpu_bytes -= e.pixels.size();
        return 1;
    }
    if (!want_gpu_image) return 1;
    if (e.upload_queued) return 0;
    // No callback, an earlier failure or too much GPU memory in use: the caller gets the pixels
    // and can make its own image.
    if (!u.upload || e.upload_failed || u.gpu_bytes > gpu_limit) return 1;
    e.upload_queued = true;
    u.load_queue.push_back(id);
    u.wake.notify_one();
    return 0;
}

// Reports that a replacement is in use and then evicts down to the budget. Only touched entries
// are counted, so decoded ones not yet used are never evicted here.
void texpack_touch(TexpackId id) {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    auto it = u.entries.find(id);
    if (it != u.entries.end() && it->second.state == 2 && !it->second.listed) {
        it->second.listed = true;
        u.use_list.push_back(id);
        u.listed_bytes += it->second.pixels.size();
    }
    // Preloading is meant to keep the textures in memory, so the budget is not applied while it is
    // on.
    if (u.preloading) return;
    // With a budget of 1000 and three listed entries of 400 bytes, the first goes (1200 to 800)
    // and the loop ends. The last entry on the list stays, even when it alone exceeds the budget.
    while (u.listed_bytes > u.budget && u.use_list.size() > 1 && !u.preloading) {
        const TexpackId oldest = u.use_list.front();
        Entry& e = u.entries[oldest];
        // A worker is uploading from these pixels. Eviction stops here and goes on at a later
        // touch.
        if (e.busy) break;
        evict_locked(u, oldest, e);
        u.use_list.pop_front();
    }
}

void texpack_set_gpu_callbacks(TexpackUploadFn upload, TexpackReleaseFn release) {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    // In sync mode the callbacks are not taken, so texpack_take gives out pixels. The flag is set
    // in texpack_start, so the order of the two calls matters.
    if (u.sync) return;
    u.upload = upload;
    u.release = release;
}

void texpack_stats(u32* in_packs, u32* decoded, u32* unreadable) {
    Unit& u = unit();
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        *in_packs = u32(u.tables.textures.size());
    }
    *decoded = g_decoded.load();
    *unreadable = g_unreadable.load();
}

u32 texpack_dumped_count() {
    return g_dumped.load();
}

// ---- Dumping

void texpack_dump_texture(const u8* bytes, u32 width, u32 height, u32 format, u64 content_hash) {
    // Stricter than the lookup: each side must be a power of two of at least 8. 64 & 63 is 0 and
    // passes; 24 & 23 is 16 and does not.
    if (format >= 14 || width < 8 || height < 8 || (width & (width - 1)) || (height & (height - 1))) return;
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    if (!u.dumping) return;
    const u64 key = texpack_key(content_hash, width, height, format);
    if (!u.dumped_keys.insert(key).second) return;
    const u64 size = texpack_texture_bytes(width, height, format);
    u.dump_queue.push_back(TextureJob{key, width, height, format, std::vector<u8>(bytes, bytes + size)});
    u.wake.notify_one();
}

// Switching on releases the lock for the folder and file work and sets dumping only at the end, so
// nothing is queued before the folder and the workers are there.
void texpack_set_dumping(bool on) {
    Unit& u = unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    if (on == u.dumping) return;
    if (!on) {
        u.dumping = false;
        texpack_dump_generation.store(0);
        lock.unlock();
        log_printf("embr: texture dumping off (%u textures dumped)\n", g_dumped.load());
        return;
    }
    if (u.dump_dir.empty()) u.dump_dir = mods_dump_dir();
    const std::string folder = u.dump_dir;
    const bool flip = u.flip, new_hash = u.use_new_hash;
    lock.unlock();
    const fs::path host = mods_path_from_text(folder);
    std::error_code ec;
    fs::create_directories(host, ec);
    // The folder itself is tested and not the result of creating it, which is false when the
    // folder already existed.
    if (!fs::is_directory(host, ec)) {
        log_printf("embr: could not make %s for dumping textures\n", log_outside_path(folder).c_str());
        return;
    }
    // An existing pack.json is left alone. A new one records the hash kind and flip used for these
    // dumps, in the form texpack_load_pack reads, so the folder can be loaded as a pack.
    if (!fs::exists(host / "pack.json", ec)) {
        std::string text =
            "{\n    \"author\": \"Tidewell\",\n    \"version\": \"1.0.0\",\n    \"description\": \"Textures dumped "
            "from Veyra: Embercrown\",\n    \"options\": {\n";
        text += std::string("        \"flip_png_files\": ") + (flip ? "true" : "false") + ",\n";
        text += std::string("        \"use_new_hash\": ") + (new_hash ? "true" : "false") + "\n    }\n}\n";
        if (FILE* f = std::fopen((host / "pack.json").c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    lock.lock();
    // A new period starts afresh: textures seen in an earlier one are queued again, and those
    // whose files still exist are only counted.
    u.dumped_keys.clear();
    u.dumped_hashes.clear();
    lock.unlock();
    texpack_start_workers();
    // Installed here as well as in texpack_start, because dumping also works with no pack loaded.
    sw_tex_set_replace(texpack_soft_replace);
    // A game that ends its process itself (ExitProcess) ends it at once:
    // what is still queued is written on the way out.
    static const bool at_exit = std::at_quick_exit([] { texpack_finish_dumps(texpack_end_wait_s); }) == 0;
    (void)at_exit;
    lock.lock();
    u.dumping = true;
    u.dump_period++;
    texpack_dump_generation.store(u.dump_period);
    lock.unlock();
    log_printf("embr: dumping textures to %s\n", log_outside_path(folder).c_str());
}

// ---- Loading and start-up

bool texpack_json_bool(const std::string& text, const char* key, bool fallback) {
    // A plain text search, not a JSON parser: the first place where the quoted key occurs counts,
    // at whatever depth. Anything but true or false after the colon gives the fallback, so "flip":
    // 1 does too.
    const std::string quoted = std::string("\"") + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos) return fallback;
    at = text.find(':', at + quoted.size());
    if (at == std::string::npos) return fallback;
    at++;
    while (at < text.size() && (text[at] == '\t' || text[at] == '\n' || text[at] == '\r' || text[at] == ' ')) at++;
    if (at >= text.size()) return fallback;
    if (text.compare(at, 4, "true") == 0) return true;
    if (text.compare(at, 5, "false") == 0) return false;
    return fallback;
}

// Returns -1 when the folder is missing and 0 otherwise, even if no texture was taken. The first
// pack loaded sets hash kind and flip for all; pack.json files of later ones are not read.
int texpack_load_pack(const char* folder_text) {
    const std::string given = folder_text ? folder_text : "";
    const fs::path root = mods_path_from_text(given);
    std::error_code ec;
    if (given.empty() || !fs::is_directory(root, ec)) {
        log_printf("embr: texture pack %s not found\n", log_outside_path(given).c_str());
        return -1;
    }
    Unit& u = unit();
    WalkCounts counts;
    // Found without the lock, entered under it: (hash, path).
    std::vector<std::pair<u64, std::string>> found;
    // Depth first; each folder's entries in byte order of their names, so
    // that the result never depends on the order the system lists them in.
    struct Dir {
        fs::path path;
        int depth;
    };
    std::vector<Dir> stack{{root, 0}};
    struct Item {
        std::string name;
        fs::path path;
        bool dir, file;
    };
    std::vector<Item> items;
    while (!stack.empty()) {
        Dir dir = std::move(stack.back());
        stack.pop_back();
        items.clear();
        fs::directory_iterator it(dir.path, fs::directory_options::skip_permission_denied, ec);
        if (ec) {
            counts.unreadable++;
            continue;
        }
        for (fs::directory_iterator end; it != end;) {
            const fs::directory_entry& entry = *it;
            counts.looked_at++;
            std::error_code e1, e2;
            // Linked folders are not entered, so a link back to a parent cannot make the walk
            // endless. A link to a regular file is still taken.
            const bool link = entry.is_symlink(e1);
            const bool is_dir = !link && entry.is_directory(e1);
            const bool is_file = entry.is_regular_file(e2);
            if (e1 || e2)
                counts.unreadable++;
            else
                items.push_back({entry.path().filename().string(), entry.path(), is_dir, is_file});
            it.increment(ec);
            if (ec) {
                counts.unreadable++;
                break;
            }
        }
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
        // Pushed in reverse because the stack gives back the last one first: a, b, c are pushed as
        // c, b, a and visited as a, b, c.
        for (auto k = items.rbegin(); k != items.rend(); ++k)
            if (k->dir) stack.push_back({k->path, dir.depth + 1});
        for (const Item& item : items) {
            if (!item.file) continue;
            const std::string lower = lower_ascii(item.name);
            if (lower == "pack.json") {
                if (counts.pack_json_depth < 0 || dir.depth < counts.pack_json_depth) {
                    counts.pack_json = mods_path_text(item.path);
                    counts.pack_json_depth = dir.depth;
                }
                continue;
            }
            if (lower.size() <= 4 || lower.compare(lower.size() - 4, 4, ".png") != 0) continue;
            u64 hash = 0;
            if (!parse_name(lower, &hash)) {
                if (counts.other_pngs++ == 0) counts.first_other = mods_path_text(item.path.lexically_relative(root));
                continue;
            }
            const size_t mip = lower.find("_mip");
            // Files for other mip levels are passed over: "_mip0.png", as the dumps are named, is
            // taken, "_mip1.png" is not.
            if (mip != std::string::npos && lower.compare(mip, 6, "_mip0.") != 0) continue;
            found.emplace_back(hash, mods_path_text(item.path));
        }
    }

    std::string json_text;
    std::unique_lock<std::mutex> lock(u.mutex);
    const bool first = u.packs.empty();
    const u32 index = u32(u.packs.size());
    lock.unlock();
    if (first && !counts.pack_json.empty()) json_text = mods_read_text(counts.pack_json);
    lock.lock();
    size_t added = 0;
    for (auto& [hash, path] : found) {
        // The first file for a hash wins, so earlier packs take precedence over later ones, and
        // within a pack the order of the walk decides.
        if (!u.tables.textures.emplace(hash, std::move(path)).second) continue;
        u.tables.pack_of[hash] = index;
        added++;
    }
    if (first) {
        u.use_new_hash = false;
        u.flip = true;
        if (!counts.pack_json.empty()) {
            u.use_new_hash = texpack_json_bool(json_text, "use_new_hash", false);
            u.flip = texpack_json_bool(json_text, "flip_png_files", true);
        }
    }
    // Added even when the pack gave no textures, so such a pack still counts as the first and its
    // options stay in force.
    u.packs.push_back(given);
    const bool new_hash = u.use_new_hash;
    lock.unlock();
    log_printf("embr: texture pack %s: %zu textures%s\n", log_outside_path(given).c_str(), added,
               first ? (new_hash ? " (new hash)" : " (legacy hash)") : "");
    if (added == 0) {
        const bool others = counts.other_pngs > 0;
        log_printf("embr: texture pack %s took none: %zu entries looked at, %zu unreadable, %zu other PNGs%s%s%s\n",
                   log_outside_path(given).c_str(), counts.looked_at, counts.unreadable, counts.other_pngs,
                   others ? " (such as " : "", others ? log_escape_controls(counts.first_other).c_str() : "",
                   others ? "; a pack's are named tex1_<w>x<h>_<hash>_<format>.png)" : "");
    }
    return 0;
}

// Call it after the packs are loaded: without textures it leaves the lookup inactive. Once active,
// a further call stops before the detail setting and the workers.
void texpack_start() {
    {
        // Read once here; it also makes the software rasteriser wait for a
        // dump while dumping without a pack.
        Unit& u = unit();
        std::lock_guard<std::mutex> lock(u.mutex);
        u.sync = std::getenv("VXN_TEXPACK_SYNC") != nullptr;
    }
    const std::string settings = mods_settings_file();
    IniFile ini;
    bool have_settings = false;
    if (!settings.empty()) {
        ini = ini_load(settings);
        have_settings = ini.status == IniLoadStatus::Read;
    }
    // Called before the lock is taken, as it locks the mutex itself.
    if (have_settings && ini_get_bool(ini, "native", "dump_textures", false)) texpack_set_dumping(true);
    Unit& u = unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    if (u.tables.textures.empty() || texpack_active()) return;
    const char* size_text = nullptr;
    if (have_settings) {
        const double detail = ini_get_number(ini, "native", "texture_detail", 1);
        // The setting is cut to a whole number: 1.9 gives full size, 2 to 3.9 half, 4 and more a
        // quarter. NaN and values beyond the 32-bit range fail the comparison and count as 1.
        const double whole = detail >= -2147483648.0 && detail < 2147483648.0 ? double(i64(detail)) : 1;
        if (whole > 3) {
            u.detail = 2;
            size_text = "a quarter";
        } else if (whole < 2) {
            u.detail = 0;
        } else {
            u.detail = 1;
            size_text = "half";
        }
    }
    lock.unlock();
    if (size_text) log_printf("embr: texture packs at %s size\n", size_text);
    texpack_start_workers();
    // Set after the detail and the workers, so no lookup queues a job before both are in place.
    g_active.store(true, std::memory_order_release);
    sw_tex_set_replace(texpack_soft_replace);
    if (have_settings && ini_get_bool(ini, "native", "preload_textures", false)) texpack_set_preload(true);
}

void texpack_set_preload(bool on) {
    Unit& u = unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    if (on == u.preloading) return;
    if (!on) {
        u.preloading = false;
        u.preload_queue.clear();
        lock.unlock();
        log_printf("embr: texture packs: preloading off (each texture loads as it is first drawn)\n");
        return;
    }
    u.preloading = true;
    std::vector<std::pair<const std::string*, u64>> list;
    // Pointers to the paths avoid copying each string. They stay valid because the lock is held
    // until the sorted hashes are in the queue.
    for (const auto& [hash, path] : u.tables.textures)
        if (u.entries[hash].state == 0) list.emplace_back(&path, hash);
    // Sorted by path, so files of one folder are read together and the order does not depend on
    // the table's own. Equal paths fall back to the hash.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        const int c = a.first->compare(*b.first);
        return c != 0 ? c < 0 : a.second < b.second;
    });
    for (const auto& item : list) u.preload_queue.push_back(item.second);
    u.preload_count = list.size();
    u.preload_start = steady_seconds();
    u.wake.notify_all();
    const size_t count = list.size();
    lock.unlock();
    log_printf("embr: texture packs: preloading %zu textures in the background (kept in memory)\n", count);
}

// ---- Workers

u32 texpack_worker_count(u32 hardware_threads) {
    // Half the threads less one, held between 2 and 4: 4 threads give 1, so 2 workers; 8 give 3;
    // 16 give 7, so 4. When the count is unknown (0), the wrapped value ends at 4.
    const u32 n = hardware_threads / 2 - 1;  // unsigned: 0 or 1 threads wrap round to many
    return n < 2 ? 2 : n > 4 ? 4 : n;
}

void texpack_start_workers() {
    Unit& u = unit();
    {
        std::lock_guard<std::mutex> lock(u.mutex);
        if (u.workers_running) return;
        // Set under the lock before any thread exists, so two callers cannot both start a set. It
        // is never cleared: the same workers serve across test resets.
        u.workers_running = true;
    }
    const u32 count = texpack_worker_count(std::thread::hardware_concurrency());
    for (u32 i = 0; i < count; i++) plat::thread_start_detached(worker, nullptr, "texpack");
}

TexpackId texpack_resolve(u64 hash) {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    return texpack_resolve_locked(u.tables, hash);
}

// Waits at most the given seconds for the dumps and returns how many are not written. From here on
// the workers prefer dumps to all other jobs.
size_t texpack_finish_dumps(double seconds) {
    Unit& u = unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    // A job leaves the queue before its file is written, so the running ones have to be counted as
    // well.
    const auto pending = [&] { return u.dump_queue.size() + u.dumps_running; };
    if (!u.dumping || pending() == 0) return 0;
    u.finishing = true;
    const size_t queued = pending();
    lock.unlock();
    log_printf("embr: texture dumping: writing %zu queued textures before the end\n", queued);
    lock.lock();
    u.idle.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !u.dumping || pending() == 0; });
    const size_t left = u.dumping ? pending() : 0;
    lock.unlock();
    if (left) log_printf("embr: texture dumping: %zu textures not written before the end\n", left);
    return left;
}

bool texpack_sync() {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.sync;
}

// ---- Tests

void texpack_reset_for_test() {
    Unit& u = unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    // The order matters: the queues are emptied so that no worker starts another job, the epoch
    // makes running ones drop their results, and only when none is working may the entries they
    // refer to be destroyed.
    u.hash_queue.clear();
    u.load_queue.clear();
    u.preload_queue.clear();
    u.dump_queue.clear();
    u.epoch++;
    u.idle.wait(lock, [&] { return u.working == 0; });
    // Has to come before the release callback is cleared below, or these images could no longer be
    // given back.
    for (auto& [id, e] : u.entries)
        if (e.gpu_image && u.release) u.release(e.gpu_image);
    u.entries.clear();
    u.cache.clear();
    u.cache_order.clear();
    u.cache_limit = default_cache_limit;
    u.use_list.clear();
    u.listed_bytes = u.gpu_bytes = 0;
    u.budget = default_budget;
    u.upload = nullptr;
    u.release = nullptr;
    u.use_new_hash = u.sync = u.dumping = u.preloading = u.finishing = false;
    u.flip = true;
    u.detail = 0;
    u.tables = TexpackTables{};
    u.packs.clear();
    u.preload_count = 0;
    u.dump_dir.clear();
    u.dump_period = 0;
    u.dumped_keys.clear();
    u.dumped_hashes.clear();
    g_active.store(false);
    sw_tex_set_replace(nullptr);
    texpack_soft_forget_for_test();
    g_decoded.store(0);
    g_unreadable.store(0);
    g_dumped.store(0);
    g_dump_failures.store(0);
    texpack_dump_generation.store(0);
}

void texpack_set_cache_limit_for_test(size_t keys) {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    // 0 restores the default. A lower limit removes nothing by itself; the cache shrinks when the
    // next new key is added.
    u.cache_limit = keys ? keys : default_cache_limit;
}

size_t texpack_cache_size_for_test() {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.cache.size();
}

u64 texpack_listed_bytes_for_test() {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    return u.listed_bytes;
}

void texpack_set_budget_for_test(u64 bytes) {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    // 0 restores the default. The new budget is applied at the next texpack_touch.
    u.budget = bytes ? bytes : default_budget;
}

// Returns true once no job is queued or in hand, false if the time runs out first. The caller must
// not hold the mutex.
bool texpack_wait_idle(double seconds) {
    Unit& u = unit();
    std::unique_lock<std::mutex> lock(u.mutex);
    return u.idle.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return u.working == 0 && u.hash_queue.empty() && u.load_queue.empty() && u.preload_queue.empty() &&
               u.dump_queue.empty();
    });
}

int texpack_entry_state_for_test(TexpackId id) {
    Unit& u = unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    auto it = u.entries.find(id);
    // -1 means there is no entry, which differs from 0, an entry that is not loaded or was
    // evicted.
    return it == u.entries.end() ? -1 : it->second.state;
}
