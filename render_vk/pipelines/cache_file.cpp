// vxn_shaders.bin and vxn_pipelines.bin: their formats, the checks of what
// is read back, the preload and the cache saver.
#include "render_vk/pipelines/cache_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "gpu/draw/pica_hw.h"
#include "gpu/pica/pica_regs.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "render_vk/device/hash.h"
#include "render_vk/device/modes.h"
#include "render_vk/pipelines/translated.h"
#include "render_vk/vsgen/vsgen.h"
#include "video/vk/setup.h"

using namespace vkfn;

namespace {

// Keeps translated shaders and pipeline keys from one run to the next. At start-up pica_vk_preload
// reads the seed file, pica_vk_seed_parse checks it record by record, and what passes becomes
// modules first and pipeline table entries second, because the entries need the modules' handles.
// Later pica_vk_saver_hand_over gives a snapshot to a background thread, which sorts it, lays it
// out with pica_vk_seed_bytes and replaces the files. The Saver object and its mutex carry that
// hand-over. Writer and parser must agree on the record layout byte for byte.
constexpr u64 seed_read_limit = u64(256) << 20;  // a larger file is not read
constexpr int damaged_line_limit = 8;

std::string g_folder;
int g_damaged_lines = 0;

std::string path_of(const char* name) {
    return g_folder.empty() ? std::string(name) : g_folder + "/" + name;
}

// ---- Little-endian fields

void put32(std::vector<u8>* out, u32 v) {
    // Lowest byte first whatever the host's order: 0x11223344 becomes 44 33 22 11.
    for (int i = 0; i < 4; i++) out->push_back(u8(v >> (8 * i)));
}
void put64(std::vector<u8>* out, u64 v) {
    for (int i = 0; i < 8; i++) out->push_back(u8(v >> (8 * i)));
}

// A cursor over bytes it does not own. take moves at only on success, but u64_ may have used up
// the low half when the high half is missing.
struct Reader {
    const u8* p;
    size_t n, at = 0;
    bool take(void* out, size_t k) {
        // at never passes n, so n - at cannot wrap, whereas at + k could for a huge k.
        if (n - at < k) return false;
        // A null out skips the bytes with the same range check; the parser steps over a module's
        // SPIR-V this way.
        if (out) std::memcpy(out, p + at, k);
        at += k;
        return true;
    }
    bool u32_(u32* v) {
        u8 b[4];
        if (!take(b, 4)) return false;
        *v = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
        return true;
    }
    bool u64_(u64* v) {
        u32 lo, hi;
        if (!u32_(&lo) || !u32_(&hi)) return false;
        *v = u64(lo) | u64(hi) << 32;
        return true;
    }
};

// The check value of a record's bytes.
u64 check_of(const u8* p, size_t n) {
    return pica_vk_hash(p, u32(n));
}

void damaged(const char* what) {
    // The eighth line carries the closing note and later ones are left out; the parser still
    // counts those drops.
    if (g_damaged_lines >= damaged_line_limit) return;
    g_damaged_lines++;
    pica_printf("pica_vk: vxn_shaders.bin: a damaged %s record was dropped: it is built again when needed%s\n", what,
                g_damaged_lines == damaged_line_limit ? " (no more of these)" : "");
}

// A key of the older 144-byte layout in the 176-byte one.
void widen(const u32* old, u32* key) {
    // Zeroed first because words 35 to 42 get no value from the old layout.
    std::memset(key, 0, 4 * pica_vk_key_words);
    for (int w = 0; w <= 3; w++) key[w] = old[w];
    // Of word 4 just the low byte is kept: 0x00000101 becomes 1.
    key[4] = old[4] & 0xFF;
    for (int w = 5; w <= 34; w++) key[w] = old[w];
    // The last of the 36 old words moves to the last of the 44 new ones.
    key[43] = old[35];
}

}  // namespace

bool pica_vk_saver_order(const PicaVkSaverRecord& a, const PicaVkSaverRecord& b) {
    // Equal stamps do occur: preloaded entries that no draw has used all keep stamp 0, and the
    // index then decides.
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.index < b.index;
}

