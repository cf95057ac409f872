// Linked into every test program: a sanitizer's report goes to the standard
// error the program started with, also while a test has put something else
// at fd 2 (GoogleTest's CaptureStderr puts a file there, the log's tests a
// pipe), so that a test that dies in a report shows the report in ctest's
// output. A log_path in the sanitizer's options still holds.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// The sanitizers' run time defines it; without a sanitizer it is absent.
extern "C" __attribute__((weak)) void __sanitizer_set_report_fd(void* fd);

namespace {

bool options_name_a_log_path() {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* options = std::getenv(name);
        if (options && std::strstr(options, "log_path=")) return true;
    }
    return false;
}

struct KeepReports {
    KeepReports() {
        if (!__sanitizer_set_report_fd || options_name_a_log_path()) return;
        // Above the numbers the tests' own descriptors take, and not handed
        // on to the programs they start.
        const int fd = ::fcntl(2, F_DUPFD_CLOEXEC, 200);
        if (fd >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(fd)));
    }
};
const KeepReports keep_reports;

}  // namespace
