#include "launcher/text.h"

#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "base/log.h"
#include "launcher/state.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace launcher {

std::string MaskUserProfile(const std::string& text) {
    return log_mask_user_profile(text);
}

void LauncherLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line;
    if (n > 0) {
        line.resize(size_t(n));
        std::vsnprintf(line.data(), size_t(n) + 1, format, again);
    }
    va_end(again);
    // No text in the line can end it or reach the terminal: its control
    // characters are escaped, the line's own end kept out of that.
    const bool ended = !line.empty() && line.back() == '\n';
    if (ended) line.pop_back();
    std::fputs((log_outside_path(line) + (ended ? "\n" : "")).c_str(), stderr);
}

std::string TrimUnquote(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
        end--;
    size_t begin = 0;
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) begin++;
    if (end - begin >= 2 && text[begin] == '"' && text[end - 1] == '"') {
        begin++;
        end--;
    }
    return text.substr(begin, end - begin);
}

std::string LowerAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Paths here are UTF-8 bytes, as the system takes them: the conversions keep
// every byte (a Windows build converts to and from UTF-16).
NativeText WideFromUtf8(const std::string& text) {
    return NativeText(text.begin(), text.end());
}

std::string Utf8FromWide(const NativeText& text) {
    return std::string(text.begin(), text.end());
}

fs::path PathFromUtf8(const std::string& text) {
    return fs::path(WideFromUtf8(text));
}

std::string PathToUtf8(const fs::path& path) {
    return Utf8FromWide(path.native());
}

fs::path ProgramPath() {
    return PathFromUtf8(plat::program_path());
}

fs::path UserPath(const fs::path& relative) {
    return state.user_folder / relative;
}

std::string ReadFileText(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string text;
    char buffer[16384];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

bool WriteFileText(const fs::path& path, const std::string& text) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    const std::string target = PathToUtf8(path);
    const std::string temporary = target + ".tmp";
    std::FILE* f = nullptr;
    // Something else in the way of the temporary name (a folder, a pipe) is
    // not this write's to open or remove.
    if (plat::file_open_regular_write(temporary, &f) != plat::OpenResult::Opened) return false;
    bool ok = text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0) ok = false;
    if (!ok || !plat::rename_replace(temporary, target)) {
        plat::remove_file(temporary);
        return false;
    }
    return true;
}

void OpenFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    plat::folder_show(PathToUtf8(folder));
}

void OpenWebPage(const std::string& address) {
    if (address.size() < 8 || address.compare(0, 8, "https://") != 0) return;
    plat::folder_show(Utf8FromWide(WideFromUtf8(address)));
}

std::string SizeText(u64 bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) * (1.0 / 1048576.0));
    return text;
}

}  // namespace launcher
