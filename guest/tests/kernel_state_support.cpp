/*
 * Turns the kernel's saved state into byte vectors, loads such vectors back, and finds or changes
 * fields in them so that tests can compare or alter a save. The offset helpers rely on the counts
 * stored in the bytes: kern_layout steps over one part to find the next, and thread_record starts
 * from its result. build_machine needs a kernel that is already running; it fills it through svcs
 * and guest programs, and makes two sessions from load records built by hand.
 */
#include "kernel_state_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "guest/cpu/guest_mem.h"
#include "guest/services/fs.h"
#include "guest/services/service.h"
#include "platform/system.h"
#include "state/state_buffer.h"

namespace kstate {

namespace {

constexpr u32 word_area = 0x00600000;
constexpr u32 name_area = 0x00680000;
constexpr u32 block_area = 0x00700000;

// Takes over the buffer's malloc'd bytes: they are copied, freed, and the buffer is reset so that
// no pointer to freed memory stays in it.
std::vector<u8> bytes_of(StateBuffer* b) {
    std::vector<u8> v(b->data, b->data + b->size);
    std::free(b->data);
    *b = StateBuffer{};
    return v;
}

// The new handle comes back in r1. A failed svc is reported but does not stop the test, so the
// caller goes on with whatever r1 held.
u32 made(u32 svc, std::initializer_list<u32> regs) {
    CpuContext c = ksvc::call(svc, regs);
    EXPECT_EQ(c.r[0], kernel_result_ok) << "svc " << svc;
    return c.r[1];
}

// A session of the file service as a load makes it, from its record.
u32 fs_session(const char* name, const std::vector<u32>& head, const std::string& path, size_t path_bytes) {
    // The record is the head words, then a path field of fixed size. Zeros pad a shorter path;
    // path must not be longer than path_bytes.
    std::vector<u8> record(head.size() * 4 + path_bytes, 0);
    std::memcpy(record.data(), head.data(), head.size() * 4);
    std::memcpy(record.data() + head.size() * 4, path.data(), path.size());
    KernelObject* session = kernel_session_new(nullptr, nullptr);
    StateReader in{record.data(), record.size()};
    fs_state_load_session(session, name, &in);
    EXPECT_FALSE(in.damaged) << name;
    EXPECT_NE(session->session_data, nullptr) << name;
    return kernel_handle_insert(session);
}

}  // namespace

Sections save() {
    StateBuffer kern, objs;
    kernel_state_save(&kern);
    kernel_state_save_objects(&objs);
    return {bytes_of(&kern), bytes_of(&objs)};
}

int load(const Sections& s) {
    StateReader objs{s.objs.data(), s.objs.size()};
    if (kernel_state_load_objects(&objs) != 0) return -1;
    StateReader kern{s.kern.data(), s.kern.size()};
    return kernel_state_load(&kern);
}

int pause_park_load_restart(const Sections& s) {
    EXPECT_EQ(kernel_pause(5000), 0);
    EXPECT_EQ(kernel_park_threads(5000), 0);
    int rc = load(s);
    // Runs even when the load was refused, so the threads do not stay parked after a failed load.
    kernel_restart_threads();
    return rc;
}

u32 word(const std::vector<u8>& bytes, size_t offset) {
    u32 v = 0;
    // A read past the end gives 0, so a count missing from truncated bytes reads as an empty part.
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

u64 dword(const std::vector<u8>& bytes, size_t offset) {
    return u64(word(bytes, offset)) | u64(word(bytes, offset + 4)) << 32;
}

void put_word(std::vector<u8>* bytes, size_t offset, u32 value) {
    if (offset + 4 <= bytes->size()) std::memcpy(bytes->data() + offset, &value, 4);
}

// Each part is a count word followed by records of fixed size. With 2 regions and 3 handles,
// handles is 20 + 4 + 32 = 56 and threads is 56 + 4 + 24 = 84.
KernLayout kern_layout(const std::vector<u8>& kern) {
    KernLayout l{};
    l.regions = 20;
    l.region_count = word(kern, l.regions);
    l.handles = l.regions + 4 + size_t(l.region_count) * 16;
    l.handle_count = word(kern, l.handles);
    l.threads = l.handles + 4 + size_t(l.handle_count) * 8;
    l.thread_count = word(kern, l.threads);
    l.timers = l.threads + 4 + size_t(l.thread_count) * kernel_state_thread_record_bytes;
    l.timer_count = word(kern, l.timers);
    return l;
}

size_t thread_record(const std::vector<u8>& kern, int slot) {
    KernLayout l = kern_layout(kern);
    for (u32 i = 0; i < l.thread_count; i++) {
        size_t at = l.threads + 4 + size_t(i) * kernel_state_thread_record_bytes;
        if (word(kern, at) == u32(slot)) return at;
    }
    // No record can begin at 0: even with no regions and no handles the first one is at 32.
    return 0;
}

std::vector<size_t> object_entries(const std::vector<u8>& objs) {
    std::vector<size_t> at;
    size_t p = 4;
    for (u32 i = 0; i < word(objs, 0) && p + 48 <= objs.size(); i++) {
        at.push_back(p);
        // An entry is 48 fixed bytes, the name, a length word and that many bytes. With a 5-byte
        // name and 8 bytes after the length, an entry at 4 has its length word at 57 and the next
        // entry starts at 69.
        p += 48 + word(objs, p + obj_name_length);
        p += 4 + word(objs, p);
    }
    return at;
}

Machine build_machine(const std::string& save_folder) {
    namespace stdfs = std::filesystem;
    Machine m{};
    m.event = made(svc_create_event, {0, 0});
    m.waiter_program = ksvc::program({{svc_create_mutex, {0, 1}}, {svc_wait1, {m.event, 0, forever, forever}}});
    m.waiter = ksvc::spawn(m.waiter_program, 0x30);
    m.word_address = word_area;
    // The word must be 0 before the arbiter starts: that is below the 1 it passes, so its wait
    // blocks.
    guest_mem_write32(nullptr, m.word_address, 0);
    m.arbiter_program = ksvc::program({{svc_arbitrate, {0, m.word_address, arbitrate_decrement_and_wait, 1}}});
    m.arbiter = ksvc::spawn(m.arbiter_program, 0x31);
    ksvc::Program ends = ksvc::program({});
    m.finished = ksvc::spawn(ends, 0x32);
    m.semaphore = made(svc_create_semaphore, {0, 2, 5});
    m.sticky = made(svc_create_event, {0, 1});
    ksvc::call(svc_signal_event, {m.sticky});
    m.timer = made(svc_create_timer, {0, 0});
    constexpr u64 second = 1000000000;
    // The first delay goes in r2 and r3, low word first; the zeros in r1 and r4 are the repeat
    // interval, which makes the timer one-shot.
    ksvc::call(svc_set_timer, {m.timer, 0, u32(second), u32(second >> 32), 0});
    m.block = made(svc_create_block, {0, block_area, 0x1000});
    const char port[] = "srv:";
    // sizeof counts the terminating zero, so the name in guest memory ends properly.
    for (size_t i = 0; i < sizeof port; i++) guest_mem_write8(nullptr, name_area + u32(i), u8(port[i]));
    m.session = made(svc_connect, {0, name_area});
    plat::env_set("VXN_SAVE_DIR", save_folder.c_str());
    stdfs::create_directories(save_folder + "/sdmc");
    m.folder_session = fs_session("fs:dir", {2, 0, 0, 0}, save_folder + "/sdmc", fs_dir_path_bytes);
    m.romfs_session = fs_session("fs:file", {1, 1, 0, 0}, "", fs_file_path_bytes);
    // The threads run on their own, so a save made before they settle could differ from run to
    // run. Once the waiter is blocked in its second step, the first step's results are in its
    // block and the mutex handle can be read.
    EXPECT_TRUE(ksvc::wait_until([&] {
        return ksvc::blocked_in(m.waiter, svc_wait1) && ksvc::blocked_in(m.arbiter, svc_arbitrate) &&
               ksvc::ended(m.finished);
    }));
    // The waiter's mutex, made by its first step.
    m.mutex = ksvc::result_r1(m.waiter_program, 0);
    return m;
}

}  // namespace kstate
