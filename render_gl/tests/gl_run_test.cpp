// The OpenGL renderer on Mesa's llvmpipe through surfaceless EGL contexts,
// each run a process of its own (the start is tried once per process): the
// start line in both capability branches, the GX-thread notice, the program
// cache file written by one run, checked by an independent reader
// (cache_file.py) and read by the next, a foreign identity and a binary the
// driver refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/system.h"

namespace {

// The result of one child process, with the error stream merged into the output, so notices and
// probe lines can be searched in one text.
struct Outcome {
    // The raw value std::system returned, not a decoded exit code. The tests compare it only with
    // 0.
    int status;
    std::string out;
};

class PicaGlRun : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process's number in the name: two test runs on one machine
        // never share a folder.
        dir = ::testing::TempDir() + "render_gl_" + std::to_string(plat::process_id()) + "_" + info->name();
        // Process numbers are reused, so a folder kept from an earlier failed run can have the
        // same name. Its cache file would otherwise be loaded by the first probe.
        std::system(("rm -rf '" + dir + "'").c_str());
        ASSERT_TRUE(plat::make_folders(dir));
        // Mesa's own shader cache goes here, so entries left in its default folder by other
        // programs play no part in the runs.
        ASSERT_TRUE(plat::make_folders(dir + "/shader-cache"));
    }
    void TearDown() override {
        if (!HasFailure()) std::system(("rm -rf '" + dir + "'").c_str());  // a failed test's folder is kept
    }
    // The probe with the steps, under the environment words given, in the
    // test's folder. A run without contexts skips the test.
    Outcome probe(const std::string& steps, const std::string& env = "") {
        const std::string out = dir + "/out.txt";
        // The probe starts in the test's folder, where python() looks for the cache file, so a
        // later run of the same test finds what an earlier one saved. The words in env come after
        // the fixed ones and can override them. The steps stay unquoted so that the shell splits
        // them into separate arguments.
        const std::string cmd = "cd '" + dir + "' && env MESA_SHADER_CACHE_DIR='" + dir +
                                "/shader-cache' EGL_PLATFORM=surfaceless " + env + " '" + TDW_GL_PROBE + "' " + steps +
                                " > '" + out + "' 2>&1";
        // This blocks until the process has ended, so the file read next is complete.
        const int status = std::system(cmd.c_str());
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return {status, text.str()};
    }
    // Runs the independent reader on this test's cache file, so a probe must have saved one
    // before. The arguments are optional words for the script, and an empty string gives the plain
    // check.
    Outcome python(const std::string& args) {
        const std::string out = dir + "/py.txt";
        const int status = std::system(
            ("python3 '" TDW_GL_CACHE_PY "' '" + dir + "/vxn_gl_programs.bin' " + args + " > '" + out + "' 2>&1")
                .c_str());
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        return {status, text.str()};
    }
    // Counts by searching again one character after each hit, so overlapping hits count too: "aa"
    // is found twice in "aaa".
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }
    std::string dir;
};

// A macro rather than a function, because GTEST_SKIP and ASSERT_NE return from the function they
// stand in and must end the test itself. The "egl: " check comes first: a machine without contexts
// skips, while a start that failed for another reason is a failure.
#define STARTED(run)                                                                 \
    do {                                                                             \
        if ((run).out.find("egl: ") != std::string::npos) GTEST_SKIP() << (run).out; \
        ASSERT_NE((run).out.find("probe: init 0"), std::string::npos) << (run).out;  \
    } while (0)