// The parser compares this text as a whole, so a file saved in another mode counts as another
// build's. With both flags set, only " vk11" is added.
std::string pica_vk_seed_version(bool vk11, bool static_ds) {
    std::string v = vsgen_cache_version();
    if (vk11)
        v += " vk11";
    else if (static_ds)
        v += " ds";
    v += " sum1";
    // The field has 64 bytes, so 63 characters leave a closing zero.
    if (v.size() > 63) v.resize(63);
    return v;
}

bool pica_vk_spirv_plausible(const u8* p, u32 n) {
    // Twenty bytes are the five header words read below.
    if (!p || n < 20 || n % 4 != 0) return false;
    u32 h[5];
    std::memcpy(h, p, sizeof h);
    if (h[0] != 0x07230203u) return false;
    const u32 version = h[1];
    // The version word is laid out as 0x00MMmm00: SPIR-V 1.3 is 0x00010300 and passes, 0x00010301
    // fails on its low byte and 0x00010700 lies above the range.
    if ((version & 0xFF0000FFu) != 0 || version < 0x00010000u || version > 0x00010600u) return false;
    // h[2], the generator's number, may hold anything.
    return h[3] != 0 && h[4] == 0;
}

std::vector<u8> pica_vk_seed_bytes(const std::string& version, const std::vector<PicaVkSeedModule>& modules,
                                   const std::vector<PicaVkSaverRecord>& records) {
    // The header comes to 84 bytes: 8 of magic, 64 of version and three 32-bit fields.
    std::vector<u8> out(pica_vk_seed_magic, pica_vk_seed_magic + 8);
    u8 field[64] = {};
    std::memcpy(field, version.data(), std::min<size_t>(version.size(), 63));
    out.insert(out.end(), field, field + 64);
    // The capped count goes into the header because the loop below writes exactly that many. The
    // records have to arrive sorted, so that the cut falls on the least recently used.
    const u32 pipelines = u32(std::min<size_t>(records.size(), pica_vk_seed_pipelines_written));
    put32(&out, 4 * pica_vk_key_words);
    put32(&out, u32(modules.size()));
    put32(&out, pipelines);
    for (const PicaVkSeedModule& m : modules) {
        const size_t at = out.size();
        put64(&out, m.key);
        put32(&out, u32(m.spirv.size()));
        out.insert(out.end(), m.spirv.begin(), m.spirv.end());
        // Covers the key, the length and the SPIR-V, which is 12 bytes plus the length; the check
        // value itself lies outside.
        put64(&out, check_of(out.data() + at, out.size() - at));
    }
    for (u32 i = 0; i < pipelines; i++) {
        const PicaVkSaverRecord& r = records[i];
        const size_t at = out.size();
        put32(&out, r.kind);
        put64(&out, r.program_key);
        for (u32 w = 0; w < pica_vk_key_words; w++) put32(&out, r.key[w]);
        // A record takes 4 + 8 + 176 + 8 = 196 bytes, of which the first 188 are checked.
        put64(&out, check_of(out.data() + at, out.size() - at));
    }
    return out;
}

