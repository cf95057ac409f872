#include "boot_run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>

#include "probe.h"
#include "testgames/testgames.h"

namespace fs = std::filesystem;

namespace {

std::string without_stamp(const std::string& line) {
    if (line.empty() || line[0] != '[') return line;
    size_t end = line.find("] ");
    return end == std::string::npos ? line : line.substr(end + 2);
}

// The program's sanitizer reports go to files in the run's folder
// ("sanitizer.<pid>"), which the run shows: written to standard error they
// would go through the log's pipe, and a run that dies in its report ends
// before the log has read it. A log_path of the caller's own, or options
// the test's own words give, still hold.
std::string report_options(const fs::path& dir, const std::string& env) {
    std::string words;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (env.find(std::string(name) + "=") != std::string::npos) continue;
        const char* given = std::getenv(name);
        const std::string options = given ? given : "";
        if (options.find("log_path=") != std::string::npos) continue;
        words += std::string(name) + "=" +
                 sh_quote((options.empty() ? "" : options + ":") + "log_path=" + (dir / "sanitizer").string()) + " ";
    }
    return words;
}

// The report files in a run's folder.
std::vector<fs::path> report_files(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("sanitizer.", 0) == 0) files.push_back(e.path());
    return files;
}

}  // namespace

BootRun boot_run(const std::string& name, const BootSetup& setup) {
    BootRun r;
    r.dir = setup.dir.empty() ? probe_folder("boot-" + name) : setup.dir;
    fs::remove_all(r.dir / "user/logs");
    fs::remove(r.dir / "tdw.pid");
    // A run before in the same folder left its own.
    for (const fs::path& stale : report_files(r.dir)) fs::remove(stale);
    if (!setup.settings.empty()) {
        fs::create_directories(r.dir / "user/embr");
        std::ofstream(r.dir / "user/embr/settings.ini", std::ios::binary) << setup.settings;
    }
    const std::string games = TDW_TESTGAMES_DIR;
    std::string during;
    if (!setup.during.empty())
        // Not after the program ended (its status written) without the text.
        during = "rm -f tdw.rc; ( n=0; until grep -qsF -- " + sh_quote(setup.during_after) +
                 " user/logs/*.log || [ -e tdw.rc ] || [ $n -ge " + std::to_string(setup.limit_s * 10) +
                 " ]; do sleep 0.1; n=$((n + 1)); done; [ -e tdw.rc ] || { " + setup.during +
                 "; } ) >during.out 2>&1 & during=$!; ";
    // A hung run ends the test, not the test suite.
    std::string cmd = "cd " + sh_quote(r.dir.string()) + " || exit 1; " +
                      (setup.before.empty() ? "" : setup.before + " || exit 1; ") + during +
                      "env -u EMBR_DUMP -u VXN_SETTINGS -u VXN_SAVE_DIR " + setup.env + " " +
                      report_options(r.dir, setup.env) + " timeout " +
                      // A signal is handed on to the program alone, once (not to its group as well).
                      (setup.signal.empty() ? "" : "--foreground ") + std::to_string(setup.limit_s) + " " +
                      // A run to be signalled records the program's own process id, so that
                      // the signal reaches the program and not timeout alone (which would
                      // leave the program running on after the test).
                      (setup.signal.empty() ? "" : "sh -c 'echo $$ >tdw.pid; exec \"$0\" \"$@\"' ") +
                      sh_quote(TDW_PATH) + " --dump " +
                      sh_quote(setup.dump.empty() ? games + "/" + setup.game + "." + setup.form : setup.dump) +
                      " --module " + sh_quote(games + "/" + setup.game + "-module.so");
    for (const std::string& a : setup.args) cmd += " " + sh_quote(a);
    cmd += " >tdw.out 2>tdw.err";
    if (setup.signal.empty()) {
        cmd += "; echo $? >tdw.rc";
    } else {
        cmd += " & pid=$!; ";
        if (setup.signal_at_s >= 0)
            cmd += "sleep " + std::to_string(setup.signal_at_s) + "; ";
        else
            cmd += "n=0; until grep -qsF -- " + sh_quote(setup.signal_after) + " user/logs/*.log || [ $n -ge " +
                   std::to_string(setup.limit_s * 10) + " ]; do sleep 0.1; n=$((n + 1)); done; ";
        if (setup.signal_delay_ms > 0) cmd += "sleep " + std::to_string(setup.signal_delay_ms / 1000.0) + "; ";
        cmd += "n=0; until [ -s tdw.pid ] || [ $n -ge 100 ]; do sleep 0.05; n=$((n + 1)); done; ";
        cmd += "tp=$pid; pid=$(cat tdw.pid 2>/dev/null || echo $tp); ";
        cmd += "t0=$(date +%s.%N); kill -" + setup.signal + " $pid; " + (setup.then.empty() ? "" : setup.then + "; ") +
               "wait $tp; echo $? >tdw.rc; echo $t0 $(date +%s.%N) >tdw.times";
    }
    // Every run opens a window: without a display (scripts/test gives one to
    // the whole suite) the run gets an X server of its own on a free display.
    const std::string number = sh_quote((r.dir / "xvfb.display").string());
    std::string display =
        std::string(setup.own_display ? "unset DISPLAY; " : "") + "if [ -z \"${DISPLAY:-}\" ]; then rm -f " + number +
        "; Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>" + number +
        " 2>/dev/null & xvfb=$!; n=0; until [ -s " + number +
        " ] || [ $n -ge 200 ]; do sleep 0.05; n=$((n + 1)); done; export DISPLAY=:$(cat " + number + "); fi; ";
    if (!setup.during.empty()) cmd += "; wait $during";
    cmd = display + cmd + "; if [ -n \"${xvfb:-}\" ]; then kill $xvfb; wait $xvfb 2>/dev/null; fi";
    std::system(cmd.c_str());
    r.rc = std::atoi(probe_read(r.dir / "tdw.rc").c_str());
    r.err = probe_read(r.dir / "tdw.err");
    r.during_out = probe_read(r.dir / "during.out");
    double sent = 0, ended = 0;
    if (std::sscanf(probe_read(r.dir / "tdw.times").c_str(), "%lf %lf", &sent, &ended) == 2)
        r.signal_to_end_s = ended - sent;
    // A sanitizer's report fails the test whatever the test looks at.
    for (const fs::path& report : report_files(r.dir))
        ADD_FAILURE() << "the program's sanitizer reported (" << report.string() << "):\n" << probe_read(report);
    std::vector<fs::path> logs = probe_logs(r.dir / "user/logs");
    if (!logs.empty())
        for (const std::string& line : probe_lines(logs.back())) r.log.push_back(without_stamp(line));
    return r;
}

