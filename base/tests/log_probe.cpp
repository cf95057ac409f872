// A small program that drives the session log the way the game run does, for
// the tests: each argument pair is a step.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/activity.h"
#include "base/ini.h"
#include "base/log.h"
#include "core/crash.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/thread.h"

// The sanitizers would catch the store first; the point is the crash report.
extern "C" __attribute__((noinline, no_sanitize("undefined", "address"))) void probe_null_write() {
    static int* volatile target = nullptr;
    *target = 1;
}

int main(int argc, char** argv) {
    native_install_crash_handlers();
    static char buffer[65536];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string op = argv[i];
        const char* arg = argv[i + 1];
        if (op == "start") {
            std::printf("start %d\n", log_start(arg));
            std::fflush(stdout);
        } else if (op == "line") {
            std::fprintf(stderr, "%s\n", arg);
        } else if (op == "marker") {
            // a line that begins like the log's own sync marker
            std::fprintf(stderr, "\x01%s\n", arg);
        } else if (op == "bulk") {
            // "N" or "N:word": N bytes of filler lines, 100 bytes each with
            // the line end, each holding the word when one is given
            char* rest = nullptr;
            long n = std::strtol(arg, &rest, 10);
            std::string line(99, 'x');
            if (rest && *rest == ':') line.replace(0, std::strlen(rest + 1), rest + 1);
            for (long done = 0; done < n; done += 100) std::fprintf(stderr, "%s\n", line.c_str());
        } else if (op == "sleep") {
            std::fflush(stderr);
            plat::sleep_ms(u32(std::atoi(arg)));
        } else if (op == "activity") {
            native_activity(arg);
        } else if (op == "report") {
            log_start_report();
        } else if (op == "exit") {
            log_exit(arg);
        } else if (op == "crash") {
            probe_null_write();
        } else if (op == "quickexit") {
            std::quick_exit(std::atoi(arg));
        } else if (op == "abort") {
            std::abort();
        } else if (op == "gpulost") {
            native_gpu_lost_exit(arg);
        } else if (op == "truncate_when") {
            // Once the log holds at least N bytes, it is emptied (as space
            // freed on a full disk): later lines fit again.
            const std::string path = log_path();
            const auto want = std::uintmax_t(std::atoll(arg));
            std::error_code ec;
            for (int i = 0; i < 2000 && std::filesystem::file_size(path, ec) < want; i++) plat::sleep_ms(5);
            std::filesystem::resize_file(path, 0, ec);
        } else if (op == "endreq") {
            // the game run's handling of the system's requests to end
            plat::end_requests_install();
            plat::end_requests_last_words(log_signal_exit_line);
        } else if (op == "raise") {
            // INT, TERM or HUP sent to the process itself
            std::raise(std::strcmp(arg, "INT") == 0 ? SIGINT : std::strcmp(arg, "HUP") == 0 ? SIGHUP : SIGTERM);
        } else if (op == "asked") {
            const char* asked = plat::end_request_taken();
            std::fprintf(stderr, "asked: %s\n", asked ? asked : "none");
        } else if (op == "dump") {
            log_settings_dump(ini_load(arg));
        }
    }
    return 0;
}
