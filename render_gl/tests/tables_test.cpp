// The OpenGL renderer's parts that need no GPU: fragment keys and the
// shader header, the program and translation tables with their one-time
// messages, the profile on a fake clock, the cache writer's choice and
// order, and the cache reader under random damage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"
#include "render_gl/pica_gl.h"
#include "render_gl/state.h"

namespace {

// The tables belong to the process and not to the fixture, so they are emptied before each test
// and again after it. The tests count on this: the first program or translation added in a test
// must get index 0.
class PicaGlTables : public ::testing::Test {
protected:
    void SetUp() override { pica_gl_tables_test_reset(); }
    void TearDown() override { pica_gl_tables_test_reset(); }
};

// Without constants the key is just the no-depth flag, 0 or 1. With constants it is a hash with
// bit 63 set, so a specialised key can't equal a plain one.
TEST_F(PicaGlTables, FragmentKeys) {
    u32 c[pica_gl_spec_count] = {};
    EXPECT_EQ(pica_gl_fragment_key(0, nullptr), 0u);
    EXPECT_EQ(pica_gl_fragment_key(1, nullptr), 1u);
    const u64 zero = pica_gl_fragment_key(0, c);
    EXPECT_NE(zero >> 63, 0u);
    EXPECT_NE(zero, pica_gl_fragment_key(1, c));  // the no-depth flag is in the key
    c[37] = 1;
    EXPECT_NE(zero, pica_gl_fragment_key(0, c));
    // FNV-1a 64 with the xor-shift, by hand for one constant change.
    u64 h = 0xCBF29CE484222325ull;
    // Each constant goes in as a whole 32-bit word, not byte by byte as in the textbook FNV-1a. A
    // multiplication carries differences upwards only; the shift by 31 brings them back down to
    // the low bits.
    for (int i = 0; i < pica_gl_spec_count; i++) {
        h = (h ^ c[i]) * 0x100000001B3ull;
        h ^= h >> 31;
    }
    // Bit 63 is forced on after the last round, so the hash's own top bit is lost and 63 bits are
    // left to tell specialised programs apart.
    EXPECT_EQ(pica_gl_fragment_key(0, c), h | (1ull << 63));
}

TEST_F(PicaGlTables, SpecHeader) {
    char out[2048];
    u32 c[pica_gl_spec_count] = {};
    c[0] = 1;
    c[37] = 0xABCu;
    pica_gl_spec_header(out, 1, c);
    const std::string s = out;
    // Searching backwards from position 0 can match at position 0 alone, so this checks how the
    // header starts. On failure the whole header is printed.
    EXPECT_EQ(s.rfind("#version 330 core\n#define UNROLL\n#define NO_FRAG_DEPTH\nconst uint SC_ON = 0x1u, SC_SRC0 = "
                      "0x0u,",
                      0),
              0u)
        << s;
    // Constant 37 closes the list. The values stand in one declaration, in hexadecimal without
    // leading zeros, and the semicolon that ends it must be the header's last character.
    EXPECT_NE(s.find(", SC_LSCL = 0x0u, SC_LCFG = 0xABCu;"), std::string::npos) << s;
    EXPECT_EQ(s.back(), ';');
    // Null constants are accepted: they give a header for a program that is not specialised.
    pica_gl_spec_header(out, 0, nullptr);
    EXPECT_EQ(std::string(out).find("NO_FRAG_DEPTH"), std::string::npos);
}

TEST_F(PicaGlTables, ProgramsAreFoundByKindAndKey) {
    const int a = pica_gl_program_add(1, 5, 0, nullptr);
    const int b = pica_gl_program_add(2, 5, 0, nullptr);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // The no-depth flag differs here and the first entry is still found: the lookup compares the
    // vertex kind and the fragment key alone. A caller must therefore have the flag in the key, as
    // pica_gl_fragment_key puts it.
    EXPECT_EQ(pica_gl_program_add(1, 5, 1, nullptr), a);
    EXPECT_EQ(pica_gl_program_count(), 2);
    EXPECT_EQ(pica_gl_program_state(a), 0);
    // An index outside the table answers -2, which stays apart from 0 for an entry still queued
    // and -1 for a failed one.
    EXPECT_EQ(pica_gl_program_state(7), -2);
}

TEST_F(PicaGlTables, FullProgramTableSaysSoOnce) {
    // The keys start at 100, so 1 and 2 below are new to the full table, and key 150 is the entry
    // at index 50.
    for (int i = 0; i < pica_gl_program_limit; i++) ASSERT_EQ(pica_gl_program_add(1, 100 + i, 0, nullptr), i);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_gl_program_add(1, 1, 0, nullptr), -1);
    EXPECT_EQ(pica_gl_program_add(1, 2, 0, nullptr), -1);
    EXPECT_EQ(pica_gl_program_add(1, 150, 0, nullptr), 50);  // existing entries are still found
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_gl: the program table is full (16384): new effects draw with their generic program\n");
}

