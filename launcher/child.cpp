/*
 * Starts outside programs and owns what is left of them: a process and, if asked for, the read end
 * of its output pipe. StartChild fills a ChildProcess, ReadChildLines drains its pipe on the
 * calling thread, and CloseChild gives both back, so it comes last. EndChild and the callback of
 * EndChildOnLine only terminate; the record still has to be closed. FindSystemTool and
 * PowerShellQuote help callers build the argument list.
 */
#include "launcher/child.h"

#include <system_error>

#include "launcher/switches.h"
#include "launcher/text.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr size_t read_piece = 4096;

}  // namespace

bool StartChild(const std::vector<std::string>& arguments, const fs::path& working_folder, bool pipe,
                const fs::path& log_file, ChildProcess* child) {
    *child = ChildProcess{};
    if (arguments.empty()) return false;
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    plat::ChildOutput output = plat::ChildOutput::Null;
    if (pipe)
        output = plat::ChildOutput::Pipe;
    else if (!log_file.empty())
        output = plat::ChildOutput::Append;
    int read_end = -1;
    plat::Child started = plat::process_start_output(arguments[0], rest, PathToUtf8(working_folder), output,
                                                     PathToUtf8(log_file), &read_end);
    if (started.id < 0) return false;
    child->process = started;
    child->output = read_end;
    return true;
}

bool ReadChildLines(const ChildProcess& child, const LineCallback& on_line) {
    if (!on_line || child.output < 0) return false;
    std::string pending;
    char piece[read_piece];
    for (;;) {
        const i64 n = plat::fd_read(child.output, piece, sizeof piece);
        // An error ends the loop just as the pipe's end does; what came before it is still
        // delivered.
        if (n <= 0) break;
        pending.append(piece, size_t(n));
        size_t begin = 0;
        for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1)
            on_line(TrimUnquote(pending.substr(begin, end - begin)));
        // Only the unfinished line is kept: pieces "ab\ncd" and "e\n" give "ab", then "cde".
        pending.erase(0, begin);
    }
    if (!pending.empty()) on_line(TrimUnquote(pending));
    return true;
}

LineCallback EndChildOnLine(LineTest test, const ChildProcess& child) {
    // The process is copied into the callback, so it does not depend on the caller's ChildProcess
    // staying alive.
    return [test = std::move(test), process = child.process](const std::string& line) {
        if (test && test(line) && process.id >= 0) plat::process_terminate(process);
    };
}

void EndChild(const ChildProcess& child) {
    plat::process_terminate(child.process);
}

void CloseChild(ChildProcess& child) {
    plat::process_release(&child.process);
    if (child.output >= 0) plat::fd_close(child.output);
    // With output back at -1, a second call cannot close a descriptor number that has since gone
    // to another file.
    child = ChildProcess{};
}

std::string FindSystemTool(const std::string& name) {
    // Windows' tools by their counterparts here: bsdtar is the tar that
    // unpacks zip files as Windows' own tar does.
    struct Counterpart {
        const char* windows;
        const char* here;
    };
    static const Counterpart counterparts[] = {
        {"curl", "curl"},
        {"tar", "bsdtar"},
        {"WindowsPowerShell\\v1.0\\powershell", "pwsh"},
    };
    std::string program = name;
    for (const Counterpart& c : counterparts)
        if (name == c.windows) program = c.here;
    for (char& ch : program)
        if (ch == '\\') ch = '/';
    if (program.empty()) return {};
    const fs::path candidate = PathFromUtf8(SystemToolsFolder()) / PathFromUtf8(program);
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return {};
    return PathToUtf8(candidate);
}

std::string PowerShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        quoted += c;
        if (c == '\'') {
            quoted += c;
        } else if (u8(c) == 0xE2 && i + 2 < text.size() && u8(text[i + 1]) == 0x80 && u8(text[i + 2]) >= 0x98 &&
                   u8(text[i + 2]) <= 0x9B) {
            // U+2018 to U+201B: PowerShell ends a single-quoted literal at
            // each of them as at the apostrophe.
            quoted.append(text, i + 1, 2);
            // The lead byte is already in quoted: E2 80 99 gets its other two bytes, then the
            // whole character again.
            quoted.append(text, i, 3);
            i += 2;
        }
    }
    return quoted + "'";
}

}  // namespace launcher

int launcher_curl_state() {
    // One look for the process: concurrent first callers wait for its answer.
    static const int state = launcher::FindSystemTool("curl").empty() ? 2 : 1;
    return state;
}
