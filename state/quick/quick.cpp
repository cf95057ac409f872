// The quick save's drivers: the save (the machine stopped only while its
// sections are copied into one payload; compressing and writing on a writer
// thread one step below normal priority) and the load (everything read and
// checked before the machine is touched; the machine parked and its GX work
// drained before any of it is replaced).
#include "state/quick/quick.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>

#include "base/log.h"
#include "base/settings.h"
#include "gpu/draw/pica_hw.h"
#include "gpu/gsp/gsp.h"
#include "gpu/pica/pica_state.h"
#include "guest/kernel/kernel_state.h"
#include "guest/services/dsp.h"
#include "guest/services/fs.h"
#include "guest/services/services.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "state/quick/quick_internal.h"
#include "state/quick/state_mem.h"
#include "state/quick/state_saves.h"
#include "state/state.h"

namespace stdfs = std::filesystem;

const char state_tags[state_section_count][5] = {"MEM ", "KERN", "SERV", "GSP ", "PICA",
                                                 "DSP ", "FS  ", "SAVE", "OBJS"};

namespace {

constexpr int pause_ms = 1000;
constexpr int save_drain_passes = 1000;
constexpr int park_ms = 3000;
constexpr int load_drain_passes = 2000;
constexpr int zlib_level = 1;
constexpr u64 payload_slack = 1 << 20;  // beyond the memory section, for the other sections
constexpr f64 mib = 1048576.0;

StateHostCalls g_host;

// A payload's block, with how many bytes from its start are known to be in
// memory (touched once), so that copying into them costs no page faults.
struct Block {
    StateBuffer buf;
    u64 ready = 0;
};

// One save handed to the writer thread, which owns it from then on.
struct StateJob {
    StateBuffer payload;
    u64 ready;
    char path[state_path_bytes];
    u64 identity;
};

u64 g_payload_cap = state_payload_limit - 1;

// The last payload's block, given back by the writer for the next save: its
// pages are already in memory, so the game's pause copies into it without
// page faults.
std::mutex g_spare_mutex;
Block g_spare;

plat::Thread* g_writer = nullptr;  // the main thread's alone
bool g_writer_running = false;

// A save asked for while its block was short: the block is made ready on a
// thread of its own (reserving and touching 128 MiB takes the main thread a
// fifth of a second), and the save stops the game once it is. The main
// thread's alone, but for the flag the preparer sets when it is done.
struct Preparing {
    Block block;
    u64 bytes;
};
plat::Thread* g_preparer = nullptr;
Preparing* g_preparing = nullptr;
std::atomic<bool> g_prepared{false};
StateMachineOps g_waiting_ops{};

enum Tag { tag_mem, tag_kern, tag_serv, tag_gsp, tag_pica, tag_dsp, tag_fs, tag_save, tag_objs };

void (*const g_writers[state_section_count])(StateBuffer*) = {
    state_write_mem, kernel_state_save, services_state_save, gsp_state_write,           pica_state_write,
    dsp_state_save,  fs_state_save,     state_write_saves,   kernel_state_save_objects,
};

u64 identity_now() {
    return g_host.game_identity ? g_host.game_identity() : 0;
}

// A section written straight into the payload behind its tag and a length
// filled in afterwards: the bytes a save stops the game for are copied once.
void add_section(StateBuffer* payload, const char* tag, void (*write)(StateBuffer*)) {
    const u64 at = payload->size;
    const u64 none = 0;
    state_buf_append(payload, tag, 4);
    state_buf_append(payload, &none, 8);
    write(payload);
    if (payload->failed) return;
    const u64 n = payload->size - at - state_section_head_bytes;
    std::memcpy(payload->data + at + 4, &n, 8);
}

void give_spare(StateBuffer* payload, u64 ready) {
    std::lock_guard<std::mutex> lock(g_spare_mutex);
    std::free(g_spare.buf.data);
    g_spare = Block{StateBuffer{payload->data, 0, payload->capacity}, std::max(ready, payload->size)};
    *payload = StateBuffer{};
}

Block take_spare() {
    std::lock_guard<std::mutex> lock(g_spare_mutex);
    Block b = g_spare;
    g_spare = Block{};
    return b;
}

// The first bytes of a block in memory, for a payload of that many bytes. A
// block too small is not grown: its bytes are of no use, so a new one is
// taken rather than a copy made. Memory that cannot be had marks it failed.
void make_ready(Block* b, u64 bytes) {
    if (b->buf.capacity < bytes) {
        std::free(b->buf.data);
        *b = Block{};
        b->buf.may_fail = true;
        b->buf.limit = g_payload_cap;
        state_buf_reserve(&b->buf, bytes);
        if (b->buf.failed) return;
    }
    if (b->ready < bytes) {
        state_buf_prefault(&b->buf, b->ready, bytes);
        b->ready = bytes;
    }
}

void preparer_main(void* arg) {
    Preparing* p = static_cast<Preparing*>(arg);
    plat::thread_lower_priority();
    make_ready(&p->block, p->bytes);
    g_prepared.store(true, std::memory_order_release);
}

void writer_main(void* arg) {
    StateJob* job = static_cast<StateJob*>(arg);
    plat::thread_lower_priority();
    u64 stored = 0;
    const int r = state_file_write(job->path, &job->payload, job->identity, &stored);
    state_status_set(r == 0 ? state_text::saved : state_text::not_written);
    std::fprintf(stderr, "state: %s, %.1f MiB (%.1f MiB in memory)\n", job->path, f64(stored) / mib,
                 f64(job->payload.size) / mib);
    give_spare(&job->payload, job->ready);
    delete job;
}

void refuse_job(StateJob* job) {
    if (job) std::free(job->payload.data);
    delete job;
    state_status_set(state_text::save_no_memory);
}

void join_writer() {
    if (!g_writer_running) return;
    plat::thread_join(g_writer);
    g_writer = nullptr;
    g_writer_running = false;
}

bool write_all(std::FILE* f, const void* data, u64 n) {
    return n == 0 || std::fwrite(data, 1, size_t(n), f) == n;
}

// Whether a load's sections were read without damage.
bool sound(const StateReader& r) {
    return r.damaged == 0;
}

// Whether every section found reads back whole and consistent, as its load
// will read it, with nothing changed: the kernel's objects and threads, the
// objects the other sections name by number, every count, length and
// path. A section that does not is named in one line.
bool sections_hold(const StateReader readers[state_section_count], const bool found[state_section_count]) {
    StateObjects objects;
    if (kernel_state_check(readers[tag_objs], readers[tag_kern], &objects) != 0) return false;
    const bool holds[state_section_count] = {
        state_check_mem(readers[tag_mem]) == 0,
        true,  // with OBJS above
        readers[tag_serv].size == services_state_bytes,
        gsp_state_check(readers[tag_gsp], objects) == 0,
        readers[tag_pica].size == pica_state_size,
        dsp_state_check(readers[tag_dsp], objects) == 0,
        fs_state_check(readers[tag_fs]) == 0,
        !found[tag_save] || state_saves_check(readers[tag_save]) == 0,
        true,
    };
    for (int i = 0; i < state_section_count; i++) {
        if (holds[i]) continue;
        char tag[5];
        std::memcpy(tag, state_tags[i], 5);
        for (int c = 3; c > 0 && tag[c] == ' '; c--) tag[c] = 0;
        std::fprintf(stderr, "state: the quick save's %s section does not hold together, so none of it is loaded\n",
                     tag);
        return false;
    }
    return true;
}

}  // namespace

