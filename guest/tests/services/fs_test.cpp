// The fs service through its command buffers, as the game sends them: the
// request words in guest memory, paths and buffers at guest addresses.
#include "guest/services/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cairn/cairn.h"
#include "content/mods.h"
#include "guest/cpu/guest_mem.h"
#include "guest/gamefile/dump.h"
#include "guest/kernel/kernel.h"
#include "guest/services/service.h"
#include "kernel_svc_support.h"
#include "platform/system.h"
#include "state/state_buffer.h"
#include "testgames/mkgame/fixture.h"

namespace stdfs = std::filesystem;

// What the file service tells save sync and the RomFS's reader.
namespace {
// The save guard's begin and end calls are counted here. The depth is how many guards are open
// now, the writes are the outermost guards opened, and the unbalanced count is the ends that had
// no begin.
int g_guard_depth, g_guard_writes, g_guard_unbalanced;
// Offset and length of each RomFS read the service reports, in the order of the reports. SetUp
// clears it, so a test sees its own reads.
std::vector<std::pair<u64, u64>> g_noted_reads;
void fake_write_begin() {
    // Only the step from depth 0 to 1 counts as a write, so nested guards are one write: begin,
    // begin, end, end leaves one write and depth 0.
    if (g_guard_depth++ == 0) g_guard_writes++;
}
void fake_write_end() {
    // An end without a begin takes the depth to -1 and is counted. The depth is not put back to 0,
    // so a test that checks the depth alone notices it too.
    if (--g_guard_depth < 0) g_guard_unbalanced++;
}
void fake_note_read(u64 offset, u64 bytes) {
    g_noted_reads.push_back({offset, bytes});
}

// The fixture maps 256 bytes here, room for a request or reply of 64 words.
constexpr u32 command_address = 0x1FF82080;  // a thread's command buffer: its TLS + 0x80
// Where the fixture's guest allocations start. Each test begins here again, so an address from
// put() has no meaning beyond its own test.
constexpr u32 scratch = 0x00600000;

// What an open command replied: the result word is 0 on success, and the value is then an
// archive's row or a session's handle, depending on the command.
struct Opened {
    u32 result;
    u32 value;  // row or handle
};

// The fixture sends requests as a game would: it puts paths and buffers in guest memory, fills the
// command buffer, calls the handler directly and unpacks the reply. The archive table, the guard
// counters and the noted reads are globals, so SetUp resets them before each test.
class Fs : public ksvc::OnHostClock {
protected:
    void SetUp() override {
        ksvc::OnHostClock::SetUp();
        // Value-initialised, so the host calls that are not set below are null rather than
        // leftover bytes.
        ServiceHostCalls host{};
        host.save_write_begin = fake_write_begin;
        host.save_write_end = fake_write_end;
        host.romfs_note_read = fake_note_read;
        services_set_host_calls(host);
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // The folder takes the test's name, so two tests of this fixture do not work on the same
        // host files.
        folder = mkgame_test_folder(std::string("fs-") + info->name());
        save = folder + "/save";
        outside = folder + "/outside";
        stdfs::create_directories(outside);
        // A file next to the save folder, not in it. Tests of paths that try to leave an archive
        // check that it still says "keep".
        std::ofstream(outside + "/secret.txt") << "keep";
        // The service's roots lie under this folder, so it has to be set before the first archive
        // is opened. A test may change it midway to act as a run with another save folder.
        plat::env_set("VXN_SAVE_DIR", save.c_str());
        // Rows left open by an earlier test would shift the numbers handed out here, since an
        // archive takes the lowest free row and tests expect exact rows.
        std::memset(fs_archives, 0, sizeof fs_archives);
        g_guard_depth = g_guard_writes = g_guard_unbalanced = 0;
        g_noted_reads.clear();
        next = scratch;
    }

    // Guest bytes at a fresh address.
    u32 put(const void* bytes, size_t n) {
        // A bump allocator: the address is taken first and next is moved past the bytes
        // afterwards. Nothing is freed within a test.
        u32 at = next;
        // One byte more than asked, so the range is not empty even when n is 0.
        guest_mem_commit(at, n + 1);
        std::memcpy(guest_mem_range(at, n), bytes, n);
        // Rounds the size up to 16 and adds a gap of 16, so blocks stay aligned and never touch: 5
        // bytes advance by 32, 16 bytes also by 32, and 17 bytes by 48.
        next += u32((n + 15) & ~size_t(15)) + 16;
        return at;
    }
    // A zeroed guest buffer for replies. The zeros matter where memory was used by an earlier
    // test, as next starts at the same address again.
    u32 room(size_t n) {
        std::vector<u8> zeros(n);
        return put(zeros.data(), n);
    }
    // The host pointer to guest bytes, for checking what a command wrote there. It commits
    // nothing, so the range must come from put() or room().
    u8* at(u32 address, size_t n) { return guest_mem_range(address, n); }

    // Each call gives the same 256 bytes. A pointer returned from one request therefore shows the
    // next request's words once that is sent, so read the reply first.
    u32* cmd() {
        guest_mem_commit(command_address, 256);
        return reinterpret_cast<u32*>(guest_mem_range(command_address, 256));
    }
    // A request to fs:USER, the words from word 0 on.
    u32* user(std::initializer_list<u32> words) {
        u32* c = cmd();
        // Words a test leaves out are sent as 0 instead of the last reply's words. The list must
        // fit in the buffer's 64 words.
        std::memset(c, 0, 256);
        std::copy(words.begin(), words.end(), c);
        fs_user_handler(nullptr, c, nullptr);
        return c;
    }
    // A request on a session the service handed out, through its entry.
    u32* on(u32 handle, std::initializer_list<u32> words) {
        u32* c = cmd();
        std::memset(c, 0, 256);
        std::copy(words.begin(), words.end(), c);
        // The handle is resolved as the kernel would do it, and the request then goes through the
        // session's own service entry. This checks that the service attached the right handler and
        // not just that a handler works.
        KernelObject* session = kernel_handle_object(handle);
        EXPECT_NE(session, nullptr);
        // With no session or no service nothing is called, and the caller gets its own request
        // back. The expectation above does not stop the test, so this return keeps a null pointer
        // from being followed.
        if (!session || !session->service) return c;
        session->service->handler(nullptr, c, session);
        return c;
    }

    // The header holds the command id in its upper half, then the count of plain words times 64
    // and the count of translated words: 0x080C00C2 is command 0x080C with 3 plain words (id,
    // type, size) and 2 translated ones. Those two are a static buffer descriptor, with the size
    // from bit 14 up, and the address.
    Opened open_archive(u32 id, u32 type = 1, u32 address = 0, u32 size = 0) {
        u32* c = user({0x080C00C2, id, type, size, size << 14 | 2, address});
        EXPECT_EQ(c[0], 0x080C00C0u);
        // An archive handle is 64 bits wide. The service uses its row number as the low word, so
        // the high word must be 0.
        EXPECT_EQ(c[3], 0u);
        return {c[1], c[2]};
    }
    // The row is sent as a 64-bit archive handle, so a 0 follows it. The reply carries the new
    // session's handle behind a translate descriptor, 0x10, which is why the handle is word 3 and
    // not word 2.
    Opened open_file(u32 row, u32 type, u32 address, u32 size, u32 flags) {
        u32* c = user({0x080201C2, 0, row, 0, type, size, flags, 0, size << 14 | 2, address});
        EXPECT_EQ(c[0], 0x08020042u);
        EXPECT_EQ(c[2], 0x10u);
        return {c[1], c[3]};
    }
    // Path type 3 is ASCII, and the size sent includes the closing NUL: "/game.sav" goes out with
    // size 10.
    Opened open_ascii(u32 row, const std::string& path, u32 flags) {
        return open_file(row, 3, put(path.c_str(), path.size() + 1), u32(path.size() + 1), flags);
    }
    // Shared by the commands that differ just in their header and in where the address stands. The
    // row, path type and size are words 2, 4 and 5 in each. With 5 plain words (0x0142) the
    // address is word 7, with 6 (0x0182) it is word 8. The descriptor word before it stays 0.
    u32 path_command(u32 header, u32 row, const std::string& path, u32 address_word) {
        u32 address = put(path.c_str(), path.size() + 1);
        u32* c = cmd();
        std::memset(c, 0, 256);
        c[0] = header;
        c[2] = row;
        c[4] = 3;
        c[5] = u32(path.size() + 1);
        c[address_word] = address;
        fs_user_handler(nullptr, c, nullptr);
        return c[1];
    }
    // The file's size is 64 bits, sent low word first: 300 goes out as 300 and 0. The path's size
    // is sent with its NUL, so a path with a NUL inside reaches the service whole.
    u32 create_file(u32 row, const std::string& path, u64 size = 0) {
        u32 address = put(path.c_str(), path.size() + 1);
        u32* c = user({0x08080202, 0, row, 0, 3, u32(path.size() + 1), 0, u32(size), u32(size >> 32), 0, address});
        EXPECT_EQ(c[0], 0x08080040u);
        return c[1];
    }
    u32 delete_file(u32 row, const std::string& path) { return path_command(0x08040142, row, path, 7); }
    u32 delete_directory(u32 row, const std::string& path) { return path_command(0x08060142, row, path, 7); }
    u32 create_directory(u32 row, const std::string& path) { return path_command(0x08090182, row, path, 8); }
    // Unlike OpenFile this request has no word ahead of the archive handle, so the row is word 1.
    // The session's handle is again word 3 of the reply.
    Opened open_directory(u32 row, const std::string& path) {
        u32 address = put(path.c_str(), path.size() + 1);
        u32* c = user({0x080B0102, row, 0, 3, u32(path.size() + 1), u32(path.size() + 1) << 14 | 2, address});
        EXPECT_EQ(c[0], 0x080B0042u);
        return {c[1], c[3]};
    }