TEST_F(PicaGlRun, StartLineOnLlvmpipe) {
    const Outcome r = probe("start");
    STARTED(r);
    // The minor version is left open because it depends on the installed Mesa. The parentheses are
    // escaped since the line contains them literally.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("pica_gl: hardware renderer on \\(OpenGL 4\\.[0-9], Vulkan's "
                                                    "depth range, vertex shaders on the GPU, specialized fragment "
                                                    "shaders, program binaries kept, draw data mapped for good\\)\n")))
        << r.out;
    EXPECT_NE(r.out.find("probe: again 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("glClipControl"), std::string::npos) << r.out;
}

TEST_F(PicaGlRun, StartLineWithoutClipControlOrBufferStorage) {
    // Clip control and buffer storage are core from OpenGL 4.5 and 4.4, so the version is lowered
    // along with removing the extensions. The two VXN words choose the generic fragment shaders
    // and the CPU vertex shaders, which turns every part of the start line except the binaries to
    // its other wording.
    const Outcome r = probe("start",
                            "MESA_EXTENSION_OVERRIDE='-GL_ARB_clip_control -GL_ARB_buffer_storage' "
                            "MESA_GL_VERSION_OVERRIDE=3.3 VXN_VK_NOSPEC=1 VXN_GL_CPU_VS=1");
    STARTED(r);
    EXPECT_NE(r.out.find("pica_gl: hardware renderer on (OpenGL 3.3, OpenGL's depth range, vertex shaders on the "
                         "CPU, generic fragment shaders, program binaries kept, draw data mapped per draw)\n"),
              std::string::npos)
        << r.out;
}

TEST_F(PicaGlRun, ClipControlSwitchedOff) {
    // The same two fallbacks as with the extensions removed, now chosen by the renderer's own
    // variables on an unchanged driver. The vertex and fragment shader parts must therefore keep
    // their usual wording.
    const Outcome r = probe("start", "VXN_GL_CLIP_CONTROL=0 VXN_GL_NO_PERSISTENT=1");
    STARTED(r);
    EXPECT_NE(r.out.find("OpenGL's depth range, vertex shaders on the GPU, specialized fragment shaders, program "
                         "binaries kept, draw data mapped per draw)"),
              std::string::npos)
        << r.out;
}

TEST_F(PicaGlRun, OffThreadCallsAreIgnoredWithOneNotice) {
    const Outcome r = probe("start offthread");
    STARTED(r);
    // Two calls are refused off the thread, as the next count shows, but the notice may appear
    // only once.
    EXPECT_EQ(count(r.out, "pica_gl: called off the GX worker (ignored)\n"), 1) << r.out;
    EXPECT_EQ(count(r.out, "probe: off thread guard 0"), 2) << r.out;
    EXPECT_NE(r.out.find("probe: own thread guard 1"), std::string::npos) << r.out;
}

TEST_F(PicaGlRun, CacheFileWrittenByOneRunIsLoadedByTheNext) {
    // The steps run in the order given, so save comes after the programs exist. The trace variable
    // is set in the runs whose "made in" and "loaded in" lines are counted.
    const Outcome first = probe("start programs 3 translated save", "VXN_VSGEN_TRACE=1");
    STARTED(first);
    EXPECT_NE(first.out.find("probe: ready 3"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("probe: translated 2"), std::string::npos) << first.out;
    // Three specialised programs and one generic make the 4 programs and 4 binaries that the
    // reader must find in the file below.
    EXPECT_EQ(count(first.out, " specialized fragment) made in "), 3) << first.out;
    EXPECT_EQ(count(first.out, "(vertex 2, generic fragment) made in "), 1) << first.out;
    // No temporary file may remain beside the finished one after a save.
    EXPECT_FALSE(plat::path_exists(dir + "/vxn_gl_programs.bin.tmp"));

    const Outcome layout = python("");
    ASSERT_EQ(layout.status, 0) << layout.out;
    // The translated program was used last, so it comes first.
    EXPECT_TRUE(std::regex_search(layout.out, std::regex("cache: translations 1 programs 4 specialised 3 binaries 4 "
                                                         "kinds 2,1,1,1 keyed True identity vsgen [0-9a-f]{24} O[0-2]"
                                                         "\\|[0-9a-f]{16}\\|\\(z\\)\\|")))
        << layout.out;
    EXPECT_EQ(count(first.out, "probe: translation counted 1"), 1) << first.out;

    // A new process in the same folder, so whatever it knows of the programs comes from the saved
    // files.
    const Outcome second = probe("start wait", "VXN_VSGEN_TRACE=1");
    STARTED(second);
    EXPECT_TRUE(std::regex_search(second.out, std::regex("pica_gl: vxn_gl_programs\\.bin: 1 translations, 4 programs "
                                                         "\\(4 binaries\\) queued \\([0-9]+ ms\\)\n")))
        << second.out;
    // All four programs must come from their binaries. The zero on the next line matters as much,
    // since a program quietly rebuilt from source would also end up ready.
    EXPECT_EQ(count(second.out, ") loaded in "), 4) << second.out;
    EXPECT_EQ(count(second.out, ") made in "), 0) << second.out;
    EXPECT_NE(second.out.find("probe: waited 4 ready 0 failed"), std::string::npos) << second.out;
}

TEST_F(PicaGlRun, TheWorkerSavesWhenIdleFiveSecondsAfterTheLastSave) {
    const Outcome r = probe("stepclock start programs 1 dirty idle dirty");
    STARTED(r);
    // The three lines must follow each other directly: something is due, the idle step saves it,
    // and nothing is due afterwards.
    EXPECT_NE(r.out.find("probe: dirty 1\nprobe: saved while idle\nprobe: dirty 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(python("").status, 0);
    // A program loaded from its binary makes nothing due.
    const Outcome loaded = probe("start wait dirty");
    EXPECT_NE(loaded.out.find("1 programs (1 binaries) queued"), std::string::npos) << loaded.out;
    EXPECT_NE(loaded.out.find("probe: waited 1 ready 0 failed\nprobe: dirty 0\n"), std::string::npos) << loaded.out;
}

TEST_F(PicaGlRun, AnotherIdentityIsRefused) {
    const Outcome first = probe("start programs 1 save");
    STARTED(first);
    // The edit must succeed, or the next run would rightly accept the file and the test would fail
    // for the wrong reason.
    ASSERT_EQ(python("--flip-identity").status, 0);
    const Outcome second = probe("start wait", "VXN_VSGEN_TRACE=1");
    EXPECT_NE(second.out.find("pica_gl: vxn_gl_programs.bin is from another build or graphics driver: programs are "
                              "made when needed and saved again\n"),
              std::string::npos)
        << second.out;
    // The whole file is turned down, so not even one program is queued and the wait has nothing to
    // count.
    EXPECT_NE(second.out.find("probe: waited 0 ready 0 failed"), std::string::npos) << second.out;
}

TEST_F(PicaGlRun, ARefusedBinaryIsMadeFromSource) {
    const Outcome first = probe("start programs 2 save");
    STARTED(first);
    const Outcome damage = python("--damage 0");
    ASSERT_EQ(damage.status, 0) << damage.out;
    const Outcome second = probe("start wait", "VXN_VSGEN_TRACE=1");
    EXPECT_NE(second.out.find("2 programs (2 binaries) queued"), std::string::npos) << second.out;
    // One of the two binaries is refused and the other still loads. The refused one is made from
    // source, so the counts are 1 loaded and 1 made, and the wait reports 2 ready with none
    // failed.
    EXPECT_EQ(count(second.out, ": the driver refused its saved binary: made again from source\n"), 1) << second.out;
    EXPECT_EQ(count(second.out, ") loaded in "), 1) << second.out;
    EXPECT_EQ(count(second.out, ") made in "), 1) << second.out;
    EXPECT_NE(second.out.find("probe: waited 2 ready 0 failed"), std::string::npos) << second.out;
}

}  // namespace