void state_set_host_calls(const StateHostCalls& calls) {
    g_host = calls;
}

const StateHostCalls& state_host_calls() {
    return g_host;
}

std::string state_path() {
    char folder[1024];
    const char* dir = plat::env_get("EMBR_STATE_DIR");
    if (dir && *dir) {
        std::snprintf(folder, sizeof folder, "%s", dir);
    } else {
        const char* settings = settings_path();
        const char* sep = nullptr;
        for (const char* p = settings; *p; p++)
            if (*p == '/' || *p == '\\') sep = p;
        const int n = sep ? int(sep - settings + 1) : 0;
        char beside[1024];
        std::snprintf(beside, sizeof beside, "%.*s../states", n, settings);
        // "user/embr/../states" is user/states whether or not user/embr
        // exists yet: the ".." is taken from the text, as Windows takes it,
        // not through the folder (which this system needs to be there).
        std::snprintf(folder, sizeof folder, "%s", stdfs::path(beside).lexically_normal().string().c_str());
    }
    std::error_code ec;
    stdfs::create_directory(folder, ec);  // one level; an existing folder or a failure is not told
    char path[state_path_bytes];
    std::snprintf(path, sizeof path, "%s/native-quick.state", folder);
    return path;
}

bool state_find_section(const u8* payload, u64 size, const char tag[4], StateReader* out) {
    for (u64 at = 0; at + state_section_head_bytes <= size;) {
        u64 n;
        std::memcpy(&n, payload + at + 4, 8);
        if (n > size - state_section_head_bytes - at) return false;
        if (std::memcmp(payload + at, tag, 4) == 0) {
            *out = StateReader{payload + at + state_section_head_bytes, n};
            return true;
        }
        at += state_section_head_bytes + n;
    }
    return false;
}

