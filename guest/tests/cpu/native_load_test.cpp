// Loading the native-code module, the lookup, and the entries file. The
// switches are read once and the loaded module is process-wide, so each test
// starts from the module's test reset (fake_kernel.cpp), its switches gone.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "fake_kernel.h"
#include "fixture_layout.h"
#include "guest/cpu/guest_mem.h"
#include "guest/cpu/native.h"
#include "guest/cpu/release.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

// Named for this run too: other builds of the suite may run the same test
// at the same time; removed when the test's process ends.
struct RunFolders {
    // Paths are added by fresh_folder before the folder exists, so an entry may name something
    // that was not created; remove_all takes a missing path as nothing to do.
    std::vector<fs::path> made;
    ~RunFolders() {
        // The error_code form reports a failed removal here instead of throwing; an exception that
        // left this destructor would end the process.
        std::error_code ignored;
        for (const fs::path& p : made) fs::remove_all(p, ignored);
    }
};

// Returns an empty folder under gtest's temp directory. The random number is drawn once per
// process, so the folders of one run share a prefix and the name keeps the tests apart: "elf" with
// run 123 gives tdw_native_123_elf. Two calls with the same name in one process would get the same
// folder, emptied again.
fs::path fresh_folder(const std::string& name) {
    static const std::string run = std::to_string(std::random_device{}());
    static RunFolders folders;
    fs::path p = fs::path(testing::TempDir()) / ("tdw_native_" + run + "_" + name);
    // Noted before the folder is made, so that a create_directories that throws halfway still
    // leaves the path for the cleanup at exit.
    folders.made.push_back(p);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// Binary mode keeps line ends as they are, which the byte-for-byte comparisons below rely on.
// Earlier content is replaced, and the stream closes on return, so a caller may open the file at
// once.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The search resumes one character after a match, not after its end, so overlapping matches count:
// "aa" is found twice in "aaa". The texts sought here cannot overlap themselves, so for them it is
// a plain count.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Builds a context as the run loop would hand it to native_note_missing. The state travels as bit
// 0 of the address, so pc 0x00200002 with thumb 1 goes in as 0x00200003. The link register is set
// after native_context_init, which fills the whole context; its default is the lr=00123456 that
// the expected messages print.
CpuContext context_at(u32 pc, u32 thumb, u32 lr = 0x00123456) {
    CpuContext ctx;
    native_context_init(&ctx, pc | thumb);
    ctx.r[14] = lr;
    return ctx;
}

}  // namespace

TEST(NativeLoad, EveryVariantThatDoesNotFitIsRefusedWithItsMessage) {
    const std::string recompiler = " was built for another version of the recompiler\n";
    // The message is compared in full. The last row therefore also pins that both hashes are
    // shortened to 16 hex digits, the first 8 of their 32 bytes.
    struct Case {
        std::string variant;
        std::string message;  // after "native: <path>"
    } cases[] = {
        {"aot_version2", recompiler},
        {"aot_context352", recompiler},
        {"aot_other_digest", recompiler},
        {"aot_short_digest", recompiler},  // a digest that ends early differs too
        {"aot_no_record", recompiler},
        {"aot_null_record", recompiler},
        {"aot_other_code",
         " was built from another game file's code (SHA-256 a11f0a77219c43d3..., this one's 5e1f0a77219c43d2...): "
         "build the native code again in the launcher\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        // The captured text is taken before the next turn of the loop, because gtest allows a
        // single stderr capture at a time.
        testing::internal::CaptureStderr();
        int rc = fixture_load(c.variant);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, "native: " + fixture_path(c.variant) + c.message);
        // A refused load must publish nothing. The lookups after it then have to cope with a null
        // module and answer "not found" instead of reading through it.
        EXPECT_EQ(native_module, nullptr);
        EXPECT_EQ(native_lookup(fixture::add, 0), nullptr);
        EXPECT_EQ(native_has_code(fixture::add), 0);
    }
}