PicaVkSeedRead pica_vk_seed_parse(const u8* data, size_t n, const std::string& version, bool light_spec,
                                  PicaVkSeed* out) {
    *out = PicaVkSeed{};
    Reader r{data, n};
    char magic[8];
    u8 field[64] = {}, want[64] = {};
    std::memcpy(want, version.data(), std::min<size_t>(version.size(), 63));
    // A file too short for these two fields gets the same line as one that differs.
    if (!r.take(magic, 8) || !r.take(field, 64) || std::memcmp(magic, pica_vk_seed_magic, 8) != 0 ||
        std::memcmp(field, want, 64) != 0) {
        pica_printf("pica_vk: vxn_shaders.bin is from another build: shaders are built when needed and saved again\n");
        return PicaVkSeedRead::other_build;
    }
    u32 key_size = 0, modules = 0, pipelines = 0;
    if (!r.u32_(&key_size) || !r.u32_(&modules) || !r.u32_(&pipelines) ||
        (key_size != pica_vk_old_key_bytes && key_size != 4 * pica_vk_key_words) ||
        modules > pica_vk_seed_module_limit || pipelines > pica_vk_seed_pipeline_limit)
        return PicaVkSeedRead::bad_header;
    for (u32 i = 0; i < modules; i++) {
        const size_t at = r.at;
        u64 key;
        u32 length;
        // A module record that ends early returns with modules_whole still false, so no pipeline
        // is read; the modules gathered so far stay in *out.
        if (!r.u64_(&key) || !r.u32_(&length) || length > pica_vk_seed_spirv_limit) return PicaVkSeedRead::read;
        const size_t spirv_at = r.at;
        u64 check;
        // The range is proved here, before the pointer to the SPIR-V is formed and read.
        if (!r.take(nullptr, length) || !r.u64_(&check)) return PicaVkSeedRead::read;
        const u8* spirv = data + spirv_at;
        // 12 is the key's 8 bytes and the length's 4. The reader already stands behind the record,
        // so with an intact length a damaged record costs only itself.
        if (check != check_of(data + at, 12 + size_t(length)) || !pica_vk_spirv_plausible(spirv, length)) {
            damaged("shader");
            out->dropped++;
            continue;
        }
        out->modules.push_back(PicaVkSeedModule{key, std::vector<u8>(spirv, spirv + length)});
    }
    out->modules_whole = true;
    for (u32 i = 0; i < pipelines; i++) {
        const size_t at = r.at;
        u32 kind;
        u64 program_key;
        // Stays zero behind the 36 words that an old key fills.
        u32 raw[pica_vk_key_words] = {};
        u64 check;
        if (!r.u32_(&kind) || !r.u64_(&program_key)) break;
        bool whole = true;
        for (u32 w = 0; w < key_size / 4 && whole; w++) whole = r.u32_(&raw[w]);
        if (!whole || !r.u64_(&check)) break;
        if (check != check_of(data + at, 12 + size_t(key_size))) {
            damaged("pipeline");
            out->dropped++;
            continue;
        }
        PicaVkSeedPipeline p{kind, program_key, {}};
        if (key_size == pica_vk_old_key_bytes) {
            // An old key with word 33 set is passed over quietly and does not count as damaged.
            if (raw[33] != 0) continue;
            widen(raw, p.key);
        } else {
            std::memcpy(p.key, raw, sizeof p.key);
        }
        // The comparison is signed: 0xFFFFFFFF in word 37 reads as -1, which keeps the key even
        // when word 33 is set.
        if (!light_spec && p.key[33] != 0 && i32(p.key[37]) >= 0) continue;
        out->pipelines.push_back(p);
    }
    return PicaVkSeedRead::read;
}

bool pica_vk_pipeline_cache_ok(const u8* data, size_t n, u32 vendor, u32 device, const u8 uuid[VK_UUID_SIZE]) {
    // Four header words and the 16-byte UUID make 32 bytes.
    if (!data || n < 32) return false;
    u32 h[4];
    std::memcpy(h, data, sizeof h);
    return h[0] >= 32 && h[2] == vendor && h[3] == device && std::memcmp(data + 16, uuid, VK_UUID_SIZE) == 0;
}

std::vector<u8> pica_vk_pipeline_cache_file(const VkPhysicalDeviceProperties& props) {
    std::string text;
    if (plat::file_read_regular(path_of("vxn_pipelines.bin"), seed_read_limit, &text) != plat::ReadResult::Read ||
        text.empty())
        return {};
    const u8* p = reinterpret_cast<const u8*>(text.data());
    if (!pica_vk_pipeline_cache_ok(p, text.size(), props.vendorID, props.deviceID, props.pipelineCacheUUID)) {
        pica_printf("pica_vk: vxn_pipelines.bin is another GPU's or driver's: its pipelines are compiled again\n");
        return {};
    }
    return std::vector<u8>(p, p + text.size());
}