    // The reply to a file's Read or Write: the result, the bytes moved, and the buffer descriptor
    // the service hands back, whose size field some tests check.
    struct Transfer {
        u32 result, count, descriptor;
    };
    // Command ids belong to a session's kind: 0x0802 is OpenFile on fs:USER and Read on a file.
    // The descriptor has the size from bit 4 up and 0xC for a buffer the service writes, so 16
    // bytes give 0x10C. The reply must name the same buffer.
    Transfer read(u32 handle, u64 offset, u32 size, u32 buffer) {
        u32* c = on(handle, {0x080200C2, u32(offset), u32(offset >> 32), size, size << 4 | 0xC, buffer});
        EXPECT_EQ(c[0], 0x08020082u);
        EXPECT_EQ(c[4], buffer);
        return {c[1], c[2], c[3]};
    }
    // The plain word of 1 after the size asks for a flush, which lets tests look at the host file
    // straight after the write. The descriptor ends in 0xA, a buffer the service reads.
    Transfer write(u32 handle, u64 offset, const std::string& bytes) {
        u32 buffer = put(bytes.data(), bytes.size());
        u32 size = u32(bytes.size());
        u32* c = on(handle, {0x08030102, u32(offset), u32(offset >> 32), size, 1, size << 4 | 0xA, buffer});
        EXPECT_EQ(c[0], 0x08030082u);
        EXPECT_EQ(c[4], buffer);
        return {c[1], c[2], c[3]};
    }
    // Joins the two halves of a 64-bit size, low word first. The cast comes before the shift, as
    // shifting a 32-bit word by 32 would be undefined.
    u64 get_size(u32 handle) {
        u32* c = on(handle, {0x08040000});
        EXPECT_EQ(c[0], 0x080400C0u);
        EXPECT_EQ(c[1], 0u);
        return u64(c[2]) | u64(c[3]) << 32;
    }
    // For commands with no parameters, such as a file's Close (0x08080000) and Flush (0x08090000).
    // It returns the result word.
    u32 simple(u32 handle, u32 header) { return on(handle, {header})[1]; }

    // A game file of the image's bytes, made the current one, with its RomFS
    // level 3 at romfs_offset (the caller closes it).
    GameFile* current_game(const Bytes& image, u64 romfs_offset, u64 romfs_size) {
        // The expectation does not end the test, so a failed open still returns null here: callers
        // assert on the result before using it.
        GameFile* game = dump_open(mkgame_put(folder, "game.cci", image).c_str());
        EXPECT_NE(game, nullptr);
        // The service reads the RomFS through this global, not through a copy held by the session.
        // A test has to set it to null before it closes the game, or the pointer would outlast the
        // file.
        dump_current = game;
        fs_romfs_offset = romfs_offset;
        fs_romfs_size = romfs_size;
        return game;
    }
    // A file session on the RomFS through OpenArchive and OpenFile.
    u32 open_romfs() { return open_file(open_archive(fs_archive_romfs).value, 1, put("", 1), 1, 1).value; }

    // A directory entry unpacked from guest memory, so that it stays valid after the buffer is
    // used again.
    struct Entry {
        std::u16string name;
        u32 folder;
        u64 size;
    };
    // Asks for at most count entries in one Read and returns as many as the reply's word 2 tells.
    // A listing goes on from where the last Read stopped, so a second call gives what is left. A
    // closed folder also answers with success and 0 entries.
    std::vector<Entry> list(u32 handle, u32 count = 16) {
        u32 buffer = room(count * fs_dir_entry_bytes);
        u32* c = on(handle, {0x08010042, count, (count * fs_dir_entry_bytes) << 4 | 0xC, buffer});
        EXPECT_EQ(c[0], 0x08010082u);
        EXPECT_EQ(c[1], 0u);
        std::vector<Entry> out;
        for (u32 i = 0; i < c[2]; i++) {
            const u8* e = at(buffer + i * fs_dir_entry_bytes, fs_dir_entry_bytes);
            Entry entry;
            // The name is UTF-16 with the low byte first and ends at a zero unit, or at the
            // field's end when the name fills it. Both bytes are tested, since one zero byte is
            // part of any ASCII character.
            for (u32 k = 0; k < fs_dir_name_units && (e[2 * k] || e[2 * k + 1]); k++)
                entry.name += char16_t(e[2 * k] | e[2 * k + 1] << 8);
            // The folder flag is the byte at 0x21C and the size is the 64-bit value at 0x220.
            // memcpy reads the size without needing aligned memory.
            entry.folder = e[0x21C];
            std::memcpy(&entry.size, e + 0x220, 8);
            out.push_back(entry);
        }
        return out;
    }

    // A file that cannot be opened gives an empty string, the same as an empty file. Where that
    // difference counts, tests ask the file system as well.
    static std::string contents(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Every name under a folder, for "nothing outside was touched".
    static std::set<std::string> tree(const std::string& root) {
        std::set<std::string> names;
        std::error_code ec;
        // With an error code the walk ends on a failure instead of throwing, and a missing root
        // gives an empty set. The iterator does not follow folder links by default, so a link
        // counts as one name. Only names are collected: a changed file content needs its own
        // check.
        for (auto it = stdfs::recursive_directory_iterator(root, ec);
             !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
            names.insert(it->path().string());
        return names;
    }

    // Host paths: folder is the test's own, with the save folder and the outside folder side by
    // side in it. That makes "../outside" a real way out for the path tests.
    std::string folder, save, outside;
    // The next free guest address for put().
    u32 next = scratch;
};

// Lossy on purpose of comparison with plain names: a unit of 0x80 or more becomes "?", so it suits
// ASCII names alone.
std::string u8s(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? char(c) : '?';
    return out;
}

}  // namespace

TEST_F(Fs, OpenArchiveMakesItsFolderTakesTheLowestRowAndCloseArchiveFreesIt) {
    // Rows start at 1. Row 0 is never handed out, so a value of 0 in a reply can stand for no
    // archive.
    Opened a = open_archive(fs_archive_savedata);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.value, 1u);
    EXPECT_TRUE(stdfs::is_directory(save + "/savedata"));
    EXPECT_STREQ(fs_archives[1].root, (save + "/savedata").c_str());
    EXPECT_EQ(open_archive(fs_archive_sdmc).value, 2u);
    EXPECT_TRUE(stdfs::is_directory(save + "/sdmc"));
    // A binary path names its folder by its bytes in hex, in memory order: these 12 bytes become
    // 24 digits, starting 01000000 and 007d0b00.
    const u8 extdata_path[] = {1, 0, 0, 0, 0x00, 0x7D, 0x0B, 0, 0, 0, 0, 0};
    Opened e = open_archive(fs_archive_extdata, 2, put(extdata_path, sizeof extdata_path), sizeof extdata_path);
    EXPECT_EQ(e.result, 0u);
    EXPECT_EQ(e.value, 3u);
    EXPECT_TRUE(stdfs::is_directory(save + "/extdata/01000000007d0b0000000000"));

    // CloseArchive takes the 64-bit handle as row and 0. Rows 2 and 3 stay open, so the next open
    // must fill the gap at 1 rather than take 4.
    u32* c = user({0x080E0080, 1, 0});
    EXPECT_EQ(c[0], 0x080E0040u);
    EXPECT_EQ(c[1], 0u);
    EXPECT_EQ(fs_archives[1].id, 0u);
    EXPECT_EQ(open_archive(fs_archive_romfs).value, 1u);

    testing::internal::CaptureStderr();
    // An id the service does not know. Its path type is 1, the empty path, so the log shows
    // nothing after "path".
    Opened unknown = open_archive(0x1234);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "svc: fs: archive id 0x1234 (path ) not supported\n");
    EXPECT_EQ(unknown.result, fs_result_not_supported);
    EXPECT_EQ(unknown.value, 0u);
    EXPECT_EQ(open_archive(fs_archive_romfs).value, 4u);  // the refused one's row was freed again
}

TEST_F(Fs, TheTracesShowTheGamesPathsEscaped) {
    // A global switch, turned off again before the expectations so that a failure here does not
    // leave the other tests tracing.
    kernel_trace_on = true;
    // The newline followed by "[k0]" would look like a trace line of its own if it were printed
    // raw. The trace must stay one line, with the bytes 0x0a and 0x1b shown as \x0a and \x1b.
    const std::string path = "/x\n[k0] ExitThread\x1b";
    testing::internal::CaptureStderr();
    Opened a = open_archive(fs_archive_sdmc, 3, put(path.c_str(), path.size() + 1), u32(path.size() + 1));
    const std::string err = testing::internal::GetCapturedStderr();
    kernel_trace_on = false;
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(err, "[k-1] fs: OpenArchive id=9 -> " + std::to_string(a.value) + " root=" + save +
                       "/sdmc//x\\x0a[k0] ExitThread\\x1b\n");
}

TEST_F(Fs, TheThirtySecondArchiveIsRefused) {
    // The limit counts row 0, which is not handed out, so one archive fewer than the limit can be
    // open. The loop fills those rows and also checks that they come in order.
    for (u32 row = 1; row < u32(fs_archive_limit); row++) {
        Opened a = open_archive(fs_archive_romfs);
        ASSERT_EQ(a.result, 0u);
        ASSERT_EQ(a.value, row);
    }
    // A kind of archive that opens well in other tests, so the refusal comes from the full table
    // and not from the id.
    Opened full = open_archive(fs_archive_savedata);
    EXPECT_EQ(full.result, fs_result_not_supported);
    EXPECT_EQ(full.value, 0u);
}

TEST_F(Fs, OpenFileNeedsTheCreateFlagForAMissingFileAndAValidRow) {
    u32 row = open_archive(fs_archive_savedata).value;
    // Flags are bits: 1 is read, 2 is write and 4 is create. 3 may therefore open a file but not
    // make it, while 7 makes it when it is missing.
    Opened missing = open_ascii(row, "/game.sav", 3);
    EXPECT_EQ(missing.result, fs_result_not_found);
    EXPECT_EQ(missing.value, 0u);
    EXPECT_FALSE(stdfs::exists(save + "/savedata/game.sav"));
    // An open that creates nothing must not enter the guard, or save sync would take it for a
    // change.
    EXPECT_EQ(g_guard_writes, 0);

    Opened made = open_ascii(row, "/game.sav", 7);
    EXPECT_EQ(made.result, 0u);
    EXPECT_TRUE(stdfs::is_regular_file(save + "/savedata/game.sav"));
    EXPECT_EQ(stdfs::file_size(save + "/savedata/game.sav"), 0u);
    EXPECT_EQ(g_guard_writes, 1);  // the creation of a save file is a save write
    KernelObject* session = kernel_handle_object(made.value);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->kind, u32(kernel_kind_session));
    // The session gets the file entry directly. The lookup by service name must not find it, as a
    // file session comes from opening a file and not from connecting to a service.
    EXPECT_EQ(session->service, fs_find_entry("fs:file"));
    EXPECT_EQ(svc_find_service("fs:file"), nullptr);

    EXPECT_EQ(open_ascii(row, "/game.sav", 1).result, 0u);
    EXPECT_EQ(open_ascii(row, "/", 1).result, fs_result_not_found);  // a folder is no file
    // Three ways for a row to be invalid: 0 is never used, 9 is inside the table but free, and 40
    // is past its end, where an unchecked index would read other memory.
    EXPECT_EQ(open_ascii(0, "/game.sav", 1).result, fs_result_archive_not_found);
    EXPECT_EQ(open_ascii(9, "/game.sav", 1).result, fs_result_archive_not_found);
    EXPECT_EQ(open_ascii(40, "/game.sav", 1).result, fs_result_archive_not_found);
    EXPECT_EQ(g_guard_unbalanced, 0);
    EXPECT_EQ(g_guard_depth, 0);
}