TEST(NativeLoad, AFileThatIsNoLibraryIsRefused) {
    fs::path dir = fresh_folder("nolib");
    write_file(dir / "embr_aot.so", "not a library");
    // Two ways to fail: a file that exists but holds plain text, and a path where nothing exists.
    // Both have to end in the same kind of message.
    for (const std::string& path : {(dir / "embr_aot.so").string(), (dir / "missing.so").string()}) {
        testing::internal::CaptureStderr();
        // This test calls native_load directly, so guest memory is reserved by hand first. The
        // call repeats on the second path and has to return 0 again.
        EXPECT_EQ(guest_mem_reserve(), 0);
        EXPECT_EQ(native_load(path.c_str(), fixture::code_sha256), -1);
        std::string err = testing::internal::GetCapturedStderr();
        // rfind with position 0 can match at the very start alone, so this is a "starts with"
        // test. The reason in the parentheses is left open here.
        EXPECT_EQ(err.rfind("native: cannot load " + path + " (", 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
        // Together with the newline at the end, a count of one means the report is a single line.
        EXPECT_EQ(count_of(err, "\n"), 1u);
    }
}

// A module file that is cut short or made for another machine is refused
// before the system's loader maps it (a file cut short there ends the
// process with a bus error).
TEST(NativeLoad, AModuleFileThatIsNoWholeSharedObjectForThisMachineIsRefused) {
    fs::path dir = fresh_folder("elf");
    // The bytes of a module that loads. Each row below damages a copy in one place, so a refusal
    // can be traced to that one change.
    const std::string good = read_file(fixture_path("aot_good"));
    // Keeps the patched header offsets inside the string. It also leaves the half file more than
    // 2000 bytes long, well past the 64-byte ELF header, so that row reaches a later check than
    // the 40-byte one.
    ASSERT_GT(good.size(), 4096u);
    // Takes the text by value and returns the changed copy, so good stays whole for the rows that
    // follow. memcpy is used because the offset need not be aligned for the type.
    auto at16 = [](std::string b, size_t at, u16 v) {
        std::memcpy(&b[at], &v, 2);
        return b;
    };
    auto at64 = [](std::string b, size_t at, u64 v) {
        std::memcpy(&b[at], &v, 8);
        return b;
    };
    // In a 64-bit ELF header the offset of the program headers is stored at 0x20. A program header
    // keeps its segment's file offset 8 bytes in, which is the field that the "segment far out"
    // row overwrites.
    u64 program_headers = 0;
    std::memcpy(&program_headers, &good[0x20], 8);
    const std::string size = std::to_string(good.size() / 2);
    // The offsets are those of the 64-bit ELF header: byte 4 class, byte 5 data order, 0x10 type,
    // 0x12 machine, 0x28 section header offset, 0x38 number of program headers. The two huge
    // offsets lie just below 2^64, where adding a size could wrap to a small number and pass a
    // careless range check. "\x7f" and "ELG" are separate literals because the E would otherwise
    // be read as a further hex digit of the escape.
    struct Case {
        // The field why holds the start of the reason, not all of it. The "arm" row, for example,
        // stops before the host's own machine number, which depends on where the test is built.
        std::string name, bytes, why;
    } cases[] = {
        {"half", good.substr(0, good.size() / 2), "it is cut short: its "},
        {"header only", good.substr(0, 40), "it is cut short: 40 bytes, less than an ELF header"},
        {"no elf",
         "\x7f"
         "ELG" +
             good.substr(4),
         "it is no ELF file"},
        {"32-bit", good.substr(0, 4) + '\x01' + good.substr(5), "its ELF class is 1, not 64-bit"},
        {"big-endian", good.substr(0, 5) + '\x02' + good.substr(6), "its ELF data order is 2, not little-endian"},
        {"program", at16(good, 0x10, 2), "it is no shared object: ELF type 2"},
        {"arm", at16(good, 0x12, 40), "it is built for another machine: ELF machine 40, this one's is "},
        {"segment far out", at64(good, program_headers + 8, 0xFFFFFFFFFFFF0000ull),
         "it is cut short: its segment 0 ends past its " + std::to_string(good.size()) + " bytes"},
        {"sections far out", at64(good, 0x28, 0xFFFFFFFFFFFFF000ull),
         "it is cut short: its section headers end past its " + std::to_string(good.size()) + " bytes"},
        {"no program headers", at16(good, 0x38, 0), "its ELF header is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name is also its file name, so no turn overwrites a file already given to
        // native_load, and some of the paths contain a space.
        const fs::path file = dir / (c.name + ".so");
        write_file(file, c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(guest_mem_reserve(), 0);
        EXPECT_EQ(native_load(file.c_str(), fixture::code_sha256), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("native: cannot load " + file.string() + " (" + c.why, 0), 0u) << err;
        // The start was compared above and the middle is left open, so the closing parenthesis is
        // checked on its own to show that the reason was finished.
        EXPECT_EQ(err.substr(err.size() - 2), ")\n") << err;
        EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        EXPECT_EQ(native_module, nullptr);
    }
    // A folder can be opened on some systems although it cannot be read as a file, so it needs a
    // check of its own. The reason is fixed text, hence the full comparison.
    fs::create_directories(dir / "folder.so");
    testing::internal::CaptureStderr();
    EXPECT_EQ(native_load((dir / "folder.so").c_str(), fixture::code_sha256), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "native: cannot load " + (dir / "folder.so").string() + " (it is not a regular file)\n");
    // The file itself, whole, still loads.
    testing::internal::CaptureStderr();
    // Shows that the refusals came from the edits and not from a check that turns down the
    // unedited bytes as well.
    EXPECT_EQ(fixture_load("aot_good"), 0);
    testing::internal::GetCapturedStderr();
}

// The module's tables cover its code range, which must lie inside the code
// the loader copied: a damaged range (4 GiB of code) is refused at once.
TEST(NativeLoad, AModuleCodeRangeOutsideTheLoadedCodeIsRefused) {
    // The fixture module covers 0x100000 to 0x101000. The rows give it a game range that is equal,
    // one that is wider on both sides (0x0FF000 to 0x102000), one that ends 4 bytes short at
    // 0x100FFC, and one that starts where the module ends.
    struct Case {
        std::string variant;
        u32 game_base, game_size;
        bool loads;
    } cases[] = {
        {"aot_good", 0x100000, 0x1000, true},       {"aot_good", 0x0FF000, 0x3000, true},
        {"aot_good", 0x100000, 0x0FFC, false},      {"aot_good", 0x101000, 0x1000, false},
        {"aot_huge_code", 0x100000, 0x1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant + " " + std::to_string(c.game_base) + " " + std::to_string(c.game_size));
        // Set before the load, which compares the module's range with these two globals.
        game_code_base = c.game_base;
        game_code_size = c.game_size;
        testing::internal::CaptureStderr();
        const int rc = fixture_load(c.variant);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.loads) {
            EXPECT_EQ(rc, 0) << err;
            continue;
        }
        EXPECT_EQ(rc, -1);
        // The end needs 64 bits: 0x100000 + 0xFFFFFFFF is 0x1000FFFFF. Cut to 32 bits it would be
        // 0x000FFFFF, below the game's end at 0x101000, and the range would seem to fit. %08llx is
        // a minimum width, so all nine digits are printed.
        const u64 module_end = c.variant == "aot_huge_code" ? 0x1000FFFFFull : 0x101000;
        // Holds the fixed text and the numbers but not the path, whose length depends on the
        // machine; the path is joined on as a std::string.
        char want[300];
        std::snprintf(want, sizeof want,
                      " was built for code at 00100000 to %08llx, but this game's code is at %08x to %08llx: build "
                      "the native code again in the launcher\n",
                      (unsigned long long)module_end, c.game_base,
                      (unsigned long long)(u64(c.game_base) + c.game_size));
        EXPECT_EQ(err, "native: " + fixture_path(c.variant) + want);
        EXPECT_EQ(native_module, nullptr);
    }
    // These globals are process-wide and the other tests load the fixture without setting them, so
    // they go back to zero.
    game_code_base = 0;
    game_code_size = 0;
}

TEST(NativeLoad, TheGoodModuleLoadsAndCountsItsEntryPoints) {
    // The counts are those of usable entries, not of records in the module. The last variant has
    // to give the same numbers as the good one.
    struct Case {
        std::string variant;
        std::string counts;
    } cases[] = {
        // 20 entries, less one without a host function and one past the range.
        {"aot_good", "18 entry points in 2 shards"},
        // Both Thumb entries for one address count.
        {"aot_dup_thumb", "19 entry points in 3 shards"},
        {"aot_no_spans", "18 entry points in 2 shards"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(fixture_load(c.variant), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "native: " + c.counts + " from " + fixture_path(c.variant) + "\n");
        // An ASSERT, because the next line reads through the pointer.
        ASSERT_NE(native_module, nullptr);
        EXPECT_EQ(native_module->code_base, fixture::code_base);
    }
}

TEST(NativeLoad, AModuleWithoutCodeHashLoadsForAnyCode) {
    ASSERT_EQ(guest_mem_reserve(), 0);
    // The 29 bytes not listed are zero. The hash matches nothing, yet the load succeeds because
    // this module carries no hash to compare it with.
    u8 other[32] = {1, 2, 3};
    testing::internal::CaptureStderr();
    EXPECT_EQ(native_load(fixture_path("aot_any_code").c_str(), other), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(native_lookup(fixture::add, 0), nullptr);
}

TEST(NativeLookup, AnswersByAddressAndState) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(fixture_load("aot_good"), 0);
    testing::internal::GetCapturedStderr();
    // The rows at the edges come in pairs: last_word is just inside the range, code_base +
    // code_size is the first address past it and code_base - 4 the last word before it. The state
    // is part of the key, so thumb_svc is found with thumb 1 and not with 0.
    struct Case {
        u32 address, thumb;
        bool found;
    } cases[] = {
        {fixture::add, 0, true},
        {fixture::add + 2, 0, false},  // bit 1 set: no ARM address, though the word's entry is set
        {fixture::add + 4, 0, false},
        {fixture::add, 1, false},
        {fixture::last_word, 0, true},  // the last word of the range
        {fixture::code_base + fixture::code_size, 0, false},
        {fixture::code_base - 4, 0, false},
        {fixture::no_function, 0, false},
        {fixture::outside, 0, false},
        {fixture::add_alias, 0, true},
        {fixture::thumb_svc, 1, true},
        {fixture::thumb_svc, 0, false},
        {fixture::thumb_dup, 1, true},
        {fixture::thumb_dup + 2, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " thumb " << c.thumb);
        EXPECT_EQ(native_lookup(c.address, c.thumb) != nullptr, c.found);
        // native_has_code takes the state as bit 0 of the address, native_lookup as a separate
        // argument. Both have to agree on each row.
        EXPECT_EQ(native_has_code(c.address | c.thumb), c.found ? 1 : 0);
    }
    EXPECT_EQ(native_has_code(fixture::add + 2), 0);
}

TEST(NativeLookup, TheFirstOfTwoThumbEntriesWins) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(fixture_load("aot_dup_thumb"), 0);
    testing::internal::GetCapturedStderr();
    // Both entries have the same address and state, so the pointer alone cannot tell which one was
    // kept. The function is run instead, and the value it leaves in r0 decides.
    AotHostFn f = native_lookup(fixture::thumb_dup, 1);
    ASSERT_NE(f, nullptr);
    CpuContext ctx = context_at(fixture::thumb_dup, 1);
    // Called straight, without native_run, so nothing but this one function changes the context.
    f(&ctx);
    EXPECT_EQ(ctx.r[0], 1u);
}

TEST(NativeLookup, WithoutAModuleNothingIsFound) {
    testing::internal::CaptureStderr();
    // A refused variant is loaded on purpose: it leaves native_module null, which is the state
    // this test needs. The result is ignored since the refusal has its own test.
    fixture_load("aot_version2");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(native_lookup(fixture::add, 0), nullptr);
    EXPECT_EQ(native_has_code(fixture::add), 0);
    EXPECT_EQ(native_has_code(fixture::thumb_svc | 1), 0);
}

TEST(NativeLoad, CallTraceSwitchHooksTheNamedFunctions) {
    // Set before the load, because the switch is read once. The names are hex without a prefix:
    // 100000 is add, and 100028, after the bad name, is after_svc.
    plat::env_set("VXN_CALL_TRACE", "100000,100070,zz,100028");
    testing::internal::CaptureStderr();
    ASSERT_EQ(fixture_load("aot_good"), 0);
    // With the stop marker as return address, native_run ends when the function returns. The
    // marker also shows up in the trace line as lr=fffffff0.
    CpuContext ctx = context_at(fixture::add, 0, native_stop_marker);
    ctx.r[0] = 1;
    ctx.r[1] = 2;
    native_run(&ctx);
    // This function really runs, so the missing trace line for it shows that its name was dropped
    // from the list, not that it was never entered.
    ctx = context_at(fixture::after_svc, 0, native_stop_marker);
    native_run(&ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("call 00100000 r0=00000001 r1=00000002 r2=00000000 r3=00000000 lr=fffffff0\n"),
              std::string::npos)
        << err;
    // The list ends at the first name that is no number.
    EXPECT_EQ(err.find("call 00100028"), std::string::npos) << err;
}

TEST(NativeEntries, KnownAddressesArePrintedButNotAppended) {
    fs::path dir = fresh_folder("known");
    fs::path file = dir / "recomp-jit-entries-core-native.txt";
    // Entries may be hex or decimal and the number after the address may be absent: 1048577 is
    // 0x00100001, the Thumb code at 0x00100000. With the line before it, both states of that
    // address are known.
    const std::string start = "# an old build's list\n0x00100000 1\n1048577\n";
    write_file(file, start);
    ASSERT_EQ(native_entries_open(file.string().c_str()), 0);

    // The order of the rows matters: the last one expects silence because the row before it has
    // already reported the same address.
    struct Case {
        u32 pc, thumb;
        std::string line;
        bool appended;
    } cases[] = {
        {0x00100000, 0, "native: interpreting 00100000 (ARM): the native code lacks it (lr=00123456)\n", false},
        {0x00100000, 1, "native: interpreting 00100000 (Thumb): the native code lacks it (lr=00123456)\n", false},
        {0x00100800, 0, "native: interpreting 00100800 (ARM): the native code lacks it (lr=00123456)\n", true},
        {0x00100800, 0, "", false},  // met again: nothing
    };
    // Grows along with the rows, so the whole file is compared after each call and an unwanted
    // line shows up at the row that wrote it.
    std::string expected_file = start;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CpuContext ctx = context_at(c.pc, c.thumb);
        testing::internal::CaptureStderr();
        native_note_missing(&ctx);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        if (c.appended) expected_file += "0x00100800 1\n";
        EXPECT_EQ(read_file(file), expected_file);
    }
}

TEST(NativeEntries, ANewFileStartsWithTheCommentLine) {
    fs::path dir = fresh_folder("new");
    fs::path file = dir / "recomp-jit-entries-europe-native.txt";
    native_entries_open(file.string().c_str());
    // The address is passed with bit 0 clear and the state apart, as a context holds them. The
    // file has to join them again: 0x00200002 in Thumb state is written as 0x00200003.
    CpuContext ctx = context_at(0x00200003 & ~1u, 1);
    testing::internal::CaptureStderr();
    native_note_missing(&ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(file),
              "# tidewell: code the native code lacked (odd = Thumb), for the next build\n0x00200003 1\n");
}

TEST(NativeEntries, TheOutputSwitchNamesAnotherFile) {
    fs::path dir = fresh_folder("out");
    fs::path region = dir / "recomp-jit-entries-core-native.txt";
    fs::path out = dir / "elsewhere.txt";
    // Has to be set before native_entries_open, which gets the region's path and yet must leave
    // that file uncreated.
    plat::env_set("EMBR_NATIVE_ENTRIES_OUT", out.string().c_str());
    native_entries_open(region.string().c_str());
    CpuContext ctx = context_at(0x00300000, 0);
    testing::internal::CaptureStderr();
    native_note_missing(&ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(region));
    EXPECT_EQ(read_file(out),
              "# tidewell: code the native code lacked (odd = Thumb), for the next build\n0x00300000 1\n");
}

TEST(NativeEntries, OneAddressMetOnTwoThreadsIsPrintedAndAppendedOnce) {
    fs::path dir = fresh_folder("threads");
    fs::path file = dir / "entries.txt";
    native_entries_open(file.string().c_str());
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        // Each thread has a context of its own, so the state they share is the record of noted
        // addresses and the file. Of the 200 calls, one may print and append.
        threads.emplace_back([] {
            CpuContext ctx = context_at(0x00400000, 0);
            for (int k = 0; k < 50; k++) native_note_missing(&ctx);
        });
    }
    // Joined before the capture ends, so no thread can still be printing when the text is taken.
    for (auto& t : threads) t.join();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "interpreting 00400000"), 1u);
    EXPECT_EQ(count_of(read_file(file), "0x00400000 1\n"), 1u);
}