PicaVkPreloadResult pica_vk_preload(VkDevice device, const PicaVkPreloadHooks& hooks) {
    PicaVkPreloadResult res;
    std::string text;
    const std::string path = path_of("vxn_shaders.bin");
    const plat::ReadResult rr = plat::file_read_regular(path, seed_read_limit, &text);
    // Without a file there is nothing to repair, so nothing is marked dirty and no line is
    // printed.
    if (rr == plat::ReadResult::Missing) return res;
    const u64 t0 = plat::monotonic_ns();
    PicaVkSeed seed;
    // A read that failed in another way is handled like a bad header: the seed stays empty and the
    // file is due to be written again.
    const PicaVkSeedRead how =
        rr == plat::ReadResult::Read
            ? pica_vk_seed_parse(reinterpret_cast<const u8*>(text.data()), text.size(),
                                 pica_vk_seed_version(video_vk11_mode != 0, pica_vk_static_ds != 0),
                                 pica_vk_light_spec != 0, &seed)
            : PicaVkSeedRead::bad_header;
    // The seed holds its own copies, so the file's text, up to 256 MiB, need not stay in memory
    // while modules are built.
    text.clear();
    text.shrink_to_fit();
    // Anything not read whole is written again at the next save.
    if (how != PicaVkSeedRead::read || !seed.modules_whole || seed.dropped) pica_hw_shaders_dirty();
    // This has to come before the pipelines: a kind 2 record asks for its module by program key
    // alone, without SPIR-V.
    for (const PicaVkSeedModule& m : seed.modules)
        if (vsgen_module_from_spirv(device, m.key, m.spirv.data(), u32(m.spirv.size()))) res.modules++;
    if (how == PicaVkSeedRead::read && seed.modules_whole) {
        for (PicaVkSeedPipeline& p : seed.pipelines) {
            VkShaderModule module = p.kind == 0   ? hooks.passthrough
                                    : p.kind == 1 ? hooks.interp
                                                  : vsgen_module_from_spirv(device, p.program_key, nullptr, 0);
            if (!module) continue;
            // Words 0 and 1 in the file are the module handle of the run that saved it and mean
            // nothing in this one. A handle of 0x123456789 is stored as 0x23456789 and 1.
            const u64 handle = reinterpret_cast<u64>(module);
            p.key[0] = u32(handle);
            p.key[1] = u32(handle >> 32);
            if (hooks.insert && hooks.insert(p.key) == 1) res.pipelines++;
        }
        if (hooks.compile) hooks.compile(res.pipelines);
    }
    // A damaged header or a module record cut short ends the preload
    // quietly: only a file read through to its pipelines is reported.
    if (how == PicaVkSeedRead::read && seed.modules_whole)
        pica_printf("pica_vk: preloaded %u vertex shaders and %d pipelines in %.0f ms\n", res.modules, res.pipelines,
                    f64(plat::monotonic_ns() - t0) / 1e6);
    return res;
}

// ---- The cache saver

namespace {

// Guarded by lock. has_work lasts from the hand-over until the thread picks the work up, busy
// until the files are written, so busy is the flag that refuses a second hand-over.
struct Saver {
    std::mutex lock;
    // Serves two waits, the thread's for work and pica_vk_saver_wait's for idle, which is why
    // notify_all is used.
    std::condition_variable wake;
    bool started = false;
    bool busy = false;
    bool has_work = false;
    std::vector<PicaVkSaverRecord> snapshot;
    bool with_snapshot = false;
    bool pipeline_cache = false;
    VkDevice device = VK_NULL_HANDLE;
    VkPipelineCache cache = VK_NULL_HANDLE;
};
Saver& saver() {
    static Saver* s = new Saver;  // lives as long as the detached thread
    return *s;
}

bool hitch() {
    static const bool on = plat::env_get("VXN_HITCH") != nullptr;
    return on;
}

// Writes the bytes under name + ".tmp" and moves them over name: whether
// the file was replaced (else the .tmp file is gone).
bool write_replacing(const std::string& name, const u8* p, size_t n) {
    const std::string tmp = name + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    // Buffered bytes may fail to reach the disk as late as fclose, so a failed close counts as a
    // failed write. The old file stays in place until the rename.
    const bool written = std::fwrite(p, 1, n, f) == n;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || !plat::rename_replace(tmp, name)) {
        plat::remove_file(tmp);
        return false;
    }
    return true;
}

void saver_thread(void*) {
    Saver& s = saver();
    plat::thread_lower_priority();
    std::unique_lock<std::mutex> l(s.lock);
    for (;;) {
        // The predicate also catches a hand-over made before the thread first gets here, as the
        // one that starts it is.
        s.wake.wait(l, [&] { return s.has_work; });
        s.has_work = false;
        // The work is taken out under the lock and written without it, so a batch end that comes
        // meanwhile is told busy at once instead of waiting for the disk.
        std::vector<PicaVkSaverRecord> snapshot = std::move(s.snapshot);
        s.snapshot.clear();
        const bool with_snapshot = s.with_snapshot, pipeline_cache = s.pipeline_cache;
        s.with_snapshot = s.pipeline_cache = false;
        l.unlock();
        pica_vk_saver_write(&snapshot, with_snapshot, pipeline_cache);
        l.lock();
        // Cleared after the write has returned; pica_vk_saver_wait relies on that.
        s.busy = false;
        s.wake.notify_all();
    }
}

}  // namespace