TEST_F(Fs, ASaveFileIsWrittenReadResizedAndClosedInsideTheSaveGuard) {
    u32 row = open_archive(fs_archive_savedata).value;
    u32 file = open_ascii(row, "/slot.bin", 7).value;
    // Creating the file was already a guarded write, so the counts below are taken relative to
    // this point.
    int guarded = g_guard_writes;
    // Writing 5 bytes at offset 3 of an empty file leaves a gap of 3 zero bytes, so the file is 3
    // + 5 = 8 bytes long.
    Transfer w = write(file, 3, "hello");
    EXPECT_EQ(w.result, 0u);
    EXPECT_EQ(w.count, 5u);
    EXPECT_EQ(w.descriptor, 5u << 4 | 0xA);
    EXPECT_EQ(g_guard_writes, guarded + 1);
    EXPECT_EQ(contents(save + "/savedata/slot.bin"), std::string("\0\0\0hello", 8));  // flushed at once
    EXPECT_EQ(get_size(file), 8u);

    u32 buffer = room(16);
    // Taken after room() has written its zeros, so that the check below can only be met by the
    // Read itself.
    u32 before = guest_mem_generation();
    // Asks for 16 bytes at offset 2 of an 8-byte file and gets 8 - 2 = 6. The descriptor still
    // tells the 16 of the request, unlike a RomFS read, whose descriptor tells the bytes written.
    Transfer r = read(file, 2, 16, buffer);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.count, 6u);
    EXPECT_EQ(r.descriptor, 16u << 4 | 0xC);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at(buffer, 6)), 6), std::string("\0hello", 6));
    // The service writes guest memory from the host side, so it has to report the range it wrote.
    // Without that, whoever tracks writes by generation would keep old contents.
    EXPECT_EQ(guest_mem_written_since(buffer, buffer + 6, before), 1);

    // A second session on the same file sees the same bytes.
    u32* c = on(file, {0x080C0000});
    EXPECT_EQ(c[0], 0x080C0042u);
    EXPECT_EQ(c[1], 0u);
    // The new session's handle, in word 3 as with OpenFile. It must be a handle of its own, as
    // both sessions are used and closed separately.
    u32 link = c[3];
    EXPECT_NE(link, file);
    EXPECT_EQ(get_size(link), 8u);

    // SetSize takes 64 bits, low word first. The cut from 8 to 2 bytes is one more guarded write
    // and shows in the host file before any close.
    c = on(file, {0x08050080, 2, 0});
    EXPECT_EQ(c[0], 0x08050040u);
    EXPECT_EQ(c[1], 0u);
    EXPECT_EQ(g_guard_writes, guarded + 2);
    EXPECT_EQ(contents(save + "/savedata/slot.bin"), std::string("\0\0", 2));
    EXPECT_EQ(simple(file, 0x08090000), 0u);

    testing::internal::CaptureStderr();
    // Close reports the bytes this session wrote, 5, and not the file's size, which is 2 by now.
    // The count belongs to the session, so closing the link reports nothing.
    c = on(file, {0x08080000});
    EXPECT_EQ(c[0], 0x08080040u);
    EXPECT_EQ(c[1], 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "save: the game wrote /slot.bin (5 bytes)\n");
    testing::internal::CaptureStderr();
    simple(link, 0x08080000);  // wrote nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Files of the SD card are no save data.
    u32 sd = open_archive(fs_archive_sdmc).value;
    // Taken again before the SD card's file is created, so neither its creation nor the write to
    // it may enter the guard.
    guarded = g_guard_writes;
    u32 card = open_ascii(sd, "/notes.txt", 7).value;
    EXPECT_EQ(write(card, 0, "x").count, 1u);
    EXPECT_EQ(g_guard_writes, guarded);
    EXPECT_EQ(g_guard_depth, 0);
}

TEST_F(Fs, HostFailuresOfWritesReachTheGameAndAreLoggedOnce) {
    u32 row = open_archive(fs_archive_savedata).value;
    // Made by the host, because the test needs a file that exists before it is opened without the
    // create flag.
    std::ofstream(save + "/savedata/ro.bin") << "abc";
    u32 file = open_ascii(row, "/ro.bin", 1).value;  // opened for reading only
    testing::internal::CaptureStderr();
    Transfer w = write(file, 0, "zz");
    // The same failure a second time: the game must get the error again, but the log keeps its
    // single line.
    Transfer again = write(file, 0, "zz");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.result, fs_result_host_failure);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(again.result, fs_result_host_failure);
    EXPECT_EQ(log, "svc: fs: writing " + save + "/savedata/ro.bin failed: Bad file descriptor\n");
    EXPECT_EQ(contents(save + "/savedata/ro.bin"), "abc");

    // The file's place taken by a folder: it cannot be resized.
    u32 other = open_ascii(row, "/gone.bin", 7).value;
    // Removing the name while the session is open and putting a folder there makes the resize fail
    // on the host, whatever rights the test runs with.
    stdfs::remove(save + "/savedata/gone.bin");
    stdfs::create_directory(save + "/savedata/gone.bin");
    testing::internal::CaptureStderr();
    u32* c = on(other, {0x08050080, 10, 0});
    EXPECT_EQ(c[1], fs_result_host_failure);
    // Just the start of the message is compared, as the rest is the host's own text for the error.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("svc: fs: resizing " + save + "/savedata/gone.bin failed: "),
              std::string::npos);

    // A closed file writes nothing and says so.
    simple(file, 0x08080000);
    // Close leaves the handle in place, so a later write still reaches the service and has to be
    // refused there.
    EXPECT_EQ(write(file, 0, "q").result, fs_result_host_failure);
    // The failed writes and the failed resize must leave the guard as well, or the depth would
    // stay above 0.
    EXPECT_EQ(g_guard_depth, 0);
}

TEST_F(Fs, TheRomFSIsReadFromTheGameFileClampedToItsEndAndNeverWritten) {
    // A game file of 0x3000 bytes with the RomFS at 0x1000 and 0x1800 long. It ends at 0x2800, so
    // 0x800 bytes of the file lie behind it and a read that is not clamped would return them.
    const Bytes image = mkgame_pattern(0x3000, 7);
    GameFile* game = dump_open(mkgame_put(folder, "game.cci", image).c_str());
    ASSERT_NE(game, nullptr);
    fs_romfs_offset = 0x1000;
    fs_romfs_size = 0x1800;

    testing::internal::CaptureStderr();
    // First the open with no current game file: it must fail with a message and a result rather
    // than hand out a session.
    Opened none = {};
    {
        u8 path[12] = {};
        u32 address = put(path, sizeof path);
        u32 empty = put("", 1);
        // OpenFileDirectly opens the archive and the file in one request: 8 plain words (archive
        // id, both path types and sizes, flags) and two static buffers. The archive's path is the
        // empty one, in buffer 2 (0x802), and the file's path is 12 binary bytes in buffer 0.
        u32* c =
            user({0x08030204, 0, fs_archive_romfs, 1, 1, 2, 12, 1, 0, 1 << 14 | 0x802, empty, 12 << 14 | 2, address});
        none = {c[1], c[3]};
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "svc: fs: cannot open the RomFS in (no dump)\n");
    EXPECT_EQ(none.result, fs_result_not_found);

    dump_current = game;
    u8 path[12] = {};
    u32 address = put(path, sizeof path);
    u32 empty = put("", 1);
    u32* c = user({0x08030204, 0, fs_archive_romfs, 1, 1, 2, 12, 1, 0, 1 << 14 | 0x802, empty, 12 << 14 | 2, address});
    EXPECT_EQ(c[0], 0x08030042u);
    EXPECT_EQ(c[1], 0u);
    u32 romfs = c[3];
    // The command borrows a row just while it opens the file. If it kept the row, repeated direct
    // opens would fill the table, and the game has no archive handle to close it with.
    EXPECT_EQ(fs_archives[1].id, 0u);  // the row is given back at once
    EXPECT_EQ(get_size(romfs), 0x1800u);

    u32 buffer = room(16);
    // A filler that shows how far the read wrote: 10 bytes change and the byte at index 10 must
    // still be 0xEE.
    std::memset(at(buffer, 16), 0xEE, 16);
    u32 before = guest_mem_generation();
    // Starts 10 bytes before the end and asks for 16. The count is clamped to 10, and the
    // descriptor follows it: 10 << 4 | 0xC is 0xAC. In the game file the bytes come from 0x1000 +
    // 0x17F6 = 0x27F6.
    Transfer r = read(romfs, 0x1800 - 10, 16, buffer);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.count, 10u);
    EXPECT_EQ(r.descriptor, 10u << 4 | 0xC);
    EXPECT_EQ(std::memcmp(at(buffer, 10), image.data() + 0x1000 + 0x1800 - 10, 10), 0);
    EXPECT_EQ(at(buffer, 16)[10], 0xEE);
    EXPECT_EQ(guest_mem_written_since(buffer, buffer + 10, before), 1);
    ASSERT_EQ(g_noted_reads.size(), 1u);
    // The reader is told the offset within the RomFS, not within the game file, and the clamped
    // length of 10 instead of the 16 asked for.
    EXPECT_EQ(g_noted_reads[0], (std::pair<u64, u64>(0x1800 - 10, 10)));

    // A start past the end is no error: the game gets success with 0 bytes. A clamp written as
    // size minus offset has to handle this case first, or the unsigned difference would wrap.
    Transfer past = read(romfs, 0x2000, 16, buffer);
    EXPECT_EQ(past.result, 0u);
    EXPECT_EQ(past.count, 0u);

    Transfer w = write(romfs, 0, "no");
    EXPECT_EQ(w.result, fs_result_not_supported);
    EXPECT_EQ(w.count, 0u);
    // The whole game file is compared, so a write that was refused in its reply but still reached
    // the file would show.
    EXPECT_EQ(Fs::contents(folder + "/game.cci"), std::string(image.begin(), image.end()));

    // A buffer that runs off the end of guest memory is refused whole.
    Transfer off = read(romfs, 0, 0x100, 0xFFFFFFF0);
    EXPECT_EQ(off.result, kernel_result_invalid_address);
    EXPECT_EQ(off.count, 0u);
    // The global is cleared before the close, so no later read can go through a closed game file.
    dump_current = nullptr;
    dump_close(game);
}