int state_file_read(const std::string& path, StateFile* out, const char** refusal) {
    *refusal = state_text::unreadable;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *refusal = state_text::no_state;
        return -1;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closing(f, std::fclose);
    QuickStateHeader& h = out->header;
    if (std::fread(&h, 1, sizeof h, f) != sizeof h || std::memcmp(h.magic, state_magic, sizeof h.magic) != 0 ||
        h.version != state_version || h.payload_size >= state_payload_limit)
        return -1;
    // The length as 64 bits: a state past 2 GiB is not read as a negative size.
    std::error_code ec;
    const u64 length = stdfs::file_size(path, ec);
    if (ec) return -1;
    const u64 stored = length > sizeof h ? length - sizeof h : 0;
    // Neither form of the payload can be this large (the header's limit).
    if (stored >= state_payload_limit) return -1;
    std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[stored ? stored : 1]);
    if (!bytes || std::fread(bytes.get(), 1, size_t(stored), f) != stored) return -1;
    if (h.flags & state_flag_zlib) {
        std::unique_ptr<u8[]> payload(new (std::nothrow) u8[h.payload_size ? h.payload_size : 1]);
        if (!payload) return -1;
        uLongf got = uLongf(h.payload_size);
        if (uncompress(payload.get(), &got, bytes.get(), uLong(stored)) != Z_OK || got != h.payload_size) return -1;
        out->payload = std::move(payload);
        out->size = h.payload_size;
    } else {
        // The header's size is not held against an uncompressed payload.
        out->payload = std::move(bytes);
        out->size = stored;
    }
    return 0;
}

void state_payload_seal(StateBuffer* payload) {
    const u32 crc = u32(crc32_z(crc32_z(0, nullptr, 0), payload->data, size_t(payload->size)));
    const u64 length = 4;
    state_buf_append(payload, state_check_tag, 4);
    state_buf_append(payload, &length, 8);
    state_buf_append(payload, &crc, 4);
}

bool state_payload_sealed(const u8* payload, u64 size) {
    if (size < state_check_bytes) return false;
    const u8* check = payload + size - state_check_bytes;
    u64 length;
    u32 crc;
    std::memcpy(&length, check + 4, 8);
    std::memcpy(&crc, check + state_section_head_bytes, 4);
    return std::memcmp(check, state_check_tag, 4) == 0 && length == 4 &&
           u32(crc32_z(crc32_z(0, nullptr, 0), payload, size_t(size - state_check_bytes))) == crc;
}