TEST_F(PicaGlTables, FullTranslationTableSaysSoOnce) {
    const char text[] = "x";
    // Multiplying by an odd number is one to one in 64 bits, so no key repeats. For i = 1 the key
    // is 0x9E3779B97F4A7C15 + 1, the one looked up below.
    for (int i = 0; i < pica_gl_translation_limit; i++)
        ASSERT_EQ(pica_gl_translation_add(static_cast<u64>(i) * 0x9E3779B97F4A7C15ull + 1, text, 1), i);
    EXPECT_EQ(pica_gl_translation_add(0x9E3779B97F4A7C16ull, nullptr, 0), 1);  // found
    // A null text makes the call a pure lookup: an unknown key answers -1. It must not use up the
    // one-time message, or the text captured below would be empty.
    EXPECT_EQ(pica_gl_translation_add(0x99, nullptr, 0), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_gl_translation_add(0x99, text, 1), -1);
    EXPECT_EQ(pica_gl_translation_add(0x9A, text, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_gl: the translation table is full (16384): new vertex shaders run in the interpreter\n");
}

// The clock is set as a plain function without an argument, so the time it tells has to be a
// global.
double fake_now = 0;
double fake_clock() {
    return fake_now;
}

// The period runs from 500: at 2499 it is 1999 ms old and nothing is printed, at 2500 it is 2000
// ms old and the line comes. The next one runs from 2500 to 4500 in the same way.
TEST(PicaGlProfile, PrintsAt2000MsAndNotAt1999) {
    pica_gl_set_clock(fake_clock);
    fake_now = 500;
    testing::internal::CaptureStderr();
    pica_gl_profile_print();  // starts the period
    pica_gl_profile_add(pica_gl_prof_draws, 1.25);
    pica_gl_profile_add(pica_gl_prof_draws, 0.5);
    pica_gl_profile_add(pica_gl_prof_flushes, 3.0);
    fake_now = 2499;
    pica_gl_profile_print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    fake_now = 2500;
    pica_gl_profile_print();
    fake_now = 4499;
    pica_gl_profile_print();  // a new period started at 2500
    // The two draws add up to 1.25 + 0.5 = 1.75 ms, shown as 1.8 with a count of 2.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_gl: in 2000 ms: target uploads 0.0 ms (0) write-backs 0.0 ms (0) textures 0.0 ms (0) uploads 0.0 "
              "ms (0) state+draw 0.0 ms (0) draws 1.8 ms (2) flushes 3.0 ms (1)\n");
    testing::internal::CaptureStderr();
    fake_now = 4500;
    pica_gl_profile_print();
    // Printing a period also clears its sums and counts, so a period without work shows zeros in
    // every column.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_gl: in 2000 ms: target uploads 0.0 ms (0) write-backs 0.0 ms (0) textures 0.0 ms (0) uploads 0.0 "
              "ms (0) state+draw 0.0 ms (0) draws 0.0 ms (0) flushes 0.0 ms (0)\n");
    // The clock is a setting of the whole process, so the fake one must not stay behind for later
    // tests.
    pica_gl_set_clock(nullptr);
}