TEST_F(Fs, FormatSaveDataKeepsFoldersAndDotFilesAndWritesTheMarkerThatTheListingShows) {
    // GetFormatInfo before any format: the reply is one result word, so its header counts 1 and
    // not the 5 words of a successful reply.
    u32* c = user({0x08450040, fs_archive_savedata});
    EXPECT_EQ(c[0], 0x08450040u);
    EXPECT_EQ(c[1], fs_result_no_format);

    u32 row = open_archive(fs_archive_savedata).value;
    // One file of each kind the format treats differently: a plain file, a dot file and a folder.
    // Only the plain one may go.
    std::ofstream(save + "/savedata/old.sav") << "old";
    std::ofstream(save + "/savedata/.hidden") << "h";
    stdfs::create_directory(save + "/savedata/sub");
    int guarded = g_guard_writes;
    testing::internal::CaptureStderr();
    // The words after the path's type and size are 10 blocks, 2 folders and 3 files, and the last
    // one is the flag that the marker keeps as its fourth word.
    c = user({0x084C0242, fs_archive_savedata, 0, 0, 10, 2, 3, 0, 0, 1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "svc: fs: save data formatted (10 blocks, 2 folders, 3 files)\n");
    EXPECT_EQ(c[0], 0x084C0040u);
    EXPECT_EQ(c[1], 0u);
    // Deleting the old file and writing the marker happen in a single guard, so save sync does not
    // see a half-formatted folder as a finished write.
    EXPECT_EQ(g_guard_writes, guarded + 1);
    EXPECT_FALSE(stdfs::exists(save + "/savedata/old.sav"));
    EXPECT_TRUE(stdfs::exists(save + "/savedata/.hidden"));
    EXPECT_TRUE(stdfs::is_directory(save + "/savedata/sub"));
    // The marker is four 32-bit words: the size in bytes (10 blocks of 512 are 5120), the folders,
    // the files and the flag. GetFormatInfo returns these four after its result, so the layout has
    // to match.
    const u32 marker[4] = {10 * 512, 2, 3, 1};
    EXPECT_EQ(contents(save + "/savedata/.format"), std::string(reinterpret_cast<const char*>(marker), 16));

    c = user({0x08450040, fs_archive_savedata});
    EXPECT_EQ(c[0], 0x08450140u);
    EXPECT_EQ(c[1], 0u);
    EXPECT_EQ(c[2], 5120u);
    EXPECT_EQ(c[3], 2u);
    EXPECT_EQ(c[4], 3u);
    EXPECT_EQ(c[5], 1u);

    Opened dir = open_directory(row, "/");
    ASSERT_EQ(dir.result, 0u);
    std::set<std::string> names;
    // The listing shows dot files too, the marker among them, with its real size of 16 bytes.
    for (const Entry& e : list(dir.value)) {
        names.insert(u8s(e.name));
        if (e.name == u".format") {
            EXPECT_EQ(e.size, 16u);
            EXPECT_EQ(e.folder, 0u);
        }
        if (e.name == u"sub") {
            EXPECT_EQ(e.folder, 1u);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{".format", ".hidden", "sub"}));
    EXPECT_EQ(on(dir.value, {0x08020000})[0], 0x08020040u);
    // list() expects a success result, so reading a closed folder has to answer with 0 entries and
    // not with an error.
    EXPECT_TRUE(list(dir.value).empty());  // closed

    testing::internal::CaptureStderr();
    // Formatting is for save data alone. The SD card's archive is refused and the refusal is
    // logged with its id.
    c = user({0x084C0242, fs_archive_sdmc});
    EXPECT_EQ(c[1], fs_result_not_supported);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "svc: fs: FormatSaveData of archive 0x9 not supported\n");
}

TEST_F(Fs, FilesAndFoldersAreMadeAndRemovedAsTheGameAsks) {
    u32 row = open_archive(fs_archive_savedata).value;
    // CreateFile makes the file at its full size at once, and a second creation of the same name
    // is refused instead of emptying it.
    EXPECT_EQ(create_file(row, "/made.bin", 300), 0u);
    EXPECT_EQ(stdfs::file_size(save + "/savedata/made.bin"), 300u);
    EXPECT_EQ(create_file(row, "/made.bin"), fs_result_exists);
    // A missing parent folder gives the same code as a bad row, not the "not found" that the other
    // path commands use.
    EXPECT_EQ(create_file(row, "/none/made.bin"), fs_result_archive_not_found);
    EXPECT_EQ(create_file(0, "/x.bin"), fs_result_archive_not_found);

    EXPECT_EQ(create_directory(row, "/dir"), 0u);
    // Creating a folder that exists is a success, unlike creating a file that exists. A file of
    // that name in the way is still a failure.
    EXPECT_EQ(create_directory(row, "/dir"), 0u);  // there already
    EXPECT_EQ(create_directory(row, "/made.bin"), fs_result_not_found);
    EXPECT_EQ(create_file(row, "/dir/inner.bin"), 0u);
    // The folder must be emptied first: deleting is not recursive, so inner.bin has to survive
    // this call.
    EXPECT_EQ(delete_directory(row, "/dir"), fs_result_not_found);  // not empty
    EXPECT_EQ(delete_file(row, "/dir"), fs_result_not_found);       // a folder is no file
    EXPECT_EQ(delete_file(row, "/dir/inner.bin"), 0u);
    EXPECT_EQ(delete_file(row, "/dir/inner.bin"), fs_result_not_found);
    EXPECT_EQ(delete_directory(row, "/made.bin"), fs_result_not_found);  // a file is no folder
    EXPECT_EQ(delete_directory(row, "/dir"), 0u);
    EXPECT_FALSE(stdfs::exists(save + "/savedata/dir"));
    // A request with no path and row 0. It has to be answered with a result as well, under the
    // command's own reply header.
    u32* c = user({0x08060142, 0, 0});
    EXPECT_EQ(c[0], 0x08060040u);
    EXPECT_EQ(c[1], fs_result_not_found);
    EXPECT_EQ(g_guard_depth, 0);
    EXPECT_EQ(g_guard_unbalanced, 0);
}

TEST_F(Fs, PathsConvertFromEachTypeAndRefuseWhatWouldBeCut) {
    struct Case {
        u32 type;
        std::vector<u8> bytes;
        // 0 when the path converted whole, -1 when it was refused. The text is what the buffer
        // holds afterwards and is also compared for a refused path if one is given.
        int result;
        std::string text;
    };
    // Builds UTF-16 with the low byte first. With end set to false it leaves out the closing zero
    // unit, for paths whose size alone ends them.
    auto utf16 = [](std::u16string s, bool end = true) {
        std::vector<u8> b;
        if (end) s.push_back(0);
        for (char16_t c : s) {
            b.push_back(u8(c));
            b.push_back(u8(c >> 8));
        }
        return b;
    };
    // Takes a string and not a char pointer, so cases with NULs inside can be built with an
    // explicit length.
    auto ascii = [](const std::string& s) { return std::vector<u8>(s.begin(), s.end()); };
    // The limits follow from the output buffer. 511 characters fit with their NUL and 512 do not.
    // 170 characters of three bytes are 510 and fit, 171 are 513 and do not. Binary bytes take two
    // hex digits each, so 256 of them need 512. A path that would be cut is refused, because the
    // shortened name could be another file's.
    const std::vector<Case> cases = {
        {3, ascii(std::string("/save.bin\0", 10)), 0, "/save.bin"},
        {3, ascii(std::string("/a\0\0\0", 5)), 0, "/a"},    // padding after the end
        {3, ascii(std::string("/a\0/../x", 8)), -1, "/a"},  // a NUL inside
        {3, ascii("/no-end"), 0, "/no-end"},
        {3, ascii(std::string(511, 'a')), 0, std::string(511, 'a')},
        {3, ascii(std::string(512, 'a')), -1, std::string(511, 'a')},
        {4, utf16(u"/\u00e9\u65e5"), 0, "/\xc3\xa9\xe6\x97\xa5"},  // above U+07FF: three bytes
        {4, utf16(u"/\U0001F600"), 0, "/\xf0\x9f\x98\x80"},        // a pair: one character
        {4, utf16(u"/\xD800x"), 0, "/\xed\xa0\x80x"},              // alone: as it is
        {4, utf16(u"/x", false), 0, "/x"},
        {4, utf16(std::u16string(170, u'\u65e5')), 0,
         std::string() +
             [] {
                 std::string s;
                 for (int i = 0; i < 170; i++) s += "\xe6\x97\xa5";
                 return s;
             }()},
        {4, utf16(std::u16string(171, u'\u65e5')), -1, ""},
        {2, {0x01, 0xAB, 0x00}, 0, "01ab00"},
        {2, std::vector<u8>(256, 1), -1, ""},
        {1, ascii("/x"), 0, ""},
        {5, ascii("/x"), 0, ""},
    };
    for (const Case& c : cases) {
        u32 address = put(c.bytes.data(), c.bytes.size());
        char out[fs_path_utf8_bytes];
        EXPECT_EQ(fs_path_to_utf8(c.type, u32(c.bytes.size()), address, out), c.result) << c.type << " " << c.text;
        // A refused path with no expected text is not compared, as its buffer contents are not
        // part of the rule.
        if (!c.text.empty() || c.result == 0) {
            EXPECT_EQ(std::string(out), c.text) << c.type;
        }
        // Refused or not, the output must be a terminated string inside its buffer, so a caller
        // may print it.
        EXPECT_LT(std::strlen(out), fs_path_utf8_bytes);
    }
    char out[fs_path_utf8_bytes];
    // 0xFFFFFFF0 + 0x20 passes the end of the 32-bit space. The path must be refused before a byte
    // of it is read.
    EXPECT_EQ(fs_path_to_utf8(3, 0x20, 0xFFFFFFF0, out), -1);  // past the end of guest memory
}