int state_file_write(const std::string& path, StateBuffer* sealed, u64 identity, u64* stored) {
    state_payload_seal(sealed);
    *stored = 0;
    if (sealed->failed) return -1;
    const StateBuffer& payload = *sealed;
    QuickStateHeader h{};
    std::memcpy(h.magic, state_magic, sizeof h.magic);
    h.version = state_version;
    h.flags = 0;
    h.payload_size = payload.size;
    h.identity = identity;
    const u8* data = payload.data;
    u64 length = payload.size;
    std::unique_ptr<u8, void (*)(void*)> packed(nullptr, std::free);
    if (payload.size < state_payload_limit) {
        uLongf bound = compressBound(uLong(payload.size));
        packed.reset(static_cast<u8*>(std::malloc(bound ? bound : 1)));
        if (packed && compress2(packed.get(), &bound, payload.data, uLong(payload.size), zlib_level) == Z_OK) {
            h.flags |= state_flag_zlib;
            data = packed.get();
            length = bound;
        }
    }
    *stored = 0;
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f && write_all(f, &h, sizeof h) && write_all(f, data, length);
    if (f) ok = std::fclose(f) == 0 && ok;
    // The state before stays untouched until the new one is whole.
    if (ok) ok = file_replace(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        std::error_code ec;
        stdfs::remove(tmp, ec);
        return -1;
    }
    *stored = length;
    return 0;
}

void state_build_payload(StateBuffer* payload) {
    for (int i = 0; i < state_section_count && !payload->failed; i++) add_section(payload, state_tags[i], g_writers[i]);
}

const StateMachineOps& state_machine_ops_default() {
    static const StateMachineOps ops = {
        pica_hw_starting, kernel_pause, kernel_resume, kernel_park_threads, kernel_restart_threads,
        gsp_state_drain,  gsp_unlock,   dsp_lock,      pica_hw_reset,
    };
    return ops;
}

void state_set_payload_cap(u64 bytes) {
    g_payload_cap = bytes;
}

void state_save() {
    state_save_on(state_machine_ops_default());
}

void state_load() {
    state_load_on(state_machine_ops_default());
}

namespace {

// The save itself on a block made ready: the game stops only while the
// sections are copied into it.
void save_into(const StateMachineOps& ops, Block block) {
    StateJob* job = new (std::nothrow) StateJob{};
    if (!job) {
        std::free(block.buf.data);
        return refuse_job(nullptr);
    }
    job->payload = block.buf;
    job->ready = block.ready;
    // Out of memory refuses this save; the game goes on.
    job->payload.may_fail = true;
    job->payload.limit = g_payload_cap;
    if (job->payload.failed) return refuse_job(job);
    if (ops.kernel_pause(pause_ms) != 0) {
        give_spare(&job->payload, job->ready);
        delete job;
        return state_status_set(state_text::save_busy);
    }
    if (ops.gsp_drain(save_drain_passes) != 0) {
        ops.gsp_unlock();
        ops.kernel_resume();
        give_spare(&job->payload, job->ready);
        delete job;
        return state_status_set(state_text::save_gpu_busy);
    }
    ops.dsp_lock(1);
    state_build_payload(&job->payload);
    ops.dsp_lock(0);
    ops.gsp_unlock();
    ops.kernel_resume();
    if (job->payload.failed) return refuse_job(job);
    std::snprintf(job->path, sizeof job->path, "%s", state_path().c_str());
    job->identity = identity_now();
    state_status_set(state_text::saving);
    g_writer = plat::thread_start_joinable(writer_main, job, "state writer");
    if (g_writer)
        g_writer_running = true;
    else
        writer_main(job);
}

// The save that waits for its block, made now (waiting for the block when
// it is not ready yet).
void finish_waiting() {
    if (!g_preparing) return;
    plat::thread_join(g_preparer);
    g_preparer = nullptr;
    Preparing* p = g_preparing;
    g_preparing = nullptr;
    const Block block = p->block;
    delete p;
    save_into(g_waiting_ops, block);
}

}  // namespace

void state_save_on(const StateMachineOps& ops) {
    // A save asked for before this one is made first, at its block's
    // moment at the latest: each request is a save of its own.
    finish_waiting();
    join_writer();
    if (ops.hw_starting()) return state_status_set(state_text::save_shaders);
    // The payload's block is made ready while the game still runs: the
    // pause only copies. The last save's block usually is; a first save's
    // (or one after the game's memory grew) is made ready off the main
    // thread, and the save follows when it is.
    const u64 bytes = std::min(state_mem_bytes() + payload_slack, g_payload_cap);
    Block block = take_spare();
    if (block.ready >= bytes && block.buf.capacity >= bytes) return save_into(ops, block);
    Preparing* p = new (std::nothrow) Preparing{block, bytes};
    if (p) {
        g_prepared.store(false);
        g_preparer = plat::thread_start_joinable(preparer_main, p, "state block");
    }
    if (!p || !g_preparer) {
        // No thread: made ready here, as a save did before.
        delete p;
        make_ready(&block, bytes);
        return save_into(ops, block);
    }
    g_preparing = p;
    g_waiting_ops = ops;
}

