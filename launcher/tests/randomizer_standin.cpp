// Stands for the randomizer generator: run in its folder with "--preset
// TideWell", it follows the script that RANDOMIZER_STANDIN_SCRIPT names, one
// step a line:
//   keep <folder>      copies config.json and presets/TideWell.json there,
//                      with its arguments as arguments.txt
//   say <text>         prints the line
//   file <name> <text> writes ../out/<name> (folders made)
//   sleep <ms>         waits
//   until <file>       waits until the file exists
//   exit <code>        ends with the code
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const char* script = std::getenv("RANDOMIZER_STANDIN_SCRIPT");
    if (!script) return 2;
    std::ifstream in(script);
    std::string line;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        const std::string step = line.substr(0, blank);
        const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (step == "keep") {
            fs::create_directories(rest);
            std::error_code ec;
            fs::copy_file("config.json", fs::path(rest) / "config.json", fs::copy_options::overwrite_existing, ec);
            fs::copy_file("presets/TideWell.json", fs::path(rest) / "TideWell.json",
                          fs::copy_options::overwrite_existing, ec);
            std::ofstream arguments(fs::path(rest) / "arguments.txt");
            for (int i = 1; i < argc; i++) arguments << argv[i] << "\n";
        } else if (step == "say") {
            std::printf("%s\n", rest.c_str());
            std::fflush(stdout);
        } else if (step == "file") {
            const size_t space = rest.find(' ');
            const fs::path file = fs::path("../out") / rest.substr(0, space);
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << (space == std::string::npos ? "" : rest.substr(space + 1));
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (step == "until") {
            while (!fs::exists(rest)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (step == "exit") {
            return std::atoi(rest.c_str());
        }
    }
    return 0;
}