TEST_F(Fs, NamesWithCharactersBeyondAsciiAreListedAsUtf16AndOpenAgainAsListed) {
    u32 row = open_archive(fs_archive_savedata).value;
    const std::vector<std::pair<std::string, std::u16string>> names = {
        {"caf\xc3\xa9.sav", u"caf\u00e9.sav"},
        {"\xe6\x97\xa5\xe6\x9c\xac.txt", u"\u65e5\u672c.txt"},
        {"\xf0\x9f\x98\x80.dat", u"\U0001F600.dat"},
        {"bad\xff.bin", u"bad\uFFFD.bin"},  // not UTF-8: the replacement character
    };
    // Each file contains its own host name, so its size and read count equal that name's length in
    // bytes. This ties a listed entry to the right file.
    for (auto& [host, _] : names) std::ofstream(save + "/savedata/" + host) << host;
    // An empty path opens the archive's own folder, the same as "/".
    Opened dir = open_directory(row, "");
    ASSERT_EQ(dir.result, 0u);
    std::vector<Entry> listed = list(dir.value);
    ASSERT_EQ(listed.size(), names.size());
    for (auto& [host, wide] : names) {
        bool found = false;
        for (const Entry& e : listed) {
            if (e.name != wide) continue;
            found = true;
            EXPECT_EQ(e.size, host.size());
            // The listed name has the replacement character where the byte 0xFF was, and
            // converting it back gives other bytes than the host's name has.
            if (host.find('\xff') != std::string::npos) continue;  // cannot name the host file again
            // The slash as a UTF-16 unit. The listed units follow unchanged and then a zero unit,
            // which is how a game would open a name it got from a listing.
            std::vector<u8> path = {'/', 0};
            for (char16_t u : e.name) {
                path.push_back(u8(u));
                path.push_back(u8(u >> 8));
            }
            path.push_back(0);
            path.push_back(0);
            Opened again = open_file(row, 4, put(path.data(), path.size()), u32(path.size()), 1);
            EXPECT_EQ(again.result, 0u) << host;
            u32 buffer = room(64);
            EXPECT_EQ(read(again.value, 0, 64, buffer).count, host.size()) << host;
        }
        EXPECT_TRUE(found) << host;
    }
}

// Paths that try to leave their archive: none of them may create, read,
// remove or list anything outside it.
TEST_F(Fs, HostilePathsNeverLeaveTheirArchive) {
    u32 row = open_archive(fs_archive_savedata).value;
    const std::string archive = save + "/savedata";
    stdfs::create_symlink(outside, archive + "/away");                      // a folder link out
    stdfs::create_symlink(outside + "/secret.txt", archive + "/peek.txt");  // a file link out
    // The target is missing, so a check that just resolves existing files would pass it, and an
    // open with the create flag would then make the file outside.
    stdfs::create_symlink(outside + "/new.txt", archive + "/dangling");     // to a file not there yet
    stdfs::create_directory(archive + "/inside");
    stdfs::create_symlink(archive + "/inside", archive + "/fine");       // a link that stays inside
    // Computed rather than written out, so the case stays a true way to the outside folder if the
    // fixture's layout changes.
    const std::string rel = stdfs::relative(outside, archive).string();  // "../../outside"
    const std::string abs = outside;
    const std::vector<std::string> hostile = {
        "/../outside/secret.txt",
        "/" + rel + "/secret.txt",
        "/inside/../../x",
        "..",
        "/..",
        "\\..\\..\\outside\\made",
        "/inside\\..\\..\\..\\outside\\made",
        "C:/outside/made",
        "/C:made",
        "/a:stream",
        "//server/share/made",
        "\\\\server\\share\\made",
        "/away/secret.txt",
        "/away/made",
        "/away",
        "/peek.txt",
        "/dangling",
        "/dangling/made",
        std::string("/made\0/../../outside/x", 22),
        "/" + std::string(1700, 'a'),
        "/" + std::string(300, 'b') + "/" + std::string(300, 'c'),
    };
    // Opening an archive creates its folder. These are made in advance so that the comparison of
    // the whole tree at the end finds no new names.
    stdfs::create_directories(save + "/sdmc");
    stdfs::create_directories(save + "/extdata");
    const std::set<std::string> before = tree(folder);
    testing::internal::CaptureStderr();
    for (const std::string& p : hostile) {
        // The extra byte is the string's own NUL, so a path with a NUL in the middle is sent with
        // everything behind it.
        u32 address = put(p.data(), p.size() + 1);
        const u32 size = u32(p.size() + 1);
        // Flags 7 and then 1: the first could create a file and the second could only read one,
        // and both must be refused. The result code follows the command, so CreateFile and
        // OpenArchive answer "archive not found" and the others "not found".
        EXPECT_EQ(open_file(row, 3, address, size, 7).result, fs_result_not_found) << p;
        EXPECT_EQ(open_file(row, 3, address, size, 1).result, fs_result_not_found) << p;
        EXPECT_EQ(create_file(row, p), fs_result_archive_not_found) << p;
        EXPECT_EQ(create_directory(row, p), fs_result_not_found) << p;
        EXPECT_EQ(delete_file(row, p), fs_result_not_found) << p;
        EXPECT_EQ(delete_directory(row, p), fs_result_not_found) << p;
        EXPECT_EQ(open_directory(row, p).result, fs_result_not_found) << p;
        // The same path as the game's UTF-16.
        std::vector<u8> wide;
        // Each byte becomes one 16-bit unit, which is right for these paths as they are all ASCII.
        // The path then takes the UTF-16 conversion, and the containment check must hold behind it
        // too.
        for (char ch : p) {
            wide.push_back(u8(ch));
            wide.push_back(0);
        }
        wide.push_back(0);
        wide.push_back(0);
        EXPECT_EQ(open_file(row, 4, put(wide.data(), wide.size()), u32(wide.size()), 7).result, fs_result_not_found)
            << p;
        // And as an archive path of the folder archives (the links are the
        // save data's: elsewhere those names are new folders inside).
        const bool through_link = p.rfind("/away", 0) == 0 || p.rfind("/peek", 0) == 0 || p.rfind("/dangling", 0) == 0;
        for (u32 id : {fs_archive_savedata, fs_archive_sdmc, fs_archive_extdata}) {
            // In the other two archives no link has these names, so opening them would create an
            // ordinary folder inside the archive and succeed.
            if (through_link && id != fs_archive_savedata) continue;
            Opened a = open_archive(id, 3, address, size);
            EXPECT_EQ(a.result, fs_result_archive_not_found) << p;
            EXPECT_EQ(a.value, 0u);
        }
    }
    // The path commands on an archive that has no folder of its own.
    u32 romfs = open_archive(fs_archive_romfs).value;
    // A RomFS archive has no host root. With nothing in front, an absolute host path would name
    // the host's file itself, so the commands have to refuse such a row and not merely join the
    // strings.
    EXPECT_EQ(create_directory(romfs, abs + "/made"), fs_result_not_found);
    EXPECT_EQ(create_file(romfs, abs + "/made"), fs_result_archive_not_found);
    EXPECT_EQ(delete_file(romfs, abs + "/secret.txt"), fs_result_not_found);
    EXPECT_EQ(open_directory(romfs, abs).result, fs_result_not_found);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("refused: it would leave its archive"), std::string::npos);
    // The refusals are logged up to a limit and then silenced with this note, so a game that
    // repeats them does not flood the log.
    EXPECT_NE(log.find("(no more of these)"), std::string::npos);

    EXPECT_EQ(tree(folder), before);
    // The tree holds names alone, so the content is checked here to catch an overwritten file.
    EXPECT_EQ(contents(outside + "/secret.txt"), "keep");

    // What stays inside still works, a link that stays inside included.
    EXPECT_EQ(open_ascii(row, "/fine/ok.bin", 7).result, 0u);
    EXPECT_TRUE(stdfs::exists(archive + "/inside/ok.bin"));
    // The path would end at the file just made, but ".." is refused by its presence and not by
    // where it leads.
    EXPECT_EQ(open_ascii(row, "inside/../fine/ok.bin", 1).result, fs_result_not_found);  // ".." even when harmless
    EXPECT_EQ(open_ascii(row, "no-slash.bin", 7).result, 0u);
    EXPECT_TRUE(stdfs::exists(archive + "/no-slash.bin"));

    // A listing shows the links by name but nothing of what lies outside.
    Opened dir = open_directory(row, "/");
    ASSERT_EQ(dir.result, 0u);
    for (const Entry& e : list(dir.value)) {
        // The two links lead outside, so a folder flag or a size here would tell something about
        // their targets. The link "fine" stays inside and is listed as the folder it points to.
        if (e.name == u"away" || e.name == u"peek.txt") {
            EXPECT_EQ(e.folder, 0u);
            EXPECT_EQ(e.size, 0u);
        }
        if (e.name == u"fine") {
            EXPECT_EQ(e.folder, 1u);
        }
    }
}

// A "\\" is a separator to the folder maker, so the containment check must
// see it as one too: a link that the path passes through then counts.
TEST_F(Fs, ABackslashSeparatesFoldersForTheContainmentCheckAsForTheFolderMaker) {
    stdfs::create_directories(save + "/sdmc");
    // The link is in both archives, because the path goes through two ways into the service: as an
    // archive's own path and as a file path in an open archive.
    stdfs::create_symlink(outside, save + "/sdmc/away");
    u32 row = open_archive(fs_archive_savedata).value;
    stdfs::create_symlink(outside, save + "/savedata/away");
    const std::set<std::string> before = tree(folder);
    testing::internal::CaptureStderr();
    // On the host a backslash can be part of a name. A check that took "away\made" for one name
    // would see no link in it, while the folder maker would split it and go through the link.
    const std::string path = "/away\\made";
    Opened a = open_archive(fs_archive_sdmc, 3, put(path.c_str(), path.size() + 1), u32(path.size() + 1));
    EXPECT_EQ(a.result, fs_result_archive_not_found);
    EXPECT_EQ(open_ascii(row, path, 7).result, fs_result_not_found);
    EXPECT_EQ(create_file(row, path), fs_result_archive_not_found);
    EXPECT_EQ(create_directory(row, path), fs_result_not_found);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(stdfs::exists(outside + "/made"));
    EXPECT_EQ(tree(folder), before);

    // Inside the archive a "\\" is the same separator: the folder and the
    // file are where the game's other paths find them.
    EXPECT_EQ(create_directory(row, "/inside"), 0u);
    EXPECT_EQ(open_ascii(row, "/inside\\file.bin", 7).result, 0u);
    EXPECT_TRUE(stdfs::exists(save + "/savedata/inside/file.bin"));
    EXPECT_EQ(open_ascii(row, "/inside/file.bin", 1).result, 0u);
    // Both parts are created as folders, so the archive's root is a/b and the next file must land
    // there, not in a folder called "a\b".
    const std::string nested = "/a\\b";
    Opened sdmc = open_archive(fs_archive_sdmc, 3, put(nested.c_str(), nested.size() + 1), u32(nested.size() + 1));
    EXPECT_EQ(sdmc.result, 0u);
    EXPECT_TRUE(stdfs::is_directory(save + "/sdmc/a/b"));
    EXPECT_EQ(create_file(sdmc.value, "/c.bin"), 0u);
    EXPECT_TRUE(stdfs::exists(save + "/sdmc/a/b/c.bin"));
}