void state_writer_wait() {
    finish_waiting();
    join_writer();
}

bool state_save_ready() {
    return g_preparing && g_prepared.load(std::memory_order_acquire);
}

void state_save_finish() {
    finish_waiting();
}

void state_load_on(const StateMachineOps& ops) {
    // A save asked for just before is made and written first: the load
    // reads it.
    finish_waiting();
    join_writer();
    if (ops.hw_starting()) return state_status_set(state_text::load_shaders);
    StateFile file;
    const char* refusal = nullptr;
    if (state_file_read(state_path(), &file, &refusal) != 0) return state_status_set(refusal);
    if (file.header.identity != identity_now()) return state_status_set(state_text::other_game);

    // Every section is found and read as its load would read it before
    // anything of the running game changes: one that does not hold
    // together whole refuses the load, and the game goes on as it was.
    const u8* payload = file.payload.get();
    const u64 size = file.size;
    if (size < state_section_head_bytes) return state_status_set(state_text::damaged);
    if (!(file.header.flags & state_flag_zlib) && !state_payload_sealed(payload, size)) {
        std::fprintf(stderr, "state: the quick save is not compressed and its bytes do not match its check\n");
        return state_status_set(state_text::damaged);
    }
    StateReader readers[state_section_count];
    bool found[state_section_count];
    for (int i = 0; i < state_section_count; i++) {
        found[i] = state_find_section(payload, size, state_tags[i], &readers[i]);
        if (!found[i] && i != tag_save) return state_status_set(state_text::damaged);
    }
    if (!sections_hold(readers, found)) return state_status_set(state_text::damaged);

    if (ops.kernel_pause(pause_ms) != 0) return state_status_set(state_text::load_busy);
    // No guest thread and no GX work may run while memory, the kernel and
    // the PICA are replaced: a park or a drain that does not finish leaves
    // the machine as it was and refuses the load.
    if (ops.kernel_park_threads(park_ms) != 0) {
        ops.kernel_restart_threads();
        return state_status_set(state_text::load_busy);
    }
    if (ops.gsp_drain(load_drain_passes) != 0) {
        ops.gsp_unlock();
        ops.kernel_restart_threads();
        return state_status_set(state_text::load_gpu_busy);
    }
    ops.dsp_lock(1);

    char message[state_saves_message_bytes];
    std::snprintf(message, sizeof message, "%s", state_text::no_saves_message);
    const int saves = found[tag_save] ? state_saves_put_back(&readers[tag_save], message, sizeof message) : 0;
    std::fprintf(stderr, "state: %s\n", message);

    bool damaged = state_read_mem(&readers[tag_mem]) != 0;
    damaged |= kernel_state_load_objects(&readers[tag_objs]) != 0;
    damaged |= kernel_state_load(&readers[tag_kern]) != 0;
    services_state_load(&readers[tag_serv]);
    damaged |= gsp_state_read(&readers[tag_gsp]) != 0;
    pica_state_read(&readers[tag_pica]);
    ops.hw_reset();
    dsp_state_load(&readers[tag_dsp]);
    fs_state_load(&readers[tag_fs]);
    if (g_host.after_load) g_host.after_load();
    for (int i = 0; i < state_section_count; i++)
        if (i != tag_save) damaged |= !sound(readers[i]);
    state_load_count_add();

    ops.dsp_lock(0);
    ops.gsp_unlock();
    ops.kernel_restart_threads();
    file.payload.reset();

    if (damaged)
        state_status_set(state_text::loaded_damaged);
    else if (saves < 0)
        state_status_set(state_text::loaded_saves_failed);
    else if (!found[tag_save])
        state_status_set(state_text::loaded_older);
    else
        state_status_set(state_text::loaded);
}
