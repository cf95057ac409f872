/*
 * Runs the probe program through the shell in a folder of its own and collects its output, error
 * text and exit code from files the command leaves there. The other functions prepare such
 * folders, quote words for the shell and read logs back.
 */
#include "probe.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

fs::path probe_folder(const std::string& name) {
    // Drawn once per process, so test runs side by side don't share folders. The same name used
    // again within a run gives the same folder, emptied.
    static const std::string run = std::to_string(std::random_device{}());
    fs::path p = fs::temp_directory_path() / ("tdw-test-" + run + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::string sh_quote(const std::string& s) {
    std::string q = "'";
    // A single quote closes the quoted text, adds an escaped quote and opens it again: it's
    // becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string probe_read(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ProbeRun probe_run(const fs::path& dir, const std::string& args, const std::string& env) {
    ProbeRun r;
    r.dir = dir;
    // args and env go in unquoted so that the shell splits them into words; callers quote what
    // must stay whole.
    std::string cmd = "cd " + sh_quote(dir.string()) + " && env " + env + " " + sh_quote(LOG_PROBE_PATH) + " " + args +
                      " >probe.out 2>probe.err; echo $? >probe.rc";
    std::system(cmd.c_str());
    r.out = probe_read(dir / "probe.out");
    r.err = probe_read(dir / "probe.err");
    r.rc = std::atoi(probe_read(dir / "probe.rc").c_str());
    return r;
}

ProbeRun probe_run_file_limit(const fs::path& dir, const std::string& args, int blocks) {
    ProbeRun r;
    r.dir = dir;
    // A write past the limit fails (and raises SIGXFSZ, which the probe ignores).
    std::string cmd = "cd " + sh_quote(dir.string()) + " && (trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; " +
                      sh_quote(LOG_PROBE_PATH) + " " + args + " 2>&1 >probe.out; echo $? >probe.rc) | cat >probe.err";
    // cat writes probe.err outside the limited subshell, so the limit cannot cut the error text
    // short.
    std::system(cmd.c_str());
    r.out = probe_read(dir / "probe.out");
    r.err = probe_read(dir / "probe.err");
    r.rc = std::atoi(probe_read(dir / "probe.rc").c_str());
    return r;
}

std::vector<fs::path> probe_logs(const fs::path& folder) {
    std::vector<fs::path> v;
    if (!fs::is_directory(folder)) return v;
    for (auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".log") v.push_back(e.path());
    // Directory iteration has no set order.
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> probe_lines(const fs::path& file) {
    std::vector<std::string> out;
    std::string text = probe_read(file);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a newline still counts.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}