TEST(NativeEntries, AFileThatCannotBeWrittenIsSkippedQuietly) {
    fs::path dir = fresh_folder("blocked");
    fs::path file = dir / "entries.txt";
    // Opening a folder for writing fails even for a user whom file permissions do not stop, so the
    // test does not depend on who runs it.
    fs::create_directories(file);  // a folder in the way
    native_entries_open(file.string().c_str());
    CpuContext ctx = context_at(0x00500000, 0);
    testing::internal::CaptureStderr();
    native_note_missing(&ctx);
    // The full comparison shows that the failed append adds no message of its own, while the
    // report about the missing code still appears.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "native: interpreting 00500000 (ARM): the native code lacks it (lr=00123456)\n");
    EXPECT_TRUE(fs::is_directory(file));
}

TEST(NativeEntries, OnlyTheStartOfALineCanNameAnAddress) {
    fs::path dir = fresh_folder("long");
    fs::path file = dir / "entries.txt";
    // A long comment whose tail looks like an entry, and a line that is no number.
    std::string comment = "# " + std::string(200, 'x') + " 0x00600000 1\n";
    // The comment line is over 200 characters long. A reader that took the file in short pieces
    // could see its tail as a new line and list 0x00600000 by mistake.
    write_file(file, comment + "nothing here\n0x00600004 1\n");
    native_entries_open(file.string().c_str());
    testing::internal::CaptureStderr();
    // Zero is tried because a failed number conversion often yields 0: had "nothing here" been
    // taken as an entry, address 0 would count as known and would not be appended.
    for (u32 pc : {0x00600000u, 0x00000000u, 0x00600004u}) {
        CpuContext ctx = context_at(pc, 0);
        native_note_missing(&ctx);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(file), comment + "nothing here\n0x00600004 1\n0x00600000 1\n0x00000000 1\n");
}

