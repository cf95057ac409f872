#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "probe.h"

namespace fs = std::filesystem;

namespace {

std::string run_and_read_log(const std::string& name, const std::string& args, int* rc = nullptr,
                             const std::string& env = "") {
    fs::path dir = probe_folder(name);
    ProbeRun r = probe_run(dir, args, "ASAN_OPTIONS=handle_segv=0:handle_abort=0:allow_user_segv_handler=1 " + env);
    if (rc) *rc = r.rc;
    auto logs = probe_logs(dir / "logs");
    EXPECT_EQ(logs.size(), 1u);
    return logs.empty() ? std::string() : probe_read(logs.back());
}

}  // namespace

TEST(CrashReport, NullWriteOnTheMainThread) {
    int rc = 0;
    std::string log =
        run_and_read_log("crash", "start logs activity 'running the probe' line before crash x line after", &rc);
    EXPECT_EQ(rc, 128 + 11);  // the system's own handling ended it
    EXPECT_NE(log.find("] before\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("log: (from here on written straight to the file)"), std::string::npos) << log;
    // SIGSEGV is the exception code here.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(native: crashed: exception 0000000b at log_probe\+0x[0-9a-f]+, )"
                                                  R"(thread \d+ \(the main thread\)\n)")))
        << log;
    EXPECT_NE(log.find("native:   writing address 0x0\n"), std::string::npos) << log;
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(watchdog:   the main thread: running the probe \(for \d+\.\d s\)\n)")));
    EXPECT_NE(log.find("watchdog:   the GX thread: nothing that waits\n"), std::string::npos);
    EXPECT_NE(log.find("native:   the calls that led there (each library's nearest exported name):\n"),
              std::string::npos);
    // The walk starts in the function that crashed and goes on to its caller.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(native:   #0 log_probe\+0x[0-9a-f]+ \(probe_null_write\+0x[0-9a-f]+\)\n)")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(native:   #1 log_probe\+0x[0-9a-f]+ \(main\+0x[0-9a-f]+\)\n)")))
        << log;
    // A crashed session has no exit line, and nothing after the crash ran.
    EXPECT_EQ(log.find("exit: the session ended"), std::string::npos);
    EXPECT_EQ(log.find("after\r\n"), std::string::npos);
}

// The abort's handler runs where the abort came from, inside the heap's own
// checks too (glibc's "free(): corrupted unsorted chunks"): it writes its
// lines without allocating (a ThreadSanitizer build reports a call that may
// not be made in a signal handler; its reports go to files here).
TEST(CrashReport, AbortIsNoted) {
    const char* given = std::getenv("TSAN_OPTIONS");
    const fs::path reports = probe_folder("abort-reports");
    const std::string tsan = "TSAN_OPTIONS=" + sh_quote(std::string(given ? given : "") + (given ? ":" : "") +
                                                        "log_path=" + (reports / "sanitizer").string());
    std::string log = run_and_read_log("abort", "start logs activity 'saving the state' abort x", nullptr, tsan);
    EXPECT_NE(log.find("native: aborted"), std::string::npos) << log;
    EXPECT_NE(log.find("log: (from here on written straight to the file)"), std::string::npos) << log;
    for (const fs::directory_entry& e : fs::directory_iterator(reports))
        ADD_FAILURE() << "the sanitizer reported:\n" << probe_read(e.path());
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(watchdog:   the main thread: saving the state \(for \d+\.\d s\))")));
    EXPECT_EQ(log.find("exit: the session ended"), std::string::npos);
}

TEST(GpuLostExit, EndsWithCodeOneAndTheMessageInTheLog) {
    int rc = 0;
    std::string log = run_and_read_log("gpulost", "start logs gpulost 'the GPU was lost (seen by the test)' line never",
                                       &rc, "VXN_NO_MESSAGE_BOX=1");
    EXPECT_EQ(rc, 1);
    EXPECT_NE(log.find("native: the GPU was lost: the game ends\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("native: (the message, left out: VXN_NO_MESSAGE_BOX) The graphics card stopped responding"),
              std::string::npos);
    EXPECT_NE(log.find("an update can help."), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(exit: the session ended \(the GPU was lost \(seen by the test\)\) after 0:00:0\d\r\n$)")))
        << log;
    EXPECT_EQ(log.find("never"), std::string::npos);
}
