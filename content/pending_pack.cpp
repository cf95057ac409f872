// The hand-over of a texture pack that the launcher downloaded while the
// game may have been reading the pack it replaces. On the disk:
//   nothing pending   no user/embr/download/pending-pack/.target
//   pending           the waiting folder, complete, with its .target file
//                     (written last by the launcher): it is moved in here
//   blocked           the same, after the "could not take ... place yet"
//                     line: tried again at the next start
//   failed move       the waiting folder without its .target file, the old
//                     pack back in its place: not tried again
//   done              the pack under mods/textures/<name>/, no waiting or
//                     previous folder
#include <cstdio>
#include <system_error>

#include "base/log.h"
#include "content/mods.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t target_name_limit = 255;

// The folder name the target file holds, without the line breaks after it.
std::string read_target_name(const fs::path& file) {
    std::string name;
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
        char buffer[target_name_limit];
        size_t n = std::fread(buffer, 1, sizeof buffer, f);
        std::fclose(f);
        name.assign(buffer, n);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

// Only a plain folder name: nothing that leads out of mods/textures/.
bool name_allowed(const std::string& name) {
    return !name.empty() && name.find_first_of("/:\\") == std::string::npos && name != "." && name != "..";
}

}  // namespace

void mods_install_pending_pack() {
    const fs::path download = mods_path_from_text(mods_user_dir()) / "embr" / "download";
    const fs::path waiting = download / "pending-pack";
    const fs::path target_file = waiting / ".target";
    const fs::path previous = download / "previous-pack";

    std::error_code ec;
    fs::file_status st = fs::status(target_file, ec);
    if (ec || !fs::exists(st)) return;  // nothing pending (or nothing that can be known)
    const std::string name = read_target_name(target_file);
    if (!name_allowed(name)) return;

    const fs::path target = mods_path_from_text(mods_textures_dir() + name);
    fs::remove_all(previous, ec);

    fs::file_status old = fs::status(target, ec);
    if (ec && old.type() != fs::file_type::not_found) {
        log_printf("[textures] the pack downloaded last time could not take %s's place yet: %s\n",
                   log_escape_controls(name).c_str(), ec.message().c_str());
        return;
    }
    if (fs::exists(old)) {
        fs::rename(target, previous, ec);
        if (ec) {
            log_printf("[textures] the pack downloaded last time could not take %s's place yet: %s\n",
                       log_escape_controls(name).c_str(), ec.message().c_str());
            return;
        }
    }
    std::error_code ignored;
    fs::remove(target_file, ignored);
    fs::rename(waiting, target, ec);
    if (ec) {
        log_printf("[textures] the pack downloaded last time could not be put in place: %s\n", ec.message().c_str());
        fs::rename(previous, target, ignored);
        return;
    }
    fs::remove_all(previous, ignored);
    log_printf("[textures] the pack downloaded last time is in place: mods/textures/%s/\n",
               log_escape_controls(name).c_str());
}