std::string boot_save(const BootRun& run, const std::string& file) {
    return probe_read(run.dir / "user/native-save/savedata" / file);
}

size_t boot_find(const BootRun& run, const std::string& text, size_t from) {
    for (size_t i = from; i < run.log.size(); i++)
        if (run.log[i].find(text) != std::string::npos) return i;
    return run.log.size();
}

std::string boot_log_text(const BootRun& run) {
    if (run.log.empty()) return "(no log; standard error:)\n" + run.err;
    std::string log;
    for (const std::string& line : run.log) log += line + "\n";
    return log;
}

testing::AssertionResult boot_lines_in_order(const BootRun& run, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& text : texts) {
        size_t found = boot_find(run, text, at);
        if (found == run.log.size())
            return testing::AssertionFailure() << "no \"" << text << "\" after line " << at << " of the log:\n"
                                               << boot_log_text(run);
        at = found;
    }
    return testing::AssertionSuccess();
}

std::string boot_sh_until(const std::string& condition) {
    return "timeout 120 sh -c " + sh_quote("until " + condition + " || [ -e tdw.rc ]; do sleep 0.1; done");
}

std::string boot_sh_log_count(const std::string& text) {
    return "$(cat user/logs/*.log 2>/dev/null | grep -cF -- " + sh_quote(text) + ")";
}

std::string boot_sh_focus() {
    return "w=$(timeout 60 xdotool search --sync --name '^Tidewell$' | head -n 1) && timeout 30 xdotool windowfocus "
           "--sync $w";
}

std::string boot_sh_key_until(const std::string& key, const std::string& begun) {
    return boot_sh_until("{ xdotool key " + key + "; sleep 2; grep -qsE " + sh_quote(begun) + " user/logs/*.log; }");
}