void pica_vk_saver_write(std::vector<PicaVkSaverRecord>* snapshot, bool with_snapshot, bool pipeline_cache) {
    Saver& s = saver();
    const u64 t0 = plat::monotonic_ns();
    if (with_snapshot) {
        // Sorting before the cut drops the least recently used: of 5000 records the last 904 in
        // this order go.
        std::stable_sort(snapshot->begin(), snapshot->end(), pica_vk_saver_order);
        if (snapshot->size() > pica_vk_seed_pipelines_written) snapshot->resize(pica_vk_seed_pipelines_written);
        std::vector<PicaVkSeedModule> modules;
        const int count = vsgen_module_count();
        for (int i = 0; i < count; i++) {
            u64 key;
            const u8* spirv;
            u32 length;
            if (vsgen_module_spirv(i, &key, &spirv, &length))
                modules.push_back(PicaVkSeedModule{key, std::vector<u8>(spirv, spirv + length)});
        }
        const std::vector<u8> bytes =
            pica_vk_seed_bytes(pica_vk_seed_version(video_vk11_mode != 0, pica_vk_static_ds != 0), modules, *snapshot);
        write_replacing(path_of("vxn_shaders.bin"), bytes.data(), bytes.size());
        snapshot->clear();
    }
    const u64 t1 = plat::monotonic_ns();
    if (pipeline_cache && s.device && s.cache) {
        auto get =
            reinterpret_cast<PFN_vkGetPipelineCacheData>(vkGetDeviceProcAddr(s.device, "vkGetPipelineCacheData"));
        size_t size = 0;
        // The first call asks for the size, the second fills the buffer and sets size to the bytes
        // written. If the cache grew in between, the second returns VK_INCOMPLETE, which is not
        // VK_SUCCESS, and the file on disk stays as it was.
        if (get && get(s.device, s.cache, &size, nullptr) == VK_SUCCESS && size > 0) {
            std::vector<u8> data(size);
            if (get(s.device, s.cache, &size, data.data()) == VK_SUCCESS)
                write_replacing(path_of("vxn_pipelines.bin"), data.data(), size);
        }
    }
    if (hitch())
        pica_printf("saver: shader seed %.1f ms, pipeline cache %.1f ms (at %.0f ms)\n", f64(t1 - t0) / 1e6,
                    f64(plat::monotonic_ns() - t1) / 1e6, f64(t0) / 1e6);
}

void pica_vk_saver_init(VkDevice device, VkPipelineCache cache) {
    Saver& s = saver();
    std::lock_guard<std::mutex> l(s.lock);
    // While either handle is null, a save skips the pipeline cache part.
    s.device = device;
    s.cache = cache;
}

bool pica_vk_saver_hand_over(std::vector<PicaVkSaverRecord> (*snapshot)(), bool pipeline_cache) {
    Saver& s = saver();
    std::lock_guard<std::mutex> l(s.lock);
    // A busy saver costs the batch end nothing: the snapshot is only built
    // once it can be handed over, and under the lock, so that it is never
    // built for a hand-over that does not happen.
    if (s.busy) return false;
    if (!s.started) {
        // Tried before the snapshot is built. On failure started stays false, so the next
        // hand-over tries again.
        if (!plat::thread_start_detached(saver_thread, nullptr, "cache saver")) return false;
        s.started = true;
    }
    // The thread needs this lock to leave its wait, so it cannot see these fields half set.
    s.snapshot = snapshot ? snapshot() : std::vector<PicaVkSaverRecord>{};
    s.with_snapshot = snapshot != nullptr;
    s.pipeline_cache = pipeline_cache;
    s.busy = true;
    s.has_work = true;
    s.wake.notify_all();
    return true;
}

void pica_vk_saver_wait() {
    Saver& s = saver();
    std::unique_lock<std::mutex> l(s.lock);
    // Returns at once when nothing was handed over, since busy starts out false.
    s.wake.wait(l, [&] { return !s.busy; });
}

void pica_vk_cache_folder_for_test(const std::string& folder) {
    g_folder = folder;
    g_damaged_lines = 0;
}