// Random paths made of the pieces hostile paths are made of: whatever the
// service does with them, nothing outside the archive changes.
TEST_F(Fs, RandomPathsStayInsideTheArchive) {
    u32 row = open_archive(fs_archive_sdmc).value;
    stdfs::create_symlink(outside, save + "/sdmc/away");
    // Just the outside folder is compared, as the commands are free to create and delete names
    // inside the archive.
    const std::set<std::string> before = tree(outside);
    const char* pieces[] = {"/", "\\", "..", ".", "a", "away", "away/", ":", "C:", "\xc3\xa9", "\0", "b.bin", "//"};
    // A fixed seed: the same 1500 rounds run each time, so a failure can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 1500; round++) {
        std::string p;
        int n = 1 + int(rng() % 8);
        for (int i = 0; i < n; i++) {
            const char* piece = pieces[rng() % std::size(pieces)];
            // The piece "\0" looks like an empty string through a char pointer. It is turned into
            // one NUL byte here, or it would add nothing to the path.
            p += *piece ? std::string(piece) : std::string(1, '\0');
        }
        u32 address = put(p.data(), p.size() + 1);
        const u32 size = u32(p.size() + 1);
        // The results are ignored, since a random path may be valid or not. What counts is the
        // state of the outside folder after the loop.
        switch (rng() % 5) {
        case 0: open_file(row, 3, address, size, 7); break;
        case 1: create_file(row, p, rng() % 64); break;
        case 2: create_directory(row, p); break;
        case 3: delete_file(row, p); break;
        default: delete_directory(row, p);
        }
    }
    EXPECT_EQ(tree(outside), before);
    EXPECT_EQ(contents(outside + "/secret.txt"), "keep");
}

TEST_F(Fs, SystemTitleArchivesOpenTheSystemDataFiles) {
    // The system data is looked up relative to the working directory, so the test moves into its
    // own folder and goes back at the end. Tests that run later in this process would otherwise
    // start in the wrong place.
    const stdfs::path was = stdfs::current_path();
    stdfs::current_path(folder);
    stdfs::create_directories("user/sysdata");
    std::ofstream("user/sysdata/mii.app.romfs") << "mii data";
    // A title's archive path is 16 binary bytes, with the 64-bit id in the first 8, low byte
    // first, and zeros behind. A smaller size sends a shortened path.
    auto title = [&](u64 id, u32 size = 16) {
        u8 path[16] = {};
        std::memcpy(path, &id, 8);
        return std::pair<u32, u32>(put(path, size), size);
    };
    auto [mii, mii_size] = title(0x0004009B00010202);
    u32 file_path = put("/", 2);
    u32* c = user({0x08030204, 0, fs_archive_system_title, 2, mii_size, 3, 2, 1, 0, mii_size << 14 | 0x802, mii,
                   2 << 14 | 2, file_path});
    EXPECT_EQ(c[1], 0u);
    u32 file = c[3];
    u32 buffer = room(16);
    // 16 bytes are asked for and the file has 8, so the count shows that the whole file was read.
    EXPECT_EQ(read(file, 0, 16, buffer).count, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at(buffer, 8)), 8), "mii data");
    // System data is opened for reading, so a write fails on the host side as it does for a
    // read-only save file.
    EXPECT_EQ(write(file, 0, "x").result, fs_result_host_failure);

    testing::internal::CaptureStderr();
    // A well-formed path for a title whose data is not in the folder, which gives "archive not
    // found". A path of the wrong size or type gives "not supported" instead.
    auto [words, words_size] = title(0x000400DB00010302);
    EXPECT_EQ(open_archive(fs_archive_system_title, 2, words, words_size).result, fs_result_archive_not_found);
    // The first 7 bytes of the id in memory order are 02 02 01 00 9b 00 04, which is the hex path
    // in the log below.
    auto [shortened, short_size] = title(0x0004009B00010202, 7);
    EXPECT_EQ(open_archive(fs_archive_system_title, 2, shortened, short_size).result, fs_result_not_supported);
    EXPECT_EQ(open_archive(fs_archive_system_title, 3, put("/x", 3), 3).result, fs_result_not_supported);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "svc: fs: system title 000400db00010302 not available\n"
              "svc: fs: archive id 0x2345678a (path 020201009b0004) not supported\n"
              "svc: fs: archive id 0x2345678a (path /x) not supported\n");
    // Neither the direct open nor the three refused ones may leave a row taken.
    for (int row = 1; row < fs_archive_limit; row++) EXPECT_EQ(fs_archives[row].id, 0u);
    stdfs::current_path(was);
}

TEST_F(Fs, TheSmallCommandsAndTheUnhandledOnes) {
    // The request's words and the first words of the reply. Words behind the listed ones are not
    // compared.
    struct Case {
        std::vector<u32> request;
        std::vector<u32> reply;
    } cases[] = {
        {{0x08010002, 0x20}, {0x08010040, 0}},
        {{0x080D0000}, {0x080D0040, 0}},
        {{0x08120000}, {0x081200C0, 0, 0x10000000, 0}},
        {{0x08170000}, {0x08170080, 0, 0}},
        {{0x08180000}, {0x08180080, 0, 0}},
        {{0x08390000}, {0x08390040, 0}},
        {{0x083F0040, 4}, {0x083F0040, 0}},
        {{0x08620040, 7}, {0x08620040, 0}},
        {{0x08630000}, {0x08630080, 0, 7}},
        {{0x08450040, fs_archive_sdmc}, {0x08450040, fs_result_no_format}},
    };
    for (const Case& c : cases) {
        u32* words = cmd();
        // Filled with 0xAB instead of zeros, so a 0 in the reply can only be one the handler
        // wrote.
        std::memset(words, 0xAB, 256);
        std::copy(c.request.begin(), c.request.end(), words);
        fs_user_handler(nullptr, words, nullptr);
        for (size_t i = 0; i < c.reply.size(); i++)
            EXPECT_EQ(words[i], c.reply[i]) << std::hex << c.request[0] << " " << i;
    }
    EXPECT_EQ(fs_priority, 7u);
    // Makes the save data folder although this test has opened no archive yet, and fs_save_dir()
    // must then name that folder.
    user({0x080F0000});
    EXPECT_TRUE(stdfs::is_directory(save + "/savedata"));
    EXPECT_STREQ(fs_save_dir(), (save + "/savedata").c_str());

    // Each unhandled request is answered every time and logged once for its
    // header word and session kind, as every service's are.
    testing::internal::CaptureStderr();
    u32 row = open_archive(fs_archive_savedata).value;
    u32 file = open_ascii(row, "/f", 7).value;
    u32 dir = open_directory(row, "/").value;
    // The second round gets the same replies but adds nothing to the log, whose expected text has
    // one line for each header and session kind.
    for (int i = 0; i < 2; i++) {
        u32* reply = user({0x08AA0042, 1});
        // The reply keeps the command id and counts one word, the result: 0x08AA0042 is answered
        // with 0x08AA0040 and 0.
        EXPECT_EQ(reply[0], 0x08AA0040u);
        EXPECT_EQ(reply[1], 0u);
        EXPECT_EQ(on(file, {0x08010000})[0], 0x08010040u);
        EXPECT_EQ(on(dir, {0x08050000})[0], 0x08050040u);
    }
    EXPECT_EQ(user({0x08AA0000})[0], 0x08AA0040u);     // the same id with other counts
    // The same header was unhandled on a file session and is Read on a folder. A service that
    // remembered unhandled headers without the session's kind would mix the two up.
    EXPECT_EQ(on(dir, {0x08010000})[0], 0x08010082u);  // a folder's Read is no file's command
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "svc: unhandled fs:USER command 08aa0042 (replying success)\n"
              "svc: unhandled fs file command 08010000 (replying success)\n"
              "svc: unhandled fs directory command 08050000 (replying success)\n"
              "svc: unhandled fs:USER command 08aa0000 (replying success)\n");
}

// ---- The quick save's FS section and the session records

namespace {

// Owns the bytes a save function appended and frees them at the end of its scope. A copy would
// free them twice, so sections are passed by reference or pointer.
struct Section {
    StateBuffer buffer;
    ~Section() { std::free(buffer.data); }
    // A new reader at position 0 with no damage noted. It borrows the bytes, so the section must
    // outlive it, and each call allows another load of the same section.
    StateReader reader() const { return StateReader{buffer.data, buffer.size, 0, 0}; }
};

void load_table(const Section& section, StateReader* in) {
    *in = section.reader();
    // The reader is left to the caller, who checks how far the load went and whether it noted
    // damage.
    fs_state_load(in);
}

}  // namespace