// A cache file written from hand-made table entries, in a folder of the test.
class PicaGlCacheFile : public PicaGlTables {
protected:
    void SetUp() override {
        PicaGlTables::SetUp();
        // The process's number in the name: two test runs on one machine
        // never share a folder.
        dir = ::testing::TempDir() + "render_gl_cache_" + std::to_string(plat::process_id()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Process numbers come round again and a failed test keeps its folder, so an old folder of
        // the same name may still hold a cache file. It is removed before the new one is made.
        std::system(("rm -rf '" + dir + "'").c_str());
        ASSERT_TRUE(plat::make_folders(dir));
        pica_gl_cache_test_folder(dir.c_str());
        // The whole array is cleared before the short text goes in, so the bytes behind the text
        // are the same in every test.
        std::memset(pgl.identity, 0, sizeof pgl.identity);
        std::strcpy(pgl.identity, "test identity");
        pgl.gpu_vs = true;
        pica_gl_set_cache_files(1);
    }
    // Cache files are switched off and the folder setting is taken back before the folder itself
    // is deleted.
    void TearDown() override {
        pica_gl_set_cache_files(0);
        pica_gl_cache_test_folder(nullptr);
        PicaGlTables::TearDown();
        if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());  // a failed test's folder is kept
    }
    // A compiled entry with a binary of n bytes used at stamp use.
    static void compiled(int index, u64 use, int n) {
        // Sets the entry up by hand as if the compile thread had finished it, so no GL context is
        // needed. A use stamp of 0 means never used, and n = 0 leaves a ready entry without a
        // binary. The malloc'd buffer is handed over to the entry.
        PicaGlProgram* p = pica_gl_program_at(index);
        p->state.store(2);
        p->last_use = use;
        if (n) {
            p->binary = static_cast<u8*>(std::malloc(static_cast<size_t>(n)));
            std::memset(p->binary, index & 0xFF, static_cast<size_t>(n));
            p->binary_length = n;
            p->binary_format = 0x1234;
        }
    }
    std::string path() const { return dir + "/" + pica_gl_cache_name; }
    // A file that can't be opened gives an empty vector, so the tests check the size before they
    // take words from it.
    std::vector<u8> file() const {
        std::ifstream in(path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Copies the four bytes because a field may lie at an unaligned offset. The caller must make
    // sure that at + 4 is within the file.
    static u32 word(const std::vector<u8>& f, size_t at) {
        u32 v;
        std::memcpy(&v, f.data() + at, 4);
        return v;
    }
    std::string dir;
};

TEST_F(PicaGlCacheFile, KeepsTheMostRecent4096FirstAndUnusedInTableOrder) {
    // Keys are the index plus 10, so the key found in a record tells which table entry was written
    // there.
    for (int i = 0; i < 5000; i++) ASSERT_EQ(pica_gl_program_add(1, 10 + i, 0, nullptr), i);
    // 4000 used (the later ones more recently), 1000 compiled but never used.
    for (int i = 0; i < 4000; i++) compiled(i, static_cast<u64>(i + 1), 0);
    for (int i = 4000; i < 5000; i++) compiled(i, 0, 0);
    pica_gl_program_at(4999)->state.store(0);  // still queued: not written
    pica_gl_cache_write();
    const std::vector<u8> f = file();
    ASSERT_GE(f.size(), 272u);
    EXPECT_EQ(std::memcmp(f.data(), "QZTGLP02", 8), 0);
    EXPECT_EQ(word(f, 264), 0u);
    // The program count follows the translations. With none of them it stands right behind their
    // count, at 268, and the records start at 272.
    EXPECT_EQ(word(f, 268), 4096u);
    EXPECT_EQ(f.size(), 272u + 4096u * 192u);
    // Reads the key of the n-th record, which sits 12 bytes into it. Each record takes exactly 192
    // bytes here because no entry has a binary.
    auto key = [&](int n) {
        u64 k;
        std::memcpy(&k, f.data() + 272 + static_cast<size_t>(n) * 192 + 12, 8);
        return k;
    };
    // Entry 3999 has the highest stamp, 4000, and comes first; entry 0 with stamp 1 is record
    // 3999. That leaves 4096 - 4000 = 96 places, which go to the unused entries 4000 to 4095.
    EXPECT_EQ(key(0), 10u + 3999);
    EXPECT_EQ(key(3999), 10u);
    EXPECT_EQ(key(4000), 10u + 4000);
    EXPECT_EQ(key(4095), 10u + 4095);
    EXPECT_FALSE(plat::path_exists(path() + ".tmp"));
}

TEST_F(PicaGlCacheFile, FailedTranslationsAreNotWritten) {
    const char good[] = "void main() {}";
    ASSERT_EQ(pica_gl_translation_add(0xAA, good, sizeof good - 1), 0);
    ASSERT_EQ(pica_gl_translation_add(0xBB, good, sizeof good - 1), 1);
    pica_gl_translation_at(1)->state.store(-1);
    // Vertex kinds from 2 up stand for translations, the index plus 2: this program uses the good
    // one and the next the failed one.
    pica_gl_program_add(2, 0, 0, nullptr);
    pica_gl_program_add(3, 0, 0, nullptr);
    compiled(0, 1, 8);
    compiled(1, 2, 8);
    pica_gl_cache_write();
    const std::vector<u8> f = file();
    ASSERT_GE(f.size(), 268u);
    EXPECT_EQ(word(f, 264), 1u);
    u64 k;
    std::memcpy(&k, f.data() + 268, 8);
    EXPECT_EQ(k, 0xAAu);
}

TEST_F(PicaGlCacheFile, AWriteThatCannotBeMadeKeepsTheFile) {
    pica_gl_program_add(1, 0, 0, nullptr);
    compiled(0, 1, 4);
    pica_gl_cache_write();
    const std::vector<u8> before = file();
    // A folder with the temporary file's name stops the writer from opening that file.
    ASSERT_TRUE(plat::make_folders(path() + ".tmp"));  // in the way
    // A second entry makes the new contents differ from the old, so the comparison below would
    // notice a write that got through.
    pica_gl_program_add(1, 1, 0, nullptr);
    compiled(1, 2, 4);
    pica_gl_cache_write();
    EXPECT_EQ(file(), before);
}

// The compile thread's idle save has taken the change and is writing when
// the renderer shuts down: the save at shut-down waits for that write (the
// process ends after it) and then has nothing left to write.
TEST_F(PicaGlCacheFile, TheSaveAtShutDownWaitsForAWriteUnderWay) {
    pica_gl_program_add(1, 0, 0, nullptr);
    compiled(0, 1, 4);
    const int was = pgl.state.load();
    pgl.state.store(1);  // the renderer on
    std::atomic<bool> returned{false};
    std::thread saver;
    {
        // This thread plays the idle save: it holds the writer's mutex and has already cleared the
        // change flag, just as a write under way would look to the saver.
        std::lock_guard<std::mutex> writing(pica_gl_cache_mutex);
        pica_gl_dirty.store(0);
        saver = std::thread([&] {
            pica_gl_save_cache();
            returned.store(true);
        });
        // Waits up to 50 x 4 = 200 ms for a wrong early return and stops as soon as one is seen. A
        // slow machine can hide the error but can't cause a false one.
        for (int i = 0; i < 50 && !returned.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(4));
        EXPECT_FALSE(returned.load()) << "the save returned while the idle save was writing";
    }
    // The join has to come after the lock's scope: the saver is waiting for that mutex, and
    // joining while holding it would never end.
    saver.join();
    EXPECT_FALSE(plat::path_exists(path())) << "nothing had changed since the idle save's";
    // With the flag set again the same call does write the file, and clears the flag.
    pica_gl_dirty.store(1);
    pica_gl_save_cache();
    EXPECT_TRUE(plat::path_exists(path()));
    EXPECT_EQ(pica_gl_dirty.load(), 0);
    pgl.state.store(was);
}

// Random damage to a valid file: the reader stops or skips, never reads
// outside what it holds, and says how far it got.
TEST_F(PicaGlCacheFile, DamagedFilesAreReadSafely) {
    const char text[] = "#version 330 core\nvoid main() { gl_Position = vec4(0.0); }\n";
    ASSERT_EQ(pica_gl_translation_add(0x5151, text, sizeof text - 1), 0);
    u32 c[pica_gl_spec_count] = {};
    // Mixes what a record can hold: entries 0 and 1 use the translation, odd ones carry constants
    // and a hashed key, and the binaries are 24 to 29 bytes long, so records start at uneven
    // offsets.
    for (int i = 0; i < 6; i++) {
        c[1] = static_cast<u32>(i);
        const u32* cs = i % 2 ? c : nullptr;
        ASSERT_EQ(pica_gl_program_add(i < 2 ? 2 : 1, cs ? pica_gl_fragment_key(0, cs) : static_cast<u64>(i), i & 1, cs),
                  i);
        compiled(i, static_cast<u64>(i + 1), 24 + i);
    }
    pica_gl_cache_write();
    const std::vector<u8> valid = file();
    ASSERT_GT(valid.size(), 300u);
    // The reader must start from empty tables, or the entries added above would be counted as
    // read.
    pica_gl_tables_test_reset();
    // A fixed seed gives the same numbers in every run, so a failing round can be repeated.
    std::mt19937 rng(58);
    pgl.host = PicaGlHost{};  // no compile context: queued entries stay
    int complete = 0, refused = 0, partial = 0;
    for (int round = 0; round < 400; round++) {
        std::vector<u8> f = valid;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 4) {
            case 0: f[rng() % f.size()] ^= static_cast<u8>(1u << (rng() % 8)); break;
            case 1: f.resize(rng() % f.size()); break;
            // Aims behind the first 264 bytes, where counts and lengths lie, and half the time
            // writes the largest 32-bit value, which would overflow a careless size sum. A file
            // cut too short for four bytes there is left alone.
            case 2: {
                const size_t at = 264 + rng() % (f.size() > 264 ? f.size() - 264 : 1);
                const u32 big = rng() % 2 ? 0xFFFFFFFFu : rng();
                if (at + 4 <= f.size()) std::memcpy(f.data() + at, &big, 4);
                break;
            }
            // One extra byte shifts everything behind it, so later fields are read from the wrong
            // places.
            default: f.insert(f.begin() + static_cast<long>(rng() % f.size()), static_cast<u8>(rng())); break;
            }
            // The edits stop at an empty file, since the next one would take a remainder by zero.
            if (f.empty()) break;
        }
        {
            std::ofstream out(path(), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        }
        testing::internal::CaptureStderr();
        pica_gl_cache_read();
        const int read = pica_gl_program_count();
        pica_gl_tables_test_reset();  // after the worker that found no context has said so
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(said.back(), '\n');
        if (said.find("from another build") != std::string::npos)
            refused++;
        else if (said.find(", the rest unreadable") != std::string::npos)
            partial++;
        else
            complete++;
        // Whatever the damage, no more programs may come out than the six that were written.
        ASSERT_LE(read, 6);
    }
    // These two make sure that the damage reached both ways of giving up; without them the rounds
    // could pass while testing neither.
    EXPECT_GT(refused, 0);
    EXPECT_GT(partial, 0);
    // The valid file itself reads whole.
    {
        std::ofstream out(path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(valid.data()), static_cast<std::streamsize>(valid.size()));
    }
    pica_gl_tables_test_reset();
    testing::internal::CaptureStderr();
    pica_gl_cache_read();
    pica_gl_tables_test_reset();
    const std::string said = testing::internal::GetCapturedStderr();
    // The text is compared up to the bracket only, as what follows it is not fixed here.
    EXPECT_NE(said.find("pica_gl: vxn_gl_programs.bin: 1 translations, 6 programs (6 binaries) queued ("),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("unreadable"), std::string::npos) << said;
    (void)complete;
}

}  // namespace
