// The recompiler scripts' stand-in, packed by the tests as the build kit's
// python into python.zip. It takes the scripts' two calls:
//   python -I -B <script> --setup-kit <kit> --zig-archive <zip> --wheel <whl>
//       makes <kit>/zig/zig and <kit>/site/capstone/ (fails with
//       STANDIN_SETUP_FAIL set)
//   python -I -B <script> --dump <game> --user <user> --kit <kit> --jobs <n>
//          --port-version <v> [--target <t>] [--extra <file>]...
//       writes its arguments, one a line, to STANDIN_ARGS and copies the
//       --dump file to STANDIN_DUMP_COPY (when set); prints the lines of the
//       file STANDIN_SCRIPT, where "!pause <file>" makes that file and waits
//       to be ended and "!exit <n>" ends with n at once; then copies
//       STANDIN_MODULE to <user>/embr/recomp/embr_aot.dll and writes
//       module.json beside it ("runtime_sha256" the recompiler digest,
//       "built", "program_id" from the game file's header).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_constants.h"

namespace fs = std::filesystem;

namespace {

std::string ValueOf(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == name) return args[i + 1];
    return {};
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned long long Le(const std::string& bytes, size_t at, int n) {
    unsigned long long v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | (unsigned char)(at + size_t(i) < bytes.size() ? bytes[at + i] : 0);
    return v;
}

// The title id in the game file's content header.
std::string ProgramId(const fs::path& game) {
    const std::string bytes = ReadAll(game);
    size_t content = 0;
    if (bytes.size() >= 0x124 && bytes.compare(0x100, 4, "NCSD") == 0) content = size_t(Le(bytes, 0x120, 4)) * 512;
    char text[32];
    std::snprintf(text, sizeof text, "%016llX", Le(bytes, content + 0x118, 8));
    return text;
}

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int SetUpKit(const std::vector<std::string>& args) {
    const fs::path kit = ValueOf(args, "--setup-kit");
    if (!fs::is_regular_file(ValueOf(args, "--zig-archive")) || !fs::is_regular_file(ValueOf(args, "--wheel"))) {
        Say("setup: the Zig archive or the wheel is missing");
        return 1;
    }
    if (std::getenv("STANDIN_SETUP_FAIL")) {
        Say("setup: failing as asked");
        return 1;
    }
    fs::create_directories(kit / "zig");
    fs::create_directories(kit / "site" / "capstone");
    std::ofstream(kit / "zig" / "zig") << "#!/bin/sh\n";
    fs::permissions(kit / "zig" / "zig", fs::perms::owner_all);
    std::ofstream(kit / "site" / "capstone" / "__init__.py") << "\n";
    return 0;
}

int Recompile(const std::vector<std::string>& args) {
    if (const char* file = std::getenv("STANDIN_ARGS")) {
        std::ofstream out(file, std::ios::binary);
        for (const std::string& a : args) out << a << "\n";
    }
    const fs::path game = ValueOf(args, "--dump");
    if (const char* copy = std::getenv("STANDIN_DUMP_COPY")) {
        std::error_code ec;
        fs::copy_file(game, copy, fs::copy_options::overwrite_existing, ec);
    }
    if (const char* script = std::getenv("STANDIN_SCRIPT")) {
        std::istringstream lines(ReadAll(script));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("!pause ", 0) == 0) {
                std::ofstream(line.substr(7)) << "paused\n";
                // Until the build's cancel ends it.
                for (int i = 0; i < 12000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                Say("pause: never ended");
                return 3;
            }
            if (line.rfind("!exit ", 0) == 0) return std::atoi(line.c_str() + 6);
            Say(line);
        }
    }
    const fs::path recomp = fs::path(ValueOf(args, "--user")) / "embr" / "recomp";
    fs::create_directories(recomp);
    if (const char* module = std::getenv("STANDIN_MODULE"))
        fs::copy_file(module, recomp / "embr_aot.dll", fs::copy_options::overwrite_existing);
    std::ofstream(recomp / "module.json", std::ios::binary)
        << "{\n  \"runtime_sha256\": \"" TDW_RECOMP_DIGEST "\",\n  \"built\": \"by the stand-in\",\n"
        << "  \"program_id\": \"" << ProgramId(game) << "\"\n}\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 4 || args[0] != "-I" || args[1] != "-B") {
        Say("standin: usage: python -I -B <script> --setup-kit ... | --dump ...");
        return 2;
    }
    if (!fs::is_regular_file(args[2])) {
        Say("standin: can't open file '" + args[2] + "'");
        return 2;
    }
    if (args[3] == "--setup-kit") return SetUpKit(args);
    if (args[3] == "--dump") return Recompile(args);
    Say("standin: unknown call " + args[3]);
    return 2;
}