TEST_F(Fs, TheFsSectionHoldsTheWholeTableAndLoadsItBack) {
    open_archive(fs_archive_savedata);
    open_archive(fs_archive_romfs);
    open_archive(fs_archive_sdmc, 3, put("/sub", 5), 5);
    const u8 binary[] = {1, 2, 3, 4, 5, 6, 7, 8};
    open_archive(fs_archive_extdata, 2, put(binary, 8), 8);
    // A free row between used ones: loading must keep the rows at their numbers, since the game
    // holds these as handles, and not close the gap.
    user({0x080E0080, 2, 0});  // a freed row in the middle
    FsArchiveSlot saved[fs_archive_limit];
    std::memcpy(saved, fs_archives, sizeof saved);

    Section section;
    fs_state_save(&section.buffer);
    EXPECT_EQ(section.buffer.size, fs_state_bytes);
    u32 id;
    // A row is a 32-bit id followed by a root of fixed size, so row 1 starts at 4 + fs_root_bytes,
    // right behind the unused row 0.
    std::memcpy(&id, section.buffer.data + 4 + fs_root_bytes, 4);
    EXPECT_EQ(id, fs_archive_savedata);  // row 1 after row 0

    // Fills the table with a value that no row has, so a byte the load fails to write shows in the
    // comparison, in free rows too.
    std::memset(fs_archives, 0x5A, sizeof fs_archives);
    StateReader in;
    load_table(section, &in);
    EXPECT_EQ(in.damaged, 0);
    EXPECT_EQ(in.position, fs_state_bytes);
    EXPECT_EQ(std::memcmp(fs_archives, saved, sizeof saved), 0);
    // Row 2 was free when the table was saved, and it is still the lowest free row after the load.
    EXPECT_EQ(open_archive(fs_archive_romfs).value, 2u);
}

TEST_F(Fs, AStoredRowThatThisRunWouldNotHaveMadeIsLeftFreeAndTheSectionDamaged) {
    // Just row 1 is used, so the cases can put their bad row in row 3 and check that the good one
    // survives.
    open_archive(fs_archive_savedata);
    stdfs::create_symlink(outside, save + "/savedata/away");
    Section good;
    fs_state_save(&good.buffer);
    struct Case {
        const char* what;
        u32 id;
        std::string root;
    };
    // A stored root must be one that this run would give that archive id. "sdmcx" starts with the
    // right text but is another folder, so a plain prefix check is not enough. The last case fills
    // the whole root field and leaves no NUL to end it.
    const std::vector<Case> cases = {
        {"a host folder", fs_archive_savedata, outside},
        {"a way up", fs_archive_savedata, save + "/savedata/../../outside"},
        {"a neighbour", fs_archive_sdmc, save + "/sdmcx"},
        {"another archive's folder", fs_archive_sdmc, save + "/savedata"},
        {"a link out", fs_archive_savedata, save + "/savedata/away"},
        {"a RomFS with a folder", fs_archive_romfs, outside},
        {"a system title's other file", fs_archive_system_title, outside + "/secret.txt"},
        {"an unknown archive", 0x77, save + "/savedata"},
        {"no end", fs_archive_savedata, save + "/savedata/" + std::string(fs_root_bytes, 'a')},
    };
    for (const Case& c : cases) {
        Section section;
        // Each case changes its own copy, so the good section stays usable for the checks after
        // the loop.
        state_buf_append(&section.buffer, good.buffer.data, good.buffer.size);
        u8* row3 = section.buffer.data + 3 * (4 + fs_root_bytes);
        std::memcpy(row3, &c.id, 4);
        // The field is cleared first, so a short root is followed by zeros. The copy is limited to
        // the field, or the long root would run into row 4.
        std::memset(row3 + 4, 0, fs_root_bytes);
        std::memcpy(row3 + 4, c.root.data(), std::min(c.root.size(), size_t(fs_root_bytes)));
        // The check a quick load makes first refuses it too.
        EXPECT_EQ(fs_state_check(section.reader()), -1) << c.what;
        StateReader in;
        load_table(section, &in);
        EXPECT_EQ(in.damaged, 1) << c.what;
        EXPECT_EQ(fs_archives[3].id, 0u) << c.what;
        EXPECT_EQ(fs_archives[3].root[0], 0) << c.what;
        EXPECT_EQ(fs_archives[1].id, fs_archive_savedata) << c.what;  // the sound rows stay
    }

    EXPECT_EQ(fs_state_check(good.reader()), 0);
    Section longer;
    state_buf_append(&longer.buffer, good.buffer.data, good.buffer.size);
    state_buf_append(&longer.buffer, "x", 1);
    // The table has a fixed size, so bytes behind it mean the section is not what was saved, even
    // though each row in it is fine.
    EXPECT_EQ(fs_state_check(longer.reader()), -1) << "a byte after the table";

    // The same state under another save folder points nowhere this run uses.
    plat::env_set("VXN_SAVE_DIR", (folder + "/other").c_str());
    // The roots are stored as full host paths and compared with the save folder set now, so a
    // section that was good a moment ago is refused.
    EXPECT_EQ(fs_state_check(good.reader()), -1);
    StateReader in;
    load_table(good, &in);
    EXPECT_EQ(in.damaged, 1);
    EXPECT_EQ(fs_archives[1].id, 0u);

    // A short section: the rows it lacks are free.
    plat::env_set("VXN_SAVE_DIR", save.c_str());
    Section cut;
    // Rows 0 and 1 whole and 10 bytes of row 2. The load keeps row 1 and must leave row 2 free
    // instead of using its partial bytes.
    state_buf_append(&cut.buffer, good.buffer.data, 2 * (4 + fs_root_bytes) + 10);
    load_table(cut, &in);
    EXPECT_EQ(in.damaged, 1);
    EXPECT_EQ(fs_archives[1].id, fs_archive_savedata);
    for (int row = 2; row < fs_archive_limit; row++) EXPECT_EQ(fs_archives[row].id, 0u);
}

TEST_F(Fs, SessionRecordsOpenTheirFilesAndFoldersAgain) {
    u32 row = open_archive(fs_archive_savedata).value;
    u32 file = open_ascii(row, "/slot.bin", 7).value;
    write(file, 0, "saved bytes");
    u32 read_only = open_ascii(row, "/slot.bin", 1).value;
    u32 closed = open_ascii(row, "/slot.bin", 1).value;
    // Closed but with its handle still held, so the session can be recorded in a state where it
    // has no open file.
    simple(closed, 0x08080000);
    u32 dir = open_directory(row, "/").value;
    // Moves the listing to its end. The list after the load would be empty if the record kept this
    // position.
    list(dir);  // read to its end: the record starts it again

    const GameFile* none = dump_current;
    EXPECT_EQ(none, nullptr);
    // Appends the record of the session behind a handle to a section that the caller owns.
    auto record = [](u32 handle, Section* out) { fs_state_save_session(kernel_handle_object(handle), &out->buffer); };
    Section file_record, read_only_record, closed_record, dir_record;
    record(file, &file_record);
    record(read_only, &read_only_record);
    record(closed, &closed_record);
    record(dir, &dir_record);
    EXPECT_EQ(file_record.buffer.size, fs_file_record_bytes);
    EXPECT_EQ(dir_record.buffer.size, fs_dir_record_bytes);
    u32 head[4];
    // A record starts with four words: 1 for a file or 2 for a folder, then the RomFS flag, the
    // writable flag and the open flag. The path follows at byte 16.
    std::memcpy(head, file_record.buffer.data, 16);
    EXPECT_EQ(head[0], 1u);
    EXPECT_EQ(head[1], 0u);  // not the RomFS
    EXPECT_EQ(head[2], 1u);  // writable
    EXPECT_EQ(head[3], 1u);  // open
    std::memcpy(head, closed_record.buffer.data, 16);
    EXPECT_EQ(head[3], 0u);
    std::memcpy(head, dir_record.buffer.data, 16);
    EXPECT_EQ(head[0], 2u);
    EXPECT_EQ(head[3], 1u);
    Section other;
    // A session of another service adds nothing, so the save can call this for a session without
    // asking first whose it is.
    fs_state_save_session(kernel_handle_object(kernel_session_open("gsp::Lcd")), &other.buffer);
    EXPECT_EQ(other.buffer.size, 0u);

    // Restores a record into a new session object and gives it a handle, so that the normal
    // requests can be sent to it. The service's name picks the entry the session gets.
    auto load = [](const char* name, const Section& s) {
        KernelObject* obj = kernel_object_new(kernel_kind_session);
        StateReader in = s.reader();
        fs_state_load_session(obj, name, &in);
        EXPECT_EQ(in.damaged, 0) << name;
        return kernel_handle_insert(obj);
    };
    u32 file_again = load("fs:file", file_record);
    u32 buffer = room(32);
    Transfer r = read(file_again, 0, 32, buffer);
    EXPECT_EQ(r.count, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(at(buffer, 11)), 11), "saved bytes");
    int guarded = g_guard_writes;
    EXPECT_EQ(write(file_again, 0, "S").result, 0u);
    // The record has to bring back that the file is save data. A restored session without it would
    // write the bytes but leave save sync unaware.
    EXPECT_EQ(g_guard_writes, guarded + 1);  // a save file's writes are save writes again
    // The writable flag is kept as well: a session opened for reading does not gain write access
    // by being saved and loaded.
    EXPECT_EQ(write(load("fs:file", read_only_record), 0, "x").result, fs_result_host_failure);
    EXPECT_EQ(read(load("fs:file", closed_record), 0, 32, buffer).count, 0u);

    // Added after the record was made. It must be listed, because the folder is read anew on a
    // load and its names are not stored.
    std::ofstream(save + "/savedata/later.bin") << "l";
    std::set<std::string> names;
    for (const Entry& e : list(load("fs:dir", dir_record))) names.insert(u8s(e.name));
    EXPECT_EQ(names, (std::set<std::string>{"slot.bin", "later.bin"}));

    // A file that is gone since is said once, and the session has no stream.
    stdfs::remove(save + "/savedata/slot.bin");
    testing::internal::CaptureStderr();
    // The record itself is sound, so the reader is not marked as damaged: a missing file is
    // reported in the log and the session answers reads with 0 bytes.
    u32 gone = load("fs:file", read_only_record);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "state: " + save + "/savedata/slot.bin could not be opened again\n");
    EXPECT_EQ(read(gone, 0, 32, buffer).count, 0u);
    // Opening again must not create the file, which would bring a deleted save back as an empty
    // one.
    EXPECT_FALSE(stdfs::exists(save + "/savedata/slot.bin"));
}

