// Runs the log probe program in a fresh folder and reads what it left.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

struct ProbeRun {
    std::filesystem::path dir;  // the test's own folder
    std::string out;            // the probe's standard output
    std::string err;            // its standard error (the echo)
    int rc = -1;                // its exit code (128 + the signal when one ended it)
};

// A new empty folder for one test.
std::filesystem::path probe_folder(const std::string& name);
// Runs the probe with the arguments in dir (env: extra "NAME=value" words).
ProbeRun probe_run(const std::filesystem::path& dir, const std::string& args, const std::string& env = "");
// The same with files of at most blocks x 512 bytes (the probe's own limit,
// as a full disk would give it); its standard error goes through a pipe.
ProbeRun probe_run_file_limit(const std::filesystem::path& dir, const std::string& args, int blocks);
// The log files in a folder, sorted by name.
std::vector<std::filesystem::path> probe_logs(const std::filesystem::path& folder);
std::string probe_read(const std::filesystem::path& file);
// The file's lines without their CR LF.
std::vector<std::string> probe_lines(const std::filesystem::path& file);
// Quotes a word for the shell.
std::string sh_quote(const std::string& s);