TEST(NativeEntries, RandomBytesNeverBreakTheReader) {
    fs::path dir = fresh_folder("fuzz");
    fs::path file = dir / "entries.txt";
    // One line of each kind: comment, ARM and Thumb entries in hex, a decimal entry without a
    // second number (1048580 is 0x00100004), an empty line, a bare #, and an entry with text after
    // it.
    const std::string seed = "# tidewell: code\n0x00100000 1\n0x00100003 1\n1048580\n\n#\n0x7fffffff 1 trailing\n";
    // A fixed seed, so a round that fails comes back when the same build runs again.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 300; round++) {
        std::string bytes = seed;
        int edits = 1 + int(rng() % 16);
        for (int e = 0; e < edits; e++) {
            // Erasing can empty the text, and a remainder by zero is undefined, so the position is
            // then 0, where inserting still works.
            size_t at = bytes.empty() ? 0 : rng() % bytes.size();
            switch (rng() % 4) {
            case 0:
                if (!bytes.empty()) bytes[at] = char(rng());
                break;
            // Repeats one byte 1 to 300 times, which also makes lines much longer than any in the
            // seed.
            case 1: bytes.insert(at, std::string(1 + rng() % 300, char(rng()))); break;
            case 2:
                // erase stops at the end of the string by itself, so the count may reach past it.
                if (!bytes.empty()) bytes.erase(at, 1 + rng() % 8);
                break;
            default: bytes.insert(at, "\n"); break;
            }
        }
        write_file(file, bytes);
        // Damaged text is no error for the caller: the result stays 0 whatever the bytes are. A
        // crash or a hang in the reader would show up here too.
        ASSERT_EQ(native_entries_open(file.string().c_str()), 0);
    }
    // The reader still reads what a sound file holds.
    write_file(file, seed);
    native_entries_open(file.string().c_str());
    CpuContext ctx = context_at(0x00100002, 1);  // 0x00100003: listed
    testing::internal::CaptureStderr();
    native_note_missing(&ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(file), seed);
}
