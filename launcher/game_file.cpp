#include "launcher/game_file.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "guest/gamefile/dump.h"
#include "launcher/native_code.h"
#include "launcher/state.h"
#include "launcher/text.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// The game is larger than this; anything as small is something else.
constexpr u64 game_file_min_size = 0x1000000;
constexpr size_t program_id_offset = 0x118;

fs::path GamePathFile() {
    return UserPath("embr/game-path.txt");
}

}  // namespace

std::string CheckGameFile(const std::string& text) {
    if (text.empty()) return {};
    const fs::path path = PathFromUtf8(text);
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) return "There is no file there.";
    const u64 size = fs::file_size(path, ec);
    // A size the system cannot give is left to the reader's open below.
    if (!ec && size < game_file_min_size) return "This file is too small to be the game.";
    GameFile* file = dump_open(PathToUtf8(path).c_str());
    if (!file) return "This file cannot be read (a compressed game file that is damaged or incomplete?).";
    u8 header[512];
    u64 offset = 0;
    int decrypted = 0;
    const int found = dump_find_ncch(file, header, &offset, &decrypted);
    dump_close(file);
    if (found != 0) return "This is not a 3DS game file.";
    u64 program_id = 0;
    std::memcpy(&program_id, header + program_id_offset, sizeof program_id);
    const int region = dump_region_of_title(program_id);
    if (region < 0 || region == 2)
        return "This is another 3DS game, or another release of it: Tidewell takes Veyra: Embercrown (USA or "
               "Europe).";
    if (!decrypted) return "This game file is encrypted: decrypt it first (the readme says how).";
    dump_region = region;
    return {};
}

void ReadGamePath() {
    const std::string path = TrimUnquote(ReadFileText(GamePathFile()));
    auto lock = LockLauncher();
    state.game_path = path;
    // The headers are read under the lock: the state never shows a path
    // with another path's verdict.
    state.game_message = CheckGameFile(path);
}

void SetGamePath(const std::string& text) {
    const std::string path = TrimUnquote(text);
    WriteFileText(GamePathFile(), path + "\n");
    {
        auto lock = LockLauncher();
        state.game_path = path;
        state.game_message = CheckGameFile(path);
        state.state_changed = true;
    }
    CheckNativeCode();
}

}  // namespace launcher