TEST_F(Fs, ARomFSRecordWithoutTheGameFileSaysSo) {
    const Bytes image = mkgame_pattern(0x100, 3);
    GameFile* game = current_game(image, 0, 0x100);
    ASSERT_NE(game, nullptr);
    u32 romfs = open_romfs();
    Section record;
    fs_state_save_session(kernel_handle_object(romfs), &record.buffer);
    u32 head[4];
    std::memcpy(head, record.buffer.data, 16);
    // For the RomFS the flag stands in place of a host path, so the record does not depend on
    // where the game file lies.
    EXPECT_EQ(head[1], 1u);
    EXPECT_EQ(head[3], 1u);

    KernelObject* obj = kernel_object_new(kernel_kind_session);
    StateReader in = record.reader();
    fs_state_load_session(obj, "fs:file", &in);
    u32 again = kernel_handle_insert(obj);
    u32 buffer = room(16);
    EXPECT_EQ(read(again, 0x10, 16, buffer).count, 16u);
    EXPECT_EQ(std::memcmp(at(buffer, 16), image.data() + 0x10, 16), 0);

    // Without a current game file there is nothing to attach the session to. The load says so once
    // and goes on.
    dump_current = nullptr;
    testing::internal::CaptureStderr();
    in = record.reader();
    fs_state_load_session(kernel_object_new(kernel_kind_session), "fs:file", &in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "state: the RomFS could not be opened again\n");
    dump_close(game);
}

TEST_F(Fs, ARomFSSessionReadsTheGameFileAfterItsCloseAndAfterALoadOfItsRecord) {
    const Bytes image = mkgame_pattern(0x3000, 5);
    GameFile* game = current_game(image, 0x1000, 0x1800);
    ASSERT_NE(game, nullptr);
    u32 romfs = open_romfs();
    // Close answers with success, yet the reads below must still work on this session, unlike
    // those of a closed save file.
    EXPECT_EQ(simple(romfs, 0x08080000), 0u);  // Close
    Section record;
    fs_state_save_session(kernel_handle_object(romfs), &record.buffer);
    u32 head[4];
    std::memcpy(head, record.buffer.data, 16);
    // The record says closed, so a load that skips closed sessions entirely would leave the
    // restored one without its RomFS.
    EXPECT_EQ(head[3], 0u);  // closed: not open
    KernelObject* obj = kernel_object_new(kernel_kind_session);
    StateReader in = record.reader();
    fs_state_load_session(obj, "fs:file", &in);
    const u32 restored = kernel_handle_insert(obj);

    // Each reads as an open one does: clamped to the RomFS's end, the
    // descriptor telling the bytes written.
    for (u32 handle : {romfs, restored}) {
        u32 buffer = room(16);
        // The offset is 0x17F6, 10 bytes before the end, so the clamp has to work without the
        // state of an open file.
        Transfer r = read(handle, 0x1800 - 10, 16, buffer);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.count, 10u);
        EXPECT_EQ(r.descriptor, 10u << 4 | 0xC);
        EXPECT_EQ(std::memcmp(at(buffer, 10), image.data() + 0x1000 + 0x1800 - 10, 10), 0);
    }
    // With no game file at all there is nothing to read: a clear refusal,
    // and a descriptor of the nothing written.
    dump_current = nullptr;
    // The restored session kept no game file of its own: with the global cleared the read is
    // refused, and its descriptor has size 0, so just 0xC.
    Transfer none = read(restored, 0, 16, room(16));
    EXPECT_EQ(none.result, fs_result_not_found);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.descriptor, 0u << 4 | 0xC);
    dump_close(game);
}

TEST_F(Fs, ASessionRecordOutsideTheArchivesIsRefusedAndOpensNothing) {
    u32 row = open_archive(fs_archive_savedata).value;
    stdfs::create_symlink(outside + "/secret.txt", save + "/savedata/peek.txt");
    Section good;
    fs_state_save_session(kernel_handle_object(open_ascii(row, "/ok.bin", 7).value), &good.buffer);
    Section good_dir;
    fs_state_save_session(kernel_handle_object(open_directory(row, "/").value), &good_dir.buffer);
    // The romfs word defaults to 0, so a case names it only when the record is to claim the RomFS.
    // The base record supplies the kind and the flags.
    struct Case {
        const char* what;
        const char* name;
        const Section* base;
        std::string path;
        u32 romfs = 0;
    };
    const std::vector<Case> cases = {
        {"a host file", "fs:file", &good, outside + "/secret.txt"},
        {"a way up", "fs:file", &good, save + "/savedata/../../outside/secret.txt"},
        {"a link out", "fs:file", &good, save + "/savedata/peek.txt"},
        {"a relative path", "fs:file", &good, "outside/secret.txt"},
        {"a RomFS with a path", "fs:file", &good, outside + "/secret.txt", 1},
        {"a host folder", "fs:dir", &good_dir, outside},
        {"a folder up", "fs:dir", &good_dir, save + "/savedata/.."},
        {"a file record as a folder's", "fs:dir", &good, save + "/savedata/ok.bin"},
        {"another service", "fs:USER", &good, save + "/savedata/ok.bin"},
    };
    for (const Case& c : cases) {
        Section s;
        state_buf_append(&s.buffer, c.base->buffer.data, c.base->buffer.size);
        // Word 1 of the record is the RomFS flag. Then everything from byte 16 on is replaced by
        // the case's path. The copy stops at size - 17, which leaves one zero byte to end the
        // path.
        std::memcpy(s.buffer.data + 4, &c.romfs, 4);
        std::memset(s.buffer.data + 16, 0, s.buffer.size - 16);
        std::memcpy(s.buffer.data + 16, c.path.data(), std::min<size_t>(c.path.size(), s.buffer.size - 17));
        // The check a quick load makes first refuses it too.
        EXPECT_EQ(fs_state_check_session(c.name, s.reader()), -1) << c.what;
        KernelObject* obj = kernel_object_new(kernel_kind_session);
        StateReader in = s.reader();
        fs_state_load_session(obj, c.name, &in);
        EXPECT_EQ(in.damaged, 1) << c.what;
        // No session data means no stream was opened at all, which is stronger than a stream that
        // refuses its requests.
        EXPECT_EQ(obj->session_data, nullptr) << c.what;
        if (obj->service) {  // a record of the wrong kind gets no service at all
            // Sends a Write of one byte, which is an unhandled command on a folder's session as
            // well, and a session without data must answer it with an invalid handle.
            u32* reply = on(kernel_handle_insert(obj), {0x08030102, 0, 0, 1, 1, 1 << 4 | 0xA, put("x", 1)});
            EXPECT_EQ(reply[1], kernel_result_invalid_handle) << c.what;
        }
    }
    EXPECT_EQ(contents(outside + "/secret.txt"), "keep");

    // The unchanged records pass, so the refusals above come from the changes and not from the
    // records themselves.
    EXPECT_EQ(fs_state_check_session("fs:file", good.reader()), 0);
    EXPECT_EQ(fs_state_check_session("fs:dir", good_dir.reader()), 0);
    Section longer;
    state_buf_append(&longer.buffer, good.buffer.data, good.buffer.size);
    state_buf_append(&longer.buffer, "x", 1);
    EXPECT_EQ(fs_state_check_session("fs:file", longer.reader()), -1) << "a byte after the record";

    // Cut short: damaged, nothing opened.
    Section cut;
    // The 16 bytes of the head and 24 of the path field: the head alone is readable, but the
    // record must be refused as a whole.
    state_buf_append(&cut.buffer, good.buffer.data, 40);
    EXPECT_EQ(fs_state_check_session("fs:file", cut.reader()), -1);
    KernelObject* obj = kernel_object_new(kernel_kind_session);
    StateReader in = cut.reader();
    fs_state_load_session(obj, "fs:file", &in);
    EXPECT_EQ(in.damaged, 1);
    EXPECT_EQ(obj->session_data, nullptr);
}

// Saved bytes are outside bytes: mutated sections and records never crash
// the loader and never reach outside the save folder's archives.
TEST_F(Fs, MutatedSectionsAndRecordsLoadWithoutHarm) {
    u32 row = open_archive(fs_archive_savedata).value;
    open_archive(fs_archive_sdmc);
    Section table, file, dir;
    fs_state_save(&table.buffer);
    fs_state_save_session(kernel_handle_object(open_ascii(row, "/f.bin", 7).value), &file.buffer);
    fs_state_save_session(kernel_handle_object(open_directory(row, "/").value), &dir.buffer);
    const std::set<std::string> before = tree(outside);
    std::mt19937 rng(77);
    const char* splices[] = {"/..", "/../../outside", "/away", ":", "\0"};
    for (int round = 0; round < 300; round++) {
        // The rounds take turns by their remainder: 0 is the table, 1 a file record and 2 a folder
        // record. The load at the end of the round uses the same remainder.
        const Section& seed = round % 3 == 0 ? table : round % 3 == 1 ? file : dir;
        std::vector<u8> bytes(seed.buffer.data, seed.buffer.data + seed.buffer.size);
        int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; e++) {
            // Chosen anew for each edit, since an earlier edit may have shortened the bytes.
            size_t at_ = rng() % bytes.size();
            switch (rng() % 4) {
            case 0: bytes[at_] = u8(rng()); break;
            case 1: bytes[at_] ^= u8(1u << (rng() % 8)); break;
            case 2: {
                const char* piece = splices[rng() % std::size(splices)];
                // The last piece is a NUL and has a length of 0 to strlen, so at least one byte is
                // written. The loop's bound keeps a piece from running past the end.
                size_t n = std::max<size_t>(1, std::strlen(piece));
                for (size_t k = 0; k < n && at_ + k < bytes.size(); k++) bytes[at_ + k] = u8(piece[k]);
                break;
            }
            // Cuts to between 1 and the current size. The bytes are never empty, so the remainder
            // above never divides by 0.
            default: bytes.resize(rng() % bytes.size() + 1);
            }
        }
        // The reader works on the vector directly, so a read past the end of the shortened bytes
        // can be caught by a memory checker.
        StateReader in{bytes.data(), bytes.size(), 0, 0};
        if (round % 3 == 0) {
            fs_state_load(&in);
            for (const FsArchiveSlot& slot : fs_archives)
                if (slot.id) {
                    // A row that survives its mutation must still have its root under the save
                    // folder. The slash is part of the prefix, so a neighbour whose name merely
                    // starts the same does not pass.
                    EXPECT_EQ(std::string(slot.root).rfind(save + "/", 0), 0u) << slot.root;
                }
        } else {
            KernelObject* obj = kernel_object_new(kernel_kind_session);
            // The outcome is not checked, as a mutated record may be good or damaged. The load has
            // to return, and the outside folder must have the same names after the loop.
            fs_state_load_session(obj, round % 3 == 1 ? "fs:file" : "fs:dir", &in);
        }
    }
    EXPECT_EQ(tree(outside), before);
}
