// The quick save's drivers on a whole machine in the process: the kernel on
// the fake clock with guest threads blocked in their svcs, the services, the
// GSP, the PICA and the DSP as a game leaves them, guest memory and a save
// folder. State files are read and made here with zlib and the file's
// layout alone (and once with a Python reader), never with the drivers'
// own reader, so that a fault there is not mirrored.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "gpu/gsp/gsp_internal.h"
#include "guest/cpu/guest_mem.h"
#include "guest/kernel/kernel.h"
#include "kernel_state_support.h"
#include "kernel_svc_support.h"
#include "platform/files.h"
#include "platform/system.h"
#include "state/quick/quick.h"
#include "state/quick/quick_internal.h"
#include "state/quick/state_saves.h"
#include "state/state.h"
#include "testgames/mkgame/fixture.h"

using namespace ksvc;
using namespace kstate;
namespace stdfs = std::filesystem;

namespace {

constexpr u64 identity = 0x5157A7E1DE17171Eull;
constexpr u32 data_at = 0x00800000;  // guest bytes the tests change
constexpr u32 data_bytes = 0x20000;
constexpr u32 elsewhere = 0x00A00000;  // a granule committed only after the save

using Bytes = std::vector<u8>;

struct Section {
    std::string tag;
    Bytes body;
};

int g_after_loads = 0;
int g_guard_begins = 0, g_guard_ends = 0;

plat::LocalTime fake_now() {
    return {2026, 5, 4, 3, 2, 1, 0};
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

template <class T>
void put(Bytes* b, T v) {
    const u8* p = reinterpret_cast<const u8*>(&v);
    b->insert(b->end(), p, p + sizeof v);
}

// The header's fields and the payload inflated with zlib.
struct File {
    std::string magic;
    u32 version = 0, flags = 0;
    u64 size = 0, identity = 0;
    Bytes payload;
};

File parse_file(const Bytes& bytes) {
    File f;
    if (bytes.size() < 32) return f;
    f.magic.assign(reinterpret_cast<const char*>(bytes.data()), 8);
    std::memcpy(&f.version, bytes.data() + 8, 4);
    std::memcpy(&f.flags, bytes.data() + 12, 4);
    std::memcpy(&f.size, bytes.data() + 16, 8);
    std::memcpy(&f.identity, bytes.data() + 24, 8);
    if (f.flags & 1) {
        f.payload.resize(size_t(f.size));
        uLongf n = uLongf(f.size);
        EXPECT_EQ(uncompress(f.payload.data(), &n, bytes.data() + 32, uLong(bytes.size() - 32)), Z_OK);
        f.payload.resize(n);
    } else {
        f.payload.assign(bytes.begin() + 32, bytes.end());
    }
    return f;
}

std::vector<Section> sections_of(const Bytes& payload) {
    std::vector<Section> out;
    for (size_t at = 0; at + 12 <= payload.size();) {
        u64 n;
        std::memcpy(&n, payload.data() + at + 4, 8);
        if (n > payload.size() - at - 12) break;
        out.push_back(
            {std::string(reinterpret_cast<const char*>(payload.data() + at), 4),
             Bytes(payload.begin() + std::ptrdiff_t(at + 12), payload.begin() + std::ptrdiff_t(at + 12 + n))});
        at += 12 + size_t(n);
    }
    return out;
}

Bytes payload_of(const std::vector<Section>& sections) {
    Bytes p;
    for (const Section& s : sections) {
        p.insert(p.end(), s.tag.begin(), s.tag.end());
        put(&p, u64(s.body.size()));
        p.insert(p.end(), s.body.begin(), s.body.end());
    }
    return p;
}

// A state file: the header as given, the payload compressed when asked.
Bytes make_file(const Bytes& payload, bool compress, u32 version = 1, u64 size = ~u64(0), u64 id = identity) {
    Bytes out(state_magic, state_magic + 8);
    put(&out, version);
    put(&out, u32(compress ? 1 : 0));
    put(&out, size == ~u64(0) ? u64(payload.size()) : size);
    put(&out, id);
    if (compress) {
        uLongf n = compressBound(uLong(payload.size()));
        Bytes packed(n);
        EXPECT_EQ(compress2(packed.data(), &n, payload.data(), uLong(payload.size()), 1), Z_OK);
        out.insert(out.end(), packed.begin(), packed.begin() + std::ptrdiff_t(n));
    } else {
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

// A payload with the check section appended: the CRC-32 of its bytes.
Bytes sealed(Bytes payload) {
    const u32 crc = u32(crc32(0, payload.data(), uInt(payload.size())));
    const char tag[4] = {'C', 'R', 'C', ' '};
    payload.insert(payload.end(), tag, tag + 4);
    put(&payload, u64(4));
    put(&payload, crc);
    return payload;
}

Bytes guest_bytes(u32 address, u32 n) {
    return Bytes(guest_mem_base + address, guest_mem_base + address + n);
}

std::string run_command(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class QuickState : public OnFakeClock {
protected:
    void SetUp() override {
        OnFakeClock::SetUp();
        folder = mkgame_test_folder("quick-state");
        save_folder = folder + "/save/savedata";
        machine = build_machine(folder + "/save");
        plat::env_set("EMBR_STATE_DIR", (folder + "/states").c_str());
        state_saves_set_places({save_folder, folder + "/backups", fake_now});
        StateHostCalls host;
        host.game_identity = [] { return identity; };
        host.after_load = [] { g_after_loads++; };
        host.save_write_begin = [] { g_guard_begins++; };
        host.save_write_end = [] { g_guard_ends++; };
        state_set_host_calls(host);
        g_after_loads = g_guard_begins = g_guard_ends = 0;
        state_set_payload_cap(state_payload_limit - 1);
        guest_mem_commit(data_at, data_bytes);
        const Bytes pattern = mkgame_pattern(data_bytes, 61);
        std::memcpy(guest_mem_base + data_at, pattern.data(), pattern.size());
        stdfs::create_directories(save_folder + "/sub");
        write_file(save_folder + "/game.sav", {1, 2, 3, 4});
        write_file(save_folder + "/sub/slot1.sav", Bytes(300, 7));
        while (state_status_take()) {
        }
    }
    void TearDown() override {
        state_writer_wait();
        OnFakeClock::TearDown();
    }

    std::string state_file() const { return folder + "/states/native-quick.state"; }

    // The status of the last outcome, "" when none came.
    static std::string status() {
        const char* t = state_status_take();
        return t ? t : "";
    }
    std::string save_now(const StateMachineOps& ops = state_machine_ops_default()) {
        state_save_on(ops);
        state_writer_wait();
        return status();
    }
    std::string load_now(const StateMachineOps& ops = state_machine_ops_default()) {
        state_load_on(ops);
        return status();
    }

    // What a refused load must leave as it was: guest memory, the kernel's
    // sections, the saves, the count of loads.
    struct Snapshot {
        Bytes memory;
        Sections kernel;
        SaveFolder saves;
        i32 loads;
    };
    Snapshot snapshot() {
        Snapshot s;
        s.memory = guest_bytes(data_at, data_bytes);
        EXPECT_EQ(kernel_pause(1000), 0);
        s.kernel = save();
        kernel_resume();
        s.saves = state_saves_collect(save_folder);
        s.loads = state_load_count();
        return s;
    }
    void expect_untouched(const Snapshot& before, const std::string& what) {
        Snapshot now = snapshot();
        EXPECT_EQ(now.memory, before.memory) << what;
        EXPECT_TRUE(timeless(now.kernel) == timeless(before.kernel)) << what;
        EXPECT_TRUE(now.saves.records == before.saves.records) << what;
        EXPECT_EQ(now.loads, before.loads) << what;
        expect_running(what);
    }
    // The kernel's sections less what the clock moves on its own: the time
    // they were taken and the time left on each timer.
    static Sections timeless(Sections s) {
        put_word(&s.kern, 0, 0);
        put_word(&s.kern, 4, 0);
        const KernLayout l = kern_layout(s.kern);
        for (u32 i = 0; i < l.timer_count; i++) {
            const size_t t = l.timers + 4 + size_t(i) * kernel_state_timer_record_bytes;
            put_word(&s.kern, t + 4, 0);
            put_word(&s.kern, t + 8, 0);
        }
        return s;
    }
    // Guest code runs: a new thread gets to its end.
    void expect_running(const std::string& what) {
        Program p = program({{svc_tick, {}}});
        GuestThread* t = spawn(p);
        EXPECT_TRUE(wait_until([&] { return ended(t); }, 10)) << what;
        kernel_lock();
        EXPECT_FALSE(gsp_lock_taken()) << what;
        kernel_unlock();
    }
    static bool gsp_lock_taken() {
        bool taken = false;
        std::thread([&] {
            if (gsp_mutex().try_lock())
                gsp_mutex().unlock();
            else
                taken = true;
        }).join();
        return taken;
    }

    std::string folder, save_folder;
    Machine machine{};
};

}  // namespace

TEST_F(QuickState, TheFileHoldsTheHeaderTheNineSectionsInOrderAndTheCheck) {
    ASSERT_EQ(save_now(), "Saved");
    const Bytes bytes = read_file(state_file());
    const File f = parse_file(bytes);
    EXPECT_EQ(f.magic, "QZTNATST");
    EXPECT_EQ(f.version, 1u);
    EXPECT_EQ(f.flags, 1u);
    EXPECT_EQ(f.identity, identity);
    EXPECT_EQ(f.size, f.payload.size());
    const std::vector<Section> sections = sections_of(f.payload);
    std::vector<std::string> tags;
    u64 sum = 0;
    for (const Section& s : sections) tags.push_back(s.tag), sum += 12 + s.body.size();
    EXPECT_EQ(tags, (std::vector<std::string>{"MEM ", "KERN", "SERV", "GSP ", "PICA", "DSP ", "FS  ", "SAVE", "OBJS",
                                              "CRC "}));
    EXPECT_EQ(sum, f.payload.size());
    EXPECT_FALSE(stdfs::exists(state_file() + ".tmp"));
    // The check: the CRC-32 of every byte before it.
    ASSERT_EQ(sections.back().body.size(), 4u);
    u32 check;
    std::memcpy(&check, sections.back().body.data(), 4);
    EXPECT_EQ(check, u32(crc32(0, f.payload.data(), uInt(f.payload.size() - 16))));

    // A reader written from the layout in another language agrees.
    std::ostringstream expect;
    char head[128];
    std::snprintf(head, sizeof head, "header QZTNATST 1 1 %llu %016llx\n", (unsigned long long)f.size,
                  (unsigned long long)identity);
    expect << head;
    for (const Section& s : sections) expect << "section " << s.tag << " " << s.body.size() << "\n";
    expect << "end 0\n";
    EXPECT_EQ(run_command("python3 " STATE_FILE_READER " '" + state_file() + "' 2>&1"), expect.str());

    // The memory section holds the changed bytes; the saves section the files.
    const Bytes& mem = sections[0].body;
    const Bytes pattern = mkgame_pattern(data_bytes, 61);
    EXPECT_NE(std::search(mem.begin(), mem.end(), pattern.begin(), pattern.end()), mem.end());
    const Bytes& saves = sections[7].body;
    u32 readable, count;
    std::memcpy(&readable, saves.data(), 4);
    std::memcpy(&count, saves.data() + 4, 4);
    EXPECT_EQ(readable, 1u);
    EXPECT_EQ(count, 3u);  // game.sav, sub, sub/slot1.sav
}

TEST_F(QuickState, ALoadPutsTheMachineAndTheSavesBackAsTheyWereSaved) {
    ASSERT_EQ(save_now(), "Saved");
    const Snapshot saved = snapshot();
    // The game goes on: its memory, a new granule, its saves.
    std::memset(guest_mem_base + data_at + 100, 0xEE, 5000);
    guest_mem_commit(elsewhere, 16);
    guest_mem_write32(nullptr, elsewhere, 0xABCDEF01);
    write_file(save_folder + "/game.sav", {9, 9});
    write_file(save_folder + "/new.sav", {5});
    stdfs::remove(save_folder + "/sub/slot1.sav");

    const i32 loads = state_load_count();
    ASSERT_EQ(load_now(), "Loaded");
    EXPECT_EQ(state_load_count(), loads + 1);
    EXPECT_EQ(g_after_loads, 1);
    EXPECT_EQ(g_guard_begins, 1);
    EXPECT_EQ(g_guard_ends, 1);
    EXPECT_EQ(guest_bytes(data_at, data_bytes), saved.memory);
    // What the state did not hold is gone: it reads as zeros.
    EXPECT_FALSE(guest_mem_is_committed(elsewhere));
    EXPECT_EQ(guest_mem_read32(nullptr, elsewhere), 0u);
    EXPECT_TRUE(state_saves_collect(save_folder).records == saved.saves.records);
    // The saves it replaced are in the backup, named by the (fake) time.
    const std::string backup = folder + "/backups/2026-05-04_03-02-01_quick-load/savedata";
    EXPECT_EQ(read_file(backup + "/game.sav"), (Bytes{9, 9}));
    EXPECT_EQ(read_file(backup + "/new.sav"), (Bytes{5}));
    // A thread blocked at the save is blocked again, and the machine runs.
    EXPECT_TRUE(wait_until([&] { return blocked_in(machine.waiter, svc_wait1); }));
    expect_running("after the load");

    // Loading the same state again finds the saves already as it has them.
    g_guard_begins = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load_now(), "Loaded");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("state: the game's saves were already the state's\n"), std::string::npos) << err;
    EXPECT_EQ(g_guard_begins, 0);
}

// Without EMBR_STATE_DIR the states folder is "../states" beside the
// settings file's folder, taken from the text: user/states of a working
// folder whose user/embr/ is not there yet (a first run), and nothing is
// made but that one folder.
TEST_F(QuickState, TheStatesFolderIsBesideTheSettingsFolderEvenBeforeItExists) {
    const std::string work = folder + "/work";
    stdfs::create_directories(work + "/user/logs");
    plat::env_unset("EMBR_STATE_DIR");
    settings_load((work + "/user/embr/settings.ini").c_str());
    const std::string path = state_path();
    EXPECT_EQ(path, work + "/user/states/native-quick.state");
    EXPECT_TRUE(stdfs::is_directory(work + "/user/states"));
    EXPECT_EQ(save_now(), "Saved");
    EXPECT_TRUE(stdfs::is_regular_file(work + "/user/states/native-quick.state"));
    EXPECT_FALSE(stdfs::exists(work + "/user/embr"));
    EXPECT_EQ(load_now(), "Loaded");
    settings_load(nullptr);
    plat::env_set("EMBR_STATE_DIR", (folder + "/states").c_str());
}

// Every refusal before the machine is stopped says why in the status, and
// the game runs on as if nothing had been tried.
TEST_F(QuickState, DamagedFilesAreRefusedAndTheGameRunsOnUntouched) {
    ASSERT_EQ(save_now(), "Saved");
    const File good = parse_file(read_file(state_file()));
    const std::vector<Section> sections = sections_of(good.payload);
    auto without = [&](const std::string& tag) {
        std::vector<Section> s;
        for (const Section& x : sections)
            if (x.tag != tag) s.push_back(x);
        return s;
    };
    // A length before KERN that runs past the end hides KERN and the rest.
    Bytes past_end = payload_of(sections);
    const u64 huge = past_end.size();
    std::memcpy(past_end.data() + 4, &huge, 8);
    // A memory section whose ranges want more bytes than it has.
    std::vector<Section> short_mem = sections;
    short_mem[0].body.resize(short_mem[0].body.size() - 4096);
    Bytes twelve = {'S', 'A', 'V', 'E', 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes eleven(twelve.begin(), twelve.begin() + 11);

    struct Case {
        const char* what;
        Bytes file;
        const char* status;
    } cases[] = {
        {"version 2", make_file(good.payload, true, 2), "The quick save could not be read"},
        {"payload size 2^32", make_file(good.payload, true, 1, u64(1) << 32), "The quick save could not be read"},
        {"inflates to another length", make_file(good.payload, true, 1, good.payload.size() + 1),
         "The quick save could not be read"},
        {"a short header", Bytes(state_magic, state_magic + 8), "The quick save could not be read"},
        {"a cut zlib stream",
         [&] {
             Bytes b = make_file(good.payload, true);
             b.resize(b.size() / 2);
             return b;
         }(),
         "The quick save could not be read"},
        {"other game files", make_file(good.payload, true, 1, ~u64(0), identity + 1),
         "Not loaded: the quick save is from other game files or mods"},
        {"no KERN", make_file(payload_of(without("KERN")), true), "The quick save is damaged"},
        {"no OBJS", make_file(payload_of(without("OBJS")), true), "The quick save is damaged"},
        {"a section past the end", make_file(past_end, true), "The quick save is damaged"},
        {"an 11-byte payload", make_file(eleven, true), "The quick save is damaged"},
        {"a 12-byte payload", make_file(twelve, true), "The quick save is damaged"},
        {"a short memory section", make_file(payload_of(short_mem), true), "The quick save is damaged"},
    };
    for (const Case& c : cases) {
        const Snapshot before = snapshot();
        write_file(state_file(), c.file);
        EXPECT_EQ(load_now(), c.status) << c.what;
        expect_untouched(before, c.what);
    }
    stdfs::remove(state_file());
    const Snapshot before = snapshot();
    EXPECT_EQ(load_now(), "No quick save yet");
    expect_untouched(before, "no file");
    EXPECT_EQ(g_after_loads, 0);
}

// A section that does not read back whole and consistent (counts, lengths,
// the objects it names, bytes beyond its end) refuses the whole load before
// the game is stopped: the damaged status, and memory, the kernel, the
// saves and the count of loads as they were. Each case is a compressed
// file, whose zlib stream is sound: only the sections' own checks find it.
TEST_F(QuickState, ADamagedSectionRefusesTheLoadAndLeavesTheGameAsItWas) {
    ASSERT_EQ(save_now(), "Saved");
    const std::vector<Section> good = sections_of(parse_file(read_file(state_file())).payload);
    auto body = [&](const std::string& tag) -> const Bytes& {
        for (const Section& x : good)
            if (x.tag == tag) return x.body;
        ADD_FAILURE() << "no " << tag;
        return good.front().body;
    };
    // The numbers of a thread object and of an object of another kind.
    const Bytes& objs = body("OBJS");
    u32 thread_number = 0, other_number = 0;
    const std::vector<size_t> entries = object_entries(objs);
    for (size_t i = 0; i < entries.size(); i++) {
        const u32 kind = word(objs, entries[i] + obj_kind);
        if (kind == kernel_kind_thread && !thread_number) thread_number = u32(i + 1);
        if (kind == kernel_kind_semaphore && !other_number) other_number = u32(i + 1);
    }
    ASSERT_TRUE(thread_number && other_number);
    const Bytes& kern = body("KERN");
    const size_t waiter = thread_record(kern, machine.waiter->slot);
    ASSERT_NE(waiter, 0u);
    const KernLayout layout = kern_layout(kern);
    ASSERT_GT(layout.handle_count, 0u);
    // The SD card folder a folder session of the state names.
    const std::string sd = folder + "/save/sdmc";
    const size_t sd_at = std::string(objs.begin(), objs.end()).find(sd);
    ASSERT_NE(sd_at, std::string::npos);

    using Change = std::function<void(Bytes*)>;
    auto word_at = [](size_t at, u32 v) { return Change([=](Bytes* b) { put_word(b, at, v); }); };
    auto more = [](size_t n) { return Change([=](Bytes* b) { b->insert(b->end(), n, 0); }); };
    auto less = [](size_t n) { return Change([=](Bytes* b) { b->resize(b->size() - n); }); };
    Bytes bad_saves;
    put(&bad_saves, u32(1));
    put(&bad_saves, u32(1));
    put(&bad_saves, u32(0));
    put(&bad_saves, u32(4));
    bad_saves.insert(bad_saves.end(), {'.', '.', '/', 'x'});
    put(&bad_saves, u64(0));
    const struct {
        const char* what;
        const char* tag;
        Change change;
    } cases[] = {
        {"a thread naming a semaphore as its own", "KERN", word_at(waiter + rec_object, other_number)},
        {"a handle naming an object beyond the last", "KERN", word_at(layout.handles + 4 + 4, u32(entries.size() + 1))},
        {"bytes after the kernel's end", "KERN", more(4)},
        {"the kernel cut short", "KERN", less(4)},
        {"an object of no kind", "OBJS", word_at(entries[0] + obj_kind, 11)},
        {"bytes after the objects' end", "OBJS", more(1)},
        {"a folder session outside the save folder", "OBJS", [&](Bytes* b) { (*b)[sd_at] = 'X'; }},
        {"the services one byte long", "SERV", more(1)},
        {"the GSP's shared memory a thread", "GSP ", word_at(0, thread_number)},
        {"bytes after the GSP's pairs", "GSP ", more(8)},
        {"the PICA cut short", "PICA", less(4)},
        {"the DSP's event a thread", "DSP ", word_at(0, thread_number)},
        {"bytes after the DSP's items", "DSP ", more(3)},
        {"the archive table cut short", "FS  ", less(1)},
        {"a save record outside the save folder", "SAVE", [&](Bytes* b) { *b = bad_saves; }},
        {"bytes after the save records", "SAVE", more(2)},
    };
    std::memset(guest_mem_base + data_at, 0x7A, 256);  // the game went on after the save
    for (const auto& c : cases) {
        std::vector<Section> sections = good;
        for (Section& x : sections)
            if (x.tag == c.tag) c.change(&x.body);
        write_file(state_file(), make_file(payload_of(sections), true));
        const Snapshot before = snapshot();
        testing::internal::CaptureStderr();
        const std::string got = load_now();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, "The quick save is damaged") << c.what << "\n" << err;
        expect_untouched(before, c.what);
        EXPECT_EQ(guest_bytes(data_at, 256), Bytes(256, 0x7A)) << c.what;
    }
    EXPECT_EQ(g_after_loads, 0);
    // The sound state still loads.
    write_file(state_file(), make_file(payload_of(good), true));
    EXPECT_EQ(load_now(), "Loaded");
    EXPECT_EQ(guest_bytes(data_at, data_bytes), mkgame_pattern(data_bytes, 61));
}

// An uncompressed payload has no zlib check: it is taken only when it ends
// in the check section and its bytes match it. Two bits flipped in a
// thread's registers (which every other check takes) and a check taken away
// or moved are refused with the game untouched; the same payload whole
// loads.
TEST_F(QuickState, AnUncompressedStateLoadsOnlyWithACheckItsBytesMatch) {
    ASSERT_EQ(save_now(), "Saved");
    const Bytes good = parse_file(read_file(state_file())).payload;
    const std::vector<Section> sections = sections_of(good);
    ASSERT_EQ(sections.back().tag, "CRC ");
    size_t kern_at = 0;
    for (size_t at = 0, i = 0; i < sections.size(); at += 12 + sections[i].body.size(), i++)
        if (sections[i].tag == "KERN") kern_at = at + 12;
    const size_t pc = kern_at + thread_record(sections[1].body, machine.waiter->slot) + rec_r0 + 15 * 4;
    Bytes flipped = good;
    flipped[pc] ^= 0x10;
    flipped[pc + 1] ^= 0x02;
    std::vector<Section> unchecked(sections.begin(), sections.end() - 1);
    std::vector<Section> moved = unchecked;
    moved.insert(moved.begin(), sections.back());
    Bytes wrong = good;
    wrong[wrong.size() - 1] ^= 1;
    const struct {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"two bits of a thread's registers", flipped},
        {"no check", payload_of(unchecked)},
        {"the check first", payload_of(moved)},
        {"a check of other bytes", wrong},
    };
    std::memset(guest_mem_base + data_at, 0x3C, 256);
    for (const auto& c : cases) {
        write_file(state_file(), make_file(c.payload, false));
        const Snapshot before = snapshot();
        EXPECT_EQ(load_now(), "The quick save is damaged") << c.what;
        expect_untouched(before, c.what);
        EXPECT_EQ(guest_bytes(data_at, 256), Bytes(256, 0x3C)) << c.what;
    }
    // Compressed, its zlib stream is the check: without the section it loads.
    write_file(state_file(), make_file(payload_of(unchecked), true));
    EXPECT_EQ(load_now(), "Loaded");
    std::memset(guest_mem_base + data_at, 0x3C, 256);
    write_file(state_file(), make_file(good, false));
    EXPECT_EQ(load_now(), "Loaded");
    EXPECT_EQ(guest_bytes(data_at, data_bytes), mkgame_pattern(data_bytes, 61));
}

// A last section whose length runs past the payload's end, by any of the
// 12 bytes a section head takes or by one byte, is not there: the scan never
// reads past the payload (a payload here ends where its block ends), and a
// required section behind such a length makes the state damaged.
TEST_F(QuickState, ALastSectionRunningPastThePayloadIsNotThere) {
    ASSERT_EQ(save_now(), "Saved");
    std::vector<Section> sections = sections_of(parse_file(read_file(state_file())).payload);
    sections.pop_back();  // the check: OBJS is last
    ASSERT_EQ(sections.back().tag, "OBJS");
    const Bytes whole = payload_of(sections);
    const size_t objs_at = whole.size() - 12 - sections.back().body.size();
    for (u64 past = 0; past <= 12; past++) {
        Bytes p = whole;
        const u64 n = sections.back().body.size() + past;
        std::memcpy(p.data() + objs_at + 4, &n, 8);
        // Exactly the payload's bytes on the heap, nothing after them.
        std::unique_ptr<u8[]> exact(new u8[p.size()]);
        std::memcpy(exact.get(), p.data(), p.size());
        StateReader r;
        const bool found = state_find_section(exact.get(), p.size(), "OBJS", &r);
        EXPECT_EQ(found, past == 0) << past << " bytes past";
        if (found) {
            EXPECT_EQ(r.size, sections.back().body.size());
        }
        if (past == 0) continue;
        write_file(state_file(), make_file(p, true));
        const Snapshot before = snapshot();
        EXPECT_EQ(load_now(), "The quick save is damaged") << past << " bytes past";
        expect_untouched(before, std::to_string(past) + " bytes past");
    }
}

// The file's length is taken as 64 bits: a state file 4 GiB longer than a
// sound one (a sparse file here) is not read as the sound one, but refused.
TEST_F(QuickState, TheFilesLengthIsReadAs64Bits) {
    ASSERT_EQ(save_now(), "Saved");
    const u64 sound = stdfs::file_size(state_file());
    stdfs::resize_file(state_file(), (u64(1) << 32) + sound);
    const Snapshot before = snapshot();
    EXPECT_EQ(load_now(), "The quick save could not be read");
    expect_untouched(before, "4 GiB more");
    stdfs::remove(state_file());
}

TEST_F(QuickState, AnUnknownSectionIsSkippedAndSectionsLoadInAnyOrder) {
    ASSERT_EQ(save_now(), "Saved");
    const Bytes memory = guest_bytes(data_at, data_bytes);
    std::vector<Section> sections = sections_of(parse_file(read_file(state_file())).payload);
    std::vector<Section> shuffled(sections.rbegin(), sections.rend());
    shuffled.insert(shuffled.begin(), Section{"ZZZZ", Bytes(5, 0xAB)});
    write_file(state_file(), make_file(payload_of(shuffled), true));
    std::memset(guest_mem_base + data_at, 0, 64);
    EXPECT_EQ(load_now(), "Loaded");
    EXPECT_EQ(guest_bytes(data_at, data_bytes), memory);
    expect_running("loaded");
}

TEST_F(QuickState, AStateWithoutSavesLoadsAndLeavesTheSavesAsTheyAre) {
    ASSERT_EQ(save_now(), "Saved");
    std::vector<Section> sections = sections_of(parse_file(read_file(state_file())).payload);
    sections.erase(sections.begin() + 7);
    ASSERT_EQ(sections[7].tag, "OBJS");
    write_file(state_file(), make_file(payload_of(sections), true));
    write_file(save_folder + "/game.sav", {42});
    const SaveFolder newer = state_saves_collect(save_folder);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_now(), "Loaded (an older quick save: the saves were left as they are)");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("state: the state is from an older version and has no saves: the game's saves were left as "
                       "they are\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(state_saves_collect(save_folder).records == newer.records);
    EXPECT_FALSE(stdfs::exists(folder + "/backups"));
}

// An uncompressed payload is taken as it is: its header's size is not held
// against it.
TEST_F(QuickState, AnUncompressedPayloadLoadsWhateverItsHeaderSays) {
    ASSERT_EQ(save_now(), "Saved");
    const File good = parse_file(read_file(state_file()));
    write_file(state_file(), make_file(good.payload, false, 1, 12345));
    std::memset(guest_mem_base + data_at, 0, 64);
    EXPECT_EQ(load_now(), "Loaded");
    EXPECT_EQ(guest_bytes(data_at, data_bytes), mkgame_pattern(data_bytes, 61));
}

// Memory, the kernel and the PICA are never replaced while a guest thread
// or the GX side may still run: a park or a drain that does not finish
// refuses the load, and the machine resumes as it was.
TEST_F(QuickState, AParkOrADrainThatDoesNotFinishRefusesTheLoad) {
    ASSERT_EQ(save_now(), "Saved");
    std::memset(guest_mem_base + data_at, 0x5A, 256);
    Snapshot before = snapshot();

    StateMachineOps park = state_machine_ops_default();
    park.kernel_park_threads = [](int ms) {
        kernel_park_threads(ms);
        return -1;
    };
    EXPECT_EQ(load_now(park), "Not loaded: the game is busy, try again");
    expect_untouched(before, "the park");
    before = snapshot();

    StateMachineOps drain = state_machine_ops_default();
    drain.gsp_drain = [](int passes) {
        gsp_state_drain(passes);
        return -1;
    };
    EXPECT_EQ(load_now(drain), "Not loaded: the GPU is busy, try again");
    expect_untouched(before, "the drain");
    before = snapshot();

    StateMachineOps pause = state_machine_ops_default();
    pause.kernel_pause = [](int) { return -1; };
    EXPECT_EQ(load_now(pause), "Not loaded: the game is busy, try again");
    expect_untouched(before, "the pause");
    before = snapshot();

    StateMachineOps starting = state_machine_ops_default();
    starting.hw_starting = [] { return 1; };
    EXPECT_EQ(load_now(starting), "Not loaded yet: the shaders are still being built");
    expect_untouched(before, "the shaders");
    EXPECT_EQ(g_after_loads, 0);
}

TEST_F(QuickState, ARefusedSaveLeavesTheOldStateAndTheGameRunning) {
    ASSERT_EQ(save_now(), "Saved");
    const Bytes old = read_file(state_file());
    std::memset(guest_mem_base + data_at, 0x33, 256);

    StateMachineOps starting = state_machine_ops_default();
    starting.hw_starting = [] { return 1; };
    StateMachineOps pause = state_machine_ops_default();
    pause.kernel_pause = [](int) { return -1; };
    StateMachineOps drain = state_machine_ops_default();
    drain.gsp_drain = [](int passes) {
        gsp_state_drain(passes);
        return -1;
    };
    EXPECT_EQ(save_now(starting), "Not saved yet: the shaders are still being built");
    EXPECT_EQ(save_now(pause), "Not saved: the game is busy, try again");
    EXPECT_EQ(save_now(drain), "Not saved: the GPU is busy, try again");
    // Memory that cannot be had for the payload refuses the save; the
    // process and the game go on.
    state_set_payload_cap(100000);
    EXPECT_EQ(save_now(), "Not saved: the state does not fit in memory");
    state_set_payload_cap(state_payload_limit - 1);
    EXPECT_EQ(read_file(state_file()), old);
    expect_running("after the refusals");

    // A file that cannot be written leaves the old one.
    stdfs::create_directories(state_file() + ".tmp/in-the-way");
    EXPECT_EQ(save_now(), "The state could not be written");
    EXPECT_EQ(read_file(state_file()), old);
    stdfs::remove_all(state_file() + ".tmp");
    EXPECT_EQ(save_now(), "Saved");
    EXPECT_NE(read_file(state_file()), old);
}

// The state file is on the disk before it replaces the old one (a power cut
// after "Saved" leaves the old state or the new one, whole): the temporary
// file is synced before the rename, the states folder after it, and a file
// that cannot be synced is not put in place.
namespace {
std::vector<std::pair<plat::ReplaceSync, std::string>> g_synced;
bool g_sync_fails = false;
bool watch_sync(plat::ReplaceSync step, const std::string& path, bool synced) {
    g_synced.emplace_back(step, path);
    return synced && !(g_sync_fails && step == plat::ReplaceSync::File);
}
}  // namespace

TEST_F(QuickState, TheStateIsOnTheDiskBeforeItReplacesTheOldOne) {
    ASSERT_EQ(save_now(), "Saved");
    const Bytes old = read_file(state_file());
    std::memset(guest_mem_base + data_at, 0x21, 64);
    g_synced.clear();
    g_sync_fails = false;
    plat::replace_sync_hook_set(watch_sync);
    const std::string saved = save_now();
    using Step = std::pair<plat::ReplaceSync, std::string>;
    const std::vector<Step> synced = g_synced;
    g_synced.clear();
    g_sync_fails = true;
    std::memset(guest_mem_base + data_at, 0x22, 64);
    const std::string unsynced = save_now();
    plat::replace_sync_hook_set(nullptr);
    EXPECT_EQ(saved, "Saved");
    EXPECT_EQ(synced, (std::vector<Step>{{plat::ReplaceSync::File, state_file() + ".tmp"},
                                         {plat::ReplaceSync::Folder, folder + "/states"}}));
    EXPECT_EQ(unsynced, "The state could not be written");
    EXPECT_NE(read_file(state_file()), old);  // the synced one, not the one that could not be
    EXPECT_FALSE(stdfs::exists(state_file() + ".tmp"));
    std::memset(guest_mem_base + data_at, 0, 64);
    EXPECT_EQ(load_now(), "Loaded");
    EXPECT_EQ(guest_bytes(data_at, 64), Bytes(64, 0x21));
}

// A save whose block is short (here, the game's memory grew by 24 MiB since
// the last save) does not stop the game until its block is ready, which is
// made on a thread of its own: the call returns without a pause, and the
// save is made on the calling thread when asked once the block is. A later
// save, and the wait for the writer, make a waiting save first.
namespace {
int g_pauses = 0;
std::thread::id g_paused_on;
}  // namespace

TEST_F(QuickState, ASaveWaitsForItsBlockOffTheMainThreadWithoutStoppingTheGame) {
    ASSERT_EQ(save_now(), "Saved");
    constexpr u32 more_at = 0x04000000, more_bytes = 24u << 20;
    guest_mem_commit(more_at, more_bytes);
    std::memset(guest_mem_base + more_at, 0x6B, more_bytes);
    StateMachineOps ops = state_machine_ops_default();
    ops.kernel_pause = [](int ms) {
        g_pauses++;
        g_paused_on = std::this_thread::get_id();
        return kernel_pause(ms);
    };
    g_pauses = 0;
    state_save_on(ops);
    EXPECT_EQ(g_pauses, 0);
    EXPECT_EQ(status(), "");
    ASSERT_TRUE(wait_until([] { return state_save_ready(); }));
    EXPECT_EQ(g_pauses, 0);
    std::memset(guest_mem_base + data_at, 0x6C, 64);
    state_save_finish();
    EXPECT_FALSE(state_save_ready());
    EXPECT_EQ(g_pauses, 1);
    EXPECT_EQ(g_paused_on, std::this_thread::get_id());
    EXPECT_EQ(status(), "Saving...");
    state_writer_wait();
    EXPECT_EQ(status(), "Saved");
    std::memset(guest_mem_base + data_at, 0, 64);
    std::memset(guest_mem_base + more_at, 0, 4096);
    EXPECT_EQ(load_now(), "Loaded");
    EXPECT_EQ(guest_bytes(data_at, 64), Bytes(64, 0x6C));
    EXPECT_EQ(guest_bytes(more_at, 4096), Bytes(4096, 0x6B));

    // Two requests while the block is made: two saves, the second of the
    // later moment; and a save waiting at the writer's wait is made there.
    guest_mem_commit(more_at + more_bytes, more_bytes);
    g_pauses = 0;
    state_save_on(ops);
    std::memset(guest_mem_base + data_at, 0x6D, 64);
    state_save_on(ops);
    EXPECT_EQ(g_pauses, 2);
    guest_mem_commit(more_at + 2 * more_bytes, more_bytes);
    state_save_on(ops);
    std::memset(guest_mem_base + data_at, 0x6E, 64);
    state_writer_wait();
    EXPECT_EQ(g_pauses, 3);
    std::memset(guest_mem_base + data_at, 0, 64);
    EXPECT_EQ(load_now(), "Loaded");
    EXPECT_EQ(guest_bytes(data_at, 64), Bytes(64, 0x6E));
    guest_mem_decommit(more_at, 3 * more_bytes);
}

// A second save waits for the first one's file, and a load right after a
// save reads the new file, never the one being written.
TEST_F(QuickState, SavesInQuickSuccessionAndALoadRightAfter) {
    state_save();
    std::memset(guest_mem_base + data_at, 0x44, 64);
    state_save();
    std::memset(guest_mem_base + data_at, 0x55, 64);
    state_load();
    EXPECT_EQ(status(), "Loaded");
    EXPECT_EQ(guest_bytes(data_at, 64), Bytes(64, 0x44));
}

// Damaged state files of every kind never crash a load: a sound payload is
// damaged at random (bits flipped, counts and lengths set to the values they
// go wrong at, bytes cut off or put in) in its section heads and bodies, and
// loaded whole. Every outcome is one of the status texts, and after each
// one that was taken the sound state loads again.
TEST_F(QuickState, MutatedStatesNeverCrashTheLoad) {
    ASSERT_EQ(save_now(), "Saved");
    const File good = parse_file(read_file(state_file()));
    const Bytes good_file = make_file(good.payload, false);
    const std::vector<Section> sections = sections_of(good.payload);
    // Where the bytes of the memory section's ranges lie: plain guest bytes,
    // left alone so that the guest threads' code stays theirs.
    u32 n;
    std::memcpy(&n, sections[0].body.data(), 4);
    const size_t mem_data_from = 12 + 4 + 8 * size_t(n), mem_data_to = 12 + sections[0].body.size();
    const std::set<std::string> statuses = {"Loaded",
                                            "Loaded, but the quick save was damaged",
                                            "Loaded, but the saves could not be put back (see the log)",
                                            "Loaded (an older quick save: the saves were left as they are)",
                                            "The quick save could not be read",
                                            "The quick save is damaged",
                                            "Not loaded: the quick save is from other game files or mods",
                                            "Not loaded: the game is busy, try again",
                                            "Not loaded: the GPU is busy, try again"};
    const u32 edges[] = {0,      1,       2,     7,     8,      11,         12,         0xFF,      0x1000,
                         0xFFFF, 0x10000, 65536, 65537, 100001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    std::mt19937 rng(0x5A7E);
    constexpr int rounds = 400;
    int taken = 0;
    for (int round = 0; round < rounds; round++) {
        Bytes p = good.payload;
        const int steps = 1 + int(rng() % 3);
        for (int s = 0; s < steps; s++) {
            size_t at;
            do at = rng() % p.size();
            while (at >= mem_data_from && at < mem_data_to && p.size() == good.payload.size());
            switch (rng() % 5) {
            case 0: p[at] ^= u8(1 << (rng() % 8)); break;
            case 1: {
                const u32 v = edges[rng() % (sizeof edges / sizeof edges[0])];
                for (size_t i = 0; i < 4 && at + i < p.size(); i++) p[at + i] = u8(v >> (8 * i));
                break;
            }
            case 2: p.resize(at); break;
            case 3: p.insert(p.begin() + std::ptrdiff_t(at), size_t(1 + rng() % 16), u8(rng())); break;
            default:
                p.erase(p.begin() + std::ptrdiff_t(at),
                        p.begin() + std::ptrdiff_t(std::min(p.size(), at + 1 + rng() % 16)));
            }
            if (p.empty()) break;
        }
        // Most uncompressed ones are sealed again after the damage, as a
        // hand-made file would be, so that the sections' own checks meet it.
        const bool compressed = rng() % 4 == 0;
        if (!compressed && rng() % 4 != 0)
            p = sealed(Bytes(p.begin(), p.end() - std::ptrdiff_t(std::min<size_t>(16, p.size()))));
        Bytes file = make_file(p, compressed);
        if (rng() % 8 == 0) file[8 + rng() % 24] ^= u8(1 << (rng() % 8));  // the header too
        write_file(state_file(), file);
        testing::internal::CaptureStderr();
        const std::string got = load_now();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(statuses.count(got)) << "round " << round << ": " << got;
        if (got.rfind("Loaded", 0) == 0) {
            taken++;
            write_file(state_file(), good_file);
            testing::internal::CaptureStderr();
            const std::string again = load_now();
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(again.rfind("Loaded", 0), 0u) << "round " << round << ": " << again;
        }
    }
    EXPECT_GT(taken, 0);
    expect_running("after the mutations");
}
